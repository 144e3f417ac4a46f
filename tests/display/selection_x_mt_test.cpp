// The clipboard bridge against real clients on a private Xvfb: xclip and xsel read what the
// session owns, xsel and a small STRING-only owner give what the session pastes. The 10 ms
// wait runs on a GLib main loop thread through the GUI's real timer calls; a small loop here
// reads the local events and hands them to the bridge's handlers.
#include <glib.h>

#include <atomic>
#include <functional>
#include <thread>

#include "dialogs/gui.h"
#include "dix/adaptor.h"
#include "dix/hostevents.h"
#include "dix/selection.h"
#include "dix/upcalls.h"
#include "foundation/buf.h"
#include "tests/display/leanx_host.h"

using namespace lxhost;

namespace {

int count(int code)
{
    int n = 0;
    for (const UpFrame &f : upFrames())
        n += f.code == code;
    return n;
}

// The text of the messages 34: chunk sizes, last flags, and the units decoded.
struct Paste {
    std::vector<size_t> chunks;
    std::vector<int> last;
    std::u16string units;
};

Paste paste()
{
    Paste r;
    Bytes all;
    for (const UpFrame &f : upFrames()) {
        if (f.code != 34)
            continue;
        EXPECT_EQ(f.body[0], 2);
        size_t n = f.body[2] | f.body[3] << 8;
        r.chunks.push_back(n);
        r.last.push_back(f.body[1]);
        all.insert(all.end(), f.body.begin() + 4, f.body.begin() + 4 + (long)n);
    }
    for (size_t i = 0; i + 1 < all.size(); i += 2)
        r.units.push_back((char16_t)(all[i] | all[i + 1] << 8));
    return r;
}

// One local X client run under timeout on its own thread.
struct Client {
    std::thread t;
    std::string out;
    int status = -1;
    std::atomic<bool> done{false};
    void start(const std::vector<std::string> &argv)
    {
        t = std::thread([this, argv] {
            std::vector<std::string> a = {"timeout", "10"};
            a.insert(a.end(), argv.begin(), argv.end());
            status = harness::run_command(a, &out);
            done = true;
        });
    }
    ~Client()
    {
        if (t.joinable())
            t.join();
    }
};

// Reads the local events and runs their handlers until the condition holds.
bool pumpUntil(const std::function<bool()> &cond, int ms = 15000)
{
    for (int i = 0; i < ms / 5; i++) {
        qrnGetInputFocus();
        xioFlushEvents(xio);
        if (cond())
            return true;
        usleep(5000);
    }
    return false;
}

void pumpFor(int ms)
{
    pumpUntil([] { return false; }, ms);
}

// The server has handled every request sent, and the events they brought (and the requests
// their handlers sent in turn) are read.
void settle()
{
    for (int i = 0; i < 3; i++) {
        qrnGetInputFocus();
        xioFlushEvents(xio);
    }
}

void selectionData(int type, int kind, int last, const Bytes &data = {})
{
    Bytes b = {(uint8_t)type, (uint8_t)kind, (uint8_t)last};
    b.insert(b.end(), data.begin(), data.end());
    dispatch(70, b);
}

Bytes ucs2(const std::u16string &s)
{
    Bytes b;
    for (char16_t c : s) {
        b.push_back((uint8_t)c);
        b.push_back((uint8_t)(c >> 8));
    }
    return b;
}

void enableBigRequests()
{
    const XioExtension *e = xioGetExtension(xio, "BIG-REQUESTS");
    ASSERT_TRUE(e);
    uint8_t req[4] = {(uint8_t)e->major, 0, 1, 0};
    const unsigned char *rep = xioRoundTrip(xio, req, 4);
    ASSERT_TRUE(rep && rep[0] == 1);
    xio->info->max_request_length = getCARD32(rep + 8);
}

// A local owner of PRIMARY that offers STRING only, with the given bytes.
struct StringOwner {
    xcb_connection_t *c = nullptr;
    std::thread t;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    void start(const std::string &display, const std::string &text)
    {
        c = xcb_connect(display.c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c));
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, 0, w, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, 0, 0, nullptr);
        xcb_set_selection_owner(c, w, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
        // the server has made it the owner once it answers the next request
        free(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, XCB_ATOM_PRIMARY), nullptr));
        t = std::thread([this, text] {
            while (!stop) {
                xcb_generic_event_t *e = xcb_poll_for_event(c);
                if (!e) {
                    usleep(2000);
                    continue;
                }
                if ((e->response_type & 0x7F) == XCB_SELECTION_REQUEST) {
                    auto *r = (xcb_selection_request_event_t *)e;
                    xcb_selection_notify_event_t n{};
                    n.response_type = XCB_SELECTION_NOTIFY;
                    n.time = r->time;
                    n.requestor = r->requestor;
                    n.selection = r->selection;
                    n.target = r->target;
                    n.property = XCB_NONE;
                    if (r->target == XCB_ATOM_STRING) {
                        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, r->property, XCB_ATOM_STRING, 8,
                                            (uint32_t)text.size(), text.data());
                        n.property = r->property;
                    }
                    xcb_send_event(c, 0, r->requestor, 0, (const char *)&n);
                    xcb_flush(c);
                    answered++;
                }
                free(e);
            }
        });
    }
    ~StringOwner()
    {
        stop = true;
        if (t.joinable())
            t.join();
        if (c)
            xcb_disconnect(c);
    }
};

