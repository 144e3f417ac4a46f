// Per-user directories and the shared temporary tree in a temporary HOME.
#include "harness/tmphome.h"
#include "session/config.h"

#include <gtest/gtest.h>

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

TEST(Directories, NoHomeFails)
{
    harness::TempHome home;
    unsetenv("HOME");
    EXPECT_EQ(CONFIGinit("/usr/bin/tvmxc"), 0);
}
