#include "session/connmgr.h"

#include "dix/leanx/session.h"
#include "dix/sessionconfig.h"
#include "foundation/strutil.h"
#include "engine/engine_queue.h"
#include "foundation/debug.h"
#include "foundation/files.h"
#include "foundation/krb.h"
#include "foundation/nameidx.h"
#include "foundation/net.h"
#include "foundation/pwdcipher.h"
#include "link/sio.h"
#include "session/config.h"
#include "session/launcher.h"
#include "session/log.h"
#include "session/messages.h"
#include "session/program.h"
#include "session/upcalls.h"
#include "session/utils.h"
#include "src/auth.h"
#include "src/lxpmxclientprotocol.h"
#include "src/query.h"
#include "src/user.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// A login takes at most MAX_NOTICES rounds of information or warning boxes: the user can
// only press OK, so a server that keeps sending them would hold the login for ever.
enum { DEBUG_KEEPALIVE_LEVEL = 0x20000, MAX_REDIRECTS = 16, MAX_NOTICES = 16, CLUSTER_LINE_MAX = 512 };

static const char kLost[] = "Connection to the server has been lost.";
static const char kBadCredentials[] = "The credentials that you have provided are incorrect.";

struct ConnManager {
    char *server;
    int port;
    char *user;
    char *password;
    char *redirectHost;       // the host the last redirect named
    char *configuredServer;   // the server configured before the first redirect of this login
    LXPMConnection *cm;
    int authenticated;
    LXPMConnection *pm;
    LXPMConnection *proxy;    // owned by the engine once handed over
    char *serverUser;
    char *forwardedFrom;
    char *redirectedPCM;
    VER serverVersion;
    LXPMPermissions perms;
    unsigned int timerId;     // 0 while no keep-alive timer is recorded
    int timerRunning;         // 0 once the recorded timer has ended by itself
    LXPMConnection **cmSlot, **pmSlot;
    int pmLost;
    unsigned int pingWatch;   // the watch of the open round's ping replies, 0 without one
    int cmPinging, pmPinging; // a reply of the open round still awaited
    int roundOk, roundFailed;
};

static ConnManager mgr;  // port: TVM_DEFAULT_PORT once set
// Guards the two connection pointers against the engine thread's shut-down and title reads:
// the GUI thread changes them only under it.
static pthread_mutex_t connLock = PTHREAD_MUTEX_INITIALIZER;

static void wipeFree(char *s)
{
    if (s) {
        memset(s, 0, strlen(s));
        free(s);
    }
}

static void setText(char **slot, const char *value)
{
    free(*slot);
    *slot = value ? strdup(value) : NULL;
}

static const char *orEmpty(const char *s)
{
    return s ? s : "";
}

static void lastError(const char *text)
{
    UTILSsetLastErrorMsg(text);
}

static void lastErrorf(const char *format, const char *s, int d)
{
    char buf[1024];
    snprintf(buf, sizeof buf, format, s, d);
    lastError(buf);
}

static void unknownError(int status)
{
    char buf[128];
    snprintf(buf, sizeof buf, MESGErrUnknownError_d, status);
    lastError(buf);
}

static void monitor(const char *text)
{
    sessionGui()->startupMonitorAdd(MSGtr(text));
}

static void monitorf(const char *format, const char *s, int d)
{
    char buf[1024];
    snprintf(buf, sizeof buf, MSGtrf(format), s, d);
    sessionGui()->startupMonitorAdd(buf);
}

// Detaches a connection field under the lock, then frees the connection.
static void freeConn(LXPMConnection **field)
{
    pthread_mutex_lock(&connLock);
    LXPMConnection *c = *field;
    *field = NULL;
    pthread_mutex_unlock(&connLock);
    if (c)
        LXPMFree(c);
}

static void attachConn(LXPMConnection **field, LXPMConnection *c)
{
    pthread_mutex_lock(&connLock);
    *field = c;
    pthread_mutex_unlock(&connLock);
}

static void stopKeepAlive(void)
{
    if (mgr.timerId)
        tvmTimeoutRemove(mgr.timerId);  // harmless once the timer has ended by itself
    mgr.timerId = 0;
    mgr.timerRunning = 0;
    if (mgr.pingWatch)
        tvmTimeoutRemove(mgr.pingWatch);
    mgr.pingWatch = 0;
    mgr.cmPinging = mgr.pmPinging = 0;
}

static void setServerUser(char *owned)
{
    pthread_mutex_lock(&connLock);
    char *old = mgr.serverUser;
    mgr.serverUser = owned;
    pthread_mutex_unlock(&connLock);
    free(old);
}

static void dropCM(void)
{
    mgr.authenticated = 0;
    freeConn(&mgr.cm);
    setServerUser(NULL);
    setText(&mgr.forwardedFrom, NULL);
    stopKeepAlive();
}

// ---- getters ----

int CONNmgrHaveEnoughParametersToLaunch(TvmConnection *r)
{
    if (!r || !r->server || !*r->server)
        return 0;
    // A user name is enough: the Kerberos probe (libraries loaded, a token asked for) runs only without one.
    return (r->user && *r->user) || IsKerberosLoginAvailable() > 0;
}

