// The real tvmxc against the simulated servers under faults: the proxy link cut at every byte
// of a session start, the X server killed mid-session, wrong certificates, hostile download
// names and a flooding session proxy. After every case: the exit status, the messages, the
// user's files, no process left behind and no sanitizer report.
#include "faultrun.h"

#include "harness/lxpmpeer.h"
#include "harness/tmphome.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <thread>

using faultrun::Case;
using faultrun::Result;
using faultrun::Worker;
using harness::LxpmPeer;

namespace {

int listenOn(const std::string &host, int *port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    socklen_t l = sizeof a;
    if (bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, 1) != 0 || getsockname(s, (sockaddr *)&a, &l) != 0) {
        close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

int connectTo(const std::string &host, int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A TCP relay between the client and the simulated session proxy: the client's bytes go on as
// they come; the proxy's go down up to `cut` bytes (all when negative), then both sides are
// closed. Keeps what it passed down.
class Relay {
public:
    // ended: a file touched once the relay has closed both sides ("" for none).
    Relay(const std::string &host, int target, long cut, const std::string &ended = "")
        : host_(host), target_(target), cut_(cut), ended_(ended)
    {
        listener_ = listenOn(host, &port_);
        thread_ = std::thread([this] { loop(); });
    }
    ~Relay()
    {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }
    const std::string &ended() const { return ended_; }
    std::string down()
    {
        std::lock_guard<std::mutex> l(m_);
        return down_;
    }

private:
    void loop()
    {
        pollfd p = {listener_, POLLIN, 0};
        int client = -1;
        // The client comes once told of it: waited for until the run is over (the destructor).
        while (!stop_ && client < 0)
            if (poll(&p, 1, 50) == 1)
                client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        int proxy = connectTo(host_, target_);
        long sent = 0;
        char buf[65536];
        while (!stop_ && proxy >= 0) {
            if (cut_ >= 0 && sent >= cut_)
                break;
            pollfd f[2] = {{client, POLLIN, 0}, {proxy, POLLIN, 0}};
            if (poll(f, 2, 50) <= 0)
                continue;
            if (f[0].revents) {
                ssize_t n = read(client, buf, sizeof buf);
                if (n <= 0 || write(proxy, buf, (size_t)n) != n)
                    break;
            }
            if (f[1].revents) {
                ssize_t n = read(proxy, buf, sizeof buf);
                if (n <= 0)
                    break;
                if (cut_ >= 0 && sent + n > cut_)
                    n = cut_ - sent;
                if (write(client, buf, (size_t)n) != n)
                    break;
                sent += n;
                std::lock_guard<std::mutex> l(m_);
                down_.append(buf, (size_t)n);
            }
        }
        close(client);
        if (proxy >= 0)
            close(proxy);
        if (!ended_.empty())
            harness::write_file(ended_, "");
    }
    std::string host_;
    int target_, port_ = 0, listener_ = -1;
    long cut_;
    std::string ended_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::string down_;
    std::thread thread_;
};

// The proxy's CalibrationSet (its ping field 0, no slow link): it declares itself ready for
// an automatic reconnection. Its bytes on the wire: opcode, body length, body.
const char kDeclareStep[] = "{\"op\":\"send\",\"opcode\":40,\"body_hex\":\"0000000000\"},";
const std::string kDeclareBytes("\x28\x05\0\0\0\0\0", 7);

// The session start that the sweep cuts: the proxy's handshake answer, the LeanX setup reply,
// the negotiation, a window (with ready, the proxy's CalibrationSet after it) with a drawing on
// it, the proxy's ping; then its Quit.
std::string sessionStart(const std::string &extraFirst = "", bool ready = false)
{
    const uint32_t C = 1u << 21;
    std::string win = std::to_string(C | 8), gc = std::to_string(C | 9);
    return extraFirst +
           "{\"op\":\"setup\",\"key\":\"SK\"},"
           "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"},"
           "{\"op\":\"request\",\"name\":\"CreateDrawable\",\"fields\":{\"id\":1,\"width\":320,\"height\":240}},"
           "{\"op\":\"request\",\"name\":\"CreateSubwindow\",\"fields\":{\"window\":" + win +
           ",\"parent\":1,\"x\":10,\"y\":10,\"width\":64,\"height\":48}},"
           "{\"op\":\"request\",\"name\":\"MapWindow\",\"fields\":{\"window\":" + win + "}}," +
           (ready ? kDeclareStep : "") +
           "{\"op\":\"request\",\"requests\":[{\"name\":\"CreateGC\",\"id\":" + gc +
           ",\"depth\":24,\"foreground\":[255,0,0,0]},"
           "{\"name\":\"PolyFillRect\",\"drawable\":" + win + ",\"gc\":" + gc + ",\"rects\":[[0,0,64,48]]}]},"
           "{\"op\":\"send\",\"opcode\":39},{\"op\":\"expect\",\"code\":6,\"timeout\":20},"
           "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":20}";
}

std::string frontEnd(bool tls, const std::string &key = "PK")
{
    const std::string &d = harness::test_cert_dir();
    return "{\"op\":\"front_end\",\"key\":\"" + key + "\"" +
           (tls ? ",\"cert\":\"" + d + "/c.pem\",\"key_file\":\"" + d + "/k.pem\"" : std::string()) + "},";
}

const char kOldRecent[] = "old.example:5600,bob,0,old.cfg,1,-,\n";
const char kSettings[] = "[CONNECTIONDLG]\nSmallIcons=1\nLanguage=en\n";
const char kDocument[] = "[Connection]\nServer=doc.example\nUser=carol\n";

// The user's files before a run: a settings file, a connection document, a recent list.
void seedFiles(const Case &c)
{
    std::string dir = c.home.path() + "/Tolvar_Vimora_Client/13.80";
    harness::run_command({"mkdir", "-p", dir});
    harness::write_file(dir + "/.settings", kSettings);
    harness::write_file(dir + "/.recentConnections", kOldRecent);
    harness::write_file(c.home.path() + "/carol.tvm", kDocument);
}

// The files after a run that logged in to cm: the document as it was, the settings' lines
// all kept, the recent list whole with the login in front of the old entry ("" when so).
std::string checkFiles(const Case &c, const std::string &cm)
{
    std::string dir = c.home.path() + "/Tolvar_Vimora_Client/13.80", bad;
    if (harness::read_file(c.home.path() + "/carol.tvm") != kDocument)
        bad += "the connection document changed; ";
    std::string settings = harness::read_file(dir + "/.settings");
    for (const char *line : {"[CONNECTIONDLG]\n", "SmallIcons=1\n", "Language=en\n"})
        if (settings.find(line) == std::string::npos)
            bad += std::string("the settings lost ") + line;
    std::string recent = harness::read_file(dir + "/.recentConnections");
    std::string want = (cm.empty() ? "" : cm + ",alice,0,desk.cfg,1,-,\n") + kOldRecent;
    if (recent != want)
        bad += "recent list \"" + recent + "\", expected \"" + want + "\"; ";
    return bad;
}

// The start a cut run plays: without the proxy's readiness; with it, under a session
// configuration that asks for the automatic reconnection (AutoReconnect and CrashRecovery on);
// the same where the cut is to be followed by the reconnection, whose resume the cluster
// manager answers with a second proxy manager and proxy that end the session with Quit.
enum Start { START_PLAIN, START_READY, START_RESUMED };

struct CutOutcome {
    Result r;
    std::string down;
    std::vector<int> left;
    std::string files;
    std::vector<std::string> resumes;  // the cluster manager's resume requests
    std::string leg;                   // what failed in the reconnection's steps ("" when none)
};

// One session start through a relay cutting the proxy's bytes at cut (all when negative).
CutOutcome cutRun(const Worker &w, long cut, bool tls, Start start = START_PLAIN)
{
    Case c;
    c.trust(w);
    seedFiles(c);
    // Each peer's wait for the client counts from the reply that names it.
    LxpmPeer proxy(c.peers, "proxy", frontEnd(tls) + sessionStart("", start != START_PLAIN), w.pmHost(), 0,
                   "session-proxy", true);
    Relay relay(w.pmHost(), proxy.port(), cut, c.peers.file("relay.ended"));
    std::string pairs = "[\"SessionKey\",\"SK\"],[\"ProxyNodeName\",\"pnode\"]";
    if (tls)
        pairs += ",[\"SSLDesktop\",\"1\"]";
    if (start != START_PLAIN)
        pairs += ",[\"AutoReconnect\",\"1\"],[\"CrashRecovery\",\"1\"]";
    std::unique_ptr<LxpmPeer> proxy2, pm2;
    std::string then;
    if (start == START_RESUMED) {
        proxy2.reset(new LxpmPeer(c.peers, "proxy2",
                                  frontEnd(tls, "PK2") +
                                      "{\"op\":\"setup\",\"key\":\"SK2\"},"
                                      "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"},"
                                      "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":20}",
                                  w.pmHost(), 0, "session-proxy", true));
        pm2.reset(new LxpmPeer(
            c.peers, "pm2",
            harness::step_handshake() + "," +
                harness::step_expect(20, 19, "[\"byte\",\"u16\",\"string\",\"sockaddr\",\"version\"]",
                                     "[null,null,\"t2\",null,null]") +
                "," +
                harness::tell(harness::step_reply(20, 19, 1,
                                                  "[[\"byte\",0],[\"string\",\"SK2\"],[\"block\",\"TWEB\",[" +
                                                      pairs + "]],[\"u16\"," + std::to_string(proxy2->port()) +
                                                      "],[\"string\",\"PK2\"],[\"version\",[13,9,0,0]]]"),
                              proxy2->told()),
            w.pmHost(), 0, "conn-server", true));
        // the reconnection's login counted from the relay's cut
        then = ",{\"op\":\"close\"}," + harness::after("{\"op\":\"next_connection\",\"timeout\":30},", relay.ended()) +
               faultrun::login() + "," +
               harness::step_expect(24, 2, "[\"byte\",\"u16\",\"string\"]") + "," +
               harness::tell(harness::step_reply(24, 2, 1,
                                                 "[[\"byte\",0],[\"string\",\"" + pm2->address() +
                                                     "\"],[\"string\",\"t2\"]]"),
                             pm2->told());
    }
    LxpmPeer pm(c.peers, "pm", faultrun::pmLaunch(relay.port(), "PK", pairs, proxy.told()), w.pmHost(), 0,
                "conn-server", true);
    LxpmPeer cm(c.peers, "cm", faultrun::cmLaunch(pm.address(), "tok", pm.told()) + then, w.cmHost());
    faultrun::Options o;
    o.timeout = start == START_RESUMED ? 60 : 40;
    CutOutcome out;
    out.r = faultrun::run(w, c, {"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"}, o);
    harness::write_file(relay.ended(), "");  // a run that never reached the relay: nothing more comes
    if (!cm.finish() && start == START_RESUMED)
        out.leg += "cluster manager: " + cm.error() + cm.log();
    pm.finish();
    proxy.finish();
    if (pm2 && !pm2->finish())
        out.leg += "second proxy manager: " + pm2->error() + pm2->log();
    if (proxy2 && !proxy2->finish())
        out.leg += "second proxy: " + proxy2->error() + proxy2->log();
    out.resumes = cm.lines("\"cat\": 24, \"code\": 2");
    out.down = relay.down();
    out.left = faultrun::processesWithHome(c.home.path());
    out.files = checkFiles(c, cm.address());
    return out;
}

