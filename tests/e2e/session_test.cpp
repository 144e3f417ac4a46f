// The real tvmxc command line against the simulated cluster manager, proxy manager and
// session proxy (real TLS, a private X server with openbox, the real engine): login, launch,
// the proxy's preface and LeanX setup, the session under its main window until the proxy's
// Quit, its drawing and title on the X server, the keep-alive pings, the link cut and the
// automatic reconnection, and no secret in anything the run writes.
#include "e2e/wholeprogram.h"
#include "harness/gui.h"
#include "harness/lxpmpeer.h"
#include "harness/pixels.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using e2e::hex;
using e2e::readTree;
using e2e::upper;
using harness::LxpmPeer;
using harness::step_expect;
using harness::step_handshake;
using harness::step_reply;

namespace {

const char *kAuthTypes = "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]";
const char *kLaunchTypes = "[\"byte\",\"byte\",\"string\",\"string\",\"string\",\"string\"]";

struct Result {
    int status;
    std::string out, err, boxes;
};


// Accepts every certificate question and answers every message box with Enter, keeping the
// boxes' texts, while a run goes on.
class GuiDriver {
public:
    // reply: when given, a startup prompt is answered with OK and a host prompt's reply box
    // with this text and Send Reply. closeConnection: the connection window that follows a box is
    // closed (the program ends).
    explicit GuiDriver(const std::string &reply = "", bool closeConnection = false)
        : closeConnection_(closeConnection), reply_(reply), t_([this] { loop(); }) {}
    ~GuiDriver() { stop(); }
    void stop()
    {
        done_ = true;
        if (t_.joinable())
            t_.join();
    }
    std::string boxes()
    {
        std::lock_guard<std::mutex> l(m_);
        return boxes_;
    }

private:
    void loop()
    {
        while (!done_) {
            harness::HookWidget w;
            if (hook_.wait_widget("btnAccept", &w, "", 100))
                hook_.press("btnAccept");
            if (!reply_.empty() && hook_.wait_widget("StartupPromptDlg", &w, "", 100) &&
                hook_.wait_widget("btnOK", &w, "", 100))
                hook_.press("btnOK");
            if (!reply_.empty() && hook_.wait_widget("edtReply", &w, "", 100)) {
                harness::type_in(w.window, reply_);
                if (hook_.wait_for(
                        [](const harness::HookSnapshot &s) {
                            const harness::HookWidget *b = s.widget("btnReply");
                            return b && b->sensitive;
                        },
                        nullptr, 5000))
                    hook_.press("btnReply");
            }
            if (hook_.wait_widget("lblMessage", &w, "", 100)) {
                // The reconnect notice is left open (closing it cancels the reconnection):
                // its text is kept once.
                bool notice = w.text.find("attempting to recover") != std::string::npos;
                {
                    std::lock_guard<std::mutex> l(m_);
                    if (!notice || boxes_.find(w.text) == std::string::npos)
                        boxes_ += w.text + "|";
                }
                if (notice) {
                    usleep(100 * 1000);
                    continue;
                }
                harness::key_in(w.window, "Return");
                hook_.wait_gone("lblMessage", 3000);
            }
            if (closeConnection_ && !boxes().empty() && hook_.wait_widget("ConnectionDlg", &w, "", 100)) {
                harness::key_in(w.window, "alt+F4");
                hook_.wait_gone("ConnectionDlg", 3000);
            }
        }
    }
    harness::GuiHook hook_;
    const bool closeConnection_;
    std::atomic<bool> done_{false};
    std::mutex m_;
    std::string boxes_;
    std::string reply_;
    std::thread t_;
};

std::string base64(const std::string &s)
{
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < s.size(); i += 3) {
        unsigned v = (unsigned char)s[i] << 16 | (i + 1 < s.size() ? (unsigned char)s[i + 1] << 8 : 0) |
                     (i + 2 < s.size() ? (unsigned char)s[i + 2] : 0);
        out += a[v >> 18 & 63];
        out += a[v >> 12 & 63];
        out += i + 1 < s.size() ? a[v >> 6 & 63] : '=';
        out += i + 2 < s.size() ? a[v & 63] : '=';
    }
    return out;
}