const char *CONNmngrGetServerName(void) { return mgr.server; }
int CONNmngrGetServerPort(void) { return mgr.port ? mgr.port : TVM_DEFAULT_PORT; }
const char *CONNmngrGetUserName(void) { return mgr.user; }
const char *CONNmngrGetPassword(void) { return mgr.password; }
const char *CONNmngrGetServerUserName(void) { return mgr.serverUser; }
const char *CONNmngrGetForwardedFrom(void) { return mgr.forwardedFrom; }
LXPMConnection *CONNmngrGetProxyObj(void) { return mgr.pm; }
LXPMConnection *CONNmngrGetTwebhostObj(void) { return mgr.proxy; }
const VER *getServerVersion(void) { return &mgr.serverVersion; }
int CONNmngrUserCanEditXdeskset(void) { return mgr.perms.canEditXdesksets ? 1 : 0; }
int CONNmngrUserCanEditXrunspec(void) { return mgr.perms.canEditXrunspecs ? 1 : 0; }
int CONNmngrUserCanManageShareList(void) { return mgr.perms.canManageShareList ? 1 : 0; }
int CONNmngrUserCanSuspendSession(void) { return mgr.perms.canSuspend ? 1 : 0; }
int CONNmngrUserCanResumeAnywhere(void) { return mgr.perms.canResumeAnywhere ? 1 : 0; }

int CONNmngrServerSupportsSuspendDescription(void)
{
    VER v;
    VER_initVersion(&v, 13, 8, 0, 0);
    return VER_lessThan(&mgr.serverVersion, &v) ? 0 : 1;
}

int CONNmngrServerSupportsWinVar(void)
{
    VER v;
    VER_initVersion(&v, 13, 8, 5, 0);
    return VER_greaterThan(&mgr.serverVersion, &v);
}

const char *CONNmngrGetCMHostName(void)
{
    const char *h = mgr.cm ? LXPMGetHostname(mgr.cm) : NULL;
    return h ? h : "";
}

int CONNmngrConnectedToCM(void)
{
    if (!mgr.timerId)
        return mgr.cm && !LXPMBroken(mgr.cm) && !LXPMSocketInvalid(mgr.cm);
    return mgr.cmSlot && *mgr.cmSlot && !LXPMSocketInvalid(*mgr.cmSlot);
}

int CONNmngrConnectedToPM(void)
{
    if (!mgr.timerId)
        return mgr.pm != NULL;
    return mgr.pmSlot && *mgr.pmSlot;
}

// ---- parameters ----

static int sameText(const char *a, const char *b)
{
    return strcmp(orEmpty(a), orEmpty(b)) == 0;
}

void CONNmngrSetConnInfo(const char *server, int port, const char *user, const char *password)
{
    int sameServer = stricmp(orEmpty(server), orEmpty(mgr.server)) == 0 ||
                     (mgr.configuredServer && stricmp(orEmpty(server), mgr.configuredServer) == 0);
    int same = sameServer && port == mgr.port && sameText(user, mgr.user) && sameText(password, mgr.password);
    if (mgr.cm && !same)
        dropCM();
    if (!sameServer)
        setText(&mgr.configuredServer, NULL);
    setText(&mgr.server, server);
    mgr.port = port;
    setText(&mgr.user, user);
    wipeFree(mgr.password);
    mgr.password = password ? strdup(password) : NULL;
}

// ---- status texts ----

namespace {

struct StatusText {
    int status;
    const char *text;
};

}  // namespace

static const StatusText kLoginTexts[] = {
    {128, kLost},
    {160, kBadCredentials},
    {163, "Invalid Kerberos ticket was sent."},
    {201, "The account you are attempting to use is currently disabled."},
    {202, "The maximum number of users has already been reached."},
    {0, NULL},
};

// The text of a status from a table ending with {0, NULL}; "unknown" for any other.
static void statusText(int status, const StatusText *table)
{
    for (const StatusText *t = table; t->text; t++)
        if (t->status == status) {
            lastError(t->text);
            return;
        }
    unknownError(status);
}

static void loginText(int status)
{
    if (CONNmngrAutoReconnectAttempted())
        lastError("Incorrect credentials.");
    else
        statusText(status, kLoginTexts);
}

static void advanceLost(void)
{
    CONNmngrAutoReconnectSetNEXT();
}

static void connectText(const char *host, int port, int error)
{
    // Filled from the translated format: a box cannot translate the filled text.
    lastErrorf(MSGtrf(error == 1 ? "Failed to resolve host %s:%d." : "Failed to connect to host %s:%d."), orEmpty(host),
               port);
}

// ---- cluster file ----

char *CONNmngrClusterFilePath(void)
{
    const char *dir = CONFIGgetUserTVMVerDir();
    char *p = NULL;
    if (!dir || asprintf(&p, "%s/.clusterHosts", dir) < 0)
        return NULL;
    return p;
}

