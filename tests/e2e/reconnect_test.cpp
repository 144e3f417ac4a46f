// The automatic reconnection of the real tvmxc binary after the session proxy cut its link:
// the attempts' pacing and each way the sequence ends (the time limit, a session gone, the
// notice closed during the first wait), timed from the simulated servers' logs; a joined
// session is never reconnected.
#include "e2e/wholeprogram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using harness::LxpmPeer;
using harness::step_expect;
using harness::step_reply;

namespace {

const char *kHosts = "127.0.0.4,127.0.0.5";
const std::string kPairs =
    "[\"SessionKey\",\"SK\"],[\"ProxyNodeName\",\"pnode\"],[\"AutoReconnect\",\"1\"],[\"CrashRecovery\",\"1\"]";

// One attempt as the cluster manager sees it: a new connection, the login, the resume answered
// with the status.
std::string attempt(int status, int timeout = 10)
{
    return "{\"op\":\"next_connection\",\"timeout\":" + std::to_string(timeout) + "}," + e2e::login() + "," +
           step_expect(24, 2, "[\"byte\",\"u16\",\"string\"]") + "," +
           step_reply(24, 2, status, "[[\"byte\",0],[\"string\",\"\"],[\"string\",\"\"]]");
}

class WholeProgramReconnect : public e2e::DisplaySuite<800, 600> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x_.running());
        ASSERT_TRUE(prog_.install(kHosts));
    }
    // A launched session whose link is cut; then the cluster manager's further steps, the first
    // of them counted from the cut.
    struct Session {
        LxpmPeer proxy, pm, cm;
        Session(const harness::TempDir &dir, const std::string &pairs, const std::string &then)
            : proxy(dir, "proxy", e2e::proxy_then_cut("PK", dir.file("proxy.cut")), "127.0.0.5", 0, "session-proxy",
                    true),
              pm(dir, "pm", e2e::pm_launch(proxy.port(), "PK", pairs, proxy.told()), "127.0.0.5", 0, "conn-server",
                 true),
              cm(dir, "cm", e2e::cm_launch(pm.address(), e2e::login(), pm.told()) + ",{\"op\":\"close\"}" +
                                    harness::after(then, dir.file("proxy.cut")),
                 "127.0.0.4", 0, "conn-server", true)
        {
        }
        double lost() const
        {
            std::vector<std::string> l = proxy.lines("\"event\": \"closed_by_peer\"");
            return l.empty() ? -1 : LxpmPeer::time_of(l[0]);
        }
    };
    e2e::Result run(e2e::Driver &d, const Session &s, int timeout = 90)
    {
        harness::write_file(s.cm.told(), "");  // the cluster manager's wait counts from the start
        e2e::Result r = prog_.run(x_.display_name(), {"-h", s.cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"},
                                  timeout);
        d.stop();
        return r;
    }
    harness::TempDir peers_;
    e2e::Program prog_;
};

}  // namespace

// ReconnectMaxTimeout 30 with every resume refused: the attempts follow each other about 1 s
// after the previous one failed, none starts once the limit has passed, and the final notice
// names the limit.
TEST_F(WholeProgramReconnect, TimeLimitEndsTheAttempts)
{
    std::string then;
    for (int i = 0; i < 45; i++)
        then += "," + attempt(163, i ? 15 : 30);
    Session s(peers_, kPairs + ",[\"ReconnectMaxTimeout\",\"30\"]", then);
    e2e::Driver d;
    e2e::Result r = run(d, s, 120);
    EXPECT_EQ(r.status, 0) << r.err;
    s.proxy.finish();
    s.pm.finish();
    s.cm.finish();  // ends waiting for the attempt that no longer comes
    EXPECT_NE(d.seen().find("|Failed to reconnect after trying for 30 seconds.|"), std::string::npos) << d.seen();
    std::vector<std::string> conns = s.cm.lines("\"event\": \"connected\""),
                             resumes = s.cm.lines("\"cat\": 24, \"code\": 2");
    ASSERT_GE(resumes.size(), 8u) << s.cm.error() << s.cm.log();
    ASSERT_EQ(conns.size(), resumes.size() + 1) << s.cm.log();
    // Every attempt resumes the lost session: its forwarding key and proxy host, not a failed
    // attempt's.
    for (const std::string &l : resumes)
        EXPECT_NE(l.find("\"127.0.0.5/PK/pnode\""), std::string::npos) << l;
    double lost = s.lost();
    ASSERT_GT(lost, 0) << s.proxy.log();
    // The waits and the limit count from when the program took up the loss, once its run had
    // ended (the notice shows then; a loaded machine takes seconds to end a run): the earliest
    // times from the cut, which comes before, the latest from the notice, which comes after.
    double takenUp = d.noticeShown();
    ASSERT_GT(takenUp, lost) << d.seen();
    // The first attempt about 5 s after the loss; each further one about 1 s after the
    // previous one was refused (a loaded machine stretches a pause, never shortens it).
    EXPECT_GT(LxpmPeer::time_of(conns[1]) - lost, 4.9);
    EXPECT_LT(LxpmPeer::time_of(conns[1]) - takenUp, 9.0);
    for (size_t a = 2; a < conns.size(); a++) {
        double gap = LxpmPeer::time_of(conns[a]) - LxpmPeer::time_of(resumes[a - 2]);
        EXPECT_GT(gap, 0.95) << "attempt " << a;
        EXPECT_LT(gap, 3.5) << "attempt " << a;
    }
    // None starts after the limit; the process ends once the final notice is closed (its
    // exit counted to where it began: the sanitizer's leak scan after it takes seconds).
    double last = LxpmPeer::time_of(conns.back());
    EXPECT_LT(last - takenUp, 33.0);
    EXPECT_GT(last - lost, 25.0);
    EXPECT_GT(r.exiting - lost, 30.0);
    EXPECT_LT(r.exiting - takenUp, 45.0);
}

