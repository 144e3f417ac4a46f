// Per-user directories and the shared temporary tree in a temporary HOME.
#include "harness/capture.h"
#include "harness/child.h"
#include "harness/tmphome.h"
#include "session/config.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

unsigned modeOf(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0xFFFFu;
}

}  // namespace

TEST(Directories, InitMakesTheTreeWithItsModes)
{
    harness::TempHome home;
    harness::TempDir tmp;
    CONFIGtempRoot = tmp.path().c_str();
    setenv("USER", "tester", 1);
    ASSERT_EQ(CONFIGinit("/opt/tvmxc/bin/tvmxc"), 1);
    std::string base = home.path() + "/Tolvar_Vimora_Client";
    EXPECT_EQ(std::string(CONFIGgetUserTVMDir()), base);
    EXPECT_EQ(std::string(CONFIGgetUserTVMVerDir()), base + "/13.80");
    EXPECT_EQ(std::string(CONFIGgetUserCacheDir()), base + "/13.80");
    EXPECT_EQ(std::string(CONFIGgetUserDocsDir()), base + "/Documents");
    EXPECT_EQ(std::string(CONFIGgetUserSSLCertDir()), base + "/13.80/Cert");
    EXPECT_EQ(std::string(CONFIGgetUserTempDir()), tmp.path() + "/.tvmxc/tester");
    EXPECT_EQ(std::string(CONFIGgetLibDir()), std::string(CONFIGgetInstallDir()) + "/libs");
    EXPECT_EQ(modeOf(base), 0700u);
    EXPECT_EQ(modeOf(base + "/13.80"), 0700u);
    EXPECT_EQ(modeOf(base + "/Documents"), 0700u);
    EXPECT_EQ(modeOf(base + "/13.80/Cert"), 0xFFFFu);  // made by the certificate store
    EXPECT_EQ(modeOf(tmp.path() + "/.tvmxc"), 01777u);
    EXPECT_EQ(modeOf(tmp.path() + "/.tvmxc/tester"), 0700u);

    // A wrong mode on our own directory is put right.
    ASSERT_EQ(chmod((tmp.path() + "/.tvmxc/tester").c_str(), 0755), 0);
    EXPECT_EQ(CONFIGensureUserTempDirExists(), 1);
    EXPECT_EQ(modeOf(tmp.path() + "/.tvmxc/tester"), 0700u);
    CONFIGtempRoot = "/tmp";
}

TEST(Directories, TempTreeThatIsNotOursIsRefused)
{
    harness::TempHome home;
    setenv("USER", "tester", 1);
    struct Row {
        const char *what;
        void (*plant)(const std::string &root, const std::string &target);
    } rows[] = {
        {"shared root is a link",
         [](const std::string &root, const std::string &target) {
             ASSERT_EQ(symlink(target.c_str(), (root + "/.tvmxc").c_str()), 0);
         }},
        {"per-user entry is a link",
         [](const std::string &root, const std::string &target) {
             ASSERT_EQ(mkdir((root + "/.tvmxc").c_str(), 01777), 0);
             ASSERT_EQ(symlink(target.c_str(), (root + "/.tvmxc/tester").c_str()), 0);
         }},
        {"per-user entry is a file",
         [](const std::string &root, const std::string &) {
             ASSERT_EQ(mkdir((root + "/.tvmxc").c_str(), 01777), 0);
             ASSERT_TRUE(harness::write_file(root + "/.tvmxc/tester", "x"));
         }},
        {"per-user directory of another user",
         [](const std::string &root, const std::string &) {
             ASSERT_EQ(mkdir((root + "/.tvmxc").c_str(), 01777), 0);
             ASSERT_EQ(mkdir((root + "/.tvmxc/tester").c_str(), 0755), 0);
             ASSERT_EQ(chown((root + "/.tvmxc/tester").c_str(), 65534, 65534), 0);
         }},
    };
    for (const Row &r : rows) {
        harness::TempDir tmp, target;
        ASSERT_EQ(chmod(target.path().c_str(), 0755), 0);
        r.plant(tmp.path(), target.path());
        CONFIGtempRoot = tmp.path().c_str();
        EXPECT_EQ(CONFIGensureUserTempDirExists(), 0) << r.what;
        EXPECT_EQ(modeOf(target.path()), 0755u) << r.what;  // nothing changed through the link
    }
    CONFIGtempRoot = "/tmp";
}

