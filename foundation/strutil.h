// String, integer and small process utilities of the shared library.
// Every string a builder returns is new (malloc), owned by the caller.
#pragma once
#include <stdint.h>
#include <sys/types.h>

// Integer packing for LXPM elements (MSB) and the LSB mirrors.
uint32_t make4IntMSB(const uint8_t *p);
uint16_t make2IntMSB(const uint8_t *p);
void fill4IntMSB(uint8_t *p, uint32_t v);
void fill2IntMSB(uint8_t *p, uint16_t v);
uint32_t make4IntLSB(const uint8_t *p);
uint16_t make2IntLSB(const uint8_t *p);
void fill4IntLSB(uint8_t *p, uint32_t v);
void fill2IntLSB(uint8_t *p, uint16_t v);

// Character classes and case of ASCII alone, the same in every locale (the C library's read the
// locale's: in a Latin-1 one "\xC9" and "\xE9" are one letter).
inline int asciiIsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline int asciiIsDigit(int c) { return c >= '0' && c <= '9'; }
inline int asciiIsAlpha(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline int asciiIsAlnum(int c) { return asciiIsAlpha(c) || asciiIsDigit(c); }
inline int asciiLower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
inline int asciiUpper(int c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// A decimal number as the C locale reads it (strtod's forms, a full stop as the decimal point),
// whatever the locale; end, when given, gets the first byte not read.
double strtodC(const char *text, char **end);

// Case-insensitive order, ASCII letters folded; no allocation.
int stricmp(const char *a, const char *b);
int strncmpi(const char *a, const char *b, int n);
int startsWith(const char *text, const char *part);
int startsWithi(const char *text, const char *part);
int endsWith(const char *text, const char *part);
int endsWithi(const char *text, const char *part);

// '\' before every c and every '\'; NULL for NULL text or out of memory.
char *escChar(const char *text, char c);
void unEscChar(char *text);  // in place
const char *advanceWhitespace(const char *text);
inline char *advanceWhitespace(char *text) {
    return const_cast<char *>(advanceWhitespace(static_cast<const char *>(text)));
}
int removeTrailingWhitespace(char *text);  // new length
void removeTrailing(char *text, char c);
void stringReverse(char *text, int length);
int isonly(const char *text, char c);
char *stringDupN(const char *text, int n);

// Builders of n variable arguments (const char *); NULL parts are skipped.
char *buildPath(int n, ...);
char *buildString(int n, ...);
char *buildCSV(int n, ...);  // every field followed by ','; no escaping
// Splits text into n fields (then n char ** arguments, each may be NULL);
// returns the number of non-empty fields.
int unCSV(int n, int unescape, const char *text, ...);

void extractWinLogin(const char *login, char **user, char **domain);
int wildcardMatch(const char *pattern, const char *text);
int validPattern(const char *text);
int validFilename(const char *text);
int dehex(char *text, int length);  // bytes written, -1 for a non-hex digit

void MySleep(int milliseconds);
void exitThread(int status);
// Forks; the child runs fn(arg) and exits 0. 1 in the parent, 0 when fork fails.
int startThread(void (*fn)(void *), void *arg, pid_t *pid);

int ServerUtilitiesInit(void);
void ServerUtilitiesExit(void);

// The server side's TLS settings: the libraries, the directory holding "twebcert.pem" and
// "twebpriv.pem", and the cipher list (NULL: the layer's own).
struct ServerSSLSettings {
    int enabled;
    const char *sslLib, *cryptoLib;
    const char *certDir;
    const char *cipherList;
};
// Starts the server-side TLS layer and records whether it started (a server context with the
// directory's certificate and key); 1 when TLS was not asked for (NULL or not enabled) or it
// started, else 0.
int ServerUtilitiesInitSSL(const ServerSSLSettings *settings);
int ServerUtilitiesSSLStarted(void);

// The library's guarded sections run without a lock.
void initCSection(void);
void enterCSection(void);
void leaveCSection(void);
void deleteCSection(void);
