// The real message boxes, file-name dialog, authentication prompt, about box and GUI state
// under a private X server with openbox, driven from a second thread with xdotool by the
// widget names the test hook reports.
#include "harness/gui.h"
#include "harness/liveheap.h"
#include "tests/gui/guienv.h"
#include "harness/pixels.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "dialogs/gui.h"
#include "dix/sessionconfig.h"
#include "session/config.h"
#include "session/messages.h"
#include "session/settings.h"
#include "session/utils.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"
#include "utils/testhook.h"
#include "foundation/profile.h"
#include "foundation/trace.h"
#include "harness/capture.h"
#include "session/log.h"

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <libintl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <thread>

using harness::HookWidget;

namespace {

using guienv::hook;
using guienv::wm;
using guienv::xserver;
// The private X server is created at this size, and offScreen() measures boxes against the same
// numbers, so both must change together.
const int kScreenW = 1024, kScreenH = 768;
const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(kScreenW, kScreenH));

using guienv::flush;

// Runs the modal call on this (the GUI) thread while the driver acts from another one.
template <class Call>
auto driven(const std::function<void()> &driver, Call call) -> decltype(call())
{
    // The driver finds windows by widget name alone, so a report left over from the previous run
    // could be taken for the new window.
    flush(150);  // the hook shows no window of an earlier run
    // If the driver gives up without closing the window, the watchdog closes it, so the modal call
    // returns and the test fails instead of hanging.
    guienv::Watchdog dog(20000);
    // Written by the driver thread and polled by the GUI thread, so it has to be atomic.
    std::atomic<bool> done(false);
    // A failed ASSERT_ inside the driver returns from the driver only. The flag is still set
    // afterwards, so the loop below ends in that case too.
    std::thread t([&] {
        driver();
        done = true;
    });
    // The result is kept in a variable, so the call must return something. Callers with nothing to
    // report return 0.
    auto r = call();
    // The hook reports only while the GUI loop runs: keep it running until the driver ends.
    while (!done) {
        // The iteration does not block, and the short sleep below keeps the outer loop from
        // spinning while the driver is still waiting for a window to go.
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(5000);
    }
    // Drivers write into the caller's locals through reference captures. The join makes those
    // writes complete and visible before the caller checks them.
    t.join();
    EXPECT_FALSE(dog.fired) << "the driver did not close the window";
    return r;
}

// A private HOME and temporary root for one test. The two directory members are constructed before
// the constructor body runs, so CONFIGinit() already finds them in place. The destructor body runs
// before they are destroyed, so the root is back at "/tmp" by then.
struct ConfigHome {
    harness::TempHome home;
    harness::TempDir tmp;
    ConfigHome()
    {
        CONFIGtempRoot = tmp.path().c_str();
        EXPECT_EQ(CONFIGinit("/opt/tvmxc/bin/tvmxc"), 1);
    }
    ~ConfigHome() { CONFIGtempRoot = "/tmp"; }
    // A ".settings" and a certificate store with one pinned certificate, as a user has them.
    void plant()
    {
        char *path = getTvMSettingsFilePath();
        // The profiles are flushed before the file is replaced directly. The geometry and host
        // history tests keep the same order when they write this file.
        XFlushAllProfiles();
        harness::write_file(path, "[PRINTING]\nPrintCommand=lpr %files%\n\n[MAINDLG]\nX=10\nY=20\n");
        free(path);
        std::string certs = CONFIGgetUserSSLCertDir();
        harness::run_command({"mkdir", "-p", certs});
        // The certificate's file name and its section in Peers.ini are the same 64 characters,
        // which ties the two entries together.
        harness::write_file(certs + "/" + std::string(64, 'A'), "-----BEGIN CERTIFICATE-----\n");
        harness::write_file(certs + "/Peers.ini", "[" + std::string(64, 'A') + "]\nHosts=h\n\n");
    }
    // Maps each file to its contents. Tests take one snapshot before and one after an action and
    // compare them whole, so an added, removed or changed file makes them differ.
    std::map<std::string, std::string> files() const { return harness::tree_snapshot(home.path()); }
};

// A peer's text of a megabyte: a word wider than the screen, many line ends, wrapped lines.
const std::string &longText()
{
    // Built once and kept until the process ends, so a c_str() of it can be stored in a table row
    // without a copy.
    static std::string t;
    if (t.empty()) {
        // The line limit is met before the character limit here: 3000 letters and 199 line ends
        // make 200 lines in only 3199 characters, below 4096.
        t = std::string(3000, 'W') + std::string(300, '\n');
        // The size is counted in bytes, and the last line added may carry it a little past a
        // megabyte. The two-byte letter in each line makes byte and character counts differ.
        for (int i = 0; t.size() < 1024 * 1024; i++)
            t += "Line " + std::to_string(i) + " of the server's welcome, \xc3\xa4 words <b>and</b> more words.\n";
    }
    return t;
}

// "" when shown is the text whole, or its start cut at 4096 characters or 200 lines and
// ended by an ellipsis.
std::string shownAsBounded(const std::string &shown, const std::string &text)
{
    // A short text must arrive whole; an ellipsis added to it fails the checks below.
    if (shown == text)
        return "";
    // The single ellipsis character, three bytes long in UTF-8, and not three dots.
    const std::string ellipsis = "\xe2\x80\xa6";
    // The length is tested first because the unsigned subtraction would wrap for a text shorter
    // than the ellipsis.
    if (shown.size() < ellipsis.size() || shown.compare(shown.size() - ellipsis.size(), ellipsis.size(), ellipsis))
        return "no ellipsis";
    std::string start = shown.substr(0, shown.size() - ellipsis.size());
    // If the remaining start is longer than the text, compare() is also nonzero, so additions are
    // caught as well as changes.
    if (text.compare(0, start.size(), start))
        return "not the text's start";
    // Characters are counted, not bytes. The number of lines is one more than the number of line
    // ends, so a text without any counts as one line.
    long chars = g_utf8_strlen(start.c_str(), -1), lines = std::count(start.begin(), start.end(), '\n') + 1;
    // Neither limit may be exceeded and at least one must be reached, so a cut made too early
    // fails as well. 3199 characters in 200 lines pass, as do 4096 characters in one line; 3000
    // characters in one line do not.
    if (chars > 4096 || lines > 200 || (chars < 4096 && lines < 200))
        return "cut at " + std::to_string(chars) + " characters, " + std::to_string(lines) + " lines";
    return "";
}

// The box's whole window on the screen, as the hook shows it ("" when it is).
std::string offScreen(const harness::HookSnapshot &s)
{
    const HookWidget *w = s.widget("MessageDlg");
    if (!w)
        return "no box";
    // The far edges may touch the screen's border: a box 500 wide at x 524 ends at 1024 and
    // passes, at x 525 it fails.
    if (w->x >= 0 && w->y >= 0 && w->x + w->w <= kScreenW && w->y + w->h <= kScreenH)
        return "";
    return "box at " + std::to_string(w->x) + "," + std::to_string(w->y) + " " + std::to_string(w->w) + "x" +
           std::to_string(w->h) + " off the screen";
}

// One way of answering a box: a click on a button, a key on the window.
struct Action {
    const char *button;  // clicked when set
    const char *keys;    // else typed
};

}  // namespace

