/*
 * Launches, resumes and joins remote sessions and remembers details of the last one. Each of the
 * three paths asks the cluster manager for an address and a token, connects to the proxy manager
 * there, trades the token for a proxy port, a key and a configuration block, then connects to the
 * proxy and hands that connection to the engine. The statics carry the results between calls: the
 * getters, the title builder and the next resume read them. In each path 1 means the engine
 * started, and most other statuses select an error text.
 */
#include "session/launcher.h"

#include "dix/sessionconfig.h"
#include "engine/engine.h"
#include "session/config.h"
#include "session/connmgr.h"
#include "session/messages.h"
#include "session/mru.h"
#include "session/upcalls.h"
#include "session/utils.h"
#include "session/xdeskset.h"
#include "src/config.h"
#include "src/lxpmxclientprotocol.h"
#include "src/userfiles.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int is_join_session;

// A port, not a display number: display 5 is stored as 6005. The start value 65535 makes
// LAUNCHERgetDisplay return 59535 until a launch, resume or join sets a real port.
static uint16_t displayPort = 65535;
// NULL or empty marks the user's own session; a join stores the share text it received.
static char *shareString;
static char *lastXdeskset;
static char *lastXdesksetName;
static char *lastSession;
static char *lastProxyHost;
static char *lastForwardingKey;
static int secureFlag;
static int sharePermission = -1;
static int cachePassword;
// Owned here. Records returned by LAUNCHERgetCachedConnection point into this list.
static PLIST recent;
static LauncherEngineStartFn engineStart = engine_start;

static const char *orEmpty(const char *s)
{
    return s ? s : "";
}

// The copy is made before the old text is freed because value may be the slot's own pointer, for
// instance when LAUNCHERgetLastSession() is passed back to LAUNCHERresumeSession. A null value, or
// a failed copy, leaves the slot NULL.
static void setText(char **slot, const char *value)
{
    char *copy = value ? strdup(value) : NULL;
    if (*slot)
        memset(*slot, 0, strlen(*slot));
    free(*slot);
    *slot = copy;
}

static void wipeFree(char *s)
{
    if (s) {
        memset(s, 0, strlen(s));
        free(s);
    }
}

static void monitor(const char *text)
{
    sessionGui()->startupMonitorAdd(MSGtr(text));
}

// Puts another function in the engine's place; NULL brings engine_start back.
void LAUNCHERsetEngineStart(LauncherEngineStartFn fn)
{
    engineStart = fn ? fn : engine_start;
}

// ---- getters ----

int LAUNCHERgetDisplay(void) { return (int)(uint16_t)(displayPort - 6000); }
int LAUNCHERisMasterDesktop(void) { return !shareString || !*shareString; }
int LAUNCHERgetSharePermission(void) { return sharePermission; }
// This and the text getters below return the stored pointer itself, which may be NULL and stays
// valid only until the slot is next set. Callers must not free it.
const char *LAUNCHERgetLastXdeskset(void) { return lastXdeskset; }
const char *LAUNCHERgetLastSession(void) { return lastSession; }
const char *LAUNCHERgetLastProxyHostname(void) { return lastProxyHost; }
const char *LAUNCHERgetLastForwardingKey(void) { return lastForwardingKey; }
const char *LAUNCHERgetShareString(void) { return shareString; }
void LAUNCHERsetCachePassword(int flag) { cachePassword = flag; }

// Presets the two values that the next LAUNCHERresumeSession sends to the cluster manager, for a
// process that did not launch the session itself.
void LAUNCHERsetReconnectInfo(const char *key, const char *proxyHost)
{
    setText(&lastForwardingKey, key);
    setText(&lastProxyHost, proxyHost);
}

// Builds "host:display", so host "n1" with port 6005 gives "n1:5". The caller frees the result;
// NULL means no proxy manager, an empty host or no memory.
char *LAUNCHERgetProxyString(void)
{
    char host[1024];
    CONNmngrCopyPMTexts(NULL, 0, host, sizeof host);
    if (!CONNmngrHasPM() || !*host)
        return NULL;
    char *s = NULL;
    if (asprintf(&s, "%s:%d", host, LAUNCHERgetDisplay()) < 0)
        return NULL;
    return s;
}

