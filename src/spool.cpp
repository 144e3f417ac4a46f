/*
 * Sends the list, delete and fetch requests for spool and proxy temporary files, and runs one
 * download at a time as a state machine driven by a timer. A start fetches an authorisation text
 * through the host, opens the stream connection with it and adds the timer. Each tick then reads
 * what has arrived: header bytes move the state on, body bytes go through line end conversion into
 * a temporary file. A finished record takes its final name and adds a result entry, until an empty
 * record or a failure reports the results. The transfer sits in statics without a lock, and the
 * host must be set before a start.
 */
#include "src/spool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "foundation/debug.h"
#include "foundation/files.h"
#include "foundation/trace.h"
#include "src/generic.h"
#include "src/proxy.h"
#include "src/query.h"

// ---- Requests ----------------------------------------------------------------------------

static void *toServerFile(const void *e) { return serverFileFromElement((const GenericListElement *)e); }

int LXPMGetSpoolFileList(LXPMConnection *c, int *status, PLIST *list) {
    return LXPMListRequest(c, 21, 1, "LXPMGetSpoolFileList", "", status, list, toServerFile,
                           freeServerFileRecord);
}

// Stops a sender before anything is written when the connection yields no request.
static int startCheck(LXPMConnection *c) {
    if (LXPMGetRequest(c)) return 1;
    debugPrintL(DEBUG_BAD_OBJECT, "Bad Object passed at %s:%d\n", "src/spool", __LINE__);
    return 0;
}

int sendLXPMDeleteSpoolFile(LXPMConnection *c, const char *name) {
    if (!startCheck(c)) return 0;
    debugPrintL(DEBUG_LXPM_SEND, "LXPMDeleteSpoolFile (21,2)\n\tname: %s\n", name ? name : "");
    return sendGenericDeleteFile(c, 21, 2, name);
}

int readLXPMDeleteSpoolFile(LXPMConnection *c, int *status) {
    if (!readGenericDeleteFile(c, 21, 2, status)) return 0;
    genericTraceReply("LXPMDeleteSpoolFile", 21, 2, *status);
    return 1;
}

// The reply is read only when the request went out. A return of 1 means that a reply came, not
// that the file is gone: a refusal such as LXPM_CANNOT_DELETE arrives in *status.
int LXPMDeleteSpoolFile(LXPMConnection *c, const char *name, int *status) {
    return sendLXPMDeleteSpoolFile(c, name) && readLXPMDeleteSpoolFile(c, status);
}

int sendLXPMDeleteProxyTempFile(LXPMConnection *c, const char *name) {
    if (!startCheck(c)) return 0;
    debugPrintL(DEBUG_LXPM_SEND, "LXPMDeleteProxyTempFile (20,50)\n\tname: %s\n", name ? name : "");
    return sendGenericDeleteFile(c, 20, 50, name);
}

int readLXPMDeleteProxyTempFile(LXPMConnection *c, int *status) {
    if (!readGenericDeleteFile(c, 20, 50, status)) return 0;
    genericTraceReply("LXPMDeleteProxyTempFile", 20, 50, *status);
    return 1;
}

int LXPMDeleteProxyTempFile(LXPMConnection *c, const char *name, int *status) {
    return sendLXPMDeleteProxyTempFile(c, name) && readLXPMDeleteProxyTempFile(c, status);
}

static int bigFiles(LXPMConnection *c, uint8_t cat, uint8_t code, const char *fn,
                    uint8_t compression, uint32_t count, const char *const *names, int *status,
                    uint8_t *serverCompression, char **authData) {
    *authData = nullptr;
    // *authData is already null at this point, so the caller can free it after a failure here.
    if (!startCheck(c)) return 0;
    debugPrintL(DEBUG_LXPM_SEND, "%s (%u,%u)\n\tcount: %u\n", fn, cat, code, count);
    if (!sendGenericGetBigFiles(c, cat, code, compression, count, names) ||
        !readGenericGetBigFiles(c, cat, code, status, serverCompression, authData))
        return 0;
    genericTraceReply(fn, cat, code, *status);
    return 1;
}

