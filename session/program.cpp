/*
 * Runs the client from command line to shutdown and starts it over for each automatic
 * reconnection. tvmxc_run calls tvmxc_main, which either enciphers a text and exits, or sets up
 * configuration, cipher keys, toolkit, settings and TLS and then hands the shared tvmConnection
 * record to the handler of its launch mode. The handler's RunNext answer decides whether the
 * connection window follows. As long as the connection manager wants another attempt, rebuild_argv
 * turns the last server, user and session into the arguments of the next run. Messages go to a box
 * or, without a started toolkit, to stderr.
 */
#include "session/program.h"

#include "engine/engine.h"
#include "link/tight.h"
#include "foundation/version.h"
#include "foundation/debug.h"
#include "foundation/krb.h"
#include "foundation/process.h"
#include "foundation/pwdcipher.h"
#include "foundation/strutil.h"
#include "foundation/tls.h"
#include "foundation/trace.h"
#include "session/cmdline.h"
#include "session/config.h"
#include "session/certstore.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/upcalls.h"
#include "src/lxpmxclientprotocol.h"
#include "session/log.h"
#include "session/messages.h"
#include "session/settings.h"
#include "session/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

const char *const szTvMFileVersion = TVMXC_VERSION_TEXT " (branches/13.8.x)";
const char *const szTvMBuildDate = "Wed Mar 22 16:43:22 2017";

TvmConnection tvmConnection;

// Outlives a run: set from the command line, then replaced by the name GDK reports or else by
// DISPLAY, and read again by rebuild_argv for the next run.
static char *displayName;
static char *programPath;
static int uiStarted;

// Must equal the number of words listed in rebuild_argv; rebuiltArgv has one more slot for the
// closing NULL.
enum { REBUILT_WORDS = 13 };
static char *rebuiltWords[REBUILT_WORDS];
static char *rebuiltArgv[REBUILT_WORDS + 1];

const char *TVMCgetDisplay(void)
{
    return displayName;
}

// New text, or NULL without an installation directory; the caller frees it.
char *TVMCdeploymentFile(const char *installDir)
{
    return installDir ? buildPath(2, installDir, "tvmxc.ini") : NULL;
}

void TVMCwarnPasswordNotStored(void)
{
    char *why = TVMCcipherKeyMissingText(CONFIGgetInstallDir(), PWD_AES);
    char *msg = NULL;
    if (asprintf(&msg, MSGtrf(MESGWarnPasswordNotStored_s), why ? why : "") >= 0) {
        TVMCshowMessage(GUI_MSG_WARNING, msg);
        free(msg);
    }
    free(why);
}

void TVMCwarnFileNotSaved(const char *path)
{
    char *msg = NULL;
    if (asprintf(&msg, "%s%s", MSGtr(MESGWarnFileCannotSave), path ? path : "") >= 0) {
        TVMCshowMessage(GUI_MSG_WARNING, msg);
        free(msg);
    }
}

// Takes the directory as an argument because the -encrypt tool needs this text before CONFIGinit
// has run. The caller frees the result, which is NULL when memory runs out; the callers then put
// an empty text in its place.
char *TVMCcipherKeyMissingText(const char *installDir, int method)
{
    char *file = TVMCdeploymentFile(installDir);
    const char *key = PWD_KeyName(method);
    char *text = NULL;
    if (asprintf(&text, MESGErrCipherKeyMissing_sss, key ? key : "", PWD_KEY_SECTION, file ? file : "tvmxc.ini") < 0)
        text = NULL;
    free(file);
    return text;
}

void TVMCshowMessage(int kind, const char *text)
{
    if (!text || !*text)
        return;
    // uiStarted stays 0 until UIinit has succeeded, so that early failures and runs without a
    // display still reach the user through stderr.
    if (uiStarted)
        sessionGui()->messageBox(NULL, 0, MSGtr(text), kind, MSGtr("_OK"), NULL, NULL);
    else
        fprintf(stderr, "%s\n", text);
}

static void showLastError(int kind)
{
    const char *err = UTILSgetLastErrorMsg();
    if (err && *err)
        TVMCshowMessage(kind, err);
}

// ---- tool mode ----

