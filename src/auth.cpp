/*
 * Carries out the two login exchanges on a cluster-manager connection and unpacks the permission
 * byte that both replies contain. The first request sends version, local address, user and either
 * a password or a Kerberos token; when the reply asks for more, the second sends the user's
 * answer. Fields are written and read strictly in wire order, and the first failing step ends the
 * exchange with 0. A result of 1 means that the whole reply was read, while the outcome of the
 * login is in the status.
 */
#include "src/auth.h"

#include <stdlib.h>
#include <string.h>

#include "foundation/debug.h"
#include "foundation/krb.h"
#include "foundation/net.h"
#include "src/generic.h"

// Unpacks the bits whose meaning doesn't depend on the server version; 0x10 is left to the caller.
// For example 0x45 sets cluster (0x01), canEditXdesksets (0x04) and canSuspend (0x40) and clears
// the other four.
static void decodeSeven(uint8_t bits, LXPMPermissions *p) {
    p->canEditXdesksets = (bits & 0x04) != 0;
    p->canEditXrunspecs = (bits & 0x08) != 0;
    p->caseInsensitive = (bits & 0x20) != 0;
    p->cluster = (bits & 0x01) != 0;
    p->kerberosLogin = (bits & 0x02) != 0;
    p->canSuspend = (bits & 0x40) != 0;
    p->canResumeAnywhere = (bits & 0x80) != 0;
}

// Servers before 13.8.6 have the share-list right follow the right to edit Xdesksets. With bits
// 0x04, a 13.8.5 server yields canManageShareList 1, while a 13.8.6 server yields 0 because 0x10
// is clear.
void LXPMDecodePermissions(uint8_t bits, const VER *serverVersion, LXPMPermissions *p) {
    decodeSeven(bits, p);
    if (!serverVersion) return;
    VER shareList;
    VER_initVersion(&shareList, 13, 8, 6, 0);
    p->canManageShareList =
        VER_lessThan(serverVersion, &shareList) ? p->canEditXdesksets : (bits & 0x10) != 0;
}

static const char *tf(int v) { return v ? "true" : "false"; }

static void tracePerms(const LXPMPermissions *p) {
    debugPrintL(DEBUG_LXPM_REPLY,
                "\tcluster: %s\n\tcan edit Xdesksets: %s\n\tcan edit Xrunspecs: %s\n"
                "\tcan manage share list: %s\n\tcase-insensitive: %s\n\tcan suspend: %s\n"
                "\tcan resume anywhere: %s\n\tlogin: %s\n",
                tf(p->cluster), tf(p->canEditXdesksets), tf(p->canEditXrunspecs),
                tf(p->canManageShareList), tf(p->caseInsensitive), tf(p->canSuspend),
                tf(p->canResumeAnywhere), p->kerberosLogin ? "kerberos ticket" : "user credentials");
}

// The tail both replies share: permission byte, prompt type, server user, extra.
static int readTail(LXPMConnection *c, uint8_t *bits, int *promptType, char **serverUser,
                    char **extra) {
    uint8_t prompt;
    // Goes through a local byte because promptType is an int: reading one byte straight into it
    // would set only part of it.
    if (!readPEByte(c, bits) || !readPEByte(c, &prompt)) return 0;
    *promptType = prompt;
    return readPEString(c, serverUser) && readPEString(c, extra);
}