// Runs fn(worker, k) for every k of the list on the workers in parallel.
void onWorkers(std::vector<std::unique_ptr<Worker>> &workers, const std::vector<long> &ks,
               const std::function<void(const Worker &, long)> &fn)
{
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (auto &w : workers)
        threads.emplace_back([&, wp = w.get()] {
            for (size_t i; (i = next++) < ks.size();)
                fn(*wp, ks[i]);
        });
    for (auto &t : threads)
        t.join();
}

// Four workers, or one per core this process may run on when fewer: more programs than cores
// only stretch each run towards its own time limit.
int workerCount()
{
    const char *e = getenv("TVMXC_E2E_WORKERS");
    cpu_set_t cpus;
    int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 4;
    int n = e ? atoi(e) : std::min(4, cores);
    return n < 1 ? 1 : n;
}

}  // namespace

// Every LeanX offset over a plain proxy connection: each run ends with a message, no
// reconnection (the proxy never declared itself ready), status 0, the recent list whole, and
// nothing left running. The offsets are taken in kSweepParts parts (k mod kSweepParts), which
// ctest runs as tests of their own; each part also takes the offsets between its last failed
// start and its first lost link, so that every part checks the boundary exactly, and compares
// it with the other parts'.
const int kSweepParts = 4;

class ProxyLinkCut : public ::testing::TestWithParam<int> {};

