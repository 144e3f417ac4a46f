// Every window that shows a peer's text or number, opened on each hostile value of the fault
// suites (tests/harness/hostile.h) under the program's own loops and openbox: each window
// fits the screen, no toolkit critical is met (they are fatal here), and shown dates and
// counts are the values read unsigned.
#include "dialogs/gui.h"
#include "dialogs/sessionlists.h"
#include "dialogs/spoolfiles.h"
#include "dialogs/xdmcp.h"
#include "editors/editors.h"
#include "editors/filemgr.h"
#include "editors/fontdb.h"
#include "editors/propsheet.h"
#include "editors/xrunspec.h"
#include "dix/enginemsg.h"
#include "editors/sharelist.h"
#include "engine/testprocs.h"
#include "foundation/pwdcipher.h"
#include "harness/connserver.h"
#include "harness/hostile.h"
#include "harness/tmphome.h"
#include "session/certstore.h"
#include "session/config.h"
#include "session/connection.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/messages.h"
#include "session/settings.h"
#include "session/utils.h"
#include "src/lxpmxclientprotocol.h"
#include "src/protocol_elements.h"
#include "src/query.h"
#include "tests/gui/guienv.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"
#include "utils/testhook.h"

#include <gtest/gtest.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

void quiet(const char *, ...) {}

guienv::Options guiOptions()
{
    guienv::Options o = guienv::size(1280, 1024);
    o.home = true;
    o.hook = false;  // the windows are read in-process
    o.setUp = [] {
        testprocs::install();
        guiInstall();
        editorsInstall();
        GUIregisterNotifySignal();
        ASSERT_TRUE(CONFIGinit("/usr/bin/tvmxc"));
        SETTINGSread();
        PWD_SetKey(PWD_AES, "0123456789abcdefghijkl");
        int loaded = 0;
        LXPMInit("libssl.so.3", "libcrypto.so.3", &loaded, quiet, quiet, SSLCheckCertificate, 1);
        ASSERT_EQ(loaded, 1);
    };
    return o;
}
const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(guiOptions()));

// What the windows of one opening showed: each window's title, the fit check's findings and
// every label, entry, text view and list cell (numbers as decimal texts).
struct Shown {
    std::vector<std::string> windows;
    std::string offScreen;
    std::vector<std::string> texts;
    std::string summary() const
    {
        std::string out;
        for (const std::string &t : texts)
            out += t.substr(0, 60) + "|";
        return out;
    }
    bool has(const std::string &t) const
    {
        for (const std::string &s : texts)
            if (s == t)
                return true;
        return false;
    }
};

void keepTexts(GtkWidget *w, gpointer data)
{
    Shown *s = (Shown *)data;
    if (GTK_IS_LABEL(w)) {
        s->texts.push_back(gtk_label_get_text(GTK_LABEL(w)));
    } else if (GTK_IS_ENTRY(w)) {
        s->texts.push_back(gtk_entry_get_text(GTK_ENTRY(w)));
    } else if (GTK_IS_TEXT_VIEW(w)) {
        GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
        GtkTextIter a, z;
        gtk_text_buffer_get_bounds(b, &a, &z);
        gchar *t = gtk_text_buffer_get_text(b, &a, &z, TRUE);
        s->texts.push_back(t);
        g_free(t);
    } else if (GTK_IS_TREE_VIEW(w)) {
        GtkTreeModel *m = gtk_tree_view_get_model(GTK_TREE_VIEW(w));
        GtkTreeIter it;
        for (gboolean ok = m && gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it))
            for (int c = 0; c < gtk_tree_model_get_n_columns(m); c++) {
                GType t = gtk_tree_model_get_column_type(m, c);
                if (t != G_TYPE_STRING && t != G_TYPE_UINT && t != G_TYPE_INT)
                    continue;
                GValue v = G_VALUE_INIT, text = G_VALUE_INIT;
                gtk_tree_model_get_value(m, &it, c, &v);
                g_value_init(&text, G_TYPE_STRING);
                g_value_transform(&v, &text);
                s->texts.push_back(g_value_get_string(&text) ? g_value_get_string(&text) : "");
                g_value_unset(&text);
                g_value_unset(&v);
            }
    }
    if (GTK_IS_CONTAINER(w))
        gtk_container_forall(GTK_CONTAINER(w), keepTexts, data);
}

