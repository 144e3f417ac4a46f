// The launcher against the simulated cluster manager, proxy manager and session proxy front
// end: launch results, resume and join with their keys and prefaces, the session facts, and
// the desktop title. The engine start is replaced by a recorder (the whole-program runs use
// the real engine).
#include "dix/sessionconfig.h"
#include "foundation/pwdcipher.h"
#include "harness/fakegui.h"
#include "harness/lxpmpeer.h"
#include "harness/tmphome.h"
#include "session/config.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "session/xdeskset.h"
#include "src/config.h"
#include "src/lxpmxclientprotocol.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

using harness::LxpmPeer;
using harness::step_expect;
using harness::step_handshake;
using harness::step_handshake_plain;
using harness::step_reply;

namespace {

// Swallows the messages of both log callbacks handed to LXPMInit, so the test output holds only
// the assertions.
void quietLog(const char *, ...) {}
// Returns 1 for whatever certificate and host name it is given, so the outcome of a test does not
// hang on which certificate a simulated peer presents.
int acceptAny(VxwCert *, const char *) { return 1; }

// What the launcher handed to the engine start. The strings begin as "(null)" so that a null
// pointer can be told from an empty string: a launch passes a null key but an empty share. The
// result field is what the recorder returns to the launcher, 1 unless a test changes it.
struct EngineCall {
    int calls = 0, result = 1;
    std::string key = "(null)", share = "(null)";
} engineCall;

// Stands in for the engine start and takes over the proxy connection as the engine would. Freeing
// it matters: the script from proxySteps ends by waiting for the close, and here nobody else would
// close that connection.
int recordEngineStart(LXPMConnection *proxy, const char *key, const char *share)
{
    engineCall.calls++;
    engineCall.key = key ? key : "(null)";
    engineCall.share = share ? share : "(null)";
    if (proxy)
        LXPMFree(proxy);
    return engineCall.result;
}

// Argument types, in order, that the login request must carry. The text is JSON for the peer's
// script, hence the escaped quotes.
const char *kAuthTypes = "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]";
const char *kLaunchTypes = "[\"byte\",\"byte\",\"string\",\"string\",\"string\",\"string\"]";

// Script for a complete login: handshake, request 17/1, and a reply with status 1 that carries the
// server's own spelling of the user. The tests log in as "alice" and get "ALICE" back, so later
// requests show which of the two names the launcher used.
std::string loginSteps(const std::string &serverUser = "ALICE")
{
    return step_handshake() + "," + step_expect(17, 1, kAuthTypes) + "," +
           step_reply(17, 1, 1,
                      "[[\"version\",[13,9,0,0]],[\"byte\",4],[\"byte\",0],[\"string\",\"" + serverUser +
                          "\"],[\"string\",\"\"]]");
}

// Reply to the launch request 24/1. The status travels beside the argument list, not in it. The
// token is what the launcher must hand on to the proxy manager: "tok10" here must turn up again in
// the 20/5 request.
std::string cmLaunchReply(int status, int display, const std::string &pm, const std::string &profile = "",
                          const std::string &token = "tok")
{
    return step_reply(24, 1, status,
                      "[[\"byte\",0],[\"u16\"," + std::to_string(display) + "],[\"string\",\"" + pm +
                          "\"],[\"userfile\",\"" + profile + "\"],[\"string\",\"" + token + "\"]]");
}

// The pairs go in unquoted and unchecked, so the caller supplies ready JSON. An empty string gives
// a block with an empty list, which is still a valid argument.
std::string block(const std::string &pairs)
{
    return "[\"block\",\"TWEB\",[" + pairs + "]]";
}

// The loop variable must be unsigned: a plain char above 127 could be negative, and the shift
// would then index before the digit table. "PK" becomes "504b".
std::string hex(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// The session proxy's front end: the handshake of a type 3 connection and the clear-text key.
std::string proxySteps(const std::string &key)
{
    // The length is taken from the key, so the peer reads exactly the preface: for "PKEY123" that
    // is 7 bytes, compared with 504b4559313233. The close must then follow within the timeout.
    return step_handshake_plain(0) + ",{\"op\":\"read_preface\",\"length\":" + std::to_string(key.size()) +
           ",\"expect_hex\":\"" + hex(key) + "\"},{\"op\":\"expect_close\",\"timeout\":10}";
}

// Building a std::string from a null pointer is undefined, so null becomes "(none)", which also
// keeps it distinct from the empty text that several rows expect.
std::string lastText()
{
    const char *t = UTILSgetLastErrorMsg();
    return t ? t : "(none)";
}

// The launcher, the connection manager and the Xdeskset record are process-wide state. The fixture
// therefore clears them before and after each test, and the table tests clear them again before
// each row.
class Launcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A peer may close its socket while the client is still writing. With the signal ignored
        // the write fails with an error instead of ending the whole test program.
        signal(SIGPIPE, SIG_IGN);
        // The pointer comes from home_, so TearDown puts "/tmp" back before the fixture's members
        // are destroyed.
        CONFIGtempRoot = home_.path().c_str();
        ASSERT_EQ(CONFIGinit("/usr/bin/tvmxc"), 1);
        ASSERT_EQ(PWD_SetKey(PWD_AES, "0123456789abcdefghijkl"), 1);
        ASSERT_EQ(PWD_SetKey(PWD_OLDSTYLE, "abcdefghijklmnopqrstuvwxyz01234567"), 1);
        // SetUp runs for every test, but the libraries need loading only once per process. The
        // flag is static and is passed by address, so a failed load is tried again by the next
        // test.
        static int loaded;
        if (!loaded)
            LXPMInit("libssl.so.3", "libcrypto.so.3", &loaded, quietLog, quietLog, acceptAny, 1);
        ASSERT_EQ(loaded, 1);
        CONFIGsetSSLAvailable(1);
        fakegui::install();
        // From here on a launch that gets as far as the engine ends in recordEngineStart. TearDown
        // undoes this with a null pointer.
        LAUNCHERsetEngineStart(recordEngineStart);
        reset();
    }
    void TearDown() override
    {
        reset();
        LAUNCHERsetEngineStart(nullptr);
        CONFIGtempRoot = "/tmp";
    }
    // Puts the shared state back to a known start. A table row that skipped this would see the
    // connection, message or engine count of the row before it.
    void reset()
    {
        CONNmngrResetForTest();
        LAUNCHERresetForTest();
        CONNmngrAutoReconnectSetUNUSED();
        // This flag changes the wording of a failed resume: status 130 has a shorter text when it
        // is set, as the first two rows of ResumeFailures show.
        CONNmngrSetAutoReconnectAttempted(0);
        XDESKSETreadConfigBlock(NULL);
        XdesksetRecord *x = XDESKSETget();
        x->CustomTitle[0] = 0;
        x->ProxyNodeName[0] = 0;
        // Starts at 1 so that the 0 seen after a join can only come from the join itself.
        x->MultipleWindowMode = 1;
        // Rows such as "suspended sessions" expect an empty text, which only proves something if
        // the previous message is gone.
        UTILSsetLastErrorMsg("");
        engineCall = EngineCall();
    }
    // Records where and as whom to connect. The launch tests go straight on to launch(), while the
    // resume and join tests first call CONNmngrEnsureServerConnection themselves.
    void login(const LxpmPeer &cm) { CONNmngrSetConnInfo(cm.host().c_str(), cm.port(), "alice", "pw1"); }
    // Launches with fixed names. The default owner equals the user given in login(), the case in
    // which the server's spelling replaces it: "alice" and "desk.cfg" go out as
    // "ALICE,p,desk.cfg,,".
    int launch(const char *xd = "desk.cfg", const char *owner = "alice")
    {
        return LAUNCHERlaunchProxy(NULL, xd, owner, NULL, 0, "run.xr", "", NULL, 0, 1);
    }
    harness::TempHome home_;
    harness::TempDir tmp_;
};

}  // namespace

