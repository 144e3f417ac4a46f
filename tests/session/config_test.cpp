// Per-user directories and the shared temporary tree in a temporary HOME.
#include "harness/child.h"
#include "harness/tmphome.h"
#include "session/config.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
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
// used, anything another user could change under us is refused. Rows of a second owner run
// as root (CI does), the root's-root rows in a child as nobody.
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
        {"another user's 1777", false, 12345, 01777, 0, 01777},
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

TEST(Directories, NoHomeFails)
{
    harness::TempHome home;
    unsetenv("HOME");
    EXPECT_EQ(CONFIGinit("/usr/bin/tvmxc"), 0);
}