// Shows each row's box in each form the row lists, answers it from the driver thread and checks
// the code that comes back. While the box is up the driver also records its icon, focus, text and
// position, which are compared after it has closed.
TEST(MessageBox, ButtonsKeysAndCloses)
{
    // WAIT blocks until the answer and returns it. NO_PARENT does the same through GuiMessage()
    // with a NULL parent. MODELESS returns the box at once, and the answer arrives later as a
    // signal on the parent.
    enum Form { WAIT, MODELESS, NO_PARENT };
    struct Row {
        const char *what;  // "box", "delete", "save", "overwrite"
        // Also the index into stock[] below, so the GUI_MSG_ values have to run from 0 in the
        // order info, warning, question, error.
        int kind;
        const char *first, *second, *third;
        Action action;
        // Plain boxes answer 9, 10 or 11 for the first, second or third button. The helpers use
        // codes of their own, such as 7, 8 and 2 for saving changes. Closing through the window
        // manager gives 0. Return acts as the focused button; Escape acts as the last button
        // present, so it gives 11 with three buttons and 10 with two.
        int code;
        // The focus differs between the helpers: the delete question starts on "_No", so a hasty
        // Return deletes nothing, while save and overwrite start on "_Yes".
        const char *focused;  // the focused and default button
        std::vector<Form> forms;
        std::string text = "text";
    } rows[] = {
        {"box", GUI_MSG_INFO, "_One", "_Two", "T_hree", {"btnFirst", NULL}, 9, "btnFirst", {WAIT, MODELESS, NO_PARENT}},
        {"box", GUI_MSG_WARNING, "_One", "_Two", "T_hree", {"btnSecond", NULL}, 10, "btnFirst", {WAIT, MODELESS}},
        {"box", GUI_MSG_QUESTION, "_One", "_Two", "T_hree", {"btnThird", NULL}, 11, "btnFirst", {WAIT}},
        {"box", GUI_MSG_ERROR, "_One", "_Two", "T_hree", {NULL, "alt+t"}, 10, "btnFirst", {WAIT, MODELESS}},
        {"box", GUI_MSG_ERROR, "_One", "_Two", "T_hree", {NULL, "Return"}, 9, "btnFirst", {WAIT, NO_PARENT}},
        {"box", GUI_MSG_ERROR, "_One", "_Two", "T_hree", {NULL, "Escape"}, 11, "btnFirst", {WAIT, MODELESS}},
        {"box", GUI_MSG_ERROR, "_One", "_Two", "T_hree", {NULL, "alt+F4"}, 0, "btnFirst", {WAIT, MODELESS, NO_PARENT}},
        {"box", GUI_MSG_WARNING, "_One", "_Two", NULL, {NULL, "Escape"}, 10, "btnFirst", {WAIT}},
        {"box", GUI_MSG_WARNING, "_One", "_Two", NULL, {NULL, "Return"}, 9, "btnFirst", {WAIT}},
        {"box", GUI_MSG_INFO, NULL, NULL, "_Third", {NULL, "Return"}, 11, "btnThird", {WAIT, MODELESS}},
        {"box", GUI_MSG_INFO, NULL, NULL, "_Third", {NULL, "Escape"}, 11, "btnThird", {WAIT, MODELESS}},
        {"box", GUI_MSG_INFO, NULL, NULL, "_Third", {NULL, "alt+F4"}, 0, "btnThird", {MODELESS}},
        // a peer's long text: the box fits the screen, its buttons take clicks
        {"box", GUI_MSG_INFO, "_One", "_Two", NULL, {"btnSecond", NULL}, 10, "btnFirst", {WAIT, MODELESS}, longText()},
        {"delete", GUI_MSG_QUESTION, NULL, "_Yes", "_No", {"btnSecond", NULL}, 1, "btnThird", {WAIT}},
        {"delete", GUI_MSG_QUESTION, NULL, "_Yes", "_No", {NULL, "alt+y"}, 1, "btnThird", {WAIT}},
        {"delete", GUI_MSG_QUESTION, NULL, "_Yes", "_No", {NULL, "Return"}, 0, "btnThird", {WAIT}},
        {"delete", GUI_MSG_QUESTION, NULL, "_Yes", "_No", {NULL, "Escape"}, 0, "btnThird", {WAIT}},
        {"save", GUI_MSG_QUESTION, "_Yes", "_No", "_Cancel", {"btnFirst", NULL}, 7, "btnFirst", {WAIT}},
        {"save", GUI_MSG_QUESTION, "_Yes", "_No", "_Cancel", {"btnSecond", NULL}, 8, "btnFirst", {WAIT}},
        {"save", GUI_MSG_QUESTION, "_Yes", "_No", "_Cancel", {NULL, "alt+c"}, 2, "btnFirst", {WAIT}},
        {"save", GUI_MSG_QUESTION, "_Yes", "_No", "_Cancel", {NULL, "Escape"}, 2, "btnFirst", {WAIT}},
        {"save", GUI_MSG_QUESTION, "_Yes", "_No", "_Cancel", {NULL, "alt+F4"}, 0, "btnFirst", {WAIT}},
        {"overwrite", GUI_MSG_QUESTION, "_Yes", "_No", NULL, {NULL, "Return"}, 1, "btnFirst", {WAIT}},
        {"overwrite", GUI_MSG_QUESTION, "_Yes", "_No", NULL, {NULL, "Escape"}, 0, "btnFirst", {WAIT}},
        {"overwrite", GUI_MSG_QUESTION, "_Yes", "_No", NULL, {NULL, "alt+F4"}, 0, "btnFirst", {WAIT}},
    };
    static const char *const stock[] = {"gtk-dialog-info", "gtk-dialog-warning", "gtk-dialog-question",
                                        "gtk-dialog-error"};
    // GObject refuses a connection to a signal it does not know, so "notify_dlg_destroyed" must be
    // registered before the parents below connect to it.
    GUIregisterNotifySignal();
    for (const Row &r : rows) {
        for (Form form : r.forms) {
            std::string what = std::string(r.what) + " " + (r.action.button ? r.action.button : r.action.keys) +
                               " form " + std::to_string(form);
            SCOPED_TRACE(what);
            HookWidget icon, focus;
            // The starting value is not empty, so a driver that ends before it has read the
            // position fails the check instead of passing it.
            std::string shown, placed = "(not read)";
            auto driver = [&] {
                ASSERT_TRUE(hook->wait_widget("lblMessage"));
                harness::HookSnapshot s;
                // Icon, focus, text and position are all taken from this one snapshot, so they
                // describe the box at the same moment. Waiting for the icon to be visible keeps a
                // half-shown box from being read.
                hook->wait_for([](const harness::HookSnapshot &snap) {
                    const HookWidget *w = snap.widget("imgType");
                    return w && w->visible;
                }, &s);
                if (const HookWidget *w = s.widget("imgType"))
                    icon = *w;
                if (const HookWidget *w = s.widget(r.focused))
                    focus = *w;
                if (const HookWidget *w = s.widget("lblMessage"))
                    shown = w->text;
                placed = offScreen(s);
                // The button is waited for on its own because its coordinates are needed for a
                // real click on the screen.
                if (r.action.button) {
                    HookWidget b;
                    ASSERT_TRUE(hook->wait_widget(r.action.button, &b));
                    // Setting DBG in the environment prints the button's rectangle next to what
                    // the X server says of its window, which helps when a click misses.
                    if (getenv("DBG")) {
                        std::string o;
                        harness::run_command({"xwininfo", "-id", std::to_string(b.window)}, &o);
                        fprintf(stderr, "btn %d,%d %dx%d\n%s\n", b.x, b.y, b.w, b.h, o.c_str());
                    }
                    EXPECT_TRUE(harness::click_widget(b));
                } else {
                    EXPECT_TRUE(harness::key_in(s.widget("imgType")->window, r.action.keys));
                }
                // The next row looks for the same widget name, so this box has to be gone before
                // the driver ends.
                EXPECT_TRUE(hook->wait_gone("lblMessage"));
            };
            // The parent has to be a real window here, since the answer is emitted on it.
            if (form == MODELESS) {
                GtkWidget *parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
                gtk_window_set_title(GTK_WINDOW(parent), "Parent");
                gtk_widget_show(parent);
                struct Seen {
                    int count = 0, code = -1;
                    GtkWidget *box = nullptr;
                } seen;
                // The plus sign turns the captureless lambda into a plain function pointer, which
                // G_CALLBACK can cast. The results therefore travel through the data pointer.
                g_signal_connect(parent, "notify_dlg_destroyed", G_CALLBACK(+[](GtkWidget *, gpointer box, gint code,
                                                                                  gpointer data) {
                                     Seen *s = (Seen *)data;
                                     s->count++;
                                     s->code = code;
                                     s->box = (GtkWidget *)box;
                                 }),
                                 &seen);
                GtkWidget *box = NULL;
                driven(driver, [&] {
                    // The call returns while the box is still open, so the GUI loop is run here
                    // until the signal arrives. The number of rounds is limited, so a missing
                    // signal ends in a failed count and not in an endless wait.
                    box = GuiMessage(parent, 1, r.text.c_str(), r.kind, r.first, r.second, r.third);
                    for (int i = 0; i < 400 && seen.count == 0; i++)
                        flush(25);
                    return 0;
                });
                EXPECT_EQ(seen.count, 1);
                // The modeless form reports a close through the window manager as 2 where the
                // waiting forms return 0. The row with alt+F4 therefore expects 2 here, while a 9
                // stays a 9.
                EXPECT_EQ(seen.code, r.code == 0 ? 2 : r.code);
                EXPECT_EQ(seen.box, box);
                // The box has already reported, so destroying its parent now must not make it
                // report a second time.
                gtk_widget_destroy(parent);
                flush(50);
                EXPECT_EQ(seen.count, 1);
            } else {
                int code = driven(driver, [&] {
                    GtkWidget *parent = NULL;
                    // These helpers take no message text or button labels from the row; the checks
                    // afterwards rely on its action, code, focused button and kind.
                    if (!strcmp(r.what, "delete"))
                        return GuiIsDeleteFile(parent, 0, 0);
                    if (!strcmp(r.what, "save"))
                        return GuiIsSaveChanges(parent, 0);
                    if (!strcmp(r.what, "overwrite"))
                        return GuiIsOverwrite(parent, "/tmp/x", 0);
                    const char *text = r.text.c_str();
                    // With no parent there is nobody to signal, so GuiMessage() waits and returns
                    // the code packed in its pointer result. The cast keeps the return types in
                    // this lambda all int.
                    if (form == NO_PARENT)
                        return (int)GPOINTER_TO_INT(GuiMessage(NULL, 0, text, r.kind, r.first, r.second, r.third));
                    return GuiMessageBox(NULL, 0, text, r.kind, r.first, r.second, r.third);
                });
                EXPECT_EQ(code, r.code);
            }
            // Only the plain boxes show the row's text; the helpers word their own question.
            if (!strcmp(r.what, "box")) {
                EXPECT_EQ("", shownAsBounded(shown, r.text));
            }
            EXPECT_EQ("", placed);
            EXPECT_EQ(icon.stock, stock[r.kind]);
            EXPECT_TRUE(focus.focused) << r.focused;
            EXPECT_TRUE(focus.is_default) << r.focused;
        }
    }
}

