/*
 * Turns password text into printable cipher text and back by one of three methods, using keys held
 * in one process-wide table. A key must be set or loaded before its method works. The front end
 * looks a method up in a table of function pointers; these allocate the result and call the block
 * or stream code below, which fetches its key from the shared table on each call. Old style output
 * is hex, AES output is hex blocks closed by a dot, and Blowfish output is decimal words. Results
 * are heap strings owned by the caller.
 */
#include "foundation/pwdcipher.h"

#include <atomic>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/profile.h"

namespace {

// ---- keys ------------------------------------------------------------------------------

enum { kAesPhraseLen = 22, kBlowfishKeyLen = 7, kOldStyleKeyLen = 34 };

// One method's key. The 40 bytes of text hold the longest key, 34 characters, plus its terminator;
// length is the exact size accepted, and set tells whether text may be used.
struct KeySlot {
    int method;
    int length;
    const char *iniKey;
    char text[40];
    bool set;
};

// Shared by the cipher calls and not locked, so a key change must not overlap a call that reads
// it.
KeySlot gKeys[] = {
    {PWD_AES, kAesPhraseLen, "AESPassPhrase", {0}, false},
    {PWD_BLOWFISH, kBlowfishKeyLen, "BlowfishKey", {0}, false},
    {PWD_OLDSTYLE, kOldStyleKeyLen, "OldStyleKey", {0}, false},
};

// Gives null both for an unknown method and for a known one whose key is not set, so callers need
// a single check. The pointer leads into gKeys and sees later changes to the slot.
const KeySlot *keyOf(int method) {
    for (const KeySlot &k : gKeys)
        if (k.method == method) return k.set ? &k : nullptr;
    return nullptr;
}

// The empty string comes from the heap, so a caller can release it in the same way as a real
// result.
char *newEmpty() { return (char *)calloc(1, 1); }

// ---- AES-128 ---------------------------------------------------------------------------

static const uint8_t Sbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};
// Undoes Sbox entry by entry: Sbox[0x00] is 0x63 and InvSbox[0x63] is 0x00. Changing a byte in one
// table without the other breaks the round trip.
static const uint8_t InvSbox[256] = {
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb,
    0x7c, 0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb,
    0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e,
    0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25,
    0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92,
    0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84,
    0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06,
    0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b,
    0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73,
    0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e,
    0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b,
    0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd, 0x5a, 0xf4,
    0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f,
    0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef,
    0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61,
    0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d,
};
// Round constants for ExpandKey, each the xtime of the one before, so 0x80 is followed by 0x1b and
// then 0x36. Entry 0 is a filler, because the index i / 4 starts at 1.
const uint8_t Rcon[11] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Doubles a value in the AES field. When the top bit is shifted out, the result is reduced with
// 0x1b: 0x57 gives 0xae, while 0x80 gives 0x1b.
inline uint8_t xtime(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Fills 44 words of 4 bytes, which make 11 round keys of 16 bytes. Word i is word i - 4 XOR word i
// - 1, so the words must be built in ascending order.
void ExpandKey(const uint8_t key[16], uint8_t rk[176]) {
    memcpy(rk, key, 16);
    for (int i = 4; i < 44; i++) {
        uint8_t t[4];
        memcpy(t, rk + 4 * (i - 1), 4);
        // The first word of each round key takes the previous word rotated by one byte,
        // substituted and mixed with the round constant. Word 4 uses Rcon[1] and word 40 uses
        // Rcon[10].
        if (i % 4 == 0) {
            // t[0] is overwritten on the next line but is still needed for t[3], which closes the
            // rotation.
            uint8_t first = t[0];
            t[0] = (uint8_t)(Sbox[t[1]] ^ Rcon[i / 4]);
            t[1] = Sbox[t[2]];
            t[2] = Sbox[t[3]];
            t[3] = Sbox[first];
        }
        for (int j = 0; j < 4; j++) rk[4 * i + j] = (uint8_t)(rk[4 * (i - 4) + j] ^ t[j]);
    }
}

// State bytes are column-major: s[4 * column + row].
void AddRoundKey(uint8_t s[16], const uint8_t *rk) {
    // XOR undoes itself, so Encrypt and Decrypt share this step and differ only in the order of
    // the round keys.
    for (int i = 0; i < 16; i++) s[i] ^= rk[i];
}

// Row r moves left by r columns and wraps round. For column 3, row 1, the source column is (3 + 1)
// & 3 = 0, so t[13] comes from s[1]. The copy is needed because sources and targets overlap.
void ShiftRows(uint8_t s[16]) {
    uint8_t t[16];
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) t[4 * c + r] = s[4 * ((c + r) & 3) + r];
    memcpy(s, t, 16);
}

// Same index arithmetic with source and target exchanged: ShiftRows moves s[5] to place 1, and
// this moves s[1] back to place 5.
void InvShiftRows(uint8_t s[16]) {
    uint8_t t[16];
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) t[4 * ((c + r) & 3) + r] = s[4 * c + r];
    memcpy(s, t, 16);
}

// The table chosen by the caller sets the direction: Sbox to encrypt, InvSbox to decrypt.
void SubBytes(uint8_t s[16], const uint8_t *box) {
    for (int i = 0; i < 16; i++) s[i] = box[s[i]];
}

// SubBytes followed by MixColumns.
void MixSubColumns(uint8_t s[16]) {
    // Encrypt shifts the rows before this substitution. That gives the same state as the usual
    // order, since the substitution treats each byte alone and does not depend on its position.
    SubBytes(s, Sbox);
    for (int c = 0; c < 4; c++) {
        uint8_t *p = s + 4 * c;
        // The four originals are kept because p is changed in place and each new byte depends on
        // the whole old column.
        uint8_t a0 = p[0], a1 = p[1], a2 = p[2], a3 = p[3];
        uint8_t all = (uint8_t)(a0 ^ a1 ^ a2 ^ a3);
        // Expands to 2*a0 ^ 3*a1 ^ a2 ^ a3: a0 cancels against its copy inside all, and xtime adds
        // the doubled a0 and a1. The next three lines are the same formula moved on by one row.
        p[0] ^= (uint8_t)(all ^ xtime((uint8_t)(a0 ^ a1)));
        p[1] ^= (uint8_t)(all ^ xtime((uint8_t)(a1 ^ a2)));
        p[2] ^= (uint8_t)(all ^ xtime((uint8_t)(a2 ^ a3)));
        p[3] ^= (uint8_t)(all ^ xtime((uint8_t)(a3 ^ a0)));
    }
}

// InvMixColumns followed by InvSubBytes.
void InvMixSubColumns(uint8_t s[16]) {
    for (int c = 0; c < 4; c++) {
        uint8_t *p = s + 4 * c;
        // Pre-multiplying by {04}x^2 + {05} turns InvMixColumns into MixColumns.
        uint8_t u = xtime(xtime((uint8_t)(p[0] ^ p[2])));
        // u serves rows 0 and 2, v serves rows 1 and 3. Both must be computed before p changes;
        // p[0] then becomes 5*p[0] ^ 4*p[2] in the AES field.
        uint8_t v = xtime(xtime((uint8_t)(p[1] ^ p[3])));
        p[0] ^= u;
        p[1] ^= v;
        p[2] ^= u;
        p[3] ^= v;
        // Read after the pre-multiplication, because the forward mix below has to work on the
        // adjusted column.
        uint8_t a0 = p[0], a1 = p[1], a2 = p[2], a3 = p[3];
        uint8_t all = (uint8_t)(a0 ^ a1 ^ a2 ^ a3);
        p[0] ^= (uint8_t)(all ^ xtime((uint8_t)(a0 ^ a1)));
        p[1] ^= (uint8_t)(all ^ xtime((uint8_t)(a1 ^ a2)));
        p[2] ^= (uint8_t)(all ^ xtime((uint8_t)(a2 ^ a3)));
        p[3] ^= (uint8_t)(all ^ xtime((uint8_t)(a3 ^ a0)));
    }
    // The substitution comes last here, reversing the order in MixSubColumns.
    SubBytes(s, InvSbox);
}

