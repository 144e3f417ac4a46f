/*
 * Puts an OpenSSL library loaded at run time behind opaque connection and certificate handles.
 * VXW_Init loads the library and builds one shared context, VXW_SSL_new makes connections from it,
 * and VXW_SSL_free ends them. The count tlsLive ties these together: the library code may be
 * unloaded only when no connection is left, so VXW_Exit can postpone that to the last
 * VXW_SSL_free. Certificate queries mostly return new malloc blocks for the caller to free. The
 * SSL functions at the end are a thin second interface over the same state, which is held in
 * globals without a lock.
 */
#include "foundation/tls.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "foundation/files.h"
#include "foundation/strutil.h"
#include "foundation/tlsload.h"

int bTLSServer = 1;
int bDisableSSLv3 = 0;
int bNo_Anonymous_Cypher = 0;
// Set when VXW_Init has put a cipher list on the context; VXW_SSL_new then leaves that list alone.
int Configured_Cypher = 0;
// While nonzero, VXW_SSL_SET_TLS and VXW_SSL_Set_FIPS_Mode change nothing.
int TCSM_Exsiting_Connection = 0;
// These describe the certificate whose SHA-256 fingerprint was taken last, not a particular
// connection.
int signiture_algorithm = 0, hash_algorithm = 0;
const char *signiture_algorithm_text = NULL, *hash_algorithm_text = NULL;

struct VxwConn {
    TlsSSL *ssl;
    TlsX509 *peer;  // our counted reference, released with the connection
};

