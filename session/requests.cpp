// The connection manager's request wrappers: each picks the CM or PM connection, shapes the
// arguments, runs one LXPM request and turns the reply status into a result and a text.
#include "session/connmgr.h"

#include "foundation/net.h"
#include "foundation/strutil.h"
#include "session/config.h"
#include "session/launcher.h"
#include "session/log.h"
#include "session/messages.h"
#include "session/upcalls.h"
#include "session/utils.h"
#include "src/cmproxy.h"
#include "src/lxpmxclientprotocol.h"
#include "src/proxy.h"
#include "src/query.h"
#include "src/spool.h"
#include "src/user.h"
#include "src/userfiles.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Lets a text that may be NULL go into strdup, the "%s" formats and the LXPM calls as an empty
// one. The result is s itself or a literal, so it must not be freed.
static const char *orEmpty(const char *s)
{
    return s ? s : "";
}

namespace {

// Holds the address of the message variable instead of the message, so the text is read only when
// a status is looked up.
struct StatusText {
    int status;
    const char *const *text;
};

}  // namespace

// Sets the text of a status from a table ending with {0, NULL}; 1 has no text; any status
// not listed gets the unknown-error text with its number. Returns the status.
static int textFor(int status, const StatusText *table)
{
    // Success leaves the last error text as it was, possibly from an earlier request, so it means
    // something only after a result other than 1.
    if (status == 1)
        return 1;
    // The loop ends at the null address, not at a status of 0. A reply of 0 therefore never
    // matches the closing row and gets the unknown-error text.
    for (const StatusText *t = table; t->text; t++)
        if (t->status == status) {
            UTILSsetLastErrorMsg(*t->text);
            return status;
        }
    char buf[128];
    snprintf(buf, sizeof buf, MESGErrUnknownError_d, status);
    UTILSsetLastErrorMsg(buf);
    return status;
}

// For a request that brought back no usable reply. It returns 128, the number the tables also map
// to the lost-connection text, so callers handle both cases alike.
static int lost(void)
{
    UTILSsetLastErrorMsg(MSGErrLostProxy);
    return 128;
}

// A number has no fixed meaning across requests: 130 gives a no-such-session text in kAcl but a
// no-such-file text in kGetFile. Each request must pass the table that fits it.
static const StatusText kLostOnly[] = {{128, &MSGErrLostProxy}, {0, NULL}};
static const StatusText kAcl[] = {{128, &MSGErrLostProxy},
                                  {130, &MESGWarnSesNoSuch},
                                  {160, &MESGWarnSesNoSuch},
                                  {131, &MESGWarnNoPermission},
                                  {0, NULL}};
// Differs from kAcl at 160, which gets the not-running text here and the no-such-session text
// there.
static const StatusText kSharing[] = {{128, &MSGErrLostProxy},
                                      {130, &MESGWarnSesNoSuch},
                                      {131, &MESGWarnNoPermission},
                                      {160, &MESGWarnSesNotRunning},
                                      {0, NULL}};
static const StatusText kTerminate[] = {{128, &MSGErrLostProxy},
                                        {130, &MESGWarnSesTermNoSuch},
                                        {131, &MESGWarnNoPermission},
                                        {165, &MESGWarnNoPermission},
                                        {161, &MESGWarnUserNoSuchUser},
                                        {0, NULL}};
static const StatusText kSuspend[] = {{128, &MSGErrLostProxy},
                                      {130, &MESGWarnSesSuspendNoSuch},
                                      {131, &MESGWarnSesSuspendNoPerm},
                                      {172, &MESGWarnSesSuspendNotRunning},
                                      {0, NULL}};
static const StatusText kSaveFile[] = {{128, &MSGErrLostProxy},
                                       {131, &MESGWarnNoPermission},
                                       {132, &MESGWarnFilenameInvalid},
                                       {161, &MESGWarnUserNoSuchUser},
                                       {162, &MESGWarnFileExists},
                                       {0, NULL}};
// Serves reading and deleting user files, and both section requests too, so a changed row shows up
// in all of them.
static const StatusText kGetFile[] = {{128, &MSGErrLostProxy},
                                      {130, &MESGWarnFileNoSuchFile},
                                      {131, &MESGWarnNoPermission},
                                      {132, &MESGWarnFilenameInvalid},
                                      {161, &MESGWarnUserNoSuchUser},
                                      {0, NULL}};
