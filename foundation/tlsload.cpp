/*
 * Finds libssl and libcrypto at run time, resolves their functions into one table of pointers, and
 * offers w-prefixed wrappers that call through that table. The order is loadLibraries for the two
 * handles, loadFunctions to fill tlsFn, then the wrappers, and unloadLibraries last; outside that
 * span a wrapper meets an empty slot and gives a fixed neutral result or does nothing. Where
 * library generations differ, a wrapper picks the call form from tlsFnAlt or from which slots are
 * filled. The random generator can be seeded on a thread, which must be joined before the
 * libraries are closed.
 */
#include "foundation/tlsload.h"

#include <dlfcn.h>
#include <pthread.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

// Names of the pair last opened with success; loadLibraries writes them only once both halves are
// open.
char loaded_lib_ssl[TLS_LIBNAME_SIZE], loaded_lib_crypto[TLS_LIBNAME_SIZE];
char save_lib_ssl[TLS_LIBNAME_SIZE], save_lib_crypto[TLS_LIBNAME_SIZE];
int vxw_tryWellknownLocations = 1;
int FIPS_mode_enable = 0;
int FIPS_Enable = 0;

namespace {

// One function to resolve: replacement is the name tried when the first is absent (may be NULL),
// and a row with required set makes loadFunctions fail if neither is found.
struct TlsFunctionRow {
    const char *name;
    const char *replacement;
    int required;
};

// Row i fills tlsFn[i], while the wrappers read by TLSF_ id, so the rows must stand in the same
// order as those ids.
const TlsFunctionRow tlsFunctionRows[TLSF_COUNT] = {
#define TLS_ROW(name, alt, req) {#name, alt, req},
    TLS_FUNCTIONS(TLS_ROW)
#undef TLS_ROW
};

// A NULL slot means "not callable"; the wrappers rely on that test alone, so no stale pointer may
// stay here once a library is closed.
void *tlsFn[TLSF_COUNT];
// 1 where the pointer came from the replacement name. It matters for functions whose replacement
// takes other arguments, and means nothing while the slot in tlsFn is NULL.
unsigned char tlsFnAlt[TLSF_COUNT];
// Set exactly while wFIPS_mode_set has the fips provider loaded and the fips property switched on.
TlsProvider *tlsFipsProvider;

void tlsCopyName(char *dst, const char *src)
{
    snprintf(dst, TLS_LIBNAME_SIZE, "%s", src);
}

// dlopen searches the working directory for a relative path: such a name
// could pick up a planted library, so only absolute paths and bare names
// (found through the loader's system search) are opened.
void *tlsOpen(const char *name)
{
    // dlopen(NULL) would succeed with a handle to the program itself, so a missing name has to be
    // refused here.
    if (!name || !*name)
        return NULL;
    if (strchr(name, '/') && name[0] != '/')
        return NULL;
    return dlopen(name, RTLD_LAZY);
}

// Fixed pairs (libcrypto, libssl). The installation's own copies are looked
// for beside the program (found from /proc/self/exe), never in the working
// directory.
struct TlsPair {
    const char *crypto;
    const char *ssl;
    int besideProgram;
};

// The first pair that opens fully wins, so the order is the preference: the system's version 3,
// copies beside the program with 1.0.0 before 0.9.8, then the system's older ones, and the
// unversioned names last.
const TlsPair tlsFixedPairs[] = {
    {"libcrypto.so.3", "libssl.so.3", 0},
    {"libcrypto.so.1.0.0", "libssl.so.1.0.0", 1},
    {"libs/libcrypto.so.1.0.0", "libs/libssl.so.1.0.0", 1},
    {"../../sys/libcrypto.so.1.0.0", "../../sys/libssl.so.1.0.0", 1},
    {"sys/libcrypto.so.1.0.0", "sys/libssl.so.1.0.0", 1},
    {"libcrypto.so.0.9.8", "libssl.so.0.9.8", 1},
    {"libs/libcrypto.so.0.9.8", "libs/libssl.so.0.9.8", 1},
    {"../../sys/libcrypto.so.0.9.8", "../../sys/libssl.so.0.9.8", 1},
    {"sys/libcrypto.so.0.9.8", "sys/libssl.so.0.9.8", 1},
    {"libcrypto.so.1.0.0", "libssl.so.1.0.0", 0},
    {"libcrypto.so.0.9.8", "libssl.so.0.9.8", 0},
    {"libcrypto.so", "libssl.so", 0},
};

// Directory of the running program, "" when it cannot be read.
void tlsProgramDir(char *dir, size_t size)
{
    char path[1024];
    // readlink does not terminate its result, hence the byte kept back for the 0 stored below.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    dir[0] = 0;
    if (n <= 0)
        return;
    path[n] = 0;
    char *slash = strrchr(path, '/');
    if (!slash || path[0] != '/')
        return;
    *slash = 0;
    snprintf(dir, size, "%s", path);
}

// Joining with the program's directory gives an absolute path, which tlsOpen accepts. For a
// program in /opt/app/bin, "../../sys/libssl.so.1.0.0" becomes
// /opt/app/bin/../../sys/libssl.so.1.0.0, that is /opt/sys/libssl.so.1.0.0.
void tlsPairName(const char *dir, const char *name, int beside, char *out)
{
    if (beside)
        snprintf(out, TLS_LIBNAME_SIZE, "%s/%s", dir, name);
    else
        tlsCopyName(out, name);
}

// Only the millisecond part of the current second, 0 to 999; not usable for measuring elapsed
// time.
long tlsMillis(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (long)(tv.tv_usec / 1000);
}

template <typename F>
F tlsSlot(int id)
{
    return reinterpret_cast<F>(tlsFn[id]);
}

}  // namespace