// Closes every window shown while it lives as the window manager would, once its frame has
// stayed put for three measures of the fit check, keeping what it showed.
struct Closer {
    Shown shown;
    std::vector<std::string> names;  // the windows the row opens, by the names they carry
    std::vector<std::string> namesSeen;
    // Acts on a window whose frame stays put before it is closed; true once it may go.
    std::function<bool(GtkWidget *)> ready;
    struct Seen {
        GdkRectangle frame;
        int still = 0, sinceClose = -1;
    };
    std::map<GtkWidget *, Seen> seen;
    guint id;
    Closer() { id = g_timeout_add(50, tick, this); }
    ~Closer() { g_source_remove(id); }
    static gboolean tick(gpointer self)
    {
        Closer *c = (Closer *)self;
        GList *tops = gtk_window_list_toplevels();
        for (GList *t = tops; t; t = t->next)
            g_object_ref(t->data);
        for (GList *t = tops; t; t = t->next) {
            GtkWidget *top = GTK_WIDGET(t->data);
            if (GTK_WINDOW(top)->type != GTK_WINDOW_TOPLEVEL || !GTK_WIDGET_MAPPED(top) || !top->window)
                continue;
            Seen &s = c->seen[top];
            if (s.sinceClose >= 0) {
                // closed but still shown: one that takes no close from the manager goes
                if (++s.sinceClose > 40)
                    gtk_widget_destroy(top);
                continue;
            }
            GdkRectangle r;
            gdk_window_get_frame_extents(top->window, &r);
            s.still = r.x == s.frame.x && r.y == s.frame.y && r.width == s.frame.width && r.height == s.frame.height
                          ? s.still + 1
                          : 0;
            s.frame = r;
            gchar *found = GUItestFitCheck();
            if (found)
                c->shown.offScreen += found;
            g_free(found);
            if (s.still < 3 || (c->ready && !c->ready(top)))
                continue;
            const char *title = gtk_window_get_title(GTK_WINDOW(top));
            c->shown.windows.push_back(title ? title : "");
            for (const std::string &n : c->names)
                if (g_object_get_data(G_OBJECT(top), n.c_str()) == top)
                    c->namesSeen.push_back(n);
            keepTexts(top, &c->shown);
            s.sinceClose = 0;
            GdkEvent *e = gdk_event_new(GDK_DELETE);
            e->any.window = GDK_WINDOW(g_object_ref(top->window));
            gtk_main_do_event(e);
            gdk_event_free(e);
        }
        for (GList *t = tops; t; t = t->next)
            g_object_unref(t->data);
        g_list_free(tops);
        return TRUE;
    }
};

bool anyShown()
{
    bool any = false;
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t; t = t->next)
        any = any || (GTK_WINDOW(t->data)->type == GTK_WINDOW_TOPLEVEL && GTK_WIDGET_MAPPED(t->data));
    g_list_free(tops);
    return any;
}

// Runs open (which may run a loop of its own) until every window it showed is closed.
Shown show(const std::function<void()> &open, const std::function<bool(GtkWidget *)> &ready,
           const std::vector<std::string> &names)
{
    guienv::flush(50);
    Closer c;
    c.ready = ready;
    c.names = names;
    open();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((c.shown.windows.empty() || anyShown()) && std::chrono::steady_clock::now() < end) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(5000);
    }
    guienv::flush(50);
    for (const std::string &n : names)
        EXPECT_NE(std::find(c.namesSeen.begin(), c.namesSeen.end(), n), c.namesSeen.end()) << n << " not shown";
    return c.shown;
}

// The toolkit's warnings (text that is not UTF-8 reaching a layout, among others), counted
// from the program's start.
int warnings;
std::string lastWarning;
GLogWriterOutput countWarning(GLogLevelFlags level, const GLogField *fields, gsize n, gpointer data)
{
    if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) {
        warnings++;
        lastWarning.clear();
        for (gsize i = 0; i < n; i++)
            if (!strcmp(fields[i].key, "GLIB_DOMAIN") || !strcmp(fields[i].key, "MESSAGE"))
                lastWarning += std::string((const char *)fields[i].value) + " ";
    }
    return g_log_writer_default(level, fields, n, data);
}
const bool counting = (g_log_set_writer_func(countWarning, NULL, NULL), true);

// ---- the peers' values ----

