// The session's windows as the real tvmxc shows them: logged in to the simulated connection
// server over real TLS, the session on the simulated session proxy and the real engine, on a
// private X server with openbox, driven with xdotool through the GUI test hook. The main
// window's title, the join question and the allow-share request it sends, a closing proxy
// message, a refused negotiation and the connection window after it, the session lists with
// the server's rows, hostile texts from both servers, and the Xrunspec windows of the Tools
// menu, whose failures leave the session running.
#include "e2e/wholeprogram.h"
#include "harness/gui.h"
#include "harness/lxpmpeer.h"
#include "harness/pixels.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using harness::HookSnapshot;
using harness::HookWidget;
using harness::LxpmPeer;
using harness::step_expect;
using harness::step_handshake;
using harness::step_reply;

namespace {

const char *kAuthTypes = "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]";
const char *kLaunchTypes = "[\"byte\",\"byte\",\"string\",\"string\",\"string\",\"string\"]";

// A JSON string whose characters are the bytes (the peers send them as Latin-1).
std::string json(const std::string &bytes)
{
    return e2e::json(bytes, true);
}

std::string le16(size_t n)
{
    return std::string(1, (char)(n & 0xFF)) + std::string(1, (char)(n >> 8));
}

std::string send(int opcode, const std::string &body = "")
{
    return "{\"op\":\"send\",\"opcode\":" + std::to_string(opcode) + ",\"body_hex\":\"" + e2e::hex(body) + "\"}";
}

std::string pause(const std::string &mark, const std::string &file)
{
    return "{\"op\":\"pause\",\"mark\":\"" + mark + "\",\"file\":\"" + file + "\",\"timeout\":60}";
}

// Markup, a control character, 10,000 characters and a byte that is not UTF-8.
std::string hostile(char fill)
{
    std::string s = "<b>&amp;\x01";
    s += std::string(5000, fill);
    s += '\xff';
    s += std::string(5000, fill);
    return s;
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool validUtf8(const std::string &s)
{
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        int n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (n < 0 || i + n > s.size() - 1)
            return false;
        unsigned cp = n == 0 ? c : c & (0x3F >> n);
        for (int k = 1; k <= n; k++) {
            unsigned char d = s[i + k];
            if ((d & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (d & 0x3F);
        }
        static const unsigned least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

size_t characters(const std::string &s)
{
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Shown as plain text: the markup as it came, valid UTF-8, cut to at most max bytes but not
// to nothing.
void expectPlainAndBounded(const std::string &shown, size_t max, const std::string &what)
{
    EXPECT_EQ(shown.substr(0, 8), "<b>&amp;") << what;
    EXPECT_TRUE(validUtf8(shown)) << what;
    EXPECT_LE(shown.size(), max) << what;
    EXPECT_GT(shown.size(), 100u) << what;
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out(1);
    for (char c : s)
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    return out;
}

class SessionWindowE2E : public e2e::DisplaySuite<1024, 768> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x_.running());
        // An installation of its own: the binary, the cipher keys, the help map.
        binary_ = e2e::installBinary(inst_);
        ASSERT_FALSE(binary_.empty());
        ASSERT_EQ(mkdir(inst_.file("help").c_str(), 0700), 0);
        ASSERT_TRUE(harness::write_file(inst_.file("help/HelpMappingsClient.ini"),
                                        "suspendedsessiondb suspended.html\nactivesessionsdb active.html\nsharablesessionsdb shared.html\n"));
        // The browser the help opens: a script that logs its argument, then the descriptors it
        // was started with (the shell's own script descriptor is closed on the exec).
        ASSERT_TRUE(e2e::writeFdRecorder(bin_.file("browser-fds"), bin_.file("children")));
        ASSERT_TRUE(harness::write_file(bin_.file("firefox"), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " +
                                                                  bin_.file("browsed") + "\nexec " +
                                                                  bin_.file("browser-fds") + "\n"));
        chmod(bin_.file("firefox").c_str(), 0755);
        // The simulated servers' certificate, pinned in the temporary HOME's store.
        ASSERT_TRUE(e2e::pinTestCertificate(home_.path(), "127.0.0.1,127.0.0.2,127.0.0.3"));
    }
    void TearDown() override
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Starts the program with HOME, TMPDIR, PATH and the display given.
    void start(const std::vector<std::string> &args)
    {
        std::string errPath = io_.file("err");
        e2e::Launch l{{binary_, "--display", x_.display_name()}, home_.path(), tmp_.path(), errPath, errPath,
                      {"PATH=" + bin_.path() + ":/usr/bin:/bin"}};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        pid_ = e2e::spawn(l);
    }
    bool running()
    {
        if (pid_ > 0 && !reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_)
            reaped_ = true;
        return pid_ > 0 && !reaped_;
    }
    // The exit status once the program ends (-1: killed after timeout seconds).
    int finish(int timeout = 60)
    {
        int st = status_;
        bool ended = reaped_ || e2e::reapWithin(pid_, timeout, &st);
        pid_ = -1;
        reaped_ = false;
        err_ = harness::read_file(io_.file("err"));
        return ended ? e2e::exitStatus(st) : -1;
    }
    std::string login()
    {
        return step_handshake() + "," + step_expect(17, 1, kAuthTypes) + "," +
               step_reply(17, 1, 1,
                          "[[\"version\",[13,9,0,0]],[\"byte\",4],[\"byte\",0],[\"string\",\"alice\"],[\"string\",\"\"]]");
    }
    // The proxy manager's launch answer: the session proxy's port, its key, the configuration
    // (pings far apart, so none comes between the scripted requests).
    // told: the proxy's, touched once the reply is sent.
    std::string pmLaunch(int proxyPort, const std::string &told,
                         const std::string &windows = "[\"MultipleWindowMode\",\"0\"]")
    {
        return step_handshake() + "," +
               step_expect(20, 5, "[\"byte\",\"userfile\",\"userfile\",\"string\",\"sockaddr\",\"version\"]") + "," +
               harness::tell(step_reply(20, 5, 1,
                                        "[[\"u16\",6010],[\"block\",\"TWEB\",[[\"SessionKey\",\"SK\"],"
                                        "[\"ConnectionTimeout\",\"600\"]," + windows + "]],[\"u16\"," +
                                            std::to_string(proxyPort) + "],[\"version\",[13,9,0,0]],[\"string\",\"PK\"]]"),
                             told);
    }
    // Multiple windows, native: the session's top-level windows are the local desktop's.
    static constexpr const char *kNativeWindows = "[\"MultipleWindowMode\",\"1\"],[\"MultipleWindowModeWManager\",\"Native\"]";
    // told: the proxy manager's, touched once the reply is sent.
    std::string cmLaunch(const std::string &pm, const std::string &told)
    {
        return login() + "," + step_expect(24, 1, kLaunchTypes) + "," +
               harness::tell(step_reply(24, 1, 1,
                                        "[[\"byte\",0],[\"u16\",10],[\"string\",\"" + pm +
                                            "\"],[\"userfile\",\"alice,p,desk.cfg,,\"],[\"string\",\"tok\"]]"),
                             told);
    }
    std::string proxyStart()
    {
        return "{\"op\":\"front_end\",\"key\":\"PK\"},{\"op\":\"setup\",\"key\":\"SK\"},"
               "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"}";
    }
    std::vector<std::string> launchArgs(const LxpmPeer &cm)
    {
        return {"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"};
    }
    // The "served" lines of a stateful server's log, each as "cat,code fields".
    static std::vector<std::string> served(const LxpmPeer &cm)
    {
        std::vector<std::string> out;
        for (const std::string &l : cm.lines("\"event\": \"served\"")) {
            size_t c = l.find("\"cat\": "), k = l.find("\"code\": "), f = l.find("\"fields\": "), s = l.find(", \"status\"");
            if (c == std::string::npos || k == std::string::npos || f == std::string::npos || s == std::string::npos)
                continue;
            out.push_back(std::to_string(atoi(l.c_str() + c + 7)) + "," + std::to_string(atoi(l.c_str() + k + 8)) + " " +
                          l.substr(f + 10, s - f - 10));
        }
        return out;
    }
    static size_t count(const std::vector<std::string> &lines, const std::string &prefix)
    {
        size_t n = 0;
        for (const std::string &l : lines)
            n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    // Waits until the peer's log holds the text.
    static bool logged(const LxpmPeer &p, const std::string &text, int timeoutMs = 30000)
    {
        for (int i = 0; i < timeoutMs / 100; i++) {
            if (!p.lines(text).empty())
                return true;
            usleep(100 * 1000);
        }
        return false;
    }
    // The message box whose text holds the words; its window.
    unsigned long box(const std::string &words, int timeoutMs = 20000)
    {
        unsigned long found = 0;
        hook_.wait_for(
            [&](const HookSnapshot &s) {
                for (const HookWidget &w : s.widgets)
                    if (w.name == "lblMessage" && w.visible && w.text.find(words) != std::string::npos)
                        return (found = w.window) != 0;
                return false;
            },
            nullptr, timeoutMs);
        return found;
    }
    // The widget of that name in the window, as the hook shows it now.
    bool widget(unsigned long window, const std::string &name, HookWidget *out)
    {
        HookSnapshot s = hook_.read();
        const HookWidget *w = s.widget(name, window);
        if (w)
            *out = *w;
        return w != nullptr;
    }
    // Clicks the button until its window is gone (a loaded machine may lose a click; a slow
    // close is not taken for one, lest the next window get the click); a second try goes by
    // the button's mnemonic when one is given.
    bool closeWith(unsigned long window, const std::string &name, const std::string &mnemonic = "")
    {
        for (int i = 0; i < 4; i++) {
            // The button once the window manager has placed its box (a click before lands
            // beside it); the box can be reported before its buttons are.
            HookWidget b;
            if (!hook_.wait_placed(window, name, &b, 10000))
                return i > 0 && gone(window, 0);
            if (i % 2 && !mnemonic.empty())
                harness::key_in(window, mnemonic);
            else
                harness::click_widget(b);
            if (gone(window, 15000))
                return true;
        }
        return false;
    }
    // The window is gone, or the program with it (the hook then shows its last state).
    bool gone(unsigned long window, int timeoutMs = 10000)
    {
        return hook_.wait_for(
            [&](const HookSnapshot &s) {
                if (!running())
                    return true;
                for (const auto &w : s.windows)
                    if (w.id == window)
                        return false;
                return true;
            },
            nullptr, timeoutMs);
    }
    // Keys into the window until it is gone.
    bool closeByKey(unsigned long window, const std::string &keys)
    {
        for (int i = 0; i < 4; i++) {
            harness::key_in(window, keys);
            if (gone(window, 15000))
                return true;
        }
        return false;
    }
    bool doubleClick(const HookWidget &w)
    {
        return harness::xdo({"windowactivate", "--sync", std::to_string(w.window)}) == 0 &&
               harness::xdo({"mousemove", "--sync", std::to_string(w.x + w.w / 2), std::to_string(w.y + w.h / 2)}) == 0 &&
               harness::xdo({"click", "--repeat", "2", "--delay", "60", "1"}) == 0;
    }
    std::string browsed() { return harness::read_file(bin_.file("browsed")); }

    harness::GuiHook hook_;  // before the program starts: it inherits the hook's file
    harness::TempDir home_, tmp_, io_, peers_, inst_, bin_;
    std::string binary_, err_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

}  // namespace

// TokenNotify 4 marks the title as shared; the join question's Yes sends the allow-share
// request; a closing proxy message (248) holds the proxy's Quit until it is closed, and the
// run then ends with 0 without the connection window.
TEST_F(SessionWindowE2E, SharedTitleJoinAndTheClosingMessage)
{
    std::string go1 = io_.file("go1"), go2 = io_.file("go2"), go3 = io_.file("go3");
    LxpmPeer proxy(peers_, "proxy",
                   proxyStart() + "," + pause("shown", go1) + "," + send(68, std::string(1, 4)) + "," +
                       pause("shared", go2) + "," + send(110, le16(5) + "carol" + "req-1") + "," +
                       pause("asked", go3) + "," +
                       send(47, std::string(1, 0) + std::string(1, (char)248) + "Bye <i>now</i>") + "," + send(50) +
                       ",{\"op\":\"expect_close\",\"timeout\":60}",
                   "127.0.0.3", 0, "session-proxy", true);
    LxpmPeer pm(peers_, "pm", pmLaunch(proxy.port(), proxy.told()), "127.0.0.3", 0, "conn-server", true);
    LxpmPeer cm(peers_, "cm",
                cmLaunch(pm.address(), pm.told()) + "," + step_expect(20, 39, "[\"string\",\"byte\"]", "[\"req-1\",1]") + "," +
                    step_reply(20, 39, 1) + ",{\"op\":\"expect_close\",\"timeout\":60}",
                "127.0.0.2");
    start(launchArgs(cm));
    ASSERT_TRUE(logged(proxy, "\"mark\": \"shown\"")) << proxy.log() << pm.log() << cm.log();
    HookWidget main;
    ASSERT_TRUE(hook_.wait_widget("MainWnd", &main, "", 20000));
    std::string plain = harness::xprop(main.window, "WM_NAME");
    size_t q = plain.find('"');
    ASSERT_NE(q, std::string::npos) << plain;
    std::string title = plain.substr(q + 1, plain.rfind('"') - q - 1);
    EXPECT_FALSE(title.empty());
    harness::write_file(go1, "go");
    ASSERT_TRUE(logged(proxy, "\"mark\": \"shared\""));
    std::string shared;
    for (int i = 0; i < 200; i++) {
        shared = harness::xprop(main.window, "WM_NAME");
        if (shared.find("[Shared Session]") != std::string::npos)
            break;
        usleep(100 * 1000);
    }
    EXPECT_NE(shared.find("\" [Shared Session]  " + title + "\""), std::string::npos) << shared;
    harness::write_file(go2, "go");
    // The join question: Yes allows carol's request.
    unsigned long join = box("The user \"carol\" has requested permission to join this session.");
    ASSERT_NE(join, 0u);
    EXPECT_TRUE(closeWith(join, "btnFirst", "alt+y"));
    EXPECT_TRUE(logged(cm, "\"code\": 39"));
    // The closing message only once the question is answered: a box that came first would hold it.
    harness::write_file(go3, "go");
    // The closing message: the quit waits behind it.
    unsigned long bye = box("Bye <i>now</i>");
    ASSERT_NE(bye, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(running()) << "the quit did not wait for the box";
    EXPECT_TRUE(closeWith(bye, "btnFirst", "alt+o"));
    EXPECT_EQ(finish(), 0) << err_;
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    EXPECT_EQ(proxy.finish(), 1) << proxy.error() << proxy.log();
    pm.finish();
    EXPECT_EQ(hook_.read().widget("ConnectionDlg"), nullptr);
}

// A refused device negotiation ends the main window with 6: the connection window follows,
// and closing it ends the run.
TEST_F(SessionWindowE2E, RefusedNegotiationThenTheConnectionWindow)
{
    LxpmPeer proxy(peers_, "proxy",
                   "{\"op\":\"front_end\",\"key\":\"PK\"},{\"op\":\"setup\",\"key\":\"SK\"},"
                   "{\"op\":\"negotiate\",\"first\":\"refuse\"},{\"op\":\"expect_close\",\"timeout\":60}",
                   "127.0.0.3", 0, "session-proxy", true);
    LxpmPeer pm(peers_, "pm", pmLaunch(proxy.port(), proxy.told()), "127.0.0.3", 0, "conn-server", true);
    LxpmPeer cm(peers_, "cm", cmLaunch(pm.address(), pm.told()), "127.0.0.2");
    start(launchArgs(cm));
    HookWidget conn;
    ASSERT_TRUE(hook_.wait_widget("ConnectionDlg", &conn, "", 40000)) << proxy.log();
    EXPECT_EQ(hook_.read().widget("MainWnd"), nullptr);
    EXPECT_TRUE(running());
    EXPECT_TRUE(closeByKey(conn.window, "alt+F4"));
    EXPECT_EQ(finish(), 0) << err_;
    EXPECT_EQ(proxy.finish(), 1) << proxy.error() << proxy.log();
}

namespace {

// A stateful connection server: the scripted login, then count requests answered from the
// state.
std::string stateful(const std::string &login, int count, const std::string &state)
{
    return login + ",{\"op\":\"serve\",\"count\":" + std::to_string(count) + ",\"timeout\":60,\"state\":" + state +
           "},{\"op\":\"expect_close\",\"timeout\":60}";
}

}  // namespace

// A launch that finds suspended sessions opens their list with the server's rows: hostile
// fields shown plain and bounded, F1 opens its help page, Menu and Shift+F10 its context
// menu; a double click on a row that cannot be resumed does nothing; Terminate asks, names
// the empty node by the server's host (sent back as the empty node) and refreshes; a double
// click on a resumable row resumes it (the server refuses: the connection window follows).
TEST_F(SessionWindowE2E, SuspendedListFromTheServer)
{
    const std::string desc = hostile('d'), from = hostile('f'), xdsk = "<b>&amp;\x01" + std::string(3000, 'x') + "\xff";
    const std::string state =
        "{\"files\":{\"alice,p,desk.cfg\":\"[TWEB]\\n\"},\"inject\":{\"24,2\":163},\"sessions\":["
        "{\"display\":3,\"xdsk\":" + json(xdsk) + ",\"node\":\"n1\",\"from\":" + json(from) +
        ",\"state\":\"S\",\"letters\":\"RS\",\"time\":1000000000,\"description\":" + json(desc) + "},"
        "{\"display\":5,\"xdsk\":\";d.cfg\",\"node\":\"\",\"from\":\"ws\",\"state\":\"S\",\"letters\":\"-S\","
        "\"time\":1000000000,\"description\":\"\"}]}";
    // launch (162), the list, the termination, the list again, the resume (refused: 163)
    LxpmPeer cm(peers_, "cm", stateful(login(), 5, state), "127.0.0.2");
    start(launchArgs(cm));
    HookWidget row0, row1;
    ASSERT_TRUE(hook_.wait_widget("ses_listview#1", &row1, "", 30000)) << cm.log();
    unsigned long dlg = row1.window;
    ASSERT_TRUE(widget(dlg, "ses_listview#0", &row0));
    std::vector<std::string> cells = split(row0.text, '\t');
    ASSERT_EQ(cells.size(), 8u) << row0.text;  // the five shown, then the exact texts requests send
    EXPECT_EQ(cells[0], "n1:3");
    EXPECT_EQ(cells[5], "n1:3");
    expectPlainAndBounded(cells[1].substr(cells[1].find('<')), 1023, "Xdeskset File");
    expectPlainAndBounded(cells[3], 1023, "Suspended From");
    expectPlainAndBounded(cells[4], 1023, "Description");
    EXPECT_EQ(split(row1.text, '\t')[0], "127.0.0.2:5") << "an empty node is the server's host";
    // F1 presses Help: the browser gets the list's page.
    EXPECT_TRUE(harness::key_in(dlg, "F1"));
    for (int i = 0; i < 100 && browsed().empty(); i++)
        usleep(100 * 1000);
    EXPECT_EQ(browsed(), inst_.path() + "/help/suspended.html\n");
    // The browser holds 0, 1 and 2 only: not the connection server's socket nor the event log.
    for (int i = 0; i < 100 && harness::read_file(bin_.file("children")).empty(); i++)
        usleep(100 * 1000);
    EXPECT_NE(harness::read_file(bin_.file("children")), "");
    EXPECT_EQ(e2e::fdsBeyondTheStandardThree(bin_.file("children")), "");
    // Menu and Shift+F10 pop the context menu up; Escape takes it down again.
    for (const char *keys : {"Menu", "shift+F10"}) {
        SCOPED_TRACE(keys);
        bool shown = false;
        for (int i = 0; i < 3 && !shown; i++) {
            harness::key_in(dlg, keys);
            shown = hook_.wait_for(
                [&](const HookSnapshot &s) {
                    const HookWidget *m = s.widget("mnuContext", dlg);
                    return m && m->visible;
                },
                nullptr, 3000);
        }
        EXPECT_TRUE(shown);
        harness::xdo({"key", "Escape"});
        EXPECT_TRUE(hook_.wait_for([&](const HookSnapshot &s) {
            const HookWidget *m = s.widget("mnuContext", dlg);
            return m && !m->visible;
        }));
    }
    ASSERT_TRUE(widget(dlg, "ses_listview#1", &row1));
    // The session that cannot be resumed: a double click selects it and does nothing more.
    EXPECT_TRUE(doubleClick(row1));
    EXPECT_TRUE(hook_.wait_for([&](const HookSnapshot &s) {
        const HookWidget *r = s.widget("ses_listview#1", dlg);
        const HookWidget *b = s.widget("btnResume", dlg);
        return r && r->active && b && !b->sensitive;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_FALSE(gone(dlg, 100));
    EXPECT_EQ(count(served(cm), "24,2"), 0u);
    // Terminate it: asked, sent with the server's host, the list refreshed.
    HookWidget term;
    ASSERT_TRUE(widget(dlg, "btnTerminate", &term));
    EXPECT_TRUE(harness::click_widget(term));
    unsigned long ask = box("Are you sure you want to terminate the selected session(s)?");
    ASSERT_NE(ask, 0u);
    EXPECT_TRUE(closeWith(ask, "btnFirst", "alt+y"));
    EXPECT_TRUE(hook_.wait_gone("ses_listview#1"));
    ASSERT_TRUE(widget(dlg, "ses_listview#0", &row0));
    // The resumable one: a double click resumes it; the server refuses, its text is shown, and
    // the connection window follows.
    EXPECT_TRUE(doubleClick(row0));
    unsigned long refused = box("The session you are trying to resume is not suspended.");
    ASSERT_NE(refused, 0u) << cm.log();
    EXPECT_TRUE(closeWith(refused, "btnFirst", "Return"));
    HookWidget conn;
    ASSERT_TRUE(hook_.wait_widget("ConnectionDlg", &conn, "", 30000)) << cm.log();
    EXPECT_TRUE(closeByKey(conn.window, "alt+F4"));
    EXPECT_EQ(finish(), 0) << err_;
    cm.finish();
    std::vector<std::string> got = served(cm);
    ASSERT_EQ(got.size(), 5u) << cm.log();
    EXPECT_EQ(got[0].substr(0, 4), "24,1");
    EXPECT_EQ(got[1].substr(0, 5), "20,16");
    EXPECT_EQ(got[2], "20,3 [\"\", 5, 0]");  // the server's own host goes as the empty node
    EXPECT_EQ(got[3].substr(0, 5), "20,16");
    EXPECT_EQ(got[4], "24,2 [0, 3, \"n1\"]");
}

// A launch that the server answers with 11 opens the list of running sessions: its rows,
// F1 opens its help page; Escape gives the launch up and the connection window follows.
TEST_F(SessionWindowE2E, ActiveListFromTheServer)
{
    const std::string state =
        "{\"files\":{\"alice,p,desk.cfg\":\"[TWEB]\\n\"},\"inject\":{\"24,1\":11},\"sessions\":["
        "{\"display\":4,\"xdsk\":\"alice;desk.cfg\",\"node\":\"n4\",\"state\":\"R\"},"
        "{\"display\":6,\"xdsk\":\"-;team.cfg\",\"node\":\"\",\"state\":\"R\"}]}";
    LxpmPeer cm(peers_, "cm", stateful(login(), 2, state), "127.0.0.2");
    start(launchArgs(cm));
    HookWidget row0, row1;
    ASSERT_TRUE(hook_.wait_widget("ses_listview#1", &row1, "", 30000)) << cm.log();
    unsigned long dlg = row1.window;
    ASSERT_TRUE(widget(dlg, "ses_listview#0", &row0));
    EXPECT_EQ(row0.text, "n4:4\talice;desk.cfg\tn4:4");  // the exact Display ID last
    EXPECT_EQ(row1.text, "127.0.0.2:6\t-;team.cfg\t127.0.0.2:6");
    EXPECT_TRUE(harness::key_in(dlg, "F1"));
    for (int i = 0; i < 100 && browsed().empty(); i++)
        usleep(100 * 1000);
    EXPECT_EQ(browsed(), inst_.path() + "/help/active.html\n");
    EXPECT_TRUE(closeByKey(dlg, "Escape"));
    HookWidget conn;
    ASSERT_TRUE(hook_.wait_widget("ConnectionDlg", &conn, "", 30000));
    EXPECT_TRUE(closeByKey(conn.window, "alt+F4"));
    EXPECT_EQ(finish(), 0) << err_;
    cm.finish();
    std::vector<std::string> got = served(cm);
    ASSERT_EQ(got.size(), 2u) << cm.log();
    EXPECT_EQ(got[1], "20,64 [\"\", 0]");
}

// Join mode opens the sharable list with the server's rows (a hostile owner shown plain and
// bounded, the permission in words); F1 does nothing there; Escape ends the run with 0.
TEST_F(SessionWindowE2E, SharableListFromTheServer)
{
    const std::string owner = hostile('o');
    const std::string state = "{\"shareable\":[{\"display\":8,\"node\":\"n2\",\"owner\":" + json(owner) +
                              ",\"permission\":\"v\",\"participants\":2},{\"display\":9,\"node\":\"n3\",\"owner\":"
                              "\"bob\",\"permission\":\"p\",\"participants\":1}]}";
    LxpmPeer cm(peers_, "cm", stateful(login(), 1, state), "127.0.0.2");
    std::vector<std::string> args = launchArgs(cm);
    args.push_back("-j");
    start(args);
    HookWidget row0, row1;
    ASSERT_TRUE(hook_.wait_widget("ses_listview#1", &row1, "", 30000)) << cm.log();
    unsigned long dlg = row1.window;
    ASSERT_TRUE(widget(dlg, "ses_listview#0", &row0));
    std::vector<std::string> cells = split(row0.text, '\t');
    ASSERT_EQ(cells.size(), 5u) << row0.text;  // the four shown, then the exact Display ID
    EXPECT_EQ(cells[0], "n2:8");
    expectPlainAndBounded(cells[1], 1023, "Owner");
    EXPECT_EQ(cells[2], "2");
    EXPECT_EQ(cells[3], "View Only");
    EXPECT_EQ(row1.text, "n3:9\tbob\t1\tParticipate\tn3:9");
    EXPECT_TRUE(harness::key_in(dlg, "F1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(browsed(), "");
    EXPECT_TRUE(closeByKey(dlg, "Escape"));
    EXPECT_EQ(finish(), 0) << err_;
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    EXPECT_EQ(count(served(cm), "20,32"), 1u);
}

// Hostile texts from the session proxy: a timed-out host prompt and the fields of a startup
// prompt are shown plain and bounded; Cancel and Escape answer as they should, and the run
// ends with the proxy's Quit.
TEST_F(SessionWindowE2E, HostilePromptTextsFromTheProxy)
{
    std::string command = "start<b>&amp;\x01\xff";
    std::string prompt = std::string(1, 0) + std::string(1, 14) + command + "\r\n" + hostile('p');
    std::string host = hostile('h'), user = hostile('u');
    std::string startup = std::string(1, 3) + std::string("\x03\x03\x00\x00\x00", 5) + le16(host.size()) + host +
                          le16(user.size()) + user;
    std::string message = std::string(1, 2) + std::string(1, (char)254) + hostile('m');
    std::string go = io_.file("go"), cancelled = io_.file("cancelled"), escaped = io_.file("escaped");
    // The startup prompt waits for the reply box's Cancel (which sends nothing): while a newer
    // modal dialog is up, the toolkit gives it the box's keys and drops the box's clicks. The
    // Quit waits for the startup prompt's Escape: no answer (37) may follow it.
    LxpmPeer proxy(peers_, "proxy",
                   proxyStart() + "," + send(47, message) + "," + pause("box", go) + "," + send(47, prompt) + "," +
                       pause("cancelled", cancelled) + "," + send(54, startup) +
                       ",{\"op\":\"expect\",\"code\":36,\"timeout\":60}," + pause("escaped", escaped) +
                       ",{\"op\":\"expect_none\",\"code\":37,\"seconds\":1}," + send(50) +
                       ",{\"op\":\"expect_close\",\"timeout\":60}",
                   "127.0.0.3", 0, "session-proxy", true);
    LxpmPeer pm(peers_, "pm", pmLaunch(proxy.port(), proxy.told()), "127.0.0.3", 0, "conn-server", true);
    LxpmPeer cm(peers_, "cm", cmLaunch(pm.address(), pm.told()) + ",{\"op\":\"expect_close\",\"timeout\":60}", "127.0.0.2");
    start(launchArgs(cm));
    // A proxy message: its box shows the text plain and bounded.
    unsigned long msg = box("<b>&amp;\x01mmm", 40000);
    ASSERT_NE(msg, 0u) << harness::read_file(io_.file("err"));
    HookWidget label;
    ASSERT_TRUE(widget(msg, "lblMessage", &label));
    EXPECT_TRUE(validUtf8(label.text));
    EXPECT_LE(label.text.size(), 4096u + 200u);
    EXPECT_GT(label.text.size(), 1000u);
    EXPECT_TRUE(closeByKey(msg, "Return"));  // its button may sit below the screen
    harness::write_file(go, "go");
    HookWidget reply;
    ASSERT_TRUE(hook_.wait_widget("PromptReplyDlg", &reply, "", 40000)) << harness::read_file(io_.file("err"));
    HookWidget text, cmd;
    ASSERT_TRUE(hook_.wait_widget("txtHostPrompt", &text));
    expectPlainAndBounded(text.text, 4096, "host prompt");
    ASSERT_TRUE(widget(reply.window, "lblCommand", &cmd));
    EXPECT_EQ(cmd.text.substr(0, 13), "start<b>&amp;") << cmd.text;
    EXPECT_TRUE(validUtf8(cmd.text));
    EXPECT_TRUE(closeWith(reply.window, "btnCancel", "alt+c"));
    harness::write_file(cancelled, "go");
    // The startup prompt after it.
    HookWidget dlg, edtHost, edtUser;
    ASSERT_TRUE(hook_.wait_widget("StartupPromptDlg", &dlg, "", 30000)) << harness::read_file(io_.file("err")) << proxy.log().substr(proxy.log().size() > 1500 ? proxy.log().size() - 1500 : 0);
    ASSERT_TRUE(hook_.wait_widget("edtHost", &edtHost));
    ASSERT_TRUE(widget(dlg.window, "edtUser", &edtUser));
    expectPlainAndBounded(edtHost.text, 255 * 4, "host");
    EXPECT_LE(characters(edtHost.text), 255u);
    expectPlainAndBounded(edtUser.text, 255 * 4, "user");
    EXPECT_LE(characters(edtUser.text), 255u);
    EXPECT_TRUE(closeByKey(dlg.window, "Escape"));
    harness::write_file(escaped, "go");
    EXPECT_EQ(finish(), 0) << err_;
    EXPECT_EQ(proxy.finish(), 1) << proxy.error() << proxy.log();
    cm.finish();
    pm.finish();
    // The cancelled prompt kept no host.
    struct stat st;
    EXPECT_NE(stat((home_.path() + "/Tolvar_Vimora_Client/13.80/.recentHosts").c_str(), &st), 0);
}

// The server text editor as the Xdeskset sheet opens it (Security page, Edit beside the host
// ACL file) against the server's user files: the file fetched with CR LF shown as LF, Save
// (Alt+S) sends exactly the edited bytes; Save As onto an existing name gets 162, asks and
// saves again with overwrite set.
TEST_F(SessionWindowE2E, ServerTextEditorFromTheSheet)
{
    const std::string team = "[INPUT]\nKeyboardFile=us.kbf\n\n[SECURITY]\nAccessCtr=file\nAccessFile=hosts.txt\n\n";
    // The sheet lists the user's files under the empty owner; the editor names them by the
    // user (the store holds both).
    const std::string state = "{\"files\":{\",p,team.cfg\":" + json(team) +
                              ",\",c,us.kbf\":\"k\",\",c,hosts.txt\":\"\",\"alice,c,hosts.txt\":\"h1\\r\\nh2\\r\\n\","
                              "\"alice,c,old.txt\":\"o\"}}";
    LxpmPeer cm(peers_, "cm",
                login() + ",{\"op\":\"serve\",\"count\":12,\"timeout\":60,\"state\":" + state +
                    "},{\"op\":\"expect_close\",\"timeout\":60},{\"op\":\"log_files\"}",
                "127.0.0.2");
    start({"--configopts", "-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "team.cfg"});
    HookWidget w;
    ASSERT_TRUE(hook_.wait_widget("alnInput/chkWheel", &w, "", 30000)) << cm.log();
    unsigned long sheet = w.window;
    // Two pages on: Security.
    HookWidget edit;
    ASSERT_TRUE(harness::show_page(hook_, sheet, "alnSecurity/btnACL", &edit)) << cm.log();
    ASSERT_TRUE(hook_.wait_for([&](const HookSnapshot &s) {
        const HookWidget *b = s.widget("alnSecurity/btnACL", sheet);
        return b && b->visible && b->sensitive && (edit = *b).w > 0;
    })) << cm.log();
    auto openEditor = [&](HookWidget *dlg) {
        for (int i = 0; i < 3; i++) {
            harness::click_widget(edit);
            if (hook_.wait_widget("FileEditorDlg", dlg, "", 5000))
                return true;
        }
        return false;
    };
    auto title = [&](unsigned long id) {
        for (const auto &x : hook_.read().windows)
            if (x.id == id)
                return x.title;
        return std::string();
    };
    // Save: the edited bytes.
    HookWidget dlg, txt;
    ASSERT_TRUE(openEditor(&dlg)) << cm.log();
    ASSERT_TRUE(hook_.wait_widget("txtEditor", &txt));
    EXPECT_EQ(txt.text, "h1\nh2\n");
    EXPECT_EQ(title(dlg.window), "Text File Editor - hosts.txt");
    EXPECT_TRUE(harness::click_widget(txt));
    EXPECT_TRUE(harness::key_in(dlg.window, "ctrl+End"));
    EXPECT_TRUE(harness::type_in(dlg.window, "h3"));
    EXPECT_TRUE(hook_.wait_for([&](const HookSnapshot &s) {
        const HookWidget *t = s.widget("txtEditor", dlg.window);
        return t && t->text == "h1\nh2\nh3";
    }));
    EXPECT_TRUE(closeByKey(dlg.window, "alt+s"));
    // Save As onto old.txt: refused as existing, asked, saved with overwrite.
    ASSERT_TRUE(openEditor(&dlg));
    EXPECT_TRUE(harness::key_in(dlg.window, "alt+a"));
    HookWidget name;
    ASSERT_TRUE(hook_.wait_widget("edtFilename", &name));
    EXPECT_TRUE(harness::key_in(name.window, "ctrl+a"));
    EXPECT_TRUE(harness::type_in(name.window, "old.txt"));
    EXPECT_TRUE(closeWith(name.window, "btnSave", "alt+s"));
    unsigned long ask = box("already exists");
    ASSERT_NE(ask, 0u) << cm.log();
    EXPECT_TRUE(closeWith(ask, "btnFirst", "alt+y"));
    EXPECT_TRUE(gone(dlg.window));
    HookWidget cancel;
    ASSERT_TRUE(widget(sheet, "btnCancel", &cancel));
    for (int i = 0; i < 3 && running(); i++) {
        harness::click_widget(cancel);
        gone(sheet, 3000);
    }
    EXPECT_EQ(finish(), 0) << err_;
    cm.finish();
    std::vector<std::string> got = served(cm);
    std::vector<std::string> saves;
    for (const std::string &l : got)
        if (l.compare(0, 4, "25,7") == 0 || l.compare(0, 4, "25,8") == 0)
            saves.push_back(l);
    EXPECT_EQ(saves, (std::vector<std::string>{
                         "25,7 [\"alice,c,hosts.txt,,\"]",
                         "25,8 [1, \"alice,c,hosts.txt,,\", \"h1\\nh2\\nh3\"]",
                         "25,7 [\"alice,c,hosts.txt,,\"]",
                         "25,8 [0, \"alice,c,old.txt,,\", \"h1\\nh2\\nh3\"]",
                         "25,8 [1, \"alice,c,old.txt,,\", \"h1\\nh2\\nh3\"]",
                     }))
        << cm.log();
    std::vector<std::string> files = cm.lines("\"event\": \"files\"");
    ASSERT_EQ(files.size(), 1u) << cm.log();
    EXPECT_NE(files[0].find("\"alice,c,hosts.txt\": \"h1\\nh2\\nh3\""), std::string::npos) << files[0];
    EXPECT_NE(files[0].find("\"alice,c,old.txt\": \"h1\\nh2\\nh3\""), std::string::npos) << files[0];
}

namespace {

// One trigger of the Xrunspec windows in a running session, and what it leaves.
struct ToolsRow {
    const char *name;
    const char *inject;   // the connection server's statuses for the row (its state's "inject")
    const char *tools;    // the Tools item that opens the row's window ("" for the open manager)
    const char *file;     // the manager's row selected first ("" for none)
    const char *command;  // the manager's button clicked, "Return" for Enter in the list ("" for none)
    const char *box;      // the text shown ("" for none)
    bool manager;         // the manager open after the row
    // the requests of the row at the connection server and at the proxy manager, each as
    // "cat,code status fields" up to its end or to the start the row gives
    std::vector<std::string> cm, pm;
};

// The served lines of a stateful server's log, each as "cat,code status fields".
std::vector<std::string> servedWithStatus(const LxpmPeer &p)
{
    std::vector<std::string> out;
    for (const std::string &l : p.lines("\"event\": \"served\"")) {
        size_t c = l.find("\"cat\": "), k = l.find("\"code\": "), f = l.find("\"fields\": "), s = l.find(", \"status\": ");
        if (c == std::string::npos || k == std::string::npos || f == std::string::npos || s == std::string::npos)
            continue;
        out.push_back(std::to_string(atoi(l.c_str() + c + 7)) + "," + std::to_string(atoi(l.c_str() + k + 8)) + " " +
                      std::to_string(atoi(l.c_str() + s + 12)) + " " + l.substr(f + 10, s - f - 10));
    }
    return out;
}

// The lines from the first one on, each checked against the wanted start; "" when they match.
std::string startsAs(const std::vector<std::string> &got, size_t first, const std::vector<std::string> &want)
{
    std::string diff;
    for (size_t i = 0; i < std::max(want.size(), got.size() - std::min(first, got.size())); i++) {
        std::string g = first + i < got.size() ? got[first + i] : "<none>";
        std::string w = i < want.size() ? want[i] : "<none>";
        if (g.compare(0, w.size(), w) != 0)
            diff += "got  " + g.substr(0, 160) + "\nwant " + w + "\n";
    }
    return diff;
}

}  // namespace

// The Xrunspec windows of the Tools menu in a running session, row after row in one session
// against the servers' user files: a refused listing, a file that has gone, a refused
// placeholder, a run and a refused run. Each row shows its text (or none), leaves the manager
// open or not as it should, and the session goes on: the program runs, its main window shows,
// the session proxy's ping is answered, the next row's requests are served. The proxy's Quit
// then ends the run with 0.
TEST_F(SessionWindowE2E, XrunspecToolsLeaveTheSessionRunning)
{
    const std::string lost = "Connection to the server has been lost.";
    const std::string noPerm = "You do not have permissions required to perform this operation.";
    const std::string list = "25,1 1 [\",s,*.xr\", 0]";
    const std::vector<ToolsRow> rows = {
        {"first listing refused", "{\"25,1\":131}", "itmXrunspec", "", "", lost.c_str(), false,
         {"25,1 131 [\",s,*.xr\", 0]"}, {}},
        {"Modify on a file that has gone", "{\"25,5\":130}", "itmXrunspec", "gone.xr", "btnModify",
         "The file does not exist on the server.", true,
         {list, "25,5 130 [\",s,gone.xr,,\", [\"Xrunspec\"]]"}, {}},
        {"New with the placeholder refused", "{\"25,8\":131}", "", "", "btnNew", noPerm.c_str(), true,
         {"25,8 131 [0, \"alice,s,New Xrunspec File.xr,,\", \"[Xrunspec]\\n"}, {}},
        {"Enter runs the row", "{}", "", "apps.xr", "Return", "", true, {}, {"20,65 1 [0, \"\", \"alice,s,apps.xr,,\""}},
        {"R_un refused", "{}", "", "gone.xr", "btnSelect", "The specified Xrunspec file does not exist on the server.",
         true, {}, {"20,65 130 [0, \"\", \"alice,s,gone.xr,,\""}},
        {"New X Application with the placeholder refused", "{\"25,8\":131}", "itmNewXApp", "", "", noPerm.c_str(), false,
         {"25,8 131 [0, \"alice,s,New Xrunspec File.xr,,\", \"[Xrunspec]\\n"}, {}},
    };
    // The session proxy: a pause before each row and after the last; each pause ended by the
    // test is followed by a ping that must be answered; the Quit after the last.
    std::vector<std::string> go;
    std::string steps = proxyStart();
    for (size_t i = 0; i <= rows.size(); i++) {
        go.push_back(io_.file("go" + std::to_string(i)));
        steps += ",{\"op\":\"pause\",\"mark\":\"row" + std::to_string(i) + "\",\"file\":\"" + go[i] + "\",\"timeout\":120}";
        if (i < rows.size())
            steps += "," + send(39) + ",{\"op\":\"expect\",\"code\":6,\"timeout\":20}";
    }
    steps += "," + send(50) + ",{\"op\":\"expect_close\",\"timeout\":60}";
    LxpmPeer proxy(peers_, "proxy", steps, "127.0.0.3", 0, "session-proxy", true);
    const std::string pairs = "[[\"SessionKey\",\"SK\"],[\"ConnectionTimeout\",\"600\"],[\"MultipleWindowMode\",\"0\"]]";
    LxpmPeer pm(peers_, "pm",
                step_handshake() +
                    ",{\"op\":\"serve\",\"until_close\":true,\"timeout\":120,\"state\":{\"login\":\"alice\","
                    "\"files\":{\",s,apps.xr\":\"[Xrunspec]\\nHost=h1\\n\"},\"proxy\":{\"port\":" +
                    std::to_string(proxy.port()) + ",\"key\":\"PK\",\"pairs\":" + pairs + ",\"told\":\"" + proxy.told() +
                    "\"}}}",
                "127.0.0.3", 0, "conn-server", true);
    // The connection server's statuses change row by row through its control directory.
    harness::TempDir control;
    LxpmPeer cm(peers_, "cm",
                e2e::login(e2e::auth_reply(1, 12)) + ",{\"op\":\"serve\",\"until_close\":true,\"timeout\":120,\"control\":\"" +
                    control.path() +
                    "\",\"state\":{\"login\":\"alice\",\"files\":{\",p,desk.cfg\":\"[TWEB]\\n\","
                    "\",s,apps.xr\":\"[Xrunspec]\\nHost=h1\\n\",\",s,gone.xr\":\"[Xrunspec]\\nHost=h2\\n\"},\"pm\":\"" +
                    pm.address() + "\",\"pm_told\":\"" + pm.told() + "\"}}",
                "127.0.0.2");
    start(launchArgs(cm));
    ASSERT_TRUE(logged(proxy, "\"mark\": \"row0\"", 60000))
        << proxy.log() << pm.log() << cm.log() << harness::read_file(io_.file("err"));
    HookWidget main;
    ASSERT_TRUE(hook_.wait_widget("MainWnd", &main, "", 20000));
    // Tools > the item, by the pointer (a loaded machine may lose the click that opens the
    // menu); the item shows while its menu is open.
    auto tools = [&](const std::string &name) {
        auto itemShown = [&](const HookSnapshot &s) {
            const HookWidget *w = s.widget(name);
            return w && w->visible;
        };
        for (int i = 0; i < 4; i++) {
            HookWidget bar, item;
            if (!hook_.wait_widget("mniTools", &bar, "", 10000) || !harness::click_widget(bar))
                continue;
            if (hook_.wait_widget(name, &item, "", 4000) && item.sensitive &&
                harness::xdo({"mousemove", "--sync", std::to_string(item.x + item.w / 2),
                              std::to_string(item.y + item.h / 2)}) == 0) {
                usleep(300 * 1000);
                harness::xdo({"mousedown", "1"});
                usleep(100 * 1000);
                harness::xdo({"mouseup", "1"});
                if (hook_.wait_for([&](const HookSnapshot &s) { return !itemShown(s); }, nullptr, 4000))
                    return true;
            }
            if (itemShown(hook_.read()))
                harness::xdo({"key", "Escape"});
        }
        return false;
    };
    auto managerShown = [&](HookWidget *list) {
        HookSnapshot s = hook_.read();
        const HookWidget *w = s.widget("lstXfiles");
        if (w && w->visible && list)
            *list = *w;
        return w && w->visible;
    };
    for (size_t i = 0; i < rows.size(); i++) {
        const ToolsRow &row = rows[i];
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(harness::write_file(control.file("next"), std::string("{\"inject\":") + row.inject + "}"));
        ASSERT_EQ(rename(control.file("next").c_str(), control.file("ctl-" + std::to_string(i) + ".json").c_str()), 0);
        size_t cmBefore = servedWithStatus(cm).size(), pmBefore = servedWithStatus(pm).size();
        HookWidget list;
        if (*row.tools) {
            if (managerShown(&list)) {
                ASSERT_TRUE(closeByKey(list.window, "Escape"));
            }
            ASSERT_TRUE(tools(row.tools)) << cm.log();
        }
        if (*row.file || *row.command) {
            ASSERT_TRUE(hook_.wait_widget("lstXfiles", &list, "", 20000)) << cm.log();
        }
        if (*row.file) {
            // A click on another row selects it (one on the cursor row would start a rename).
            bool selected = false;
            for (int k = 0; k < 3 && !selected; k++) {
                HookSnapshot s = hook_.read();
                const HookWidget *r = nullptr;
                for (const HookWidget &w : s.widgets)
                    if (w.window == list.window && w.name.rfind("lstXfiles#", 0) == 0 &&
                        split(w.text, '\t')[0] == row.file)
                        r = &w;
                ASSERT_NE(r, nullptr) << "no row " << row.file;
                if ((selected = r->active))
                    break;
                harness::click_widget(*r);
                std::string rowName = r->name;
                selected = hook_.wait_for([&](const HookSnapshot &t) {
                    const HookWidget *x = t.widget(rowName, list.window);
                    return x && x->active;
                });
            }
            ASSERT_TRUE(selected) << row.file;
        }
        if (std::string(row.command) == "Return") {
            EXPECT_TRUE(harness::key_in(list.window, "Return"));
        } else if (*row.command) {
            HookWidget b;
            ASSERT_TRUE(hook_.wait_placed(list.window, row.command, &b));
            ASSERT_TRUE(b.sensitive) << row.command;
            EXPECT_TRUE(harness::click_widget(b));
        }
        if (*row.box) {
            unsigned long b = box(row.box);
            ASSERT_NE(b, 0u) << cm.log() << pm.log();
            EXPECT_TRUE(closeWith(b, "btnOK", "Return"));
        } else {
            for (int k = 0; k < 200 && servedWithStatus(pm).size() < pmBefore + row.pm.size(); k++)
                usleep(100 * 1000);
        }
        // The session goes on: its link open, the engine answering the proxy's ping.
        ASSERT_TRUE(harness::write_file(go[i], "go"));
        ASSERT_TRUE(logged(proxy, "\"mark\": \"row" + std::to_string(i + 1) + "\"", 30000)) << proxy.log();
        EXPECT_TRUE(running());
        HookSnapshot s = hook_.read();
        const HookWidget *m = s.widget("MainWnd");
        EXPECT_TRUE(m && m->visible);
        EXPECT_EQ(managerShown(nullptr), row.manager);
        const HookWidget *left = s.widget("lblMessage");
        EXPECT_FALSE(left && left->visible) << left->text;
        EXPECT_EQ(startsAs(servedWithStatus(cm), cmBefore, row.cm), "") << cm.log();
        EXPECT_EQ(startsAs(servedWithStatus(pm), pmBefore, row.pm), "") << pm.log();
    }
    ASSERT_TRUE(harness::write_file(go.back(), "go"));
    EXPECT_EQ(finish(), 0) << err_;
    EXPECT_EQ(proxy.finish(), 1) << proxy.error() << proxy.log();
    EXPECT_EQ(pm.finish(), 1) << pm.error() << pm.log();
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
}

namespace {

// A client of its own on the test's display: whether it can grab the pointer or the keyboard
// now (the grab is let go at once), whether a key is down, whether a window is viewable.
struct Probe {
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    ~Probe() { xcb_disconnect(c); }
    xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
    int grab(bool keyboard)
    {
        int status = -1;
        if (keyboard) {
            xcb_grab_keyboard_reply_t *r = xcb_grab_keyboard_reply(
                c, xcb_grab_keyboard(c, 0, root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
            status = r ? r->status : -1;
            free(r);
            xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        } else {
            xcb_grab_pointer_reply_t *r = xcb_grab_pointer_reply(
                c, xcb_grab_pointer(c, 0, root(), 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                    XCB_CURRENT_TIME),
                nullptr);
            status = r ? r->status : -1;
            free(r);
            xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
        }
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        return status;
    }
    // The window that has the input focus now.
    uint32_t focus()
    {
        xcb_get_input_focus_reply_t *r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        uint32_t w = r ? r->focus : 0;
        free(r);
        return w;
    }
    bool keyDown()
    {
        xcb_query_keymap_reply_t *r = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
        bool down = false;
        for (int i = 0; r && i < 32; i++)
            down = down || r->keys[i];
        free(r);
        return down;
    }
    // The width and height of the top-level window (a child of the root) holding the window.
    bool topSize(uint32_t leanxId, int *w, int *h)
    {
        uint32_t win = harness::find_leanx_window(c, leanxId);
        for (int i = 0; win && i < 16; i++) {
            xcb_query_tree_reply_t *t = xcb_query_tree_reply(c, xcb_query_tree(c, win), nullptr);
            uint32_t parent = t ? t->parent : 0, top = t ? t->root : 0;
            free(t);
            if (!parent)
                return false;
            if (parent == top) {
                xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, win), nullptr);
                if (g) {
                    *w = g->width;
                    *h = g->height;
                }
                free(g);
                return g != nullptr;
            }
            win = parent;
        }
        return false;
    }
    bool viewable(uint32_t leanxId)
    {
        uint32_t w = harness::find_leanx_window(c, leanxId);
        xcb_get_window_attributes_reply_t *a =
            w ? xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr) : nullptr;
        bool v = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
        return v;
    }
};

bool within(int ms, const std::function<bool()> &cond)
{
    for (int i = 0; i < ms / 50; i++) {
        if (cond())
            return true;
        usleep(50 * 1000);
    }
    return cond();
}

}  // namespace

// The session link is lost while the session holds the pointer (its own grab, or a button
// held in its window) or a key is down in its window: once the lost-connection box shows,
// another client can grab the pointer and the keyboard, a click reaches the box, and no key
// is left down once it is let go. Multiple windows (native), where the session may grab.
TEST_F(SessionWindowE2E, LostLinkLeavesTheDesktopFree)
{
    const uint32_t C = 1u << 21;
    const uint32_t win = C | 8;
    struct Row {
        const char *name;
        bool grab;            // the session grabs the pointer (ManipulateWindow 3)
        const char *hold[2];  // xdotool's press before the cut, and its release once the box shows
        const char *windows;  // the launch's window settings
    };
    const std::string fullScreen = "[\"MultipleWindowMode\",\"0\"],[\"FullScreen\",\"1\"]";
    const Row rows[] = {
        {"the session's pointer grab", true, {nullptr, nullptr}, kNativeWindows},
        {"a key held in the session's window", false, {"keydown", "keyup"}, kNativeWindows},
        {"full screen", false, {nullptr, nullptr}, fullScreen.c_str()},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string mapped = io_.file(std::string("mapped-") + row.name), held = io_.file(std::string("held-") + row.name);
        std::string steps =
            proxyStart() +
            ",{\"op\":\"request\",\"name\":\"CreateDrawable\",\"fields\":{\"id\":1,\"width\":1024,\"height\":768}},"
            "{\"op\":\"request\",\"name\":\"CreateSubwindow\",\"fields\":{\"window\":" + std::to_string(win) +
            ",\"parent\":1,\"x\":300,\"y\":200,\"width\":240,\"height\":160}},"
            "{\"op\":\"request\",\"name\":\"MapWindow\",\"fields\":{\"window\":" + std::to_string(win) + "}}," +
            pause("mapping", mapped);
        if (row.grab)
            steps += ",{\"op\":\"request\",\"name\":\"ManipulateWindow\",\"fields\":{\"code\":3,\"window\":" +
                     std::to_string(win) + "}}";
        steps += "," + pause("holding", held) + ",{\"op\":\"close\"}";
        LxpmPeer proxy(peers_, "proxy", steps, "127.0.0.3", 0, "session-proxy", true);
        LxpmPeer pm(peers_, "pm", pmLaunch(proxy.port(), proxy.told(), row.windows), "127.0.0.3", 0, "conn-server", true);
        LxpmPeer cm(peers_, "cm", cmLaunch(pm.address(), pm.told()), "127.0.0.2");
        start(launchArgs(cm));
        ASSERT_TRUE(logged(proxy, "\"mark\": \"mapping\"", 60000)) << proxy.log() << harness::read_file(io_.file("err"));
        Probe probe;
        ASSERT_FALSE(xcb_connection_has_error(probe.c));
        ASSERT_TRUE(within(20000, [&] { return probe.viewable(win); }))
            << "the session's window is not shown" << proxy.log() << harness::read_file(io_.file("err"));
        harness::write_file(mapped, "go");
        ASSERT_TRUE(logged(proxy, "\"mark\": \"holding\""));
        if (row.hold[0]) {
            ASSERT_EQ(harness::xdo({"mousemove", "--sync", "420", "280"}), 0);
            ASSERT_EQ(harness::xdo({row.hold[0], std::string(row.hold[0]) == "keydown" ? "a" : "1"}), 0);
        }
        // The session holds the pointer (or the key is down) before its link goes.
        if (row.grab) {
            ASSERT_TRUE(within(10000, [&] { return probe.grab(false) == XCB_GRAB_STATUS_ALREADY_GRABBED; }));
        } else if (row.hold[0]) {
            ASSERT_TRUE(probe.keyDown());
        }
        int tw = 0, th = 0;
        if (row.windows == fullScreen.c_str()) {
            ASSERT_TRUE(within(10000, [&] { return probe.topSize(win, &tw, &th) && tw == 1024 && th == 768; }))
                << "not full screen: " << tw << "x" << th;
        }
        harness::write_file(held, "go");
        unsigned long lost = box("Connection to the server has been lost.", 30000);
        ASSERT_NE(lost, 0u) << proxy.log() << harness::read_file(io_.file("err"));
        EXPECT_TRUE(within(5000, [&] { return probe.grab(false) == XCB_GRAB_STATUS_SUCCESS; }))
            << "another client cannot grab the pointer";
        EXPECT_EQ(probe.grab(true), XCB_GRAB_STATUS_SUCCESS) << "another client cannot grab the keyboard";
        if (row.hold[1]) {
            EXPECT_EQ(harness::xdo({row.hold[1], std::string(row.hold[1]) == "keyup" ? "a" : "1"}), 0);
        }
        EXPECT_TRUE(within(5000, [&] { return !probe.keyDown(); })) << "a key is left down";
        // One click by the pointer (a second one only after 15 s without the close): no key.
        bool closed = false;
        std::string seen;
        for (int i = 0; i < 2 && !closed; i++) {
            HookWidget ok;
            if (!hook_.wait_placed(lost, "btnOK", &ok, 10000)) {
                for (const HookWidget &w : hook_.read().widgets)
                    if (w.window == lost)
                        seen += w.name + " ";
                break;
            }
            seen += "click at " + std::to_string(ok.x) + "," + std::to_string(ok.y) + " ";
            harness::click_widget(ok);
            closed = gone(lost, 15000);
        }
        EXPECT_TRUE(closed) << "a click does not reach the box: " << seen;
        kill(pid_, SIGKILL);
        finish(10);
        proxy.finish();
        pm.finish();
        cm.finish();
    }
}

namespace {

double monotonicSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

// A local selection of 1.5 MB goes up as the pointer enters the session window, over an
// upstream link of 256 kbit/s (the proxy reads 32,000 bytes a second through a 16 KiB
// buffer). Keys pressed meanwhile reach the proxy behind no more than 64 KiB of the paste:
// about 2 s at that rate, the proxy's buffer and slack make the bound. The paste then
// arrives whole (the link set free, so the run stays short).
TEST_F(SessionWindowE2E, KeysGoAheadOfALargePaste)
{
    std::string text;
    for (int i = 0; text.size() < 1500000; i++)
        text += "line " + std::to_string(i) + " of the local selection\n";
    std::string clip = io_.file("clip.txt"), sum;
    ASSERT_TRUE(harness::write_file(clip, text));
    ASSERT_TRUE(harness::write_file(io_.file("pasted"), text + std::string(1, '\0')));
    ASSERT_EQ(harness::run_command({"sha256sum", io_.file("pasted")}, &sum), 0);
    harness::SpawnOptions so;
    so.own_group = true;
    pid_t xclip = harness::spawn_process({"timeout", "300", "xclip", "-quiet", "-selection", "primary", "-i", clip}, so);
    ASSERT_GT(xclip, 0);
    std::string slow = io_.file("slow");
    LxpmPeer proxy(peers_, "proxy",
                   "{\"op\":\"read_rate\",\"rate\":0,\"rcvbuf\":16384}," + proxyStart() +
                       ",{\"op\":\"request\",\"name\":\"CreateDrawable\",\"fields\":{\"id\":1,\"width\":640,\"height\":480}},"
                       "{\"op\":\"request\",\"name\":\"CreateSubwindow\",\"fields\":{\"window\":" +
                       std::to_string((1u << 21) | 8) +
                       ",\"parent\":1,\"x\":300,\"y\":200,\"width\":240,\"height\":160}},"
                       "{\"op\":\"request\",\"name\":\"MapWindow\",\"fields\":{\"window\":" +
                       std::to_string((1u << 21) | 8) + "}},"
                       "{\"op\":\"read_rate\",\"rate\":32000}," +
                       pause("slow", slow) +
                       ",{\"op\":\"read_rate\",\"rate\":0},{\"op\":\"expect_paste\",\"timeout\":120,\"sha256\":\"" +
                       sum.substr(0, 64) + "\"}," + send(50) + ",{\"op\":\"expect_close\",\"timeout\":60}",
                   "127.0.0.3", 0, "session-proxy", true);
    LxpmPeer pm(peers_, "pm", pmLaunch(proxy.port(), proxy.told(), kNativeWindows), "127.0.0.3", 0, "conn-server", true);
    LxpmPeer cm(peers_, "cm", cmLaunch(pm.address(), pm.told()) + ",{\"op\":\"expect_close\",\"timeout\":200}",
                "127.0.0.2");
    start(launchArgs(cm));
    ASSERT_TRUE(logged(proxy, "\"mark\": \"slow\"", 60000)) << proxy.log() << harness::read_file(io_.file("err"));
    // The pointer enters the session's window, which has the focus.
    Probe probe;
    uint32_t local = 0;
    ASSERT_TRUE(within(20000, [&] { return probe.viewable((1u << 21) | 8); })) << "the session's window is not shown";
    local = harness::find_leanx_window(probe.c, (1u << 21) | 8);
    ASSERT_EQ(harness::xdo({"windowactivate", "--sync", std::to_string(local)}), 0);
    ASSERT_EQ(harness::xdo({"mousemove", "--window", std::to_string(local), "--sync", "120", "80"}), 0);
    ASSERT_TRUE(logged(proxy, "\"code\": 34,", 30000)) << "the paste does not start";
    // Two presses, 2 s and 5 s into the paste; each one's arrival from the proxy's log.
    const double bound = 65536 / 32000.0 + 16384 / 32000.0 + 2.0;
    for (int i = 0; i < 2; i++) {
        usleep((i ? 3000 : 2000) * 1000);
        // The press goes where the focus is: a window of the program mapped meanwhile may
        // have taken it, and the session's window is given it back first.
        ASSERT_TRUE(within(10000, [&] {
            if (probe.focus() == local)
                return true;
            harness::xdo({"windowactivate", std::to_string(local)});
            return false;
        })) << "the session's window does not take the focus";
        size_t before = proxy.lines("\"code\": 57,").size();
        double pressed = monotonicSeconds();
        ASSERT_EQ(harness::xdo({"key", "a"}), 0);
        double arrived = 0;
        for (int k = 0; k < 300 && !arrived; k++) {
            std::vector<std::string> keys = proxy.lines("\"code\": 57,");
            if (keys.size() > before)
                arrived = LxpmPeer::time_of(keys[before]);
            else
                usleep(50 * 1000);
        }
        ASSERT_GT(arrived, 0) << "press " << i << " never reached the proxy, behind "
                              << proxy.lines("\"code\": 34,").size() << " chunks of the paste";
        EXPECT_LT(arrived - pressed, bound) << "press " << i << " waited behind the paste";
        EXPECT_EQ(proxy.lines("\"event\": \"paste\"").size(), 0u) << "the paste was through before press " << i;
    }
    harness::write_file(slow, "go");
    EXPECT_EQ(finish(200), 0) << err_;
    EXPECT_EQ(proxy.finish(), 1) << proxy.error();
    pm.finish();
    cm.finish();
    kill(-xclip, SIGKILL);
    waitpid(xclip, nullptr, 0);
}

// The session is suspended (ReadyToSuspend) while it holds the pointer and a key is down in
// its window: the key's release goes up before the link ends, and the desktop is free.
TEST_F(SessionWindowE2E, SuspendReleasesKeysAndTheDesktop)
{
    const uint32_t win = (1u << 21) | 8;
    std::string mapped = io_.file("mapped"), held = io_.file("held");
    LxpmPeer proxy(peers_, "proxy",
                   proxyStart() +
                       ",{\"op\":\"request\",\"name\":\"CreateDrawable\",\"fields\":{\"id\":1,\"width\":1024,\"height\":768}},"
                       "{\"op\":\"request\",\"name\":\"CreateSubwindow\",\"fields\":{\"window\":" + std::to_string(win) +
                       ",\"parent\":1,\"x\":300,\"y\":200,\"width\":240,\"height\":160}},"
                       "{\"op\":\"request\",\"name\":\"MapWindow\",\"fields\":{\"window\":" + std::to_string(win) + "}}," +
                       pause("mapping", mapped) +
                       ",{\"op\":\"request\",\"name\":\"ManipulateWindow\",\"fields\":{\"code\":3,\"window\":" +
                       std::to_string(win) + "}}," + pause("holding", held) + ",{\"op\":\"drain\"}," + send(56) +
                       ",{\"op\":\"expect\",\"code\":58,\"timeout\":10},{\"op\":\"expect_close\",\"timeout\":30}",
                   "127.0.0.3", 0, "session-proxy", true);
    LxpmPeer pm(peers_, "pm", pmLaunch(proxy.port(), proxy.told(), kNativeWindows), "127.0.0.3", 0, "conn-server", true);
    LxpmPeer cm(peers_, "cm", cmLaunch(pm.address(), pm.told()), "127.0.0.2");
    start(launchArgs(cm));
    ASSERT_TRUE(logged(proxy, "\"mark\": \"mapping\"", 60000)) << proxy.log() << harness::read_file(io_.file("err"));
    Probe probe;
    ASSERT_TRUE(within(20000, [&] { return probe.viewable(win); })) << "the session's window is not shown";
    uint32_t local = harness::find_leanx_window(probe.c, win);
    ASSERT_EQ(harness::xdo({"windowactivate", "--sync", std::to_string(local)}), 0);
    ASSERT_EQ(harness::xdo({"mousemove", "--window", std::to_string(local), "--sync", "120", "80"}), 0);
    harness::write_file(mapped, "go");
    ASSERT_TRUE(logged(proxy, "\"mark\": \"holding\""));
    ASSERT_TRUE(within(10000, [&] { return probe.grab(false) == XCB_GRAB_STATUS_ALREADY_GRABBED; }));
    ASSERT_EQ(harness::xdo({"keydown", "a"}), 0);
    ASSERT_TRUE(logged(proxy, "\"code\": 57,", 10000)) << "the press did not go up";
    harness::write_file(held, "go");
    EXPECT_EQ(proxy.finish(), 1) << proxy.error() << proxy.log();
    EXPECT_TRUE(within(10000, [&] { return probe.grab(false) == XCB_GRAB_STATUS_SUCCESS; }))
        << "another client cannot grab the pointer";
    EXPECT_EQ(harness::xdo({"keyup", "a"}), 0);
    kill(pid_, SIGKILL);
    finish(10);
    pm.finish();
    cm.finish();
}
