// TLS connections and certificate queries over the run-time loaded TLS
// libraries. One shared client context per process; connections are our own
// records around the library's connection object; a certificate is an opaque
// handle owned by its connection (valid until VXW_SSL_free).
//
// Strings and buffers returned are new blocks owned by the caller, freed with
// VXW_get_name_buf_free, unless noted as library-owned.
#pragma once

#include <stdio.h>

typedef struct VxwConn VxwConn;
typedef struct VxwCert VxwCert;

enum {
    VXW_CTX_CLIENT = 0,
    VXW_CTX_SERVER = 1,
    VXW_CTX_GENERIC = 2,
    VXW_MAX_WRITE = 8192,
    VXW_SHA256_LEN = 32,
    VXW_SHA1_LEN = 20,
    VXW_HANDSHAKE_DEADLINE_MS = 30000,  // when the socket sets no receive time-out
    VXW_MIN_SECURITY_BITS = 112,        // the weakest server key trusted (RSA 2048, P-224)
};

// Process-wide state (GUI thread only).
extern int bTLSServer;
extern int bDisableSSLv3;
extern int bNo_Anonymous_Cypher;
extern int Configured_Cypher;
extern int TCSM_Exsiting_Connection;
extern int signiture_algorithm, hash_algorithm;
extern const char *signiture_algorithm_text, *hash_algorithm_text;

// ---- Initialisation and modes ---------------------------------------------
// -2 libraries not loaded, -3 a required function missing, -1 context failure
// (also while connections are open), 0 success, 2 key file refused,
// 1 certificate file refused.
int VXW_Init(const char *sslLib, const char *cryptoLib, int type, const char *keyFile,
             const char *certFile, const char *cipherList);
// Frees the context and unloads the libraries; with connections still open
// the unloading waits for the last VXW_SSL_free.
void VXW_Exit(void);
void VXW_SSL_SET_TLS(int flag);
void VXW_SSL_Set_FIPS_Mode(int mode);  // 1 off, 2 on
void VXW_SSL_Disable_SSLv3(int flag);
void VXW_Set_No_Anonymous_Cypher(int flag);
int VXW_SSL_is_FIPS_Enable(void);
void VXW_SSL_FIPS_Configure(int flag);
void VXW_SSL_Set_Existing_TCSM_Connection(int flag);
// Copies the loaded library names into two 260-byte buffers.
void VXW_SSL_Get_Loaded_Libraries(char *sslOut, char *cryptoOut);
// Number of connections made by VXW_SSL_new and not yet freed.
int VXW_SSL_live_connections(void);

// ---- Connections -----------------------------------------------------------
VxwConn *VXW_SSL_new(int socket);
// On a blocking socket the handshake ends at the socket's receive time-out,
// or after VXW_HANDSHAKE_DEADLINE_MS when it has none.
int VXW_SSL_connect(VxwConn *c);
int VXW_SSL_read(VxwConn *c, void *buf, int len);
int VXW_SSL_write(VxwConn *c, const void *buf, int len);  // at most VXW_MAX_WRITE
int VXW_SSL_pending(VxwConn *c);
int VXW_SSL_get_error(VxwConn *c, int result);
VxwCert *VXW_SSL_get_peer_certificate(VxwConn *c);
void VXW_SSL_get_current_name(VxwConn *c, char **text);
void VXW_SSL_free(VxwConn *c);
void VXW_get_name_buf_free(void *text);