// The forms a secret may take in an output: as it is, hex in either case, and base64 at each
// of the three alignments it may stand at inside a longer text (the groups its neighbours
// share left out).
std::vector<std::pair<std::string, std::string>> formsOf(const std::string &secret)
{
    std::vector<std::pair<std::string, std::string>> f = {
        {"clear", secret}, {"hex", hex(secret)}, {"HEX", upper(hex(secret))}};
    for (int k = 0; k < 3; k++) {
        std::string enc = base64(std::string(k, '\0') + secret);
        size_t from = k ? 4 : 0;
        f.push_back({"base64+" + std::to_string(k), enc.substr(from, enc.size() - from - 4)});
    }
    return f;
}

// The texts of an upstream startup answer (37) as the proxy logged it: host, user,
// password, command.
std::vector<std::string> answerTexts(const std::string &hexLine)
{
    std::string b;
    for (size_t i = 0; i + 1 < hexLine.size(); i += 2)
        b += (char)std::stoi(hexLine.substr(i, 2), nullptr, 16);
    std::vector<std::string> out;
    size_t at = 4 + 4;  // head, the four modes
    for (int i = 0; i < 4 && at + 2 <= b.size(); i++) {
        size_t n = (unsigned char)b[at] | (unsigned char)b[at + 1] << 8;
        out.push_back(b.substr(at + 2, n));
        at += 2 + n;
    }
    return out;
}

class WholeProgram : public e2e::DisplaySuite<800, 600> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x_.running());
        // An installation of its own: the binary with the deployment file of the cipher keys.
        binary_ = e2e::installBinary(inst_);
        ASSERT_FALSE(binary_.empty());
        // The simulated servers' certificate, trusted through the store of the temporary HOME:
        // every simulated server presents it, the store names their hosts.
        ASSERT_TRUE(e2e::pinTestCertificate(home_.path(), "127.0.0.1,127.0.0.2,127.0.0.3"));
    }
    // The program with HOME, TMPDIR and the display given; killed after timeout seconds.
    Result run(const std::vector<std::string> &args, int timeout = 60, const std::vector<std::string> &env = {},
               const std::string &reply = "", bool closeConnection = false)
    {
        GuiDriver gui(reply, closeConnection);
        Result r = runBare(args, timeout, env);
        gui.stop();
        r.boxes = gui.boxes();
        return r;
    }
    Result runBare(const std::vector<std::string> &args, int timeout, const std::vector<std::string> &env = {})
    {
        std::string outPath = io_.file("out"), errPath = io_.file("err");
        e2e::Launch l{{binary_, "--display", x_.display_name()}, home_.path(), tmp_.path(), outPath, errPath, env};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        pid_t pid = e2e::spawn(l);
        int st = 0;
        e2e::reapWithin(pid, timeout, &st);
        Result r;
        r.status = e2e::exitStatus(st);
        r.out = harness::read_file(outPath);
        r.err = harness::read_file(errPath);
        return r;
    }
    std::string login(const std::string &user = "alice")
    {
        return step_handshake() + "," + step_expect(17, 1, kAuthTypes) + "," +
               step_reply(17, 1, 1,
                          "[[\"version\",[13,9,0,0]],[\"byte\",4],[\"byte\",0],[\"string\",\"" + user +
                              "\"],[\"string\",\"\"]]");
    }
    // told: the proxy's, touched once the reply is sent
    std::string pmLaunch(int proxyPort, const std::string &key, const std::string &pairs, const std::string &told)
    {
        return step_handshake() + "," +
               step_expect(20, 5, "[\"byte\",\"userfile\",\"userfile\",\"string\",\"sockaddr\",\"version\"]") + "," +
               harness::tell(step_reply(20, 5, 1,
                                        "[[\"u16\",6010],[\"block\",\"TWEB\",[" + pairs + "]],[\"u16\"," +
                                            std::to_string(proxyPort) + "],[\"version\",[13,9,0,0]],[\"string\",\"" + key +
                                            "\"]]"),
                             told);
    }
    // told: the proxy manager's, touched once the reply is sent
    std::string cmLaunch(const std::string &pm, const std::string &token, const std::string &told)
    {
        return login() + "," + step_expect(24, 1, kLaunchTypes) + "," +
               harness::tell(step_reply(24, 1, 1,
                                        "[[\"byte\",0],[\"u16\",10],[\"string\",\"" + pm +
                                            "\"],[\"userfile\",\"alice,p,desk.cfg,,\"],[\"string\",\"" + token + "\"]]"),
                             told);
    }
    harness::TempDir home_, tmp_, io_, peers_, inst_;
    std::string binary_;
};

}  // namespace