// A modeless box whose parent goes reports 2 to that parent, once.
TEST(MessageBox, ParentDestroyedReportsTwo)
{
    GUIregisterNotifySignal();
    GtkWidget *parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(parent);
    int count = 0, code = -1;
    struct Seen {
        int *count, *code;
    } seen = {&count, &code};
    g_signal_connect(parent, "notify_dlg_destroyed", G_CALLBACK(+[](GtkWidget *, gpointer, gint c, gpointer data) {
                         Seen *s = (Seen *)data;
                         (*s->count)++;
                         *s->code = c;
                     }),
                     &seen);
    GuiMessage(parent, 1, "text", GUI_MSG_INFO, "_OK", NULL, NULL);
    // No driver is needed, as nothing blocks: this thread runs the GUI loop itself and asks the
    // hook between rounds.
    bool shown = false;
    for (int i = 0; i < 100 && !shown; i++) {
        flush(50);
        shown = hook->read().widget("lblMessage") != nullptr;
    }
    ASSERT_TRUE(shown);
    // Destroying the parent is the only thing that ends the box here, so the single report must
    // come from that.
    gtk_widget_destroy(parent);
    flush(100);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(code, 2);
}

// The depth says how many windows to go up, with 1 meaning the given window itself. Depth 0, a
// depth past the end of the chain and the title "a:b" all give the client's own name.
TEST(MessageBox, TitlesFromTheTransientChain)
{
    GtkWidget *a = gtk_window_new(GTK_WINDOW_TOPLEVEL), *b = gtk_window_new(GTK_WINDOW_TOPLEVEL),
              *c = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // A title is used up to its last '-', which is left out while the blank before it stays: this
    // one becomes "Xrunspec Settings ". In "-Child - y" the leading '-' is kept, because the cut
    // is made at the later one.
    gtk_window_set_title(GTK_WINDOW(a), "Xrunspec Settings - f.xr");
    gtk_window_set_title(GTK_WINDOW(b), "a:b");
    gtk_window_set_title(GTK_WINDOW(c), "-Child - y");
    // The chain runs from c over b to a, so depth 1 reads c, 2 reads b, 3 reads a, and 4 finds no
    // window.
    gtk_window_set_transient_for(GTK_WINDOW(b), GTK_WINDOW(a));
    gtk_window_set_transient_for(GTK_WINDOW(c), GTK_WINDOW(b));
    struct {
        int depth;
        const char *title;
    } rows[] = {{0, "Tolvar Vimora Client"}, {1, "-Child "}, {2, "Tolvar Vimora Client"},
                {3, "Xrunspec Settings "},   {4, "Tolvar Vimora Client"}};
    for (auto &r : rows) {
        std::string wmName;
        driven(
            [&] {
                HookWidget w;
                ASSERT_TRUE(hook->wait_widget("lblMessage", &w));
                // The title is read back from the X server, so the expected value has to match the
                // output of xprop exactly, with its property type, quotes and line end.
                wmName = harness::xprop(w.window, "WM_NAME");
                harness::key_in(w.window, "Return");
                hook->wait_gone("lblMessage");
            },
            [&] { return GuiMessageBox(c, r.depth, "t", GUI_MSG_INFO, "_OK", NULL, NULL); });
        EXPECT_EQ(wmName, std::string("WM_NAME(STRING) = \"") + r.title + "\"\n") << r.depth;
    }
    // Without a parent the depth does not matter. The returned string belongs to the caller and is
    // released with g_free().
    gchar *none = getTitleFromParent(NULL, 2);
    EXPECT_STREQ(none, "Tolvar Vimora Client");
    g_free(none);
    gtk_widget_destroy(c);
    gtk_widget_destroy(b);
    gtk_widget_destroy(a);
}

