/*
 * Creates, copies and frees connection records, loads and saves them as one section of an INI
 * file, and splits "principal@host:port" texts. A load copies each value out of a stack buffer
 * into a heap text owned by the new record, with the document's version choosing the password
 * cipher. A save refuses unusable values before it touches the file, rewrites server, port, user
 * and password only where they differ from the stored ones, and counts as done only once the final
 * flush succeeds. The parser works apart from documents, and its one side effect is the optional
 * change of the Kerberos settings.
 */
#include "session/connection.h"

#include "foundation/files.h"
#include "foundation/krb.h"
#include "foundation/net.h"
#include "foundation/profile.h"
#include "foundation/pwdcipher.h"
#include "foundation/strutil.h"
#include "session/config.h"
#include "session/upcalls.h"
#include "session/log.h"
#include "session/messages.h"
#include "session/program.h"
#include "session/utils.h"

#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Values are read and written under this section; the "TVM8" one below is only added as an extra
// section to ".tvm8" files.
static const char *DOC_SECTION = "TVMCONNECTION";
static const char *DOC8_SECTION = "TVM8CONNECTION";
enum { DOC_VALUE_MAX = 4096 };

// Everything but the port starts at zero: texts are NULL and launchMode is TVM_MODE_LAUNCH. NULL
// when memory runs out. The owner calls CONNECTfreeTvmConnection for the texts and then free for
// the record.
TvmConnection *CONNECTnewTvmConnection(void)
{
    TvmConnection *c = (TvmConnection *)calloc(1, sizeof *c);
    if (c)
        c->port = TVM_DEFAULT_PORT;
    return c;
}

void CONNECTfreeTvmConnection(TvmConnection *c)
{
    if (!c)
        return;
    free(c->server);
    if (c->password) {
        memset(c->password, 0, strlen(c->password));
        free(c->password);
    }
    free(c->user);
    free(c->xdesksetName);
    free(c->xdesksetOwner);
    free(c->xrunspecName);
    free(c->xrunspecOwner);
    free(c->xdesksetOwn);
    free(c->xdesksetGroup);
    free(c->xrunspecOwn);
    free(c->xrunspecGroup);
    free(c->documentPath);
    free(c->resumeSession);
    VER_freeVersion(c->documentVersion);
    // The old pointers become NULL, so the record can be filled again or passed here a second
    // time. The port is now 0, not 5500, and CONNECTgetFullServerName gives NULL until it is set.
    memset(c, 0, sizeof *c);
}

// Leaves resumeSession, documentVersion, help and version of the target as they were; a field
// added to the record must be added here too, or duplicates lose it.
void CONNECTtvmConnectionCopy(const TvmConnection *from, TvmConnection *to)
{
    if (!from || !to)
        return;
    to->launchMode = from->launchMode;
    to->xdesksetShared = from->xdesksetShared;
    to->xrunspecShared = from->xrunspecShared;
    to->port = from->port;
    UTILSsetString(&to->server, from->server);
    UTILSsetString(&to->password, from->password);
    UTILSsetString(&to->user, from->user);
    UTILSsetString(&to->xdesksetName, from->xdesksetName);
    UTILSsetString(&to->xdesksetOwner, from->xdesksetOwner);
    UTILSsetString(&to->xrunspecName, from->xrunspecName);
    UTILSsetString(&to->xrunspecOwner, from->xrunspecOwner);
    UTILSsetString(&to->xdesksetOwn, from->xdesksetOwn);
    UTILSsetString(&to->xdesksetGroup, from->xdesksetGroup);
    UTILSsetString(&to->xrunspecOwn, from->xrunspecOwn);
    UTILSsetString(&to->xrunspecGroup, from->xrunspecGroup);
    UTILSsetString(&to->documentPath, from->documentPath);
}

// A NULL source gives a fresh default record, not NULL; NULL means that no record could be
// allocated.
TvmConnection *CONNECTtvmConnectionDup(const TvmConnection *c)
{
    TvmConnection *d = CONNECTnewTvmConnection();
    if (d && c)
        CONNECTtvmConnectionCopy(c, d);
    return d;
}

// New text for the caller to free. The default port is left out: "hosta" with 5500 gives "hosta",
// with 5501 "hosta:5501".
char *CONNECTgetFullServerName(const TvmConnection *c)
{
    if (!c || !c->server || c->port == 0)
        return NULL;
    if (c->port == TVM_DEFAULT_PORT)
        return strdup(c->server);
    char *s = NULL;
    if (asprintf(&s, "%s:%d", c->server, c->port) < 0)
        return NULL;
    return s;
}

// The text after the first ";" (the whole text without one).
static char *afterFirstSemicolon(const char *text)
{
    const char *semi = strchr(text, ';');
    return strdup(semi ? semi + 1 : text);
}

static char *readKey(const char *key, const char *def, const char *path)
{
    char buf[DOC_VALUE_MAX];
    XGetPrivateProfileString(DOC_SECTION, key, def, buf, sizeof buf, path);
    return strdup(buf);
}