int LXPMGetSpoolFiles(LXPMConnection *c, uint8_t compression, uint32_t count,
                      const char *const *names, int *status, uint8_t *serverCompression,
                      char **authData) {
    return bigFiles(c, 21, 4, "LXPMGetSpoolFiles", compression, count, names, status,
                    serverCompression, authData);
}

int LXPMGetProxyTempFiles(LXPMConnection *c, uint8_t compression, uint32_t count,
                          const char *const *names, int *status, uint8_t *serverCompression,
                          char **authData) {
    return bigFiles(c, 20, 51, "LXPMGetProxyTempFiles", compression, count, names, status,
                    serverCompression, authData);
}

int LXPMSubSocketGetFiles(LXPMConnection *c, const char *authData) {
    LXPMRequest *r = genericStart(c, 23, 1, "src/spool", __LINE__);
    if (!r) return 0;
    genericTraceRequest(c, "LXPMSubSocketGetFiles", 23, 1);
    return writePEString(r, authData) && sendRequest(c);
}

// ---- Download ----------------------------------------------------------------------------

struct SpoolTransfer {
    int state;
    uint8_t *header;      // bytes of the header field being read
    // Full length of the header field. The field is complete when got equals it: with awaited 4
    // and got 1, three bytes are still to come.
    uint32_t awaited;     // still awaited
    uint32_t got;         // already received
    // First header byte. 'l' and 't' matter to line end conversion, and 'M' marks a record without
    // a body.
    char kind;
    uint32_t nameLength;
    char *name;
    uint32_t size;
    // Counts stream bytes before CR LF conversion, so it can be compared with size even when fewer
    // bytes reach the file.
    uint32_t received;
    // Target directory and name joined, for messages and the result; null when the record is not
    // written.
    char *localPath;
    int localFd;          // -1 when the record is not written
    char *localName;      // final name inside the target directory
    char *tempName;       // what the record is written under until its end
    int replace;          // the final name may be replaced (given, or the user said so)
    int localError;       // errno of the current record's failed local copy
    int convert;
    int pendingCR;        // a CR at a chunk end, written once the next byte is known
    LXPMConnection *stream;
    char *targetDir;
    // Descriptor owned by the transfer. Files are created, renamed and removed relative to it,
    // while targetDir only serves to build paths for display.
    int dirFd;
    char *targetName;
    TransferredFile *files;
    int fileCount;
    int lineEndMode;
    SpoolProgressFn progress;
    void *progressData;
    SpoolCompleteFn complete;
    void *completeData;
    unsigned int timer;
    void *parent;
    uint64_t lastData;    // ms of the last byte received
    int cancelled;        // cancelled from a callback inside a tick
};

// Cleared by a cancel at once, even while a tick still holds the transfer through its own pointer.
static SpoolTransfer *running;
static SpoolTransfer *ticking;  // the transfer a tick is working on
static SpoolHost host;
static uint32_t stallMs = SPOOL_DEFAULT_STALL_MS;

// The struct is copied, so the caller's may go away. Null clears it, after which starts return 0
// because getFiles is missing.
void SPOOLSetHost(const SpoolHost *h) {
    if (h) host = *h; else memset(&host, 0, sizeof host);
}

// 0 switches the stall check off. A download under way follows the new value too, since the tick
// reads it afresh.
uint32_t SPOOLSetStallTimeout(uint32_t ms) {
    uint32_t old = stallMs;
    stallMs = ms;
    return old;
}

int SPOOLIsRunning(void) { return running != nullptr; }

// The monotonic clock keeps a change of the system time from looking like a stall.
static uint64_t nowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// "a/b/report.txt" gives "report.txt"; "a/b/" leaves nothing after the slash and gives null.
char *SPOOLSafeName(const char *recordName) {
    if (!recordName) return nullptr;
    const char *slash = strrchr(recordName, '/');
    const char *base = slash ? slash + 1 : recordName;
    if (!*base || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) return nullptr;
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and count
    // as a control character.
    for (const char *p = base; *p; p++)
        if ((unsigned char)*p < 0x20 || *p == 0x7F) return nullptr;
    return strdup(base);
}

