// Files, directories and paths on a real file system (tmpfs for the full-disk case).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/buf.h"
#include "foundation/debug.h"
#include "foundation/files.h"
#include "harness/capture.h"
#include "harness/child.h"
#include "harness/tmphome.h"

namespace {

using harness::read_file;
using harness::write_file;

// Follows links and includes the set-id and sticky bits. A path that cannot be examined gives 0,
// the same as a file with no permissions at all.
mode_t modeOf(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Takes over a string from malloc and frees it. Null becomes "<null>", so it can be told from an
// empty string.
std::string take(char *p) {
    std::string s = p ? p : "<null>";
    free(p);
    return s;
}

// Runs fn in a child (own mount namespace, or as user nobody); "" means success.
std::string inChild(bool ownMounts, bool asNobody, const std::function<std::string()> &fn) {
    // A failed gtest check in the child would not reach the parent's results. fn therefore returns
    // its complaints as text, and the caller compares that with "".
    harness::ChildOptions opt;
    opt.own_mounts = ownMounts;
    opt.as_nobody = asNobody;
    return harness::run_in_child(opt, fn);
}

}  // namespace

TEST(Paths, BuildAndSplit) {
    // The join always puts in one slash and does not look for one already there, so "/a/" gives
    // "/a//b". An empty or null name gives null, while an empty directory is accepted and gives
    // "/b".
    struct {
        const char *dir, *name, *want;
    } const cat[] = {{"/a", "b", "/a/b"}, {"/a/", "b", "/a//b"}, {"", "b", "/b"},
                     {"/a", "", nullptr}, {"/a", nullptr, nullptr}, {nullptr, "b", nullptr}};
    for (const auto &c : cat) EXPECT_EQ(take(pathcat(c.dir, c.name)), c.want ? c.want : "<null>");
    // The element is what follows the last slash: empty after a trailing slash, but null when the
    // path has no slash at all.
    struct {
        const char *path, *want;
    } const last[] = {{"/a/b.txt", "b.txt"}, {"/a/", ""}, {"b.txt", nullptr}, {"/x", "x"}, {nullptr, nullptr}};
    for (const auto &c : last) EXPECT_EQ(take(lastPathElement(c.path)), c.want ? c.want : "<null>");
    // Only the two directory entries "." and "..", the empty name and null are refused. Other
    // names that begin with a dot, even "...", count as real.
    struct {
        const char *name;
        int want;
    } const real[] = {{nullptr, 0}, {"", 0}, {".", 0}, {"..", 0}, {"...", 1}, {".hidden", 1}, {"f", 1}};
    for (const auto &c : real) EXPECT_EQ(isRealFile(c.name), c.want);
    EXPECT_EQ(isSameFilename("a", "a"), 1);
    EXPECT_EQ(isSameFilename("a", "A"), 0);
    EXPECT_EQ(take(getCurrentDir()), take(get_current_dir_name()));
}

TEST(Paths, Check) {
    harness::TempDir d;
    ASSERT_TRUE(write_file(d.file("f"), "x"));
    ASSERT_EQ(mkdir(d.file("sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(d.file("sub").c_str(), d.file("link").c_str()), 0);
    ASSERT_EQ(symlink(d.file("gone").c_str(), d.file("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0600), 0);
    // path_check gives 0 for nothing there, 1 for a folder, 2 for a regular file, 3 for something
    // else and -1 when the lookup fails in another way, as below a plain file. Links are followed,
    // so a dangling one counts as missing. fileExists accepts the three positive results, and
    // dirExists and isDir just the 1.
    struct {
        std::string path;
        int check, exists, dir;
    } const cases[] = {
        {d.file("f"), 2, 1, 0},        {d.file("sub"), 1, 1, 1},      {d.file("link"), 1, 1, 1},
        {d.file("fifo"), 3, 1, 0},     {d.file("missing"), 0, 0, 0},  {d.file("dangling"), 0, 0, 0},
        {d.file("f/under"), -1, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(path_check(c.path.c_str()), c.check) << c.path;
        EXPECT_EQ(fileExists(c.path.c_str()), c.exists) << c.path;
        EXPECT_EQ(dirExists(c.path.c_str()), c.dir) << c.path;
        EXPECT_EQ(isDir(c.path.c_str()), c.dir) << c.path;
    }
    EXPECT_EQ(fileExists(nullptr), 0);
    EXPECT_EQ(fileSize(d.file("f").c_str()), 1);
    // A missing file has size 0, so the size cannot tell it from an empty one.
    EXPECT_EQ(fileSize(d.file("missing").c_str()), 0);
    EXPECT_EQ(fileSize(nullptr), 0);
    EXPECT_GT(fileModTime(d.file("f").c_str()), 0);
    EXPECT_NE(fileModTimeString(d.file("f").c_str()), nullptr);
}

TEST(Files, AccessTests) {
    harness::TempDir d;
    // The child running as nobody needs search permission on the folder to reach the files. It
    // gets no write permission, so touchFile cannot create anything there.
    ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
    ASSERT_TRUE(write_file(d.file("private"), "p"));
    ASSERT_TRUE(write_file(d.file("public"), "p"));
    ASSERT_EQ(chmod(d.file("private").c_str(), 0600), 0);
    ASSERT_EQ(chmod(d.file("public").c_str(), 0644), 0);
    EXPECT_EQ(canReadFile(d.file("missing").c_str()), 0);
    EXPECT_EQ(canReadFile(nullptr), 0);
    EXPECT_EQ(canReadFile(d.file("private").c_str()), 1);
    EXPECT_EQ(fileInDir("public", d.path().c_str()), 1);
    EXPECT_EQ(fileInDir("missing", d.path().c_str()), 0);
    // Root passes every access test, so the denials run as nobody.
    std::string r = inChild(false, true, [&] {
        std::string e;
        if (canReadFile(d.file("private").c_str())) e += "read private; ";
        if (canWriteFile(d.file("private").c_str())) e += "write private; ";
        if (!canReadFile(d.file("public").c_str())) e += "no read public; ";
        if (canWriteFile(d.file("public").c_str())) e += "write public; ";
        if (touchFile(d.file("new").c_str())) e += "touched in a foreign directory; ";
        return e;
    });
    EXPECT_EQ(r, "");
}

TEST(Files, CreateDirectories) {
    harness::TempDir d;
    // Under this umask a plain mkdir with 0770 would give 0750, so the 0770 expected below shows
    // that createDir sets the mode in a separate step.
    mode_t old = umask(022);
    std::string a = d.file("a");
    EXPECT_EQ(createDir(a.c_str()), 1);
    EXPECT_EQ(modeOf(a), 0770u);
    ASSERT_EQ(chmod(a.c_str(), 0755), 0);
    EXPECT_EQ(createDir(a.c_str()), 0);  // exists: mkdir fails, the mode is set all the same
    EXPECT_EQ(modeOf(a), 0770u);
    EXPECT_EQ(ensureDirExists(a.c_str()), 1);
    EXPECT_EQ(ensureDirExists(d.file("e").c_str()), 1);
    EXPECT_EQ(ensureDirExists(d.file("x/y").c_str()), 0);  // one level only

    ASSERT_TRUE(write_file(d.file("a/file"), "f"));
    // Every folder created on the way gets the requested mode, not just the last one, and a
    // trailing slash is harmless. A plain file in the middle of the path makes the call fail.
    struct {
        std::string path;
        mode_t mode;
        int want;
        std::vector<std::string> made, notMade;
    } const cases[] = {
        {d.file("a/b/c"), 0700, 1, {d.file("a/b"), d.file("a/b/c")}, {}},
        {d.file("a/file/c"), 0700, 0, {}, {d.file("a/file/c")}},
        {d.file("a/t/"), 0750, 1, {d.file("a/t")}, {}},
        {d.file("a/u:/v"), 0700, 0, {}, {d.file("a/u:")}},  // "u:" is never created alone
        {d.file("new1/new2"), 0711, 1, {d.file("new1"), d.file("new1/new2")}, {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dir_new(c.path.c_str(), c.mode), c.want) << c.path;
        for (const auto &m : c.made) {
            EXPECT_EQ(path_check(m.c_str()), 1) << m;
            EXPECT_EQ(modeOf(m), c.mode) << m;
        }
        for (const auto &m : c.notMade) EXPECT_EQ(fileExists(m.c_str()), 0) << m;
    }
    // Once the "u:" folder exists, the same call that failed above can create "v" inside it.
    ASSERT_EQ(mkdir(d.file("a/u:").c_str(), 0700), 0);
    EXPECT_EQ(dir_new(d.file("a/u:/v").c_str(), 0700), 1);
    EXPECT_EQ(dir_new(nullptr, 0700), 0);

    // The doubled slash does not produce a level of its own.
    EXPECT_EQ(createPath(d.file("p//q/r").c_str()), 1);
    EXPECT_EQ(path_check(d.file("p/q/r").c_str()), 1);
    EXPECT_EQ(createPath(d.file("a/file/z").c_str()), 0);
    // The umask belongs to the whole process, so later tests need the old one back.
    umask(old);
}

TEST(Files, ListDirectories) {
    harness::TempDir d;
    ASSERT_EQ(mkdir(d.file("s").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(d.file("s/t").c_str(), 0700), 0);
    for (const char *f : {"top", ".dot", "s/mid", "s/t/deep"}) ASSERT_TRUE(write_file(d.file(f), "x"));
    ASSERT_EQ(symlink(d.file("top").c_str(), d.file("ln").c_str()), 0);
    ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0600), 0);
    using Seen = std::vector<std::pair<std::string, std::string>>;
    // Collects directory and name pairs, sorted because a folder is read in no fixed order.
    // Returning 0 from the callback lets the walk go on.
    auto list = [&](int depth) {
        Seen seen;
        EXPECT_EQ(dir_list(d.path().c_str(), depth,
                           [](const char *dir, const char *name, void *u) {
                               ((Seen *)u)->emplace_back(dir, name);
                               return 0;
                           },
                           &seen),
                  1);
        std::sort(seen.begin(), seen.end());
        return seen;
    };
    const std::string root = d.path();
    // Depth 0 covers the folder itself, and each further level needs one more. Folders and the
    // fifo are not reported, but a link to a file is.
    EXPECT_EQ(list(0), (Seen{{root, ".dot"}, {root, "ln"}, {root, "top"}}));
    EXPECT_EQ(list(1), (Seen{{root, ".dot"}, {root, "ln"}, {root, "top"}, {root + "/s", "mid"}}));
    EXPECT_EQ(list(5).size(), 5u);
    EXPECT_EQ(dir_list(d.file("none").c_str(), 0, [](const char *, const char *, void *) { return 0; }, nullptr), 0);
    EXPECT_EQ(dir_list(root.c_str(), 0, nullptr, nullptr), 0);
    int count = 0;
    // This callback returns a nonzero number and the walk runs to the end, whereas the dir_list
    // callbacks above return 0 to continue.
    EXPECT_EQ(forEachFile(root.c_str(), [](const char *, const char *, void *, void *u) { return ++*(int *)u; }, nullptr,
                          &count),
              1);
    // The entries are .dot, fifo, ln, s and top: folders and fifos are included here, but nothing
    // below s.
    EXPECT_EQ(count, 5);  // every entry but . and ..
}

TEST(Files, CopyTouchDelete) {
    harness::TempDir d;
    std::string src = d.file("src"), dst = d.file("dst");
    std::string big(100000, '\0');
    // The pattern passes through all 256 byte values, NUL included, so a copy that treated the
    // data as text would show.
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7);
    ASSERT_TRUE(write_file(src, big));
    ASSERT_EQ(chmod(src.c_str(), 0751), 0);
    // The old target is twice as long as the source and has another mode. Leftover bytes at the
    // end or a mode that was not copied would be noticed.
    ASSERT_TRUE(write_file(dst, std::string(200000, 'o')));
    ASSERT_EQ(chmod(dst.c_str(), 0600), 0);
    EXPECT_EQ(copyFileByName(src.c_str(), dst.c_str()), 1);
    EXPECT_EQ(read_file(dst), big);  // truncated and rewritten
    EXPECT_EQ(modeOf(dst), 0751u);
    EXPECT_EQ(copyFileByName(d.file("missing").c_str(), dst.c_str()), 0);
    EXPECT_EQ(copyFileByName(nullptr, dst.c_str()), 0);
    EXPECT_EQ(copyFileByName(src.c_str(), d.file("no/dir").c_str()), 0);
    ASSERT_EQ(mkdir(d.file("to").c_str(), 0700), 0);
    EXPECT_EQ(copyFileToDir("src", d.path().c_str(), d.file("to").c_str()), 1);
    EXPECT_EQ(read_file(d.file("to/src")), big);

    // touchFile leaves an existing file's content and time alone.
    struct timespec t[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dst.c_str(), t, 0), 0);
    EXPECT_EQ(touchFile(dst.c_str()), 1);
    EXPECT_EQ(read_file(dst), big);
    EXPECT_EQ(fileModTime(dst.c_str()), 1000000);
    // With nothing masked out, the 0600 below has to come from touchFile itself.
    mode_t old = umask(0);
    EXPECT_EQ(touchFile(d.file("fresh").c_str()), 1);
    umask(old);
    EXPECT_EQ(modeOf(d.file("fresh")), 0600u);
    // Unlike touchFile, this call refuses a file that already exists.
    EXPECT_EQ(createEmptyFile(d.file("fresh").c_str()), 0);
    EXPECT_EQ(createEmptyFile(d.file("fresh2").c_str()), 1);

    unsigned oldMask = debugSetMask(DEBUG_FILES);
    harness::CaptureFd cap;
    EXPECT_EQ(deleteFile(d.file("fresh").c_str()), 1);
    EXPECT_EQ(deleteFile(d.file("fresh").c_str()), 0);
    std::string said = cap.finish();
    debugSetMask(oldMask);
    EXPECT_NE(said.find("Deleting disk file: \"" + d.file("fresh") + "\"\n"), std::string::npos);

    EXPECT_EQ(renameFile(d.file("fresh2").c_str(), d.file("renamed").c_str()), 1);
    // The first rename took the source away, so repeating it fails.
    EXPECT_EQ(renameFile(d.file("fresh2").c_str(), d.file("renamed").c_str()), 0);
    EXPECT_EQ(renameFile(nullptr, d.file("renamed").c_str()), 0);
    EXPECT_EQ(moveFileToDir(d.file("renamed").c_str(), d.file("to").c_str(), "moved"), 1);
    EXPECT_EQ(fileExists(d.file("renamed").c_str()), 0);
    EXPECT_EQ(fileExists(d.file("to/moved").c_str()), 1);

    // The target folder itself is created but not its parents, and "tree" does not exist.
    EXPECT_EQ(copyDirRecursive(d.file("to").c_str(), d.file("tree/copy").c_str()), 0);  // parent missing
    ASSERT_EQ(mkdir(d.file("to/sub").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(d.file("to/sub/leaf"), "leaf"));
    EXPECT_EQ(copyDirRecursive(d.file("to").c_str(), d.file("copy").c_str()), 1);
    EXPECT_EQ(read_file(d.file("copy/sub/leaf")), "leaf");
    EXPECT_EQ(removeDirectory(d.file("copy").c_str()), 1);
    EXPECT_EQ(path_check(d.file("copy").c_str()), 0);
    // A plain file is not a directory. The call fails and leaves src in place for the mode checks
    // below.
    EXPECT_EQ(removeDirectory(src.c_str()), 0);

    ASSERT_EQ(chmod(src.c_str(), 0700), 0);
    // The result is the new mode, 0700 | 0005, when bits were added. It is 0 when they were
    // already set and -1 when the file cannot be examined.
    EXPECT_EQ(chmod_set_OTH_RX1(src.c_str()), 0705);
    EXPECT_EQ(chmod_set_OTH_RX1(src.c_str()), 0);
    EXPECT_EQ(chmod_set_OTH_RX1(d.file("missing").c_str()), -1);
}

// A copy or move never destroys the file it was meant to write: not onto the source itself,
// not through a failed read, not over a read-only file; through a link it writes the real file.
TEST(Files, CopyKeepsTheTargetItWasNotMeantToDestroy) {
    harness::TempDir d;
    const std::string a = d.file("a"), real = d.file("real"), lnk = d.file("link");
    ASSERT_EQ(mkdir(d.file("sub").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(a, "aaaa"));
    ASSERT_TRUE(write_file(real, "real"));
    ASSERT_EQ(symlink("real", lnk.c_str()), 0);
    ASSERT_EQ(link(real.c_str(), d.file("hard").c_str()), 0);
    ASSERT_TRUE(write_file(d.file("ro"), "ro"));
    // If the test runs as root, the kernel would let it write a 0444 file all the same, so the
    // refusal expected below cannot rest on a failing open.
    ASSERT_EQ(chmod(d.file("ro").c_str(), 0444), 0);
    // Two other spellings of the path to a. Comparing the path strings would take them for
    // different files.
    std::string dotA = d.path() + "/./a", subA = d.path() + "/sub/../a";
    const std::string hard = d.file("hard"), sub = d.file("sub"), ro = d.file("ro");
    struct {
        const std::string &from, &to;
        int result;
        const char *target, *want;  // the file checked afterwards and its content
    } const cases[] = {
        {a, a, 0, "a", "aaaa"},
        {a, dotA, 0, "a", "aaaa"},
        {subA, a, 0, "a", "aaaa"},
        {real, lnk, 0, "real", "real"},   // the same file through a link
        {hard, real, 0, "real", "real"},  // and through a hard link
        {sub, real, 0, "real", "real"},   // a folder cannot be read
        {a, ro, 0, "ro", "ro"},
        {a, lnk, 1, "real", "aaaa"},
    };
    // The rows run in order on the same files. The one that writes through the link has to stay
    // last, because it changes "real" from the content the earlier rows expect.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        EXPECT_EQ(copyFileByName(c.from.c_str(), c.to.c_str()), c.result);
        EXPECT_EQ(read_file(d.file(c.target)), c.want);
    }
    // lstat looks at the link itself, which must still be a link and not a regular file put in its
    // place.
    struct stat ls;
    ASSERT_EQ(lstat(lnk.c_str(), &ls), 0);
    EXPECT_TRUE(S_ISLNK(ls.st_mode));
    EXPECT_EQ(read_file(d.file("hard")), "aaaa");  // the real file was updated, not replaced
    EXPECT_EQ(modeOf(d.file("ro")), 0444u);

    // A move onto itself keeps the file.
    EXPECT_EQ(moveFileToDir(a.c_str(), d.path().c_str(), "a"), 0);
    EXPECT_EQ(moveFileToDir(a.c_str(), d.file("sub/..").c_str(), "a"), 0);
    EXPECT_EQ(read_file(a), "aaaa");
    // Nothing left behind but the files the test made.
    std::vector<std::string> names;
    // forEachFile reports every kind of entry, so a forgotten temporary would show up in the
    // names.
    forEachFile(
        d.path().c_str(),
        [](const char *, const char *name, void *, void *user) {
            ((std::vector<std::string> *)user)->push_back(name);
            return 1;
        },
        nullptr, &names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "hard", "link", "real", "ro", "sub"}));
}

// As a user who may write a file but not its folder: the file is rewritten in place; a file
// the user may not write is refused and kept even in a folder open to all.
TEST(Files, SaveWhereOnlyTheFileMayBeWritten) {
    harness::TempDir d;
    // The user nobody can pass through this folder but not create files in it.
    ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
    const std::string src = d.file("src"), locked = d.file("locked"), open = d.file("open");
    ASSERT_TRUE(write_file(src, "new"));
    ASSERT_EQ(chmod(src.c_str(), 0644), 0);
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // mkdir applies the umask to 0777, so the mode is set once more to open the folder to all.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_TRUE(write_file(locked + "/f", "old"));
    ASSERT_EQ(chmod((locked + "/f").c_str(), 0666), 0);
    ASSERT_TRUE(write_file(open + "/theirs", "theirs"));
    ASSERT_EQ(chmod((open + "/theirs").c_str(), 0644), 0);
    std::string r = inChild(false, true, [&]() -> std::string {
        std::string e;
        // No temporary can be created in this folder, so writing into the existing file is the
        // only way to save. A new name there has to fail.
        if (copyFileByName(src.c_str(), (locked + "/f").c_str()) != 1) e += "writable file in a locked folder refused; ";
        if (copyFileByName(src.c_str(), (locked + "/new").c_str()) != 0) e += "new file in a locked folder; ";
        // The folder's permissions would let anyone rename a new file over this one, so the file's
        // own mode has to be looked at.
        if (copyFileByName(src.c_str(), (open + "/theirs").c_str()) != 0) e += "another user's file replaced; ";
        return e;
    });
    EXPECT_EQ(r, "");
    EXPECT_EQ(read_file(locked + "/f"), "new");
    EXPECT_EQ(read_file(open + "/theirs"), "theirs");
}

// The names in a folder.
std::set<std::string> namesIn(const std::string &dir) {
    std::set<std::string> out;
    // A folder that cannot be opened gives an empty set.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// The pid of a process that has ended (and been reaped).
long deadPid() {
    pid_t p = fork();
    // _exit leaves the child without running the parent's exit handlers or flushing its copied
    // stdio buffers.
    if (p == 0) _exit(0);
    int st;
    // Until it is reaped, an ended child still occupies its pid and a signal test would find it.
    waitpid(p, &st, 0);
    return (long)p;
}

// A save killed midway leaves its temporary beside the file; the next save into the folder
// removes it. Only temporaries of processes that are gone go: not a live one's, not one whose
// lock is held (a writer on another host sharing the folder), not another user's, not a link,
// not other names.
TEST(Files, KilledSavesLeaveNoTemporary) {
    harness::TempDir d;
    const std::string settings = d.file("settings.ini");
    pid_t child = fork();
    if (child == 0) {
        // The callback kills its own process in the middle of the save. SIGKILL cannot be caught,
        // so no cleanup runs, and the fflush puts "half" into the file first.
        fileSave(settings.c_str(), FILE_MODE_KEEP, [](FILE *f, void *) -> int {
            fputs("half", f);
            fflush(f);
            raise(SIGKILL);
            return 1;
        }, nullptr);
        // Reached only if the save returns. The child then ends normally and the WIFSIGNALED check
        // fails.
        _exit(0);
    }
    int st;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFSIGNALED(st));
    std::set<std::string> names = namesIn(d.path());
    // One name means that just the temporary exists: settings.ini has not appeared with half its
    // content.
    ASSERT_EQ(names.size(), 1u);
    const std::string left = *names.begin();
    // The temporary's name carries the pid of its writer, which lets a later save find out whether
    // that process still runs.
    EXPECT_EQ(left.rfind(".tvmxc" + std::to_string(child) + ".", 0), 0u) << left;
    EXPECT_EQ(read_file(d.file(left)), "half");

    long dead = deadPid();
    std::string t = ".tvmxc" + std::to_string(dead);
    // Only the first row is to be removed: a dead pid, a number and one "~". The next five are
    // kept for their state: lock, owner, link, or a pid in use. The last five have names that
    // break the pattern: no "~", a letter for the number, two "~", no leading dot, no pid.
    struct Row {
        std::string name;
        int kind;  // 0 file, 1 file whose lock is held, 2 another user's file, 3 link
        bool kept;
    } rows[] = {
        {t + ".0~", 0, false},
        {t + ".1~", 1, true},
        {t + ".2~", 2, true},
        {t + ".3~", 3, true},
        {".tvmxc" + std::to_string(getpid()) + ".0~", 0, true},
        {".tvmxc1.0~", 0, true},  // init
        {t + ".4", 0, true},
        {t + ".x~", 0, true},
        {t + ".5~~", 0, true},
        {t.substr(1) + ".6~", 0, true},
        {".tvmxc.7~", 0, true},
    };
    harness::TempDir outside;
    int lockFd = -1;
    // Gathers the names that must survive. The killed child's temporary is left out on purpose, so
    // the next save has to remove it as well.
    std::set<std::string> kept = {"settings.ini"};
    for (const Row &r : rows) {
        if (r.kind == 2 && geteuid() != 0) continue;  // only root gives a file away
        std::string path = d.file(r.name);
        if (r.kind == 3) {
            // The target lies in another folder, so a sweep that followed the link would be seen
            // to damage it.
            ASSERT_TRUE(write_file(outside.file("target"), "target"));
            ASSERT_EQ(symlink(outside.file("target").c_str(), path.c_str()), 0);
        } else {
            ASSERT_TRUE(write_file(path, "x"));
        }
        if (r.kind == 1) {
            // The descriptor stays open past the save, since closing it would release the lock.
            lockFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(flock(lockFd, LOCK_EX), 0);
        }
        if (r.kind == 2) {
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }
        if (r.kept) kept.insert(r.name);
    }
    // This successful save also does the sweeping. The callback reports success with 1, which is
    // what the comparison yields when fputs works.
    ASSERT_EQ(fileSave(settings.c_str(), FILE_MODE_KEEP, [](FILE *f, void *) -> int { return fputs("whole", f) >= 0; },
                       nullptr), 1);
    EXPECT_EQ(read_file(settings), "whole");
    EXPECT_EQ(namesIn(d.path()), kept);
    EXPECT_EQ(read_file(outside.file("target")), "target");
    // a sweep on its own: the held lock, once let go, no longer keeps its file
    close(lockFd);
    // With the lock gone, this is the one remaining row that qualifies, in line with the returned
    // 1.
    EXPECT_EQ(fileTempSweep(AT_FDCWD, (d.path() + "/").c_str()), 1);
    EXPECT_EQ(namesIn(d.path()).count(t + ".1~"), 0u);
}

TEST(Files, CopyIntoAFullDiskFails) {
    harness::TempDir d;
    std::string mnt = d.file("full"), src = d.file("src");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    // 200000 bytes cannot fit on the 64 KiB file system mounted below, so the copy runs out of
    // space partway.
    ASSERT_TRUE(write_file(src, std::string(200000, 's')));
    // The mount is made in the child's own namespace, so it does not show up for the parent or the
    // rest of the system. A failing mount is returned as text and fails the test.
    std::string r = inChild(true, false, [&]() -> std::string {
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) return "mount";
        std::string e;
        if (copyFileByName(src.c_str(), (mnt + "/dst").c_str()) != 0) e += "short copy reported as success; ";
        if (copyFileToDir("src", d.path().c_str(), mnt.c_str()) != 0) e += "copyFileToDir; ";
        // The source may be deleted only after a complete copy, so it must still be there when the
        // move fails.
        if (moveFileToDir(src.c_str(), mnt.c_str(), "m") != 0 || !fileExists(src.c_str())) e += "move lost the source; ";
        umount(mnt.c_str());
        return e;
    });
    EXPECT_EQ(r, "");
}

TEST(Files, ReadWholeFilesAndLines) {
    harness::TempDir d;
    std::string p = d.file("f");
    // The explicit length 10 keeps the NUL inside the literal; without it the string would end
    // after "two".
    ASSERT_TRUE(write_file(p, std::string("one\ntwo\0x\n", 10) + std::string(3000, 'L') + "\nend"));
    char *all = ReadFileByName(p.c_str());
    ASSERT_NE(all, nullptr);
    // The call returns a bare string without a length, so the comparison sees the content up to
    // the embedded NUL.
    EXPECT_STREQ(all, "one\ntwo");
    free(all);
    EXPECT_EQ(ReadFileByName(d.file("missing").c_str()), nullptr);

    DynaBuf *b = getFile(nullptr, p.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->length, 10 + 3000 + 4 + 1);  // the NUL is counted
    EXPECT_EQ(b->data[b->length - 1], 0);
    // A failed read hands back the buffer it was given with its content intact. same and b are one
    // block and are freed once.
    DynaBuf *same = getFile(b, d.file("missing").c_str());
    EXPECT_EQ(same, b);
    EXPECT_EQ(same->length, 10 + 3000 + 4 + 1);
    free(same);
    ASSERT_TRUE(write_file(d.file("empty"), ""));
    // An empty file gives null without a buffer, just as a missing one would.
    EXPECT_EQ(getFile(nullptr, d.file("empty").c_str()), nullptr);

    int fd = open(p.c_str(), O_RDONLY);
    char line[8];
    // The count includes the newline. The following reads continue on the same descriptor, so
    // their order matters.
    EXPECT_EQ(readLine(fd, line, sizeof line), 4);
    EXPECT_STREQ(line, "one\n");
    // The NUL inside the line is counted, so the returned length says more than strlen would.
    EXPECT_EQ(readLine(fd, line, sizeof line), 6);  // "two\0x\n"
    EXPECT_EQ(readLine(fd, line, sizeof line), 7);  // cut at size - 1
    char *big = nullptr;
    // Seven of the 3000 letters went with the previous call. The rest and the newline make 2994,
    // in a block that the caller frees.
    EXPECT_EQ(readLargeLine(fd, &big), 3000 - 7 + 1);
    free(big);
    // The last line has no newline and is returned without one.
    EXPECT_EQ(readLargeLine(fd, &big), 3);
    EXPECT_STREQ(big, "end");
    free(big);
    // At the end of the file this call returns -1 and sets the pointer to null, while readLine
    // returns 0 there and keeps -1 for errors such as a bad descriptor.
    EXPECT_EQ(readLargeLine(fd, &big), -1);
    EXPECT_EQ(big, nullptr);
    EXPECT_EQ(readLine(fd, line, sizeof line), 0);
    close(fd);
    EXPECT_EQ(readLine(-1, line, sizeof line), -1);
}