std::string asctimeOf(uint32_t seconds)
{
    time_t t = (time_t)seconds;
    struct tm tm;
    char buf[64] = "";
    if (localtime_r(&t, &tm))
        asctime_r(&tm, buf);
    buf[strcspn(buf, "\n")] = 0;
    return buf;
}

// A self-signed certificate whose names (CN, O, OU, of subject and issuer) are the bytes as
// given, unchecked.
VxwCert *makeCert(const std::string &text)
{
    static EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME *n = X509_get_subject_name(x);
    for (int nid : {NID_commonName, NID_organizationName, NID_organizationalUnitName})
        X509_NAME_add_entry_by_NID(n, nid, V_ASN1_UTF8STRING, (const unsigned char *)text.data(), (int)text.size(),
                                   -1, 0);
    X509_set_issuer_name(x, n);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    return reinterpret_cast<VxwCert *>(x);
}

// The connection manager logged in to a simulated connection server (the session lists,
// the managers, the share lists) and connected to a proxy manager (the files dialog).
struct LoggedIn {
    harness::TempDir tmp;
    harness::ConnServer cm{tmp, "{}"};
    harness::ConnServer pm{tmp, "{}", harness::ConnServer::kProxyManager, "[13,9,0,0]", "127.0.0.1", "pm"};
    LoggedIn()
    {
        EXPECT_EQ(harness::login_to(cm), 1) << cm.peer().error();
        EXPECT_EQ(harness::connect_pm(pm), 1) << pm.peer().error();
    }
    ~LoggedIn()
    {
        CONNmngrResetForTest();
        EXPECT_EQ(cm.peer().finish(), 1) << cm.peer().error();
        EXPECT_EQ(pm.peer().finish(), 1) << pm.peer().error();
    }
};
LoggedIn *server;

// The text as each of a list element's n fields carries it: the element's string stays
// within the protocol's bound.
std::string field(const std::string &text, int n)
{
    return harness::json_text(text.substr(0, (LXPM_MAX_STRING - 256) / n));
}

std::string session(const std::string &text, uint32_t number, const char *state)
{
    const std::string t = field(text, 4);
    return "{\"display\":3,\"xdsk\":" + t + ",\"node\":" + t + ",\"from\":" + t + ",\"state\":\"" + state +
           "\",\"time\":" + std::to_string(number) + ",\"description\":" + t + "}";
}

// A files dialog's list: one file of each kind the dialog tells apart, named by the text.
std::string serverFiles(const hostile::Value &v)
{
    std::string j = "{";
    for (const char *kind : {"p", "l"})
        j += std::string(j.size() > 1 ? "," : "") + field(std::string(kind) + v.text, 2) + ":{\"kind\":\"" + kind +
             "\",\"size\":" + std::to_string(v.number) + ",\"time\":" + std::to_string(v.number) + "}";
    return j + "}";
}

// A files dialog's row: the date and the size, both the value read unsigned.
std::vector<std::string> dateAndSize(const hostile::Value &v)
{
    return {asctimeOf(v.number), std::to_string(v.number)};
}

// An own user file of the type letter, with these bytes.
std::string userFile(const std::string &name, const std::string &bytes, char type)
{
    return "{\"files\":{" + field(std::string(",") + type + "," + name, 1) + ":" + field(bytes, 1) + "}}";
}

// Opens each file menu of the connection window in turn, as a press on it does (a refresh of
// its list, then its pop-up), and closes it once its pop-up has stayed put for three measures.
struct MenuWalk {
    size_t at = 0;
    int still = -1;  // -1: the next menu's press not sent yet
    int waited = 0;  // measures since the press
    GdkRectangle last = {0, 0, 0, 0};
} menuWalk;