class Clipboard : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        harness::XServerOptions o;
        o.width = 1920;
        o.height = 1080;
        ASSERT_TRUE(xs_.start(o));
        ASSERT_TRUE(connect(xs_.display_name()));
        tvmRegisterCoreEvents(xio);  // PropertyNotify: the chunks of an incremental transfer
        loop_ = g_main_loop_new(nullptr, FALSE);
        gui_ = std::thread([] { g_main_loop_run(loop_); });
    }
    static void TearDownTestSuite()
    {
        // The quit goes through the loop: a quit before the thread's run began would be lost,
        // and the run would never end.
        g_idle_add([](gpointer l) -> gboolean {
            g_main_loop_quit((GMainLoop *)l);
            return G_SOURCE_REMOVE;
        }, loop_);
        gui_.join();
        g_main_loop_unref(loop_);
        disconnect();
        xs_.stop();
    }
    void SetUp() override
    {
        xdt.display_mode = 2;
        ASSERT_TRUE(qrnShell(0));  // a new shell window: the bridge starts afresh
        up().clear();
        xsync();
    }
    // The session takes the selection.
    void sessionOwns()
    {
        selectionData(0, 4, 0);
        ASSERT_TRUE(lxselOwned());
        xsync();
    }
    // The pointer enters the session; the messages 34 once their last chunk has come, holding
    // at least the given units. After enterForNothing, the messages since that entry count
    // too: a text it should not have sent shows in front of this one's.
    Paste enter(size_t units)
    {
        if (!keep_)
            up().clear();
        keep_ = false;
        lxselEnterNotify(0);
        pumpUntil([units] { Paste p = paste(); return !p.last.empty() && p.last.back() == 1 && p.units.size() >= units; },
                  20000);
        return paste();
    }
    // The pointer enters where nothing is to be sent: the next enter shows what it sent.
    void enterForNothing()
    {
        up().clear();
        keep_ = true;
        lxselEnterNotify(0);
    }
    // The root's children (each client's window among them).
    size_t rootChildren()
    {
        xcb_connection_t *c = xcb_connect(xs_.display_name().c_str(), nullptr);
        size_t n = 0;
        if (!xcb_connection_has_error(c)) {
            xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
            xcb_query_tree_reply_t *r = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
            n = r ? (size_t)r->children_len : 0;
            free(r);
        }
        xcb_disconnect(c);
        return n;
    }
    // The host PRIMARY's owner as the server has it.
    uint32_t primaryOwner()
    {
        xcb_connection_t *c = xcb_connect(xs_.display_name().c_str(), nullptr);
        uint32_t owner = 0;
        if (!xcb_connection_has_error(c)) {
            xcb_get_selection_owner_reply_t *r =
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, XCB_ATOM_PRIMARY), nullptr);
            owner = r ? r->owner : 0;
            free(r);
        }
        xcb_disconnect(c);
        return owner;
    }
    // xsel owns PRIMARY with the text (until another owner takes it).
    void xselOwns(const std::string &text)
    {
        std::string file = xs_.dir() + "/sel.txt";
        FILE *f = fopen(file.c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        uint32_t before = primaryOwner();
        ASSERT_EQ(harness::run_command({"sh", "-c", "timeout 5 xsel -p -i < " + file}), 0);
        // xsel owns it from its background process: wait until the server names a new owner
        // and that one answers
        for (int i = 0; i < 500 && (primaryOwner() == before || primaryOwner() == 0); i++)
            usleep(20 * 1000);
        ASSERT_NE(primaryOwner(), before);
        std::string out;
        for (int i = 0; i < 100 && out != text; i++) {
            out.clear();
            harness::run_command({"timeout", "2", "xsel", "-o", "-p"}, &out);
            if (out != text)
                usleep(20 * 1000);
        }
        ASSERT_EQ(out, text);
    }
    // xclip owns PRIMARY with the text (it answers TIMESTAMP with its text typed UTF8_STRING,
    // and sends a text longer than its requests in chunks, INCR).
    void xclipOwns(const std::string &text)
    {
        std::string file = xs_.dir() + "/clip.txt";
        FILE *f = fopen(file.c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        ASSERT_EQ(harness::run_command({"sh", "-c", "timeout 5 xclip -i -selection primary < " + file + " > /dev/null 2>&1"}), 0);
        std::string out;
        for (int i = 0; i < 100 && out.size() != text.size(); i++) {
            out.clear();
            harness::run_command({"timeout", "5", "xclip", "-o", "-selection", "primary"}, &out);
            if (out.size() != text.size())
                usleep(20 * 1000);
        }
        ASSERT_EQ(out, text);
    }
    // The pointer enters; the messages 34 once the text has come (or after the wait).
    Paste enterFor(size_t units, int ms)
    {
        up().clear();
        lxselEnterNotify(0);
        pumpUntil([units] { Paste p = paste(); return !p.last.empty() && p.last.back() == 1 && p.units.size() >= units; }, ms);
        return paste();
    }
    // The shell's LXSEL property is gone (no answer left behind).
    bool shellPropertyGone()
    {
        XioPropertyQuery q;
        memset(&q, 0, sizeof q);
        q.window = xdt.shell_window;
        q.property = xioInternAtom(xio, "LXSEL", 0);
        int ok = xioGetProperty(xio, &q);
        free(q.value);
        return ok ? q.type == 0 : q.type == 0;
    }
    bool keep_ = false;
    static harness::XServer xs_;
    static GMainLoop *loop_;
    static std::thread gui_;
};
harness::XServer Clipboard::xs_;
GMainLoop *Clipboard::loop_;
std::thread Clipboard::gui_;

TEST_F(Clipboard, TargetsWithoutAskingTheProxy)
{
    sessionOwns();
    Client c;
    c.start({"xclip", "-o", "-selection", "primary", "-t", "TARGETS"});
    ASSERT_TRUE(pumpUntil([&] { return c.done.load(); }));
    c.t.join();
    EXPECT_EQ(c.status, 0);
    for (const char *t : {"TIMESTAMP", "TARGETS", "STRING", "UTF8_STRING", "UTF-8"})
        EXPECT_NE(c.out.find(t), std::string::npos) << t << " in " << c.out;
    EXPECT_EQ(count(49), 0);
}

TEST_F(Clipboard, TwoReadersOneAskBothAnswered)
{
    sessionOwns();
    Client a, b;
    size_t before = rootChildren();
    a.start({"xclip", "-o", "-selection", "primary"});
    b.start({"xsel", "-o", "-p"});
    // both requests wait at the server (each client sends its window and its request in one
    // write), read in one go
    for (int i = 0; i < 1000 && rootChildren() < before + 2; i++)
        usleep(10 * 1000);
    ASSERT_GE(rootChildren(), before + 2);
    ASSERT_TRUE(pumpUntil([] { return count(49) >= 1; }));
    selectionData(2, 0, 0, ucs2(u"ab"));
    selectionData(2, 0, 1, ucs2(u"c"));
    ASSERT_TRUE(pumpUntil([&] { return a.done && b.done; }));
    a.t.join();
    b.t.join();
    EXPECT_EQ(a.out, "abc");
    EXPECT_EQ(b.out, "abc");
    EXPECT_EQ(count(49), 1);
}

TEST_F(Clipboard, SilentProxyTheNextRequestEndsTheWait)
{
    sessionOwns();
    Client a;
    a.start({"xclip", "-o", "-selection", "primary"});
    ASSERT_TRUE(pumpUntil([] { return count(49) == 1; }));
    ASSERT_TRUE(pumpUntil([] { return lxselWaitOver() != 0; }));  // the 10 ms wait is over, yet the lone request waits
    EXPECT_FALSE(a.done);
    Client b;
    b.start({"xsel", "-o", "-p"});
    ASSERT_TRUE(pumpUntil([&] { return a.done && b.done; }));
    a.t.join();
    b.t.join();
    EXPECT_EQ(a.out, " ");  // never any text: a space
    EXPECT_EQ(b.out, " ");
    EXPECT_EQ(count(49), 1);
    EXPECT_EQ(lxselTimerId(), 0u);
}

TEST_F(Clipboard, BigTextWholeOrRefused)
{
    std::u16string euros(100000, u'\u20AC');
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "BIG-REQUESTS" : "plain requests");
        if (big)
            enableBigRequests();
        sessionOwns();
        selectionData(2, 0, 1, ucs2(euros));
        Client a;
        a.start({"xclip", "-o", "-selection", "primary"});
        ASSERT_TRUE(pumpUntil([&] { return a.done.load(); }, 8000));
        a.t.join();
        if (big) {
            EXPECT_EQ(a.status, 0);
            EXPECT_EQ(a.out.size(), 300000u);
            EXPECT_EQ(a.out.substr(0, 3), "\xE2\x82\xAC");
        } else {
            EXPECT_NE(a.status, 0);  // refused with property None: answered, not hanging
            EXPECT_TRUE(a.out.empty());
        }
        EXPECT_EQ(count(49), 0);
        EXPECT_TRUE(xsync().empty());
    }
}