static const StatusText kCopyFile[] = {{128, &MSGErrLostProxy},
                                       {130, &MESGWarnFileNoSuchFile},
                                       {131, &MESGWarnNoPermission},
                                       {132, &MESGWarnFilenameInvalid},
                                       {161, &MESGWarnUserNoSuchUser},
                                       {162, &MESGWarnFileExists},
                                       {0, NULL}};
static const StatusText kNoPerm[] = {{128, &MSGErrLostProxy}, {131, &MESGWarnNoPermission}, {0, NULL}};
static const StatusText kDeleteServerFile[] = {{128, &MSGErrLostProxy},
                                               {130, &MESGWarnFileNoSuchFile},
                                               {131, &MESGWarnNoPermission},
                                               {200, &MESGWarnOSCannotDeleteFile},
                                               {0, NULL}};
static const StatusText kXrunspec[] = {{130, &MESGWarnFileNoSuchXrunspec},
                                       {160, &MESGWarnSesNoSuch},
                                       {128, &MSGErrLostProxy},
                                       {0, NULL}};
static const StatusText kPMLaunch[] = {{128, &MSGErrLostProxy}, {130, &MESGWarnFileNoSuchXdsk}, {0, NULL}};

// ---- file names ----

int CONNmngrIsGroupFile(const char *name)
{
    return name && strchr(name, '@') != NULL;
}

// Cuts name in place at its first '@' and returns the rest as new text for the caller to free:
// "a@b@c" becomes "a" and gives "b@c". A trailing '@' gives an empty group, not NULL. NULL means
// there was no '@', no name or no memory.
char *CONNmngrSplitFilename(char *name)
{
    if (!name || !*name)
        return NULL;
    char *at = strchr(name, '@');
    if (!at)
        return NULL;
    char *group = strdup(at + 1);
    // Cut only once the copy exists, so name keeps its full text when memory runs out.
    if (group)
        *at = 0;
    return group;
}

// The reverse of CONNmngrSplitFilename, returning new text: "a" and "g" give "a@g". Only a NULL
// group means no group; an empty one still adds the '@'.
char *CONNmngrMakeFilename(const char *group, const char *name)
{
    char *s = NULL;
    if (!group)
        return strdup(orEmpty(name));
    if (asprintf(&s, "%s@%s", orEmpty(name), group) < 0)
        return NULL;
    return s;
}

// Gives the file name and group of the record's xrunspec or xdeskset as new texts for the caller
// to free. The stored own and group fields count only while they still join to the name text; once
// that text differs, it is split instead.
int CONNmngrRecordFile(const TvmConnection *c, int xrunspec, char **own, char **group)
{
    const char *text = c ? (xrunspec ? c->xrunspecName : c->xdesksetName) : NULL;
    const char *o = c ? (xrunspec ? c->xrunspecOwn : c->xdesksetOwn) : NULL;
    const char *g = c ? (xrunspec ? c->xrunspecGroup : c->xdesksetGroup) : NULL;
    *own = NULL;
    *group = NULL;
    // This check keeps an '@' that belongs to the file name. Own "a@b" without a group joins to
    // "a@b", matches the text and is kept whole, where a split would take "b" for a group.
    char *shown = o ? CONNmngrMakeFilename(g, o) : NULL;
    int kept = shown && !strcmp(shown, orEmpty(text));
    free(shown);
    if (kept) {
        *own = strdup(o);
        *group = g ? strdup(g) : NULL;
        // Both copies must succeed, or the group must have been absent from the start. Otherwise
        // both are released and set to NULL, so the caller has nothing to free after a 0.
        if (*own && (*group || !g))
            return 1;
        free(*own);
        free(*group);
        *own = *group = NULL;
        return 0;
    }
    *own = strdup(orEmpty(text));
    if (!*own)
        return 0;
    *group = CONNmngrSplitFilename(*own);
    return 1;
}

// For the types d, e, f and g the owner field holds the group, so the result is "name@owner". The
// types c, m, p and s give the bare name and drop the owner. The result is new text, or NULL for
// any other type.
char *CONNmngrFormatFilename(const UserFile *file)
{
    if (!file)
        return NULL;
    switch (file->type) {
    case 'c':
    case 'm':
    case 'p':
    case 's':
        return strdup(orEmpty(file->name));
    case 'd':
    case 'e':
    case 'f':
    case 'g':
        return CONNmngrMakeFilename(orEmpty(file->owner), file->name);
    default:
        return NULL;
    }
}

