// The real tvmxc binary's login against the simulated cluster manager: fail-over over
// ".clusterHosts" and the file brought up to date by a later login, a challenge answered in
// the real authentication prompt with xdotool, and a server too old for the client.
#include "e2e/wholeprogram.h"
#include "foundation/pwdcipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using harness::LxpmPeer;
using harness::step_expect;
using harness::step_reply;

namespace {

const char *kHosts = "127.0.0.6,127.0.0.7,127.0.0.8";

std::string response_reply(int status, int kind = 0, const std::string &extra = "")
{
    return step_reply(17, 3, status,
                      "[[\"byte\",4],[\"byte\"," + std::to_string(kind) + "],[\"string\",\"alice\"],[\"string\",\"" +
                          extra + "\"]]");
}

// The text element that follows the prompt kind in the log line of a challenge answer.
std::string answer_of(const std::string &line)
{
    size_t p = line.find("\"elements\": [");
    p = p == std::string::npos ? p : line.find('"', line.find(',', p));
    size_t e = p == std::string::npos ? p : line.find('"', p + 1);
    return e == std::string::npos ? "" : line.substr(p + 1, e - p - 1);
}

class WholeProgramLogin : public e2e::DisplaySuite<800, 600> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x_.running());
        ASSERT_TRUE(prog_.install(kHosts));
    }
    e2e::Result run(e2e::Driver &d, const std::string &server, int timeout = 60)
    {
        e2e::Result r =
            prog_.run(x_.display_name(), {"-h", server, "-u", "alice", "-p", "pw", "-c", "desk.cfg"}, timeout);
        d.stop();
        return r;
    }
    harness::TempDir peers_;
    e2e::Program prog_;
};

}  // namespace

// The configured server on a closed port: the next entry of its ".clusterHosts" line logs in and
// runs the session; that file was used, so it stays as it was. A later login to a cluster
// member that was not found through the file rewrites the member's line from the node list.
TEST_F(WholeProgramLogin, ClusterFailoverThenTheFileBroughtUpToDate)
{
    int closed = harness::closed_port("127.0.0.6");
    LxpmPeer proxy(peers_, "proxy", e2e::proxy_until_quit("PK"), "127.0.0.8", 0, "session-proxy", true);
    LxpmPeer pm(peers_, "pm", e2e::pm_launch(proxy.port(), "PK", "[\"SessionKey\",\"SK\"]", proxy.told()), "127.0.0.8",
                0, "conn-server", true);
    LxpmPeer live(peers_, "live",
                  e2e::cm_launch(pm.address(), e2e::login(e2e::auth_reply(1, 0x04 | 0x01)), pm.told()) +
                      ",{\"op\":\"expect_close\",\"timeout\":20}",
                  "127.0.0.7");
    std::string file = prog_.verDir() + "/.clusterHosts";
    std::string dead = "127.0.0.6:" + std::to_string(closed), member = live.address();
    const std::string before = "127.0.0.9:1\n" + dead + " " + member + "\nother:1\n";
    ASSERT_TRUE(harness::write_file(file, before));
    {
        e2e::Driver d;
        e2e::Result r = run(d, dead);
        EXPECT_EQ(r.status, 0) << r.err << d.seen();
        EXPECT_EQ(d.seen(), "") << "no box";
    }
    EXPECT_EQ(live.finish(), 1) << live.error() << live.log();
    EXPECT_EQ(pm.finish(), 1) << pm.error();
    EXPECT_EQ(proxy.finish(), 1) << proxy.error();
    EXPECT_EQ(proxy.lines("\"event\": \"preface\"").size(), 1u) << proxy.log();
    EXPECT_EQ(harness::read_file(file), before);

    // Straight to the member: the node list replaces its line; the launch refused ends in the
    // connection window.
    LxpmPeer again(peers_, "again",
                   e2e::login(e2e::auth_reply(1, 0x04 | 0x01)) + "," + step_expect(22, 64, "[\"string\",\"byte\"]") +
                       "," +
                       step_reply(22, 64, 1,
                                  "[[\"generic_list\",[[0,0,\"127.0.0.7," + std::to_string(live.port()) +
                                      "\"],[0,0,\"127.0.0.8,5500\"]]]]") +
                       "," + step_expect(24, 1, "[\"byte\",\"byte\",\"string\",\"string\",\"string\",\"string\"]") + "," +
                       step_reply(24, 1, 165,
                                  "[[\"byte\",0],[\"u16\",0],[\"string\",\"\"],[\"userfile\",\",,,,\"],[\"string\",\"\"]]") +
                       ",{\"op\":\"expect_close\",\"timeout\":20}",
                   "127.0.0.7");
    {
        e2e::Driver d;
        e2e::Result r = run(d, again.address());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(d.seen().find("connection window"), std::string::npos) << d.seen();
    }
    EXPECT_EQ(again.finish(), 1) << again.error() << again.log();
    EXPECT_EQ(harness::read_file(file), "127.0.0.9:1\n" + member + " 127.0.0.8:5500\nother:1\n");
}