bool openEachFileMenu(GtkWidget *top)
{
    static const char *const kMenus[] = {"cmbXdeskset", "cmbXrunspec"};
    if (!g_object_get_data(G_OBJECT(top), kMenus[0]))
        return true;  // another window
    size_t &at = menuWalk.at;
    int &still = menuWalk.still;
    GdkRectangle &last = menuWalk.last;
    if (at == sizeof kMenus / sizeof *kMenus)
        return true;
    GtkWidget *option = (GtkWidget *)g_object_get_data(G_OBJECT(top), kMenus[at]);
    GtkWidget *menu = gtk_option_menu_get_menu(GTK_OPTION_MENU(option));
    if (still < 0) {
        if (at == 0)
            gtk_entry_set_text(GTK_ENTRY(g_object_get_data(G_OBJECT(top), "edtPassword")), "pw1");
        menuWalk.waited = 0;
        GdkEvent *ev = gdk_event_new(GDK_KEY_PRESS);
        ev->key.window = GDK_WINDOW(g_object_ref(option->window));
        ev->key.send_event = TRUE;
        ev->key.time = GDK_CURRENT_TIME;
        ev->key.keyval = GDK_space;
        ev->key.string = g_strdup(" ");
        ev->key.length = 1;
        gtk_widget_event(option, ev);
        gdk_event_free(ev);
        still = 0;
        return false;
    }
    if (!menu || !GTK_WIDGET_MAPPED(menu)) {
        // a pop-up that never shows fails the row, which goes on
        if (++menuWalk.waited < 600)
            return false;
        ADD_FAILURE() << kMenus[at] << ": no pop-up";
        at++;
        still = -1;
        return false;
    }
    GdkRectangle r;
    gdk_window_get_frame_extents(gtk_widget_get_toplevel(menu)->window, &r);
    still = r.x == last.x && r.y == last.y && r.width == last.width && r.height == last.height ? still + 1 : 1;
    last = r;
    if (still < 4)
        return false;
    gtk_menu_popdown(GTK_MENU(menu));
    at++;
    still = -1;
    return false;
}

// A launched session, for the share list of the session: a proxy manager and a session
// proxy of its own; the engine is not started (the proxy's connection is let go).
int startNoEngine(LXPMConnection *proxy, const char *, const char *)
{
    if (proxy)
        LXPMFree(proxy);
    return 1;
}
struct Launched {
    harness::TempDir tmp;
    harness::LxpmPeer proxy{tmp, "proxy",
                            harness::step_handshake_plain(0) +
                                ",{\"op\":\"read_preface\",\"length\":2},{\"op\":\"expect_close\",\"timeout\":60}",
                            "127.0.0.1", 0, "conn-server", true};
    std::unique_ptr<harness::ConnServer> pm;
    std::string key;  // the session's node and display, as the access lists are keyed
    Launched()
    {
        pm.reset(new harness::ConnServer(tmp,
                                         "{\"proxy\":{\"port\":" + std::to_string(proxy.port()) +
                                             ",\"key\":\"PK\",\"display\":6007,\"told\":\"" + proxy.told() + "\"}}",
                                         harness::ConnServer::kProxyManager, "[13,9,0,0]", "127.0.0.1", "pm"));
        server->cm.set("{\"files\":{\",p,desk.cfg\":\"[XDESKSET]\\n\"},\"pm\":\"" + pm->address() + "\"}");
        LAUNCHERsetEngineStart(startNoEngine);
        EXPECT_EQ(1, LAUNCHERlaunchProxy(NULL, "desk.cfg", "alice", NULL, 0, "run.xr", "", NULL, 0, 1))
            << UTILSgetLastErrorMsg();
        char *node = NULL;
        int display = 0;
        EXPECT_EQ(1, LAUNCHERgetProxyNodeAndDisplay(&node, &display));
        key = std::string(node && *node ? node : "127.0.0.1") + ":" + std::to_string(display);
        free(node);
    }
    ~Launched()
    {
        // The connection manager lets go of the proxy manager first: the servers log in
        // again for what follows.
        LAUNCHERsetEngineStart(nullptr);
        CONNmngrResetForTest();
        LAUNCHERresetForTest();
        EXPECT_EQ(pm->peer().finish(), 1) << pm->peer().error();
        pm.reset();
    }
};
std::unique_ptr<Launched> launched;

// The share list of the session (live when an entry is the owner's), a user named by the
// text, joined in the live one.
void runSessionShareList(const hostile::Value &v, bool live)
{
    if (!launched)
        launched.reset(new Launched);
    const std::string k = harness::json_text(launched->key), t = field(v.text, 2);
    server->cm.set("{\"acls\":{" + k + ":[[" + t + ",\"p\"],[\"bob\",\"v\"]" + (live ? ",[\"carol\",\"o\"]" : "") +
                   "]},\"joined\":{" + k + ":[" + (live ? "[41," + t + "]" : "") + "]}}");
    GtkWidget *parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    char *name = strdup("");
    GtkWidget *editor = RunShareListEditor(parent, &name, 0, SHARELIST_SESSION);
    free(name);
    if (editor)
        g_signal_connect_swapped(editor, "destroy", G_CALLBACK(gtk_widget_destroy), parent);
    else
        gtk_widget_destroy(parent);
}