namespace {

// Set only as the last step of a VXW_Init that built a complete context, so a non-NULL value means
// that connections can be made.
TlsCtx *tlsCtx;
void *tlsSslHandle, *tlsCryptoHandle;
int tlsLive;           // connections not yet freed
int tlsUnloadPending;  // VXW_Exit came while connections were open
int sslAvailable, sslInitialized;

// RFC 3526 group 14: the 2048-bit MODP prime, generator 2.
const char tlsDHPrimeHex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";

// Handles digits and capital letters only, which is all the table above contains; 'F' gives 15.
int tlsHexNibble(char c)
{
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

TlsX509 *tlsX509(VxwCert *cert)
{
    return reinterpret_cast<TlsX509 *>(cert);
}

void tlsUnload(void)
{
    // Runs only when no connection is left, because freeing one calls into the library. Clearing
    // the handles lets the next VXW_Init start from nothing.
    unloadLibraries(tlsSslHandle, tlsCryptoHandle);
    tlsSslHandle = tlsCryptoHandle = NULL;
    tlsUnloadPending = 0;
}

// Builds the group; 0 when any part cannot be made.
int tlsInstallDH(TlsCtx *ctx)
{
    unsigned char prime[256];
    for (int i = 0; i < 256; i++)
        prime[i] = (unsigned char)(tlsHexNibble(tlsDHPrimeHex[2 * i]) << 4 |
                                   tlsHexNibble(tlsDHPrimeHex[2 * i + 1]));
    const unsigned char generator = 2;
    TlsDH *dh = wDH_new();
    TlsBignum *p = wBN_bin2bn(prime, sizeof prime, NULL);
    TlsBignum *g = wBN_bin2bn(&generator, 1, NULL);
    // On success wDH_set0_pqg hands p and g over to dh. On failure they still belong to this
    // function, so all three are freed one by one.
    if (!dh || !p || !g || !wDH_set0_pqg(dh, p, NULL, g)) {
        wBN_free(p);
        wBN_free(g);
        wDH_free(dh);
        return 0;
    }
    wSSL_CTX_ctrl(ctx, TLSC_CTRL_SET_TMP_DH, 0, dh);
    // The context keeps its own hold on the parameters, so the local reference is given up here.
    wDH_free(dh);
    return 1;
}

long tlsNowMs(void)
{
    struct timespec ts;
    // The monotonic clock does not jump when the system time is set, so a handshake deadline built
    // on it stays correct.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

char *tlsDup(const char *s)
{
    return strdup(s ? s : "");
}

// Signature and digest algorithms of the certificate, for the signature queries.
void tlsRecordSignature(TlsX509 *x)
{
    signiture_algorithm = wX509_get_signature_nid(x);
    signiture_algorithm_text = signiture_algorithm ? wOBJ_nid2ln(signiture_algorithm) : NULL;
    int digest = 0, pkey = 0;
    // A signature algorithm such as RSA with SHA-256 names both a digest and a key type; this
    // splits it and only the digest is kept. If the split fails, the old digest is cleared so that
    // it cannot be taken for this certificate's.
    if (signiture_algorithm && wOBJ_find_sigid_algs(signiture_algorithm, &digest, &pkey) == 1) {
        hash_algorithm = digest;
        hash_algorithm_text = digest ? wOBJ_nid2ln(digest) : NULL;
    } else {
        hash_algorithm = 0;
        hash_algorithm_text = NULL;
    }
}

// The value of the first entry of nid in the name, as UTF-8; NULL when absent.
// Reading the structured name keeps a '/' inside a value from posing as a
// field separator.
char *tlsNameField(const TlsName *name, int nid)
{
    if (!name)
        return NULL;
    // The search starts after index -1, that is, at the first entry. When a name holds several
    // entries of the kind, only the first is reported.
    int first = wX509_NAME_get_index_by_NID(name, nid, -1);
    if (first < 0)
        return NULL;
    TlsAsn1String *data = wX509_NAME_ENTRY_get_data(wX509_NAME_get_entry(name, first));
    if (!data)
        return NULL;
    unsigned char *utf8 = NULL;
    int n = wASN1_STRING_to_UTF8(&utf8, data);
    const unsigned char *bytes = utf8;
    if (n < 0 || !utf8) {
        // A value that does not convert (a UTF8String with bad bytes) is still part of the
        // certificate: its own bytes, for the caller to make valid.
        n = wASN1_STRING_length(data);
        bytes = wASN1_STRING_get0_data(data);
        if (n < 0 || !bytes)
            return NULL;
    }
    char *out = (char *)malloc((size_t)n + 1);
    if (out) {
        memcpy(out, bytes, (size_t)n);
        out[n] = 0;
        // An embedded NUL would hide the rest of the value from the user.
        for (int i = 0; i < n; i++)
            if (!out[i])
                out[i] = '?';
    }
    // The converted text came from the library's allocator and must go back to it, while out comes
    // from malloc and can be freed by the caller with free. In the fallback case bytes belongs to
    // the certificate and is not freed.
    if (utf8)
        wCRYPTO_free(utf8);
    return out;
}

// The pointer returned through data points into the certificate, so it must not be freed or used
// after x is released.
int tlsSignatureBytes(TlsX509 *x, const unsigned char **data, int *len)
{
    const TlsAsn1String *sig = NULL;
    wX509_get0_signature(&sig, NULL, x);
    *data = sig ? wASN1_STRING_get0_data(sig) : NULL;
    *len = sig ? wASN1_STRING_length(sig) : 0;
    return *data != NULL && *len >= 0;
}

char *tlsTimeText(const TlsAsn1String *t)
{
    char buf[1024];
    wASN1_TIME_print(t, buf, sizeof buf);
    return tlsDup(buf);
}

}  // namespace

// ---- Initialisation and modes ---------------------------------------------

int VXW_Init(const char *sslLib, const char *cryptoLib, int type, const char *keyFile,
             const char *certFile, const char *cipherList)
{
    // Never rebuild under live connections: they run on the loaded code.
    if (tlsLive > 0)
        return -1;
    // No connection is live at this point, so VXW_Exit unloads at once and does not leave an
    // unload pending.
    if (tlsSslHandle || tlsCryptoHandle || tlsCtx)
        VXW_Exit();
    Configured_Cypher = 0;
    if (!loadLibraries(sslLib, cryptoLib, &tlsSslHandle, &tlsCryptoHandle))
        return -2;
    // VXW_SSL_Set_FIPS_Mode passes the saved buffers themselves as arguments, and snprintf must
    // not copy a buffer onto itself.
    if (sslLib != save_lib_ssl)
        snprintf(save_lib_ssl, sizeof save_lib_ssl, "%s", sslLib);
    if (cryptoLib != save_lib_crypto)
        snprintf(save_lib_crypto, sizeof save_lib_crypto, "%s", cryptoLib);
    if (!loadFunctions(tlsSslHandle, tlsCryptoHandle))
        return -3;

    wSSL_load_error_strings();
    wSSL_library_init();
    // FIPS_mode_enable is the request and FIPS_Enable the outcome; the switch comes before the
    // context is built.
    if (FIPS_mode_enable)
        FIPS_Enable = wFIPS_mode_set(FIPS_mode_enable) > 0;
    seedPRNGStart();

    // One version-flexible method for every type; the floor below keeps
    // SSLv3, TLS 1.0 and TLS 1.1 out whatever the server's handshake says.
    const TlsMethod *method;
    switch (type) {
    case VXW_CTX_CLIENT:
        method = wSSLv23_client_method();
        break;
    case VXW_CTX_SERVER:
        method = wSSLv23_server_method();
        bTLSServer = 0;
        break;
    case VXW_CTX_GENERIC:
        method = wSSLv23_method();
        bTLSServer = 0;
        break;
    default:
        return -1;
    }
    TlsCtx *ctx = method ? wSSL_CTX_new(method) : NULL;
    if (!ctx)
        return -1;
    if (wSSL_CTX_ctrl(ctx, TLSC_CTRL_SET_MIN_PROTO_VERSION, TLSC_TLS1_2_VERSION, NULL) != 1) {
        wSSL_CTX_free(ctx);
        return -1;
    }

    int result = 0;
    // An empty file name counts as none. A key or certificate that cannot be used does not stop
    // the set-up: the context is still installed, and the result is 2 for the key or 1 for the
    // certificate, with 1 winning when both fail.
    int haveKey = keyFile && *keyFile, haveCert = certFile && *certFile;
    if (haveKey && wSSL_CTX_use_PrivateKey_file(ctx, keyFile, TLSC_FILETYPE_PEM) != 1)
        result = 2;
    if (haveCert && wSSL_CTX_use_certificate_file(ctx, certFile, TLSC_FILETYPE_PEM) != 1)
        result = 1;

    // The caller's list comes first, and a list the library rejects fails the whole call. Without
    // one, the built-in list is used only when both key and certificate were loaded.
    if (cipherList && *cipherList) {
        if (wSSL_CTX_set_cipher_list(ctx, cipherList) != 1) {
            wSSL_CTX_free(ctx);
            return -1;
        }
        Configured_Cypher = 1;
    } else if (haveKey && haveCert && result == 0) {
        if (wSSL_CTX_set_cipher_list(ctx, "AES:ALL:!aNULL:!eNULL:+RC4:@STRENGTH") != 1) {
            wSSL_CTX_free(ctx);
            return -1;
        }
        Configured_Cypher = 1;
    }
    // Otherwise the library's default list, filtered by its security level.

    if (!tlsInstallDH(ctx)) {
        wSSL_CTX_free(ctx);
        return -1;
    }
    wSSL_CTX_set_options(ctx, TLSC_OP_NO_TICKET | TLSC_OP_NO_SSLv3);
    // A key or certificate failure tolerated above may have left entries in the error queue; they
    // must not be read as the fault of a later call.
    wERR_clear_error();
    tlsCtx = ctx;
    return result;
}

void VXW_Exit(void)
{
    wERR_free_strings();
    if (tlsCtx) {
        // Connections hold their own reference to the context, so those still open keep working
        // after this; new ones are refused because tlsCtx is NULL.
        wSSL_CTX_free(tlsCtx);
        tlsCtx = NULL;
    }
    if (!tlsSslHandle && !tlsCryptoHandle) {
        FIPS_Enable = FIPS_mode_enable = 0;
        return;
    }
    if (tlsLive > 0) {
        // The code of the library is still needed by open connections, so the last VXW_SSL_free
        // does the unloading.
        tlsUnloadPending = 1;
        return;
    }
    tlsUnload();
}

// The version floor makes the old non-TLS method unnecessary: the flag is
// kept for what callers read back, and nothing is rebuilt.
void VXW_SSL_SET_TLS(int flag)
{
    if (flag != bTLSServer && !TCSM_Exsiting_Connection)
        bTLSServer = flag;
}

void VXW_SSL_Set_FIPS_Mode(int mode)
{
    if (TCSM_Exsiting_Connection || tlsLive > 0)
        return;
    // Mode 2 turns FIPS on and mode 1 turns it off; other values, or a mode already requested, do
    // nothing. The new context is a client one without key, certificate or cipher list, whatever
    // was set up before.
    if (mode == 2 && !FIPS_mode_enable) {
        VXW_Exit();
        // Set after VXW_Exit, which clears this flag when no library is loaded, and before
        // VXW_Init, which reads it.
        FIPS_mode_enable = 1;
        VXW_Init(save_lib_ssl, save_lib_crypto, VXW_CTX_CLIENT, NULL, NULL, NULL);
    } else if (mode == 1 && FIPS_mode_enable) {
        VXW_Exit();
        FIPS_mode_enable = 0;
        FIPS_Enable = 0;
        VXW_Init(save_lib_ssl, save_lib_crypto, VXW_CTX_CLIENT, NULL, NULL, NULL);
    }
}

void VXW_SSL_Disable_SSLv3(int flag)
{
    bDisableSSLv3 = flag;
}

void VXW_Set_No_Anonymous_Cypher(int flag)
{
    bNo_Anonymous_Cypher = flag;
}

int VXW_SSL_is_FIPS_Enable(void)
{
    return FIPS_Enable;
}

void VXW_SSL_FIPS_Configure(int flag)
{
    // Only stores the request; VXW_Init acts on it, so call this first.
    FIPS_mode_enable = flag;
}

void VXW_SSL_Set_Existing_TCSM_Connection(int flag)
{
    TCSM_Exsiting_Connection = flag;
}

void VXW_SSL_Get_Loaded_Libraries(char *sslOut, char *cryptoOut)
{
    // Each buffer that is given must hold TLS_LIBNAME_SIZE bytes; pass NULL for a name that is not
    // wanted.
    if (sslOut)
        snprintf(sslOut, TLS_LIBNAME_SIZE, "%s", loaded_lib_ssl);
    if (cryptoOut)
        snprintf(cryptoOut, TLS_LIBNAME_SIZE, "%s", loaded_lib_crypto);
}

int VXW_SSL_live_connections(void)
{
    return tlsLive;
}

// ---- Connections -----------------------------------------------------------

VxwConn *VXW_SSL_new(int socket)
{
    // Gives NULL until VXW_Init has succeeded. Each connection returned adds one to tlsLive and
    // must be ended with VXW_SSL_free, or the library can never be unloaded or set up again.
    if (!tlsCtx)
        return NULL;
    VxwConn *c = (VxwConn *)calloc(1, sizeof *c);
    if (!c)
        return NULL;
    c->ssl = wSSL_new(tlsCtx);
    if (!c->ssl) {
        free(c);
        return NULL;
    }
    // A negative socket gives a connection without a descriptor, which is enough to ask for the
    // cipher list, as SSLLogInfo does.
    if (socket >= 0)
        wSSL_set_fd(c->ssl, socket);
    // Forward-secret key exchange only: a server key that is broken later must not open
    // the sessions recorded before.
    if (bNo_Anonymous_Cypher && !Configured_Cypher)
        wSSL_set_cipher_list(c->ssl, "kECDHE:kDHE:!aNULL:!eNULL");
    tlsLive++;
    return c;
}

int VXW_SSL_connect(VxwConn *c)
{
    if (!c)
        return -1;
    int fd = wSSL_get_fd(c->ssl);
    int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    wERR_clear_error();
    // A non-blocking socket gets a single handshake step, and its caller does the waiting and
    // calls again. Without a readable descriptor there is nothing to poll, so that case takes the
    // same path.
    if (flags < 0 || (flags & O_NONBLOCK))
        return wSSL_connect(c->ssl);

    // A blocking handshake with a silent server would never return: run it
    // non-blocking under a deadline instead.
    long ms = VXW_HANDSHAKE_DEADLINE_MS;
    struct timeval tv;
    socklen_t tvlen = sizeof tv;
    // A receive timeout set on the socket replaces the default deadline. Parts of a millisecond
    // round up, so a tiny timeout does not become 0: 2 s and 1500 microseconds give 2000 + 1 + 1 =
    // 2002 ms.
    if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &tvlen) == 0 && (tv.tv_sec || tv.tv_usec))
        ms = (long)tv.tv_sec * 1000 + tv.tv_usec / 1000 + (tv.tv_usec % 1000 ? 1 : 0);
    long deadline = tlsNowMs() + ms;
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r;
    for (;;) {
        wERR_clear_error();
        r = wSSL_connect(c->ssl);
        if (r > 0)
            break;
        int e = wSSL_get_error(c->ssl, r);
        // Only the two "want" results mean that the handshake can go on. Anything else leaves
        // events at 0 and ends the loop with the library's own result, so the caller can ask
        // VXW_SSL_get_error about it.
        short events = e == TLSC_ERROR_WANT_READ ? POLLIN : e == TLSC_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (!events)
            break;
        long left = deadline - tlsNowMs();
        if (left <= 0) {
            r = -1;
            break;
        }
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, (int)left);
        // A signal only restarts the round. The time left is worked out again from the fixed
        // deadline, so repeated signals cannot stretch the wait.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            r = -1;
            break;
        }
    }
    // Each way out of the loop comes through here, so the caller gets its socket back in blocking
    // mode.
    fcntl(fd, F_SETFL, flags);
    return r;
}