char *timearg(int minutes)
{
    // The cast folds two checks into one: the -1 that args2str passes for "no timeout" becomes a
    // huge unsigned number and fails like 721 does. Both give an empty text, not NULL, since NULL
    // means failure to args2str.
    if ((unsigned int)minutes > 720)
        return strdup("");
    time_t when = time(NULL) - (time_t)minutes * 60;
    struct tm tmv;
    if (!gmtime_r(&when, &tmv))
        return strdup("");
    char *s = NULL;
    // The stamp is UTC and lies the given minutes in the past, while the number is doubled: 30 at
    // 12:00 UTC on 5 March gives "-timeout:60 03051130".
    if (asprintf(&s, "-timeout:%d %.2d%.2d%.2d%.2d", 2 * minutes, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
                 tmv.tm_min) < 0)
        return NULL;
    return s;
}

char *args2str(int argc, char **argv)
{
    int minutes = -1;
    // Relies on argv[1] starting with the eight characters "-encrypt", which tvmxc_main has
    // checked; index 8 is then a colon or the end of the text, and index 9 is read only after a
    // colon. "-encrypt:30" gives 30 minutes.
    if (argc > 1 && argv[1][8] == ':' && asciiIsDigit((unsigned char)argv[1][9]))
        minutes = atoi(argv[1] + 9);
    // Room for the final zero, then for each word with the blank after it; the timeout text is
    // added below. The strcat calls check nothing, so this sum has to match what they append. "a"
    // and "bc" without a timeout give "a bc " with its trailing blank: 5 characters, 6 bytes.
    size_t len = 1;
    for (int i = 2; i < argc; i++)
        len += strlen(argv[i]) + 1;
    char *t = timearg(minutes);
    if (!t)
        return NULL;
    len += strlen(t);
    char *s = (char *)malloc(len);
    if (!s) {
        free(t);
        return NULL;
    }
    s[0] = 0;
    for (int i = 2; i < argc; i++) {
        strcat(s, argv[i]);
        strcat(s, " ");
    }
    strcat(s, t);
    free(t);
    return s;
}

// The program's own substitution of blanks, digits and the first full stop.
static char substituteChar(char c)
{
    static const char digits[] = "GHJKLMNPQR";
    if (c >= '0' && c <= '9')
        return digits[c - '0'];
    if (c == ' ')
        return 'S';
    return 'T';  // the full stop
}

char *tvmxc_encryptTool(int argc, char **argv)
{
    char *text = args2str(argc, argv);
    if (!text)
        return NULL;
    char *enc = PWD_Encrypt(text, PWD_AES);
    memset(text, 0, strlen(text));
    free(text);
    // A failed encryption yields an empty text here, not NULL; tvmxc_main therefore tests for the
    // key before it calls this.
    char *out = strdup(enc ? enc : "");
    PWD_Free(enc);
    if (!out)
        return NULL;
    // Blanks and digits are replaced only up to the first full stop, which is replaced too and
    // ends the loop; what follows keeps its characters. "1.2" becomes "HT2".
    for (char *p = out; *p; p++) {
        if (*p == '.') {
            *p = substituteChar(*p);
            break;
        }
        if (*p == ' ' || (*p >= '0' && *p <= '9'))
            *p = substituteChar(*p);
    }
    return out;
}

static void loadCipherKeys(const char *installDir)
{
    char *file = TVMCdeploymentFile(installDir);
    if (file)
        PWD_LoadKeys(file);
    free(file);
}

// ---- toolkit ----

int UIinit(int *argc, char ***argv)
{
    // The installation's catalogues, never those of the folder the user starts from.
    MSGbindDomain(CONFIGgetInstallDir());
    textdomain(TVMXC_DOMAIN);
    // Takes the toolkit's own options out of the vector, hence the pointers to argc and argv.
    // Without a display it returns false instead of ending the process, which leaves tvmxc_main
    // free to answer a help or version request first.
    if (!gtk_init_check(argc, argv))
        return 0;
    gtk_set_locale();
    sessionGui()->addPixmapDirectory("images");
    char *images = buildPath(2, CONFIGgetInstallDir(), "images");
    if (images)
        sessionGui()->addPixmapDirectory(images);
    free(images);
    return 1;
}