// Whitens with round key 0, runs nine full rounds, then a tenth without column mixing, as AES-128
// defines it. The work is done on a local copy, so in and out may be the same buffer.
void Encrypt(const uint8_t rk[176], const uint8_t in[16], uint8_t out[16]) {
    uint8_t s[16];
    memcpy(s, in, 16);
    AddRoundKey(s, rk);
    for (int r = 1; r < 10; r++) {
        ShiftRows(s);
        MixSubColumns(s);
        AddRoundKey(s, rk + 16 * r);
    }
    ShiftRows(s);
    SubBytes(s, Sbox);
    // Offset 160 is 10 * 16, the last of the 11 round keys.
    AddRoundKey(s, rk + 160);
    memcpy(out, s, 16);
}

// Walks Encrypt backwards with the same key schedule, starting at offset 160 and ending at round
// key 0. Any change to the step order in Encrypt needs its mirror here.
void Decrypt(const uint8_t rk[176], const uint8_t in[16], uint8_t out[16]) {
    uint8_t s[16];
    memcpy(s, in, 16);
    AddRoundKey(s, rk + 160);
    InvShiftRows(s);
    SubBytes(s, InvSbox);
    // Each turn removes a round key, then the column mix and the substitution, then the row shift.
    // The last two may change places because one works on values and the other on positions.
    for (int r = 9; r >= 1; r--) {
        AddRoundKey(s, rk + 16 * r);
        InvMixSubColumns(s);
        InvShiftRows(s);
    }
    AddRoundKey(s, rk);
    memcpy(out, s, 16);
}

// Accepts both letter cases. Everything else, including the string terminator, gives -1, which
// lets kor_AES_Decrypt stop at a lone last digit without reading past the end.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Cipher text is written in upper case only, though hexval reads either case.
const char kHex[] = "0123456789ABCDEF";

// ---- Blowfish --------------------------------------------------------------------------