// The letters form pairs, one for use without a group and one with: c/d, p/e, s/f and m/g. Either
// letter of a pair is accepted, so 'p' with a group gives 'e' and 'e' without one gives 'p'.
// Unknown letters give 'p'.
int CONNmngrMapLetter(int letter, int hasGroup)
{
    switch (letter) {
    case 'c':
    case 'd':
        return hasGroup ? 'd' : 'c';
    case 'e':
    case 'p':
        return hasGroup ? 'e' : 'p';
    case 'f':
    case 's':
        return hasGroup ? 'f' : 's';
    case 'g':
    case 'm':
        return hasGroup ? 'g' : 'm';
    default:
        return 'p';
    }
}

// The owner is chosen in a fixed order: a group wins over shared, shared (written "-") wins over
// the given owner, and a missing or empty owner becomes the server user name. CONNmngrSectionFile
// leaves that last case empty instead.
UserFile *CONNmngrBuildUserFile(const char *name, const char *owner, const char *group, int shared, int letter)
{
    const char *o;
    if (group)
        o = group;
    else if (shared)
        o = "-";
    else if (owner && *owner)
        o = owner;
    else
        o = orEmpty(CONNmngrGetServerUserName());
    return ufFromComponents(o, CONNmngrMapLetter(letter, group != NULL), orEmpty(name), "");
}

// The identity of the section requests: the logged-in user is the empty owner. The name is
// the file's own, never split; group NULL for none.
UserFile *CONNmngrSectionFile(int shared, int letter, const char *name, const char *group)
{
    return ufFromComponents(group ? group : shared ? "-" : "", CONNmngrMapLetter(letter, group != NULL), orEmpty(name),
                            "");
}

// The same for a text "name@group".
static UserFile *sectionFile(int shared, int letter, const char *name)
{
    // Splitting writes into its argument, so it works on a copy and the caller's name stays whole.
    char *copy = strdup(orEmpty(name));
    if (!copy)
        return NULL;
    char *group = CONNmngrSplitFilename(copy);
    UserFile *uf = CONNmngrSectionFile(shared, letter, copy, group);
    free(group);
    free(copy);
    return uf;
}

// Like sectionFile, but built through CONNmngrBuildUserFile without an owner, so a file that is
// neither shared nor in a group carries the server user name. Returns NULL when the name cannot be
// copied.
static UserFile *namedFile(int letter, int shared, const char *name)
{
    char *copy = strdup(orEmpty(name));
    if (!copy)
        return NULL;
    char *group = CONNmngrSplitFilename(copy);
    UserFile *uf = CONNmngrBuildUserFile(copy, NULL, group, shared, letter);
    free(group);
    free(copy);
    return uf;
}

// Blanks a host that is the connection server itself, since session requests name that machine
// with an empty text. The result is host itself or a literal: it must not be freed, nor used after
// host is freed.
const char *CONNmngrSessionHost(const char *host)
{
    LXPMConnection *cm = CONNmngrCM();
    // Without a CM connection there is nothing to compare with, so the host passes through
    // unchanged.
    if (!host || !cm)
        return orEmpty(host);
    const char *ip = LXPMGetHostIP(cm);
    // The address is compared as text, ignoring case. The name comparison also catches a host
    // given by name instead of by address.
    if ((ip && stricmp(ip, host) == 0) || _sameHosts(orEmpty(LXPMGetHostname(cm)), host, 0, 1))
        return "";
    return host;
}

// The host (blanked for the connection server's own) and display of a session text.
static int sessionParts(const char *session, char **host, uint16_t *display)
{
    *host = NULL;
    *display = 0;
    // The host arrives here as parsed and may stay NULL. The callers therefore pass it through
    // orEmpty and CONNmngrSessionHost before sending it.
    CONNmngrGetHostAndDisplay(session, host, display);
    return *host != NULL;
}

// ---- CM requests ----

static LXPMConnection *cm(void)
{
    // Asked for anew on each call, so no pointer is kept here across a CONNmngrDropCM.
    return CONNmngrCM();
}

// Can be NULL; the functions below that read the host or port from it check for that first.
static LXPMConnection *pm(void)
{
    return CONNmngrGetProxyObj();
}

int CONNmngrAllowShareRequest(const char *token, int choice)
{
    int status = 128;
    // A failed call returns 128 without going through lost(), so the last error text stays as it
    // was.
    if (!LXPMAllowShareRequest(cm(), token, choice, &status))
        return 128;
    return textFor(status, kLostOnly);
}