// Tries the names given, then the same names with 1.0.0 turned into 0.9.8, then the fixed pairs.
// Returns 1 with two open handles that the caller must pass to unloadLibraries, or 0 with both
// handles NULL. A half-opened pair is closed again, so libssl is never handed out without its
// libcrypto.
int loadLibraries(const char *ssl, const char *crypto, void **sslHandle, void **cryptoHandle)
{
    if (!ssl || !crypto || !sslHandle || !cryptoHandle)
        return 0;
    // Working copies, since the fallbacks below rewrite the names in place.
    char sslName[TLS_LIBNAME_SIZE], cryptoName[TLS_LIBNAME_SIZE];
    tlsCopyName(sslName, ssl);
    tlsCopyName(cryptoName, crypto);
    *sslHandle = *cryptoHandle = NULL;

    // libcrypto goes first because libssl depends on it: the loader can then satisfy that
    // dependency with the copy already in memory instead of searching for another.
    void *hc = tlsOpen(cryptoName);
    if (!hc) {
        // Both names must carry the version, otherwise the two halves could come from different
        // releases. The new suffix is as long as the old one (six characters), so the copy fits in
        // place: libssl.so.1.0.0 becomes libssl.so.0.9.8.
        char *a = strstr(cryptoName, ".1.0.0"), *b = strstr(sslName, ".1.0.0");
        if (a && b) {
            strcpy(a, ".0.9.8");
            strcpy(b, ".0.9.8");
            hc = tlsOpen(cryptoName);
        }
    }
    if (hc) {
        void *hs = tlsOpen(sslName);
        if (hs) {
            tlsCopyName(loaded_lib_crypto, cryptoName);
            tlsCopyName(loaded_lib_ssl, sslName);
            *sslHandle = hs;
            *cryptoHandle = hc;
            return 1;
        }
        dlclose(hc);
    }

    if (vxw_tryWellknownLocations) {
        char dir[1024];
        tlsProgramDir(dir, sizeof dir);
        for (const TlsPair &p : tlsFixedPairs) {
            // Without a known program directory these entries would turn into paths from the root,
            // so they are passed over.
            if (p.besideProgram && !dir[0])
                continue;
            tlsPairName(dir, p.crypto, p.besideProgram, cryptoName);
            tlsPairName(dir, p.ssl, p.besideProgram, sslName);
            hc = tlsOpen(cryptoName);
            if (!hc)
                continue;
            void *hs = tlsOpen(sslName);
            if (!hs) {
                dlclose(hc);
                continue;
            }
            tlsCopyName(loaded_lib_crypto, cryptoName);
            tlsCopyName(loaded_lib_ssl, sslName);
            *sslHandle = hs;
            *cryptoHandle = hc;
            return 1;
        }
    }
    fprintf(stderr, "Failed to load SSL Library : %s, %s.\n", sslName, cryptoName);
    return 0;
}

