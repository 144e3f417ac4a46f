// The connection record (everything needed to start a session), connection documents
// (one record in an INI file) and the "host[:port]" parser used across the client.
#pragma once

#include "foundation/version.h"

enum {
    TVM_MODE_LAUNCH = 0,
    TVM_MODE_XDESKSET_EDITOR = 2,
    TVM_MODE_EDIT_DOCUMENT = 3,
    TVM_MODE_XRUNSPEC_EDITOR = 4,
    TVM_MODE_JOIN = 5,
    TVM_MODE_RESUME = 6,
};

enum { TVM_DEFAULT_PORT = 5500 };

struct TvmConnection {
    char *server;
    int port;
    char *user;
    char *password;  // plain text, memory only
    int xdesksetShared;
    char *xdesksetName;
    char *xdesksetOwner;
    int xrunspecShared;
    char *xrunspecName;
    char *xrunspecOwner;
    // A listed file's own name and group (NULL: none), kept beside its text; while they no
    // longer name the text, the text alone counts (see CONNmngrRecordFile).
    char *xdesksetOwn;
    char *xdesksetGroup;
    char *xrunspecOwn;
    char *xrunspecGroup;
    int launchMode;
    int help;
    int version;
    char *documentPath;
    char *resumeSession;
    VER *documentVersion;
};

TvmConnection *CONNECTnewTvmConnection(void);
// Frees the texts and zeroes the record (the record itself stays).
void CONNECTfreeTvmConnection(TvmConnection *c);
void CONNECTtvmConnectionCopy(const TvmConnection *from, TvmConnection *to);
TvmConnection *CONNECTtvmConnectionDup(const TvmConnection *c);
char *CONNECTgetFullServerName(const TvmConnection *c);
TvmConnection *CONNECTreadConnectionDoc(const char *path);
// 0 not written; 1 written with server, port, user or password changed; -1 none changed.
int CONNECTsaveConnectionDoc(const char *path, const TvmConnection *c);
// Optional "principal@", host, optional ":port" (1-65535); 1 with a new host text.
int CONNECTgetHostAndPort(const char *text, char **host, int *port);
// The same without touching the Kerberos settings (for lists that are only parsed).
int CONNECTparseHostAndPort(const char *text, char **host, int *port);