// Initial Blowfish state: the fractional hexadecimal digits of pi, 32 bits at a time.
static const uint32_t kPiWords[1042] = {
    0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344, 0xA4093822, 0x299F31D0,
    0x082EFA98, 0xEC4E6C89, 0x452821E6, 0x38D01377, 0xBE5466CF, 0x34E90C6C,
    0xC0AC29B7, 0xC97C50DD, 0x3F84D5B5, 0xB5470917, 0x9216D5D9, 0x8979FB1B,
    0xD1310BA6, 0x98DFB5AC, 0x2FFD72DB, 0xD01ADFB7, 0xB8E1AFED, 0x6A267E96,
    0xBA7C9045, 0xF12C7F99, 0x24A19947, 0xB3916CF7, 0x0801F2E2, 0x858EFC16,
    0x636920D8, 0x71574E69, 0xA458FEA3, 0xF4933D7E, 0x0D95748F, 0x728EB658,
    0x718BCD58, 0x82154AEE, 0x7B54A41D, 0xC25A59B5, 0x9C30D539, 0x2AF26013,
    0xC5D1B023, 0x286085F0, 0xCA417918, 0xB8DB38EF, 0x8E79DCB0, 0x603A180E,
    0x6C9E0E8B, 0xB01E8A3E, 0xD71577C1, 0xBD314B27, 0x78AF2FDA, 0x55605C60,
    0xE65525F3, 0xAA55AB94, 0x57489862, 0x63E81440, 0x55CA396A, 0x2AAB10B6,
    0xB4CC5C34, 0x1141E8CE, 0xA15486AF, 0x7C72E993, 0xB3EE1411, 0x636FBC2A,
    0x2BA9C55D, 0x741831F6, 0xCE5C3E16, 0x9B87931E, 0xAFD6BA33, 0x6C24CF5C,
    0x7A325381, 0x28958677, 0x3B8F4898, 0x6B4BB9AF, 0xC4BFE81B, 0x66282193,
    0x61D809CC, 0xFB21A991, 0x487CAC60, 0x5DEC8032, 0xEF845D5D, 0xE98575B1,
    0xDC262302, 0xEB651B88, 0x23893E81, 0xD396ACC5, 0x0F6D6FF3, 0x83F44239,
    0x2E0B4482, 0xA4842004, 0x69C8F04A, 0x9E1F9B5E, 0x21C66842, 0xF6E96C9A,
    0x670C9C61, 0xABD388F0, 0x6A51A0D2, 0xD8542F68, 0x960FA728, 0xAB5133A3,
    0x6EEF0B6C, 0x137A3BE4, 0xBA3BF050, 0x7EFB2A98, 0xA1F1651D, 0x39AF0176,
    0x66CA593E, 0x82430E88, 0x8CEE8619, 0x456F9FB4, 0x7D84A5C3, 0x3B8B5EBE,
    0xE06F75D8, 0x85C12073, 0x401A449F, 0x56C16AA6, 0x4ED3AA62, 0x363F7706,
    0x1BFEDF72, 0x429B023D, 0x37D0D724, 0xD00A1248, 0xDB0FEAD3, 0x49F1C09B,
    0x075372C9, 0x80991B7B, 0x25D479D8, 0xF6E8DEF7, 0xE3FE501A, 0xB6794C3B,
    0x976CE0BD, 0x04C006BA, 0xC1A94FB6, 0x409F60C4, 0x5E5C9EC2, 0x196A2463,
    0x68FB6FAF, 0x3E6C53B5, 0x1339B2EB, 0x3B52EC6F, 0x6DFC511F, 0x9B30952C,
    0xCC814544, 0xAF5EBD09, 0xBEE3D004, 0xDE334AFD, 0x660F2807, 0x192E4BB3,
    0xC0CBA857, 0x45C8740F, 0xD20B5F39, 0xB9D3FBDB, 0x5579C0BD, 0x1A60320A,
    0xD6A100C6, 0x402C7279, 0x679F25FE, 0xFB1FA3CC, 0x8EA5E9F8, 0xDB3222F8,
    0x3C7516DF, 0xFD616B15, 0x2F501EC8, 0xAD0552AB, 0x323DB5FA, 0xFD238760,
    0x53317B48, 0x3E00DF82, 0x9E5C57BB, 0xCA6F8CA0, 0x1A87562E, 0xDF1769DB,
    0xD542A8F6, 0x287EFFC3, 0xAC6732C6, 0x8C4F5573, 0x695B27B0, 0xBBCA58C8,
    0xE1FFA35D, 0xB8F011A0, 0x10FA3D98, 0xFD2183B8, 0x4AFCB56C, 0x2DD1D35B,
    0x9A53E479, 0xB6F84565, 0xD28E49BC, 0x4BFB9790, 0xE1DDF2DA, 0xA4CB7E33,
    0x62FB1341, 0xCEE4C6E8, 0xEF20CADA, 0x36774C01, 0xD07E9EFE, 0x2BF11FB4,
    0x95DBDA4D, 0xAE909198, 0xEAAD8E71, 0x6B93D5A0, 0xD08ED1D0, 0xAFC725E0,
    0x8E3C5B2F, 0x8E7594B7, 0x8FF6E2FB, 0xF2122B64, 0x8888B812, 0x900DF01C,
    0x4FAD5EA0, 0x688FC31C, 0xD1CFF191, 0xB3A8C1AD, 0x2F2F2218, 0xBE0E1777,
    0xEA752DFE, 0x8B021FA1, 0xE5A0CC0F, 0xB56F74E8, 0x18ACF3D6, 0xCE89E299,
    0xB4A84FE0, 0xFD13E0B7, 0x7CC43B81, 0xD2ADA8D9, 0x165FA266, 0x80957705,
    0x93CC7314, 0x211A1477, 0xE6AD2065, 0x77B5FA86, 0xC75442F5, 0xFB9D35CF,
    0xEBCDAF0C, 0x7B3E89A0, 0xD6411BD3, 0xAE1E7E49, 0x00250E2D, 0x2071B35E,
    0x226800BB, 0x57B8E0AF, 0x2464369B, 0xF009B91E, 0x5563911D, 0x59DFA6AA,
    0x78C14389, 0xD95A537F, 0x207D5BA2, 0x02E5B9C5, 0x83260376, 0x6295CFA9,
    0x11C81968, 0x4E734A41, 0xB3472DCA, 0x7B14A94A, 0x1B510052, 0x9A532915,
    0xD60F573F, 0xBC9BC6E4, 0x2B60A476, 0x81E67400, 0x08BA6FB5, 0x571BE91F,
    0xF296EC6B, 0x2A0DD915, 0xB6636521, 0xE7B9F9B6, 0xFF34052E, 0xC5855664,
    0x53B02D5D, 0xA99F8FA1, 0x08BA4799, 0x6E85076A, 0x4B7A70E9, 0xB5B32944,
    0xDB75092E, 0xC4192623, 0xAD6EA6B0, 0x49A7DF7D, 0x9CEE60B8, 0x8FEDB266,
    0xECAA8C71, 0x699A17FF, 0x5664526C, 0xC2B19EE1, 0x193602A5, 0x75094C29,
    0xA0591340, 0xE4183A3E, 0x3F54989A, 0x5B429D65, 0x6B8FE4D6, 0x99F73FD6,
    0xA1D29C07, 0xEFE830F5, 0x4D2D38E6, 0xF0255DC1, 0x4CDD2086, 0x8470EB26,
    0x6382E9C6, 0x021ECC5E, 0x09686B3F, 0x3EBAEFC9, 0x3C971814, 0x6B6A70A1,
    0x687F3584, 0x52A0E286, 0xB79C5305, 0xAA500737, 0x3E07841C, 0x7FDEAE5C,
    0x8E7D44EC, 0x5716F2B8, 0xB03ADA37, 0xF0500C0D, 0xF01C1F04, 0x0200B3FF,
    0xAE0CF51A, 0x3CB574B2, 0x25837A58, 0xDC0921BD, 0xD19113F9, 0x7CA92FF6,
    0x94324773, 0x22F54701, 0x3AE5E581, 0x37C2DADC, 0xC8B57634, 0x9AF3DDA7,
    0xA9446146, 0x0FD0030E, 0xECC8C73E, 0xA4751E41, 0xE238CD99, 0x3BEA0E2F,
    0x3280BBA1, 0x183EB331, 0x4E548B38, 0x4F6DB908, 0x6F420D03, 0xF60A04BF,
    0x2CB81290, 0x24977C79, 0x5679B072, 0xBCAF89AF, 0xDE9A771F, 0xD9930810,
    0xB38BAE12, 0xDCCF3F2E, 0x5512721F, 0x2E6B7124, 0x501ADDE6, 0x9F84CD87,
    0x7A584718, 0x7408DA17, 0xBC9F9ABC, 0xE94B7D8C, 0xEC7AEC3A, 0xDB851DFA,
    0x63094366, 0xC464C3D2, 0xEF1C1847, 0x3215D908, 0xDD433B37, 0x24C2BA16,
    0x12A14D43, 0x2A65C451, 0x50940002, 0x133AE4DD, 0x71DFF89E, 0x10314E55,
    0x81AC77D6, 0x5F11199B, 0x043556F1, 0xD7A3C76B, 0x3C11183B, 0x5924A509,
    0xF28FE6ED, 0x97F1FBFA, 0x9EBABF2C, 0x1E153C6E, 0x86E34570, 0xEAE96FB1,
    0x860E5E0A, 0x5A3E2AB3, 0x771FE71C, 0x4E3D06FA, 0x2965DCB9, 0x99E71D0F,
    0x803E89D6, 0x5266C825, 0x2E4CC978, 0x9C10B36A, 0xC6150EBA, 0x94E2EA78,
    0xA5FC3C53, 0x1E0A2DF4, 0xF2F74EA7, 0x361D2B3D, 0x1939260F, 0x19C27960,
    0x5223A708, 0xF71312B6, 0xEBADFE6E, 0xEAC31F66, 0xE3BC4595, 0xA67BC883,
    0xB17F37D1, 0x018CFF28, 0xC332DDEF, 0xBE6C5AA5, 0x65582185, 0x68AB9802,
    0xEECEA50F, 0xDB2F953B, 0x2AEF7DAD, 0x5B6E2F84, 0x1521B628, 0x29076170,
    0xECDD4775, 0x619F1510, 0x13CCA830, 0xEB61BD96, 0x0334FE1E, 0xAA0363CF,
    0xB5735C90, 0x4C70A239, 0xD59E9E0B, 0xCBAADE14, 0xEECC86BC, 0x60622CA7,
    0x9CAB5CAB, 0xB2F3846E, 0x648B1EAF, 0x19BDF0CA, 0xA02369B9, 0x655ABB50,
    0x40685A32, 0x3C2AB4B3, 0x319EE9D5, 0xC021B8F7, 0x9B540B19, 0x875FA099,
    0x95F7997E, 0x623D7DA8, 0xF837889A, 0x97E32D77, 0x11ED935F, 0x16681281,
    0x0E358829, 0xC7E61FD6, 0x96DEDFA1, 0x7858BA99, 0x57F584A5, 0x1B227263,
    0x9B83C3FF, 0x1AC24696, 0xCDB30AEB, 0x532E3054, 0x8FD948E4, 0x6DBC3128,
    0x58EBF2EF, 0x34C6FFEA, 0xFE28ED61, 0xEE7C3C73, 0x5D4A14D9, 0xE864B7E3,
    0x42105D14, 0x203E13E0, 0x45EEE2B6, 0xA3AAABEA, 0xDB6C4F15, 0xFACB4FD0,
    0xC742F442, 0xEF6ABBB5, 0x654F3B1D, 0x41CD2105, 0xD81E799E, 0x86854DC7,
    0xE44B476A, 0x3D816250, 0xCF62A1F2, 0x5B8D2646, 0xFC8883A0, 0xC1C7B6A3,
    0x7F1524C3, 0x69CB7492, 0x47848A0B, 0x5692B285, 0x095BBF00, 0xAD19489D,
    0x1462B174, 0x23820E00, 0x58428D2A, 0x0C55F5EA, 0x1DADF43E, 0x233F7061,
    0x3372F092, 0x8D937E41, 0xD65FECF1, 0x6C223BDB, 0x7CDE3759, 0xCBEE7460,
    0x4085F2A7, 0xCE77326E, 0xA6078084, 0x19F8509E, 0xE8EFD855, 0x61D99735,
    0xA969A7AA, 0xC50C06C2, 0x5A04ABFC, 0x800BCADC, 0x9E447A2E, 0xC3453484,
    0xFDD56705, 0x0E1E9EC9, 0xDB73DBD3, 0x105588CD, 0x675FDA79, 0xE3674340,
    0xC5C43465, 0x713E38D8, 0x3D28F89E, 0xF16DFF20, 0x153E21E7, 0x8FB03D4A,
    0xE6E39F2B, 0xDB83ADF7, 0xE93D5A68, 0x948140F7, 0xF64C261C, 0x94692934,
    0x411520F7, 0x7602D4F7, 0xBCF46B2E, 0xD4A20068, 0xD4082471, 0x3320F46A,
    0x43B7D4B7, 0x500061AF, 0x1E39F62E, 0x97244546, 0x14214F74, 0xBF8B8840,
    0x4D95FC1D, 0x96B591AF, 0x70F4DDD3, 0x66A02F45, 0xBFBC09EC, 0x03BD9785,
    0x7FAC6DD0, 0x31CB8504, 0x96EB27B3, 0x55FD3941, 0xDA2547E6, 0xABCA0A9A,
    0x28507825, 0x530429F4, 0x0A2C86DA, 0xE9B66DFB, 0x68DC1462, 0xD7486900,
    0x680EC0A4, 0x27A18DEE, 0x4F3FFEA2, 0xE887AD8C, 0xB58CE006, 0x7AF4D6B6,
    0xAACE1E7C, 0xD3375FEC, 0xCE78A399, 0x406B2A42, 0x20FE9E35, 0xD9F385B9,
    0xEE39D7AB, 0x3B124E8B, 0x1DC9FAF7, 0x4B6D1856, 0x26A36631, 0xEAE397B2,
    0x3A6EFA74, 0xDD5B4332, 0x6841E7F7, 0xCA7820FB, 0xFB0AF54E, 0xD8FEB397,
    0x454056AC, 0xBA489527, 0x55533A3A, 0x20838D87, 0xFE6BA9B7, 0xD096954B,
    0x55A867BC, 0xA1159A58, 0xCCA92963, 0x99E1DB33, 0xA62A4A56, 0x3F3125F9,
    0x5EF47E1C, 0x9029317C, 0xFDF8E802, 0x04272F70, 0x80BB155C, 0x05282CE3,
    0x95C11548, 0xE4C66D22, 0x48C1133F, 0xC70F86DC, 0x07F9C9EE, 0x41041F0F,
    0x404779A4, 0x5D886E17, 0x325F51EB, 0xD59BC0D1, 0xF2BCC18F, 0x41113564,
    0x257B7834, 0x602A9C60, 0xDFF8E8A3, 0x1F636C1B, 0x0E12B4C2, 0x02E1329E,
    0xAF664FD1, 0xCAD18115, 0x6B2395E0, 0x333E92E1, 0x3B240B62, 0xEEBEB922,
    0x85B2A20E, 0xE6BA0D99, 0xDE720C8C, 0x2DA2F728, 0xD0127845, 0x95B794FD,
    0x647D0862, 0xE7CCF5F0, 0x5449A36F, 0x877D48FA, 0xC39DFD27, 0xF33E8D1E,
    0x0A476341, 0x992EFF74, 0x3A6F6EAB, 0xF4F8FD37, 0xA812DC60, 0xA1EBDDF8,
    0x991BE14C, 0xDB6E6B0D, 0xC67B5510, 0x6D672C37, 0x2765D43B, 0xDCD0E804,
    0xF1290DC7, 0xCC00FFA3, 0xB5390F92, 0x690FED0B, 0x667B9FFB, 0xCEDB7D9C,
    0xA091CF0B, 0xD9155EA3, 0xBB132F88, 0x515BAD24, 0x7B9479BF, 0x763BD6EB,
    0x37392EB3, 0xCC115979, 0x8026E297, 0xF42E312D, 0x6842ADA7, 0xC66A2B3B,
    0x12754CCC, 0x782EF11C, 0x6A124237, 0xB79251E7, 0x06A1BBE6, 0x4BFB6350,
    0x1A6B1018, 0x11CAEDFA, 0x3D25BDD8, 0xE2E1C3C9, 0x44421659, 0x0A121386,
    0xD90CEC6E, 0xD5ABEA2A, 0x64AF674E, 0xDA86A85F, 0xBEBFE988, 0x64E4C3FE,
    0x9DBC8057, 0xF0F7C086, 0x60787BF8, 0x6003604D, 0xD1FD8346, 0xF6381FB0,
    0x7745AE04, 0xD736FCCC, 0x83426B33, 0xF01EAB71, 0xB0804187, 0x3C005E5F,
    0x77A057BE, 0xBDE8AE24, 0x55464299, 0xBF582E61, 0x4E58F48F, 0xF2DDFDA2,
    0xF474EF38, 0x8789BDC2, 0x5366F9C3, 0xC8B38E74, 0xB475F255, 0x46FCD9B9,
    0x7AEB2661, 0x8B1DDF84, 0x846A0E79, 0x915F95E2, 0x466E598E, 0x20B45770,
    0x8CD55591, 0xC902DE4C, 0xB90BACE1, 0xBB8205D0, 0x11A86248, 0x7574A99E,
    0xB77F19B6, 0xE0A9DC09, 0x662D09A1, 0xC4324633, 0xE85A1F02, 0x09F0BE8C,
    0x4A99A025, 0x1D6EFE10, 0x1AB93D1D, 0x0BA5A4DF, 0xA186F20F, 0x2868F169,
    0xDCB7DA83, 0x573906FE, 0xA1E2CE9B, 0x4FCD7F52, 0x50115E01, 0xA70683FA,
    0xA002B5C4, 0x0DE6D027, 0x9AF88C27, 0x773F8641, 0xC3604C06, 0x61A806B5,
    0xF0177A28, 0xC0F586E0, 0x006058AA, 0x30DC7D62, 0x11E69ED7, 0x2338EA63,
    0x53C2DD94, 0xC2C21634, 0xBBCBEE56, 0x90BCB6DE, 0xEBFC7DA1, 0xCE591D76,
    0x6F05E409, 0x4B7C0188, 0x39720A3D, 0x7C927C24, 0x86E3725F, 0x724D9DB9,
    0x1AC15BB4, 0xD39EB8FC, 0xED545578, 0x08FCA5B5, 0xD83D7CD3, 0x4DAD0FC4,
    0x1E50EF5E, 0xB161E6F8, 0xA28514D9, 0x6C51133C, 0x6FD5C7E7, 0x56E14EC4,
    0x362ABFCE, 0xDDC6C837, 0xD79A3234, 0x92638212, 0x670EFA8E, 0x406000E0,
    0x3A39CE37, 0xD3FAF5CF, 0xABC27737, 0x5AC52D1B, 0x5CB0679E, 0x4FA33742,
    0xD3822740, 0x99BC9BBE, 0xD5118E9D, 0xBF0F7315, 0xD62D1C7E, 0xC700C47B,
    0xB78C1B6B, 0x21A19045, 0xB26EB1BE, 0x6A366EB4, 0x5748AB2F, 0xBC946E79,
    0xC6A376D2, 0x6549C2C8, 0x530FF8EE, 0x468DDE7D, 0xD5730A1D, 0x4CD04DC6,
    0x2939BBDB, 0xA9BA4650, 0xAC9526E8, 0xBE5EE304, 0xA1FAD5F0, 0x6A2D519A,
    0x63EF8CE2, 0x9A86EE22, 0xC089C2B8, 0x43242EF6, 0xA51E03AA, 0x9CF2D0A4,
    0x83C061BA, 0x9BE96A4D, 0x8FE51550, 0xBA645BD6, 0x2826A2F9, 0xA73A3AE1,
    0x4BA99586, 0xEF5562E9, 0xC72FEFD3, 0xF752F7DA, 0x3F046F69, 0x77FA0A59,
    0x80E4A915, 0x87B08601, 0x9B09E6AD, 0x3B3EE593, 0xE990FD5A, 0x9E34D797,
    0x2CF0B7D9, 0x022B8B51, 0x96D5AC3A, 0x017DA67D, 0xD1CF3ED6, 0x7C7D2D28,
    0x1F9F25CF, 0xADF2B89B, 0x5AD6B472, 0x5A88F54C, 0xE029AC71, 0xE019A5E6,
    0x47B0ACFD, 0xED93FA9B, 0xE8D3C48D, 0x283B57CC, 0xF8D56629, 0x79132E28,
    0x785F0191, 0xED756055, 0xF7960E44, 0xE3D35E8C, 0x15056DD4, 0x88F46DBA,
    0x03A16125, 0x0564F0BD, 0xC3EB9E15, 0x3C9057A2, 0x97271AEC, 0xA93A072A,
    0x1B3F6D9B, 0x1E6321F5, 0xF59C66FB, 0x26DCF319, 0x7533D928, 0xB155FDF5,
    0x03563482, 0x8ABA3CBB, 0x28517711, 0xC20AD9F8, 0xABCC5167, 0xCCAD925F,
    0x4DE81751, 0x3830DC8E, 0x379D5862, 0x9320F991, 0xEA7A90C2, 0xFB3E7BCE,
    0x5121CE64, 0x774FBE32, 0xA8B6E37E, 0xC3293D46, 0x48DE5369, 0x6413E680,
    0xA2AE0810, 0xDD6DB224, 0x69852DFD, 0x09072166, 0xB39A460A, 0x6445C0DD,
    0x586CDECF, 0x1C20C8AE, 0x5BBEF7DD, 0x1B588D40, 0xCCD2017F, 0x6BB4E3BB,
    0xDDA26A7E, 0x3A59FF45, 0x3E350A44, 0xBCB4CDD5, 0x72EACEA8, 0xFA6484BB,
    0x8D6612AE, 0xBF3C6F47, 0xD29BE463, 0x542F5D9E, 0xAEC2771B, 0xF64E6370,
    0x740E0D8D, 0xE75B1357, 0xF8721671, 0xAF537D5D, 0x4040CB08, 0x4EB4E2CC,
    0x34D2466A, 0x0115AF84, 0xE1B00428, 0x95983A1D, 0x06B89FB4, 0xCE6EA048,
    0x6F3F3B82, 0x3520AB82, 0x011A1D4B, 0x277227F8, 0x611560B1, 0xE7933FDC,
    0xBB3A792B, 0x344525BD, 0xA08839E1, 0x51CE794B, 0x2F32C9B7, 0xA01FBAC9,
    0xE01CC87E, 0xBCC7D1F6, 0xCF0111C3, 0xA1E8AAC7, 0x1A908749, 0xD44FBD9A,
    0xD0DADECB, 0xD50ADA38, 0x0339C32A, 0xC6913667, 0x8DF9317C, 0xE0B12B4F,
    0xF79E59B7, 0x43F5BB3A, 0xF2D519FF, 0x27D9459C, 0xBF97222C, 0x15E6FC2A,
    0x0F91FC71, 0x9B941525, 0xFAE59361, 0xCEB69CEB, 0xC2A86459, 0x12BAA8D1,
    0xB6C1075E, 0xE3056A0C, 0x10D25065, 0xCB03A442, 0xE0EC6E0E, 0x1698DB3B,
    0x4C98A0BE, 0x3278E964, 0x9F1F9532, 0xE0D392DF, 0xD3A0342B, 0x8971F21E,
    0x1B0A7441, 0x4BA3348C, 0xC5BE7120, 0xC37632D8, 0xDF359F8D, 0x9B992F2E,
    0xE60B6F47, 0x0FE3F11D, 0xE54CDA54, 0x1EDAD891, 0xCE6279CF, 0xCD3E7E6F,
    0x1618B166, 0xFD2C1D05, 0x848FD2C5, 0xF6FB2299, 0xF523F357, 0xA6327623,
    0x93A83531, 0x56CCCD02, 0xACF08162, 0x5A75EBB5, 0x6E163697, 0x88D273CC,
    0xDE966292, 0x81B949D0, 0x4C50901B, 0x71C65614, 0xE6C6C7BD, 0x327A140A,
    0x45E1D006, 0xC3F27B9A, 0xC9AA53FD, 0x62A80F00, 0xBB25BFE2, 0x35BDD2F6,
    0x71126905, 0xB2040222, 0xB6CBCF7C, 0xCD769C2B, 0x53113EC0, 0x1640E3D3,
    0x38ABBD60, 0x2547ADF0, 0xBA38209C, 0xF746CE76, 0x77AFA1C5, 0x20756060,
    0x85CBFE4E, 0x8AE88DD8, 0x7AAAF9B0, 0x4CF9AA7E, 0x1948C25C, 0x02FB8A8C,
    0x01C36AE4, 0xD6EBE1F9, 0x90D4F869, 0xA65CDEA0, 0x3F09252D, 0xC208E69F,
    0xB74E6132, 0xCE77E25B, 0x578FDFE3, 0x3AC372E6,
};

