// The LXPM handshake, the clear-text preface, TLS and the certificate store against the
// simulated connection server (tests/peer, Python's ssl with certificates made here).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "session/certstore.h"
#include "foundation/tls.h"
#include "session/utils.h"
#include "src/lxpmxclientprotocol.h"
#include "src/protocol_elements.h"

namespace {

// Filled by the two log callbacks below and emptied by LxpmTls::SetUp(). Within one test the lines
// pile up from case to case unless the test clears them.
std::vector<std::string> g_info, g_warn;

void logTo(std::vector<std::string> &into, const char *fmt, va_list ap)
{
    char buf[1024];
    // A message longer than 1023 characters is cut to fit the buffer. The tests search for short
    // phrases, so the end of a long line is not needed.
    vsnprintf(buf, sizeof buf, fmt, ap);
    into.push_back(buf);
}
void infoLog(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    logTo(g_info, fmt, ap);
    va_end(ap);
}
void warnLog(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    logTo(g_warn, fmt, ap);
    va_end(ap);
}

int g_acceptAll(VxwCert *, const char *) { return 1; }
int g_refuse(VxwCert *, const char *) { return 0; }
// LXPMInit() runs once per process and is given checkThrough(), which calls whatever this points
// to at that moment. A test can thus change the certificate decision without initialising the
// library again.
LXPMCertCheckFunc g_check = g_acceptAll;
int checkThrough(VxwCert *cert, const char *peer) { return g_check(cert, peer); }

long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Binding to port 0 makes the kernel choose a number, which is read back before the socket is
// closed. The port is not held afterwards; Peer::start() has the server bind it again by number.
int freePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, (sockaddr *)&a, &n);
    close(s);
    return ntohs(a.sin_port);
}

// One run of the simulated connection server with a script of steps (JSON).
struct Peer {
    // A value above 0 means a child that still has to be waited for. finish() sets it back to -1,
    // so the destructor does not signal a process that has already been reaped.
    pid_t pid = -1;
    int port = 0;
    std::string dir, log;

    // Writes the script, starts the server as a child process and returns once the child has
    // printed its port or closed its output. After true, port holds the number to connect to; a
    // fixedPort of 0 leaves the choice to the server.
    bool start(const std::string &script, const std::string &workDir, int fixedPort = 0,
               const char *host = "127.0.0.1")
    {
        dir = workDir;
        std::string sp = dir + "/script.json";
        log = dir + "/log.jsonl";
        harness::write_file(sp, script);
        int out[2];
        if (pipe(out) != 0)
            return false;
        std::string portArg = std::to_string(fixedPort);
        std::vector<std::string> args =
            harness::peer_run({"conn-server", "--script", sp, "--log", log, "--port", portArg, "--host", host});
        // The pointers refer to the strings in args, which must stay alive and unchanged until
        // exec. The list is built before fork(), so the child has little left to do, and it ends
        // in a null pointer as execvp() requires.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            // The child's standard output becomes the pipe, which is how the port line reaches the
            // parent.
            dup2(out[1], 1);
            close(out[0]);
            execvp(argv[0], argv.data());
            // Reached only when execvp() fails. _exit() leaves at once, without flushing copies of
            // the parent's buffers or running its exit handlers a second time.
            _exit(127);
        }
        // The parent must give up its copy of the write end. Otherwise a child that died without
        // printing a port would leave fgets() waiting for an end of file that cannot come.
        close(out[1]);
        FILE *f = fdopen(out[0], "r");
        char line[64] = {0};
        bool ok = fgets(line, sizeof line, f) && sscanf(line, "PORT %d", &port) == 1;
        fclose(f);
        return ok;
    }
    // The server's verdict: true when every step passed.
    bool finish(int seconds = 20)
    {
        // Polls every 50 ms, so 20 rounds make a second and the default allows about 20 seconds. A
        // server that still runs after that is killed and counts as failed.
        for (int i = 0; i < seconds * 20; i++) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) && WEXITSTATUS(st) == 0;
            }
            usleep(50000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
        return false;
    }
    std::string logText() { return harness::read_file(log); }
    // Covers tests that leave early through an ASSERT: the server is stopped and reaped instead of
    // outliving the test.
    ~Peer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class LxpmTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Suites derived from this fixture run this function as well, in the same process. The
        // static keeps a successful LXPMInit() from being repeated, while the certificates are
        // made anew for each suite.
        static int loaded = -1;
        if (loaded < 0)
            LXPMInit("libssl.so.3", "libcrypto.so.3", &loaded, infoLog, warnLog, checkThrough, 1);
        ASSERT_EQ(loaded, 1);
        certs = new harness::TempDir();
        const std::string d = certs->path();
        // A and B: same key and subject, new serial.
        ASSERT_EQ(harness::run_command({"sh", "-c",
                                        "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -subj /CN=t "
                                        "-days 2 -keyout k.pem -out a.pem -set_serial 1 2>/dev/null && "
                                        "openssl req -x509 -new -key k.pem -sha256 -subj /CN=t -days 2 -out b.pem "
                                        "-set_serial 2 2>/dev/null"}),
                  0);
    }
    static void TearDownTestSuite()
    {
        delete certs;
        certs = nullptr;
    }
    void SetUp() override
    {
        g_info.clear();
        g_warn.clear();
        g_check = g_acceptAll;
    }
    // One script step that makes the server continue in TLS. The key is k.pem for either
    // certificate, because a.pem and b.pem were made from the same key.
    static std::string tls(const char *cert = "a.pem")
    {
        return "{\"op\":\"tls\",\"cert\":\"" + certs->file(cert) + "\",\"key\":\"" + certs->file("k.pem") + "\"}";
    }
    static std::string fingerprint(const char *cert, const char *digest)
    {
        std::string out;
        harness::run_command({"openssl", "x509", "-in", certs->file(cert), "-noout", "-fingerprint", digest}, &out);
        // openssl prints a label, an equals sign and the digits in pairs with colons between them.
        // Cutting all but the digits gives the form used as a file name in the store, 64
        // characters for SHA-256.
        out = out.substr(out.find('=') + 1);
        out.erase(std::remove_if(out.begin(), out.end(), [](char ch) { return ch == ':' || isspace((unsigned char)ch); }),
                  out.end());
        return out;
    }
    static harness::TempDir *certs;
    harness::TempDir work;
};
harness::TempDir *LxpmTls::certs;

