// The other byte order: requests converted in place to the client's own order before the
// native handlers rewrite them, replies converted back before they are relayed. Every
// count and size read from a command is bounded by the command's own length.
#include <string.h>

#include <initializer_list>

#include "dix/leanx/dispatch.h"
#include "extensions/glx.h"
#include "foundation/pack.h"

namespace {

// Converts GLX traffic of clients with the other byte order, in place. A request enters through
// __glXSwapSingleTable by minor opcode; its words are reversed, and then the native handler runs
// or the reply is registered here. Render commands are driven by kCommands, a table built at
// start-up that gives the fixed fields of an opcode or names the routine that works out a variable
// count. Counts must be reversed before they are read in requests, but read before they are
// reversed in replies. The reply functions at the end turn answers back into the client's order.
inline void rev16(uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    v = __builtin_bswap16(v);
    memcpy(p, &v, 2);
}
inline void rev32(uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}
// Copies through a local because the value may not be aligned: a double in a render command can
// start on a 4-byte boundary.
inline void rev64(uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}
// Reverses count values in a row. A width of 1 or any unlisted width does nothing, so callers can
// pass byte data without a test of their own.
inline void revN(uint8_t *p, size_t count, int bytes)
{
    switch (bytes) {
    case 2: for (size_t i = 0; i < count; i++) rev16(p + 2 * i); break;
    case 4: for (size_t i = 0; i < count; i++) rev32(p + 4 * i); break;
    case 8: for (size_t i = 0; i < count; i++) rev64(p + 8 * i); break;
    default: break;
    }
}

// count fields of bytes each at byte at, inside length bytes; 0 or 16.
inline int fields(uint8_t *p, size_t length, size_t at, uint64_t count, int bytes)
{
    // count stays below 2^40 here (32-bit counts times small factors): no overflow.
    if (at > length || count * (uint64_t)bytes > length - at)
        return LX_BAD_LENGTH;
    // The bound has been checked before the first byte changes, so one run of fields is converted
    // whole or not at all.
    revN(p + at, (size_t)count, bytes);
    return 0;
}

// ---- Render commands -----------------------------------------------------------------

struct Run {
    // A row of count fields, each bits wide, starting at byte at of the command's body, which is
    // counted from after the 4-byte command header.
    uint8_t count, bits, at;
};
struct RunList {
    uint8_t n;
    Run run[4];
};

// K_RUNS has to stay 0: build() clears the table, so an opcode that is given no kind is one with
// plain runs, and with no runs its body is left unchanged.
enum Kind : uint8_t {
    K_RUNS = 0, K_CALLLISTS, K_PIXELMAP32, K_PIXELMAP16, K_PRIORITIZE, K_DELETE, K_ELEMENTS,
    K_MAP1D, K_MAP1F, K_MAP2D, K_MAP2F, K_DRAWARRAYS,
};
enum Table : uint8_t { T_FOG = 1, T_LIGHT, T_LIGHTMODEL, T_MATERIAL, T_TEXPARAM, T_TEXENV, T_TEXGEN, T_COLORTABLE,
                       T_CONVOLUTION, T_POINT };

struct Command {
    uint8_t kind;
    uint8_t table;  // K_ELEMENTS: the count table
    uint8_t fixed;  // K_ELEMENTS: 32-bit fixed fields
    uint8_t bits;   // K_ELEMENTS: value width
    RunList runs;
};

// One run shared by many opcodes. An opcode may appear in several groups, and each adds another
// run to it.
struct Group {
    uint8_t count, bits, at;
    const uint16_t *ops;
    int n;
};

#define OPS(name, ...) const uint16_t name[] = {__VA_ARGS__}
OPS(g16_1, 27, 52);
OPS(g16_2, 36, 56, 68);
OPS(g16_3, 10, 13, 32, 40, 60, 72, 4127, 4132);
OPS(g16_4, 18, 21, 44, 48, 64, 76);
OPS(g32_1, 1, 3, 4, 25, 26, 50, 51, 79, 84, 95, 100, 104, 122, 123, 125, 126, 127, 129, 131, 133, 136, 138, 139, 142,
    152, 156, 161, 164, 171, 179, 197, 229, 4097, 4112, 4113, 4124, 4220, 4325, 94, 201, 205, 209, 213);
OPS(g32_2, 34, 35, 54, 55, 66, 67, 78, 80, 82, 85, 90, 92, 101, 137, 154, 158, 159, 160, 165, 166, 167, 192, 199, 200,
    2065, 4111, 4117, 4221, 4316, 4319);
OPS(g32_3, 8, 9, 12, 30, 31, 38, 39, 58, 59, 70, 71, 86, 88, 96, 98, 105, 107, 111, 113, 117, 119, 148, 155, 162, 163,
    188, 190, 203, 204, 230, 4103, 4105, 4110, 4128, 4129, 4133);
OPS(g32_4, 16, 17, 20, 42, 43, 46, 47, 62, 63, 74, 75, 103, 128, 130, 186, 191, 207, 208, 4096, 4134, 4318, 4324);
OPS(g32_5, 157, 172, 196, 211, 212, 2056, 4107, 4321, 4322);
OPS(g32_6, 150, 4108, 4121, 4323);
OPS(g32_7, 4119);
OPS(g32_8, 4120, 4122);
OPS(g32_9, 4123);
OPS(g32_16, 177, 180);
OPS(g64_1, 24, 49, 132, 151, 4125, 198, 115);
OPS(g64_2, 33, 53, 65, 153, 174, 147, 202);
OPS(g64_3, 7, 29, 37, 57, 69, 187, 189, 4130, 206);
OPS(g64_4, 15, 41, 45, 61, 73, 185, 77, 210, 149);
OPS(g64_6, 175, 182);
OPS(g64_16, 178, 181);
// Second runs for opcodes already listed above. Opcode 213, for example, has one 32-bit field at 0
// from g32_1 and four 16-bit fields at 4 from here.
OPS(t16_1at4, 94, 201);
OPS(t16_2at4, 205);
OPS(t16_3at4, 209);
OPS(t16_4at4, 213);
// The same for 64-bit commands: 149 has four 64-bit fields at 0 from g64_4, which end at byte 32,
// where its two 32-bit fields begin.
OPS(t32at8, 198);
OPS(t32x2at8, 115);
OPS(t32at16, 147, 202);
OPS(t32at24, 206);
OPS(t32at32, 77, 210);
OPS(t32x2at32, 149);
// Image commands: their runs start at byte 4, leaving the first four bytes of the body as they
// are, and the pixel data behind the fields isn't touched either.
OPS(img10, 5);
OPS(img4, 102);
OPS(img12, 109, 110, 4100);
OPS(img8, 173);
OPS(img9, 195, 2053);
OPS(img10b, 4102, 4109);
OPS(img18, 4114);
OPS(i4099, 4099, 4101, 4115);
// Takes the number of opcodes from the array's size, so ops must be a real array; a pointer would
// give a wrong count.
#define G(c, b, a, ops) {c, b, a, ops, (int)(sizeof ops / sizeof ops[0])}
const Group kGroups[] = {
    G(1, 16, 0, g16_1), G(2, 16, 0, g16_2), G(3, 16, 0, g16_3), G(4, 16, 0, g16_4),
    G(1, 32, 0, g32_1), G(2, 32, 0, g32_2), G(3, 32, 0, g32_3), G(4, 32, 0, g32_4), G(5, 32, 0, g32_5),
    G(6, 32, 0, g32_6), G(7, 32, 0, g32_7), G(8, 32, 0, g32_8), G(9, 32, 0, g32_9), G(16, 32, 0, g32_16),
    G(1, 64, 0, g64_1), G(2, 64, 0, g64_2), G(3, 64, 0, g64_3), G(4, 64, 0, g64_4), G(6, 64, 0, g64_6),
    G(16, 64, 0, g64_16),
    G(1, 16, 4, t16_1at4), G(2, 16, 4, t16_2at4), G(3, 16, 4, t16_3at4), G(4, 16, 4, t16_4at4),
    G(1, 32, 8, t32at8), G(2, 32, 8, t32x2at8), G(1, 32, 16, t32at16), G(1, 32, 24, t32at24),
    G(1, 32, 32, t32at32), G(2, 32, 32, t32x2at32),
    G(10, 32, 4, img10), G(4, 32, 4, img4), G(12, 32, 4, img12), G(8, 32, 4, img8), G(9, 32, 4, img9),
    G(10, 32, 4, img10b), G(18, 32, 4, img18), G(7, 32, 4, i4099),
};

// A command with a parameter name: fixed 32-bit words, the last of them the name, then values of
// the given width whose number the count table derives from that name.
struct Element {
    uint16_t op;
    uint8_t table, fixed, bits;
};
const Element kElements[] = {
    {81, T_FOG, 1, 32}, {83, T_FOG, 1, 32}, {87, T_LIGHT, 2, 32}, {89, T_LIGHT, 2, 32},
    {91, T_LIGHTMODEL, 1, 32}, {93, T_LIGHTMODEL, 1, 32}, {97, T_MATERIAL, 2, 32}, {99, T_MATERIAL, 2, 32},
    {106, T_TEXPARAM, 2, 32}, {108, T_TEXPARAM, 2, 32}, {112, T_TEXENV, 2, 32}, {114, T_TEXENV, 2, 32},
    {116, T_TEXGEN, 2, 64}, {118, T_TEXGEN, 2, 32}, {120, T_TEXGEN, 2, 32},
    {2054, T_COLORTABLE, 2, 32}, {2055, T_COLORTABLE, 2, 32}, {4104, T_CONVOLUTION, 2, 32},
    {4106, T_CONVOLUTION, 2, 32}, {2066, T_POINT, 1, 32}, {4222, T_POINT, 1, 32},
};

// Packs the two opcode ranges into one table: 0 to 230 keep their number, 2053 becomes 231 and
// 4325 becomes 231 + 2272 = 2503, the last entry. Anything else gives -1 and must not be used as
// an index.
int slot(uint32_t op) { return op <= 230 ? (int)op : (op >= 2053 && op <= 4325 ? 231 + (int)(op - 2053) : -1); }

struct Commands {
    Command c[231 + 2273];
};

// Holds at most four runs, and a fifth would be dropped without notice. Opcode 4099 uses all four:
// its group run and three single fields.
void addRun(Command &c, uint8_t count, uint8_t bits, uint8_t at)
{
    if (c.runs.n < 4)
        c.runs.run[c.runs.n++] = Run{count, bits, at};
}

Commands build()
{
    Commands t;
    memset(&t, 0, sizeof t);
    for (const Group &g : kGroups)
        for (int i = 0; i < g.n; i++)
            addRun(t.c[slot(g.ops[i])], g.count, g.bits, g.at);
    // The image commands with unused fields: the 7 fields at 4 come from the group above.
    addRun(t.c[slot(4099)], 1, 32, 36);
    // With the seven fields at 4 to 31 and the one at 36, these complete opcode 4099; the words at
    // 32 and 40 are unused and stay unreversed.
    addRun(t.c[slot(4099)], 1, 32, 44);
    addRun(t.c[slot(4099)], 1, 32, 48);
    addRun(t.c[slot(4101)], 1, 32, 36);
    addRun(t.c[slot(4101)], 1, 32, 40);
    // Opcode 4115 differs enough to drop its group run and start again: 13 fields fill bytes 4 to
    // 55, the word at 56 is skipped, and 6 more fill 60 to 83.
    t.c[slot(4115)].runs.n = 0;
    addRun(t.c[slot(4115)], 13, 32, 4);
    addRun(t.c[slot(4115)], 6, 32, 60);
    t.c[slot(2)].kind = K_CALLLISTS;
    t.c[slot(168)].kind = t.c[slot(169)].kind = K_PIXELMAP32;
    t.c[slot(170)].kind = K_PIXELMAP16;
    t.c[slot(4118)].kind = K_PRIORITIZE;
    t.c[slot(4317)].kind = t.c[slot(4320)].kind = K_DELETE;
    t.c[slot(143)].kind = K_MAP1D;
    t.c[slot(144)].kind = K_MAP1F;
    t.c[slot(145)].kind = K_MAP2D;
    t.c[slot(146)].kind = K_MAP2F;
    t.c[slot(193)].kind = t.c[slot(4116)].kind = K_DRAWARRAYS;
    for (const Element &e : kElements) {
        Command &c = t.c[slot(e.op)];
        c.kind = K_ELEMENTS;
        c.table = e.table;
        c.fixed = e.fixed;
        c.bits = e.bits;
    }
    return t;
}

const Commands kCommands = build();

struct Range {
    uint16_t lo, hi;
    uint8_t count;
};
// Both ends of a range count as inside. A name in no range gives 0, which makes the caller convert
// no values.
int lookup(const Range *r, int n, uint32_t name)
{
    for (int i = 0; i < n; i++)
        if (name >= r[i].lo && name <= r[i].hi)
            return r[i].count;
    return 0;
}
#define LOOK(t, name) lookup(t, (int)(sizeof t / sizeof t[0]), name)

// The number of values that follow a parameter name, by the command's table. In the fog table
// 0x0B62 lies in the first range and has 1 value, while 0x0B66 has 4.
int elementCount(int table, uint32_t name)
{
    static const Range fog[] = {{0x0B61, 0x0B65, 1}, {0x8199, 0x8199, 1}, {0x855A, 0x855A, 1}, {0x0B66, 0x0B66, 4}};
    static const Range light[] = {{0x1200, 0x1203, 4}, {0x1204, 0x1204, 3}, {0x1205, 0x1209, 1}};
    static const Range model[] = {{0x0B51, 0x0B52, 1}, {0x81F8, 0x81F8, 1}, {0x0B53, 0x0B53, 4}};
    static const Range material[] = {{0x1200, 0x1202, 4}, {0x1600, 0x1600, 4}, {0x1602, 0x1602, 4},
                                     {0x1601, 0x1601, 1}, {0x1603, 0x1603, 3}};
    static const Range texparam[] = {
        {0x1004, 0x1004, 4}, {0x8179, 0x817A, 4}, {0x8174, 0x8174, 3}, {0x8171, 0x8171, 2}, {0x8173, 0x8173, 2},
        {0x2800, 0x2803, 1}, {0x8066, 0x8066, 1}, {0x8072, 0x8072, 1}, {0x80BF, 0x80BF, 1}, {0x813A, 0x813D, 1},
        {0x8172, 0x8172, 1}, {0x818E, 0x8191, 1}, {0x819A, 0x819B, 1}, {0x8369, 0x836B, 1}, {0x84FE, 0x84FE, 1},
        {0x8501, 0x8501, 1}, {0x884B, 0x884D, 1}, {0x888F, 0x888F, 1}};
    static const Range texenv[] = {{0x2201, 0x2201, 4}, {0x0D1C, 0x0D1C, 1}, {0x2200, 0x2200, 1}, {0x8501, 0x8501, 1},
                                   {0x8571, 0x8573, 1}, {0x8580, 0x8583, 1}, {0x8588, 0x858B, 1}, {0x8590, 0x8593, 1},
                                   {0x8598, 0x859B, 1}, {0x8862, 0x8862, 1}};
    static const Range texgen[] = {{0x2500, 0x2500, 1}, {0x2501, 0x2502, 4}};
    static const Range colortable[] = {{0x80D6, 0x80D7, 4}};
    static const Range conv[] = {{0x8013, 0x8013, 1}, {0x8014, 0x8015, 4}, {0x8154, 0x8154, 4}};
    static const Range point[] = {{0x8126, 0x8128, 1}, {0x8863, 0x8863, 1}, {0x8CA0, 0x8CA0, 1}, {0x8129, 0x8129, 3}};
    switch (table) {
    case T_FOG: return LOOK(fog, name);
    case T_LIGHT: return LOOK(light, name);
    case T_LIGHTMODEL: return LOOK(model, name);
    case T_MATERIAL: return LOOK(material, name);
    case T_TEXPARAM: return LOOK(texparam, name);
    case T_TEXENV: return LOOK(texenv, name);
    case T_TEXGEN: return LOOK(texgen, name);
    case T_COLORTABLE: return LOOK(colortable, name);
    case T_CONVOLUTION: return LOOK(conv, name);
    case T_POINT: return LOOK(point, name);
    default: return 0;
    }
}

// Values per control point for an evaluator target. The one- and two-dimensional targets lie in
// separate ranges but share the same order, hence one array: 0x0D92 and 0x0DB2 both read k[2] = 3.
// An unknown target gives 0.
int components(uint32_t target)
{
    static const uint8_t k[] = {4, 1, 3, 1, 2, 3, 4, 3, 4};
    if (target >= 0x0D90 && target <= 0x0D98)
        return k[target - 0x0D90];
    if (target >= 0x0DB0 && target <= 0x0DB8)
        return k[target - 0x0DB0];
    return 0;
}

// The width to reverse; 0 covers unknown types and single bytes alike. For the space a value
// takes, use __glXTypeSize, which tells those two apart.
int elementBytes(uint32_t type)
{
    switch (type) {
    case 0x1402: case 0x1403: return 2;
    case 0x1404: case 0x1405: case 0x1406: return 4;
    case 0x140A: return 8;
    default: return 0;
    }
}

// The body is three words (vertex count, array count, mode), then a 12-byte record per array, then
// the vertices with their arrays interleaved. A first pass over the records finds the size of a
// vertex, a second one reverses the values.
int drawArrays(uint8_t *p, size_t n)
{
    if (int e = fields(p, n, 0, 3, 4))
        return e;
    uint64_t v = getCARD32(p), k = getCARD32(p + 4);
    // fields() has proved that n is at least 12, so the subtraction can't wrap. The check also
    // keeps 12 + 12 * k within n for the arithmetic below.
    if (k > (n - 12) / 12)
        return LX_BAD_LENGTH;
    if (int e = fields(p, n, 12, 3 * k, 4))
        return e;
    uint64_t stride = 0;
    for (uint64_t i = 0; i < k; i++) {
        const uint8_t *rec = p + 12 + 12 * i;
        int size = __glXTypeSize(getCARD32(rec));
        if (size < 0)
            return LX_BAD_VALUE;
        uint64_t values = getCARD32(rec + 4);
        // Each array's part of a vertex is padded to 4 bytes: three 1-byte values take 4, three
        // 2-byte values 8. Testing the sum against n at each step keeps it from growing until it
        // overflows.
        stride += ((uint64_t)size * values + 3) & ~(uint64_t)3;
        if (stride > n)
            return LX_BAD_LENGTH;
    }
    size_t data = 12 + 12 * (size_t)k, left = n - data;
    if (stride == 0)
        return 0;  // no array data, whatever the vertex count: nothing to reverse
    // Dividing avoids the product v * stride. The zero stride that would break the division has
    // returned just above.
    if (v > left / stride)
        return LX_BAD_LENGTH;
    uint64_t offset = 0;
    for (uint64_t i = 0; i < k; i++) {
        const uint8_t *rec = p + 12 + 12 * i;
        uint32_t type = getCARD32(rec);
        uint64_t values = getCARD32(rec + 4);
        int eb = elementBytes(type);
        if (eb)
            for (uint64_t x = 0; x < v; x++)
                revN(p + data + x * stride + offset, (size_t)values, eb);
        // Advances even when the array had nothing to reverse. With three bytes and three floats
        // per vertex the stride is 4 + 12 = 16, and the floats of vertex x lie at x * 16 + 4.
        offset += ((uint64_t)__glXTypeSize(type) * values + 3) & ~(uint64_t)3;
    }
    return 0;
}

int evaluator(uint8_t *p, size_t n, int kind)
{
    // The fixed fields, then where the target, the orders and the points lie.
    size_t target, o1, o2 = 0, points;
    int bytes;
    switch (kind) {
    case K_MAP1D:
        if (int e = fields(p, n, 0, 2, 8)) return e;
        if (int e = fields(p, n, 16, 2, 4)) return e;
        // The 64-bit forms begin with their doubles, so the target follows them: after two here,
        // at byte 16, and after four in K_MAP2D, at byte 32. The 32-bit forms begin with the
        // target.
        target = 16, o1 = 20, points = 24, bytes = 8;
        break;
    case K_MAP1F:
        if (int e = fields(p, n, 0, 4, 4)) return e;
        target = 0, o1 = 12, points = 16, bytes = 4;
        break;
    case K_MAP2D:
        if (int e = fields(p, n, 0, 4, 8)) return e;
        if (int e = fields(p, n, 32, 3, 4)) return e;
        target = 32, o1 = 36, o2 = 40, points = 44, bytes = 8;
        break;
    default:
        if (int e = fields(p, n, 0, 7, 4)) return e;
        target = 0, o1 = 12, o2 = 24, points = 28, bytes = 4;
        break;
    }
    int64_t k = components(getCARD32(p + target));
    // An o2 of 0 marks the one-dimensional kinds, as no layout has an order at byte 0; their
    // second order counts as 1.
    int64_t u = getINT32(p + o1), w = o2 ? getINT32(p + o2) : 1;
    // An unknown target or an order below 1 means no points can be counted, so the command goes on
    // with just its fixed fields converted.
    if (k <= 0 || u <= 0 || w <= 0)
        return 0;
    uint64_t count = (uint64_t)k * (uint64_t)u;
    // Both factors are held to the command's size before they are multiplied. A K_MAP1F with
    // target 0x0D92 and order 4 has 3 * 4 = 12 floats from byte 16, so its body must be at least
    // 64 bytes.
    if (count > n || (uint64_t)w > n)
        return LX_BAD_LENGTH;
    count *= (uint64_t)w;
    return fields(p, n, points, count, bytes);
}

}  // namespace