// Prepares for a field of n bytes. With 0 there is no buffer and awaited equals got, so
// headerSteps goes on at once. A null header with awaited above 0 means that the allocation
// failed. The old buffer is freed here, so pointers into it end with this call.
static void await(SpoolTransfer *t, uint32_t n) {
    free(t->header);
    t->header = n ? (uint8_t *)calloc(1, n) : nullptr;
    t->awaited = n;
    t->got = 0;
}

static void closeLocal(SpoolTransfer *t) {
    if (t->localFd >= 0) close(t->localFd);
    t->localFd = -1;
}

static void dropTemp(SpoolTransfer *t);

// Also takes a transfer that is only partly set up, provided localFd and dirFd have been assigned.
static void freeTransfer(SpoolTransfer *t) {
    if (!t) return;
    closeLocal(t);
    dropTemp(t);  // a record not ended is no file
    if (t->stream) LXPMFree(t->stream);
    // Closed after dropTemp, which needs the descriptor to remove the temporary file.
    if (t->dirFd >= 0) close(t->dirFd);
    // The result entries go here, so the completion callback must copy what it wants to keep.
    for (int i = 0; i < t->fileCount; i++) {
        free(t->files[i].name);
        free(t->files[i].path);
    }
    free(t->files);
    free(t->header);
    free(t->name);
    free(t->localPath);
    free(t->localName);
    free(t->tempName);
    free(t->targetDir);
    free(t->targetName);
    free(t);
}

// Forgets the temporary name without removing the file, so publishLocal or dropTemp has to come
// first.
static void resetRecord(SpoolTransfer *t) {
    t->kind = 0;
    free(t->name);
    t->name = nullptr;
    t->nameLength = 0;
    t->size = 0;
    t->received = 0;
    t->pendingCR = 0;
    t->localError = 0;
    free(t->localPath);
    t->localPath = nullptr;
    free(t->localName);
    t->localName = nullptr;
    free(t->tempName);
    t->tempName = nullptr;
    // A record starts with two bytes: its kind and its short name length.
    await(t, 2);
    t->state = XFER_KIND;
}

// The callback runs before running is cleared, so a new download started from it is refused unless
// this one was cancelled first. XFER_DONE then ends the tick's loop.
static void finish(SpoolTransfer *t) {
    if (t->complete) t->complete(t->files, t->fileCount, t->completeData);
    t->state = XFER_DONE;
}

// The completion callback still gets the records that ended before the failure; the unfinished one
// has no entry.
static void failWith(SpoolTransfer *t, const char *message) {
    if (host.showMessage) host.showMessage(t->parent, message);
    finish(t);
}

