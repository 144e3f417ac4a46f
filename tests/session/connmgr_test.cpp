// The connection manager against the simulated connection server: the login table (statuses,
// version check, redirects, challenges), cluster fail-over and the ".clusterHosts" rewrite,
// the keep-alive pings, the request wrappers' results and texts, and the file-name helpers.
#include "dix/sessionconfig.h"
#include "foundation/pwdcipher.h"
#include "harness/fakegui.h"
#include "harness/lxpmpeer.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "link/sio.h"
#include "foundation/krb.h"
#include "harness/capture.h"
#include "session/config.h"
#include "session/log.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "session/xdeskset.h"
#include "src/config.h"
#include "src/lxpmxclientprotocol.h"
#include "src/query.h"
#include "session/messages.h"
#include "foundation/filelist.h"
#include "src/proxy.h"
#include "src/userfiles.h"

#include <fcntl.h>
#include <glib.h>
#include <limits.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>
#include <string>

#include "foundation/nameidx.h"

// strstr is wrapped at link time (connmgr_test.cmake): its calls are counted.
static uint64_t g_strstr_calls;
extern "C" char *__real_strstr(const char *haystack, const char *needle);
// The linker's --wrap option sends calls of strstr here and binds __real_strstr to the library's
// own. It matches plain symbol names, hence the extern "C". The counter is only ever added to, so
// a test takes the difference of two readings.
extern "C" char *__wrap_strstr(const char *haystack, const char *needle)
{
    g_strstr_calls++;
    return __real_strstr(haystack, needle);
}

using harness::LxpmPeer;
using harness::step_expect;
using harness::step_handshake;
using harness::step_reply;

namespace {

// The element types of the authentication request, in wire order. Counted from 0, the user name is
// element 3 and the enciphered password element 4, which is how LoginTable picks them out of the
// peer's log.
const char *kAuthTypes = "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]";

// The answer to request 17/1. What the last two strings mean depends on the status: for 162 they
// are the redirecting server's name and the target address, for 64 the user and the prompt, whose
// kind is the second byte. They are pasted into JSON unescaped, so they must hold no quote or
// backslash.
std::string authReply(int status, int perms = 0, int kind = 0, const std::string &user = "alice",
                      const std::string &extra = "", const std::string &version = "[13,9,0,0]")
{
    return step_reply(17, 1, status,
                      "[[\"version\"," + version + "],[\"byte\"," + std::to_string(perms) + "],[\"byte\"," +
                          std::to_string(kind) + "],[\"string\",\"" + user + "\"],[\"string\",\"" + extra + "\"]]");
}

// The answer to a challenge response (17/3). It has the layout of authReply without the leading
// version, so a version check can rest only on the first reply.
std::string responseReply(int status, int perms = 0, int kind = 0, const std::string &extra = "")
{
    return step_reply(17, 3, status,
                      "[[\"byte\"," + std::to_string(perms) + "],[\"byte\"," + std::to_string(kind) +
                          "],[\"string\",\"alice\"],[\"string\",\"" + extra + "\"]]");
}

// A login: the handshake and the authentication request, then the given steps.
std::string login(const std::string &then, int handshake = 0)
{
    // The handshake value goes to the peer's handshake step: 0x10 there makes the client encipher
    // a secret answer with AES, as SecretAnswerGoesEnciphered shows. The authentication step
    // checks the element types only, not their values.
    return step_handshake(handshake) + "," + step_expect(17, 1, kAuthTypes) + "," + then;
}

// The text of the n-th decoded element of the first request line of the log (strings only).
std::string element(const LxpmPeer &p, const std::string &match, int index)
{
    for (const std::string &l : p.lines("\"event\": \"request\"")) {
        if (l.find(match) == std::string::npos)
            continue;
        size_t e = l.find("\"elements\": [");
        if (e == std::string::npos)
            return "";
        // Skips the 13 characters of the searched text, so the scan starts just inside the list's
        // opening bracket at depth 0.
        e += 13;
        int depth = 0, n = 0;
        size_t start = e;
        for (size_t i = e; i < l.size(); i++) {
            char c = l[i];
            // A quoted string is stepped over as one piece, so commas and brackets inside it do
            // not count. A backslash skips two characters, which keeps an escaped quote from
            // ending the string; the text is returned with its escapes as logged.
            if (c == '"') {
                size_t j = i + 1;
                while (j < l.size() && l[j] != '"')
                    j += l[j] == '\\' ? 2 : 1;
                if (n == index && depth == 0)
                    return l.substr(i + 1, j - i - 1);
                i = j;
                continue;
            }
            // Commas count only at depth 0. With [[13,8,9,223],null,9,"alice","xx"] the three
            // commas of the version lie at depth 1, so "alice" is element 3. A closing bracket at
            // depth 0 is the end of the list itself.
            if (c == '[')
                depth++;
            else if (c == ']') {
                if (depth == 0)
                    break;
                depth--;
            } else if (c == ',' && depth == 0) {
                n++;
                start = i + 1;
            }
        }
        (void)start;
    }
    return "";
}

std::string lastText()
{
    // A NULL message becomes "(none)", which keeps it apart from an empty one: the tests that
    // expect "" would fail on NULL rather than crash.
    const char *t = UTILSgetLastErrorMsg();
    return t ? t : "(none)";
}

void quietLog(const char *, ...) {}
int acceptAny(VxwCert *, const char *) { return 1; }

class ConnMgr : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The per-user files go below the test's own temporary home, so this must be set before
        // CONFIGinit. TearDown points it back to /tmp, since home_ is destroyed with the fixture.
        CONFIGtempRoot = home_.path().c_str();
        ASSERT_EQ(CONFIGinit("/usr/bin/tvmxc"), 1);
        // Both ciphers need a key: the login password and a challenge answer use PWD_OLDSTYLE, and
        // the answer uses PWD_AES when the server's handshake asks for it. The tests decipher with
        // the same keys.
        ASSERT_EQ(PWD_SetKey(PWD_AES, "0123456789abcdefghijkl"), 1);
        ASSERT_EQ(PWD_SetKey(PWD_OLDSTYLE, "abcdefghijklmnopqrstuvwxyz01234567"), 1);
        signal(SIGPIPE, SIG_IGN);  // as the program does
        // Static, so the libraries are loaded once per process and not once per test; each later
        // SetUp only checks that the first load succeeded.
        static int loaded;
        if (!loaded)
            LXPMInit("libssl.so.3", "libcrypto.so.3", &loaded, quietLog, quietLog, acceptAny, 1);
        ASSERT_EQ(loaded, 1);
        CONFIGsetSSLAvailable(1);
        fakegui::install();
        reset();
    }
    void TearDown() override
    {
        reset();
        CONFIGtempRoot = "/tmp";
    }
    // Runs before and after each test and also between the rows of most tables, so that a login, a
    // reconnection verdict, a configuration block or an error text of one row cannot decide the
    // next. It leaves the fake GUI's state alone: boxes, prompts and counters pile up until a test
    // clears them.
    static void reset()
    {
        CONNmngrResetForTest();
        LAUNCHERresetForTest();
        CONNmngrAutoReconnectSetUNUSED();
        CONNmngrSetAutoReconnectAttempted(0);
        XDESKSETreadConfigBlock(NULL);
        UTILSsetLastErrorMsg("");
    }
    void connInfo(const LxpmPeer &p, const char *user = "alice", const char *pw = "pw1")
    {
        CONNmngrSetConnInfo(p.host().c_str(), p.port(), user, pw);
    }
    std::string clusterFile() { return std::string(CONFIGgetUserTVMVerDir()) + "/.clusterHosts"; }
    harness::TempHome home_;
    harness::TempDir tmp_;
};

}  // namespace

// Each row is one whole login against a fresh peer. A refused password (160) comes back as the
// general failure 128, while 163, 201, 202 and 77 come back as the server sent them. A server of
// 13.6 gives 161 although its status was 1, whereas 13.7.0 still passes.
TEST_F(ConnMgr, LoginTable)
{
    // The "closed mid-reply" row swaps the closing brace of the reply step for one more field and
    // a new brace, so the peer breaks off after five bytes. "Garbage" sends bytes that are no
    // reply at all. Both must end as a lost connection and not as a login.
    struct Row {
        const char *name;
        std::string steps;
        int noPrompt;
        int result;
        const char *text;  // substring of the last error text
        int connected;
    } rows[] = {
        {"ok", authReply(1, 0x04 | 0x08 | 0x40), 0, 1, "", 1},
        {"wrong password", authReply(160), 0, 128, "The credentials that you have provided are incorrect.", 0},
        {"bad ticket", authReply(163), 0, 163, "Invalid Kerberos ticket was sent.", 0},
        {"disabled", authReply(201), 0, 201, "The account you are attempting to use is currently disabled.", 0},
        {"max users", authReply(202), 0, 202, "The maximum number of users has already been reached.", 0},
        {"other", authReply(77), 0, 77, "An unrecognized error has occurred: 77.", 0},
        {"old server", authReply(1, 0x04, 0, "alice", "", "[13,6,0,0]"), 0, 161,
         "Tolvar Vimora Client: 13.8.\nTolvar Connection Server: 13.6.", 0},
        {"beta 13.7.0 is new enough", authReply(1, 0, 0, "alice", "", "[13,7,0,0]"), 0, 1, "", 1},
        {"closed mid-reply", authReply(1, 4) .replace(authReply(1, 4).size() - 1, 1, ",\"cut_after\":5}"), 0, 128,
         "Connection to the server has been lost.", 0},
        {"garbage", "{\"op\":\"send_hex\",\"hex\":\"ffff01\"}", 0, 128, "Connection to the server has been lost.", 0},
        {"challenge without prompts", authReply(64, 0, 1, "alice", "Code:"), 1, 64, "", 0},
        {"redirect that does not parse", authReply(162, 0, 0, "cm-a", "host:notaport"), 0, 128,
         "Connection to the server has been lost.", 0},
    };
    for (const Row &r : rows) {
        reset();
        LxpmPeer p(tmp_, "login", login(r.steps));
        ASSERT_GT(p.port(), 0);
        connInfo(p);
        // Without prompts a challenge cannot be answered, so its status 64 is handed to the caller
        // and no error text is set; a challenge is not yet a failure.
        int result = r.noPrompt ? CONNmngrEnsureServerConnectionNoPrompt() : CONNmngrEnsureServerConnection();
        EXPECT_EQ(result, r.result) << r.name;
        std::string text = lastText();
        EXPECT_NE(text.find(r.text), std::string::npos) << r.name << ": " << text;
        // find("") matches in every text, so a row that expects no message needs this exact
        // comparison as well.
        if (!*r.text) {
            EXPECT_EQ(text, "") << r.name;
        }
        EXPECT_EQ(CONNmngrConnectedToCM(), r.connected) << r.name;
        EXPECT_EQ(CONNmngrCM() != nullptr, r.connected == 1) << r.name;
        // Drops the client's end before the peer is finished; the checks below then read a log to
        // which nothing more can be added by this client.
        CONNmngrResetForTest();
        p.finish();
        // What the server received: the user, the password enciphered, the client version.
        EXPECT_EQ(element(p, "\"cat\": 17", 3), "alice") << r.name;
        // The password must not travel in the clear. The handshake value here is 0, so the
        // old-style cipher is the one that has to bring "pw1" back.
        std::string wire = element(p, "\"cat\": 17", 4);
        EXPECT_NE(wire, "pw1") << r.name;
        char *plain = PWD_Decrypt(wire.c_str(), PWD_OLDSTYLE);
        EXPECT_STREQ(plain, "pw1") << r.name;
        PWD_Free(plain);
        EXPECT_NE(p.log().find("[13, 8, 9, 223]"), std::string::npos) << r.name;
    }
}

TEST_F(ConnMgr, LoggedInPermissionsAndNoSecondLogin)
{
    // After the login the script accepts nothing but the close. If the second
    // CONNmngrEnsureServerConnection sent anything, the peer's script would not complete and
    // finish() would not return 1.
    LxpmPeer p(tmp_, "cm", login(authReply(1, 0x04 | 0x10 | 0x40 | 0x80, 0, "ALICE") + "," +
                                 "{\"op\":\"expect_close\",\"timeout\":10}"));
    connInfo(p);
    ASSERT_EQ(CONNmngrEnsureServerConnection(), 1) << lastText() << p.log() << p.error();
    EXPECT_STREQ(CONNmngrGetServerUserName(), "ALICE");
    EXPECT_EQ(CONNmngrUserCanEditXdeskset(), 1);
    EXPECT_EQ(CONNmngrUserCanEditXrunspec(), 0);
    EXPECT_EQ(CONNmngrUserCanSuspendSession(), 1);
    EXPECT_EQ(CONNmngrUserCanResumeAnywhere(), 1);
    EXPECT_EQ(CONNmngrServerSupportsSuspendDescription(), 1);
    EXPECT_EQ(CONNmngrServerSupportsWinVar(), 1);
    // Already logged in on an unbroken connection: nothing is sent.
    EXPECT_EQ(CONNmngrEnsureServerConnection(), 1);
    // The same parameters keep the connection; a new password drops it.
    connInfo(p);
    EXPECT_NE(CONNmngrCM(), nullptr);
    // The drop happens in CONNmngrSetConnInfo itself and not at the next login, and the server's
    // user name goes with the connection.
    connInfo(p, "alice", "other");
    EXPECT_EQ(CONNmngrCM(), nullptr);
    EXPECT_EQ(CONNmngrGetServerUserName(), nullptr);
    EXPECT_EQ(p.finish(), 1) << p.error();
    // Before any login the version is 0.0.0.0: neither feature.
    reset();
    EXPECT_EQ(CONNmngrServerSupportsWinVar(), 0);
    EXPECT_EQ(CONNmngrServerSupportsSuspendDescription(), 0);
}

