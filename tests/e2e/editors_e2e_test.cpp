// The editors as a user runs them: the real binary in a temporary HOME, logged in to the
// simulated connection server over real TLS, the windows on the private X server with
// openbox, driven with xdotool through the GUI test hook. The server answers from its state
// until the program closes the link, logging every request with its decoded fields, and
// shows its user files afterwards.
#include "e2e/wholeprogram.h"
#include "harness/gui.h"
#include "harness/lxpmpeer.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "foundation/pwdcipher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using e2e::json;
using harness::LxpmPeer;
using harness::step_expect;
using harness::step_handshake;
using harness::step_reply;

namespace {

// One loopback address serves twice: the simulated server listens on it and SetUp pins the test
// certificate for it, so both must use this constant or the TLS login would not match the pinned
// host.
const char *kHost = "127.0.0.61";
// The field types the login request (17,1) must have, in order. script() hands the list to
// step_expect, so a change to the fields the program sends at login has to be made here too.
const char *kAuthTypes = "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]";
// The three directories the simulated server reports as its system fonts. kMisc also stands in the
// stored [FONT] section, so the tests cover a directory that both sources name and that must show
// as one row.
const char *kMisc = "/usr/share/fonts/X11/misc";
const char *kType1 = "/usr/share/fonts/X11/Type1";
const char *kDejavu = "/usr/share/fonts/truetype/dejavu";

// A JSON string value at p (on its opening quote), decoded (\uXXXX below 256 as one byte).
std::string unjson(const std::string &s, size_t p)
{
    // Starts after the opening quote and stops at the first unescaped quote or at the end of the
    // text. A backslash that is the last character is kept as it is.
    std::string out;
    for (size_t i = p + 1; i < s.size() && s[i] != '"'; i++) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char e = s[++i];
        if (e == 'n')
            out += '\n';
        else if (e == 't')
            out += '\t';
        else if (e == 'r')
            out += '\r';
        else if (e == 'u' && i + 4 < s.size()) {
            out += (char)strtol(s.substr(i + 1, 4).c_str(), NULL, 16);
            i += 4;
        } else
            out += e;
    }
    // Escapes without a branch of their own give the character after the backslash. That is right
    // for \" and \\, which is what paths and file texts need.
    return out;
}

class Editors : public e2e::DisplaySuite<1024, 768> {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs without a
    // display, an installed binary or the pinned certificate.
    void SetUp() override
    {
        ASSERT_TRUE(x_.running());
        // The installed settings get a Blowfish key of their own on top of the cipher settings.
        // XrunspecScriptedRun sets the same key in the test process to decipher what the program
        // saved, so the two must be changed together.
        binary_ = e2e::installBinary(inst_, std::string(e2e::cipher_ini()) + "BlowfishKey=Bf7Key!\n");
        ASSERT_FALSE(binary_.empty());
        ASSERT_TRUE(e2e::pinTestCertificate(home_.path(), kHost));
    }
    // The login (version 13.9, the permission byte given), then answers from the state until
    // the program closes the link, then the files as they are.
    static std::string script(const std::string &state, int perms = 0x1C, int handshake = 0,
                              const std::string &serveOptions = "")
    {
        // The steps are joined by commas in the order the peer plays them. state must be a JSON
        // object with at least one member and end in its brace: that brace is cut off, "login" is
        // added and the object closed again, so {"files":{}} becomes {"files":{},"login":"alice"}.
        // serveOptions goes in as raw members of the serve step and must therefore start with a
        // comma.
        return step_handshake(handshake) + "," + step_expect(17, 1, kAuthTypes) + "," +
               step_reply(17, 1, 1,
                          "[[\"version\",[13,9,0,0]],[\"byte\"," + std::to_string(perms) +
                              "],[\"byte\",0],[\"string\",\"alice\"],[\"string\",\"\"]]") +
               ",{\"op\":\"serve\",\"until_close\":true,\"timeout\":60" + serveOptions +
               ",\"state\":" + state.substr(0, state.size() - 1) +
               ",\"login\":\"alice\"}},{\"op\":\"log_files\"}";
    }
    // Runs the program with the arguments while drive() works the GUI; the exit status (-1: killed).
    int run(const LxpmPeer &cm, const std::vector<std::string> &args,
            const std::function<void(const harness::GuiHook &)> &drive, int timeout = 90)
    {
        // The program is waited for on the calling thread while drive() works the GUI on a second
        // one, because reapWithin blocks until the program ends or the time is up. A program that
        // exits early is thus noticed while drive() is still waiting for a widget.
        harness::GuiHook hook;
        std::string errPath = io_.file("err");
        e2e::Launch l{{binary_, "--display", x_.display_name()}, home_.path(), tmp_.path(), errPath, errPath, {}};
        // The test's own arguments go between the display and the login arguments. Every run logs
        // in as alice, the name script() also gives the server as the login, so file keys in the
        // log can be compared as "alice,...".
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        l.argv.insert(l.argv.end(), {"-h", cm.address(), "-u", "alice", "-p", "pw"});
        pid_t pid = e2e::spawn(l);
        std::atomic<bool> done{false};
        // An ASSERT inside drive() returns from drive() alone, not from the test. The tests
        // therefore set a flag as the last statement of drive() and check it after run().
        std::thread t([&] {
            drive(hook);
            done = true;
        });
        int st = 0;
        bool ended = e2e::reapWithin(pid, timeout, &st);
        // The join has to come before run() returns: drive() uses the hook and the caller's
        // variables by reference, and destroying a joinable std::thread ends the process. After a
        // timeout it returns only when drive()'s current wait has run out.
        t.join();
        // Read after the program and the driver have ended, so err_ holds the whole error output.
        // It is replaced on each run, which matters to the tests that run several rows.
        err_ = harness::read_file(errPath);
        return ended ? e2e::exitStatus(st) : -1;
    }
    // The "served" lines of the log, each as "cat,code fields status".
    static std::vector<std::string> served(const LxpmPeer &cm)
    {
        // Each line is cut up by searching for its key texts, not by a JSON parser. The numbers
        // added to the positions are the lengths of those texts, for example 7 for "cat": with its
        // quotes, colon and blank. A line without all four parts is left out.
        std::vector<std::string> out;
        for (const std::string &l : cm.lines("\"event\": \"served\"")) {
            size_t c = l.find("\"cat\": "), k = l.find("\"code\": "), f = l.find("\"fields\": "), s = l.find(", \"status\": ");
            if (c == std::string::npos || k == std::string::npos || f == std::string::npos || s == std::string::npos)
                continue;
            // Status 1 adds nothing and any other status is appended, so an accepted request reads
            // "25,1 [...]" and a refused one "25,1 [...] -> 131". Comparing whole entries
            // therefore also checks that the request was accepted.
            std::string status = atoi(l.c_str() + s + 12) == 1 ? "" : " -> " + std::to_string(atoi(l.c_str() + s + 12));
            // The fields are the raw text between "fields": and the comma before "status":, so the
            // log must write them in that order. They stay JSON-escaped: a newline in a file text
            // is a backslash and an n in the expected strings.
            out.push_back(std::to_string(atoi(l.c_str() + c + 7)) + "," + std::to_string(atoi(l.c_str() + k + 8)) + " " +
                          l.substr(f + 10, s - f - 10) + status);
        }
        return out;
    }
    static std::string joined(const std::vector<std::string> &v)
    {
        std::string o;
        for (const std::string &s : v)
            o += s + "\n";
        return o;
    }
    // A user file as the server holds it at the end ("<none>" when it has none such).
    static std::string fileOf(const LxpmPeer &cm, const std::string &key)
    {
        // The file listing is logged by the step after serve, which starts when the program has
        // closed the link. Call this after run() and finish(); before that the answer is "<no
        // files logged>".
        std::vector<std::string> l = cm.lines("\"event\": \"files\"");
        if (l.empty())
            return "<no files logged>";
        std::string k = json(key) + ": ";
        // The key is quoted by json() and followed by a colon and a blank, so p + k.size() is the
        // opening quote of the value, which is where unjson() expects to start.
        size_t p = l[0].find(k);
        return p == std::string::npos ? "<none>" : unjson(l[0], p + k.size());
    }
    // googletest builds a new fixture for each TEST_F, so tests do not share these directories.
    // The rows of a loop inside one test do share them, and each row gives its peer a different
    // name.
    harness::TempDir home_, tmp_, io_, peers_, inst_;
    std::string binary_, err_;
};

