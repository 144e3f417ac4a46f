/*
 * Prints diagnostic lines to standard error when their level shares a bit with the process-wide
 * mask, and counts live allocations. The two print functions check the mask and hand their
 * arguments to debugPrintV, which adds either the elapsed seconds and prefix or the continuation
 * indent. The hex dump sends its lines through debugPrintL as continuations, so they leave the
 * elapsed time alone. The counter does not depend on the mask and covers blocks that go through
 * the Check functions.
 */
#include "foundation/debug.h"

#include <atomic>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

unsigned int unPrintMask;

static char debugPrefix[DEBUG_PREFIX_MAX + 1];
// Both threads print; the time of the last prefixed line is their only shared write.
static std::atomic<time_t> debugLastTime{0};
static std::atomic<DebugClock> debugClock{time};
static std::atomic<long> debugLiveAllocs{0};

int debugInit(void)
{
    debugSetMask(0);
    return 1;
}

unsigned int debugSetMask(unsigned int mask)
{
    unsigned int old = unPrintMask;
    // Stored before the notice is printed, so the notice is judged by the new mask; this keeps
    // debugInit silent.
    unPrintMask = mask;
    if (old != mask)
        debugPrintL(DEBUG_ALWAYS, "Debug Mask: %08x\n", mask);
    return old;
}

unsigned int debugGetMask(void)
{
    return unPrintMask;
}

void debugSetPre(const char *prefix)
{
    if (!prefix)
        prefix = "";
    strncpy(debugPrefix, prefix, DEBUG_PREFIX_MAX);
    // strncpy writes no NUL when the prefix fills all DEBUG_PREFIX_MAX characters.
    debugPrefix[DEBUG_PREFIX_MAX] = '\0';
}

void debugSetClock(DebugClock clock)
{
    debugClock.store(clock ? clock : time);
}

static int debugPrintV(const char *format, va_list ap)
{
    if (format[0] == '[' && format[1] == '[') {
        fputs("        ", stderr);
        format += 2;
    } else {
        time_t now = debugClock.load()(NULL);
        // Reading and replacing in one atomic step keeps a line printed by the other thread from
        // slipping in between. The first line finds 0 and shows 0 seconds.
        time_t last = debugLastTime.exchange(now);
        long elapsed = last ? (long)(now - last) : 0;
        char head[DEBUG_PREFIX_MAX + 32];
        snprintf(head, sizeof head, "(%ld) %s", elapsed, debugPrefix);
        fputs(head, stderr);
    }
    // The returned count leaves out the prefix or indent.
    return vfprintf(stderr, format, ap);
}

int debugPrintL(unsigned int level, const char *format, ...)
{
    if (!(level & unPrintMask) || !format)
        return 0;
    va_list ap;
    va_start(ap, format);
    int n = debugPrintV(format, ap);
    va_end(ap);
    return n;
}

int debugPrint(const char *format, ...)
{
    if (!(unPrintMask & 0x1u) || !format)
        return 0;
    va_list ap;
    va_start(ap, format);
    int n = debugPrintV(format, ap);
    va_end(ap);
    return n;
}

void debugPrintBuffer(unsigned int level, const void *bytes, int length)
{
    if (!(level & unPrintMask) || length < 1 || !bytes)
        return;
    const unsigned char *p = (const unsigned char *)bytes;
    // 16 hex columns, the bars, and room for sixteen '%' shown as four characters each.
    char line[16 * 3 + 1 + 16 * 4 + 2 + 1];
    // A length of 20 gives two lines, the second with 4 bytes and 12 blank columns, so that the
    // opening bars line up.
    for (int at = 0; at < length; at += 16) {
        int count = length - at < 16 ? length - at : 16;
        char *o = line;
        for (int i = 0; i < 16; i++) {
            if (i < count) {
                static const char hex[] = "0123456789abcdef";
                *o++ = hex[p[at + i] >> 4];
                *o++ = hex[p[at + i] & 0xF];
                *o++ = ' ';
            } else {
                memcpy(o, "   ", 3);
                o += 3;
            }
        }
        *o++ = '|';
        for (int i = 0; i < 16; i++) {
            if (i >= count) {
                *o++ = ' ';
                continue;
            }
            unsigned char c = p[at + i];
            if (c == '%') {
                memcpy(o, "%%%%", 4);
                o += 4;
            } else {
                *o++ = (c >= 0x20 && c < 0x7F) ? (char)c : '.';
            }
        }
        *o++ = '|';
        *o++ = '\n';
        *o = '\0';
        // The line may hold '%': it is an argument, never a format.
        debugPrintL(level, "[[%s", line);
    }
}

void *CheckMalloc(size_t size)
{
    debugLiveAllocs++;
    return malloc(size);
}

char *CheckStrdup(const char *s)
{
    debugLiveAllocs++;
    return strdup(s);
}

void *CheckRealloc(void *block, size_t size)
{
    // A resized block keeps the count it got when it was first allocated.
    if (!block)
        debugLiveAllocs++;
    return realloc(block, size);
}

void CheckFree(void *block)
{
    debugLiveAllocs--;
    free(block);
}

int mallocchkInit(void)
{
    return 1;
}

// Writes to standard output, and nothing when the count is back at zero.
void mallocchkEnd(void)
{
    long n = debugLiveAllocs.load();
    if (n != 0)
        printf("%ld allocs not free'ed\n", n);
}

void fullMallchkPrint(FILE *file)
{
    if (file)
        fprintf(file, "%ld allocs currently in use\n\n", debugLiveAllocs.load());
}
