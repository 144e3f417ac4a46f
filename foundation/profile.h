// INI profile files through a small write-back cache of parsed images (at most 5, in load
// order). Reads and writes work on the image; a flush or an eviction writes the image out
// whole, in the library's own layout. Sections and keys match without regard to case, paths
// exactly. Every call must come from one thread at a time.
#pragma once

#include <stdio.h>
#include <time.h>

struct ProfileFile;

int XGetPrivateProfileString(const char *section, const char *key, const char *def, char *buf, int size,
                             const char *path);
int XGetPrivateProfileStringBuf(const char *section, const char *key, char *buf, int size, const char *path);
int XGetPrivateProfileInt(const char *section, const char *key, int def, const char *path);
int XGetPrivateProfileIntBuf(const char *section, const char *key, int *value, const char *path);
int XWritePrivateProfileString(const char *section, const char *key, const char *value, const char *path);
int AddSectionUniqueToFront(const char *path, const char *section);
// Takes the image out of the cache, saving it when changed. 1 on success (also when the path
// is not cached); 0 when the save failed, and the image then stays cached and changed.
int XFlushProfile(const char *path);
// Opens for reading (mode 1) or writing (any other mode) with up to 10 attempts.
int MUSTOPENFILE(FILE **fp, const char *path, int mode);

int profileKeyIsValueString(const char *section, const char *key, const char *text, const char *path);
int XGetAllKeys(const char *section, char ***keys, char ***values, int *count, const char *path);
int XCopyPrivateProfile(const char *from, const char *to);
int XOveridePrivateProfile(const char *from, const char *to, const char *section);
// Saves a changed cached image and clears its mark; it stays cached. 1, or 0 when the save failed.
int XCommitProfile(const char *path);
// Saves every changed image and empties the cache; an image whose save fails stays cached.
// 1 when every save succeeded.
int XFlushAllProfiles(void);
void XRevertProfile(ProfileFile *image);
int XSetEnableIniStatSysCall(int on);
int XSetPrivateProfileReplaceMode(int mode);
int filenameCompare(const char *a, const char *b);
char *strupr(char *text);
int AddSection(ProfileFile *image, const char *name);

// Clock of the load-second rule; NULL restores time(). For tests.
void XProfileSetClock(time_t (*clock)(void));
