// Debug print: diagnostic lines on standard error under the process-wide
// debug mask. Each prefixed line starts with the seconds since the previous
// prefixed line and the program prefix; a format starting "[[" continues the
// previous line, indented by eight blanks.
#pragma once

#include <stdio.h>
#include <stddef.h>
#include <time.h>

#define DEBUG_LXPM_SEND    0x2u
#define DEBUG_LXPM_REPLY   0x4u
#define DEBUG_FILES        0x8u
#define DEBUG_NET          0x40u
#define DEBUG_BAD_OBJECT   0x8000u
#define DEBUG_KEEPALIVE    0x20000u
#define DEBUG_FONT         0x40000u
#define DEBUG_FONT_BITMAP  0x80000u
#define DEBUG_KERBEROS     0x400000u
#define DEBUG_ALWAYS       0xFFFFFFFFu  // the mask change notice

enum { DEBUG_PREFIX_MAX = 264 };

// Process-wide debug mask (0 in a normal run); read without a lock.
extern unsigned int unPrintMask;

int debugInit(void);
// Returns the previous mask; a change prints "Debug Mask: %08x\n" at
// DEBUG_ALWAYS, so nothing shows when the new mask is 0.
unsigned int debugSetMask(unsigned int mask);
unsigned int debugGetMask(void);
// Copies at most DEBUG_PREFIX_MAX characters; NULL sets an empty prefix.
void debugSetPre(const char *prefix);
// Returns the length of the formatted text (0 when not printed).
int debugPrintL(unsigned int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Hex dump, 16 bytes a continuation line; nothing for length < 1.
void debugPrintBuffer(unsigned int level, const void *bytes, int length);
// Prefix and text under mask bit 0x1.
int debugPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Clock behind the elapsed-seconds field; NULL restores time(). For tests.
typedef time_t (*DebugClock)(time_t *);
void debugSetClock(DebugClock clock);

// Allocation counters kept for library completeness.
void *CheckMalloc(size_t size);
char *CheckStrdup(const char *s);
void *CheckRealloc(void *block, size_t size);
void CheckFree(void *block);
int mallocchkInit(void);
void mallocchkEnd(void);
void fullMallchkPrint(FILE *file);