TEST_P(ProxyLinkCut, AtEveryOffsetOfTheSessionStart)
{
    const long part = GetParam();
    auto workers = faultrun::startWorkers(workerCount());
    ASSERT_FALSE(workers.empty());
    CutOutcome base = cutRun(*workers[0], -1, false);
    ASSERT_EQ(base.r.status, 0) << base.r.err << base.r.boxes;
    ASSERT_EQ(base.r.boxes, "") << base.r.err;
    ASSERT_GT(base.down.size(), 40u);
    ASSERT_EQ(base.files, "");
    const std::string recorded = base.down.substr(0, base.down.size() - 2);  // without the Quit
    const long n = (long)recorded.size();
    std::mutex m;
    std::map<long, std::string> textAt;
    auto sweep = [&](const std::vector<long> &ks) {
        onWorkers(workers, ks, [&](const Worker &w, long k) {
            CutOutcome o = cutRun(w, k, false);
            std::lock_guard<std::mutex> l(m);
            SCOPED_TRACE("cut at " + std::to_string(k));
            EXPECT_EQ(o.r.status, 0) << o.r.err << o.r.boxes;
            EXPECT_EQ(o.r.signal, 0);
            EXPECT_EQ(faultrun::sanitizerReport(o.r.err), "");
            EXPECT_EQ(o.down, recorded.substr(0, (size_t)k));
            EXPECT_TRUE(o.left.empty());
            EXPECT_EQ(o.files, "");
            EXPECT_EQ(o.r.boxes.find("attempting to recover"), std::string::npos) << o.r.boxes;
            textAt[k] = o.r.boxes;
        });
    };
    std::vector<long> ks;
    for (long k = part; k <= n; k += kSweepParts)
        ks.push_back(k);
    sweep(ks);
    // One message each: the start failed until the session was accepted, the link lost after.
    const std::string failed = "Failed to start session.|", lost = "Connection to the server has been lost.|";
    auto boundary = [&](long *lastFailed, long *firstLost) {
        *lastFailed = -1;
        *firstLost = n + 1;
        for (auto &t : textAt) {
            EXPECT_TRUE(t.second == failed || t.second == lost) << t.second << " at " << t.first;
            if (t.second == failed)
                *lastFailed = std::max(*lastFailed, t.first);
            if (t.second == lost)
                *firstLost = std::min(*firstLost, t.first);
        }
    };
    long lastFailed, firstLost;
    boundary(&lastFailed, &firstLost);
    EXPECT_LT(lastFailed, firstLost);
    std::vector<long> between;
    for (long k = lastFailed + 1; k < firstLost && k <= n; k++)
        if (!textAt.count(k))
            between.push_back(k);
    sweep(between);
    boundary(&lastFailed, &firstLost);
    std::map<std::string, std::vector<long>> byText;
    for (auto &t : textAt)
        byText[t.second].push_back(t.first);
    for (auto &t : byText)
        printf("%-50s %zu cuts, %ld..%ld\n", t.first.c_str(), t.second.size(), t.second.front(), t.second.back());
    EXPECT_EQ(lastFailed + 1, firstLost);
    // The parts share one boundary: each leaves its own beside the others' of the same binaries
    // and stream (in the working directory) and compares it with those already there.
    struct stat self, prog;
    if (stat("/proc/self/exe", &self) == 0 && stat(TVMXC_BINARY_DIR "/main/tvmxc", &prog) == 0) {
        std::string key = "sweep-boundary-" + std::to_string((long long)self.st_mtime) + "-" +
                          std::to_string((long long)prog.st_mtime) + "-" +
                          std::to_string(std::hash<std::string>()(recorded)) + "-";
        harness::write_file(key + std::to_string(part), std::to_string(firstLost));
        for (int other = 0; other < kSweepParts; other++) {
            std::string theirs = harness::read_file(key + std::to_string(other));
            if (other != part && !theirs.empty()) {
                EXPECT_EQ(atol(theirs.c_str()), firstLost) << "part " << other << "'s first lost link";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ProxyLinkCut, ::testing::Range(0, kSweepParts));

// A few cuts inside the TLS stream of a secure proxy connection, checked as the sweep above.
TEST(Faults, ProxyLinkCutInsideTheTlsStream)
{
    auto workers = faultrun::startWorkers(std::min(workerCount(), 3));
    ASSERT_FALSE(workers.empty());
    CutOutcome base = cutRun(*workers[0], -1, true);
    ASSERT_EQ(base.r.status, 0) << base.r.err << base.r.boxes;
    ASSERT_EQ(base.r.boxes, "") << base.r.err;
    ASSERT_EQ(base.files, "");
    // The handshake answer, inside the server's first flight, inside the first records after
    // it, and just before the end (the lengths of the TLS records differ from run to run).
    long n = (long)base.down.size();
    std::vector<long> ks = {3, 4, 5, 60, 600, n / 2, n - 40, n - 10};
    std::mutex m;
    onWorkers(workers, ks, [&](const Worker &w, long k) {
        CutOutcome o = cutRun(w, k, true);
        std::lock_guard<std::mutex> l(m);
        SCOPED_TRACE("TLS cut at " + std::to_string(k));
        EXPECT_EQ(o.r.status, 0) << o.r.err << o.r.boxes;
        EXPECT_EQ(faultrun::sanitizerReport(o.r.err), "");
        EXPECT_EQ((long)o.down.size(), k);
        EXPECT_TRUE(o.left.empty());
        EXPECT_EQ(o.files, "");
        EXPECT_TRUE(o.r.boxes == "Failed to start session.|" || o.r.boxes == "Connection to the server has been lost.|")
            << o.r.boxes;
    });
}

// The same start with the proxy's CalibrationSet after its window, under a session
// configuration that asks for the automatic reconnection. A cut before the declaration's last
// byte ends as in the sweep above; from there on the loss is taken up: the notice, then the
// resume of the lost session (its forwarding key and proxy host) answered by a second proxy
// manager and proxy whose Quit ends the run with 0. Each reconnection waits 5 s before its
// attempt, so this sweep takes every offset from 4 bytes before the declaration to 4 after it,
// every 4th after that and every 16th before it (the sweep above has every offset before it);
// over TLS, two cuts in the records after it.
TEST(Faults, ProxyLinkCutAfterTheProxyDeclaredItselfReady)
{
    auto workers = faultrun::startWorkers(workerCount());
    ASSERT_FALSE(workers.empty());
    CutOutcome base = cutRun(*workers[0], -1, false, START_READY), tlsBase = cutRun(*workers[0], -1, true, START_READY);
    for (const CutOutcome *b : {&base, &tlsBase}) {
        ASSERT_EQ(b->r.status, 0) << b->r.err << b->r.boxes;
        ASSERT_EQ(b->r.boxes, "") << b->r.err;
        ASSERT_EQ(b->files, "");
        ASSERT_TRUE(b->resumes.empty());
    }
    const std::string recorded = base.down.substr(0, base.down.size() - 2);  // without the Quit
    const size_t at = recorded.find(kDeclareBytes);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(recorded.rfind(kDeclareBytes), at);
    const long declared = (long)(at + kDeclareBytes.size()), n = (long)recorded.size();
    struct Cut {
        long k;
        bool tls;
    };
    std::vector<Cut> cuts;
    for (long k = 0; k <= n; k++)
        if ((k + 4 >= (long)at && k <= declared + 4) || k == n || (k < (long)at ? k % 16 == 0 : (k - declared) % 4 == 0))
            cuts.push_back({k, false});
    long tn = (long)tlsBase.down.size();
    cuts.push_back({tn - 40, true});
    cuts.push_back({tn - 10, true});
    std::vector<long> index;
    for (size_t i = 0; i < cuts.size(); i++)
        index.push_back((long)i);
    const std::string notice = std::string(
        "Tolvar Vimora Client is attempting to recover from a connection interruption.\n"
        "You can cancel the attempt and resume the session at a later time.|");
    const std::string failed = "Failed to start session.|", lost = "Connection to the server has been lost.|";
    std::mutex m;
    std::map<std::string, std::vector<long>> byText;
    onWorkers(workers, index, [&](const Worker &w, long i) {
        const Cut cut = cuts[(size_t)i];
        const bool resumed = cut.tls || cut.k >= declared;
        CutOutcome o = cutRun(w, cut.k, cut.tls, resumed ? START_RESUMED : START_READY);
        std::lock_guard<std::mutex> l(m);
        SCOPED_TRACE(std::string(cut.tls ? "TLS cut at " : "cut at ") + std::to_string(cut.k) + " (declared at " +
                     std::to_string(declared) + ")");
        EXPECT_EQ(o.r.status, 0) << o.r.err << o.r.boxes;
        EXPECT_EQ(o.r.signal, 0);
        EXPECT_EQ(faultrun::sanitizerReport(o.r.err), "");
        if (cut.tls)
            EXPECT_EQ((long)o.down.size(), cut.k);
        else
            EXPECT_EQ(o.down, recorded.substr(0, (size_t)cut.k));
        EXPECT_TRUE(o.left.empty());
        EXPECT_EQ(o.files, "");
        if (resumed) {
            EXPECT_EQ(o.r.boxes, notice) << o.r.err;
            EXPECT_EQ(o.leg, "") << o.r.err;
            ASSERT_EQ(o.resumes.size(), 1u) << o.leg;
            EXPECT_NE(o.resumes[0].find("\"" + w.pmHost() + "/PK/pnode\""), std::string::npos) << o.resumes[0];
        } else {
            EXPECT_TRUE(o.resumes.empty());
            EXPECT_TRUE(o.r.boxes == failed || o.r.boxes == lost) << o.r.boxes;
            byText[o.r.boxes].push_back(cut.k);
        }
        if (resumed)
            byText["(reconnected)"].push_back(cut.k);
    });
    // Before the declaration: the start failed until the session was accepted, the link lost
    // after, up to the declaration's last byte.
    long lastFailed = -1, firstLost = n + 1, lastLost = -1;
    for (auto &t : byText) {
        std::sort(t.second.begin(), t.second.end());
        printf("%-50s %zu cuts, %ld..%ld (declared at %ld)\n", t.first.c_str(), t.second.size(), t.second.front(),
               t.second.back(), declared);
        if (t.first == failed)
            lastFailed = t.second.back();
        if (t.first == lost) {
            firstLost = t.second.front();
            lastLost = t.second.back();
        }
    }
    EXPECT_LT(lastFailed, firstLost);
    EXPECT_EQ(lastLost, declared - 1);
}

// The session's X server killed under it: the program ends within seconds (the toolkit ends
// it with status 1), with no crash; the files saved before stay whole.
TEST(Faults, XServerKilledMidSession)
{
    auto workers = faultrun::startWorkers(1);
    ASSERT_FALSE(workers.empty());
    Worker &w = *workers[0];
    Case c;
    c.trust(w);
    seedFiles(c);
    std::string never = c.tmp.file("never");
    std::string steps = sessionStart();
    steps = steps.substr(0, steps.find("{\"op\":\"send\",\"opcode\":50}")) +
            "{\"op\":\"pause\",\"mark\":\"drawn\",\"file\":\"" + never + "\",\"timeout\":60}";
    LxpmPeer proxy(c.peers, "proxy", frontEnd(false) + steps, w.pmHost(), 0, "session-proxy", true);
    LxpmPeer pm(c.peers, "pm", faultrun::pmLaunch(proxy.port(), "PK", "[\"SessionKey\",\"SK\"]", proxy.told()), w.pmHost(),
                0, "conn-server", true);
    LxpmPeer cm(c.peers, "cm", faultrun::cmLaunch(pm.address(), "tok", pm.told()), w.cmHost());
    double killedAt = 0;
    faultrun::Options o;
    o.timeout = 60;
    Result r = faultrun::run(w, c, {"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"}, o,
                             [&](pid_t) {
                                 for (int i = 0; i < 300 && proxy.lines("\"mark\": \"drawn\"").empty(); i++)
                                     usleep(100 * 1000);
                                 usleep(300 * 1000);
                                 timespec t;
                                 clock_gettime(CLOCK_MONOTONIC, &t);
                                 killedAt = t.tv_sec + t.tv_nsec / 1e9;
                                 kill(w.x.pid(), SIGKILL);
                             });
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    double after = t.tv_sec + t.tv_nsec / 1e9 - killedAt;
    cm.finish();
    pm.finish();
    proxy.finish();
    ASSERT_FALSE(proxy.lines("\"mark\": \"drawn\"").empty()) << proxy.log() << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_LT(after, 10.0);
    EXPECT_NE(r.err.find("Fatal IO error"), std::string::npos) << r.err;
    EXPECT_EQ(faultrun::sanitizerReport(r.err), "");
    EXPECT_TRUE(faultrun::processesWithHome(c.home.path()).empty());
    EXPECT_EQ(checkFiles(c, cm.address()), "");
    // The proxy saw the link close after its drawing had been answered.
    EXPECT_FALSE(proxy.lines("\"event\": \"closed\"").empty()) << proxy.log();
}

// A window of the engine's own X connection (one carrying QRN_LXID, or the adaptor's), 0 when
// none is shown.
uint32_t engineWindow(const std::string &display)
{
    xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return 0;
    }
    xcb_intern_atom_reply_t *a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, 8, "QRN_LXID"), nullptr);
    uint32_t atom = a ? a->atom : 0, found = 0;
    free(a);
    std::vector<uint32_t> todo = {xcb_setup_roots_iterator(xcb_get_setup(c)).data->root};
    while (atom && !todo.empty() && !found) {
        uint32_t w = todo.back();
        todo.pop_back();
        xcb_get_property_reply_t *p =
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom, XCB_ATOM_ANY, 0, 1), nullptr);
        if (p && p->type)
            found = w;
        free(p);
        xcb_query_tree_reply_t *t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
        if (t) {
            xcb_window_t *k = xcb_query_tree_children(t);
            todo.insert(todo.end(), k, k + xcb_query_tree_children_length(t));
        }
        free(t);
    }
    xcb_disconnect(c);
    return found;
}

