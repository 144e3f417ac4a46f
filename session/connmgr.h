// The connection manager: the parameters of the current login, the connections to the
// cluster manager (CM) and to the proxy manager (PM) of the current session, the login with
// cluster fail-over, redirects and challenge prompts, the keep-alive pings, the automatic
// reconnection state, and the request wrappers that turn reply statuses into result texts.
// Everything runs on the GUI thread except CONNmngrShutdownSockets, ProxyPing,
// CONNmngrServerSupportsWinVar and the desktop title's reads of the PM connection.
#pragma once

#include <stdint.h>

#include "foundation/plist.h"
#include "foundation/version.h"
#include "session/connection.h"

struct LXPMConnection;
struct UserFile;
struct CfgBlock;
struct CfgFile;
struct PeACL;

// ---- connection parameters and login ----
int CONNmgrHaveEnoughParametersToLaunch(TvmConnection *record);
void CONNmngrSetConnInfo(const char *server, int port, const char *user, const char *password);
int CONNmngrEnsureServerConnection(void);
// The same without asking the user anything: 64 when the server wants a challenge answered.
int CONNmngrEnsureServerConnectionNoPrompt(void);
int CONNmngrConnectedToCM(void);
int CONNmngrConnectedToPM(void);
const char *CONNmngrGetCMHostName(void);  // "" without a CM connection

const char *CONNmngrGetServerName(void);
int CONNmngrGetServerPort(void);
const char *CONNmngrGetUserName(void);
const char *CONNmngrGetPassword(void);
const char *CONNmngrGetServerUserName(void);
const char *CONNmngrGetForwardedFrom(void);
LXPMConnection *CONNmngrGetProxyObj(void);    // the PM connection
LXPMConnection *CONNmngrGetTwebhostObj(void); // the last session proxy connection
const VER *getServerVersion(void);
int CONNmngrUserCanEditXdeskset(void);
int CONNmngrUserCanEditXrunspec(void);
int CONNmngrUserCanManageShareList(void);
int CONNmngrUserCanSuspendSession(void);
int CONNmngrUserCanResumeAnywhere(void);
int CONNmngrServerSupportsSuspendDescription(void);
int CONNmngrServerSupportsWinVar(void);  // either thread

// Host and display of a "host:display" session text; nothing set for an empty text or one
// without a separator. *host: a new text.
void CONNmngrGetHostAndDisplay(const char *session, char **host, uint16_t *display);
int CONNmngrCreatePM(const char *address);
LXPMConnection *CONNmngrConnectToProxy(const char *address, int proxyPort, const char *proxyKey);
void CONNmngrSetPingCallback(void);
uint32_t ProxyPing(int id, uint32_t now, void *value);
[[nodiscard]] int CONNmngrGetNodeList(PLIST *list);
// Engine thread (abort path): shuts the CM and PM sockets down, frees nothing.
void CONNmngrShutdownSockets(void);
void CONNmngrCleanup(void);

// ".clusterHosts" brought up to date with the nodes of a cluster (ClusterNode records); a node
// without a host name is written as cmHost:cmPort. Nothing changes for one node or fewer.
void CONNmngrUpdateClusterFile(const char *path, PLIST nodes, const char *cmHost, int cmPort);
// The ".clusterHosts" path in the per-user version directory; new text.
char *CONNmngrClusterFilePath(void);

// ---- automatic reconnection ----
enum { AR_UNUSED = 0, AR_LOST = 1, AR_NEXT = 2, AR_STOP = 3 };
int CONNmngrAutoReconnectCheckContinue(void);
int CONNmngrAutoReconnectCheckUnused(void);
int CONNmngrAutoReconnectCheckStop(void);
int CONNmngrAutoReconnectAttempted(void);
void CONNmngrSetAutoReconnectAttempted(int flag);
void CONNmngrAutoReconnectSetUNUSED(void);
void CONNmngrAutoReconnectSetNEXT(void);
void CONNmngrAutoReconnectSetSTOP(const char *text);
// A run ended: the engine's verdict (1: reconnect) moves the state.
void CONNmngrAutoReconnectTakeVerdict(int reconnect);
// Closes the reconnect notice when one is open (a resume got its proxy connection).
void CONNmngrAutoReconnectNoticeDestroy(void);
int CONNmngrAutoReconnectState(void);
// Monotonic seconds for the time limit and the pacing, and for the cluster fail-over's
// deadline; NULL restores CLOCK_MONOTONIC.
void CONNmngrAutoReconnectSetClock(uint64_t (*now)(void));
uint64_t CONNmngrSeconds(void);  // that clock's reading

