// Two instances of the real tvmxc with one HOME at once, each logging in to a cluster of its
// own and running its session: every per-user file the program writes keeps both instances'
// updates, and none is left empty, cut or beside a temporary file. The second instance starts
// once the first has logged in, and the first launches only once the second has, so that each
// reads every file before the other writes it.
#include "e2e/wholeprogram.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using harness::LxpmPeer;
using harness::step_expect;
using harness::step_reply;

namespace {

// One instance's servers: a cluster manager that reports two nodes (itself and the next
// address), its proxy manager and the session proxy, all on one address. The login's node-list request touches logged (the
// "Authenticated" row is written by then); the launch reply waits for launchAfter.
struct Cluster {
    Cluster(const harness::TempDir &peers, const std::string &name, const std::string &host,
            const std::string &logged, const std::string &launchAfter)
        : proxy(peers, name + "-proxy", e2e::proxy_until_quit("PK"), host, 0, "session-proxy", true),
          pm(peers, name + "-pm", e2e::pm_launch(proxy.port(), "PK", "[\"SessionKey\",\"SK\"]", proxy.told()), host,
             0, "conn-server", true),
          other(host.substr(0, host.rfind('.') + 1) + std::to_string(std::stoi(host.substr(host.rfind('.') + 1)) + 1)),
          cm(peers, name + "-cm", steps(logged, launchAfter), host)
    {
    }
    std::string steps(const std::string &logged, const std::string &launchAfter)
    {
        std::string launch = harness::tell(
            step_reply(24, 1, 1,
                       "[[\"byte\",0],[\"u16\",10],[\"string\",\"" + pm.address() +
                           "\"],[\"userfile\",\"alice,p,desk.cfg,,\"],[\"string\",\"tok\"]]"),
            pm.told());
        if (!launchAfter.empty())
            launch = harness::after(launch, launchAfter);
        return e2e::login(e2e::auth_reply(1, 0x04 | 0x01)) + "," +
               harness::tell(step_expect(22, 64, "[\"string\",\"byte\"]"), logged) + "," +
               step_reply(22, 64, 1, "[[\"generic_list\",[[0,0,\"\"],[0,0,\"" + other + ",5500\"]]]]") + "," +
               step_expect(24, 1, "[\"byte\",\"byte\",\"string\",\"string\",\"string\",\"string\"]") + "," + launch +
               ",{\"op\":\"expect_close\",\"timeout\":30}";
    }
    // The line ".clusterHosts" gets: the node without a name is the cluster manager itself.
    std::string clusterLine() const { return cm.address() + " " + other + ":5500"; }