// The bytes one value of the type takes, or -1 for an unknown type, which drawArrays answers with
// a value error.
int __glXTypeSize(uint32_t type)
{
    switch (type) {
    case 0x1400: case 0x1401: return 1;
    case 0x1402: case 0x1403: return 2;
    case 0x1404: case 0x1405: case 0x1406: return 4;
    case 0x140A: return 8;
    default: return -1;
    }
}

namespace {

int swapCounted(const Command &c, uint8_t *p, size_t n);

// The plain field runs inline (most commands); the counted forms out of line.
inline int swapCommand(uint32_t op, uint8_t *p, size_t n)
{
    int at = slot(op);
    if (at < 0)
        return 0;
    const Command &c = kCommands.c[at];
    if (c.kind != K_RUNS)
        return swapCounted(c, p, n);
    // Each run is bounded on its own, so a command that is too short may fail with earlier runs
    // already reversed. After an error the request must not be converted again or sent on.
    for (int i = 0; i < c.runs.n; i++) {
        const Run &r = c.runs.run[i];
        if (int e = fields(p, n, r.at, r.count, r.bits / 8))
            return e;
    }
    return 0;
}

__attribute__((noinline)) int swapCounted(const Command &c, uint8_t *p, size_t n)
{
    switch (c.kind) {
    case K_CALLLISTS: {
        if (int e = fields(p, n, 0, 2, 4))
            return e;
        uint32_t type = getCARD32(p + 4);
        // List ids of the 2- and 4-byte types are reversed; any other type leaves its ids as
        // bytes.
        int eb = type == 0x1402 || type == 0x1403 ? 2 : (type >= 0x1404 && type <= 0x1406 ? 4 : 0);
        return eb ? fields(p, n, 8, getCARD32(p), eb) : 0;
    }
    case K_PIXELMAP32:
    case K_PIXELMAP16:
        if (int e = fields(p, n, 0, 2, 4))
            return e;
        return fields(p, n, 8, getCARD32(p + 4), c.kind == K_PIXELMAP32 ? 4 : 2);
    case K_PRIORITIZE:
        if (int e = fields(p, n, 0, 1, 4))
            return e;
        // n names are followed by n priorities, both 32 bits wide, so 2 * n values are reversed in
        // one go. The cast keeps the doubling from overflowing 32 bits.
        return fields(p, n, 4, 2 * (uint64_t)getCARD32(p), 4);
    case K_DELETE:
        if (int e = fields(p, n, 0, 1, 4))
            return e;
        return fields(p, n, 4, getCARD32(p), 4);
    case K_ELEMENTS: {
        if (int e = fields(p, n, 0, c.fixed, 4))
            return e;
        // The name is the last fixed word. Opcode 87 has two, so its name is at byte 4 and its
        // values start at 8; opcode 81 has one, with the name at 0 and the values at 4.
        int count = elementCount(c.table, getCARD32(p + 4 * (c.fixed - 1)));
        return fields(p, n, 4 * (size_t)c.fixed, (uint64_t)count, c.bits / 8);
    }
    case K_DRAWARRAYS:
        return drawArrays(p, n);
    default:
        return evaluator(p, n, c.kind);
    }
}

}  // namespace