// Status 162 makes the client connect and log in again elsewhere. Afterwards the server name and
// port are those of the target, and CONNmngrGetForwardedFrom tells who sent it there.
TEST_F(ConnMgr, RedirectsToAnotherInstanceAndToDefaultPort)
{
    // The target is started first, because its port is chosen at start and the redirecting peer's
    // reply must carry the finished address.
    LxpmPeer second(tmp_, "cm2", login(authReply(1, 4)));
    LxpmPeer first(tmp_, "cm1", login(authReply(162, 0, 0, "cm-a", second.address())));
    connInfo(first);
    EXPECT_EQ(CONNmngrEnsureServerConnection(), 1);
    EXPECT_STREQ(CONNmngrGetServerName(), "127.0.0.1");
    EXPECT_EQ(CONNmngrGetServerPort(), second.port());
    EXPECT_STREQ(CONNmngrGetForwardedFrom(), "cm-a");
    EXPECT_EQ(first.finish(), 1) << first.error();
    EXPECT_EQ(second.finish(), 1) << second.error();

    // A target without a port: port 5500 of the new host.
    reset();
    LxpmPeer p5500(tmp_, "cm5500", login(authReply(1, 4)), "127.25.0.3", 5500);
    ASSERT_EQ(p5500.port(), 5500);
    LxpmPeer origin(tmp_, "cm0", login(authReply(162, 0, 0, "", "127.25.0.3")));
    connInfo(origin);
    EXPECT_EQ(CONNmngrEnsureServerConnection(), 1);
    EXPECT_STREQ(CONNmngrGetServerName(), "127.25.0.3");
    EXPECT_EQ(CONNmngrGetServerPort(), 5500);
    EXPECT_STREQ(CONNmngrGetForwardedFrom(), "127.0.0.1");  // no name in the reply: the configured server
    EXPECT_EQ(p5500.finish(), 1) << p5500.error();
}

// A connection reached by a redirect belongs to the configured server as well as to the target. It
// must survive when the same configuration is set again, yet must not be taken for a login to some
// other server.
TEST_F(ConnMgr, AfterARedirectAnotherServerLogsInAnew)
{
    // A (127.25.0.1) redirects to A2 (127.25.0.2) on the same port; B (127.25.0.9) is another cluster.
    LxpmPeer a2(tmp_, "a2", login(authReply(1, 4)) + ",{\"op\":\"expect_close\",\"timeout\":10}", "127.25.0.2");
    // A and B take the port that A2 was given, each at another loopback address. The three differ
    // in the host alone, so a comparison of ports could not tell them apart; the two assertions
    // below guard this setup.
    LxpmPeer a(tmp_, "a", login(authReply(162, 0, 0, "a", a2.address())), "127.25.0.1", a2.port());
    LxpmPeer b(tmp_, "b", login(authReply(1, 8, 0, "bob")), "127.25.0.9", a2.port());
    ASSERT_EQ(a.port(), a2.port());
    ASSERT_EQ(b.port(), a2.port());
    CONNmngrSetConnInfo("127.25.0.1", a.port(), "alice", "pw1");
    ASSERT_EQ(CONNmngrEnsureServerConnection(), 1);
    // Kept for its identity only: the next check compares the pointers, which shows that the
    // connection was left in place.
    LXPMConnection *redirected = CONNmngrCM();
    // The name given before the redirect keeps the redirected connection.
    CONNmngrSetConnInfo("127.25.0.1", a.port(), "alice", "pw1");
    EXPECT_EQ(CONNmngrCM(), redirected);
    // Another server drops it, and the next login goes there.
    CONNmngrSetConnInfo("127.25.0.9", b.port(), "alice", "pw1");
    EXPECT_EQ(CONNmngrCM(), nullptr);
    EXPECT_EQ(CONNmngrEnsureServerConnection(), 1);
    EXPECT_STREQ(CONNmngrGetServerUserName(), "bob");
    // B's user name "bob" above proves who answered the second login. A2's script ends by waiting
    // for the close, so its finish() shows that the redirected connection was really closed and
    // not just forgotten.
    EXPECT_EQ(b.finish(), 1) << b.error();
    EXPECT_EQ(a2.finish(), 1) << a2.error();
}

// A status of 64 starts a dialogue: the client answers with request 17/3, holding the challenge's
// kind and the text, and goes on until another status comes. Notices have no answer of their own,
// so the last typed text is sent again: "42" goes out with kinds 1, 3 and 4 in turn.
TEST_F(ConnMgr, Challenges)
{
    struct Row {
        const char *name;
        int handshake;
        std::string steps;
        // Fed to the fake GUI's prompts in order. The text "\x01" is its sign for a prompt that
        // was cancelled, which must end the login with 128 and without an error text.
        std::deque<std::string> answers;
        int result;
        const char *text;
        // Whether the login told the automatic reconnection to give up. Of these rows only the
        // refused answer does; a cancelled prompt or an unknown kind leaves the verdict open.
        int stopped;
    } rows[] = {
        {"text prompt", 0,
         authReply(64, 0, 1, "alice", "Code:") + "," + step_expect(17, 3, "[\"byte\",\"string\"]", "[1,\"123\"]") +
             "," + responseReply(1, 4),
         {"123"}, 1, "", 0},
        {"info after a text prompt resends the answer", 0,
         authReply(64, 0, 1, "alice", "Code:") + "," + step_expect(17, 3, "[\"byte\",\"string\"]", "[1,\"42\"]") +
             "," + responseReply(64, 0, 3, "Welcome") + "," +
             step_expect(17, 3, "[\"byte\",\"string\"]", "[3,\"42\"]") + "," + responseReply(64, 0, 4, "Careful") +
             "," + step_expect(17, 3, "[\"byte\",\"string\"]", "[4,\"42\"]") + "," + responseReply(1, 4),
         {"42"}, 1, "", 0},
        {"cancelled", 0, authReply(64, 0, 1, "alice", "Code:"), {"\x01"}, 128, "", 0},
        {"wrong answer", 0,
         authReply(64, 0, 1, "alice", "Code:") + "," + step_expect(17, 3, "[\"byte\",\"string\"]") + "," +
             responseReply(160),
         {"9"}, 160, "The credentials that you have provided are incorrect.", 1},
        {"unknown kind", 0, authReply(64, 0, 9, "alice", "??"), {}, 128, "", 0},
    };
    for (const Row &r : rows) {
        reset();
        // Replaces the whole queue, so an answer left over from an earlier row cannot serve this
        // one.
        fakegui::state().answers = r.answers;
        LxpmPeer p(tmp_, "ch", login(r.steps, r.handshake));
        connInfo(p);
        CONNmngrAutoReconnectTakeVerdict(1);  // a reconnection in progress: LOST
        EXPECT_EQ(CONNmngrEnsureServerConnection(), r.result) << r.name;
        EXPECT_EQ(lastText(), r.text) << r.name;
        EXPECT_EQ(CONNmngrAutoReconnectCheckStop(), r.stopped) << r.name;
        EXPECT_EQ(CONNmngrCM() != nullptr, r.result == 1) << r.name;
        // The connection must go before finish(), as the peer may still be waiting on it; the CM
        // pointer and the verdict were read above, before this clears them.
        CONNmngrResetForTest();
        EXPECT_EQ(p.finish(), 1) << r.name << ": " << p.error();
    }
    // One list over all rows, since reset() does not clear it: only the second row shows notices.
    // Kind 3 is recorded with "0:" and kind 4 with "1:", in the order in which they came.
    EXPECT_EQ(fakegui::state().boxes, (std::vector<std::string>{"0:Welcome", "1:Careful"}));
}

// Notices (kinds 3 and 4) can only be acknowledged: a login takes sixteen of them, the next
// one ends it with a text, the connection dropped and no further box shown.
TEST_F(ConnMgr, NoticeRoundsAreBounded)
{
    // Both runs get sixteen notices: one in the authentication reply and fifteen from the loop (i
    // = 1 to 15, with kinds 4 and 3 in turn). The sixteenth acknowledgement is then answered by
    // success in the first run and by a seventeenth notice in the second.
    for (int notices : {16, 17}) {
        reset();
        // The recorded boxes are not cleared between the runs, so the count is taken as a
        // difference.
        size_t before = fakegui::state().boxes.size();
        std::string steps = authReply(64, 0, 3, "alice", "Note");
        for (int i = 1; i < 16; i++)
            steps += "," + step_expect(17, 3, "[\"byte\",\"string\"]") + "," + responseReply(64, 0, 3 + i % 2, "Note");
        steps += "," + step_expect(17, 3, "[\"byte\",\"string\"]") + "," +
                 (notices == 16 ? responseReply(1, 4) : responseReply(64, 0, 3, "Note") + ",{\"op\":\"expect_close\",\"timeout\":10}");
        LxpmPeer p(tmp_, "notices", login(steps));
        connInfo(p);
        int r = CONNmngrEnsureServerConnection();
        // Sixteen in both runs: the seventeenth notice ends the login before it is shown. The peer
        // then expects the close, so the refusal must also hang up.
        EXPECT_EQ(fakegui::state().boxes.size() - before, 16u) << notices;
        if (notices == 16) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(lastText(), "");
        } else {
            EXPECT_EQ(r, 128);
            EXPECT_EQ(lastText(), MESGWarnLoginTooManyNotices);
            EXPECT_EQ(CONNmngrCM(), nullptr);
        }
        CONNmngrResetForTest();
        EXPECT_EQ(p.finish(), 1) << notices << ": " << p.error();
    }
}

TEST_F(ConnMgr, SecretAnswerGoesEnciphered)
{
    // The server's handshake chooses the cipher: with 0x10 the answer goes out in AES, without it
    // in the old style. The rest of the exchange is the same in both runs.
    for (int aes : {0, 1}) {
        reset();
        // Cleared because the check below compares the whole list of prompts, and the first run's
        // entry would still be in it.
        fakegui::state().prompts.clear();
        fakegui::state().answers = {"sekrit"};
        LxpmPeer p(tmp_, "secret",
                   login(authReply(64, 0, 2, "alice", "PIN:") + "," + step_expect(17, 3, "[\"byte\",\"string\"]") +
                             "," + responseReply(1, 4),
                         aes ? 0x10 : 0));
        connInfo(p);
        EXPECT_EQ(CONNmngrEnsureServerConnection(), 1) << aes;
        EXPECT_EQ(fakegui::state().prompts, (std::vector<std::string>{"secret:PIN:"}));
        CONNmngrResetForTest();
        ASSERT_EQ(p.finish(), 1) << p.error();
        // The response's elements are the kind and the answer, so the answer is element 1. The
        // code is part of the search text, as the authentication request is also of category 17
        // and comes first in the log.
        std::string wire = element(p, "\"cat\": 17, \"code\": 3", 1);
        EXPECT_NE(wire, "sekrit");
        char *plain = PWD_Decrypt(wire.c_str(), aes ? PWD_AES : PWD_OLDSTYLE);
        EXPECT_STREQ(plain, "sekrit") << aes;
        PWD_Free(plain);
    }
}

// The same refusals as in LoginTable, but after an automatic reconnection was tried. A disabled
// account (201) and a server that is too old (161) now share one short text, while a refused
// password keeps its own; the results do not change.
TEST_F(ConnMgr, TextsAfterAReconnectionAttempt)
{
    CONNmngrSetAutoReconnectAttempted(1);
    struct Row {
        std::string steps;
        int result;
        const char *text;
    } rows[] = {
        {authReply(160), 128, "The credentials that you have provided are incorrect."},
        {authReply(201), 201, "Incorrect credentials."},
        {authReply(1, 0, 0, "alice", "", "[13,6,0,0]"), 161, "Incorrect credentials."},
    };
    for (const Row &r : rows) {
        // Not reset(), which would also clear the "attempted" flag set once before the loop, and
        // the rows would get the ordinary texts.
        CONNmngrResetForTest();
        LxpmPeer p(tmp_, "again", login(r.steps));
        connInfo(p);
        EXPECT_EQ(CONNmngrEnsureServerConnection(), r.result);
        EXPECT_EQ(lastText(), r.text);
    }
}

// When the configured server cannot be reached, its line in ".clusterHosts" names the other
// members to try. The configured server here is a port on which nobody listens.
TEST_F(ConnMgr, ClusterFailover)
{
    int closed = harness::closed_port();
    LxpmPeer live(tmp_, "live", login(authReply(1, 0x01 | 0x04)));
    // A line without ports and an over-long line that names the server are skipped.
    std::string longLine = "127.0.0.1:" + std::to_string(closed) + " " + std::string(600, 'x') + ":1\n";
    // Only the third line is usable: it holds the dead server first and the live one second. If
    // the over-long line were read in part, it would match the server too, but its remaining entry
    // leads nowhere.
    harness::write_file(clusterFile(), "nohost noport\n" + longLine + "127.0.0.1:" + std::to_string(closed) +
                                           " 127.0.0.1:" + std::to_string(live.port()) + "\n");
    // The live server's reply has the permission bit 0x01, which after a direct login brings a
    // node list and a rewrite (see ClusterLoginBringsTheFileUpToDate). After a fail-over the file
    // must stay byte for byte the same.
    std::string before = harness::read_file(clusterFile());
    CONNmngrSetConnInfo("127.0.0.1", closed, "alice", "pw1");
    EXPECT_EQ(CONNmngrEnsureServerConnection(), 1);
    EXPECT_EQ(CONNmngrGetServerPort(), live.port());
    EXPECT_EQ(live.finish(), 1) << live.error();
    EXPECT_EQ(harness::read_file(clusterFile()), before);  // the file was used: not rewritten

    // The configured server is in no line: the connect error of the configured server.
    reset();
    // The first line has the right host but ports 1 and 2, so an entry must match in host and port
    // together. The second is the long line cut down to its run of x's, which does not name the
    // server at all.
    harness::write_file(clusterFile(), "127.0.0.1:1 127.0.0.1:2\n" + longLine.substr(longLine.find(' ') + 1));
    CONNmngrSetConnInfo("127.0.0.1", closed, "alice", "pw1");
    EXPECT_EQ(CONNmngrEnsureServerConnection(), 128);
    EXPECT_EQ(lastText(), "Failed to connect to host 127.0.0.1:" + std::to_string(closed) + ".");
    EXPECT_EQ(CONNmngrCM(), nullptr);

    reset();
    // The top-level name "invalid" is reserved and does not resolve, which gives the resolver's
    // text rather than the connect error.
    CONNmngrSetConnInfo("no-such-host.invalid", 5500, "alice", "pw1");
    EXPECT_EQ(CONNmngrEnsureServerConnection(), 128);
    EXPECT_EQ(lastText(), "Failed to resolve host no-such-host.invalid:5500.");
}