int LXPMAuthenticateUser(LXPMConnection *c, const VER *clientVersion, const char *user,
                         const char *password, int option, int *status, VER *serverVersion,
                         char **serverUser, LXPMPermissions *perms, int *promptType, char **extra,
                         const char *kerberosService) {
    *serverUser = *extra = nullptr;
    LXPMRequest *r = genericStart(c, 17, 1, "src/auth", __LINE__);
    if (!r) return 0;

    // Password is the starting choice and also the fallback: if no usable token is obtained, the
    // request goes out as a password login with an empty password.
    uint8_t method = LXPM_METHOD_PASSWORD;
    uint8_t *token = nullptr;
    int tokenLen = 0;
    if (!password || !*password) {
        token = (uint8_t *)malloc(KRB_TOKEN_BUFFER_SIZE);
        // The service never copies beyond the buffer; a token that does not fit is none.
        if (token) Kerberos_client_establish_context(kerberosService, token, &tokenLen);
        // tokenLen can come back larger than the buffer, so both ends of the range are checked
        // before the length is used to write the token out.
        if (tokenLen > 0 && tokenLen <= KRB_TOKEN_BUFFER_SIZE)
            method = LXPM_METHOD_KERBEROS;
        else
            tokenLen = 0;
    }
    // The option is the top bit on top of the method number: 8 becomes 0x88 and 9 becomes 0x89.
    // Later tests of the method must therefore mask with 0x7F.
    if (option) method |= LXPM_METHOD_OPTION;

    SocketAddress local;
    // Cleared first so that bytes the address call doesn't fill go out as zeros instead of old
    // stack contents.
    memset(&local, 0, sizeof local);
    int sock = LXPMGetSocket(c);
    getLocalAddress(sock, &local);
    int localPort = getLocalPort(sock);

    char ver[VER_TEXT_SIZE] = "";
    if (clientVersion) VER_print(clientVersion, ver);
    debugPrintL(DEBUG_LXPM_SEND,
                "LXPMAuthenticateUser (17,1)\n\tclient version: %s\n\tuser: %s\n"
                "\tKerberos ticket size: %d\n",
                ver, user ? user : "", tokenLen);

    // With a Kerberos login the password field is still written, but empty, because the server
    // expects the same fields for either method.
    const char *pw = (method & 0x7F) == LXPM_METHOD_KERBEROS ? "" : (password ? password : "");
    // The chain stops at the first failed write, and the order is that of the wire. The last byte
    // holds bits 8 to 15 of the update number: an update of 774 (0x306) gives 3.
    int ok = writePEVersion(r, clientVersion) && writePESocketAddress(r, &local, localPort) &&
             writePEByte(r, method) && writePEString(r, user) && writePEString(r, pw) &&
             writePEBinaryString(r, token, (uint32_t)tokenLen) &&
             writePEByte(r, (uint8_t)(clientVersion->update >> 8));
    // Released before the result is tested, so the failure return below needs no cleanup of its
    // own; a null token is fine for free.
    free(token);
    if (!ok || !sendRequest(c)) return 0;

    uint8_t bits;
    if (!readReplyHeader(c, 17, 1, status) || !readPEVersion(c, serverVersion) ||
        !readTail(c, &bits, promptType, serverUser, extra))
        return 0;
    // Needs the server version just read, since the share-list flag depends on it. On earlier
    // failures perms is left as the caller passed it.
    LXPMDecodePermissions(bits, serverVersion, perms);
    VER_print(serverVersion, ver);
    debugPrintL(DEBUG_LXPM_REPLY,
                "LXPMAuthenticateUser (17,1) reply\n\tstatus: %d\n\tserver version: %s\n", *status,
                ver);
    tracePerms(perms);
    debugPrintL(DEBUG_LXPM_REPLY, "\tprompt type: %d\n\tserver user: %s\n\textra: %s\n",
                *promptType, *serverUser, *extra);
    return 1;
}

// Answers a challenge prompt on the same connection. The reply may itself carry a further prompt,
// so the caller goes by status and promptType to decide whether to ask again.
int LXPMAuthenticateResponse(LXPMConnection *c, int responseType, const char *response,
                             int *status, char **serverUser, LXPMPermissions *perms,
                             int *promptType, char **extra) {
    *serverUser = *extra = nullptr;
    LXPMRequest *r = genericStart(c, 17, 3, "src/auth", __LINE__);
    if (!r) return 0;
    // the answer itself is never traced
    debugPrintL(DEBUG_LXPM_SEND, "LXPMAuthenticateResponse (17,3)\n\tresponse type: %d\n",
                responseType);
    uint8_t bits;
    if (!writePEByte(r, (uint8_t)responseType) || !writePEString(r, response) || !sendRequest(c) ||
        !readReplyHeader(c, 17, 3, status) || !readTail(c, &bits, promptType, serverUser, extra))
        return 0;
    // This reply has no server version, so canManageShareList is not decoded and keeps the
    // caller's value. Passing the structure filled by LXPMAuthenticateUser preserves what was
    // learned there; the trace below prints that flag too.
    decodeSeven(bits, perms);
    debugPrintL(DEBUG_LXPM_REPLY, "LXPMAuthenticateResponse (17,3) reply\n\tstatus: %d\n", *status);
    tracePerms(perms);
    debugPrintL(DEBUG_LXPM_REPLY, "\tprompt type: %d\n\tserver user: %s\n\textra: %s\n",
                *promptType, *serverUser, *extra);
    return 1;
}