// A file manager (0 Xdeskset, 1 Xrunspec) listing an own file named by the text.
void runManager(const hostile::Value &v, int xr)
{
    server->cm.set(xr ? userFile(v.text + ".xr", "[Xrunspec]\n", 's') : userFile(v.text + ".cfg", "[XDESKSET]\n", 'p'));
    char *name = NULL, *group = NULL;
    int global = 0;
    if (xr)
        MGRrunXrunspecManager(NULL, &name, &global, &group, 1, 0);
    else
        MGRrunXdesksetManager(NULL, &name, &global, &group, 1);
    free(name);
    free(group);
}

// A sheet's pages, each shown in turn for three measures of the fit check; true once the
// last page has had its turn. The Xdeskset sheet fetches each page's section on its first
// showing.
struct PageWalk {
    GtkWidget *sheet = nullptr;
    int page = 0, ticks = 0;
} pageWalk;

bool walkPages(GtkWidget *top)
{
    if (top != propertySheetState()->window)
        return true;  // another window
    PageWalk &p = pageWalk;
    if (p.sheet != top)
        p = PageWalk{top, 0, 0};
    GtkNotebook *nb = GTK_NOTEBOOK(lookup_widget(top, "ntbSettings"));
    if (++p.ticks < 3)
        return false;
    if (p.page + 1 >= gtk_notebook_get_n_pages(nb))
        return true;
    gtk_notebook_set_current_page(nb, ++p.page);
    if (gtk_notebook_get_current_page(nb) != p.page) {
        ADD_FAILURE() << "the sheet stays on page " << gtk_notebook_get_current_page(nb) << ", not " << p.page;
        return true;
    }
    p.ticks = 0;
    return false;
}

// The Xrunspec editor opens its settings sheet, whose pages are walked, before it goes.
int settingsOpened;
bool openSettingsThenWalk(GtkWidget *top)
{
    if (top == propertySheetState()->window)
        return walkPages(top);
    if (top != xrunspecEditorWindow())
        return true;
    if (!settingsOpened) {
        settingsOpened = 1;
        gtk_button_clicked(GTK_BUTTON(lookup_widget(top, "btnSettings")));
        if (!propertySheetState()->window)
            ADD_FAILURE() << "no settings sheet";
        return false;
    }
    return propertySheetState()->window == NULL;
}

// The user-file store of the sheets and the editors: the file they open, with every key the
// pages bind holding nothing, and a file of each kind named by the text for their file menus.
std::string editorFiles(const hostile::Value &v, const std::string &xrunspec)
{
    std::string j = "{\"files\":{\",p,team.cfg\":\"[INPUT]\\n\",\",s,app.xr\":" + harness::json_text(xrunspec);
    for (const char *kind : {"p", "s", "c", "l"})
        j += "," + field(std::string(",") + kind + "," + v.text, 6) + ":\"\"";
    return j + "},\"system_fonts\":[" + field(v.text, 2) + "]}";
}

// An unmapped window that goes with the one opened for it.
GtkWidget *hiddenParent()
{
    return gtk_window_new(GTK_WINDOW_TOPLEVEL);
}
void goesWith(GtkWidget *opened, GtkWidget *parent)
{
    if (opened)
        g_signal_connect_swapped(opened, "destroy", G_CALLBACK(gtk_widget_destroy), parent);
    else
        gtk_widget_destroy(parent);
}

// A startup prompt of the method asking host, user and command with the text.
EngineSignal *startupPrompt(const std::string &text)
{
    const std::string t = text.substr(0, 4095);
    EngineSignal *s = (EngineSignal *)calloc(1, sizeof *s + 4 * (t.size() + 2));
    s->type = SIG_STARTUP_PROMPT;
    s->word[0] = 3;
    char *at = (char *)s->payload;
    for (int i : {0, 1, 3}) {
        s->word[1 + i] = (uintptr_t)at;
        *at = 2;
        memcpy(at + 1, t.data(), t.size());
        at += t.size() + 2;
    }
    return s;
}

// ---- the windows ----

