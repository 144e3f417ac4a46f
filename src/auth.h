// Login on a cluster-manager connection: the authentication request (17,1) with the user's
// credentials or a Kerberos token, and the answer to a challenge prompt (17,3).
#pragma once

#include <stdint.h>

#include "foundation/version.h"
#include "src/protocol_elements.h"

// Status values of this family.
enum {
    LXPM_AUTH_CHALLENGE = 64,
    LXPM_AUTH_INVALID_LOGIN = 160,
    LXPM_AUTH_REDIRECT = 162,
    LXPM_AUTH_INVALID_TICKET = 163,
    LXPM_AUTH_ACCOUNT_DISABLED = 201,
    LXPM_AUTH_MAX_ACCOUNTS = 202,
};

enum { LXPM_METHOD_PASSWORD = 8, LXPM_METHOD_KERBEROS = 9, LXPM_METHOD_OPTION = 0x80 };

// Prompt types of a challenge.
enum { LXPM_PROMPT_TEXT = 1, LXPM_PROMPT_SECRET = 2, LXPM_PROMPT_INFO = 3, LXPM_PROMPT_WARNING = 4 };

struct LXPMPermissions {
    uint8_t canEditXdesksets;   // 0x04
    uint8_t canEditXrunspecs;   // 0x08
    uint8_t caseInsensitive;    // 0x20
    uint8_t cluster;            // 0x01
    uint8_t kerberosLogin;      // 0x02
    uint8_t canSuspend;         // 0x40
    uint8_t canResumeAnywhere;  // 0x80
    uint8_t canManageShareList; // 0x10 from 13.8.6 on, else a copy of canEditXdesksets
};

// Decodes the permission byte; serverVersion NULL leaves the share-list flag untouched.
void LXPMDecodePermissions(uint8_t bits, const VER *serverVersion, LXPMPermissions *perms);

// password: as it goes on the wire (the caller enciphers it). NULL or "" asks the Kerberos
// service kerberosService for a token. Texts handed out are new.
int LXPMAuthenticateUser(LXPMConnection *c, const VER *clientVersion, const char *user,
                         const char *password, int option, int *status, VER *serverVersion,
                         char **serverUser, LXPMPermissions *perms, int *promptType, char **extra,
                         const char *kerberosService);
// response: as it goes on the wire (an answer to a secret prompt comes enciphered).
int LXPMAuthenticateResponse(LXPMConnection *c, int responseType, const char *response,
                             int *status, char **serverUser, LXPMPermissions *perms,
                             int *promptType, char **extra);