    LxpmPeer proxy, pm;
    std::string other;  // the cluster's second node
    LxpmPeer cm;
};

// What the two runs left in one per-user file: "" when both updates are there, whole.
struct Row {
    const char *file;   // under the version directory, as scripts/check-saves.sites names it
    const char *sites;  // the sources that write it, apart by spaces
    std::function<std::string(const std::string &ver, const Cluster &a, const Cluster &b)> check;
};

std::string haveBoth(const std::string &text, const std::string &a, const std::string &b, const char *what)
{
    std::string e;
    if (text.find(a) == std::string::npos)
        e += "the first instance's " + std::string(what) + " (" + a + ") is lost; ";
    if (text.find(b) == std::string::npos)
        e += "the second instance's " + std::string(what) + " (" + b + ") is lost; ";
    return e;
}

std::vector<Row> rows()
{
    return {
        {".recentConnections", "session/mru.cpp",
         [](const std::string &ver, const Cluster &a, const Cluster &b) {
             return haveBoth("\n" + harness::read_file(ver + "/.recentConnections"), "\n" + a.cm.address() + ",",
                             "\n" + b.cm.address() + ",", "connection") +
                    (harness::read_file(ver + "/.recentConnections").empty() ? "empty; " : "");
         }},
        {"Log", "session/log.cpp",
         [](const std::string &ver, const Cluster &, const Cluster &) {
             std::string e, all;
             std::vector<std::pair<std::string, std::string>> logs;
             e2e::readTree(ver + "/Log", logs);
             for (auto &[path, page] : logs) {
                 if (path.size() < 5 || path.compare(path.size() - 5, 5, ".html"))
                     continue;
                 if (page.size() < 8 || page.compare(page.size() - 8, 8, "</HTML>\n"))
                     e += path + " is cut; ";
                 all += page;
             }
             size_t rows = 0;
             for (size_t at = 0; (at = all.find("Authenticated to the server", at)) != std::string::npos; at++)
                 rows++;
             if (rows != 2)
                 e += std::to_string(rows) + " \"Authenticated\" rows for 2 logins; ";
             return e;
         }},
        {".clusterHosts", "session/connmgr.cpp",
         [](const std::string &ver, const Cluster &a, const Cluster &b) {
             return haveBoth(harness::read_file(ver + "/.clusterHosts"), a.clusterLine() + "\n", b.clusterLine() + "\n",
                             "cluster line");
         }},
        {"Cert", "session/certstore.cpp foundation/tls.cpp",
         [](const std::string &ver, const Cluster &a, const Cluster &b) {
             std::string peers = harness::read_file(ver + "/Cert/Peers.ini");
             return haveBoth(peers, a.cm.host(), b.cm.host(), "accepted host") +
                    (harness::read_file(ver + "/Cert/" + e2e::testCertName()).empty() ? "the certificate is gone; " : "");
         }},
    };
}

// The per-user files whose two-instance rows need what a launch does not do (a window's
// change, a startup prompt, a download): their module tests run two processes with one HOME.
// Each: the file, the sources that write it, the tests.
const char *const kModuleRows[][3] = {
    {".settings", "session/settings.cpp utils/gtkutils.cpp",
     "UserFiles.SettingsKeepTheChangesOfEveryInstance, GuiState.SettingsWritesWaitForTheUserFilesLock"},
    {".recentHosts", "dialogs/prompts.cpp", "one line appended (O_APPEND), refused with a line end"},
    {"downloads", "src/spool.cpp", "LxpmDownloads.KilledDownloadLeavesNothingUnderItsName (SIGTERM, SIGKILL)"},
    {"image cache", "link/imagecache.cpp", "a lock file per session cache (ClearCacheRows)"},
    {"font cache", "extensions/pcf.cpp", "a temporary file renamed into place"},
};

// Files written that no two instances of a user share (or that each instance makes its own).
const char *const kNotPerUser[] = {
    "Kerberos ticket cache", "the trace file", "the --log file", "configuration files", "connection documents",
    "/dev/null", ".browser.error", "the test hook's report", "the GUI watchdog's report", "a file the user chose",
    "the cipher key file (read: its cache let go, nothing changed)", ".lock (fileLock: stays empty)",
};
// The library's writers write the file their callers name: the callers' sites are listed too.
const char kLibrary[] = "the caller's ";

}  // namespace

class TwoInstances : public e2e::DisplaySuite<800, 600> {};