// Fills the table from the two handles. Returns 0 at the first required function that has neither
// name; the handles stay open then and are still the caller's to close. A missing optional
// function just leaves its slot NULL.
int loadFunctions(void *sslHandle, void *cryptoHandle)
{
    memset(tlsFn, 0, sizeof tlsFn);
    memset(tlsFnAlt, 0, sizeof tlsFnAlt);
    for (int i = 0; i < TLSF_COUNT; i++) {
        const TlsFunctionRow &row = tlsFunctionRows[i];
        const char *names[2] = {row.name, row.replacement};
        // The first name is looked up in both libraries before the replacement is considered, and
        // the loop ends as soon as the slot is filled.
        for (int k = 0; k < 2 && !tlsFn[i]; k++) {
            if (!names[k])
                continue;
            void *p = sslHandle ? dlsym(sslHandle, names[k]) : NULL;
            if (!p && cryptoHandle)
                p = dlsym(cryptoHandle, names[k]);
            tlsFn[i] = p;
            tlsFnAlt[i] = (unsigned char)k;
        }
        if (!tlsFn[i] && row.required) {
            fprintf(stderr, "Couldn't load \"%s\"\n", row.name);
            // Nothing half-resolved stays callable.
            memset(tlsFn, 0, sizeof tlsFn);
            return 0;
        }
    }
    return 1;
}

// The order matters: the seeding thread is joined and the fips provider released while the
// functions are still callable, then the table is cleared, and only then is the code unmapped.
// libssl is closed before the libcrypto it uses. NULL handles are skipped.
void unloadLibraries(void *sslHandle, void *cryptoHandle)
{
    seedPRNGStop();
    // The library may stay mapped after dlclose: leave its defaults as found.
    if (tlsFipsProvider)
        wFIPS_mode_set(0);
    memset(tlsFn, 0, sizeof tlsFn);
    memset(tlsFnAlt, 0, sizeof tlsFnAlt);
    if (sslHandle)
        dlclose(sslHandle);
    if (cryptoHandle)
        dlclose(cryptoHandle);
    FIPS_Enable = 0;
    FIPS_mode_enable = 0;
}

namespace {

// The seeding's state: a started thread, and the word that the libraries are going away.
struct TlsSeeding {
    // Guards stop, and is also held across the hand-over to wRAND_seed, so that setting stop waits
    // for a call already under way.
    pthread_mutex_t lock;
    pthread_t thread;
    // Read and written without the lock, so start, stop and wait must all be called from one
    // thread.
    int running;  // a thread was started and not yet joined
    int stop;     // its rounds end early and nothing is handed over
};
TlsSeeding tlsSeeding = {PTHREAD_MUTEX_INITIALIZER, pthread_t(), 0, 0};

int seedStopped(void)
{
    pthread_mutex_lock(&tlsSeeding.lock);
    int stop = tlsSeeding.stop;
    pthread_mutex_unlock(&tlsSeeding.lock);
    return stop;
}

// 512 bytes from /dev/urandom, then 50 rounds 10 ms apart, each storing the low byte of the
// time's millisecond part; the buffer goes to RAND_seed unless the seeding was stopped.
int seedRounds(int stoppable)
{
    // Zeroed, so the whole block is defined even if /dev/urandom cannot be opened or gives fewer
    // bytes.
    unsigned char *buf = (unsigned char *)calloc(1, 512);
    if (!buf)
        return 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        size_t got = 0;
        // A read may return less than asked for, so it continues from where the last one ended; an
        // error or end of file leaves the rest to the rounds below.
        while (got < 512) {
            ssize_t n = read(fd, buf + got, 512 - got);
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        close(fd);
    }
    long previous = 0;
    for (int round = 0; round < 50; round++) {
        if (stoppable && seedStopped())
            break;
        long ms = tlsMillis();
        // The previous time picks the place, rounded down to a multiple of 4 and at most 508, so
        // it stays inside the 512 bytes. With previous = 702: 702 % 512 = 190, 190 / 4 = 47, and
        // the byte goes to buf[188].
        buf[4 * ((previous % 512) / 4)] = (unsigned char)(ms & 0xFF);
        previous = ms;
        usleep(10000);
    }
    if (stoppable) {
        // Held while seeding, so that the libraries are not closed under the call.
        pthread_mutex_lock(&tlsSeeding.lock);
        if (!tlsSeeding.stop)
            wRAND_seed(buf, 512);
        pthread_mutex_unlock(&tlsSeeding.lock);
    } else {
        wRAND_seed(buf, 512);
    }
    free(buf);
    return 1;
}

void *seedThreadMain(void *)
{
    seedRounds(1);
    return NULL;
}

// The process's exit handlers (the library's among them, registered earlier) run after this one:
// the seeding is ended and its thread joined first.
void seedAtExit(void)
{
    seedPRNGStop();
}

}  // namespace