// The Blowfish round function: one table lookup for each byte of x, highest byte first, joined by
// add, XOR, add. The sums wrap at 32 bits, and the grouping matters because add and XOR do not mix
// freely.
inline uint32_t F(const BlowFishCtx *c, uint32_t x) {
    return ((c->S[0][x >> 24] + c->S[1][(x >> 16) & 0xff]) ^ c->S[2][(x >> 8) & 0xff]) + c->S[3][x & 0xff];
}

// While this is null, padding comes from PadGen; otherwise gPadUser is handed to it for each
// padding byte.
uint8_t (*gPadNext)(void *) = nullptr;
void *gPadUser = nullptr;

// Padding needs no strength: it only fills the last block.
struct PadGen {
    // Must not start at zero: shifts and XORs of zero stay zero, and every padding byte would then
    // be the same.
    uint64_t state;
    // One xorshift step with shifts 13, 7 and 17. The byte returned is taken from bits 24 to 31 of
    // the new state.
    uint8_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return (uint8_t)(state >> 24);
    }
};

// Frame bytes: the decimal length, ',', the password, padding up to a multiple of 8.
int blowfishFrameLen(int length) {
    char head[16];
    // snprintf returns the length of the head, so a text of 6 characters gives 2 + 6 = 8 and fills
    // the frame exactly, while 7 gives 9.
    int b = snprintf(head, sizeof head, "%i,", length) + length;
    // Rounds up to whole groups of 8: 8 stays 8, and 9 becomes 16.
    b = (b + 7) / 8 * 8;
    return b ? b : 8;
}

