// The Xdeskset property sheet and its pages with real GTK widgets under a private X server,
// over the real connection manager logged in to the simulated connection server, which keeps
// the sheet's file and the lists of files and answers with injected statuses; message boxes
// are answered by a timer that records their texts.
#include "harness/capture.h"
#include "harness/connserver.h"
#include "harness/xserver.h"
#include "dialogs/gui.h"
#include "editors/binding.h"
#include "editors/fontdb.h"
#include "editors/propsheet.h"
#include "foundation/debug.h"
#include "foundation/pwdcipher.h"
#include "session/config.h"
#include "session/connection.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "src/query.h"
#include "src/userfiles.h"
#include "tests/editors/helppages.h"
#include "tests/editors/reconnecting.h"
#include "tests/gui/guienv.h"
#include "utils/gtkutils.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gdk/gdkkeysyms.h>

#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace {

// Section name to key to value. Both maps sort their keys, so ini() writes sections and keys in
// alphabetical order, whatever order a test set them in, and two Sections compare by content.
typedef std::map<std::string, std::map<std::string, std::string>> Sections;

// The state that the simulated connection server gets before the next sheet (push), and
// what it answered since the last reset, in the tests' words: "get SECTION", "save SECTION
// k=v ...", "list txt|cfg|kbf", "fonts", "read FILE", "write FILE".
struct Server {
    // Borrowed: the fixture's cm_ owns the server. login() sets this pointer, TearDown() clears
    // it, and reset() carries it over.
    harness::ConnServer *cm = nullptr;
    Sections sections;                                       // the sheet's file
    // The owner decides the kind of file: empty for the user's own, "-" for a shared one, another
    // word for a group's. listed() turns the pair into the server's key. These files and the
    // mapping files hold "x\n", since only their names or their reading matter here.
    std::vector<std::pair<std::string, std::string>> files;  // owner, name of ".txt" files
    // A share file gets the content "alice\tp\n" in push(), one row that the share-list editor can
    // read and write back; a mapping file gets "x\n" like the text files.
    std::vector<std::pair<std::string, std::string>> shareFiles, mappingFiles;
    // A status of 1 means that nothing is injected. A value set here does nothing until push()
    // runs; Sheet::open() pushes for itself, so a failure meant for a sheet already open needs a
    // push() of its own.
    int getStatus = 1, saveStatus = 1, listStatus = 1;  // the next request's status, once
    // How often the status above is repeated, for example saveStatus 131 with saveFailures 2
    // injects "[131,131]". Without a status other than 1 these counts have no effect.
    int saveFailures = 1, listFailures = 1;             // or so many in turn
    // Inserted as raw JSON, and only looked at when saveStatus is 1: with both set, saveStatus
    // wins.
    std::string saveAnswers;                            // or these, in turn ("[1,131]")
    // Only looked at when getStatus is 1, because push() can give the get request a single
    // injection.
    std::string failOnceSection;  // the next get of this section alone answers failOnceStatus
    int failOnceStatus = 128;
    std::vector<std::string> systemFonts = {"/usr/share/fonts/X11/misc", "/usr/share/fonts/X11/Type1",
                                            "/usr/share/fonts/truetype/dejavu"};
    int fontsStatus = 1;
    // Index into cm->served() of the first request that belongs to the current scenario. log() and
    // saves() start there, so the login and earlier scenarios stay out of the counts.
    size_t base = 0;
    // Puts every field back to its default initializer by assigning a fresh Server, then moves
    // base to the end of what was served so far, so that log() starts empty. The simulated server
    // itself is not told: it keeps the old state until the next push().
    void reset()
    {
        // The pointer has to be saved first, because the assignment below replaces the whole
        // object, cm included.
        harness::ConnServer *c = cm;
        *this = Server();
        cm = c;
        base = cm ? cm->served().size() : 0;
    }
    // The file's text form: {"SCREEN": {"Width": "800"}} becomes "[SCREEN]\nWidth=800\n\n".
    // stored() reads the same form back.
    static std::string ini(const Sections &secs)
    {
        std::string t;
        for (auto &sec : secs) {
            t += "[" + sec.first + "]\n";
            for (auto &kv : sec.second)
                t += kv.first + "=" + kv.second + "\n";
            t += "\n";
        }
        return t;
    }
    // The server's key for a file, "owner,type,name". An own "hosts.txt" becomes ",c,hosts.txt", a
    // shared one "-,c,hosts.txt" and one of the group grp "grp,d,hosts.txt".
    static std::string listed(const std::pair<std::string, std::string> &f)
    {
        const std::string &o = f.first;
        return o + (o.empty() || o == "-" ? ",c," : ",d,") + f.second;
    }
    // A JSON array of the same status: repeated(131, 2) gives "[131,131]" and a count of 0 gives
    // "[]".
    static std::string repeated(int status, int times)
    {
        std::string l = "[";
        for (int i = 0; i < times; i++)
            l += (i ? "," : "") + std::to_string(status);
        return l + "]";
    }
    // Builds one JSON object of three parts, "files", "system_fonts" and "inject", from the fields
    // and hands it to the simulated server. It has to run after the fields are set and before the
    // request they are meant for.
    void push() const
    {
        // One text is stored under four keys, so that a test may open the sheet as own, group or
        // shared and find the same settings.
        std::string sheet = harness::json_text(ini(sections));
        // own, a group's, shared, and the shared one without a name
        std::string st = "{\"files\":{\",p,team.cfg\":" + sheet + ",\"grp,e,team.cfg\":" + sheet +
                         ",\"-,p,team.cfg\":" + sheet + ",\"-,p,\":" + sheet;
        for (auto *list : {&files, &shareFiles, &mappingFiles})
            for (auto &f : *list)
                st += "," + harness::json_text(listed(f)) + ":\"" + (list == &shareFiles ? "alice\\tp\\n" : "x\\n") + "\"";
        st += "},\"system_fonts\":[";
        for (size_t i = 0; i < systemFonts.size(); i++)
            st += (i ? "," : "") + harness::json_text(systemFonts[i]);
        std::string inj;
        // Appends "key":value to inj with a comma before every entry but the first. The value goes
        // in as it is, so the caller passes valid JSON: a number, an array or an object.
        auto add = [&inj](const char *k, const std::string &v) { inj += (inj.empty() ? "\"" : ",\"") + std::string(k) + "\":" + v; };
        // The section goes into "when" together with its own double quotes, so that the name
        // "FONT" with its quotes is not a part of "FONT_DEFAULTS" with its quotes. A failure meant
        // for the font database then leaves the Font page's own fetch alone.
        if (getStatus != 1)
            add("25,5", std::to_string(getStatus));
        else if (!failOnceSection.empty())
            add("25,5", "{\"status\":" + std::to_string(failOnceStatus) + ",\"when\":" +
                            harness::json_text("\"" + failOnceSection + "\"") + "}");
        if (saveStatus != 1)
            add("25,6", repeated(saveStatus, saveFailures));
        else if (!saveAnswers.empty())
            add("25,6", saveAnswers);
        if (listStatus != 1)
            add("25,1", repeated(listStatus, listFailures));
        if (fontsStatus != 1)
            add("19,16", std::to_string(fontsStatus));
        // Closes the fonts array, then the inject object and the whole object. With nothing to
        // inject, inj is empty and the last part reads "inject":{}.
        cm->set(st + "],\"inject\":{" + inj + "}}");
    }
    // Decodes the requests served since base by their pair of numbers; a request of another kind
    // leaves no line. One request can give several lines, since a get or a save may carry several
    // sections. A save is logged whatever its answer was, so count("save ") counts attempts while
    // saves() holds only what was accepted.
    std::vector<std::string> log() const
    {
        std::vector<std::string> out;
        std::vector<harness::Served> all = cm->served();
        for (size_t i = base; i < all.size(); i++) {
            const harness::Served &s = all[i];
            harness::Json f = harness::json_parse(s.fields);
            if (s.is(25, 5)) {
                for (auto &n : f[1].items)
                    out.push_back("get " + n.text);
            } else if (s.is(25, 6)) {
                // Field 1 holds the sections of the save, each a name followed by its list of key
                // and value pairs. The pairs keep the order in which they were sent, and each is
                // preceded by a space, so a test can end its search text with a space to match a
                // whole value.
                for (auto &b : f[1].items) {
                    std::string line = "save " + b[0].text;
                    for (auto &kv : b[1].items)
                        line += " " + kv[0].text + "=" + kv[1].text;
                    out.push_back(line);
                }
            } else if (s.is(25, 1)) {
                // The list request carries a file pattern; only what follows its last dot is kept.
                // A pattern without a dot is kept whole, since npos + 1 is 0.
                std::string pattern = f[0].text;
                out.push_back("list " + pattern.substr(pattern.rfind('.') + 1));
            } else if (s.is(19, 16))
                out.push_back("fonts");
            else if (s.is(25, 7))
                out.push_back("read " + f[0].text);
            else if (s.is(25, 8))
                out.push_back("write " + f[1].text);
        }
        return out;
    }
    // The keys of each section that a save stored, in order.
    std::vector<std::map<std::string, std::string>> saves(std::vector<std::string> *names = nullptr) const
    {
        std::vector<std::map<std::string, std::string>> out;
        std::vector<harness::Served> all = cm->served();
        for (size_t i = base; i < all.size(); i++) {
            // A refused save is skipped, so the size of the result is the number of sections
            // really stored. Tests compare it before and after a click to see whether that click
            // saved anything.
            if (!all[i].is(25, 6) || all[i].status != 1)
                continue;
            harness::Json f = harness::json_parse(all[i].fields);
            for (auto &b : f[1].items) {
                std::map<std::string, std::string> keys;
                for (auto &kv : b[1].items)
                    keys[kv[0].text] = kv[1].text;
                out.push_back(keys);
                // Filled in step with out: names[i] is the section whose keys are out[i].
                if (names)
                    names->push_back(b[0].text);
            }
        }
        return out;
    }
    // The section names of the accepted saves, in the order of saves(). The keys are collected as
    // well and thrown away.
    std::vector<std::string> saveSections() const
    {
        std::vector<std::string> names;
        saves(&names);
        return names;
    }
    // The sheet's own file as the server keeps it now.
    Sections stored() const
    {
        Sections out;
        std::string cur;
        // Only the user's own sheet is read back here. The group's and the shared copy that push()
        // makes are separate files under other keys.
        std::string text = cm->file(",p,team.cfg");
        size_t p = 0;
        while (p < text.size()) {
            // A last line without a line break is taken to the end of the text, and p then goes to
            // text.size(), which ends the loop.
            size_t e = text.find('\n', p);
            std::string line = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
            p = e == std::string::npos ? text.size() : e + 1;
            // A header line sets the section for the keys that follow: for "[SCREEN]" the last "]"
            // is at 7, so 6 characters from position 1 are taken. Any other line is split at its
            // first "=", so a value may itself hold "=". Lines without "=", such as the blank
            // ones, are skipped.
            if (!line.empty() && line[0] == '[' && line.find(']') != std::string::npos)
                cur = line.substr(1, line.rfind(']') - 1);
            else if (line.find('=') != std::string::npos)
                out[cur][line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        }
        return out;
    }
    // Counts whole lines. It is needed where one name begins another: "get FONT" as a prefix would
    // also count "get FONT_DEFAULTS".
    int exactly(const std::string &line) const
    {
        std::vector<std::string> l = log();
        return (int)std::count(l.begin(), l.end(), line);
    }
    // Counts lines that begin with the prefix. A line shorter than the prefix compares unequal and
    // does not count.
    int count(const std::string &prefix) const
    {
        int n = 0;
        for (auto &l : log())
            n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
};
// One object for the whole program, because the C callbacks and timers reach it without a context.
// The fixture resets it for each test through login(), and a test that runs several scenarios
// calls reset() between them.
Server server;
// Filled by answerBoxes() in the order in which the boxes appear. SetUp() empties it; a test with
// several scenarios has to clear it itself before it compares.
std::vector<std::string> messages;
// Object name of the button that answerBoxes() presses in a question. The fixture does not restore
// it, so a test that chooses "btnSecond" has to set "btnFirst" again.
const char *questionButton = "btnFirst";

// The variable exists only so that the registration runs during static initialization, before the
// tests start. Google Test owns the environment and deletes it.
const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(guienv::bare()));

// Handles what is due now and returns; it does not wait for a timer that is still to come. A test
// that depends on a timer therefore loops over pump() with short sleeps.
void pump()
{
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
}

// Answers every message box with OK and keeps its text.
gboolean answerBoxes(gpointer)
{
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t; t = t->next) {
        GtkWidget *w = GTK_WIDGET(t->data);
        // Message boxes are told from the other dialogs by the object data "MessageDlg". Without
        // that check the timer would also answer the editors and file-name dialogs that the tests
        // drive themselves. Hidden boxes are passed over.
        if (!GTK_IS_DIALOG(w) || !GTK_WIDGET_VISIBLE(w) || !g_object_get_data(G_OBJECT(w), "MessageDlg"))
            continue;
        GtkWidget *l = (GtkWidget *)g_object_get_data(G_OBJECT(w), "lblMessage");
        // The text is copied before the box is answered, since the answer may destroy the box and
        // its label with it.
        messages.push_back(l ? gtk_label_get_text(GTK_LABEL(l)) : "");
        GtkWidget *first = (GtkWidget *)g_object_get_data(G_OBJECT(w), "btnFirst");
        // Only a question has a "btnFirst". If the chosen name does not exist in this box, the
        // first button is pressed, so that the box cannot stay open and block the test.
        if (first) {  // a question: the button the test chose
            GtkWidget *b = (GtkWidget *)g_object_get_data(G_OBJECT(w), questionButton);
            gtk_button_clicked(GTK_BUTTON(b ? b : first));
        } else
            gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    }
    g_list_free(tops);
    // TRUE keeps the timer alive for the next box; whoever started it removes it with
    // g_source_remove().
    return TRUE;
}

// Runs the body inside a GMainLoop, as the main window and the file managers run theirs
// (the body is dispatched by that loop, as their handlers are).
void inLoop(std::function<void()> body)
{
    // The context may live on the stack, because g_main_loop_run() below returns only after the
    // idle callback has run the body and asked the loop to quit.
    struct Ctx {
        std::function<void()> body;
        GMainLoop *loop;
    } ctx{body, g_main_loop_new(NULL, FALSE)};
    // The timer hangs on the default main context, so it also fires inside a nested loop that a
    // modal dialog runs. That is how a box opened by the body gets its answer while the body is
    // still blocked in the call that opened it.
    guint answer = g_timeout_add(30, answerBoxes, NULL);
    g_idle_add(
        [](gpointer p) -> gboolean {
            Ctx *c = (Ctx *)p;
            // A failed ASSERT in a body leaves only the body's own function. The quit that follows
            // still runs, so the loop ends and the test goes on after inLoop().
            c->body();
            g_main_loop_quit(c->loop);
            return FALSE;
        },
        &ctx);
    g_main_loop_run(ctx.loop);
    g_main_loop_unref(ctx.loop);
    // Removed before returning, so that timers of successive calls do not pile up and answer boxes
    // outside a loop of this kind.
    g_source_remove(answer);
}

// Sends a key press to the window as the user types it.
void pressKey(GtkWidget *window, guint keyval)
{
    GdkEvent *ev = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free() drops a reference to the event's window, so the event must be given one of
    // its own. Only the key value is filled in, which is enough for Escape and Tab; pressPaging()
    // and sendKey() add the key code where accelerators need it.
    ev->key.window = (GdkWindow *)g_object_ref(window->window);
    ev->key.keyval = keyval;
    gtk_main_do_event(ev);
    gdk_event_free(ev);
}

// Opens the property sheet as a window of the program would and cleans up after it. The sheet
// itself is a single global object reached by propertySheetState(), so only one Sheet can have its
// window open at a time. Pages are named by slot, the index into that state, and not by their
// position in the notebook.
struct Sheet {
    GtkWidget *parent = nullptr;
    GtkWidget *window = nullptr;
    // What the parent was told when the sheet closed: 1 when something was saved, 2 when nothing
    // was. The -1 means that no notice has come.
    int notified = -1;
    // A static function because the signal needs a plain C callback. The Sheet travels as user
    // data, so its address must stay valid as long as the parent window can emit the signal.
    static void onNotify(GtkWidget *, gpointer, gint result, gpointer self) { ((Sheet *)self)->notified = result; }
    bool open(const char *name = "team.cfg", int global = 0, int canEdit = 1, int mode = 4)
    {
        // The server must hold the scenario before RunXdeskset() is called, because the first page
        // is fetched while the sheet opens.
        server.push();
        parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        window = RunXdeskset(parent, name, global, canEdit, mode);
        // Connected only once a sheet exists. When the first page fails and RunXdeskset() returns
        // null, notified therefore stays at -1.
        if (window)
            g_signal_connect(parent, "notify_dlg_destroyed", G_CALLBACK(onNotify), this);
        pump();
        return window != nullptr;
    }
    ~Sheet()
    {
        // The window is taken from the global state and not from the member: a sheet that has
        // closed itself leaves the member pointing at a destroyed widget, while the state holds
        // NULL. The sheet goes before its parent, and the last pump() lets pending idle work
        // finish while this object still exists.
        if (propertySheetState()->window)
            gtk_widget_destroy(propertySheetState()->window);
        if (parent)
            gtk_widget_destroy(parent);
        pump();
    }
    GtkWidget *nb() { return lookup_widget(window, "ntbSettings"); }
    GtkWidget *page(int slot) { return propertySheetState()->pages[slot]; }
    // Finds a page's widget by the name used in the binding table. The slot is needed because
    // names repeat between pages: slots 4 and 5 both have an "edtWidth".
    GtkWidget *w(int slot, const char *name) { return bindWidget(page(slot), name); }
    void show(int slot)
    {
        // The slot is turned into the notebook's own page number first. The sheet may refuse the
        // switch, when the page being left holds a bad value, or close because of it; the tests
        // then look at current() or at the state.
        gtk_notebook_set_current_page(GTK_NOTEBOOK(nb()), gtk_notebook_page_num(GTK_NOTEBOOK(nb()), page(slot)));
        pump();
    }
    int current() { return propertySheetState()->currentPage; }
    void click(const char *name)
    {
        gtk_button_clicked(GTK_BUTTON(lookup_widget(window, name)));
        pump();
    }
    // GTK_WIDGET_SENSITIVE reads the button's own flag only, while GTK_WIDGET_IS_SENSITIVE, used
    // for the fields, also takes the parents into account.
    bool applySensitive() { return GTK_WIDGET_SENSITIVE(lookup_widget(window, "btnApply")); }
};

