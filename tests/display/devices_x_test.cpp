// The keyboard and pointer reported to the proxy and changed by it, on a private Xvfb of
// this program alone (the mappings persist in the server): messages 59 to 62 against what
// another client and xmodmap and xset read, requests 92 to 95 read back the same way, and
// the full-screen key found on the way.
#include "dix/leanx/devices.h"
#include "dix/upcalls.h"
#include "session/settings.h"
#include "tests/display/leanx_host.h"

using namespace lxhost;

namespace {

struct Message {
    int code;
    Bytes body;
};

std::vector<Message> messages()
{
    std::vector<Message> out;
    const uint8_t *p = (const uint8_t *)up().data(), *end = p + up().size();
    while (end - p >= 4) {
        size_t words = getCARD16(p + 2), head = 4;
        if (!words && end - p >= 8) {
            words = getCARD32(p + 4);
            head = 8;
        }
        if (words * 4 < head || words * 4 > (size_t)(end - p)) {
            ADD_FAILURE() << "malformed upstream";
            break;
        }
        out.push_back({p[1], Bytes(p + head, p + words * 4)});
        p += words * 4;
    }
    return out;
}

const Message *find(const std::vector<Message> &m, int code)
{
    for (const Message &x : m)
        if (x.code == code)
            return &x;
    return nullptr;
}

// A command's output with each run of blanks made one space.
std::string run(std::vector<std::string> argv)
{
    qrnGetInputFocus();
    std::string out, squeezed;
    harness::run_command(argv, &out);
    for (char c : out)
        if (!(c == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed += c;
    return squeezed;
}

class Devices : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(xs_.start());
        ASSERT_TRUE(connect(xs_.display_name()));
        c_ = xcb_connect(xs_.display_name().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c_));
    }
    static void TearDownTestSuite()
    {
        xcb_disconnect(c_);
        disconnect();
        xs_.stop();
    }
    void SetUp() override
    {
        up().clear();
        strcpy(XDESKSETget()->FullScreenToggleKeySym, "ffc8");
    }
    void TearDown() override { EXPECT_EQ(xsync(), std::vector<int>{}); }
    static harness::XServer xs_;
    static xcb_connection_t *c_;
};

harness::XServer Devices::xs_;
xcb_connection_t *Devices::c_;

TEST_F(Devices, ReportedAsTheServerHasThem)
{
    initProxyDevices();
    std::vector<Message> m = messages();
    ASSERT_EQ(m.size(), 5u);
    // 64 last: the monitor layout, empty without XINERAMA in the display state
    ASSERT_EQ(m.back().code, 64);
    EXPECT_TRUE(m.back().body.empty());
    const xcb_setup_t *setup = xcb_get_setup(c_);
    // 59: the keysyms of every keycode, as another client reads them
    xcb_get_keyboard_mapping_reply_t *k = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
    ASSERT_NE(k, nullptr);
    const Message *km = find(m, 59);
    ASSERT_NE(km, nullptr);
    int n = xcb_get_keyboard_mapping_keysyms_length(k);
    ASSERT_EQ(km->body.size(), 8u + 4u * (size_t)n);  // (k + 3) words with the head
    EXPECT_EQ(km->body[0], setup->min_keycode);
    EXPECT_EQ(km->body[1], k->keysyms_per_keycode);
    EXPECT_EQ(getCARD32(km->body.data() + 4), (uint32_t)n);
    EXPECT_EQ(memcmp(km->body.data() + 8, xcb_get_keyboard_mapping_keysyms(k), 4 * (size_t)n), 0);
    free(k);
    // 60: xmodmap -pm's keycodes, in order
    xcb_get_modifier_mapping_reply_t *mm =
        xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr);
    ASSERT_NE(mm, nullptr);
    const Message *mod = find(m, 60);
    ASSERT_NE(mod, nullptr);
    ASSERT_EQ(mod->body.size(), 4u + 8u * mm->keycodes_per_modifier);
    EXPECT_EQ(mod->body[0], mm->keycodes_per_modifier);
    EXPECT_EQ(Bytes(mod->body.begin() + 4, mod->body.end()),
              Bytes(xcb_get_modifier_mapping_keycodes(mm), xcb_get_modifier_mapping_keycodes(mm) + 8 * mm->keycodes_per_modifier));
    free(mm);
    std::string pm = run({"xmodmap", "-pm"});
    EXPECT_NE(pm.find("(0x32)"), std::string::npos) << pm;  // Shift_L on keycode 50
    // 61: xmodmap -pp's buttons
    const Message *pp = find(m, 61);
    ASSERT_NE(pp, nullptr);
    int buttons = pp->body[0];
    EXPECT_EQ(pp->body.size(), 4u + (size_t)((buttons + 3) & ~3));
    EXPECT_NE(run({"xmodmap", "-pp"}).find("There are " + std::to_string(buttons) + " pointer buttons"),
              std::string::npos);
    for (int i = 0; i < buttons; i++) EXPECT_EQ(pp->body[4 + i], i + 1);
    // 62: xset q's acceleration and threshold
    const Message *pc = find(m, 62);
    ASSERT_NE(pc, nullptr);
    ASSERT_EQ(pc->body.size(), 8u);
    char expect[64];
    snprintf(expect, sizeof expect, "acceleration: %u/%u threshold: %u", getCARD16(pc->body.data()),
             getCARD16(pc->body.data() + 2), getCARD16(pc->body.data() + 4));
    EXPECT_NE(run({"xset", "q"}).find(expect), std::string::npos) << expect;

    // ResetAll reports them again, the monitor layout last
    up().clear();
    dispatch(18, {});
    while (EngineSignal *s = engine2gui_signal()) free(s);
    std::vector<int> codes;
    for (const Message &x : messages()) codes.push_back(x.code);
    EXPECT_EQ(codes, (std::vector<int>{59, 60, 61, 62, 64}));
}