TEST_F(Clipboard, RefusedRequests)
{
    // Nothing owned by the session: a forged request for PRIMARY is refused, as is an unknown
    // target while it owns the selection.
    Client unknown;
    sessionOwns();
    unknown.start({"xclip", "-o", "-selection", "primary", "-t", "image/png"});
    ASSERT_TRUE(pumpUntil([&] { return unknown.done.load(); }));
    unknown.t.join();
    EXPECT_NE(unknown.status, 0);
    EXPECT_EQ(count(49), 0);
    selectionData(0, 5, 0);  // given up
    EXPECT_FALSE(lxselOwned());
    uint8_t ev[32] = {30};
    uint32_t shell = xdt.shell_window, primary = 1, target = xioInternAtom(xio, "UTF8_STRING", 0);
    memcpy(ev + 8, &shell, 4);
    memcpy(ev + 12, &shell, 4);
    memcpy(ev + 16, &primary, 4);
    memcpy(ev + 20, &target, 4);
    memcpy(ev + 24, &target, 4);
    lxselSelectionRequest(ev);
    EXPECT_TRUE(xsync().empty());
    EXPECT_EQ(count(49), 0);
}

TEST_F(Clipboard, HostTextArrivesInChunks)
{
    xselOwns("h\xC3\xA9llo");
    Paste p = enter(6);
    EXPECT_EQ(p.units, std::u16string(u"h\u00E9llo") + u'\0');
    EXPECT_EQ(p.last, std::vector<int>{1});
    enterForNothing();  // same selection: nothing

    xselOwns("hallo");  // equal length, other head
    EXPECT_EQ(enter(6).units, std::u16string(u"hallo") + u'\0');

    std::string head(300, 'a');
    xselOwns(head + "x");
    EXPECT_EQ(enter(302).units.size(), 302u);
    xselOwns(head + "y");  // equal length and head, other tail
    Paste tail = enter(302);
    ASSERT_EQ(tail.units.size(), 302u);
    EXPECT_EQ(tail.units[300], u'y');

    xselOwns("\xF0\x9F\x98\x80!");
    EXPECT_EQ(enter(3).units, std::u16string(u"\uFFFD!") + u'\0');
}