TEST_F(WholeProgram, LaunchReachesTheSessionProxyWithItsKeys)
{
    LxpmPeer proxy(peers_, "proxy",
                   "{\"op\":\"front_end\",\"key\":\"PK-1\"},{\"op\":\"setup\",\"key\":\"SK-1\"},"
                   "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"},"
                   "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":20}",
                   "127.0.0.3", 0, "session-proxy", true);
    LxpmPeer pm(peers_, "pm",
                pmLaunch(proxy.port(), "PK-1", "[\"SessionKey\",\"SK-1\"],[\"ProxyNodeName\",\"pnode\"]", proxy.told()),
                "127.0.0.3", 0, "conn-server", true);
    LxpmPeer cm(peers_, "cm", cmLaunch(pm.address(), "tok-1", pm.told()), "127.0.0.2");
    Result r = run({"-h", cm.address(), "-u", "alice", "-p", "pw-1", "-c", "desk.cfg"});
    EXPECT_EQ(cm.finish(), 1) << cm.error() << r.err;
    EXPECT_EQ(pm.finish(), 1) << pm.error() << r.err;
    proxy.finish();
    // The preface is the proxy manager's key; the setup carries the configuration's session key.
    EXPECT_EQ(proxy.lines("\"event\": \"preface\"").size(), 1u) << proxy.log();
    EXPECT_NE(proxy.log().find("\"auth\": \"" + hex("UCQSDLSBYSK-1") + "\""), std::string::npos) << proxy.log();
    // The launch request: the owner equal to the user is dropped, the own host sent as "".
    EXPECT_NE(cm.log().find("\"alice,p,desk.cfg,,\""), std::string::npos);
    // The session runs under its main window until the proxy's Quit: status 0.
    EXPECT_EQ(r.status, 0) << r.err;
}

// A child the program starts during a session holds descriptors 0, 1 and 2 only: not the
// connection server's, the proxy manager's or the proxy's socket, nor the event log.
// ("uname" at every engine start; the browser: SessionWindowE2E, the print command:
// ProgramUtils in tests/session.)
TEST_F(WholeProgram, ChildrenHoldOnlyTheStandardDescriptors)
{
    harness::TempDir bin;
    std::string log = io_.file("children");
    ASSERT_TRUE(e2e::writeFdRecorder(bin.file("uname"), log, "Linux stand-in 1.0 x86_64\n"));
    LxpmPeer proxy(peers_, "proxy",
                   "{\"op\":\"front_end\",\"key\":\"PK-1\"},{\"op\":\"setup\",\"key\":\"SK-1\"},"
                   "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"},"
                   "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":20}",
                   "127.0.0.3", 0, "session-proxy", true);
    LxpmPeer pm(peers_, "pm", pmLaunch(proxy.port(), "PK-1", "[\"SessionKey\",\"SK-1\"]", proxy.told()), "127.0.0.3",
                0, "conn-server", true);
    LxpmPeer cm(peers_, "cm", cmLaunch(pm.address(), "tok-1", pm.told()), "127.0.0.2");
    Result r = run({"-h", cm.address(), "-u", "alice", "-p", "pw-1", "-c", "desk.cfg"}, 60,
                   {"PATH=" + bin.path() + ":/usr/bin:/bin"});
    cm.finish();
    pm.finish();
    proxy.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    std::string seen = harness::read_file(log);
    EXPECT_NE(seen.find("uname: "), std::string::npos) << "uname was not run: " << r.err;
    EXPECT_EQ(e2e::fdsBeyondTheStandardThree(log), "") << seen;
}

TEST_F(WholeProgram, FailuresEndWithTheirTextAndNoConnection)
{
    struct Row {
        const char *name;
        std::string steps;
        const char *text;
    } rows[] = {
        {"wrong password",
         step_handshake() + "," + step_expect(17, 1, kAuthTypes) + "," +
             step_reply(17, 1, 160,
                        "[[\"version\",[13,9,0,0]],[\"byte\",0],[\"byte\",0],[\"string\",\"\"],[\"string\",\"\"]]"),
         "The credentials that you have provided are incorrect."},
        {"closed mid-reply", step_handshake() + "," + step_expect(17, 1, kAuthTypes) + "," +
                                 step_reply(17, 1, 1, "[[\"version\",[13,9,0,0]]]", 4),
         "Connection to the server has been lost."},
    };
    // (A server too old for the client ends in the connection window, which shows the text.)
    for (const Row &row : rows) {
        LxpmPeer cm(peers_, "cm", row.steps, "127.0.0.2");
        // the failure's box, then the connection window, whose close ends the program
        Result r = run({"-h", cm.address(), "-u", "alice", "-p", "pw"}, 60, {}, "", true);
        std::string seen = r.boxes;
        EXPECT_NE(seen.find(row.text), std::string::npos) << row.name << ": " << seen << r.err;
        EXPECT_GE(r.status, 0) << row.name << ": the program did not end by itself: " << r.err;
        EXPECT_EQ(cm.finish(), 1) << row.name << ": " << cm.error() << cm.log();
    }
}

