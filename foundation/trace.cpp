/*
 * Sends trace records to one process-wide sink, a file or a caller-supplied socket transport, and
 * keeps a separate append-only text log. A target given to _debugSink opens the sink and writes
 * the stream's opening; after that the public writers format or check their input, take trxLock
 * and go through trxLocked, which adds a time record when the clock has moved and hands the pieces
 * to sinkWrite. The sink state and last clock value are shared under trxLock, the log's path and
 * descriptor under logLock. The trace mask is kept here, but the record writers do not test it.
 */
#include "foundation/trace.h"

#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

unsigned int __trace__;
int _dumpbin_indent;

namespace {

// Written raw at the start of a stream, with no record head around it.
const unsigned char kPreamble[4] = {0xF3, 0xFF, 0x0A, 0x12};
const unsigned char kSignature[8] = {0xA0, 0x54, 0x52, 0x58, 0x0D, 0x0A, 0x1A, 0x0A};
const unsigned char nTvMProductVersionBeta = 0;
const unsigned char kVersion[4] = {7, 7, 1, nTvMProductVersionBeta};
const char kFileBanner[] = "tvmxc --dump trace";

enum SinkKind { SINK_NONE, SINK_FILE, SINK_SOCKET };

// Recursive: a transport may run the on_close hook from inside send or close.
std::recursive_mutex trxLock;
// Tells which of sinkFd and sinkConn is in use; like the sink and clock fields below, it is
// touched under trxLock.
SinkKind sinkKind = SINK_NONE;
int sinkFd = -1;
void *sinkConn = NULL;
TraceSinkOps sinkOps;
bool haveSinkOps = false;
TraceClock trxClock = NULL;
unsigned int lastClick;
// False forces a time record before the next record, whatever lastClick holds.
bool clickKnown = false;

std::mutex logLock;
char *logPath = NULL;
int logFd = -1;
bool logEnabled = true;

// Milliseconds since the epoch cut to 32 bits, so 5 s and 250999 us give 5250. The value wraps
// after about 49.7 days, which does no harm here because trxLocked compares only for inequality.
unsigned int wallClick(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (unsigned int)((unsigned long long)tv.tv_sec * 1000u + (unsigned long long)tv.tv_usec / 1000u);
}

void putLE32(unsigned char *p, unsigned int v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

// Six bytes: type, channel, then the data length with its low byte first. A length of 300 is
// stored as 2C 01 00 00. Type and channel keep their low 8 bits.
void putHead(unsigned char *p, int type, int channel, int n)
{
    p[0] = (unsigned char)type;
    p[1] = (unsigned char)channel;
    putLE32(p + 2, (unsigned int)n);
}

// Writes every byte of the vector, across partial writes. 1/0.
int writeAllV(int fd, struct iovec *iov, int cnt)
{
    while (cnt > 0) {
        ssize_t w = writev(fd, iov, cnt);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        size_t left = (size_t)w;
        // Skips the pieces that went out whole, then trims the one cut in the middle. With pieces
        // of 16 and 100 bytes and 20 written, the first is dropped and the second moves on by 4
        // with 96 left. The caller's vector is changed on the way. Comparing with >= also drops
        // empty pieces, so the loop can end.
        while (cnt > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            iov++;
            cnt--;
        }
        if (cnt > 0) {
            iov->iov_base = (char *)iov->iov_base + left;
            iov->iov_len -= left;
        }
    }
    return 1;
}

// Declared early because sinkWrite ends a file sink after a failed write.
void closeSinkLocked(void);

// Caller holds trxLock. Sends the pieces in order to the open sink. 1/0.
int sinkWrite(struct iovec *iov, int cnt)
{
    if (sinkKind == SINK_FILE) {
        // Remembers where this write starts, for the cut after a failure. A pipe cannot seek and
        // gives -1, so nothing is cut there.
        off_t at = lseek(sinkFd, 0, SEEK_CUR);
        if (writeAllV(sinkFd, iov, cnt))
            return 1;
        // A record cut short (a full disk) goes and ends the stream: the file keeps whole
        // records, and no later one follows a cut.
        if (at >= 0) {
            int cut = ftruncate(sinkFd, at);
            (void)cut;  // the sink ends either way
        }
        closeSinkLocked();
        return 0;
    }
    if (sinkKind != SINK_SOCKET)
        return 0;
    for (int i = 0; i < cnt; i++) {
        if (iov[i].iov_len == 0)
            continue;
        // The hook may have forgotten the sink during the previous send.
        if (sinkKind != SINK_SOCKET)
            return 0;
        if (sinkOps.send(sinkConn, iov[i].iov_base, (int)iov[i].iov_len) < 0)
            return 0;
    }
    return 1;
}

// Caller holds trxLock. Time record when due, head and data as one write.
int trxLocked(int type, int channel, const void *bytes, int n)
{
    // The clock is noted even with no sink open; _debugSink clears clickKnown, so a new stream
    // still gets its first time record.
    unsigned int click = trxClock ? trxClock() : wallClick();
    bool timeDue = !clickKnown || click != lastClick;
    lastClick = click;
    clickKnown = true;
    if (sinkKind == SINK_NONE)
        return 0;

    // Room for a time record (6 head bytes and a 4-byte value) and the 6-byte head of the record
    // itself.
    unsigned char pre[10 + 6];
    size_t preLen = 0;
    if (timeDue) {
        putHead(pre, TRX_TIME, TRX_CHANNEL_TEXT, 4);
        memcpy(pre + 6, &click, 4);  // the writer's own byte order
        preLen = 10;
    }
    putHead(pre + preLen, type, channel, n);
    preLen += 6;
    // Glued into one piece so a socket sink gets time and head in one send.
    struct iovec iov[2];
    iov[0].iov_base = pre;
    iov[0].iov_len = preLen;
    iov[1].iov_base = const_cast<void *>(bytes);
    iov[1].iov_len = (size_t)n;
    // An empty record goes out as its head alone, so bytes may be null when n is 0.
    if (!sinkWrite(iov, n > 0 ? 2 : 1))
        return 0;
    // Counts this record only: 4 data bytes return 10, even when a 10-byte time record went out
    // before it.
    return 6 + n;
}

// Handed to the transport's open as its close hook. The connection is compared so that a late call
// for an earlier connection leaves the current sink alone.
void sinkClosed(void *connection)
{
    std::lock_guard<std::recursive_mutex> g(trxLock);
    if (sinkKind == SINK_SOCKET && sinkConn == connection) {
        sinkKind = SINK_NONE;
        sinkConn = NULL;
    }
}

// Caller holds trxLock.
void closeSinkLocked(void)
{
    if (sinkKind == SINK_FILE) {
        close(sinkFd);
        sinkFd = -1;
    } else if (sinkKind == SINK_SOCKET) {
        void *conn = sinkConn;
        // The state is cleared before the transport's close runs, so a hook called from inside it
        // finds no matching sink and does nothing.
        sinkKind = SINK_NONE;
        sinkConn = NULL;
        if (sinkOps.close)
            sinkOps.close(conn);
    }
    sinkKind = SINK_NONE;
}

// Formats lead + text into out (size bytes) or, when longer, a heap block of
// at most TRX_TEXT_MAX bytes. Returns the text (out or a block to free) and its length.
char *formatText(char *out, size_t size, const char *lead, const char *format, va_list ap, int *len)
{
    size_t leadLen = strlen(lead);
    va_list again;
    // The first vsnprintf uses up ap; the second pass into the heap block needs its own copy.
    va_copy(again, ap);
    memcpy(out, lead, leadLen);
    int need = vsnprintf(out + leadLen, size - leadLen, format, ap);
    char *text = out;
    if (need < 0) {
        need = 0;
        out[leadLen] = '\0';
    } else if ((size_t)need >= size - leadLen) {
        // With a 1024-byte buffer and the 8-byte lead "ErrorF: ", 1015 characters still fit. A
        // text of 1016 comes here and asks for 8 + 1016 + 1 = 1025 bytes.
        size_t total = leadLen + (size_t)need + 1;
        if (total > TRX_TEXT_MAX)
            total = TRX_TEXT_MAX;
        char *big = (char *)malloc(total);
        if (big) {
            memcpy(big, lead, leadLen);
            vsnprintf(big + leadLen, total - leadLen, format, again);
            text = big;
            // Recomputed from the block size, since the cap may have shortened the text.
            need = (int)(total - 1 - leadLen);
        } else {
            // Without memory the shortened text already in out is used, and the length must match
            // it.
            need = (int)(size - 1 - leadLen);
        }
    }
    va_end(again);
    *len = (int)leadLen + need;
    return text;
}

int trxTextV(const char *lead, const char *format, va_list ap)
{
    // Formatting is done before the lock is taken; only the finished text is sent under it. The
    // record carries no terminator.
    char small[1024];
    int len = 0;
    char *text = formatText(small, sizeof small, lead, format, ap, &len);
    int r = 0;
    if (len > 0) {
        std::lock_guard<std::recursive_mutex> g(trxLock);
        r = trxLocked(TRX_TEXT, TRX_CHANNEL_TEXT, text, len);
    }
    if (text != small)
        free(text);
    return r;
}

struct TraceKeyword {
    const char *word;
    unsigned int bits;
};

// Words are matched whole and in lower case; several share a bit, and set_trace_mask passes over
// unknown words.
const TraceKeyword kKeywords[] = {
    {"x", TRACE_X},
    {"leanx", TRACE_LEANX},
    {"lx", TRACE_LEANX},
    {"socket", TRACE_SOCKET},
    {"protocol", TRACE_SOCKET},
    {"connection", TRACE_CONNECTION},
    {"resource", TRACE_RESOURCE},
    {"warning", TRACE_WARNING},
    {"error", TRACE_ERROR},
    {"debug", TRACE_DEBUG},
};

}  // namespace

// The table is copied, so the caller's need not outlive the call. Without both open and send it
// counts as absent, and a socket target then fails to open; close is optional.
void traceSetSinkOps(const TraceSinkOps *ops)
{
    std::lock_guard<std::recursive_mutex> g(trxLock);
    haveSinkOps = ops && ops->open && ops->send;
    if (haveSinkOps)
        sinkOps = *ops;
    else
        memset(&sinkOps, 0, sizeof sinkOps);
}

// Null goes back to wallClick.
void traceSetClock(TraceClock clock)
{
    std::lock_guard<std::recursive_mutex> g(trxLock);
    trxClock = clock;
}

// Replaces the whole mask, including the TRACE_SOCKET bit that _debugSink adds. "x,error" sets two
// bits, while "all" or "none" overrides what came before and stops the scan, so "x,none,error"
// gives 0. Returns 0, with the mask unchanged, only when the copy cannot be made.
int set_trace_mask(const char *text)
{
    if (!text || !*text) {
        __trace__ = 0;
        return 1;
    }
    char *copy = strdup(text);
    if (!copy)
        return 0;
    unsigned int mask = 0;
    char *save = NULL;
    for (char *tok = strtok_r(copy, ",;/ \t|+", &save); tok; tok = strtok_r(NULL, ",;/ \t|+", &save)) {
        if (strcmp(tok, "all") == 0) {
            mask = TRACE_ALL;
            break;
        }
        if (strcmp(tok, "none") == 0) {
            mask = 0;
            break;
        }
        for (const TraceKeyword &k : kKeywords)
            if (strcmp(tok, k.word) == 0)
                mask |= k.bits;
    }
    free(copy);
    __trace__ = mask;
    return 1;
}

// Ends the current sink first; a null target does no more than that. A comma anywhere makes it a
// socket target, split at the first one: "a,b,c" opens address "a" and sends the name "b,c".
void _debugSink(const char *target)
{
    std::unique_lock<std::recursive_mutex> g(trxLock);
    closeSinkLocked();
    if (!target)
        return;
    // A new stream begins with a time record.
    clickKnown = false;

    const char *comma = strchr(target, ',');
    if (comma) {
        char *address = strndup(target, (size_t)(comma - target));
        if (!address)
            return;
        void *conn = haveSinkOps ? sinkOps.open(address, sinkClosed) : NULL;
        if (!conn) {
            // Released first so that the log write does not run under the trace lock.
            g.unlock();
            QrnUtilLogWrite("Fail to open trace sink: %s\n", address);
            free(address);
            return;
        }
        free(address);
        // Set before the preamble goes out, because sinkWrite looks at sinkKind.
        sinkKind = SINK_SOCKET;
        sinkConn = conn;
        struct iovec iov = {const_cast<unsigned char *>(kPreamble), sizeof kPreamble};
        if (sinkWrite(&iov, 1)) {
            trxLocked(TRX_VERSION, TRX_CHANNEL_TEXT, kVersion, sizeof kVersion);
            trxLocked(TRX_SINKNAME, TRX_CHANNEL_TEXT, comma + 1, (int)strlen(comma + 1));
        }
        __trace__ |= TRACE_SOCKET;
        return;
    }

    // Only a regular file is emptied and made private (the stream can hold typed keys); any
    // other target (a device, a pipe) keeps its content rules and mode.
    int fd = open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0))) {
        close(fd);
        fd = -1;
    }
    // The mode given to open applies only to a file it creates; one that already existed is
    // narrowed here.
    if (fd >= 0 && S_ISREG(st.st_mode))
        fchmod(fd, 0600);
    if (fd < 0) {
        g.unlock();
        QrnUtilLogWrite("Fail to open trace file: %s\n", target);
        return;
    }
    sinkKind = SINK_FILE;
    sinkFd = fd;
    struct iovec iov = {const_cast<unsigned char *>(kPreamble), sizeof kPreamble};
    // The preamble must come first. The signature record after it brings the stream's first time
    // record, as clickKnown was cleared above.
    sinkWrite(&iov, 1);
    trxLocked(TRX_SIGNATURE, TRX_CHANNEL_TEXT, kSignature, sizeof kSignature);
    trxLocked(TRX_VERSION, TRX_CHANNEL_TEXT, kVersion, sizeof kVersion);
    trxLocked(TRX_TEXT, TRX_CHANNEL_TEXT, kFileBanner, (int)strlen(kFileBanner));
    __trace__ |= TRACE_SOCKET;
}