namespace {

// A German catalogue built with msgfmt, used while the object lives (LANG=C.UTF-8 LANGUAGE=de).
struct GermanCatalogue {
    harness::TempDir dir;
    GermanCatalogue()
    {
        std::string po = dir.file("de.po"), mo = dir.file("locale/de/LC_MESSAGES/tvmxc.mo");
        // The entry with the empty msgid is the catalogue's header, which gettext returns when
        // asked to translate "". The charset named there tells gettext how the other entries are
        // encoded.
        harness::write_file(po, "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                                "msgid \"%s\"\nmsgstr \"Prozent %s\"\n\n"
                                "msgid \"<b>x</b>\"\nmsgstr \"<i>\xc3\xbc</i>\"\n\n"
                                "msgid \"_OK\"\nmsgstr \"_Gut\"\n");
        harness::run_command({"mkdir", "-p", dir.file("locale/de/LC_MESSAGES")});
        EXPECT_EQ(harness::run_command({"msgfmt", "-o", mo, po}), 0);
        // LC_ALL and LC_MESSAGES take precedence over LANG, so either of them would hide the value
        // set below.
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        // glibc ignores LANGUAGE when the locale is plain "C", so a named locale is needed for the
        // German texts to be looked up.
        setenv("LANG", "C.UTF-8", 1);
        setenv("LANGUAGE", "de", 1);
        // The environment takes effect only when setlocale() reads it, so this has to follow the
        // changes above.
        setlocale(LC_ALL, "");
        bindtextdomain(TVMXC_DOMAIN, dir.file("locale").c_str());
        // GTK expects UTF-8, so translations are requested in it whatever the locale's own
        // encoding is.
        bind_textdomain_codeset(TVMXC_DOMAIN, "UTF-8");
    }
    ~GermanCatalogue()
    {
        // The binding is moved away before the directory member is destroyed, and the "C" locale
        // makes the following rows untranslated again.
        unsetenv("LANGUAGE");
        unsetenv("LANG");
        setlocale(LC_ALL, "C");
        bindtextdomain(TVMXC_DOMAIN, "locale");
    }
};

}  // namespace

// Translated when not empty, then shown literally; an empty last error shows no box.
TEST(ShowMessage, TextsShownLiterallyAndEmptyErrorShowsNothing)
{
    // The German flag decides whether a catalogue is installed for the row. A text it does not
    // contain comes back unchanged, and an invalid byte such as 0xff is shown as the replacement
    // character.
    struct Row {
        bool german;
        const char *text, *shown;
        bool click = false;  // OK clicked, else Escape
    } rows[] = {
        {false, "%s", "%s"},
        {false, "<b>x</b>", "<b>x</b>"},
        {false, "bad \xff byte", "bad \xef\xbf\xbd byte"},
        {true, "%s", "Prozent %s"},
        {true, "<b>x</b>", "<i>\xc3\xbc</i>"},
        {true, "not in the catalogue", "not in the catalogue"},
        {true, "", ""},  // never the catalogue's header
        // a peer's long text: the box fits the screen and its button takes a click
        {false, longText().c_str(), longText().c_str(), true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.german ? "de: " : "C: ") + std::string(r.text).substr(0, 40));
        // Lives until the end of this round, so the check of the empty last error below still runs
        // with the catalogue installed.
        std::unique_ptr<GermanCatalogue> de(r.german ? new GermanCatalogue : nullptr);
        std::string shown, stockId, button, placed = "(not read)";
        driven(
            [&] {
                HookWidget w, img, ok;
                ASSERT_TRUE(hook->wait_widget("lblMessage", &w));
                hook->wait_widget("imgType", &img);
                hook->wait_widget("btnOK", &ok);
                shown = w.text;
                stockId = img.stock;
                // The label is reported with its mnemonic underscore, hence "_Gut" and not "Gut".
                button = ok.text;
                placed = offScreen(hook->read());
                if (r.click)
                    EXPECT_TRUE(harness::click_widget(ok));
                else
                    harness::key_in(w.window, "Escape");
                hook->wait_gone("lblMessage");
            },
            [&] {
                // Blocks until the driver has closed the box. It yields no answer to check, so the
                // lambda returns 0 for driven().
                ShowMessage(NULL, 1, 0, r.text);
                return 0;
            });
        EXPECT_EQ("", shownAsBounded(shown, r.shown)) << shown.substr(0, 200);
        EXPECT_EQ("", placed);
        EXPECT_EQ(stockId, "gtk-dialog-error");
        EXPECT_EQ(button, r.german ? "_Gut" : "_OK");
        if (r.german) {
            // With a catalogue installed, translating "" would give its header, so an empty error
            // has to be recognised before any translation is made.
            UTILSsetLastErrorMsg("");
            auto t0 = std::chrono::steady_clock::now();
            ShowLastError(NULL, 128);
            // No driver is running to close a box, so a quick return shows that the call did not
            // wait on one. The flush and the hook then rule out a box that appears late.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
            flush(300);
            EXPECT_EQ(hook->read().widget("lblMessage"), nullptr);
        }
    }
    // The same empty error once more, now that the last catalogue is gone.
    UTILSsetLastErrorMsg("");
    auto t0 = std::chrono::steady_clock::now();
    ShowLastError(NULL, 128);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST(Windows, KeepAboveShowsInTheWindowState)
{
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(w);
    flush(300);
    // The GDK window exists only once the widget is realized, so its X identifier is read after
    // showing it.
    unsigned long id = GDK_WINDOW_XID(w->window);
    // Asks the X server afresh on each call, because the window manager changes this property in
    // its own time.
    auto state = [&] { return harness::xprop(id, "_NET_WM_STATE"); };
    GDKwindowSetKeepAbove(w->window, 1);
    std::string s;
    // Polls, since the request is only a message to the window manager. s keeps the last state
    // read, so a failure prints what was found.
    for (int i = 0; i < 40 && (s = state()).find("_NET_WM_STATE_ABOVE") == std::string::npos; i++)
        flush(50);
    EXPECT_NE(s.find("_NET_WM_STATE_ABOVE"), std::string::npos) << s;
    GDKwindowSetKeepAbove(w->window, 0);
    for (int i = 0; i < 40 && (s = state()).find("_NET_WM_STATE_ABOVE") != std::string::npos; i++)
        flush(50);
    EXPECT_EQ(s.find("_NET_WM_STATE_ABOVE"), std::string::npos) << s;
    gtk_widget_destroy(w);
}

// A window that names itself among its widgets, as every dialog does, is freed with its
// widgets once destroyed.
TEST(Windows, DestroyedWindowIsFreedWithItsWidgets)
{
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget *label = gtk_label_new("x");
    gtk_container_add(GTK_CONTAINER(w), label);
    // The window is stored under its own name in itself. If that entry held a reference, the
    // window would keep itself alive, which is what this test guards against.
    GLADE_HOOKUP_OBJECT(w, w, "OwnName");
    GLADE_HOOKUP_OBJECT(w, label, "lbl");
    // The lookup climbs from the label to its window, so any widget inside can serve as the
    // starting point.
    EXPECT_EQ(lookup_widget(label, "OwnName"), w);
    gtk_widget_show_all(w);
    flush(50);
    // the test's own references: the window's, then the label's, are the last ones left
    g_object_ref(w);
    g_object_ref(label);
    gtk_widget_destroy(w);
    flush(50);
    // A count of one means that only the reference taken above is left. A higher count means that
    // something still holds the destroyed window.
    EXPECT_EQ(G_OBJECT(w)->ref_count, 1u) << "the destroyed window";
    // The window has to be freed first: its table of named widgets may still refer to the label,
    // so the label's count is meaningful only afterwards.
    g_object_unref(w);
    EXPECT_EQ(G_OBJECT(label)->ref_count, 1u) << "its label, once the window is freed";
    g_object_unref(label);
}

