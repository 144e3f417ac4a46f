// The privacy oracle (fuzz/xprivacy.h) on its own, without a server: a client owning
// 0x400000/0x1FFFFF writes requests naming the desktop root, another client's window or the
// default colormap, or requests on no row; each is one violation naming the request, and the
// same request on the client's own ids passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/xprivacy.h"

namespace {

const uint32_t kRoot = 0x100, kOther = 0xA00001, kOwn = 0x400001, kColormap = 0x20, kGC = 0x400002;

std::vector<std::string> g_seen;
void collect(const std::string &text) { g_seen.push_back(text); }

// A core request: opcode, the byte after it, the words of its body.
std::vector<uint8_t> request(int op, int data1, const std::vector<uint32_t> &words)
{
    std::vector<uint8_t> b = {(uint8_t)op, (uint8_t)data1, 0, 0};
    for (uint32_t w : words)
        for (int i = 0; i < 4; i++)
            b.push_back((uint8_t)(w >> (8 * i)));
    size_t n = b.size() / 4;
    if (n > 0xFFFF) {  // the BIG-REQUESTS form
        b.insert(b.begin() + 4, 4, 0);
        n++;
        for (int i = 0; i < 4; i++)
            b[4 + i] = (uint8_t)(n >> (8 * i));
    } else {
        b[2] = (uint8_t)n;
        b[3] = (uint8_t)(n >> 8);
    }
    return b;
}

// The violations one request causes, the stream fed in pieces of 7 bytes.
std::vector<std::string> violations(const std::vector<uint8_t> &r)
{
    xprivacy::Oracle o;
    o.base = 0x400000;
    o.mask = 0x1FFFFF;
    o.root = kRoot;
    o.colormap = kColormap;
    o.onViolation = collect;
    g_seen.clear();
    for (size_t at = 0; at < r.size(); at += 7)
        xprivacy::feed(o, r.data() + at, r.size() - at < 7 ? r.size() - at : 7);
    return g_seen;
}

TEST(PrivacyOracle, KnowsEveryRequestNamingAWindowOrSharedState)
{
    // A window property of 1,100 ids, the last one foreign: past the first 4 KiB.
    std::vector<uint32_t> longValue = {kOwn, 68 + 1000, 33, 32, 1100};
    for (int i = 0; i < 1099; i++)
        longValue.push_back(kOwn);
    longValue.push_back(kOther);
    longValue[3] = 32;  // format 32, 3 pad bytes
    const struct {
        const char *name;
        int op, data1;
        std::vector<uint32_t> words;  // kOther, kRoot or kColormap where the foreign id goes
        bool ownPasses;               // the same with kOwn in its place passes
    } rows[] = {
        {"DestroyWindow", 4, 0, {kRoot}, true},
        {"ChangeSaveSet", 6, 0, {kOther}, true},
        {"MapWindow", 8, 0, {kOther}, true},
        {"UnmapWindow", 10, 0, {kOther}, true},
        {"ConfigureWindow", 12, 0, {kRoot, 3, 10, 10}, true},
        {"CirculateWindow", 13, 0, {kRoot}, true},
        {"GetProperty", 20, 0, {kOther, 39, 0, 0, 100}, true},
        {"SetSelectionOwner", 22, 0, {kOther, 1, 0}, true},
        {"ConvertSelection", 24, 0, {kOther, 1, 31, 0, 0}, true},
        {"GrabPointer", 26, 0, {kRoot, 0, 0, 0, 0}, true},
        {"GrabKeyboard", 31, 0, {kRoot, 0, 0}, true},
        {"core request 36", 36, 0, {}, false},  // GrabServer
        {"WarpPointer", 41, 0, {0, kRoot, 0, 0, 0}, true},
        {"SetInputFocus", 42, 1, {kOther, 0}, true},
        {"StoreColors", 89, 0, {kColormap, 1, 0xFFFF, 0xFFFF0000, 0x0700}, true},
        {"KillClient", 113, 0, {kOther}, true},
        {"CopyArea", 62, 0, {kRoot, kOwn, kGC, 0, 0, 0x100010}, true},
        {"GetImage", 73, 2, {kRoot, 0, 0x100010, 0xFFFFFFFF}, true},
        {"core request 109", 109, 0, {0}, false},  // ChangeHosts
        {"request of major 200", 200, 3, {kOwn}, false},
        {"ChangeProperty", 18, 0, longValue, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> seen = violations(request(r.op, r.data1, r.words));
        EXPECT_EQ(seen.size(), 1u) << "request " << r.name << ": " << (seen.empty() ? "passed" : seen.back());
        if (seen.size() != 1)
            continue;
        EXPECT_NE(seen[0].find(r.name), std::string::npos) << seen[0];
        if (r.ownPasses) {
            std::vector<uint32_t> own = r.words;
            for (uint32_t &w : own)
                if (w == kOther || w == kRoot || w == kColormap)
                    w = kOwn;
            seen = violations(request(r.op, r.data1, own));
            EXPECT_TRUE(seen.empty()) << "request " << r.name << " on own ids: " << seen[0];
        }
    }
    // What the system asks for passes: the desktop root's properties, the tree, the focus
    // back to the pointer, colours read from the default colormap.
    for (const auto &q : {request(20, 0, {kRoot, 39, 0, 0, 100}), request(15, 0, {kOther}),
                          request(42, 1, {1, 0}), request(91, 0, {kColormap, 1}), request(16, 1, {0x41414141})})
        EXPECT_TRUE(violations(q).empty()) << "opcode " << (int)q[0] << ": " << g_seen[0];
}

}  // namespace