// Bounded atoi: leading blanks, a sign, digits.
long boundedAtoi(const uint8_t *p, size_t n) {
    size_t i = 0;
    while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) i++;
    bool neg = false;
    // Either sign is stepped over, but only a minus sets neg.
    if (i < n && (p[i] == '-' || p[i] == '+')) neg = p[i++] == '-';
    long v = 0;
    // Once v reaches 100000000, further digits are read and dropped. The result therefore stays
    // below 1000000000 and cannot overflow even a 32-bit long.
    for (; i < n && p[i] >= '0' && p[i] <= '9'; i++)
        if (v < 100000000L) v = v * 10 + (p[i] - '0');
    return neg ? -v : v;
}

}  // namespace

// ---- key settings ----------------------------------------------------------------------

int PWD_SetKey(int method, const char *key) {
    // Only the slot of the given method is touched. A null key or one of the wrong length returns
    // 0 and leaves an earlier key in force; an unknown method also returns 0.
    for (KeySlot &k : gKeys) {
        if (k.method != method) continue;
        if (!key || (int)strlen(key) != k.length) return 0;
        // The length was just checked, so the extra byte is the terminator and fits within the 40
        // bytes.
        memcpy(k.text, key, (size_t)k.length + 1);
        k.set = true;
        return 1;
    }
    return 0;
}