// The slots that have a page. Slot 13, which holds the font database's "FONT" section, has no page
// in the notebook and is therefore not walked.
const int kSlots[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// The section that each slot loads and saves. Slots 4 and 5 share "SCREEN": each fetches it and
// saves its own keys of it.
const char *kSection[] = {"INPUT", "STARTUP", "SECURITY", "PROTOCOL", "SCREEN", "SCREEN", "PERFORMANCE",
                          "FONT_DEFAULTS", "DEBUG", "SYSADMIN", "TWEB", "PRINT", "OPENGL"};

std::string entryText(GtkWidget *w) { return gtk_entry_get_text(GTK_ENTRY(w)); }
std::string viewText(GtkWidget *w)
{
    GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
    GtkTextIter s, e;
    gtk_text_buffer_get_bounds(b, &s, &e);
    gchar *t = gtk_text_buffer_get_text(b, &s, &e, TRUE);
    std::string r = t;
    g_free(t);
    return r;
}
std::string shownLabel(GtkWidget *om)
{
    // GtkOptionMenu shows the chosen item by moving the item's label into itself as its child. An
    // empty menu or an item without a label has no such child, and the result is the empty string.
    GtkWidget *c = GTK_BIN(om)->child;
    return c && GTK_IS_LABEL(c) ? gtk_label_get_text(GTK_LABEL(c)) : "";
}

// What a record shows for its default value: the expected state of its widget as text.
std::string expectedShown(const PageKeyBinding *r)
{
    char v[BIND_VALUE_SIZE];
    snprintf(v, sizeof v, "%s", r->defaultValue);
    // The converter rewrites the text in place, which is why the default is first copied into a
    // buffer of the full BIND_VALUE_SIZE. Without a converter the default is shown as it stands.
    if (r->toWidget)
        r->toWidget(v, NULL);
    return v;
}
std::string widgetShown(GtkWidget *page, const PageKeyBinding *r)
{
    // Each type but the radio group has a single widget, in the first name slot. The result is in
    // the same text form as expectedShown(), so the two can be compared directly.
    GtkWidget *w = bindWidget(page, r->widgetNames[0]);
    switch (r->widgetType) {
    case BIND_TOGGLE:
        return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) ? "1" : "0";
    case BIND_ENTRY:
        return entryText(w);
    case BIND_TEXTVIEW:
        return viewText(w);
    case BIND_OPTION_INDEX:
        return std::to_string(gtk_option_menu_get_history(GTK_OPTION_MENU(w)));
    case BIND_RADIO_GROUP:
        // The list of names ends at a NULL or at BIND_MAX_NAMES, whichever comes first, since a
        // list that fills every slot has no NULL. The result is the position of the active button,
        // or "-1" when none is active.
        for (int i = 0; i < BIND_MAX_NAMES && r->widgetNames[i]; i++)
            if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(bindWidget(page, r->widgetNames[i]))))
                return std::to_string(i);
        return "-1";
    case BIND_FILE_MENU:
        return shownLabel(w);
    // The cast drops a fraction, so this fits only a slider that stands on a whole step.
    case BIND_SLIDER:
        return std::to_string((int)gtk_range_get_value(GTK_RANGE(w)));
    }
    return "?";
}
std::string normalDefault(const PageKeyBinding *r)
{
    std::string d = expectedShown(r);
    // A toggle can only show on or off, so any number other than 0 becomes "1" and text that is no
    // number becomes "0". Other types keep their text.
    if (r->widgetType == BIND_TOGGLE)
        return strtol(d.c_str(), NULL, 10) ? "1" : "0";
    return d;
}

// Makes one change on the page through its first toggle that is sensitive.
const PageKeyBinding *changeOne(Sheet &s, int slot)
{
    // Three passes over the table, in order of preference: a toggle, then a radio group, then an
    // option menu. The record that was changed is returned, so that the caller knows which key to
    // expect in the save; NULL means that the page offers nothing to change. Insensitive widgets
    // are passed over, since a user could not change them either.
    for (const PageKeyBinding *r = xdesksetPageTable(slot); r->key; r++) {
        GtkWidget *w = s.w(slot, r->widgetNames[0]);
        if (r->widgetType == BIND_TOGGLE && GTK_WIDGET_IS_SENSITIVE(w)) {
            gtk_button_clicked(GTK_BUTTON(w));
            pump();
            return r;
        }
    }
    for (const PageKeyBinding *r = xdesksetPageTable(slot); r->key; r++) {
        if (r->widgetType != BIND_RADIO_GROUP)
            continue;
        for (int i = 0; i < BIND_MAX_NAMES && r->widgetNames[i]; i++) {
            GtkWidget *b = s.w(slot, r->widgetNames[i]);
            // Clicking the button that is already active would change nothing, so the first
            // inactive one of the group is taken.
            if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(b)) && GTK_WIDGET_IS_SENSITIVE(b)) {
                gtk_button_clicked(GTK_BUTTON(b));
                pump();
                return r;
            }
        }
    }
    for (const PageKeyBinding *r = xdesksetPageTable(slot); r->key; r++) {
        GtkWidget *w = s.w(slot, r->widgetNames[0]);
        if (r->widgetType == BIND_OPTION_INDEX && GTK_WIDGET_IS_SENSITIVE(w)) {
            // Picks an index that surely differs from the present one: 0 becomes 1, and anything
            // else, such as 2, becomes 0.
            gtk_option_menu_set_history(GTK_OPTION_MENU(w), gtk_option_menu_get_history(GTK_OPTION_MENU(w)) ? 0 : 1);
            pump();
            return r;
        }
    }
    return NULL;
}

GtkWidget *findWindow(const std::string &name)
{
    GtkWidget *found = NULL;
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t; t = t->next) {
        GtkWidget *w = GTK_WIDGET(t->data);
        // A dialog is recognized by object data that holds the dialog itself under its own name.
        // When two visible windows match, the later one in the list is returned. The pointer is
        // borrowed, and NULL means that no such window is visible.
        if (GTK_WIDGET_VISIBLE(w) && g_object_get_data(G_OBJECT(w), name.c_str()) == w)
            found = w;
    }
    g_list_free(tops);
    return found;
}
bool messageShown() { return findWindow("MessageDlg") != NULL; }

// Runs act on the named window once it is shown and ready() holds (polled every 20 ms).
void onWindow(const char *name, std::function<void(GtkWidget *)> act, std::function<bool()> ready = nullptr)
{
    // Kept on the heap, because onWindow() returns at once and the timer uses the context later.
    // The timer's last run deletes it.
    struct Ctx {
        std::string name;
        std::function<void(GtkWidget *)> act;
        std::function<bool()> ready;
        int ticks;
    };
    // Must be called before the step that opens a modal dialog: that step returns only after the
    // dialog has closed, and the timer fires in the dialog's own loop.
    Ctx *c = new Ctx{name, act, ready, 0};
    g_timeout_add(20,
                  [](gpointer p) -> gboolean {
                      Ctx *c = (Ctx *)p;
                      GtkWidget *w = findWindow(c->name);
                      // Waits for at most 250 ticks of 20 ms, 5 seconds. After that the two
                      // reasons for waiting differ: if no window came, the test fails with its
                      // name, but if the window is there and ready() still does not hold, act runs
                      // all the same, so that the dialog is not left blocking the test.
                      if ((!w || (c->ready && !c->ready())) && ++c->ticks < 250)
                          return TRUE;
                      if (w)
                          c->act(w);
                      else
                          ADD_FAILURE() << "no window " << c->name;
                      // Deleted only after act has returned. act may run further dialogs in nested
                      // loops, but this timer is not dispatched again while it is still running,
                      // so the context is not used twice.
                      delete c;
                      return FALSE;
                  },
                  c);
}

// Returns NULL when the window has no widget of that name; clickIn() checks this before it presses
// the button.
GtkWidget *named(GtkWidget *w, const char *name) { return (GtkWidget *)g_object_get_data(G_OBJECT(w), name); }
void clickIn(GtkWidget *w, const char *name)
{
    // The assertion leaves only this helper. The caller goes on with the test already marked as
    // failed.
    ASSERT_TRUE(named(w, name)) << name;
    gtk_button_clicked(GTK_BUTTON(named(w, name)));
}
bool sensitive(GtkWidget *w, const char *name) { return GTK_WIDGET_IS_SENSITIVE(named(w, name)); }

// Answers the next file-name dialog with the name (Save) once it is shown.
void answerFileName(const std::string &name)
{
    // The name is captured by value, because the caller's string may be gone when the timer fires.
    onWindow("FileNameDlg", [name](GtkWidget *d) {
        gtk_entry_set_text(GTK_ENTRY(named(d, "edtFilename")), name.c_str());
        gtk_dialog_response(GTK_DIALOG(d), 4);
    });
}

// Each test logs the real connection manager in to a simulated connection server of its own.
class Xdeskset : public ::testing::Test {
protected:
    harness::TempHome home_;
    harness::TempDir tmp_;
    std::unique_ptr<harness::ConnServer> cm_;
    void SetUp() override
    {
        // The temporary root is set before CONFIGinit() is called, so that the configuration of
        // each test starts from a directory of its own.
        CONFIGtempRoot = home_.path().c_str();
        ASSERT_EQ(CONFIGinit("/usr/bin/tvmxc"), 1);
        guiInstall();
        login();
        messages.clear();
    }
    void TearDown() override
    {
        // The connection manager lets go of its connection before the server behind it is
        // destroyed. The global pointer is cleared last, so that nothing can reach the dead server
        // through it.
        CONNmngrResetForTest();
        cm_.reset();
        server.cm = nullptr;
    }
    // A fresh server and login (the state as reset).
    void login()
    {
        // Also called in the middle of a test, after an injected cut has ended the link, and once
        // for each row where a test wants a server without history.
        CONNmngrResetForTest();
        cm_.reset(new harness::ConnServer(tmp_));
        // The pointer has to be in place before server.reset(), which reads the number of requests
        // served so far from it. As the reset comes after the login, the login's own requests are
        // not in the log.
        server.cm = cm_.get();
        ASSERT_EQ(harness::login_to(*cm_), 1) << cm_->peer().error();
        server.reset();
    }
};

// ---- the binding engine on a page of its own ----

TEST_F(Xdeskset, ConverterRows)
{
    // The list ends with NULL. The 1 passed to the converters below is the index to fall back on,
    // here "whenmapped".
    static const char *const words[] = {"none", "whenmapped", "always", NULL};
    // To the widget, a word becomes its index: "always" gives "2", while "Always" and the empty
    // text are not in the list and give the fallback "1". Back to the file, an index becomes its
    // word: "3" and "-1" lie outside the list and give "whenmapped", and "x" is taken as 0 and
    // gives "none".
    struct {
        const char *in;
        bool toWidget;
        const char *out;
    } rows[] = {
        {"always", true, "2"}, {"none", true, "0"}, {"Always", true, "1"}, {"", true, "1"},
        {"0", false, "none"},  {"2", false, "always"}, {"3", false, "whenmapped"}, {"-1", false, "whenmapped"},
        {"x", false, "none"},
    };
    for (auto &r : rows) {
        // A fresh buffer for each row, as both converters overwrite their argument with the
        // result.
        char v[BIND_VALUE_SIZE];
        snprintf(v, sizeof v, "%s", r.in);
        if (r.toWidget)
            keyToWidgetVal(v, words, 1);
        else
            keyFromWidgetVal(v, words, 1);
        EXPECT_STREQ(r.out, v) << r.in;
    }
    // Default versus fallback: a missing ScreenSize shows dpi, an unlisted word mm; a missing
    // MaxBackStore shows always, an unlisted one whenmapped.
    struct {
        int slot;
        const char *key;
        const char *stored;  // NULL: absent
        const char *shown;
    } pairs[] = {
        {5, "ScreenSize", NULL, "1"},    {5, "ScreenSize", "inch", "0"},   {6, "MaxBackStore", NULL, "2"},
        {6, "MaxBackStore", "x", "1"},   {2, "AccessCtr", "enabled", "1"}, {2, "AccessCtr", "bogus", "2"},
        {2, "AccessCtr", NULL, "2"},     {1, "Mode", "Query", "0"},        {11, "PromptWhenDone", "0", "2"},
        {4, "MultipleWindowModeWManager", NULL, "2"},
    };
    for (auto &p : pairs) {
        inLoop([&] {
            server.reset();
            // An absent key must really be missing from the file, because an empty stored value
            // would take the path of an unlisted word and not that of the default.
            if (p.stored)
                server.sections[kSection[p.slot]][p.key] = p.stored;
            Sheet s;
            ASSERT_TRUE(s.open());
            s.show(p.slot);
            const PageKeyBinding *r = xdesksetPageTable(p.slot);
            // The loop has no check for the end of the table, so every key named in the rows must
            // exist in the table of its slot.
            while (strcmp(r->key, p.key) != 0)
                r++;
            EXPECT_EQ(p.shown, widgetShown(s.page(p.slot), r)) << p.key << " " << (p.stored ? p.stored : "(absent)");
        });
    }
}

TEST_F(Xdeskset, EngineWidgetRows)
{
    // The alignment is only a holder of names: no widget is packed into it, and the engine finds
    // them through the object data. Sinking the floating reference makes the test its owner.
    GtkWidget *page = gtk_alignment_new(0, 0, 1, 1);
    g_object_ref_sink(page);
    GtkWidget *scale = gtk_hscale_new_with_range(0, 3, 1);
    GtkWidget *r0 = gtk_radio_button_new(NULL);
    GtkWidget *r1 = gtk_radio_button_new_from_widget(GTK_RADIO_BUTTON(r0));
    GtkWidget *om = gtk_option_menu_new();
    GtkWidget *menu = gtk_menu_new();
    // Two items only, so that index 2 names no item in the check of bad values further down.
    for (int i = 0; i < 2; i++)
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label(i ? "b" : "a"));
    gtk_option_menu_set_menu(GTK_OPTION_MENU(om), menu);
    GtkWidget *view = gtk_text_view_new();
    GtkWidget *entry = gtk_entry_new();
    struct {
        const char *name;
        GtkWidget *w;
    } named[] = {{"hsc", scale}, {"r0", r0}, {"r1", r1}, {"cmb", om}, {"txt", view}, {"edt", entry}};
    // The page takes over a reference to each widget and releases it when its data is cleared, so
    // the single unref of the page at the end frees them all.
    for (auto &n : named)
        g_object_set_data_full(G_OBJECT(page), n.name, g_object_ref_sink(n.w), g_object_unref);
    // The last record, with a NULL key, ends the table. The type 9 of "Skipped" is none of the
    // kinds that the engine knows, and its default "z" would show up in the file if the record
    // were processed.
    static const PageKeyBinding table[] = {
        {"S", "Slider", "0", {"hsc", NULL}, BIND_SLIDER, NULL, NULL},
        {"S", "Radio", "1", {"r0", "r1", NULL}, BIND_RADIO_GROUP, NULL, NULL},
        {"S", "Option", "1", {"cmb", NULL}, BIND_OPTION_INDEX, NULL, NULL},
        {"S", "Text", "", {"txt", NULL}, BIND_TEXTVIEW, NULL, NULL},
        {"S", "Skipped", "z", {"edt", NULL}, 9, NULL, NULL},
        {NULL, NULL, NULL, {NULL}, 0, NULL, NULL},
    };
    CfgFile *file = CFG_newFile();
    CFG_addEmptySectionToFile(file, "S");
    CfgBlock *b = CFG_getSection(file, "S");
    // Slider 49.5 -> 50 is the rounding rule; on a 0..3 scale: 1.5 -> 2, 1.4 -> 1.
    populatePageFromSettings(&file, table, page);
    // Halves go up: 0.5 is stored as "1", where rounding to the nearest even number would give
    // "0". 2.49 stays at "2". Setting the value from code does not snap it to a step, so the
    // fraction really reaches the engine.
    struct {
        double value;
        const char *stored;
    } slides[] = {{1.5, "2"}, {1.4, "1"}, {0.5, "1"}, {2.49, "2"}};
    for (auto &sl : slides) {
        gtk_range_set_value(GTK_RANGE(scale), sl.value);
        updateSettingsFromPage(&file, table, page);
        char v[BIND_VALUE_SIZE];
        CFG_getKey(b, "Slider", v, "");
        EXPECT_STREQ(sl.stored, v) << sl.value;
    }
    // GtkRange limits a value to its adjustment, so on the 0..3 scale 49.5 would turn into 3. The
    // upper limit is raised before the larger values are tried.
    GtkAdjustment *adj = gtk_range_get_adjustment(GTK_RANGE(scale));
    gtk_adjustment_set_upper(adj, 100);
    for (auto sl : {std::make_pair(49.5, "50"), std::make_pair(49.4, "49")}) {
        gtk_range_set_value(GTK_RANGE(scale), sl.first);
        updateSettingsFromPage(&file, table, page);
        char v[BIND_VALUE_SIZE];
        CFG_getKey(b, "Slider", v, "");
        EXPECT_STREQ(sl.second, v);
    }
    // A radio index out of range and an option index naming no item change nothing.
    for (const char *bad : {"-1", "2", "7"}) {
        // Both widgets are put on index 1 first. If a bad index were taken as 0, the first choice
        // would become active and the checks would notice.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(r1), TRUE);
        gtk_option_menu_set_history(GTK_OPTION_MENU(om), 1);
        CFG_setKey(b, "Radio", bad);
        CFG_setKey(b, "Option", bad);
        populatePageFromSettings(&file, table, page);
        EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(r1))) << bad;
        EXPECT_EQ(1, gtk_option_menu_get_history(GTK_OPTION_MENU(om))) << bad;
    }
    // A text of 4096 bytes with a 2-byte character at bytes 4094-4095 is cut before it.
    std::string text(4094, 'a');
    // 4094 letters and the 2-byte character make 4096 bytes, one more than the buffer can hold
    // beside its terminator. Cutting at 4095 would leave half a character, which is invalid UTF-8
    // for GTK, so the whole character goes and 4094 bytes remain.
    text += "\xc3\xa9";
    CFG_setKey(b, "Text", text.c_str());
    populatePageFromSettings(&file, table, page);
    EXPECT_EQ(std::string(4094, 'a'), viewText(view));
    // The same limit in the other direction, from the widget to the file. The letter differs so
    // that a value left over from the first half cannot pass.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), (std::string(4094, 'b') + "\xc3\xa9").c_str(), -1);
    updateSettingsFromPage(&file, table, page);
    char v[BIND_VALUE_SIZE];
    CFG_getKey(b, "Text", v, "");
    EXPECT_EQ(std::string(4094, 'b'), v);
    // A record of another type is neither read nor written.
    CFG_getKey(b, "Skipped", v, "absent");
    EXPECT_STREQ("absent", v);
    char cut[8];
    // A size of 4 leaves room for 3 bytes and the terminator. After "ab" only the first byte of
    // the 3-byte character would fit, so the copy ends at "ab".
    bindCopyBounded(cut, "ab\xe2\x82\xac", 4);
    EXPECT_STREQ("ab", cut);
    CFG_freeFile(file);
    g_object_unref(page);
}