// The engine's own X connection killed under a drawn session (xkill of one of its windows),
// the display and the program's other connection staying: the session ends at once with no
// crash, and says why in the event log and on standard error (it ended silently).
TEST(Faults, EngineConnectionKilledMidSession)
{
    auto workers = faultrun::startWorkers(1);
    ASSERT_FALSE(workers.empty());
    Worker &w = *workers[0];
    Case c;
    c.trust(w);
    std::string never = c.tmp.file("never");
    std::string steps = sessionStart();
    steps = steps.substr(0, steps.find("{\"op\":\"send\",\"opcode\":50}")) +
            "{\"op\":\"pause\",\"mark\":\"drawn\",\"file\":\"" + never + "\",\"timeout\":60}";
    LxpmPeer proxy(c.peers, "proxy", frontEnd(false) + steps, w.pmHost(), 0, "session-proxy", true);
    LxpmPeer pm(c.peers, "pm", faultrun::pmLaunch(proxy.port(), "PK", "[\"SessionKey\",\"SK\"]", proxy.told()), w.pmHost(),
                0, "conn-server", true);
    LxpmPeer cm(c.peers, "cm", faultrun::cmLaunch(pm.address(), "tok", pm.told()), w.cmHost());
    uint32_t killed = 0;
    faultrun::Options o;
    o.timeout = 60;
    Result r = faultrun::run(w, c, {"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"}, o,
                             [&](pid_t) {
                                 for (int i = 0; i < 300 && proxy.lines("\"mark\": \"drawn\"").empty(); i++)
                                     usleep(100 * 1000);
                                 usleep(300 * 1000);
                                 killed = engineWindow(w.x.display_name());
                                 char id[16];
                                 snprintf(id, sizeof id, "0x%x", killed);
                                 if (killed)
                                     harness::run_command({"xkill", "-display", w.x.display_name(), "-id", id});
                             });
    cm.finish();
    pm.finish();
    proxy.finish();
    ASSERT_FALSE(proxy.lines("\"mark\": \"drawn\"").empty()) << proxy.log() << r.err;
    ASSERT_NE(killed, 0u) << "no window of the engine's connection";
    EXPECT_EQ(r.signal, 0);
    EXPECT_LT(r.seconds, 50.0) << "the program did not end";
    EXPECT_NE(r.err.find("Connection to the local display lost."), std::string::npos) << r.err;
    std::string log = harness::read_file(c.home.path() + "/Tolvar_Vimora_Client/13.80/Log/Tolvar_Vimora_Client.html");
    EXPECT_NE(log.find("Connection to the local display lost"), std::string::npos) << log;
    EXPECT_EQ(faultrun::sanitizerReport(r.err), "");
    EXPECT_TRUE(faultrun::processesWithHome(c.home.path()).empty());
    // No box (the display it would be shown on may be the one lost) and the status of an ended
    // session.
    EXPECT_EQ(r.boxes, "");
    EXPECT_EQ(r.status, 0) << r.err;
}

// The window's parent on the display, 0 when it cannot be read.
uint32_t parentOn(const std::string &display, uint32_t window)
{
    xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
    xcb_query_tree_reply_t *t =
        xcb_connection_has_error(c) ? nullptr : xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    uint32_t parent = t ? t->parent : 0;
    free(t);
    xcb_disconnect(c);
    return parent;
}

// The local window manager replaced under a drawn session in the multiple-window mode
// ("openbox --replace"): the old manager gives the window back and destroys its frame, the
// new one frames it; the engine follows without an X error on its connection (its trace
// holds none) and the session goes on to its normal end.
TEST(Faults, WindowManagerReplacedMidSession)
{
    auto workers = faultrun::startWorkers(1);
    ASSERT_FALSE(workers.empty());
    Worker &w = *workers[0];
    Case c;
    c.trust(w);
    std::string replaced = c.tmp.file("replaced"), trace = c.tmp.file("trace");
    std::string steps = sessionStart();
    steps = steps.substr(0, steps.find("{\"op\":\"send\",\"opcode\":50}")) +
            "{\"op\":\"pause\",\"mark\":\"drawn\",\"file\":\"" + replaced + "\",\"timeout\":60}," +
            "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":20}";
    LxpmPeer proxy(c.peers, "proxy", frontEnd(false) + steps, w.pmHost(), 0, "session-proxy", true);
    LxpmPeer pm(c.peers, "pm", faultrun::pmLaunch(proxy.port(), "PK", "[\"SessionKey\",\"SK\"]", proxy.told()), w.pmHost(),
                0, "conn-server", true);
    LxpmPeer cm(c.peers, "cm", faultrun::cmLaunch(pm.address(), "tok", pm.told()), w.cmHost());
    uint32_t window = 0, before = 0, after = 0;
    pid_t next = -1;
    faultrun::Options o;
    o.timeout = 60;
    const std::string d = w.x.display_name();
    Result r = faultrun::run(
        w, c, {"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg", "--dump", trace}, o, [&](pid_t) {
            for (int i = 0; i < 300 && proxy.lines("\"mark\": \"drawn\"").empty(); i++)
                usleep(100 * 1000);
            for (int i = 0; i < 100 && !window; i++, usleep(50 * 1000))
                window = engineWindow(d);
            before = window ? parentOn(d, window) : 0;
            harness::SpawnOptions so;
            so.env = {"DISPLAY=" + d};
            so.out = so.err = "/dev/null";
            next = harness::spawn_process({"openbox", "--replace", "--sm-disable"}, so);
            // Framed anew: a parent that is neither the old frame nor the root.
            uint32_t root = 0;
            for (int i = 0; i < 200; i++, usleep(50 * 1000)) {
                after = parentOn(d, window);
                xcb_connection_t *x = xcb_connect(d.c_str(), nullptr);
                root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
                xcb_disconnect(x);
                if (after && after != before && after != root)
                    break;
            }
            usleep(500 * 1000);  // the notifications of the change handled
            harness::write_file(replaced, "1");
        });
    if (next > 0) {
        kill(next, SIGTERM);
        int status;
        waitpid(next, &status, 0);
    }
    cm.finish();
    pm.finish();
    proxy.finish();
    ASSERT_FALSE(proxy.lines("\"mark\": \"drawn\"").empty()) << proxy.log() << r.err;
    ASSERT_NE(window, 0u) << "no window of the engine's connection";
    EXPECT_NE(after, before) << "the new manager did not frame the session's window";
    EXPECT_EQ(r.status, 0) << r.err << r.boxes;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(faultrun::sanitizerReport(r.err), "");
    std::string t = harness::read_file(trace);
    EXPECT_FALSE(t.empty()) << "no trace";
    size_t errors = 0;
    for (size_t at = t.find("XError:"); at != std::string::npos; at = t.find("XError:", at + 1))
        errors++;
    EXPECT_EQ(errors, 0u) << "X errors on the engine's connection (its trace)";
}