// Returns how many keys were accepted, from 0 to 3. A key that is absent or has the wrong length
// is not counted, and its slot keeps what it held before.
int PWD_LoadKeys(const char *path) {
    if (!path) return 0;
    int n = 0;
    for (KeySlot &k : gKeys) {
        char buf[64];
        if (XGetPrivateProfileStringBuf(PWD_KEY_SECTION, k.iniKey, buf, sizeof buf, path))
            n += PWD_SetKey(k.method, buf);
        memset(buf, 0, sizeof buf);
    }
    // Takes the file's image out of the profile cache once all lookups are done, so the keys do
    // not linger there. Flushing inside the loop would drop the image between lookups. The result
    // is ignored and does not affect the count.
    XFlushProfile(path);
    return n;
}

// Clears the whole buffers and the set marks. Afterwards keyOf gives null for each method until
// PWD_SetKey or PWD_LoadKeys succeeds again.
void PWD_ClearKeys(void) {
    for (KeySlot &k : gKeys) {
        memset(k.text, 0, sizeof k.text);
        k.set = false;
    }
}

// Asks about the key, not the method: a supported method without a key gives 0 here but 1 from
// PWD_IsSupportedMethod.
int PWD_HasKey(int method) { return keyOf(method) != nullptr; }

// Works whether or not the key is set. The string belongs to the key table and must not be freed.
const char *PWD_KeyName(int method) {
    for (const KeySlot &k : gKeys)
        if (k.method == method) return k.iniKey;
    return nullptr;
}

// ---- old style -------------------------------------------------------------------------

int OldStyleEncryptLen(const char *text) { return text ? 2 * (int)strlen(text) + 1 : 0; }
// Counts the plain characters without a terminator, whereas OldStyleEncryptLen includes one. A
// lone digit at the end is not counted, so 5 digits give 2.
int OldStyleDecryptLen(const char *text) { return text ? (int)strlen(text) / 2 : 0; }

// XORs each character with the repeating key and writes it as two hex digits, with the bytes in
// reverse order. Returns null when the text is null, the key is not set or memory runs out.
char *OldStyleEncrypt(const char *text) {
    const KeySlot *k = keyOf(PWD_OLDSTYLE);
    if (!text || !k) return nullptr;
    size_t n = strlen(text);
    char *out = (char *)malloc(2 * n + 1);
    if (!out) return nullptr;
    // Last byte first.
    for (size_t i = 0; i < n; i++) {
        // The key position follows the plain text position, not the output position, and starts
        // over after 34 characters. A text byte 0x41 under a key byte 0x31 gives 0x70, written as
        // 70.
        uint8_t b = (uint8_t)(text[i] ^ k->text[i % kOldStyleKeyLen]);
        // For a text of 2 characters, i = 0 lands at offset 2 and i = 1 at offset 0.
        size_t at = 2 * (n - 1 - i);
        out[at] = kHex[b >> 4];
        out[at + 1] = kHex[b & 15];
    }
    out[2 * n] = 0;
    return out;
}

// Works in two passes: the first reads the hex digits and restores the byte order, the second
// removes the key. Malformed text is not rejected, so null only means a null text, a missing key
// or no memory.
char *OldStyleDecrypt(const char *text) {
    const KeySlot *k = keyOf(PWD_OLDSTYLE);
    if (!text || !k) return nullptr;
    size_t n = strlen(text) / 2;
    char *out = (char *)malloc(n + 1);
    if (!out) return nullptr;
    for (size_t j = 0; j < n; j++) {
        int hi = hexval(text[2 * j]), lo = hexval(text[2 * j + 1]);
        // A character that is not a hex digit counts as 0, so 4G becomes 0x40.
        out[n - 1 - j] = (char)(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
    }
    // The key is applied by position from the front of the plain text, as in OldStyleEncrypt,
    // which is why the order had to be restored first.
    for (size_t i = 0; i < n; i++) out[i] = (char)(out[i] ^ k->text[i % kOldStyleKeyLen]);
    out[n] = 0;
    return out;
}

// ---- AES -------------------------------------------------------------------------------

int kor_AES_EncryptSizeNeeded(int length) { return (length + 17) / 16 * 34 + 2; }

// Works on one raw block with the caller's key and ignores the key table. The schedule is rebuilt
// on each call, so the text functions expand the key once themselves.
void kor_AES_EncryptBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    uint8_t rk[176];
    ExpandKey(key, rk);
    Encrypt(rk, in, out);
}

// Counterpart of kor_AES_EncryptBlock; it takes the same key, since Decrypt uses the encryption
// schedule.
void kor_AES_DecryptBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    uint8_t rk[176];
    ExpandKey(key, rk);
    Decrypt(rk, in, out);
}

// Encrypts block by block without chaining and returns the characters written before the closing
// dot. A text of 20 gives 32 digits, a blank, 32 digits and a dot, and returns 65. Empty text
// writes just the dot and returns 0, the same value as a refused call. Text and output must not
// overlap, because 16 bytes read become up to 33 written.
int kor_AES_Encrypt(const char *text, int length, char *output) {
    const KeySlot *k = keyOf(PWD_AES);
    if (!text || !output || !k || length < 0) return 0;
    uint8_t rk[176];
    // ExpandKey reads 16 bytes, so the first 16 of the 22 key characters form the AES key.
    ExpandKey((const uint8_t *)k->text, rk);
    int o = 0;
    for (int i = 0; i < length; i += 16) {
        // Zero filling pads a short last block, and kor_AES_Decrypt relies on those zeros to find
        // the end of the text.
        uint8_t block[16] = {0}, enc[16];
        int take = length - i < 16 ? length - i : 16;
        memcpy(block, text + i, (size_t)take);
        Encrypt(rk, block, enc);
        for (int j = 0; j < 16; j++) {
            output[o++] = kHex[enc[j] >> 4];
            output[o++] = kHex[enc[j] & 15];
        }
        // Only complete blocks are followed by a blank.
        if (take == 16) output[o++] = ' ';
    }
    memset(rk, 0, sizeof rk);
    output[o] = '.';
    output[o + 1] = 0;
    return o;
}

// Decodes hex into blocks, decrypts the complete ones and cuts the result at the first zero byte.
// Returns 0 only for a null argument or a missing key; text that yields nothing still returns 1
// with an empty output. The output needs at most half the length of the text plus a terminator.
int kor_AES_Decrypt(const char *text, char *output, int *outlen) {
    const KeySlot *k = keyOf(PWD_AES);
    // Cleared before the checks, so a refused call also leaves a defined length.
    if (outlen) *outlen = 0;
    if (!text || !output || !k) return 0;
    uint8_t rk[176];
    ExpandKey((const uint8_t *)k->text, rk);
    std::vector<uint8_t> plain;
    uint8_t block[16];
    int got = 0;
    const char *p = text;
    for (;;) {
        // One blank is allowed before each digit pair, which covers the blank after a full block;
        // a second one in a row ends decoding.
        if (*p == ' ') p++;
        if (*p == '.' || !p[0]) break;
        // Reading p[1] stays inside the string because p[0] is known not to be the terminator.
        int hi = hexval(p[0]), lo = hexval(p[1]);
        // A bad digit ends decoding but keeps the blocks already decrypted.
        if (hi < 0 || lo < 0) break;
        p += 2;
        block[got++] = (uint8_t)(hi << 4 | lo);
        // Only full blocks are decrypted; bytes left over when the loop ends are dropped.
        if (got == 16) {
            uint8_t dec[16];
            Decrypt(rk, block, dec);
            plain.insert(plain.end(), dec, dec + 16);
            got = 0;
        }
    }
    memset(rk, 0, sizeof rk);
    // The plain text ends at the first zero byte, which strips the padding. A text that fills its
    // last block has no zero, and the scan then stops at the size.
    size_t n = 0;
    while (n < plain.size() && plain[n]) n++;
    // The output may be the cipher text's own buffer: every byte read is already behind us.
    if (n) memcpy(output, plain.data(), n);
    output[n] = 0;
    if (outlen) *outlen = (int)n;
    std::fill(plain.begin(), plain.end(), 0);
    return 1;
}