// Every output of a run (the trace to a file and to a socket, --log, the debug lines, the
// event log, standard output and error, every file it leaves) against every secret: the
// password, the token, the proxy's keys, the startup prompt's password as the proxy
// enciphered it, the prompt reply typed, and what the client enciphered in its answers; in
// every form (clear, hex, base64).
TEST_F(WholeProgram, NoSecretInAnythingWritten)
{
    const std::string password = "Pw-Secret-7731", token = "Tok-Secret-8842", proxyKey = "Pk-Secret-9953",
                      sessionKey = "Sk-Secret-1064", promptPassword = "ENCPW-SECRET-55", reply = "Reply-Secret-66";
    // The startup prompt (host, user and password shown; no command, no environment), then a
    // timed-out host prompt (message code 14) that the reply box answers.
    auto le16 = [](size_t n) { return std::string(1, (char)(n & 0xFF)) + std::string(1, (char)(n >> 8)); };
    std::string startup = std::string(1, 3) + std::string("\x01\x01\x01\x00\x00", 5) + le16(4) + "host" + le16(5) +
                          "alice" + le16(promptPassword.size()) + promptPassword;
    std::string prompt = std::string(1, 0) + std::string(1, 14) + "cmd\r\nlogin: ";
    auto send = [](int op, const std::string &body) {
        return "{\"op\":\"send\",\"opcode\":" + std::to_string(op) + ",\"body_hex\":\"" + hex(body) + "\"}";
    };
    for (const char *sink : {"file", "socket"}) {
        SCOPED_TRACE(sink);
        // The socket sink's listener keeps every byte the run sends it.
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t al = sizeof a;
        ASSERT_EQ(bind(listener, (struct sockaddr *)&a, sizeof a), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, (struct sockaddr *)&a, &al), 0);
        std::string streamed;
        std::thread taker([&] {
            struct pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 90000) != 1)
                return;
            int c = accept(listener, nullptr, nullptr);
            char buf[65536];
            ssize_t n;
            while (c >= 0 && (n = read(c, buf, sizeof buf)) > 0)
                streamed.append(buf, (size_t)n);
            if (c >= 0)
                close(c);
        });
        LxpmPeer proxy(peers_, "proxy",
                       "{\"op\":\"front_end\",\"key\":\"" + proxyKey + "\"},{\"op\":\"setup\",\"key\":\"" +
                           sessionKey + "\"},{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"}," +
                           send(54, startup) + ",{\"op\":\"expect\",\"code\":37,\"timeout\":60}," + send(47, prompt) +
                           ",{\"op\":\"expect\",\"code\":37,\"timeout\":60}," + send(50, "") +
                           ",{\"op\":\"expect_close\",\"timeout\":20}",
                       "127.0.0.3", 0, "session-proxy", true);
        LxpmPeer pm(peers_, "pm",
                    pmLaunch(proxy.port(), proxyKey, "[\"SessionKey\",\"" + sessionKey + "\"]", proxy.told()),
                    "127.0.0.3", 0, "conn-server", true);
        LxpmPeer cm(peers_, "cm", cmLaunch(pm.address(), token, pm.told()), "127.0.0.2");
        std::string target = std::string(sink) == "file"
                                 ? tmp_.file("trace.bin")
                                 : "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ",secrets";
        Result r = run({"-h", cm.address(), "-u", "alice", "-p", password, "-c", "desk.cfg", "--dump", target,
                        "--dumpmask", "all", "--log", tmp_.file("run.log"), "--debugmask", "0xFFFFFFFF"},
                       90, {}, reply);
        cm.finish();
        pm.finish();
        EXPECT_EQ(proxy.finish(), 1) << proxy.error() << r.err;
        shutdown(listener, SHUT_RDWR);
        taker.join();
        close(listener);
        ASSERT_NE(proxy.log().find("\"event\": \"setup\""), std::string::npos) << r.err;
        // What the client enciphered in its two answers: the password it sends back, the reply.
        std::vector<std::pair<std::string, std::string>> secrets = {
            {"password", password},   {"token", token},
            {"proxy key", proxyKey},  {"session key", sessionKey},
            {"startup prompt password", promptPassword}, {"prompt reply", reply}};
        for (const std::string &line : proxy.lines("\"code\": 37")) {
            size_t h = line.find("\"hex\": \"");
            std::vector<std::string> t = h == std::string::npos ? std::vector<std::string>{}
                                                                 : answerTexts(line.substr(h + 8, line.find('"', h + 8) - h - 8));
            for (size_t i = 2; i < t.size(); i++)
                if (t[i].size() >= 8)
                    secrets.push_back({i == 2 ? "password as the client enciphered it" : "reply as the client enciphered it",
                                       t[i]});
        }
        EXPECT_GE(secrets.size(), 7u) << "the prompt reply was not answered: " << proxy.log().substr(0, 4000);
        std::vector<std::pair<std::string, std::string>> files;
        readTree(home_.path(), files);
        readTree(tmp_.path(), files);
        files.push_back({"stdout", r.out});
        files.push_back({"stderr", r.err});
        if (std::string(sink) == "socket") {
            EXPECT_GT(streamed.size(), 100u) << "the socket sink got nothing";
            files.push_back({"the socket trace", streamed});
        } else {
            EXPECT_GT(harness::read_file(tmp_.file("trace.bin")).size(), 100u);
        }
        EXPECT_GT(files.size(), 3u);
        for (auto &s : secrets)
            for (auto &form : formsOf(s.second))
                for (auto &f : files)
                    EXPECT_EQ(f.second.find(form.second), std::string::npos)
                        << s.first << " (" << form.first << ") in " << f.first;
    }
}