// Converts the body of a single command for callers that have already read its header: op is in
// native order and p points past the header.
int glxSwapRenderCommand(uint32_t op, uint8_t *p, size_t n) { return swapCommand(op, p, n); }

// Walks the commands packed into one render request. Each starts with a 16-bit length, which
// includes the 4-byte header, and a 16-bit opcode; both are reversed first because the length
// leads to the next command.
int __glXSwapRender(GLXClientState *s, uint8_t *r)
{
    if (!glxHasWords(s, 2))
        return LX_BAD_LENGTH;
    rev32(r + 4);
    size_t end = s->current->length;
    for (size_t at = 8; at < end;) {
        if (end - at < 4)
            return LX_BAD_LENGTH;
        rev16(r + at);
        rev16(r + at + 2);
        // Read after the reversal, low byte first. Bytes 00 10 00 08 from the client give n = 16
        // and op = 8, whose 12-byte body is three 32-bit fields.
        size_t n = (size_t)(r[at] | r[at + 1] << 8);
        uint32_t op = (uint32_t)(r[at + 2] | r[at + 3] << 8);
        // A length under 4 couldn't hold its own header, and a length of 0 would keep the loop at
        // the same command for ever.
        if (n < 4 || n > end - at)
            return LX_BAD_LENGTH;
        // Refuses opcode 0 as well as those outside both table ranges. swapCommand itself lets an
        // opcode without a slot through unchanged, so the check belongs here.
        if (slot(op) < 1)
            return LX_BAD_REQUEST;
        if (int e = swapCommand(op, r + at + 4, n - 4))
            return e;
        at += n;
    }
    return 0;
}