// Waits until the widget is visible and the chosen flag has the wanted value in the same snapshot.
// As visibility is always required, asking for visible == false can never succeed; the tests that
// wait for a menu to close spell that condition out themselves.
bool widgetIs(const harness::GuiHook &hook, const std::string &name, bool harness::HookWidget::*flag, bool want)
{
    return hook.wait_for([&](const harness::HookSnapshot &s) {
        const harness::HookWidget *w = s.widget(name);
        return w && w->visible && (*w).*flag == want;
    });
}

// The widget must be visible and its text equal in full. The time limit is a parameter so that a
// loop can use a short wait as a poll, as the port stepping does.
bool textIs(const harness::GuiHook &hook, const std::string &name, const std::string &want, int ms = 10000)
{
    return hook.wait_for(
        [&](const harness::HookSnapshot &s) {
            const harness::HookWidget *w = s.widget(name);
            return w && w->visible && w->text == want;
        },
        nullptr, ms);
}

// The cursor row of a list, from the hook's "rows=N cursor=R y=Y h=H".
struct Cursor {
    // The counts start at -1 so that a list not found, or a text that does not parse, cannot pass
    // for an empty list. An empty one reports rows=0 with cursor=-1.
    int rows = -1, row = -1, y = 0, h = 0;
};
Cursor cursorOf(const harness::HookWidget &w)
{
    Cursor c;
    // sscanf stops at the first part that does not match, and the fields after it keep their start
    // values. "rows=5 cursor=2 y=40 h=20" gives 5 rows, the third row current, 40 down in the list
    // and 20 high.
    sscanf(w.text.c_str(), "rows=%d cursor=%d y=%d h=%d", &c.rows, &c.row, &c.y, &c.h);
    return c;
}
bool cursorAt(const harness::GuiHook &hook, const std::string &list, int rows, int row)
{
    // Rows and cursor are compared within one snapshot, so a count from before a change cannot be
    // paired with a cursor from after it. Rows count from 0, and a list that is not there yet
    // reads as -1, -1 and keeps the wait going.
    return hook.wait_for([&](const harness::HookSnapshot &s) {
        const harness::HookWidget *w = s.widget(list);
        Cursor c = w ? cursorOf(*w) : Cursor();
        return c.rows == rows && c.row == row;
    });
}

// A pop-up menu (an untitled window) shows beside the window: it holds the keyboard.
bool popupShown(const harness::GuiHook &hook, unsigned long beside)
{
    // Such a menu has no title to look for, so a window other than the given one with an empty
    // title counts as the menu. Waiting for it matters because a key sent earlier would go to the
    // window beneath.
    return hook.wait_for([&](const harness::HookSnapshot &s) {
        for (const harness::HookWindow &w : s.windows)
            if (w.id != beside && w.title.empty())
                return true;
        return false;
    });
}

// Opens the sheet's Font page and its editor (Alt+E), waiting for the editor's list.
bool openFontEditor(const harness::GuiHook &hook, harness::HookWidget *list)
{
    // The first wait is the longest since it covers program start, TLS handshake, login and
    // loading the configuration. The wheel check box serves as the sign that the sheet is up.
    harness::HookWidget w;
    if (!hook.wait_widget("alnInput/chkWheel", &w, "", 30000))
        return false;
    // Kept apart because show_page() is given w to fill again, while the key press that follows
    // still needs the sheet's window.
    unsigned long sheet = w.window;
    return harness::show_page(hook, sheet, "alnFont/btnFont", &w) && harness::key_in(sheet, "alt+e") &&
           hook.wait_widget("lstFont", list, "Font Database Editor", 20000);
}

// The section names kMisc and one font server, with nothing disabled. Joined with the three system
// directories, of which kMisc is a repeat, the editor shows 2 + 3 - 1 = 4 rows, the number the
// font tests wait for.
const std::string kTeamFont = std::string("[INPUT]\nKeyboardFile=us.kbf\n\n[FONT]\nCount=2\nPath1=") + kMisc +
                              "\nPath2=tcp/fs:7100\nDCount=0\n\n";

std::string fontState(const std::string &team, const std::string &inject = "")
{
    // team refers to the keyboard file us.kbf, so that file is put on the server as well. inject
    // is a JSON object keyed by "cat,code" with the answer to give instead. The result ends in the
    // brace that script() cuts off.
    return "{\"files\":{\",p,team.cfg\":" + json(team) + ",\",c,us.kbf\":\"k\"},\"system_fonts\":[\"" + kMisc +
           "\",\"" + kType1 + "\",\"" + kDejavu + "\"]" + (inject.empty() ? "" : ",\"inject\":" + inject) + "}";
}

}  // namespace