// A local display of 30 bits, whose visuals are all deeper than a session's pixels: the start
// is refused with a box that names the depth, before the proxy's session is drawn.
TEST(Faults, DisplayOfThirtyBitsRefusedNamingItsDepth)
{
    setenv("TVMXC_TEST_DEPTH", "30", 1);
    auto workers = faultrun::startWorkers(1);
    unsetenv("TVMXC_TEST_DEPTH");
    ASSERT_FALSE(workers.empty());
    Worker &w = *workers[0];
    Case c;
    c.trust(w);
    LxpmPeer proxy(c.peers, "proxy", frontEnd(false) + sessionStart(), w.pmHost(), 0, "session-proxy", true);
    LxpmPeer pm(c.peers, "pm", faultrun::pmLaunch(proxy.port(), "PK", "[\"SessionKey\",\"SK\"]", proxy.told()), w.pmHost(),
                0, "conn-server", true);
    LxpmPeer cm(c.peers, "cm", faultrun::cmLaunch(pm.address(), "tok", pm.told()), w.cmHost());
    faultrun::Options o;
    o.timeout = 60;
    Result r = faultrun::run(w, c, {"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"}, o);
    cm.finish();
    pm.finish();
    proxy.finish();
    EXPECT_NE(r.boxes.find("The local display's depth of 30 bits is not supported"), std::string::npos)
        << r.boxes << "\n" << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(faultrun::sanitizerReport(r.err), "");
    EXPECT_TRUE(faultrun::processesWithHome(c.home.path()).empty());
    std::string log = harness::read_file(c.home.path() + "/Tolvar_Vimora_Client/13.80/Log/Tolvar_Vimora_Client.html");
    EXPECT_NE(log.find("depth of 30 bits"), std::string::npos) << log;
}

// A certificate that is not the stored one, and an unknown one declined in the question: the
// login is refused with its message before any request, nothing enters the store, status 0.
TEST(Faults, WrongCertificateRefusesTheLogin)
{
    auto workers = faultrun::startWorkers(1);
    ASSERT_FALSE(workers.empty());
    Worker &w = *workers[0];
    harness::TempDir other;
    ASSERT_EQ(system(("cd " + other.path() +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -subj /CN=tvmxc-other -days 2 "
                      "-keyout k.pem -out c.pem 2>/dev/null")
                         .c_str()),
              0);
    struct Row {
        const char *name;
        bool stored;  // the store trusts the test certificate; the server presents the other
        int questions;  // the question shown
    } rows[] = {{"another than the stored one, declined", true, 1}, {"unknown, declined", false, 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Case c;
        if (row.stored)
            c.trust(w);
        seedFiles(c);
        std::map<std::string, std::string> store = harness::tree_snapshot(c.storeDir());
        std::string cert = row.stored ? other.path() : harness::test_cert_dir();
        LxpmPeer cm(c.peers, "cm",
                    harness::step_handshake_plain(2) + ",{\"op\":\"tls\",\"cert\":\"" + cert + "/c.pem\",\"key\":\"" +
                        cert + "/k.pem\",\"may_fail\":true},{\"op\":\"expect_close\",\"timeout\":30}",
                    w.cmHost());
        faultrun::Options o;
        o.cert = faultrun::CERT_DECLINE;
        Result r = faultrun::run(w, c, {"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"}, o);
        cm.finish();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.certQuestions, row.questions);
        EXPECT_EQ(r.boxes, "Failed to connect to host " + cm.address() + ".|") << r.err;
        EXPECT_EQ(cm.lines("\"event\": \"request\"").size(), 0u) << cm.log();
        EXPECT_EQ(harness::tree_snapshot(c.storeDir()), store);
        EXPECT_EQ(faultrun::sanitizerReport(r.err), "");
        EXPECT_TRUE(faultrun::processesWithHome(c.home.path()).empty());
        EXPECT_EQ(checkFiles(c, ""), "");
    }
}

