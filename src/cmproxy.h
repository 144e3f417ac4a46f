// Cluster-manager session requests (category 24): launch, resume, join, plug-in launch and
// suspend. Each names a proxy manager and hands out an auth token for it.
#pragma once

#include <stdint.h>

#include "src/protocol_elements.h"
#include "src/userfiles.h"

// Status values of this family.
enum {
    LXPM_CM_SESSION_REUSED = 10,
    LXPM_CM_ACTIVE_SESSIONS = 11,
    LXPM_CM_JOIN_DENIED_OLD = 2,  // same meaning as LXPM_CM_JOIN_DENIED
    LXPM_CM_NO_SUCH = 130,
    LXPM_CM_NO_PERMISSION = 131,
    LXPM_CM_SUSPENDED_SESSIONS = 162,
    LXPM_CM_NOT_SUSPENDED = 163,
    LXPM_CM_RESUME_NO_PERMISSION = 164,
    LXPM_CM_TOO_MANY_SESSIONS = 165,
    LXPM_CM_NO_SUCH_XRUNSPEC = 166,
    LXPM_CM_NO_NODE_AVAILABLE = 167,
    LXPM_CM_JOIN_DENIED = 168,
    LXPM_CM_JOIN_FAILED = 169,
    LXPM_CM_NOT_SHARED = 170,
    LXPM_CM_NODE_DISABLED = 171,
    LXPM_CM_NOT_RUNNING = 172,
    LXPM_CM_ALREADY_RESUMED = 173,
};

int LXPMCMLaunch(LXPMConnection *c, int dontCheckSuspended, int dontCheckReuse,
                 const UserFile *xdeskset, const UserFile *xrunspec, const char *targetServer,
                 const char *forwardedFrom, int *status, uint16_t *display, char **proxyManager,
                 UserFile **serverProfile, char **authToken);
int LXPMCMResume(LXPMConnection *c, uint16_t display, const char *node, int *status,
                 char **proxyManager, char **authToken);
int LXPMCMShare(LXPMConnection *c, uint16_t display, const char *node, int *status,
                char **proxyManager, char **authToken);
int LXPMCMPluginLaunch(LXPMConnection *c, int dontCheckSuspended, const char *forwardedFrom,
                       int *status, char **proxyManager, char **authToken);
int LXPMCMSuspend(LXPMConnection *c, uint16_t display, const char *node, const char *description,
                  int *status);
