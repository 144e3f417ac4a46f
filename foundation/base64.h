// Standard base64 (RFC 4648 alphabet, '=' padding) and the XOR of two base64 texts.
#pragma once

#include <cstdint>

// Room the caller provides for the encoded text and its NUL.
int base64EncodeLengthNeeded(int len);
// Writes the NUL-terminated text; returns its length.
int base64Encode(const uint8_t *in, int len, char *out);
// Final group of 1 or 2 bytes: writes 4 characters with padding, returns 4 (0 for a bad count).
int base64EncodeFinish(const uint8_t *in, int n, char *out);

int base64DecodeLengthNeeded(int len);
// 1 with the bytes and their count; 0 (count 0) when the text is not valid. A text of fewer
// than 4 characters decodes to nothing.
int base64Decode(const char *text, uint8_t *out, int *outlen);
// Final group of 4 characters: the bytes it holds (1 to 3), or -1 when it is malformed.
int base64DecodeFinish(const char *in, uint8_t *out);

// 1 when the text is not NULL, its length a multiple of 4 and every character in the alphabet or '='.
int validateBase64String(const char *text);
// XORs the data characters of a with those of b (b repeated), in place; 1, or 0 on bad input.
int base64Xor(char *a, const char *b);