// A resume answered 130 stops the reconnection with the session's text; no further attempt.
TEST_F(WholeProgramReconnect, SessionGoneStops)
{
    Session s(peers_, kPairs, "," + attempt(130) + ",{\"op\":\"next_connection\",\"timeout\":4}");
    e2e::Driver d;
    e2e::Result r = run(d, s, 40);
    EXPECT_EQ(r.status, 0) << r.err;
    s.proxy.finish();
    s.pm.finish();
    EXPECT_EQ(s.cm.finish(), 0) << "no second attempt";
    EXPECT_NE(d.seen().find("|The session no longer exists. Failed to reconnect.|"), std::string::npos) << d.seen();
    EXPECT_EQ(s.cm.lines("\"cat\": 24, \"code\": 2").size(), 1u) << s.cm.log();
    EXPECT_EQ(s.cm.lines("\"event\": \"connected\"").size(), 2u) << s.cm.log();
}

// Closing the notice during the first 5-s wait ends the process without an attempt.
TEST_F(WholeProgramReconnect, NoticeClosedDuringTheWait)
{
    Session s(peers_, kPairs, ",{\"op\":\"next_connection\",\"timeout\":12}");
    e2e::Driver d({}, true);
    e2e::Result r = run(d, s);
    EXPECT_EQ(r.status, 0) << r.err;
    s.proxy.finish();
    s.pm.finish();
    EXPECT_EQ(s.cm.finish(), 0) << "no attempt: " << s.cm.log();
    EXPECT_EQ(s.cm.lines("\"event\": \"connected\"").size(), 1u) << s.cm.log();
    double lost = s.lost();
    ASSERT_GT(lost, 0) << s.proxy.log();
    ASSERT_GT(d.noticeCancelled(), 0) << d.seen();
    // The wait counts from when the program took up the loss, once its run had ended (the
    // notice shows then; a loaded machine takes seconds to end a run).
    ASSERT_GT(d.noticeShown(), lost) << d.seen();
    // counted from the click itself: the activation and pointer moves before it take long under load
    ASSERT_GT(d.noticeClicked(), 0) << d.seen();
    EXPECT_LT(d.noticeClicked() - d.noticeShown(), 5.0) << "cancelled within the wait";
    // to where its exit began: the sanitizer's leak scan after it takes seconds under load
    EXPECT_LT(r.exiting - d.noticeClicked(), 3.0) << "the process ends at once";
}

// A joined session whose link is cut is not reconnected: the run ends as usual, with no notice
// and no further login.
TEST_F(WholeProgramReconnect, JoinedSessionIsNotReconnected)
{
    const std::string cut = peers_.file("proxy.cut");
    LxpmPeer proxy(peers_, "proxy", e2e::proxy_then_cut("JK", cut), "127.0.0.5", 0, "session-proxy", true);
    LxpmPeer pm(peers_, "pm",
                harness::step_handshake() + "," +
                    step_expect(20, 38, "[\"byte\",\"u16\",\"string\",\"sockaddr\",\"version\"]",
                                "[2,3,\"jtok\",null,null]") +
                    "," +
                    harness::tell(step_reply(20, 38, 1,
                                             "[[\"byte\",1],[\"string\",\"SHARE1\"],[\"block\",\"TWEB\",[" + kPairs +
                                                 "]],[\"u16\"," + std::to_string(proxy.port()) +
                                                 "],[\"string\",\"JK\"],[\"version\",[13,9,0,0]]]"),
                                  proxy.told()),
                "127.0.0.5", 0, "conn-server", true);
    LxpmPeer cm(peers_, "cm",
                e2e::login() + "," + step_expect(20, 32, "[\"string\",\"byte\"]") + "," +
                    step_reply(20, 32, 1,
                               "[[\"generic_list\",[[1,3,\"owner-host,bob,p,00000000000000000000FFFF7F000001,0\"]]]]") +
                    "," + step_expect(24, 3, "[\"byte\",\"u16\",\"string\"]", "[0,3,\"owner-host\"]") + "," +
                    harness::tell(step_reply(24, 3, 1,
                                             "[[\"byte\",0],[\"string\",\"" + pm.address() + "\"],[\"string\",\"jtok\"]]"),
                                  pm.told()) +
                    ",{\"op\":\"close\"}," + harness::after("{\"op\":\"next_connection\",\"timeout\":10}", cut),
                "127.0.0.4");
    e2e::Driver d({}, false, {"btnJoin"});
    e2e::Result r = prog_.run(x_.display_name(), {"-j", "-h", cm.address(), "-u", "alice", "-p", "pw"}, 60);
    d.stop();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(proxy.finish(), 1) << proxy.error() << proxy.log();
    EXPECT_EQ(pm.finish(), 1) << pm.error() << pm.log();
    EXPECT_EQ(cm.finish(), 0) << "no second login: " << cm.log();
    EXPECT_EQ(cm.lines("\"event\": \"connected\"").size(), 1u) << cm.log();
    EXPECT_EQ(proxy.lines("\"event\": \"closed_by_peer\"").size(), 1u) << proxy.log();
    EXPECT_EQ(d.seen().find("attempting to recover"), std::string::npos) << d.seen();
    EXPECT_NE(d.seen().find("pressed btnJoin"), std::string::npos) << d.seen();
}