int _trx(int type, int channel, const void *bytes, int n)
{
    if (n < 0 || (n > 0 && !bytes))
        return 0;
    std::lock_guard<std::recursive_mutex> g(trxLock);
    return trxLocked(type, channel, bytes, n);
}

// Sends a head without data or time record. The caller must follow with exactly n bytes through
// _trx_data, in one or more calls (60 and 40 for 100), with no other record in between.
void _trx_head(int type, int channel, int n)
{
    if (n < 0)
        return;
    unsigned char head[6];
    putHead(head, type, channel, n);
    std::lock_guard<std::recursive_mutex> g(trxLock);
    struct iovec iov = {head, sizeof head};
    sinkWrite(&iov, 1);
}

int _trx_data(const void *bytes, int n)
{
    if (!bytes || n < 1)
        return 0;
    std::lock_guard<std::recursive_mutex> g(trxLock);
    if (sinkKind == SINK_NONE)
        return 0;
    struct iovec iov = {const_cast<void *>(bytes), (size_t)n};
    return sinkWrite(&iov, 1) ? n : 0;
}

// Returns the length of the text, even when no sink took it, unlike ErrorF, which returns the
// record's size or 0.
int _debug(const char *format, ...)
{
    if (!format)
        return 0;
    char small[1024];
    int len = 0;
    va_list ap;
    va_start(ap, format);
    char *text = formatText(small, sizeof small, "", format, ap, &len);
    va_end(ap);
    if (len > 0) {
        std::lock_guard<std::recursive_mutex> g(trxLock);
        trxLocked(TRX_TEXT, TRX_CHANNEL_TEXT, text, len);
    }
    if (text != small)
        free(text);
    return len;
}

