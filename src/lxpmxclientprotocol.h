// An LXPM connection: one TCP connection to a connection server or a session proxy, read
// and written under a per-connection I/O deadline. This holds the operations the engine
// uses on the session proxy connection after the hand-over; the handshake and TLS come
// with the rest of the protocol library.
#pragma once

#include <stdint.h>

struct LXPMConnection;

// Server types.
enum { LXPM_NONE = 0, LXPM_CLUSTER_MANAGER = 1, LXPM_PROXY_MANAGER = 2, LXPM_PROXY = 3, LXPM_PROXY_TLS = 4 };

// A new open connection, or NULL with *error 1 (the host cannot be resolved) or 2 (any later
// failure). Only server type 0 (a plain connection without handshake) is served so far.
LXPMConnection *LXPMConnectToHost(const char *host, int port, int server_type, int want_tls,
                                  const char *preface, int *error);
void LXPMFree(LXPMConnection *c);
void LXPMSetIOTimeout(LXPMConnection *c, uint32_t ms);
int LXPMGetSocket(LXPMConnection *c);  // -1 for a bad handle
// At least one byte, 0 when the deadline passed with nothing read, -1 on error, end of
// stream or a broken connection.
int LXPMRecv(LXPMConnection *c, void *buf, int len);
// len when every byte was written before the deadline, else -1.
int LXPMWrite(LXPMConnection *c, const void *bytes, int len);
// Blocks until bytes can be read or the connection is broken.
void LXPMWait(LXPMConnection *c);