// The fail-over stops trying entries once it has run for 60 s: each connect may take its own
// time-out on the GUI thread, and a line may name dozens of entries. Each reading of the clock
// here is 31 s after the one before: the first entry is tried, the deadline passes before the next.
TEST_F(ConnMgr, ClusterFailoverHasADeadline)
{
    // Static, so that the clock lambda can reach it without a capture. The readings are 0, 31, 62
    // and so on: the second is still inside the 60 s, the third is past them.
    static uint64_t ticks;
    ticks = 0;
    CONNmngrAutoReconnectSetClock([] { return ticks++ * 31; });
    int closed = harness::closed_port();
    std::string line = "127.0.0.1:" + std::to_string(closed);
    // Up to 28 further entries, but the line stops growing once it has 480 characters: an
    // over-long line would be skipped whole, and the test would then see no entry tried for the
    // wrong reason.
    for (int i = 2; i < 30 && line.size() < 480; i++)
        line += " 127.25.1." + std::to_string(i) + ":" + std::to_string(closed);
    harness::write_file(clusterFile(), line + "\n");
    CONNmngrSetConnInfo("127.0.0.1", closed, "alice", "pw1");
    EXPECT_EQ(CONNmngrEnsureServerConnection(), 128);
    CONNmngrAutoReconnectSetClock(NULL);
    int tried = 0;
    for (const std::string &m : fakegui::state().monitor)
        tried += m.find("Connecting to Cluster Manager at 127.25.1.") != std::string::npos;
    EXPECT_EQ(tried, 1) << testing::PrintToString(fakegui::state().monitor);
    EXPECT_EQ(CONNmngrCM(), nullptr);
}

// The rules, row by row: the line that holds a member of the new list is replaced by the whole
// list, other lines keep their order, a repeated line is written once, and without a matching line
// the list is appended. A node with an empty name stands for the server itself, so "" becomes
// cm.host:5501. A list of one node changes nothing.
TEST_F(ConnMgr, ClusterFileRewriteTable)
{
    struct Row {
        const char *name;
        const char *before;  // NULL: no file
        std::vector<std::pair<const char *, int>> nodes;
        const char *after;  // NULL: no file
        const char *leftover = NULL;  // a "~" file beside it
    } rows[] = {
        {"replaced", "a:1 b:2\nother:9\n", {{"a", 1}, {"c", 3}}, "a:1 c:3\nother:9\n"},
        {"appended", "other:9\n", {{"a", 1}, {"c", 3}}, "other:9\na:1 c:3\n"},
        {"duplicates dropped", "x:1\nx:1\nb:2 a:1\n", {{"a", 1}, {"c", 3}}, "x:1\na:1 c:3\n"},
        {"no file", NULL, {{"a", 1}, {"c", 3}}, "a:1 c:3\n"},
        {"node without a name", "", {{"", 0}, {"c", 3}}, "cm.host:5501 c:3\n"},
        {"host must match whole", "aa:1\n", {{"a", 1}, {"c", 3}}, "aa:1\na:1 c:3\n"},
        {"one node: untouched", "a:1 b:2\n", {{"a", 1}}, "a:1 b:2\n"},
        // An older client stopped between its rename and its rewrite: the "~" file is the old
        // content; beside a ".clusterHosts" it is stale.
        {"leftover read without the file", NULL, {{"a", 1}, {"c", 3}}, "old:9\na:1 c:3\n", "old:9\na:1 b:2\n"},
        {"leftover stale beside the file", "x:1\n", {{"a", 1}, {"c", 3}}, "x:1\na:1 c:3\n", "old:9\n"},
    };
    for (const Row &r : rows) {
        std::string path = tmp_.file("clusterHosts");
        // Each row starts without the file, so that "no file" is really none. The "~" file of the
        // row before is gone already, as the last check of the loop demands.
        unlink(path.c_str());
        if (r.before)
            harness::write_file(path, r.before);
        if (r.leftover)
            harness::write_file(path + "~", r.leftover);
        PLIST nodes = NULL;
        for (auto &n : r.nodes) {
            // Zeroed, with a name of its own from strdup, since the row's text is a literal and
            // freeNodeList takes the list apart afterwards.
            ClusterNode *c = (ClusterNode *)calloc(1, sizeof *c);
            c->name = strdup(n.first);
            c->port = n.second;
            PLIST_AddToEnd(&nodes, c);
        }
        CONNmngrUpdateClusterFile(path.c_str(), nodes, "cm.host", 5501);
        freeNodeList(nodes);
        EXPECT_EQ(harness::read_file(path), r.after ? r.after : "") << r.name;
        // In each row no "~" file may remain, whether the row planted one, the rewrite made one,
        // or the list was too short to change anything.
        EXPECT_NE(access((path + "~").c_str(), F_OK), 0) << r.name;
    }

    // A write that fails (a file-size limit stands for a full disk) leaves the old file whole.
    std::string path = tmp_.file("clusterHosts");
    std::string big;
    // Over 21000 bytes, far more than the 4096 allowed below, so the new file cannot be completed
    // however the writes are split up.
    for (int i = 0; big.size() < 21000; i++)
        big += "member" + std::to_string(i) + ".example:5500 spare" + std::to_string(i) + ".example:5501\n";
    // The line to be replaced comes last. It is 8 bytes long with its newline, which is what the
    // final check cuts off before adding the new line.
    big += "a:1 b:2\n";
    harness::write_file(path, big);
    harness::write_file(path + "~", "stale\n");
    PLIST nodes = NULL;
    for (const char *h : {"a", "c"}) {
        ClusterNode *c = (ClusterNode *)calloc(1, sizeof *c);
        c->name = strdup(h);
        c->port = h[0] == 'a' ? 1 : 3;
        PLIST_AddToEnd(&nodes, c);
    }
    struct rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit small = was;
    // Only the soft limit is lowered: a process may raise that again up to its hard limit without
    // any privilege.
    small.rlim_cur = 4096;
    // A write beyond the limit raises SIGXFSZ, which by default ends the process. Ignored, the
    // write fails with EFBIG, and the rewrite has to cope with that as with a full disk.
    void (*xfsz)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    CONNmngrUpdateClusterFile(path.c_str(), nodes, "cm.host", 5501);
    // Limit and handler are put back before the checks, because the limit holds for every file
    // this process writes, its own test output included.
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, xfsz);
    // The old content is complete, so the new text cannot have been written over it in place. The
    // stale "~" file is gone all the same, although the update failed.
    EXPECT_EQ(harness::read_file(path), big);
    EXPECT_NE(access((path + "~").c_str(), F_OK), 0);
    // Without the limit the same update goes through.
    CONNmngrUpdateClusterFile(path.c_str(), nodes, "cm.host", 5501);
    freeNodeList(nodes);
    EXPECT_EQ(harness::read_file(path), big.substr(0, big.size() - 8) + "a:1 c:3\n");
}

// The rewrite's work is the lines' and the nodes' length, not their product: each line's
// entries are looked up once, whatever the number of nodes (strstr calls and names compared,
// the two ways a line can be searched, are counted).
TEST_F(ConnMgr, ClusterFileRewriteIsLinear)
{
    // The product of the two would be 4000000, while the bound below is 4 * (2000 + 2000) = 16000.
    // A search of each line for each node would exceed it many times over.
    const int kNodes = 2000, kLines = 2000;
    std::string path = tmp_.file("clusterHosts"), before;
    for (int i = 0; i < kLines; i++)
        before += "m" + std::to_string(i) + ".example:6000 o" + std::to_string(i) + ".example:6001\n";
    // The one line that holds a node. It comes last, so all the lines have to be searched, and it
    // is 20 bytes long with its newline, the length cut off in the check at the end.
    before += "x:1 n7.example:5500\n";
    harness::write_file(path, before);
    PLIST nodes = NULL;
    std::string nodeLine;
    for (int i = 0; i < kNodes; i++) {
        ClusterNode *c = (ClusterNode *)calloc(1, sizeof *c);
        c->name = strdup(("n" + std::to_string(i) + ".example").c_str());
        c->port = 5500;
        PLIST_AddToEnd(&nodes, c);
        nodeLine += (i ? " " : "") + std::string(c->name) + ":5500";
    }
    // Both counters run through the whole process, so they are read just before and just after the
    // update. The node list is built earlier and its cost does not count.
    uint64_t searches = g_strstr_calls, compares = nameIndexCompares();
    CONNmngrUpdateClusterFile(path.c_str(), nodes, "cm.host", 5501);
    searches = g_strstr_calls - searches;
    compares = nameIndexCompares() - compares;
    freeNodeList(nodes);
    EXPECT_EQ(harness::read_file(path), before.substr(0, before.size() - 20) + nodeLine + "\n");
    EXPECT_LE(searches + compares, (uint64_t)(4 * (kNodes + kLines))) << searches << " searches, " << compares << " compares";
}

// The permission bit 0x01 in the login reply makes the client ask for the node list (22/64) at
// once and rewrite ".clusterHosts" from it. An item "n1,5500" of the reply becomes "n1:5500" in
// the file.
TEST_F(ConnMgr, ClusterLoginBringsTheFileUpToDate)
{
    LxpmPeer p(tmp_, "cluster",
               login(authReply(1, 0x01) + "," + step_expect(22, 64, "[\"string\",\"byte\"]") + "," +
                     step_reply(22, 64, 1, "[[\"generic_list\",[[0,0,\"n1,5500\"],[0,0,\"n2,5501\"]]]]")));
    // The second line is replaced because it holds n2:5501, which is in the new list; gone:3 is
    // not and so disappears. The first line belongs to another cluster and stays.
    harness::write_file(clusterFile(), "old:1\nn2:5501 gone:3\n");
    connInfo(p);
    EXPECT_EQ(CONNmngrEnsureServerConnection(), 1);
    EXPECT_EQ(harness::read_file(clusterFile()), "old:1\nn1:5500 n2:5501\n");
    EXPECT_EQ(p.finish(), 1) << p.error();

    // A node list that fails leaves the file, and the login that succeeded leaves no error text.
    reset();
    // The peer hangs up in place of the node list. The login was complete by then, so the result
    // stays 1 and the lost-connection text of the failed request must not remain.
    LxpmPeer q(tmp_, "cluster2", login(authReply(1, 0x01) + "," + step_expect(22, 64, "[\"string\",\"byte\"]") +
                                       ",{\"op\":\"close\"}"));
    connInfo(q);
    EXPECT_EQ(CONNmngrEnsureServerConnection(), 1);
    EXPECT_EQ(lastText(), "");
    EXPECT_EQ(harness::read_file(clusterFile()), "old:1\nn1:5500 n2:5501\n");
    EXPECT_EQ(q.finish(), 1) << q.error();
}

// Two kinds of ping are seen here. The connection server gets 16/1 and has to answer; the proxy
// manager, which set 0x08 in its handshake, gets 16/255 and sends nothing back. A time-out of 2 s
// puts a ping on each link once a second.
TEST_F(ConnMgr, KeepAlivePingsAtHalfTheConnectionTimeout)
{
    // The CM answers three pings and then stops; the PM asked for keep-alive pings (0x08).
    std::string pings;
    for (int i = 0; i < 3; i++)
        pings += "," + step_expect(16, 1) + "," + step_reply(16, 1, 1);
    LxpmPeer cm(tmp_, "cmka", login(authReply(1, 4)) + pings + ",{\"op\":\"close\"}");
    std::string keep;
    for (int i = 0; i < 5; i++)
        keep += std::string(i ? "," : "") + step_expect(16, 255);
    LxpmPeer pm(tmp_, "pmka", step_handshake(0x08) + "," + keep);
    connInfo(cm);
    ASSERT_EQ(CONNmngrEnsureServerConnection(), 1);
    ASSERT_EQ(CONNmngrCreatePM(pm.address().c_str()), 1);
    // The configuration must be read before CONNmngrSetPingCallback, which takes its interval from
    // it. The block is freed right away, so nothing later may rely on it.
    CfgBlock *b = CFG_newBlock("TWEB");
    CFG_setKey(b, "ConnectionTimeout", "2");
    XDESKSETreadConfigBlock(b);
    CFG_freeBlock(b);
    EXPECT_EQ(CONNmngrConnectedToCM(), 1);
    CONNmngrSetPingCallback();
    // With ticks at 1 to 5 s the 5.6 s hold five pings, and the sixth is not due yet. The
    // connection server answers those of the first three seconds and is found closed after that.
    gint64 end = g_get_monotonic_time() + 5600 * 1000;
    while (g_get_monotonic_time() < end) {
        // Does not block, so the end time is checked every 5 ms even when no timer is due.
        g_main_context_iteration(NULL, FALSE);
        g_usleep(5000);
    }
    EXPECT_EQ(CONNmngrConnectedToCM(), 0);  // its ping failed
    EXPECT_EQ(CONNmngrConnectedToPM(), 1);
    // The main window is told of the lost connection server once, not again at each later tick.
    EXPECT_EQ(fakegui::state().updates, 1);
    // Ends the connections before finish(): otherwise a ping could still go out while the peers
    // are being wound up.
    CONNmngrCleanup();
    EXPECT_EQ(cm.finish(), 1) << cm.error();
    EXPECT_EQ(pm.finish(), 1) << pm.error();
    std::vector<std::string> c = cm.lines("\"cat\": 16"), m = pm.lines("\"cat\": 16");
    // Exact numbers: the failed ping to the closed server is not among those the peer decoded, and
    // the loss of one link did not stop the pings on the other.
    ASSERT_EQ(c.size(), 3u);
    ASSERT_EQ(m.size(), 5u);
    for (size_t i = 1; i < m.size(); i++) {
        double gap = LxpmPeer::time_of(m[i]) - LxpmPeer::time_of(m[i - 1]);
        EXPECT_GT(gap, 0.7) << i;  // a second apart, as the peer saw them on a loaded machine
        EXPECT_LT(gap, 2.0) << i;
    }
    for (size_t i = 1; i < c.size(); i++) {
        double gap = LxpmPeer::time_of(c[i]) - LxpmPeer::time_of(c[i - 1]);
        EXPECT_GT(gap, 0.7) << i;
        EXPECT_LT(gap, 2.0) << i;
    }
}