TEST_F(Launcher, LaunchOpensTheProxyWithTheKeyAndStartsTheEngine)
{
    // The peers are built from the last hop back to the first, since each script needs the port or
    // address of the next: the proxy manager's reply names the proxy's port, and the cluster
    // manager's reply names the proxy manager.
    LxpmPeer proxy(tmp_, "proxy", proxySteps("PKEY123"));
    LxpmPeer pm(tmp_, "pm",
                step_handshake() + "," +
                    step_expect(20, 5, "[\"byte\",\"userfile\",\"userfile\",\"string\",\"sockaddr\",\"version\"]",
                                "[2,\"ALICE,p,desk.cfg,,\",\"ALICE,s,run.xr,,\",\"tok10\",null,[13,8,9,223]]") +
                    "," +
                    step_reply(20, 5, 1,
                               "[[\"u16\",6010]," + block("[\"ProxyNodeName\",\"pnode\"]") + ",[\"u16\"," +
                                   std::to_string(proxy.port()) + "],[\"version\",[13,9,0,0]],[\"string\",\"PKEY123\"]]") +
                    ",{\"op\":\"expect_close\",\"timeout\":10}");
    // The owner equal to the user is dropped: the server's name for the user is sent.
    LxpmPeer cm(tmp_, "cm",
                loginSteps() + "," +
                    step_expect(24, 1, kLaunchTypes, "[0,0,\"ALICE,p,desk.cfg,,\",\"ALICE,s,run.xr,,\",\"\",\"\"]") +
                    "," + cmLaunchReply(1, 10, pm.address(), "ALICE,p,desk.cfg,,", "tok10") +
                    ",{\"op\":\"expect_close\",\"timeout\":10}");
    // Must come after the cluster manager peer is built, because its port is known only then.
    login(cm);
    EXPECT_EQ(launch(), 1) << lastText();
    EXPECT_EQ(engineCall.calls, 1);
    EXPECT_EQ(engineCall.key, "(null)");  // a launch passes no session key
    EXPECT_EQ(engineCall.share, "");
    EXPECT_STREQ(LAUNCHERgetLastForwardingKey(), "PKEY123");
    // Read before CONNmngrCleanup, while the proxy manager connection still exists.
    const std::string pmHost = LXPMGetHostname(CONNmngrGetProxyObj());  // the PM's host name as resolved
    EXPECT_EQ(std::string(LAUNCHERgetLastSession()), pmHost + ":10");
    // The user part is the server's "ALICE", joined to the file name with a semicolon.
    EXPECT_STREQ(LAUNCHERgetLastXdeskset(), "ALICE;desk.cfg");
    // This name came in the configuration block of the proxy manager's reply.
    EXPECT_STREQ(LAUNCHERgetLastProxyHostname(), "pnode");
    EXPECT_EQ(LAUNCHERgetDisplay(), 10);
    EXPECT_EQ(LAUNCHERisMasterDesktop(), 1);
    EXPECT_EQ(is_join_session, 0);
    // reset() left the custom title empty, so this is the built-in layout. The string is allocated
    // for the caller, who must free it.
    char *title = LAUNCHERgetDesktopTitle();
    EXPECT_EQ(std::string(title), " " + pmHost + ":10 - desk.cfg - ALICE - Tolvar Vimora Client");
    free(title);
    // The connection is recorded at the front of the recent connections.
    PLIST recent = LAUNCHERgetCachedConnections();
    ASSERT_NE(recent, nullptr);
    TvmConnection *first = (TvmConnection *)recent->data;
    EXPECT_STREQ(first->server, "127.0.0.1");
    EXPECT_EQ(first->port, cm.port());
    EXPECT_STREQ(first->xdesksetName, "desk.cfg");
    // Has to precede the finish() calls: the two managers' scripts end by waiting for their
    // connections to close.
    CONNmngrCleanup();
    EXPECT_EQ(proxy.finish(), 1) << proxy.error();
    EXPECT_EQ(pm.finish(), 1) << pm.error();
    EXPECT_EQ(cm.finish(), 1) << cm.error();
}