// A session proxy that floods drawing and pings: memory stays bounded, every ping is answered,
// the main window is there, and the Quit that follows ends the run with 0.
TEST(Faults, FloodingSessionProxy)
{
    auto workers = faultrun::startWorkers(1);
    ASSERT_FALSE(workers.empty());
    Worker &w = *workers[0];
    Case c;
    c.trust(w);
    seedFiles(c);
    const uint32_t C = 1u << 21;
    std::string win = std::to_string(C | 8), gc = std::to_string(C | 9);
    std::string rects;
    for (int i = 0; i < 16; i++)
        rects += std::string(i ? "," : "") + "[" + std::to_string(i * 4) + "," + std::to_string(i * 3) + ",3,2]";
    LxpmPeer proxy(
        c.peers, "proxy",
        frontEnd(false) +
            "{\"op\":\"setup\",\"key\":\"SK\"},{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"},"
            "{\"op\":\"request\",\"name\":\"CreateDrawable\",\"fields\":{\"id\":1,\"width\":320,\"height\":240}},"
            "{\"op\":\"request\",\"name\":\"CreateSubwindow\",\"fields\":{\"window\":" + win +
            ",\"parent\":1,\"x\":10,\"y\":10,\"width\":64,\"height\":48}},"
            "{\"op\":\"request\",\"name\":\"MapWindow\",\"fields\":{\"window\":" + win + "}},"
            "{\"op\":\"request\",\"requests\":[{\"name\":\"CreateGC\",\"id\":" + gc +
            ",\"depth\":24,\"foreground\":[0,0,255,0]}]},"
            "{\"op\":\"sleep\",\"seconds\":1},"
            "{\"op\":\"flood\",\"bytes\":4294967296,\"seconds\":10,\"ping_every\":32768,\"requests\":["
            "{\"name\":\"ChangeGC\",\"id\":" + gc + ",\"foreground\":[0,255,0,0]},"
            "{\"name\":\"PolyFillRect\",\"drawable\":" + win + ",\"gc\":" + gc + ",\"rects\":[" + rects + "]},"
            "{\"name\":\"PolyLine\",\"drawable\":" + win + ",\"gc\":" + gc + ",\"points\":[[0,0],[63,47],[0,47]]}]},"
            "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":30}",
        w.pmHost(), 0, "session-proxy", true);
    LxpmPeer pm(c.peers, "pm",
                faultrun::pmLaunch(proxy.port(), "PK", "[\"SessionKey\",\"SK\"],[\"CustomTitle\",\"Flooded @u\"]", proxy.told()),
                w.pmHost(), 0, "conn-server", true);
    LxpmPeer cm(c.peers, "cm", faultrun::cmLaunch(pm.address(), "tok", pm.told()), w.cmHost());
    long baseKb = 0, peakKb = 0;
    bool found = false, asked = false;
    faultrun::Options o;
    o.timeout = 90;
    // Under the address sanitizer freed memory waits in its quarantine (256 MB by default), which
    // would count as growth here: keep it small for this run.
    const char *asan = getenv("ASAN_OPTIONS");
    o.env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                    "quarantine_size_mb=8:thread_local_quarantine_size_kb=256");
    Result r = faultrun::run(
        w, c, {"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"}, o, [&](pid_t pid) {
            auto rss = [&] {
                std::string st = harness::read_file("/proc/" + std::to_string(pid) + "/status");
                size_t p = st.find("VmRSS:");
                return p == std::string::npos ? 0L : atol(st.c_str() + p + 6);
            };
            auto flooding = [&] { return proxy.lines("\"event\": \"flood\"").empty() && kill(pid, 0) == 0; };
            for (int i = 0; i < 600 && proxy.lines("flood_start").empty(); i++)
                usleep(20 * 1000);
            baseKb = rss();
            std::thread sampler([&] {
                // Bounded: a proxy that fails before the flood's end never logs it.
                for (int i = 0; i < 3000 && flooding(); i++) {
                    peakKb = std::max(peakKb, rss());
                    usleep(20 * 1000);
                }
            });
            // Under the flood the main window is found by the title the session gave it (the
            // session's own unmapped root window carries it too).
            std::string ids;
            for (int i = 0; i < 50 && ids.empty() && flooding(); i++) {
                harness::run_command({"env", "DISPLAY=" + w.x.display_name(), "xdotool", "search", "--onlyvisible",
                                      "--name", "^Flooded alice"},
                                     &ids);
                if (ids.empty())
                    usleep(100 * 1000);
            }
            found = !ids.empty() && flooding();
            // It answers the window manager's close with the end question; the run's driver
            // answers that with Return, on the focused Cancel.
            unsigned long id = found ? strtoul(ids.c_str(), nullptr, 10) : 0;
            std::string question = "This will end your X Window session on " + w.pmHost();
            auto shown = [&](const harness::HookSnapshot &s) {
                const harness::HookWidget *b = s.widget("lblMessage");
                return b && b->visible && b->text.find(question) == 0;
            };
            for (int i = 0; i < 4 && id && !asked && flooding(); i++)
                asked = w.keyIn(id, "alt+F4") && w.hook->wait_for(shown, nullptr, 3000) && flooding();
            sampler.join();
        });
    cm.finish();
    pm.finish();
    EXPECT_EQ(proxy.finish(), 1) << proxy.error();
    for (const std::string &l : proxy.lines("\"code\": 4,"))
        EXPECT_EQ(l.find("\"upstream\""), std::string::npos) << "the cancelled question ended the session: " << l;
    std::vector<std::string> f = proxy.lines("\"event\": \"flood\"");
    ASSERT_EQ(f.size(), 1u) << proxy.log();
    printf("flood: %s; client RSS %ld kB before, peak %ld kB\n", f[0].c_str(), baseKb, peakKb);
    long floodBytes = atol(f[0].c_str() + f[0].find("\"bytes\": ") + 9);
    EXPECT_GT(floodBytes, 16L << 20);
    EXPECT_GT(baseKb, 0);
    EXPECT_LT(peakKb - baseKb, 64L * 1024) << "the client's memory grows with the flood";
    EXPECT_TRUE(found) << "no main window during the flood\n" << r.shown;
    EXPECT_TRUE(asked) << "no end question during the flood\n" << r.boxes;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(faultrun::sanitizerReport(r.err), "");
    EXPECT_TRUE(faultrun::processesWithHome(c.home.path()).empty());
    EXPECT_EQ(checkFiles(c, cm.address()), "");
}

// The session announces print files with hostile names; the automatic print fetches them into
// the per-user temporary directory. Names are reduced to their last element, "..", control
// characters and a link planted in the directory are refused with a line in the event log,
// and nothing is written outside the directory.
TEST(Faults, HostileDownloadNamesStayInTheTargetDirectory)
{
    auto workers = faultrun::startWorkers(1);
    ASSERT_FALSE(workers.empty());
    Worker &w = *workers[0];
    Case c;
    c.trust(w);
    seedFiles(c);
    harness::TempDir bin, outside;
    // The print command: records its arguments and the files' contents.
    harness::write_file(bin.file("lpr"), "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " + bin.file("argv") +
                                             "; cat \"$a\" >> " + bin.file("printed") + "; done\n");
    chmod(bin.file("lpr").c_str(), 0755);
    // A per-user temporary directory of this run, with a link to a file outside planted in it.
    std::string user = "tvmxc-dl-" + std::to_string(getpid());
    std::string target = "/tmp/.tvmxc/" + user;
    harness::run_command({"rm", "-rf", target});
    ASSERT_EQ(harness::run_command({"mkdir", "-p", "-m", "0700", target}), 0);
    ASSERT_EQ(symlink(outside.file("victim").c_str(), (target + "/planted").c_str()), 0);
    struct Name {
        const char *json;  // as announced
        const char *saved;  // the file it becomes, "" when refused
        const char *body;
    } names[] = {{"../dlx", "dlx", "X1"}, {"a/../../dly", "dly", "Y2"}, {"/abs/dlz", "dlz", "Z3"},
                 {"..", "", "D4"},        {"bad\\u0001name", "", "C5"}, {"planted", "", "P6"}};
    std::string spool = "{", stream = "[";
    for (const Name &n : names) {
        spool += std::string(spool.size() > 1 ? "," : "") + "\"" + n.json + "\":{\"body\":\"" + n.body + "\",\"kind\":\"p\"}";
        stream += std::string(stream.size() > 1 ? "," : "") + "[\"p\",\"" + n.json + "\",\"" + n.body + "\"]";
    }
    spool += "}";
    stream += "]";
    std::string go = c.tmp.file("go");
    std::string steps = sessionStart();
    steps = steps.substr(0, steps.find("{\"op\":\"send\",\"opcode\":50}")) +
            "{\"op\":\"send\",\"opcode\":66},{\"op\":\"pause\",\"mark\":\"announced\",\"file\":\"" + go +
            "\",\"timeout\":60},{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":20}";
    LxpmPeer proxy(c.peers, "proxy", frontEnd(false) + steps, w.pmHost(), 0, "session-proxy", true);
    LxpmPeer pm(c.peers, "pm",
                faultrun::pmLaunch(proxy.port(), "PK",
                                   "[\"SessionKey\",\"SK\"],[\"PromptWhenDone\",\"2\"],[\"ShowPrintingProgress\",\"0\"]",
                                   proxy.told()) +
                    ",{\"op\":\"serve\",\"count\":2,\"timeout\":60,\"state\":{\"spool\":" + spool +
                    "}},{\"op\":\"second_connection\",\"steps\":[" + harness::step_handshake() +
                    ",{\"op\":\"serve_stream\",\"auth\":\"AUTH\",\"files\":" + stream +
                    "}]},{\"op\":\"expect_close\",\"timeout\":60}",
                w.pmHost(), 0, "conn-server", true);
    LxpmPeer cm(c.peers, "cm", faultrun::cmLaunch(pm.address(), "tok", pm.told()), w.cmHost());
    faultrun::Options o;
    o.env = {"USER=" + user, "PATH=" + bin.path() + ":/usr/bin:/bin"};
    // The log file, named relative to the per-user directory.
    std::string logFile = c.home.path() + "/Tolvar_Vimora_Client/13.80/dl.log";
    Result r = faultrun::run(w, c, {"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg", "--log", "dl.log"}, o,
                             [&](pid_t) {
        for (int i = 0; i < 300 && pm.lines("\"op\": \"serve_stream\"").empty(); i++)
            usleep(100 * 1000);
        for (int i = 0; i < 100 && harness::read_file(bin.file("printed")).size() < 6; i++)
            usleep(100 * 1000);
        usleep(500 * 1000);
        harness::write_file(go, "go");
    });
    cm.finish();
    pm.finish();
    proxy.finish();
    EXPECT_FALSE(pm.lines("\"op\": \"serve_stream\"").empty()) << pm.log() << r.err;
    EXPECT_EQ(r.status, 0) << r.err << r.boxes;
    // The accepted names were printed from the directory; the refused ones never written.
    EXPECT_EQ(harness::read_file(bin.file("argv")), target + "/dlx\n" + target + "/dly\n" + target + "/dlz\n");
    EXPECT_EQ(harness::read_file(bin.file("printed")), "X1Y2Z3");
    EXPECT_EQ(harness::read_file(outside.file("victim")), "");
    EXPECT_EQ(access(outside.file("victim").c_str(), F_OK), -1);
    std::map<std::string, std::string> left = harness::tree_snapshot(target);
    EXPECT_TRUE(left.empty()) << left.begin()->first;
    for (const char *n : {"dlx", "dly", "dlz", "x", "y"}) {
        EXPECT_NE(access(("/tmp/.tvmxc/" + std::string(n)).c_str(), F_OK), 0) << n;
        EXPECT_NE(access((c.home.path() + "/" + n).c_str(), F_OK), 0) << n;
    }
    // The refused names each have their line in the log file; the planted link was a name
    // that exists in the program's own folder: replaced without a question, and nothing went
    // through it.
    std::string log = harness::read_file(logFile);
    for (const char *refused : {"Could not write to local file \"..\"", "Could not write to local file \"bad\001name\""})
        EXPECT_NE(log.find(refused), std::string::npos) << refused << "\n" << log;
    // and the user is told which files have no local copy
    EXPECT_EQ(r.boxes, "These files could not be written to the local folder:\n..: Invalid argument\n"
                       "bad\001name: Invalid argument\nplanted: Too many levels of symbolic links\n|");
    EXPECT_EQ(faultrun::sanitizerReport(r.err), "");
    EXPECT_TRUE(faultrun::processesWithHome(c.home.path()).empty());
    EXPECT_EQ(checkFiles(c, cm.address()), "");
    harness::run_command({"rm", "-rf", target});
}

