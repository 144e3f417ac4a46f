/*
 * Packs integers into bytes, compares, edits and builds C strings, and wraps a few process and
 * start-up calls. The string code works on ASCII bytes, so its results do not change with the
 * locale. The variadic builders share one growing buffer, Text, whose failure is sticky: once
 * memory runs out the later steps do nothing and the caller gets NULL. unCSV cuts fields with
 * stringDupN and unEscChar, so it can read back fields made with escChar. The server start-up
 * functions at the end pass on to the debug, socket and TLS layers and keep one flag,
 * serverSSLStarted.
 */
#include "foundation/strutil.h"

#include "foundation/tls.h"

#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "foundation/debug.h"
#include "foundation/net.h"

// ---- Integer packing ----------------------------------------------------------

uint32_t make4IntMSB(const uint8_t *p) {
    // Each byte is widened to uint32_t before its shift, because a byte of 0x80 or more shifted
    // left by 24 would overflow a signed int. Bytes 12 34 56 78 (hex) give 0x12345678.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
uint16_t make2IntMSB(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
void fill4IntMSB(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
void fill2IntMSB(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
uint32_t make4IntLSB(const uint8_t *p) {
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}
uint16_t make2IntLSB(const uint8_t *p) { return (uint16_t)(p[1] << 8 | p[0]); }
void fill4IntLSB(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
void fill2IntLSB(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// ---- Comparisons ----------------------------------------------------------------

static int lower(char c) { return asciiLower((unsigned char)c); }

double strtodC(const char *text, char **end) {
    // The locale object is made once, on the first call, and kept for the life of the process. If
    // it cannot be made, the call reports that nothing was read by setting end to text.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    if (!c) {
        if (end) *end = const_cast<char *>(text);
        return 0;
    }
    return strtod_l(text, end, c);
}

// Bytes are compared as unsigned values, so those from 0x80 up sort after ASCII. The test on ca
// ends the loop when both strings finish together; if only one ends, its zero byte differs from
// the other and decides the order.
int stricmp(const char *a, const char *b) {
    for (;; a++, b++) {
        int ca = lower(*a), cb = lower(*b);
        if (ca != cb || !ca) return ca - cb;
    }
}

int strncmpi(const char *a, const char *b, int n) {
    for (; n > 0; n--, a++, b++) {
        int ca = lower(*a), cb = lower(*b);
        if (ca != cb || !ca) return ca - cb;
    }
    return 0;
}

// The caller must make sure that both strings hold at least n bytes, since the loop does not look
// for a terminator.
static int prefixMatch(const char *text, const char *part, size_t n, bool fold) {
    for (size_t i = 0; i < n; i++)
        if (fold ? lower(text[i]) != lower(part[i]) : text[i] != part[i]) return 0;
    return 1;
}

int startsWith(const char *text, const char *part) {
    if (!text || !part) return 0;
    size_t n = strlen(part);
    return strlen(text) >= n && prefixMatch(text, part, n, false);
}

// An empty part matches every text that is not NULL. The length test comes first so that
// prefixMatch cannot run past the end of a shorter text.
int startsWithi(const char *text, const char *part) {
    if (!text || !part) return 0;
    size_t n = strlen(part);
    return strlen(text) >= n && prefixMatch(text, part, n, true);
}

int endsWith(const char *text, const char *part) {
    if (!text || !part) return 0;
    size_t t = strlen(text), n = strlen(part);
    return t >= n && prefixMatch(text + t - n, part, n, false);
}

int endsWithi(const char *text, const char *part) {
    if (!text || !part) return 0;
    size_t t = strlen(text), n = strlen(part);
    return t >= n && prefixMatch(text + t - n, part, n, true);
}

// ---- Editing -----------------------------------------------------------------------

char *escChar(const char *text, char c) {
    if (!text) return nullptr;
    size_t extra = 0;
    for (const char *s = text; *s; s++)
        if (*s == c || *s == '\\') extra++;
    char *out = (char *)malloc(strlen(text) + extra + 1);
    if (!out) return nullptr;
    char *o = out;
    for (const char *s = text; *s; s++) {
        if (*s == c || *s == '\\') *o++ = '\\';
        *o++ = *s;
    }
    *o = '\0';
    return out;
}

// Undoes escChar. The write position never overtakes the read position, so no second buffer is
// needed. A lone backslash at the end of the text is dropped.
void unEscChar(char *text) {
    if (!text) return;
    char *o = text;
    for (char *s = text; *s; s++) {
        if (*s == '\\') {
            if (!s[1]) break;
            s++;
        }
        *o++ = *s;
    }
    *o = '\0';
}

const char *advanceWhitespace(const char *text) {
    if (!text) return nullptr;
    while (*text && asciiIsSpace((unsigned char)*text)) text++;
    return text;
}

int removeTrailingWhitespace(char *text) {
    if (!text) return 0;
    size_t n = strlen(text);
    while (n > 0 && asciiIsSpace((unsigned char)text[n - 1])) n--;
    text[n] = '\0';
    return (int)n;
}

void removeTrailing(char *text, char c) {
    if (!text) return;
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == c) n--;
    text[n] = '\0';
}

// Swaps bytes from both ends inwards over the caller's length, without looking for a terminator. A
// length of 0 or 1 changes nothing, and multi-byte characters do not keep their byte order.
void stringReverse(char *text, int length) {
    if (!text) return;
    for (int i = 0, j = length - 1; i < j; i++, j--) {
        char t = text[i];
        text[i] = text[j];
        text[j] = t;
    }
}

// An empty text counts as consisting only of c, which is why validFilename turns away empty names
// before it gets here.
int isonly(const char *text, char c) {
    if (!text) return 0;
    for (; *text; text++)
        if (*text != c) return 0;
    return 1;
}

char *stringDupN(const char *text, int n) {
    if (!text) return nullptr;
    if (n < 0) n = 0;
    // strnlen reads at most n bytes, so text needs no terminator within that range; unCSV relies
    // on this to cut a field out of a longer line. The block always has n + 1 bytes, even when
    // text is shorter.
    size_t len = strnlen(text, (size_t)n);
    char *out = (char *)malloc((size_t)n + 1);
    if (!out) return nullptr;
    memcpy(out, text, len);
    out[len] = '\0';
    return out;
}

// ---- Builders -------------------------------------------------------------------------

namespace {

// A growing string; a failed step frees it and turns it into NULL.
struct Text {
    char *s;
    // len leaves out the terminator and cap counts all allocated bytes, so len + 1 <= cap holds
    // between calls.
    size_t len, cap;
};

bool textInit(Text *t) {
    t->len = 0;
    t->cap = 64;
    t->s = (char *)malloc(t->cap);
    if (t->s) t->s[0] = '\0';
    return t->s != nullptr;
}

bool textAdd(Text *t, const char *p, size_t n) {
    if (!t->s) return false;
    if (t->len + n + 1 > t->cap) {
        // Doubling keeps the number of reallocations low: with len 60 and n 10, 71 bytes are
        // needed and the capacity goes from 64 to 128.
        size_t cap = t->cap;
        while (cap < t->len + n + 1) cap *= 2;
        char *s = (char *)realloc(t->s, cap);
        if (!s) {
            // A failed realloc leaves the old block allocated, so it is freed here; the NULL then
            // makes each later textAdd return at once.
            free(t->s);
            t->s = nullptr;
            return false;
        }
        t->s = s;
        t->cap = cap;
    }
    memcpy(t->s + t->len, p, n);
    t->len += n;
    t->s[t->len] = '\0';
    return true;
}

}  // namespace

char *buildPath(int n, ...) {
    Text t;
    if (!textInit(&t)) return nullptr;
    va_list ap;
    va_start(ap, n);
    for (int i = 0; i < n; i++) {
        const char *part = va_arg(ap, const char *);
        if (!part) continue;
        // One leading slash is dropped from later parts, and a separator is added only where the
        // text does not already end in one. "/a/", "/b" and "c" give "/a/b/c". Because i counts
        // NULL parts too, "a" followed by NULL gives "a/".
        if (i > 0 && *part == '/') part++;
        textAdd(&t, part, strlen(part));
        if (t.s && i != n - 1 && !(t.len > 0 && t.s[t.len - 1] == '/')) textAdd(&t, "/", 1);
    }
    va_end(ap);
    return t.s;
}

char *buildString(int n, ...) {
    Text t;
    if (!textInit(&t)) return nullptr;
    va_list ap;
    va_start(ap, n);
    for (int i = 0; i < n; i++) {
        const char *part = va_arg(ap, const char *);
        if (part) textAdd(&t, part, strlen(part));
    }
    va_end(ap);
    return t.s;
}

char *buildCSV(int n, ...) {
    Text t;
    if (!textInit(&t)) return nullptr;
    va_list ap;
    va_start(ap, n);
    for (int i = 0; i < n; i++) {
        const char *field = va_arg(ap, const char *);
        if (field) textAdd(&t, field, strlen(field));
        // The comma is written for a NULL field as well, so the columns keep their positions: "a",
        // NULL, "b" gives "a,,b,".
        textAdd(&t, ",", 1);
    }
    va_end(ap);
    return t.s;
}

// The caller owns each field stored. For the text a\,b,,c with n 4 and unescape set, the fields
// are "a,b", "", "c" and "", and the result is 2.
int unCSV(int n, int unescape, const char *text, ...) {
    va_list ap;
    va_start(ap, text);
    int filled = 0;
    const char *cur = text;
    for (int i = 0; i < n; i++) {
        char **out = va_arg(ap, char **);
        if (!text) {
            if (out) *out = nullptr;
            continue;
        }
        const char *end = cur;
        bool escaped = false;
        while (*end && *end != ',') {
            if (*end == '\\') {
                escaped = true;
                // Skipping the byte after a backslash keeps an escaped comma inside its field. The
                // test stops a backslash at the end of the text from carrying the scan past the
                // terminator.
                if (end[1]) end++;
            }
            end++;
        }
        char *field = stringDupN(cur, (int)(end - cur));
        if (field && escaped && unescape) unEscChar(field);
        // At the end of the text cur stays on the terminator, so the remaining outputs become
        // empty strings rather than being left unset.
        cur = *end ? end + 1 : end;
        if (field && *field) filled++;
        if (out) *out = field; else free(field);
    }
    va_end(ap);
    return filled;
}

// ---- Logins, patterns, names ---------------------------------------------------------------

void extractWinLogin(const char *login, char **user, char **domain) {
    if (!user || !domain) return;
    *user = *domain = nullptr;
    if (!login) return;
    const char *sep;
    // The backslash form is tried first: DOM\a@b gives domain DOM and user a@b. With neither
    // separator the whole login is the user and the domain stays NULL.
    if ((sep = strchr(login, '\\'))) {
        *domain = stringDupN(login, (int)(sep - login));
        *user = strdup(sep + 1);
    } else if ((sep = strchr(login, '@'))) {
        *user = stringDupN(login, (int)(sep - login));
        *domain = strdup(sep + 1);
    } else {
        *user = strdup(login);
    }
}

int wildcardMatch(const char *pattern, const char *text) {
    if (!pattern || !text) return 0;
    int negate = 0;
    if (*pattern == '!') {
        negate = 1;
        pattern++;
    }
    int match;
    if (!strchr(pattern, '*')) {
        match = strcmp(pattern, text) == 0;
    } else {
        // A star was found, so plen is at least 1 and the last-character test is in range. The
        // anchors must be noted before strtok_r, which swallows the stars.
        size_t plen = strlen(pattern), tlen = strlen(text);
        bool anchorStart = pattern[0] != '*';
        bool anchorEnd = pattern[plen - 1] != '*';
        char *copy = strdup(pattern);
        if (!copy) return 0;
        // Pieces between '*'s, empty ones skipped; strtok_r keeps no hidden state.
        char *save = nullptr;
        char *piece = strtok_r(copy, "*", &save);
        bool first = true;
        size_t at = 0;
        match = 1;
        while (match && piece) {
            char *next = strtok_r(nullptr, "*", &save);
            size_t n = strlen(piece);
            if (!next && anchorEnd) {
                // The last piece must sit at the very end and may not overlap what earlier pieces
                // used. For "ab*ba" and "aba", at is 2 and 2 + 2 exceeds 3, so there is no match.
                match = tlen >= at + n && strcmp(text + tlen - n, piece) == 0;
            } else if (first && anchorStart) {
                match = strncmp(text, piece, n) == 0;
                at = n;
            } else {
                // Taking the leftmost hit leaves the most text for the pieces that follow, so no
                // backtracking is needed.
                const char *hit = strstr(text + at, piece);
                match = hit != nullptr;
                if (hit) at = (size_t)(hit - text) + n;
            }
            first = false;
            piece = next;
        }
        free(copy);
    }
    return negate ? !match : match;
}

static const char kBadPatternChars[] = ",`'/\n\t\\\":|?";

int validPattern(const char *text) {
    if (!text) return 0;
    return strpbrk(text, kBadPatternChars) == nullptr;
}

// The rules for patterns apply here too, but a star is refused as well, and so are a leading space
// and names made only of dots, such as "." and "..".
int validFilename(const char *text) {
    if (!text || !*text) return 0;
    if (asciiIsSpace((unsigned char)text[0])) return 0;
    if (!validPattern(text) || strchr(text, '*')) return 0;
    return !isonly(text, '.');
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int dehex(char *text, int length) {
    if (!text || length < 0) return -1;
    // An odd last digit is neither checked nor used. "4A6f" with length 4 becomes "Jo" and returns
    // 2; byte i is written only after digits 2i and 2i + 1 were read, so working in place is fine.
    int n = length / 2;
    // Check every digit first: a bad one (or the NUL of a short text) changes nothing.
    for (int i = 0; i < 2 * n; i++)
        if (hexValue(text[i]) < 0) return -1;
    for (int i = 0; i < n; i++) text[i] = (char)(hexValue(text[2 * i]) << 4 | hexValue(text[2 * i + 1]));
    text[n] = '\0';
    return n;
}

// ---- Process -----------------------------------------------------------------------------------

void MySleep(int milliseconds) {
    // The product is made in long long because int would overflow above about 2147 seconds. The
    // pieces stay below one second, since usleep may refuse 1000000 or more: 2500 ms sleeps
    // 999999, 999999 and 500002 microseconds.
    long long left = (long long)milliseconds * 1000;
    while (left > 0) {
        long long piece = left > 999999 ? 999999 : left;
        usleep((useconds_t)piece);
        left -= piece;
    }
}

void exitThread(int status) { exit(status); }

// The "thread" is a separate process with its own copy of memory, so what fn changes there is not
// seen by the parent. Results have to travel by pipe, file or exit status.
int startThread(void (*fn)(void *), void *arg, pid_t *pid) {
    fflush(nullptr);  // the child must not write the parent's pending output again
    pid_t child = fork();
    if (child < 0) return 0;
    if (child == 0) {
        fn(arg);
        exit(0);
    }
    if (pid) *pid = child;
    return 1;
}

int ServerUtilitiesInit(void) {
    debugInit();
    socketInit();
    return 1;
}

void ServerUtilitiesExit(void) { socketExit(); }

static int serverSSLStarted;

int ServerUtilitiesInitSSL(const ServerSSLSettings *settings) {
    // Cleared first, so a call that leaves TLS off or fails does not keep an earlier success.
    serverSSLStarted = 0;
    if (!settings || !settings->enabled) return 1;
    int missing = 0;
    int r = SSLInit(1, settings->sslLib, settings->cryptoLib, settings->certDir, 1, &missing,
                    settings->cipherList);
    // SSLInit also returns 1 when the certificate or key could not be used, so its missing flag
    // has to be tested too. SSLInit only ever sets that flag, hence the zero above.
    serverSSLStarted = r && !missing && SSLisAvailable();
    return serverSSLStarted;
}

int ServerUtilitiesSSLStarted(void) { return serverSSLStarted; }

void initCSection(void) {}
void enterCSection(void) {}
void leaveCSection(void) {}
void deleteCSection(void) {}
