// An LXPM connection: one TCP connection to a cluster manager, a proxy manager or a session
// proxy. Opening it resolves the host, connects, runs the 4-byte handshake, writes the
// optional clear-text preface and, where the handshake asks, TLS with a certificate check.
// Bytes then move under a per-connection I/O deadline, plain or TLS through the same calls.
//
// Every call runs on one thread at a time, except LXPMShutdown, which another thread may
// call to wake a blocked read or write (the broken flag only goes from 0 to 1).
#pragma once

#include <stdint.h>

struct LXPMConnection;
struct LXPMRequest;
struct SocketAddress;
struct VxwCert;

// Password cipher selector: 1 (the start value) AES, 0 the old style. Every handshake
// writes it from the server's answer; the password wrappers read it.
extern int ServerUseAES256;

// Server types.
enum { LXPM_NONE = 0, LXPM_CLUSTER_MANAGER = 1, LXPM_PROXY_MANAGER = 2, LXPM_PROXY = 3, LXPM_PROXY_TLS = 4 };

// Bits of the server's handshake answer.
enum {
    LXPM_HS_TLS = 0x02,
    LXPM_HS_FIPS = 0x04,
    LXPM_HS_KEEPALIVE = 0x08,
    LXPM_HS_AES256 = 0x10,
    LXPM_HS_TLS_VERSIONS = 0x20,
    LXPM_HS_SSH_ONLY = 0x40,
    LXPM_HS_NO_ANON = 0x80,
};

enum {
    LXPM_DEFAULT_PORT = 5500,
    LXPM_CONNECT_TIMEOUT_MS = 5000,    // I/O time-out right after connect
    LXPM_MANAGER_TIMEOUT_MS = 180000,  // cluster and proxy manager connections
    LXPM_PROXY_TIMEOUT_MS = 30000,     // the session proxy in the engine
};

typedef void (*LXPMLogFunc)(const char *format, ...);
// Nonzero accepts the peer's certificate (owned by the connection); peer: the peer text
// ("address:port", an IPv6 address in brackets). LXPMCertificateHost gives the host.
typedef int (*LXPMCertCheckFunc)(VxwCert *cert, const char *peer);
// During a certificate check on this thread: the host as the caller of LXPMConnectToHost
// named it (no port: one host's servers share their certificate); "" otherwise.
const char *LXPMCertificateHost(void);

// Process-wide: the server kind names for traces, indexed by server type (4 and above "???").
extern const char *pszServerTypes[5];
const char *LXPMServerTypeName(int type);

// Loads the TLS libraries (*loaded 1 on success) and stores the callbacks. Returns 1.
int LXPMInit(const char *sslLib, const char *cryptoLib, int *loaded, LXPMLogFunc info,
             LXPMLogFunc warn, LXPMCertCheckFunc check, int disableSSLv3);

// A new open connection, or NULL with *error 1 (the host is empty or cannot be resolved)
// or 2 (connect, handshake, preface or TLS failed). want_tls: the client can run TLS.
// The preface (NULL or "" for none) goes out in clear right after the handshake.
LXPMConnection *LXPMConnectToHost(const char *host, int port, int server_type, int want_tls,
                                  const char *preface, int *error);
void LXPMFree(LXPMConnection *c);
void LXPMSetIOTimeout(LXPMConnection *c, uint32_t ms);

// Exactly len bytes: len, a smaller count when the deadline passed or the stream ended
// part-way (the connection is then broken), or -1.
int LXPMRead(LXPMConnection *c, void *buf, int len);
// At least one byte, 0 when the deadline passed with nothing read, -1 on error, end of
// stream or a broken connection.
int LXPMRecv(LXPMConnection *c, void *buf, int len);
// What can be read now without waiting: bytes read, 0 when nothing is whole yet (a TLS
// record still arriving), -1 on error, end of stream or a broken connection.
int LXPMRecvNow(LXPMConnection *c, void *buf, int len);
// len when every byte was written before the deadline; else -1 (and broken when part of
// the bytes went out).
int LXPMWrite(LXPMConnection *c, const void *bytes, int len);
// Blocks until bytes can be read, TLS bytes are pending, or the connection is broken.
void LXPMWait(LXPMConnection *c);
int LXPMDataAvailable(LXPMConnection *c);
// A ping whose reply is still to be read, due within ms (LXPMPingSend); 0 clears it.
void LXPMSetPingPending(LXPMConnection *c, uint32_t ms);
int LXPMPingPending(LXPMConnection *c);
uint32_t LXPMPingTimeLeft(LXPMConnection *c);  // ms until the pending ping's reply is due
// The pending ping's reply head (3 bytes) as far as it has come: 1 whole (in head, the ping
// no longer pending), 0 not yet (wait 0: nothing is waited for; TLS records without data are
// taken), -1 failed or not in time (wait 1 waits until the reply is due): the connection is
// then shut down.
int LXPMPingReplyNow(LXPMConnection *c, int wait, uint8_t head[3]);
uint32_t LXPMGetIOTimeout(LXPMConnection *c);
int LXPMShutdown(LXPMConnection *c);  // both directions; sets the broken flag; 0
int LXPMBroken(LXPMConnection *c);
int LXPMSocketInvalid(LXPMConnection *c);

int LXPMGetSocket(LXPMConnection *c);  // -1 for a bad handle
int LXPMisUsingSSL(LXPMConnection *c);
int LXPMGetPort(LXPMConnection *c);
int LXPMGetLocalPort(LXPMConnection *c);
int LXPMGetServerType(LXPMConnection *c);  // -1 for a bad handle
int LXPMGetKeepAlive(LXPMConnection *c);   // the handshake's keep-alive bit
const char *LXPMGetNodeName(LXPMConnection *c);
const char *LXPMGetHostname(LXPMConnection *c);
const char *LXPMGetHostIP(LXPMConnection *c);
const char *LXPMGetPeerText(LXPMConnection *c);    // "address:port" ("[v6]:port"); NULL when none
const char *LXPMGetLocalOrigin(LXPMConnection *c);  // "address:port" of the local end
int LXPMHostnameIsIP(LXPMConnection *c);
void LXPMGetHostnameBuf(LXPMConnection *c, char *buf, int size, int withPort);
void LXPMGetSSLCipher(LXPMConnection *c, char *buf, int size);
void LXPMSetNodenameAndPortOfCluster(LXPMConnection *c, const char *name, int port);
// *name: a new copy (free()) or NULL when none was stored.
void LXPMGetNodenameAndPortOfCluster(LXPMConnection *c, char **name, int *port);

// The SSH-only switch every handshake sets from the server's answer.
void setSSHonly(int flag);
int isSHHonly(void);