// A download killed midway leaves its hidden partial file behind; the next run of the program
// (here one that only prints its version) removes it, and keeps a live process's.
TEST(Faults, KilledDownloadLeavesNoPartialFile)
{
    auto workers = faultrun::startWorkers(1);
    ASSERT_FALSE(workers.empty());
    Worker &w = *workers[0];
    Case c;
    c.trust(w);
    seedFiles(c);
    harness::TempDir bin;
    harness::write_file(bin.file("lpr"), "#!/bin/sh\nexit 0\n");
    chmod(bin.file("lpr").c_str(), 0755);
    std::string user = "tvmxc-kill-" + std::to_string(getpid());
    std::string target = "/tmp/.tvmxc/" + user;
    harness::run_command({"rm", "-rf", target});
    ASSERT_EQ(harness::run_command({"mkdir", "-p", "-m", "0700", target}), 0);
    // a temporary of a process that still runs (this one): kept
    std::string live = target + "/.tvmxc" + std::to_string(getpid()) + ".0~";
    ASSERT_TRUE(harness::write_file(live, "live"));
    std::string resume = c.tmp.file("resume");  // the download goes on (into a closed connection)
    std::string steps = sessionStart();
    steps = steps.substr(0, steps.find("{\"op\":\"send\",\"opcode\":50}")) +
            "{\"op\":\"send\",\"opcode\":66},{\"op\":\"expect_close\",\"timeout\":60}";
    LxpmPeer proxy(c.peers, "proxy", frontEnd(false) + steps, w.pmHost(), 0, "session-proxy", true);
    LxpmPeer pm(c.peers, "pm",
                faultrun::pmLaunch(proxy.port(), "PK",
                                   "[\"SessionKey\",\"SK\"],[\"PromptWhenDone\",\"2\"],[\"ShowPrintingProgress\",\"0\"]",
                                   proxy.told()) +
                    ",{\"op\":\"serve\",\"count\":2,\"timeout\":60,\"state\":{\"spool\":{\"big.ps\":{\"kind\":\"p\","
                    "\"size\":5000000}}}},{\"op\":\"second_connection\",\"steps\":[" + harness::step_handshake() +
                    ",{\"op\":\"serve_stream\",\"auth\":\"AUTH\",\"files\":[[\"p\",\"big.ps\",{\"size\":5000000,"
                    "\"stall_at\":300000,\"stall\":60,\"stall_until\":\"" + resume + "\"}]]}]},{\"op\":\"expect_close\",\"timeout\":60}",
                w.pmHost(), 0, "conn-server", true);
    LxpmPeer cm(c.peers, "cm", faultrun::cmLaunch(pm.address(), "tok", pm.told()), w.cmHost());
    faultrun::Options o;
    o.env = {"USER=" + user, "PATH=" + bin.path() + ":/usr/bin:/bin"};
    // The partial files of the target directory: name and size.
    auto partial = [&] {
        std::map<std::string, long> out;
        for (const auto &f : harness::tree_snapshot(target))
            if (f.first.rfind(".tvmxc", 0) == 0 && target + "/" + f.first != live)
                out[f.first] = (long)f.second.size();
        return out;
    };
    std::map<std::string, long> cut;
    Result r = faultrun::run(w, c, {"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"}, o, [&](pid_t pid) {
        // the download stalls at 300,000 bytes: the program is killed there
        for (int i = 0; i < 600; i++) {
            cut = partial();
            if (!cut.empty() && cut.begin()->second == 300000)
                break;
            usleep(100 * 1000);
        }
        kill(pid, SIGKILL);
    });
    harness::write_file(resume, "");
    cm.finish();
    pm.finish();
    proxy.finish();
    EXPECT_EQ(r.signal, SIGKILL) << r.err;
    ASSERT_EQ(cut.size(), 1u) << pm.log() << r.err;
    EXPECT_EQ(cut.begin()->second, 300000);
    EXPECT_EQ(partial(), cut);  // left by the killed run
    Result next = faultrun::run(w, c, {"--version"}, o);
    EXPECT_FALSE(next.out.empty()) << next.err;  // the version printed
    EXPECT_TRUE(partial().empty()) << partial().begin()->first;
    EXPECT_EQ(harness::read_file(live), "live");
    EXPECT_TRUE(faultrun::processesWithHome(c.home.path()).empty());
    harness::run_command({"rm", "-rf", target});
}