static int docPasswordMethod(const VER *docVersion)
{
    if (!docVersion)
        return PWD_AES;
    VER border;
    VER_initVersion(&border, 13, 8, 0, 4);
    return VER_lessThan_Compare_nPatch(docVersion, &border) ? PWD_OLDSTYLE : PWD_AES;
}

// NULL only for an unreadable path, with the last error text set, or when no record could be
// allocated. A password that cannot be decrypted does not fail the load: it becomes "".
TvmConnection *CONNECTreadConnectionDoc(const char *path)
{
    if (!path || !canReadFile(path)) {
        char *msg = NULL;
        if (asprintf(&msg, "%s%s", dcgettext("tvmxc", MESGWarnFileCannotOpen, LC_MESSAGES), path ? path : "") >= 0) {
            UTILSsetLastErrorMsg(msg);
            free(msg);
        }
        return NULL;
    }
    TvmConnection *c = CONNECTnewTvmConnection();
    if (!c)
        return NULL;
    char buf[DOC_VALUE_MAX];
    if (XGetPrivateProfileString(DOC_SECTION, "VERSION", "", buf, sizeof buf, path) > 0)
        c->documentVersion = VER_newFromStr(buf);
    // Without a SERVER entry the server stays NULL, whereas a missing UID gives an empty text.
    if (XGetPrivateProfileStringBuf(DOC_SECTION, "SERVER", buf, sizeof buf, path))
        c->server = strdup(buf);
    c->port = XGetPrivateProfileInt(DOC_SECTION, "PORT", TVM_DEFAULT_PORT, path);
    c->user = readKey("UID", "", path);
    XGetPrivateProfileString(DOC_SECTION, "XRUNSPEC", "", buf, sizeof buf, path);
    // The part before ";" is the user or "-" and is dropped: "ann;Dev" and "-;Dev" both give
    // "Dev".
    c->xrunspecName = afterFirstSemicolon(buf);
    c->xrunspecShared = XGetPrivateProfileInt(DOC_SECTION, "ISGLOBALXR", 0, path);
    XGetPrivateProfileString(DOC_SECTION, "PROFILE", "", buf, sizeof buf, path);
    c->xdesksetName = afterFirstSemicolon(buf);
    c->xdesksetShared = XGetPrivateProfileInt(DOC_SECTION, "ISGLOBALPROF", 0, path);
    XGetPrivateProfileString(DOC_SECTION, "PASSWD", "", buf, sizeof buf, path);
    // Needs documentVersion, so VERSION has to be read before this point.
    int method = docPasswordMethod(c->documentVersion);
    if (buf[0] && !PWD_HasKey(method)) {
        // The password stays empty; the event log says why.
        char *why = TVMCcipherKeyMissingText(CONFIGgetInstallDir(), method);
        LOGlogWarning(MESGWarnPasswordNotRead_ss, path, why ? why : "");
        free(why);
        c->password = strdup("");
    } else {
        char *plain = PWD_Decrypt(buf, method);
        c->password = strdup(plain ? plain : "");
        PWD_Free(plain);
    }
    memset(buf, 0, sizeof buf);
    XFlushProfile(path);
    return c;
}

static void writeInt(const char *key, int value, const char *path)
{
    char num[16];
    snprintf(num, sizeof num, "%d", value);
    XWritePrivateProfileString(DOC_SECTION, key, num, path);
}

// A value of the document is one line: one with a line end cannot be stored as it is.
static int oneLine(const char *s)
{
    return !s || !strpbrk(s, "\r\n");
}