// Seeds on the calling thread, which is held up for about half a second (50 rounds of 10 ms). It
// ignores the stop flag.
int seedPRNG(void)
{
    return seedRounds(0);
}

// Seeds in the background. An earlier thread is stopped and joined first, so at most one exists
// and stop can be reset without the lock. If no thread can be started, the seeding is done here
// before returning.
int seedPRNGStart(void)
{
    static int exitHandler;
    seedPRNGStop();
    tlsSeeding.stop = 0;
    // Registered once; a failed registration leaves the flag 0 and is tried again at the next
    // start.
    if (!exitHandler)
        exitHandler = atexit(seedAtExit) == 0;
    if (pthread_create(&tlsSeeding.thread, NULL, seedThreadMain, NULL) != 0)
        return seedPRNG();
    tlsSeeding.running = 1;
    return 1;
}

// Ends the seeding early and returns once the thread is gone, normally within one 10 ms round.
// Does nothing when no thread is running, so it may be called repeatedly.
void seedPRNGStop(void)
{
    if (!tlsSeeding.running)
        return;
    pthread_mutex_lock(&tlsSeeding.lock);
    tlsSeeding.stop = 1;
    // Must be released before the join: the thread takes this lock to look at stop, and would
    // otherwise never finish.
    pthread_mutex_unlock(&tlsSeeding.lock);
    pthread_join(tlsSeeding.thread, NULL);
    tlsSeeding.running = 0;
}

// Lets the rounds run to their end, so on return the seed has been handed to the library. Contrast
// seedPRNGStop, which discards it.
void seedPRNGWait(void)
{
    if (!tlsSeeding.running)
        return;
    pthread_join(tlsSeeding.thread, NULL);
    tlsSeeding.running = 0;
}

// After this loadLibraries tries only the names it is given and their 0.9.8 form.
void VXW_Disable_TryWellknownLocation(void)
{
    vxw_tryWellknownLocations = 0;
}

// Reads a table row by index, so a caller can walk the rows from 0 until the result is 0. Output
// pointers may be NULL; the strings belong to the table, and a replacement may itself be NULL.
int tlsFunctionInfo(int index, const char **name, const char **replacement, int *required)
{
    if (index < 0 || index >= TLSF_COUNT)
        return 0;
    if (name)
        *name = tlsFunctionRows[index].name;
    if (replacement)
        *replacement = tlsFunctionRows[index].replacement;
    if (required)
        *required = tlsFunctionRows[index].required;
    return 1;
}

int tlsFunctionResolved(int id, int *usedReplacement)
{
    if (id < 0 || id >= TLSF_COUNT)
        return 0;
    // A lookup that failed under both names leaves its alt mark at 1, so the mark is reported only
    // for a filled slot.
    if (usedReplacement)
        *usedReplacement = tlsFn[id] ? tlsFnAlt[id] : 0;
    return tlsFn[id] != NULL;
}

// ---- Call-throughs: each tests the pointer of the function it calls ---------

