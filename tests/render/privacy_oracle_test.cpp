// The privacy oracle (fuzz/xprivacy.h) on its own, without a server: a client owning
// 0x400000/0x1FFFFF writes requests naming the desktop root, another client's window or the
// default colormap, or requests on no row; each is one violation naming the request, and the
// same request on the client's own ids passes. Property values the session did not set go
// upstream nowhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/xprivacy.h"

namespace {

const uint32_t kRoot = 0x100, kOther = 0xA00001, kOwn = 0x400001, kColormap = 0x20, kGC = 0x400002;
// Predefined atoms, and interned ones the oracle knows by name.
const uint32_t kCutBuffer0 = 9, kResourceManager = 23, kString = 31, kWindow = 33;
const uint32_t kWorkarea = 300, kCurrentDesktop = 301, kKdeState = 302, kText = 303, kClip = 304;

void knowAtoms(xprivacy::Oracle &o)
{
    o.atomNames = {{kWorkarea, "_NET_WORKAREA"}, {kCurrentDesktop, "_NET_CURRENT_DESKTOP"},
                   {kKdeState, "_KDE_NET_WM_STATE"}, {kText, "SOME_TEXT"}, {kClip, "CLIP_ANSWER"}};
}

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
    knowAtoms(o);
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
        {"GetProperty", 20, 0, {kRoot, kCutBuffer0, 0, 0, 100}, true},
        {"GetProperty", 20, 0, {kRoot, kResourceManager, 0, 0, 100}, true},
        {"GetProperty", 20, 0, {kRoot, 39, 0, 0, 100}, true},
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
    // What the system asks for passes: the desktop root's properties of the window manager,
    // the tree, the focus back to the pointer, colours read from the default colormap.
    for (const auto &q : {request(20, 0, {kRoot, kWorkarea, 0, 0, 100}), request(20, 0, {kRoot, kCurrentDesktop, 6, 0, 1}),
                          request(20, 0, {kRoot, kKdeState, 0, 0, 100}), request(15, 0, {kOther}),
                          request(42, 1, {1, 0}), request(91, 0, {kColormap, 1}), request(16, 1, {0x41414141})})
        EXPECT_TRUE(violations(q).empty()) << "opcode " << (int)q[0] << ": " << g_seen[0];
}

// A GetProperty answer as the local server sends it: format, type and a value of `value`.
std::vector<uint8_t> propertyReply(int format, uint32_t type, const std::vector<uint8_t> &value)
{
    std::vector<uint8_t> b(32, 0);
    b[0] = 1;
    b[1] = (uint8_t)format;
    b.insert(b.end(), value.begin(), value.end());
    b.resize((b.size() + 3) & ~(size_t)3, 0);
    uint32_t words = (uint32_t)(b.size() - 32) / 4, items = (uint32_t)value.size() / (format / 8);
    for (int i = 0; i < 4; i++) {
        b[4 + i] = (uint8_t)(words >> (8 * i));
        b[8 + i] = (uint8_t)(type >> (8 * i));
        b[16 + i] = (uint8_t)(items >> (8 * i));
    }
    return b;
}

TEST(PrivacyOracle, PropertyValuesGoUpstreamOnlyWhereTheSessionSetThem)
{
    const std::vector<uint8_t> text = {'s', 'e', 'c', 'r', 'e', 't', '=', 'h', 'u', 'n', 't', 'e', 'r', '2', '!', '!'};
    std::vector<uint8_t> ids;
    for (uint32_t w : {kOther, kOther, kOther})
        for (int i = 0; i < 4; i++)
            ids.push_back((uint8_t)(w >> (8 * i)));
    const struct {
        const char *what;
        std::vector<uint8_t> before;  // the session's request first, or nothing
        uint32_t window, property;
        int format;
        uint32_t type;
        const std::vector<uint8_t> &value;
        bool caught;
    } cases[] = {
        {"the root's CUT_BUFFER0 relayed", {}, kRoot, kCutBuffer0, 8, kString, text, true},
        {"the root's RESOURCE_MANAGER relayed", {}, kRoot, kResourceManager, 8, kString, text, true},
        {"an own window's property another client set", {}, kOwn, kText, 8, kString, text, true},
        {"a value the session set itself", request(18, 0, {kOwn, kText, kString, 8, 16, 0x72636573}), kOwn, kText, 8,
         kString, text, false},
        {"a clipboard answer the session asked for", request(24, 0, {kOwn, 1, kString, kClip, 0}), kOwn, kClip, 8,
         kString, text, false},
        {"the window manager's root property", {}, kRoot, kKdeState, 8, kString, text, false},
        {"window ids (checked where they are written)", {}, kOwn, kText, 32, kWindow, ids, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        xprivacy::Oracle &o = xprivacy::oracle();
        xprivacy::watch(nullptr);
        o.base = 0x400000;
        o.mask = 0x1FFFFF;
        o.root = kRoot;
        o.onViolation = collect;
        knowAtoms(o);
        g_seen.clear();
        if (!c.before.empty())
            xprivacy::feed(o, c.before.data(), c.before.size());
        std::vector<uint8_t> get = request(20, 0, {c.window, c.property, 0, 0, 100});
        xprivacy::feed(o, get.data(), get.size());
        g_seen.clear();  // the read itself is the request rows' to judge
        std::vector<uint8_t> reply = propertyReply(c.format, c.type, c.value);
        xprivacy::markProperty(o.serial - 1, reply.data(), reply.size());
        // Relayed upstream as a property message: its head, then the value as it came.
        std::vector<uint8_t> up = {0x80, 65, 0, 0, 1, 0, 0, 0};
        up.insert(up.end(), reply.begin() + 32, reply.end());
        up[2] = (uint8_t)(up.size() / 4);
        for (size_t at = 0; at < up.size(); at += 5)
            xprivacy::upstream(up.data() + at, up.size() - at < 5 ? up.size() - at : 5);
        EXPECT_EQ(g_seen.size(), c.caught ? 1u : 0u) << (g_seen.empty() ? "passed" : g_seen[0]);
        if (c.caught && !g_seen.empty()) {
            EXPECT_NE(g_seen[0].find("class (h)"), std::string::npos) << g_seen[0];
        }
    }
    xprivacy::watch(nullptr);
    xprivacy::oracle().onViolation = xprivacy::abortOn;
}

}  // namespace
