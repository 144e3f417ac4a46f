/*
 * Converts bytes to base64 text and back, and XORs two such texts character by character. Encoding
 * works through whole 3-byte groups and hands a rest of 1 or 2 bytes to base64EncodeFinish.
 * Decoding validates the text first, then passes 4-character groups to base64DecodeFinish. Both
 * directions share the alphabet and a reverse table built from it at compile time, so no set-up
 * call is needed.
 */
#include "foundation/base64.h"

#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct ReverseTable {
    signed char v[256];
};

// '=' is not in the alphabet and stays at -1, so code that accepts padding has to test for it
// separately.
constexpr ReverseTable makeReverse() {
    ReverseTable t{};
    for (int i = 0; i < 256; i++) t.v[i] = -1;
    for (int i = 0; i < 64; i++) t.v[(unsigned char)kAlphabet[i]] = (signed char)i;
    return t;
}

constexpr ReverseTable kReverse = makeReverse();

// 6-bit value of a character, -1 outside the alphabet.
inline int b64value(unsigned char c) { return kReverse.v[c]; }

int dataChars(const char *t, int len) {
    int n = len;
    for (int i = 0; i < 2 && n > 0 && t[n - 1] == '='; i++) n--;
    return n;
}

}  // namespace

// The + 5 covers rounding up to a whole group and the NUL: 1 byte gives 4 / 3 + 5 = 6, enough for
// 4 characters and the NUL.
int base64EncodeLengthNeeded(int len) { return 4 * len / 3 + 5; }
int base64DecodeLengthNeeded(int len) { return 3 * len / 4 + 1; }

int base64EncodeFinish(const uint8_t *in, int n, char *out) {
    if (n != 1 && n != 2) return 0;
    uint32_t v = (uint32_t)in[0] << 16 | (n == 2 ? (uint32_t)in[1] << 8 : 0);
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
    return 4;
}

int base64Encode(const uint8_t *in, int len, char *out) {
    int o = 0, i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    if (len - i > 0) o += base64EncodeFinish(in + i, len - i, out + o);
    out[o] = 0;
    return o;
}

int base64DecodeFinish(const char *in, uint8_t *out) {
    int v[4], n = 4;
    // TQ== gives n = 2 and one byte, 0x4D. A '=' in the third place with data in the fourth leaves
    // n at 4 and fails the look-up below.
    if (in[3] == '=') n = in[2] == '=' ? 2 : 3;
    for (int i = 0; i < 4; i++) {
        v[i] = i < n ? b64value((unsigned char)in[i]) : 0;
        if (v[i] < 0) return -1;
    }
    uint32_t w = (uint32_t)v[0] << 18 | (uint32_t)v[1] << 12 | (uint32_t)v[2] << 6 | (uint32_t)v[3];
    out[0] = (uint8_t)(w >> 16);
    if (n > 2) out[1] = (uint8_t)(w >> 8);
    if (n > 3) out[2] = (uint8_t)w;
    return n - 1;
}

int validateBase64String(const char *text) {
    if (!text) return 0;
    size_t len = strlen(text);
    if (len % 4) return 0;
    for (size_t i = 0; i < len; i++)
        if (text[i] != '=' && b64value((unsigned char)text[i]) < 0) return 0;
    return 1;
}

int base64Decode(const char *text, uint8_t *out, int *outlen) {
    *outlen = 0;
    if (!text) return 0;
    size_t len = strlen(text);
    if (len < 4) return 1;
    if (!validateBase64String(text)) return 0;
    // Padding belongs to the last group only.
    if (memchr(text, '=', len - 4)) return 0;
    int o = 0;
    // Stops before the last group, which alone may hold fewer than 3 bytes.
    for (size_t i = 0; i + 4 < len; i += 4) {
        int r = base64DecodeFinish(text + i, out + o);
        if (r != 3) return 0;
        o += 3;
    }
    int r = base64DecodeFinish(text + len - 4, out + o);
    if (r < 0) {
        *outlen = 0;
        return 0;
    }
    *outlen = o + r;
    return 1;
}

int base64Xor(char *a, const char *b) {
    if (!validateBase64String(a) || !validateBase64String(b)) return 0;
    int na = dataChars(a, (int)strlen(a)), nb = dataChars(b, (int)strlen(b));
    // An empty b would make i % nb divide by zero; it is accepted only when a has no data
    // characters either.
    if (nb == 0) return na == 0;
    for (int i = 0; i < na; i++) {
        int va = b64value((unsigned char)a[i]), vb = b64value((unsigned char)b[i % nb]);
        // '=' inside the data characters has no value; it is kept as it is.
        if (va < 0 || vb < 0) continue;
        a[i] = kAlphabet[va ^ vb];
    }
    return 1;
}