namespace {

// The entries of a directory (any kind), without descending.
std::set<std::string> entriesOf(const std::string &dir)
{
    std::set<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// The visible widget of that name in a window whose title holds the text; false when none
// shows in time.
bool shownIn(const Worker &w, const std::string &name, const std::string &title, harness::HookWidget *out,
             int timeoutMs = 20000)
{
    return w.hook->wait_for(
        [&](const harness::HookSnapshot &s) {
            for (const harness::HookWidget &hw : s.widgets)
                if (hw.name == name && hw.visible)
                    for (const harness::HookWindow &win : s.windows)
                        if (win.id == hw.window && win.title.find(title) != std::string::npos) {
                            *out = hw;
                            return true;
                        }
            return false;
        },
        nullptr, timeoutMs);
}

}  // namespace

// The same hostile names listed as the proxy's temporary files and saved through the Proxy
// Files dialog of the main window into the directory it proposes: the accepted ones land
// there under their last element, the refused ones each get their line in the log, the link
// planted there is asked about and nothing goes through it; nothing is written elsewhere.
TEST(Faults, HostileProxyFileNamesStayInTheTargetDirectory)
{
    auto workers = faultrun::startWorkers(1);
    ASSERT_FALSE(workers.empty());
    Worker &w = *workers[0];
    Case c;
    c.trust(w);
    seedFiles(c);
    harness::TempDir outside;
    // The dialog proposes the per-version directory; a link to a file outside is planted in it.
    std::string target = c.home.path() + "/Tolvar_Vimora_Client/13.80";
    ASSERT_EQ(symlink(outside.file("victim").c_str(), (target + "/planted").c_str()), 0);
    std::set<std::string> before = entriesOf(target);
    std::map<std::string, std::string> homeBefore = harness::tree_snapshot(c.home.path());
    struct Name {
        const char *json;   // as announced
        const char *saved;  // the file it becomes, "" when refused
        const char *body;
    } names[] = {{"../pfx", "pfx", "X1"}, {"a/../../pfy", "pfy", "Y2"}, {"/abs/pfz", "pfz", "Z3"},
                 {"..", "", "D4"},        {"bad\\u0001name", "", "C5"}, {"planted", "", "P6"}};
    std::string files = "{";
    for (const Name &n : names)
        files += std::string(files.size() > 1 ? "," : "") + "\"" + n.json + "\":{\"body\":\"" + n.body + "\",\"kind\":\"p\"}";
    files += "}";
    std::string go = c.tmp.file("go");
    std::string steps = sessionStart();
    steps = steps.substr(0, steps.find("{\"op\":\"send\",\"opcode\":50}")) + "{\"op\":\"pause\",\"mark\":\"up\",\"file\":\"" +
            go + "\",\"timeout\":90},{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":20}";
    LxpmPeer proxy(c.peers, "proxy", frontEnd(false) + steps, w.pmHost(), 0, "session-proxy", true);
    LxpmPeer pm(c.peers, "pm",
                faultrun::pmLaunch(proxy.port(), "PK",
                                   "[\"SessionKey\",\"SK\"],[\"PromptWhenDone\",\"0\"],[\"ShowPrintingProgress\",\"0\"]",
                                   proxy.told()) +
                    ",{\"op\":\"serve\",\"until_close\":true,\"timeout\":120,\"state\":{\"stream\":true,\"proxy_files\":" +
                    files + "}}",
                w.pmHost(), 0, "conn-server", true);
    LxpmPeer cm(c.peers, "cm", faultrun::cmLaunch(pm.address(), "tok", pm.told()), w.cmHost());
    std::string logFile = target + "/pf.log";
    std::string driven;  // what the drive could not do
    Result r = faultrun::run(w, c, {"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg", "--log", "pf.log"},
                             faultrun::Options(), [&](pid_t) {
        auto fail = [&](const std::string &what) { driven += what + "; "; };
        harness::HookWidget main, item, list, save, ok, close;
        for (int i = 0; i < 300 && proxy.lines("\"mark\": \"up\"").empty(); i++)
            usleep(100 * 1000);
        if (!w.hook->wait_widget("MainWnd", &main, "", 40000))
            return fail("no main window");
        // File > Proxy Files... (a loaded machine may lose the click that opens the menu)
        bool opened = false;
        for (int i = 0; i < 4 && !opened; i++) {
            harness::HookWidget bar;
            if (!w.hook->wait_widget("mniFile", &bar) || !w.click(bar))
                continue;
            if (w.hook->wait_widget("itmProxyFiles", &item, "", 4000) &&
                w.xdo({"mousemove", "--sync", std::to_string(item.x + item.w / 2), std::to_string(item.y + item.h / 2)}) == 0) {
                usleep(300 * 1000);
                w.xdo({"mousedown", "1"});
                usleep(100 * 1000);
                w.xdo({"mouseup", "1"});
                opened = shownIn(w, "lstFiles", "Proxy Files", &list, 5000);
            }
            if (!opened) {
                w.xdo({"key", "Escape"});
                w.xdo({"key", "Escape"});
            }
        }
        if (!opened)
            return fail("no Proxy Files dialog");
        // Every row selected, then Save... into the proposed directory.
        bool all = false;
        for (int i = 0; i < 4 && !all; i++) {
            harness::HookWidget row;
            if (!shownIn(w, "lstFiles#0", "Proxy Files", &row) || !w.click(row) || !w.keyIn(row.window, "ctrl+a"))
                continue;
            all = w.hook->wait_for(
                [&](const harness::HookSnapshot &s) {
                    int selected = 0;
                    for (const harness::HookWidget &hw : s.widgets)
                        selected += hw.name.rfind("lstFiles#", 0) == 0 && hw.active;
                    return selected == 6;
                },
                nullptr, 3000);
        }
        if (!all)
            return fail("the rows not all selected");
        bool chosen = false;
        for (int i = 0; i < 4 && !chosen; i++)
            if (shownIn(w, "btnSave", "Proxy Files", &save) && w.click(save))
                chosen = shownIn(w, "btnOK", "Save Files To Directory", &ok, 4000);
        if (!chosen)
            return fail("no directory selection");
        for (int i = 0; i < 4; i++) {
            w.click(ok);
            if (!shownIn(w, "btnOK", "Save Files To Directory", &ok, 2000))
                break;
        }
        for (int i = 0; i < 300 && pm.lines("\"event\": \"stream_done\"").empty(); i++)
            usleep(100 * 1000);
        // The dialog back at rest (its list filled again), then closed; then the proxy quits.
        for (int i = 0; i < 100 && pm.lines("\"code\": 48").size() < 2; i++)
            usleep(100 * 1000);
        usleep(500 * 1000);
        for (int i = 0; i < 4 && shownIn(w, "btnClose", "Proxy Files", &close, 2000); i++) {
            w.click(close);
            w.hook->wait_gone("lstFiles", 3000);
        }
        harness::write_file(go, "go");
    });
    cm.finish();
    pm.finish();
    proxy.finish();
    EXPECT_EQ(driven, "") << r.shown;
    EXPECT_FALSE(pm.lines("\"event\": \"stream_done\"").empty()) << pm.log() << r.err;
    EXPECT_EQ(r.status, 0) << r.err << r.boxes;
    // The one send asked for every name; the accepted ones are in the directory, nothing else new.
    EXPECT_EQ(pm.lines("\"code\": 51").size(), 1u) << pm.log();
    for (const Name &n : names)
        if (*n.saved) {
            EXPECT_EQ(harness::read_file(target + "/" + n.saved), n.body) << n.saved;
        }
    std::set<std::string> after = entriesOf(target), added;
    for (const std::string &e : after)
        if (!before.count(e))
            added.insert(e);
    for (const char *own : {"pf.log", "Log", ".cache-font", ".cache-image", ".lock"})  // the program's own
        added.erase(own);
    EXPECT_EQ(added, (std::set<std::string>{"pfx", "pfy", "pfz"}));
    // No refused body anywhere under HOME.
    for (const auto &f : harness::tree_snapshot(c.home.path()))
        for (const char *refused : {"D4", "C5", "P6"})
            EXPECT_NE(f.second, refused) << f.first;
    // The link untouched, nothing written through it; nothing elsewhere under HOME or above it.
    char link[4096] = {0};
    EXPECT_EQ(readlink((target + "/planted").c_str(), link, sizeof link - 1), (ssize_t)outside.file("victim").size());
    EXPECT_EQ(std::string(link), outside.file("victim"));
    EXPECT_EQ(access(outside.file("victim").c_str(), F_OK), -1);
    EXPECT_TRUE(entriesOf(outside.path()).empty());
    for (const auto &f : harness::tree_snapshot(c.home.path()))
        if (f.first.rfind("Tolvar_Vimora_Client/13.80/", 0) != 0) {
            EXPECT_TRUE(homeBefore.count(f.first)) << "written outside: " << f.first;
        }
    for (const char *n : {"pfx", "pfy", "pfz"}) {
        EXPECT_NE(access((c.home.path() + "/Tolvar_Vimora_Client/" + n).c_str(), F_OK), 0) << n;
        EXPECT_NE(access((c.home.path() + "/" + n).c_str(), F_OK), 0) << n;
        EXPECT_NE(access((c.tmp.path() + "/" + n).c_str(), F_OK), 0) << n;
    }
    EXPECT_NE(access("/abs/pfz", F_OK), 0);
    // The refused names each have their line in the log file; the planted link was a name
    // that exists: the question about overwriting it came.
    std::string log = harness::read_file(logFile);
    for (const char *refused : {"Could not write to local file \"..\"", "Could not write to local file \"bad\001name\""})
        EXPECT_NE(log.find(refused), std::string::npos) << refused << "\n" << log;
    // and the user is told which files have no local copy
    EXPECT_EQ(r.boxes, "These files could not be written to the local folder:\n..: Invalid argument\n"
                       "bad\001name: Invalid argument\nplanted: Too many levels of symbolic links\n|");
    EXPECT_EQ(faultrun::sanitizerReport(r.err), "");
    EXPECT_TRUE(faultrun::processesWithHome(c.home.path()).empty());
    EXPECT_EQ(checkFiles(c, cm.address()), "");
}