// Status 10 means that an existing session takes the new program. The proxy manager then gets
// request 20/65 with the display and token but no Xdeskset, and its reply carries neither a proxy
// port nor a key.
TEST_F(Launcher, ReusedSessionStartsOnlyTheXrunspec)
{
    LxpmPeer pm(tmp_, "pm",
                step_handshake() + "," +
                    step_expect(20, 65, "[\"u16\",\"string\",\"userfile\",\"sockaddr\"]",
                                "[4,\"tok4\",\"ALICE,s,run.xr,,\",null]") +
                    "," + step_reply(20, 65, 1) + ",{\"op\":\"expect_close\",\"timeout\":10}");
    // The proxy manager's address is given as ":port" without a host, and the launcher must still
    // reach the peer.
    LxpmPeer cm(tmp_, "cm",
                loginSteps() + "," + step_expect(24, 1, kLaunchTypes) + "," +
                    cmLaunchReply(10, 4, ":" + std::to_string(pm.port()), "", "tok4"));
    login(cm);
    // The cluster manager's 10 is returned as it is, not turned into 1, so a caller can tell reuse
    // from a new session.
    EXPECT_EQ(launch(), 10);
    EXPECT_EQ(engineCall.calls, 0);  // no proxy connection, no engine
    CONNmngrCleanup();
    EXPECT_EQ(pm.finish(), 1) << pm.error();
}