// ---- Blowfish --------------------------------------------------------------------------

uint32_t kor_BlowFish_KeyWord(const char key[4]) {
    uint32_t w = 0;
    // Bytes go in highest first, so ABCD gives 0x41424344. Each byte is sign-extended and added,
    // so one of 0x80 or above also lowers the bytes above it: 01 80 00 00 gives 0x00800000, not
    // 0x01800000. Using OR or unsigned bytes would change the schedule for such keys.
    for (int i = 0; i < 4; i++) w += (uint32_t)(int32_t)(signed char)key[i] << (8 * (3 - i));
    return w;
}

// Runs 16 Feistel rounds with P[0] to P[15] and finishes with P[16] and P[17]. The context is only
// read, but kor_BlowFish_SetKey must have filled it first.
void kor_BlowFish_EncipherBlock(const BlowFishCtx *c, uint32_t *left, uint32_t *right) {
    uint32_t l = *left, r = *right;
    for (int i = 0; i < 16; i++) {
        l ^= c->P[i];
        r ^= F(c, l);
        uint32_t t = l;
        l = r;
        r = t;
    }
    // The loop swaps after every round, including the last; this swap takes the last one back
    // before the final two subkeys are applied.
    uint32_t t = l;
    l = r;
    r = t;
    r ^= c->P[16];
    l ^= c->P[17];
    *left = l;
    *right = r;
}

// The same network with the subkeys in reverse, P[17] down to P[2] in the rounds and then P[1] and
// P[0]. F needs no inverse, since each round only XORs its result.
void kor_BlowFish_DecipherBlock(const BlowFishCtx *c, uint32_t *left, uint32_t *right) {
    uint32_t l = *left, r = *right;
    for (int i = 17; i > 1; i--) {
        l ^= c->P[i];
        r ^= F(c, l);
        uint32_t t = l;
        l = r;
        r = t;
    }
    uint32_t t = l;
    l = r;
    r = t;
    r ^= c->P[1];
    l ^= c->P[0];
    *left = l;
    *right = r;
}

// Starts from the pi words, 18 for P and the next 1024 for S, then mixes in the key. The whole
// context is rewritten, so it needs no preparation and can be reused.
void kor_BlowFish_SetKey(BlowFishCtx *c, const char *key, int len) {
    memcpy(c->P, kPiWords, sizeof c->P);
    memcpy(c->S, kPiWords + 18, sizeof c->S);
    // Without a key the plain pi state remains, and the modulo by len below is never reached with
    // zero.
    if (len <= 0) return;
    int j = 0;
    for (int i = 0; i < 18; i++) {
        char four[4];
        for (int b = 0; b < 4; b++) {
            four[b] = key[j];
            // The key repeats across word borders: with 7 characters, the first word takes
            // characters 0 to 3 and the second takes 4, 5, 6 and 0.
            j = (j + 1) % len;
        }
        c->P[i] ^= kor_BlowFish_KeyWord(four);
    }
    // l and r are deliberately not reset between calls. Each result feeds the next encipherment,
    // and each call already uses the words replaced so far, so P must be finished before S and
    // both filled in ascending order.
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
        kor_BlowFish_EncipherBlock(c, &l, &r);
        c->P[i] = l;
        c->P[i + 1] = r;
    }
    for (int s = 0; s < 4; s++)
        for (int i = 0; i < 256; i += 2) {
            kor_BlowFish_EncipherBlock(c, &l, &r);
            c->S[s][i] = l;
            c->S[s][i + 1] = r;
        }
}

// Passing null for next brings back the built-in generator. The user pointer is kept and must stay
// valid as long as the source is installed.
void kor_BlowFish_SetPadSource(uint8_t (*next)(void *), void *user) {
    gPadNext = next;
    gPadUser = user;
}

// Each frame byte becomes 11 characters, plus one terminator for the whole. Neither bound covers
// every length: 6 gives 176 against 89, but 14 needs a frame of 24 and gives 264 against 265.
int kor_BlowFish_EncryptSizeNeeded(int length) {
    int a = 11 * length + 110, b = 11 * blowfishFrameLen(length) + 1;
    return a > b ? a : b;
}

// Builds a frame of length, comma, text and padding, then enciphers two frame bytes per block.
// Returns the characters written: a text of 3 makes a frame of 8 and 88 characters. Returns 0 for
// a null argument, a negative length, a missing key or a failed context allocation. Output for the
// same text varies with the padding, except where the frame is exactly full, as with 6 characters.
int kor_BlowFish_Encrypt(const char *text, int length, char *output) {
    const KeySlot *k = keyOf(PWD_BLOWFISH);
    if (!text || !output || !k || length < 0) return 0;
    int B = blowfishFrameLen(length);
    std::vector<char> frame((size_t)B);
    // The terminator written after the comma is overwritten by the text, or by padding when the
    // text is empty.
    int head = snprintf(frame.data(), (size_t)B, "%i,", length);
    memcpy(frame.data() + head, text, (size_t)length);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The clock and a count of calls: two frames made in one microsecond pad apart.
    static std::atomic<uint64_t> calls;
    // The final OR sets the lowest bit, so the state is never zero.
    PadGen gen{(((uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec) ^ (++calls * 0x9E3779B97F4A7C15ull)) | 1};
    for (int i = head + length; i < B; i++) frame[(size_t)i] = (char)(gPadNext ? gPadNext(gPadUser) : gen.next());
    BlowFishCtx *ctx = (BlowFishCtx *)malloc(sizeof *ctx);
    if (!ctx) return 0;
    kor_BlowFish_SetKey(ctx, k->text, kBlowfishKeyLen);
    int o = 0;
    // The frame length is a multiple of 8, so the pair at i and i + 1 always lies inside it.
    for (int i = 0; i < B; i += 2) {
        // Each byte, sign-extended, makes one half of the block.
        uint32_t l = (uint32_t)(int32_t)(signed char)frame[(size_t)i];
        uint32_t r = (uint32_t)(int32_t)(signed char)frame[(size_t)i + 1];
        kor_BlowFish_EncipherBlock(ctx, &l, &r);
        // Ten digits hold the largest 32-bit value, 4294967295. Two numbers with their blanks take
        // 22 characters, and the 23rd is the terminator, which the next pair overwrites.
        o += snprintf(output + o, 23, "%010u %010u ", l, r);
    }
    memset(ctx, 0, sizeof *ctx);
    free(ctx);
    std::fill(frame.begin(), frame.end(), 0);
    return o;
}

// Parses the decimal words, deciphers them in pairs into frame bytes and cuts out the text by the
// length in front of the comma. The text is fully read before output is written, so both may be
// the same buffer. A damaged frame is not an error: it gives 1 with an empty or shortened text.
int kor_BlowFish_Decrypt(const char *text, char *output, int *outlen) {
    const KeySlot *k = keyOf(PWD_BLOWFISH);
    if (outlen) *outlen = 0;
    if (!text || !output || !k) return 0;
    size_t L = strlen(text);
    // Encryption writes 11 characters per word, so 88 characters hold 8 words and the limit is 9.
    // The limit also keeps the result of tightly packed short numbers within a buffer as long as
    // the text.
    size_t maxWords = L / 11 + 1;
    std::vector<uint32_t> words;
    const char *p = text;
    while (*p && words.size() < maxWords) {
        while (*p == ' ') p++;
        if (!*p) break;
        // Characters other than digits inside a word are skipped, and a number too large for 32
        // bits wraps.
        uint32_t v = 0;
        for (; *p && *p != ' '; p++)
            if (*p >= '0' && *p <= '9') v = v * 10 + (uint32_t)(*p - '0');
        words.push_back(v);
    }
    // Words are taken in pairs below, so an odd count gets a zero partner instead of reading past
    // the end.
    if (words.size() % 2) words.push_back(0);
    BlowFishCtx *ctx = (BlowFishCtx *)malloc(sizeof *ctx);
    if (!ctx) return 0;
    kor_BlowFish_SetKey(ctx, k->text, kBlowfishKeyLen);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < words.size(); i += 2) {
        uint32_t l = words[i], r = words[i + 1];
        kor_BlowFish_DecipherBlock(ctx, &l, &r);
        // The low byte is the whole frame byte; the upper 24 bits only repeat its sign from
        // encryption.
        bytes.push_back((uint8_t)l);
        bytes.push_back((uint8_t)r);
    }
    memset(ctx, 0, sizeof *ctx);
    free(ctx);
    size_t comma = 0;
    while (comma < bytes.size() && bytes[comma] != ',') comma++;
    size_t n = 0;
    // Without a comma there is no length to trust, so n stays 0 and the output is empty.
    if (comma < bytes.size()) {
        long m = boundedAtoi(bytes.data(), comma);
        size_t present = bytes.size() - comma - 1;
        // The stated length is clipped to the bytes that follow the comma. With frame bytes
        // 9,abcdef the length is 9 but only 6 bytes are present, so 6 are copied. A negative
        // length counts as 0.
        n = m < 0 ? 0 : ((size_t)m < present ? (size_t)m : present);
        if (n) memcpy(output, bytes.data() + comma + 1, n);
    }
    output[n] = 0;
    if (outlen) *outlen = (int)n;
    std::fill(bytes.begin(), bytes.end(), 0);
    return 1;
}