// Each call below starts on an empty error queue: SSL_get_error reads the thread's queue, and
// a failure left there by an earlier call (another connection's, a certificate's) would be
// taken for this call's, ending a read that only has to wait.
int VXW_SSL_read(VxwConn *c, void *buf, int len)
{
    if (!c)
        return -1;
    wERR_clear_error();
    return wSSL_read(c->ssl, buf, len);
}

int VXW_SSL_write(VxwConn *c, const void *buf, int len)
{
    if (!c)
        return -1;
    // Longer writes are cut, so the result can be less than the caller's len even on success; the
    // caller sends the rest in further calls.
    if (len > VXW_MAX_WRITE)
        len = VXW_MAX_WRITE;
    wERR_clear_error();
    return wSSL_write(c->ssl, buf, len);
}

// Counts decrypted bytes already held by the connection. Polling the socket does not show these,
// so drain them before waiting.
int VXW_SSL_pending(VxwConn *c)
{
    return c ? wSSL_pending(c->ssl) : 0;
}

int VXW_SSL_get_error(VxwConn *c, int result)
{
    // Call it directly after the failed operation, on the same thread and with that operation's
    // result, since the library also looks at the thread's error queue.
    return c ? wSSL_get_error(c->ssl, result) : -1;
}

VxwCert *VXW_SSL_get_peer_certificate(VxwConn *c)
{
    if (!c)
        return NULL;
    // The library hands out a new counted reference on each request, so one is kept and returned
    // again. Callers borrow it: they must not free it, and it ends with VXW_SSL_free. A NULL is
    // not remembered, so asking before the handshake does no harm.
    if (!c->peer)
        c->peer = wSSL_get_peer_certificate(c->ssl);
    return reinterpret_cast<VxwCert *>(c->peer);
}