// Either output may be NULL when the caller does not want it. Without a proxy object the result is
// 128 and nothing is written.
int LAUNCHERgetProxyNodeAndDisplay(char **node, int *display)
{
    LXPMConnection *pm = CONNmngrGetProxyObj();
    if (!pm)
        return 128;
    int port = 0;
    if (node)
        LXPMGetNodenameAndPortOfCluster(pm, node, &port);
    if (display)
        *display = LAUNCHERgetDisplay();
    return 1;
}

const char *LAUNCHERgetProxyNodeName(void)
{
    LXPMConnection *pm = CONNmngrGetProxyObj();
    const char *n = pm ? LXPMGetNodeName(pm) : NULL;
    return n ? n : "";
}

// ---- recent connections ----

PLIST LAUNCHERgetCachedConnections(void)
{
    // The reload drops the old list first, so records obtained earlier through
    // LAUNCHERgetCachedConnection must not be used after this call.
    MRU_free(&recent);
    MRU_load(&recent);
    return recent;
}

// Searches the list as it stands and does not load it, so before LAUNCHERgetCachedConnections or a
// caching call it finds nothing. Host and port must match, the host case-sensitively; the user is
// not compared, so the first entry for a server wins.
TvmConnection *LAUNCHERgetCachedConnection(const char *text)
{
    char *host = NULL;
    int port = TVM_DEFAULT_PORT;
    if (!CONNECTparseHostAndPort(text, &host, &port))
        return NULL;
    TvmConnection *found = NULL;
    for (PLIST_NODE *n = recent; n && !found; n = n->next) {
        TvmConnection *c = (TvmConnection *)n->data;
        if (c && c->port == port && strcmp(orEmpty(c->server), host) == 0)
            found = c;
    }
    free(host);
    return found;
}

void LAUNCHERcacheConnInfo(TvmConnection *r)
{
    if (!r)
        return;
    // Server, port and user come from the live connection rather than from r. The password is
    // handed over only while cachePassword is set.
    MRU_cache(&recent, CONNmngrGetServerName(), CONNmngrGetServerPort(), CONNmngrGetUserName(), r->xdesksetShared,
              r->xdesksetName, r->xrunspecShared, r->xrunspecName, cachePassword ? r->password : NULL);
}

// Answer 1 opens the main window, and the dialog returns only if that window ends with 6. The
// result is the dialog's last answer, not the window's: 1, then 6, then 0 gives 0.
int LAUNCHERshowConnDlg(TvmConnection *record, int flag)
{
    int answer;
    for (;;) {
        answer = sessionConnGui()->runConnectionDlg(record, flag);
        if (answer != 1)
            break;
        if (sessionGui()->runMain(record) != 6)
            break;
    }
    return answer;
}

// ---- desktop title ----

enum { TITLE_SIZE = 1024 };