// ---- texts through the method functions ------------------------------------------------

char *doAESEncrypt(const char *text) {
    // Checked before allocating, so a missing key shows as null; a failed allocation also ends in
    // null.
    if (!text || !keyOf(PWD_AES)) return nullptr;
    int n = (int)strlen(text);
    char *out = (char *)malloc((size_t)kor_AES_EncryptSizeNeeded(n));
    if (out) kor_AES_Encrypt(text, n, out);
    return out;
}

// The result buffer is sized by the cipher text, which is ample since two hex digits make one
// character.
char *doAESDecrypt(const char *text) {
    if (!text || !keyOf(PWD_AES)) return nullptr;
    char *out = (char *)malloc(strlen(text) + 1);
    int n;
    if (out) kor_AES_Decrypt(text, out, &n);
    return out;
}

// Returns null for null text, a missing key or a failed output buffer. The buffer is sized by
// kor_BlowFish_EncryptSizeNeeded and so is usually larger than the string in it.
char *doBlowFishEncrypt(const char *text) {
    if (!text || !keyOf(PWD_BLOWFISH)) return nullptr;
    int n = (int)strlen(text);
    char *out = (char *)malloc((size_t)kor_BlowFish_EncryptSizeNeeded(n));
    if (out) kor_BlowFish_Encrypt(text, n, out);
    return out;
}

// A buffer as long as the cipher text is enough, because about 11 characters of it stand for one
// frame byte.
char *doBlowFishDecrypt(const char *text) {
    if (!text || !keyOf(PWD_BLOWFISH)) return nullptr;
    char *out = (char *)malloc(strlen(text) + 1);
    int n;
    if (out) kor_BlowFish_Decrypt(text, out, &n);
    return out;
}

// ---- front end -------------------------------------------------------------------------

namespace {

using TextFn = char *(*)(const char *);

// Both functions take a terminated string and return a new heap string, or null on failure.
struct MethodRow {
    int method;
    TextFn encrypt, decrypt;
};

// A method is supported exactly when it has a row here. A new one also needs a slot in gKeys if it
// uses keyOf, and a case in both length functions.
const MethodRow kMethods[] = {
    {PWD_OLDSTYLE, OldStyleEncrypt, OldStyleDecrypt},
    {PWD_BLOWFISH, doBlowFishEncrypt, doBlowFishDecrypt},
    {PWD_AES, doAESEncrypt, doAESDecrypt},
};

const MethodRow *rowOf(int method) {
    for (const MethodRow &r : kMethods)
        if (r.method == method) return &r;
    return nullptr;
}

// Turns a method's null into an empty heap string, so PWD_Encrypt and PWD_Decrypt report a missing
// key as empty text. Null still comes through if even that one byte cannot be allocated.
char *orEmpty(char *r) { return r ? r : newEmpty(); }

// Clears up to the first zero byte before freeing, so p must be a terminated heap string or null.
void wipeFree(char *p) {
    if (!p) return;
    memset(p, 0, strlen(p));
    free(p);
}

}  // namespace

// Says nothing about the key; PWD_HasKey tells whether the method can be used now.
int PWD_IsSupportedMethod(int method) { return rowOf(method) != nullptr; }

// Empty text, an unknown method and a missing key all give an empty string, so the result alone
// does not tell them apart. The caller releases it with PWD_Free.
char *PWD_Encrypt(const char *text, int method) {
    const MethodRow *r = rowOf(method);
    if (!text || !*text || !r) return newEmpty();
    return orEmpty(r->encrypt(text));
}

// Follows the same rules as PWD_Encrypt, so an empty result can mean an empty password as well as
// a failure.
char *PWD_Decrypt(const char *text, int method) {
    const MethodRow *r = rowOf(method);
    if (!text || !*text || !r) return newEmpty();
    return orEmpty(r->decrypt(text));
}

// Unlike PWD_Encrypt, it reports failure with 0 and then leaves the buffer unchanged. Empty text
// is not singled out either: with AES it becomes a single dot.
int PWD_EncryptInPlace(char *buffer, int method) {
    const MethodRow *r = rowOf(method);
    if (!buffer || !r) return 0;
    // The method builds its result in a separate buffer, because cipher text is longer than its
    // source and would overwrite characters not yet read.
    char *out = r->encrypt(buffer);
    if (!out) return 0;
    // The caller sized the buffer with PWD_EncryptLengthNeeded.
    memcpy(buffer, out, strlen(out) + 1);
    wipeFree(out);
    return 1;
}

// Needs no extra room, since each method's plain text is shorter than its cipher text. On 0 the
// buffer still holds the cipher text.
int PWD_DecryptInPlace(char *buffer, int method) {
    const MethodRow *r = rowOf(method);
    if (!buffer || !r) return 0;
    char *out = r->decrypt(buffer);
    if (!out) return 0;
    memcpy(buffer, out, strlen(out) + 1);
    wipeFree(out);
    return 1;
}

// The size includes the terminator and does not depend on a key being set. It is exact for the old
// style and an upper bound for the other two; 0 means null text or an unknown method.
int PWD_EncryptLengthNeeded(const char *text, int method) {
    if (!text) return 0;
    int n = (int)strlen(text);
    switch (method) {
    case PWD_OLDSTYLE: return OldStyleEncryptLen(text);
    case PWD_BLOWFISH: return kor_BlowFish_EncryptSizeNeeded(n);
    case PWD_AES: return kor_AES_EncryptSizeNeeded(n);
    default: return 0;
    }
}

// Counts characters without a terminator. The old style figure is half the digits, while the other
// two simply use the cipher text length as an upper bound.
int PWD_DecryptLengthNeeded(const char *text, int method) {
    if (!text) return 0;
    switch (method) {
    case PWD_OLDSTYLE: return OldStyleDecryptLen(text);
    case PWD_BLOWFISH:
    case PWD_AES: return (int)strlen(text);
    default: return 0;
    }
}

// Accepts null, and clears the text before releasing it. Meant for strings returned by PWD_Encrypt
// and PWD_Decrypt, not for a caller's own stack or static buffer.
void PWD_Free(char *text) { wipeFree(text); }