// The reconnection notice, shown and closed at every reconnection, keeps no memory: the live
// heap over 20 of them (after a first that fills the toolkit's caches) stays within 1 KB a notice.
TEST(Windows, ReconnectNoticeKeepsNoMemory)
{
    // One notice from creation to removal, with the GUI loop run after each step so that deferred
    // work is done before the heap is measured.
    auto cycle = [] {
        AutoReconnectDlgCreate();
        EXPECT_FALSE(AutoReconnectDlgClosed());
        flush(20);
        AutoReconnectDlgDestory();
        EXPECT_TRUE(AutoReconnectDlgClosed());
        flush(20);
    };
    long grown = harness::heap_growth(cycle);
    EXPECT_LT(grown, 20 * 1024) << "live heap grew by " << grown << " bytes over 20 notices";
}

// Runs the dialog through rows of steps. While each one is open, a timer asks for a second dialog,
// which must be turned down with 0 and leave the first working.
TEST(FileName, SaveCancelCloseAndSecondCall)
{
    struct Row {
        const char *initial;
        std::vector<Action> steps;  // on the file-name dialog; "warn" answers the warning box
        // 4 for a saved name, 2 for Cancel or Escape, and -4 for a close through the window
        // manager.
        int code;
        // Only saving changes the name: the blanks around " report " are dropped and the extension
        // is added, giving "report.cfg". Other endings leave it as it was.
        const char *after;
    } rows[] = {
        {" report ", {{"btnSave", NULL}}, 4, "report.cfg"},
        {"notes", {{NULL, "Return"}}, 4, "notes.cfg"},
        {"", {{"btnSave", NULL}, {"warn", NULL}, {"btnCancel", NULL}}, 2, ""},
        {"keep", {{NULL, "alt+F4"}}, -4, "keep"},
        {"keep", {{NULL, "Escape"}}, 2, "keep"},
        {"bad*name", {{NULL, "Return"}, {"warn", NULL}, {NULL, "alt+c"}}, 2, "bad*name"},
    };
    ConfigHome cfg;
    cfg.plant();
    const auto before = cfg.files();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.initial);
        // RunFileName() can replace the string through the pointer it is given, so the name must
        // be heap memory and not a literal.
        char *name = strdup(r.initial);
        int second = -1;
        std::string warning;
        int code = driven(
            [&] {
                for (const Action &a : r.steps) {
                    HookWidget dlg;
                    ASSERT_TRUE(hook->wait_widget("edtFilename", &dlg));
                    // "warn" is a marker and not a widget name. The warning opens over the
                    // file-name dialog, which stays up and takes the next step once the warning is
                    // answered.
                    if (a.button && !strcmp(a.button, "warn")) {
                        HookWidget msg;
                        ASSERT_TRUE(hook->wait_widget("lblMessage", &msg));
                        warning = msg.text;
                        harness::key_in(msg.window, "Return");
                        hook->wait_gone("lblMessage");
                        continue;
                    }
                    if (a.button) {
                        HookWidget b;
                        ASSERT_TRUE(hook->wait_widget(a.button, &b));
                        harness::click_widget(b);
                    } else {
                        harness::key_in(dlg.window, a.keys);
                    }
                    // Gives the dialog time to act on this step, so the next one does not meet it
                    // in its old state.
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
                hook->wait_gone("edtFilename");
            },
            [&] {
                // The first dialog's own loop runs this timer, so the second call is made from
                // inside the first. It fires once, as FALSE removes it.
                guint id = g_timeout_add(1, +[](gpointer out) -> gboolean {
                    char *other = strdup("x");
                    *(int *)out = RunFileName(NULL, &other, ".cfg");
                    free(other);
                    return FALSE;
                }, &second);
                int rc = RunFileName(NULL, &name, ".cfg");
                // Still -1 means that the timer never ran. It has to be removed then, because it
                // points to a local variable; once it has run, GLib has already dropped it.
                if (second == -1)
                    g_source_remove(id);
                return rc;
            });
        EXPECT_EQ(code, r.code);
        EXPECT_STREQ(name, r.after);
        EXPECT_EQ(second, 0);
        // The warning's wording is compared only for the empty name; for "bad*name" it is enough
        // that a warning came up.
        if (!*r.initial) {
            EXPECT_EQ(warning, MESGWarnFilenameEmpty);
        }
        EXPECT_EQ(cfg.files(), before);  // ".settings" and the certificate store as they were
        free(name);
    }
}

// Accepting gives 1 and the text, Escape gives 2 and clears the last error, and a close through
// the window manager gives -4 and leaves that error alone. What was typed must appear in none of
// the output collected during the run.
TEST(AuthPrompt, AnswersAndCloses)
{
    struct Row {
        int secret;
        // Each text is distinctive, so finding it in the collected output can only mean that it
        // was written there.
        const char *typed;
        const char *keys;
        int code;
        const char *answer;
        const char *lastError;
    } rows[] = {
        {0, "", "Return", 1, "", "before"},
        {1, "s3cret word", "Return", 1, "s3cret word", "before"},
        {0, "typed esc 8z", "Escape", 2, NULL, ""},
        {1, "hidden esc 4q", "Escape", 2, NULL, ""},
        {0, "typed close 3k", "alt+F4", -4, NULL, "before"},
    };
    // Everything the run writes: the trace with every channel on, the log, the event log,
    // standard error, the files under HOME and the temporary root.
    ConfigHome cfg;
    cfg.plant();
    const auto before = cfg.files();
    const std::string trace = cfg.tmp.file("trace.trx");
    set_trace_mask("all");
    _debugSink(trace.c_str());
    enableLog(1);
    qrnsetlog("tvmxc.log", cfg.tmp.path().c_str());
    LOGstartLog();
    // Collects standard error from here on; finish() hands over the text at the end.
    harness::CaptureFd err;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.keys);
        UTILSsetLastErrorMsg("before");
        char *answer = NULL;
        HookWidget entry;
        int code = driven(
            [&] {
                HookWidget e;
                ASSERT_TRUE(hook->wait_widget("edtAnswer", &e));
                EXPECT_TRUE(e.focused);
                if (*r.typed)
                    harness::type_in(e.window, r.typed);
                // Waits until the keystrokes have arrived before the closing key is sent. A secret
                // entry does not report its text, so for it the entry being there has to do.
                hook->wait_for([&](const harness::HookSnapshot &s) {
                    const HookWidget *w = s.widget("edtAnswer");
                    return w && (r.secret || w->text == r.typed);
                });
                hook->wait_widget("edtAnswer", &entry);
                harness::key_in(e.window, r.keys);
                hook->wait_gone("edtAnswer");
            },
            [&] { return RunAuthPromptDlg(NULL, "Password:", r.secret, &answer); });
        EXPECT_EQ(code, r.code);
        if (r.answer)
            EXPECT_STREQ(answer, r.answer);
        else
            EXPECT_EQ(answer, nullptr);
        // The error was set to "before" ahead of the call, so this shows whether the dialog
        // cleared it or left it alone.
        EXPECT_STREQ(UTILSgetLastErrorMsg(), r.lastError);
        if (r.secret) {
            EXPECT_EQ(entry.text, "");  // hidden characters are never reported
        }
        free(answer);
        auto now = cfg.files();
        // The log is meant to grow during the run, so its files are left out of the comparison.
        // erase() returns the next entry, which keeps the iterator valid.
        for (auto it = now.begin(); it != now.end();)
            it = it->first.find("/Log/") != std::string::npos ? now.erase(it) : std::next(it);
        EXPECT_EQ(now, before);  // ".settings" and the certificate store as they were
    }
    // Logging and tracing are switched off before their files are read for the search below.
    LOGendLog();
    enableLog(0);
    qrnsetlog(NULL, NULL);
    _debugSink(NULL);
    set_trace_mask("");
    std::string written = err.finish();
    for (auto &f : cfg.files())
        written += f.second;
    for (auto &f : harness::tree_snapshot(cfg.tmp.path()))
        written += f.second;
    // Without this check an empty trace would let the search succeed without having looked at
    // anything.
    EXPECT_NE(harness::read_file(trace), "");  // the trace was on
    for (const Row &r : rows)
        if (*r.typed) {
            EXPECT_EQ(written.find(r.typed), std::string::npos) << r.typed;
        }
}

