// Password ciphers: the reversible printable encodings in which stored and sent passwords
// travel. The three key texts are deployment settings shared with the server; nothing here
// holds a built-in key, and a method whose key is not set gives empty results.
#pragma once

#include <cstddef>
#include <cstdint>

enum { PWD_OLDSTYLE = 0, PWD_BLOWFISH = 2, PWD_AES = 3 };

// Key texts: AES pass phrase of 22 characters (its first 16 bytes are the key), Blowfish key of
// 7 characters, old-style key of 34 characters. 1 when the text has the method's length.
int PWD_SetKey(int method, const char *key);
// Reads the keys from the deployment settings file: section PWD_KEY_SECTION, keys
// "AESPassPhrase", "BlowfishKey", "OldStyleKey". Returns how many keys were set.
#define PWD_KEY_SECTION "PasswordCipher"
int PWD_LoadKeys(const char *path);
// Forgets every key.
void PWD_ClearKeys(void);
// 1 when the method's key is set: without it the method's results are empty.
int PWD_HasKey(int method);
// The settings key that holds the method's key text; NULL for an unknown method.
const char *PWD_KeyName(int method);

int PWD_IsSupportedMethod(int method);
char *PWD_Encrypt(const char *text, int method);
char *PWD_Decrypt(const char *text, int method);
int PWD_EncryptInPlace(char *buffer, int method);
int PWD_DecryptInPlace(char *buffer, int method);
int PWD_EncryptLengthNeeded(const char *text, int method);
int PWD_DecryptLengthNeeded(const char *text, int method);
void PWD_Free(char *text);

// Method functions; the new texts are released with free.
char *OldStyleEncrypt(const char *text);
char *OldStyleDecrypt(const char *text);
int OldStyleEncryptLen(const char *text);
int OldStyleDecryptLen(const char *text);

int kor_AES_EncryptSizeNeeded(int length);
int kor_AES_Encrypt(const char *text, int length, char *output);
int kor_AES_Decrypt(const char *text, char *output, int *outlen);
int kor_BlowFish_EncryptSizeNeeded(int length);
int kor_BlowFish_Encrypt(const char *text, int length, char *output);
int kor_BlowFish_Decrypt(const char *text, char *output, int *outlen);

char *doAESEncrypt(const char *text);
char *doAESDecrypt(const char *text);
char *doBlowFishEncrypt(const char *text);
char *doBlowFishDecrypt(const char *text);

// Block-level access, for cross-checks against other implementations.
struct BlowFishCtx {
    uint32_t P[18];
    uint32_t S[4][256];
};
// Key-schedule word of four key bytes, each taken as a signed byte.
uint32_t kor_BlowFish_KeyWord(const char key[4]);
void kor_BlowFish_SetKey(BlowFishCtx *ctx, const char *key, int len);
void kor_BlowFish_EncipherBlock(const BlowFishCtx *ctx, uint32_t *left, uint32_t *right);
void kor_BlowFish_DecipherBlock(const BlowFishCtx *ctx, uint32_t *left, uint32_t *right);
void kor_AES_EncryptBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);
void kor_AES_DecryptBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);

// Source of the Blowfish frame's padding bytes; NULL restores the time-seeded generator.
void kor_BlowFish_SetPadSource(uint8_t (*next)(void *user), void *user);