// Expands the '@' codes of the title template and adds the product name. The caller frees the
// result, which holds at most TITLE_SIZE characters; NULL means no proxy manager or no memory.
char *LAUNCHERgetDesktopTitle(void)
{
    if (!CONNmngrHasPM())
        return NULL;
    char ip[256], host[1024];
    CONNmngrCopyPMTexts(ip, sizeof ip, host, sizeof host);
    // sizeof does not evaluate its operand, so the record is not read before the lock is taken.
    // The copy lets the expansion below run without holding it.
    char custom[sizeof XDESKSETget()->CustomTitle];
    XDESKSETlock();
    snprintf(custom, sizeof custom, "%s", XDESKSETget()->CustomTitle);
    XDESKSETunlock();
    const char *templ = *custom ? custom : XDESKSETgetDefaultCustomTitle();
    char user[1024];
    CONNmngrCopyServerUser(user, sizeof user);
    char *out = (char *)malloc(TITLE_SIZE + 1);
    if (!out)
        return NULL;
    size_t len = 0;
    for (const char *p = templ; *p && len < TITLE_SIZE; p++) {
        if (*p != '@') {
            out[len++] = *p;
            continue;
        }
        // A lone '@' at the end of the template is dropped.
        if (!*++p)
            break;
        // Has room for the longest "host:display": 1023 characters of host, a colon, five digits
        // and the terminator make 1030.
        char buf[1100];
        const char *rep = buf;
        switch (*p) {
        case '#':
            snprintf(buf, sizeof buf, "%d", LAUNCHERgetDisplay());
            break;
        case 'A':
        case 'a':
            rep = ip;
            break;
        case 'D':
        case 'd':
            snprintf(buf, sizeof buf, "%s%s%d", host, *host ? ":" : "", LAUNCHERgetDisplay());
            // Without a host the whole code expands to nothing, instead of a bare display number.
            if (!*host)
                buf[0] = 0;
            break;
        case 'N':
        case 'n':
            rep = host;
            break;
        case 'S':
        case 's':
            rep = secureFlag ? MESGsecure : "";
            break;
        case 'U':
        case 'u':
            rep = user;
            break;
        case 'X':
        case 'x':
            // A join does not update lastXdesksetName, so the name could belong to an earlier
            // session.
            rep = is_join_session ? "" : orEmpty(lastXdesksetName);
            break;
        default:
            // An unlisted character stands for itself: "@@" gives "@".
            buf[0] = *p;
            buf[1] = 0;
            break;
        }
        size_t n = strlen(rep);
        // A replacement that does not fit is left out whole, while the text after it is still
        // tried. The strict limit also keeps room for the terminator.
        if (len + n >= TITLE_SIZE)
            continue;
        memcpy(out + len, rep, n);
        len += n;
    }
    out[len] = 0;
    const char *product = TVMCgetProductName();
    size_t plen = strlen(product);
    // The 3 is the length of " - ". With a 10-character product name, a title of up to 1011
    // characters keeps its full text.
    if (len + 3 + plen <= TITLE_SIZE) {
        snprintf(out + len, TITLE_SIZE + 1 - len, " - %s", product);
    } else {
        // The 6 is the length of "... - ". With a 10-character product name, 1008 characters of
        // title are kept, and 1008 + 6 + 10 fills TITLE_SIZE exactly.
        size_t keep = TITLE_SIZE > plen + 6 ? TITLE_SIZE - plen - 6 : 0;
        if (keep > len)
            keep = len;
        snprintf(out + keep, TITLE_SIZE + 1 - keep, "... - %s", product);
    }
    return out;
}

// ---- starting the engine ----

static int startEngine(LXPMConnection *proxy, const char *key, const char *share)
{
    // The engine's own reason is preferred as the error text, with a general one if it gives none.
    // The ping callback is set only once the engine has started.
    if (!engineStart(proxy, key, share)) {
        const char *refusal = engine_start_refusal();
        UTILSsetLastErrorMsg(refusal ? refusal : MESGWarnSesFailedToStart);
        return 128;
    }
    CONNmngrSetPingCallback();
    return 1;
}

static void readBlock(const CfgBlock *block)
{
    // The failure paths also come through here, so block is still NULL if the request did not fill
    // it.
    XDESKSETreadConfigBlock(block);
}

// ---- launch ----

struct LaunchTexts {
    int status;
    // NULL stands for MESGWarnSesTooManySessions; cmLaunchText makes the swap.
    const char *text;
};

static void cmLaunchText(int r)
{
    static const LaunchTexts texts[] = {
        {130, "The specified Xdeskset file does not exist on the server."},
        {165, NULL},
        {166, "The specified Xrunspec file does not exist on the server."},
        {167, "No Node is available to run the session.\nPlease contact your administrator."},
        {171, "Specified Node is disabled.\nPlease contact your administrator."},
    };
    for (const LaunchTexts &t : texts)
        if (t.status == r) {
            UTILSsetLastErrorMsg(t.text ? t.text : MESGWarnSesTooManySessions);
            return;
        }
    // For a status not in the table, the text depends on whether the cluster manager is still
    // connected: a failed start if so, a lost connection if not.
    UTILSsetLastErrorMsg(CONNmngrConnectedToCM() ? MESGWarnSesFailedToStart : MSGErrLostProxy);
}