TEST_F(Xdeskset, EntryLineBreaksAndAFullNameList)
{
    // An entry's pasted line breaks never reach the file (they would split its lines); a
    // radio group that fills every name slot is read and written without running past them.
    GtkWidget *page = gtk_alignment_new(0, 0, 1, 1);
    g_object_ref_sink(page);
    GtkWidget *entry = gtk_entry_new();
    g_object_set_data_full(G_OBJECT(page), "edt", g_object_ref_sink(entry), g_object_unref);
    // Taken from the declaration of the name array. The assertion below ties it to the eight names
    // written out here, so a change of the array's size stops the test instead of leaving slots
    // unused.
    const int kNames = sizeof PageKeyBinding::widgetNames / sizeof PageKeyBinding::widgetNames[0];
    GtkWidget *radios[8];
    static const char *const kRadio[] = {"q0", "q1", "q2", "q3", "q4", "q5", "q6", "q7"};
    ASSERT_EQ(8, kNames) << "every slot named";
    for (int i = 0; i < kNames; i++) {
        radios[i] = i ? gtk_radio_button_new_from_widget(GTK_RADIO_BUTTON(radios[0])) : gtk_radio_button_new(NULL);
        g_object_set_data_full(G_OBJECT(page), kRadio[i], g_object_ref_sink(radios[i]), g_object_unref);
    }
    static const PageKeyBinding table[] = {
        {"S", "Host", "", {"edt", NULL}, BIND_ENTRY, NULL, NULL},
        {"S", "Radio", "0", {"q0", "q1", "q2", "q3", "q4", "q5", "q6", "q7"}, BIND_RADIO_GROUP, NULL, NULL},
        {NULL, NULL, NULL, {NULL}, 0, NULL, NULL},
    };
    CfgFile *file = CFG_newFile();
    CfgBlock *b = CFG_getSection(file, "S");
    // The last slot of a list without a closing NULL. A loop that looked only for NULL would go
    // past the array here.
    CFG_setKey(b, "Radio", "7");
    populatePageFromSettings(&file, table, page);
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(radios[kNames - 1])));
    struct {
        const char *typed, *stored;
    } rows[] = {
        {"host1\n[SECURITY]\nAccessCtr=disabled", "host1[SECURITY]AccessCtr=disabled"},
        {"a\r\nb\r", "ab"},
        {"\n", ""},
        {"plain host", "plain host"},
    };
    char v[BIND_VALUE_SIZE];
    for (auto &r : rows) {
        // GtkEntry keeps pasted line breaks, as the assertion after this line confirms. Removing
        // them is therefore the work of updateSettingsFromPage(): "a\r\nb\r" is stored as "ab",
        // and a lone "\n" as the empty text.
        gtk_entry_set_text(GTK_ENTRY(entry), r.typed);
        ASSERT_STREQ(r.typed, gtk_entry_get_text(GTK_ENTRY(entry))) << "the entry keeps what was pasted";
        updateSettingsFromPage(&file, table, page);
        CFG_getKey(b, "Host", v, "?");
        EXPECT_STREQ(r.stored, v) << r.typed;
    }
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(radios[kNames - 2]), TRUE);
    updateSettingsFromPage(&file, table, page);
    CFG_getKey(b, "Radio", v, "?");
    EXPECT_STREQ("6", v);
    CFG_freeFile(file);
    g_object_unref(page);
}

TEST_F(Xdeskset, PasswordPair)
{
    // The key for method 2 has to be set before anything is encrypted or shown with that method.
    ASSERT_TRUE(PWD_SetKey(2, "k3y-7ch"));
    GtkWidget *page = gtk_alignment_new(0, 0, 1, 1);
    g_object_ref_sink(page);
    GtkWidget *entry = gtk_entry_new();
    g_object_set_data_full(G_OBJECT(page), "edtPassword", g_object_ref_sink(entry), g_object_unref);
    static const PageKeyBinding table[] = {
        {"Xrunspec", "Password", "", {"edtPassword", NULL}, BIND_ENTRY, passwordToWidgetVal, passwordFromWidgetVal},
        {NULL, NULL, NULL, {NULL}, 0, NULL, NULL},
    };
    CfgFile *file = CFG_newFile();
    CfgBlock *b = CFG_getSection(file, "Xrunspec");
    char *enc = PWD_Encrypt("secret", 2);
    ASSERT_TRUE(enc);
    CFG_setKey(b, "Password", enc);
    // Setting the password marked the key as changed. The mark is cleared so that the count below
    // shows only what updateSettingsFromPage() does.
    CFG_clearChangedFlag(b);
    populatePageFromSettings(&file, table, page);
    EXPECT_EQ("secret", entryText(entry));
    // An untouched password must not be written again: no key counts as changed, and the stored
    // text stays the same byte for byte.
    updateSettingsFromPage(&file, table, page);
    EXPECT_EQ(0, CFG_countChangedKeys(b));
    char v[BIND_VALUE_SIZE];
    CFG_getKey(b, "Password", v, "");
    EXPECT_STREQ(enc, v);
    // Emptying the entry stores the empty text itself, not an encrypted form of it. The "x" passed
    // as default shows that the key is present.
    gtk_entry_set_text(GTK_ENTRY(entry), "");
    updateSettingsFromPage(&file, table, page);
    CFG_getKey(b, "Password", v, "x");
    EXPECT_STREQ("", v);
    // With "Password Method" at 1 the converters give the empty text both ways: the stored
    // password is not shown, and "typed" is not stored.
    CFG_setKey(b, "Password Method", "1");
    CFG_setKey(b, "Password", enc);
    populatePageFromSettings(&file, table, page);
    EXPECT_EQ("", entryText(entry));
    gtk_entry_set_text(GTK_ENTRY(entry), "typed");
    updateSettingsFromPage(&file, table, page);
    CFG_getKey(b, "Password", v, "x");
    EXPECT_STREQ("", v);
    PWD_Free(enc);
    CFG_freeFile(file);
    g_object_unref(page);
}

// ---- the pages' own tables ----

TEST_F(Xdeskset, EveryBindingDefaultsAndOneChangePerPage)
{
    inLoop([] {
        Sheet s;
        ASSERT_TRUE(s.open());
        // Opening loads Input: its section and its mapping files, nothing more.
        EXPECT_EQ((std::vector<std::string>{"get INPUT", "list kbf"}), server.log());
        for (int slot : kSlots) {
            // The length of the log before the switch. Counting from here on shows what this page
            // alone fetched, which matters for "SCREEN", since two pages get it.
            size_t before = server.log().size();
            s.show(slot);
            ASSERT_EQ(slot, s.current());
            GtkWidget *page = s.page(slot);
            for (const PageKeyBinding *r = xdesksetPageTable(slot); r->key; r++) {
                // A file menu shows a label, not the converted default. Without a stored name, the
                // mapping file menu on Input shows "Auto Select" and the others show nothing.
                if (r->widgetType == BIND_FILE_MENU)
                    EXPECT_EQ(slot == 0 ? "Auto Select" : "", widgetShown(page, r)) << r->key;
                else
                    EXPECT_EQ(normalDefault(r), widgetShown(page, r)) << kSection[slot] << " " << r->key;
            }
            // Input is skipped, as its section already came when the sheet was opened.
            if (slot != 0) {
                std::vector<std::string> l = server.log();
                EXPECT_EQ(1, std::count(l.begin() + before, l.end(), std::string("get ") + kSection[slot]))
                    << slot;
            }
            EXPECT_FALSE(s.applySensitive()) << "populating leaves the sheet clean, page " << slot;
            // One change, Apply: exactly this page's section with every key of its table.
            const PageKeyBinding *changed = changeOne(s, slot);
            ASSERT_TRUE(changed) << slot;
            EXPECT_TRUE(s.applySensitive());
            size_t saves = server.saves().size();
            s.click("btnApply");
            ASSERT_EQ(saves + 1, server.saves().size()) << slot;
            EXPECT_EQ(kSection[slot], server.saveSections().back());
            std::set<std::string> keys, want;
            // saves() returns a temporary. The inner map is copied, so that the loop's range stays
            // alive after the vector it came from is gone.
            for (auto &kv : std::map<std::string, std::string>(server.saves().back()))
                keys.insert(kv.first);
            // The file holds none of the keys here, so each one counts as new and the save carries
            // the whole table, the defaults included. With all keys stored only the edited one
            // would be sent, as the next test shows.
            for (const PageKeyBinding *r = xdesksetPageTable(slot); r->key; r++)
                want.insert(r->key);
            EXPECT_EQ(want, keys) << kSection[slot];
            EXPECT_FALSE(s.applySensitive());
        }
        // Visiting again fetches nothing.
        size_t gets = server.count("get ");
        s.show(0);
        s.show(12);
        EXPECT_EQ(gets, (size_t)server.count("get "));
        // Nothing is left to save at this point, yet the parent is told 1, because the earlier
        // Apply clicks have saved. OK on a sheet that saved nothing gives 2.
        s.click("btnOK");
        EXPECT_EQ(1, s.notified);
    });
}

TEST_F(Xdeskset, FullFixtureSendsNothingAndOneKeyPerChange)
{
    // Each key of each table is stored with its raw default, so that no key is missing and a save
    // has no reason to add one.
    for (int slot : kSlots)
        for (const PageKeyBinding *r = xdesksetPageTable(slot); r->key; r++)
            server.sections[kSection[slot]][r->key] = r->defaultValue;
    inLoop([] {
        Sheet s;
        ASSERT_TRUE(s.open());
        for (int slot : kSlots) {
            s.show(slot);
            // Marks the page as changed without touching a field. Apply then compares the page
            // with the file, finds no difference and must send nothing.
            on_property_changed(NULL, GINT_TO_POINTER(slot));  // changed page, untouched fields
        }
        s.show(0);
        s.click("btnApply");
        EXPECT_EQ(0u, server.saves().size());
        for (int slot : kSlots) {
            s.show(slot);
            const PageKeyBinding *r = changeOne(s, slot);
            size_t saves = server.saves().size();
            s.click("btnApply");
            ASSERT_EQ(saves + 1, server.saves().size()) << slot;
            ASSERT_EQ(1u, server.saves().back().size()) << slot;
            EXPECT_EQ(r->key, server.saves().back().begin()->first);
        }
    });
}

TEST_F(Xdeskset, ScreenAndVideoSaveDisjointCopies)
{
    inLoop([] {
        Sheet s;
        ASSERT_TRUE(s.open());
        s.show(4);
        gtk_entry_set_text(GTK_ENTRY(s.w(4, "edtWidth")), "800");
        s.show(5);
        gtk_entry_set_text(GTK_ENTRY(s.w(5, "edtWidth")), "300");
        s.click("btnApply");
        ASSERT_EQ(2u, server.saves().size());
        EXPECT_EQ("800", server.saves()[0]["Width"]);
        EXPECT_EQ("300", server.saves()[1]["WidthInMM"]);
        // The two pages save the same section one after the other. A key in both saves would let
        // the later page overwrite the value of the earlier one, so no key of the first may appear
        // in the second.
        for (auto &kv : std::map<std::string, std::string>(server.saves()[0]))
            EXPECT_EQ(0u, server.saves()[1].count(kv.first)) << kv.first;
    });
}

TEST_F(Xdeskset, QualityScaleSnapsAndIsInverted)
{
    inLoop([] {
        Sheet s;
        ASSERT_TRUE(s.open());
        s.show(6);
        GtkWidget *scale = s.w(6, "hscCompress");
        EXPECT_TRUE(gtk_range_get_inverted(GTK_RANGE(scale)));
        // The page's own handler moves the scale to the nearest step, so 1.6 becomes 2. A bare
        // scale keeps its fraction, and then the engine's rounding applies.
        gtk_range_set_value(GTK_RANGE(scale), 1.6);
        pump();
        EXPECT_EQ(2.0, gtk_range_get_value(GTK_RANGE(scale)));
        s.click("btnApply");
        ASSERT_EQ(1u, server.saves().size());
        EXPECT_EQ("2", server.saves()[0]["JpegQuality"]);
        // The scale is inverted, so its highest value lies at the left end.
        gtk_range_set_value(GTK_RANGE(scale), 3);  // the left end
        pump();
        s.click("btnApply");
        EXPECT_EQ("3", server.stored()["PERFORMANCE"]["JpegQuality"]);
    });
}

// ---- validation ----

TEST_F(Xdeskset, ValidationBoundaries)
{
    // With atLeast set there is no upper limit and hi is not used; the message then names the
    // number below the lowest allowed value.
    struct Field {
        int slot;
        const char *widget;
        bool atLeast;
        int lo, hi;
    } fields[] = {
        {0, "edtClick", false, 50, 2000},   {4, "edtWidth", false, 0, 8192}, {4, "edtHeight", false, 0, 8192},
        {5, "edtWidth", false, 0, 999},     {5, "edtHeight", false, 0, 999}, {5, "edtDPI", false, 50, 300},
        {6, "edtLarge", true, 1, 0},        {6, "edtLimit", true, 0, 0},     {6, "edtFonts", false, 0, 9999},
        {10, "edtIdle", false, 0, 9999},    {10, "edtMouseIdle", false, 0, 1440}, {11, "edtJobSize", true, 0, 0},
    };
    // Each limit is tried on both sides. For "edtClick", with 50 to 2000, the values are 49
    // (refused), 50 (accepted), 2000 (accepted) and 2001 (refused), and then "12a" and the empty
    // text, both refused. A field without an upper limit takes 99999 instead of the upper pair.
    for (auto &f : fields) {
        std::vector<std::pair<std::string, bool>> values = {{std::to_string(f.lo - 1), false}, {std::to_string(f.lo), true},
                                                            {"12a", false}, {"", false}};
        if (!f.atLeast) {
            values.push_back({std::to_string(f.hi), true});
            values.push_back({std::to_string(f.hi + 1), false});
        } else
            values.push_back({"99999", true});
        // For "edtLarge", whose lowest value is 1, the text reads "greater than 0". For a field
        // that starts at 0 it reads "greater than -1".
        std::string msg = f.atLeast ? "The value must be an integer greater than " + std::to_string(f.lo - 1) + "."
                                    : "The value must be an integer between " + std::to_string(f.lo) + " and " +
                                          std::to_string(f.hi) + ".";
        for (auto &v : values) {
            inLoop([&] {
                server.reset();
                messages.clear();
                Sheet s;
                ASSERT_TRUE(s.open());
                s.show(f.slot);
                // The fourth letter of the name tells "edtDPI" from the two millimetre fields. The
                // opposite radio button is chosen, so that the field under test is insensitive
                // while its value is checked.
                if (f.slot == 5)  // insensitive entries are checked too
                    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s.w(5, f.widget[3] == 'D' ? "rdbMM" : "rdbDPI")), TRUE);
                gtk_entry_set_text(GTK_ENTRY(s.w(f.slot, f.widget)), v.first.c_str());
                pump();
                // Any other page will do as the target: slot 1 when leaving slot 0, otherwise slot
                // 0.
                s.show(f.slot == 0 ? 1 : 0);  // leaving the page validates it
                if (v.second) {
                    EXPECT_TRUE(messages.empty()) << f.widget << " " << v.first;
                    EXPECT_NE(f.slot, s.current());
                } else {
                    ASSERT_EQ(1u, messages.size()) << f.widget << " '" << v.first << "'";
                    EXPECT_EQ(msg, messages[0]);
                    EXPECT_EQ(f.slot, s.current());
                    // The sheet's record of the current page and the notebook's visible page are
                    // kept apart, so both are checked after a refused switch.
                    EXPECT_EQ(s.page(f.slot), gtk_notebook_get_nth_page(GTK_NOTEBOOK(s.nb()),
                                                                         gtk_notebook_get_current_page(GTK_NOTEBOOK(s.nb()))));
                    // Only a sensitive widget can take the focus, so for a field that is greyed
                    // out there is nothing to check.
                    if (GTK_WIDGET_IS_SENSITIVE(s.w(f.slot, f.widget))) {
                        EXPECT_EQ(s.w(f.slot, f.widget), gtk_window_get_focus(GTK_WINDOW(s.window))) << f.widget;
                    }
                    messages.clear();
                    // The bad value is still in the field. Apply has to refuse it with its own
                    // message and must not send even an attempt, which is why the log is counted
                    // and not the accepted saves.
                    s.click("btnApply");  // Apply while current: refused, nothing saved
                    EXPECT_EQ(1u, messages.size());
                    EXPECT_EQ(0, server.count("save "));
                }
            });
        }
    }
}

