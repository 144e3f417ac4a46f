/*
 * Wraps POSIX calls for testing, creating, copying, saving and listing files. Saving is the core:
 * fileSave follows links with realTarget, has fileTempSweep clear leftovers, lets the caller's
 * writer fill a file from fileTempCreate and renames it over the target, or turns to saveInPlace
 * where a rename would not do. copyFileByName is a save whose writer is copyWriter, and the folder
 * copies and moves hand it or renameFile to eachEntry. The counter behind the temporary names is
 * the one piece of state kept between calls.
 */
#include "foundation/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/buf.h"
#include "foundation/debug.h"
#include "foundation/strutil.h"

namespace {

// Access test with the set-group-id case: access() checks the real ids only.
int canAccess(const char *path, int how, mode_t groupBit) {
    if (!path) return 0;
    if (access(path, how) == 0) return 1;
    gid_t egid = getegid();
    // With equal real and effective groups access() has already given the full answer.
    if (egid == getgid()) return 0;
    struct stat st;
    // The second chance counts only for a file of the effective group. A 0640 file of that group
    // passes canReadFile through S_IRGRP, while canWriteFile finds no S_IWGRP and gives 0.
    if (stat(path, &st) != 0 || st.st_gid != egid) return 0;
    return (st.st_mode & groupBit) ? 1 : 0;
}

// write() may take less than it is given, so the rest is offered again: of 8192 bytes with 4096
// taken, p moves on by 4096 and 4096 remain. With n at 0 nothing is written and the result is
// true.
bool writeAll(int fd, const char *p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // No progress without an error counts as a failure; otherwise the loop would never end.
        if (w == 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

std::string join(const char *dir, const char *name) { return std::string(dir) + "/" + name; }

}  // namespace

int fileExists(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

// 0 stands for an empty file as well as for a failed stat, so a caller cannot tell the two apart
// here.
long fileSize(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return 0;
    return (long)st.st_size;
}

long fileSizeDesc(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (long)st.st_size : 0;
}

time_t fileModTime(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 ? st.st_mtime : 0;
}

// The text ends in ctime's newline, and the next ctime call overwrites it.
const char *fileModTimeString(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return nullptr;
    return ctime(&st.st_mtime);
}

// Tests by opening, so a folder that exists but may not be read gives 0; path_check uses stat and
// would give 1 for it.
int dirExists(const char *path) {
    if (!path) return 0;
    DIR *d = opendir(path);
    if (!d) return 0;
    closedir(d);
    return 1;
}

int isDir(const char *path) { return dirExists(path); }

int canReadFile(const char *path) { return canAccess(path, R_OK, S_IRGRP); }
int canWriteFile(const char *path) { return canAccess(path, W_OK, S_IWGRP); }

int fileInDir(const char *name, const char *dir) {
    char *p = buildPath(2, dir, name);
    int r = canReadFile(p);
    free(p);
    return r;
}

// Filter for the directory walks: without it the recursive ones would enter "." and ".." and leave
// their tree.
int isRealFile(const char *name) {
    return name && *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

int isSameFilename(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

// "/a/b" gives "b" and "/a/" gives an empty string, but a path without a slash gives NULL. The
// caller frees the result.
char *lastPathElement(const char *path) {
    const char *s = path ? strrchr(path, '/') : nullptr;
    return s ? strdup(s + 1) : nullptr;
}

// Opens without O_TRUNC, so an existing file keeps its content; a new one is empty with mode 0600.
int touchFile(const char *path) {
    if (!path) return 0;
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        debugPrintL(DEBUG_FILES, "Could not touch file %s: %s\n", path, strerror(errno));
        return 0;
    }
    close(fd);
    return 1;
}

// O_EXCL makes the existence test and the creation one step: a name already taken, even by a
// dangling link, gives 0.
int createEmptyFile(const char *path) {
    if (!path) return 0;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        debugPrintL(DEBUG_FILES, "Could not touch file %s: %s\n", path, strerror(errno));
        return 0;
    }
    close(fd);
    return 1;
}

int createDir(const char *path) {
    if (!path) return 0;
    debugPrintL(DEBUG_FILES, "createDir: %s\n", path);
    int made = mkdir(path, 0700) == 0;
    chmod(path, 0770);
    return made;
}

int ensureDirExists(const char *path) { return dirExists(path) ? 1 : createDir(path); }

// Walks the path from the left and makes each missing level. "/a//b/" tries "/a" and then "/a/b";
// repeated and trailing slashes add no level, and an empty path gives 1 with nothing made.
int createPath(const char *path) {
    if (!path) return 0;
    debugPrintL(DEBUG_FILES, "createPath: %s\n", path);
    std::string level = path[0] == '/' ? "/" : "";
    const char *p = path;
    while (*p) {
        while (*p == '/') p++;
        if (!*p) break;
        const char *e = strchr(p, '/');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        // No separator after the root's own "/" and none before the first part of a relative path,
        // which would become absolute.
        if (!level.empty() && level.back() != '/') level += '/';
        level.append(p, n);
        // The second dirExists covers another process making the folder between the first test and
        // mkdir.
        if (!dirExists(level.c_str()) && !createDir(level.c_str()) && !dirExists(level.c_str())) return 0;
        p += n;
    }
    return 1;
}

int dir_new(const char *path, mode_t mode) {
    if (!path || !*path) return 0;
    std::string copy(path);
    auto check = [&](const std::string &level) -> bool {
        struct stat st;
        if (stat(level.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
        // Only a missing level is created; after another stat failure the walk just goes on to the
        // next level.
        if (errno != ENOENT) return true;
        // EEXIST means someone else made the level after the stat above.
        return mkdir(level.c_str(), mode) == 0 || errno == EEXIST;
    };
    // Starting at 1 leaves out a leading slash: "/a/b" checks "/a" here and the whole path after
    // the loop. A slash right after a colon ends no level either, so "c:/a" never checks "c:" by
    // itself.
    for (size_t i = 1; i < copy.size(); i++) {
        if (copy[i] != '/' || copy[i - 1] == ':') continue;
        if (!check(copy.substr(0, i))) return 0;
    }
    return check(copy) ? 1 : 0;
}

int deleteFile(const char *path) {
    if (!path) return 0;
    debugPrintL(DEBUG_FILES, "Deleting disk file: \"%s\"\n", path);
    return unlink(path) == 0;
}

// remove() takes a file as well as an empty directory.
int dir_remove(const char *path) { return path && remove(path) == 0; }

int removeDirectory(const char *path) {
    if (!path || path_check(path) != 1) return 0;
    debugPrintL(DEBUG_FILES, "Deleteing dir \"%s\"\n", path);
    DIR *d = opendir(path);
    if (d) {
        struct dirent *e;
        while ((e = readdir(d)) != nullptr) {
            if (!isRealFile(e->d_name)) continue;
            std::string p = join(path, e->d_name);
            struct stat st;
            // lstat does not follow links, so a link to a folder is unlinked itself and the folder
            // behind it is not entered.
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                removeDirectory(p.c_str());
            else
                deleteFile(p.c_str());
        }
        closedir(d);
    }
    // rmdir takes only an empty folder, so an entry that could not be deleted shows up here as 0
    // without its own result being kept.
    return rmdir(path) == 0;
}

int renameFile(const char *from, const char *to) { return from && to && rename(from, to) == 0; }

int fileLock(const char *path) {
    if (!path || !*path) return -1;
    // A write lock needs a descriptor open for writing. O_CLOEXEC keeps the descriptor, and the
    // lock with it, out of programs started later.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct flock l;
    // Zero start and length from SEEK_SET cover the whole file however far it grows, and this kind
    // of lock requires a zero l_pid.
    memset(&l, 0, sizeof l);
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    int r;
    while ((r = fcntl(fd, F_OFD_SETLKW, &l)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void fileUnlock(int fd) {
    if (fd >= 0) close(fd);  // the lock goes with the descriptor
}

// Copies from the current position of one descriptor to that of the other; neither is rewound,
// truncated or closed.
int copyFile(int from, int to) {
    char block[8192];
    for (;;) {
        ssize_t r = read(from, block, sizeof block);
        if (r < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (r == 0) return 1;
        if (!writeAll(to, block, (size_t)r)) return 0;
    }
}

namespace {

std::string realTarget(const char *path) {
    std::string p = path;
    // The hop limit ends a circle of links; the path reached by then is returned.
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        char buf[4096];
        // readlink writes no NUL, so one byte is kept back for it.
        ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
        if (n <= 0) break;
        buf[n] = 0;
        if (buf[0] == '/') {
            p = buf;
        } else {
            size_t slash = p.rfind('/');
            // A relative link counts from the folder that holds it: "/a/b/link" pointing to "../c"
            // becomes "/a/b/../c", and a plain "link" pointing to "c" becomes "c".
            p = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + buf;
        }
    }
    return p;
}

// Writes, flushes, syncs and closes; 1 when everything reached the file.
int finishWrite(FILE *f, FileWriterFn write, void *user) {
    // Each step stands left of "&& ok", so it runs even after a failure and the stream is closed
    // in any case. The flush precedes the sync because fsync sees only what has left the stream's
    // buffer.
    bool ok = write(f, user) != 0;
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    return ok ? 1 : 0;
}

// Every name of the file sees the new content. It is rendered first and the file given room
// for all of it before a byte is written, so a full disk leaves the old content whole.
int saveInPlace(const std::string &real, int mode, FileWriterFn write, void *user) {
    char *text = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&text, &size);
    if (!mem) return 0;
    bool rendered = write(mem, user) != 0;
    // text and size are final only after fclose, so nothing reads them earlier.
    rendered = fclose(mem) == 0 && rendered;
    // Opened without O_TRUNC: the old content must stay until there is room for the new.
    int fd = rendered ? open(real.c_str(), O_WRONLY | O_CLOEXEC) : -1;
    bool ok = fd >= 0;
    struct stat now;
    bool regular = ok && fstat(fd, &now) == 0 && S_ISREG(now.st_mode);
    if (ok && regular) {
        // mode is a real mode by now, since fileSave replaces a KEEP value for an existing file. A
        // refused chmod is tolerated with EPERM. posix_fallocate rejects a length of 0, hence the
        // size test.
        ok = (fchmod(fd, (mode_t)mode) == 0 || errno == EPERM) &&
             (size == 0 || posix_fallocate(fd, 0, (off_t)size) == 0);
        // The cut comes after the write: with 100 old bytes and 60 new ones, bytes 0 to 59 are
        // overwritten and then the length is set to 60.
        ok = ok && writeAll(fd, text ? text : "", size) && ftruncate(fd, (off_t)size) == 0;
        ok = fsync(fd) == 0 && ok;
    } else if (ok) {
        ok = writeAll(fd, text ? text : "", size);  // a device: the bytes as they are
    }
    if (fd >= 0) ok = close(fd) == 0 && ok;
    free(text);
    return ok ? 1 : 0;
}

}  // namespace

int fileTempCreate(int dirFd, const char *dir, char *name, mode_t mode) {
    static unsigned counter;
    if (!name || (dirFd == AT_FDCWD && !dir)) {
        errno = EINVAL;
        return -1;
    }
    std::string path;
    for (int attempt = 0; attempt < 100; attempt++) {
        // Process 1234 gets names such as ".tvmxc1234.0~" and ".tvmxc1234.1~"; tempPid must be
        // able to read this form back. The atomic step gives threads different numbers.
        snprintf(name, FILE_TEMP_NAME_SIZE, ".tvmxc%ld.%u~", (long)getpid(),
                 __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED));
        path = dirFd == AT_FDCWD ? std::string(dir) + name : std::string(name);
        int fd = openat(dirFd, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            // The lock tells a sweep on another host sharing the folder that the file is in use.
            (void)flock(fd, LOCK_EX | LOCK_NB);
            return fd;
        }
        // errno is the caller's clue: fileSave tells a folder that takes no file from a run of 100
        // taken names by it.
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// The pid of a temporary's name, or 0 when the name is not one.
static long tempPid(const char *name) {
    if (strncmp(name, ".tvmxc", 6) != 0) return 0;
    const char *p = name + 6;
    long pid = 0;
    if (!asciiIsDigit(*p)) return 0;
    for (; asciiIsDigit(*p); p++) {
        // A value above 99999999 takes no further digit, so a pid has nine digits at most and fits
        // pid_t.
        if (pid > 99999999) return 0;
        pid = pid * 10 + (*p - '0');
    }
    if (*p++ != '.' || !asciiIsDigit(*p)) return 0;
    while (asciiIsDigit(*p)) p++;
    // The "~" must be the last character: ".tvmxc1234.7~" gives 1234, ".tvmxc1234.7~x" gives 0.
    return p[0] == '~' && p[1] == 0 ? pid : 0;
}

int fileTempSweep(int dirFd, const char *dir) {
    int fd = dirFd == AT_FDCWD ? open(dir && *dir ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                               : openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    // On success the stream owns fd and closedir closes it; only the failure branch closes it
    // directly.
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return 0;
    }
    int removed = 0;
    long self = (long)getpid();
    while (struct dirent *e = readdir(d)) {
        long pid = tempPid(e->d_name);
        // Files of this process may belong to a save still running in another thread.
        if (pid <= 0 || pid == self) continue;
        if (kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;  // alive (or not ours to ask)
        struct stat st, now;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        // O_NONBLOCK keeps the open from hanging should the name have become a FIFO since the
        // fstatat.
        int f = openat(fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (f < 0) continue;
        // The opened file must be the one examined above, by device and inode. The lock is taken
        // before the unlink, so a file whose writer still holds it stays.
        if (fstat(f, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
            flock(f, LOCK_EX | LOCK_NB) == 0 && unlinkat(fd, e->d_name, 0) == 0)
            removed++;
        close(f);
    }
    closedir(d);
    return removed;
}

char *fileRealTarget(const char *path) { return path ? strdup(realTarget(path).c_str()) : nullptr; }

int fileSave(const char *path, int mode, FileWriterFn write, void *user) {
    if (!path || !*path || !write) return 0;
    std::string real = realTarget(path);
    struct stat st;
    bool exists = stat(real.c_str(), &st) == 0;
    mode_t create = mode == FILE_MODE_KEEP_UMASK ? 0666 : 0600;  // the umask applies
    if (exists) {
        // The superuser passes the access test even on a read-only file, so the write bits are
        // looked at separately.
        if (S_ISDIR(st.st_mode) || !canWriteFile(real.c_str()) || (st.st_mode & 0222) == 0) return 0;
        if (mode < 0) mode = (int)(st.st_mode & 07777);
    }
    // False only for a new file with a KEEP value, which stays with the mode it is created with.
    bool setMode = mode >= 0;
    // A rename would part this name from its other hard links, or put a regular file where a
    // device was.
    if (exists && (st.st_nlink > 1 || !S_ISREG(st.st_mode))) return saveInPlace(real, mode, write, user);
    // The temporary name is short and of its own, beside the file: a name that takes the whole
    // of the file system's limit is saved too. What a killed save left there goes first.
    size_t slash = real.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : real.substr(0, slash + 1);
    fileTempSweep(AT_FDCWD, folder.c_str());
    char name[FILE_TEMP_NAME_SIZE];
    int fd = fileTempCreate(AT_FDCWD, folder.c_str(), name, create);
    if (fd < 0 && errno != EEXIST) {
        // A folder that takes no new file: a file that can be written is rewritten in place.
        bool denied = errno == EACCES || errno == EPERM;
        return exists && denied ? saveInPlace(real, mode, write, user) : 0;
    }
    if (fd < 0) return 0;
    std::string tmp = folder + name;
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        unlink(tmp.c_str());
        return 0;
    }
    // The new file takes the old one's owner and group; where we may not give them, the
    // old file is rewritten in place, keeping both.
    if (exists && (st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(fd, st.st_uid, st.st_gid) != 0) {
        fclose(f);
        unlink(tmp.c_str());
        // The writer has not run yet on any way into saveInPlace. That matters for copyWriter,
        // which can read its source only once.
        return saveInPlace(real, mode, write, user);
    }
    bool ok = !setMode || fchmod(fd, (mode_t)mode) == 0 || errno == EPERM;
    ok = finishWrite(f, write, user) && ok;
    // Until this rename the old file is untouched; a failure before it costs only the temporary.
    if (ok && rename(tmp.c_str(), real.c_str()) != 0) ok = false;
    if (!ok) unlink(tmp.c_str());
    return ok ? 1 : 0;
}

namespace {

// Through the stream: an in-place save renders into memory first.
int copyWriter(FILE *f, void *user) {
    // user points to the source's open descriptor, which is read on from where it stands.
    char block[8192];
    for (;;) {
        ssize_t r = read(*(int *)user, block, sizeof block);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r == 0;
        if (fwrite(block, 1, (size_t)r, f) != (size_t)r) return 0;
    }
}

}  // namespace

int copyFileByName(const char *from, const char *to) {
    if (!from || !to) return 0;
    debugPrintL(DEBUG_FILES, "Copying\n\tfrom: \"%s\"\n\tto:   \"%s\"\n", from, to);
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return 0;
    struct stat st, target;
    if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode) ||
        (stat(to, &target) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino)) {
        close(in);
        return 0;
    }
    // The target ends up with the source's permission bits, even when it existed with others.
    int ok = fileSave(to, (int)(st.st_mode & 07777), copyWriter, &in);
    close(in);
    return ok;
}

int copyFileToDir(const char *name, const char *fromDir, const char *toDir) {
    if (!name || !fromDir || !toDir) return 0;
    return copyFileByName(join(fromDir, name).c_str(), join(toDir, name).c_str());
}

int moveFileToDir(const char *file, const char *dir, const char *name) {
    if (!file || !dir || !name) return 0;
    int r = copyFileByName(file, join(dir, name).c_str());
    // The original goes only after a complete copy; failing to delete it does not change the
    // result.
    if (r) deleteFile(file);
    return r;
}

int copyIfNewer(const char *from, const char *to) {
    if (!from || !to) return 0;
    if (!fileExists(to)) return copyFileByName(from, to);
    // Equal times count as up to date: target 200 and source 200 copy nothing, source 201 does.
    if (fileModTime(to) >= fileModTime(from)) return 1;
    return copyFileByName(from, to);  // replaces the target only once the copy is whole
}

namespace {

int eachEntry(const char *from, const char *to, int (*op)(const char *, const char *)) {
    DIR *d = opendir(from);
    if (!d) return 0;
    int ok = 1;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        if (!isRealFile(e->d_name)) continue;
        // One failed entry makes the result 0, but the others are still handled.
        if (!op(join(from, e->d_name).c_str(), join(to, e->d_name).c_str())) ok = 0;
    }
    closedir(d);
    return ok;
}

}  // namespace

int moveDir(const char *from, const char *to) {
    if (!from || !to) return 0;
    debugPrintL(DEBUG_FILES, "Moving files from \"%s\" to \"%s\"\n", from, to);
    // createDir gives 0 for an existing folder, so the target must be new. The source is checked
    // first, so a wrong one leaves no empty target behind.
    if (path_check(from) != 1 || !createDir(to)) return 0;
    return eachEntry(from, to, renameFile);
}

int copyDir(const char *from, const char *to) {
    if (!from || !to) return 0;
    debugPrintL(DEBUG_FILES, "Copying directory \"%s\" to \"%s\"\n", from, to);
    if (path_check(from) != 1 || !createDir(to)) return 0;
    // copyFileByName refuses folders, so a subfolder is left out and makes the result 0.
    return eachEntry(from, to, copyFileByName);
}

int copyDirRecursive(const char *from, const char *to) {
    if (!from || !to) return 0;
    debugPrintL(DEBUG_FILES, "Recusrively Copying directory \"%s\" to \"%s\"\n", from, to);
    // Unlike copyDir, an existing target is accepted and filled up.
    if (!ensureDirExists(to)) return 0;
    return eachEntry(from, to, [](const char *a, const char *b) {
        return path_check(a) == 1 ? copyDirRecursive(a, b) : copyFileByName(a, b);
    });
}

// 0 when both bits are already there, otherwise the new mode: 0640 becomes 0645 and is returned.
// -1 on failure.
int chmod_set_OTH_RX1(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    mode_t m = st.st_mode & 07777;
    if ((m & (S_IROTH | S_IXOTH)) == (S_IROTH | S_IXOTH)) return 0;
    m |= S_IROTH | S_IXOTH;
    return chmod(path, m) == 0 ? (int)m : -1;
}

int chmod_set_OTH_RX2(const char *dir, const char *name) {
    if (!dir || !name) return -1;
    return chmod_set_OTH_RX1(join(dir, name).c_str());
}

char *getCurrentDir(void) {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? strdup(buf) : nullptr;
}

char *pathcat(const char *dir, const char *name) {
    if (!dir || !name || !*name) return nullptr;
    // Room for both strings, the slash and the NUL.
    size_t n = strlen(dir) + strlen(name) + 2;
    char *p = (char *)malloc(n);
    if (p) snprintf(p, n, "%s/%s", dir, name);
    return p;
}

int path_check(const char *path) {
    struct stat st;
    if (!path) return -1;
    // stat follows links, so a link whose target is gone counts as missing.
    if (stat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (S_ISDIR(st.st_mode)) return 1;
    if (S_ISREG(st.st_mode)) return 2;
    return 3;
}

// depth 0 lists just this folder, 1 its direct subfolders too. fn gets the folder that holds the
// file, not the starting one, and its result is not used; a subfolder that cannot be opened is
// passed over.
int dir_list(const char *dir, int depth, DirListFn fn, void *user) {
    if (!fn || !dir) return 0;
    DIR *d = opendir(dir);
    if (!d) return 0;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        if (!isRealFile(e->d_name)) continue;
        char *p = pathcat(dir, e->d_name);
        if (!p) continue;
        int kind = path_check(p);
        if (kind == 1 && depth > 0)
            dir_list(p, depth - 1, fn, user);
        else if (kind == 2)
            fn(dir, e->d_name, user);
        free(p);
    }
    closedir(d);
    return 1;
}

int forEachFile(const char *dir, ForEachFileFn fn, void *arg, void *user) {
    if (!dir || !fn) return 0;
    DIR *d = opendir(dir);
    if (!d) return 0;
    struct dirent *e;
    // No test of the kind: subfolders and links reach fn too, and its result does not stop the
    // walk.
    while ((e = readdir(d)) != nullptr)
        if (isRealFile(e->d_name)) fn(dir, e->d_name, arg, user);
    closedir(d);
    return 1;
}

namespace {

// Whole file and a NUL, at most the size found when it was opened.
char *readWhole(const char *path, long *len) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    long size = fileSizeDesc(fd);
    char *buf = (char *)malloc((size_t)size + 1);
    if (!buf) {
        close(fd);
        return nullptr;
    }
    long got = 0;
    while (got < size) {
        ssize_t r = read(fd, buf + got, (size_t)(size - got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            free(buf);
            close(fd);
            return nullptr;
        }
        // The file became shorter after its size was taken; what was read is returned.
        if (r == 0) break;
        got += r;
    }
    buf[got] = 0;
    close(fd);
    *len = got;
    return buf;
}

}  // namespace

// The length is dropped, so content holding a NUL looks shorter to string functions. The caller
// frees the text.
char *ReadFileByName(const char *path) {
    if (!path) return nullptr;
    debugPrintL(DEBUG_FILES, "ReadFile\n\tFilename: %s\n", path);
    long len;
    return readWhole(path, &len);
}

// Reads byte by byte so that the descriptor stands right after the line. The newline is kept and
// counted, and 0 means the end. With size 4, "abcdef\n" comes as "abc", "def" and "\n".
int readLine(int fd, char *buf, int size) {
    if (!buf || size < 1) return -1;
    int n = 0;
    while (n < size - 1) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            buf[n] = 0;
            return -1;
        }
        if (r == 0) break;
        buf[n++] = c;
        if (c == '\n') break;
    }
    buf[n] = 0;
    return n;
}

int readLargeLine(int fd, char **line) {
    *line = nullptr;
    size_t cap = 1024, n = 0;
    char *buf = (char *)malloc(cap);
    if (!buf) return -1;
    for (;;) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        // One byte stays free for the NUL: at 1023 characters in 1024 bytes the buffer grows to
        // 2048.
        if (n + 1 >= cap) {
            char *g = (char *)realloc(buf, cap + 1024);
            if (!g) {
                free(buf);
                return -1;
            }
            buf = g;
            cap += 1024;
        }
        buf[n++] = c;
        if (c == '\n') break;
    }
    // End of input or an error before the first byte: -1, and *line stays NULL.
    if (n == 0) {
        free(buf);
        return -1;
    }
    buf[n] = 0;
    *line = buf;
    return (int)n;
}

DynaBuf *getFile(DynaBuf *buf, const char *path) {
    long len = 0;
    char *text = path ? readWhole(path, &len) : nullptr;
    // The extra byte is the NUL readWhole put after the content.
    if (text && len > 0) buf = bufAppend(buf, text, (size_t)len + 1);
    free(text);
    return buf;
}
