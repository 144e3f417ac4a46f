// TLS library loader and call-through layer: libcrypto and libssl are opened
// at run time by file name, their functions resolved into one table, and every
// use goes through a w-prefixed call-through that gives a fixed neutral result
// when the function was not resolved (or the libraries are unloaded).
//
// The library's types and constants are declared here in our own names: the
// program never includes the library's headers nor links the library.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Opaque library objects.
struct TlsSSL;
struct TlsCtx;
struct TlsMethod;
struct TlsCipher;
struct TlsSession;
struct TlsX509;
struct TlsName;
struct TlsNameEntry;
struct TlsAsn1String;  // ASN1_STRING, ASN1_INTEGER, ASN1_TIME, ASN1_BIT_STRING
struct TlsAlgor;
struct TlsBignum;
struct TlsDH;
struct TlsMD;
struct TlsStack;
struct TlsProvider;
struct TlsPkey;

// Documented values of the library's interface.
enum {
    TLSC_ERROR_NONE = 0,
    TLSC_ERROR_SSL = 1,
    TLSC_ERROR_WANT_READ = 2,
    TLSC_ERROR_WANT_WRITE = 3,
    TLSC_ERROR_SYSCALL = 5,
    TLSC_ERROR_ZERO_RETURN = 6,

    TLSC_CTRL_SET_TMP_DH = 3,
    TLSC_CTRL_OPTIONS = 32,  // options before 1.1.0; a no-op afterwards
    TLSC_CTRL_MODE = 33,
    TLSC_CTRL_SET_MIN_PROTO_VERSION = 123,

    TLSC_TLS1_2_VERSION = 0x0303,
    TLSC_FILETYPE_PEM = 1,
    TLSC_X509_V_OK = 0,
    TLSC_MODE_ACCEPT_MOVING_WRITE_BUFFER = 2,

    TLSC_NID_rsaEncryption = 6,
    TLSC_NID_dsa = 116,
    TLSC_NID_dhKeyAgreement = 28,
    TLSC_NID_X9_62_id_ecPublicKey = 408,
    TLSC_NID_commonName = 13,
    TLSC_NID_organizationName = 17,
    TLSC_NID_organizationalUnitName = 18,

    TLSC_V_ASN1_UTCTIME = 23,
    TLSC_V_ASN1_GENERALIZEDTIME = 24,
};

#define TLSC_OP_NO_TICKET 0x00004000UL
#define TLSC_OP_NO_SSLv3 0x02000000UL
#define TLSC_INIT_LOAD_CRYPTO_STRINGS 0x00000002ULL
#define TLSC_INIT_LOAD_SSL_STRINGS 0x00200000ULL

