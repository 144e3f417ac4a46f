// Recent connections and client settings in a temporary HOME, through the real profile
// library, list and cipher.
#include "foundation/pwdcipher.h"
#include "harness/capture.h"
#include "harness/child.h"
#include "harness/hostile.h"
#include "harness/tmphome.h"
#include "session/config.h"
#include "session/connection.h"
#include "session/log.h"
#include "session/mru.h"
#include "session/settings.h"
#include "session/utils.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

class UserFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        CONFIGtempRoot = home_.path().c_str();
        ASSERT_EQ(CONFIGinit("/usr/bin/tvmxc"), 1);
        ASSERT_EQ(PWD_SetKey(PWD_AES, "0123456789abcdefghijkl"), 1);
        ASSERT_EQ(PWD_SetKey(PWD_OLDSTYLE, "abcdefghijklmnopqrstuvwxyz01234567"), 1);
        ServerUseAES256 = 1;
    }
    void TearDown() override
    {
        MRU_free(&list_);
        CONFIGtempRoot = "/tmp";
        ServerUseAES256 = 1;
    }
    std::string verFile(const char *name) { return std::string(CONFIGgetUserTVMVerDir()) + "/" + name; }
    TvmConnection *at(int i) { return (TvmConnection *)PLIST_NodeAt(list_, i); }

    harness::TempHome home_;
    PLIST list_ = nullptr;
};

}  // namespace