// Opens the record's local file; a record without one is still read to its end.
static void openLocal(SpoolTransfer *t) {
    t->localFd = -1;
    const char *given = t->targetName;
    // Only the record's own name goes through SPOOLSafeName; a name given by the caller is used as
    // it stands.
    char *name = given ? strdup(given) : SPOOLSafeName(t->name);
    if (!name) {
        QrnUtilLogWrite("Could not write to local file \"%s\"\n", t->name ? t->name : "");
        t->localError = EINVAL;
        return;
    }
    // Two extra bytes for the slash and the NUL: "/tmp" and "a.ps" need 4 + 4 + 2 = 10.
    size_t len = strlen(t->targetDir) + strlen(name) + 2;
    t->localPath = (char *)malloc(len);
    if (!t->localPath) {
        t->localError = ENOMEM;
        free(name);
        return;
    }
    snprintf(t->localPath, len, "%s/%s", t->targetDir, name);
    t->replace = given != nullptr;
    struct stat st;
    // The link itself is examined, not its target, so that the test below can see it.
    bool there = fstatat(t->dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (there && !S_ISREG(st.st_mode)) {
        // a link or anything but a file is neither followed nor replaced
        t->localError = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        QrnUtilLogWrite("Could not write to local file \"%s\"\n", t->localPath);
        free(t->localPath);
        t->localPath = nullptr;
        free(name);
        return;
    }
    if (!given && there) {
        // Without a callback to ask, the answer counts as no. localError stays 0, so the entry
        // shows an empty path without an error, unlike a failed write.
        if (!host.isOverwrite || !host.isOverwrite(t->parent, t->localPath)) {
            free(t->localPath);  // refused: nothing written, no path
            t->localPath = nullptr;
            free(name);
            return;
        }
        t->replace = 1;
    }
    // The body goes to a temporary name beside the final one and takes the final name only
    // once whole: a download ended by a failure never leaves a cut file there, and what one
    // ended by a signal left is removed before the next download into the folder.
    fileTempSweep(t->dirFd, NULL);
    char temp[FILE_TEMP_NAME_SIZE];
    int fd = fileTempCreate(t->dirFd, NULL, temp, 0644);
    // dropTemp finds the file only through tempName. When that copy fails, the new file has to be
    // removed here.
    if (fd >= 0 && !(t->tempName = strdup(temp))) {
        unlinkat(t->dirFd, temp, 0);
        close(fd);
        fd = -1;
        // Set last, because unlinkat and close may change errno.
        errno = ENOMEM;
    }
    if (fd < 0) {
        t->localError = errno ? errno : EIO;
        QrnUtilLogWrite("Could not write to local file \"%s\"\n", t->localPath);
        free(t->localPath);
        t->localPath = nullptr;
        free(name);
        return;
    }
    t->localFd = fd;
    // The transfer owns name from here on; the earlier returns free it themselves.
    t->localName = name;
}

// Clears the name, so a second call, or one after a successful publish, does nothing.
static void dropTemp(SpoolTransfer *t) {
    if (t->tempName) unlinkat(t->dirFd, t->tempName, 0);
    free(t->tempName);
    t->tempName = nullptr;
}

// The whole record takes its final name: over an old file only when that may be replaced; a
// file that appeared there meanwhile is asked about.
static void publishLocal(SpoolTransfer *t) {
    // No temporary file: the record was refused, could not be opened or failed while being
    // written, and its path and error are already set.
    if (!t->tempName) return;
    bool ok = false, refused = false;
    if (t->localFd >= 0) {
        // Write errors that show up late must be known before the file takes its final name.
        ok = fsync(t->localFd) == 0;
        // close stands first so that it runs even when fsync has failed.
        ok = close(t->localFd) == 0 && ok;
        t->localFd = -1;
    }
    if (ok && !t->replace) {
        // Check and rename are one step here, so a file created since openLocal looked is not
        // overwritten unasked.
        if (renameat2(t->dirFd, t->tempName, t->dirFd, t->localName, RENAME_NOREPLACE) == 0) {
            free(t->tempName);
            t->tempName = nullptr;
            return;
        }
        if (errno == EEXIST) {
            t->replace = host.isOverwrite && host.isOverwrite(t->parent, t->localPath);
            refused = !t->replace;
        } else if (errno == EINVAL || errno == ENOSYS) {
            t->replace = 1;  // a file system without the exclusive form
        }
        // After any other error replace is still 0, which skips the plain rename and leaves errno
        // for the report below.
        ok = t->replace;
    }
    if (ok && renameat(t->dirFd, t->tempName, t->dirFd, t->localName) == 0) {
        free(t->tempName);
        t->tempName = nullptr;
        return;
    }
    if (!refused) {  // else the user kept the file that appeared there: this record is dropped
        t->localError = errno ? errno : EIO;
        QrnUtilLogWrite("Could not write to local file \"%s\"\n", t->localPath ? t->localPath : "");
    }
    dropTemp(t);
    // A null path makes addEntry report that nothing was written.
    free(t->localPath);
    t->localPath = nullptr;
}

static void writeLocal(SpoolTransfer *t, const uint8_t *p, size_t n) {
    // Without an open file this does nothing, which is how the body of an unwritten record is read
    // and dropped.
    while (t->localFd >= 0 && n > 0) {
        ssize_t k = write(t->localFd, p, n);
        if (k <= 0) {
            // a partial copy is not the file: it goes, and the record counts as not written
            t->localError = k < 0 && errno ? errno : ENOSPC;
            QrnUtilLogWrite("Could not write to local file \"%s\"\n", t->localPath);
            closeLocal(t);
            dropTemp(t);
            free(t->localPath);
            t->localPath = nullptr;
            return;
        }
        // write may take only part: if 40000 of 61440 bytes go out, the loop offers the remaining
        // 21440.
        p += k;
        n -= (size_t)k;
    }
}

// CR LF becomes LF; a CR at the end of a chunk waits for the next byte.
static size_t convertChunk(SpoolTransfer *t, uint8_t *buf, size_t n) {
    // Works in place and returns the new length. The chunks "a\r" and "\nb" become "a" and "\nb",
    // with pendingCR carrying the CR between them. Within one chunk "\r\r\n" becomes "\r\n": only
    // the CR directly before the LF is dropped.
    size_t out = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = buf[i];
        if (t->pendingCR) {
            t->pendingCR = 0;
            if (b == '\n') {
                buf[out++] = '\n';
                continue;
            }
            buf[out++] = '\r';  // out <= i here, so this never overwrites unread bytes
        }
        if (b == '\r')
            t->pendingCR = 1;
        else
            buf[out++] = b;
    }
    return out;
}

