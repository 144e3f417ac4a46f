// Files, directories and paths over plain POSIX calls. Paths built here are new strings
// that the caller frees.
#pragma once

#include <stdio.h>
#include <sys/types.h>
#include <time.h>

struct DynaBuf;

int fileExists(const char *path);
long fileSize(const char *path);
long fileSizeDesc(int fd);
time_t fileModTime(const char *path);
const char *fileModTimeString(const char *path);  // ctime's static buffer, or NULL
int dirExists(const char *path);
int isDir(const char *path);
int canReadFile(const char *path);
int canWriteFile(const char *path);
int fileInDir(const char *name, const char *dir);
int isRealFile(const char *name);
int isSameFilename(const char *a, const char *b);
char *lastPathElement(const char *path);

int touchFile(const char *path);
int createEmptyFile(const char *path);
// mkdir 0700, then chmod 0770 whatever the umask; 1 when mkdir succeeded. Not for private
// directories.
int createDir(const char *path);
int ensureDirExists(const char *path);
int createPath(const char *path);
// Creates the directory and every missing parent with the mode.
int dir_new(const char *path, mode_t mode);
int deleteFile(const char *path);
int dir_remove(const char *path);
int removeDirectory(const char *path);
int renameFile(const char *from, const char *to);
// Holds an exclusive record lock on the lock file a path names (made 0600 when missing),
// waiting for another process's; the descriptor, or -1. fileUnlock ends it. The lock belongs
// to the descriptor, so two threads or processes each wait for the other.
int fileLock(const char *path);
void fileUnlock(int fd);

// Puts new content into the file a path names, the way every save must: a symbolic link is
// followed to its real target, a file with other hard links is rewritten in place, any other
// file gets a temporary file beside it that is renamed over it once whole and synced, so a
// failed save leaves the old file as it was; the new file takes the old one's owner and group, or,
// where they cannot be given, the old file is rewritten in place (its room taken before a byte is
// written). An existing file that cannot be written (or has no
// write permission at all) is refused and kept, and so is a folder. mode is the file's mode
// afterwards, or one of the FILE_MODE_KEEP forms. The writer puts the content on the stream and
// returns 1 or 0; the result is 1 only when all of it reached the file.
enum {
    FILE_MODE_KEEP = -1,        // an existing file keeps its mode; a new one gets 0600
    FILE_MODE_KEEP_UMASK = -2,  // an existing file keeps its mode; a new one 0666 less the umask
};
typedef int (*FileWriterFn)(FILE *f, void *user);
int fileSave(const char *path, int mode, FileWriterFn write, void *user);
// Temporary files of a save or a download: ".tvmxc<pid>.<n>~" in the folder of the file they
// become. fileTempCreate makes one (O_EXCL, no link followed) in the folder dirFd, or, when
// dirFd is AT_FDCWD, in dir (a path ending in '/', or "" for the current folder); its name goes
// to name (FILE_TEMP_NAME_SIZE bytes). The descriptor, locked while it is open, or -1 and errno.
// fileTempSweep removes the ones in the folder that a process left which is gone (its pid not
// alive, its lock free; only files of this user); the number removed.
enum { FILE_TEMP_NAME_SIZE = 48 };
int fileTempCreate(int dirFd, const char *dir, char *name, mode_t mode);
int fileTempSweep(int dirFd, const char *dir);
// The file a path names at the end of its symbolic links (the path itself when it is none or
// missing); a new string.
char *fileRealTarget(const char *path);

// Copies the whole source; 1, or 0 on any read or write failure (a partial target stays).
int copyFile(int from, int to);
// Copies through fileSave: a target that is the source itself (same device and inode) is
// refused, and a failed copy leaves the target as it was.
int copyFileByName(const char *from, const char *to);
int copyFileToDir(const char *name, const char *fromDir, const char *toDir);
int moveFileToDir(const char *file, const char *dir, const char *name);
int copyIfNewer(const char *from, const char *to);
int moveDir(const char *from, const char *to);
int copyDir(const char *from, const char *to);
int copyDirRecursive(const char *from, const char *to);
int chmod_set_OTH_RX1(const char *path);
int chmod_set_OTH_RX2(const char *dir, const char *name);

char *getCurrentDir(void);
char *pathcat(const char *dir, const char *name);
// 0 missing, -1 other stat failure, 1 directory, 2 regular file, 3 anything else.
int path_check(const char *path);

typedef int (*DirListFn)(const char *dir, const char *name, void *user);
// Regular files of the directory, descending depth levels into subdirectories.
int dir_list(const char *dir, int depth, DirListFn fn, void *user);
typedef int (*ForEachFileFn)(const char *dir, const char *name, void *arg, void *user);
int forEachFile(const char *dir, ForEachFileFn fn, void *arg, void *user);

char *ReadFileByName(const char *path);
int readLine(int fd, char *buf, int size);
int readLargeLine(int fd, char **line);
// Appends the whole file and a NUL (counted in the length); unchanged when unreadable or empty.
DynaBuf *getFile(DynaBuf *buf, const char *path);
