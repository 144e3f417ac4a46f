// Trace stream, trace sink and log file.
//
// Stream: F3 FF 0A 12, then records of type (1 byte), channel (1 byte),
// data length (32 bits, least significant byte first) and the data. A time
// record goes before any record whose millisecond count differs from the
// previous one. Each record (with its time record) is written whole under
// one lock, so records of two threads never mix inside a record.
//
// Sink: one at a time, a file (unbuffered, mode 0600) or a TCP connection
// opened through TraceSinkOps, which the engine's I/O framework installs.
//
// Log file: plain text, opened on the first write (append, mode 0600).
#pragma once

#include <stdarg.h>
#include <time.h>

// Record types. Sent and received bytes add 1 for a connection whose byte
// order is most significant byte first.
enum {
    TRX_SENT = 0,
    TRX_TEXT = 13,
    TRX_RECV = 14,
    TRX_TIME = 18,
    TRX_LXREQ = 29,
    TRX_SIGNATURE = 33,
    TRX_SINKNAME = 34,
    TRX_VERSION = 36,
};

// Channels.
enum { TRX_CHANNEL_TEXT = 0, TRX_CHANNEL_X11 = 1, TRX_CHANNEL_LEANX = 2 };

// Bits of __trace__.
#define TRACE_X           0x1u
#define TRACE_LEANX       0x2u
#define TRACE_SOCKET      0x3u
#define TRACE_CONNECTION  0x4u
#define TRACE_RESOURCE    0x8u
#define TRACE_WARNING     0x20000000u
#define TRACE_ERROR       0x40000000u
#define TRACE_DEBUG       0x80000000u
#define TRACE_ALL         0xFFFFFFFFu

enum {
    TRX_TEXT_MAX = 1 << 20,  // bound of one formatted text record
    TRX_LINE_MAX = 2048,     // bound of a dump header or a log line
};

// Process-wide trace mask, tested by callers before every record.
extern unsigned int __trace__;
// Blanks before every dumpbin line (0: none).
extern int _dumpbin_indent;

// The socket sink's transport. open connects to "host:port" and arranges for
// on_close(connection) to run once when the connection closes; it returns
// the connection or NULL. send returns n, or -1 once the connection is
// broken. close (may be NULL) closes the connection, running on_close.
struct TraceSinkOps {
    void *(*open)(const char *address, void (*on_close)(void *connection));
    int (*send)(void *connection, const void *bytes, int n);
    void (*close)(void *connection);
};
// Installs the transport (NULL: none; a socket target then fails to open).
void traceSetSinkOps(const TraceSinkOps *ops);

// Millisecond clock of the time records; NULL restores the wall clock.
typedef unsigned int (*TraceClock)(void);
void traceSetClock(TraceClock clock);

// Keywords separated by any of ",;/ \t|+"; 0 only when memory is short.
int set_trace_mask(const char *text);
// Closes any open sink; a target with a comma is "host:port,name" (socket),
// any other a file path; NULL leaves no sink.
void _debugSink(const char *target);

// Writes a time record when due, then the record; returns the bytes of the
// record written (0 without a sink).
int _trx(int type, int channel, const void *bytes, int n);
void _trx_head(int type, int channel, int n);
// 0 without a sink, for no bytes or for n < 1.
int _trx_data(const void *bytes, int n);

// One TRX_TEXT record of the formatted text (cut at TRX_TEXT_MAX) when not
// empty; returns its length.
int _debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Optional header line, then lines of 16 bytes as text records.
void dumpbin(const char *header, const void *bytes, int n, ...);

// "ErrorF: " and the text as one text record; returns the _trx result.
int ErrorF(const char *format, ...) __attribute__((format(printf, 1, 2)));
// "FatalError: " and the text to the trace and the log file; exits with 1.
[[noreturn]] void FatalError(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Log path: directory "/" name, or the name alone; NULL name clears it.
// An already open log descriptor is kept.
void qrnsetlog(const char *name, const char *directory);
// Bytes written; 0 when logging is off or no path is set; -1 when the file
// cannot be opened (tried again on the next write).
int LogWriteString(const char *text);
int QrnUtilLogWriteV(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));
int QrnUtilLogWrite(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogCloseAndRemove(void);
void enableLog(int flag);
int isDebugging(void);

// qsort comparator over records that begin with a time_t stamp: newest first.
struct TimeStampedRec {
    time_t stamp;
};
int compare4qsort(const void *a, const void *b);