static void addEntry(SpoolTransfer *t) {
    TransferredFile *f =
        (TransferredFile *)realloc(t->files, (size_t)(t->fileCount + 1) * sizeof *f);
    // The old array and count stay valid when memory runs out; this record is then missing from
    // the result.
    if (!f) return;
    t->files = f;
    f[t->fileCount].name = strdup(t->name ? t->name : "");
    f[t->fileCount].path = strdup(t->localPath ? t->localPath : "");
    f[t->fileCount].kind = t->kind;
    f[t->fileCount].error = t->localError;
    t->fileCount++;
}

// The order matters. A held CR must be written while the file is open, publishing may still change
// localPath and localError, addEntry reads both, and resetRecord frees or clears them.
static void endFile(SpoolTransfer *t) {
    // The body ended on a CR, so no LF can follow and the CR belongs to the file.
    if (t->pendingCR) {
        uint8_t cr = '\r';
        writeLocal(t, &cr, 1);
        t->pendingCR = 0;
    }
    publishLocal(t);
    addEntry(t);
    closeLocal(t);
    resetRecord(t);
}

static void startBody(SpoolTransfer *t, uint32_t size) {
    t->size = size;
    t->received = 0;
    await(t, 0);
    t->state = XFER_BODY;
    // A record without kind, name and size is the end mark of the stream, so no file is opened for
    // it.
    if (t->kind == 0 && t->nameLength == 0 && size == 0) {
        finish(t);
        return;
    }
    // With mode 2, for example, a record of kind 't' is converted and one of kind 'p' is not.
    t->convert = t->lineEndMode == 1 || (t->lineEndMode != 0 && (t->kind == 'l' || t->kind == 't'));
    openLocal(t);
    // No body bytes will come to trigger the end, so an empty file is completed here.
    if (size == 0) endFile(t);
}