struct Window {
    const char *name;
    const char *title;  // how the window's title starts
    std::function<void(const hostile::Value &)> open;
    // The texts the window must show for the value (its dates and counts).
    std::function<std::vector<std::string>(const hostile::Value &)> shows;
    // Acts on each of its windows before the close (NULL: nothing); true once it may go.
    std::function<bool(GtkWidget *)> ready;
    // The windows it opens, by the names they carry (or the functions that build them):
    // scripts/check-windows finds every window of the program here.
    const char *names = "";
};

const std::vector<Window> &windows()
{
    static const std::vector<Window> w = {
        {"message box", "Tolvar Vimora Client",
         [](const hostile::Value &v) {
             GuiMessageBox(NULL, 0, v.text.c_str(), GUI_MSG_INFO, "_OK", NULL, NULL);
         },
         nullptr, nullptr, "MessageDlg"},
        {"connection server's error", "Tolvar Vimora Client",
         [](const hostile::Value &v) {
             UTILSsetLastErrorMsg(v.text.c_str());
             ShowLastError(NULL, 1);
             UTILSsetLastErrorMsg("");
         },
         nullptr, nullptr, "MessageDlg"},
        {"authentication prompt", "Tolvar Connection Server Authentication",
         [](const hostile::Value &v) {
             char *answer = NULL;
             RunAuthPromptDlg(NULL, v.text.c_str(), 0, &answer);
             free(answer);
         },
         nullptr, nullptr, "AuthPromptDlg"},
        {"certificate accept dialog", "Tolvar Vimora Client",
         [](const hostile::Value &v) {
             VxwCert *c = makeCert(v.text);
             RunCertificateAcceptDlg(c, v.text.c_str());
             X509_free(reinterpret_cast<X509 *>(c));
         },
         nullptr, nullptr, "CertificateAcceptDlg"},
        {"certificate viewer", "Certificate Viewer: ",
         [](const hostile::Value &v) {
             VxwCert *c = makeCert(v.text);
             RunCertificateViewDlg(NULL, c, v.text.c_str());
             X509_free(reinterpret_cast<X509 *>(c));
         },
         nullptr, nullptr, "CertificateViewDlg"},
        {"suspended sessions", "Tolvar Connection Server - Suspended Sessions",
         [](const hostile::Value &v) {
             server->cm.set("{\"sessions\":[" + session(v.text, v.number, "S") + "]}");
             char *s = NULL, *x = NULL;
             RunSuspendedSessionsDlg(NULL, &s, &x);
             free(s);
             free(x);
         },
         [](const hostile::Value &v) { return std::vector<std::string>{asctimeOf(v.number)}; }, nullptr, "sessionsDlg"},
        {"running sessions", "Tolvar Connection Server - Active Sessions",
         [](const hostile::Value &v) {
             server->cm.set("{\"sessions\":[" + session(v.text, v.number, "R") + "]}");
             char *s = NULL;
             RunActiveSessionsDlg(NULL, &s);
             free(s);
         },
         nullptr, nullptr, "sessionsDlg"},
        {"shared sessions", "Tolvar Vimora Shared Sessions",
         [](const hostile::Value &v) {
             const std::string t = field(v.text, 2);
             server->cm.set("{\"shareable\":[{\"display\":9,\"node\":" + t + ",\"owner\":" + t +
                            ",\"permission\":\"p\",\"participants\":" + std::to_string(v.number) + "}]}");
             char *s = NULL;
             RunSharableSessionsDlg(NULL, &s);
             free(s);
         },
         [](const hostile::Value &v) { return std::vector<std::string>{std::to_string(v.number)}; }, nullptr, "sessionsDlg"},
        {"server files", "Tolvar Connection Server - Server Files",
         [](const hostile::Value &v) {
             server->pm.set("{\"spool\":" + serverFiles(v) + "}");
             RunServerFilesDialog(NULL);
         },
         dateAndSize, nullptr, "SpoolFilesDlg"},
        {"proxy files", "Tolvar Connection Server - Proxy Files",
         [](const hostile::Value &v) {
             server->pm.set("{\"proxy_files\":" + serverFiles(v) + "}");
             RunProxyFilesDialog(NULL);
         },
         dateAndSize, nullptr, "SpoolFilesDlg"},
        {"Xdeskset manager", "Xdeskset Manager", [](const hostile::Value &v) { runManager(v, 0); }, nullptr, nullptr, "ManagerDlg"},
        {"Xrunspec manager", "Xrunspec Manager", [](const hostile::Value &v) { runManager(v, 1); }, nullptr, nullptr, "ManagerDlg"},
        {"share list", "Share List Editor",
         [](const hostile::Value &v) {
             server->cm.set(userFile("team.cfg", "alice\tp\n" + v.text + "\tv\n", 'c'));
             GtkWidget *parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
             char *name = strdup("team.cfg");
             GtkWidget *editor = RunShareListEditor(parent, &name, 0, SHARELIST_EDIT_FILE);
             free(name);
             if (editor)
                 g_signal_connect_swapped(editor, "destroy", G_CALLBACK(gtk_widget_destroy), parent);
             else
                 gtk_widget_destroy(parent);
         },
         nullptr, nullptr, "ShareListDlg"},
        {"connection window's file menus", "Tolvar Vimora Client",
         [](const hostile::Value &v) {
             server->cm.set("{\"files\":{" + field(",p," + v.text + ".cfg", 2) + ":\"[XDESKSET]\\n\"," +
                            field(",s," + v.text + ".xr", 2) + ":\"[Xrunspec]\\n\"}}");
             TvmConnection record;
             memset(&record, 0, sizeof record);
             record.server = strdup("127.0.0.1");
             record.port = server->cm.port();
             record.user = strdup("alice");
             menuWalk = MenuWalk();
             RunConnectionDlg(&record, 1);
             CONNECTfreeTvmConnection(&record);
         },
         nullptr, openEachFileMenu, "ConnectionDlg"},
        {"XDMCP chooser", "XDMCP Display Manager Chooser",
         [](const hostile::Value &v) {
             show_xdmcp_hostlist(NULL, (v.text + "  (10.0.0.1)  (" + v.text + ")").c_str());
         },
         nullptr, nullptr, "xdmcpChooserDlg"},
        {"XDMCP query", "XDMCP Query/Indirect",
         [](const hostile::Value &v) { RunXDMCPQueryDlg(NULL, 0, v.text.c_str()); },
         nullptr, nullptr, "XDMCPQueryDlg"},
        {"Xdeskset sheet", "Xdeskset - ",
         [](const hostile::Value &v) {
             server->cm.set(editorFiles(v, ""));
             pageWalk = PageWalk();
             GtkWidget *parent = hiddenParent();
             goesWith(RunXdeskset(parent, "team.cfg", 0, 1, 1), parent);
         },
         nullptr, walkPages, "PropertyDlg"},
        {"Xrunspec editor and its settings sheet", "Xrunspec - ",
         [](const hostile::Value &v) {
             const std::string t = v.text.substr(0, 4000);
             server->cm.set(editorFiles(v, "[Xrunspec]\nStart Method=7\nUse Login Credentials=0\nHost=" + t +
                                               "\nUser Id=" + t + "\nCommand=" + t + "\nOptional Prompt1=" + t +
                                               "\nOptional Reply1=" + t + "\nExtra SSH Options=" + t + "\n"));
             pageWalk = PageWalk();
             settingsOpened = 0;
             GtkWidget *parent = hiddenParent();
             char *name = strdup("app.xr");
             goesWith(RunXrunspec(parent, &name, 0, 1, 1), parent);
             free(name);
         },
         nullptr, openSettingsThenWalk, "XrunspecDlg PropertyDlg"},
        {"font database editor", "Font Database Editor",
         [](const hostile::Value &v) {
             server->cm.set(editorFiles(v, ""));
             CfgFile *file = CFG_newFile();
             CfgBlock *b = CFG_getSection(file, "FONT");
             CFG_setKey(b, "Count", "1");
             CFG_setKey(b, "Path1", v.text.substr(0, 4000).c_str());
             RunFontEditor(NULL, 1, &file);
             CFG_freeFile(file);
         },
         nullptr, nullptr, "FontEditorDlg"},
        {"host prompt", "Enter Reply For Prompt",
         [](const hostile::Value &v) {
             RunPromptReplyDlg(NULL, "Timed out waiting for prompt", v.text.c_str(), v.text.c_str());
         },
         nullptr, nullptr, "PromptReplyDlg"},
        {"startup prompt", "Secure Shell Connection Parameters",
         [](const hostile::Value &v) {
             EngineSignal *s = startupPrompt(v.text);
             RunStartupPrompt(NULL, s);
             free(s);
         },
         nullptr, nullptr, "StartupPromptDlg"},
        {"file-name dialog", "",
         [](const hostile::Value &v) {
             char *name = strdup(v.text.c_str());
             RunFileName(NULL, &name, ".cfg");
             free(name);
         },
         nullptr, nullptr, "FileNameDlg"},
        {"Xrunspec file-name dialog", "",
         [](const hostile::Value &v) {
             server->cm.set(editorFiles(v, ""));
             char *name = strdup("app.xr");
             int global = 0;
             RunXrunspecFilename(NULL, &name, 0, 0, &global);
             free(name);
         },
         nullptr, nullptr, "XrunspecFilenameDlg"},
        {"select users", "",
         [](const hostile::Value &v) {
             server->cm.set("{\"user_list\":[" + field(v.text, 1) + ",\"bob\"]}");
             PLIST users = NULL;
             RunSelectUsers(NULL, &users);
             freeUsersList(users);
         },
         nullptr, nullptr, "SelectUsersDlg"},
        {"font server dialog", "",
         [](const hostile::Value &v) {
             char *text = strdup(v.text.substr(0, 4000).c_str());
             RunFontServer(NULL, &text);
             free(text);
         },
         nullptr, nullptr, "FontServerDlg"},
        {"text window", "",
         [](const hostile::Value &v) {
             server->cm.set("{\"files\":{\",c,notes.cfg\":" + field(v.text, 1) + "}}");
             char *name = strdup("notes.cfg");
             RunFileEditor(NULL, &name, 1, 0);
             free(name);
         },
         nullptr, nullptr, "FileEditorDlg"},
        // Last: the session stays launched until the table ends.
        {"share list of the session", "Share List Manager",
         [](const hostile::Value &v) { runSessionShareList(v, false); }, nullptr, nullptr, "ShareListDlg"},
        {"live share list of the session", "Share List Manager",
         [](const hostile::Value &v) { runSessionShareList(v, true); }, nullptr, nullptr, "ShareListDlg"},
    };
    return w;
}