TEST_F(TwoInstances, EveryPerUserFileKeepsBothUpdates)
{
    ASSERT_TRUE(x_.running());
    harness::TempDir inst, home, tmpA, tmpB, io, peers;
    std::string binary = e2e::installBinary(inst);
    ASSERT_FALSE(binary.empty());
    // The certificate is known, but for another host: each instance is asked and adds its own.
    ASSERT_TRUE(e2e::pinTestCertificate(home.path(), "127.0.6.99"));
    std::string aLogged = peers.file("a.logged"), bLogged = peers.file("b.logged");
    Cluster a(peers, "a", "127.0.6.2", aLogged, bLogged);
    Cluster b(peers, "b", "127.0.6.12", bLogged, "");
    ASSERT_GT(a.cm.port(), 0);
    ASSERT_GT(b.cm.port(), 0);
    auto start = [&](const Cluster &c, const harness::TempDir &tmp, const char *name) {
        e2e::Launch l{{binary, "--display", x_.display_name(), "-h", c.cm.address(), "-u", "alice", "-p", "pw", "-c",
                       "desk.cfg"},
                      home.path(), tmp.path(), io.file(std::string(name) + ".out"), io.file(std::string(name) + ".err"),
                      {}};
        return e2e::spawn(l);
    };
    // Each driver's hook reaches only the instance started right after it.
    e2e::Driver da;
    pid_t pa = start(a, tmpA, "a");
    ASSERT_GT(pa, 0);
    struct stat st;
    for (int i = 0; i < 600 && stat(aLogged.c_str(), &st) != 0; i++)
        usleep(50 * 1000);
    ASSERT_EQ(stat(aLogged.c_str(), &st), 0) << "the first instance never logged in: "
                                             << harness::read_file(io.file("a.err")) << a.cm.error();
    e2e::Driver db;
    pid_t pb = start(b, tmpB, "b");
    ASSERT_GT(pb, 0);
    int sa = 0, sb = 0;
    e2e::reapWithin(pa, 90, &sa, nullptr);
    e2e::reapWithin(pb, 90, &sb, nullptr);
    da.stop();
    db.stop();
    EXPECT_EQ(e2e::exitStatus(sa), 0) << harness::read_file(io.file("a.err")) << da.seen();
    EXPECT_EQ(e2e::exitStatus(sb), 0) << harness::read_file(io.file("b.err")) << db.seen();
    for (Cluster *c : {&a, &b}) {
        EXPECT_EQ(c->cm.finish(), 1) << c->cm.error() << c->cm.log();
        EXPECT_EQ(c->pm.finish(), 1) << c->pm.error();
        EXPECT_EQ(c->proxy.finish(), 1) << c->proxy.error();
    }

    std::string ver = e2e::versionDir(home.path());
    for (const Row &r : rows())
        EXPECT_EQ(r.check(ver, a, b), "") << r.file;
    // No file of the version directory is empty (lock files excepted) or a temporary one left.
    std::vector<std::pair<std::string, std::string>> files;
    e2e::readTree(ver, files);
    for (auto &[path, content] : files) {
        std::string name = path.substr(path.rfind('/') + 1);
        if (name == ".lock" || name.rfind("CacheControl", 0) == 0)
            continue;
        EXPECT_FALSE(content.empty()) << path << " is empty";
        EXPECT_NE(name.rfind(".tvmxc", 0), 0u) << path << " is a temporary file left behind";
    }
}

// Every file the sources write (scripts/check-saves names each site's file) has its
// two-instance row above, in the module tests, or is named as no file two instances share; a
// per-user file's row names every source that writes it.
TEST(TwoInstancesRows, CoverEveryFileWritten)
{
    std::string out;
    ASSERT_EQ(harness::run_command({harness::python3(), std::string(TVMXC_SOURCE_DIR) + "/scripts/check-saves", "--list"},
                                   &out),
              0)
        << out;
    std::map<std::string, std::string> writers;  // file: its sources, apart by spaces
    for (const Row &r : rows())
        writers[r.file] = std::string(" ") + r.sites + " ";
    for (const auto &m : kModuleRows)
        writers[m[0]] = std::string(" ") + m[1] + " ";
    std::set<std::string> shared(std::begin(kNotPerUser), std::end(kNotPerUser));
    std::istringstream in(out);
    std::string line;
    int sites = 0;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        std::string source = line.substr(0, line.find(':')), file = line.substr(tab + 1);
        sites++;
        if (file.rfind(kLibrary, 0) == 0 || shared.count(file))
            continue;
        auto w = writers.find(file);
        if (w == writers.end())
            ADD_FAILURE() << line << ": writes \"" << file << "\", which has no two-instance row";
        else
            EXPECT_NE(w->second.find(" " + source + " "), std::string::npos)
                << line << ": writes \"" << file << "\", and its row does not name " << source;
    }
    EXPECT_GT(sites, 30);
}