// Gives NULL when the owner is the logged-in user, so files of one's own are built without an
// owner. The result is borrowed from the argument and must not be freed.
static const char *ownerUnlessUser(const char *owner)
{
    const char *user = CONNmngrGetUserName();
    if (owner && user && strcmp(owner, user) == 0)
        return NULL;
    return owner;
}

static UserFile *identity(const char *name, const char *owner, const char *group, int shared, int letter)
{
    // An empty name yields no identity, which the launch passes on as NULL.
    if (!name || !*name)
        return NULL;
    return CONNmngrBuildUserFile(name, ownerUnlessUser(owner), group, shared, letter);
}

// Stores "owner;name", or "-;name" for a shared file: owner "ann" and name "dev" give "ann;dev".
// With no profile it stores ";". LAUNCHERresumeSession takes the part after the last semicolon as
// the name.
static void setLastXdeskset(const UserFile *profile)
{
    char *s = NULL;
    if (profile &&
        asprintf(&s, "%s;%s", profile->shared ? "-" : orEmpty(profile->owner), orEmpty(profile->name)) >= 0) {
        free(lastXdeskset);
        lastXdeskset = s;
    } else {
        setText(&lastXdeskset, ";");
    }
}

// Returns 1 when the engine was started, 10 when the Xrunspec was started in an existing session,
// 0 when the user left the session list without a choice, and otherwise the status of the step
// that failed.
int LAUNCHERlaunchProxy(GtkWidget *parent, const char *xdName, const char *xdOwner, const char *xdGroup,
                        int xdShared, const char *xrName, const char *xrOwner, const char *xrGroup, int xrShared,
                        int reportSuspended)
{
    int r = CONNmngrEnsureServerConnection();
    if (r != 1)
        return r;
    UserFile *xd = identity(xdName, xdOwner, xdGroup, xdShared, 'p');
    UserFile *xr = identity(xrName, xrOwner, xrGroup, xrShared, 's');
    // Everything released at done is declared and set to NULL before the first goto, so the exit
    // works from any stage. The inner braces further down keep later initialisations out of the
    // scope that the jumps cross.
    char *target = NULL, *pmAddress = NULL, *token = NULL, *proxyKey = NULL;
    UserFile *profile = NULL;
    CfgBlock *block = NULL;
    uint16_t display = 0;
    int checkReuse = 1;
    // One round per cluster manager request. The results of the previous round are released and
    // cleared first, so a request that fills nothing leaves no stale pointer for done to free
    // again.
    for (;;) {
        free(pmAddress);
        wipeFree(token);
        ufFree(profile);
        pmAddress = token = NULL;
        profile = NULL;
        r = CONNmngrRequestCMLaunch(reportSuspended, checkReuse, xd, xr, target, CONNmngrGetForwardedFrom(), &display,
                                    &pmAddress, &profile, &token);
        monitor(MESGInfoStatusNegotiateClusterMgr);
        if (r == 1 || r == 10)
            break;
        // Status 11 lets the user decide. Answer 0 with a session repeats the request with it as
        // target and reportSuspended off; answer 1 repeats it with checkReuse off; anything else
        // ends the launch with 0 and no error text.
        if (r == 11) {
            char *chosen = NULL;
            int answer = sessionConnGui()->runActiveSessions(parent, &chosen);
            if (answer == 0 && chosen) {
                free(target);
                target = chosen;
                reportSuspended = 0;
                continue;
            }
            free(chosen);
            if (answer == 1) {
                checkReuse = 0;
                continue;
            }
            r = 0;
            goto done;
        }
        // 162 goes back to the caller without a new error text.
        if (r != 162)
            cmLaunchText(r);
        goto done;
    }
    {
        setText(&lastXdesksetName, profile ? profile->name : "");
        char *xdText = xd ? CONNmngrFormatFilename(xd) : NULL;
        char *xrText = xr ? CONNmngrFormatFilename(xr) : NULL;
        // The connection is remembered before the proxy manager is contacted, so a launch that
        // fails after this point is still in the list. A missing file is stored as shared with an
        // empty name.
        MRU_cache(&recent, CONNmngrGetServerName(), CONNmngrGetServerPort(), CONNmngrGetUserName(),
                  xd ? xd->shared : 1, orEmpty(xdText), xr ? xr->shared : 1, orEmpty(xrText),
                  cachePassword ? CONNmngrGetPassword() : NULL);
        free(xdText);
        free(xrText);
    }
    {
        int pr = CONNmngrCreatePM(pmAddress);
        if (pr != 1) {
            r = pr;
            goto done;
        }
    }
    // Status 10 means a session already runs: only the Xrunspec is started in it, and no engine. A
    // failure is shown here and its status replaces the 10.
    if (r == 10) {
        displayPort = (uint16_t)(display + 6000);
        int sr = CONNmngrStartXrunspec(xr, display, token);
        if (sr == 1) {
            r = 10;
        } else {
            sessionGui()->showLastError(parent, sr);
            r = sr;
        }
        goto done;
    }
    {
        uint16_t port = 0, proxyPort = 0;
        VER version;
        memset(&version, 0, sizeof version);
        r = CONNmngrRequestPMLaunch(profile, xr, token, &port, &proxyPort, &version, &block, &proxyKey);
        monitor(MESGInfoStatusNegotiateProxyMgr);
        if (r != 1) {
            // 130 at this stage means the Xdeskset is missing; other failures get the general
            // text.
            UTILSsetLastErrorMsg(r == 130 ? MESGWarnFileNoSuchXdsk : MESGWarnSesFailedToStart);
            monitor(MESGInfoStatusStartProxy);
            readBlock(block);
            goto done;
        }
        // The launch reply holds the port itself, so 6000 is not added as it is for a display
        // number.
        displayPort = port;
        monitor(MESGInfoStatusStartProxy);
        // Must come before the reads of Trace and ProxyNodeName below, which look at the record
        // this call fills.
        readBlock(block);
        const XdesksetRecord *x = XDESKSETget();
        if (x->Trace && x->TraceInitOn)
            sessionGui()->messageBox(parent, 1, MSGtr(MESGWarnTraceOn), GUI_MSG_WARNING, MSGtr("_OK"), NULL, NULL);
        LXPMConnection *proxy = CONNmngrConnectToProxy(pmAddress, proxyPort, proxyKey);
        if (!proxy) {
            UTILSsetLastErrorMsg(MESGWarnSesFailedToStart);
            r = 128;
            goto done;
        }
        // An empty share text makes LAUNCHERisMasterDesktop return 1, even after an earlier join.
        setText(&shareString, "");
        setText(&lastForwardingKey, proxyKey);
        free(lastSession);
        // Depends on displayPort set above, and takes ownership of the new string without another
        // copy.
        lastSession = LAUNCHERgetProxyString();
        setText(&lastProxyHost, XDESKSETget()->ProxyNodeName);
        setLastXdeskset(profile);
        // Asked before the engine gets the connection, but stored only if the engine starts, so a
        // failed start leaves the title's '@S' as it was.
        int secure = LXPMisUsingSSL(proxy);
        r = startEngine(proxy, NULL, shareString);
        if (r == 1)
            secureFlag = secure;
    }
done:
    ufFree(xd);
    ufFree(xr);
    ufFree(profile);
    free(target);
    free(pmAddress);
    wipeFree(token);
    wipeFree(proxyKey);
    if (block)
        CFG_freeBlock(block);
    return r;
}