TEST_F(Editors, FontDatabaseByKeyboardAndPointer)
{
    // The list as the section and the system list give it; a font server added through its
    // dialog (the port stepped with the arrow keys), moved up by the Menu key and by Shift+F10
    // (mnemonic of "Move Up"), disabled by Space; the first row disabled by a click in
    // "Enable". OK sends one 25,6 of "FONT" with only the keys that differ; Path2, above the
    // new total, stays as it was and is not sent.
    LxpmPeer cm(peers_, "cm-font", script(fontState(kTeamFont)), kHost);
    // Set by the last statement of the driver. Without it a driver that stopped at an early
    // ASSERT, followed by a program that still ended with 0, would look like a full run to the
    // checks below.
    bool driven = false;
    int status = run(cm, {"--configopts", "-c", "team.cfg"}, [&](const harness::GuiHook &hook) {
        harness::HookWidget list;
        ASSERT_TRUE(openFontEditor(hook, &list));
        unsigned long ed = list.window;
        ASSERT_TRUE(cursorAt(hook, "lstFont", 4, 0)) << list.text;
        ASSERT_TRUE(harness::key_in(ed, "alt+a"));
        harness::HookWidget host;
        ASSERT_TRUE(hook.wait_widget("edtHost", &host, "", 20000));
        // The blanks around the name are typed on purpose. The save expected below has the name
        // without them, so the dialog has to trim its input.
        ASSERT_TRUE(harness::type_in(host.window, " host "));
        ASSERT_TRUE(harness::key_in(host.window, "alt+p"));
        ASSERT_TRUE(widgetIs(hook, "edtPort", &harness::HookWidget::focused, true));
        // Each pass first gives the field 1.5 seconds to show 7100 and presses Down only if it
        // does not, so no key is sent once the port is right. After four presses the loop gives up
        // and the next line reports the failure.
        for (int i = 0; i < 4 && !textIs(hook, "edtPort", "7100", 1500); i++)
            ASSERT_TRUE(harness::key_in(host.window, "Down"));
        ASSERT_TRUE(textIs(hook, "edtPort", "7100"));
        ASSERT_TRUE(harness::key_in(host.window, "Return"));
        ASSERT_TRUE(hook.wait_gone("edtHost"));
        ASSERT_TRUE(cursorAt(hook, "lstFont", 5, 4)) << "the new server is appended and has the cursor";
        ASSERT_TRUE(harness::key_in(ed, "Menu"));
        // The mnemonic may be sent only once the menu item is visible. Before that the "u" would
        // go to the list and the row would not move.
        ASSERT_TRUE(widgetIs(hook, "itmUp", &harness::HookWidget::visible, true));
        ASSERT_TRUE(harness::key_in(ed, "u"));
        ASSERT_TRUE(cursorAt(hook, "lstFont", 5, 3));
        ASSERT_TRUE(harness::key_in(ed, "shift+F10"));
        ASSERT_TRUE(widgetIs(hook, "itmUp", &harness::HookWidget::visible, true));
        ASSERT_TRUE(harness::key_in(ed, "u"));
        ASSERT_TRUE(cursorAt(hook, "lstFont", 5, 2));
        // The cursor has followed the new server from row 4 over 3 to 2, so Space disables that
        // server. The save shows it as DPath2, between kMisc and the two other system directories.
        ASSERT_TRUE(harness::key_in(ed, "space"));
        ASSERT_TRUE(harness::key_in(ed, "Home"));
        ASSERT_TRUE(cursorAt(hook, "lstFont", 5, 0));
        // The list is fetched again because the copy from the start describes four rows. The click
        // needs the place and height of the cursor row as they are now.
        ASSERT_TRUE(hook.wait_widget("lstFont", &list));
        Cursor c = cursorOf(list);
        harness::HookWidget cell = list;
        // The hook has no widget for a cell, so a widget one pixel in size is made up at the
        // wanted spot: 12 pixels in from the left, inside the "Enable" column, and halfway down
        // the cursor row. With y=20 and h=18 that is 29 below the list's top.
        cell.x = list.x + 12;
        cell.y = list.y + c.y + c.h / 2;
        cell.w = cell.h = 1;
        ASSERT_TRUE(harness::click_widget(cell));
        // A fixed pause, since the cursor is already on this row and the hook's text gives only
        // rows and cursor. The click changes nothing in it that could be waited for.
        usleep(300 * 1000);
        harness::HookWidget ok;
        // The title limits the search to the editor's window. Once the editor has gone, the
        // sheet's Cancel can be looked up by name alone.
        ASSERT_TRUE(hook.wait_widget("btnOK", &ok, "Font Database Editor"));
        ASSERT_TRUE(harness::click_widget(ok));
        ASSERT_TRUE(hook.wait_gone("lstFont"));
        harness::HookWidget cancel;
        ASSERT_TRUE(hook.wait_widget("btnCancel", &cancel));
        // The editor's OK has saved by itself at this point, so cancelling the sheet must not take
        // the save back. The test expects the 25,6 although the sheet is left with Cancel.
        ASSERT_TRUE(harness::click_widget(cancel));
        driven = true;
    });
    EXPECT_TRUE(driven);
    EXPECT_EQ(status, 0) << err_;
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    std::vector<std::string> got = served(cm);
    // The rows end as kMisc off, the stored server on, the new server off, Type1 off and DejaVu
    // off. One enabled row gives Count=1 with the server as Path1, and the four disabled ones are
    // numbered DPath1 to DPath4 in list order. Type1 and DejaVu were never in the section and so
    // count as disabled.
    std::string save = std::string("25,6 [\",p,team.cfg,,\", [[\"FONT\", [[\"Count\", \"1\"], [\"Path1\", "
                                   "\"tcp/fs:7100\"], [\"DCount\", \"4\"], [\"DPath1\", \"") +
                       kMisc + "\"], [\"DPath2\", \"tcp/host:7100\"], [\"DPath3\", \"" + kType1 +
                       "\"], [\"DPath4\", \"" + kDejavu + "\"]]]]]";
    ASSERT_GE(got.size(), 3u) << joined(got);
    // The end of the log is compared backwards: the section is read, then the system list, then
    // comes the save. What the sheet requested before that is left open.
    EXPECT_EQ(save, got.back()) << joined(got);
    EXPECT_EQ("19,16 [\"\", 0]", got[got.size() - 2]) << joined(got);
    EXPECT_EQ("25,5 [\",p,team.cfg,,\", [\"FONT\"]]", got[got.size() - 3]) << joined(got);
    EXPECT_EQ(1, (int)std::count(got.begin(), got.end(), save));
    std::string after = fileOf(cm, ",p,team.cfg");
    EXPECT_NE(after.find("Path2=tcp/fs:7100\n"), std::string::npos) << after;
}

