// Client directories and identity: the installation directory, the per-user
// directories (made at start-up), the client's version, product name and languages.
#pragma once

#include "foundation/version.h"

int CONFIGinit(const char *programPath);
// The installation directory found from the program path (new text), NULL when none.
char *CONFIGfindInstallDir(const char *programPath);
int CONFIGensureUserTempDirExists(void);

// Borrowed paths; NULL before CONFIGinit.
const char *CONFIGgetInstallDir(void);
const char *CONFIGgetLibDir(void);
const char *CONFIGgetUserHomeDir(void);
const char *CONFIGgetUserTVMDir(void);
const char *CONFIGgetUserDocsDir(void);
const char *CONFIGgetUserTVMVerDir(void);
const char *CONFIGgetUserCacheDir(void);
const char *CONFIGgetUserSSLCertDir(void);
const char *CONFIGgetUserTempDir(void);
// The checked per-user temporary directory, open; -1 before a successful check. Open its
// files relative to it (openat), never by the path.
int CONFIGgetUserTempDirFd(void);
// Holds the lock of the per-user files (".lock" in the version directory) until
// fileUnlock: every read-merge-write of a file two instances share runs under it. The
// descriptor, or -1 (no version directory, no lock: the caller goes on unlocked).
int CONFIGlockUserFiles(void);

void CONFIGsetSSLAvailable(int flag);
int CONFIGisSSLAvailable(void);
void CONFIGsetLogging(int flag);
int CONFIGisLoggingEnabled(void);

// Root of the shared temporary tree; a setting only so that tests can move it.
extern const char *CONFIGtempRoot;

const VER *TVMCgetVersion(void);
const unsigned char *TVMCgetMinServerVersion(void);
const char *TVMCgetProductName(void);
extern const char *szProductName;

struct LangMapRow {
    const char *menuItem;
    const char *code;
    const char *language;
};
extern const LangMapRow langMap[];
enum { LANGMAP_ROWS = 6 };  // rows before the empty one
const char *langIDtoCode(int row);

void winMessageBox(void);