// The name belongs to GDK and must not be freed; NULL when there is no default display.
const char *gtkDisplayName(void)
{
    GdkDisplay *d = gdk_display_get_default();
    return d ? gdk_display_get_name(d) : NULL;
}

// The callback is called as a GSourceFunc: it gets the data pointer alone, and returning zero ends
// the timer. The result is the id for tvmTimeoutRemove.
unsigned int tvmTimeoutAdd(unsigned int intervalMs, TvmTimeoutFn callback, void *data)
{
    return g_timeout_add(intervalMs, (GSourceFunc)(void *)callback, data);
}

// Looking the timer up and removing it is one step of the thread that owns the GUI's context:
// between them the timer cannot end itself.
static gboolean removeTimer(gpointer data)
{
    // A timer that has already ended is not found, and removing it is then no error.
    GSource *timer = g_main_context_find_source_by_id(NULL, GPOINTER_TO_UINT(data));
    if (timer)
        g_source_destroy(timer);
    // Keeps the invoked call to a single run; it does not concern the timer being removed.
    return G_SOURCE_REMOVE;
}

// Called from another thread while the GUI loop runs, this returns before the timer is gone, so
// the callback's data must not be freed on the strength of the return alone.
void tvmTimeoutRemove(unsigned int id)
{
    // Runs at once where the context can be held (the GUI thread, or any thread while the GUI
    // loop is not running); otherwise the GUI loop runs it before any other timer of its.
    if (id)
        g_main_context_invoke_full(NULL, G_PRIORITY_HIGH, removeTimer, GUINT_TO_POINTER(id), NULL);
}

// ---- instances ----