TEST(AuthPrompt, LongPromptStaysWithinItsBounds)
{
    std::string prompt = "bad \xff byte ";  // a text buffer would refuse the whole text for it
    // Fills the prompt to at least 64 KB with markup and a control character, so that size and
    // content are tested together.
    while (prompt.size() < 64 * 1024)
        prompt += "word <b>x</b> \x01 ";
    std::string geometry, shown;
    driven(
        [&] {
            HookWidget e, t;
            ASSERT_TRUE(hook->wait_widget("edtAnswer", &e));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (hook->wait_widget("txtPrompt", &t))
                shown = t.text;
            harness::run_command({"xwininfo", "-id", std::to_string(e.window)}, &geometry);
            harness::key_in(e.window, "Escape");
            hook->wait_gone("edtAnswer");
        },
        [&] { return RunAuthPromptDlg(NULL, prompt.c_str(), 0, NULL); });
    // Reads the number after a label in the output of xwininfo. A missing label gives -1, which
    // the check for a width above 0 turns into a failure.
    auto value = [&](const char *key) {
        size_t at = geometry.find(key);
        return at == std::string::npos ? -1 : atoi(geometry.c_str() + at + strlen(key));
    };
    EXPECT_GT(value("Width: "), 0) << geometry;
    EXPECT_LE(value("Width: "), 500) << geometry;
    EXPECT_LE(value("Height: "), 300) << geometry;
    // The expected text comes from the same cleaning function, with the invalid byte replaced. It
    // is allocated and released with g_free().
    gchar *valid = GTKsafeText(prompt.c_str(), 0);
    EXPECT_TRUE(shown == valid) << "markup and control characters are shown as they are";
    g_free(valid);
}

namespace {

// Stand-in browsers in a private PATH: each records its arguments, one a line.
struct Browsers {
    harness::TempDir dir;
    std::string oldPath;
    Browsers(const std::vector<std::pair<std::string, bool>> &programs)  // name, writes to stderr
    {
        oldPath = getenv("PATH");
        for (auto &p : programs) {
            // Quoting "$@" keeps each argument whole, so a URL with a blank fills one line of the
            // log and a split one would fill several. The second file records which programs ran,
            // in order.
            std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + dir.file("log") +
                                 "\necho " + p.first + " >> " + dir.file("who") + "\n";
            // Output on standard error is what makes a start count as failed; the exit status
            // plays no part in these scripts.
            if (p.second)
                script += "echo broken >&2\n";
            harness::write_file(dir.file(p.first), script);
            chmod(dir.file(p.first).c_str(), 0755);
        }
        setenv("PATH", (dir.path() + ":/usr/bin:/bin").c_str(), 1);
    }
    ~Browsers() { setenv("PATH", oldPath.c_str(), 1); }
    std::string who() { return harness::read_file(dir.file("who")); }
    std::string log() { return harness::read_file(dir.file("log")); }
};

}  // namespace

TEST(Browser, FirstCleanStartWinsWithTheUrlAsOneArgument)
{
    ConfigHome cfg;
    // The blank, the semicolon and the $(x) would be split or executed by a shell, so finding the
    // URL whole in the log shows that it was passed as one argument.
    const char *url = "http://h/a b;c $(x)";
    {
        // The first browser complains and the second starts cleanly, so the third is never tried.
        // The log holds the URL twice, once from each program that ran.
        Browsers b({{"firefox", true}, {"mozilla", false}, {"netscape", false}});
        // its second's wait runs the loop: a timer due meanwhile fires within the call
        bool ran = false;
        g_timeout_add(
            100,
            [](gpointer p) -> gboolean {
                *(bool *)p = true;
                return FALSE;
            },
            &ran);
        auto t0 = std::chrono::steady_clock::now();
        GuiShowBrowser(NULL, url);
        // GuiShowBrowser() waits at least a second for a complaint from a started program, which
        // leaves ample time for the timer set to 100 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        EXPECT_TRUE(ran) << "the GUI's loop did not run during the wait";
        flush(200);
        EXPECT_EQ(b.who(), "firefox\nmozilla\n");
        EXPECT_EQ(b.log(), std::string(url) + "\n" + url + "\n");
    }
    {
        // The only program present fails as well, so the search runs out and the box appears. This
        // one is started with the extra argument "exec" before the URL.
        Browsers none({{"kfmclient", true}});
        std::string text;
        driven(
            [&] {
                HookWidget w;
                ASSERT_TRUE(hook->wait_widget("lblMessage", &w));
                text = w.text;
                harness::key_in(w.window, "Return");
                hook->wait_gone("lblMessage");
            },
            [&] {
                GuiShowBrowser(NULL, url);
                return 0;
            });
        EXPECT_EQ(text, "Browser is not found");
        EXPECT_EQ(none.log(), "exec\n" + std::string(url) + "\n");
    }
}

TEST(AboutBox, PictureLogoAndEscape)
{
    ConfigHome cfg;
    struct {
        const char *click;  // widget clicked, or NULL for Escape
        bool browser;
    } rows[] = {{"imgAbout", false}, {"button", true}, {NULL, false}};
    // Has to come before the dialog is built, as its pictures are looked up in this directory.
    add_pixmap_directory(TVMXC_SOURCE_DIR "/main/images");
    GdkPixbuf *picture = gdk_pixbuf_new_from_file(TVMXC_SOURCE_DIR "/main/images/splashed.png", NULL);
    ASSERT_NE(picture, nullptr);
    // The comparison below steps three bytes a pixel, so a picture with an alpha channel would be
    // read wrongly.
    ASSERT_EQ(gdk_pixbuf_get_n_channels(picture), 3);
    for (auto &r : rows) {
        Browsers b({{"firefox", false}});
        harness::Pixels shown;
        harness::HookSnapshot snap;
        driven(
            [&] {
                HookWidget w;
                ASSERT_TRUE(hook->wait_widget("imgAbout", &w));
                // The widget is reported before it is surely painted, so the pixels are read a
                // little later.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                snap = hook->read();
                if (const HookWidget *img = snap.widget("imgAbout"))
                    harness::read_pixels(0, img->x, img->y, img->w, img->h, &shown, xserver->display_name());
                if (r.click) {
                    HookWidget c;
                    ASSERT_TRUE(hook->wait_widget(r.click, &c));
                    harness::click_widget(c);
                } else {
                    harness::key_in(w.window, "Escape");
                }
                EXPECT_TRUE(hook->wait_gone("imgAbout"));
            },
            [&] {
                RunAboutDlg(NULL, GTK_WIN_POS_CENTER);
                // The about box does not block, so the loop is run here until the box goes. The
                // first four rounds run in any case, because the hook may not have reported the
                // box yet.
                for (int i = 0; i < 200 && (i < 4 || hook->read().widget("imgAbout")); i++)
                    flush(25);
                return 0;
            });
        EXPECT_EQ(b.who(), r.browser ? "firefox\n" : "") << (r.click ? r.click : "Escape");
        if (r.browser) {
            EXPECT_EQ(b.log(), std::string(kProductPageUrl) + "\n");
        }
        // The picture as drawn: every pixel outside the texts and the logo button.
        const HookWidget *img = snap.widget("imgAbout");
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->w, 525);
        EXPECT_EQ(img->h, 350);
        ASSERT_EQ(shown.width, 525);
        ASSERT_EQ(shown.height, 350);
        // These pointers refer to entries of snap, which lives until the end of the round.
        std::vector<const HookWidget *> over;
        for (const char *n : {"lblProduct", "lblVersion", "button"})
            if (const HookWidget *o = snap.widget(n))
                over.push_back(o);
        EXPECT_EQ(over.size(), 3u);
        const guchar *px = gdk_pixbuf_get_pixels(picture);
        // Rows of a pixbuf may be padded, so the next row is found by the stride and not by 525
        // times 3.
        int stride = gdk_pixbuf_get_rowstride(picture), differ = 0, compared = 0;
        for (int y = 0; y < 350; y++)
            for (int x = 0; x < 525; x++) {
                bool covered = false;
                // Both positions are on the screen, so the picture's origin is added to x and y
                // first. The right and bottom edges are excluded.
                for (const HookWidget *o : over)
                    covered |= img->x + x >= o->x && img->x + x < o->x + o->w && img->y + y >= o->y &&
                               img->y + y < o->y + o->h;
                if (covered)
                    continue;
                const guchar *p = px + y * stride + x * 3;
                // Packs the three bytes as red, green and blue: 0x12, 0x34 and 0x56 become
                // 0x123456. The top byte of the screen's pixel carries no colour and is masked off
                // below.
                uint32_t want = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
                compared++;
                differ += (shown.at(x, y) & 0xffffff) != want;
            }
        // More than half of the 183750 pixels must have been compared, so covering texts cannot
        // make the match meaningless.
        EXPECT_GT(compared, 525 * 350 / 2);
        EXPECT_EQ(differ, 0);
    }
    g_object_unref(picture);
}