// The server's questions answered in the real prompt: a text as typed, then a secret that goes
// enciphered (AES when the handshake announced it, the old method otherwise); the session runs.
TEST_F(WholeProgramLogin, ChallengeAnsweredInThePrompt)
{
    ASSERT_EQ(PWD_SetKey(PWD_AES, "0123456789abcdefghijkl"), 1);
    ASSERT_EQ(PWD_SetKey(PWD_OLDSTYLE, "abcdefghijklmnopqrstuvwxyz01234567"), 1);
    for (int aes : {1, 0}) {
        LxpmPeer proxy(peers_, "proxy", e2e::proxy_until_quit("PK"), "127.0.0.8", 0, "session-proxy", true);
        LxpmPeer pm(peers_, "pm", e2e::pm_launch(proxy.port(), "PK", "[\"SessionKey\",\"SK\"]", proxy.told()), "127.0.0.8",
                0, "conn-server", true);
        std::string steps = e2e::auth_reply(64, 0, 1, "Code:") + "," +
                            step_expect(17, 3, "[\"byte\",\"string\"]", "[1,\"123\"]") + "," +
                            response_reply(64, 2, "PIN:") + "," + step_expect(17, 3, "[\"byte\",\"string\"]") + "," +
                            response_reply(1);
        LxpmPeer cm(peers_, "cm", e2e::cm_launch(pm.address(), e2e::login(steps, aes ? 0x10 : 0), pm.told()), "127.0.0.7");
        e2e::Driver d({"123", "sekrit"});
        e2e::Result r = run(d, cm.address());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(d.seen(), "prompt:Code:|prompt:PIN:|") << aes;
        EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
        EXPECT_EQ(pm.finish(), 1) << pm.error();
        EXPECT_EQ(proxy.finish(), 1) << proxy.error();
        std::vector<std::string> answers = cm.lines("\"cat\": 17, \"code\": 3");
        ASSERT_EQ(answers.size(), 2u) << cm.log();
        std::string wire = answer_of(answers[1]);
        EXPECT_NE(wire.find_first_not_of(" "), std::string::npos) << answers[1];
        EXPECT_EQ(wire.find("sekrit"), std::string::npos) << wire;
        char *plain = PWD_Decrypt(wire.c_str(), aes ? PWD_AES : PWD_OLDSTYLE);
        EXPECT_STREQ(plain ? plain : "(none)", "sekrit") << aes << " " << wire;
        PWD_Free(plain);
    }
}

// A server of version 13.6 answers a valid password: no launch or resume request, no connection
// left; the run goes on to the connection window and ends with 0. A launch from the command
// line and a resume both show the incompatibility text in a warning box first.
TEST_F(WholeProgramLogin, ServerTooOld)
{
    const std::string text = "Your Tolvar Vimora Client is incompatible with the\nTolvar Connection Server that you "
                             "are connecting to.\nPlease contact your Tolvar Vimora administrator.\nTolvar Vimora "
                             "Client: 13.8.\nTolvar Connection Server: 13.6.";
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::string seen;
    } rows[] = {
        {"launch", {"-c", "desk.cfg"}, text + "|connection window|"},
        {"resume", {"--resume", "127.0.0.7:10"}, text + "|connection window|"},
    };
    for (const Row &row : rows) {
        LxpmPeer cm(peers_, "cm",
                    e2e::login(e2e::auth_reply(1, 4, 0, "", "[13,6,0,0]")) + ",{\"op\":\"expect_close\",\"timeout\":20}",
                    "127.0.0.7");
        std::vector<std::string> args = {"-h", cm.address(), "-u", "alice", "-p", "pw"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        e2e::Driver d;
        e2e::Result r = prog_.run(x_.display_name(), args);
        d.stop();
        EXPECT_EQ(r.status, 0) << row.name << r.err;
        EXPECT_EQ(d.seen(), row.seen) << row.name;
        EXPECT_EQ(cm.finish(), 1) << row.name << cm.error() << cm.log();
        EXPECT_TRUE(cm.lines("\"cat\": 24").empty()) << row.name << cm.log();
    }
}