TEST_F(Devices, ChangedByTheProxy)
{
    // two keysyms on keycode 200
    dispatch(92, W().c8(1).c8(200).c8(2).c32(0x61).c32(0x62).b);
    EXPECT_NE(run({"xmodmap", "-pke"}).find("keycode 200 = a b"), std::string::npos);
    // Lock on keycode 66 alone, the rest as it is
    xcb_get_modifier_mapping_reply_t *mm =
        xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr);
    ASSERT_NE(mm, nullptr);
    int per = mm->keycodes_per_modifier;
    Bytes map(xcb_get_modifier_mapping_keycodes(mm), xcb_get_modifier_mapping_keycodes(mm) + 8 * per);
    free(mm);
    for (int i = 0; i < per; i++) map[(size_t)per + i] = i ? 0 : 66;
    dispatch(93, W().c8((uint32_t)per).raw(map).b);
    std::string pm = run({"xmodmap", "-pm"});
    EXPECT_NE(pm.find("lock Caps_Lock (0x42)\n"), std::string::npos) << pm;
    // the first two buttons swapped
    up().clear();
    requestGetPointerMapping();
    Bytes buttons = find(messages(), 61)->body;
    int n = buttons[0];
    ASSERT_GE(n, 3);
    Bytes swapped = {(uint8_t)n, 2, 1};
    for (int i = 3; i <= n; i++) swapped.push_back((uint8_t)i);
    dispatch(94, swapped);
    std::string pp = run({"xmodmap", "-pp"});
    EXPECT_NE(pp.find("\n 1 2\n"), std::string::npos) << pp;
    EXPECT_NE(pp.find("\n 2 1\n"), std::string::npos) << pp;
    // acceleration 3/1 from 7 pixels on
    dispatch(95, W().c16(3).c16(1).c16(7).c8(1).c8(1).b);
    EXPECT_NE(run({"xset", "q"}).find("acceleration: 3/1 threshold: 7"), std::string::npos);
}

TEST_F(Devices, FullScreenKeyIsFound)
{
    ASSERT_EQ(harness::run_command({"xmodmap", "-e", "keycode 201 = SunF36"}), 0);
    qrnGetInputFocus();
    const xcb_setup_t *setup = xcb_get_setup(c_);
    int first = setup->min_keycode, last = setup->max_keycode;
    struct Case {
        const char *own;  // the client settings' key, NULL when unset
        const char *toggle;  // the session configuration's
        int key;  // expected; -1: the key before
    } cases[] = {
        {nullptr, "ffc8", 201},  // F11: SunF36 is preferred
        {nullptr, "ff1b", 9},    // Escape
        {nullptr, "1234567", -1},  // no key carries it
        {"ff1b", "ffc8", 9},     // the user's own key first
        {"ffc8", "ff1b", 201},
        {"", "ff1b", 9},         // empty: the session's
    };
    ClientSettings *settings = SETTINGSgetSettings();
    for (const Case &k : cases) {
        free(settings->FullScreenToggleKeySym);
        settings->FullScreenToggleKeySym = k.own ? strdup(k.own) : nullptr;
        strcpy(XDESKSETget()->FullScreenToggleKeySym, k.toggle);
        int before = FULLSCREEN_SHORTCUT_KEY;
        ASSERT_EQ(requestGetKeyboardMapping(first, last), 1);
        EXPECT_EQ(FULLSCREEN_SHORTCUT_KEY, k.key < 0 ? before : k.key) << (k.own ? k.own : "-") << " " << k.toggle;
    }
    free(settings->FullScreenToggleKeySym);
    settings->FullScreenToggleKeySym = nullptr;
}

// A query that fails ends the report there; the monitor probe runs whatever happened.
TEST_F(Devices, FailedQueryEndsTheReport)
{
    static int failing, probes;
    static const unsigned char *(*real)(XioRec *, const void *, int);
    real = xio->roundtrip;
    xio->roundtrip = [](XioRec *x, const void *request, int size) -> const unsigned char * {
        return ((const uint8_t *)request)[0] == failing ? nullptr : real(x, request, size);
    };
    const DixEngineProcs *keep = dixEngine();
    static DixEngineProcs counting;
    counting = *keep;
    counting.probeMonitors = [] { probes++; };
    ASSERT_TRUE(dixInstallEngineProcs(&counting));
    struct Case {
        int failing;  // the X11 opcode whose round trip fails, 0: none
        std::vector<int> sent;
    } cases[] = {
        {0, {59, 60, 61, 62}},
        {101, {}},  // GetKeyboardMapping
        {119, {59}},  // GetModifierMapping
        {117, {59, 60}},  // GetPointerMapping
        {106, {59, 60, 61}},  // GetPointerControl
    };
    for (const Case &k : cases) {
        failing = k.failing;
        probes = 0;
        up().clear();
        initProxyDevices();
        std::vector<int> codes;
        for (const Message &m : messages()) codes.push_back(m.code);
        EXPECT_EQ(codes, k.sent) << k.failing;
        EXPECT_EQ(probes, 1) << k.failing;
    }
    xio->roundtrip = real;
    dixInstallEngineProcs(keep);
}

}  // namespace