void VXW_SSL_get_current_name(VxwConn *c, char **text)
{
    if (!text)
        return;
    *text = NULL;
    if (!c)
        return;
    char *buf = (char *)calloc(1, 512);
    if (!buf)
        return;
    const TlsCipher *cipher = wSSL_get_current_cipher(c->ssl);
    // Before a cipher is agreed the text is empty, whereas NULL means no connection or no memory.
    // Release it with VXW_get_name_buf_free.
    if (!cipher || !wSSL_CIPHER_description(cipher, buf, 512))
        buf[0] = 0;
    buf[511] = 0;
    *text = buf;
}

void VXW_SSL_free(VxwConn *c)
{
    if (!c)
        return;
    // The library objects go first and the count drops last, because tlsUnload removes the very
    // code that wSSL_free and wX509_free run.
    wSSL_free(c->ssl);
    if (c->peer)
        wX509_free(c->peer);
    free(c);
    if (tlsLive > 0)
        tlsLive--;
    if (!tlsLive && tlsUnloadPending)
        tlsUnload();
}

void VXW_get_name_buf_free(void *text)
{
    free(text);
}

int VXW_SSL_accept(VxwConn *c)
{
    if (!c)
        return -1;
    wERR_clear_error();
    // Works in whatever mode the socket is in; on a non-blocking one the caller waits as
    // VXW_SSL_get_error tells it and calls again.
    return wSSL_accept(c->ssl);
}