// Runs the header steps while no bytes are awaited. 0 when the header is refused.
static int headerSteps(SpoolTransfer *t) {
    // Several states can pass without new bytes. A name of length 0 awaits nothing, so XFER_NAME
    // runs in the next round and asks for the size byte.
    while (t->state != XFER_DONE && t->state != XFER_BODY && t->awaited == t->got) {
        // Valid only until the next await, which frees the buffer; the cases take their values
        // from it first.
        const uint8_t *h = t->header;
        switch (t->state) {
        case XFER_RESET:
            resetRecord(t);
            break;
        case XFER_KIND:
            t->kind = (char)h[0];
            // The second byte is the name length itself, or a marker that a four-byte length
            // follows.
            if (h[1] == LXPM_SIZE_LONG) {
                await(t, 4);
                t->state = XFER_NAME_LENGTH;
                break;
            }
            t->nameLength = h[1];
            await(t, t->nameLength);
            t->state = XFER_NAME;
            break;
        case XFER_NAME_LENGTH:
            // Highest byte first: 0, 0, 1, 44 gives 256 + 44 = 300.
            t->nameLength = (uint32_t)h[0] << 24 | (uint32_t)h[1] << 16 | (uint32_t)h[2] << 8 | h[3];
            // names are bounded before anything is allocated for them
            if (t->nameLength > SPOOL_MAX_NAME) return 0;
            await(t, t->nameLength);
            t->state = XFER_NAME;
            break;
        case XFER_NAME:
            free(t->name);
            // The extra zeroed byte terminates the name, which arrives without one.
            t->name = (char *)calloc(1, (size_t)t->nameLength + 1);
            if (!t->name) return 0;
            // For an empty name h is null and must not reach memcpy.
            if (t->nameLength) memcpy(t->name, h, t->nameLength);
            await(t, 1);
            t->state = XFER_SIZE;
            break;
        case XFER_SIZE:
            if (h[0] == LXPM_SIZE_LONG) {
                await(t, 4);
                t->state = XFER_SIZE_LONG;
            } else if (t->kind == 'M') {
                t->state = XFER_RESET;
                t->awaited = t->got = 0;
            } else {
                startBody(t, h[0]);
            }
            break;
        case XFER_SIZE_LONG:
            if (t->kind == 'M') {
                t->state = XFER_RESET;
                t->awaited = t->got = 0;
            } else {
                startBody(t, (uint32_t)h[0] << 24 | (uint32_t)h[1] << 16 | (uint32_t)h[2] << 8 | h[3]);
            }
            break;
        }
        if (!t->header && t->awaited) return 0;  // out of memory
    }
    return 1;
}

static void discardPartial(SpoolTransfer *t) {
    closeLocal(t);
    dropTemp(t);
}

// Timer id 0 stands for no timer.
static void stopTimer(SpoolTransfer *t) {
    if (t->timer && host.timerRemove) host.timerRemove(t->timer);
    t->timer = 0;
}

// Works on the static transfer and ignores its argument. With nothing running it returns 0, which
// ends the timer.
int SPOOLTimerTick(void *) {
    SpoolTransfer *t = running;
    if (!t) return 0;
    uint64_t start = nowMs();
    static uint8_t chunk[SPOOL_CHUNK];
    // Tells SPOOLCancelTransfer that this transfer is in use, so that a callback cancelling it
    // does not free it under the loop.
    ticking = t;
    // Reads only what is there: a TLS record still arriving ends the tick, and the stall
    // bound is the tick's own.
    while (t->state != XFER_DONE && !t->cancelled) {
        // Stops after 80 ms of work in a 100 ms period, so a fast stream leaves the GUI thread
        // some time.
        if (nowMs() - start >= SPOOL_TICK_WORK_MS) break;
        int n;
        if (t->state != XFER_BODY) {
            // Asks for no more than the current field lacks, because the bytes after it belong to
            // the next field.
            n = LXPMRecvNow(t->stream, t->header + t->got, (int)(t->awaited - t->got));
        } else {
            // The limit keeps the next record's header out of the body. For 100000 bytes the first
            // read takes at most 61440; if it gets them all, the second takes at most 38560.
            uint32_t rest = t->size - t->received;
            n = LXPMRecvNow(t->stream, chunk, rest > SPOOL_CHUNK ? SPOOL_CHUNK : (int)rest);
        }
        // Nothing has arrived yet: the tick ends and the next one tries again, unless the stream
        // has been silent for too long.
        if (n == 0) {
            if (stallMs && nowMs() - t->lastData >= stallMs)
                failWith(t, t->state == XFER_BODY ? "Error receiving files from server: file body"
                                                  : "Error receiving files from server: lxpm header");
            break;
        }
        if (t->state != XFER_BODY) {
            if (n < 0) {
                failWith(t, "Error receiving files from server: lxpm header");
                break;
            }
            t->lastData = nowMs();
            t->got += (uint32_t)n;
            if (!headerSteps(t)) failWith(t, "Error receiving files from server: lxpm header");
            continue;
        }
        if (n < 0) {
            failWith(t, "Error receiving files from server: file body");
            break;
        }
        t->lastData = nowMs();
        t->received += (uint32_t)n;
        if (t->progress) t->progress(t->name, t->size, t->received, t->progressData);
        // The progress callback may have cancelled, and then this chunk is not written.
        if (t->cancelled) break;
        size_t len = t->convert ? convertChunk(t, chunk, (size_t)n) : (size_t)n;
        writeLocal(t, chunk, len);
        if (t->received >= t->size) endFile(t);
    }
    ticking = nullptr;
    // running is left alone: the cancel already cleared it, and a callback may have started
    // another download since. Returning 0 ends this transfer's timer.
    if (t->cancelled) {
        discardPartial(t);
        freeTransfer(t);
        return 0;
    }
    if (t->state != XFER_DONE) return 1;
    running = nullptr;
    t->timer = 0;  // ended by returning 0
    freeTransfer(t);
    return 0;
}