TEST_F(Launcher, ClusterManagerAnswers)
{
    struct Row {
        const char *name;
        std::string steps;  // after the login
        // Answers the fake GUI gives when the server reports active sessions (status 11): 0 takes
        // the listed session, 1 asks for a new one, 2 cancels. The second launch request then
        // starts with byte 1 or 2 where the first one had 0.
        std::deque<int> active;
        // The server's status comes back unchanged, with exceptions: after 11 the result is that
        // of the second request, or 0 on cancel, and a lost or impossible connection gives 128.
        int result;
        const char *text;
    } rows[] = {
        {"suspended sessions", step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(162, 0, ""), {}, 162, ""},
        {"active sessions, one chosen",
         step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(11, 0, "") + "," +
             step_expect(24, 1, kLaunchTypes, "[1,0,null,null,\"node1:7\",\"\"]") + "," + cmLaunchReply(162, 0, ""),
         {0}, 162, ""},
        {"active sessions, a new one",
         step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(11, 0, "") + "," +
             step_expect(24, 1, kLaunchTypes, "[2,0,null,null,\"\",\"\"]") + "," + cmLaunchReply(166, 0, ""),
         {1}, 166, "The specified Xrunspec file does not exist on the server."},
        {"active sessions, cancelled", step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(11, 0, ""), {2}, 0, ""},
        {"no such Xdeskset", step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(130, 0, ""), {}, 130,
         "The specified Xdeskset file does not exist on the server."},
        {"too many", step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(165, 0, ""), {}, 165,
         "The maximum number of sessions has been reached."},
        {"no node", step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(167, 0, ""), {}, 167,
         "No Node is available to run the session.\nPlease contact your administrator."},
        {"node disabled", step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(171, 0, ""), {}, 171,
         "Specified Node is disabled.\nPlease contact your administrator."},
        {"other", step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(99, 0, ""), {}, 99, "Failed to start session."},
        {"closed", step_expect(24, 1, kLaunchTypes) + ",{\"op\":\"close\"}", {}, 128, "Connection to the server has been lost."},
        {"proxy manager that does not resolve",
         step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(1, 3, "no-such-pm.invalid:5501"), {}, 128,
         "Failed to resolve host no-such-pm.invalid:5501."},
    };
    for (const Row &r : rows) {
        reset();
        // Assigned for each row, even when empty, because reset() does not touch the fake GUI and
        // an unused answer would otherwise carry over.
        fakegui::state().activeAnswers = r.active;
        LxpmPeer cm(tmp_, "cm", loginSteps() + "," + r.steps);
        login(cm);
        EXPECT_EQ(launch(), r.result) << r.name;
        EXPECT_EQ(lastText(), r.text) << r.name;
        EXPECT_EQ(engineCall.calls, 0) << r.name;
        CONNmngrCleanup();
        // Shows that the script ran to its end, so for the rows with two launch requests the
        // second one really was sent.
        EXPECT_EQ(cm.finish(), 1) << r.name << ": " << cm.error();
    }
}

