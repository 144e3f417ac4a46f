#include "session/certstore.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/files.h"
#include "foundation/profile.h"
#include "foundation/strutil.h"
#include "foundation/tls.h"
#include "session/config.h"
#include "session/utils.h"

static const char CERT_PEERS_FILE[] = "Peers.ini";
static const char CERT_PEERS_KEY[] = "Peers";
enum { CERT_PEERS_MAX = 8192 };

static CertAcceptDialogFunc cert_dialog;
static char *cert_dir_override;

void SSLSetCertificateAcceptDialog(CertAcceptDialogFunc dialog)
{
    cert_dialog = dialog;
}

void SSLSetCertificateStoreDir(const char *dir)
{
    free(cert_dir_override);
    cert_dir_override = dir ? strdup(dir) : NULL;
}

static const char *cert_dir(void)
{
    return cert_dir_override ? cert_dir_override : CONFIGgetUserSSLCertDir();
}

// Upper-case hex of the digest, no separators; NULL when it cannot be computed.
static char *cert_hex_name(unsigned char *digest, int len)
{
    if (!digest || len <= 0) {
        VXW_get_name_buf_free(digest);
        return NULL;
    }
    char *name = (char *)malloc((size_t)len * 2 + 1);
    if (name)
        for (int i = 0; i < len; i++)
            snprintf(name + i * 2, 3, "%02X", digest[i]);
    VXW_get_name_buf_free(digest);
    return name;
}

static char *cert_path(const char *name)
{
    const char *dir = cert_dir();
    if (!name || !dir || !*dir)
        return NULL;
    return buildPath(2, dir, name);
}

// The peers a certificate was accepted for: "" when the store has no record of it (a file
// from before the store kept peers).
static void cert_peers(const char *fingerprint, char *out, int size)
{
    out[0] = 0;
    char *path = cert_path(CERT_PEERS_FILE);
    if (path && fileExists(path))
        XGetPrivateProfileString(fingerprint, CERT_PEERS_KEY, "", out, size, path);
    free(path);
}

static int cert_peer_listed(const char *list, const char *peer)
{
    size_t n = strlen(peer);
    for (const char *p = list; *p;) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == n && strncmp(p, peer, n) == 0)
            return 1;
        p += len + (end ? 1 : 0);
    }
    return 0;
}

static void cert_add_peer(const char *fingerprint, const char *peer)
{
    char list[CERT_PEERS_MAX];
    cert_peers(fingerprint, list, sizeof list);
    if (!*peer || strchr(peer, ',') || cert_peer_listed(list, peer))
        return;
    if (strlen(list) + strlen(peer) + 2 > sizeof list)
        return;
    if (*list)
        strcat(list, ",");
    strcat(list, peer);
    char *path = cert_path(CERT_PEERS_FILE);
    if (path) {
        XWritePrivateProfileString(fingerprint, CERT_PEERS_KEY, list, path);
        XFlushProfile(path);
    }
    free(path);
}

// A pinned certificate stands for the peers it was accepted for; a store file without a
// peer record predates them and takes the first peer that presents it.
static int cert_peer_trusted(const char *fingerprint, const char *peer)
{
    char list[CERT_PEERS_MAX];
    cert_peers(fingerprint, list, sizeof list);
    if (!*list) {
        cert_add_peer(fingerprint, peer);
        return 1;
    }
    return cert_peer_listed(list, peer);
}

int SSLCheckCertificate(VxwCert *cert, const char *peer)
{
    if (!cert)
        return 0;
    if (!peer)
        peer = "";
    char *name256 = cert_hex_name(VXW_SSL_peer_cert_get_SHA256_fingerprint(cert),
                                  VXW_SSL_peer_cert_get_SHA256_fingerprint_len());
    char *path256 = cert_path(name256);
    int result = 0, ask = 1;

    if (path256 && VXW_SSL_is_peer_certificate_valid(path256, cert)) {
        ask = 0;
        result = cert_peer_trusted(name256, peer);
        if (!result)
            ask = 1;
    } else {
        char *name1 = cert_hex_name(VXW_SSL_peer_cert_get_SHA1_fingerprint(cert),
                                    VXW_SSL_peer_cert_get_SHA1_fingerprint_len());
        char *path1 = cert_path(name1);
        if (path1 && path256 && VXW_SSL_is_peer_certificate_valid(path1, cert)) {
            renameFile(path1, path256);
            ask = 0;
            result = cert_peer_trusted(name256, peer);
            if (!result)
                ask = 1;
        }
        free(name1);
        free(path1);
    }

    if (ask) {
        result = cert_dialog ? cert_dialog(cert, peer) != 0 : 0;
        if (result && path256) {
            // A failed write keeps the answer: the user is asked again next time.
            UTILSmakeSureDirExist(cert_dir());
            if (VXW_SSL_write_peer_certificate(path256, cert))
                cert_add_peer(name256, peer);
        }
    }
    free(name256);
    free(path256);
    return result;
}