// ---- resume ----

static const char *noLongerExists(void)
{
    // The shorter text is used once an automatic reconnect was attempted, since the user then did
    // not ask for the resume.
    return CONNmngrAutoReconnectAttempted() ? "The session no longer exists."
                                            : "The session you are trying to resume no longer exists.";
}

static void unknown(int r)
{
    char buf[128];
    snprintf(buf, sizeof buf, MESGErrUnknownError_d, r);
    UTILSsetLastErrorMsg(buf);
}

static void cmResumeText(int r)
{
    switch (r) {
    case 128: UTILSsetLastErrorMsg(MSGErrLostProxy); break;
    case 130: UTILSsetLastErrorMsg(noLongerExists()); break;
    case 131:
    case 164: UTILSsetLastErrorMsg("You do not have permission to resume this session."); break;
    case 163: UTILSsetLastErrorMsg("The session you are trying to resume is not suspended."); break;
    case 173: UTILSsetLastErrorMsg("The session has already been resumed on another computer."); break;
    default: unknown(r); break;
    }
}

// reconnectVariant is 1 for a resume and 0 for a join; it changes only the text for 130.
static void pmResumeText(int r, int reconnectVariant)
{
    switch (r) {
    case 128: UTILSsetLastErrorMsg(MSGErrLostProxy); break;
    case 130:
        UTILSsetLastErrorMsg(reconnectVariant ? noLongerExists()
                                              : "The session you are trying to resume no longer exists.");
        break;
    case 131: UTILSsetLastErrorMsg("You do not have permission to resume this session."); break;
    case 200: UTILSsetLastErrorMsg("The session you are trying to resume is not suspended."); break;
    default: unknown(r); break;
    }
}

