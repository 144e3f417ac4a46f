// Proxy-manager session requests (category 20): launch, resume, join, reset and end a
// session, run an Xrunspec in it, manage its sharing; the access list record PeACL; and the
// session list requests of category 20.
#pragma once

#include <stdint.h>

#include "foundation/plist.h"
#include "foundation/version.h"
#include "src/config.h"
#include "src/protocol_elements.h"
#include "src/userfiles.h"

// Status values of this family.
enum {
    LXPM_PM_NO_SUCH = 130,
    LXPM_PM_NO_PERMISSION = 131,
    LXPM_PM_NO_SUCH_SESSION = 160,  // sent as the invalid-login value
    LXPM_PM_NO_SUCH_USER = 161,
    LXPM_PM_TOO_MANY = 165,         // no permission, for a terminate
    LXPM_PM_NOT_SUSPENDED = 200,
    // the client's own, of 20,66: the local file could not be read (or is empty); nothing sent
    LXPM_PM_LOCAL_FILE_UNREADABLE = 0,
};

struct PeACLEntry {
    uint8_t flag;  // 'p', 'v' or 'o'
    char *user;
};

struct PeACL {
    uint32_t count;
    int32_t capacity;
    PeACLEntry *entries;
};

PeACL *LXPMNewPeACL(void);
void LXPMAddPeACLElement(PeACL *list, const char *user, uint8_t flag);
void LXPMFreePeACL(PeACL *list);
void debugPrintACL(unsigned int level, const PeACL *list);
// The element: size n, then (user, flag byte) per entry; no list is size 0.
int writePEACL(LXPMRequest *r, const PeACL *list);
int readPeACL(LXPMConnection *c, PeACL *list);

int LXPMLaunchProxy(LXPMConnection *c, const UserFile *xdeskset, const UserFile *xrunspec,
                    const char *authToken, const VER *clientVersion, int *status,
                    uint16_t *display, CfgBlock **config, uint16_t *proxyPort, VER *serverVersion,
                    char **proxyKey);
int LXPMResume(LXPMConnection *c, uint16_t display, const char *authToken,
               const VER *clientVersion, int *status, int *tracing, int *sharing,
               char **suspendKey, CfgBlock **config, uint16_t *proxyPort, char **forwardingKey,
               VER *serverVersion);
int LXPMShareProxy(LXPMConnection *c, uint16_t display, const char *authToken,
                   const VER *clientVersion, int *status, int *participate, char **suspendKey,
                   CfgBlock **config, uint16_t *proxyPort, char **forwardingKey,
                   VER *serverVersion);
int LXPMResetProxy(LXPMConnection *c, int *status, CfgBlock **config);
int LXPMTerminateProxy(LXPMConnection *c, uint16_t display, const char *node, uint32_t sharingId,
                       int *status);
int LXPMStartXrunspec(LXPMConnection *c, uint16_t display, const char *authToken,
                      const UserFile *xrunspec, int *status);
// 20,66: the whole text of the local file that the Xrunspec's CSV text names, every byte of
// it; a file that cannot be read, or is empty, is not sent: 0 with *status
// LXPM_PM_LOCAL_FILE_UNREADABLE.
int LXPMStartForwardedXrunspec(LXPMConnection *c, uint16_t display, const char *authToken,
                               const UserFile *xrunspec, int *status);
int LXPMGetSharingACL(LXPMConnection *c, const char *node, uint16_t display, int *status,
                      PeACL *list);
int LXPMSaveSharingACL(LXPMConnection *c, const char *node, uint16_t display, const PeACL *list,
                       int *status);
int LXPMSetSharingState(LXPMConnection *c, const char *node, uint16_t display, int on, int *status);
int LXPMAllowShareRequest(LXPMConnection *c, const char *requestToken, int choice, int *status);
// *list: GenericListElement records, freed with LXPMFreeGenericList.
int LXPMGetJoinedList(LXPMConnection *c, const char *node, uint16_t display, int *status,
                      PLIST *list);
int LXPMPluginLaunchProxy(LXPMConnection *c, const char *authToken, const VER *clientVersion,
                          PLIST files, const char *text1, const char *text2, int *status,
                          uint16_t *display, CfgBlock **config, uint16_t *proxyPort,
                          VER *serverVersion, char **proxyKey, PLIST *filesOut);
// files: FLE entries naming local paths chosen by the user.
int LXPMPluginSyncProxyFiles(LXPMConnection *c, PLIST files, int *status);

// Session lists; records appended to *list (see src/query.h).
int LXPMGetSuspendedProxyList(LXPMConnection *c, int *status, PLIST *list);  // 20,16
int LXPMGetRunningProxyList(LXPMConnection *c, int *status, PLIST *list);    // 20,20
int LXPMGetShareableProxyList(LXPMConnection *c, int *status, PLIST *list);  // 20,32
int LXPMGetProxyTempFileList(LXPMConnection *c, int *status, PLIST *list);   // 20,48
int LXPMGetLocalProxyList(LXPMConnection *c, int *status, PLIST *list);      // 20,64

// A generic list request whose elements are converted with convert and appended to *list
// (shared by the list modules).
typedef void *(*LXPMListConvertFn)(const void *element);
int LXPMListRequest(LXPMConnection *c, uint8_t category, uint8_t code, const char *function,
                    const char *pattern, int *status, PLIST *list, LXPMListConvertFn convert,
                    void (*freeRecord)(void *));