int VXW_SSL_shutdown(VxwConn *c)
{
    if (!c)
        return 0;
    wERR_clear_error();
    // A result of 0 usually means that our closing message was sent but the peer's has not
    // arrived; a second call waits for it.
    return wSSL_shutdown(c->ssl);
}

const char *VXW_SSL_get_version(VxwConn *c)
{
    return c ? wSSL_get_version(c->ssl) : NULL;
}

int VXW_SSL_set_session(VxwConn *c, void *session)
{
    return c ? wSSL_set_session(c->ssl, (TlsSession *)session) : 0;
}

void *VXW_SSL_get1_session(VxwConn *c)
{
    // The session comes with its own counted reference, so it can outlive the connection and be
    // given to VXW_SSL_set_session on another.
    return c ? wSSL_get1_session(c->ssl) : NULL;
}

void VXW_SSL_set_read_ahead(VxwConn *c, int yes)
{
    if (c)
        wSSL_set_read_ahead(c->ssl, yes);
}

int VXW_SSL_get_fd(VxwConn *c)
{
    return c ? wSSL_get_fd(c->ssl) : -1;
}

const char *VXW_SSL_get_cipher_list(VxwConn *c, int n)
{
    return c ? wSSL_get_cipher_list(c->ssl, n) : NULL;
}

long VXW_SSL_ctrl(VxwConn *c, int cmd, long larg, void *parg)
{
    return c ? wSSL_ctrl(c->ssl, cmd, larg, parg) : -1;
}

unsigned long VXW_ERR_get_error(void)
{
    return wERR_get_error();
}

void VXW_ERR_clear_error(void)
{
    wERR_clear_error();
}

void VXW_ERR_free_strings(void)
{
    wERR_free_strings();
}

const char *VXW_ERR_error_string(unsigned long e, char *buf)
{
    return wERR_error_string(e, buf);
}

VxwCert *VXW_PEM_read_X509(FILE *fp)
{
    return fp ? reinterpret_cast<VxwCert *>(wPEM_read_X509(fp)) : NULL;
}

int VXW_PEM_write_X509(FILE *fp, VxwCert *cert)
{
    return fp && cert ? wPEM_write_X509(fp, tlsX509(cert)) : 0;
}

void VXW_SSL_set_verify_depth(VxwConn *c, int depth)
{
    if (c)
        wSSL_set_verify_depth(c->ssl, depth);
}

int VXW_SSL_get_verify_result(VxwConn *c)
{
    // Turns the library's code into a plain yes or no: 1 for OK, 0 for each error. The library
    // also says OK when the peer sent no certificate, so a caller that needs one must ask for it
    // as well.
    return c && wSSL_get_verify_result(c->ssl) == TLSC_X509_V_OK;
}

void VXW_SSL_get_current_name_short(VxwConn *c, char **text)
{
    if (!text)
        return;
    *text = NULL;
    const TlsCipher *cipher = c ? wSSL_get_current_cipher(c->ssl) : NULL;
    const char *name = cipher ? wSSL_CIPHER_get_name(cipher) : NULL;
    // Unlike VXW_SSL_get_current_name, this leaves NULL when no cipher is agreed yet.
    if (name)
        *text = strdup(name);
}