// Unlike the launch, this does not log in first. The session text must name the display, as in
// "n1:5".
int LAUNCHERresumeSession(const char *session, const char *xdText)
{
    char *pmAddress = NULL, *token = NULL, *sessionKey = NULL, *proxyKey = NULL;
    CfgBlock *block = NULL;
    // Sends the key and proxy host kept from the last start or from LAUNCHERsetReconnectInfo; both
    // slots are replaced further down.
    int r = CONNmngrRequestCMResume(session, lastForwardingKey, lastProxyHost, &pmAddress, &token);
    monitor(MESGInfoStatusNegotiateClusterMgr);
    if (r != 1) {
        cmResumeText(r);
    } else {
        r = CONNmngrCreatePM(pmAddress);
        int traceOn = 0, sharingOn = 0;
        uint16_t proxyPort = 0;
        if (r == 1) {
            uint16_t display = 0;
            char *host = NULL;
            CONNmngrGetHostAndDisplay(session, &host, &display);
            free(host);
            // Display 5 becomes port 6005. The host part is not needed and was freed above.
            displayPort = (uint16_t)(display + 6000);
            VER version;
            memset(&version, 0, sizeof version);
            r = CONNmngrRequestPMResume(display, token, &traceOn, &sharingOn, &sessionKey, &block, &proxyPort,
                                        &proxyKey, &version);
        }
        // Covers a failed proxy manager connection as well as a refused resume.
        if (r != 1)
            pmResumeText(r, 1);
        readBlock(block);
        XdesksetRecord *x = XDESKSETget();
        // Set after the block is read, so that the values from the resume reply are the ones that
        // stay.
        x->TraceInitOn = traceOn;
        x->EnableSharing = sharingOn;
        // "ann;dev" gives "dev"; a text without a semicolon is used whole, and NULL becomes empty.
        const char *semi = strrchr(orEmpty(xdText), ';');
        setText(&lastXdesksetName, semi ? semi + 1 : orEmpty(xdText));
        setText(&lastSession, session);
        setText(&lastXdeskset, xdText);
        setText(&lastProxyHost, x->ProxyNodeName);
        if (r == 1) {
            LXPMConnection *proxy = CONNmngrConnectToProxy(pmAddress, proxyPort, proxyKey);
            if (!proxy) {
                UTILSsetLastErrorMsg(MESGWarnSesFailedToStart);
                r = 128;
            } else {
                CONNmngrAutoReconnectNoticeDestroy();
                setText(&shareString, "");
                setText(&lastForwardingKey, proxyKey);
                // A resume passes the session key and no share text, the reverse of a launch or
                // join.
                r = startEngine(proxy, sessionKey, NULL);
            }
        }
    }
    if (r == 1)
        CONNmngrAutoReconnectSetUNUSED();
    else if (r == 130 || r == 131 || r == 173) {
        // Only these three statuses stop the automatic reconnect; others, such as 128, leave its
        // state as it is.
        CONNmngrAutoReconnectSetSTOP(NULL);
        UTILSsetLastErrorMsg(NULL);  // the run still shows the text
    }
    free(pmAddress);
    wipeFree(token);
    wipeFree(sessionKey);
    wipeFree(proxyKey);
    if (block)
        CFG_freeBlock(block);
    return r;
}