TEST_F(Xdeskset, PrintCheckedEvenWhenUnchanged)
{
    // The bad value comes from the file, and no field of the page is touched. For this page,
    // leaving it has to check the value even without a change.
    server.sections["PRINT"]["MaxPrintJob"] = "-5";
    inLoop([] {
        Sheet s;
        ASSERT_TRUE(s.open());
        s.show(11);
        s.show(0);
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ("The value must be an integer greater than -1.", messages[0]);
        EXPECT_EQ(11, s.current());
        EXPECT_EQ(0, server.count("save "));
    });
}

// ---- sensitivity ----

TEST_F(Xdeskset, SharedOrGroupFileIsReadOnly)
{
    server.files = {{"-", "hosts.txt"}};
    server.shareFiles = {{"-", "team.cfg"}};
    // Three ways to a file that is not the user's own: the global flag, a name with a group after
    // "@", and the empty name with the flag off. canEdit is 1 each time, so the refusal must come
    // from the kind of file and not from that argument.
    for (auto how : {std::make_pair("team.cfg", 1), std::make_pair("team.cfg@grp", 0), std::make_pair("", 0)}) {
        inLoop([&] {
            Sheet s;
            ASSERT_TRUE(s.open(how.first, how.second, 1)) << how.first;
            for (int slot : kSlots) {
                s.show(slot);
                // Every name of a record is checked, not only the first, since a radio group has
                // several widgets. The NULL or the array's size ends the list.
                for (const PageKeyBinding *r = xdesksetPageTable(slot); r->key; r++)
                    for (int i = 0; i < BIND_MAX_NAMES && r->widgetNames[i]; i++)
                        EXPECT_FALSE(GTK_WIDGET_IS_SENSITIVE(s.w(slot, r->widgetNames[i])))
                            << how.first << " " << r->widgetNames[i];
            }
            struct {
                int slot;
                const char *button;
            } edits[] = {{2, "btnACL"}, {5, "btnRGB"}, {1, "btnXDMCP"}, {10, "btnSharing"}};
            for (auto &e : edits) {
                GtkWidget *l = (GtkWidget *)g_object_get_data(G_OBJECT(s.w(e.slot, e.button)), "button-label");
                EXPECT_STREQ("_View...", gtk_label_get_label(GTK_LABEL(l))) << e.button;
            }
        });
    }
}

TEST_F(Xdeskset, GatingWidgets)
{
    // before is the state with an empty file, after is the state once the gate has been used a
    // single time. Where both directions of a rule matter, as with "chkVendor", the table has a
    // row for each.
    struct Row {
        int slot;
        const char *gate;  // toggled (check) or chosen (option "name=index")
        const char *target;
        bool before, after;
    } rows[] = {
        {0, "chkMiddleBtn", "edtClick", false, true},
        {2, "rdbACL", "cmbACL", false, true},
        {2, "chkUserACL", "edtUserACL", false, true},
        {3, "chkVendor", "edtVendor", false, true},
        {3, "chkVendor", "chkDEC", true, false},
        {3, "chkRender", "chkPseudoColor", true, false},
        {4, "chkResetX", "chkExit", true, false},
        {4, "rdbMultiple", "edtWidth", true, false},
        {4, "rdbMultiple", "chkFullScreen", true, false},
        {4, "chkFullScreen", "chkSaveGeometry", true, false},
        {5, "rdbMM", "edtWidth", false, true},
        {5, "rdbMM", "edtDPI", true, false},
        {6, "chkImages", "edtLarge", true, false},
        {6, "chkFonts", "edtFonts", true, false},
        {6, "chkShadow", "txtWinName", false, true},
        {6, "cmbSpeed=2", "cmbCompression", true, false},
        {1, "cmbStartup=1", "edtQueryHost", false, true},
        {1, "cmbStartup=3", "edtIndirectHost", false, true},
        {1, "cmbStartup=2", "chkBroadcast", false, true},
        {1, "cmbStartup=1", "chkXDM", false, true},
        {8, "chkEnable", "chkFontOpen", true, false},
        {10, "chkSharing", "cmbSharing", false, true},
        {10, "chkMouseIdle", "edtMouseIdle", false, true},
        {11, "chkPrint", "chkProgress", true, false},
        {12, "chkGLXExt", "chkOverlay", false, true},
    };
    for (auto &r : rows) {
        inLoop([&] {
            // A fresh file and a fresh sheet for each row, so that a gate used in one row does not
            // influence the next.
            server.reset();
            Sheet s;
            ASSERT_TRUE(s.open());
            s.show(r.slot);
            EXPECT_EQ(r.before, (bool)GTK_WIDGET_IS_SENSITIVE(s.w(r.slot, r.target))) << r.gate << " " << r.target;
            // A gate with "=" is an option menu: "cmbStartup=3" is split into the widget
            // "cmbStartup" and the index 3. A gate without it is a button, and it is clicked.
            std::string gate = r.gate;
            size_t eq = gate.find('=');
            if (eq != std::string::npos)
                gtk_option_menu_set_history(GTK_OPTION_MENU(s.w(r.slot, gate.substr(0, eq).c_str())),
                                            atoi(gate.c_str() + eq + 1));
            else
                gtk_button_clicked(GTK_BUTTON(s.w(r.slot, r.gate)));
            pump();
            EXPECT_EQ(r.after, (bool)GTK_WIDGET_IS_SENSITIVE(s.w(r.slot, r.target))) << r.gate << " " << r.target;
        });
    }
    // Always insensitive: shown, never edited.
    inLoop([] {
        Sheet s;
        ASSERT_TRUE(s.open());
        struct {
            int slot;
            const char *name;
        } never[] = {{0, "cmbMappingFile"}, {4, "cmbManager"}, {4, "chkFit"}, {6, "chkExposure"},
                     {11, "chkDefault"},    {12, "chkAccelerate"}, {12, "chkGLX"}};
        for (auto &n : never) {
            s.show(n.slot);
            // The widget's own flag is read here, so the check also fails when a widget is only
            // greyed out because of its parent.
            EXPECT_FALSE(GTK_WIDGET_SENSITIVE(s.w(n.slot, n.name))) << n.name;
        }
        EXPECT_FALSE(GTK_WIDGET_VISIBLE(s.w(12, "chkServerSideRendering")));
    });
}

// ---- mended faults ----

TEST_F(Xdeskset, UnlistedStoredFileNamesAreWrittenBackUnchanged)
{
    struct {
        int listStatus;
        const char *why;
    } cases[] = {{1, "unlisted"}, {128, "failed list"}};
    for (auto &c : cases) {
        inLoop([&] {
            server.reset();
            server.listStatus = c.listStatus;
            // Five pages load a list, and each of those requests gets the same status:
            // "[128,128,128,128,128]". When listStatus is 1, push() leaves this count unused.
            server.listFailures = 5;  // every page's list
            // The lists do hold a name, but not the stored one. The menu therefore has something
            // else it could offer, and writing that in place of the stored name would show up
            // below.
            server.files = {{"", "other.txt"}};
            server.shareFiles = {{"", "friends.cfg"}};
            server.mappingFiles = {{"", "de.kbf"}};
            server.sections["INPUT"]["KeyboardFile"] = "gone.kbf";
            server.sections["SECURITY"]["AccessFile"] = "gone.txt";
            server.sections["SCREEN"]["RGBFile"] = "rgb-gone";
            server.sections["STARTUP"]["XdmHostFile"] = "hosts-gone";
            server.sections["TWEB"]["SharingACL"] = "old-list";
            Sheet s;
            ASSERT_TRUE(s.open());
            int slots[] = {0, 2, 5, 1, 10};
            // A page that has not changed is not saved at all. One other field is changed on each
            // page, so that its section really is compared and sent.
            for (int slot : slots) {
                s.show(slot);
                changeOne(s, slot);
            }
            s.show(0);
            s.click("btnApply");
            EXPECT_EQ("gone.kbf", server.stored()["INPUT"]["KeyboardFile"]) << c.why;
            EXPECT_EQ("gone.txt", server.stored()["SECURITY"]["AccessFile"]) << c.why;
            EXPECT_EQ("rgb-gone", server.stored()["SCREEN"]["RGBFile"]) << c.why;
            EXPECT_EQ("hosts-gone", server.stored()["STARTUP"]["XdmHostFile"]) << c.why;
            EXPECT_EQ("old-list", server.stored()["TWEB"]["SharingACL"]) << c.why;
            // It is not enough that the stored text is the same afterwards: the key must not be in
            // the save at all.
            for (auto &save : server.saves())
                for (const char *k : {"KeyboardFile", "AccessFile", "RGBFile", "XdmHostFile", "SharingACL"})
                    EXPECT_EQ(0u, save.count(k)) << k;
            if (c.listStatus != 1) {
                EXPECT_GE(messages.size(), 4u);  // one per failed list, the pages filled all the same
            }
        });
    }
    // A choice of the user is written.
    inLoop([] {
        server.reset();
        server.files = {{"", "a.txt"}, {"", "b.txt"}};
        // The stored name is not listed here either. Index 1 is the second listed file, so
        // choosing it has to replace the unlisted name.
        server.sections["SECURITY"]["AccessFile"] = "gone.txt";
        Sheet s;
        ASSERT_TRUE(s.open());
        s.show(2);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s.w(2, "rdbACL")), TRUE);
        gtk_option_menu_set_history(GTK_OPTION_MENU(s.w(2, "cmbACL")), 1);
        pump();
        s.click("btnApply");
        EXPECT_EQ("b.txt", server.stored()["SECURITY"]["AccessFile"]);
    });
}

TEST_F(Xdeskset, RefusedSaveKeepsTheSheetDirty)
{
    inLoop([] {
        // Both fields are set before open(), whose push() carries them. The third save is then the
        // first one to be accepted.
        server.saveStatus = 131;
        server.saveFailures = 2;  // Apply and the first OK
        Sheet s;
        ASSERT_TRUE(s.open());
        changeOne(s, 0);
        s.click("btnApply");
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ("You do not have permissions required to perform this operation.", messages[0]);
        EXPECT_TRUE(s.applySensitive());
        // After a refused save the changes must still count as unsaved. If the marks were cleared,
        // the next OK would find nothing to send and the edit would be lost.
        EXPECT_GT(CFG_countChangedKeys(CFG_getSection(propertySheetState()->slots[0].file, "INPUT")), 0);
        s.click("btnOK");
        EXPECT_TRUE(propertySheetState()->window != NULL) << "OK stays open after a refused save";
        s.click("btnOK");
        EXPECT_TRUE(propertySheetState()->window == NULL);
        EXPECT_EQ(1, s.notified);
        // saves() leaves out the two refused attempts, so exactly one is expected although three
        // were sent.
        EXPECT_EQ(1u, server.saves().size());
    });
}

// Two changed pages, the first section saved and the second refused: what was saved is told
// as saved (the parent hears 1 after Cancel), and the sheet stays dirty for the refused one.
TEST_F(Xdeskset, PartialSaveIsToldAsSaved)
{
    inLoop([] {
        // The first section to be saved, Input's, is accepted, and the second, Protocol's, is
        // refused with 131.
        server.saveAnswers = "[1,131]";
        Sheet s;
        ASSERT_TRUE(s.open());
        changeOne(s, 0);
        s.show(3);
        changeOne(s, 3);
        s.click("btnApply");
        EXPECT_EQ((std::vector<std::string>{"You do not have permissions required to perform this operation."}), messages);
        EXPECT_TRUE(s.applySensitive());
        s.click("btnCancel");
        EXPECT_TRUE(propertySheetState()->window == NULL);
        EXPECT_EQ(1, s.notified);
    });
}

TEST_F(Xdeskset, OneLineFilterAndHiddenKey)
{
    inLoop([] {
        Sheet s;
        ASSERT_TRUE(s.open());
        s.show(10);
        GtkWidget *title = s.w(10, "txtTitle");
        GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(title));
        // The text view allows several lines, while the value has to stay on one line of the file.
        // The line break is filtered as the text is inserted, so the widget itself already shows
        // "ab".
        gtk_text_buffer_insert_at_cursor(b, "a\r\nb", -1);
        pump();
        EXPECT_EQ("ab", viewText(title));
        EXPECT_TRUE(s.applySensitive());
        s.click("btnOK");
        ASSERT_EQ(1u, server.saves().size());
        EXPECT_EQ("ab", server.saves()[0]["CustomTitle"]);
    });
    inLoop([] {
        Sheet s;
        ASSERT_TRUE(s.open());
        s.show(6);
        GtkWidget *name = s.w(6, "txtWinName");
        // A tab is removed from the text as well, and in this field it also moves the focus on,
        // here to the OK button.
        gtk_text_buffer_insert_at_cursor(gtk_text_view_get_buffer(GTK_TEXT_VIEW(name)), "x\ty", -1);
        pump();
        EXPECT_EQ("xy", viewText(name));
        EXPECT_EQ(lookup_widget(s.window, "btnOK"), gtk_window_get_focus(GTK_WINDOW(s.window)));
        s.show(1);
        // The entry for the XDM key shows its text masked, not in plain letters.
        EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(s.w(1, "edtXDM"))));
    });
}

// ---- hostile text from the server ----

TEST_F(Xdeskset, HostileTextShownPlainAndNeverRewritten)
{
    // Longer than the 4095 bytes that the engine can show, so the display is a shortened form of
    // what is stored.
    std::string longValue(5000, 'x');
    server.sections["PROTOCOL"]["VendorStr"] = "<b>bold</b>&amp;";
    // The literal is split in two because a hex escape takes every hex digit that follows: without
    // the gap the "b" of "bytes" would become part of the last escape.
    server.sections["SECURITY"]["XauthFile"] = "bad\xff\xfe" "bytes";
    server.sections["TWEB"]["CustomTitle"] = longValue;
    server.sections["PERFORMANCE"]["ShadowWindow"] = "ctl\x01\x1b[31m";
    server.files = {{"", "<i>markup</i>.txt"}};
    inLoop([&] {
        Sheet s;
        ASSERT_TRUE(s.open());
        s.show(3);
        EXPECT_EQ("<b>bold</b>&amp;", entryText(s.w(3, "edtVendor")));
        s.show(2);
        EXPECT_TRUE(g_utf8_validate(entryText(s.w(2, "edtUserACL")).c_str(), -1, NULL));
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s.w(2, "rdbACL")), TRUE);
        pump();
        // The file name has to appear with its angle brackets, as plain text and not as Pango
        // markup.
        EXPECT_EQ("<i>markup</i>.txt", shownLabel(s.w(2, "cmbACL")));
        s.show(10);
        EXPECT_LE(viewText(s.w(10, "txtTitle")).size(), 4095u);
        s.show(6);
        for (int slot : {2, 3, 6, 10}) {
            s.show(slot);
            // Forces a save of each page whose widgets show an altered form of the stored text.
            // The fields with the odd values are not edited, so their stored bytes must survive
            // the save.
            changeOne(s, slot);
        }
        s.click("btnApply");
        EXPECT_EQ(longValue, server.stored()["TWEB"]["CustomTitle"]);
        EXPECT_EQ("bad\xff\xfe" "bytes", server.stored()["SECURITY"]["XauthFile"]);
        EXPECT_EQ("ctl\x01\x1b[31m", server.stored()["PERFORMANCE"]["ShadowWindow"]);
        EXPECT_EQ("<b>bold</b>&amp;", server.stored()["PROTOCOL"]["VendorStr"]);
    });
}

// ---- failures and cancel ----