void VXW_get_available_cipher_names(VxwConn *c, const char *prefix, char **text)
{
    if (!text)
        return;
    *text = NULL;
    if (!c)
        return;
    if (!prefix)
        prefix = "";
    // The first pass adds up the size and the second fills the block. The 1 is for the terminator
    // and each line needs prefix, name and newline: a 2-byte prefix with names of 2 and 3 bytes
    // gives 1 + 5 + 6 = 12.
    size_t size = 1, plen = strlen(prefix);
    for (int i = 0; const char *name = wSSL_get_cipher_list(c->ssl, i); i++)
        size += plen + strlen(name) + 1;
    char *out = (char *)malloc(size);
    if (!out)
        return;
    char *p = out;
    for (int i = 0; const char *name = wSSL_get_cipher_list(c->ssl, i); i++)
        p += snprintf(p, size - (size_t)(p - out), "%s%s\n", prefix, name);
    *p = 0;
    *text = out;
}

// ---- Certificates ----------------------------------------------------------

char *tlsHexText(const unsigned char *bytes, int n)
{
    if (n <= 0 || !bytes)
        return strdup("");
    // Each byte takes three characters, and the last snprintf also needs room for its terminator.
    // Bytes 0A and FF use 7 bytes, first as "0A:FF:"; the closing colon at index 5 is then
    // overwritten to give "0A:FF".
    char *out = (char *)malloc((size_t)n * 3 + 1);
    if (!out)
        return NULL;
    for (int i = 0; i < n; i++)
        snprintf(out + 3 * i, 4, "%02X:", bytes[i]);
    out[3 * n - 1] = 0;
    return out;
}

// A new block with the certificate's digest of the expected length and a closing zero.
static unsigned char *tlsDigestCopy(VxwCert *cert, int (*digest)(const TlsX509 *, unsigned char *, unsigned int *),
                                    unsigned int expected)
{
    if (!cert)
        return NULL;
    // 64 bytes hold the largest digest the library makes. Comparing the length afterwards keeps a
    // short or failed digest from being returned as a full one.
    unsigned char md[64];
    unsigned int len = 0;
    if (!digest(tlsX509(cert), md, &len) || len != expected)
        return NULL;
    unsigned char *out = (unsigned char *)malloc(expected + 1);
    if (!out)
        return NULL;
    memcpy(out, md, expected);
    out[expected] = 0;
    return out;
}

int VXW_SSL_peer_cert_get_security_bits(VxwCert *cert)
{
    TlsPkey *key = cert ? wX509_get_pubkey(tlsX509(cert)) : NULL;
    if (!key)
        return 0;
    int bits = wEVP_PKEY_get_security_bits(key);
    // The estimate is made only when the library lacks the function; a 0 from a library that has
    // it is kept as its answer.
    if (bits <= 0 && !tlsFunctionResolved(TLSF_EVP_PKEY_get_security_bits, NULL)) {
        // A library before 1.1 cannot tell: from the key's size, as the later ones count.
        int size = wEVP_PKEY_get_bits(key), id = wEVP_PKEY_get_id(key);
        // An elliptic curve key counts for half its size, so 256 bits give 128. The other kinds go
        // by steps: 2048 bits give 112 and 4096 give 128, while a size below 1024 or an unknown
        // kind gives 0.
        if (id == TLSC_NID_X9_62_id_ecPublicKey)
            bits = size / 2;
        else if (id == TLSC_NID_rsaEncryption || id == TLSC_NID_dsa || id == TLSC_NID_dhKeyAgreement)
            bits = size >= 15360 ? 256 : size >= 7680 ? 192 : size >= 3072 ? 128 : size >= 2048 ? 112
                 : size >= 1024 ? 80 : 0;
    }
    wEVP_PKEY_free(key);
    return bits > 0 ? bits : 0;
}

unsigned char *VXW_SSL_peer_cert_get_SHA256_fingerprint(VxwCert *cert)
{
    // Besides returning the digest, success records the certificate's signature algorithm. Call
    // this before VXW_SSL_peer_cert_get_signature_algorithm or the SHA-2 query, which take no
    // certificate; the SHA-1 version records nothing.
    unsigned char *out = tlsDigestCopy(cert, wX509_SHA256_digest, VXW_SHA256_LEN);
    if (out)
        tlsRecordSignature(tlsX509(cert));
    return out;
}

char *VXW_SSL_peer_cert_get_SHA256_fingerprint_formatted(VxwCert *cert)
{
    unsigned char *md = VXW_SSL_peer_cert_get_SHA256_fingerprint(cert);
    if (!md)
        return NULL;
    char *text = tlsHexText(md, VXW_SHA256_LEN);
    free(md);
    return text;
}

int VXW_SSL_peer_cert_get_SHA256_fingerprint_len(void)
{
    return VXW_SHA256_LEN;
}

unsigned char *VXW_SSL_peer_cert_get_SHA1_fingerprint(VxwCert *cert)
{
    return tlsDigestCopy(cert, wX509_SHA1_digest, VXW_SHA1_LEN);
}

