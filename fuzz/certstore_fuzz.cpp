// The certificate store's files: byte 0 says which store files exist (bit 0 the one named by
// the SHA-256 digest, bit 1 the older SHA-1 name; bit 3 with the certificate's own PEM, else
// with the input's bytes up to the first NUL) and whether the user accepts (bit 2); the bytes
// after that NUL are "Peers.ini". The peer's certificate is one fixed certificate; it is
// checked twice, as a second connection would be.
#include "foundation/profile.h"
#include "foundation/tls.h"
#include "fuzz/amplify.h"
#include "fuzz/fuzz_scratch.h"
#include "fuzz/fuzzcert.h"
#include "session/certstore.h"
#include "src/lxpmxclientprotocol.h"
#include "tests/harness/fakegui.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>


static VxwCert *s_cert;
static std::string s_dir, s_sha256, s_sha1;
static int s_accept;

static void quiet(const char *, ...) {}
static int dialog(VxwCert *, const char *) { return s_accept; }

static std::string hexName(const unsigned char *d, int n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; d && i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

static void writeFile(const std::string &path, const void *p, size_t n)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return;
    if (n)
        fwrite(p, 1, n, f);
    fclose(f);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!s_cert) {
        const char *dir = fuzz_scratch_dir("certstore-fuzz");
        int loaded = 0;
        if (!dir || !LXPMInit("libssl.so.3", "libcrypto.so.3", &loaded, quiet, quiet, SSLCheckCertificate, 1) ||
            !loaded)
            abort();
        FILE *f = fmemopen((void *)kFuzzCertPem, sizeof kFuzzCertPem - 1, "r");
        s_cert = f ? VXW_PEM_read_X509(f) : NULL;
        if (f)
            fclose(f);
        if (!s_cert)
            abort();
        s_dir = std::string(dir) + "/Cert";
        unsigned char *d256 = VXW_SSL_peer_cert_get_SHA256_fingerprint(s_cert);
        unsigned char *d1 = VXW_SSL_peer_cert_get_SHA1_fingerprint(s_cert);
        s_sha256 = hexName(d256, VXW_SSL_peer_cert_get_SHA256_fingerprint_len());
        s_sha1 = hexName(d1, VXW_SSL_peer_cert_get_SHA1_fingerprint_len());
        VXW_get_name_buf_free(d256);
        VXW_get_name_buf_free(d1);
        SSLSetCertificateStoreDir(s_dir.c_str());
        SSLSetCertificateAcceptDialog(dialog);
        fakegui::install();
    }
    if (size < 1)
        return 0;
    ampBegin("certstore_fuzz");
    ampPeer(size);
    int flags = data[0];
    const uint8_t *nul = (const uint8_t *)memchr(data + 1, 0, size - 1);
    size_t storeLen = nul ? (size_t)(nul - data - 1) : size - 1;
    const uint8_t *peers = nul ? nul + 1 : data + size;
    size_t peersLen = (size_t)(data + size - peers);
    mkdir(s_dir.c_str(), 0700);
    const void *store = flags & 8 ? (const void *)kFuzzCertPem : (const void *)(data + 1);
    size_t storeSize = flags & 8 ? sizeof kFuzzCertPem - 1 : storeLen;
    if (flags & 1)
        writeFile(s_dir + "/" + s_sha256, store, storeSize);
    if (flags & 2)
        writeFile(s_dir + "/" + s_sha1, store, storeSize);
    if (nul)
        writeFile(s_dir + "/Peers.ini", peers, peersLen);
    s_accept = (flags >> 2) & 1;
    SSLCheckCertificate(s_cert, "fuzz.example:5500");
    SSLCheckCertificate(s_cert, "[::1]:5500");
    XFlushAllProfiles();
    fakegui::state() = fakegui::State();
    fuzz_scratch_empty();
    ampEnd();
    return 0;
}