int CONNmngrGetUsersList(PLIST *list)
{
    int status = 1;
    if (!LXPMGetUsersList(cm(), &status, list))
        return lost();
    return textFor(status, kLostOnly);
}

int CONNmngrSaveSharingACL(const char *node, int display, const PeACL *acl)
{
    int status = 1;
    if (!LXPMSaveSharingACL(cm(), orEmpty(node), (uint16_t)display, acl, &status))
        return lost();
    return textFor(status, kAcl);
}

int CONNmngrGetJoinedList(const char *node, int display, PLIST *list)
{
    int status = 1;
    if (!LXPMGetJoinedList(cm(), orEmpty(node), (uint16_t)display, &status, list))
        return lost();
    return textFor(status, kAcl);
}

int CONNmngrGetSharingACL(const char *node, int display, PeACL *acl)
{
    int status = 1;
    if (!LXPMGetSharingACL(cm(), orEmpty(node), (uint16_t)display, &status, acl))
        return lost();
    return textFor(status, kAcl);
}

int CONNmngrSetSharingState(const char *node, int display, int on)
{
    int status = 128;
    // Unlike the ACL and joined-list requests, this one blanks the node when it is the connection
    // server's own host. A failed call sets no text.
    if (!LXPMSetSharingState(cm(), CONNmngrSessionHost(node), (uint16_t)display, on, &status))
        return 128;
    return textFor(status, kSharing);
}

// The proxy manager's host in the form the CM's session requests take: empty when it is the
// connection server's machine, and also when there is no PM connection.
static const char *pmHostOrEmpty(void)
{
    LXPMConnection *p = pm();
    return p ? CONNmngrSessionHost(orEmpty(LXPMGetHostname(p))) : "";
}

// The request goes to the CM, although the PM connection supplies the host. The launcher's display
// and that host name the session, and sharingId picks the joined one; CONNmngrTerminateSession
// sends the same request with an id of 0.
int CONNmngrDismissJoinedSession(uint32_t sharingId)
{
    if (!pm())
        return 128;
    int status = 1;
    if (!LXPMTerminateProxy(cm(), (uint16_t)LAUNCHERgetDisplay(), pmHostOrEmpty(), sharingId, &status))
        return lost();
    return textFor(status, kTerminate);
}

int CONNmngrTerminateSession(const char *session)
{
    char *host;
    uint16_t display;
    sessionParts(session, &host, &display);
    int status = 1;
    // CONNmngrSessionHost may return the very pointer it was given, so host can be freed only
    // after the call.
    int ok = LXPMTerminateProxy(cm(), display, CONNmngrSessionHost(orEmpty(host)), 0, &status);
    free(host);
    if (!ok)
        return lost();
    return textFor(status, kTerminate);
}

int CONNmngrSuspendSession(const char *session, const char *description)
{
    char *host;
    uint16_t display;
    sessionParts(session, &host, &display);
    int status = 1;
    int ok = LXPMCMSuspend(cm(), display, CONNmngrSessionHost(orEmpty(host)), orEmpty(description), &status);
    free(host);
    if (!ok)
        return lost();
    return textFor(status, kSuspend);
}

// A refused session list gets its text as the user-file lists do: the windows that ask for
// a list show the last error text.
int CONNmngrGetLocalSessionsList(PLIST *list)
{
    int status = 1;
    if (!LXPMGetLocalProxyList(cm(), &status, list))
        return lost();
    return textFor(status, kNoPerm);
}

int CONNmngrGetRunningSessionsList(PLIST *list)
{
    // Uses the variant without a prompt, while the sharable and suspended lists use the other one.
    // A status other than 1 goes straight back to the caller, with no text set at this point.
    int status = CONNmngrEnsureServerConnectionNoPrompt();
    if (status != 1)
        return status;
    if (!LXPMGetRunningProxyList(cm(), &status, list))
        return lost();
    return textFor(status, kNoPerm);
}

int CONNmngrGetSharableSessionsList(PLIST *list)
{
    int status = CONNmngrEnsureServerConnection();
    if (status != 1)
        return status;
    if (!LXPMGetShareableProxyList(cm(), &status, list))
        return lost();
    return textFor(status, kNoPerm);
}

