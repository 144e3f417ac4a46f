// Spool (print) files and proxy temporary files on the session's node: their list, delete
// and send requests, the file stream on a second proxy-manager connection, and the one
// download that reads that stream on the GUI thread in slices of a 100 ms timer.
#pragma once

#include <stdint.h>

#include "foundation/plist.h"
#include "src/protocol_elements.h"

// Status values of this family.
enum {
    LXPM_SPOOL_NO_SUCH = 130,
    LXPM_SPOOL_NO_PERMISSION = 131,
    LXPM_CANNOT_DELETE = 200,
};

int LXPMGetSpoolFileList(LXPMConnection *c, int *status, PLIST *list);  // ServerFile records
int LXPMDeleteSpoolFile(LXPMConnection *c, const char *name, int *status);
int sendLXPMDeleteSpoolFile(LXPMConnection *c, const char *name);
int readLXPMDeleteSpoolFile(LXPMConnection *c, int *status);
int LXPMDeleteProxyTempFile(LXPMConnection *c, const char *name, int *status);
int sendLXPMDeleteProxyTempFile(LXPMConnection *c, const char *name);
int readLXPMDeleteProxyTempFile(LXPMConnection *c, int *status);
// *authData: new text for LXPMSubSocketGetFiles.
int LXPMGetSpoolFiles(LXPMConnection *c, uint8_t compression, uint32_t count,
                      const char *const *names, int *status, uint8_t *serverCompression,
                      char **authData);
int LXPMGetProxyTempFiles(LXPMConnection *c, uint8_t compression, uint32_t count,
                          const char *const *names, int *status, uint8_t *serverCompression,
                          char **authData);
// 23,1 on a fresh proxy-manager connection; the file stream follows with no reply head.
int LXPMSubSocketGetFiles(LXPMConnection *c, const char *authData);

// ---- Download ---------------------------------------------------------------------------

enum {
    XFER_RESET = 0, XFER_KIND, XFER_NAME_LENGTH, XFER_NAME, XFER_SIZE, XFER_SIZE_LONG,
    XFER_BODY, XFER_DONE,
};

enum {
    SPOOL_CHUNK = 61440,
    SPOOL_MAX_NAME = 4096,            // longer record names end the download
    SPOOL_TICK_MS = 100,
    SPOOL_TICK_WORK_MS = 80,
    SPOOL_DEFAULT_STALL_MS = 180000,  // a stream silent this long ends the download
};

struct TransferredFile {
    char *name;   // "" when the record had none
    char *path;   // "" when nothing was written
    char kind;
    int error;    // errno when the local copy could not be made, else 0
};

typedef void (*SpoolProgressFn)(const char *name, uint32_t size, uint32_t received, void *data);
typedef void (*SpoolCompleteFn)(const TransferredFile *files, int count, void *data);

// What the download needs of the session around it (the connection manager, the GUI
// timer, message boxes); set once by the session layer.
struct SpoolHost {
    unsigned int (*timerAdd)(unsigned int ms, int (*fn)(void *), void *data);
    void (*timerRemove)(unsigned int id);
    // Asks the proxy manager to send the named files (spool files or proxy temporary
    // files): the reply status, *authData a new text.
    int (*getFiles)(int spool, uint32_t count, const char *const *names, char **authData);
    // A new connection to the proxy manager that has sent 23,1, or NULL.
    LXPMConnection *(*makeSpoolSocket)(const char *authData);
    void (*showMessage)(void *parent, const char *text);
    int (*isOverwrite)(void *parent, const char *path);  // nonzero: overwrite
};
void SPOOLSetHost(const SpoolHost *host);
uint32_t SPOOLSetStallTimeout(uint32_t ms);  // returns the previous value

// lineEndMode: 0 never convert CR LF, 1 always, other values kinds 'l' and 't' only.
// targetName: every file is written under this name (existing files overwritten); NULL
// takes each record's own name reduced to its last path element. 1 when the download runs.
int SPOOLStartFilesTransfer(int spoolFiles, const char *const *names, uint32_t count,
                            const char *targetName, const char *targetDir, int lineEndMode,
                            SpoolProgressFn progress, void *progressData,
                            SpoolCompleteFn complete, void *completeData, void *parent);
// The same into the directory open at targetDirFd (a checked one; targetDir only names it).
int SPOOLStartFilesTransferAt(int targetDirFd, int spoolFiles, const char *const *names, uint32_t count,
                              const char *targetName, const char *targetDir, int lineEndMode,
                              SpoolProgressFn progress, void *progressData,
                              SpoolCompleteFn complete, void *completeData, void *parent);
int SPOOLCancelTransfer(void);
int SPOOLIsRunning(void);
// The timer's function: 1 keeps the timer, 0 ends it.
int SPOOLTimerTick(void *unused);

// The local name a record's name is written under, or NULL when it is refused ("", ".",
// "..", control characters): the text after the last '/'. New text.
char *SPOOLSafeName(const char *recordName);