// ---- Swapped GLX requests ----------------------------------------------------------------

namespace {

// Words from..to of the current request; 0 or 16.
int words(GLXClientState *s, uint8_t *r, int from, int to)
{
    // Word number to must itself be present, hence the + 1. Success also gives attributes() and
    // names() their precondition: the count word they read lies inside the request.
    if (!glxHasWords(s, (size_t)to + 1))
        return LX_BAD_LENGTH;
    for (int i = from; i <= to; i++)
        rev32(r + 4 * i);
    return 0;
}

// An attribute list: the count at word c (converted already), 2 x count words from word c + 1.
int attributes(GLXClientState *s, uint8_t *r, int c)
{
    uint64_t pairs = getCARD32(r + 4 * c);
    size_t have = s->current->length / 4;
    // With the count in word 5 of a 10-word request, (10 - 5 - 1) / 2 = 2 pairs fit. Word c has
    // been checked by words(), so the subtraction can't wrap.
    if (pairs > (have - (size_t)c - 1) / 2)
        return LX_BAD_LENGTH;
    revN(r + 4 * (c + 1), (size_t)(2 * pairs), 4);
    return 0;
}

// n names from word at (n itself at word at - 1, converted already).
int names(GLXClientState *s, uint8_t *r, int at)
{
    uint64_t n = getCARD32(r + 4 * (at - 1));
    size_t have = s->current->length / 4;
    if (n > have - (size_t)at)
        return LX_BAD_LENGTH;
    revN(r + 4 * at, (size_t)n, 4);
    return 0;
}

struct GlxSwap {
    uint8_t last;   // words 1..last
    int8_t count;   // attribute count word (0: none)
};
// Indexed by minor opcode. Entries 0, 1, 2, 16 and 17 are unused fillers, as those opcodes don't
// reach swapGlx. Where a count word is given it also lies within last, so it has been reversed
// before attributes() reads it.
const GlxSwap kGlx[33] = {
    {0, 0}, {0, 0}, {0, 0}, {4, 0}, {1, 0}, {3, 0}, {1, 0}, {2, 0}, {1, 0}, {1, 0}, {4, 0}, {2, 0}, {5, 0},
    {4, 0}, {1, 0}, {1, 0}, {0, 0}, {0, 0}, {1, 0}, {2, 0}, {3, 0}, {1, 0}, {5, 5}, {1, 0}, {5, 0}, {1, 0},
    {4, 0}, {4, 4}, {1, 0}, {1, 0}, {2, 2}, {5, 5}, {1, 0},
};

int swapGlx(GLXClientState *s, uint8_t *r)
{
    int op = r[1];
    const GlxSwap &w = kGlx[op];
    if (int e = words(s, r, 1, w.last))
        return e;
    if (w.count)
        if (int e = attributes(s, r, w.count))
            return e;
    // The native handler runs on converted words: it looks up ids in them, so calling it earlier
    // would search for reversed ids. The table is read when a request arrives, by which time
    // static initialisation has filled it.
    return __glXSingleTable[op](s, r);
}

// The GL single requests: the last word converted, whether n names follow, the reply's
// conversion, and whether there is a reply.
struct SingleSwap {
    // Counted for the plain layout; swapSingle adds the shift for the vendor-private one.
    uint8_t last;
    uint8_t names;
    uint8_t reply;
    GlxReplySwapFn fn;
};

// Describes a GL single request by opcode. The cases with a reply flag of 0 must be the ones
// noReplySingle lists in glxrewrite.cpp. Opcode 129 doesn't come here, since swapGetString handles
// it.
SingleSwap singleSwap(int op)
{
    GlxReplySwapFn s8 = __glXSwapGLXSingleReply_8, s16 = __glXSwapGLXSingleReply_16,
                   s32 = __glXSwapGLXSingleReply_32, s64 = __glXSwapGLXSingleReply_64;
    switch (op) {
    case 102: case 142: return {1, 0, 0, NULL};
    case 108: case 115: case 128: return {1, 0, 1, s8};
    case 104: case 112: case 140: case 141: case 145: case 146: return {2, 0, 1, s8};
    case 106: return {2, 0, 0, NULL};
    case 107: return {2, 0, 1, __glXSwapRenderModeReply};
    case 113: case 114: return {2, 0, 1, s64};
    case 116: case 117: case 125: case 126: return {2, 0, 1, s32};
    case 127: return {2, 0, 1, s16};
    case 101: case 103: case 105: case 109: case 110: return {3, 0, 0, NULL};
    case 120: case 132: return {3, 0, 1, s64};
    case 138: case 139: return {4, 0, 1, s32};
    case 147: return {4, 0, 1, __glXSwapGetColorTableReply};
    case 150: return {4, 0, 1, __glXSwapGetConvolutionFilterReply};
    case 153: return {4, 0, 1, __glXSwapGetSeparableFilterReply};
    case 154: return {4, 0, 1, __glXSwapGetHistogramReply};
    case 157: return {4, 0, 1, s8};
    case 135: return {5, 0, 1, __glXSwapGetTexImageReply};
    case 111: return {7, 0, 1, s8};
    case 143: return {2, 1, 1, s8};
    case 144: return {2, 1, 0, NULL};
    default: return {3, 0, 1, s32};  // the 32-bit parameter queries
    }
}

// shift 1: the vendor-private layout, whose fields lie one word later.
int swapSingle(GLXClientState *s, uint8_t *r, int op, int shift)
{
    // Vendor code 12 arrives as op 144 with shift 1: its last word is 2, so words 2 and 3 are
    // reversed, and its names start at word 4. Word 1, the vendor code, was reversed by the caller
    // and must not be turned back.
    SingleSwap w = singleSwap(op);
    if (int e = words(s, r, 1 + shift, w.last + shift))
        return e;
    if (w.names)
        if (int e = names(s, r, 3 + shift))
            return e;
    return w.reply ? __glXRegisterReply(s, cb__glXRegisterReply, w.fn) : 0;
}

int swapGLSingle(GLXClientState *s, uint8_t *r) { return swapSingle(s, r, r[1], 0); }

// Goes through the native handler instead of registering a plain reply, so these clients also get
// the capped version and the reduced extension list.
int swapGetString(GLXClientState *s, uint8_t *r)
{
    if (int e = words(s, r, 1, 2))
        return e;
    return __glXSingleTable[129](s, r);
}

int noSuch(GLXClientState *, uint8_t *) { return LX_BAD_REQUEST; }

int __glXSwapVendorPrivateWithReply(GLXClientState *s, uint8_t *r)
{
    if (!glxHasWords(s, 2))
        return LX_BAD_LENGTH;
    rev32(r + 4);
    uint32_t code = getCARD32(r + 4);
    // Codes 1 to 14 are GL queries in vendor-private form. Word 1 is already in native order, and
    // vendorSingle reads the code from it again.
    if (code >= 1 && code <= 14)
        return __glXSwapVendorPrivTable_EXT[code - 1](s, r);
    int e = 0;
    switch (code) {
    case 1024: e = words(s, r, 3, 3); break;
    case 65537: e = words(s, r, 2, 5); break;
    case 65540: e = words(s, r, 3, 3); break;
    case 65541: e = words(s, r, 3, 7); break;
    case 65542: e = words(s, r, 3, 6); break;
    case 65546: e = words(s, r, 2, 3); break;
    default:
        // These codes carry no id to map, so their reply is registered right here and
        // glxNativeVendorPrivateWithReply isn't called. The number of words depends on the code:
        // 1424 ends at word 4, 1428 at word 5, the others at word 3.
        if (code >= 1422 && code <= 1428) {
            int last = code == 1424 ? 4 : code == 1428 ? 5 : 3;
            if ((e = words(s, r, 2, last)) != 0)
                return e;
            int eight = code == 1422 || code == 1425 || code == 1427;
            return __glXRegisterReply(s, cb__glXRegisterReply,
                                      eight ? __glXSwapGLXSingleReply_8 : __glXSwapGLXSingleReply_32);
        }
        return LX_BAD_REQUEST;
    }
    return e ? e : glxNativeVendorPrivateWithReply(s, r, code);
}

int vendorSingle(GLXClientState *s, uint8_t *r)
{
    // The GL single opcode with the same fields, by code minus 1. A 0 marks codes 11, 13 and 14,
    // which are converted below.
    static const int single[14] = {150, 151, 152, 153, 154, 155, 156, 157, 158, 159, 0, 144, 0, 0};
    uint32_t code = getCARD32(r + 4);
    if (code < 1 || code > 14)
        return LX_BAD_REQUEST;
    if (single[code - 1])
        return swapSingle(s, r, single[code - 1], 1);
    if (int e = words(s, r, 2, 3))
        return e;
    // Code 11 has its count in word 3, reversed just above, and that many names from word 4.
    if (code == 11)
        if (int e = names(s, r, 4))
            return e;
    return __glXRegisterReply(s, cb__glXRegisterReply, __glXSwapGLXSingleReply_8);
}

}  // namespace