// The header is a printf format whose arguments follow n. Each row is sent as a text record of its
// own.
void dumpbin(const char *header, const void *bytes, int n, ...)
{
    if (header) {
        char line[TRX_LINE_MAX];
        va_list ap;
        va_start(ap, n);
        int r = vsnprintf(line, sizeof line, header, ap);
        va_end(ap);
        if (r > 0)
            _debug("%s\n", line);
    }
    if (!bytes || n < 1)
        return;
    const unsigned char *p = (const unsigned char *)bytes;
    static const char hex[] = "0123456789ABCDEF";
    for (int at = 0; at < n; at += 16) {
        int count = n - at < 16 ? n - at : 16;
        char line[72];
        memset(line, ' ', 71);
        line[71] = '\0';
        for (int i = 0; i < count; i++) {
            unsigned char c = p[at + i];
            // Columns 0 to 22 hold the first eight bytes in hex and 26 to 48 the rest; the
            // characters stand at 54 to 61 and 63 to 70. Byte 9 with value 0x4A puts "4A" at 29
            // and "J" at 64.
            int h = i < 8 ? 3 * i : 3 * i + 2;
            line[h] = hex[c >> 4];
            line[h + 1] = hex[c & 0xF];
            line[i < 8 ? 54 + i : 55 + i] = (c >= 0x20 && c <= 0x7E) ? (char)c : '.';
        }
        // The dashes between the halves appear only when the second half has bytes.
        if (count > 8) {
            line[24] = '-';
            line[62] = '-';
        }
        if (_dumpbin_indent)
            _debug("%*s%4.4X  %s\n", _dumpbin_indent, "", (unsigned int)at, line);
        else
            _debug("%4.4X  %s\n", (unsigned int)at, line);
    }
}

