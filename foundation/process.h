// Process, signal, descriptor and system-information wrappers.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

void sigsetIgnoreSIGPIPE(void);
// Sets or clears O_NONBLOCK, keeping the other status flags; the fcntl result, -1 when the
// flags cannot be read.
int setNonBlocking(int fd, int on);
// 1 when the connection is unusable; a readable socket and a peer-closed one are valid.
int isSocketInvalid(int fd);
char *getCurrentUser(void);
// New copy of the node name; non-zero on success, the negative uname result on failure.
int getServerName(char **out);
// New text "system release version\n" from uname.
int GetOSName(char **out);
// Wall-clock milliseconds as an unsigned 32-bit value that wraps.
uint32_t ServerUtilitiesGetTimeInMillis(void);

int setCloseOnExec(int fd, int on);
int createPipe(int fds[2]);
int pollPipe(int fd);
void resetSignals(void);
int switchToUser(const char *user, uid_t uid, gid_t gid);
int setProcessPriority(pid_t pid, int priority);
int getProcessPriority(pid_t pid, int *priority);
void reenableCoreDumpAfterSetuid(void);
int fileLimit(int count);
void fileLimitReturn(void);
int closeallfrom(int lowest);
int pidIsAlive(pid_t pid);
void openFilePrint(FILE *stream);
// Runs the program directly (no shell) and returns a new copy of its first output line
// without the line end; NULL with execveGetLastErrStr() set on failure.
char *execveGetStr(const char *path, char *const argv[], char *const envp[]);
const char *execveGetLastErrStr(void);