int __glXSwapRenderLarge(GLXClientState *s, uint8_t *r);
int __glXSwapVendorPrivate(GLXClientState *s, uint8_t *r);

GlxSingleFn __glXSwapSingleTable[160];
GlxSingleFn __glXSwapVendorPrivTable_EXT[14] = {vendorSingle, vendorSingle, vendorSingle, vendorSingle, vendorSingle,
                                                vendorSingle, vendorSingle, vendorSingle, vendorSingle, vendorSingle,
                                                vendorSingle, vendorSingle, vendorSingle, vendorSingle};

namespace {
// Later loops overwrite earlier entries, so the order matters: 3 to 32 first get swapGlx, then 16
// and 17 their own handlers, and 129 is replaced after 101 to 159 are set.
struct FillSwap {
    FillSwap()
    {
        for (int i = 0; i < 160; i++)
            __glXSwapSingleTable[i] = noSuch;
        for (int i = 3; i <= 32; i++)
            __glXSwapSingleTable[i] = swapGlx;
        __glXSwapSingleTable[1] = __glXSwapRender;
        __glXSwapSingleTable[2] = __glXSwapRenderLarge;
        __glXSwapSingleTable[16] = __glXSwapVendorPrivate;
        __glXSwapSingleTable[17] = __glXSwapVendorPrivateWithReply;
        for (int i = 101; i <= 159; i++)
            __glXSwapSingleTable[i] = swapGLSingle;
        __glXSwapSingleTable[129] = swapGetString;
    }
} s_fillSwap;
}  // namespace