TEST(HostileValues, EveryWindowFitsAndShowsNumbersUnsigned)
{
    LoggedIn in;
    server = &in;
    struct EndSession {
        ~EndSession() { launched.reset(); }
    } endSession;  // before the servers finish

    for (const Window &w : windows())
        for (const hostile::Value &v : hostile::values()) {
            SCOPED_TRACE(std::string(w.name) + ", " + v.name);
            warnings = 0;
            std::vector<std::string> names;
            for (const char *at = w.names; *at;) {
                size_t n = strcspn(at, " ");
                names.push_back(std::string(at, n));
                at += n + (at[n] == ' ');
            }
            // A window too large for the server (over 32767 pixels) is refused, not fatal:
            // the fit check names it.
            gdk_error_trap_push();
            Shown s = show([&] { w.open(v); }, w.ready, names);
            gdk_flush();
            int refused = gdk_error_trap_pop();
            EXPECT_EQ(refused, 0) << "the X server refused a request of the windows (error " << refused << ")";
            EXPECT_EQ(warnings, 0) << lastWarning;
            bool titled = false;
            for (const std::string &t : s.windows)
                titled = titled || t.rfind(w.title, 0) == 0;
            EXPECT_TRUE(titled) << "shown: " << ::testing::PrintToString(s.windows);
            EXPECT_EQ(s.offScreen, "");
            if (w.shows) {
                for (const std::string &t : w.shows(v))
                    EXPECT_TRUE(s.has(t)) << "\"" << t << "\" not shown in " << ::testing::PrintToString(s.windows)
                                          << ": " << s.summary();
            }
            // A simulated server that has ended fails every later row: name why, once.
            if (s.summary().find(MSGErrLostProxy) != std::string::npos) {
                for (harness::ConnServer *c : {&in.cm, &in.pm}) {
                    std::vector<std::string> events = c->peer().lines("\"event\"");
                    if (events.size() > 3)
                        events.erase(events.begin(), events.end() - 3);
                    ADD_FAILURE() << "the link was lost; the server's error: " << c->peer().error()
                                  << "; its last events: " << ::testing::PrintToString(events);
                }
                server = nullptr;
                return;
            }
        }
    server = nullptr;
}

}  // namespace