int CONNECTsaveConnectionDoc(const char *path, const TvmConnection *c)
{
    if (!path || !*path || !c)
        return 0;
    if (!oneLine(c->server) || !oneLine(c->user) || !oneLine(c->password) || !oneLine(c->xdesksetName) ||
        !oneLine(c->xrunspecName))
        return 0;  // refused before anything is written; the caller tells it
    // Remembers that this call created the file, so that a failed flush removes only a new file
    // and never a document that was there before.
    int made = 0;
    if (fileExists(path)) {
        if (!canWriteFile(path))
            return 0;
    } else if (!touchFile(path)) {  // made 0600 before any password reaches it
        return 0;
    } else {
        made = 1;
    }
    if (endsWith(path, ".tvm8"))
        AddSectionUniqueToFront(path, DOC8_SECTION);
    char ver[32];
    VER_print(TVMCgetVersion(), ver);
    // Written on each save but not counted as a change: the result can still be -1.
    XWritePrivateProfileString(DOC_SECTION, "VERSION", ver, path);

    int result = -1;
    char stored[DOC_VALUE_MAX];
    const char *server = c->server ? c->server : "";
    XGetPrivateProfileString(DOC_SECTION, "SERVER", "", stored, sizeof stored, path);
    // Case is ignored, so "HostA" over a stored "hosta" is no change and the old spelling stays.
    if (stricmp(stored, server) != 0) {
        XWritePrivateProfileString(DOC_SECTION, "SERVER", server, path);
        result = 1;
    }
    // A missing PORT reads as 5500, so a new document with the default port gets no PORT entry and
    // still loads as 5500.
    if (XGetPrivateProfileInt(DOC_SECTION, "PORT", TVM_DEFAULT_PORT, path) != c->port) {
        writeInt("PORT", c->port, path);
        result = 1;
    }
    const char *user = c->user ? c->user : "";
    XGetPrivateProfileString(DOC_SECTION, "UID", "", stored, sizeof stored, path);
    if (strcmp(stored, user) != 0) {
        XWritePrivateProfileString(DOC_SECTION, "UID", user, path);
        result = 1;
    }
    const char *password = c->password ? c->password : "";
    XGetPrivateProfileString(DOC_SECTION, "PASSWD", "", stored, sizeof stored, path);
    if (PWD_HasKey(PWD_AES)) {
        char *enc = PWD_Encrypt(password, PWD_AES);
        // Compared in encrypted form, so the stored password is not decrypted here.
        if (enc && strcmp(stored, enc) != 0) {
            XWritePrivateProfileString(DOC_SECTION, "PASSWD", enc, path);
            result = 1;
        }
        PWD_Free(enc);
    } else if (*password) {
        // No key, no stored password: an older one is dropped, and the user is told why. An
        // empty password (perhaps one that could not be read) leaves the entry as it is.
        if (*stored) {
            XWritePrivateProfileString(DOC_SECTION, "PASSWD", "", path);
            result = 1;
        }
        TVMCwarnPasswordNotStored();
    }
    memset(stored, 0, sizeof stored);

    // Holds two texts of 4095 characters, the ";" and the terminator: 4095 + 1 + 4095 + 1 = 8192.
    // Longer ones are cut by snprintf.
    char value[2 * DOC_VALUE_MAX];
    const char *xrName = c->xrunspecName ? c->xrunspecName : "";
    // "-" marks a shared entry, otherwise the user's name comes first: "ann;Dev" or "-;Dev". This
    // and the entries below are written without comparing, so a change in them alone returns -1.
    snprintf(value, sizeof value, "%s;%s", c->xrunspecShared ? "-" : user, xrName);
    XWritePrivateProfileString(DOC_SECTION, "XRUNSPEC", value, path);
    writeInt("ISGLOBALXR", c->xrunspecShared, path);
    const char *xdName = c->xdesksetName ? c->xdesksetName : "";
    if (c->xdesksetShared || !*xdName)
        snprintf(value, sizeof value, "-;%s", xdName);
    else
        snprintf(value, sizeof value, "%s;%s", user, xdName);
    XWritePrivateProfileString(DOC_SECTION, "PROFILE", value, path);
    writeInt("ISGLOBALPROF", c->xdesksetShared, path);
    if (!XFlushProfile(path)) {
        if (made)
            deleteFile(path);  // the empty file made above is no document
        return 0;
    }
    return result;
}

// The outputs are set only on success, and an old text in *host is not freed. The host may come
// back empty, as for "ann@", so callers that need one must check.
static int parseHostPort(const char *text, char **host, int *port, int kerberos)
{
    if (!text || !*text || !host || !port)
        return 0;
    const char *p = UTILSskipLeadingWhitespaces(text);
    const char *at = strchr(p, '@');
    char *principal = NULL;
    if (at) {
        principal = strndup(p, (size_t)(at - p));
        p = at + 1;
    }
    char *rest = strdup(p);
    if (!rest) {
        free(principal);
        return 0;
    }
    int num = TVM_DEFAULT_PORT;
    char *sep = FindPortSeperator(rest);
    if (sep) {
        const char *digits = sep + 1;
        if (!*digits) {
            free(rest);
            free(principal);
            return 0;
        }
        long v = 0;
        for (const char *d = digits; *d; d++) {
            // Testing v before the next digit keeps a long digit string from overflowing: "655360"
            // stops at its last digit, when v is 65536. "70000" passes the loop and is refused by
            // the range check below, as is "0".
            if (*d < '0' || *d > '9' || v > 65535) {
                v = -1;
                break;
            }
            v = v * 10 + (*d - '0');
        }
        if (v < 1 || v > 65535) {
            free(rest);
            free(principal);
            return 0;
        }
        num = (int)v;
        *sep = 0;
    }
    // Done only after the port was accepted, so a refused text leaves the Kerberos settings alone.
    // Without "@" only the host name is set.
    if (kerberos) {
        if (principal)
            SetKerberosConfig(principal, NULL, NULL);
        SetKerberosHostName(rest);
    }
    free(principal);
    *host = rest;
    *port = num;
    return 1;
}

int CONNECTgetHostAndPort(const char *text, char **host, int *port)
{
    return parseHostPort(text, host, port, 1);
}

// A principal is cut off and dropped: "ann@hostb:5501" gives "hostb" and 5501.
int CONNECTparseHostAndPort(const char *text, char **host, int *port)
{
    return parseHostPort(text, host, port, 0);
}