// ---- file-name helpers ----
int CONNmngrIsGroupFile(const char *name);
char *CONNmngrSplitFilename(char *name);
char *CONNmngrMakeFilename(const char *group, const char *name);
char *CONNmngrFormatFilename(const UserFile *file);
// The record's Xdeskset (xrunspec 0) or Xrunspec file: the own name and group kept with it
// while they still name its text, else the text split at '@' (new texts, *group NULL for
// none). 0 when out of memory.
int CONNmngrRecordFile(const TvmConnection *c, int xrunspec, char **own, char **group);
UserFile *CONNmngrBuildUserFile(const char *name, const char *owner, const char *group, int shared, int letter);
int CONNmngrMapLetter(int letter, int hasGroup);
// "" when host is the connection server's own host, else host.
const char *CONNmngrSessionHost(const char *host);

// ---- request wrappers (result byte; a last error text as each says) ----
// A caller that drops a result on purpose says so with (void).
[[nodiscard]] int CONNmngrAllowShareRequest(const char *token, int choice);
[[nodiscard]] int CONNmngrGetUsersList(PLIST *list);
[[nodiscard]] int CONNmngrSaveSharingACL(const char *node, int display, const PeACL *acl);
[[nodiscard]] int CONNmngrGetJoinedList(const char *node, int display, PLIST *list);
[[nodiscard]] int CONNmngrGetSharingACL(const char *node, int display, PeACL *acl);
[[nodiscard]] int CONNmngrSetSharingState(const char *node, int display, int on);
[[nodiscard]] int CONNmngrDismissJoinedSession(uint32_t sharingId);
[[nodiscard]] int CONNmngrTerminateSession(const char *session);
[[nodiscard]] int CONNmngrSuspendSession(const char *session, const char *description);
[[nodiscard]] int CONNmngrGetLocalSessionsList(PLIST *list);
[[nodiscard]] int CONNmngrGetRunningSessionsList(PLIST *list);
[[nodiscard]] int CONNmngrGetSharableSessionsList(PLIST *list);
[[nodiscard]] int CONNmngrGetSuspendedSessionsList(PLIST *list);
[[nodiscard]] int CONNmngrSaveUserFile(int letter, int shared, const char *name, int overwrite, uint32_t length, const void *bytes);
[[nodiscard]] int CONNmngrGetUserFile(int letter, int shared, const char *name, uint32_t *length, uint8_t **bytes);
// The same requests for a file named by its identity (owner, type, name), never by a text
// split at "@": a name may hold "@" of its own.
[[nodiscard]] int CONNmngrSaveUserFileOf(const UserFile *file, int overwrite, uint32_t length, const void *bytes);
[[nodiscard]] int CONNmngrGetUserFileOf(const UserFile *file, uint32_t *length, uint8_t **bytes);
[[nodiscard]] int CONNmngrCopyRenameUserFileOf(int rename, const UserFile *from, const UserFile *to);
[[nodiscard]] int CONNmngrDeleteUserFile(int letter, int shared, const char *name);
[[nodiscard]] int CONNmngrCopyRenameUserFile(int rename, int letter, int shared, const char *name, int newLetter, int newShared,
                               const char *newName);