TEST_F(Launcher, ProxyManagerLaunchFailures)
{
    // Here the cluster manager has already agreed, and the failure comes one step later. A status
    // from the proxy manager is passed on with its own text, while an unreadable reply and a
    // refused proxy connection both become 128 with the general text.
    struct Row {
        const char *name;
        std::string pmSteps;
        int result;
        const char *text;
    } rows[] = {
        {"no such Xdeskset",
         step_expect(20, 5, "[\"byte\",\"userfile\",\"userfile\",\"string\",\"sockaddr\",\"version\"]") + "," +
             step_reply(20, 5, 130, "[[\"u16\",0]," + block("[\"ConnectionTimeout\",\"7\"]") +
                                        ",[\"u16\",0],[\"version\",[13,9,0,0]],[\"string\",\"\"]]"),
         130, "The specified Xdeskset file does not exist on the server."},
        {"garbage", "{\"op\":\"send_hex\",\"hex\":\"140580\"}", 128, "Failed to start session."},
        {"proxy that refuses",
         step_expect(20, 5, "[\"byte\",\"userfile\",\"userfile\",\"string\",\"sockaddr\",\"version\"]") + "," +
             step_reply(20, 5, 1, "[[\"u16\",6003]," + block("") + ",[\"u16\"," + std::to_string(harness::closed_port()) +
                                      "],[\"version\",[13,9,0,0]],[\"string\",\"K\"]]"),
         128, "Failed to start session."},
    };
    for (const Row &r : rows) {
        reset();
        LxpmPeer pm(tmp_, "pm", step_handshake() + "," + r.pmSteps);
        LxpmPeer cm(tmp_, "cm", loginSteps() + "," + step_expect(24, 1, kLaunchTypes) + "," +
                                    cmLaunchReply(1, 3, pm.address(), "ALICE,p,desk.cfg,,"));
        login(cm);
        EXPECT_EQ(launch(), r.result) << r.name;
        EXPECT_EQ(lastText(), r.text) << r.name;
        // In the last row the proxy manager reports success and only the connection to the proxy
        // fails. Even then the engine must not start.
        EXPECT_EQ(engineCall.calls, 0) << r.name;
        CONNmngrCleanup();
        // The peer's own result is not asserted; the launcher's result and text decide the row.
        pm.finish();
    }
    // The block of the failed reply was read.
    reset();
}