// ---- join ----

static void cmJoinText(int r)
{
    switch (r) {
    case 2:
    case 168: UTILSsetLastErrorMsg("The owner did not allow you to join the session."); break;
    case 128: UTILSsetLastErrorMsg(MSGErrLostProxy); break;
    case 130: UTILSsetLastErrorMsg("The session you are trying to join no longer exists."); break;
    case 131: UTILSsetLastErrorMsg(MESGWarnNoPermission); break;
    case 165: UTILSsetLastErrorMsg(MESGWarnSesTooManySessions); break;
    case 169: UTILSsetLastErrorMsg("Failed to join the session."); break;
    case 170: UTILSsetLastErrorMsg("The session you are trying to join is no longer shared."); break;
    default: unknown(r); break;
    }
}

// Follows the same steps as a resume but sends no stored key, and passes the received share text
// to the engine.
int LAUNCHERjoinSession(const char *session)
{
    char *pmAddress = NULL, *token = NULL, *share = NULL, *proxyKey = NULL;
    CfgBlock *block = NULL;
    int r = CONNmngrRequestCMShareJoin(session, &pmAddress, &token);
    if (r != 1) {
        cmJoinText(r);
    } else {
        r = CONNmngrCreatePM(pmAddress);
        // Remains -1 if the request is not made or leaves it unset, and is then what
        // LAUNCHERgetSharePermission reports.
        int permission = -1;
        uint16_t proxyPort = 0;
        if (r == 1) {
            uint16_t display = 0;
            char *host = NULL;
            CONNmngrGetHostAndDisplay(session, &host, &display);
            free(host);
            displayPort = (uint16_t)(display + 6000);
            VER version;
            memset(&version, 0, sizeof version);
            r = CONNmngrRequestPMShareJoin(display, token, &permission, &share, &block, &proxyPort, &proxyKey,
                                           &version);
        }
        if (r != 1)
            pmResumeText(r, 0);
        readBlock(block);
        // Must follow readBlock, or the owner's setting from the block could turn the mode back on
        // for a joined session.
        XDESKSETget()->MultipleWindowMode = 0;
        sharePermission = permission;
        if (r == 1) {
            LXPMConnection *proxy = CONNmngrConnectToProxy(pmAddress, proxyPort, proxyKey);
            if (!proxy) {
                UTILSsetLastErrorMsg(MESGWarnSesFailedToStart);
                r = 128;
            } else {
                is_join_session = 1;
                // Set before the engine starts because this stored copy is the text it receives;
                // share itself is released at the end.
                setText(&shareString, orEmpty(share));
                r = startEngine(proxy, NULL, shareString);
            }
        }
    }
    free(pmAddress);
    wipeFree(token);
    wipeFree(share);
    wipeFree(proxyKey);
    if (block)
        CFG_freeBlock(block);
    return r;
}

// Does not touch engineStart or cachePassword, so a replacement set through LAUNCHERsetEngineStart
// remains.
void LAUNCHERresetForTest(void)
{
    displayPort = 65535;
    setText(&shareString, NULL);
    setText(&lastXdeskset, NULL);
    setText(&lastXdesksetName, NULL);
    setText(&lastSession, NULL);
    setText(&lastProxyHost, NULL);
    setText(&lastForwardingKey, NULL);
    secureFlag = 0;
    sharePermission = -1;
    is_join_session = 0;
    MRU_free(&recent);
}
