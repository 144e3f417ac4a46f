#include "session/certstore.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "foundation/files.h"
#include "foundation/profile.h"
#include "foundation/strutil.h"
#include "foundation/tls.h"
#include "session/config.h"
#include "session/program.h"
#include "session/utils.h"
#include "src/lxpmxclientprotocol.h"

static const char CERT_PEERS_FILE[] = "Peers.ini";
// "Hosts": the hosts as the user named them, without ports. "Peers": the earlier records of
// numeric "address:port" texts, read once into "Hosts" and left as they were.
static const char CERT_HOSTS_KEY[] = "Hosts";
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

static int cert_list_has(const char *list, const char *host)
{
    size_t n = strlen(host);
    for (const char *p = list; *p;) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == n && strncmpi(p, host, (int)n) == 0)
            return 1;
        p += len + (end ? 1 : 0);
    }
    return 0;
}

// Appends the host unless listed; 0 when it does not fit.
static int cert_list_add(char *list, size_t size, const char *host, size_t n)
{
    char one[CERT_PEERS_MAX];
    if (!n || n >= sizeof one)
        return 1;
    memcpy(one, host, n);
    one[n] = 0;
    if (cert_list_has(list, one))
        return 1;
    if (strlen(list) + n + 2 > size)
        return 0;
    if (*list)
        strcat(list, ",");
    strcat(list, one);
    return 1;
}

// The path of a file that could not be saved (to be told), or NULL.
static char *cert_write_hosts(const char *fingerprint, const char *list)
{
    char *path = cert_path(CERT_PEERS_FILE);
    if (path) {
        XWritePrivateProfileString(fingerprint, CERT_HOSTS_KEY, list, path);
        if (XFlushProfile(path)) {
            free(path);
            path = NULL;
        }
    }
    return path;
}

// The hosts a certificate was accepted for: "" when the store has no record of it (a file
// from before the store kept peers). An earlier record of "address:port" texts gives its
// addresses, and is kept in the new form from then on.
static void cert_hosts(const char *fingerprint, char *out, int size)
{
    out[0] = 0;
    char *path = cert_path(CERT_PEERS_FILE);
    if (!path || !fileExists(path)) {
        free(path);
        return;
    }
    XGetPrivateProfileString(fingerprint, CERT_HOSTS_KEY, "", out, size, path);
    if (!*out) {
        char peers[CERT_PEERS_MAX];
        XGetPrivateProfileString(fingerprint, CERT_PEERS_KEY, "", peers, sizeof peers, path);
        for (const char *p = peers; *p;) {
            const char *end = strchr(p, ',');
            size_t len = end ? (size_t)(end - p) : strlen(p);
            const char *colon = (const char *)memrchr(p, ':', len);
            cert_list_add(out, (size_t)size, p, colon ? (size_t)(colon - p) : len);
            p += len + (end ? 1 : 0);
        }
        char *unsaved = *out ? cert_write_hosts(fingerprint, out) : NULL;
        if (unsaved)
            TVMCwarnFileNotSaved(unsaved);
        free(unsaved);
    }
    free(path);
}

// Read and written under the per-user lock, from the file as it is now (a cached image is
// dropped first), so that a host another instance added meanwhile stays.
static void cert_add_host(const char *fingerprint, const char *host)
{
    if (!*host || strpbrk(host, ",\r\n"))  // one host in a list of one line
        return;
    int lock = CONFIGlockUserFiles();
    char *path = cert_path(CERT_PEERS_FILE);
    if (path)
        XFlushProfile(path);
    free(path);
    char list[CERT_PEERS_MAX];
    cert_hosts(fingerprint, list, sizeof list);
    char *unsaved = NULL;
    if (!cert_list_has(list, host) && cert_list_add(list, sizeof list, host, strlen(host)))
        unsaved = cert_write_hosts(fingerprint, list);
    fileUnlock(lock);  // before the box, which runs a main loop of its own
    if (unsaved)
        TVMCwarnFileNotSaved(unsaved);
    free(unsaved);
}

// A pinned certificate stands for the hosts it was accepted for; a store file without a
// record predates them and takes the first host that presents it.
static int cert_host_trusted(const char *fingerprint, const char *host)
{
    char list[CERT_PEERS_MAX];
    cert_hosts(fingerprint, list, sizeof list);
    if (!*list) {
        cert_add_host(fingerprint, host);
        return 1;
    }
    return cert_list_has(list, host);
}

int SSLCheckCertificate(VxwCert *cert, const char *peer)
{
    if (!cert)
        return 0;
    const char *host = LXPMCertificateHost();
    char *name256 = cert_hex_name(VXW_SSL_peer_cert_get_SHA256_fingerprint(cert),
                                  VXW_SSL_peer_cert_get_SHA256_fingerprint_len());
    char *path256 = cert_path(name256);
    int result = 0, ask = 1;

    if (path256 && VXW_SSL_is_peer_certificate_valid(path256, cert)) {
        ask = 0;
        result = cert_host_trusted(name256, host);
        if (!result)
            ask = 1;
    } else {
        char *name1 = cert_hex_name(VXW_SSL_peer_cert_get_SHA1_fingerprint(cert),
                                    VXW_SSL_peer_cert_get_SHA1_fingerprint_len());
        char *path1 = cert_path(name1);
        if (path1 && path256 && VXW_SSL_is_peer_certificate_valid(path1, cert)) {
            renameFile(path1, path256);
            ask = 0;
            result = cert_host_trusted(name256, host);
            if (!result)
                ask = 1;
        }
        free(name1);
        free(path1);
    }

    if (ask) {
        result = cert_dialog ? cert_dialog(cert, peer ? peer : "") != 0 : 0;
        if (result && path256) {
            // A failed write keeps the answer: the user is asked again next time.
            UTILSmakeSureDirExist(cert_dir());
            if (VXW_SSL_write_peer_certificate(path256, cert))
                cert_add_host(name256, host);
            else
                TVMCwarnFileNotSaved(path256);
        }
    }
    free(name256);
    free(path256);
    return result;
}