TEST_F(Xdeskset, FailuresAndCancel)
{
    // A failed file list: its message, an empty menu, the page filled all the same.
    inLoop([] {
        // Only the list fails. The page's section still arrives, so "MidBtnInt" must be shown
        // although the menu beside it is empty.
        server.listStatus = 128;
        server.sections["INPUT"]["MidBtnInt"] = "300";
        Sheet s;
        ASSERT_TRUE(s.open());
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ("Connection to the server has been lost.", messages[0]);
        EXPECT_EQ("", shownLabel(s.w(0, "cmbMappingFile")));
        EXPECT_EQ("300", entryText(s.w(0, "edtClick")));
    });
    // Another page's failed fetch closes the sheet (a main loop runs); the parent is told 2.
    inLoop([] {
        server.reset();
        messages.clear();
        Sheet s;
        ASSERT_TRUE(s.open());
        // Set only after the sheet is open and pushed by hand, so that the first page loads
        // normally and the status meets the next page's fetch.
        server.getStatus = 130;
        server.push();
        s.show(3);
        EXPECT_TRUE(propertySheetState()->window == NULL);
        EXPECT_EQ(2, s.notified);
        EXPECT_EQ((std::vector<std::string>{"The file does not exist on the server."}), messages);
    });
    // The first page failing under a running loop closes the sheet before it is shown: none,
    // and the next sheet opens.
    inLoop([] {
        server.reset();
        messages.clear();
        server.getStatus = 161;
        server.push();
        GtkWidget *parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // Called directly and not through Sheet::open(), whose push and signal handler are not
        // wanted here. The parent of this attempt stays alive until the second sheet has opened.
        EXPECT_EQ(nullptr, RunXdeskset(parent, "team.cfg", 0, 1, 4));
        EXPECT_TRUE(propertySheetState()->window == NULL);
        EXPECT_EQ(1u, messages.size());
        // Back to success, so that the push() in the next open() injects nothing for the fetch.
        server.getStatus = 1;
        Sheet s;
        EXPECT_TRUE(s.open());
        gtk_widget_destroy(parent);
    });
    // Cancel and Escape after changes send nothing and ask nothing.
    for (int how = 0; how < 2; how++)
        inLoop([&] {
            server.reset();
            messages.clear();
            Sheet s;
            ASSERT_TRUE(s.open());
            changeOne(s, 0);
            if (how == 0)
                s.click("btnCancel");
            else {
                pressKey(s.window, GDK_Escape);
                pump();
            }
            EXPECT_TRUE(propertySheetState()->window == NULL);
            EXPECT_EQ(0, server.count("save "));
            EXPECT_TRUE(messages.empty());
            EXPECT_EQ(2, s.notified);
        });
    // A second sheet while one is open: none.
    inLoop([] {
        server.reset();
        Sheet s;
        ASSERT_TRUE(s.open());
        // The two kinds of sheet share one global state, so an open Xdeskset sheet also keeps the
        // Xrunspec settings from opening.
        EXPECT_EQ(nullptr, RunXdeskset(NULL, "x", 0, 1, 1));
        EXPECT_EQ(nullptr, RunXrunspecSettings(NULL, "x", NULL, 0, 1, 0, NULL));
    });
}

TEST_F(Xdeskset, EveryWayOutClosesASheetWithAParent)
{
    // Opened from a window (the main window's mode 1, the manager's mode 4, the Xrunspec
    // editor's settings): Cancel, Escape and OK close the sheet and tell the parent.
    enum { CANCEL, ESCAPE, OK, CHANGE_OK };
    // told is what the parent hears and saves is how many sections the server accepted. OK alone
    // gives 2 like Cancel; only OK after a change saves and gives 1.
    struct {
        const char *sheet;
        int mode, way, told, saves;
    } rows[] = {
        {"Xdeskset", 1, CANCEL, 2, 0},    {"Xdeskset", 1, ESCAPE, 2, 0}, {"Xdeskset", 1, CHANGE_OK, 1, 1},
        {"Xdeskset", 4, CANCEL, 2, 0},    {"Xdeskset", 4, ESCAPE, 2, 0}, {"Xdeskset", 4, OK, 2, 0},
        {"Xdeskset", 4, CHANGE_OK, 1, 1}, {"Xrunspec", 4, CANCEL, 2, 0}, {"Xrunspec", 4, ESCAPE, 2, 0},
        {"Xrunspec", 4, OK, 2, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.sheet) + " mode " + std::to_string(r.mode) + " way " + std::to_string(r.way));
        inLoop([&] {
            server.reset();
            messages.clear();
            Sheet s;
            CfgFile *xrsFile = NULL;
            if (strcmp(r.sheet, "Xdeskset") == 0) {
                ASSERT_TRUE(s.open("team.cfg", 0, 1, r.mode));
            } else {
                xrsFile = CFG_newFile();
                CFG_setKey(CFG_getSection(xrsFile, "Xrunspec"), "Host", "h");
                // This sheet is opened by another function than Sheet::open() uses, so the members
                // are filled by hand. The destructor and the notice to the parent then work in the
                // same way.
                s.parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
                s.window = RunXrunspecSettings(s.parent, "tool.xrs", NULL, 0, 1, 0, xrsFile);
                ASSERT_TRUE(s.window);
                g_signal_connect(s.parent, "notify_dlg_destroyed", G_CALLBACK(Sheet::onNotify), &s);
                pump();
            }
            if (r.way == CHANGE_OK) {
                ASSERT_TRUE(changeOne(s, 0));
            }
            if (r.way == ESCAPE)
                pressKey(s.window, GDK_Escape);
            else
                s.click(r.way == CANCEL ? "btnCancel" : "btnOK");
            pump();
            EXPECT_TRUE(propertySheetState()->window == NULL);
            EXPECT_EQ(r.told, s.notified);
            EXPECT_EQ(r.saves, (int)server.saves().size());
            EXPECT_TRUE(messages.empty());
            // If an expectation above failed, the sheet may still be open. It is closed here,
            // before the settings file that was handed to it is freed.
            if (propertySheetState()->window)
                gtk_widget_destroy(propertySheetState()->window);
            // The file is still the test's own after the sheet has closed, so it is freed here.
            if (xrsFile)
                CFG_freeFile(xrsFile);
        });
    }
}

TEST_F(Xdeskset, FailedFetchOfALaterPageClosesOnlyThatSheet)
{
    // A sheet with a parent whose Protocol page cannot be fetched: the message, the sheet
    // closed with 2 and nothing saved; the program goes on and the next sheet opens.
    struct {
        int mode, status;
        const char *text;
    } rows[] = {
        {1, 128, "Connection to the server has been lost."},
        {1, 132, "You have entered an invalid file name."},
        {4, 128, "Connection to the server has been lost."},
        {4, 200, "An unrecognized error has occurred: 200."},
        {1, 0, "Connection to the server has been lost."},  // 0: the page's reply cut
        {4, 0, "Connection to the server has been lost."},
    };
    for (auto &r : rows) {
        SCOPED_TRACE("mode " + std::to_string(r.mode) + " status " + std::to_string(r.status));
        if (r.status == 0)
            login();  // a fresh link for the one the row cuts
        inLoop([&] {
            server.reset();
            messages.clear();
            server.sections["PROTOCOL"]["VendorStr"] = "ACME";
            if (r.status) {
                server.failOnceSection = "PROTOCOL";
                server.failOnceStatus = r.status;
            }
            Sheet s;
            ASSERT_TRUE(s.open("team.cfg", 0, 1, r.mode));
            // The exact text of the file before the failure, to compare afterwards. stored() alone
            // would not show a changed order or spacing.
            const std::string was = server.cm->file(",p,team.cfg");
            // Leaves an unsaved change on the first page, so that the sheet has something it could
            // wrongly save while it closes.
            changeOne(s, 0);
            // The cut is set after the sheet has opened. Set earlier, it would meet the first
            // page's reply, and no sheet would open.
            if (!r.status)
                server.cm->set("{\"cut\":{\"25,5\":6}}");
            s.show(3);
            EXPECT_TRUE(propertySheetState()->window == NULL);
            EXPECT_EQ(2, s.notified);
            EXPECT_EQ((std::vector<std::string>{r.text}), messages);
            EXPECT_EQ(0, server.count("save "));
            EXPECT_EQ("ACME", server.stored()["PROTOCOL"]["VendorStr"]);
            EXPECT_EQ(was, server.cm->file(",p,team.cfg"));
            // Cleared so that the push() in the second open() does not inject the failure again.
            server.failOnceSection.clear();
            if (!r.status)
                return;  // the link is gone
            Sheet next;
            EXPECT_TRUE(next.open());
        });
    }
}

// A page whose fetch fails while an automatic reconnection is due shows nothing and leaves
// the sheet open on that page, the first page at opening as a later one on a tab switch; the
// same failure with none due shows its text and closes the sheet.
TEST_F(Xdeskset, FailedFetchWhileReconnectingKeepsTheSheetQuiet)
{
    struct {
        const char *section;
        int slot;
        bool reconnecting;
    } rows[] = {
        {"INPUT", 0, true}, {"PROTOCOL", 3, true}, {"INPUT", 0, false}, {"PROTOCOL", 3, false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.section) + (r.reconnecting ? " reconnecting" : ""));
        inLoop([&] {
            server.reset();
            messages.clear();
            // The status is left at its default of 128, the lost connection, since that is the
            // failure that goes with a reconnection.
            server.failOnceSection = r.section;
            // Declared before the Sheet, so it is destroyed after it: the reconnection stays due
            // during the whole life of the sheet, its closing included.
            std::unique_ptr<editortest::Reconnecting> due(r.reconnecting ? new editortest::Reconnecting : nullptr);
            Sheet s;
            bool opened = s.open();
            if (r.slot > 0) {
                ASSERT_TRUE(opened);
                s.show(r.slot);
            }
            // 20 rounds of 10 ms, about 200 ms in all. The quiet case has to prove that nothing
            // happens, so the time for a late close must pass before the checks.
            for (int i = 0; i < 20; i++) {  // the idle close of a failed switch, if any
                pump();
                g_usleep(10000);
            }
            // The failed section has been asked for exactly once: the sheet does not repeat the
            // fetch by itself while it waits.
            EXPECT_EQ(1, server.exactly(std::string("get ") + r.section));
            if (r.reconnecting) {
                EXPECT_TRUE(opened);
                EXPECT_TRUE(messages.empty()) << testing::PrintToString(messages);
                ASSERT_TRUE(propertySheetState()->window != NULL);
                EXPECT_EQ(s.window, propertySheetState()->window);
                EXPECT_EQ(r.slot, s.current());
                EXPECT_EQ(s.page(r.slot), gtk_notebook_get_nth_page(GTK_NOTEBOOK(s.nb()),
                                                                    gtk_notebook_get_current_page(GTK_NOTEBOOK(s.nb()))));
                // No notice has reached the parent, because the sheet is still open.
                EXPECT_EQ(-1, s.notified);
                s.click("btnCancel");
                EXPECT_TRUE(propertySheetState()->window == NULL);
            } else {
                // A failing first page gives no sheet at all, while a later page can fail only
                // after the sheet has opened.
                EXPECT_EQ(r.slot > 0, opened);
                EXPECT_EQ((std::vector<std::string>{"Connection to the server has been lost."}), messages);
                EXPECT_TRUE(propertySheetState()->window == NULL);
                // With the first page failing, open() returned before the signal handler was
                // connected, so notified says something only for the later page.
                if (r.slot > 0) {
                    EXPECT_EQ(2, s.notified);
                }
            }
            EXPECT_EQ(0, server.count("save "));
        });
    }
}

// A press and a release of the first button at (x, y) of a widget's own coordinates, sent
// to the GDK window that takes its clicks, as the server sends a user's click.
void clickAt(GtkWidget *w, GdkWindow *target, int x, int y)
{
    // Event coordinates are relative to the window that receives them. x and y are first put into
    // the coordinates of the widget's GDK window, then the position of the target inside that
    // window is taken off.
    int tx = 0, ty = 0;
    if (target != w->window)
        gdk_window_get_position(target, &tx, &ty);
    // A widget without a window of its own draws in its parent's window, at its allocation. For a
    // button at (10, 4) whose event window is also at (10, 4), a click at x = 20 becomes 20 + 10 -
    // 10 = 20.
    if (GTK_WIDGET_NO_WINDOW(w)) {
        x += w->allocation.x;
        y += w->allocation.y;
    }
    // The handlers may destroy the widget and its window. The extra reference keeps the window
    // object valid for the check at the top of the loop and until the end.
    g_object_ref(target);
    // The pointer has to enter first, because a GtkButton counts a release as a click only when
    // the pointer is inside it.
    for (GdkEventType type : {GDK_ENTER_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        // If the press has already destroyed the window, the release has nowhere to go and is left
        // out.
        if (gdk_window_is_destroyed(target))
            break;
        GdkEvent *ev = gdk_event_new(type);
        ev->any.window = (GdkWindow *)g_object_ref(target);
        if (type == GDK_ENTER_NOTIFY) {
            ev->crossing.x = x - tx;
            ev->crossing.y = y - ty;
            gtk_main_do_event(ev);
            gdk_event_free(ev);
            continue;
        }
        ev->button.button = 1;
        ev->button.x = x - tx;
        ev->button.y = y - ty;
        ev->button.time = GDK_CURRENT_TIME;
        gtk_main_do_event(ev);
        gdk_event_free(ev);
    }
    g_object_unref(target);
}

// A page reached by a click on its tab or on the tabs' scroll arrow, whose fetch fails: the
// message, and the sheet closes once the notebook's handlers are done with it; the window
// under it goes on taking keys and clicks (under fatal criticals: no critical either).
TEST_F(Xdeskset, PageFetchFailingUnderAClickClosesTheSheetSafely)
{
    struct {
        const char *how;
        const char *section;  // the page the click reaches
    } rows[] = {{"tab", "PROTOCOL"}, {"arrow", "STARTUP"}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.how);
        inLoop([&] {
            server.reset();
            messages.clear();
            // Only the section of the page that the click reaches fails, so opening the sheet
            // works. The arrow leads from the first tab to the second page, whose section is
            // "STARTUP".
            server.failOnceSection = r.section;
            Sheet s;
            ASSERT_TRUE(s.open("team.cfg", 0, 1, 4));
            // The window under the sheet: a button that counts its clicks and keys.
            GtkWidget *button = gtk_button_new_with_label("under");
            gtk_container_add(GTK_CONTAINER(s.parent), button);
            gtk_widget_show_all(s.parent);
            // Shown and brought to the front, so that the tabs have their real positions before
            // these are read.
            gtk_window_present(GTK_WINDOW(s.window));
            pump();
            GtkWidget *nb = s.nb();
            GtkWidget *tab = gtk_notebook_get_tab_label(GTK_NOTEBOOK(nb), s.page(3));
            // Both allocations are relative to the same window. Taking the notebook's off the
            // tab's gives the notebook's own coordinates, which clickAt() expects.
            int y = tab->allocation.y - nb->allocation.y + tab->allocation.height / 2;
            if (std::string(r.how) == "tab")
                clickAt(nb, GTK_NOTEBOOK(nb)->event_window, tab->allocation.x - nb->allocation.x + tab->allocation.width / 2, y);
            else  // the arrow to the next tab, at the end of the tab row
                clickAt(nb, GTK_NOTEBOOK(nb)->event_window, nb->allocation.width - 8, y);
            pump();
            EXPECT_EQ((std::vector<std::string>{"Connection to the server has been lost."}), messages);
            EXPECT_TRUE(propertySheetState()->window == NULL);
            EXPECT_EQ(2, s.notified);
            // Static, so that a lambda without captures can reach it; only such a lambda can serve
            // as a C callback. It is set to 0 again for each row, because a static keeps its
            // value.
            static int clicks;
            clicks = 0;
            g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton *, gpointer) { clicks++; }), NULL);
            pressKey(s.parent, GDK_Tab);
            pump();
            EXPECT_TRUE(gtk_widget_is_focus(button));
            clickAt(button, GTK_BUTTON(button)->event_window, button->allocation.width / 2, button->allocation.height / 2);
            // Waits for up to 1000 rounds of 10 ms, 10 seconds, and ends with the first click. The
            // comparison after the loop then also fails if more than one was counted.
            for (int i = 0; i < 1000 && !clicks; i++)
                g_usleep(10000), pump();  // the click goes after a notebook's scroll timer
            EXPECT_EQ(1, clicks);
        });
    }
}

// A page's value refused when a click on the tabs' scroll arrow leaves it: its box once, shown
// after the notebook's press (whose scroll timer stops), and the page stays.
TEST_F(Xdeskset, PageCheckUnderAnArrowClickToldOnce)
{
    inLoop([&] {
        server.reset();
        messages.clear();
        Sheet s;
        ASSERT_TRUE(s.open());
        gtk_window_present(GTK_WINDOW(s.window));
        pump();
        s.show(0);
        // One below the lowest allowed value of 50, so leaving the page has to be refused.
        gtk_entry_set_text(GTK_ENTRY(s.w(0, "edtClick")), "49");
        pump();
        GtkWidget *nb = s.nb();
        GtkWidget *tab = gtk_notebook_get_tab_label(GTK_NOTEBOOK(nb), s.page(0));
        int y = tab->allocation.y - nb->allocation.y + tab->allocation.height / 2;
        clickAt(nb, GTK_NOTEBOOK(nb)->event_window, nb->allocation.width - 8, y);
        // The box comes from a later turn of the loop, so the test waits for the first text, for
        // up to 10 seconds. Comparing the whole list afterwards shows that it came only once.
        for (int i = 0; i < 1000 && messages.empty(); i++)
            g_usleep(10000), pump();  // the switch is asked after a notebook's scroll timer
        EXPECT_EQ((std::vector<std::string>{"The value must be an integer between 50 and 2000."}), messages);
        EXPECT_EQ(0, gtk_notebook_get_current_page(GTK_NOTEBOOK(nb)));
    });
}