int VXW_SSL_accept(VxwConn *c);
int VXW_SSL_shutdown(VxwConn *c);
const char *VXW_SSL_get_version(VxwConn *c);  // library-owned
int VXW_SSL_set_session(VxwConn *c, void *session);
void *VXW_SSL_get1_session(VxwConn *c);
void VXW_SSL_set_read_ahead(VxwConn *c, int yes);
int VXW_SSL_get_fd(VxwConn *c);
const char *VXW_SSL_get_cipher_list(VxwConn *c, int n);  // library-owned
long VXW_SSL_ctrl(VxwConn *c, int cmd, long larg, void *parg);
unsigned long VXW_ERR_get_error(void);
void VXW_ERR_clear_error(void);
void VXW_ERR_free_strings(void);
const char *VXW_ERR_error_string(unsigned long e, char *buf);
VxwCert *VXW_PEM_read_X509(FILE *fp);
int VXW_PEM_write_X509(FILE *fp, VxwCert *cert);
void VXW_SSL_set_verify_depth(VxwConn *c, int depth);
int VXW_SSL_get_verify_result(VxwConn *c);
void VXW_SSL_get_current_name_short(VxwConn *c, char **text);
void VXW_get_available_cipher_names(VxwConn *c, const char *prefix, char **text);

// ---- Certificates ----------------------------------------------------------
// The strength of the certificate's public key in bits of security; 0 when the library
// cannot tell.
int VXW_SSL_peer_cert_get_security_bits(VxwCert *cert);
unsigned char *VXW_SSL_peer_cert_get_SHA256_fingerprint(VxwCert *cert);
char *VXW_SSL_peer_cert_get_SHA256_fingerprint_formatted(VxwCert *cert);
int VXW_SSL_peer_cert_get_SHA256_fingerprint_len(void);
unsigned char *VXW_SSL_peer_cert_get_SHA1_fingerprint(VxwCert *cert);
char *VXW_SSL_peer_cert_get_SHA1_fingerprint_formatted(VxwCert *cert);
int VXW_SSL_peer_cert_get_SHA1_fingerprint_len(void);
unsigned char *VXW_SSL_peer_cert_get_MD5_fingerprint(VxwCert *cert);  // always NULL
char *VXW_SSL_peer_cert_get_cert_serial_num(VxwCert *cert);
char *VXW_SSL_peer_cert_get_cert_serial_num_formatted(VxwCert *cert);
char *VXW_SSL_peer_cert_get_cert_signature(VxwCert *cert);
char *VXW_SSL_peer_cert_get_time_issued_on(VxwCert *cert);
char *VXW_SSL_peer_cert_get_time_expires_on(VxwCert *cert);
char *VXW_SSL_peer_cert_get_org_common_name(VxwCert *cert);
char *VXW_SSL_peer_cert_get_org(VxwCert *cert);
char *VXW_SSL_peer_cert_get_org_unit(VxwCert *cert);
char *VXW_SSL_peer_cert_get_issued_by_common_name(VxwCert *cert);
char *VXW_SSL_peer_cert_get_issued_by_org(VxwCert *cert);
char *VXW_SSL_peer_cert_get_issued_by_org_unit(VxwCert *cert);
const char *VXW_SSL_peer_cert_get_signature_algorithm(void);  // library-owned
int VXW_SSL_is_peer_certificate_signed_with_sha2(void);
int VXW_SSL_write_peer_certificate(const char *path, VxwCert *cert);
int VXW_SSL_is_peer_certificate_valid(const char *path, VxwCert *cert);

// Hex text of bytes: "%02X" pairs joined by ':' (3n - 1 characters).
char *tlsHexText(const unsigned char *bytes, int n);

// ---- Older server-side facade ----------------------------------------------
typedef void (*SSLLogFunc)(const char *format, ...);
int SSLInit(int enabled, const char *sslLib, const char *cryptoLib, const char *certDir,
            int server, int *missingFiles, const char *cipherList);
VxwConn *SSLConnectionInit(int socket);
int SSLConnect(VxwConn *c);
void SSLConnectionClose(VxwConn *c);
void SSLExit(void);
int SSLisAvailable(void);
int SSLisInitialized(void);
void SSLsetInitialized(int flag);
int SSLFIPSisAvailable(void);
void SSLLogInfo(SSLLogFunc log, const char *head, const char *prefix, const char *tail);