// An entry "host:port": 1 with a new host text. An entry without a port does not count.
static int clusterEntry(const char *text, char **host, int *port)
{
    if (!text || !*text || !FindPortSeperator(text))
        return 0;
    return CONNECTparseHostAndPort(text, host, port);
}

// Reads one line of at most CLUSTER_LINE_MAX - 1 characters; a longer line is skipped whole.
static int readClusterLine(FILE *f, char *buf)
{
    for (;;) {
        if (!fgets(buf, CLUSTER_LINE_MAX, f))
            return 0;
        size_t n = strlen(buf);
        if (n > 0 && buf[n - 1] == '\n')
            return 1;
        if (feof(f))
            return 1;
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
    }
}

enum { CLUSTER_FAILOVER_SECONDS = 60 };

static LXPMConnection *clusterFailover(void)
{
    char *path = CONNmngrClusterFilePath();
    FILE *f = path ? fopen(path, "re") : NULL;
    free(path);
    if (!f)
        return NULL;
    char line[CLUSTER_LINE_MAX];
    int found = 0;
    while (!found && readClusterLine(f, line)) {
        char copy[CLUSTER_LINE_MAX];
        memcpy(copy, line, sizeof copy);
        char *save = NULL;
        for (char *tok = strtok_r(copy, " \t\r\n", &save); tok && !found; tok = strtok_r(NULL, " \t\r\n", &save)) {
            char *host = NULL;
            int port = 0;
            if (clusterEntry(tok, &host, &port)) {
                found = IsSameHostsPortsHostsPorts(host, port, mgr.server, mgr.port);
                free(host);
            }
        }
    }
    fclose(f);
    if (!found)
        return NULL;
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' ' || line[n - 1] == '\t'))
        line[--n] = 0;
    char *p = line;
    while (*p == ' ')
        p++;
    // The file's line may name many entries, each connect taking up to its own time-out on the
    // GUI thread: no entry is tried once the fail-over has run for its deadline.
    uint64_t start = CONNmngrSeconds();
    LXPMConnection *c = NULL;
    char *save = NULL;
    for (char *tok = strtok_r(p, " ", &save); tok && !c; tok = strtok_r(NULL, " ", &save)) {
        char *host = NULL;
        int port = 0;
        if (!clusterEntry(tok, &host, &port))
            continue;
        if (!IsSameHostsPortsHostsPorts(host, port, mgr.server, mgr.port)) {
            if (CONNmngrSeconds() - start >= CLUSTER_FAILOVER_SECONDS) {
                debugPrint("Cluster fail-over: %d s gone, no further entry is tried\n", CLUSTER_FAILOVER_SECONDS);
                free(host);
                break;
            }
            int error = 0;
            monitorf(MESGInfoStatusConnectClusterMgr_s, host, port);
            c = LXPMConnectToHost(host, port, LXPM_CLUSTER_MANAGER, CONFIGisSSLAvailable(), NULL, &error);
            if (c) {
                setText(&mgr.server, host);
                mgr.port = port;
                SetKerberosHostName(host);
            }
        }
        free(host);
    }
    return c;
}

typedef struct {
    FILE *in;  // the old file, or NULL
    size_t size;
    char **keys;  // " host:port "
    int count;
    NameIndex index;  // each key's "host:port" (items: position + 1)
    const char *nodeLine;
} ClusterRewrite;

// A key without its leading blank: "host:port ".
static const char *clusterKey(const void *user, uintptr_t item)
{
    const ClusterRewrite *w = (const ClusterRewrite *)user;
    return w->keys[item - 1] + 1;
}

// Whether a blank-separated entry of the padded line is a node's "host:port": one lookup
// per entry, so a line costs its length whatever the number of nodes.
static int clusterLineNamesNode(const ClusterRewrite *w, const char *padded)
{
    if (w->index.off) {
        for (int i = 0; i < w->count; i++)
            if (w->keys[i] && strstr(padded, w->keys[i]))
                return 1;
        return 0;
    }
    for (const char *p = padded; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        // the entry with the blank after it, as the keys are held
        size_t n = strcspn(p, " ") + 1;
        if (nameIndexFindExact(&w->index, p, n, nameIndexHashExact(p, n), clusterKey, w))
            return 1;
        p += n;
    }
    return 0;
}

// Copies the old lines, a repeated line dropped, the node line in place of each line that names
// a node, and at the end when none did.
static int clusterRewrite(FILE *out, void *user)
{
    ClusterRewrite *w = (ClusterRewrite *)user;
    size_t cap = w->size + 2;
    char *line = (char *)malloc(cap);
    char *prev = (char *)calloc(cap, 1);
    char *padded = (char *)malloc(cap + 2);
    int replaced = 0, first = 1;
    int ok = line && prev && padded;
    while (ok && w->in && fgets(line, (int)cap, w->in)) {
        if (!first && strcmp(line, prev) == 0)
            continue;
        first = 0;
        strcpy(prev, line);
        snprintf(padded, cap + 2, " %s ", line);
        for (char *q = padded; *q; q++)
            if (*q == '\n')
                *q = ' ';
        if (clusterLineNamesNode(w, padded)) {
            ok = fputs(w->nodeLine, out) >= 0;
            replaced = 1;
        } else {
            ok = fputs(line, out) >= 0;
        }
    }
    if (ok && w->in && ferror(w->in))
        ok = 0;
    if (ok && !replaced)
        ok = fputs(w->nodeLine, out) >= 0;
    free(line);
    free(prev);
    free(padded);
    return ok && !ferror(out);
}