TEST_F(Xdeskset, XdmKeyNeverTraced)
{
    // The key the Communication page hides is hidden in the request and reply traces too.
    server.sections["STARTUP"]["XdmDspKey"] = "stored-xdm-secret";
    // The trace mask is a global of the program. It is restored inside the body, and once more
    // after the loop in case a failed assertion left the body early.
    unsigned int saved = unPrintMask;
    std::string out;
    inLoop([&] {
        Sheet s;
        ASSERT_TRUE(s.open());
        unPrintMask = DEBUG_LXPM_SEND | DEBUG_LXPM_REPLY;
        // Tracing starts and standard error is captured just before the page is shown, so the
        // capture holds the reply with the stored key as well as the request with the typed one.
        harness::CaptureFd err(2);
        s.show(1);
        gtk_entry_set_text(GTK_ENTRY(s.w(1, "edtXDM")), "typed-xdm-secret");
        pump();
        s.click("btnApply");
        out = err.finish();
        unPrintMask = saved;
    });
    unPrintMask = saved;
    // The server must still receive the real text: the key is hidden in the trace, not in the
    // request. The space at the end of the prefix makes sure that the value stops there.
    EXPECT_EQ(1, server.count("save STARTUP XdmDspKey=typed-xdm-secret ")) << testing::PrintToString(server.log());
    // The key's name has to be in the output. Otherwise the next check would also pass if nothing
    // had been traced.
    EXPECT_NE(out.find("XdmDspKey"), std::string::npos) << out;
    // The part that both the stored and the typed secret contain, so a single search covers the
    // reply and the request.
    EXPECT_EQ(out.find("xdm-secret"), std::string::npos) << out;
}

TEST_F(Xdeskset, ChildSheetOpensCentredOnItsParent)
{
    inLoop([] {
        Sheet s;
        // open() is not used here, because it would create a parent without a size or a place and
        // not show it. The push() that it does has to be made by hand.
        server.push();
        s.parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(s.parent), 400, 300);
        gtk_window_move(GTK_WINDOW(s.parent), 330, 240);
        gtk_widget_show(s.parent);
        // The window is mapped only when the X server has answered. Up to 500 rounds of 2 ms are
        // allowed; the assertion after the loop tells a timeout from a wrong position.
        for (int i = 0; i < 500 && !GTK_WIDGET_MAPPED(s.parent); i++) {
            pump();
            g_usleep(2000);
        }
        ASSERT_TRUE(GTK_WIDGET_MAPPED(s.parent));
        s.window = RunXdeskset(s.parent, "team.cfg", 0, 1, 4);
        ASSERT_TRUE(s.window);
        for (int i = 0; i < 500 && !GTK_WIDGET_MAPPED(s.window); i++) {
            pump();
            g_usleep(2000);
        }
        ASSERT_TRUE(GTK_WIDGET_MAPPED(s.window));
        gint px, py, sx, sy;
        gdk_window_get_origin(s.parent->window, &px, &py);
        gdk_window_get_origin(s.window->window, &sx, &sy);
        // The centres in screen coordinates: origin plus half the size. The tolerance of 2 pixels
        // leaves room for the integer halving.
        int pcx = px + s.parent->allocation.width / 2, pcy = py + s.parent->allocation.height / 2;
        int scx = sx + s.window->allocation.width / 2, scy = sy + s.window->allocation.height / 2;
        EXPECT_NEAR(pcx, scx, 2) << px << "," << py << " " << sx << "," << sy;
        EXPECT_NEAR(pcy, scy, 2) << px << "," << py << " " << sx << "," << sy;
    });
}

// ---- the Edit... buttons and the share-list button ----

TEST_F(Xdeskset, EditButtonsOpenTheEditorOnTheChosenFile)
{
    // The text editor on the chosen file: a group's sheet opens it as the group's (editable
    // but global: nothing can be saved), so "saved" and "saved as" come from an own sheet.
    struct {
        int slot;
        const char *gate, *button, *menu;
    } rows[] = {{2, "rdbACL", "btnACL", "cmbACL"}, {5, NULL, "btnRGB", "cmbRGB"}, {1, NULL, "btnXDMCP", "cmbHostList"}};
    for (auto &r : rows) {
        // The answers are the ways out of the editor: 2 cancels, 4 saves, 5 saves under a new
        // name. The group's sheet is used with 2 only, since its editor has both save buttons off.
        for (int answer : {2, 4, 5}) {
            inLoop([&] {
                server.reset();
                messages.clear();
                bool group = answer == 2;
                server.files = {{group ? "grp" : "", "hosts.txt"}};
                // These values choose the access list and the host list, so that the menus and
                // buttons next to them can be used on their pages.
                server.sections["SECURITY"]["AccessCtr"] = "file";
                server.sections["STARTUP"]["Mode"] = "broadcast";
                server.sections["STARTUP"]["XdmHostFileEnable"] = "1";
                Sheet s;
                ASSERT_TRUE(s.open(group ? "team.cfg@grp" : "team.cfg", 0, 1));
                s.show(r.slot);
                int editors = 0;
                std::string title;
                bool saveOn = false, saveAsOn = false;
                // Set up before the click, as the text editor is modal: gtk_button_clicked()
                // returns only after this function has closed it. The results are copied into
                // locals, because the editor is gone by the time they are compared.
                onWindow("FileEditorDlg", [&](GtkWidget *e) {
                    editors++;
                    title = gtk_window_get_title(GTK_WINDOW(e));
                    saveOn = sensitive(e, "btnSave");
                    saveAsOn = sensitive(e, "btnSaveAs");
                    if (answer == 4)
                        clickIn(e, "btnSave");
                    else if (answer == 5) {
                        // The handler for the file-name dialog has to be waiting before "Save As"
                        // is pressed, because that dialog runs inside the click.
                        answerFileName("new.txt");
                        clickIn(e, "btnSaveAs");
                    } else
                        clickIn(e, "btnCancel");
                });
                gtk_button_clicked(GTK_BUTTON(s.w(r.slot, r.button)));
                pump();
                ASSERT_EQ(1, editors) << r.button;
                // The file, editable ("Editor"), global for a group's sheet (no save).
                EXPECT_EQ(group ? "Text File Editor - hosts.txt@grp" : "Text File Editor - hosts.txt", title);
                EXPECT_EQ(1, server.exactly(group ? "read grp,d,hosts.txt,," : "read alice,c,hosts.txt,,"))
                    << testing::PrintToString(server.log());
                EXPECT_EQ(!group, saveOn);
                EXPECT_EQ(!group, saveAsOn);
                if (answer == 5)
                    EXPECT_EQ("new.txt", shownLabel(s.w(r.slot, r.menu))) << r.button;
                else
                    EXPECT_EQ("hosts.txt", shownLabel(s.w(r.slot, r.menu))) << r.button;
                // Cancel writes nothing. Save and Save As write the file once.
                EXPECT_EQ(answer == 2 ? 0 : 1, server.count("write ")) << r.button << " " << answer;
                // Video's "changed" result marks its page changed; the others do not.
                bool changed = answer == 5 || (answer == 4 && r.slot == 5);
                // A new name changes the page's own value, so the page is marked after Save As on
                // every row. After a plain Save the name is the same, and only the Video page
                // counts as changed.
                EXPECT_EQ(changed, propertySheetState()->slots[r.slot].changed != 0) << r.button << " " << answer;
                // The mark on the page alone must not send anything: after Cancel no save has been
                // tried.
                s.click("btnCancel");
                EXPECT_EQ(0, server.count("save "));
            });
        }
    }
}

// The text editor reads and saves the chosen file by its identity: an own name or a group's
// name that holds "@" is that file, never the file the text after "@" would name.
TEST_F(Xdeskset, EditButtonNamesTheFileByItsIdentity)
{
    struct {
        const char *sheet, *group, *read, *write;
    } cases[] = {{"team.cfg", "", "read alice,c,h@x.txt,,", "write alice,c,h@x.txt,,"},
                 {"team.cfg@grp", "grp", "read grp,d,h@x.txt,,", NULL}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.sheet);
        inLoop([&] {
            server.reset();
            messages.clear();
            server.files = {{c.group, "h@x.txt"}};
            server.sections["SECURITY"]["AccessCtr"] = "file";
            Sheet s;
            ASSERT_TRUE(s.open(c.sheet, 0, 1));
            s.show(2);
            std::string title;
            // The editor is modal, so its handler waits before the click. The own file is saved
            // and the group's is only closed.
            onWindow("FileEditorDlg", [&](GtkWidget *e) {
                title = gtk_window_get_title(GTK_WINDOW(e));
                clickIn(e, c.write ? "btnSave" : "btnCancel");
            });
            gtk_button_clicked(GTK_BUTTON(s.w(2, "btnACL")));
            pump();
            EXPECT_EQ(std::string("Text File Editor - h@x.txt") + (*c.group ? "@grp" : ""), title);
            EXPECT_EQ(1, server.exactly(c.read)) << testing::PrintToString(server.log());
            if (c.write) {
                EXPECT_EQ(1, server.exactly(c.write)) << testing::PrintToString(server.log());
            }
            EXPECT_TRUE(messages.empty()) << testing::PrintToString(messages);
            s.click("btnCancel");
        });
    }
}

TEST_F(Xdeskset, ShareListButton)
{
    inLoop([] {
        server.shareFiles = {{"", "friends.cfg"}};
        server.sections["TWEB"]["EnableSharing"] = "1";
        Sheet s;
        ASSERT_TRUE(s.open());
        s.show(10);
        // Unlike the text editor, this editor does not block: the click returns with its window
        // open, so the test can look for it directly and press its buttons from here.
        gtk_button_clicked(GTK_BUTTON(s.w(10, "btnSharing")));
        pump();
        // The editor on the chosen file, in the edit mode.
        GtkWidget *editor = findWindow("ShareListDlg");
        ASSERT_TRUE(editor);
        EXPECT_STREQ("Share List Editor - friends.cfg", gtk_window_get_title(GTK_WINDOW(editor)));
        EXPECT_EQ(1, server.exactly("read alice,c,friends.cfg,,")) << testing::PrintToString(server.log());
        EXPECT_EQ(editor, propertySheetState()->shareListEditor);
        // Saved under a new name: the menu is filled again and shows it.
        answerFileName("more.cfg");
        clickIn(editor, "btnSaveAs");
        pump();
        EXPECT_FALSE(findWindow("ShareListDlg"));
        // The content is the row that push() gave to the share file, carried through the editor
        // unchanged and stored as an own file under the new name.
        EXPECT_EQ("alice\tp\n", server.cm->file(",c,more.cfg"));
        EXPECT_EQ("more.cfg", shownLabel(s.w(10, "cmbSharing")));
        // The sheet must forget the editor when it closes, or it would keep a pointer to a
        // destroyed window.
        EXPECT_EQ(nullptr, propertySheetState()->shareListEditor);
    });
}

// ---- the sheet without a parent (the stand-alone editor) ----

// Runs the parentless sheet as the stand-alone editor does; act runs once the sheet is shown
// with no message box left (polled every 20 ms, for at most 30 s) and must close it. 1 when
// act ran.
bool runParentless(std::function<void(GtkWidget *)> act)
{
    // May live on the stack, because RunXdeskset() without a parent returns only when the sheet
    // has closed, and the timers that use it are gone before this function ends.
    struct Ctx {
        std::function<void(GtkWidget *)> act;
        int ticks = 0;
        bool ran = false;
    } c{act};
    guint answer = g_timeout_add(30, answerBoxes, NULL);
    guint poll = g_timeout_add(20,
                               [](gpointer p) -> gboolean {
                                   Ctx *c = (Ctx *)p;
                                   GtkWidget *w = propertySheetState()->window;
                                   // An error box for the first page comes before the sheet can be
                                   // used, so act waits until answerBoxes() has dealt with it.
                                   bool ready = w && GTK_WIDGET_VISIBLE(w) && !messageShown();
                                   if (!ready && ++c->ticks < 1500)
                                       return TRUE;
                                   if (ready) {
                                       // Set before act runs, so that the caller learns that act
                                       // was reached even if a check inside it fails.
                                       c->ran = true;
                                       c->act(w);
                                   } else if (w)
                                       gtk_widget_destroy(w);
                                   return FALSE;
                               },
                               &c);
    EXPECT_EQ(nullptr, RunXdeskset(NULL, "team.cfg", 0, 1, 1));
    // The poll timer has removed itself when act ran or its time was up. Only when the call
    // returned without either is its id still valid and must be removed here.
    if (!c.ran && c.ticks < 1500)
        g_source_remove(poll);
    g_source_remove(answer);
    return c.ran;
}

// The share list is named by its identity: an own file whose name holds "@" is read and
// saved as that own file, never as the group's file the text after "@" would name; a group
// sheet's list is the group's file.
TEST_F(Xdeskset, ShareListFileNamedByItsIdentity)
{
    struct {
        const char *sheet;
        int global;
        std::vector<std::pair<std::string, std::string>> files;
        const char *title, *read, *write;  // write: none in the viewer
    } rows[] = {
        {"team.cfg", 0, {{"", "a@team.cfg"}, {"team.cfg", "a"}}, "Share List Editor - a@team.cfg",
         "read alice,c,a@team.cfg,,", "write alice,c,a@team.cfg,,"},
        {"team.cfg@grp", 1, {{"grp", "friends.cfg"}}, "Share List Viewer - friends.cfg@grp", "read grp,d,friends.cfg,,",
         nullptr},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.sheet);
        inLoop([&] {
            server.reset();
            server.shareFiles = r.files;
            server.sections["TWEB"]["EnableSharing"] = "1";
            Sheet s;
            ASSERT_TRUE(s.open(r.sheet, r.global));
            s.show(10);
            gtk_button_clicked(GTK_BUTTON(s.w(10, "btnSharing")));
            pump();
            GtkWidget *editor = findWindow("ShareListDlg");
            ASSERT_TRUE(editor);
            EXPECT_STREQ(r.title, gtk_window_get_title(GTK_WINDOW(editor)));
            EXPECT_EQ(1, server.exactly(r.read)) << testing::PrintToString(server.log());
            // The own list is saved, which also closes the editor. The viewer of the group's list
            // is left by Cancel, as nothing is to be written there.
            if (r.write) {
                clickIn(editor, "btnSave");
                pump();
                EXPECT_EQ(1, server.exactly(r.write)) << testing::PrintToString(server.log());
                // The file that a name split at "@" would give must not have been written.
                EXPECT_EQ(0, server.count("write team.cfg,d,"));
            } else
                clickIn(editor, "btnCancel");
            pump();
            EXPECT_FALSE(findWindow("ShareListDlg"));
        });
    }
}

// Ctrl+Page Down and Ctrl+Page Up as the keyboard sends them (with their key codes).
void pressPaging(GtkWidget *window, guint keyval)
{
    // Allocated by the keymap and freed at the end. The first entry's code and group are put into
    // the event, since GTK looks up key bindings by the hardware key and not by the key value
    // alone.
    GdkKeymapKey *keys = NULL;
    gint n = 0;
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_default(), keyval, &keys, &n) && n > 0);
    GdkEvent *ev = gdk_event_new(GDK_KEY_PRESS);
    ev->key.window = (GdkWindow *)g_object_ref(window->window);
    ev->key.keyval = keyval;
    ev->key.state = GDK_CONTROL_MASK;
    ev->key.hardware_keycode = (guint16)keys[0].keycode;
    ev->key.group = (guint8)keys[0].group;
    gtk_main_do_event(ev);
    gdk_event_free(ev);
    g_free(keys);
    pump();
}

// In the viewer every control is insensitive but a few buttons: leaving the page whose button
// held the focus keeps the keys paging, through every page and back.
TEST_F(Xdeskset, ViewerPagesWithTheKeysThroughEveryPage)
{
    inLoop([] {
        Sheet s;
        ASSERT_TRUE(s.open("team.cfg", 1));
        // The focus matters in this test, so the window is brought to the front before the first
        // key.
        gtk_window_present(GTK_WINDOW(s.window));
        pump();
        GtkNotebook *nb = GTK_NOTEBOOK(s.nb());
        // The highest page number. The way down starts at 1, as page 0 is already shown, and the
        // way back ends at 0. Each step is asserted, so the test stops at the page where the keys
        // are lost.
        int last = gtk_notebook_get_n_pages(nb) - 1;
        for (int i = 1; i <= last; i++) {
            pressPaging(s.window, GDK_Page_Down);
            ASSERT_EQ(i, gtk_notebook_get_current_page(nb)) << "Ctrl+Page Down from page " << i - 1;
        }
        for (int i = last - 1; i >= 0; i--) {
            pressPaging(s.window, GDK_Page_Up);
            ASSERT_EQ(i, gtk_notebook_get_current_page(nb)) << "Ctrl+Page Up from page " << i + 1;
        }
    });
}

// Help on every page, by the Help button and by F1, opens that page's topic: the browser is
// started with the page the help map names for it. The pages are walked with Ctrl+Page Down.
TEST_F(Xdeskset, HelpOfEveryPageByButtonAndF1)
{
    // The help pages are looked for in an installation of the test's own. When none can be had,
    // the test ends here without checking anything.
    if (!editortest::ownInstallation())
        return;
    inLoop([&] {
        Sheet s;
        ASSERT_TRUE(s.open());
        // Each pair joins a page's widget name to the help topic expected for it. All thirteen
        // pages are listed.
        editortest::expectHelpOfEveryPage(
            s.window, {{"alnInput", "Config_Input"},         {"alnComm", "Config_Communication"},
                       {"alnSecurity", "Config_Security"},   {"alnProtocol", "Config_Protocol"},
                       {"alnScreen", "Config_Screen"},       {"alnVideo", "Config_Video"},
                       {"alnPerf", "Config_Performance"},    {"alnFont", "Config_Font"},
                       {"alnDebug", "Config_Troubleshooting"}, {"alnSysadmin", "Config_Sys_Admin"},
                       {"alnOther", "Config_Specific"},      {"alnPrint", "Config_Printing"},
                       {"alnOpenGL", "Config_OpenGL"}});
        EXPECT_TRUE(propertySheetState()->window != NULL);
    });
    // Checked after the loop, so that a box that came up late, while the sheet was being closed,
    // is seen too.
    EXPECT_TRUE(messages.empty()) << testing::PrintToString(messages);
}