// Two steps without enclosing brackets, so that they can be joined into a script with commas.
// Category 16 and code 1 are the bytes 10 01 of a ping.
const char kPing[] = "{\"op\":\"expect_request\",\"cat\":16,\"code\":1},{\"op\":\"reply\",\"cat\":16,\"code\":1,\"status\":1}";

TEST_F(LxpmTls, HandshakeMatrix)
{
    const struct {
        const char *name;
        // The type and the wish for TLS go into the hello the client sends: LXPM_PROXY with TLS
        // gives 04010000, without it 04000000. The answer is the byte the server sends back.
        int type, wantTls, answer;
        const char *preface;
        const char *hello;
        bool tls;
        // The value LXPMConnectToHost() must store in err. With 2 the case also expects a null
        // connection, and a server that sees the client close.
        int error;
    } cases[] = {
        {"proxy, plain answer", LXPM_PROXY, 1, 0x00, "KEY12345", "04010000", false, 0},
        {"proxy, TLS answer", LXPM_PROXY, 1, 0x02, "KEY12345", "04010000", true, 0},
        {"proxy over TLS", LXPM_PROXY_TLS, 1, 0x00, "KEY12345", "04010000", true, 0},
        {"cluster manager", LXPM_CLUSTER_MANAGER, 1, 0x20 | 0x80, nullptr, "01010000", true, 0},
        {"proxy manager, FIPS", LXPM_PROXY_MANAGER, 1, 0x04, nullptr, "02010000", true, 0},
        {"cluster manager without TLS", LXPM_CLUSTER_MANAGER, 0, 0x00, nullptr, "01000000", false, 2},
        {"plain proxy without TLS", LXPM_PROXY, 0, 0x00, "K", "04000000", false, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string steps = std::string("[{\"op\":\"handshake\",\"answer\":") + std::to_string(tc.answer) +
                            ",\"expect_hex\":\"" + tc.hello + "\"}";
        // The preface is read right after the handshake and before any TLS step, which fixes its
        // place in the stream: it travels in clear text even when the connection goes on to TLS.
        // "K" is expected as 4b.
        if (tc.preface) {
            std::string hx;
            for (const char *p = tc.preface; *p; p++) {
                char b[3];
                snprintf(b, sizeof b, "%02x", (unsigned char)*p);
                hx += b;
            }
            steps += ",{\"op\":\"read_preface\",\"length\":" + std::to_string(strlen(tc.preface)) +
                     ",\"expect_hex\":\"" + hx + "\"}";
        }
        // The refused case has neither TLS nor a ping; its last step passes when the client hangs
        // up.
        if (tc.error)
            steps += ",{\"op\":\"expect_close\"}]";
        else
            steps += std::string(tc.tls ? "," + tls() : "") + "," + kPing + "]";
        Peer peer;
        ASSERT_TRUE(peer.start(steps, work.path()));
        // Starts at a value no case expects, so a result of 0 shows that the call has written it.
        int err = -1;
        LXPMConnection *c = LXPMConnectToHost("127.0.0.1", peer.port, tc.type, tc.wantTls, tc.preface, &err);
        EXPECT_EQ(err, tc.error);
        if (!tc.error) {
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(LXPMisUsingSSL(c), tc.tls ? 1 : 0);
            int status = 0;
            // The ping runs over the finished connection, so it also proves that both sides agree
            // on whether TLS is in use.
            EXPECT_EQ(LXPMPing(c, &status), 1);
            EXPECT_EQ(status, 1);
            char cipher[256];
            LXPMGetSSLCipher(c, cipher, sizeof cipher);
            EXPECT_EQ(cipher[0] != 0, tc.tls);
            LXPMFree(c);
        } else {
            EXPECT_EQ(c, nullptr);
        }
        // The server's own view counts as well: it fails when the hello, the preface or the ping
        // differed from the script, even if the client noticed nothing.
        EXPECT_TRUE(peer.finish()) << peer.logText();
    }
    // FIPS was asked for but is not available here: said as a warning, never claimed.
    bool claimed = false, warned = false;
    // The log lines of all cases are still present here, since the loop does not clear them.
    for (auto &s : g_info)
        claimed |= s.find("FIPS enabled") != std::string::npos;
    for (auto &s : g_warn)
        warned |= s.find("FIPS mode is not available") != std::string::npos;
    EXPECT_FALSE(claimed);
    EXPECT_TRUE(warned);
}

TEST_F(LxpmTls, AnswerBitsSetProcessState)
{
    const struct {
        int answer;
        int aes, ssh, keepAlive;
    } cases[] = {{0x10, 1, 0, 0}, {0x40, 0, 1, 0}, {0x08, 0, 0, 1}, {0x10 | 0x40 | 0x08, 1, 1, 1}, {0x00, 0, 0, 0}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.answer);
        // Both process-wide settings are first set to the opposite of what is expected. Bits that
        // are off must therefore be written too: an answer of 0x00 has to clear what the test has
        // just set.
        ServerUseAES256 = !tc.aes;
        setSSHonly(!tc.ssh);
        std::string steps = "[{\"op\":\"handshake\",\"answer\":" + std::to_string(tc.answer) + "}";
        // A keep-alive ping goes out as 16,255 and waits for nothing.
        steps += tc.keepAlive ? ",{\"op\":\"read_bytes\",\"length\":3,\"expect_hex\":\"10ff03\"}]"
                              : std::string(",") + kPing + "]";
        Peer peer;
        ASSERT_TRUE(peer.start(steps, work.path()));
        int err = -1;
        LXPMConnection *c = LXPMConnectToHost("127.0.0.1", peer.port, LXPM_PROXY, 0, nullptr, &err);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(ServerUseAES256, tc.aes);
        EXPECT_EQ(isSHHonly(), tc.ssh);
        int status = -7;
        EXPECT_EQ(LXPMPing(c, &status), 1);
        // With keep-alive on, no reply is read, so status keeps the -7 it started with although
        // the ping reports success.
        EXPECT_EQ(status, tc.keepAlive ? -7 : 1);
        EXPECT_TRUE(peer.finish()) << peer.logText();
        LXPMFree(c);
    }
}