// Without the incremental transfer (which xsel takes for a text this long).
// An owner that types its TIMESTAMP answer otherwise (xclip: its text as UTF8_STRING) has
// no timestamp: the text is asked all the same.
TEST_F(Clipboard, TimestampAnswerOfAnotherType)
{
    xclipOwns("host text two");
    Paste p = enterFor(14, 20000);
    EXPECT_EQ(p.units, std::u16string(u"host text two") + u'\0');
    EXPECT_TRUE(shellPropertyGone());
}

// A text the owner sends incrementally (INCR) is gathered chunk by chunk and pasted whole,
// up to SELECTION_TEXT_MAX; a longer one is drained to its end and dropped.
TEST_F(Clipboard, IncrementalTransfer)
{
    std::string big;
    for (int i = 0; big.size() < (3u << 20); i++)
        big += "line " + std::to_string(i) + "\n";
    xclipOwns(big);
    Paste p = enterFor(big.size() + 1, 60000);
    ASSERT_EQ(p.units.size(), big.size() + 1);
    EXPECT_EQ(p.units.substr(0, 7), u"line 0\n");
    EXPECT_EQ(p.units[big.size() - 1], u'\n');
    EXPECT_EQ(p.chunks.size(), (2 * (big.size() + 1) + 65526) / 65527);
    EXPECT_TRUE(shellPropertyGone());

    std::string huge(SELECTION_TEXT_MAX + 1, 'z');
    xclipOwns(huge);
    up().clear();
    lxselEnterNotify(0);
    // the owner finishes its transfer (it ends when the last chunk is taken): a new small
    // selection then comes through at the next entry
    pumpFor(3000);
    EXPECT_EQ(count(34), 0);
    xclipOwns("after");
    EXPECT_EQ(enterFor(6, 20000).units, std::u16string(u"after") + u'\0');
}