TEST_F(Xdeskset, ParentlessSheet)
{
    // Another status on the first page: its message, then the sheet shown with that page
    // unfilled and closed to edits; nothing it holds can reach the server, and the page is
    // fetched again when it is shown again.
    enum { CANCEL, TYPE_OK, TYPE_APPLY, REVISIT };
    // act is what the user does with the unfilled sheet: leave it, type and press OK, type and
    // press Apply and then OK, or visit the page a second time.
    struct {
        int status, act;
        const char *text;
    } rows[] = {
        {130, CANCEL, "The file does not exist on the server."},
        {131, TYPE_OK, "You do not have permissions required to perform this operation."},
        {200, TYPE_OK, "An unrecognized error has occurred: 200."},
        {200, TYPE_APPLY, "An unrecognized error has occurred: 200."},
        {130, REVISIT, "The file does not exist on the server."},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.status);
        login();
        messages.clear();
        server.getStatus = r.status;
        server.sections["INPUT"]["MidBtnInt"] = "300";
        server.sections["INPUT"]["KeyboardFile"] = "us.kbf";
        server.sections["INPUT"]["MouseWheelHandling"] = "1";
        // RunXdeskset() is called without Sheet::open() here, so the scenario has to be pushed by
        // hand.
        server.push();
        // Start values that the checks below would refuse, so that a row whose act did not run
        // cannot pass by accident.
        std::string shown = "?", refetched = "?";
        bool editable = true, editableAgain = false;
        EXPECT_TRUE(runParentless([&](GtkWidget *w) {
            GtkWidget *page = propertySheetState()->pages[0];
            GtkWidget *click = bindWidget(page, "edtClick");
            shown = entryText(click);
            editable = GTK_WIDGET_SENSITIVE(page);
            if (r.act == TYPE_OK || r.act == TYPE_APPLY) {
                // GTK lets code set the text of an insensitive entry. 150 lies within the allowed
                // 50 to 2000, so if nothing is saved, it is not because the value was refused.
                gtk_entry_set_text(GTK_ENTRY(click), "150");
                pump();
                if (r.act == TYPE_APPLY) {
                    gtk_button_clicked(GTK_BUTTON(lookup_widget(w, "btnApply")));
                    pump();
                }
                gtk_button_clicked(GTK_BUTTON(lookup_widget(w, "btnOK")));
            } else {
                if (r.act == REVISIT) {
                    GtkNotebook *nb = GTK_NOTEBOOK(lookup_widget(w, "ntbSettings"));
                    // Leaving the page and coming back asks for the section again. The status was
                    // injected for one request only, so the second fetch succeeds and fills the
                    // page.
                    gtk_notebook_set_current_page(nb, 1);
                    pump();
                    gtk_notebook_set_current_page(nb, 0);
                    pump();
                    refetched = entryText(click);
                    editableAgain = GTK_WIDGET_SENSITIVE(page);
                }
                gtk_button_clicked(GTK_BUTTON(lookup_widget(w, "btnCancel")));
            }
        }));
        EXPECT_TRUE(propertySheetState()->window == NULL);
        EXPECT_EQ((std::vector<std::string>{r.text}), messages);
        EXPECT_EQ("", shown) << "unfilled";
        EXPECT_FALSE(editable);
        EXPECT_EQ(0, server.count("save ")) << testing::PrintToString(server.log());
        // The stored values must survive. An unfilled page taken as the user's input would have
        // written empty texts and switched toggles off.
        EXPECT_EQ("us.kbf", server.stored()["INPUT"]["KeyboardFile"]);
        EXPECT_EQ("1", server.stored()["INPUT"]["MouseWheelHandling"]);
        if (r.act == REVISIT) {
            // Once at opening and once on the second visit.
            EXPECT_EQ(2, server.exactly("get INPUT"));
            EXPECT_EQ("300", refetched);
            EXPECT_TRUE(editableAgain);
        }
    }
}

// Ends every process this one started (its X server and connection server) and reaps them:
// asked to end first, so that the X server removes its display's lock and socket; killed after
// 5 s. A child killed but not reaped would outlive this process as a zombie of whoever adopts it.
void killChildren()
{
    std::vector<pid_t> children;
    GDir *proc = g_dir_open("/proc", 0, NULL);
    for (const char *n; proc && (n = g_dir_read_name(proc));) {
        // text starts as NULL, so freeing it is fine when the file cannot be read, as with entries
        // of /proc that are no processes or with a process that has just ended.
        gchar *path = g_strdup_printf("/proc/%s/stat", n), *text = NULL;
        if (g_file_get_contents(path, &text, NULL, NULL)) {
            // The command name stands in parentheses and may itself hold spaces or ")". Reading
            // starts after the last ")", where the state letter, which is skipped, and the
            // parent's process id follow.
            const char *close = strrchr(text, ')');
            int ppid = 0;
            if (close && sscanf(close + 1, " %*c %d", &ppid) == 1 && ppid == getpid())
                children.push_back(atoi(n));
        }
        g_free(text);
        g_free(path);
    }
    if (proc)
        g_dir_close(proc);
    // All children are asked first and waited for afterwards, so they can end at the same time.
    for (pid_t c : children)
        kill(c, SIGTERM);
    // One deadline for all of them together: 5 seconds in total, not for each child.
    gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    for (pid_t c : children) {
        // waitpid() gives 0 while the child runs. When the child has ended it is reaped here, and
        // an error, such as no such child, ends the loop as well.
        while (waitpid(c, NULL, WNOHANG) == 0) {
            if (g_get_monotonic_time() >= deadline) {
                // SIGKILL cannot be ignored, so the wait without a time limit that follows will
                // come to an end.
                kill(c, SIGKILL);
                waitpid(c, NULL, 0);
                break;
            }
            usleep(5000);
        }
    }
}

TEST_F(Xdeskset, ParentlessFirstPageLostOrBadNameExits1)
{
    // The child is a fresh run of this test with an X server and a connection server of its
    // own (a forked child would share the parent's X connection); they end with it, so that
    // nothing it started keeps its end of the status pipe open.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int status : {128, 132}) {
        login();
        server.getStatus = status;
        server.push();
        // The block runs in the child. RunXdeskset() itself has to end that process with code 1.
        // If it returns instead, exit(0) gives another code, and if it hangs, the alarm ends the
        // child by a signal; both fail the check. killChildren() is registered with atexit(), so
        // it also runs when the program calls exit() from inside.
        EXPECT_EXIT(
            {
                alarm(120);
                atexit(killChildren);
                g_timeout_add(30, answerBoxes, NULL);
                RunXdeskset(NULL, "bad.cfg", 0, 1, 1);
                exit(0);
            },
            ::testing::ExitedWithCode(1), "")
            << status;
    }
}

// ---- the Font page and the font database editor ----

// The rows as "1S tcp/fs:7100" (enabled flag, Directory or Server, text).
std::vector<std::string> fontRows(GtkWidget *editor)
{
    std::vector<std::string> out;
    GtkTreeModel *m = gtk_tree_view_get_model(GTK_TREE_VIEW(named(editor, "lstFont")));
    GtkTreeIter it;
    for (gboolean more = gtk_tree_model_get_iter_first(m, &it); more; more = gtk_tree_model_iter_next(m, &it)) {
        gboolean on = FALSE;
        gint server = 0;
        gchar *text = NULL;
        // Column 0 is the enabled flag, column 2 the entry's stored text and column 3 tells a
        // server from a directory. The text is a copy that has to be freed.
        gtk_tree_model_get(m, &it, 0, &on, 2, &text, 3, &server, -1);
        out.push_back(std::string(on ? "1" : "0") + (server ? "S " : "D ") + text);
        g_free(text);
    }
    return out;
}
void fontCursor(GtkWidget *editor, int row)
{
    GtkTreePath *path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_view_set_cursor(GTK_TREE_VIEW(named(editor, "lstFont")), path, NULL, FALSE);
    gtk_tree_path_free(path);
}
int fontCursorRow(GtkWidget *editor)
{
    GtkTreePath *path = NULL;
    gtk_tree_view_get_cursor(GTK_TREE_VIEW(named(editor, "lstFont")), &path, NULL);
    // The row number of the cursor, or -1 when no row has it, in which case the path is NULL.
    int r = path ? gtk_tree_path_get_indices(path)[0] : -1;
    if (path)
        gtk_tree_path_free(path);
    return r;
}
// Emits the key signal on the widget directly and returns whether a handler took it, which
// gtk_main_do_event(), used by pressKey(), does not tell. The event lives on the stack and is not
// freed, so it needs no reference to its window.
gboolean sendKey(GtkWidget *widget, guint keyval, guint state = 0)
{
    GdkEventKey ev = {};
    ev.type = GDK_KEY_PRESS;
    ev.window = widget->window;
    ev.keyval = keyval;
    ev.state = state;
    ev.time = GDK_CURRENT_TIME;
    GdkKeymapKey *keys = NULL;
    gint n = 0;
    if (gdk_keymap_get_entries_for_keyval(NULL, keyval, &keys, &n) && n > 0)
        ev.hardware_keycode = (guint16)keys[0].keycode;  // accelerators are looked up by key code
    g_free(keys);
    gboolean handled = FALSE;
    g_signal_emit_by_name(widget, "key-press-event", &ev, &handled);
    return handled;
}
// A first-button press in the "Enable" cell of the row.
gboolean clickEnable(GtkWidget *editor, int row, guint button = 1)
{
    // The cell's area is given in the coordinates of the tree view's bin window, so that window is
    // also the one named in the event. A view under test must have its columns in the usual order,
    // with "Enable" as column 0.
    GtkTreeView *view = GTK_TREE_VIEW(named(editor, "lstFont"));
    GtkTreePath *path = gtk_tree_path_new_from_indices(row, -1);
    GdkRectangle cell;
    gtk_tree_view_get_cell_area(view, path, gtk_tree_view_get_column(view, 0), &cell);
    gtk_tree_path_free(path);
    GdkEventButton ev = {};
    ev.type = GDK_BUTTON_PRESS;
    ev.window = gtk_tree_view_get_bin_window(view);
    ev.button = button;
    ev.x = cell.x + 4;
    ev.y = cell.y + cell.height / 2;
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, "button-press-event", &ev, &handled);
    return handled;
}

// The default systemFonts of Server in the same order, for the expected rows and keys.
const std::string kMisc = "/usr/share/fonts/X11/misc", kType1 = "/usr/share/fonts/X11/Type1",
                  kDejavu = "/usr/share/fonts/truetype/dejavu";

// Opens the sheet on the Font page and clicks its button; act runs on the editor.
void withFontEditor(Sheet &s, std::function<void(GtkWidget *)> act, int canEdit = 1)
{
    // The button lives on slot 7. The editor is modal, so act is registered before the click and
    // has to close the editor; otherwise the click would not return.
    ASSERT_TRUE(s.open("team.cfg", 0, canEdit));
    s.show(7);
    onWindow("FontEditorDlg", act);
    gtk_button_clicked(GTK_BUTTON(s.w(7, "btnFont")));
    pump();
}

TEST_F(Xdeskset, FontListFillingAndKeysAfterOK)
{
    typedef std::map<std::string, std::string> Keys;
    struct {
        const char *what;
        // "Count" with "Path1", "Path2" and so on names the enabled entries, "DCount" with
        // "DPath1" and so on the disabled ones. System fonts that the file does not name are added
        // as disabled rows.
        Keys stored;
        std::vector<std::string> rows;
        std::function<void(GtkWidget *)> edit;
        // Only keys whose value differs from the stored one are expected. In the first case
        // "Count" stays 2 and both paths are the same, so only "DCount" and the two disabled paths
        // are sent. In the second, "Path2" is missing: reading stops after one entry, "Count" goes
        // from 5 to 1, and the font under "Path3" comes back as a disabled one.
        Keys sent;
    } cases[] = {
        {"directory, server, the rest disabled",
         {{"Count", "2"}, {"Path1", kMisc}, {"Path2", "tcp/fs:7100"}, {"DCount", "0"}},
         {"1D " + kMisc, "1S tcp/fs:7100", "0D " + kType1, "0D " + kDejavu},
         nullptr,
         {{"DCount", "2"}, {"DPath1", kType1}, {"DPath2", kDejavu}}},
        {"a count beyond the keys stops at the first missing one",
         {{"Count", "5"}, {"Path1", kDejavu}, {"Path3", kMisc}},
         {"1D " + kDejavu, "0D " + kMisc, "0D " + kType1},
         nullptr,
         {{"Count", "1"}, {"DCount", "2"}, {"DPath1", kMisc}, {"DPath2", kType1}}},
        {"an unknown entry is dropped; keys above the totals are not sent",
         {{"Count", "2"}, {"Path1", "/gone/fonts"}, {"Path2", "tcp/fs:7100"}, {"DCount", "1"}, {"DPath1", "bad:entry"}},
         {"1S tcp/fs:7100", "0D " + kMisc, "0D " + kType1, "0D " + kDejavu},
         nullptr,
         {{"Count", "1"}, {"Path1", "tcp/fs:7100"}, {"DCount", "3"}, {"DPath1", kMisc}, {"DPath2", kType1},
          {"DPath3", kDejavu}}},
        {"an entry named twice moves to the later place",
         {{"Count", "2"}, {"Path1", kType1}, {"Path2", kMisc}, {"DCount", "1"}, {"DPath1", kType1}},
         {"1D " + kMisc, "0D " + kDejavu, "0D " + kType1},
         nullptr,
         {{"Count", "1"}, {"Path1", kMisc}, {"DCount", "2"}, {"DPath1", kDejavu}, {"DPath2", kType1}}},
        {"the largest count", {{"Count", "2147483647"}, {"Path1", kMisc}}, {"1D " + kMisc, "0D " + kType1, "0D " + kDejavu},
         nullptr, {{"Count", "1"}, {"DCount", "2"}, {"DPath1", kType1}, {"DPath2", kDejavu}}},
        {"a negative count", {{"Count", "-4"}, {"Path1", kMisc}}, {"0D " + kMisc, "0D " + kType1, "0D " + kDejavu},
         nullptr, {{"Count", "0"}, {"DCount", "3"}, {"DPath1", kMisc}, {"DPath2", kType1}, {"DPath3", kDejavu}}},
        {"disabling the only enabled entry by Space",
         {{"Count", "1"}, {"Path1", kMisc}, {"DCount", "2"}, {"DPath1", kType1}, {"DPath2", kDejavu}},
         {"1D " + kMisc, "0D " + kType1, "0D " + kDejavu},
         [](GtkWidget *e) {
             // Space acts on the row under the cursor, so the cursor is placed first.
             fontCursor(e, 0);
             EXPECT_TRUE(sendKey(named(e, "lstFont"), GDK_space));
         },
         {{"Count", "0"}, {"DCount", "3"}, {"DPath1", kMisc}, {"DPath2", kType1}, {"DPath3", kDejavu}}},
        {"enabling by a click in Enable, moving by the buttons",
         {{"Count", "0"}},
         {"0D " + kMisc, "0D " + kType1, "0D " + kDejavu},
         [](GtkWidget *e) {
             // The third row is enabled where it stands. Two steps up and one down leave the rows
             // as misc, dejavu, Type1 with only dejavu enabled, which gives "Path1" for it and
             // "DPath1" and "DPath2" for the other two.
             EXPECT_TRUE(clickEnable(e, 2));
             fontCursor(e, 2);
             EXPECT_FALSE(sensitive(e, "btnDown"));
             EXPECT_FALSE(sensitive(e, "btnChange"));  // directories cannot be changed
             clickIn(e, "btnUp");
             clickIn(e, "btnUp");
             EXPECT_EQ(0, fontCursorRow(e));
             EXPECT_FALSE(sensitive(e, "btnUp"));
             clickIn(e, "btnDown");
             EXPECT_EQ(1, fontCursorRow(e));
         },
         {{"Count", "1"}, {"Path1", kDejavu}, {"DCount", "2"}, {"DPath1", kMisc}, {"DPath2", kType1}}},
    };
    for (auto &c : cases) {
        inLoop([&] {
            server.reset();
            messages.clear();
            server.sections["FONT"] = c.stored;
            Sheet s;
            withFontEditor(s, [&](GtkWidget *e) {
                EXPECT_EQ(c.rows, fontRows(e)) << c.what;
                EXPECT_EQ(0, fontCursorRow(e));
                EXPECT_STREQ("Font Database Editor", gtk_window_get_title(GTK_WINDOW(e)));
                if (c.edit)
                    c.edit(e);
                clickIn(e, "btnOK");
            });
            // The database's section is fetched when the button is clicked and not with the Font
            // page, and only once.
            EXPECT_EQ(1, server.exactly("get FONT")) << c.what;
            EXPECT_EQ(1, server.count("fonts"));
            // OK in the editor saves the section by itself, without Apply on the sheet.
            ASSERT_EQ(1, server.count("save FONT")) << c.what;
            EXPECT_EQ(c.sent, server.saves().back()) << c.what;
            EXPECT_TRUE(messages.empty()) << c.what;
            // The sheet's own Apply never saves the section again.
            EXPECT_FALSE(propertySheetState()->slots[13].changed);
            s.click("btnCancel");
            // The prefix also covers "FONT_DEFAULTS", so this shows as well that the page's own
            // section has not been saved.
            EXPECT_EQ(1, server.count("save FONT"));
        });
    }
}