// The shared root by its owner and mode: ours is made 1777, root's with the sticky bit is
// used, so is another user's 1777 (the first user to run made it); anything another user
// could change under us is refused. Rows of a second owner run as root (CI does), the
// root's-root rows in a child as nobody.
TEST(Directories, SharedRootByOwnerAndMode)
{
    harness::TempHome home;
    setenv("USER", "tester", 1);
    struct Row {
        const char *what;
        bool asNobody;  // the client runs as nobody; else as ourselves
        int owner;      // of ".tvmxc": -1 ourselves
        unsigned mode;  // 0: no directory made; 1: a link; 2: a file
        int want;
        unsigned wantMode;  // of ".tvmxc" afterwards
    } rows[] = {
        {"ours 0755", false, -1, 0755, 1, 01777},
        {"ours 1777", false, -1, 01777, 1, 01777},
        {"none yet", false, -1, 0, 1, 01777},
        {"root's 1777", true, 0, 01777, 1, 01777},
        {"root's 0777", true, 0, 0777, 0, 0777},
        {"another user's 1777", false, 12345, 01777, 1, 01777},
        {"another user's 1775", false, 12345, 01775, 0, 01775},
        {"another user's 0777", false, 12345, 0777, 0, 0777},
        {"a link", false, -1, 1, 0, 0xFFFF},
        {"a file", false, -1, 2, 0, 0xFFFF},
    };
    bool root = geteuid() == 0;
    for (const Row &r : rows) {
        if ((r.asNobody || r.owner >= 0) && !root) {
            ADD_FAILURE() << r.what << ": needs root (CI runs as root)";
            continue;
        }
        harness::TempDir tmp, target;
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        std::string shared = tmp.path() + "/.tvmxc";
        if (r.mode == 1) {
            ASSERT_EQ(symlink(target.path().c_str(), shared.c_str()), 0);
        } else if (r.mode == 2) {
            ASSERT_TRUE(harness::write_file(shared, "x"));
        } else if (r.mode) {
            ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
            ASSERT_EQ(chmod(shared.c_str(), r.mode), 0);
            if (r.owner >= 0) {
                ASSERT_EQ(chown(shared.c_str(), (uid_t)r.owner, (gid_t)r.owner), 0);
            }
        }
        CONFIGtempRoot = tmp.path().c_str();
        std::string got;
        if (r.asNobody) {
            harness::ChildOptions opt;
            opt.as_nobody = true;
            got = harness::run_in_child(opt, [] { return std::to_string(CONFIGensureUserTempDirExists()); });
        } else {
            got = std::to_string(CONFIGensureUserTempDirExists());
        }
        EXPECT_EQ(got, std::to_string(r.want)) << r.what;
        if (r.mode != 1 && r.mode != 2) {
            EXPECT_EQ(modeOf(shared), r.wantMode) << r.what;
        }
        struct stat st;
        EXPECT_EQ(lstat((shared + "/tester").c_str(), &st) == 0 && S_ISDIR(st.st_mode), r.want == 1) << r.what;
        if (!r.asNobody && r.want) {
            // The directory handed out is the one checked, open: a swap of its name changes nothing.
            int fd = CONFIGgetUserTempDirFd();
            struct stat open, named;
            bool both = fstat(fd, &open) == 0 && stat(CONFIGgetUserTempDir(), &named) == 0;
            EXPECT_TRUE(both && open.st_ino == named.st_ino && open.st_dev == named.st_dev) << r.what;
            EXPECT_TRUE(both && (open.st_mode & 07777) == 0700u) << r.what;
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << r.what;
        }
    }
    CONFIGtempRoot = "/tmp";
}

// A HOME that cannot hold the per-user folders ends the start with a message naming the
// problem, before any folder is made elsewhere; a HOME that is a link to a directory serves.
// The read-only row runs as nobody (root writes anywhere).
TEST(Directories, HomeThatCannotHoldTheFoldersIsTold)
{
    struct Row {
        const char *what;
        int kind;  // 0 unset, 1 empty, 2 read-only, 3 a link to a directory, 4 a dangling link, 5 a file
        int want;
        const char *message;  // the start of what stderr says
    } rows[] = {
        {"unset", 0, 0, "Failed to initialize user home directory."},
        {"empty", 1, 0, "Failed to initialize user home directory."},
        {"read-only", 2, 0, "Failed to create or access user directory: "},
        {"a link to a directory", 3, 1, ""},
        {"a dangling link", 4, 0, "Failed to create or access user directory: "},
        {"a file", 5, 0, "Failed to create or access user directory: "},
    };
    harness::TempHome keep;
    setenv("USER", "tester", 1);
    for (const Row &r : rows) {
        harness::TempDir dir, tmp;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
        std::string home = dir.path() + "/home", real = dir.path() + "/real";
        harness::ChildOptions opt;
        switch (r.kind) {
        case 1:
            opt.as_nobody = geteuid() == 0;  // the root of the file system is not ours to write
            break;
        case 2:
            ASSERT_EQ(mkdir(home.c_str(), 0555), 0);
            if (geteuid() == 0) {
                ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
                opt.as_nobody = true;
            }
            break;
        case 3:
            ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
            ASSERT_EQ(symlink(real.c_str(), home.c_str()), 0);
            break;
        case 4:
            ASSERT_EQ(symlink(real.c_str(), home.c_str()), 0);
            break;
        case 5:
            ASSERT_TRUE(harness::write_file(home, "x"));
            break;
        }
        CONFIGtempRoot = tmp.path().c_str();
        std::string got = harness::run_in_child(opt, [&] {
            if (r.kind == 0)
                unsetenv("HOME");
            else
                setenv("HOME", r.kind == 1 ? "" : home.c_str(), 1);
            harness::CaptureFd err;
            int ok = CONFIGinit("/usr/bin/tvmxc");
            return std::to_string(ok) + "|" + err.finish();
        });
        CONFIGtempRoot = "/tmp";
        size_t bar = got.find('|');
        ASSERT_NE(bar, std::string::npos) << r.what << ": " << got;
        EXPECT_EQ(got.substr(0, bar), std::to_string(r.want)) << r.what;
        EXPECT_EQ(got.compare(bar + 1, strlen(r.message), r.message), 0) << r.what << ": " << got;
        struct stat st;
        EXPECT_EQ(stat((real + "/Tolvar_Vimora_Client/13.80").c_str(), &st) == 0, r.want == 1) << r.what;
        // nothing was made at the file system's root
        EXPECT_NE(lstat("/Tolvar_Vimora_Client", &st), 0) << r.what;
    }
}

// The real /tmp as the account running the tests meets it: scripts run this program as two
// accounts in a row in one private /tmp (tests/harness/accounts.sh), where the second finds
// the first one's ".tvmxc".
TEST(Directories, RealTempRootTakesThisAccount)
{
    harness::TempHome home;
    setenv("USER", ("user" + std::to_string(geteuid())).c_str(), 1);  // a name each
    ASSERT_EQ(CONFIGinit("/usr/bin/tvmxc"), 1);
    struct stat st;
    ASSERT_EQ(lstat(CONFIGgetUserTempDir(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700);
}