void CONNmngrUpdateClusterFile(const char *path, PLIST nodes, const char *cmHost, int cmPort)
{
    if (!path || PLIST_CountElements(nodes, NULL) <= 1)
        return;
    // The node line and each node's " host:port " key.
    char *nodeLine = NULL;
    size_t nodeLen = 0;
    FILE *nl = open_memstream(&nodeLine, &nodeLen);
    if (!nl)
        return;
    int count = 0;
    for (PLIST_NODE *n = nodes; n; n = n->next) {
        ClusterNode *cn = (ClusterNode *)n->data;
        if (!cn)
            continue;
        const char *h = cn->name && *cn->name ? cn->name : orEmpty(cmHost);
        int port = cn->name && *cn->name ? cn->port : cmPort;
        fprintf(nl, "%s%s:%d", count++ ? " " : "", h, port);
    }
    fputc('\n', nl);
    fclose(nl);
    char **keys = (char **)calloc((size_t)count + 1, sizeof *keys);
    int k = 0;
    for (PLIST_NODE *n = nodes; n && keys; n = n->next) {
        ClusterNode *cn = (ClusterNode *)n->data;
        if (!cn)
            continue;
        const char *h = cn->name && *cn->name ? cn->name : orEmpty(cmHost);
        int port = cn->name && *cn->name ? cn->port : cmPort;
        if (asprintf(&keys[k], " %s:%d ", h, port) < 0)
            keys[k] = NULL;
        k++;
    }
    if (!keys) {
        free(nodeLine);
        return;
    }
    // The new file is written whole beside the old one and renamed over it only when every
    // write succeeded (fileSave; one rewritten in place is read whole before a byte is
    // written), so that a full disk leaves the old file as it was. A "~" file is what an
    // older client's rewrite left when it stopped midway: without ".clusterHosts" it is the
    // old content and is read instead; it goes once the new file is saved.
    char *tmp = NULL;
    if (asprintf(&tmp, "%s~", path) < 0)
        tmp = NULL;
    FILE *in = fopen(path, "re");
    int missing = !in && errno == ENOENT, fromLeftover = 0;
    if (missing && tmp) {
        in = fopen(tmp, "re");
        fromLeftover = in != NULL;
        if (in || errno != ENOENT)
            missing = 0;
    }
    struct stat st;
    if (in && fstat(fileno(in), &st) != 0) {
        fclose(in);
        in = NULL;
    }
    ClusterRewrite w = {in, in ? (size_t)st.st_size : 0, keys, k, {}, nodeLine};
    for (int i = 0; i < k && !w.index.off; i++) {
        if (!keys[i])
            continue;
        const char *key = keys[i] + 1;
        size_t n = strlen(key);
        uint32_t h = nameIndexHashExact(key, n);
        if (!nameIndexFindExact(&w.index, key, n, h, clusterKey, &w))
            nameIndexAdd(&w.index, h, (uintptr_t)i + 1);
    }
    int saved = (in || missing) && fileSave(path, FILE_MODE_KEEP_UMASK, clusterRewrite, &w);
    if (tmp && (saved || !fromLeftover))
        unlink(tmp);
    free(tmp);
    if (in)
        fclose(in);
    nameIndexFree(&w.index);
    for (int i = 0; i < k; i++)
        free(keys[i]);
    free(keys);
    free(nodeLine);
}

static void updateClusterFile(void)
{
    PLIST nodes = NULL;
    if (CONNmngrGetNodeList(&nodes) == 1) {
        char *path = CONNmngrClusterFilePath();
        // Read and rewritten under the per-user lock: a second instance's line stays.
        int lock = CONFIGlockUserFiles();
        CONNmngrUpdateClusterFile(path, nodes, CONNmngrGetCMHostName(), mgr.cm ? LXPMGetPort(mgr.cm) : mgr.port);
        fileUnlock(lock);
        free(path);
    }
    freeNodeList(nodes);
}

// ---- login ----

static int versionTooOld(const VER *v)
{
    const unsigned char *min = TVMCgetMinServerVersion();
    VER m;
    VER_initVersion(&m, min[0], min[1], min[2], 0);
    return VER_lessThan(v, &m);
}

static void takeLogin(char *serverUser, const LXPMPermissions *perms)
{
    setServerUser(serverUser);
    mgr.perms = *perms;
}