static int processIsOurClient(const char *pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/cmdline", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    // The owner of a /proc entry is the user of that process, so clients of other users on the
    // machine are not counted.
    if (fstat(fd, &st) != 0 || st.st_uid != getuid()) {
        close(fd);
        return 0;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    // The arguments are separated by zero bytes, at which strstr would stop after the first word;
    // as blanks they make one text. At most 4095 bytes are looked at.
    for (ssize_t i = 0; i < n; i++)
        if (!buf[i])
            buf[i] = ' ';
    buf[n] = 0;
    return strstr(buf, "tvmxc") != NULL;
}

int checkForAnotherInstance(GtkWidget *parent, int ask)
{
    int count = 0;
    DIR *d = opendir("/proc");
    if (d) {
        struct dirent *e;
        while ((e = readdir(d)) != NULL)
            if (asciiIsDigit((unsigned char)e->d_name[0]) && processIsOurClient(e->d_name))
                count++;
        closedir(d);
    }
    // The scan finds this process too, so a count of 1 means that it runs alone. The result is 1
    // to go ahead and 0 to hold back; without ask, a second instance is enough for 0.
    if (count < 2)
        return 1;
    if (!ask)
        return 0;
    return sessionGui()->messageBox(parent, 0, MSGtr(MESGWarnClearCache), GUI_MSG_QUESTION, MSGtr("_Yes"),
                                    MSGtr("_No"), NULL) == 9;
}

// ---- modes ----

static void setConnInfo(TvmConnection *r)
{
    // Has to come before any login: CONNmngrEnsureServerConnection takes no arguments and works
    // from what is set here.
    CONNmngrSetConnInfo(r->server ? r->server : "", r->port, r->user, r->password);
}

// Has already shown the reason when it returns 0, so callers just give up. Code 128 is shown as an
// error, all other failures as warnings.
static int ensureLogin(void)
{
    int r = CONNmngrEnsureServerConnection();
    if (r != 1)
        showLastError(r == 128 ? GUI_MSG_ERROR : GUI_MSG_WARNING);
    return r == 1;
}

int RunXdesksetStandalone(TvmConnection *record)
{
    setConnInfo(record);
    if (!ensureLogin())
        return 0;
    // The second argument of CONNmngrRecordFile picks the kind of file, 0 for the xdeskset and 1
    // for the xrunspec, as runLaunch uses it. Both texts are freed here after the editor returns.
    char *own = NULL, *group = NULL;
    if (!CONNmngrRecordFile(record, 0, &own, &group))
        return 0;
    sessionEditors()->runXdeskset(NULL, own, group, record->xdesksetShared, CONNmngrUserCanEditXdeskset(), 1);
    free(own);
    free(group);
    return 1;
}

int RunXrunspecStandalone(TvmConnection *record)
{
    setConnInfo(record);
    if (!ensureLogin())
        return 0;
    sessionEditors()->runXrunspec(NULL, &record->xrunspecName, record->xrunspecShared, CONNmngrUserCanEditXrunspec(), 0);
    return 1;
}

// What a mode handler asks tvmxc_main to do next. RUN_CONNECTION_WINDOW is also the answer to a
// failure, so that the user can correct the entries and try again.
enum RunNext { RUN_END, RUN_CONNECTION_WINDOW };

static RunNext afterMainWindow(TvmConnection *record)
{
    return sessionGui()->runMain(record) == 6 ? RUN_CONNECTION_WINDOW : RUN_END;
}

static void ensureText(char **slot)
{
    if (!*slot)
        *slot = strdup("");
}

// What a refused launch shows before the connection window; 0 (a list closed by the user)
// shows nothing, and a list that failed has shown its text already.
static void launchRefused(int r)
{
    switch (r) {
    case 0:
        break;
    case 128:
        showLastError(GUI_MSG_ERROR);
        break;
    case 130:
        TVMCshowMessage(GUI_MSG_ERROR, MESGWarnFileNoSuchXdsk);
        break;
    case 166:
        TVMCshowMessage(GUI_MSG_ERROR, MESGWarnFileNoSuchXrunspec);
        break;
    default:
        showLastError(GUI_MSG_WARNING);
        break;
    }
}

// Launches the recorded session. Too few parameters, a refusal or an abandoned list lead to the
// connection window; a started session leads to the main window, whose result then decides.
static RunNext runLaunch(TvmConnection *record)
{
    if (!CONNmgrHaveEnoughParametersToLaunch(record))
        return RUN_CONNECTION_WINDOW;
    setConnInfo(record);
    ensureText(&record->xdesksetName);
    ensureText(&record->xdesksetOwner);
    ensureText(&record->xrunspecName);
    ensureText(&record->xrunspecOwner);
    LAUNCHERgetCachedConnections();
    char *xdName = NULL, *xrName = NULL, *xdGroup = NULL, *xrGroup = NULL;
    if (!CONNmngrRecordFile(record, 0, &xdName, &xdGroup) || !CONNmngrRecordFile(record, 1, &xrName, &xrGroup)) {
        free(xdName);
        free(xdGroup);
        return RUN_CONNECTION_WINDOW;
    }
    RunNext next = RUN_CONNECTION_WINDOW;
    int r = LAUNCHERlaunchProxy(NULL, xdName, record->xdesksetOwner, xdGroup, record->xdesksetShared, xrName,
                                record->xrunspecOwner, xrGroup, record->xrunspecShared, 1);
    switch (r) {
    case 1:
        next = afterMainWindow(record);
        break;
    case 10:
        next = RUN_END;
        break;
    // There are suspended sessions to choose from. Answer 0 with a session resumes it, 1 launches
    // a new one after all, and any other answer leaves next at the connection window.
    case 162: {
        char *session = NULL, *xdText = NULL;
        int answer = sessionGui()->runSuspendedSessions(NULL, &session, &xdText);
        if (answer == 0 && session) {
            const char *text = xdText ? xdText : "";
            // The text has the form "owner;name", with "-" as the owner of a shared xdeskset:
            // "-;Sales" gives shared and "Sales". The name starts after the last semicolon and is
            // empty when there is none. runResume builds the same form.
            record->xdesksetShared = text[0] == '-';
            const char *semi = strrchr(text, ';');
            UTILSsetString(&record->xdesksetName, semi ? semi + 1 : "");
            int resumed = LAUNCHERresumeSession(session, record->xdesksetName);
            if (resumed == 1) {
                LAUNCHERcacheConnInfo(record);
                next = afterMainWindow(record);
            } else {
                showLastError(resumed == 128 ? GUI_MSG_ERROR : GUI_MSG_WARNING);
            }
        } else if (answer == 1) {
            // Repeats the first launch with 0 instead of 1 as the last argument; nothing else
            // differs.
            int again = LAUNCHERlaunchProxy(NULL, xdName, record->xdesksetOwner, xdGroup, record->xdesksetShared,
                                            xrName, record->xrunspecOwner, xrGroup, record->xrunspecShared, 0);
            if (again == 1)
                next = afterMainWindow(record);
            else if (again != 10)
                launchRefused(again);
        }
        free(session);
        free(xdText);
        break;
    }
    default:
        launchRefused(r);
        break;
    }
    free(xdName);
    free(xrName);
    free(xdGroup);
    free(xrGroup);
    return next;
}

// Once the list has been shown the program ends, whether a session was joined, the join failed or
// no session was picked; only missing parameters lead to the connection window.
static RunNext runJoin(TvmConnection *record)
{
    if (!CONNmgrHaveEnoughParametersToLaunch(record))
        return RUN_CONNECTION_WINDOW;
    setConnInfo(record);
    char *session = NULL;
    if (sessionGui()->runSharableSessions(NULL, &session) == 0) {
        if (LAUNCHERjoinSession(session) == 1)
            sessionGui()->runMain(record);
        else
            showLastError(GUI_MSG_ERROR);
    }
    free(session);
    return RUN_END;
}

// During an automatic reconnection every attempt's failure goes to the event log, and to the
// startup monitor when the client settings show it.
static RunNext runResume(TvmConnection *record)
{
    if (!CONNmgrHaveEnoughParametersToLaunch(record))
        return RUN_CONNECTION_WINDOW;
    int reconnecting = !CONNmngrAutoReconnectCheckUnused();
    if (reconnecting && SETTINGSgetSettings()->StartupMonitor)
        sessionGui()->setStartupMonitor(NULL, 1);
    setConnInfo(record);
    // Called directly and not through ensureLogin, which would put up a box for every failed
    // attempt of a reconnection.
    if (CONNmngrEnsureServerConnection() == 1) {
        char *xd = NULL;
        // A shared xdeskset named Sales gives "-;Sales", one owned by ann gives "ann;Sales".
        if (asprintf(&xd, "%s;%s", record->xdesksetShared ? "-" : (record->xdesksetOwner ? record->xdesksetOwner : ""),
                     record->xdesksetName ? record->xdesksetName : "") < 0)
            xd = NULL;
        int r = xd ? LAUNCHERresumeSession(record->resumeSession ? record->resumeSession : "", xd) : 0;
        free(xd);
        if (r == 1) {
            if (reconnecting)
                sessionGui()->startupMonitorAdd(NULL);  // the session is back: the monitor closes
            sessionGui()->runMain(record);
            return RUN_END;
        }
    }
    const char *err = UTILSgetLastErrorMsg();
    if (err && *err) {
        if (CONNmngrAutoReconnectCheckUnused()) {
            TVMCshowMessage(GUI_MSG_WARNING, err);
        } else {
            LOGlogInfo("%s", err);
            sessionGui()->startupMonitorAdd(err);
        }
    }
    // During a reconnection this opens no window, because tvmxc_main makes the same
    // CONNmngrAutoReconnectCheckUnused test; the run ends and tvmxc_run decides about the next
    // attempt.
    return RUN_CONNECTION_WINDOW;
}

static RunNext runXdesksetEditor(TvmConnection *record)
{
    return RunXdesksetStandalone(record) == 1 ? RUN_END : RUN_CONNECTION_WINDOW;
}

static RunNext runXrunspecEditor(TvmConnection *record)
{
    return RunXrunspecStandalone(record) == 1 ? RUN_END : RUN_CONNECTION_WINDOW;
}

struct LaunchModeEntry {
    int mode;
    RunNext (*run)(TvmConnection *record);
};

// A launch mode without an entry here goes straight to the connection window.
static const LaunchModeEntry launchModes[] = {
    {TVM_MODE_LAUNCH, runLaunch},
    {TVM_MODE_XDESKSET_EDITOR, runXdesksetEditor},
    {TVM_MODE_XRUNSPEC_EDITOR, runXrunspecEditor},
    {TVM_MODE_JOIN, runJoin},
    {TVM_MODE_RESUME, runResume},
};

static void startTls(void)
{
    ClientSettings *s = SETTINGSgetSettings();
    char *ssl = NULL, *crypto = NULL;
    // The two libraries are taken as a pair: if either setting is empty, both come from the
    // program's library directory, so that a configured one is not combined with a bundled one.
    if (s->SSLLibrary && *s->SSLLibrary && s->CryptoLibrary && *s->CryptoLibrary) {
        ssl = strdup(s->SSLLibrary);
        crypto = strdup(s->CryptoLibrary);
    } else {
        ssl = buildPath(2, CONFIGgetLibDir(), "libssl.so.1.0.0");
        crypto = buildPath(2, CONFIGgetLibDir(), "libcrypto.so.1.0.0");
    }
    int loaded = 0;
    SSLSetCertificateAcceptDialog(sessionGui()->acceptCertificate);
    LXPMInit(ssl, crypto, &loaded, LOGlogInfo, LOGlogWarning, SSLCheckCertificate, s->DisableSSLv3);
    if (!loaded && (__trace__ & TRACE_ERROR))
        _debug("SSL library files are not available, or invalid, directory: %s\n", CONFIGgetLibDir());
    CONFIGsetSSLAvailable(loaded);
    free(ssl);
    free(crypto);
}

// One complete run, called again within the same process for every reconnection. Returns 1 when it
// stops before a mode is chosen and 0 afterwards, however the mode itself went. The -encrypt tool
// does not return but exits.
int tvmxc_main(int argc, char **argv)
{
    // Comparing only eight characters also lets "-encrypt:30" through. At least one word to
    // encipher is required; otherwise the arguments go to the normal command line handling.
    if (argc >= 3 && strncmp(argv[1], "-encrypt", 8) == 0) {
        char *dir = CONFIGfindInstallDir(argv[0]);
        loadCipherKeys(dir);
        // Without the key the text would be empty: that is a failure, and the file says why.
        char *why = PWD_HasKey(PWD_AES) ? NULL : TVMCcipherKeyMissingText(dir, PWD_AES);
        free(dir);
        char *out = why ? NULL : tvmxc_encryptTool(argc, argv);
        if (!out) {
            fprintf(stderr, "tvmxc: -encrypt: %s\n", why ? why : "the text could not be enciphered.");
            free(why);
            exit(1);
        }
        printf("-decrypt %s\n", out);
        free(out);
        fflush(stdout);
        exit(0);
    }
    // With the signal ignored, writing to a connection the other side has closed returns an error
    // instead of killing the process.
    sigsetIgnoreSIGPIPE();
    tightInit();
    setvbuf(stdout, NULL, _IONBF, 0);
    debugSetPre("tvmxc: ");
    ServerUtilitiesInit();
    if (!CONFIGinit(argc > 0 ? argv[0] : NULL)) {
        fprintf(stderr, "Failed to initialize. Exiting.\n");
        return 1;
    }
    // Needs the installation directory from CONFIGinit, and comes early because MRU_load leaves
    // out stored passwords while the AES key is missing.
    loadCipherKeys(CONFIGgetInstallDir());
    sessionInstallEngineProcs();
    if (CONFIGisLoggingEnabled())
        LOGstartLog();
    UTILSmakeSureDirExist(CONFIGgetUserTVMDir());
    uiStarted = UIinit(&argc, &argv);

    TvmConnection *record = &tvmConnection;
    int status = 1;
    if (!processCommandLine(argc, argv, &displayName, record)) {
        const char *err = UTILSgetLastErrorMsg();
        if (err && *err)
            TVMCshowMessage(GUI_MSG_ERROR, err);
        else
            fprintf(stderr, "%s\n%s", MSGErrInvalidCommandLine, MESGInfoUsage);
        CONNECTfreeTvmConnection(record);
        return 1;
    }
    if (record->help || record->version) {
        if (record->help)
            printf("%s", MESGInfoUsage);
        else
            printf(MESGcommandLineVersion, szTvMFileVersion, TVM_REVISION, szTvMBuildDate);
        showLastError(GUI_MSG_ERROR);
        CONNECTfreeTvmConnection(record);
        return 1;
    }
    // Tested only now, so that command line errors, help and version work without a display.
    if (!uiStarted) {
        fprintf(stderr, "Cannot open display. Exiting...\n");
        CONNECTfreeTvmConnection(record);
        return 1;
    }
    const char *gdkName = gtkDisplayName();
    const char *envName = getenv("DISPLAY");
    if (gdkName)
        UTILSsetString(&displayName, gdkName);
    else if (envName)
        UTILSsetString(&displayName, envName);

    // The pointer is taken before SETTINGSread and used after it, so the reading has to fill this
    // same object. Kerberos and TLS follow because their library paths are settings.
    ClientSettings *s = SETTINGSgetSettings();
    SETTINGSread();
    if (s->GSSLibrary && *s->GSSLibrary && s->KRB5Library && *s->KRB5Library)
        SetKerberosConfig(NULL, s->GSSLibrary, s->KRB5Library);
    startTls();

    RunNext next = RUN_CONNECTION_WINDOW;
    for (const LaunchModeEntry &m : launchModes)
        if (m.mode == record->launchMode)
            next = m.run(record);
    // A reconnecting run never opens the connection window. The settings are written only after
    // that window has been shown.
    if (next == RUN_CONNECTION_WINDOW && CONNmngrAutoReconnectCheckUnused()) {
        LAUNCHERshowConnDlg(record, 1);
        if (!SETTINGSsave()) {
            char *path = getTvMSettingsFilePath();
            TVMCwarnFileNotSaved(path);
            free(path);
        }
    }
    status = 0;

    CONNECTfreeTvmConnection(record);
    // After this, rebuild_argv still asks the connection manager for server, user and password,
    // and the launcher for the last session; the cleanup must leave those values in place.
    CONNmngrCleanup();
    engine_shutdown();
    SETTINGScleanup();
    VXW_Exit();
    return status;
}

static void freeRebuilt(void)
{
    // Clearing each slot lets rebuild_argv start every round with this call, the first one
    // included, when all slots are still NULL.
    for (int i = 0; i < REBUILT_WORDS; i++) {
        if (rebuiltWords[i]) {
            memset(rebuiltWords[i], 0, strlen(rebuiltWords[i]));
            free(rebuiltWords[i]);
        }
        rebuiltWords[i] = NULL;
    }
}

static const char *orEmpty(const char *s)
{
    return s ? s : "";
}

void rebuild_argv(void)
{
    freeRebuilt();
    char server[256];
    snprintf(server, sizeof server, "%s:%d", orEmpty(CONNmngrGetServerName()), CONNmngrGetServerPort());
    // Every position is filled, with an empty text for a missing value, so an option never takes
    // the next option as its value and the count stays fixed. The vector goes to tvmxc_main in
    // this process; no new program is started.
    const char *words[REBUILT_WORDS] = {
        orEmpty(programPath), "--display", orEmpty(displayName), "--reconnect", orEmpty(LAUNCHERgetLastSession()),
        "-h", server, "-u", orEmpty(CONNmngrGetUserName()), "-p", orEmpty(CONNmngrGetPassword()), "-c",
        orEmpty(LAUNCHERgetLastXdeskset()),
    };
    for (int i = 0; i < REBUILT_WORDS; i++) {
        rebuiltWords[i] = strdup(words[i]);
        rebuiltArgv[i] = rebuiltWords[i];
    }
    rebuiltArgv[REBUILT_WORDS] = NULL;
}

char **tvmxc_rebuiltArgv(void)
{
    return rebuiltWords[0] ? rebuiltWords : NULL;
}

int tvmxc_run(int argc, char **argv)
{
    free(programPath);
    // Copied because it becomes the first word of each rebuilt vector, from which CONFIGinit works
    // again.
    programPath = strdup(argc > 0 && argv[0] ? argv[0] : "tvmxc");
    int status = tvmxc_main(argc, argv);
    while (CONNmngrAutoReconnectCheckContinue()) {
        rebuild_argv();
        // The run may reorder or blank its vector; the words stay owned here.
        char *words[REBUILT_WORDS + 1];
        // Copies 14 pointers, the closing NULL included, afresh for each attempt. The returned
        // status is that of the last run.
        memcpy(words, rebuiltArgv, sizeof words);
        status = tvmxc_main(REBUILT_WORDS, words);
    }
    return status;
}