int CONNmngrGetSuspendedSessionsList(PLIST *list)
{
    int status = CONNmngrEnsureServerConnection();
    if (status != 1)
        return status;
    if (!LXPMGetSuspendedProxyList(cm(), &status, list))
        return lost();
    return textFor(status, kNoPerm);
}

int CONNmngrSaveUserFileOf(const UserFile *file, int overwrite, uint32_t length, const void *bytes)
{
    int status = 1;
    // A NULL file, which namedFile gives when memory runs out, is never sent and is reported as a
    // lost connection.
    if (!file || !LXPMSaveUserFile(cm(), file, overwrite, length, bytes, &status))
        return lost();
    return textFor(status, kSaveFile);
}

int CONNmngrSaveUserFile(int letter, int shared, const char *name, int overwrite, uint32_t length, const void *bytes)
{
    // Splits "name@group" and adapts the letter: 'p' with "a@g" becomes a file "a" of type 'e'
    // with the owner "g". The file lives only for this one request.
    UserFile *uf = namedFile(letter, shared, name);
    int r = CONNmngrSaveUserFileOf(uf, overwrite, length, bytes);
    ufFree(uf);
    return r;
}

int CONNmngrGetUserFileOf(const UserFile *file, uint32_t *length, uint8_t **bytes)
{
    int status = 1;
    if (!file || !LXPMGetUserFile(cm(), file, &status, length, bytes))
        return lost();
    return textFor(status, kGetFile);
}

int CONNmngrGetUserFile(int letter, int shared, const char *name, uint32_t *length, uint8_t **bytes)
{
    UserFile *uf = namedFile(letter, shared, name);
    int r = CONNmngrGetUserFileOf(uf, length, bytes);
    ufFree(uf);
    return r;
}

int CONNmngrDeleteUserFileOf(const UserFile *file)
{
    int status = 1;
    if (!file || !LXPMDeleteUserFile(cm(), file, &status))
        return lost();
    return textFor(status, kGetFile);
}

int CONNmngrDeleteUserFile(int letter, int shared, const char *name)
{
    UserFile *uf = namedFile(letter, shared, name);
    int r = CONNmngrDeleteUserFileOf(uf);
    ufFree(uf);
    return r;
}

int CONNmngrCopyRenameUserFileOf(int rename, const UserFile *from, const UserFile *to)
{
    int status = 1;
    // Nothing is sent unless both files could be built. The flag then picks rename or copy, and
    // both share one status table.
    int ok = from && to &&
             (rename ? LXPMRenameUserFile(cm(), from, to, &status) : LXPMCopyUserFile(cm(), from, to, &status));
    if (!ok)
        return lost();
    return textFor(status, kCopyFile);
}

int CONNmngrCopyRenameUserFile(int rename, int letter, int shared, const char *name, int newLetter, int newShared,
                               const char *newName)
{
    // Source and target each have their own letter and shared flag, so a single call can also take
    // a file from the user's own to the shared ones, or into a group through an '@' in newName.
    UserFile *from = namedFile(letter, shared, name);
    UserFile *to = namedFile(newLetter, newShared, newName);
    int r = CONNmngrCopyRenameUserFileOf(rename, from, to);
    ufFree(from);
    ufFree(to);
    return r;
}

int CONNmngrRequestGetUserFileIniSectionsOf(const UserFile *file, CfgFile *sections)
{
    // The connection is ensured before cm() is asked for it. A result other than 1 ends the
    // request and is returned unchanged.
    int status = CONNmngrEnsureServerConnection();
    if (status != 1)
        return status;
    if (!file || !LXPMGetUserFileIniSections(cm(), file, sections, &status))
        return lost();
    return textFor(status, kGetFile);
}

int CONNmngrRequestSaveUserFileIniSectionsOf(const UserFile *file, CfgFile *sections)
{
    int status = CONNmngrEnsureServerConnection();
    if (status != 1)
        return status;
    if (!file || !LXPMSaveUserFileIniSections(cm(), file, sections, &status))
        return lost();
    // Cleared only after the server has accepted the save. After a failure the sections still
    // count as changed and can be saved again.
    if (status == 1)
        CFG_clearChangedFlagFile(sections);
    return textFor(status, kGetFile);
}

int CONNmngrRequestGetUserFileIniSections(int shared, int letter, const char *name, CfgFile *sections)
{
    // Goes through sectionFile, not namedFile, because section requests identify the logged-in
    // user by an empty owner.
    UserFile *uf = sectionFile(shared, letter, name);
    int r = uf ? CONNmngrRequestGetUserFileIniSectionsOf(uf, sections) : lost();
    ufFree(uf);
    return r;
}