[[nodiscard]] int CONNmngrRequestGetUserFileIniSections(int shared, int letter, const char *name, CfgFile *sections);
[[nodiscard]] int CONNmngrRequestSaveUserFileIniSections(int shared, int letter, const char *name, CfgFile *sections);
// By identity: the file's own name (never split) and its group (NULL for none).
UserFile *CONNmngrSectionFile(int shared, int letter, const char *name, const char *group);
[[nodiscard]] int CONNmngrRequestGetUserFileIniSectionsOf(const UserFile *file, CfgFile *sections);
[[nodiscard]] int CONNmngrRequestSaveUserFileIniSectionsOf(const UserFile *file, CfgFile *sections);
[[nodiscard]] int CONNmngrDeleteUserFileOf(const UserFile *file);
[[nodiscard]] int CONNmngrGetXdskFileList(PLIST *list);
[[nodiscard]] int CONNmngrGetXrunspecFileList(PLIST *list);
[[nodiscard]] int CONNmngrGetShareFileList(PLIST *list, const char *group);
[[nodiscard]] int CONNmngrGetTextFileList(PLIST *list, const char *group);
[[nodiscard]] int CONNmngrGetMappingFileList(PLIST *list, const char *group);
[[nodiscard]] int CONNmngrGetSystemFonts(PLIST *list);
[[nodiscard]] int CONNmngrGetSpoolFiles(uint32_t count, const char *const *names, uint8_t *compression, char **authData);
[[nodiscard]] int CONNmngrGetProxyFiles(uint32_t count, const char *const *names, uint8_t *compression, char **authData);
[[nodiscard]] int CONNmngrGetServerFileList(PLIST *list);
[[nodiscard]] int CONNmngrDeleteServerFile(const char *name);
[[nodiscard]] int CONNmngrGetProxyFileList(PLIST *list);
[[nodiscard]] int CONNmngrDeleteProxyFile(const char *name);
[[nodiscard]] int CONNmngrStartXrunspec(const UserFile *xrunspec, int display, const char *token);
[[nodiscard]] int CONNmngrStartXrunspecLocal(const char *name, int shared);
// The Xrunspec's CSV text names a local file whose text is sent; text: the auth token.
[[nodiscard]] int CONNmngrStartForwardedXrunspec(const UserFile *xrunspec, int display, const char *text);
// Runs on display 1 the one-shot Xrunspec that a forwarder left in the per-user temporary
// folder under the name these bytes give, then removes that entry. Only a bare name of a
// regular file of ours directly in that folder is taken; anything else is refused with the
// invalid-name text (132) and nothing is sent or deleted. -1 when memory runs out.
[[nodiscard]] int DoForwardedXrunspec(const char *bytes, int length);
[[nodiscard]] int CONNmngrRequestCMLaunch(int reportSuspended, int checkReuse, const UserFile *xdeskset, const UserFile *xrunspec,
                            const char *target, const char *forwardedFrom, uint16_t *display, char **pmAddress,
                            UserFile **serverProfile, char **token);
[[nodiscard]] int CONNmngrRequestCMResume(const char *session, const char *key, const char *proxyHost, char **pmAddress,
                            char **token);
[[nodiscard]] int CONNmngrRequestCMShareJoin(const char *session, char **pmAddress, char **token);
[[nodiscard]] int CONNmngrRequestPMLaunch(const UserFile *serverProfile, const UserFile *xrunspec, const char *token,
                            uint16_t *displayPort, uint16_t *proxyPort, VER *version, CfgBlock **config,
                            char **proxyKey);
[[nodiscard]] int CONNmngrRequestPMResume(int display, const char *token, int *traceOn, int *sharingOn, char **sessionKey,
                            CfgBlock **config, uint16_t *proxyPort, char **proxyKey, VER *version);
[[nodiscard]] int CONNmngrRequestPMShareJoin(int display, const char *token, int *permission, char **shareString,
                               CfgBlock **config, uint16_t *proxyPort, char **proxyKey, VER *version);
LXPMConnection *CONNmngrMakeSpoolSocket(const char *authData);
// Plug-in launch and proxy-file upload: the reply's status, 128 for a failed exchange, no texts.
[[nodiscard]] int CONNmngrRequestPluginCMLaunch(int reportSuspended, const char *forwardedFrom, char **pmAddress, char **token);
[[nodiscard]] int CONNmngrRequestPluginPMLaunch(const char *token, PLIST files, const char *text1, const char *text2,
                                  uint16_t *display, CfgBlock **config, uint16_t *proxyPort, VER *version,
                                  char **proxyKey, PLIST *filesOut);
[[nodiscard]] int CONNmngrRequestSyncProxyFiles(PLIST files);

// ---- within session control ----
LXPMConnection *CONNmngrCM(void);
void CONNmngrDropCM(void);
// Copies of the PM connection's address text and host name ("" without one), read under the
// connection lock: safe on the engine thread.
void CONNmngrCopyPMTexts(char *ip, int ipSize, char *host, int hostSize);
int CONNmngrHasPM(void);
// A copy of the server user name ("" without one), read under the same lock.
void CONNmngrCopyServerUser(char *buf, int size);

// ---- for tests ----
// Drops every connection and forgets every parameter and session fact of the manager.
void CONNmngrResetForTest(void);