TEST_F(UserFiles, RecentListOrderReplaceAndEscapes)
{
    MRU_cache(&list_, "one", 5500, "a,b\\c", 1, "desk", 0, "", "pw1");
    MRU_cache(&list_, "two", 6000, "", 0, "", 1, "run", "pw2");
    MRU_cache(&list_, "ONE", 5500, "z", 0, "d2", 0, "r2", "pw3");  // same host in other case replaces
    std::string file = harness::read_file(verFile(".recentConnections"));
    EXPECT_EQ(file.find("pw"), std::string::npos) << file;
    EXPECT_NE(file.find("two:6000, ,0,-,1,run,"), std::string::npos) << file;
    struct stat st;
    ASSERT_EQ(stat(verFile(".recentConnections").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Written after a server without AES: the file still reads back (regression of the cipher drift).
    ServerUseAES256 = 0;
    MRU_cache(&list_, "three", 5500, "u", 0, "", 0, "", "pw4");
    ServerUseAES256 = 1;
    MRU_free(&list_);
    MRU_load(&list_);
    ASSERT_EQ(PLIST_CountElements(list_, nullptr), 3);
    struct Row {
        const char *server;
        int port;
        const char *user, *xd, *xr, *password;
        int xdShared, xrShared;
    } rows[] = {
        {"three", 5500, "u", "", "", "pw4", 0, 0},
        {"ONE", 5500, "z", "d2", "r2", "pw3", 0, 0},
        {"two", 6000, " ", "", "run", "pw2", 0, 1},
    };
    for (int i = 0; i < 3; i++) {
        TvmConnection *c = at(i);
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->server, rows[i].server);
        EXPECT_EQ(c->port, rows[i].port);
        EXPECT_STREQ(c->user, rows[i].user);
        EXPECT_STREQ(c->xdesksetName, rows[i].xd);
        EXPECT_STREQ(c->xrunspecName, rows[i].xr);
        EXPECT_STREQ(c->password, rows[i].password) << i;
        EXPECT_EQ(c->xdesksetShared, rows[i].xdShared);
        EXPECT_EQ(c->xrunspecShared, rows[i].xrShared);
    }

    // A user with a comma and a backslash reads back unchanged.
    MRU_cache(&list_, "one", 5500, "a,b\\c", 1, "desk", 0, "", nullptr);
    MRU_load(&list_);
    EXPECT_STREQ(at(0)->user, "a,b\\c");
    EXPECT_EQ(at(0)->xdesksetShared, 1);
    // Caching without a password drops every stored password from the file.
    EXPECT_EQ(at(1)->password, nullptr);
    EXPECT_EQ(at(2)->password, nullptr);
    EXPECT_EQ(PLIST_CountElements(list_, nullptr), 3);
    // File names as the lists show them (a ',' escaped, "@", "(", Latin-1) read back unchanged.
    const char *xd = "a.cfg\\,b (1).cfg@t\xe9" "am", *xr = "x.xr@team.xr";
    MRU_cache(&list_, "four", 5500, "u", 1, xd, 1, xr, nullptr);
    MRU_load(&list_);
    EXPECT_STREQ(at(0)->xdesksetName, xd);
    EXPECT_STREQ(at(0)->xrunspecName, xr);
}

TEST_F(UserFiles, RecentListWithoutTheKeyStoresAndReadsNoPassword)
{
    const std::string why = "The password cipher key \"AESPassPhrase\" of section \"PasswordCipher\" is not set "
                            "in the file \"" + std::string(CONFIGgetInstallDir()) + "/tvmxc.ini\".";
    MRU_cache(&list_, "one", 5500, "u", 0, "", 0, "", "pw1");
    PWD_ClearKeys();
    LOGstartLog();
    // Read without the key: the entry stays, its password is empty, the event log says why.
    MRU_load(&list_);
    ASSERT_EQ(PLIST_CountElements(list_, nullptr), 1);
    EXPECT_EQ(at(0)->password, nullptr);
    std::string log = harness::read_file(LOGgetLogFile());
    std::string logged = why;
    for (size_t at = logged.find('"'); at != std::string::npos; at = logged.find('"', at))
        logged.replace(at, 1, "&quot;");
    EXPECT_NE(log.find("The stored password in " + verFile(".recentConnections") + " was not read. " + logged),
              std::string::npos)
        << log;
    LOGendLog();

    // A password cached without the key is not written, and the user is told why.
    harness::CaptureFd err;
    MRU_cache(&list_, "two", 5500, "u", 0, "", 0, "", "pw2");
    EXPECT_EQ(err.finish(), "The password was not stored. " + why + "\n");
    EXPECT_EQ(harness::read_file(verFile(".recentConnections")), "two,u,0,-,0,-,\none,u,0,-,0,-,\n");
}

// A write that fails half-way (here: the file size limit) leaves the previous list whole and
// no temporary file beside it.
TEST_F(UserFiles, RecentListFailedWriteKeepsThePreviousList)
{
    MRU_cache(&list_, "old.example", 5600, "bob", 0, "old.cfg", 0, "", nullptr);
    const std::string before = harness::read_file(verFile(".recentConnections"));
    ASSERT_NE(before, "");
    std::string err = harness::run_in_child({}, [&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim = {16, 16};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            return std::string("setrlimit");
        MRU_cache(&list_, "new.example", 5600, "alice", 0, "a-rather-long-desktop-name.cfg", 0, "", nullptr);
        return std::string();
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(harness::read_file(verFile(".recentConnections")), before);
    DIR *d = opendir(CONFIGgetUserTVMVerDir());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d))
        EXPECT_TRUE(std::string(e->d_name).find(".recentConnections.") == std::string::npos &&
                    std::string(e->d_name).rfind(".tvmxc", 0) == std::string::npos)
            << e->d_name;  // no temporary file left
    closedir(d);
    // A write that succeeds replaces it, still private.
    MRU_cache(&list_, "new.example", 5600, "alice", 0, "d.cfg", 0, "", nullptr);
    EXPECT_EQ(harness::read_file(verFile(".recentConnections")).rfind("new.example:5600,alice,0,d.cfg,", 0), 0u);
    struct stat st;
    ASSERT_EQ(stat(verFile(".recentConnections").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UserFiles, RecentListLinesOfTheFile)
{
    ASSERT_TRUE(harness::write_file(verFile(".recentConnections"),
                                    "five,u,1,xd,0\n"
                                    "four,u,0,xd\n"
                                    "bad:99999,u,0,-,0,-,\n"
                                    "last,u,0,-,0,abc"));  // no newline: loses its last character
    MRU_load(&list_);
    ASSERT_EQ(PLIST_CountElements(list_, nullptr), 3);
    EXPECT_STREQ(at(0)->server, "five");
    EXPECT_STREQ(at(0)->xrunspecName, "");
    EXPECT_EQ(at(0)->xdesksetShared, 1);
    EXPECT_STREQ(at(1)->server, "");
    EXPECT_EQ(at(1)->port, 5500);
    EXPECT_STREQ(at(2)->xrunspecName, "ab");
    MRU_clear();
    EXPECT_EQ(harness::read_file(verFile(".recentConnections")), "");
    MRU_load(&list_);
    EXPECT_EQ(list_, nullptr);
}

// A first run (no file yet) gets the same values as a file without the keys: the hover
// button of full screen in its corner for 2000 ms, the lists sorted by their second column.
TEST_F(UserFiles, SettingsWithoutFileTakeTheDefaults)
{
    ClientSettings *s = SETTINGSread();
    EXPECT_EQ(s, nullptr);
    ClientSettings *g = SETTINGSgetSettings();
    EXPECT_EQ(g->SmallIcons, 1);
    EXPECT_EQ(g->Logging, 1);
    EXPECT_EQ(g->SuspendDefaultOnExit, 1);
    EXPECT_EQ(g->ScreenToggleButtonCorner, -1);
    EXPECT_EQ(g->ScreenToggleButtonTimer, 2000);
    EXPECT_EQ(g->shareListSortColumn, 1);
    EXPECT_EQ(g->usersSortColumn, 1);
    EXPECT_EQ(g->xdmcpSortColumn, 0);
    EXPECT_EQ(g->FullscreenUseOverrideRedirect, 0);
}

TEST_F(UserFiles, SettingsReadChangeWriteReadAgain)
{
    ASSERT_TRUE(harness::write_file(verFile(".settings"),
                                    "[CONNECTIONDLG]\nSmallIcons=0\nLanguage=fr\nHeight=300\nWidth=400\n"
                                    "CacheUserPassword=1\n[XDMCPDLG]\nSortOrder=5\n[SHARELISTDLG]\nSortOrder=0\n"
                                    "[USERSDLG]\nSortOrder=-3\n[PRINTING]\nPrintCommand=lpr -P x\n"
                                    "[LIBRARY]\nGSSLibrary=/g.so\nDisableSSLv3=1\n[UNDOCUMENTED]\n"
                                    "ScreenToggleButtonCorner=2\nFullScreenToggleKeySym=ffc9\n[OWNGUI]\nx=1\n"));
    ClientSettings *s = SETTINGSread();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->SmallIcons, 0);
    EXPECT_EQ(s->Language, 4);
    EXPECT_EQ(s->CacheUserPassword, 1);
    EXPECT_EQ(s->xdmcpSortColumn, 2);
    EXPECT_EQ(s->xdmcpSortDescending, 1);
    EXPECT_EQ(s->shareListSortColumn, 1);
    EXPECT_EQ(s->usersSortColumn, 1);
    EXPECT_STREQ(s->PrintCommand, "lpr -P x");
    EXPECT_STREQ(s->GSSLibrary, "/g.so");
    EXPECT_EQ(s->DisableSSLv3, 1);
    EXPECT_EQ(s->ScreenToggleButtonCorner, 2);
    EXPECT_EQ(s->ScreenToggleButtonTimer, 2000);
    EXPECT_STREQ(s->FullScreenToggleKeySym, "ffc9");

    s->Width = 640;
    CONFIGsetLogging(0);
    ASSERT_EQ(SETTINGSsave(), 1);
    CONFIGsetLogging(1);
    std::string file = harness::read_file(verFile(".settings"));
    EXPECT_NE(file.find("Logging=0\n"), std::string::npos) << file;
    EXPECT_NE(file.find("[OWNGUI]\nx=1\n"), std::string::npos) << file;  // other sections stay
    EXPECT_EQ(file.find("CacheUserPassword=1\nSortOrder"), std::string::npos);

    s = SETTINGSread();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Width, 640);
    EXPECT_EQ(s->Height, 300);
    EXPECT_EQ(s->Language, 4);
    EXPECT_EQ(s->xdmcpSortColumn, 2);
    EXPECT_EQ(s->xdmcpSortDescending, 1);
    EXPECT_EQ(s->Logging, 0);
    EXPECT_STREQ(s->PrintCommand, "lpr -P x");
    SETTINGScleanup();
}

TEST_F(UserFiles, SettingsLanguageCodesAreExact)
{
    for (const char *code : {"FR", "xx"}) {
        ASSERT_TRUE(harness::write_file(verFile(".settings"), std::string("[CONNECTIONDLG]\nLanguage=") + code + "\n"));
        ASSERT_NE(SETTINGSread(), nullptr);
        EXPECT_EQ(SETTINGSgetSettings()->Language, 0) << code;
        ASSERT_EQ(SETTINGSsave(), 1);
        EXPECT_NE(harness::read_file(verFile(".settings")).find("Language=auto\n"), std::string::npos);
    }
    EXPECT_STREQ(langIDtoCode(3), "es");
    EXPECT_STREQ(langIDtoCode(6), "auto");
    EXPECT_STREQ(langIDtoCode(60), "auto");
    SETTINGScleanup();
}

// A save that does not reach the disk (a file-size limit stands for a full disk) is a failure:
// the file stays as it was, and the result says so or the user is told.
TEST_F(UserFiles, SavesThatDoNotReachTheDiskFail)
{
    const std::string settings = verFile(".settings"), doc = home_.path() + "/saved.tvm8";
    ASSERT_TRUE(harness::write_file(settings, "[CONNECTIONDLG]\nWidth=1\n"));
    ASSERT_NE(SETTINGSread(), nullptr);
    TvmConnection *c = CONNECTnewTvmConnection();
    c->server = strdup("cs.example");
    c->user = strdup("bob");
    ASSERT_EQ(CONNECTsaveConnectionDoc(doc.c_str(), c), 1);
    MRU_cache(&list_, "old.example", 5600, "bob", 0, "old.cfg", 0, "", nullptr);
    const std::string recent = verFile(".recentConnections");
    const std::string before[] = {harness::read_file(settings), harness::read_file(doc), harness::read_file(recent)};
    free(c->server);
    c->server = strdup("another-server.example");
    std::string err = harness::run_in_child({}, [&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim = {16, 16};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            return std::string("setrlimit");
        std::string e;
        if (SETTINGSsave() != 0)
            e += "settings saved; ";
        if (CONNECTsaveConnectionDoc(doc.c_str(), c) != 0)
            e += "document saved; ";
        harness::CaptureFd cap;
        MRU_cache(&list_, "new.example", 5600, "alice", 0, "a.cfg", 0, "", nullptr);
        if (cap.finish().find("Could not save file: " + recent) == std::string::npos)
            e += "recent list failure not told; ";
        return e;
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(harness::read_file(settings), before[0]);
    EXPECT_EQ(harness::read_file(doc), before[1]);
    EXPECT_EQ(harness::read_file(recent), before[2]);
    CONNECTfreeTvmConnection(c);
    free(c);
    SETTINGScleanup();
}

// Names of every byte in every text field: each entry stays one line, and the load gives back
// what was recorded (a line end in a name once dropped its entry, or could have added one).
TEST_F(UserFiles, RecentListNamesOfEveryByteReadBackAsRecorded)
{
    std::vector<hostile::Name> names = hostile::names();
    for (size_t i = 0; i < names.size(); i++) {
        std::string server = "host" + std::to_string(i) + ".example";
        MRU_cache(&list_, server.c_str(), 5500, names[i].text.c_str(), 0, names[i].text.c_str(), 0,
                  names[i].text.c_str(), nullptr);
    }
    // A user's own line from before, with a comma and a backslash escaped, still reads.
    std::string file = harness::read_file(verFile(".recentConnections"));
    ASSERT_TRUE(harness::write_file(verFile(".recentConnections"), file + "old.example,a\\,b\\\\c,0,-,0,-,\n"));
    MRU_free(&list_);
    MRU_load(&list_);
    ASSERT_EQ(PLIST_CountElements(list_, nullptr), (int)names.size() + 1) << file;
    for (size_t i = 0; i < names.size(); i++) {
        TvmConnection *c = at((int)(names.size() - 1 - i));
        EXPECT_EQ(std::string(c->server), "host" + std::to_string(i) + ".example") << names[i].what;
        EXPECT_EQ(std::string(c->user), names[i].text) << names[i].what;
        EXPECT_EQ(std::string(c->xdesksetName), names[i].text) << names[i].what;
        EXPECT_EQ(std::string(c->xrunspecName), names[i].text) << names[i].what;
    }
    EXPECT_STREQ(at((int)names.size())->user, "a,b\\c");
}

// Two instances with one HOME, each recording its own connections at once: every entry
// survives, since each reads the file again under the lock before it writes.
TEST_F(UserFiles, RecentListKeepsTheEntriesOfEveryInstance)
{
    MRU_cache(&list_, "first.example", 5500, "u", 0, "", 0, "", "secret");
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; k++) {
        pid_t p = fork();
        if (p == 0) {
            PLIST own = nullptr;
            MRU_load(&own);
            for (int i = 0; i < 20; i++) {
                std::string s = "i" + std::to_string(k) + "-" + std::to_string(i) + ".example";
                MRU_cache(&own, s.c_str(), 5500, "u", 0, "", 0, "", nullptr);
            }
            _exit(0);
        }
        kids.push_back(p);
    }
    for (pid_t p : kids) {
        int st = 0;
        waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // This instance, which read the list before the others wrote, records one more.
    MRU_cache(&list_, "last.example", 5500, "u", 0, "", 0, "", nullptr);
    EXPECT_EQ(PLIST_CountElements(list_, nullptr), 42);
    PLIST read = nullptr;
    MRU_load(&read);
    EXPECT_EQ(PLIST_CountElements(read, nullptr), 42) << harness::read_file(verFile(".recentConnections"));
    MRU_free(&read);
    // The password this instance holds stays with its record, though the file has none.
    TvmConnection *first = at(41);
    EXPECT_STREQ(first->server, "first.example");
    EXPECT_STREQ(first->password, "secret");
}

// Two instances with one HOME, each changing a setting of its own and saving at its end: both
// changes stay, since a save writes only the keys its instance changed.
TEST_F(UserFiles, SettingsKeepTheChangesOfEveryInstance)
{
    ASSERT_TRUE(harness::write_file(verFile(".settings"), "[CONNECTIONDLG]\nSmallIcons=1\nLanguage=auto\nWidth=500\n"));
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t other = fork();
    if (other == 0) {
        char c = 0;
        int ok = SETTINGSread() != nullptr;
        if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1)
            _exit(1);
        SETTINGSgetSettings()->Language = 4;  // French
        ok = ok && SETTINGSsave() == 1;
        _exit(ok ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_NE(SETTINGSread(), nullptr);
    SETTINGSgetSettings()->SmallIcons = 0;
    SETTINGSgetSettings()->Width = 640;
    ASSERT_EQ(SETTINGSsave(), 1);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int st = 0;
    waitpid(other, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ClientSettings *s = SETTINGSread();
    ASSERT_NE(s, nullptr);
    std::string file = harness::read_file(verFile(".settings"));
    EXPECT_EQ(s->SmallIcons, 0) << file;
    EXPECT_EQ(s->Width, 640) << file;
    EXPECT_EQ(s->Language, 4) << file;
    SETTINGScleanup();
}