int CONNmngrRequestSaveUserFileIniSections(int shared, int letter, const char *name, CfgFile *sections)
{
    UserFile *uf = sectionFile(shared, letter, name);
    int r = uf ? CONNmngrRequestSaveUserFileIniSectionsOf(uf, sections) : lost();
    ufFree(uf);
    return r;
}

// Takes a pattern of the form "owner,type,name". The fixed lists leave the owner empty, as in
// ",p,*.cfg".
static int userFileList(PLIST *list, const char *csv)
{
    int status = CONNmngrEnsureServerConnection();
    if (status != 1)
        return status;
    UserFile *pattern = ufFromCSV(csv);
    int ok = pattern && LXPMGetUserFileList(cm(), pattern, 0, &status, list);
    ufFree(pattern);
    if (!ok) {
        // Dropped so that the next list request does not go on with a connection that has just
        // failed. This also happens when the pattern could not be built. A refusal by the server,
        // which arrives as a status, keeps the connection.
        CONNmngrDropCM();
        return lost();
    }
    return textFor(status, kNoPerm);
}

int CONNmngrGetXdskFileList(PLIST *list)
{
    return userFileList(list, ",p,*.cfg");
}

int CONNmngrGetXrunspecFileList(PLIST *list)
{
    return userFileList(list, ",s,*.xr");
}

static int groupFileList(PLIST *list, const char *group, const char *pattern)
{
    char csv[1024];
    // Group "g" with "*.cfg" gives "g,d,*.cfg", and no group gives ",c,*.cfg". The letters are the
    // c/d pair of CONNmngrMapLetter. A text longer than 1023 characters is cut.
    if (group)
        snprintf(csv, sizeof csv, "%s,%c,%s", group, 'd', pattern);
    else
        snprintf(csv, sizeof csv, ",%c,%s", 'c', pattern);
    return userFileList(list, csv);
}

int CONNmngrGetShareFileList(PLIST *list, const char *group)
{
    return groupFileList(list, group, "*.cfg");
}

int CONNmngrGetTextFileList(PLIST *list, const char *group)
{
    return groupFileList(list, group, "*.txt");
}

int CONNmngrGetMappingFileList(PLIST *list, const char *group)
{
    return groupFileList(list, group, "*.kbf");
}

int CONNmngrGetSystemFonts(PLIST *list)
{
    int status = CONNmngrEnsureServerConnection();
    if (status != 1)
        return status;
    if (!LXPMGetSystemFonts(cm(), &status, list))
        return lost();
    return textFor(status, kNoPerm);
}

// ---- PM requests ----

int CONNmngrGetSpoolFiles(uint32_t count, const char *const *names, uint8_t *compression, char **authData)
{
    // The file requests to the PM start from 128 instead of 1, so a call that succeeded without
    // writing a status would count as a lost connection and not as success.
    int status = 128;
    if (!LXPMGetSpoolFiles(pm(), 0, count, names, &status, compression, authData))
        return lost();
    return textFor(status, kNoPerm);
}

int CONNmngrGetProxyFiles(uint32_t count, const char *const *names, uint8_t *compression, char **authData)
{
    int status = 128;
    if (!LXPMGetProxyTempFiles(pm(), 0, count, names, &status, compression, authData))
        return lost();
    return textFor(status, kNoPerm);
}

int CONNmngrGetServerFileList(PLIST *list)
{
    int status = 128;
    if (!LXPMGetSpoolFileList(pm(), &status, list))
        return lost();
    // Only the lost connection has its own text here; any other refusal shows the unknown-error
    // text with its number.
    return textFor(status, kLostOnly);
}

int CONNmngrDeleteServerFile(const char *name)
{
    int status = 128;
    if (!LXPMDeleteSpoolFile(pm(), name, &status))
        return lost();
    return textFor(status, kDeleteServerFile);
}

int CONNmngrGetProxyFileList(PLIST *list)
{
    int status = 128;
    if (!LXPMGetProxyTempFileList(pm(), &status, list))
        return lost();
    return textFor(status, kLostOnly);
}

int CONNmngrDeleteProxyFile(const char *name)
{
    int status = 128;
    if (!LXPMDeleteProxyTempFile(pm(), name, &status))
        return lost();
    return textFor(status, kDeleteServerFile);
}