// The function table, in resolving order: X(name, replacement or NULL,
// required). A replacement is the later library's name for the same service.
#define TLS_FUNCTIONS(X)                                            \
    X(SSL_new, NULL, 1)                                             \
    X(SSL_free, NULL, 1)                                            \
    X(SSL_get_ciphers, NULL, 1)                                     \
    X(SSL_load_error_strings, "OPENSSL_init_ssl", 1)                \
    X(SSL_CTX_new, NULL, 1)                                         \
    X(SSLv3_server_method, NULL, 0)                                 \
    X(SSLv3_client_method, NULL, 0)                                 \
    X(SSLv3_method, NULL, 0)                                        \
    X(SSLv23_server_method, "TLS_server_method", 1)                 \
    X(SSLv23_client_method, "TLS_client_method", 1)                 \
    X(SSLv23_method, "TLS_method", 1)                               \
    X(TLSv1_method, NULL, 1)                                        \
    X(TLSv1_server_method, NULL, 1)                                 \
    X(TLSv1_client_method, NULL, 1)                                 \
    X(SSL_CTX_use_PrivateKey_file, NULL, 1)                         \
    X(SSL_CTX_use_certificate_file, NULL, 1)                        \
    X(SSL_CTX_free, NULL, 1)                                        \
    X(SSL_library_init, "OPENSSL_init_ssl", 1)                      \
    X(SSL_CIPHER_description, NULL, 1)                              \
    X(SSL_CIPHER_get_name, NULL, 1)                                 \
    X(SSL_get_version, NULL, 1)                                     \
    X(SSL_set_fd, NULL, 1)                                          \
    X(SSL_accept, NULL, 1)                                          \
    X(SSL_connect, NULL, 1)                                         \
    X(SSL_read, NULL, 1)                                            \
    X(SSL_write, NULL, 1)                                           \
    X(SSL_get1_session, NULL, 1)                                    \
    X(SSL_set_session, NULL, 1)                                     \
    X(SSL_shutdown, NULL, 1)                                        \
    X(SSL_CTX_ctrl, NULL, 1)                                        \
    X(SSL_get_current_cipher, NULL, 1)                              \
    X(SSL_pending, NULL, 1)                                         \
    X(SSL_get_error, NULL, 1)                                       \
    X(SSL_set_read_ahead, NULL, 1)                                  \
    X(SSL_get_fd, NULL, 1)                                          \
    X(SSL_get_cipher_list, NULL, 1)                                 \
    X(SSL_CTX_set_cipher_list, NULL, 1)                             \
    X(SSL_set_cipher_list, NULL, 1)                                 \
    X(SSL_get_verify_result, NULL, 1)                               \
    X(SSL_CTX_load_verify_locations, NULL, 1)                       \
    X(SSL_get_peer_certificate, "SSL_get1_peer_certificate", 1)     \
    X(SSL_ctrl, NULL, 0)                                            \
    X(ERR_get_error, NULL, 0)                                       \
    X(ERR_error_string, NULL, 0)                                    \
    X(ERR_free_strings, NULL, 0)                                    \
    X(SSL_CTX_set_info_callback, NULL, 0)                           \
    X(SSL_CTX_set_verify, NULL, 0)                                  \
    X(SSL_CTX_set_verify_depth, NULL, 0)                            \
    X(SSL_set_verify_depth, NULL, 0)                                \
    X(ERR_clear_error, NULL, 0)                                     \
    X(BN_bin2bn, NULL, 1)                                           \
    X(DH_new, NULL, 1)                                              \
    X(DH_free, NULL, 1)                                             \
    X(RAND_seed, NULL, 1)                                           \
    X(PEM_write_X509, NULL, 1)                                      \
    X(X509_NAME_oneline, NULL, 1)                                   \
    X(PEM_read_X509, NULL, 1)                                       \
    X(FIPS_mode_set, NULL, 0)                                       \
    X(X509_digest, NULL, 1)                                         \
    X(EVP_sha1, NULL, 0)                                            \
    X(EVP_md5, NULL, 0)                                             \
    X(EVP_sha256, NULL, 0)                                          \
    X(OBJ_obj2nid, NULL, 0)                                         \
    X(OBJ_nid2ln, NULL, 0)                                          \
    X(OBJ_find_sigid_algs, NULL, 0)                                 \
    /* accessors and services of the 1.1/3.0 interface */           \
    X(SSL_CTX_set_options, NULL, 0)                                 \
    X(X509_free, NULL, 0)                                           \
    X(X509_get_subject_name, NULL, 0)                               \
    X(X509_get_issuer_name, NULL, 0)                                \
    X(X509_NAME_get_index_by_NID, NULL, 0)                          \
    X(X509_NAME_get_entry, NULL, 0)                                 \
    X(X509_NAME_ENTRY_get_data, NULL, 0)                            \
    X(ASN1_STRING_to_UTF8, NULL, 0)                                 \
    X(CRYPTO_free, NULL, 0)                                         \
    X(X509_get_serialNumber, "X509_get0_serialNumber", 0)           \
    X(ASN1_STRING_get0_data, "ASN1_STRING_data", 0)                 \
    X(ASN1_STRING_length, NULL, 0)                                  \
    X(ASN1_STRING_type, NULL, 0)                                    \
    X(X509_get0_notBefore, NULL, 0)                                 \
    X(X509_get0_notAfter, NULL, 0)                                  \
    X(X509_get0_signature, NULL, 0)                                 \
    X(X509_get_signature_nid, NULL, 0)                              \
    X(DH_set0_pqg, NULL, 0)                                         \
    X(BN_free, NULL, 0)                                             \
    X(OSSL_PROVIDER_load, NULL, 0)                                  \
    X(OSSL_PROVIDER_unload, NULL, 0)                                \
    X(EVP_default_properties_enable_fips, NULL, 0)                 \
    X(X509_get_pubkey, NULL, 0)                                     \
    X(EVP_PKEY_free, NULL, 0)                                       \
    X(EVP_PKEY_get_security_bits, "EVP_PKEY_security_bits", 0)     \
    X(EVP_PKEY_get_bits, "EVP_PKEY_bits", 0)                        \
    X(EVP_PKEY_get_id, "EVP_PKEY_id", 0)