// A proxy manager whose ping failed ended the keep-alive; the next session's proxy manager is
// pinged again once the keep-alive is asked for anew.
TEST_F(ConnMgr, KeepAliveTakesUpTheNextProxyManager)
{
    // Closes right after the handshake, so the first ping to it must fail. The keep-alive has then
    // to start over for pm2, whose script needs two pings to complete.
    LxpmPeer pm1(tmp_, "pm1", step_handshake(0x08) + ",{\"op\":\"close\"}");
    LxpmPeer pm2(tmp_, "pm2", step_handshake(0x08) + "," + step_expect(16, 255) + "," + step_expect(16, 255));
    CfgBlock *b = CFG_newBlock("TWEB");
    CFG_setKey(b, "ConnectionTimeout", "2");
    XDESKSETreadConfigBlock(b);
    CFG_freeBlock(b);
    // Runs the main loop until the condition holds or 20 s have passed. The last done() is the
    // result, so the caller can tell success from the time-out.
    auto runUntil = [](const std::function<bool()> &done) {
        gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
        while (!done() && g_get_monotonic_time() < end) {
            g_main_context_iteration(NULL, FALSE);
            g_usleep(5000);
        }
        return done();
    };
    ASSERT_EQ(CONNmngrCreatePM(pm1.address().c_str()), 1);
    CONNmngrSetPingCallback();
    ASSERT_TRUE(runUntil([] { return CONNmngrConnectedToPM() == 0; })) << "the closed proxy manager's ping did not fail";
    ASSERT_EQ(CONNmngrCreatePM(pm2.address().c_str()), 1);
    CONNmngrSetPingCallback();
    EXPECT_EQ(CONNmngrConnectedToPM(), 1);
    EXPECT_TRUE(runUntil([&] { return pm2.lines("\"cat\": 16").size() >= 2; })) << "the new proxy manager got no pings";
    CONNmngrCleanup();
    EXPECT_EQ(pm1.finish(), 1) << pm1.error();
    EXPECT_EQ(pm2.finish(), 1) << pm2.error();
}