// Several keys are in play. "FKEY" goes to the cluster manager inside "far/FKEY/pnode". The proxy
// manager's reply brings "SKEY", which goes to the engine, and "FKEY2", which opens the new proxy
// connection and replaces the stored forwarding key.
TEST_F(Launcher, ResumeSendsTheLostSessionsKeyAndUsesTheReplysKeys)
{
    LxpmPeer proxy(tmp_, "proxy", proxySteps("FKEY2"));
    LxpmPeer pm(tmp_, "pm",
                step_handshake() + "," +
                    step_expect(20, 19, "[\"byte\",\"u16\",\"string\",\"sockaddr\",\"version\"]",
                                "[2,12,\"rtok\",null,[13,8,9,223]]") +
                    "," +
                    step_reply(20, 19, 1,
                               "[[\"byte\",2],[\"string\",\"SKEY\"]," + block("[\"ProxyNodeName\",\"pnode2\"]") +
                                   ",[\"u16\"," + std::to_string(proxy.port()) +
                                   "],[\"string\",\"FKEY2\"],[\"version\",[13,9,0,0]]]") +
                    ",{\"op\":\"expect_close\",\"timeout\":10}");
    LxpmPeer cm(tmp_, "cm",
                loginSteps() + "," +
                    step_expect(24, 2, "[\"byte\",\"u16\",\"string\"]", "[0,12,\"far/FKEY/pnode\"]") + "," +
                    step_reply(24, 2, 1, "[[\"byte\",0],[\"string\",\"" + pm.address() + "\"],[\"string\",\"rtok\"]]"));
    login(cm);
    ASSERT_EQ(CONNmngrEnsureServerConnection(), 1);
    // Must be set before the resume, which appends both values to the host name. Without them the
    // request carries the bare host, as "far" in ResumeFailures.
    LAUNCHERsetReconnectInfo("FKEY", "pnode");
    // Puts the reconnection state in use, so the check after the resume proves that a success sets
    // it back to unused.
    CONNmngrAutoReconnectTakeVerdict(1);
    EXPECT_EQ(LAUNCHERresumeSession("far:12", "-;d.cfg"), 1) << lastText();
    EXPECT_EQ(engineCall.key, "SKEY");
    // Null, where a launch passes an empty string.
    EXPECT_EQ(engineCall.share, "(null)");
    EXPECT_TRUE(CONNmngrAutoReconnectCheckUnused());
    EXPECT_STREQ(LAUNCHERgetLastSession(), "far:12");
    EXPECT_STREQ(LAUNCHERgetLastXdeskset(), "-;d.cfg");
    EXPECT_STREQ(LAUNCHERgetLastForwardingKey(), "FKEY2");
    EXPECT_STREQ(LAUNCHERgetLastProxyHostname(), "pnode2");
    // The reply's block holds only ProxyNodeName, so neither of these values was sent by the
    // server.
    EXPECT_EQ(XDESKSETget()->EnableSharing, 1);
    EXPECT_EQ(XDESKSETget()->TraceInitOn, 0);
    EXPECT_EQ(LAUNCHERgetDisplay(), 12);
    // A resume never sets the secure flag: "@s" stays empty.
    snprintf(XDESKSETget()->CustomTitle, sizeof XDESKSETget()->CustomTitle, "[@s]@x");
    // "[@s]@x" expands to "[", nothing, "]" and "d.cfg": of the stored "-;d.cfg" only the part
    // after the semicolon is shown.
    char *title = LAUNCHERgetDesktopTitle();
    EXPECT_STREQ(title, "[]d.cfg - Tolvar Vimora Client");
    free(title);
    CONNmngrCleanup();
    EXPECT_EQ(proxy.finish(), 1) << proxy.error();
    EXPECT_EQ(pm.finish(), 1) << pm.error();
}

TEST_F(Launcher, ResumeFailures)
{
    struct Row {
        const char *name;
        // The attempted flag alters only the wording: status 130 gives the longer text with 0 and
        // the shorter one with 1, while the result stays 130.
        int cmStatus, attempted;
        int result;
        const char *text;
        // Whether reconnecting must end. It is 1 where the session is gone or was taken over on
        // another computer (130 and 173), and 0 for the other statuses here.
        int stop;
    } rows[] = {
        {"gone", 130, 0, 130, "The session you are trying to resume no longer exists.", 1},
        {"gone while reconnecting", 130, 1, 130, "The session no longer exists.", 1},
        {"no permission", 164, 0, 164, "You do not have permission to resume this session.", 0},
        {"not suspended", 163, 0, 163, "The session you are trying to resume is not suspended.", 0},
        {"elsewhere", 173, 0, 173, "The session has already been resumed on another computer.", 1},
        {"other", 99, 0, 99, "An unrecognized error has occurred: 99.", 0},
    };
    for (const Row &r : rows) {
        reset();
        // Both reconnection settings have to follow reset(), which clears them.
        CONNmngrSetAutoReconnectAttempted(r.attempted);
        CONNmngrAutoReconnectTakeVerdict(1);  // during a reconnection
        LxpmPeer cm(tmp_, "cm",
                    loginSteps() + "," + step_expect(24, 2, "[\"byte\",\"u16\",\"string\"]", "[0,5,\"far\"]") + "," +
                        step_reply(24, 2, r.cmStatus, "[[\"byte\",0],[\"string\",\"\"],[\"string\",\"\"]]"));
        login(cm);
        ASSERT_EQ(CONNmngrEnsureServerConnection(), 1);
        // "far:5" is split into the host "far" and the display 5 of the request.
        EXPECT_EQ(LAUNCHERresumeSession("far:5", "d.cfg"), r.result) << r.name;
        EXPECT_EQ(lastText(), r.text) << r.name;
        EXPECT_EQ(CONNmngrAutoReconnectCheckStop(), r.stop) << r.name;
        CONNmngrAutoReconnectSetUNUSED();
        CONNmngrCleanup();
        EXPECT_EQ(cm.finish(), 1) << r.name << ": " << cm.error();
    }
}