TEST_F(Xdeskset, FontPageKeysGoWithApply)
{
    inLoop([] {
        Sheet s;
        ASSERT_TRUE(s.open());
        s.show(7);
        EXPECT_EQ("_Edit...", std::string(gtk_label_get_label(GTK_LABEL(
                                  g_object_get_data(G_OBJECT(s.w(7, "btnFont")), "button-label")))));
        gtk_entry_set_text(GTK_ENTRY(s.w(7, "edtText")), "9x15");
        pump();
        s.click("btnApply");
        EXPECT_EQ("FONT_DEFAULTS", server.saveSections().back());
        EXPECT_EQ("9x15", server.saves().back()["DefaultTextFont"]);
        // Editing the Font page's fields alone does not fetch the database section. The exact
        // match is needed because "get FONT_DEFAULTS" has been sent.
        EXPECT_EQ(0, server.exactly("get FONT"));
    });
}

TEST_F(Xdeskset, FontViewerCancelAndRefetch)
{
    // The viewer: nothing can change, its OK sends nothing.
    inLoop([] {
        server.sections["FONT"] = {{"Count", "1"}, {"Path1", "tcp/fs:7100"}};
        Sheet s;
        withFontEditor(
            s,
            [](GtkWidget *e) {
                EXPECT_STREQ("Font Database Viewer", gtk_window_get_title(GTK_WINDOW(e)));
                static const char *const off[] = {"btnAdd", "btnChange", "btnDelete", "btnUp", "btnDown", "itmChange"};
                for (const char *n : off)
                    EXPECT_FALSE(sensitive(e, n)) << n;
                // Both ways of switching a row are tried, the click and the Space key; the row
                // must still be enabled afterwards.
                clickEnable(e, 0);
                sendKey(named(e, "lstFont"), GDK_space);
                EXPECT_EQ("1S tcp/fs:7100", fontRows(e)[0]);
                clickIn(e, "btnOK");
            },
            0);
        EXPECT_EQ("_View...", std::string(gtk_label_get_label(GTK_LABEL(
                                  g_object_get_data(G_OBJECT(s.w(7, "btnFont")), "button-label")))));
        EXPECT_EQ(0, server.count("save "));
    });
    // Cancel and Escape after changes: nothing sent; the next click reuses the section.
    inLoop([] {
        server.reset();
        server.sections["FONT"] = {{"Count", "1"}, {"Path1", kMisc}};
        Sheet s;
        // The editor works on the section that the sheet keeps. After Cancel the second opening
        // below shows the stored state again, so the edit has not gone into that copy.
        withFontEditor(s, [](GtkWidget *e) {
            clickEnable(e, 0);
            clickIn(e, "btnCancel");
        });
        onWindow("FontEditorDlg", [](GtkWidget *e) {
            EXPECT_EQ("1D " + kMisc, fontRows(e)[0]);  // the edit did not stay
            clickEnable(e, 1);
            sendKey(e, GDK_Escape);
        });
        gtk_button_clicked(GTK_BUTTON(s.w(7, "btnFont")));
        pump();
        EXPECT_EQ(0, server.count("save "));
        // The section is fetched for the first click and used again for the second, whereas the
        // list of system fonts is asked for each time the editor opens.
        EXPECT_EQ(1, server.exactly("get FONT"));
        EXPECT_EQ(2, server.count("fonts"));
    });
}

TEST_F(Xdeskset, FontFetchFailuresOpenNoEditor)
{
    // "FONT" cannot be fetched (refused, or its reply cut): the message, no editor, no save;
    // the next click fetches again.
    struct {
        int status;  // 0: the reply cut
        const char *text;
    } rows[] = {
        {0, "Connection to the server has been lost."},
        {200, "An unrecognized error has occurred: 200."},
        {128, "Connection to the server has been lost."},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.status);
        if (!r.status) {
            // The cut ends the connection itself, so this row cannot go on to a second click. It
            // has a loop of its own and is followed by a new login for the rows after it.
            inLoop([&] {
                server.sections["FONT"] = {{"Count", "1"}, {"Path1", "tcp/fs:7100"}};
                Sheet s;
                ASSERT_TRUE(s.open());
                s.show(7);
                const std::string was = server.cm->file(",p,team.cfg");
                // Set after the Font page is shown, so that the cut meets the reply for the
                // database and not that of the page.
                server.cm->set("{\"cut\":{\"25,5\":6}}");
                gtk_button_clicked(GTK_BUTTON(s.w(7, "btnFont")));
                pump();
                EXPECT_EQ((std::vector<std::string>{r.text}), messages);
                EXPECT_FALSE(findWindow("FontEditorDlg"));
                EXPECT_EQ(0, server.count("save "));
                EXPECT_EQ(was, server.cm->file(",p,team.cfg"));
                if (propertySheetState()->window)
                    gtk_widget_destroy(propertySheetState()->window);
            });
            login();
            messages.clear();
            continue;
        }
        inLoop([&] {
            server.reset();
            messages.clear();
            server.sections["FONT"] = {{"Count", "1"}, {"Path1", "tcp/fs:7100"}};
            // The page's own section, "FONT_DEFAULTS", is not affected, so the sheet and the page
            // open normally.
            server.failOnceSection = "FONT";
            server.failOnceStatus = r.status;
            Sheet s;
            ASSERT_TRUE(s.open());
            s.show(7);
            gtk_button_clicked(GTK_BUTTON(s.w(7, "btnFont")));
            pump();
            EXPECT_EQ((std::vector<std::string>{r.text}), messages);
            // The section is asked for first. When that fails, the system fonts are not requested.
            EXPECT_EQ(0, server.count("fonts"));
            // No file is kept in the slot after the failure. That is why the next click fetches
            // again instead of opening an editor on an empty list.
            EXPECT_EQ(nullptr, propertySheetState()->slots[13].file);
            std::vector<std::string> rows;
            onWindow("FontEditorDlg", [&](GtkWidget *e) {
                rows = fontRows(e);
                clickIn(e, "btnOK");
            });
            gtk_button_clicked(GTK_BUTTON(s.w(7, "btnFont")));
            pump();
            EXPECT_EQ(2, server.exactly("get FONT"));
            ASSERT_FALSE(rows.empty());
            EXPECT_EQ("1S tcp/fs:7100", rows[0]);
            // The system fonts were not in the file, so OK has disabled entries to add and does
            // save. The server entry is the same as the stored one and is left out.
            ASSERT_EQ(1, server.count("save FONT"));
            EXPECT_EQ(0u, server.saves().back().count("Path1"));  // the stored server is kept
        });
    }
    // The system fonts cannot be fetched: the message, no editor, nothing saved.
    for (auto &r : rows) {
        // A cut of the fonts reply is not among the cases here, only the statuses.
        if (!r.status)
            continue;
        SCOPED_TRACE(r.status);
        inLoop([&] {
            server.reset();
            messages.clear();
            server.fontsStatus = r.status;
            Sheet s;
            ASSERT_TRUE(s.open());
            s.show(7);
            const std::string was = server.cm->file(",p,team.cfg");
            gtk_button_clicked(GTK_BUTTON(s.w(7, "btnFont")));
            pump();
            EXPECT_EQ((std::vector<std::string>{r.text}), messages);
            EXPECT_EQ(0, server.count("save "));
            EXPECT_EQ(was, server.cm->file(",p,team.cfg"));
            EXPECT_FALSE(findWindow("FontEditorDlg"));
            if (propertySheetState()->window)
                gtk_widget_destroy(propertySheetState()->window);
        });
    }
}

// The font server dialog: what the entries give, or the warning.
TEST_F(Xdeskset, FontServerDialogTable)
{
    // Used by three rows: a port below the range, one above it and one that is no number.
    const char *kPortRange = "The value must be an integer between 1 and 65535.";
    struct {
        const char *host, *port, *result;  // result: the entry, or the warning
    } rows[] = {
        {" host ", "7100", "tcp/host:7100"},
        {"", "7100", "You must specify a host."},
        {"...", "7100", "A host name must not consist only of dots."},
        {"a b", "7100", "Invalid host name."},
        // Host names are ASCII in every locale ("\xc3\xaa" is two letters in a Latin-1 one).
        {"cr\xc3\xaa" "pe.example", "7100", "Invalid host name."},
        {"b\xc3\xbcro", "7100", "Invalid host name."},
        {"[::1]", "7100", "tcp/[::1]:7100"},
        {"h", "0", kPortRange},
        {"h", "65536", kPortRange},
        {"h", "70a", kPortRange},
        {"h", "1", "tcp/h:1"},
        {"h", "65535", "tcp/h:65535"},
    };
    for (auto &r : rows) {
        inLoop([&] {
            messages.clear();
            onWindow("FontServerDlg", [&](GtkWidget *d) {
                gtk_entry_set_text(GTK_ENTRY(named(d, "edtHost")), r.host);
                gtk_entry_set_text(GTK_ENTRY(named(d, "edtPort")), r.port);
                EXPECT_FALSE(sensitive(d, "cmbTransport"));
                clickIn(d, "btnOK");
            });
            // A result that begins with "tcp/" is an entry; any other text is the warning that is
            // expected in its place.
            bool warned = strncmp(r.result, "tcp/", 4) != 0;
            // After a warning the font server dialog stays open, so a second handler has to cancel
            // it. It waits until a text has been recorded and the box is gone; without that
            // condition it could press Cancel before the first handler's OK had been judged.
            if (warned)
                onWindow("FontServerDlg", [](GtkWidget *d) { clickIn(d, "btnCancel"); },
                         [] { return !messages.empty() && !messageShown(); });
            char *text = NULL;
            // Blocks until the dialog closes. It gives 1 with the new entry in text, or 2 when the
            // user cancels, and then text is left as it was.
            int answer = RunFontServer(NULL, &text);
            if (warned) {
                EXPECT_EQ(2, answer) << r.host << " " << r.port;
                EXPECT_EQ(nullptr, text);
                EXPECT_EQ((std::vector<std::string>{r.result}), messages) << r.host << " " << r.port;
            } else {
                EXPECT_EQ(1, answer);
                EXPECT_STREQ(r.result, text);
                EXPECT_TRUE(messages.empty());
            }
            free(text);
        });
    }
    // Pre-filling splits at the port separator; a second dialog answers 0; Escape cancels.
    inLoop([] {
        onWindow("FontServerDlg", [](GtkWidget *d) {
            EXPECT_EQ("[::1]", entryText(named(d, "edtHost")));
            EXPECT_EQ("7100", entryText(named(d, "edtPort")));
            char *other = NULL;
            // Called from inside the open dialog: only one can exist, so the call returns 0 at
            // once and does not block.
            EXPECT_EQ(0, RunFontServer(NULL, &other));
            sendKey(d, GDK_Escape);
        });
        // Passed in as allocated memory, as the argument goes both ways: the old entry fills the
        // fields, and the test frees whatever it holds at the end. The last colon separates the
        // port, so the host is "[::1]" although it contains colons itself.
        char *text = strdup("tcp/[::1]:7100");
        EXPECT_EQ(2, RunFontServer(NULL, &text));
        EXPECT_STREQ("tcp/[::1]:7100", text);
        free(text);
    });
}

TEST_F(Xdeskset, FontServerRowsAddChangeDelete)
{
    inLoop([] {
        server.sections["FONT"] = {{"Count", "2"}, {"Path1", kMisc}, {"Path2", "tcp/fs:7100"}};
        Sheet s;
        // Prepares the answer for the next font server dialog. A NULL leaves that field as the
        // dialog filled it, so NULL for both confirms the entry unchanged.
        auto serverDialog = [](const char *host, const char *port) {
            // Captured by value, because the lambda runs after this helper has returned.
            onWindow("FontServerDlg", [=](GtkWidget *d) {
                if (host)
                    gtk_entry_set_text(GTK_ENTRY(named(d, "edtHost")), host);
                if (port)
                    gtk_entry_set_text(GTK_ENTRY(named(d, "edtPort")), port);
                clickIn(d, "btnOK");
            });
        };
        withFontEditor(s, [&](GtkWidget *e) {
            fontCursor(e, 1);
            EXPECT_TRUE(sensitive(e, "btnChange"));
            EXPECT_TRUE(sensitive(e, "btnDelete"));
            // Change to its own text, then Add of a present entry: the two warnings.
            serverDialog(NULL, NULL);
            // The entry is confirmed with its own text, which counts as a name that is already in
            // the list, so the row stays as it is.
            clickIn(e, "btnChange");
            serverDialog("fs", "7100");
            clickIn(e, "btnAdd");
            EXPECT_EQ((std::vector<std::string>{"A font server with the name that you've chosen is already in the "
                                                "list.\nDuplicates are not allowed.",
                                                "The font server you are trying to add is already in the list.\n"
                                                "Duplicates are not allowed."}),
                      messages);
            messages.clear();
            serverDialog(" new ", "7000");
            clickIn(e, "btnAdd");
            // The list had four rows: two from the file and two system fonts not named there. The
            // new server goes to the end, enabled, as row 4. The blanks around " new " are
            // dropped.
            EXPECT_EQ(4, fontCursorRow(e));
            EXPECT_EQ("1S tcp/new:7000", fontRows(e)[4]);
            // Change keeps the place and the flag.
            fontCursor(e, 1);
            // Disables the row before it is changed. The flag then differs from that of a newly
            // added server, and "0S" below shows that the change kept it.
            clickEnable(e, 1);
            serverDialog("other", "7100");
            clickIn(e, "btnChange");
            EXPECT_EQ("0S tcp/other:7100", fontRows(e)[1]);
            EXPECT_EQ(1, fontCursorRow(e));
            // Delete: No keeps the row, Yes removes it.
            questionButton = "btnSecond";
            // Pressed while questionButton names the second button, so the question is answered
            // with No and all five rows remain.
            clickIn(e, "btnDelete");
            EXPECT_EQ(5u, fontRows(e).size());
            questionButton = "btnFirst";
            clickIn(e, "btnDelete");
            EXPECT_EQ(4u, fontRows(e).size());
            EXPECT_EQ("Are you sure you want to delete this font server?", messages.back());
            // The row that followed the deleted one has moved up, so the cursor keeps its number.
            EXPECT_EQ(1, fontCursorRow(e));
            // The Delete key on the last row (a server): the cursor moves to the new last row.
            fontCursor(e, 3);
            // The key asks the same question as the button, and answerBoxes() confirms it with the
            // first button.
            sendKey(e, GDK_Delete);
            EXPECT_EQ(3u, fontRows(e).size());
            EXPECT_EQ(2, fontCursorRow(e));
            clickIn(e, "btnOK");
        });
        ASSERT_EQ(1, server.count("save FONT"));
        // Both servers are gone, so "Count" goes from 2 to 1. "Path1" has not changed and is not
        // sent, and nothing is sent for "Path2", which the new count no longer covers.
        EXPECT_EQ((std::map<std::string, std::string>{
                      {"Count", "1"}, {"DCount", "2"}, {"DPath1", kType1}, {"DPath2", kDejavu}}),
                  server.saves().back());
    });
}

TEST_F(Xdeskset, FontHostileEntriesShownPlain)
{
    inLoop([] {
        std::string longDir = "/" + std::string(4000, 'x');
        // Markup with control characters, invalid UTF-8, a very long path and an ordinary one. The
        // server gives them as system fonts, so all of them come up as disabled rows.
        server.systemFonts = {"/a<b>\tc\x01", "/bad\xff\xfe", longDir, "/plain"};
        Sheet s;
        withFontEditor(s, [&](GtkWidget *e) {
            std::vector<std::string> rows = fontRows(e);
            ASSERT_EQ(4u, rows.size());  // never merged
            // The model holds the raw bytes. Only what the cell draws is made presentable, and
            // that is read separately below.
            EXPECT_EQ(std::string("0D /bad\xff\xfe"), rows[1]);
            GtkTreeView *view = GTK_TREE_VIEW(named(e, "lstFont"));
            GtkTreeViewColumn *col = gtk_tree_view_get_column(view, 1);
            GList *cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(col));
            GtkTreeModel *m = gtk_tree_view_get_model(view);
            GtkTreeIter it;
            std::vector<std::string> shown;
            for (gboolean more = gtk_tree_model_get_iter_first(m, &it); more; more = gtk_tree_model_iter_next(m, &it)) {
                // Runs the column's data function for this row, as drawing would, and the renderer
                // then holds the text that the user sees. This makes every row readable, whether
                // it is on the screen or not.
                gtk_tree_view_column_cell_set_cell_data(col, m, &it, FALSE, FALSE);
                gchar *t = NULL;
                g_object_get(cells->data, "text", &t, NULL);
                shown.push_back(t);
                g_free(t);
            }
            g_list_free(cells);
            // The angle brackets stay as they are, and the tab and the control character each
            // become a blank.
            EXPECT_EQ("/a<b> c ", shown[0]);
            EXPECT_TRUE(g_utf8_validate(shown[1].c_str(), -1, NULL));
            EXPECT_LE(shown[2].size(), 1024u);
            clickIn(e, "btnOK");
        });
        ASSERT_EQ(1, server.count("save FONT"));
        EXPECT_EQ(std::string("/bad\xff\xfe"), server.saves().back()["DPath2"]);  // written back byte for byte
    });
}

}  // namespace