// ---- the session under its main window: its drawing and title, keep-alive, reconnection ----

TEST_F(WholeProgram, SessionIsShownWithItsTitle)
{
    // The root, a mapped subwindow and a red rectangle on it, then a pause while the test
    // looks at the display; the Quit follows.
    const uint32_t C = 1u << 21;
    std::string go = io_.file("go");
    std::string win = std::to_string(C | 8), gc = std::to_string(C | 9);
    LxpmPeer proxy(peers_, "proxy",
                   "{\"op\":\"front_end\",\"key\":\"PK\"},{\"op\":\"setup\",\"key\":\"SK\"},"
                   "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"},"
                   "{\"op\":\"request\",\"name\":\"CreateDrawable\",\"fields\":{\"id\":1,\"width\":320,\"height\":240}},"
                   "{\"op\":\"request\",\"name\":\"CreateSubwindow\",\"fields\":{\"window\":" + win +
                       ",\"parent\":1,\"x\":100,\"y\":120,\"width\":64,\"height\":48}},"
                   "{\"op\":\"request\",\"name\":\"MapWindow\",\"fields\":{\"window\":" + win + "}},"
                   "{\"op\":\"sleep\",\"seconds\":1},"
                   "{\"op\":\"request\",\"requests\":[{\"name\":\"CreateGC\",\"id\":" + gc +
                       ",\"depth\":24,\"foreground\":[255,0,0,0]},"
                   "{\"name\":\"PolyFillRect\",\"drawable\":" + win + ",\"gc\":" + gc + ",\"rects\":[[0,0,64,48]]},"
                   "{\"name\":\"ChangeGC\",\"id\":" + gc + ",\"foreground\":[0,0,255,0]},"
                   "{\"name\":\"PolyFillRect\",\"drawable\":" + win + ",\"gc\":" + gc + ",\"rects\":[[8,4,16,12]]}]},"
                   "{\"op\":\"send\",\"opcode\":39},{\"op\":\"expect\",\"code\":6,\"timeout\":10},"
                   "{\"op\":\"pause\",\"mark\":\"drawn\",\"file\":\"" + go + "\",\"timeout\":30},"
                   "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":10}",
                   "127.0.0.3", 0, "session-proxy", true);
    LxpmPeer pm(peers_, "pm",
                pmLaunch(proxy.port(), "PK",
                         "[\"SessionKey\",\"SK\"],[\"CustomTitle\",\"T @x @u #@#\"],[\"MultipleWindowMode\",\"0\"]", proxy.told()),
                "127.0.0.3", 0, "conn-server", true);
    LxpmPeer cm(peers_, "cm", cmLaunch(pm.address(), "tok", pm.told()), "127.0.0.2");
    Result r;
    std::thread runner([&] { r = run({"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"}); });
    for (int i = 0; i < 300 && proxy.lines("\"mark\": \"drawn\"").empty(); i++)
        usleep(100 * 1000);
    EXPECT_FALSE(proxy.lines("\"mark\": \"drawn\"").empty()) << proxy.log();
    // The session's drawing, read back from the local window that carries the subwindow's id.
    xcb_connection_t *c = xcb_connect(x_.display_name().c_str(), nullptr);
    uint32_t local = 0;
    harness::Pixels px;
    for (int i = 0; i < 50; i++) {
        local = harness::find_leanx_window(c, C | 8);
        if (local && harness::read_pixels(local, 0, 0, 64, 48, &px, x_.display_name()) &&
            px.at(0, 0) == 0xFF0000 && px.at(10, 6) == 0x0000FF)
            break;
        usleep(100 * 1000);
    }
    xcb_disconnect(c);
    EXPECT_NE(local, 0u);
    int wrong = 0;
    for (int y = 0; local && px.width == 64 && y < 48; y++)
        for (int x = 0; x < 64; x++) {
            bool inner = x >= 8 && x < 24 && y >= 4 && y < 16;
            if ((px.at(x, y) & 0xFFFFFF) != (inner ? 0x0000FFu : 0xFF0000u) && wrong++ < 3)
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << px.at(x, y);
        }
    if (wrong) {
        std::string tree;
        harness::run_command({"xwininfo", "-root", "-tree"}, &tree);
        ADD_FAILURE() << tree;
    }
    // The main window's title is built from the session's configuration.
    std::string ids;
    harness::run_command({"xdotool", "search", "--name", "^T desk"}, &ids);
    std::string name;
    if (!ids.empty())
        harness::run_command({"xprop", "-id", ids.substr(0, ids.find('\n')), "WM_NAME"}, &name);
    EXPECT_NE(name.find("\"T desk.cfg alice #10 - "), std::string::npos) << ids << name;
    harness::write_file(go, "go");
    runner.join();
    EXPECT_EQ(r.status, 0) << r.err;  // the proxy's Quit ends the run with 0
    EXPECT_EQ(proxy.finish(), 1) << proxy.error() << proxy.log();
}

