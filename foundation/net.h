// Names, addresses and TCP connections: resolution through the system resolver with IPv6
// (an IPv4 address preferred), connect with a time-out, address texts, host:port parsing.
// The static address texts are process-wide; one thread at a time.
#pragma once

#include <stdint.h>

struct SocketAddress {
    int32_t family;    // 2 IPv4, 10 IPv6, 0 none
    uint8_t addr[16];  // IPv4 in the first 4 bytes, network order
    uint32_t scope;    // IPv6 scope id; 0 = chosen from the local interfaces when connecting
};

int socketInit(void);
void socketExit(void);
void checkSendBuf(void);

// 1 and a new name (reverse lookup, else the numeric text, NULL when neither), or 0.
int resolveHostname(const char *host, char **name, SocketAddress *addr);
// New text: dotted IPv4, bracketed IPv6, "???" when unprintable; NULL out of memory.
void inetaddrToString(const SocketAddress *addr, char **text);
char *getFullyQualifiedHostname(const char *host);
// The same for a text that resolves to an address whose name (NI_NAMEREQD) is name, NULL when
// it has none: no second look-up of the text or the address.
char *getFullyQualifiedHostnameNamed(const char *host, const char *name);
// A thread's waits on sockets: netWaitFd runs the thread's wait procedure when one is set
// (the GUI thread's answers its windows while it waits), else poll. Like poll for one
// descriptor: 1 ready (or an error or hang-up), 0 not yet or interrupted, -1 error or a
// wait the user cancelled.
typedef int (*NetWaitProc)(int fd, short events, int ms);
void netSetWaitProc(NetWaitProc proc);  // for the calling thread; NULL: plain poll
int netWaitFd(int fd, short events, int ms);
// Connected, blocking TCP socket with TCP_NODELAY and SO_KEEPALIVE, or -1.
int createConnectedSocket(const SocketAddress *addr, int port, int timeoutSeconds);
int getLocalAddress(int sock, SocketAddress *addr);
int getLocalPort(int sock);
// Peer's numeric address text in a static buffer (overwritten by the next call), or "???".
const char *getIPstring(int sock);
const char *getLocalIPstring(int sock);
char *getIPStringFromIP(const SocketAddress *addr);
int getIP(int sock, SocketAddress *addr);
int getPort(int sock);
int socketClose(int sock);

// The ':' before a port: the last ':' after the last ']' when there is one, else the last ':'.
const char *FindPortSeperator(const char *text);
char *FindPortSeperator(char *text);
// Cuts text at the port separator and stores the port; 1 when there is none (port unchanged);
// 0 for a port that is not a number from 1 to 65535 (the text is cut all the same).
int breakDownHostName(char *text, int *port);
int _sameHosts(const char *a, const char *b, int defaultPort, int ignorePort);
int IsSameHostsPortsHostsPorts(const char *host1, int port1, const char *host2, int port2);
int AddressEqual(const SocketAddress *a, const SocketAddress *b);

// inet6_pton: 1 and the address when the text resolves (family argument unused).
int inet6_pton(const char *text, int family, SocketAddress *addr);
int getHostIPByName(const char *text, SocketAddress *addr);
// NI_NAMEREQD for a name, NI_NUMERICHOST for a number (IPv6 bracketed); 1 or 0.
int inet6_ntop(const SocketAddress *addr, int flags, char *buf, int size);
char *getHostNameFromIP(const SocketAddress *addr);
// Name look-ups asked of the system resolver so far (a text's address by name, an address's name).
int netNameLookups(void);

int SetQoSValue(int value);
int SetKeepAliveValue(int seconds);
int setTcpNoDelay(int sock, int on);
int setReuseAddr(int sock, int on);
int createListenSocket(int port);
int createListenSocket6(int port);
int acceptConnection(int listenSock);
int socketOk(int port);
char *getLocalHostName(int sock);
char *getLocalFullHostName(void);
int IN6ADDR_ISLOOPBACK(const SocketAddress *addr);
uint32_t FindScope(const SocketAddress *addr);

// Private hosts list, asked before the system resolver while it holds entries. Lines are
// "address name"; returns the result of closing the file (0), or 0 when it cannot be opened.
int LoadHostsFile(const char *path);
void FileCleanHostNameList(void);
int FileHostNameExit(const char *name);
const char *FileShortHostNameToLongHostName(const char *text);
int FileHostNameOrIPStringToAddr(const char *text, SocketAddress *addr);
const char *FileAddrToIPString(const SocketAddress *addr);
const char *FileAddrToHostName(const SocketAddress *addr);
// ICMP echo: the round trip in milliseconds, or -1 when no reply came within ms (or no ICMP
// socket could be made: a raw one needs privilege, the datagram one net.ipv4.ping_group_range).
int Ping4InMilli(const SocketAddress *addr, int ms);
int Ping6InMilli(const SocketAddress *addr, int ms);
// 1 when the address (or the resolved name) answers an echo request within ms, else 0.
int hostIsReachable(const SocketAddress *addr, int ms);
int hostIsReachableByName(const char *name, int ms);
// The Internet checksum (RFC 1071) of the bytes, to be stored as it is.
uint16_t in_cksum(const void *data, int len);
// Source address the routing table picks for an IPv4 destination (runs /sbin/ip, no shell).
char *GetBestIP(const SocketAddress *addr);