// An unreadable help map says so once, and the product page is shown instead.
TEST(Help, UnreadableMapFallsBackToTheProductPage)
{
    ConfigHome cfg;
    const std::string inst = CONFIGgetInstallDir(), map = inst + "/help/HelpMappingsClient.ini";
    // The test needs an installation without a readable help map, so this is checked before
    // anything is opened.
    ASSERT_EQ(harness::read_file(map), "");
    Browsers b({{"firefox", false}});
    int boxes = 0;
    std::string text;
    driven(
        [&] {
            for (int i = 0; i < 2; i++) {
                HookWidget w;
                // The second round is there to catch a repeated box. It waits for a shorter time,
                // because in the expected case nothing comes.
                if (!hook->wait_widget("lblMessage", &w, "", i == 0 ? 10000 : 1500))
                    break;
                boxes++;
                text = w.text;
                harness::key_in(w.window, "Return");
                hook->wait_gone("lblMessage");
            }
        },
        [&] {
            on_Help(NULL, (gpointer) "helpmenu");
            return 0;
        });
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(text, "Could not open file: " + map);
    // Gives the started script time to write its log before it is read.
    flush(200);
    // "file:///" and the path without its leading '/'.
    EXPECT_EQ(b.log(), "file://" + inst + "/TolvarVimora.html\n");
}

// Saving and restoring both depend on the SaveGeometry setting. A stored size is applied even
// where the stored position is refused.
TEST(GuiState, GeometryRoundTripAndBounds)
{
    ConfigHome cfg;
    XdesksetRecord *x = XDESKSETget();
    // The record is shared by the whole process, so the setting is put back at the end for later
    // tests.
    int oldSave = x->SaveGeometry;
    char *path = getTvMSettingsFilePath();
    x->SaveGeometry = 0;
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(w), 100, 120);
    gtk_window_resize(GTK_WINDOW(w), 300, 200);
    gtk_widget_show(w);
    flush(300);
    GUIsaveGeometry(w, "MAINDLG");
    EXPECT_EQ(harness::read_file(path).find("MAINDLG"), std::string::npos);  // off: nothing written
    x->SaveGeometry = 1;
    GUIsaveGeometry(w, "MAINDLG");
    std::string saved = harness::read_file(path);
    EXPECT_NE(saved.find("Width=300"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Height=200"), std::string::npos) << saved;
    gtk_widget_destroy(w);

    // The lowest x accepted is -4, while -5 is refused. The y of 1023 is refused on this screen,
    // which is only 768 high.
    struct {
        int x, y;
        bool applied;
    } rows[] = {{-5, 10, false}, {-4, 10, true}, {200, 1023, false}, {300, 40, true}};
    for (auto &r : rows) {
        XFlushAllProfiles();
        harness::write_file(path, "[MAINDLG]\nX=" + std::to_string(r.x) + "\nY=" + std::to_string(r.y) +
                                      "\nWidth=250\nHeight=150\nState=0\n");
        GtkWidget *v = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // This starting position stays when the stored one is refused, which makes the two cases
        // distinguishable.
        gtk_window_move(GTK_WINDOW(v), 50, 60);
        GUIrestoreGeometry(v, "MAINDLG");
        int px, py, pw, ph;
        gtk_window_get_position(GTK_WINDOW(v), &px, &py);
        gtk_window_get_size(GTK_WINDOW(v), &pw, &ph);
        EXPECT_EQ(pw, 250);
        EXPECT_EQ(ph, 150);
        if (r.applied)
            EXPECT_TRUE(px == r.x && py == r.y) << r.x << "," << r.y << " at " << px << "," << py;
        else
            EXPECT_TRUE(px == 50 && py == 60) << r.x << "," << r.y << " at " << px << "," << py;
        gtk_widget_destroy(v);
    }
    // Off: nothing restored.
    x->SaveGeometry = 0;
    // The file still holds the last row's width of 250, so a width of 90 shows that nothing was
    // read from it.
    GtkWidget *v = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_resize(GTK_WINDOW(v), 90, 80);
    GUIrestoreGeometry(v, "MAINDLG");
    int pw, ph;
    gtk_window_get_size(GTK_WINDOW(v), &pw, &ph);
    EXPECT_EQ(pw, 90);
    gtk_widget_destroy(v);
    x->SaveGeometry = oldSave;
    free(path);
}

TEST(GuiState, HostHistories)
{
    ConfigHome cfg;
    char *path = getTvMSettingsFilePath();
    XFlushAllProfiles();
    // Three older hosts, so it can be seen which entries the combo overwrites and which survive.
    harness::write_file(path, "[XDMCP]\nHost0=old0\nHost1=old1\nHost2=old2\n");
    GtkWidget *combo = gtk_combo_new();
    GList *items = NULL;
    items = g_list_append(items, (gpointer) "alpha");
    // The empty second item must not erase the stored one: Host1 keeps "old1" while Host0 and
    // Host2 are replaced.
    items = g_list_append(items, (gpointer) "");
    items = g_list_append(items, (gpointer) "gamma");
    gtk_combo_set_popdown_strings(GTK_COMBO(combo), items);
    // Frees the list's nodes only. The strings are literals, and the combo has made its own items
    // from them.
    g_list_free(items);
    GUIcacheHostCombo(combo, "XDMCP");
    std::string saved = harness::read_file(path);
    EXPECT_NE(saved.find("Host0=alpha"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Host1=old1"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Host2=gamma"), std::string::npos) << saved;
    GtkWidget *again = gtk_combo_new();
    GUIpopulateHostCombo(again, "XDMCP");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(GTK_COMBO(again)->entry)), "alpha");
    // The match ignores case, and the item takes on the spelling given: alpha, old1, gamma becomes
    // GAMMA, alpha, old1.
    GTKraiseItemToComboTop(again, "GAMMA");
    GList *children = gtk_container_get_children(GTK_CONTAINER(GTK_COMBO(again)->list));
    std::string order;
    for (GList *c = children; c; c = c->next)
        order += std::string(gtk_label_get_text(GTK_LABEL(GTK_BIN(c->data)->child))) + ",";
    g_list_free(children);
    EXPECT_EQ(order, "GAMMA,alpha,old1,");
    GUIcacheChoosenHost("chosen", "XDMCP");
    char *last = GUIgetLastChoosenHost("XDMCP");
    EXPECT_STREQ(last, "chosen");
    free(last);
    // Nothing has been chosen in this section, which gives NULL and not an empty string.
    EXPECT_EQ(GUIgetLastChoosenHost("XDMCP_QUERY"), nullptr);
    gtk_widget_destroy(combo);
    gtk_widget_destroy(again);
    free(path);
}