TEST_F(WholeProgram, KeepAlivePingsWhileTheSessionRuns)
{
    // ConnectionTimeout 2: the managers are pinged every second; the proxy link's idle limit
    // is 2 s, so the proxy keeps it busy (CalibrationEnd, no answer) while the engine's own
    // pings (upstream message 6) come every 5 s.
    std::string pings, busy;
    for (int i = 0; i < 30; i++)
        pings += "," + step_expect(16, 1) + "," + step_reply(16, 1, 1);
    for (int i = 0; i < 12; i++)
        busy += "{\"op\":\"send\",\"opcode\":41},{\"op\":\"sleep\",\"seconds\":1},";
    LxpmPeer proxy(peers_, "proxy",
                   "{\"op\":\"front_end\",\"key\":\"PK\"},{\"op\":\"setup\",\"key\":\"SK\"},"
                   "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"}," + busy +
                       "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":10}",
                   "127.0.0.3", 0, "session-proxy", true);
    // The cluster manager stops answering after its pings: only the proxy manager goes on.
    LxpmPeer pm(peers_, "pm",
                pmLaunch(proxy.port(), "PK", "[\"SessionKey\",\"SK\"],[\"ConnectionTimeout\",\"2\"]", proxy.told()) + pings,
                "127.0.0.3", 0, "conn-server", true);
    std::string cmPings;
    for (int i = 0; i < 3; i++)
        cmPings += "," + step_expect(16, 1) + "," + step_reply(16, 1, 1);
    LxpmPeer cm(peers_, "cm", cmLaunch(pm.address(), "tok", pm.told()) + cmPings + ",{\"op\":\"close\"}", "127.0.0.2");
    Result r = run({"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(proxy.finish(), 1) << proxy.error();
    pm.finish();  // ends waiting for pings that no longer come
    cm.finish();
    // About every 1000 ms to both managers (a loaded machine stretches a tick, never halves it).
    std::vector<std::string> c = cm.lines("\"cat\": 16"), p = pm.lines("\"cat\": 16");
    ASSERT_EQ(c.size(), 3u) << cm.log();
    ASSERT_GE(p.size(), 8u) << pm.log();
    EXPECT_GT(LxpmPeer::time_of(p.back()), LxpmPeer::time_of(c.back()) + 3) << "the proxy manager goes on";
    for (auto *l : {&c, &p})
        for (size_t i = 1; i < l->size(); i++) {
            double d = LxpmPeer::time_of((*l)[i]) - LxpmPeer::time_of((*l)[i - 1]);
            EXPECT_GT(d, 0.8) << i;
            EXPECT_LT(d, 1.6) << i;
        }
    // The engine's pings to the session proxy, 5000 ms apart.
    std::vector<std::string> e = proxy.lines("\"code\": 6,");
    ASSERT_GE(e.size(), 2u) << proxy.log();
    double d = LxpmPeer::time_of(e[1]) - LxpmPeer::time_of(e[0]);
    EXPECT_GT(d, 4.5);
    EXPECT_LT(d, 6.5);
}

// One downstream frame that takes longer than ConnectionTimeout (2 s) to arrive: a ping of
// 60,000 bytes at 12,000 bytes a second, about 5 s. The link is busy all the while, so the
// session goes on: the ping is answered and the proxy's Quit ends the run with 0.
TEST_F(WholeProgram, SlowFrameLongerThanTheIdleLimit)
{
    std::string pings;
    for (int i = 0; i < 30; i++)
        pings += "," + step_expect(16, 1) + "," + step_reply(16, 1, 1);
    LxpmPeer proxy(peers_, "proxy",
                   "{\"op\":\"front_end\",\"key\":\"PK\"},{\"op\":\"setup\",\"key\":\"SK\"},"
                   "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"},"
                   "{\"op\":\"send\",\"opcode\":39,\"zeros\":60000,\"rate\":12000},"
                   "{\"op\":\"expect\",\"code\":6,\"timeout\":10},"
                   "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":10}",
                   "127.0.0.3", 0, "session-proxy", true);
    LxpmPeer pm(peers_, "pm",
                pmLaunch(proxy.port(), "PK", "[\"SessionKey\",\"SK\"],[\"ConnectionTimeout\",\"2\"]", proxy.told()) + pings,
                "127.0.0.3", 0, "conn-server", true);
    std::string cmPings;
    for (int i = 0; i < 3; i++)
        cmPings += "," + step_expect(16, 1) + "," + step_reply(16, 1, 1);
    LxpmPeer cm(peers_, "cm", cmLaunch(pm.address(), "tok", pm.told()) + cmPings + ",{\"op\":\"close\"}", "127.0.0.2");
    Result r = run({"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(proxy.finish(), 1) << proxy.error() << proxy.log();
    pm.finish();
    cm.finish();
}

TEST_F(WholeProgram, LinkCutThenTheSessionComesBack)
{
    // The proxy declares itself ready for reconnection (CalibrationSet), then closes the link;
    // the second run resumes with the lost session's key and proxy host about 5 s later, and
    // its drawing is back.
    const uint32_t C = 1u << 21;
    std::string win = std::to_string(C | 8), gc = std::to_string(C | 9), go = io_.file("go");
    std::string draw =
        "{\"op\":\"request\",\"name\":\"CreateDrawable\",\"fields\":{\"id\":1,\"width\":320,\"height\":240}},"
        "{\"op\":\"request\",\"name\":\"CreateSubwindow\",\"fields\":{\"window\":" + win +
        ",\"parent\":1,\"x\":100,\"y\":120,\"width\":32,\"height\":16}},"
        "{\"op\":\"request\",\"name\":\"MapWindow\",\"fields\":{\"window\":" + win + "}},"
        "{\"op\":\"sleep\",\"seconds\":1},"
        "{\"op\":\"request\",\"requests\":[{\"name\":\"CreateGC\",\"id\":" + gc +
        ",\"depth\":24,\"foreground\":[0,255,0,0]},"
        "{\"name\":\"PolyFillRect\",\"drawable\":" + win + ",\"gc\":" + gc + ",\"rects\":[[0,0,32,16]]}]},"
        "{\"op\":\"send\",\"opcode\":39},{\"op\":\"expect\",\"code\":6,\"timeout\":10}";
    // the second connections are counted from the first proxy's cut of the link
    const std::string cut = peers_.file("proxy.cut");
    LxpmPeer proxy2(peers_, "proxy2",
                    "{\"op\":\"front_end\",\"key\":\"PK2\"},{\"op\":\"setup\",\"key\":\"SK2\"},"
                    "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"}," + draw + ","
                    "{\"op\":\"pause\",\"mark\":\"drawn\",\"file\":\"" + go + "\",\"timeout\":30},"
                    "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":10}",
                    "127.0.0.3", 0, "session-proxy", true);
    LxpmPeer proxy(peers_, "proxy",
                   "{\"op\":\"front_end\",\"key\":\"PK\"},{\"op\":\"setup\",\"key\":\"SK\"},"
                   "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"},"
                   "{\"op\":\"send\",\"opcode\":40,\"body_hex\":\"0000000000\"},"
                   "{\"op\":\"send\",\"opcode\":39},{\"op\":\"expect\",\"code\":6,\"timeout\":10},"
                   "{\"op\":\"sleep\",\"seconds\":1}," + harness::tell("{\"op\":\"close\"}", cut),
                   "127.0.0.3", 0, "session-proxy", true);
    const std::string pairs =
        "[\"SessionKey\",\"SK\"],[\"ProxyNodeName\",\"pnode\"],[\"AutoReconnect\",\"1\"],[\"CrashRecovery\",\"1\"]";
    LxpmPeer pm(peers_, "pm",
                pmLaunch(proxy.port(), "PK", pairs, proxy.told()) + ",{\"op\":\"close\"}," +
                    harness::after("{\"op\":\"next_connection\",\"timeout\":30},", cut) +
                    step_handshake() + "," + step_expect(20, 19, "[\"byte\",\"u16\",\"string\",\"sockaddr\",\"version\"]") +
                    "," +
                    harness::tell(step_reply(20, 19, 1,
                                             "[[\"byte\",0],[\"string\",\"SK2\"],[\"block\",\"TWEB\",[" + pairs +
                                                 "]],[\"u16\"," + std::to_string(proxy2.port()) +
                                                 "],[\"string\",\"PK2\"],[\"version\",[13,9,0,0]]]"),
                                  proxy2.told()),
                "127.0.0.3", 0, "conn-server", true);
    LxpmPeer cm(peers_, "cm",
                cmLaunch(pm.address(), "tok", pm.told()) + ",{\"op\":\"close\"}," + harness::after("{\"op\":\"next_connection\",\"timeout\":30},", cut) +
                    login() + "," +
                    step_expect(24, 2, "[\"byte\",\"u16\",\"string\"]") + "," +
                    step_reply(24, 2, 1, "[[\"byte\",0],[\"string\",\"" + pm.address() + "\"],[\"string\",\"t2\"]]"),
                "127.0.0.2");
    Result r;
    std::string boxes;
    std::thread runner([&] { r = run({"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"}, 90); });
    for (int i = 0; i < 600 && proxy2.lines("\"mark\": \"drawn\"").empty(); i++)
        usleep(100 * 1000);
    EXPECT_FALSE(proxy2.lines("\"mark\": \"drawn\"").empty()) << proxy.log() << pm.log() << cm.log();
    // The session's drawing is back.
    xcb_connection_t *c = xcb_connect(x_.display_name().c_str(), nullptr);
    harness::Pixels px;
    uint32_t local = 0;
    bool green = false;
    for (int i = 0; i < 50 && !green; i++) {
        local = harness::find_leanx_window(c, C | 8);
        green = local && harness::read_pixels(local, 0, 0, 32, 16, &px, x_.display_name()) &&
                px.at(0, 0) == 0x00FF00 && px.at(31, 15) == 0x00FF00;
        if (!green)
            usleep(100 * 1000);
    }
    xcb_disconnect(c);
    EXPECT_TRUE(green) << local;
    harness::write_file(go, "go");
    runner.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(proxy.finish(), 1) << proxy.error();
    EXPECT_EQ(proxy2.finish(), 1) << proxy2.error() << proxy2.log();
    EXPECT_EQ(pm.finish(), 1) << pm.error() << pm.log();
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    // The notice was shown; the resume carries the lost session's forwarding key and proxy host.
    EXPECT_NE(r.boxes.find("attempting to recover"), std::string::npos) << r.boxes;
    EXPECT_NE(cm.log().find("/PK/pnode\""), std::string::npos) << cm.log();
    // The first attempt about 5 s after the loss.
    std::vector<std::string> closed = proxy.lines("\"event\": \"closed_by_peer\"");
    std::vector<std::string> again = cm.lines("\"cat\": 24, \"code\": 2");
    ASSERT_EQ(closed.size(), 1u) << proxy.log();
    ASSERT_EQ(again.size(), 1u) << cm.log();
    {
        double wait = LxpmPeer::time_of(again[0]) - LxpmPeer::time_of(closed[0]);
        EXPECT_GT(wait, 4.5);
        EXPECT_LT(wait, 8.0) << closed[0] << again[0];
    }
}