TEST_F(Clipboard, HostOwnerOfferingStringOnly)
{
    StringOwner o;
    o.start(xs_.display_name(), "caf\xE9 ok");  // Latin-1, offered as STRING only
    enterForNothing();
    // TIMESTAMP and UTF8_STRING refused, STRING given: the round is over once that is taken
    ASSERT_TRUE(pumpUntil([&] { return o.answered >= 3 && shellPropertyGone(); }, 20000));
    EXPECT_EQ(count(34), 0);
    StringOwner good;
    good.start(xs_.display_name(), "ok \xE2\x82\xAC");  // STRING carries UTF-8 too
    EXPECT_EQ(enter(5).units, std::u16string(u"ok \u20AC") + u'\0');
    StringOwner big;
    big.start(xs_.display_name(), std::string(32763, 'q'));
    Paste p = enter(32764);
    EXPECT_EQ(p.chunks, (std::vector<size_t>{65527, 1}));  // a unit split across the two
    EXPECT_EQ(p.last, (std::vector<int>{0, 1}));
    EXPECT_EQ(p.units, std::u16string(32763, u'q') + u'\0');
}

TEST_F(Clipboard, LocalOwnerTakingPrimaryGives56)
{
    sessionOwns();
    xselOwns("mine");
    ASSERT_TRUE(pumpUntil([] { return count(56) == 1; }));
    EXPECT_FALSE(lxselOwned());
}