static int redirect(const char *serverUser, const char *extra)
{
    setText(&mgr.forwardedFrom, serverUser && *serverUser ? serverUser : mgr.server);
    char *host = NULL;
    int port = TVM_DEFAULT_PORT;
    if (!CONNECTgetHostAndPort(extra, &host, &port) || !*host) {
        free(host);
        return 0;
    }
    if (!mgr.configuredServer)
        mgr.configuredServer = mgr.server ? strdup(mgr.server) : NULL;
    setText(&mgr.redirectHost, host);
    char *from = mgr.forwardedFrom;
    mgr.forwardedFrom = NULL;
    dropCM();
    mgr.forwardedFrom = from;
    setText(&mgr.server, host);
    mgr.port = port;
    SetKerberosHostName(host);
    setText(&mgr.redirectedPCM, host);
    free(host);
    return 1;
}

// The challenge rounds; 1 logged in, else the failing status (a text set where there is one).
static int challenge(int kind, char *prompt)
{
    char *prevWire = NULL;
    int result = 128, notices = 0;
    for (;;) {
        char *wire = NULL;
        if (kind == LXPM_PROMPT_TEXT || kind == LXPM_PROMPT_SECRET) {
            char *answer = NULL;
            int r = sessionConnGui()->authPrompt(NULL, orEmpty(prompt), kind == LXPM_PROMPT_SECRET, &answer);
            if (r != 1) {
                wipeFree(answer);
                lastError("");
                result = 128;
                break;
            }
            if (kind == LXPM_PROMPT_SECRET)
                UTILSencryptPassword(orEmpty(answer), &wire);
            else
                wire = strdup(orEmpty(answer));
            wipeFree(answer);
        } else if (kind == LXPM_PROMPT_INFO || kind == LXPM_PROMPT_WARNING) {
            if (++notices > MAX_NOTICES) {
                lastError(MESGWarnLoginTooManyNotices);
                result = 128;
                break;
            }
            sessionGui()->messageBox(NULL, 0, orEmpty(prompt), kind == LXPM_PROMPT_INFO ? GUI_MSG_INFO : GUI_MSG_WARNING,
                                     MSGtr("_OK"), NULL, NULL);
            wire = prevWire ? strdup(prevWire) : NULL;
        } else {
            result = 128;
            break;
        }
        wipeFree(prevWire);
        prevWire = wire;
        int status = 128, nextKind = 0;
        char *serverUser = NULL, *extra = NULL;
        LXPMPermissions perms;
        memset(&perms, 0, sizeof perms);
        if (!LXPMAuthenticateResponse(mgr.cm, kind, orEmpty(wire), &status, &serverUser, &perms, &nextKind, &extra)) {
            free(serverUser);
            free(extra);
            lastError(kLost);
            result = 128;
            break;
        }
        if (status == LXPM_AUTH_CHALLENGE) {
            free(serverUser);
            free(prompt);
            prompt = extra;
            kind = nextKind;
            continue;
        }
        free(extra);
        if (status == 1) {
            takeLogin(serverUser, &perms);
            result = 1;
            break;
        }
        free(serverUser);
        loginText(status);
        if (status == LXPM_AUTH_INVALID_LOGIN) {
            CONNmngrAutoReconnectSetSTOP(NULL);
            dropCM();
            result = -160;
            break;
        }
        result = status;
        break;
    }
    wipeFree(prevWire);
    free(prompt);
    return result;
}