int ErrorF(const char *format, ...)
{
    if (!format)
        return 0;
    va_list ap;
    va_start(ap, format);
    int r = trxTextV("ErrorF: ", format, ap);
    va_end(ap);
    return r;
}

// Does not return. The text goes to the trace and to the log, and is not freed because the process
// exits with status 1.
void FatalError(const char *format, ...)
{
    char small[1024];
    int len = 0;
    va_list ap;
    va_start(ap, format);
    char *text = formatText(small, sizeof small, "FatalError: ", format ? format : "", ap, &len);
    va_end(ap);
    {
        std::lock_guard<std::recursive_mutex> g(trxLock);
        trxLocked(TRX_TEXT, TRX_CHANNEL_TEXT, text, len);
    }
    LogWriteString(text);
    exit(1);
}

void qrnsetlog(const char *name, const char *directory)
{
    std::lock_guard<std::mutex> g(logLock);
    free(logPath);
    logPath = NULL;
    if (!name)
        return;
    if (directory) {
        // One extra byte for the slash and one for the terminator: "/tmp" and "a.log" need 11.
        size_t len = strlen(directory) + 1 + strlen(name) + 1;
        logPath = (char *)malloc(len);
        if (logPath)
            snprintf(logPath, len, "%s/%s", directory, name);
    } else {
        logPath = strdup(name);
    }
}