char *VXW_SSL_peer_cert_get_SHA1_fingerprint_formatted(VxwCert *cert)
{
    unsigned char *md = VXW_SSL_peer_cert_get_SHA1_fingerprint(cert);
    if (!md)
        return NULL;
    char *text = tlsHexText(md, VXW_SHA1_LEN);
    free(md);
    return text;
}

int VXW_SSL_peer_cert_get_SHA1_fingerprint_len(void)
{
    return VXW_SHA1_LEN;
}

unsigned char *VXW_SSL_peer_cert_get_MD5_fingerprint(VxwCert *)
{
    // No MD5 digest is offered, so callers must be ready for NULL with any certificate.
    return NULL;
}

char *VXW_SSL_peer_cert_get_cert_serial_num(VxwCert *cert)
{
    const TlsAsn1String *serial = cert ? wX509_get_serialNumber(tlsX509(cert)) : NULL;
    if (!serial)
        return NULL;
    int n = wASN1_STRING_length(serial);
    const unsigned char *data = wASN1_STRING_get0_data(serial);
    if (n < 0 || (n > 0 && !data))
        return NULL;
    // The result holds the raw bytes of the number, not digits; the formatted version is the one
    // to show to a user.
    char *out = (char *)malloc((size_t)n + 1);
    if (!out)
        return NULL;
    if (n)
        memcpy(out, data, (size_t)n);
    out[n] = 0;
    return out;
}

char *VXW_SSL_peer_cert_get_cert_serial_num_formatted(VxwCert *cert)
{
    const TlsAsn1String *serial = cert ? wX509_get_serialNumber(tlsX509(cert)) : NULL;
    if (!serial)
        return NULL;
    return tlsHexText(wASN1_STRING_get0_data(serial), wASN1_STRING_length(serial));
}

char *VXW_SSL_peer_cert_get_cert_signature(VxwCert *cert)
{
    const unsigned char *data;
    int n;
    if (!cert || !tlsSignatureBytes(tlsX509(cert), &data, &n))
        return NULL;
    char *out = (char *)malloc((size_t)n + 1);
    if (!out)
        return NULL;
    // Raw signature bytes, which can include zeros, so the length of the result cannot be found
    // with strlen.
    memcpy(out, data, (size_t)n);
    out[n] = 0;
    return out;
}

char *VXW_SSL_peer_cert_get_time_issued_on(VxwCert *cert)
{
    return cert ? tlsTimeText(wX509_get0_notBefore(tlsX509(cert))) : NULL;
}

char *VXW_SSL_peer_cert_get_time_expires_on(VxwCert *cert)
{
    return cert ? tlsTimeText(wX509_get0_notAfter(tlsX509(cert))) : NULL;
}

char *VXW_SSL_peer_cert_get_org_common_name(VxwCert *cert)
{
    return cert ? tlsNameField(wX509_get_subject_name(tlsX509(cert)), TLSC_NID_commonName) : NULL;
}

char *VXW_SSL_peer_cert_get_org(VxwCert *cert)
{
    return cert ? tlsNameField(wX509_get_subject_name(tlsX509(cert)), TLSC_NID_organizationName)
                : NULL;
}

char *VXW_SSL_peer_cert_get_org_unit(VxwCert *cert)
{
    return cert ? tlsNameField(wX509_get_subject_name(tlsX509(cert)),
                               TLSC_NID_organizationalUnitName)
                : NULL;
}

char *VXW_SSL_peer_cert_get_issued_by_common_name(VxwCert *cert)
{
    return cert ? tlsNameField(wX509_get_issuer_name(tlsX509(cert)), TLSC_NID_commonName) : NULL;
}

char *VXW_SSL_peer_cert_get_issued_by_org(VxwCert *cert)
{
    return cert ? tlsNameField(wX509_get_issuer_name(tlsX509(cert)), TLSC_NID_organizationName)
                : NULL;
}

char *VXW_SSL_peer_cert_get_issued_by_org_unit(VxwCert *cert)
{
    return cert ? tlsNameField(wX509_get_issuer_name(tlsX509(cert)),
                               TLSC_NID_organizationalUnitName)
                : NULL;
}

const char *VXW_SSL_peer_cert_get_signature_algorithm(void)
{
    // The text is the library's or a constant, so the caller must not free it.
    return signiture_algorithm_text ? signiture_algorithm_text : "Unknown";
}

int VXW_SSL_is_peer_certificate_signed_with_sha2(void)
{
    // Tests the digest recorded with the last SHA-256 fingerprint; before the first one the value
    // is 0 and the answer is no.
    return hash_algorithm == 672 || hash_algorithm == 673 || hash_algorithm == 674 ||
           hash_algorithm == 675;
}

static int pemWriter(FILE *f, void *cert)
{
    return wPEM_write_X509(f, tlsX509((VxwCert *)cert)) == 1;
}