TEST_F(LxpmTls, RefusedCertificatesAndSilentServers)
{
    const struct {
        const char *name;
        std::string steps;
        // Installed in g_check for the case, so that one row can refuse a certificate the others
        // would accept.
        LXPMCertCheckFunc check;
        // Text the last warning must contain, or null where the case makes no demand on the log.
        const char *warning;
    } cases[] = {
        {"callback refuses", "[{\"op\":\"handshake\",\"answer\":2}," + tls() + ",{\"op\":\"expect_close\"}]", g_refuse,
         "Failed to negotiate SSL connection with 127.0.0.1:"},
        {"no certificate (anonymous suite)",
         "[{\"op\":\"handshake\",\"answer\":2},{\"op\":\"tls\",\"no_cert\":true,\"may_fail\":true}]", g_acceptAll,
         "Failed to negotiate SSL connection with 127.0.0.1:"},
        {"silent after accept", "[{\"op\":\"accept\"},{\"op\":\"stall\",\"seconds\":7}]", g_acceptAll, nullptr},
        {"silent in the TLS handshake", "[{\"op\":\"handshake\",\"answer\":2},{\"op\":\"stall\",\"seconds\":7}]",
         g_acceptAll, "Failed to negotiate SSL connection"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        g_warn.clear();
        g_check = tc.check;
        Peer peer;
        ASSERT_TRUE(peer.start(tc.steps, work.path()));
        int err = -1;
        long t0 = nowMs();
        LXPMConnection *c = LXPMConnectToHost("127.0.0.1", peer.port, LXPM_PROXY, 1, nullptr, &err);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(err, 2);
        // The silent servers stall for 7 seconds. Returning within 6.5 shows that the client gave
        // up by its own time limit and did not wait for the server to go away.
        EXPECT_LT(nowMs() - t0, 6500);
        if (tc.warning) {
            ASSERT_FALSE(g_warn.empty());
            EXPECT_NE(g_warn.back().find(tc.warning), std::string::npos) << g_warn.back();
        }
        // Called to reap the server; its verdict is not checked, because the client leaves some of
        // these scripts before they are complete.
        peer.finish();
    }
}

// A plain proxy handshake while a TLS manager connection is open leaves the manager's TLS
// working: nothing of the TLS layer is rebuilt under it.
TEST_F(LxpmTls, PlainHandshakeLeavesOpenTlsAlone)
{
    Peer cm, proxy;
    // The script holds two pings, one before and one after the proxy connection has come and gone.
    // Both must travel over the same TLS connection.
    ASSERT_TRUE(cm.start(std::string("[{\"op\":\"handshake\",\"answer\":0},") + tls() + "," + kPing + "," + kPing + "]",
                         work.path()));
    // Each server writes script.json and log.jsonl in its directory, so two running at once need
    // separate ones.
    harness::TempDir other;
    ASSERT_TRUE(proxy.start(std::string("[{\"op\":\"handshake\",\"answer\":4},") + tls() + "," + kPing + "]",
                            other.path()));
    int err = -1, status = 0;
    LXPMConnection *c = LXPMConnectToHost("127.0.0.1", cm.port, LXPM_CLUSTER_MANAGER, 1, nullptr, &err);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(LXPMPing(c, &status), 1);
    // FIPS level while a TLS connection is open, then a plain answer with neither 0x20 nor 0x04.
    LXPMConnection *p = LXPMConnectToHost("127.0.0.1", proxy.port, LXPM_PROXY, 1, nullptr, &err);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(LXPMPing(p, &status), 1);
    LXPMFree(p);
    // The proxy connection has been set up, used and freed by now. If any of that had disturbed
    // shared TLS state, this ping on the older connection would fail.
    EXPECT_EQ(LXPMPing(c, &status), 1);
    EXPECT_EQ(status, 1);
    LXPMFree(c);
    EXPECT_TRUE(cm.finish()) << cm.logText();
    EXPECT_TRUE(proxy.finish()) << proxy.logText();
}

// ---- certificate store -------------------------------------------------------------------

int g_asked;
// What the next question is answered with: 1 accepts the certificate, 0 declines it.
int g_answer;
std::string g_askedPeer, g_askedOrg;
// Takes the place of the question to the user. It records what the user would see, then answers
// from g_answer. A certificate without an organisation, such as /CN=t, is recorded as an empty
// text.
int countingDialog(VxwCert *cert, const char *peer)
{
    g_asked++;
    g_askedPeer = peer;
    char *org = VXW_SSL_peer_cert_get_org(cert);  // what the question shows of the server
    g_askedOrg = org ? org : "";
    VXW_get_name_buf_free(org);
    return g_answer;
}

class CertStore : public LxpmTls {
protected:
    void SetUp() override
    {
        LxpmTls::SetUp();
        // Replaces the accept-all check of the base class with the real one, which consults the
        // store and calls the dialog when it has to ask.
        g_check = SSLCheckCertificate;
        SSLSetCertificateAcceptDialog(countingDialog);
        // Only the path is set, and the directory does not exist yet. The first accepted
        // certificate has to create it.
        store = work.path() + "/Cert";
        SSLSetCertificateStoreDir(store.c_str());
        // One port for the whole test, so that repeated connections without a port of their own
        // reach the same address and port.
        port = freePort();
    }
    void TearDown() override { SSLSetCertificateStoreDir(nullptr); }
    // One TLS connection to a server showing the certificate, named host, listening on
    // address; true when it was accepted.
    bool connectWith(const char *cert, int answer, int atPort = 0, const char *host = "127.0.0.1",
                     const char *address = "127.0.0.1")
    {
        // The record is cleared for each connection, so g_asked afterwards tells whether this one
        // raised a question.
        g_asked = 0;
        g_answer = answer;
        g_askedPeer.clear();
        // Declared before the server, and so removed after it: the log and script stay in place
        // while the process may still use them.
        harness::TempDir d;
        Peer peer;
        std::string steps = "[{\"op\":\"handshake\",\"answer\":2}," + tls(cert) + "," + kPing + "]";
        if (!peer.start(steps, d.path(), atPort ? atPort : port, address))
            return false;
        lastPort = peer.port;
        int err = -1;
        LXPMConnection *c = LXPMConnectToHost(host, peer.port, LXPM_PROXY, 1, nullptr, &err);
        int status = 0;
        // A connection alone is not enough; the ping must be answered through TLS as well.
        bool ok = c && LXPMPing(c, &status) == 1;
        if (c)
            LXPMFree(c);
        // A declined certificate leaves the server's script unfinished, so the verdict is ignored
        // and the result rests on the client's side.
        peer.finish(5);
        return ok;
    }
    // Names of the stored certificates, sorted because readdir() gives no fixed order. Peers.ini
    // is left out since it holds the host records; a store that does not exist gives an empty
    // list.
    std::vector<std::string> files()
    {
        std::vector<std::string> v;
        if (DIR *d = opendir(store.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.' && strcmp(e->d_name, "Peers.ini") != 0)
                    v.push_back(e->d_name);
            closedir(d);
        }
        std::sort(v.begin(), v.end());
        return v;
    }
    // The peer text the question names: the address and port of the last connection.
    std::string peerText(const std::string &address) const { return address + ":" + std::to_string(lastPort); }
    std::string store;
    int port = 0, lastPort = 0;
};

TEST_F(CertStore, AcceptPinAndAskAgain)
{
    const std::string a256 = fingerprint("a.pem", "-sha256"), b256 = fingerprint("b.pem", "-sha256");
    // Guards the comparisons below: had openssl failed, two empty fingerprints could agree by
    // accident. SHA-256 has 32 bytes, hence 64 hex digits.
    ASSERT_EQ(a256.size(), 64u);

    EXPECT_FALSE(connectWith("a.pem", 0));  // declined: nothing written
    EXPECT_EQ(g_asked, 1);
    EXPECT_TRUE(files().empty());

    EXPECT_TRUE(connectWith("a.pem", 1));  // accepted: the store is made, one 64-hex file
    EXPECT_EQ(g_asked, 1);
    EXPECT_EQ(g_askedPeer, peerText("127.0.0.1"));
    EXPECT_EQ(files(), std::vector<std::string>{a256});

    // The answer is 0, so any question would have ended in a refusal. Success here means the
    // stored pin alone was enough.
    EXPECT_TRUE(connectWith("a.pem", 0));  // pinned: no question
    EXPECT_EQ(g_asked, 0);

    // A renewed certificate (same key and subject, new serial) is asked about; both stay.
    EXPECT_TRUE(connectWith("b.pem", 1));
    EXPECT_EQ(g_asked, 1);
    std::vector<std::string> both = {a256, b256};
    // The certificates are made at run time, so which of the two names sorts first changes from
    // run to run.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(files(), both);

    // The pinned certificate shown by another host is asked about again, naming that peer;
    // an IPv6 address in brackets.
    EXPECT_FALSE(connectWith("a.pem", 0, freePort(), "127.0.0.2", "127.0.0.2"));
    EXPECT_EQ(g_asked, 1);
    EXPECT_EQ(g_askedPeer, peerText("127.0.0.2"));
    EXPECT_FALSE(connectWith("a.pem", 0, freePort(), "::1", "::1"));
    EXPECT_EQ(g_asked, 1);
    EXPECT_EQ(g_askedPeer, peerText("[::1]"));
    EXPECT_EQ(files(), both);
}

// One deployment's managers and proxy share a certificate on three ports of one host.
TEST_F(CertStore, OneHostAsksOnceWhateverThePort)
{
    EXPECT_TRUE(connectWith("a.pem", 1));
    EXPECT_EQ(g_asked, 1);
    for (int i = 0; i < 2; i++) {
        // A new port each time with the answer 0: the connection succeeds just because the host is
        // already recorded for this certificate.
        EXPECT_TRUE(connectWith("a.pem", 0, freePort()));
        EXPECT_EQ(g_asked, 0) << i;
    }
    // The host as the user names it: another name of the same address is another host; its
    // case does not matter.
    EXPECT_TRUE(connectWith("a.pem", 1, freePort(), "localhost"));
    EXPECT_EQ(g_asked, 1);
    // The question shows the numeric address although the connection was made to "localhost",
    // while the record in Peers.ini below keeps the name.
    EXPECT_EQ(g_askedPeer, peerText("127.0.0.1"));
    EXPECT_TRUE(connectWith("a.pem", 0, freePort(), "LocalHost"));
    EXPECT_EQ(g_asked, 0);
    EXPECT_TRUE(connectWith("a.pem", 1, freePort(), "127.0.0.2", "127.0.0.2"));
    EXPECT_EQ(g_asked, 1);
    EXPECT_EQ(g_askedPeer, peerText("127.0.0.2"));
    EXPECT_TRUE(connectWith("a.pem", 0, freePort(), "127.0.0.2", "127.0.0.2"));
    EXPECT_EQ(g_asked, 0);
    const std::string a256 = fingerprint("a.pem", "-sha256");
    // The hosts stand in the order they were accepted, once each and without ports. "LocalHost"
    // added no entry, because it matched the one in lower case.
    EXPECT_EQ(harness::read_file(store + "/Peers.ini"), "[" + a256 + "]\nHosts=127.0.0.1,localhost,127.0.0.2\n\n");
}

// Records of the earlier "address:port" form stand for their addresses on any port.
TEST_F(CertStore, EarlierPeerRecordsBecomeHosts)
{
    const std::string a256 = fingerprint("a.pem", "-sha256");
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    ASSERT_TRUE(harness::write_file(store + "/" + a256, harness::read_file(certs->file("a.pem"))));
    // Two old records with the same address and different ports, neither of them the port used
    // below. They must lead to a single entry in Hosts, and the old line stays as it was.
    ASSERT_TRUE(harness::write_file(store + "/Peers.ini", "[" + a256 + "]\nPeers=127.0.0.1:5999,127.0.0.1:6001\n"));
    EXPECT_TRUE(connectWith("a.pem", 0, freePort()));
    EXPECT_EQ(g_asked, 0);
    std::string peers = harness::read_file(store + "/Peers.ini");
    EXPECT_NE(peers.find("Peers=127.0.0.1:5999,127.0.0.1:6001\n"), std::string::npos) << peers;
    EXPECT_NE(peers.find("Hosts=127.0.0.1\n"), std::string::npos) << peers;
    // They named addresses: a host name is asked about.
    EXPECT_FALSE(connectWith("a.pem", 0, freePort(), "localhost"));
    EXPECT_EQ(g_asked, 1);
}

TEST_F(CertStore, OlderNamesAndWrongContents)
{
    const std::string a1 = fingerprint("a.pem", "-sha1"), a256 = fingerprint("a.pem", "-sha256"),
                      b256 = fingerprint("b.pem", "-sha256");
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    // An SHA-1 named file: accepted without a question, moved to its SHA-256 name.
    ASSERT_TRUE(harness::write_file(store + "/" + a1, harness::read_file(certs->file("a.pem"))));
    // Again the answer is 0, so acceptance can come only from the file with the SHA-1 name.
    // Afterwards the list holds the SHA-256 name alone, which shows that the old file was not left
    // beside it.
    EXPECT_TRUE(connectWith("a.pem", 0));
    EXPECT_EQ(g_asked, 0);
    EXPECT_EQ(files(), std::vector<std::string>{a256});

    // B's name holding A: no match, the user is asked.
    ASSERT_TRUE(harness::write_file(store + "/" + b256, harness::read_file(certs->file("a.pem"))));
    // The file name matches the server's certificate but the contents do not. The store has to
    // compare the certificate itself, since a name alone proves nothing.
    EXPECT_FALSE(connectWith("b.pem", 0));
    EXPECT_EQ(g_asked, 1);
}

// Every kind of server certificate against the real TLS layer and store, each accepted when
// asked: what is trusted by pinning alone is asked about, naming the peer and the
// organisation, and pinned; a key below 112 bits of security is refused before any question;
// no suite without forward secrecy is negotiated, though every server offers AES128-SHA first.
TEST_F(CertStore, EveryServerCertificateKind)
{
    harness::TempDir made;
    const std::string d = made.path();
    // Runs in a subshell with set -e, so one failing command fails the whole preparation. The
    // shell function dated() takes an organisation, a start, an end and an output file; it goes
    // through openssl ca because that accepts explicit dates. Most certificates reuse k.pem, while
    // the weak ones and the changed one have keys of their own.
    ASSERT_EQ(harness::run_command(
                  {"sh", "-c",
                   "(set -e; cd " + d + " && cp " + certs->file("k.pem") + " " + certs->file("a.pem") + " . && "
                   "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\nnew_certs_dir=.\\nserial=serial\\n"
                   "default_md=sha256\\npolicy=p\\nunique_subject=no\\n[p]\\norganizationName=optional\\n"
                   "commonName=supplied\\n' > ca.cnf && : > index.txt && echo 10 > serial && "
                   "dated() { openssl req -new -key k.pem -subj /O=$1/CN=127.0.0.1 -out r.csr && "
                   "openssl ca -batch -notext -config ca.cnf -selfsign -keyfile k.pem -startdate $2 -enddate $3 "
                   "-in r.csr -out $4; } && "
                   "dated Expired 20200101000000Z 20200201000000Z expired.pem && "
                   "dated Future 20400101000000Z 20410101000000Z future.pem && "
                   "openssl req -x509 -key k.pem -sha256 -subj /O=Other/CN=other.example -days 2 -out other.pem && "
                   "openssl req -x509 -key k.pem -sha256 -subj /O=Self/CN=127.0.0.1 -days 2 -out self.pem && "
                   "openssl req -x509 -newkey rsa:2048 -nodes -keyout cak.pem -sha256 -subj /O=Unknown/CN=ca -days 2 "
                   "-out ca.pem && openssl req -new -key k.pem -subj /O=Chained/CN=127.0.0.1 -out r.csr && "
                   "openssl x509 -req -in r.csr -CA ca.pem -CAkey cak.pem -set_serial 5 -days 2 -sha256 -out leaf.pem && "
                   "cat leaf.pem ca.pem > chain.pem && "
                   "openssl req -x509 -newkey rsa:512 -nodes -keyout k512.pem -sha256 -subj /O=RSA512/CN=127.0.0.1 "
                   "-days 2 -out w512.pem && "
                   "openssl req -x509 -newkey rsa:1024 -nodes -keyout k1024.pem -sha256 -subj /O=RSA1024/CN=127.0.0.1 "
                   "-days 2 -out w1024.pem && "
                   "openssl req -x509 -key k.pem -sha1 -subj /O=SHA1/CN=127.0.0.1 -days 2 -out sha1.pem && "
                   "openssl req -x509 -newkey rsa:2048 -nodes -keyout k2.pem -sha256 -subj /CN=t -days 2 "
                   "-out changed.pem) >/dev/null 2>&1"}),
              0);
    const struct {
        const char *row, *cert, *key;
        bool low;          // the server runs at @SECLEVEL=0 to offer the certificate at all
        const char *pin;   // pinned for the host before the row runs
        // Null means the default list, which puts AES128-SHA first and a forward-secret suite
        // second.
        const char *ciphers;
        // Expected results: whether the ping succeeded, whether the dialog was called, and whether
        // the store gained a file.
        bool connected, asked, stored;
        const char *org;   // what the question names besides the peer
    } rows[] = {
        {"expired", "expired.pem", "k.pem", false, nullptr, nullptr, true, true, true, "Expired"},
        {"not yet valid", "future.pem", "k.pem", false, nullptr, nullptr, true, true, true, "Future"},
        {"other host", "other.pem", "k.pem", false, nullptr, nullptr, true, true, true, "Other"},
        {"self-signed", "self.pem", "k.pem", false, nullptr, nullptr, true, true, true, "Self"},
        {"untrusted chain", "chain.pem", "k.pem", false, nullptr, nullptr, true, true, true, "Chained"},
        {"RSA-512", "w512.pem", "k512.pem", true, nullptr, nullptr, false, false, false, ""},
        {"RSA-1024", "w1024.pem", "k1024.pem", true, nullptr, nullptr, false, false, false, ""},
        {"SHA-1 signature", "sha1.pem", "k.pem", true, nullptr, nullptr, true, true, true, "SHA1"},
        {"changed after a pin", "changed.pem", "k2.pem", false, "a.pem", nullptr, true, true, true, ""},
        {"static RSA only", "self.pem", "k.pem", false, nullptr, "AES128-SHA", false, false, false, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.row);
        // A new store for each row, so a certificate accepted in one row cannot spare the next one
        // its question.
        harness::TempDir home;
        store = home.path() + "/Cert";
        SSLSetCertificateStoreDir(store.c_str());
        std::vector<std::string> before;
        if (r.pin) {
            ASSERT_TRUE(connectWith(r.pin, 1));
            // With a pin the store already holds one file. Comparing counts later shows whether
            // the row's own certificate was added to it.
            before = files();
        }
        std::string ciphers = std::string(r.ciphers ? r.ciphers : "AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256") +
                              (r.low ? ":@SECLEVEL=0" : "");
        // TLS 1.2 is the highest version offered because the cipher list does not govern TLS 1.3
        // suites. With 1.3 allowed, the row with static RSA alone could still connect.
        std::string step = "{\"op\":\"tls\",\"cert\":\"" + d + "/" + r.cert + "\",\"key\":\"" + d + "/" + r.key +
                           "\",\"ciphers\":\"" + ciphers + "\",\"max_version\":\"TLSv1_2\",\"may_fail\":true}";
        // Cleared here, after the optional pin, because pinning asks a question of its own that
        // must not count for the row.
        g_asked = 0;
        g_answer = 1;
        g_askedPeer.clear();
        g_askedOrg.clear();
        g_warn.clear();
        Peer peer;
        ASSERT_TRUE(peer.start("[{\"op\":\"handshake\",\"answer\":2}," + step + "," + kPing + "]", work.path()));
        lastPort = peer.port;
        int err = -1, status = 0;
        LXPMConnection *c = LXPMConnectToHost("127.0.0.1", peer.port, LXPM_PROXY, 1, nullptr, &err);
        bool connected = c && LXPMPing(c, &status) == 1;
        if (c)
            LXPMFree(c);
        peer.finish(5);
        std::vector<std::string> now = files();
        bool stored = now.size() > before.size();
        std::string log = peer.logText(), suite;
        size_t at = log.find("\"cipher\": \"");
        // The search text is 11 characters long, so at + 11 is the start of the suite's name,
        // which runs up to the next quote. Without a match the suite stays empty.
        if (at != std::string::npos)
            suite = log.substr(at + 11, log.find('"', at + 11) - at - 11);
        EXPECT_EQ(connected, r.connected) << "row " << r.row << ", column connected";
        EXPECT_EQ(g_asked, r.asked ? 1 : 0) << "row " << r.row << ", column asked";
        if (r.asked && g_asked) {
            EXPECT_EQ(g_askedPeer, peerText("127.0.0.1")) << "row " << r.row << ", column asked (peer)";
            EXPECT_EQ(g_askedOrg, r.org) << "row " << r.row << ", column asked (organisation)";
        }
        EXPECT_EQ(stored, r.stored) << "row " << r.row << ", column stored";
        // The suite the server chose, when the handshake got that far: forward-secret only.
        EXPECT_TRUE(suite.empty() || suite.rfind("ECDHE-", 0) == 0 || suite.rfind("DHE-", 0) == 0)
            << "row " << r.row << ", column suite: " << suite;
        // The server logs a suite in the rows that connect and also in the two refused for a short
        // key, where a suite was chosen before the client turned the key down. With static RSA
        // alone no suite is agreed, so none is logged.
        EXPECT_EQ(!suite.empty(), r.connected || (r.low && !r.connected)) << "row " << r.row << ", column suite";
        if (!r.connected && r.low) {
            // The first warning carries the reason, so front() is used here, not back() as in the
            // test of refused certificates.
            EXPECT_NE((g_warn.empty() ? std::string() : g_warn.front()).find("bits of security"), std::string::npos)
                << "row " << r.row << ", the refusal's warning";
        }
    }
}

}  // namespace