static int login(int prompts)
{
    if (mgr.cm && LXPMBroken(mgr.cm))
        dropCM();
    else if (mgr.cm && mgr.authenticated)
        return 1;
    if (mgr.cm)
        dropCM();
    setText(&mgr.configuredServer, NULL);
    int clusterTried = 0, clusterUsed = 0, redirects = 0;
    int status = 128;
    int promptKind = 0;
    char *prompt = NULL;
    for (;;) {
        monitorf(MESGInfoStatusConnectClusterMgr_s, orEmpty(mgr.server), mgr.port);
        int error = 0;
        LXPMConnection *c =
            LXPMConnectToHost(orEmpty(mgr.server), mgr.port, LXPM_CLUSTER_MANAGER, CONFIGisSSLAvailable(), NULL, &error);
        if (!c && !clusterTried) {
            clusterTried = 1;
            char *server = mgr.server ? strdup(mgr.server) : NULL;
            int port = mgr.port;
            c = clusterFailover();
            if (c)
                clusterUsed = 1;
            else
                mgr.port = port;
            if (!c)
                connectText(server, port, error);
            free(server);
        } else if (!c) {
            connectText(mgr.server, mgr.port, error);
        }
        if (!c) {
            advanceLost();
            return 128;
        }
        attachConn(&mgr.cm, c);
        LXPMSetIOTimeout(c, LXPM_MANAGER_TIMEOUT_MS);
        char *enc = NULL;
        if (mgr.password && *mgr.password) {
            UTILSencryptPassword(mgr.password, &enc);
            if (!enc) {
                // Without the cipher key the password cannot go out: say so rather than
                // falling back to a ticket login.
                char *why = TVMCcipherKeyMissingText(CONFIGgetInstallDir(), ServerUseAES256 ? PWD_AES : PWD_OLDSTYLE);
                lastError(why ? why : kLost);
                free(why);
                dropCM();
                advanceLost();
                return 128;
            }
        }
        monitor(MESGInfoStatusSendCredentials);
        LOGlogInfo("Sending Authenticate User Request");
        VER sv;
        memset(&sv, 0, sizeof sv);
        char *serverUser = NULL, *extra = NULL;
        LXPMPermissions perms;
        memset(&perms, 0, sizeof perms);
        status = 128;
        int ok = LXPMAuthenticateUser(c, TVMCgetVersion(), orEmpty(mgr.user), enc, 0, &status, &sv, &serverUser,
                                      &perms, &promptKind, &extra, orEmpty(mgr.server));
        wipeFree(enc);
        if (!ok) {
            dropCM();
            status = 128;
        }
        if (status != 128) {
            mgr.serverVersion = sv;
            // The engine reads the fields of startup prompts by the same version.
            *XDESKSETserverVersion() = sv;
        }
        if (status == 1) {
            if (versionTooOld(&sv)) {
                LOGlogWarning("Server Version is %d.%d.%d.%d. It is incompatible with this version of the Client.",
                              sv.major, sv.minor, sv.beta, sv.update);
                status = 161;
                char client[32], server[32], buf[1024];
                const VER *cv = TVMCgetVersion();
                snprintf(client, sizeof client, "%d.%d", cv->major, cv->minor);
                snprintf(server, sizeof server, "%d.%d", sv.major, sv.minor);
                snprintf(buf, sizeof buf, MSGtrf(MESGInfoUnsupportedServerVersion_ss), client, server);
                if (CONNmngrAutoReconnectAttempted())
                    lastError("Incorrect credentials.");
                else
                    lastError(buf);
                free(serverUser);
            } else {
                LOGlogInfo("Authenticated to the server using %s. Server Version is %d.%d.%d.%d\n",
                           perms.kerberosLogin ? "kerberos ticket" : "user credentials", sv.major, sv.minor, sv.beta,
                           sv.update);
                takeLogin(serverUser, &perms);
                lastError("");
            }
        } else if (status == LXPM_AUTH_REDIRECT) {
            int moved = ++redirects <= MAX_REDIRECTS && redirect(serverUser, extra);
            free(serverUser);
            if (!moved) {
                dropCM();
                status = 128;
                lastError(kLost);
            }
        } else if (status == LXPM_AUTH_CHALLENGE) {
            free(serverUser);
            free(prompt);
            prompt = extra;
            extra = NULL;
        } else {
            free(serverUser);
            if (status != LXPM_AUTH_INVALID_LOGIN)
                loginText(status);
        }
        free(extra);
        if (status == LXPM_AUTH_INVALID_LOGIN) {
            lastError(kBadCredentials);
            dropCM();
            advanceLost();
            return 128;
        }
        if (status == LXPM_AUTH_REDIRECT)
            continue;
        break;
    }
    if (status == LXPM_AUTH_CHALLENGE) {
        if (!prompts) {
            free(prompt);
            status = 64;
        } else {
            int r = challenge(promptKind, prompt);
            if (r == -160)
                return 160;
            status = r;
        }
    }
    if (status == 1) {
        mgr.authenticated = 1;
        if (mgr.perms.cluster && !clusterUsed)
            updateClusterFile();
        lastError("");  // a failed node list does not make the login fail
        return 1;
    }
    advanceLost();
    dropCM();
    return status;
}

int CONNmngrEnsureServerConnection(void)
{
    return login(1);
}

int CONNmngrEnsureServerConnectionNoPrompt(void)
{
    return login(0);
}

// ---- sessions and proxy managers ----

void CONNmngrGetHostAndDisplay(const char *session, char **host, uint16_t *display)
{
    if (!session)
        return;
    const char *s = UTILSskipLeadingWhitespaces(session);
    if (!*s)
        return;
    const char *sep = FindPortSeperator(s);
    if (!sep)
        return;
    if (host)
        *host = strndup(s, (size_t)(sep - s));
    if (display)
        *display = (uint16_t)strtoul(sep + 1, NULL, 10);
}

int CONNmngrCreatePM(const char *address)
{
    freeConn(&mgr.pm);
    char *host = NULL;
    int port = TVM_DEFAULT_PORT;
    if (!CONNECTparseHostAndPort(address, &host, &port)) {
        connectText("", port, 2);
        return 128;
    }
    // The cluster node is the address's host text as given; an empty one reaches the server's own host.
    const char *to = *host ? host : mgr.redirectedPCM && *mgr.redirectedPCM ? mgr.redirectedPCM : orEmpty(mgr.server);
    int error = 0;
    LXPMConnection *c = LXPMConnectToHost(to, port, LXPM_PROXY_MANAGER, CONFIGisSSLAvailable(), NULL, &error);
    if (!c) {
        connectText(to, port, error);
        free(host);
        return 128;
    }
    LXPMSetIOTimeout(c, LXPM_MANAGER_TIMEOUT_MS);
    LXPMSetNodenameAndPortOfCluster(c, host, port);
    attachConn(&mgr.pm, c);
    free(host);
    return 1;
}