int VXW_SSL_write_peer_certificate(const char *path, VxwCert *cert)
{
    if (!path || !cert)
        return 0;
    // fileSave calls pemWriter with the open file and passes cert through; pemWriter reduces the
    // library's result to 1 or 0.
    return fileSave(path, FILE_MODE_KEEP_UMASK, pemWriter, cert);
}

// Tells whether cert is the one saved in the file at path: both the signature bytes and the
// subject must be equal. Dates and issuer chain play no part, and a file that is absent or
// unreadable gives 0.
int VXW_SSL_is_peer_certificate_valid(const char *path, VxwCert *cert)
{
    if (!path || !cert)
        return 0;
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    TlsX509 *stored = wPEM_read_X509(f);
    fclose(f);
    if (!stored)
        return 0;
    int ok = 0;
    const unsigned char *a, *b;
    int alen, blen;
    if (tlsSignatureBytes(stored, &a, &alen) && tlsSignatureBytes(tlsX509(cert), &b, &blen) &&
        alen == blen && memcmp(a, b, (size_t)alen) == 0) {
        // With a NULL buffer the library allocates the text itself, so both go back through
        // wCRYPTO_free. Either can be NULL when memory is short, and that counts as no match.
        char *sa = wX509_NAME_oneline(wX509_get_subject_name(stored), NULL, 0);
        char *sb = wX509_NAME_oneline(wX509_get_subject_name(tlsX509(cert)), NULL, 0);
        ok = sa && sb && strcmp(sa, sb) == 0;
        wCRYPTO_free(sa);
        wCRYPTO_free(sb);
    }
    wX509_free(stored);
    return ok;
}

// ---- Older server-side facade ----------------------------------------------

int SSLInit(int enabled, const char *sslLib, const char *cryptoLib, const char *certDir,
            int server, int *missingFiles, const char *cipherList)
{
    // With TLS not enabled this succeeds without loading anything, so a result of 1 alone does not
    // mean that TLS is ready.
    if (!enabled)
        return 1;
    char *cert = certDir ? buildPath(2, certDir, "twebcert.pem") : NULL;
    char *key = certDir ? buildPath(2, certDir, "twebpriv.pem") : NULL;
    const char *useKey = key, *useCert = cert;
    // Key and certificate are used as a pair or not at all. If either is absent the context is
    // still built without them, and the caller learns of it through missingFiles, which is set
    // here but never cleared.
    if (!cert || !key || access(cert, F_OK) != 0 || access(key, F_OK) != 0) {
        useKey = useCert = NULL;
        if (missingFiles)
            *missingFiles = 1;
    }
    int r = VXW_Init(sslLib, cryptoLib, server ? VXW_CTX_SERVER : VXW_CTX_GENERIC, useKey, useCert,
                     cipherList);
    // VXW_Init has already read both files, so the paths are no longer needed.
    free(cert);
    free(key);
    if (r == 0)
        sslAvailable = 1;
    else if (r == 1 || r == 2) {
        // VXW_Init built a context but could not use a file that does exist; this is reported like
        // an absent file, and sslAvailable is not set.
        if (missingFiles)
            *missingFiles = 1;
    } else
        return 0;
    return 1;
}

VxwConn *SSLConnectionInit(int socket)
{
    VxwConn *c = VXW_SSL_new(socket);
    if (c) {
        // Without read-ahead the library takes no more from the socket than the current record
        // needs, so polling the socket still shows later data.
        VXW_SSL_set_read_ahead(c, 0);
        // Lets a write that has to be repeated come from a different address, as when the caller's
        // buffer was moved; the contents must stay the same.
        VXW_SSL_ctrl(c, TLSC_CTRL_MODE, TLSC_MODE_ACCEPT_MOVING_WRITE_BUFFER, NULL);
    }
    return c;
}

int SSLConnect(VxwConn *c)
{
    // A missing connection gives 0 here, while VXW_SSL_connect itself would give -1.
    return c ? VXW_SSL_connect(c) : 0;
}

void SSLConnectionClose(VxwConn *c)
{
    VXW_SSL_free(c);
}

void SSLExit(void)
{
    VXW_Exit();
}

int SSLisAvailable(void)
{
    return sslAvailable;
}

int SSLisInitialized(void)
{
    return sslInitialized;
}

void SSLsetInitialized(int flag)
{
    sslInitialized = flag;
}

int SSLFIPSisAvailable(void)
{
    return FIPS_Enable;
}

void SSLLogInfo(SSLLogFunc log, const char *head, const char *prefix, const char *tail)
{
    if (!log)
        return;
    // A temporary connection without a socket is made only to list the ciphers. If it cannot be
    // made, the calls below accept the NULL and the middle entry is logged empty.
    VxwConn *c = VXW_SSL_new(-1);
    char *names = NULL;
    VXW_get_available_cipher_names(c, prefix, &names);
    // The texts go through "%s", so a percent sign in them is not read as a format.
    log("%s", head ? head : "");
    log("%s", names ? names : "");
    log("%s", tail ? tail : "");
    free(names);
    VXW_SSL_free(c);
}