// The joiner gets no session key but a share string, and is not the master desktop. The proxy
// manager's block asks for MultipleWindowMode 1, yet the record must end up with 0, so the join
// has to override the block after reading it.
TEST_F(Launcher, JoinShowsOneWindowAndPassesTheShareString)
{
    LxpmPeer proxy(tmp_, "proxy", proxySteps("JKEY"));
    LxpmPeer pm(tmp_, "pm",
                step_handshake() + "," +
                    step_expect(20, 38, "[\"byte\",\"u16\",\"string\",\"sockaddr\",\"version\"]", "[2,3,\"jtok\",null,null]") +
                    "," +
                    step_reply(20, 38, 1,
                               "[[\"byte\",1],[\"string\",\"SHARE1\"]," + block("[\"MultipleWindowMode\",\"1\"]") +
                                   ",[\"u16\"," + std::to_string(proxy.port()) +
                                   "],[\"string\",\"JKEY\"],[\"version\",[13,9,0,0]]]") +
                    ",{\"op\":\"expect_close\",\"timeout\":10}");
    LxpmPeer cm(tmp_, "cm",
                loginSteps() + "," + step_expect(24, 3, "[\"byte\",\"u16\",\"string\"]", "[0,3,\"owner-host\"]") + "," +
                    step_reply(24, 3, 1, "[[\"byte\",0],[\"string\",\"" + pm.address() + "\"],[\"string\",\"jtok\"]]"));
    login(cm);
    ASSERT_EQ(CONNmngrEnsureServerConnection(), 1);
    EXPECT_EQ(LAUNCHERjoinSession("owner-host:3"), 1) << lastText();
    EXPECT_EQ(engineCall.key, "(null)");
    EXPECT_EQ(engineCall.share, "SHARE1");
    EXPECT_EQ(XDESKSETget()->MultipleWindowMode, 0);
    EXPECT_EQ(is_join_session, 1);
    EXPECT_EQ(LAUNCHERisMasterDesktop(), 0);
    // The value matches the first byte of the proxy manager's reply, which is 1 here; the same
    // byte of the cluster manager's reply is 0.
    EXPECT_EQ(LAUNCHERgetSharePermission(), 1);
    snprintf(XDESKSETget()->CustomTitle, sizeof XDESKSETget()->CustomTitle, "<@x>");
    char *title = LAUNCHERgetDesktopTitle();
    // A joiner has no Xdeskset name, so "@x" expands to nothing.
    EXPECT_STREQ(title, "<> - Tolvar Vimora Client");
    free(title);
    CONNmngrCleanup();
    EXPECT_EQ(proxy.finish(), 1) << proxy.error();
    EXPECT_EQ(pm.finish(), 1) << pm.error();

    // Refusals by the cluster manager. Statuses 2 and 168 share one text but are still returned as
    // different results; an unknown status is named by its number in the message.
    struct Row {
        int status;
        const char *text;
    } rows[] = {
        {2, "The owner did not allow you to join the session."},
        {168, "The owner did not allow you to join the session."},
        {130, "The session you are trying to join no longer exists."},
        {131, "You do not have permissions required to perform this operation."},
        {169, "Failed to join the session."},
        {170, "The session you are trying to join is no longer shared."},
        {77, "An unrecognized error has occurred: 77."},
    };
    for (const Row &r : rows) {
        reset();
        // Named differently from the peer above, which is still in scope and uses the same
        // directory.
        LxpmPeer cm2(tmp_, "cm2", loginSteps() + "," + step_expect(24, 3, "[\"byte\",\"u16\",\"string\"]") + "," +
                                      step_reply(24, 3, r.status, "[[\"byte\",0],[\"string\",\"\"],[\"string\",\"\"]]"));
        login(cm2);
        ASSERT_EQ(CONNmngrEnsureServerConnection(), 1);
        EXPECT_EQ(LAUNCHERjoinSession("h:1"), r.status);
        EXPECT_EQ(lastText(), r.text);
        CONNmngrCleanup();
    }
}