// Ownership changes from the session, arriving together before the server's answers are read:
// the client's own release is no loss to report, and a late clear of an earlier ownership
// leaves the current one standing.
TEST_F(Clipboard, SessionOwnershipChanges)
{
    struct Case {
        const char *name;
        std::vector<int> kinds;
        bool owned;
    } cases[] = {
        {"taken, given up", {4, 5}, false},
        {"given up, taken again", {4, 5, 4}, true},
        {"twice over", {4, 5, 4, 5}, false},
        {"taken twice", {4, 4}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qrnShell(0));
        up().clear();
        for (int kind : c.kinds)
            selectionData(0, kind, 0);
        settle();
        EXPECT_EQ(lxselOwned(), c.owned);
        EXPECT_EQ(count(56), 0);
        Client t;
        t.start({"xclip", "-o", "-selection", "primary", "-t", "TARGETS"});
        ASSERT_TRUE(pumpUntil([&] { return t.done.load(); }));
        t.t.join();
        EXPECT_EQ(t.status == 0, c.owned) << t.out;
    }
}

// The proxy's text is held up to a bound: one that grows past it is dropped whole, so a host
// request asks the proxy anew and is answered with the next text.
TEST_F(Clipboard, ProxyTextPastTheBoundIsDropped)
{
    sessionOwns();
    Bytes chunk(1 << 20, 'a');
    for (int i = 0; i < 9; i++)
        selectionData(1, 0, 0, chunk);
    selectionData(1, 0, 1, {'b'});
    Client a;
    a.start({"xclip", "-o", "-selection", "primary"});
    ASSERT_TRUE(pumpUntil([] { return count(49) == 1; }));
    selectionData(1, 0, 1, {'o', 'k'});
    ASSERT_TRUE(pumpUntil([&] { return a.done.load(); }));
    a.t.join();
    EXPECT_EQ(a.out, "ok");
}

TEST_F(Clipboard, ProxyDataCutShortOrUnknownKind)
{
    sessionOwns();
    selectionData(2, 0, 0, ucs2(u"lost"));
    dispatch(18, {});  // ResetAll drops the unfinished text
    ASSERT_TRUE(qrnShell(0));
    sessionOwns();
    selectionData(2, 9, 1, {'x'});  // an unknown kind is data; one odd byte is no unit
    selectionData(2, 0, 1, ucs2(u"ok"));
    Client a;
    a.start({"xclip", "-o", "-selection", "primary"});
    ASSERT_TRUE(pumpUntil([&] { return a.done.load(); }));
    a.t.join();
    EXPECT_EQ(a.out, "ok");
    dispatch(70, {2});  // cut short: refused by the dispatch
    dispatch(70, {});
}

// A timer that fires before the call returns still lets every later wait end.
unsigned int fireAtOnce(unsigned int, DixTimeoutFn fn, void *data)
{
    fn(data);
    return 7;
}
void noRemove(unsigned int id)
{
    EXPECT_NE(id, 7u) << "a timer that ended itself is removed";
}

TEST_F(Clipboard, TimerFiringBeforeItsIdIsStored)
{
    DixGuiProcs fake = *dixGui();
    fake.timeoutAdd = fireAtOnce;
    fake.timeoutRemove = noRemove;
    ASSERT_TRUE(dixInstallGuiProcs(&fake));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        sessionOwns();  // no data: a new ask
        Client a;
        a.start({"xclip", "-o", "-selection", "primary"});
        ASSERT_TRUE(pumpUntil([] { return count(49) >= 1; }));
        Client b;
        b.start({"xsel", "-o", "-p"});
        ASSERT_TRUE(pumpUntil([&] { return a.done && b.done; }));
        a.t.join();
        b.t.join();
        EXPECT_EQ(a.out, " ");
        up().clear();
    }
    guiInstall();
}

}  // namespace