TEST_F(Editors, FontDatabaseWaysOutSendNothing)
{
    // The viewer's OK, the editor's Escape and Cancel: the list is fetched and nothing is
    // saved; the sheet's Cancel then ends the run with 0.
    struct Row {
        const char *name;
        int perms;
        const char *title, *open, *close;
    } rows[] = {
        {"viewer OK", 0x18, "Font Database Viewer", "alt+v", "btnOK"},
        {"editor Escape", 0x1C, "Font Database Editor", "alt+e", "Escape"},
        {"editor Cancel", 0x1C, "Font Database Editor", "alt+e", "btnCancel"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LxpmPeer cm(peers_, std::string("cm-") + row.open + row.close, script(fontState(kTeamFont), row.perms), kHost);
        bool driven = false;
        int status = run(cm, {"--configopts", "-c", "team.cfg"}, [&](const harness::GuiHook &hook) {
            harness::HookWidget w;
            ASSERT_TRUE(hook.wait_widget("alnInput/chkWheel", &w, "", 30000));
            unsigned long sheet = w.window;
            ASSERT_TRUE(harness::show_page(hook, sheet, "alnFont/btnFont", &w));
            ASSERT_TRUE(harness::key_in(sheet, row.open));
            harness::HookWidget list;
            ASSERT_TRUE(hook.wait_widget("lstFont", &list, row.title, 20000));
            ASSERT_TRUE(cursorAt(hook, "lstFont", 4, 0));
            // close holds either a widget name or a key. The button names start with a small "b",
            // so they are looked up and clicked; "Escape" is sent as a key. A new row has to keep
            // to this.
            if (row.close[0] == 'b') {
                ASSERT_TRUE(hook.wait_widget(row.close, &w, row.title));
                ASSERT_TRUE(harness::click_widget(w));
            } else
                ASSERT_TRUE(harness::key_in(list.window, row.close));
            // The editor has a btnCancel of its own, so the sheet's button may be looked up by
            // name only after the editor has gone.
            ASSERT_TRUE(hook.wait_gone("lstFont"));
            ASSERT_TRUE(hook.wait_widget("btnCancel", &w));
            ASSERT_TRUE(harness::click_widget(w));
            driven = true;
        });
        EXPECT_TRUE(driven);
        EXPECT_EQ(status, 0) << err_;
        EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
        std::vector<std::string> got = served(cm);
        // One fetch of the system list proves that the window was filled from the server. Without
        // this check a run that asked for nothing would also satisfy the test for no save.
        EXPECT_EQ(1, (int)std::count(got.begin(), got.end(), "19,16 [\"\", 0]")) << joined(got);
        for (const std::string &g : got)
            EXPECT_NE(g.compare(0, 4, "25,6"), 0) << g;
        EXPECT_EQ(kTeamFont, fileOf(cm, ",p,team.cfg"));
    }
}

TEST_F(Editors, FailedFontFetchOpensNoEditorAndTheNextClickFetches)
{
    // "FONT" answered 128 once: the message, no editor, no list of directories and no save;
    // the next click fetches again and opens the editor on the stored section.
    LxpmPeer cm(peers_, "cm-fontfail", script(fontState(kTeamFont, "{\"25,5\":{\"status\":128,\"when\":\"\\\"FONT\\\"\"}}")), kHost);
    std::string box;
    bool driven = false;
    int status = run(cm, {"--configopts", "-c", "team.cfg"}, [&](const harness::GuiHook &hook) {
        harness::HookWidget w;
        ASSERT_TRUE(hook.wait_widget("alnInput/chkWheel", &w, "", 30000));
        unsigned long sheet = w.window;
        ASSERT_TRUE(harness::show_page(hook, sheet, "alnFont/btnFont", &w));
        ASSERT_TRUE(harness::key_in(sheet, "alt+e"));
        ASSERT_TRUE(hook.wait_widget("lblMessage", &w, "", 20000));
        box = w.text;
        ASSERT_TRUE(harness::key_in(w.window, "Return"));
        ASSERT_TRUE(hook.wait_gone("lblMessage"));
        // Proving that nothing opens takes the whole wait, so it is kept to 1.5 seconds. It is an
        // EXPECT so that the driver goes on and closes the program even when it fails.
        EXPECT_FALSE(hook.wait_widget("lstFont", nullptr, "", 1500)) << "no editor after a failed fetch";
        ASSERT_TRUE(hook.wait_widget("alnFont/btnFont", &w));
        ASSERT_TRUE(harness::click_widget(w));
        harness::HookWidget list;
        ASSERT_TRUE(hook.wait_widget("lstFont", &list, "Font Database Editor", 20000));
        ASSERT_TRUE(cursorAt(hook, "lstFont", 4, 0)) << "the stored section, not an empty one";
        ASSERT_TRUE(harness::key_in(list.window, "Escape"));
        ASSERT_TRUE(hook.wait_gone("lstFont"));
        ASSERT_TRUE(hook.wait_widget("btnCancel", &w));
        ASSERT_TRUE(harness::click_widget(w));
        driven = true;
    });
    EXPECT_TRUE(driven);
    EXPECT_EQ(status, 0) << err_;
    EXPECT_FALSE(box.empty());
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    std::vector<std::string> got = served(cm);
    const std::string fetch = "25,5 [\",p,team.cfg,,\", [\"FONT\"]]";
    // count compares whole entries, so the refused fetch with its " -> 128" and the accepted one
    // are counted apart. The single 19,16 further down shows that the system list is asked for
    // only after the section has been read.
    EXPECT_EQ(1, (int)std::count(got.begin(), got.end(), fetch + " -> 128")) << joined(got);
    EXPECT_EQ(1, (int)std::count(got.begin(), got.end(), fetch)) << joined(got);
    EXPECT_EQ(1, (int)std::count(got.begin(), got.end(), "19,16 [\"\", 0]")) << joined(got);
    for (const std::string &g : got)
        EXPECT_NE(g.compare(0, 4, "25,6"), 0) << g;
}

namespace {

// Method 7 is Secure Shell, the item from which the method test steps on. The section has neither
// a "Password" nor a "Use Login Credentials" key, so the scripted run can tell which keys a save
// adds.
const std::string kAppXr = "[Xrunspec]\nStart Method=7\nHost=\nUser Id=\nCommand=xterm\n\n";

std::string xrState(const std::string &inject = "")
{
    // There are two files on the server so that the file dialog has two rows to list; app.xr is
    // the one the tests open.
    return "{\"files\":{\",s,app.xr\":" + json(kAppXr) + ",\",s,old.xr\":\"[Xrunspec]\\nHost=h\\n\"}" +
           (inject.empty() ? "" : ",\"inject\":" + inject) + "}";
}

// The keys of one 25,6 as "key=value" (its fields as the log has them).
std::vector<std::string> savedKeys(const std::string &line)
{
    std::vector<std::string> out;
    size_t p = line.find("[[\"Xrunspec\", [");
    if (p == std::string::npos)
        return out;
    // 15 is the length of the text searched for, so p now stands on the first key's bracket. A
    // save of another section has returned an empty list above.
    p += 15;
    while ((p = line.find("[\"", p)) != std::string::npos) {
        std::string k = unjson(line, p + 1);
        // The search starts on the quote that closes the key. In ["Host", "host1"] with p at 0
        // that quote is at 6, the value's opening quote at 9, and the next search starts at 15, on
        // the quote that closes the value.
        size_t v = line.find("\", \"", p + 2 + k.size());
        if (v == std::string::npos)
            break;
        std::string val = unjson(line, v + 3);
        out.push_back(k + "=" + val);
        // The step uses the decoded length. An escape is longer in the log than its decoded
        // character, so p may fall short of the value's end but never goes beyond it, and no
        // following key is skipped.
        p = v + 4 + val.size();
    }
    return out;
}

// True for exactly one match, so a key sent twice with the same value fails as well.
bool has(const std::vector<std::string> &v, const std::string &s) { return std::count(v.begin(), v.end(), s) == 1; }

}  // namespace

TEST_F(Editors, XrunspecMethodsFollowTheHandshake)
{
    // The handshake answer with and without the SSH-only bit: three methods or seven; the
    // next item after Secure Shell chosen with the keyboard is saved as its file value.
    struct Row {
        const char *name;
        int answer;
        bool rexec;
        const char *saved;
    } rows[] = {
        {"all methods", 0, true, "Start Method=0"},
        {"SSH-only", 0x40, false, "Start Method=10"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LxpmPeer cm(peers_, std::string("cm-xr-") + std::to_string(row.answer), script(xrState(), 0x1C, row.answer),
                    kHost);
        bool driven = false;
        int status = run(cm, {"--xrunspecopts", "-x", "app.xr"}, [&](const harness::GuiHook &hook) {
            harness::HookWidget w;
            ASSERT_TRUE(hook.wait_widget("edtHost", &w, "", 30000));
            unsigned long win = w.window;
            harness::HookSnapshot snap;
            // Waiting for the RDP item makes sure the menu has been filled, and the snapshot is
            // kept so that the presence and absence of the other items are judged at the same
            // moment.
            ASSERT_TRUE(hook.wait_for([](const harness::HookSnapshot &s) { return s.widget("iRDP") != nullptr; }, &snap));
            EXPECT_TRUE(snap.widget("iSSH") && snap.widget("iSHA"));
            EXPECT_EQ(row.rexec, snap.widget("iREXEC") != nullptr);
            EXPECT_EQ(row.rexec, snap.widget("iTELNET") != nullptr);
            ASSERT_TRUE(harness::key_in(win, "alt+m"));
            ASSERT_TRUE(widgetIs(hook, "cmbMethod", &harness::HookWidget::focused, true));
            ASSERT_TRUE(harness::key_in(win, "space"));
            ASSERT_TRUE(widgetIs(hook, "mnuMethod", &harness::HookWidget::visible, true));
            // Inside the popped-up menu, which holds the keyboard.
            ASSERT_EQ(0, harness::xdo({"key", "Down"}));
            ASSERT_EQ(0, harness::xdo({"key", "Return"}));
            // widgetIs() cannot wait for a widget to be hidden, so the condition is written out.
            // Ctrl+S must not be sent while the menu still holds the keyboard.
            ASSERT_TRUE(hook.wait_for([](const harness::HookSnapshot &s) {
                const harness::HookWidget *m = s.widget("mnuMethod");
                return m && !m->visible;
            }));
            ASSERT_TRUE(harness::key_in(win, "ctrl+s"));
            // The peer's log is read while the program runs: entry one is the load, entry two the
            // save. Closing before the save has reached the server could bring up the question
            // about unsaved changes and leave the run waiting.
            ASSERT_TRUE(hook.wait_for([&](const harness::HookSnapshot &) { return served(cm).size() >= 2; }, nullptr,
                                      30000))
                << "the save";
            ASSERT_TRUE(harness::key_in(win, "alt+F4"));  // nothing unsaved: the run ends
            driven = true;
        });
        EXPECT_TRUE(driven);
        EXPECT_EQ(status, 0) << err_;
        EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
        std::vector<std::string> got = served(cm);
        ASSERT_EQ(2u, got.size()) << joined(got);
        EXPECT_EQ("25,5 [\",s,app.xr,,\", [\"Xrunspec\"]]", got[0]);
        EXPECT_TRUE(has(savedKeys(got[1]), row.saved)) << got[1];
    }
}

TEST_F(Editors, XrunspecScriptedRun)
{
    // Host, user and password by their mnemonics and Ctrl+S: one 25,6 with exactly those keys,
    // the password enciphered with the file's method (2, none stored). Ctrl+O lists the
    // server's files; a settings page changed and OK; Save As onto an existing name gets 162,
    // the overwrite question and Yes; a change, then the window manager's close and No to
    // "Apply changes": nothing more is sent.
    ASSERT_EQ(PWD_SetKey(PWD_BLOWFISH, "Bf7Key!"), 1);
    std::string state = "{\"files\":{\",s,app.xr\":" + json(kAppXr) +
                        ",\",s,copy.xr\":\"[Xrunspec]\\nHost=old\\n\",\"-,s,site.xr\":\"[Xrunspec]\\n\"}}";
    LxpmPeer cm(peers_, "cm-xr-run", script(state), kHost);
    std::string question;
    bool driven = false;
    int status = run(cm, {"--xrunspecopts", "-x", "app.xr"}, [&](const harness::GuiHook &hook) {
        harness::HookWidget w;
        ASSERT_TRUE(hook.wait_widget("edtHost", &w, "", 30000));
        unsigned long win = w.window;
        for (const char *k : {"alt+h", "alt+u", "alt+p"}) {
            ASSERT_TRUE(harness::key_in(win, k));
            // k[4] is the letter after "alt+", so each mnemonic gets the text for its own field.
            ASSERT_TRUE(harness::type_in(win, k[4] == 'h' ? "host1" : k[4] == 'u' ? "bob" : "pw2"));
        }
        ASSERT_TRUE(harness::key_in(win, "ctrl+s"));
        // The file-name dialog on the server's list, closed.
        ASSERT_TRUE(harness::key_in(win, "ctrl+o"));
        harness::HookWidget list;
        ASSERT_TRUE(hook.wait_widget("lstXfiles", &list, "", 20000));
        // The dialog can be visible before it is filled, so the test waits for rows and not only
        // for the widget.
        ASSERT_TRUE(hook.wait_for([](const harness::HookSnapshot &s) {
            const harness::HookWidget *l = s.widget("lstXfiles");
            return l && cursorOf(*l).rows >= 2;
        })) << list.text;
        ASSERT_TRUE(hook.wait_widget("btnClose", &w));
        ASSERT_TRUE(harness::click_widget(w));
        ASSERT_TRUE(hook.wait_gone("lstXfiles"));
        // A settings page: Exclude Windows Domain Name, OK.
        ASSERT_TRUE(harness::key_in(win, "alt+s"));
        ASSERT_TRUE(hook.wait_widget("vbxStartup/chkExcludeWD", &w, "", 20000));
        ASSERT_TRUE(harness::click_widget(w));
        // The check box must show as set before OK is clicked, since OK saves the pages as they
        // stand at that moment.
        ASSERT_TRUE(widgetIs(hook, "vbxStartup/chkExcludeWD", &harness::HookWidget::active, true));
        ASSERT_TRUE(hook.wait_widget("btnOK", &w));
        ASSERT_TRUE(harness::click_widget(w));
        ASSERT_TRUE(hook.wait_gone("vbxStartup/chkExcludeWD"));
        // Save As onto copy.xr, which exists.
        ASSERT_TRUE(harness::key_in(win, "alt+f"));
        ASSERT_TRUE(popupShown(hook, win)) << "the File menu";
        ASSERT_EQ(0, harness::xdo({"key", "a"}));
        ASSERT_TRUE(hook.wait_widget("edtFilename", &w, "", 20000));
        ASSERT_TRUE(widgetIs(hook, "edtFilename", &harness::HookWidget::focused, true));
        // Selecting everything first makes the typed name replace the proposed one. It is typed
        // without an extension; the question, the new title and the requests all have copy.xr.
        ASSERT_TRUE(harness::key_in(w.window, "ctrl+a"));
        ASSERT_TRUE(harness::type_in(w.window, "copy"));
        ASSERT_TRUE(harness::key_in(w.window, "Return"));
        ASSERT_TRUE(hook.wait_widget("lblMessage", &w, "", 20000));
        question = w.text;
        ASSERT_TRUE(hook.wait_widget("btnFirst", &w));
        ASSERT_TRUE(harness::click_widget(w));
        ASSERT_TRUE(hook.wait_gone("lblMessage"));
        // The new title shows that the editor has moved to copy.xr. Only then is the next change
        // made, so the question at closing has to name copy.xr and not app.xr.
        ASSERT_TRUE(hook.wait_for([](const harness::HookSnapshot &s) { return s.window("Xrunspec - copy.xr"); }));
        // A change, the window manager's close, No.
        ASSERT_TRUE(harness::key_in(win, "alt+h"));
        ASSERT_TRUE(harness::type_in(win, "x"));
        ASSERT_TRUE(harness::key_in(win, "alt+F4"));
        ASSERT_TRUE(hook.wait_widget("btnSecond", &w, "", 20000));
        // list is reused for the message because w has to keep the No button for the click below.
        // btnFirst was Yes in the overwrite question and btnSecond is No here.
        ASSERT_TRUE(hook.wait_widget("lblMessage", &list));
        EXPECT_NE(list.text.find("copy.xr"), std::string::npos) << list.text;
        ASSERT_TRUE(harness::click_widget(w));
        driven = true;
    });
    EXPECT_TRUE(driven);
    EXPECT_EQ(status, 0) << err_;
    EXPECT_NE(question.find("copy.xr"), std::string::npos) << question;
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    std::vector<std::string> got = served(cm);
    // The nine requests are the load, the Ctrl+S save, the list for Ctrl+O, the settings save, the
    // list for Save As, the refused copy, the read of app.xr, the overwriting write and the key
    // save on copy.xr. The last change, answered with No, adds none.
    ASSERT_EQ(9u, got.size()) << joined(got);
    EXPECT_EQ("25,5 [\",s,app.xr,,\", [\"Xrunspec\"]]", got[0]);
    // Ctrl+S: the typed keys and the one the file lacked, the password enciphered.
    std::vector<std::string> keys = savedKeys(got[1]);
    ASSERT_EQ(4u, keys.size()) << got[1];
    EXPECT_EQ("Host=host1", keys[0]);
    EXPECT_EQ("User Id=bob", keys[1]);
    EXPECT_EQ("Use Login Credentials=0", keys[2]);
    ASSERT_EQ(0u, keys[3].find("Password="));
    // 9 is the length of "Password=". The text returned by PWD_Decrypt is handed back with
    // PWD_Free, and the ASSERT before the comparison keeps a failed decryption from passing on a
    // null pointer.
    char *plain = PWD_Decrypt(keys[3].c_str() + 9, PWD_BLOWFISH);
    ASSERT_TRUE(plain);
    EXPECT_STREQ("pw2", plain);
    PWD_Free(plain);
    EXPECT_EQ("25,1 [\",s,*.xr\", 0]", got[2]);
    // The sheet's OK: its pages' keys in one save.
    EXPECT_EQ(0u, got[3].find("25,6 [\",s,app.xr,,\""));
    EXPECT_TRUE(has(savedKeys(got[3]), "Strip Windows UID Domain=1")) << got[3];
    EXPECT_EQ("25,1 [\",s,*.xr\", 0]", got[4]);
    // 25,4 names source and target and is refused with 162 as copy.xr exists. After Yes the
    // program does not repeat it but reads app.xr and writes it with 25,8, whose first field is 1
    // for overwriting.
    EXPECT_EQ("25,4 [\"alice,s,app.xr,,\", \"alice,s,copy.xr,,\"] -> 162", got[5]);
    // Replaced in one save over it: the old copy.xr stays until the new bytes are stored.
    EXPECT_EQ("25,7 [\"alice,s,app.xr,,\"]", got[6]);
    EXPECT_EQ(0u, got[7].find("25,8 [1, \"alice,s,copy.xr,,\", \"[Xrunspec]\\n")) << got[7];
    EXPECT_EQ(0u, got[8].find("25,6 [\",s,copy.xr,,\""));
    std::string copy = fileOf(cm, ",s,copy.xr");
    EXPECT_NE(copy.find("Host=host1\n"), std::string::npos) << copy;
    EXPECT_NE(copy.find("Strip Windows UID Domain=1\n"), std::string::npos) << copy;
    EXPECT_EQ(fileOf(cm, ",s,app.xr"), copy) << "the last change was not saved anywhere";
}

TEST_F(Editors, ShareListFileFromTheOtherPage)
{
    // The Other page's share-list button opens the editor on the named file (the server
    // reader: "grace   v" with its blanks); Add lists the server's users but those in the list
    // and checks "carol" for the typed "Carol"; Save stores the text with overwriting. Again:
    // Save As onto the existing name gets 162 and the question, No keeps the editor open;
    // Escape closes it unchanged without a question.
    std::string team = "[INPUT]\nKeyboardFile=us.kbf\n\n[TWEB]\nEnableSharing=1\nSharingACL=share.cfg\n\n";
    std::string state = "{\"files\":{\",p,team.cfg\":" + json(team) +
                        ",\",c,us.kbf\":\"k\",\",c,share.cfg\":\"alice\\tp\\ngrace   v\\n\"},"
                        "\"user_list\":[\"alice\",\"bob\",\"carol\",\"grace\"]}";
    LxpmPeer cm(peers_, "cm-share", script(state), kHost);
    std::string shown, question;
    bool driven = false;
    int status = run(cm, {"--configopts", "-c", "team.cfg"}, [&](const harness::GuiHook &hook) {
        harness::HookWidget w;
        ASSERT_TRUE(hook.wait_widget("alnInput/chkWheel", &w, "", 30000));
        unsigned long sheet = w.window;
        ASSERT_TRUE(harness::show_page(hook, sheet, "alnOther/btnSharing", &w));
        ASSERT_TRUE(widgetIs(hook, "alnOther/btnSharing", &harness::HookWidget::sensitive, true));
        ASSERT_TRUE(hook.wait_widget("alnOther/btnSharing", &w));
        ASSERT_TRUE(harness::click_widget(w));
        harness::HookWidget list;
        ASSERT_TRUE(hook.wait_widget("lstUsers", &list, "Share List Editor - share.cfg", 20000));
        ASSERT_TRUE(cursorAt(hook, "lstUsers", 2, 0));
        ASSERT_TRUE(harness::key_in(list.window, "Menu"));
        ASSERT_TRUE(widgetIs(hook, "menu", &harness::HookWidget::visible, true)) << "the context menu";
        ASSERT_EQ(0, harness::xdo({"key", "Escape"}));
        // The menu's closing is waited for explicitly, because widgetIs() demands a visible
        // widget. Alt+A sent too early would go to the menu.
        ASSERT_TRUE(hook.wait_for([](const harness::HookSnapshot &s) {
            const harness::HookWidget *m = s.widget("menu");
            return m && !m->visible;
        }));
        ASSERT_TRUE(harness::key_in(list.window, "alt+a"));
        harness::HookWidget users;
        // The dialog's list has the same name as the editor's, lstUsers, so the title is needed to
        // tell them apart. Of the four users alice and grace are already listed, which leaves bob
        // and carol.
        ASSERT_TRUE(hook.wait_widget("lstUsers", &users, "Tolvar Connection Server Users", 20000));
        ASSERT_TRUE(cursorAt(hook, "lstUsers", 2, 0)) << "alice and grace are left out";
        ASSERT_TRUE(hook.wait_widget("edtAdd", &w));
        ASSERT_TRUE(harness::click_widget(w));
        ASSERT_TRUE(harness::type_in(w.window, "Carol"));
        ASSERT_TRUE(harness::key_in(w.window, "Return"));
        ASSERT_TRUE(hook.wait_gone("edtAdd"));
        // The list grows from two rows to three, which shows that the typed name was matched to
        // one user. The saved text has her as "carol" with permission v, sorted between alice and
        // grace.
        ASSERT_TRUE(cursorAt(hook, "lstUsers", 3, 0));
        ASSERT_TRUE(harness::key_in(list.window, "alt+s"));
        // btnSaveAs stands for the editor here, since lstUsers is also the name of the list in the
        // users dialog.
        ASSERT_TRUE(hook.wait_gone("btnSaveAs"));
        // Again, and Save As onto the name that exists.
        ASSERT_TRUE(hook.wait_widget("alnOther/btnSharing", &w));
        ASSERT_TRUE(harness::click_widget(w));
        ASSERT_TRUE(hook.wait_widget("lstUsers", &list, "Share List Editor - share.cfg", 20000));
        ASSERT_TRUE(cursorAt(hook, "lstUsers", 3, 0));
        ASSERT_TRUE(harness::key_in(list.window, "alt+e"));
        ASSERT_TRUE(hook.wait_widget("edtFilename", &w, "", 20000));
        ASSERT_TRUE(textIs(hook, "edtFilename", "share.cfg"));
        ASSERT_TRUE(harness::key_in(w.window, "Return"));
        ASSERT_TRUE(hook.wait_widget("lblMessage", &w, "", 20000));
        question = w.text;
        ASSERT_TRUE(hook.wait_widget("btnSecond", &w));
        ASSERT_TRUE(harness::click_widget(w));
        ASSERT_TRUE(hook.wait_gone("lblMessage"));
        ASSERT_TRUE(hook.wait_widget("lstUsers", &list, "Share List Editor - share.cfg")) << "No keeps the editor";
        ASSERT_TRUE(harness::key_in(list.window, "Escape"));
        ASSERT_TRUE(hook.wait_gone("btnSaveAs"));
        ASSERT_TRUE(hook.wait_widget("btnCancel", &w));
        ASSERT_TRUE(harness::click_widget(w));
        driven = true;
    });
    EXPECT_TRUE(driven);
    EXPECT_EQ(status, 0) << err_;
    EXPECT_NE(question.find("share.cfg"), std::string::npos) << question;
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    std::vector<std::string> got = served(cm);
    // The text as the log shows it, with escaped tabs and newlines. The blanks between "grace" and
    // "v" in the stored file have become one tab, so a save writes the list in a uniform form and
    // not the old line.
    const std::string text = "\"alice\\tp\\ncarol\\tv\\ngrace\\tv\\n\"";
    std::vector<std::string> tail = {"25,1 [\",c,*.cfg\", 0]",
                                     "25,7 [\"alice,c,share.cfg,,\"]",
                                     "22,1 [\"\", 0]",
                                     "25,8 [1, \"alice,c,share.cfg,,\", " + text + "]",
                                     "25,7 [\"alice,c,share.cfg,,\"]",
                                     "25,8 [0, \"alice,c,share.cfg,,\", " + text + "] -> 162"};
    // This must be an ASSERT: the iterator below steps back from the end by the size of tail,
    // which is valid only if that many entries exist.
    ASSERT_GE(got.size(), tail.size()) << joined(got);
    // Compared as a whole, the end of the log shows that the second opening reads the file again,
    // that the first field is 1 for Save and 0 for Save As, and that neither No nor Escape sends
    // anything.
    EXPECT_EQ(tail, std::vector<std::string>(got.end() - (long)tail.size(), got.end())) << joined(got);
    EXPECT_EQ("alice\tp\ncarol\tv\ngrace\tv\n", fileOf(cm, ",c,share.cfg"));
}

TEST_F(Editors, ShareListWithoutTheRightIsGreyedAndTheRefusalShown)
{
    // A login without the share-list bit (server 13.9): Add, Remove and the permission
    // controls insensitive, no context menu; the server still refuses the save with 131, whose
    // text is shown while the editor stays open.
    std::string team = "[INPUT]\nKeyboardFile=us.kbf\n\n[TWEB]\nEnableSharing=1\nSharingACL=share.cfg\n\n";
    // The refusal is injected for 25,8 alone, so reading the list works and only the save fails.
    // 0x0C in the next line is the usual 0x1C without 0x10, the share-list bit.
    std::string state = "{\"files\":{\",p,team.cfg\":" + json(team) +
                        ",\",c,us.kbf\":\"k\",\",c,share.cfg\":\"alice\\tp\\nbob\\tv\\n\"},\"inject\":{\"25,8\":131}}";
    LxpmPeer cm(peers_, "cm-share-noright", script(state, 0x0C), kHost);
    std::string box;
    bool driven = false;
    int status = run(cm, {"--configopts", "-c", "team.cfg"}, [&](const harness::GuiHook &hook) {
        harness::HookWidget w;
        ASSERT_TRUE(hook.wait_widget("alnInput/chkWheel", &w, "", 30000));
        unsigned long sheet = w.window;
        ASSERT_TRUE(harness::show_page(hook, sheet, "alnOther/btnSharing", &w));
        ASSERT_TRUE(widgetIs(hook, "alnOther/btnSharing", &harness::HookWidget::sensitive, true));
        ASSERT_TRUE(hook.wait_widget("alnOther/btnSharing", &w));
        ASSERT_TRUE(harness::click_widget(w));
        harness::HookWidget list;
        ASSERT_TRUE(hook.wait_widget("lstUsers", &list, "Share List Editor - share.cfg", 20000));
        ASSERT_TRUE(cursorAt(hook, "lstUsers", 2, 0));
        for (const char *n : {"btnAdd", "btnRemove", "rdbView", "rdbParticipate"})
            EXPECT_TRUE(widgetIs(hook, n, &harness::HookWidget::sensitive, false)) << n;
        // Save remains available without the right, so the refusal has to come from the server;
        // the steps below depend on that.
        EXPECT_TRUE(widgetIs(hook, "btnSave", &harness::HookWidget::sensitive, true));
        ASSERT_TRUE(harness::key_in(list.window, "Menu"));
        // This takes the hook's full default wait, as the menu must stay away for all of it. A
        // failure is recorded and the driver still goes on to close the windows.
        EXPECT_FALSE(widgetIs(hook, "menu", &harness::HookWidget::visible, true)) << "no context menu";
        ASSERT_TRUE(harness::key_in(list.window, "alt+s"));
        ASSERT_TRUE(hook.wait_widget("lblMessage", &w, "", 20000));
        box = w.text;
        ASSERT_TRUE(harness::key_in(w.window, "Return"));
        ASSERT_TRUE(hook.wait_gone("lblMessage"));
        ASSERT_TRUE(hook.wait_widget("lstUsers", &list, "Share List Editor - share.cfg")) << "a failed save keeps it open";
        ASSERT_TRUE(harness::key_in(list.window, "Escape"));
        ASSERT_TRUE(hook.wait_gone("btnSaveAs"));
        ASSERT_TRUE(hook.wait_widget("btnCancel", &w));
        ASSERT_TRUE(harness::click_widget(w));
        driven = true;
    });
    EXPECT_TRUE(driven);
    EXPECT_EQ(status, 0) << err_;
    EXPECT_EQ("You do not have permissions required to perform this operation.", box);
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    std::vector<std::string> got = served(cm);
    ASSERT_FALSE(got.empty());
    // The text was not changed, and Save sends it all the same. The refused save is the last
    // request, so it is neither repeated nor followed by another way of storing the file.
    EXPECT_EQ("25,8 [1, \"alice,c,share.cfg,,\", \"alice\\tp\\nbob\\tv\\n\"] -> 131", got.back()) << joined(got);
}

TEST_F(Editors, XrunspecWithoutANameMakesTheNextPlaceholder)
{
    // No file named: the editor creates the first free placeholder name (25,8 without
    // overwriting, 162 for the names taken) and opens on it; closed untouched, the stand-alone
    // editor leaves it on the server.
    std::string state = "{\"files\":{\",s,New Xrunspec File.xr\":\"[Xrunspec]\\n\","
                        "\",s,New Xrunspec File 1.xr\":\"[Xrunspec]\\n\"}}";
    LxpmPeer cm(peers_, "cm-xr-new", script(state), kHost);
    std::string title;
    int status = run(cm, {"--xrunspecopts"}, [&](const harness::GuiHook &hook) {
        harness::HookWidget w;
        ASSERT_TRUE(hook.wait_widget("edtHost", &w, "", 30000));
        harness::HookSnapshot snap;
        ASSERT_TRUE(hook.wait_for([](const harness::HookSnapshot &s) { return !s.windows.empty(); }, &snap));
        // The title belongs to the window that holds edtHost, so it is picked by window id and not
        // by position in the snapshot. If the driver stops earlier, title stays empty and the
        // comparison below fails.
        for (const harness::HookWindow &x : snap.windows)
            if (x.id == w.window)
                title = x.title;
        ASSERT_TRUE(harness::key_in(w.window, "alt+F4"));
    });
    EXPECT_EQ(status, 0) << err_;
    EXPECT_EQ("Xrunspec - New Xrunspec File 2.xr", title);
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    std::vector<std::string> got = served(cm);
    ASSERT_GE(got.size(), 3u) << joined(got);
    EXPECT_EQ(0u, got[0].find("25,8 [0, \"alice,s,New Xrunspec File.xr,,\", ")) << got[0];
    // " -> 162" is 7 characters long, so the refusal must be the very end of the entry. If it is
    // not there, rfind gives npos and the comparison fails.
    EXPECT_EQ(got[0].size() - 7, got[0].rfind(" -> 162")) << got[0];
    EXPECT_EQ(0u, got[1].find("25,8 [0, \"alice,s,New Xrunspec File 1.xr,,\", ")) << got[1];
    EXPECT_EQ(0u, got[2].find("25,8 [0, \"alice,s,New Xrunspec File 2.xr,,\", \"[Xrunspec]\\n")) << got[2];
    EXPECT_EQ(std::string::npos, got[2].find(" -> ")) << got[2];
    size_t lines = 0;
    // Line ends are counted in the escaped log text, where each is a backslash and an n; the
    // search therefore moves on by 2.
    for (size_t p = got[2].find("\\n"); p != std::string::npos; p = got[2].find("\\n", p + 2))
        lines++;
    EXPECT_EQ(80u, lines) << "the template whole: its section line and 79 keys";
    EXPECT_EQ(0u, fileOf(cm, ",s,New Xrunspec File 2.xr").find("[Xrunspec]\n"));
    // No 25,2 may appear, and the line above finds the file still on the server: closing untouched
    // leaves the placeholder where it is.
    for (const std::string &g : got)
        EXPECT_NE(g.compare(0, 4, "25,2"), 0) << g;
}

TEST_F(Editors, XrunspecFileDialogAfterAFailedListAndItsWaysOut)
{
    // Ctrl+O with the list refused (131): the text, then the dialog, empty; its window-manager
    // close and its Close button send nothing beyond the listing and keep the editor's file.
    LxpmPeer cm(peers_, "cm-xr-list", script(xrState("{\"25,1\":131}")), kHost);
    std::string box;
    bool driven = false;
    int status = run(cm, {"--xrunspecopts", "-x", "app.xr"}, [&](const harness::GuiHook &hook) {
        harness::HookWidget w;
        ASSERT_TRUE(hook.wait_widget("edtHost", &w, "", 30000));
        unsigned long win = w.window;
        ASSERT_TRUE(harness::key_in(win, "ctrl+o"));
        ASSERT_TRUE(hook.wait_widget("lblMessage", &w, "", 20000));
        box = w.text;
        ASSERT_TRUE(harness::key_in(w.window, "Return"));
        harness::HookWidget list;
        ASSERT_TRUE(hook.wait_widget("lstXfiles", &list, "", 20000));
        // Rows 0 with cursor -1 is what an empty list reports. A list that was never opened reads
        // as -1, -1, so this tells the two apart.
        ASSERT_TRUE(cursorAt(hook, "lstXfiles", 0, -1)) << "opened, empty: " << list.text;
        ASSERT_TRUE(harness::key_in(list.window, "alt+F4"));
        ASSERT_TRUE(hook.wait_gone("lstXfiles"));
        ASSERT_TRUE(harness::key_in(win, "ctrl+o"));
        ASSERT_TRUE(hook.wait_widget("lstXfiles", &list, "", 20000));
        ASSERT_TRUE(hook.wait_for([](const harness::HookSnapshot &s) {
            const harness::HookWidget *l = s.widget("lstXfiles");
            return l && cursorOf(*l).rows == 2;
        }));
        ASSERT_TRUE(hook.wait_widget("btnClose", &w));
        ASSERT_TRUE(harness::click_widget(w));
        ASSERT_TRUE(hook.wait_gone("lstXfiles"));
        harness::HookSnapshot snap;
        ASSERT_TRUE(hook.wait_for([](const harness::HookSnapshot &s) { return s.window("Xrunspec - app.xr"); }, &snap))
            << "the editor keeps its file";
        ASSERT_TRUE(harness::key_in(win, "alt+F4"));
        driven = true;
    });
    EXPECT_TRUE(driven);
    EXPECT_EQ(status, 0) << err_;
    EXPECT_EQ("Connection to the server has been lost.", box);
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    // The complete log is compared, so the two ways of closing the dialog and the closing of the
    // editor cannot have sent anything unnoticed.
    EXPECT_EQ((std::vector<std::string>{"25,5 [\",s,app.xr,,\", [\"Xrunspec\"]]", "25,1 [\",s,*.xr\", 0] -> 131",
                                        "25,1 [\",s,*.xr\", 0]"}),
              served(cm));
}

TEST_F(Editors, FontListCutInsideARecordOpensNoEditor)
{
    // The system fonts reply cut inside its first record: the link is lost, its text is shown,
    // no editor opens and nothing is saved; the run still ends by itself.
    LxpmPeer cm(peers_, "cm-fontcut", script(fontState(kTeamFont), 0x1C, 0, ",\"cut\":{\"19,16\":12}"), kHost);
    std::string box;
    bool driven = false;
    int status = run(cm, {"--configopts", "-c", "team.cfg"}, [&](const harness::GuiHook &hook) {
        harness::HookWidget w;
        ASSERT_TRUE(hook.wait_widget("alnInput/chkWheel", &w, "", 30000));
        unsigned long sheet = w.window;
        ASSERT_TRUE(harness::show_page(hook, sheet, "alnFont/btnFont", &w));
        ASSERT_TRUE(harness::key_in(sheet, "alt+e"));
        ASSERT_TRUE(hook.wait_widget("lblMessage", &w, "", 20000));
        box = w.text;
        ASSERT_TRUE(harness::key_in(w.window, "Return"));
        ASSERT_TRUE(hook.wait_gone("lblMessage"));
        EXPECT_FALSE(hook.wait_widget("lstFont", nullptr, "", 1500));
        // The sheet must still react after the link is lost; its Cancel is what ends the run.
        ASSERT_TRUE(hook.wait_widget("btnCancel", &w));
        ASSERT_TRUE(harness::click_widget(w));
        driven = true;
    });
    EXPECT_TRUE(driven);
    // Any exit status will do after a lost link. Only -1 fails, which run() returns when the
    // program did not end within the time limit.
    EXPECT_GE(status, 0) << err_;
    EXPECT_EQ("Connection to the server has been lost.", box);
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    std::vector<std::string> got = served(cm);
    ASSERT_FALSE(got.empty());
    // The cut request is the last one in the log, so neither another try nor a save followed it.
    EXPECT_EQ("19,16 [\"\", 0]", got.back()) << joined(got);
}

TEST_F(Editors, ShareListSaveAsANewNameSelectsItOnTheOtherPage)
{
    // Save As under a new name: saved without overwriting, the Other page lists the share
    // files again and selects the new one, which the sheet's Apply then stores.
    std::string team = "[INPUT]\nKeyboardFile=us.kbf\n\n[TWEB]\nEnableSharing=1\nSharingACL=share.cfg\n\n";
    std::string state = "{\"files\":{\",p,team.cfg\":" + json(team) +
                        ",\",c,us.kbf\":\"k\",\",c,share.cfg\":\"alice\\tp\\n\"}}";
    LxpmPeer cm(peers_, "cm-share-new", script(state), kHost);
    bool driven = false;
    int status = run(cm, {"--configopts", "-c", "team.cfg"}, [&](const harness::GuiHook &hook) {
        harness::HookWidget w;
        ASSERT_TRUE(hook.wait_widget("alnInput/chkWheel", &w, "", 30000));
        unsigned long sheet = w.window;
        ASSERT_TRUE(harness::show_page(hook, sheet, "alnOther/btnSharing", &w));
        ASSERT_TRUE(widgetIs(hook, "alnOther/btnSharing", &harness::HookWidget::sensitive, true));
        ASSERT_TRUE(hook.wait_widget("alnOther/btnSharing", &w));
        ASSERT_TRUE(harness::click_widget(w));
        harness::HookWidget list;
        ASSERT_TRUE(hook.wait_widget("lstUsers", &list, "Share List Editor - share.cfg", 20000));
        ASSERT_TRUE(harness::key_in(list.window, "alt+e"));
        ASSERT_TRUE(hook.wait_widget("edtFilename", &w, "", 20000));
        ASSERT_TRUE(harness::key_in(w.window, "ctrl+a"));
        ASSERT_TRUE(harness::type_in(w.window, "friends"));
        ASSERT_TRUE(harness::key_in(w.window, "Return"));
        ASSERT_TRUE(hook.wait_gone("btnSaveAs"));
        // Apply turns sensitive because the page now selects another file than the stored one. The
        // test did not touch the page itself, so this shows that the editor's new name reached it.
        ASSERT_TRUE(widgetIs(hook, "btnApply", &harness::HookWidget::sensitive, true)) << "the page changed";
        ASSERT_TRUE(harness::key_in(sheet, "alt+a"));
        // Apply going insensitive again is the sign that the change has been stored. Only then is
        // the sheet cancelled, which must not undo it.
        ASSERT_TRUE(widgetIs(hook, "btnApply", &harness::HookWidget::sensitive, false));
        ASSERT_TRUE(hook.wait_widget("btnCancel", &w));
        ASSERT_TRUE(harness::click_widget(w));
        driven = true;
    });
    EXPECT_TRUE(driven);
    EXPECT_EQ(status, 0) << err_;
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    std::vector<std::string> got = served(cm);
    ASSERT_GE(got.size(), 4u) << joined(got);
    // The last three entries are the write with 0 for no overwriting, the fresh list of share
    // files and the save of the section. The order matters: the new file has to exist before the
    // page can list and select it.
    EXPECT_EQ("25,8 [0, \"alice,c,friends.cfg,,\", \"alice\\tp\\n\"]", got[got.size() - 3]) << joined(got);
    EXPECT_EQ("25,1 [\",c,*.cfg\", 0]", got[got.size() - 2]) << "the page's list again";
    EXPECT_EQ(0u, got.back().find("25,6 [\",p,team.cfg,,\", [[\"TWEB\", [[\"SharingACL\", \"friends.cfg\"]")) << got.back();
    EXPECT_EQ("alice\tp\n", fileOf(cm, ",c,friends.cfg"));
    EXPECT_NE(fileOf(cm, ",p,team.cfg").find("SharingACL=friends.cfg\n"), std::string::npos) << fileOf(cm, ",p,team.cfg");
}

TEST_F(Editors, XrunspecSaveTracedWithoutItsPassword)
{
    // Under the debug mask of sent requests the save is traced, its "Password" key without
    // the enciphered value (nor the typed one).
    LxpmPeer cm(peers_, "cm-xr-trace", script(xrState()), kHost);
    bool driven = false;
    int status = run(cm, {"--xrunspecopts", "--debugmask", "2", "-x", "app.xr"}, [&](const harness::GuiHook &hook) {
        harness::HookWidget w;
        ASSERT_TRUE(hook.wait_widget("edtHost", &w, "", 30000));
        ASSERT_TRUE(harness::key_in(w.window, "alt+p"));
        ASSERT_TRUE(harness::type_in(w.window, "pw9secret"));
        ASSERT_TRUE(harness::key_in(w.window, "ctrl+s"));
        ASSERT_TRUE(harness::key_in(w.window, "alt+F4"));
        driven = true;
    });
    EXPECT_TRUE(driven);
    EXPECT_EQ(status, 0) << err_;
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    std::vector<std::string> got = served(cm);
    ASSERT_EQ(2u, got.size()) << joined(got);
    // The value is taken from what the server received, as the test cannot know it beforehand.
    // That gives the exact text to look for in the program's error output.
    std::string enciphered;
    for (const std::string &kv : savedKeys(got[1]))
        if (kv.compare(0, 9, "Password=") == 0)
            enciphered = kv.substr(9);
    // Without a value of some length the searches below would mean nothing: an empty text is found
    // in any output, and a very short one could turn up by chance.
    ASSERT_GT(enciphered.size(), 8u) << got[1];
    // The trace must contain the key's name. If nothing were traced at all, the checks for absent
    // values would hold without proving anything.
    EXPECT_NE(err_.find("Password"), std::string::npos) << "the save is traced:\n" << err_;
    EXPECT_EQ(err_.find(enciphered), std::string::npos) << err_;
    // The first ten characters are searched for as well, so a trace that shortens the value
    // instead of leaving it out also fails.
    EXPECT_EQ(err_.find(enciphered.substr(0, 10)), std::string::npos) << err_;
    EXPECT_EQ(err_.find("pw9secret"), std::string::npos) << err_;
}