// The session's "ConnectionTimeout" (seconds, from the peer's configuration block) at
// msPerSecond: taken in 1..86400, 30 when not positive, multiplied in 64 bits.
static uint32_t connectionTimeoutMs(unsigned int msPerSecond)
{
    int64_t seconds = XDESKSETget()->ConnectionTimeout;
    if (seconds <= 0)
        seconds = 30;
    if (seconds > 86400)
        seconds = 86400;
    return (uint32_t)(seconds * msPerSecond);
}

LXPMConnection *CONNmngrConnectToProxy(const char *address, int proxyPort, const char *proxyKey)
{
    mgr.proxy = NULL;
    char *host = NULL;
    int port = 0;
    if (!address || !CONNECTparseHostAndPort(address, &host, &port)) {
        free(host);
        host = NULL;
    }
    if (!host || !*host) {
        free(host);
        const char *ip = mgr.pm ? LXPMGetHostIP(mgr.pm) : NULL;
        host = strdup(orEmpty(ip));
    }
    monitorf(MESGInfoStatusConnectProxy_s, host, proxyPort);
    monitor(MESGInfoStatusNegotiateProxy);
    const XdesksetRecord *x = XDESKSETget();
    int error = 0;
    LXPMConnection *c = LXPMConnectToHost(orEmpty(host), proxyPort, x->SSLDesktop ? LXPM_PROXY_TLS : LXPM_PROXY,
                                          CONFIGisSSLAvailable(), proxyKey, &error);
    free(host);
    monitor(MESGInfoStatusPrepareDesktop);
    monitor(MESGInfoStatusProcessRequests);
    SetProxyPingFunc(ProxyPing, connectionTimeoutMs(1000));
    mgr.proxy = c;
    return c;
}

uint32_t ProxyPing(int, uint32_t, void *)
{
    if (!_calibrating) {
        EngineRequest r;
        memset(&r, 0, sizeof r);
        r.type = REQ_PING;
        engine_notify(&r);
    }
    return 5000;
}

// A ping's reply is read from a watch of the GUI loop, not waited for: a link that stops
// answering is found within this time and the GUI never stops for it.
enum { PING_REPLY_MS = 5000, PING_WATCH_MS = 20 };

static void pingFailed(int pm)
{
    if (!pm) {
        debugPrintL(DEBUG_KEEPALIVE_LEVEL, "PING to CM failed. Will stop sending PING.\n");
        mgr.cmSlot = NULL;
    } else {
        debugPrintL(DEBUG_KEEPALIVE_LEVEL, "PING to PM failed. Will stop sending PING.\n");
        mgr.pmSlot = NULL;
        const XdesksetRecord *x = XDESKSETget();
        if (x->EnableSuspendResume && x->SuspendResumeAllowed)
            mgr.pmLost = 1;
    }
    mgr.roundFailed = 1;
}

static void endPingRound(void)
{
    if (mgr.roundFailed && !connection_reconnect())
        sessionConnGui()->initialUpdate();
    // Ending, the timer's id stays recorded until the CM connection is dropped; its next tick ends it.
    mgr.timerRunning = mgr.pmLost || mgr.roundOk;
}

// 1 while the slot's reply is still awaited.
static int pingAwaited(LXPMConnection **slot, int pm)
{
    LXPMConnection *c = slot ? *slot : NULL;
    if (!c)
        return 0;  // freed meanwhile, as a tick skips a slot without a connection
    if (!LXPMPingPending(c)) {  // read by a request sent meanwhile
        if (LXPMBroken(c))
            pingFailed(pm);
        else
            mgr.roundOk = 1;
        return 0;
    }
    int status = 0;
    int r = LXPMPingPoll(c, &status);
    if (r == 0 && !LXPMPingTimeLeft(c))
        r = LXPMPingReceive(c, &status) ? 1 : -1;  // no reply in time: the connection is ended
    if (r > 0)
        mgr.roundOk = 1;
    else if (r < 0)
        pingFailed(pm);
    return r == 0;
}

static int pingWatchTick(void *)
{
    if (mgr.cmPinging)
        mgr.cmPinging = pingAwaited(mgr.cmSlot, 0);
    if (mgr.pmPinging)
        mgr.pmPinging = pingAwaited(mgr.pmSlot, 1);
    if (mgr.cmPinging || mgr.pmPinging)
        return 1;
    mgr.pingWatch = 0;
    endPingRound();
    return 0;
}

// 1 when the ping went out and its reply is awaited.
static int startPing(LXPMConnection **slot, int pm)
{
    if (!slot || !*slot)
        return 0;
    if (!LXPMPingSend(*slot, PING_REPLY_MS)) {
        pingFailed(pm);
        return 0;
    }
    if (LXPMPingPending(*slot))
        return 1;
    mgr.roundOk = 1;  // the keep-alive form has no reply
    return 0;
}