// ---- Reply conversions ------------------------------------------------------------------

namespace {

// Converts a GL single reply: h is the 32-byte head, d the data of length bytes, and bytes the
// width of a value. The length and the count are read before they are reversed.
void single(uint8_t *h, uint8_t *d, size_t length, int bytes)
{
    uint64_t l = getCARD32(h + 4), n = getCARD32(h + 12);
    rev16(h + 2);
    rev32(h + 4);
    rev32(h + 8);
    rev32(h + 12);
    // A single value travels in the head at byte 16 with no data behind it, so it is reversed
    // there.
    if (!l && n == 1) {
        revN(h + 16, 1, bytes);
    } else if (l && bytes > 1) {
        // The count is limited to what the data holds. For 2-byte values, a count of 3 and 8 bytes
        // of data, 4 would fit and 3 are reversed, leaving the padding alone.
        uint64_t fit = length / (size_t)bytes;
        revN(d, (size_t)(n < fit ? n : fit), bytes);
    }
}

void headAndLength(uint8_t *h, std::initializer_list<int> at)
{
    rev16(h + 2);
    rev32(h + 4);
    for (int a : at)
        rev32(h + a);
}

// For replies whose data is all 32-bit words: the amount comes from the reply's length word,
// limited to the data present. That word is read first, as callers list byte 4 among the fields to
// reverse.
void headWordsThenData(uint8_t *h, uint8_t *d, size_t length, std::initializer_list<int> at)
{
    uint64_t l = getCARD32(h + 4);
    rev16(h + 2);
    for (int a : at)
        rev32(h + a);
    uint64_t fit = length / 4;
    revN(d, (size_t)(l < fit ? l : fit), 4);
}

}  // namespace