// The keep-alive never holds the GUI loop: a ping's reply is read once it is there. A link
// that stops answering (half-open: the connection stays, nothing comes back) is found within
// the ping's few seconds, its connection ended, and the main window told; a slow link's reply
// is read without a stop. Each dispatch of the loop is timed.
TEST_F(ConnMgr, KeepAliveNeverHoldsTheLoop)
{
    // Nine seconds are longer than a ping's reply is waited for, so the link counts as lost before
    // the answer comes; 1.2 s is slow but within the wait.
    struct Row {
        const char *name;
        bool pm;               // the proxy manager's connection, else the connection server's
        double replyAfter;     // seconds; the peer then answers (late, for a stall)
        bool lost;             // the link is found lost
    } rows[] = {
        {"connection server stops answering", false, 9, true},
        {"proxy manager stops answering", true, 9, true},
        {"connection server over a 1.2 s round trip", false, 1.2, false},
        {"proxy manager over a 1.2 s round trip", true, 1.2, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        // A fresh state for each row, because the updates and the warnings are compared with fixed
        // numbers below and reset() does not clear them.
        fakegui::state() = fakegui::State();
        std::string stall = "{\"op\":\"stall\",\"seconds\":" + std::to_string(row.replyAfter) + "}";
        // Both links use the answered ping 16/1 here: the proxy manager's handshake is 0, without
        // the 0x08 that would ask for pings that have no reply.
        std::string ping = step_expect(16, 1) + "," + stall + "," + step_reply(16, 1, 1);
        // A lost link needs one ping with a late answer. A slow one gets two full rounds, which
        // shows that a late reply was matched to its own ping and that the keep-alive went on
        // afterwards.
        std::string pings = ping + "," + (row.lost ? "{\"op\":\"close\"}" : ping + ",{\"op\":\"close\"}");
        // The connection that is not under test stays open and silent until CONNmngrCleanup, so a
        // loss can only be that of the link in the row.
        LxpmPeer cm(tmp_, "cmstall", login(authReply(1, 4)) + (row.pm ? ",{\"op\":\"expect_close\",\"timeout\":60}" : "," + pings));
        LxpmPeer pm(tmp_, "pmstall", step_handshake(0) + "," + (row.pm ? pings : "{\"op\":\"expect_close\",\"timeout\":60}"));
        connInfo(cm);
        ASSERT_EQ(CONNmngrEnsureServerConnection(), 1);
        ASSERT_EQ(CONNmngrCreatePM(pm.address().c_str()), 1);
        CfgBlock *b = CFG_newBlock("TWEB");
        CFG_setKey(b, "ConnectionTimeout", "2");
        CFG_setKey(b, "SuspendResumeAllowed", "1");
        XDESKSETreadConfigBlock(b);
        CFG_freeBlock(b);
        CONNmngrSetPingCallback();
        // what the loop's handlers took, each dispatch alone: a loaded machine's sleeps are not theirs
        gint64 longest = 0;
        auto connected = [&] { return row.pm ? CONNmngrConnectedToPM() : CONNmngrConnectedToCM(); };
        // Lost: within the keep-alive's second and the reply's few seconds (and a loaded machine's
        // slack). Slow: two rounds answered, then the peer's close ends it.
        gint64 end = g_get_monotonic_time() + (row.lost ? 12 : 7) * G_USEC_PER_SEC;
        gint64 lostAt = 0, start = g_get_monotonic_time();
        while (g_get_monotonic_time() < end && !lostAt) {
            gint64 t0 = g_get_monotonic_time();
            g_main_context_iteration(NULL, FALSE);
            // In microseconds and around the dispatch alone, without the sleep. A handler that
            // waited for a reply would show up as 1.2 s or more, against the limit of 0.5 s below.
            longest = std::max(longest, g_get_monotonic_time() - t0);
            if (!connected())
                lostAt = g_get_monotonic_time();
            g_usleep(10000);
        }
        EXPECT_LT(longest, 500 * 1000) << "the loop stopped for " << longest / 1000 << " ms";
        if (row.lost) {
            EXPECT_NE(lostAt, 0) << "the stalled link was not found lost";
            // The peer's reply comes 9 s after the ping, so a loss found earlier was found by the
            // client's own time limit and not by the peer's close.
            EXPECT_LT(lostAt - start, 9 * G_USEC_PER_SEC);  // before the late reply could come
            EXPECT_GE(fakegui::state().updates, 1);
        } else {
            std::vector<std::string> answered = (row.pm ? pm : cm).lines("\"cat\": 16");
            // The loop above also ends for a slow link, once the peer has closed after its second
            // answer; two pings in its log tell that end from a loss at the first round.
            EXPECT_GE(answered.size(), 2u) << "the slow link's pings were not answered";
        }
        if (row.lost && row.pm) {
            // the loss is told at the next tick
            gint64 until = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
            // The warning comes a tick after the connection was ended, so the loop is run on for
            // up to 5 s. The check wants exactly one, as a repeat at each tick would flood the
            // user.
            while (g_get_monotonic_time() < until && !fakegui::state().pmLostWarnings) {
                g_main_context_iteration(NULL, FALSE);
                g_usleep(10000);
            }
            EXPECT_EQ(fakegui::state().pmLostWarnings, 1);
        }
        CONNmngrCleanup();
        cm.finish();
        pm.finish();
    }
}

// Each row checks four things: the elements on the wire, the result, the last error text and
// whether the connection to the server survives. The same failed exchange differs by wrapper: most
// rows keep the connection, while the file list and the share join drop it.
TEST_F(ConnMgr, WrapperTable)
{
    struct Row {
        const char *name;
        std::string steps;  // after the login
        std::function<int()> call;
        int result;
        // The text is set to "untouched" before the call. NULL therefore means that the wrapper
        // must leave the message to its caller, which is not the same as clearing it.
        const char *text;  // NULL: untouched
        int cmKept;
    } rows[] = {
        {"allow share, failed exchange", step_expect(20, 39, "[\"string\",\"byte\"]", "[\"tok\",1]") + "," +
                                             step_reply(20, 39, 1, "[]", 2),
         [] { return CONNmngrAllowShareRequest("tok", 1); }, 128, NULL, 1},
        {"allow share, status", step_expect(20, 39, "[\"string\",\"byte\"]") + "," + step_reply(20, 39, 5),
         [] { return CONNmngrAllowShareRequest("tok", 2); }, 5, "An unrecognized error has occurred: 5.", 1},
        {"sharing state, own host blanked",
         step_expect(20, 36, "[\"string\",\"u16\",\"byte\"]", "[\"\",7,1]") + "," + step_reply(20, 36, 160),
         [] { return CONNmngrSetSharingState("127.0.0.1", 7, 1); }, 160, "Selected session is not running.", 1},
        {"sharing state, failed exchange", step_expect(20, 36, "[\"string\",\"u16\",\"byte\"]") + ",{\"op\":\"close\"}",
         [] { return CONNmngrSetSharingState("far", 7, 0); }, 128, NULL, 1},
        {"terminate, own host", step_expect(20, 3, "[\"string\",\"u16\",\"u32\"]", "[\"\",5,0]") + "," +
                                    step_reply(20, 3, 130),
         [] { return CONNmngrTerminateSession("127.0.0.1:5"); }, 130,
         "The session you are trying to terminate no longer exists.", 1},
        {"suspend, other host", step_expect(24, 5, "[\"byte\",\"u16\",\"string\",\"string\"]", "[0,4,\"far\",\"d\"]") +
                                    "," + step_reply(24, 5, 172, "[[\"byte\",0]]"),
         [] { return CONNmngrSuspendSession("far:4", "d"); }, 172,
         "The session you are trying to suspend is not running.", 1},
        {"terminate, failed exchange", step_expect(20, 3, "[\"string\",\"u16\",\"u32\"]") + ",{\"op\":\"close\"}",
         [] { return CONNmngrTerminateSession("far:5"); }, 128, "Connection to the server has been lost.", 1},
        {"get user file of a group", step_expect(25, 7, "[\"string\"]", "[\"grp,e,a.cfg,,\"]") + "," +
                                         step_reply(25, 7, 130, "[[\"size\",0]]"),
         [] {
             // The name and the letter are both translated: "a.cfg@grp" is split into the owner
             // "grp" and the name "a.cfg", and 'p' becomes the group letter 'e', which gives
             // "grp,e,a.cfg,," on the wire.
             uint32_t n = 0;
             uint8_t *b = NULL;
             int r = CONNmngrGetUserFile('p', 0, "a.cfg@grp", &n, &b);
             free(b);
             return r;
         },
         130, "The file does not exist on the server.", 1},
        {"file list, failed exchange drops the CM", step_expect(25, 1, "[\"string\",\"byte\"]", "[\",p,*.cfg\",0]") +
                                                        ",{\"op\":\"close\"}",
         [] {
             PLIST l = NULL;
             int r = CONNmngrGetXdskFileList(&l);
             freeUserFileList(l);
             return r;
         },
         128, "Connection to the server has been lost.", 0},
        {"share join, failed exchange drops the CM", step_expect(24, 3, "[\"byte\",\"u16\",\"string\"]", "[0,3,\"\"]") +
                                                         ",{\"op\":\"close\"}",
         [] {
             // The session's host is the configured server, so an empty host is sent with display
             // 3. The out parameters start as NULL, since a failed exchange may leave nothing to
             // free.
             char *pm = NULL, *tok = NULL;
             int r = CONNmngrRequestCMShareJoin("127.0.0.1:3", &pm, &tok);
             free(pm);
             free(tok);
             return r;
         },
         128, NULL, 0},
        {"resume with key and proxy host", step_expect(24, 2, "[\"byte\",\"u16\",\"string\"]", "[0,5,\"far/KEY/pnode\"]") +
                                               "," + step_reply(24, 2, 130, "[[\"byte\",0],[\"string\",\"\"],[\"string\",\"\"]]"),
         [] {
             // Host, key and proxy host travel in one string joined by slashes, "far/KEY/pnode",
             // while the display 5 goes separately as a number.
             char *pm = NULL, *tok = NULL;
             int r = CONNmngrRequestCMResume("far:5", "KEY", "pnode", &pm, &tok);
             free(pm);
             free(tok);
             return r;
         },
         130, NULL, 1},
        {"resume of the own host without key", step_expect(24, 2, "[\"byte\",\"u16\",\"string\"]", "[0,6,\"\"]") +
                                                   "," + step_reply(24, 2, 1, "[[\"byte\",0],[\"string\",\":1\"],[\"string\",\"t\"]]"),
         [] {
             char *pm = NULL, *tok = NULL;
             int r = CONNmngrRequestCMResume(" 127.0.0.1:6", NULL, NULL, &pm, &tok);
             // The address and the token are folded into the result, as the row has no other place
             // to check them: 1 is returned only if all three are right.
             int ok = r == 1 && pm && strcmp(pm, ":1") == 0 && tok && strcmp(tok, "t") == 0;
             free(pm);
             free(tok);
             return ok ? 1 : 0;
         },
         1, NULL, 1},
        {"launch aimed at the own host", step_expect(24, 1, "[\"byte\",\"byte\",\"string\",\"string\",\"string\",\"string\"]",
                                                     "[3,0,\"\",\"\",\":7\",\"fwd\"]") +
                                             "," + step_reply(24, 1, 167, "[[\"byte\",0],[\"u16\",0],[\"string\",\"\"],[\"userfile\",\"\"],[\"string\",\"\"]]"),
         [] {
             // The target session is on the configured server, so its host is left out and ":7"
             // remains. The profile and both strings are freed even though status 167 is a
             // refusal.
             uint16_t d = 0;
             char *pm = NULL, *tok = NULL;
             UserFile *prof = NULL;
             int r = CONNmngrRequestCMLaunch(0, 0, NULL, NULL, "127.0.0.1:7", "fwd", &d, &pm, &prof, &tok);
             free(pm);
             free(tok);
             ufFree(prof);
             return r;
         },
         167, NULL, 1},
    };
    for (const Row &r : rows) {
        reset();
        LxpmPeer p(tmp_, "wrap", login(authReply(1, 4) + "," + r.steps));
        connInfo(p);
        ASSERT_EQ(CONNmngrEnsureServerConnection(), 1) << r.name;
        // Set after the login, which may write the message itself.
        UTILSsetLastErrorMsg("untouched");
        EXPECT_EQ(r.call(), r.result) << r.name;
        EXPECT_EQ(lastText(), r.text ? r.text : "untouched") << r.name;
        EXPECT_EQ(CONNmngrCM() != nullptr, r.cmKept == 1) << r.name;
        // CONNmngrCM() has been checked by now; this drops the connection for the rows that keep
        // it, so that the peer can finish.
        CONNmngrResetForTest();
        EXPECT_EQ(p.finish(), 1) << r.name << ": " << p.error();
    }
}

// The plug-in launches, the proxy-file upload and the forwarded Xrunspec: what goes on the wire,
// what comes back, and the texts (only the forwarded Xrunspec sets one).
TEST_F(ConnMgr, RequestsWithoutACaller)
{
    std::string run = tmp_.file("run.xr"), up = tmp_.file("up.txt"), empty = tmp_.file("empty.xr");
    std::string withNul = tmp_.file("nul.xr");
    harness::write_file(run, "xterm -e top\n");
    // The length is given because the text has a NUL in the middle: 5 letters, the NUL, 6
    // characters and the newline make 13. Built from the bare literal, the string would end after
    // "xterm".
    harness::write_file(withNul, std::string("xterm\0-e top\n", 13));
    harness::write_file(up, "hello");
    harness::write_file(empty, "");
    // Static, so that lambdas without a capture can name them; emptyText and goneText also have to
    // outlive the rows, which hold only pointers into them.
    static std::string runPath, upPath, emptyPath, gonePath, nulPath, emptyText, goneText;
    runPath = run;
    nulPath = withNul;
    upPath = up;
    emptyPath = empty;
    gonePath = tmp_.file("gone.txt");
    emptyText = "Could not open file: " + emptyPath;
    goneText = "Could not open file: " + gonePath;
    auto forwarded = [](const std::string &path) {
        UserFile uf;
        memset(&uf, 0, sizeof uf);
        // The csv field is lent the path as it is, without a copy. The UserFile lives on the stack
        // and must not be given to ufFree.
        uf.csv = (char *)path.c_str();
        return CONNmngrStartForwardedXrunspec(&uf, 1, "tok");
    };
    const std::string fwdTypes = "[\"u16\",\"string\",\"string\",\"sockaddr\"]";
    // The CM plug-in launch with its flag and forwarded-from host; the address and token it
    // hands back (NULL: not looked at).
    auto pluginCM = [](int reportSuspended, const char *fwd, const char *wantPm, const char *wantTok) {
        // Captures by value, because the returned function runs long after pluginCM and its
        // parameters are gone.
        return [=] {
            char *pm = NULL, *tok = NULL;
            // The flag goes out inverted: a call with 0 is expected as 1 on the wire, and a call
            // with 1 as 0. A NULL forwarded-from host is sent as an empty string.
            int r = CONNmngrRequestPluginCMLaunch(reportSuspended, fwd, &pm, &tok);
            if (wantPm) {
                // The refused launch expects two empty strings here, so the reply's strings are
                // handed over for a status other than 1 as well.
                EXPECT_STREQ(pm, wantPm);
                EXPECT_STREQ(tok, wantTok);
            }
            free(pm);
            free(tok);
            return r;
        };
    };
    struct Row {
        const char *name;
        // Chooses the peer's role: a proxy manager needs just a handshake and CONNmngrCreatePM, a
        // connection server a full login.
        bool onPM;
        std::string steps;  // after the login or the handshake
        std::function<int()> call;
        int result;
        const char *text;  // NULL: untouched
    } rows[] = {
        {"plug-in CM launch", false,
         step_expect(24, 4, "[\"byte\",\"string\"]", "[1,\"fwd\"]") + "," +
             step_reply(24, 4, 1, "[[\"byte\",0],[\"string\",\"pm:5501\"],[\"string\",\"ptok\"]]"),
         pluginCM(0, "fwd", "pm:5501", "ptok"), 1, NULL},
        {"plug-in CM launch, refused", false,
         step_expect(24, 4, "[\"byte\",\"string\"]", "[0,\"\"]") + "," +
             step_reply(24, 4, 162, "[[\"byte\",0],[\"string\",\"\"],[\"string\",\"\"]]"),
         pluginCM(1, NULL, "", ""), 162, NULL},
        {"plug-in CM launch, failed exchange", false, step_expect(24, 4, "[\"byte\",\"string\"]") + ",{\"op\":\"close\"}",
         pluginCM(1, NULL, NULL, NULL), 128, NULL},
        {"plug-in PM launch", true,
         step_expect(20, 4, "[\"byte\",\"string\",\"sockaddr\",\"version\",\"file_list\",\"string\",\"string\"]",
                     "[0,\"tok\",null,[13,8,9,223],[[\"a.cfg\",\"h1\"]],\"t1\",\"t2\"]") +
             "," +
             step_reply(20, 4, 1,
                        "[[\"u16\",7],[\"block\",\"TWEB\",[[\"SessionKey\",\"SK\"]]],[\"u16\",6123],"
                        "[\"version\",[13,9,0,0]],[\"string\",\"PKEY\"],[\"file_list\",[[\"b.cfg\",\"h2\"]]]]"),
         [] {
             PLIST files = NULL, got = NULL;
             // The directory stays at home: the file is listed as "/some/dir/a.cfg" but sent as
             // "a.cfg" with its hash.
             FILELISTaddFileToList(&files, "/some/dir/a.cfg", "h1", 0, 0);
             uint16_t display = 0, port = 0;
             CfgBlock *block = NULL;
             VER v;
             memset(&v, 0, sizeof v);
             char *key = NULL;
             int r = CONNmngrRequestPluginPMLaunch("tok", files, "t1", "t2", &display, &block, &port, &v, &key, &got);
             // Checked inside the call, since the row can compare only the result. The block, the
             // key and the received file list belong to the caller and are freed below.
             EXPECT_EQ(display, 7);
             EXPECT_EQ(port, 6123);
             EXPECT_EQ(v.major, 13);
             EXPECT_STREQ(key, "PKEY");
             EXPECT_NE(block, nullptr);
             EXPECT_EQ(PLIST_CountElements(got, NULL), 1);
             if (got) {
                 EXPECT_STREQ(FLE_GetFileName((FLE *)got->data), "b.cfg");
             }
             CFG_freeBlock(block);
             free(key);
             FILELISTfree(files);
             FILELISTfree(got);
             return r;
         },
         1, NULL},
        {"upload proxy files, a missing one empty", true,
         step_expect(20, 52, "[\"byte\",\"u32\",\"generic_file\",\"generic_file\"]",
                     "[0,2,[\"up.txt\",\"68656c6c6f\"],[\"gone.txt\",\"\"]]") +
             "," + step_reply(20, 52, 5),
         [] {
             PLIST files = NULL;
             // The second element of the request is the number of files, 2. The contents go in
             // hexadecimal, "hello" as 68656c6c6f; the missing file is sent with empty content, so
             // the count and the list still agree.
             FILELISTaddFileToList(&files, upPath.c_str(), "", 5, 0);
             FILELISTaddFileToList(&files, gonePath.c_str(), "", 0, 0);
             int r = CONNmngrRequestSyncProxyFiles(files);
             FILELISTfree(files);
             return r;
         },
         5, NULL},
        {"forwarded Xrunspec sends the file's text", true,
         step_expect(20, 66, fwdTypes, "[1,\"tok\",\"xterm -e top\\n\",null]") + "," + step_reply(20, 66, 1),
         [&] { return forwarded(runPath); }, 1, NULL},
        {"forwarded Xrunspec, no such Xrunspec", true,
         step_expect(20, 66, fwdTypes) + "," + step_reply(20, 66, 130), [&] { return forwarded(runPath); }, 130,
         MESGWarnFileNoSuchXrunspec},
        {"forwarded Xrunspec sends every byte of the file, a NUL too", true,
         step_expect(20, 66, fwdTypes, "[1,\"tok\",\"xterm\\u0000-e top\\n\",null]") + "," + step_reply(20, 66, 1),
         [&] { return forwarded(nulPath); }, 1, NULL},
        {"forwarded Xrunspec, another request's head with status 0 is a lost link", true,
         step_expect(20, 66, fwdTypes) + "," + step_reply(20, 65, 0), [&] { return forwarded(runPath); }, 128,
         "Connection to the server has been lost."},
        // nothing goes out, and the text names the file rather than blaming the link
        {"forwarded Xrunspec, an empty file sends nothing", true, "{\"op\":\"expect_close\",\"timeout\":10}",
         [&] { return forwarded(emptyPath); }, 130, emptyText.c_str()},
        {"forwarded Xrunspec, a missing file sends nothing", true, "{\"op\":\"expect_close\",\"timeout\":10}",
         [&] { return forwarded(gonePath); }, 130, goneText.c_str()},
    };
    for (const Row &r : rows) {
        reset();
        // For the empty and the missing file the script holds only the close, so a request sent in
        // spite of the local error would make finish() fail.
        LxpmPeer p(tmp_, "nocaller", (r.onPM ? step_handshake(0) : login(authReply(1, 4))) + "," + r.steps);
        if (r.onPM) {
            ASSERT_EQ(CONNmngrCreatePM(p.address().c_str()), 1) << r.name;
        } else {
            connInfo(p);
            ASSERT_EQ(CONNmngrEnsureServerConnection(), 1) << r.name;
        }
        UTILSsetLastErrorMsg("untouched");
        EXPECT_EQ(r.call(), r.result) << r.name;
        EXPECT_EQ(lastText(), r.text ? r.text : "untouched") << r.name;
        CONNmngrResetForTest();
        EXPECT_EQ(p.finish(), 1) << r.name << ": " << p.error();
    }
}

// A forwarder's one-shot Xrunspec: only a bare name of a regular file of ours directly in
// the per-user temporary folder is run (its text sent on display 1) and then removed;
// everything else is refused with nothing sent and nothing deleted.
TEST_F(ConnMgr, ForwardedXrunspecTakesOnlyItsOwnFolder)
{
    // The only folder from which a name may be taken. The rows that leave it by a path or a link
    // also plant the file they reach, so a refusal cannot be mistaken for a file that is not
    // there.
    const std::string dir = CONFIGgetUserTempDir();
    const std::string outside = tmp_.file("outside.xr");
    const std::string fwdTypes = "[\"u16\",\"string\",\"string\",\"sockaddr\"]";
    struct Row {
        const char *what;
        std::string bytes;
        // Afterwards this must be gone if the row runs and still there if it is refused. For the
        // NUL row it is "run.xr", which would be run if the name were read only up to the NUL.
        std::string target;               // the file that must be run, or stay
        std::function<void()> plant;      // makes the target (and what the name reaches)
        bool runs;
    } rows[] = {
        {"a name in the folder", "run.xr", dir + "/run.xr", [&] { harness::write_file(dir + "/run.xr", "xterm\n"); },
         true},
        {"a name with a comma", "a,b.xr", dir + "/a,b.xr", [&] { harness::write_file(dir + "/a,b.xr", "xterm\n"); },
         true},
        {"up and out", "../x.xr", dir + "/../x.xr", [&] { harness::write_file(dir + "/../x.xr", "xterm\n"); }, false},
        {"absolute", outside, outside, [&] { harness::write_file(outside, "xterm\n"); }, false},
        {"a sub-folder", "a/b.xr", dir + "/a/b.xr",
         [&] {
             mkdir((dir + "/a").c_str(), 0700);
             harness::write_file(dir + "/a/b.xr", "xterm\n");
         },
         false},
        {"a link pointing outside", "link.xr", outside,
         [&] {
             // The file behind the link is regular and ours; what must be refused is the link
             // itself.
             harness::write_file(outside, "xterm\n");
             ASSERT_EQ(symlink(outside.c_str(), (dir + "/link.xr").c_str()), 0);
         },
         false},
        {"a FIFO", "pipe.xr", dir + "/pipe.xr", [&] { ASSERT_EQ(mkfifo((dir + "/pipe.xr").c_str(), 0600), 0); },
         false},
        {"another owner's file", "theirs.xr", dir + "/theirs.xr",
         [&] {
             harness::write_file(dir + "/theirs.xr", "xterm\n");
             // Giving a file away needs root. The assertion returns from this lambda only, so the
             // row goes on and its later checks run too.
             ASSERT_EQ(chown((dir + "/theirs.xr").c_str(), geteuid() + 1000, getegid()), 0);
         },
         false},
        {"a NUL in the name", std::string("run.xr\0x", 8), dir + "/run.xr",
         [&] { harness::write_file(dir + "/run.xr", "xterm\n"); }, false},
        {"dot-dot", "..", dir + "/../keep", [&] { harness::write_file(dir + "/../keep", "k"); }, false},
        {"longer than a name may be", std::string(NAME_MAX + 1, 'n'), dir + "/run.xr",
         [&] { harness::write_file(dir + "/run.xr", "xterm\n"); }, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        reset();
        // Two of the planted files lie beside the folder and one in the test's own directory, so
        // wiping the folder alone would leave them for the next row.
        std::string wipe = "rm -rf '" + dir + "' '" + dir + "/../x.xr' '" + dir + "/../keep' '" + outside + "'";
        ASSERT_EQ(system(wipe.c_str()), 0);
        // The wipe has removed the folder itself; it must be back before plant() writes into it.
        ASSERT_EQ(CONFIGensureUserTempDirExists(), 1);
        r.plant();
        // A file that runs goes out on display 1 with an empty token. For a refused one the peer
        // accepts nothing but the close.
        std::string steps = r.runs ? step_expect(20, 66, fwdTypes, "[1,\"\",\"xterm\\n\",null]") + "," +
                                         step_reply(20, 66, 1)
                                   : "{\"op\":\"expect_close\",\"timeout\":10}";
        LxpmPeer p(tmp_, "forwarded", step_handshake(0) + "," + steps);
        ASSERT_EQ(CONNmngrCreatePM(p.address().c_str()), 1);
        UTILSsetLastErrorMsg("untouched");
        // The name comes as bytes with a length, not as a C string, which is how the NUL row gets
        // its eighth byte across. Each refusal has the same result, 132, and the same text.
        EXPECT_EQ(DoForwardedXrunspec(r.bytes.data(), (int)r.bytes.size()), r.runs ? 1 : 132);
        EXPECT_EQ(lastText(), r.runs ? "untouched" : "You have entered an invalid file name.");
        struct stat st;
        // lstat looks at the entry itself, so the FIFO is found without being opened, which could
        // block.
        EXPECT_EQ(lstat(r.target.c_str(), &st) == 0, !r.runs);
        CONNmngrResetForTest();
        EXPECT_EQ(p.finish(), 1) << p.error();
    }
}

namespace {

// Holds the first open of a file (a fanotify permission event, as root) until fn has run: what
// fn changes lands between that open and every later one. Later opens are let through at once.
class FirstOpenHeld {
public:
    bool start(const std::string &path, std::function<void()> fn)
    {
        // Permission events need a group of a content class, and creating it takes CAP_SYS_ADMIN.
        // The mark below is on the file's inode: a new file that fn puts under the same name
        // raises no event, so this thread does not end up waiting for itself.
        fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0 || fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0)
            return false;
        t_ = std::thread([this, fn] {
            bool first = true;
            while (!stop_) {
                struct pollfd p = {fd_, POLLIN, 0};
                // The 20 ms time-out lets the loop notice stop_ even when no event comes.
                if (poll(&p, 1, 20) <= 0)
                    continue;
                alignas(struct fanotify_event_metadata) char buf[4096];
                ssize_t n = read(fd_, buf, sizeof buf);
                for (auto *m = (struct fanotify_event_metadata *)buf; n > 0 && FAN_EVENT_OK(m, n);
                     m = FAN_EVENT_NEXT(m, n)) {
                    // Runs fn before the answer is written. The process that opens the file is
                    // blocked until then, so everything fn does comes before its open returns.
                    if (first && (m->mask & FAN_OPEN_PERM))
                        fn();
                    first = false;
                    // Every permission event must be answered, or the opener would hang. Each
                    // event also brings a descriptor of the file, which is closed after the answer
                    // because the kernel takes it as the event's key.
                    struct fanotify_response r = {m->fd, FAN_ALLOW};
                    (void)!write(fd_, &r, sizeof r);
                    if (m->fd >= 0)
                        close(m->fd);
                }
            }
        });
        return true;
    }
    ~FirstOpenHeld()
    {
        // The order matters: the thread is told to stop and joined before the descriptor it polls
        // is closed. It also works after a failed start(), when there is no thread but perhaps a
        // descriptor.
        stop_ = true;
        if (t_.joinable())
            t_.join();
        if (fd_ >= 0)
            close(fd_);  // lets anything still held through
    }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread t_;
};

}  // namespace

// The file checked is the file sent: the name swapped between the check and the send (the
// checked file renamed away, another file or a link put in its place) sends the checked bytes,
// and the name, now another's, stays.
TEST_F(ConnMgr, ForwardedXrunspecSendsTheFileItChecked)
{
    // A failure and not a skip, so a run without root cannot pass with this race untested.
    if (geteuid() != 0) {
        ADD_FAILURE() << "needs root for fanotify's permission events (CI runs as root)";
        return;
    }
    const std::string dir = CONFIGgetUserTempDir();
    const std::string outside = tmp_.file("outside.xr");
    const std::string fwdTypes = "[\"u16\",\"string\",\"string\",\"sockaddr\"]";
    struct Row {
        const char *what;
        // Run after the checked file has been renamed away, when the name is free for something
        // else.
        std::function<void()> swap;  // run while the check's open is held
    } rows[] = {
        {"another file", [&] { harness::write_file(dir + "/run.xr", "rm -rf ~\n"); }},
        {"a link", [&] { ASSERT_EQ(symlink(outside.c_str(), (dir + "/run.xr").c_str()), 0); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        reset();
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        ASSERT_EQ(CONFIGensureUserTempDirExists(), 1);
        harness::write_file(dir + "/run.xr", "xterm\n");
        // The text differs from that of the checked file, so the peer's expected "xterm\n" proves
        // which of the two was read.
        harness::write_file(outside, "rm -rf ~\n");
        LxpmPeer p(tmp_, "forwarded", step_handshake(0) + "," +
                                          step_expect(20, 66, fwdTypes, "[1,\"\",\"xterm\\n\",null]") + "," +
                                          step_reply(20, 66, 1));
        ASSERT_EQ(CONNmngrCreatePM(p.address().c_str()), 1);
        {
            // In a block of its own, so the helper thread is joined before the files are looked
            // at.
            FirstOpenHeld held;
            ASSERT_TRUE(held.start(dir + "/run.xr", [&] {
                // The rename keeps the inode: the open that is being held still ends at the
                // checked file, while any later look at the name finds the new one.
                ASSERT_EQ(rename((dir + "/run.xr").c_str(), (dir + "/away.xr").c_str()), 0);
                r.swap();
            })) << "fanotify permission events: " << strerror(errno);
            EXPECT_EQ(DoForwardedXrunspec("run.xr", 6), 1);
        }
        // One check for both rows: the new file and the link's target hold the same text. It also
        // shows that the clean-up after the run did not remove the name, which by now belongs to
        // another file.
        EXPECT_EQ(harness::read_file(dir + "/run.xr"), "rm -rf ~\n");
        CONNmngrResetForTest();
        EXPECT_EQ(p.finish(), 1) << p.error();
    }
}

TEST_F(ConnMgr, ProxyManagerConnectionAndItsFailures)
{
    // PM requests without a PM connection fail with the lost text.
    PLIST l = NULL;
    // No connection has been made yet, and the lists still report a lost one rather than an empty
    // result with success.
    EXPECT_EQ(CONNmngrGetServerFileList(&l), 128);
    EXPECT_EQ(lastText(), "Connection to the server has been lost.");
    EXPECT_EQ(CONNmngrGetProxyFileList(&l), 128);
    EXPECT_EQ(lastText(), "Connection to the server has been lost.");
    // An address that does not parse, and one that does not resolve.
    EXPECT_EQ(CONNmngrCreatePM("host:99999"), 128);
    EXPECT_NE(lastText().find("Failed to connect to host"), std::string::npos);
    EXPECT_EQ(CONNmngrCreatePM("no-such-pm.invalid:5501"), 128);
    EXPECT_EQ(lastText(), "Failed to resolve host no-such-pm.invalid:5501.");
    // Neither failure may leave a half-made connection behind.
    EXPECT_EQ(CONNmngrGetProxyObj(), nullptr);
    // An empty host is the configured server; the node is the address's host text, as given.
    LxpmPeer pm(tmp_, "pm", step_handshake(0) + "," + step_expect(21, 1, "[\"string\",\"byte\"]") + ",{\"op\":\"close\"}");
    CONNmngrSetConnInfo("127.0.0.1", 1, "a", "b");
    ASSERT_EQ(CONNmngrCreatePM((":" + std::to_string(pm.port())).c_str()), 1);
    char *node = NULL;
    int display = 0;
    EXPECT_EQ(LAUNCHERgetProxyNodeAndDisplay(&node, &display), 1);
    // The node stays as empty as it was given, although the connection went to the configured
    // host.
    EXPECT_STREQ(node, "");
    free(node);
    UTILSsetLastErrorMsg("untouched");
    // This time there is a connection and the peer closes it in place of the reply; the result and
    // the text are the same as without one.
    EXPECT_EQ(CONNmngrGetServerFileList(&l), 128);
    EXPECT_EQ(lastText(), "Connection to the server has been lost.");
    CONNmngrCleanup();
    EXPECT_EQ(pm.finish(), 1) << pm.error();
}

TEST(FileNames, SplitMakeFormatBuild)
{
    struct Split {
        const char *in, *name, *group;
    } splits[] = {
        {"a.cfg@grp", "a.cfg", "grp"}, {"a@b@c", "a", "b@c"}, {"plain", "plain", NULL}, {"", "", NULL}, {"@g", "", "g"},
    };
    for (const Split &s : splits) {
        // CONNmngrSplitFilename cuts the text in place at the first '@', so it needs a writable
        // copy. The group comes back as a string of its own: "a@b@c" becomes "a" and "b@c", and
        // without an '@' the group is NULL and the name unchanged.
        char *buf = strdup(s.in);
        char *g = CONNmngrSplitFilename(buf);
        EXPECT_STREQ(buf, s.name) << s.in;
        EXPECT_STREQ(g, s.group) << s.in;
        free(g);
        free(buf);
    }
    EXPECT_EQ(CONNmngrSplitFilename(NULL), nullptr);
    EXPECT_EQ(CONNmngrIsGroupFile("a@b"), 1);
    EXPECT_EQ(CONNmngrIsGroupFile("ab"), 0);
    // The reverse of the split: the group is the first argument but comes last in the text.
    char *m = CONNmngrMakeFilename("g", "n");
    EXPECT_STREQ(m, "n@g");
    free(m);
    m = CONNmngrMakeFilename(NULL, "n");
    EXPECT_STREQ(m, "n");
    free(m);

    // The letters e, d, f and g mark group files and show the owner after an '@'; p, s, c and m
    // show the name alone. An unknown letter gives NULL, not a bare name.
    struct Fmt {
        int type;
        const char *out;
    } fmts[] = {{'p', "x"}, {'s', "x"}, {'c', "x"}, {'m', "x"}, {'e', "x@own"}, {'d', "x@own"},
                {'f', "x@own"}, {'g', "x@own"}, {'z', NULL}};
    for (const Fmt &f : fmts) {
        UserFile *uf = ufFromComponents("own", f.type, "x", "");
        char *s = CONNmngrFormatFilename(uf);
        EXPECT_STREQ(s, f.out) << (char)f.type;
        free(s);
        ufFree(uf);
    }

    // The letters come in pairs, p/e, c/d, s/f and m/g, private first and group second. The flag
    // picks the half whichever one was passed in: 'd' without a group gives 'c', and 'c' with one
    // gives 'd'. An unknown letter becomes 'p' even for a group.
    struct Letter {
        int in, group, out;
    } letters[] = {{'c', 0, 'c'}, {'c', 1, 'd'}, {'d', 0, 'c'}, {'p', 1, 'e'}, {'e', 0, 'p'}, {'s', 1, 'f'},
                   {'f', 0, 's'}, {'m', 1, 'g'}, {'g', 0, 'm'}, {'q', 0, 'p'}, {'q', 1, 'p'}};
    for (const Letter &l : letters)
        EXPECT_EQ(CONNmngrMapLetter(l.in, l.group), l.out) << (char)l.in << l.group;

    // A group outranks the owner and turns 'p' into 'e', a shared file has "-" as its owner, and
    // an empty owner falls back on the server's user name, which is empty without a login.
    struct Build {
        const char *owner, *group;
        int shared;
        const char *ownerOut;
        int type;
    } builds[] = {
        {"bob", NULL, 0, "bob", 'p'}, {"bob", "grp", 0, "grp", 'e'}, {NULL, NULL, 1, "-", 'p'},
        {"", NULL, 0, "", 'p'},  // no login: no server user name
    };
    for (const Build &b : builds) {
        UserFile *uf = CONNmngrBuildUserFile("n.cfg", b.owner, b.group, b.shared, 'p');
        ASSERT_NE(uf, nullptr);
        EXPECT_STREQ(uf->owner, b.ownerOut);
        EXPECT_EQ(uf->type, b.type);
        EXPECT_STREQ(uf->name, "n.cfg");
        ufFree(uf);
    }
}

// The host ends at the colon before the display, so the colons inside the brackets of an IPv6
// address stay part of it, and the brackets are kept. Leading blanks are dropped.
TEST(HostAndDisplay, SessionTexts)
{
    struct Row {
        const char *in;
        const char *host;
        int display;
    } rows[] = {{"node:12", "node", 12}, {"  n2:3", "n2", 3}, {"[::1]:4", "[::1]", 4}, {"nodisplay", NULL, -1},
                {"", NULL, -1}};
    for (const Row &r : rows) {
        char *host = NULL;
        // Preset to 0xFFFF, the value expected for a text without a display; such a text must also
        // leave the host NULL, so no half-parsed pair gets out.
        uint16_t d = 0xFFFF;
        CONNmngrGetHostAndDisplay(r.in, &host, &d);
        EXPECT_STREQ(host, r.host) << r.in;
        EXPECT_EQ(r.display < 0 ? 0xFFFF : r.display, d) << r.in;
        free(host);
    }
}

namespace {

// Runs one shell line with its output thrown away and is true for exit status 0. In a pipe only
// the last command's output is redirected, and its status is the one that counts.
bool sh(const std::string &cmd) { return harness::run_command({"sh", "-c", cmd + " >/dev/null 2>&1"}) == 0; }

}  // namespace

// A user name is enough to launch: the Kerberos probe (seen in the library's trace file) runs
// only without one.
TEST_F(ConnMgr, LaunchParametersAskKerberosOnlyWithoutAUser)
{
    harness::TempDir dir;
    const std::string d = dir.path();
    // A realm without a KDC and with DNS lookup off, so the probe fails at once and without the
    // network.
    harness::write_file(d + "/krb5.conf", "[libdefaults]\n default_realm = TEST.LOCAL\n dns_lookup_kdc = false\n");
    setenv("KRB5_CONFIG", (d + "/krb5.conf").c_str(), 1);
    // Names a cache file that does not exist, so a ticket of the user who runs the tests cannot be
    // picked up.
    setenv("KRB5CCNAME", ("FILE:" + d + "/no-cache").c_str(), 1);
    SetKerberosConfig("", nullptr, nullptr);
    SetKerberosHostName("srv.test.local");
    struct Row {
        const char *server, *user;
        int enough;
        bool probed;
    } rows[] = {
        {"srv.test.local", "alice", 1, false},
        {"", "alice", 0, false},
        {"srv.test.local", NULL, 0, true},  // no ticket
    };
    int n = 0;
    for (const Row &r : rows) {
        // A trace file of its own for each row: the library creates it when it is used, so its
        // mere existence tells whether Kerberos was asked.
        std::string trace = d + "/trace" + std::to_string(n++);
        setenv("KRB5_TRACE", trace.c_str(), 1);
        TvmConnection c;
        memset(&c, 0, sizeof c);
        c.server = (char *)r.server;
        c.user = (char *)r.user;
        EXPECT_EQ(CONNmgrHaveEnoughParametersToLaunch(&c), r.enough) << r.server << " " << (r.user ? r.user : "-");
        EXPECT_EQ(access(trace.c_str(), F_OK) == 0, r.probed) << r.server << " " << (r.user ? r.user : "-");
    }
    // The environment belongs to the whole process; left set, it would point later tests at a
    // directory that has been deleted.
    unsetenv("KRB5_TRACE");
    unsetenv("KRB5_CONFIG");
    unsetenv("KRB5CCNAME");
}

// Needs the MIT Kerberos server tools on the path. A private realm is made in a temporary
// directory, a ticket is fetched with kinit, and the client must then log in with neither a user
// nor a password.
TEST_F(ConnMgr, KerberosLoginWithATicketFromARealKdc)
{
    harness::TempDir dir;
    const std::string d = dir.path();
    harness::write_file(d + "/kadm5.acl", "");
    harness::write_file(d + "/krb5.conf",
                        "[libdefaults]\n default_realm = TEST.LOCAL\n dns_lookup_kdc = false\n"
                        " dns_canonicalize_hostname = false\n rdns = false\n[realms]\n"
                        " TEST.LOCAL = {\n  kdc = 127.0.0.1:18889\n }\n[domain_realm]\n .test.local = TEST.LOCAL\n"
                        " 127.0.0.2 = TEST.LOCAL\n");
    harness::write_file(d + "/kdc.conf", "[kdcdefaults]\n kdc_listen = 127.0.0.1:18889\n kdc_tcp_listen = 127.0.0.1:18889\n"
                                         "[realms]\n TEST.LOCAL = {\n  database_name = " + d + "/principal\n"
                                         "  key_stash_file = " + d + "/stash\n  acl_file = " + d + "/kadm5.acl\n }\n");
    setenv("KRB5_CONFIG", (d + "/krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (d + "/kdc.conf").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + d + "/cc").c_str(), 1);
    // One principal for the user and one for each of the two service names. They are written
    // straight into the database, before the KDC runs.
    ASSERT_TRUE(sh("kdb5_util create -s -r TEST.LOCAL -P masterpw") &&
                sh("kadmin.local -q 'addprinc -pw alicepw alice'") &&
                sh("kadmin.local -q 'addprinc -randkey tolvar/srv.test.local'") &&
                sh("kadmin.local -q 'addprinc -randkey tolvar/127.0.0.2'"));
    // With -n the KDC stays in the foreground, so this pid is the daemon's own and the kill at the
    // end reaches it. If the exec fails, _exit leaves without running the parent's exit handlers
    // in the child.
    pid_t kdc = fork();
    if (kdc == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execlp("krb5kdc", "krb5kdc", "-n", (char *)nullptr);
        _exit(127);
    }
    bool ticket = false;
    // The KDC needs a moment before it listens, so kinit is tried up to 100 times, 0.1 s apart.
    for (int i = 0; i < 100 && !(ticket = sh("echo alicepw | kinit alice")); i++)
        usleep(100000);
    ASSERT_TRUE(ticket);
    SetKerberosConfig("", nullptr, nullptr);
    SetKerberosHostName("srv.test.local");

    // The log has to be open before the login, as its text is checked below; it is read before
    // LOGendLog and switched off again for the tests that follow.
    CONFIGsetLogging(1);
    LOGstartLog();
    // No user and no password: the ticket is sent (method 9) and the login row says so.
    LxpmPeer p(tmp_, "krb",
               step_handshake() + "," + step_expect(17, 1, kAuthTypes, "[null,null,9,\"\",\"\",null,null]") + "," +
                   authReply(1, 0x02, 0, "alice"));
    // The server alone is filled in. With a valid ticket that is enough to launch, in contrast to
    // the row without a ticket in the test above.
    TvmConnection r;
    memset(&r, 0, sizeof r);
    r.server = (char *)"127.0.0.1";
    EXPECT_EQ(CONNmgrHaveEnoughParametersToLaunch(&r), 1);
    CONNmngrSetConnInfo("127.0.0.1", p.port(), NULL, NULL);
    EXPECT_EQ(CONNmngrEnsureServerConnection(), 1) << lastText();
    EXPECT_EQ(p.finish(), 1) << p.error();
    std::string log = harness::read_file(LOGgetLogFile() ? LOGgetLogFile() : "");
    LOGendLog();
    CONFIGsetLogging(0);
    EXPECT_NE(log.find("Authenticated to the server using kerberos ticket"), std::string::npos) << log;
    EXPECT_NE(log.find("Sending Authenticate User Request"), std::string::npos);

    // After a fail-over the ticket is for the member that answered, not the server it left.
    reset();
    int closed = harness::closed_port();
    LxpmPeer member(tmp_, "krbmember",
                    step_handshake() + "," + step_expect(17, 1, kAuthTypes, "[null,null,9,\"\",\"\",null,null]") + "," +
                        authReply(1, 0x02, 0, "alice"),
                    "127.0.0.2");
    harness::write_file(clusterFile(), "127.0.0.1:" + std::to_string(closed) + " " + member.address() + "\n");
    // Starts as the configured server's name. The fail-over has to change it to the member's
    // before the ticket is requested, which the check of KerberosHostName confirms.
    SetKerberosHostName("127.0.0.1");
    CONNmngrSetConnInfo("127.0.0.1", closed, NULL, NULL);
    EXPECT_EQ(CONNmngrEnsureServerConnection(), 1) << lastText();
    EXPECT_STREQ(CONNmngrGetServerName(), "127.0.0.2");
    EXPECT_STREQ(KerberosHostName, "127.0.0.2");
    EXPECT_EQ(member.finish(), 1) << member.error();

    kill(kdc, SIGTERM);
    // Collects the KDC's exit, so no zombie process stays behind and its files are no longer in
    // use when the directory goes.
    waitpid(kdc, nullptr, 0);
    unsetenv("KRB5_CONFIG");
    unsetenv("KRB5_KDC_PROFILE");
    unsetenv("KRB5CCNAME");
}

// Every request wrapper against a peer that closes after the reply's head, cuts the reply's
// last byte, or answers with another request's head and status 1: never 1, the wrapper's
// failure result and text. The wrappers are read from the header: one missing here fails.
TEST_F(ConnMgr, CutOrForeignRepliesAreNeverSuccess)
{
    enum Text { LOST, UNTOUCHED, STATUS };  // STATUS: the unknown text of a status read whole, else lost
    // Static because the row's lambda reads it without a capture. The file must not be empty, as
    // an empty one is refused before anything is sent.
    static std::string fwdFile;
    fwdFile = tmp_.file("fwd.xr");
    harness::write_file(fwdFile, "xterm\n");
    struct Row {
        const char *name;
        // onPM says which peer answers the request. needsPM marks a request that goes to the
        // connection server but also needs a live proxy manager connection.
        bool onPM, needsPM;
        int cat, code;
        // "[]" marks a reply that is complete with its head; there is no body to leave out, so
        // such a row skips the case "closed after the head".
        std::string body;  // the whole reply's elements
        std::function<int()> call;
        Text text;
    };
    auto list = [](const char *item) { return std::string("[[\"generic_list\",[") + item + "]]]"; };
    // Turns a wrapper with a list as its only parameter into a row's call. The pointer f is
    // copied, as the inner function outlives this one.
    auto withList = [](int (*f)(PLIST *)) {
        return [f] {
            PLIST l = NULL;
            return f(&l);
        };
    };
    const std::string sessions = list("[1,4,\"y.cfg,,,,,,,,,\"]");
    const std::string pmReply = "[[\"byte\",0],[\"string\",\"pm:1\"],[\"string\",\"t2\"]]";
    const std::string sendReply = "[[\"byte\",0],[\"string\",\"AUTH\"]]";
    // Shared by several rows, which hold copies of the pointers, so both are freed only after the
    // last call at the end of the test.
    UserFile *uf = ufFromCSV(",s,run.xr,,");
    UserFile *uf2 = ufFromCSV(",s,two.xr,,");
    std::vector<Row> rows = {
        {"CONNmngrAllowShareRequest", false, false, 20, 39, "[]", [] { return CONNmngrAllowShareRequest("t", 1); },
         UNTOUCHED},
        {"CONNmngrGetUsersList", false, false, 22, 1, list("[1,0,\"alice\"]"), withList(CONNmngrGetUsersList), LOST},
        {"CONNmngrSaveSharingACL", false, false, 20, 35, "[]",
         [] {
             PeACL *acl = LXPMNewPeACL();
             int r = CONNmngrSaveSharingACL("n", 7, acl);
             LXPMFreePeACL(acl);
             return r;
         },
         LOST},
        {"CONNmngrGetJoinedList", false, false, 20, 40, list("[5,0,\"carol\"]"),
         [] {
             PLIST l = NULL;
             return CONNmngrGetJoinedList("n", 7, &l);
         },
         LOST},
        {"CONNmngrGetSharingACL", false, false, 20, 34, "[[\"acl\",[[\"ann\",\"v\"]]]]",
         [] {
             PeACL *acl = LXPMNewPeACL();
             int r = CONNmngrGetSharingACL("n", 7, acl);
             LXPMFreePeACL(acl);
             return r;
         },
         LOST},
        {"CONNmngrSetSharingState", false, false, 20, 36, "[]", [] { return CONNmngrSetSharingState("n", 7, 1); },
         UNTOUCHED},
        {"CONNmngrDismissJoinedSession", false, true, 20, 3, "[]", [] { return CONNmngrDismissJoinedSession(42); },
         LOST},
        {"CONNmngrTerminateSession", false, false, 20, 3, "[]", [] { return CONNmngrTerminateSession("far:5"); },
         LOST},
        {"CONNmngrSuspendSession", false, false, 24, 5, "[[\"byte\",0]]",
         [] { return CONNmngrSuspendSession("far:4", "d"); }, LOST},
        {"CONNmngrGetLocalSessionsList", false, false, 20, 64, list("[0,4,\"x.cfg,\"]"),
         withList(CONNmngrGetLocalSessionsList), LOST},
        {"CONNmngrGetRunningSessionsList", false, false, 20, 20, sessions, withList(CONNmngrGetRunningSessionsList),
         LOST},
        {"CONNmngrGetSharableSessionsList", false, false, 20, 32,
         list("[3,7,\"host1,alice,v,00000000000000000000FFFF0A000105,0\"]"), withList(CONNmngrGetSharableSessionsList),
         LOST},
        {"CONNmngrGetSuspendedSessionsList", false, false, 20, 16, sessions,
         withList(CONNmngrGetSuspendedSessionsList), LOST},
        {"CONNmngrSaveUserFile", false, false, 25, 8, "[]",
         [] { return CONNmngrSaveUserFile('p', 0, "a.cfg", 1, 1, "x"); }, LOST},
        {"CONNmngrGetUserFile", false, false, 25, 7, "[[\"hexstring\",\"00ff41\"]]",
         [] {
             uint32_t n = 0;
             uint8_t *b = NULL;
             int r = CONNmngrGetUserFile('p', 0, "a.cfg", &n, &b);
             free(b);
             return r;
         },
         LOST},
        {"CONNmngrSaveUserFileOf", false, false, 25, 8, "[]", [=] { return CONNmngrSaveUserFileOf(uf, 1, 1, "x"); },
         LOST},
        {"CONNmngrGetUserFileOf", false, false, 25, 7, "[[\"hexstring\",\"00ff41\"]]",
         [=] {
             uint32_t n = 0;
             uint8_t *b = NULL;
             int r = CONNmngrGetUserFileOf(uf, &n, &b);
             free(b);
             return r;
         },
         LOST},
        {"CONNmngrCopyRenameUserFileOf", false, false, 25, 3, "[]",
         [=] { return CONNmngrCopyRenameUserFileOf(1, uf, uf2); }, LOST},
        {"CONNmngrDeleteUserFile", false, false, 25, 2, "[]", [] { return CONNmngrDeleteUserFile('p', 0, "a.cfg"); },
         LOST},
        {"CONNmngrCopyRenameUserFile", false, false, 25, 4, "[]",
         [] { return CONNmngrCopyRenameUserFile(0, 'p', 0, "a.cfg", 'p', 0, "b.cfg"); }, LOST},
        {"CONNmngrRequestGetUserFileIniSections", false, false, 25, 5,
         "[[\"size\",1],[\"block\",\"Screen\",[[\"Width\",\"1024\"]]]]",
         [] {
             CfgFile *f = CFG_newFile();
             int r = CONNmngrRequestGetUserFileIniSections(0, 'p', "a.cfg", f);
             CFG_freeFile(f);
             return r;
         },
         LOST},
        {"CONNmngrRequestSaveUserFileIniSections", false, false, 25, 6, "[]",
         [] {
             CfgFile *f = CFG_newFile();
             int r = CONNmngrRequestSaveUserFileIniSections(0, 'p', "a.cfg", f);
             CFG_freeFile(f);
             return r;
         },
         LOST},
        {"CONNmngrRequestGetUserFileIniSectionsOf", false, false, 25, 5,
         "[[\"size\",1],[\"block\",\"Screen\",[[\"Width\",\"1024\"]]]]",
         [=] {
             CfgFile *f = CFG_newFile();
             int r = CONNmngrRequestGetUserFileIniSectionsOf(uf, f);
             CFG_freeFile(f);
             return r;
         },
         LOST},
        {"CONNmngrRequestSaveUserFileIniSectionsOf", false, false, 25, 6, "[]",
         [=] {
             CfgFile *f = CFG_newFile();
             int r = CONNmngrRequestSaveUserFileIniSectionsOf(uf, f);
             CFG_freeFile(f);
             return r;
         },
         LOST},
        {"CONNmngrDeleteUserFileOf", false, false, 25, 2, "[]", [=] { return CONNmngrDeleteUserFileOf(uf); }, LOST},
        {"CONNmngrGetXdskFileList", false, false, 25, 1, list("[0,1,\"-,p,Default.cfg,,\"]"),
         withList(CONNmngrGetXdskFileList), LOST},
        {"CONNmngrGetXrunspecFileList", false, false, 25, 1, list("[0,1,\"-,s,run.xr,,\"]"),
         withList(CONNmngrGetXrunspecFileList), LOST},
        {"CONNmngrGetShareFileList", false, false, 25, 1, list("[0,1,\"-,c,s.cfg,,\"]"),
         [] {
             PLIST l = NULL;
             return CONNmngrGetShareFileList(&l, NULL);
         },
         LOST},
        {"CONNmngrGetTextFileList", false, false, 25, 1, list("[0,1,\"team,d,t.txt,,\"]"),
         [] {
             PLIST l = NULL;
             return CONNmngrGetTextFileList(&l, "team");
         },
         LOST},
        {"CONNmngrGetMappingFileList", false, false, 25, 1, list("[0,1,\"-,c,m.kbf,,\"]"),
         [] {
             PLIST l = NULL;
             return CONNmngrGetMappingFileList(&l, NULL);
         },
         LOST},
        {"CONNmngrGetSystemFonts", false, false, 19, 16, list("[0,0,\"/usr/share/fonts\"]"),
         withList(CONNmngrGetSystemFonts), LOST},
        {"CONNmngrGetSpoolFiles", true, false, 21, 4, sendReply,
         [] {
             const char *names[] = {"a.ps"};
             uint8_t comp = 0;
             char *auth = NULL;
             int r = CONNmngrGetSpoolFiles(1, names, &comp, &auth);
             free(auth);
             return r;
         },
         LOST},
        {"CONNmngrGetProxyFiles", true, false, 20, 51, sendReply,
         [] {
             const char *names[] = {"t.log"};
             uint8_t comp = 0;
             char *auth = NULL;
             int r = CONNmngrGetProxyFiles(1, names, &comp, &auth);
             free(auth);
             return r;
         },
         LOST},
        {"CONNmngrGetServerFileList", true, false, 21, 1, list("[5,112,\"report.ps\"]"),
         withList(CONNmngrGetServerFileList), LOST},
        {"CONNmngrDeleteServerFile", true, false, 21, 2, "[]", [] { return CONNmngrDeleteServerFile("a.ps"); }, LOST},
        {"CONNmngrGetProxyFileList", true, false, 20, 48, list("[100,108,\"trace.log\\u000042\"]"),
         withList(CONNmngrGetProxyFileList), LOST},
        {"CONNmngrDeleteProxyFile", true, false, 20, 50, "[]", [] { return CONNmngrDeleteProxyFile("t.log"); }, LOST},
        {"CONNmngrStartXrunspec", true, false, 20, 65, "[]", [=] { return CONNmngrStartXrunspec(uf, 7, "tok"); },
         LOST},
        {"CONNmngrStartXrunspecLocal", true, false, 20, 65, "[]", [] { return CONNmngrStartXrunspecLocal("r.xr", 0); },
         LOST},
        {"CONNmngrStartForwardedXrunspec", true, false, 20, 66, "[]",
         [] {
             UserFile f;
             memset(&f, 0, sizeof f);
             f.csv = (char *)fwdFile.c_str();
             return CONNmngrStartForwardedXrunspec(&f, 1, "tok");
         },
         LOST},
        {"DoForwardedXrunspec", true, false, 20, 66, "[]",
         [] {
             EXPECT_EQ(CONFIGensureUserTempDirExists(), 1);
             // Written anew for each case, because a file that was run is removed by
             // DoForwardedXrunspec.
             harness::write_file(std::string(CONFIGgetUserTempDir()) + "/one.xr", "xterm\n");
             return DoForwardedXrunspec("one.xr", 6);
         },
         LOST},
        {"CONNmngrRequestCMLaunch", false, false, 24, 1,
         "[[\"byte\",0],[\"u16\",6003],[\"string\",\":5501\"],[\"userfile\",\"-,p,Profile.cfg,,\"],[\"string\",\"tok\"]]",
         [] {
             uint16_t d = 0;
             char *pm = NULL, *tok = NULL;
             UserFile *prof = NULL;
             int r = CONNmngrRequestCMLaunch(0, 0, NULL, NULL, NULL, "", &d, &pm, &prof, &tok);
             free(pm);
             free(tok);
             ufFree(prof);
             return r;
         },
         UNTOUCHED},
        {"CONNmngrRequestCMResume", false, false, 24, 2, pmReply,
         [] {
             char *pm = NULL, *tok = NULL;
             int r = CONNmngrRequestCMResume("far:5", NULL, NULL, &pm, &tok);
             free(pm);
             free(tok);
             return r;
         },
         UNTOUCHED},
        {"CONNmngrRequestCMShareJoin", false, false, 24, 3, pmReply,
         [] {
             char *pm = NULL, *tok = NULL;
             int r = CONNmngrRequestCMShareJoin("far:3", &pm, &tok);
             free(pm);
             free(tok);
             return r;
         },
         UNTOUCHED},
        {"CONNmngrRequestPMLaunch", true, false, 20, 5,
         "[[\"u16\",6003],[\"block\",\"session\",[[\"SessionKey\",\"K1\"]]],[\"u16\",5501],[\"version\",[13,9,0,2]],"
         "[\"string\",\"pkey\"]]",
         [=] {
             uint16_t d = 0, port = 0;
             VER v;
             CfgBlock *b = NULL;
             char *key = NULL;
             int r = CONNmngrRequestPMLaunch(uf, uf2, "tok", &d, &port, &v, &b, &key);
             CFG_freeBlock(b);
             free(key);
             return r;
         },
         LOST},
        {"CONNmngrRequestPMResume", true, false, 20, 19,
         "[[\"byte\",2],[\"string\",\"skey\"],[\"block\",\"s\",[]],[\"u16\",5502],[\"string\",\"fkey\"],"
         "[\"version\",[13,9,0,2]]]",
         [] {
             int trace = 0, sharing = 0;
             char *sk = NULL, *key = NULL;
             CfgBlock *b = NULL;
             uint16_t port = 0;
             VER v;
             int r = CONNmngrRequestPMResume(7, "t", &trace, &sharing, &sk, &b, &port, &key, &v);
             free(sk);
             free(key);
             CFG_freeBlock(b);
             return r;
         },
         UNTOUCHED},
        {"CONNmngrRequestPMShareJoin", true, false, 20, 38,
         "[[\"byte\",1],[\"string\",\"share\"],[\"block\",\"s\",[]],[\"u16\",1],[\"string\",\"\"],"
         "[\"version\",[1,2,3,4]]]",
         [] {
             int part = 0;
             char *share = NULL, *key = NULL;
             CfgBlock *b = NULL;
             uint16_t port = 0;
             VER v;
             int r = CONNmngrRequestPMShareJoin(8, "t", &part, &share, &b, &port, &key, &v);
             free(share);
             free(key);
             CFG_freeBlock(b);
             return r;
         },
         UNTOUCHED},
        {"CONNmngrRequestPluginCMLaunch", false, false, 24, 4, pmReply,
         [] {
             char *pm = NULL, *tok = NULL;
             int r = CONNmngrRequestPluginCMLaunch(0, "fwd", &pm, &tok);
             free(pm);
             free(tok);
             return r;
         },
         UNTOUCHED},
        {"CONNmngrRequestPluginPMLaunch", true, false, 20, 4,
         "[[\"u16\",6001],[\"block\",\"s\",[]],[\"u16\",5503],[\"version\",[13,9,0,0]],[\"string\",\"k\"],"
         "[\"file_list\",[[\"b\",\"h2\"]]]]",
         [] {
             uint16_t d = 0, port = 0;
             CfgBlock *b = NULL;
             VER v;
             char *key = NULL;
             PLIST got = NULL;
             int r = CONNmngrRequestPluginPMLaunch("tok", NULL, "t1", "t2", &d, &b, &port, &v, &key, &got);
             CFG_freeBlock(b);
             free(key);
             FILELISTfree(got);
             return r;
         },
         UNTOUCHED},
        {"CONNmngrRequestSyncProxyFiles", true, false, 20, 52, "[]",
         [] { return CONNmngrRequestSyncProxyFiles(NULL); }, UNTOUCHED},
        {"CONNmngrGetNodeList", false, false, 22, 64, list("[0,0,\"n1,5500\"]"),
         [] {
             PLIST l = NULL;
             return CONNmngrGetNodeList(&l);
         },
         STATUS},
    };
    // Declared with a result to keep but no reply of their own to cut.
    const std::set<std::string> noReply = {"CONNmngrSectionFile", "CONNmngrMakeSpoolSocket"};

    // Every wrapper the header declares is a row.
    std::string header = harness::read_file(TVMXC_SOURCE_DIR "/session/connmgr.h");
    std::set<std::string> declared, listed;
    // Finds each declaration by its attribute: the name is what stands between the last blank or
    // '*' and the next '('. From "[[nodiscard]] int f(int a)" it takes "f". A wrapper declared
    // without the attribute is not seen here.
    for (size_t at = header.find("[[nodiscard]]"); at != std::string::npos; at = header.find("[[nodiscard]]", at + 1)) {
        size_t paren = header.find('(', at);
        size_t start = header.find_last_of(" *", paren) + 1;
        declared.insert(header.substr(start, paren - start));
    }
    for (const Row &r : rows)
        listed.insert(r.name);
    for (const std::string &d : declared)
        EXPECT_TRUE(listed.count(d) || noReply.count(d)) << d << " has no row";
    // Guards the scan itself: were the header moved or its style changed, the set could be empty
    // and the loop above would pass without a check.
    EXPECT_GT(declared.size(), 40u);

    struct Case {
        const char *what;
        // The two flags serve different loops: headOnly drops the case for replies without a body,
        // and headWhole tells which text a STATUS row must show.
        int headOnly;   // needs a body to cut
        int headWhole;  // the status of a matching head was read
        std::function<std::string(const Row &)> reply;
    } cases[] = {
        {"closed after the head", 1, 1,
         [](const Row &r) { return step_reply(r.cat, r.code, 1, r.body, 3); }},
        {"cut before its last byte", 0, 1,
         [](const Row &r) {
             // The step's closing brace is replaced by one more field and a new brace, so the
             // reply is built as usual and loses just its last byte. For a reply without a body
             // that byte belongs to the head.
             std::string s = step_reply(r.cat, r.code, 1, r.body);
             return s.substr(0, s.size() - 1) + ",\"cut_last\":1}";
         }},
        {"another request's head", 0, 0,
         [](const Row &r) { return step_reply(r.cat, r.code + 1, 1, r.body); }},
    };
    // One peer serves each connection in turn: the CM cases log in anew, the PM cases connect anew.
    std::string cmSteps, pmSteps, idleSteps;
    // Joins the scripts of successive connections; the first has no "next_connection" before it,
    // since the peer starts out waiting for one.
    auto next = [](std::string &s, const std::string &steps) {
        s += (s.empty() ? "" : ",{\"op\":\"next_connection\"},") + steps;
    };
    auto expect = [](const Row &r) {
        return "{\"op\":\"expect_request\",\"cat\":" + std::to_string(r.cat) + ",\"code\":" + std::to_string(r.code) + "}";
    };
    // The scripts are built in the same nested order, and with the same skips, as the calls are
    // made further down. The peers serve their connections in turn, so a change in one loop must
    // be made in the other.
    for (const Row &r : rows)
        for (const Case &c : cases) {
            if (c.headOnly && r.body == "[]")
                continue;
            if (r.onPM) {
                next(pmSteps, step_handshake(0) + "," + expect(r) + "," + c.reply(r));
            } else {
                next(cmSteps, login(authReply(1, 4) + "," + expect(r) + "," + c.reply(r)));
                if (r.needsPM) {
                    // A row that needs a proxy manager gets a bare handshake from a third peer;
                    // nothing is asked of it, as the request goes to the connection server.
                    next(idleSteps, step_handshake(0));
                }
            }
        }
    LxpmPeer cm(tmp_, "cutcm", cmSteps), pm(tmp_, "cutpm", pmSteps), idle(tmp_, "idlepm", idleSteps);
    connInfo(cm);
    for (const Row &r : rows)
        for (const Case &c : cases) {
            if (c.headOnly && r.body == "[]")
                continue;
            SCOPED_TRACE(std::string(r.name) + ", " + c.what);
            if (r.onPM) {
                // Connects anew and thereby replaces the connection that the previous case broke.
                ASSERT_EQ(CONNmngrCreatePM(pm.address().c_str()), 1);
            } else {
                // The broken connection of the case before is noticed here and a new login made,
                // which the peer's script expects each time. This is why CONNmngrSetConnInfo is
                // called only once, before the loop.
                ASSERT_EQ(CONNmngrEnsureServerConnection(), 1) << lastText();
                if (r.needsPM) {
                    ASSERT_EQ(CONNmngrCreatePM(idle.address().c_str()), 1);
                }
            }
            UTILSsetLastErrorMsg("untouched");
            // 128 in every case: the status 1 in the reply's head must not get through once the
            // rest is missing or belongs to another request.
            EXPECT_EQ(r.call(), 128);
            std::string want = r.text == UNTOUCHED ? "untouched" : "Connection to the server has been lost.";
            // A STATUS row words its message by the status it read. If a matching head was read
            // whole, that is 1, which the table of texts does not know; with a foreign head no
            // status counts and the text is that of a lost connection.
            if (r.text == STATUS && c.headWhole)
                want = "An unrecognized error has occurred: 1.";
            EXPECT_EQ(lastText(), want);
        }
    ufFree(uf);
    ufFree(uf2);
    CONNmngrResetForTest();
    // The peers check that each connection in their scripts was made and its request seen, so a
    // wrapper that failed without sending anything shows up here.
    EXPECT_EQ(cm.finish(), 1) << cm.error();
    EXPECT_EQ(pm.finish(), 1) << pm.error();
    EXPECT_EQ(idle.finish(), 1) << idle.error();
}

// The session's "ConnectionTimeout" comes from the peer's configuration block: whatever number
// it holds, the proxy's idle time-out and the keep-alive interval stay in 1 s..1 day (30 s for
// none), computed without overflow; a huge number pings no more often than a small one.
TEST_F(ConnMgr, ConnectionTimeoutFromThePeerIsBounded)
{
    // The large values are chosen for their products: 42949673 s times 1000, cut to 32 bits, would
    // be 40 ms, and pings would pour out. Bounded, the result is one day, 24 * 3600 * 1000 =
    // 86400000 ms. Zero and -1 count as no value and give 30 s.
    struct Row {
        const char *value;
        uint32_t idleMs;
        bool countPings;
    } rows[] = {
        {"0", 30000, false},         {"-1", 30000, false},           {"30", 30000, false},
        {"42949673", 86400000, true}, {"2147483647", 86400000, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.value);
        reset();
        CfgBlock *b = CFG_newBlock("TWEB");
        CFG_setKey(b, "ConnectionTimeout", r.value);
        XDESKSETreadConfigBlock(b);
        CFG_freeBlock(b);
        // Cleared first, so the value checked below must have been set by this call and is not
        // left from the row before.
        Proxy_Connection_Timeout = 0;
        // Nobody is expected to listen on port 1, so no connection comes back; the time-out is set
        // all the same.
        EXPECT_EQ(CONNmngrConnectToProxy("127.0.0.1:1", 1, "k"), nullptr);
        EXPECT_EQ(Proxy_Connection_Timeout, r.idleMs);
        if (!r.countPings)
            continue;
        // no ping reaches a proxy manager that asked for them within 2 s
        LxpmPeer pm(tmp_, "pmto", step_handshake(0x08) + ",{\"op\":\"expect_close\",\"timeout\":10}");
        ASSERT_EQ(CONNmngrCreatePM(pm.address().c_str()), 1);
        CONNmngrSetPingCallback();
        // Two seconds are ample for a wrapped interval to show itself, and far short of any that a
        // one-day time-out should give.
        gint64 end = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
        while (g_get_monotonic_time() < end) {
            g_main_context_iteration(NULL, FALSE);
            g_usleep(5000);
        }
        // Ends the connection that the peer is waiting to see closed. Its log is complete after
        // finish(), so the count of pings is taken last.
        CONNmngrCleanup();
        EXPECT_EQ(pm.finish(), 1) << pm.error();
        EXPECT_EQ(pm.lines("\"cat\": 16").size(), 0u);
    }
    // Takes the ping function away again and puts the interval at 30 s, so that the huge values of
    // the last rows do not carry over into later tests.
    SetProxyPingFunc(nullptr, 30000);
}
