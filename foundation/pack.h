// Wire byte packing: the little-endian get/put family (the client's own order,
// used for X11), the pack/unpack family in the LeanX order chosen by two
// process-wide flags, and the bounded reader that every decoder of peer bytes
// reads through.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct DynaBuf;

// ---- Bounded reader -------------------------------------------------------
// order: 0 little-endian, nonzero big-endian. A read past the end returns 0
// (NULL for prBytes) and sets failed; failed is sticky.
struct PackReader {
    const uint8_t *p;
    const uint8_t *end;
    int order;
    int failed;
};

void prInit(PackReader *r, const void *data, size_t len, int order);
uint8_t prCARD8(PackReader *r);
uint16_t prCARD16(PackReader *r);
uint32_t prCARD32(PackReader *r);
int8_t prINT8(PackReader *r);
int16_t prINT16(PackReader *r);
int32_t prINT32(PackReader *r);
// 7 bits a byte, least significant group first; at most 5 bytes, fails past 32 bits.
uint32_t prCARDN(PackReader *r);
const uint8_t *prBytes(PackReader *r, size_t n);
int prSkip(PackReader *r, size_t n);
size_t prLeft(const PackReader *r);

// ---- Client order (little-endian), whatever the flags say -----------------
uint8_t getCARD8(const uint8_t *p);
int8_t getINT8(const uint8_t *p);
uint16_t getCARD16(const uint8_t *p);
int16_t getINT16(const uint8_t *p);
uint32_t getCARD32(const uint8_t *p);
int32_t getINT32(const uint8_t *p);
uint8_t *putCARD8(uint8_t *p, uint32_t v);
uint8_t *putINT8(uint8_t *p, int32_t v);
uint8_t *putCARD16(uint8_t *p, uint32_t v);
uint8_t *putINT16(uint8_t *p, int32_t v);
uint8_t *putCARD32(uint8_t *p, uint32_t v);
uint8_t *putINT32(uint8_t *p, int32_t v);
uint8_t *putPad(uint8_t *p, int length);

// ---- LeanX order ------------------------------------------------------------
// The unpack routines read through a bounded reader in the order of the
// unpack flag (the reader's own order field is not consulted).
uint8_t unpackCARD8(PackReader *r);
int8_t unpackINT8(PackReader *r);
uint16_t unpackCARD16(PackReader *r);
int16_t unpackINT16(PackReader *r);
uint32_t unpackCARD32(PackReader *r);
int32_t unpackINT32(PackReader *r);
uint32_t unpackCARDN(PackReader *r);  // as prCARDN

// In a byte order named by the caller (nonzero: most significant byte first), for code that
// must not depend on the process-wide flags.
uint8_t *putOrder16(uint8_t *p, uint32_t v, int bigEndian);
uint8_t *putOrder32(uint8_t *p, uint32_t v, int bigEndian);
uint32_t getOrder32(const uint8_t *p, int bigEndian);

uint8_t *packCARD8(uint8_t *p, uint32_t v);
uint8_t *packINT8(uint8_t *p, int32_t v);
uint8_t *packCARD16(uint8_t *p, uint32_t v);
uint8_t *packINT16(uint8_t *p, int32_t v);
uint8_t *packCARD32(uint8_t *p, uint32_t v);
uint8_t *packINT32(uint8_t *p, int32_t v);
uint8_t *packPad(uint8_t *p, int length);
uint8_t *packCARDN(uint8_t *p, uint32_t v);  // at most 5 bytes

// The unpack flag: nonzero while LeanX values are read most significant byte first.
extern int g_unpackSwap;  // read inline: every LeanX field asks it
extern int g_packSwap;
// Flags: 0 little-endian, any other value big-endian. Set inline: the LeanX reader sets
// both for every frame.
static inline int setPackSwap(int flag) { return g_packSwap = flag; }
static inline int setUnpackSwap(int flag) { return g_unpackSwap = flag; }
static inline int unpackSwapped(void) { return g_unpackSwap != 0; }
int myEndian(void);  // 0: this client is little-endian
// Saved-flag stacks: push saves the current flag and sets the new one.
int pushPackSwap(int flag);
int pushUnpackSwap(int flag);
void popPackSwap(void);
void popUnpackSwap(void);

// ---- Helpers ---------------------------------------------------------------
int pad(int length);  // (-length) & 3
int ones(uint32_t value);
int mask_lowest(uint32_t mask);   // 32 for 0
int mask_highest(uint32_t mask);  // zero bits above the highest set bit; 32 for 0

// LeanX boxes (x1, y1, x2, y2 as INT16 in LeanX order, second corner
// exclusive) appended as X11 RECTANGLEs; a trailing partial box is ignored.
DynaBuf *packLxRectangles(DynaBuf *buf, const uint8_t *data, size_t length);

// NULL-terminated arrays of strings in one malloc block (free once).
// From NUL-terminated strings ending with an empty one.
char **LISTofASCIZ_from_ascizz(const char *text);
// From count X11 STRs (length byte + bytes) within len bytes of data; NULL
// when a string runs past len.
char **LISTofASCIZ_from_LISTofSTR(const uint8_t *data, size_t len, int count);