#define TLS_CALL(ret, name, params, args, neutral)                 \
    ret w##name params                                              \
    {                                                               \
        typedef ret(*Fn) params;                                    \
        Fn fn_ = tlsSlot<Fn>(TLSF_##name);                          \
        if (!fn_)                                                   \
            return neutral;                                         \
        return fn_ args;                                            \
    }
// The same for functions without a result: with an empty slot the call is silently skipped.
#define TLS_PROC(name, params, args)                                \
    void w##name params                                             \
    {                                                               \
        typedef void(*Fn) params;                                   \
        Fn fn_ = tlsSlot<Fn>(TLSF_##name);                          \
        if (fn_)                                                    \
            fn_ args;                                               \
    }

// The neutral results read as failure or "nothing there" to a caller: NULL for objects, -1 or 0
// for calls. SSL_get_verify_result needs special care: 0 means a verified certificate in the
// library, so a missing function must give a nonzero value.
TLS_CALL(TlsSSL *, SSL_new, (TlsCtx * ctx), (ctx), NULL)
TLS_PROC(SSL_free, (TlsSSL * ssl), (ssl))
TLS_CALL(TlsStack *, SSL_get_ciphers, (const TlsSSL *ssl), (ssl), NULL)
TLS_CALL(TlsCtx *, SSL_CTX_new, (const TlsMethod *m), (m), NULL)
TLS_CALL(const TlsMethod *, SSLv3_server_method, (void), (), NULL)
TLS_CALL(const TlsMethod *, SSLv3_client_method, (void), (), NULL)
TLS_CALL(const TlsMethod *, SSLv3_method, (void), (), NULL)
TLS_CALL(const TlsMethod *, SSLv23_server_method, (void), (), NULL)
TLS_CALL(const TlsMethod *, SSLv23_client_method, (void), (), NULL)
TLS_CALL(const TlsMethod *, SSLv23_method, (void), (), NULL)
TLS_CALL(const TlsMethod *, TLSv1_method, (void), (), NULL)
TLS_CALL(const TlsMethod *, TLSv1_server_method, (void), (), NULL)
TLS_CALL(const TlsMethod *, TLSv1_client_method, (void), (), NULL)
TLS_CALL(int, SSL_CTX_use_PrivateKey_file, (TlsCtx * c, const char *f, int t), (c, f, t), 0)
TLS_CALL(int, SSL_CTX_use_certificate_file, (TlsCtx * c, const char *f, int t), (c, f, t), 0)
TLS_PROC(SSL_CTX_free, (TlsCtx * c), (c))
TLS_CALL(char *, SSL_CIPHER_description, (const TlsCipher *c, char *b, int n), (c, b, n), NULL)
TLS_CALL(const char *, SSL_CIPHER_get_name, (const TlsCipher *c), (c), NULL)
TLS_CALL(const char *, SSL_get_version, (const TlsSSL *s), (s), NULL)
TLS_PROC(SSL_set_fd, (TlsSSL * s, int fd), (s, fd))
TLS_CALL(int, SSL_accept, (TlsSSL * s), (s), -1)
TLS_CALL(int, SSL_connect, (TlsSSL * s), (s), -1)
TLS_CALL(int, SSL_read, (TlsSSL * s, void *b, int n), (s, b, n), -1)
TLS_CALL(int, SSL_write, (TlsSSL * s, const void *b, int n), (s, b, n), -1)
TLS_CALL(TlsSession *, SSL_get1_session, (TlsSSL * s), (s), NULL)
TLS_CALL(int, SSL_set_session, (TlsSSL * s, TlsSession *x), (s, x), 0)
TLS_CALL(int, SSL_shutdown, (TlsSSL * s), (s), 0)
TLS_CALL(long, SSL_CTX_ctrl, (TlsCtx * c, int cmd, long l, void *p), (c, cmd, l, p), -1)
TLS_CALL(const TlsCipher *, SSL_get_current_cipher, (const TlsSSL *s), (s), NULL)
TLS_CALL(int, SSL_pending, (const TlsSSL *s), (s), 0)
TLS_CALL(int, SSL_get_error, (const TlsSSL *s, int r), (s, r), -1)
TLS_PROC(SSL_set_read_ahead, (TlsSSL * s, int y), (s, y))
TLS_CALL(int, SSL_get_fd, (const TlsSSL *s), (s), -1)
TLS_CALL(const char *, SSL_get_cipher_list, (const TlsSSL *s, int n), (s, n), NULL)
TLS_CALL(int, SSL_CTX_set_cipher_list, (TlsCtx * c, const char *l), (c, l), 0)
TLS_CALL(int, SSL_set_cipher_list, (TlsSSL * s, const char *l), (s, l), 0)
TLS_CALL(long, SSL_get_verify_result, (const TlsSSL *s), (s), 7)
TLS_CALL(int, SSL_CTX_load_verify_locations, (TlsCtx * c, const char *f, const char *p), (c, f, p), 0)
TLS_CALL(TlsX509 *, SSL_get_peer_certificate, (const TlsSSL *s), (s), NULL)
TLS_CALL(long, SSL_ctrl, (TlsSSL * s, int cmd, long l, void *p), (s, cmd, l, p), -1)
TLS_CALL(unsigned long, ERR_get_error, (void), (), (unsigned long)-1)
TLS_CALL(const char *, ERR_error_string, (unsigned long e, char *b), (e, b), "Unknown")
TLS_PROC(ERR_free_strings, (void), ())
TLS_PROC(SSL_CTX_set_info_callback, (TlsCtx * c, TlsInfoCallback cb), (c, cb))
TLS_PROC(SSL_CTX_set_verify, (TlsCtx * c, int m, TlsVerifyCallback cb), (c, m, cb))
TLS_PROC(SSL_CTX_set_verify_depth, (TlsCtx * c, int d), (c, d))
TLS_PROC(SSL_set_verify_depth, (TlsSSL * s, int d), (s, d))
TLS_PROC(ERR_clear_error, (void), ())
TLS_CALL(TlsBignum *, BN_bin2bn, (const unsigned char *s, int n, TlsBignum *r), (s, n, r), NULL)
TLS_CALL(TlsDH *, DH_new, (void), (), NULL)
TLS_PROC(DH_free, (TlsDH * d), (d))
TLS_PROC(RAND_seed, (const void *b, int n), (b, n))
TLS_CALL(int, PEM_write_X509, (FILE * fp, TlsX509 *x), (fp, x), 0)
TLS_CALL(char *, X509_NAME_oneline, (const TlsName *n, char *b, int s), (n, b, s), NULL)
TLS_CALL(int, OBJ_obj2nid, (const void *o), (o), -1)
TLS_CALL(const char *, OBJ_nid2ln, (int n), (n), NULL)
TLS_CALL(int, OBJ_find_sigid_algs, (int s, int *d, int *p), (s, d, p), -1)
TLS_PROC(X509_free, (TlsX509 * x), (x))
TLS_CALL(TlsName *, X509_get_subject_name, (const TlsX509 *x), (x), NULL)
TLS_CALL(TlsName *, X509_get_issuer_name, (const TlsX509 *x), (x), NULL)
TLS_CALL(int, X509_NAME_get_index_by_NID, (const TlsName *n, int nid, int last), (n, nid, last), -1)
TLS_CALL(TlsNameEntry *, X509_NAME_get_entry, (const TlsName *n, int loc), (n, loc), NULL)
TLS_CALL(TlsAsn1String *, X509_NAME_ENTRY_get_data, (const TlsNameEntry *e), (e), NULL)
TLS_CALL(int, ASN1_STRING_to_UTF8, (unsigned char **o, const TlsAsn1String *s), (o, s), -1)
TLS_CALL(const TlsAsn1String *, X509_get_serialNumber, (const TlsX509 *x), (x), NULL)
TLS_CALL(const unsigned char *, ASN1_STRING_get0_data, (const TlsAsn1String *s), (s), NULL)
TLS_CALL(int, ASN1_STRING_length, (const TlsAsn1String *s), (s), 0)
TLS_CALL(int, ASN1_STRING_type, (const TlsAsn1String *s), (s), 0)
TLS_CALL(const TlsAsn1String *, X509_get0_notBefore, (const TlsX509 *x), (x), NULL)
TLS_CALL(const TlsAsn1String *, X509_get0_notAfter, (const TlsX509 *x), (x), NULL)
TLS_CALL(int, X509_get_signature_nid, (const TlsX509 *x), (x), 0)
TLS_CALL(int, DH_set0_pqg, (TlsDH * d, TlsBignum *p, TlsBignum *q, TlsBignum *g), (d, p, q, g), 0)
TLS_CALL(TlsPkey *, X509_get_pubkey, (TlsX509 * x), (x), NULL)
TLS_PROC(EVP_PKEY_free, (TlsPkey * k), (k))
TLS_CALL(int, EVP_PKEY_get_security_bits, (const TlsPkey *k), (k), 0)
TLS_CALL(int, EVP_PKEY_get_bits, (const TlsPkey *k), (k), 0)
TLS_CALL(int, EVP_PKEY_get_id, (const TlsPkey *k), (k), 0)
TLS_PROC(BN_free, (TlsBignum * b), (b))

#undef TLS_CALL
#undef TLS_PROC

void wSSL_load_error_strings(void)
{
    if (!tlsFn[TLSF_SSL_load_error_strings])
        return;
    // The replacement takes option bits and a settings pointer instead of no arguments, so the
    // pointer has to be called through another type.
    if (tlsFnAlt[TLSF_SSL_load_error_strings]) {
        typedef int (*Fn)(uint64_t, const void *);
        tlsSlot<Fn>(TLSF_SSL_load_error_strings)(
            TLSC_INIT_LOAD_SSL_STRINGS | TLSC_INIT_LOAD_CRYPTO_STRINGS, NULL);
        return;
    }
    tlsSlot<void (*)(void)>(TLSF_SSL_load_error_strings)();
}

void wSSL_library_init(void)
{
    if (!tlsFn[TLSF_SSL_library_init])
        return;
    // Same difference in arguments as in wSSL_load_error_strings; no option bits and no settings
    // ask for the default initialisation.
    if (tlsFnAlt[TLSF_SSL_library_init]) {
        typedef int (*Fn)(uint64_t, const void *);
        tlsSlot<Fn>(TLSF_SSL_library_init)(0, NULL);
        return;
    }
    tlsSlot<int (*)(void)>(TLSF_SSL_library_init)();
}

// Passing no existing object makes the library allocate a certificate, which the caller releases
// with wX509_free. NULL when the function is missing or no certificate can be read.
TlsX509 *wPEM_read_X509(FILE *fp)
{
    typedef TlsX509 *(*Fn)(FILE *, TlsX509 **, void *, void *);
    Fn f = tlsSlot<Fn>(TLSF_PEM_read_X509);
    return f ? f(fp, NULL, NULL, NULL) : NULL;
}

// Switches FIPS mode by whichever means the loaded library has: the old single call, or else the
// fips provider together with the default fips property. Returns 0 when the switch could not be
// made. In the provider form repeated calls are harmless, as tlsFipsProvider records the present
// state.
int wFIPS_mode_set(int on)
{
    typedef int (*Old)(int);
    if (Old f = tlsSlot<Old>(TLSF_FIPS_mode_set))
        return f(on);
    typedef TlsProvider *(*Load)(void *, const char *);
    typedef int (*Unload)(TlsProvider *);
    typedef int (*Enable)(void *, int);
    Load load = tlsSlot<Load>(TLSF_OSSL_PROVIDER_load);
    Unload unload = tlsSlot<Unload>(TLSF_OSSL_PROVIDER_unload);
    Enable enable = tlsSlot<Enable>(TLSF_EVP_default_properties_enable_fips);
    if (!load || !unload || !enable)
        return 0;
    if (!on) {
        if (tlsFipsProvider) {
            // The property goes off before the provider is unloaded; in the other order the
            // default would for a moment demand algorithms that nothing supplies.
            enable(NULL, 0);
            unload(tlsFipsProvider);
            tlsFipsProvider = NULL;
        }
        return 1;
    }
    if (tlsFipsProvider)
        return 1;
    // Asking for the fips property without its provider would break every
    // later context: only enable it once the provider is there.
    TlsProvider *p = load(NULL, "fips");
    if (!p) {
        // The failure is reported by the result alone. Entries left in the thread's error queue
        // would be taken by a later SSL_get_error as belonging to that connection.
        wERR_clear_error();
        return 0;
    }
    if (!enable(NULL, 1)) {
        // Undoes the load, so a failure leaves neither the provider nor the property behind and a
        // later attempt starts afresh.
        unload(p);
        wERR_clear_error();
        return 0;
    }
    tlsFipsProvider = p;
    return 1;
}

// For blocks the library allocated, such as the text from wASN1_STRING_to_UTF8; they must go back
// to its allocator, not to free(). The two further arguments are a source file and line for the
// library's memory debugging.
void wCRYPTO_free(void *p)
{
    typedef void (*Fn)(void *, const char *, int);
    if (Fn f = tlsSlot<Fn>(TLSF_CRYPTO_free))
        f(p, "", 0);
}

// The results point into the certificate and must not be freed or used after it. They are cleared
// first, so a caller sees NULL when the function is missing.
void wX509_get0_signature(const TlsAsn1String **sig, const TlsAlgor **alg, const TlsX509 *x)
{
    typedef void (*Fn)(const TlsAsn1String **, const TlsAlgor **, const TlsX509 *);
    if (sig)
        *sig = NULL;
    if (alg)
        *alg = NULL;
    if (Fn f = tlsSlot<Fn>(TLSF_X509_get0_signature))
        f(sig, alg, x);
}

// Adds the given bits to those already set in the context; it clears none.
uint64_t wSSL_CTX_set_options(TlsCtx *ctx, uint64_t options)
{
    typedef uint64_t (*Fn)(TlsCtx *, uint64_t);
    if (Fn f = tlsSlot<Fn>(TLSF_SSL_CTX_set_options))
        return f(ctx, options);
    // Before 1.1.0 options were a control command.
    return (uint64_t)wSSL_CTX_ctrl(ctx, TLSC_CTRL_OPTIONS, (long)options, NULL);
}

// getter is the TLSF_ id of the function that supplies the digest algorithm. md must have room for
// that digest: 20 bytes for SHA-1, 32 for SHA-256. Returns 0, with md and len untouched, when
// either function is missing.
static int tlsDigest(int getter, const TlsX509 *x, unsigned char *md, unsigned int *len)
{
    typedef const TlsMD *(*Get)(void);
    typedef int (*Digest)(const TlsX509 *, const TlsMD *, unsigned char *, unsigned int *);
    Get get = tlsSlot<Get>(getter);
    Digest digest = tlsSlot<Digest>(TLSF_X509_digest);
    if (!get || !digest)
        return 0;
    return digest(x, get(), md, len);
}

int wX509_SHA1_digest(const TlsX509 *x, unsigned char *md, unsigned int *len)
{
    return tlsDigest(TLSF_EVP_sha1, x, md, len);
}

int wX509_SHA256_digest(const TlsX509 *x, unsigned char *md, unsigned int *len)
{
    return tlsDigest(TLSF_EVP_sha256, x, md, len);
}

// Formats the time itself from the type, length and bytes of the library's string, so no output
// object of the library is needed. Returns 1 on success; on failure 0, with buf an empty string if
// it has any room.
int wASN1_TIME_print(const TlsAsn1String *t, char *buf, size_t size)
{
    if (buf && size)
        buf[0] = 0;
    // The wrappers' neutral results could pass for real values (a length of 0, say), so the slots
    // are tested directly.
    if (!t || !tlsFn[TLSF_ASN1_STRING_type] || !tlsFn[TLSF_ASN1_STRING_get0_data] ||
        !tlsFn[TLSF_ASN1_STRING_length])
        return 0;
    int len = wASN1_STRING_length(t);
    const unsigned char *data = wASN1_STRING_get0_data(t);
    if (!data || len < 0)
        return 0;
    return tlsFormatCertTime(wASN1_STRING_type(t), data, (size_t)len, buf, size);
}

// The caller must already have checked that all n bytes are digits.
static int tlsDigits(const unsigned char *p, int n)
{
    int v = 0;
    for (int i = 0; i < n; i++)
        v = v * 10 + (p[i] - '0');
    return v;
}

// Turns the text of an ASN.1 time into the form "Mar 14 09:26:53 2025 GMT". The data need not be
// 0-terminated, as every access is checked against len. Returns 0 with an empty buf for another
// type, short data, a non-digit or a month outside 1 to 12.
int tlsFormatCertTime(int type, const unsigned char *data, size_t len, char *buf, size_t size)
{
    static const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!buf || !size)
        return 0;
    buf[0] = 0;
    if (!data)
        return 0;
    // Digits that must be present, up to the minutes: YYMMDDHHMM for UTCTime and YYYYMMDDHHMM for
    // GeneralizedTime.
    size_t need;
    if (type == TLSC_V_ASN1_UTCTIME)
        need = 10;
    else if (type == TLSC_V_ASN1_GENERALIZEDTIME)
        need = 12;
    else
        return 0;
    if (len < need)
        return 0;
    for (size_t i = 0; i < need; i++)
        if (data[i] < '0' || data[i] > '9')
            return 0;
    const unsigned char *p = data;
    int year;
    if (type == TLSC_V_ASN1_UTCTIME) {
        year = tlsDigits(p, 2);
        // Two-digit years cover 1950 to 2049: 49 becomes 2049 and 50 becomes 1950.
        year += year < 50 ? 2000 : 1900;
        p += 2;
    } else {
        year = tlsDigits(p, 4);
        p += 4;
    }
    int month = tlsDigits(p, 2), day = tlsDigits(p + 2, 2);
    int hour = tlsDigits(p + 4, 2), minute = tlsDigits(p + 6, 2), second = 0;
    // Checked because the month indexes the names below; day, hour and minute are printed as they
    // stand.
    if (month < 1 || month > 12)
        return 0;
    // Seconds are optional and count as 0 when absent. With UTCTime "250314092653Z", need is 10
    // and len 13, so bytes 10 and 11 give 53; "2503140926Z" has len 11 and prints 09:26:00.
    if (len >= need + 2 && data[need] >= '0' && data[need] <= '9' && data[need + 1] >= '0' &&
        data[need + 1] <= '9')
        second = tlsDigits(data + need, 2);
    char text[1024];
    // The day is padded with a blank ("Mar  4"). GMT is added only if the data ends in Z;
    // otherwise the stored digits are printed without a zone.
    snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d %d%s", months[month - 1], day, hour, minute,
             second, year, data[len - 1] == 'Z' ? " GMT" : "");
    // Cut to the caller's size if need be, still terminated, and the result is 1 all the same.
    snprintf(buf, size, "%s", text);
    return 1;
}