void __glXSwapGLXSingleReply_8(uint8_t *h, uint8_t *d, size_t n) { single(h, d, n, 1); }
void __glXSwapGLXSingleReply_16(uint8_t *h, uint8_t *d, size_t n) { single(h, d, n, 2); }
void __glXSwapGLXSingleReply_32(uint8_t *h, uint8_t *d, size_t n) { single(h, d, n, 4); }
void __glXSwapGLXSingleReply_64(uint8_t *h, uint8_t *d, size_t n) { single(h, d, n, 8); }

// Unlike the other single replies, byte 16 holds a field of its own whatever the count, so it is
// always reversed, and the data is counted by the word at 12.
void __glXSwapRenderModeReply(uint8_t *h, uint8_t *d, size_t length)
{
    uint64_t n = getCARD32(h + 12);
    rev16(h + 2);
    for (int a : {4, 8, 12, 16})
        rev32(h + a);
    uint64_t fit = length / 4;
    revN(d, (size_t)(n < fit ? n : fit), 4);
}
// Just the sizes in the head are reversed; this and the next four conversions leave the data
// behind the head as it came.
void __glXSwapGetTexImageReply(uint8_t *h, uint8_t *, size_t) { headAndLength(h, {16, 20, 24}); }
void __glXSwapGetSeparableFilterReply(uint8_t *h, uint8_t *, size_t) { headAndLength(h, {16, 20}); }
void __glXSwapGetConvolutionFilterReply(uint8_t *h, uint8_t *, size_t) { headAndLength(h, {16, 20}); }
void __glXSwapGetHistogramReply(uint8_t *h, uint8_t *, size_t) { headAndLength(h, {16}); }
void __glXSwapGetColorTableReply(uint8_t *h, uint8_t *, size_t) { headAndLength(h, {16}); }
void __glXSwapMakeCurrentReply(uint8_t *h, uint8_t *, size_t) { headAndLength(h, {8}); }
// The answer itself is a single byte, so nothing beyond the sequence number and the length needs
// turning.
void __glXSwapIsDirectReply(uint8_t *h, uint8_t *, size_t) { headAndLength(h, {}); }
void __glXSwapQueryVersionReply(uint8_t *h, uint8_t *, size_t) { headAndLength(h, {8, 12}); }
void __glXSwapQueryExtensionsStringReply(uint8_t *h, uint8_t *, size_t) { headAndLength(h, {12}); }
void __glXSwapQueryServerStringReply(uint8_t *h, uint8_t *, size_t) { headAndLength(h, {12}); }
void __glXSwapGetVisualConfigsReply(uint8_t *h, uint8_t *d, size_t n) { headWordsThenData(h, d, n, {4, 8, 12}); }
void __glXSwapGetFBConfigsReply(uint8_t *h, uint8_t *d, size_t n) { headWordsThenData(h, d, n, {4, 8, 12}); }
void __glXSwapQueryContextInfoEXTReply(uint8_t *h, uint8_t *d, size_t n) { headWordsThenData(h, d, n, {4, 8}); }
void __glXSwapGetDrawableAttributesReply(uint8_t *h, uint8_t *d, size_t n) { headWordsThenData(h, d, n, {4, 8}); }