int CONNmngrStartXrunspec(const UserFile *xrunspec, int display, const char *token)
{
    int status = 1;
    if (!LXPMStartXrunspec(pm(), (uint16_t)display, token, xrunspec, &status))
        return lost();
    return textFor(status, kXrunspec);
}

int CONNmngrStartForwardedXrunspec(const UserFile *xrunspec, int display, const char *text)
{
    int status = 1;
    if (!LXPMStartForwardedXrunspec(pm(), (uint16_t)display, text, xrunspec, &status)) {
        // A failed call has two causes here. This status marks a local file that could not be
        // read; any other value is treated as a lost connection.
        if (status != LXPM_PM_LOCAL_FILE_UNREADABLE)
            return lost();
        // nothing went to the server: the file is named, the link is not blamed
        char *t = NULL;
        if (asprintf(&t, "%s%s", MSGtr(MESGWarnFileCannotOpen), xrunspec && xrunspec->csv ? xrunspec->csv : "") < 0)
            t = NULL;
        // Falls back to the message without the file name when the longer text could not be built,
        // so the user still sees the cause.
        UTILSsetLastErrorMsg(t ? t : MSGtr(MESGWarnFileCannotOpen));
        free(t);
        return LXPM_PM_NO_SUCH;
    }
    return textFor(status, kXrunspec);
}

int CONNmngrStartXrunspecLocal(const char *name, int shared)
{
    // The letter 's' turns into 'f' when the name contains a group. The start then goes out with
    // display 0 and no token.
    UserFile *uf = namedFile('s', shared, name);
    int r = uf ? CONNmngrStartXrunspec(uf, 0, NULL) : lost();
    ufFree(uf);
    return r;
}

// ---- session requests ----

int CONNmngrRequestCMLaunch(int reportSuspended, int checkReuse, const UserFile *xdeskset, const UserFile *xrunspec,
                            const char *target, const char *forwardedFrom, uint16_t *display, char **pmAddress,
                            UserFile **serverProfile, char **token)
{
    // Stays NULL when no target was given, and is also NULL when building the text ran out of
    // memory.
    char *sent = NULL;
    if (target) {
        char *host = NULL;
        uint16_t d = 0;
        CONNmngrGetHostAndDisplay(target, &host, &d);
        // A target on the connection server itself is sent without its host: display 5 there
        // becomes ":5". Targets on other hosts are sent as written.
        if (host && !*CONNmngrSessionHost(host)) {
            if (asprintf(&sent, ":%u", (unsigned)d) < 0)
                sent = NULL;
        } else {
            sent = strdup(target);
        }
        free(host);
    }
    int status = 1;
    // Both flags are negated on the way, because the request's parameters have the opposite sense
    // of this function's.
    int ok = LXPMCMLaunch(cm(), !reportSuspended, !checkReuse, xdeskset, xrunspec, sent, orEmpty(forwardedFrom),
                          &status, display, pmAddress, serverProfile, token);
    free(sent);
    // The status goes back as it came, without a text set from a table, so wording the failure is
    // left to the caller.
    return ok ? status : 128;
}

int CONNmngrRequestCMResume(const char *session, const char *key, const char *proxyHost, char **pmAddress,
                            char **token)
{
    char *host;
    uint16_t display;
    sessionParts(session, &host, &display);
    LOGlogInfo("Negotiating with Cluster Manager");
    // May point into host, so host must stay allocated until node has been built from it.
    const char *h = CONNmngrSessionHost(orEmpty(host));
    char *node = NULL;
    // With a key, the host field carries three parts, "host/key/proxyHost". For the connection
    // server itself the first part is empty, which leaves "/key/proxyHost". Without a key it is
    // the host alone.
    if (key) {
        if (asprintf(&node, "%s/%s/%s", h, key, orEmpty(proxyHost)) < 0)
            node = NULL;
    } else {
        node = strdup(h);
    }
    free(host);
    int status = 1;
    int ok = node && LXPMCMResume(cm(), display, node, &status, pmAddress, token);
    if (node)
        memset(node, 0, strlen(node));
    free(node);
    return ok ? status : 128;
}

int CONNmngrRequestCMShareJoin(const char *session, char **pmAddress, char **token)
{
    char *host;
    uint16_t display;
    sessionParts(session, &host, &display);
    int status = 1;
    int ok = LXPMCMShare(cm(), display, CONNmngrSessionHost(orEmpty(host)), &status, pmAddress, token);
    free(host);
    if (!ok) {
        // Only a call that failed outright drops the CM connection. A refusal comes back as a
        // status and leaves the connection in place for the next request.
        CONNmngrDropCM();
        return 128;
    }
    return status;
}