int SPOOLStartFilesTransfer(int spoolFiles, const char *const *names, uint32_t count,
                            const char *targetName, const char *targetDir, int lineEndMode,
                            SpoolProgressFn progress, void *progressData,
                            SpoolCompleteFn complete, void *completeData, void *parent) {
    return SPOOLStartFilesTransferAt(-1, spoolFiles, names, count, targetName, targetDir, lineEndMode, progress,
                                     progressData, complete, completeData, parent);
}

int SPOOLStartFilesTransferAt(int targetDirFd, int spoolFiles, const char *const *names, uint32_t count,
                              const char *targetName, const char *targetDir, int lineEndMode,
                              SpoolProgressFn progress, void *progressData,
                              SpoolCompleteFn complete, void *completeData, void *parent) {
    // Refuses a second download while one runs. The directory is tested by path only when no
    // descriptor was given.
    if (running || !targetDir || (targetDirFd < 0 && !isDir(targetDir)) || !host.getFiles ||
        !host.makeSpoolSocket)
        return 0;
    SpoolTransfer *t = (SpoolTransfer *)calloc(1, sizeof *t);
    if (!t) return 0;
    // calloc left 0, which is a real descriptor that freeTransfer would close.
    t->localFd = -1;
    // The caller's descriptor is duplicated, so the caller still has to close its own.
    t->dirFd = targetDirFd >= 0 ? fcntl(targetDirFd, F_DUPFD_CLOEXEC, 0)
                                : open(targetDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    t->targetDir = strdup(targetDir);
    t->targetName = targetName ? strdup(targetName) : nullptr;
    t->lineEndMode = lineEndMode;
    t->progress = progress;
    t->progressData = progressData;
    t->complete = complete;
    t->completeData = completeData;
    t->parent = parent;
    if (t->dirFd < 0 || !t->targetDir || (targetName && !t->targetName)) {
        freeTransfer(t);
        return 0;
    }
    resetRecord(t);
    char *auth = nullptr;
    // On a failure from here to the end the completion callback is not called; the return value 0
    // is the only report.
    int status = host.getFiles(spoolFiles, count, names, &auth);
    if (status != LXPM_OK) {
        free(auth);
        freeTransfer(t);
        return 0;
    }
    t->stream = host.makeSpoolSocket(auth);
    free(auth);
    if (!t->stream) {
        freeTransfer(t);
        return 0;
    }
    // Starts the stall clock; a zero here would look like a long silence on the first tick.
    t->lastData = nowMs();
    running = t;
    // Without timerAdd the start still succeeds, and the caller has to call SPOOLTimerTick itself
    // until it returns 0.
    if (host.timerAdd) t->timer = host.timerAdd(SPOOL_TICK_MS, SPOOLTimerTick, nullptr);
    return 1;
}

// Drops the record in progress and returns 0 in either case. Outside a tick the transfer is freed
// at once and the completion callback is not called.
int SPOOLCancelTransfer(void) {
    SpoolTransfer *t = running;
    if (!t) return 0;
    // Cleared first, so SPOOLIsRunning reports 0 even while the tick has yet to free the transfer.
    running = nullptr;
    if (t == ticking) {
        // called from a callback of the running tick: the tick ends it and its timer
        t->cancelled = 1;
        return 0;
    }
    stopTimer(t);
    discardPartial(t);
    freeTransfer(t);
    return 0;
}