enum TlsFunctionId {
#define TLS_ENUM(name, alt, req) TLSF_##name,
    TLS_FUNCTIONS(TLS_ENUM)
#undef TLS_ENUM
    TLSF_COUNT
};

enum { TLS_LIBNAME_SIZE = 260 };

// Process-wide loader state (GUI thread only).
extern char loaded_lib_ssl[TLS_LIBNAME_SIZE], loaded_lib_crypto[TLS_LIBNAME_SIZE];
extern char save_lib_ssl[TLS_LIBNAME_SIZE], save_lib_crypto[TLS_LIBNAME_SIZE];
extern int vxw_tryWellknownLocations;
extern int FIPS_mode_enable;
extern int FIPS_Enable;

// 1 when both libraries are open (names recorded in loaded_lib_*), else 0.
// A name with a '/' that is not absolute is never opened.
int loadLibraries(const char *ssl, const char *crypto, void **sslHandle, void **cryptoHandle);
// 1 when every required function was resolved, else 0 ("Couldn't load" on stderr).
int loadFunctions(void *sslHandle, void *cryptoHandle);
// Closes the handles, clears the function table and both FIPS flags.
void unloadLibraries(void *sslHandle, void *cryptoHandle);
// Seeds the library's generator: 512 bytes of /dev/urandom and 50 rounds of the clock 10 ms
// apart, handed to RAND_seed. seedPRNG runs it in the caller; seedPRNGStart on a thread of its
// own (the caller goes on; the library's generator is usable meanwhile), which seedPRNGWait
// joins and seedPRNGStop ends early without handing anything over (before the libraries close).
int seedPRNG(void);
int seedPRNGStart(void);
void seedPRNGWait(void);
void seedPRNGStop(void);
void VXW_Disable_TryWellknownLocation(void);
// Table walk for tests and diagnostics: 1 while index is in range.
int tlsFunctionInfo(int index, const char **name, const char **replacement, int *required);
// 1 when the slot is resolved; the replacement flag says which name was found.
int tlsFunctionResolved(int id, int *usedReplacement);