TEST(GuiState, LanguageRows)
{
    ConfigHome cfg;
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GSList *group = NULL;
    // Builds one radio item for each row of langMap under the name that row gives. Passing the
    // group on each time makes them exclude one another, so one row is selected at a time.
    for (int i = 0; i < LANGMAP_ROWS; i++) {
        GtkWidget *item = gtk_radio_menu_item_new_with_label(group, langMap[i].code);
        group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(item));
        GLADE_HOOKUP_OBJECT(w, item, langMap[i].menuItem);
    }
    gtk_widget_show(w);
    ClientSettings *s = SETTINGSgetSettings();
    setenv("LANGUAGE", "de_DE", 1);
    s->Language = 0;
    GUImenuSetLanguage(w, 0);
    EXPECT_EQ(GUIchangeLanguage(w), 0);  // the stored row
    GUImenuSetLanguage(w, 1);
    EXPECT_EQ(GUIchangeLanguage(w), 0);  // the environment's language: no question
    EXPECT_EQ(s->Language, 1);
    // This choice differs from both the stored row and the environment, so a question appears.
    // Answering with the first button returns 1 and stores the row.
    GUImenuSetLanguage(w, 3);
    int yes = driven(
        [&] { EXPECT_TRUE(hook->press("btnFirst")); }, [&] { return GUIchangeLanguage(w); });
    EXPECT_EQ(yes, 1);
    EXPECT_EQ(s->Language, 3);
    unsetenv("LANGUAGE");
    GUImenuSetLanguage(w, 99);
    EXPECT_EQ(GUIchangeLanguage(w), 0);  // beyond the table: row 0, "auto" as the environment says
    EXPECT_EQ(s->Language, 0);
    gtk_widget_destroy(w);
}

// The tests' watchdog on a window with a file selection that goes with it (destroyed with
// its parent): both close without the watchdog touching the one already gone, and a box
// shown after the first firing is closed too, so a loop that waits for it ends.
TEST(GuiTests, WatchdogClosesWindowsAndLaterBoxes)
{
    GtkWidget *parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(parent);
    GtkWidget *child = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_transient_for(GTK_WINDOW(child), GTK_WINDOW(parent));
    // The child goes while its parent is being destroyed, so a watchdog working from a list of
    // windows could meet one that no longer exists.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(child), TRUE);
    gtk_widget_show(child);
    // Counts both windows, so 2 means that each was destroyed exactly once.
    int gone = 0;
    g_signal_connect(child, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer n) { ++*(int *)n; }), &gone);
    g_signal_connect(parent, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer n) { ++*(int *)n; }), &gone);
    int answer = -1;
    {
        guienv::Watchdog dog(50);
        // Runs well past the limit of 50, so the watchdog has fired before the next box opens.
        flush(300);
        EXPECT_EQ(gone, 2);
        // A waiting box opened once the watchdog has fired.
        answer = GuiMessageBox(NULL, 0, "later", GUI_MSG_INFO, "_OK", NULL, NULL);
    }
    // 0 is what a waiting box returns when it is closed without a button.
    EXPECT_EQ(answer, 0);
}

TEST(GuiHelpers, MissingPictureAndUnknownWidget)
{
    GtkWidget *img = create_pixmap("no-such-picture.png");
    // A missing picture gives an empty image and not NULL, so a dialog can still add it to its
    // layout.
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(gtk_image_get_storage_type(GTK_IMAGE(img)), GTK_IMAGE_EMPTY);
    // A new widget has a floating reference. Sinking it first makes the unref below the one that
    // frees the image.
    g_object_ref_sink(img);
    g_object_unref(img);
    EXPECT_EQ(create_pixbuf("no-such-picture.png"), nullptr);
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget *b = gtk_button_new();
    gtk_container_add(GTK_CONTAINER(w), b);
    GLADE_HOOKUP_OBJECT(w, b, "btnKnown");
    EXPECT_EQ(lookup_widget(b, "btnKnown"), b);
    EXPECT_EQ(lookup_widget(b, "btnUnknown"), nullptr);
    gtk_widget_destroy(w);
}

TEST(GuiHelpers, ContextMenuKeysOnTheCursorRow)
{
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w), 200, 150);
    GtkListStore *store = gtk_list_store_new(1, G_TYPE_STRING);
    for (const char *row : {"one", "two"}) {
        GtkTreeIter it;
        gtk_list_store_append(store, &it);
        gtk_list_store_set(store, &it, 0, row, -1);
    }
    GtkWidget *view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    // The view holds its own reference to the store, so the store goes when the view does.
    g_object_unref(store);
    gtk_tree_view_append_column(GTK_TREE_VIEW(view),
                                gtk_tree_view_column_new_with_attributes("c", gtk_cell_renderer_text_new(), "text", 0,
                                                                         NULL));
    gtk_container_add(GTK_CONTAINER(w), view);
    GLADE_HOOKUP_OBJECT(w, view, "lstRows");
    GtkWidget *menu = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("Item"));
    // GtkMenu shows only its items here and not itself, so the visibility checked below comes from
    // the key press alone.
    gtk_widget_show_all(menu);
    // The helper's result is returned to GTK, which uses it to decide whether the key has been
    // dealt with.
    g_signal_connect(view, "key-press-event", G_CALLBACK(+[](GtkWidget *v, GdkEventKey *e, gpointer m) -> gboolean {
                         return GTKkeyContextMenuTreeView(GTK_TREE_VIEW(v), GTK_MENU(m), e);
                     }),
                     menu);
    gtk_widget_show_all(w);
    // The path "1" is the second row, counted from 0. The cursor has to be set because the keys
    // act on its row and not on the mouse position.
    GtkTreePath *second = gtk_tree_path_new_from_string("1");
    gtk_tree_view_set_cursor(GTK_TREE_VIEW(view), second, NULL, FALSE);
    gtk_tree_path_free(second);
    struct {
        // Both usual context menu keys must open it, while an additional Ctrl must not.
        const char *keys;
        bool pops;
    } rows[] = {{"Menu", true}, {"shift+F10", true}, {"shift+ctrl+F10", false}};
    for (auto &r : rows) {
        // There is no modal call to make, so the lambda returns at once and driven() runs the GUI
        // loop until the driver has pressed its key.
        driven(
            [&] {
                HookWidget l;
                ASSERT_TRUE(hook->wait_widget("lstRows", &l));
                harness::key_in(l.window, r.keys);
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            },
            [] { return 0; });
        flush(100);
        EXPECT_EQ(GTK_WIDGET_VISIBLE(menu) ? true : false, r.pops) << r.keys;
        if (GTK_WIDGET_VISIBLE(menu)) {
            // The menu is closed again, so the next row starts with it hidden and without its grab
            // on the input.
            gtk_menu_popdown(GTK_MENU(menu));
            flush(100);
        }
    }
    // The menu was never added to the window, so it has to be destroyed separately.
    gtk_widget_destroy(menu);
    gtk_widget_destroy(w);
}