static void settlePing(LXPMConnection **slot, int pm)
{
    if (!slot || !*slot || !LXPMPingPending(*slot))
        return;
    if (LXPMPingReceive(*slot, NULL))
        mgr.roundOk = 1;
    else
        pingFailed(pm);
}

static int keepAliveTick(void *)
{
    if (!mgr.timerRunning)
        return 0;
    if (mgr.pingWatch)
        return 1;  // the last round's replies are still awaited
    if (mgr.pmLost) {
        mgr.pmLost = 0;
        if (!connection_reconnect())
            sessionConnGui()->warnConnectionToPMLost();
    }
    mgr.roundOk = mgr.roundFailed = 0;
    mgr.cmPinging = startPing(mgr.cmSlot, 0);
    mgr.pmPinging = startPing(mgr.pmSlot, 1);
    if (mgr.cmPinging || mgr.pmPinging) {
        mgr.pingWatch = tvmTimeoutAdd(PING_WATCH_MS, pingWatchTick, NULL);
        if (mgr.pingWatch)
            return 1;
        // no watch: the replies are read here, within their short time
        mgr.cmPinging = mgr.pmPinging = 0;
        settlePing(mgr.cmSlot, 0);
        settlePing(mgr.pmSlot, 1);
    }
    endPingRound();
    return mgr.timerRunning;
}

void CONNmngrSetPingCallback(void)
{
    // A new session while the timer runs: its connections are pinged from the next tick on,
    // also where an earlier ping failed. A timer that has ended is started anew.
    if (mgr.timerId && mgr.timerRunning) {
        mgr.cmSlot = &mgr.cm;
        mgr.pmSlot = &mgr.pm;
        mgr.pmLost = 0;
        return;
    }
    stopKeepAlive();
    mgr.cmSlot = &mgr.cm;
    mgr.pmSlot = &mgr.pm;
    mgr.pmLost = 0;
    mgr.timerId = tvmTimeoutAdd(connectionTimeoutMs(500), keepAliveTick, NULL);
    mgr.timerRunning = mgr.timerId != 0;
}

int CONNmngrGetNodeList(PLIST *list)
{
    int status = 128;
    if (!mgr.cm || !LXPMGetNodeList(mgr.cm, &status, list)) {
        if (status == 128)
            lastError(kLost);
        else
            unknownError(status);
        return 128;
    }
    return status;
}

void CONNmngrShutdownSockets(void)
{
    pthread_mutex_lock(&connLock);
    if (mgr.cm)
        LXPMShutdown(mgr.cm);
    if (mgr.pm)
        LXPMShutdown(mgr.pm);
    pthread_mutex_unlock(&connLock);
}

void CONNmngrCleanup(void)
{
    CONNmngrAutoReconnectTakeVerdict(connection_reconnect());
    dropCM();
    freeConn(&mgr.pm);
    mgr.proxy = NULL;
    setText(&mgr.redirectedPCM, NULL);
}

// The engine-thread reads of the PM connection (the desktop title): copies under the lock.
void CONNmngrCopyPMTexts(char *ip, int ipSize, char *host, int hostSize)
{
    if (ip && ipSize > 0)
        ip[0] = 0;
    if (host && hostSize > 0)
        host[0] = 0;
    pthread_mutex_lock(&connLock);
    if (mgr.pm) {
        if (ip && ipSize > 0)
            snprintf(ip, (size_t)ipSize, "%s", orEmpty(LXPMGetHostIP(mgr.pm)));
        if (host && hostSize > 0)
            snprintf(host, (size_t)hostSize, "%s", orEmpty(LXPMGetHostname(mgr.pm)));
    }
    pthread_mutex_unlock(&connLock);
}

void CONNmngrCopyServerUser(char *buf, int size)
{
    if (!buf || size <= 0)
        return;
    pthread_mutex_lock(&connLock);
    snprintf(buf, (size_t)size, "%s", orEmpty(mgr.serverUser));
    pthread_mutex_unlock(&connLock);
}

int CONNmngrHasPM(void)
{
    pthread_mutex_lock(&connLock);
    int has = mgr.pm != NULL;
    pthread_mutex_unlock(&connLock);
    return has;
}

void CONNmngrResetForTest(void)
{
    dropCM();
    freeConn(&mgr.pm);
    mgr.proxy = NULL;
    setText(&mgr.server, NULL);
    setText(&mgr.user, NULL);
    wipeFree(mgr.password);
    mgr.password = NULL;
    mgr.port = TVM_DEFAULT_PORT;
    setText(&mgr.redirectHost, NULL);
    setText(&mgr.configuredServer, NULL);
    setText(&mgr.redirectedPCM, NULL);
    memset(&mgr.serverVersion, 0, sizeof mgr.serverVersion);
    memset(XDESKSETserverVersion(), 0, sizeof(VER));
    memset(&mgr.perms, 0, sizeof mgr.perms);
    mgr.cmSlot = mgr.pmSlot = NULL;
    mgr.pmLost = 0;
}

// Used by the request wrappers.
LXPMConnection *CONNmngrCM(void)
{
    return mgr.cm;
}

void CONNmngrDropCM(void)
{
    dropCM();
}