TEST_F(Launcher, TitleTable)
{
    EXPECT_EQ(LAUNCHERgetDesktopTitle(), nullptr);  // no PM connection
    LxpmPeer pm(tmp_, "pm", step_handshake() + ",{\"op\":\"expect_close\",\"timeout\":20}");
    CONNmngrSetConnInfo("127.0.0.1", 1, "a", "b");
    ASSERT_EQ(CONNmngrCreatePM(pm.address().c_str()), 1);
    const std::string product = " - Tolvar Vimora Client";
    const std::string host = LXPMGetHostname(CONNmngrGetProxyObj());
    // "@@" gives one "@", a lone "@" at the end vanishes, and an unknown letter stands for itself.
    // No session was launched, so "@#" shows 59535. The product suffix has 23 characters: a text
    // of 1000 stays whole and makes 1023, while the longer ones are cut to 998 plus "...", which
    // makes exactly 1024.
    struct Row {
        std::string templ, out;
    } rows[] = {
        {"@@", "@" + product},
        {"ab@", "ab" + product},
        {"@n|@a|@D|@#|@q", host + "|127.0.0.1|" + host + ":59535|59535|q" + product},
        {"@x@u", product},
        {std::string(1100, 'y'), std::string(998, 'y') + "... - Tolvar Vimora Client"},
        {std::string(1000, 'z'), std::string(1000, 'z') + product},
        {std::string(1010, 'w') + "@n", std::string(998, 'w') + "... - Tolvar Vimora Client"},
        {std::string(1020, 'w') + "@nv", std::string(998, 'w') + "... - Tolvar Vimora Client"},
    };
    for (const Row &r : rows) {
        snprintf(XDESKSETget()->CustomTitle, sizeof XDESKSETget()->CustomTitle, "%s", r.templ.c_str());
        char *t = LAUNCHERgetDesktopTitle();
        // Stops the test here, since building a std::string from a null title would be undefined.
        ASSERT_NE(t, nullptr);
        std::string got = t;
        free(t);
        EXPECT_EQ(got, r.out) << r.templ.substr(0, 20);
        EXPECT_LE(got.size(), 1024u);
    }
    CONNmngrCleanup();
}

TEST_F(Launcher, CachedConnectionMatchesTheHostExactly)
{
    LAUNCHERgetCachedConnections();
    TvmConnection r;
    // Zeroing leaves the server and port unset. The lookup by "Host.Example:5600" still succeeds,
    // so LAUNCHERcacheConnInfo takes them from the connection info set below.
    memset(&r, 0, sizeof r);
    CONNmngrSetConnInfo("Host.Example", 5600, "ann", "pw");
    // These fields point at string literals, so nothing may write to or free them through r.
    r.xdesksetName = (char *)"d.cfg";
    r.xrunspecName = (char *)"r.xr";
    LAUNCHERcacheConnInfo(&r);
    EXPECT_NE(LAUNCHERgetCachedConnection("Host.Example:5600"), nullptr);
    // The host differs only in case, and that is enough for no match.
    EXPECT_EQ(LAUNCHERgetCachedConnection("host.example:5600"), nullptr);
    EXPECT_EQ(LAUNCHERgetCachedConnection("Host.Example"), nullptr);  // port 5500
    // A second colon makes the address unusable, and the lookup answers null.
    EXPECT_EQ(LAUNCHERgetCachedConnection("bad:port:x"), nullptr);
}