// Opens the file at the first write and keeps it open. Returns 0 when logging is off or no path is
// set, -1 when the open fails, otherwise the bytes written, which a write error can leave short.
int LogWriteString(const char *text)
{
    std::lock_guard<std::mutex> g(logLock);
    if (!logEnabled || !logPath || !text)
        return 0;
    if (logFd < 0) {
        logFd = open(logPath, O_APPEND | O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (logFd < 0)
            return -1;
    }
    size_t len = strlen(text), done = 0;
    while (done < len) {
        ssize_t w = write(logFd, text + done, len - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += (size_t)w;
    }
    return (int)done;
}

int QrnUtilLogWriteV(const char *format, va_list ap)
{
    if (!format)
        return 0;
    // Longer text is cut to fit the line buffer, and no newline is added.
    char line[TRX_LINE_MAX];
    if (vsnprintf(line, sizeof line, format, ap) < 0)
        return 0;
    return LogWriteString(line);
}

int QrnUtilLogWrite(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int r = QrnUtilLogWriteV(format, ap);
    va_end(ap);
    return r;
}

// The path is kept, so a later LogWriteString creates the file again.
void LogCloseAndRemove(void)
{
    std::lock_guard<std::mutex> g(logLock);
    if (logFd >= 0) {
        close(logFd);
        logFd = -1;
    }
    if (logPath)
        unlink(logPath);
}

void enableLog(int flag)
{
    std::lock_guard<std::mutex> g(logLock);
    logEnabled = flag != 0;
}

int isDebugging(void)
{
    return 0;
}

// Sorts newest first: stamps 100 for a and 200 for b give d = 100 and a result of 1, which puts a
// after b.
int compare4qsort(const void *a, const void *b)
{
    double d = difftime(((const TimeStampedRec *)b)->stamp, ((const TimeStampedRec *)a)->stamp);
    return d > 0 ? 1 : d < 0 ? -1 : 0;
}