int CONNmngrRequestPMLaunch(const UserFile *serverProfile, const UserFile *xrunspec, const char *token,
                            uint16_t *displayPort, uint16_t *proxyPort, VER *version, CfgBlock **config,
                            char **proxyKey)
{
    LXPMConnection *p = pm();
    char buf[512];
    // Added before the request goes out, so the startup monitor shows the step while the reply is
    // pending. Without a PM connection the text has an empty address and port 0.
    snprintf(buf, sizeof buf, MSGtrf(MESGInfoStatusConnectProxyMgr_s), p ? orEmpty(LXPMGetHostIP(p)) : "",
             p ? LXPMGetPort(p) : 0);
    sessionGui()->startupMonitorAdd(buf);
    int status = 1;
    if (!LXPMLaunchProxy(p, serverProfile, xrunspec, token, TVMCgetVersion(), &status, displayPort, config, proxyPort,
                         version, proxyKey))
        return lost();
    return textFor(status, kPMLaunch);
}

int CONNmngrRequestPMResume(int display, const char *token, int *traceOn, int *sharingOn, char **sessionKey,
                            CfgBlock **config, uint16_t *proxyPort, char **proxyKey, VER *version)
{
    LOGlogInfo("Negotiating with the Server");
    int status = 1;
    if (!LXPMResume(pm(), (uint16_t)display, token, TVMCgetVersion(), &status, traceOn, sharingOn, sessionKey, config,
                    proxyPort, proxyKey, version))
        return 128;
    // No text is set here on either path, and a failed call looks the same to the caller as a
    // server status of 128.
    return status;
}

int CONNmngrRequestPMShareJoin(int display, const char *token, int *permission, char **shareString,
                               CfgBlock **config, uint16_t *proxyPort, char **proxyKey, VER *version)
{
    int status = 1;
    if (!LXPMShareProxy(pm(), (uint16_t)display, token, TVMCgetVersion(), &status, permission, shareString, config,
                        proxyPort, proxyKey, version))
        return 128;
    return status;
}

// Opens a further connection to the host and port of the current PM connection and turns it into a
// file transfer socket with authData. The caller owns the result; NULL means there was no PM
// connection or one of the steps failed.
LXPMConnection *CONNmngrMakeSpoolSocket(const char *authData)
{
    LXPMConnection *p = pm();
    if (!p)
        return NULL;
    int error = 0;
    LXPMConnection *c = LXPMConnectToHost(orEmpty(LXPMGetHostIP(p)), LXPMGetPort(p), LXPM_PROXY_MANAGER,
                                          CONFIGisSSLAvailable(), NULL, &error);
    if (!c)
        return NULL;
    if (!LXPMSubSocketGetFiles(c, authData)) {
        // Only the new connection is released; the PM connection it was modelled on stays in use.
        LXPMFree(c);
        return NULL;
    }
    return c;
}

// ---- requests without a caller: no texts ----

int CONNmngrRequestPluginCMLaunch(int reportSuspended, const char *forwardedFrom, char **pmAddress, char **token)
{
    int status = 1;
    // The flag is negated as in CONNmngrRequestCMLaunch. A failed call gives 128, and the last
    // error text is not touched.
    return LXPMCMPluginLaunch(cm(), !reportSuspended, orEmpty(forwardedFrom), &status, pmAddress, token) ? status
                                                                                                        : 128;
}

int CONNmngrRequestPluginPMLaunch(const char *token, PLIST files, const char *text1, const char *text2,
                                  uint16_t *display, CfgBlock **config, uint16_t *proxyPort, VER *version,
                                  char **proxyKey, PLIST *filesOut)
{
    int status = 1;
    return LXPMPluginLaunchProxy(pm(), token, TVMCgetVersion(), files, text1, text2, &status, display, config,
                                 proxyPort, version, proxyKey, filesOut)
               ? status
               : 128;
}

int CONNmngrRequestSyncProxyFiles(PLIST files)
{
    int status = 1;
    // Failures are nonzero too, so callers must compare the result with 1 instead of testing it
    // for truth.
    return LXPMPluginSyncProxyFiles(pm(), files, &status) ? status : 128;
}