// ---- Call-throughs ----------------------------------------------------------
TlsSSL *wSSL_new(TlsCtx *ctx);
void wSSL_free(TlsSSL *ssl);
TlsStack *wSSL_get_ciphers(const TlsSSL *ssl);
void wSSL_load_error_strings(void);
TlsCtx *wSSL_CTX_new(const TlsMethod *method);
const TlsMethod *wSSLv3_server_method(void);
const TlsMethod *wSSLv3_client_method(void);
const TlsMethod *wSSLv3_method(void);
const TlsMethod *wSSLv23_server_method(void);
const TlsMethod *wSSLv23_client_method(void);
const TlsMethod *wSSLv23_method(void);
const TlsMethod *wTLSv1_method(void);
const TlsMethod *wTLSv1_server_method(void);
const TlsMethod *wTLSv1_client_method(void);
int wSSL_CTX_use_PrivateKey_file(TlsCtx *ctx, const char *file, int type);
int wSSL_CTX_use_certificate_file(TlsCtx *ctx, const char *file, int type);
void wSSL_CTX_free(TlsCtx *ctx);
void wSSL_library_init(void);
char *wSSL_CIPHER_description(const TlsCipher *cipher, char *buf, int size);
const char *wSSL_CIPHER_get_name(const TlsCipher *cipher);
const char *wSSL_get_version(const TlsSSL *ssl);
void wSSL_set_fd(TlsSSL *ssl, int fd);
int wSSL_accept(TlsSSL *ssl);
int wSSL_connect(TlsSSL *ssl);
int wSSL_read(TlsSSL *ssl, void *buf, int num);
int wSSL_write(TlsSSL *ssl, const void *buf, int num);
TlsSession *wSSL_get1_session(TlsSSL *ssl);
int wSSL_set_session(TlsSSL *ssl, TlsSession *session);
int wSSL_shutdown(TlsSSL *ssl);
long wSSL_CTX_ctrl(TlsCtx *ctx, int cmd, long larg, void *parg);
const TlsCipher *wSSL_get_current_cipher(const TlsSSL *ssl);
int wSSL_pending(const TlsSSL *ssl);
int wSSL_get_error(const TlsSSL *ssl, int ret);
void wSSL_set_read_ahead(TlsSSL *ssl, int yes);
int wSSL_get_fd(const TlsSSL *ssl);
const char *wSSL_get_cipher_list(const TlsSSL *ssl, int n);
int wSSL_CTX_set_cipher_list(TlsCtx *ctx, const char *list);
int wSSL_set_cipher_list(TlsSSL *ssl, const char *list);
long wSSL_get_verify_result(const TlsSSL *ssl);
int wSSL_CTX_load_verify_locations(TlsCtx *ctx, const char *file, const char *path);
TlsX509 *wSSL_get_peer_certificate(const TlsSSL *ssl);  // a counted reference
long wSSL_ctrl(TlsSSL *ssl, int cmd, long larg, void *parg);
unsigned long wERR_get_error(void);
const char *wERR_error_string(unsigned long e, char *buf);
void wERR_free_strings(void);
typedef void (*TlsInfoCallback)(const TlsSSL *ssl, int where, int ret);
typedef int (*TlsVerifyCallback)(int ok, void *storeCtx);
void wSSL_CTX_set_info_callback(TlsCtx *ctx, TlsInfoCallback cb);
void wSSL_CTX_set_verify(TlsCtx *ctx, int mode, TlsVerifyCallback cb);
void wSSL_CTX_set_verify_depth(TlsCtx *ctx, int depth);
void wSSL_set_verify_depth(TlsSSL *ssl, int depth);
void wERR_clear_error(void);
TlsBignum *wBN_bin2bn(const unsigned char *s, int len, TlsBignum *ret);
TlsDH *wDH_new(void);
void wDH_free(TlsDH *dh);
void wRAND_seed(const void *buf, int num);
int wPEM_write_X509(FILE *fp, TlsX509 *x);
char *wX509_NAME_oneline(const TlsName *name, char *buf, int size);
TlsX509 *wPEM_read_X509(FILE *fp);
int wFIPS_mode_set(int on);
int wOBJ_obj2nid(const void *obj);
const char *wOBJ_nid2ln(int nid);
int wOBJ_find_sigid_algs(int signid, int *digestNid, int *pkeyNid);
// Digests of a certificate's DER form; 0 unless X509_digest and the digest
// getter are both resolved.
int wX509_SHA1_digest(const TlsX509 *x, unsigned char *md, unsigned int *len);
int wX509_SHA256_digest(const TlsX509 *x, unsigned char *md, unsigned int *len);
// Certificate time text (see tlsFormatCertTime); 0 for a time it cannot read.
int wASN1_TIME_print(const TlsAsn1String *t, char *buf, size_t size);
// A certificate time of the given ASN.1 type (UTCTime or GeneralizedTime)
// as "Mon DD hh:mm:ss YYYY GMT"; 1 on success, 0 (buf empty) when unreadable.
int tlsFormatCertTime(int type, const unsigned char *data, size_t len, char *buf, size_t size);

uint64_t wSSL_CTX_set_options(TlsCtx *ctx, uint64_t options);
void wX509_free(TlsX509 *x);
TlsName *wX509_get_subject_name(const TlsX509 *x);
TlsName *wX509_get_issuer_name(const TlsX509 *x);
int wX509_NAME_get_index_by_NID(const TlsName *name, int nid, int lastpos);
TlsNameEntry *wX509_NAME_get_entry(const TlsName *name, int loc);
TlsAsn1String *wX509_NAME_ENTRY_get_data(const TlsNameEntry *ne);
int wASN1_STRING_to_UTF8(unsigned char **out, const TlsAsn1String *in);
void wCRYPTO_free(void *p);
const TlsAsn1String *wX509_get_serialNumber(const TlsX509 *x);
const unsigned char *wASN1_STRING_get0_data(const TlsAsn1String *s);
int wASN1_STRING_length(const TlsAsn1String *s);
int wASN1_STRING_type(const TlsAsn1String *s);
const TlsAsn1String *wX509_get0_notBefore(const TlsX509 *x);
const TlsAsn1String *wX509_get0_notAfter(const TlsX509 *x);
void wX509_get0_signature(const TlsAsn1String **sig, const TlsAlgor **alg, const TlsX509 *x);
int wX509_get_signature_nid(const TlsX509 *x);
int wDH_set0_pqg(TlsDH *dh, TlsBignum *p, TlsBignum *q, TlsBignum *g);
TlsPkey *wX509_get_pubkey(TlsX509 *x);  // a counted reference, released with wEVP_PKEY_free
void wEVP_PKEY_free(TlsPkey *k);
int wEVP_PKEY_get_security_bits(const TlsPkey *k);  // 0 when unknown
int wEVP_PKEY_get_bits(const TlsPkey *k);
int wEVP_PKEY_get_id(const TlsPkey *k);
void wBN_free(TlsBignum *b);
