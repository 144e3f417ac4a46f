// The run's dispatch on the launch mode and the restart loop, under a private X server with
// openbox: the real connection manager and launcher against scripted simulated servers (the
// engine start recorded), the larger windows replaced through the GUI tables by scripted
// answers; the message boxes are the real ones, answered with xdotool.
#include "foundation/pwdcipher.h"
#include "harness/capture.h"
#include "harness/gui.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "session/config.h"
#include "harness/lxpmpeer.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/log.h"
#include "src/lxpmxclientprotocol.h"
#include "session/upcalls.h"
#include "session/program.h"
#include "session/utils.h"
#include "dialogs/gui.h"
#include "editors/helppages.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"
#include "utils/testhook.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace {

// What the windows that come later (main window, session lists, connection window, reconnect
// notice) were asked, and their scripted answers.
struct Script {
    // Return values for successive main windows, used from the front. Once the queue is empty
    // RunMain returns 0, so a row with {6} answers 6 to the first window and 0 to a later one.
    std::deque<int> mains;
    // Unlike mains, these are fixed answers that repeat for each call. As the rows below use them,
    // 0 goes on with the listed session, 3 is cancel, and 1 in the suspended list asks for a new
    // launch.
    int sharable = 0, suspended = 0;
    // A trace in call order. Each entry ends with a space, so one string comparison checks which
    // windows came, in which order, and that no further recorded one appeared.
    std::string calls;
    // What recordEngine was given. A null pointer is stored as the text "(null)", which keeps it
    // distinct from an empty string.
    struct EngineStart {
        std::string key, share;
    };
    std::vector<EngineStart> engines;
};
// Global because the GUI tables hold plain function pointers that carry no context of their own.
// SetUp replaces it before each test, and the longer tests do so again between runs.
Script script;

// Takes the front answer off the queue, or gives dflt and leaves the queue alone when it is empty.
int next(std::deque<int> &q, int dflt)
{
    if (q.empty())
        return dflt;
    int v = q.front();
    q.pop_front();
    return v;
}

int RunMain(TvmConnection *)
{
    script.calls += "main ";
    return next(script.mains, 0);
}
// The session is handed over even when the scripted answer is cancel. It is a heap copy because it
// leaves through an out parameter. With answer 0, "owner-host:3" must turn up in the join request
// as display 3 and host "owner-host".
int RunSharableSessionsDlg(GtkWidget *, char **session)
{
    script.calls += "sharable ";
    CONNmngrEnsureServerConnection();  // the list logs in to ask for the shared sessions
    *session = strdup("owner-host:3");
    return script.sharable;
}
// With answer 0 the run resumes "susp:4", which the cluster manager script expects as
// [0,4,"susp"]. With 1 it sends a second launch request instead, and with 3 it sends nothing more.
int RunSuspendedSessionsDlg(GtkWidget *, char **session, char **xd)
{
    script.calls += "suspended ";
    *session = strdup("susp:4");
    *xd = strdup("-;x;picked");
    return script.suspended;
}
// A null text is recorded as the monitor closing. It has to be tested first, since strstr and
// std::string both need a real string.
void StartupMonitor_add_string(const char *text)
{
    if (!text) {
        script.calls += "monitor closed ";
        return;
    }
    // Progress texts are dropped so that the trace holds outcomes and does not depend on how many
    // steps a connection reports. The words are matched anywhere in the text.
    if (strstr(text, "Connecting") || strstr(text, "Negotiating") || strstr(text, "Sending") || strstr(text, "Starting") ||
        strstr(text, "Preparing") || strstr(text, "Processing"))
        return;
    script.calls += "monitor(" + std::string(text) + ") ";
}
// Answers 1 to whatever certificate it is shown, so no certificate question interrupts a scripted
// run.
int acceptAnyCert(VxwCert *, const char *) { return 1; }
void SetStartupMonitor(GtkWidget *, int on) { script.calls += "monitor(" + std::string(on ? "on" : "off") + ") "; }
int RunActiveSessions(GtkWidget *, char **) { return 2; }
// Records the flag and returns 0, after which the run ends. That is why "conndlg(1) " is the last
// entry of the rows that fall back to this window.
int RunConnectionDlg(TvmConnection *, int flag)
{
    script.calls += "conndlg(" + std::to_string(flag) + ") ";
    return 0;
}
void warnPMLost(void) {}
void initialUpdate(void) {}
void noticeCreate(void) { script.calls += "notice "; }
// Counts the waiting steps of the reconnect notice. noticeClosed reports the window closed from
// the 41st yield on, which bounds a retry loop by steps and not by time.
int noticeYields;
// The user gives up after a while: a run that fails where it should not cannot loop for ever.
int noticeClosed(void) { return noticeYields > 40; }
void noticeYield(int) { noticeYields++; }
void noticeFinal(const char *text) { script.calls += "final(" + std::string(text) + ") "; }
void noticeWait(void) {}
void noticeDestroy(void) {}

// Stands where the engine would start. It notes the key and share, then frees the proxy
// connection, because no engine is there to take it over, and returns 1.
int recordEngine(LXPMConnection *proxy, const char *key, const char *share)
{
    script.engines.push_back({key ? key : "(null)", share ? share : "(null)"});
    LXPMFree(proxy);
    return 1;
}

int RunXdeskset(GtkWidget *, const char *, const char *, int, int, int) { return 0; }
int RunXrunspec(GtkWidget *, char **, int, int, int) { return 0; }
GtkWidget *openXdeskset(GtkWidget *, const char *, const char *, int, int, int) { return nullptr; }
GtkWidget *openXrunspec(GtkWidget *, char **, int, int, int) { return nullptr; }
GtkWidget *openShareList(GtkWidget *, char **, int, int) { return nullptr; }
GtkWidget *runDesksetManager(GtkWidget *, char **, int *, char **, int) { return NULL; }
GtkWidget *runRunspecManager(GtkWidget *, char **, int *, char **, int, int) { return NULL; }

// The entries are positional and must keep the order of the struct's fields. GuiMessageBox and
// ShowLastError are not replaced, which is what puts real boxes on the display for BoxAnswerer to
// find.
const SessionGuiProcs kGui = {GuiMessageBox,           ShowLastError,           StartupMonitor_add_string,
                              add_pixmap_directory,    RunMain,                 RunSharableSessionsDlg,
                              RunSuspendedSessionsDlg, acceptAnyCert,           SetStartupMonitor};
const SessionConnGuiProcs kConnGui = {RunAuthPromptDlg, RunActiveSessions, RunConnectionDlg, warnPMLost,
                                      initialUpdate,    noticeCreate,      noticeClosed,     noticeYield,
                                      noticeFinal,      noticeWait,        noticeDestroy};

// The field types, in order, that the simulated cluster manager expects in a login request. They
// are JSON text because the peers' scripts are JSON steps joined with commas.
const char *kAuthTypes = "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]";
const char *kLaunchTypes = "[\"byte\",\"byte\",\"string\",\"string\",\"string\",\"string\"]";

// The handshake and one login exchange. The reply body stays the same for each status, so a
// refusal such as 160 or 201 differs from a success, 1, in the status alone.
std::string loginSteps(int status = 1)
{
    return harness::step_handshake() + "," + harness::step_expect(17, 1, kAuthTypes) + "," +
           harness::step_reply(17, 1, status,
                               "[[\"version\",[13,9,0,0]],[\"byte\",4],[\"byte\",0],[\"string\",\"alice\"],"
                               "[\"string\",\"\"]]");
}

// The cluster manager's answer to a launch. The pm address tells the launcher where to connect
// next, and display becomes the end of the session name: 10 gives a session ending in ":10". The
// address is pasted into JSON unescaped, so it must hold no quotes.
std::string cmLaunchReply(int status, int display, const std::string &pm)
{
    return harness::step_reply(24, 1, status,
                               "[[\"byte\",0],[\"u16\"," + std::to_string(display) + "],[\"string\",\"" + pm +
                                   "\"],[\"userfile\",\"alice,p,desk.cfg,,\"],[\"string\",\"tok\"]]");
}

// Two lower-case digits per byte, high half first: "K1" becomes "4b31". The loop variable is
// unsigned because a negative char would index before the digit table.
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

// A proxy manager that launches a session on the given proxy with the key, and the proxy's
// front end that checks the key.
// The launch reply touches told (the session proxy's, when given) once sent.
std::string pmLaunchSteps(int proxyPort, const std::string &key, const std::string &told = "")
{
    // The reply names the proxy's port and the session key, so the proxy peer must already exist
    // and listen when these steps are built. The client then takes both to the proxy, whose steps
    // check the key.
    return harness::step_handshake() + "," +
           harness::step_expect(20, 5, "[\"byte\",\"userfile\",\"userfile\",\"string\",\"sockaddr\",\"version\"]") +
           "," +
           harness::tell(harness::step_reply(20, 5, 1,
                               "[[\"u16\",6010],[\"block\",\"TWEB\",[[\"ProxyNodeName\",\"pnode\"]]],[\"u16\"," +
                                   std::to_string(proxyPort) + "],[\"version\",[13,9,0,0]],[\"string\",\"" + key +
                                   "\"]]"),
                         told);
}
// The key arrives as raw bytes after the handshake, not as a typed message. For "K1" the step
// reads 2 bytes and compares them with "4b31".
std::string proxySteps(const std::string &key)
{
    return harness::step_handshake_plain(0) + ",{\"op\":\"read_preface\",\"length\":" + std::to_string(key.size()) +
           ",\"expect_hex\":\"" + hex(key) + "\"}";
}

// Answers every message box the run shows with Enter, noting "<stock>(<text>) " for each.
class BoxAnswerer {
public:
    // The thread starts inside the initialiser list. Members are built in declaration order and t_
    // is declared last, so the flag, the mutex and the strings exist before loop() touches them.
    explicit BoxAnswerer(const harness::GuiHook &hook) : hook_(hook), t_([this] { loop(); }) {}
    ~BoxAnswerer() { stop(); }
    // May be called twice: the tests call it before they compare, and the destructor calls it
    // again, when joinable() is false. After the join no further box can be added to the record.
    void stop()
    {
        done_ = true;
        if (t_.joinable())
            t_.join();
    }
    std::string seen()
    {
        std::lock_guard<std::mutex> l(m_);
        return seen_;
    }
    // The first button's label of each box seen.
    std::string buttons()
    {
        std::lock_guard<std::mutex> l(m_);
        return buttons_;
    }

private:
    // Runs on its own thread because a message box holds up the thread that called run() until it
    // is answered.
    void loop()
    {
        while (!done_) {
            harness::HookWidget w;
            // The wait is bounded so that done_ is looked at again when no box comes. A window
            // already answered is skipped, otherwise one box would be noted and given Return
            // twice.
            if (!hook_.wait_widget("lblMessage", &w, "", 200) || answered_.count(w.window))
                continue;
            answered_.insert(w.window);
            // The icon and first button are looked up by the window of the message found above, so
            // they belong to the same box. One that is not found is noted as "?".
            harness::HookSnapshot s = hook_.read();
            const harness::HookWidget *img = s.widget("imgType", w.window);
            const harness::HookWidget *first = s.widget("btnFirst", w.window);
            {
                // The box is recorded before the key is sent. Once Return closes it, run() may
                // finish at once and the test may read the record.
                std::lock_guard<std::mutex> l(m_);
                seen_ += (img ? img->stock : std::string("?")) + "(" + w.text + ") ";
                buttons_ += (first ? first->text : std::string("?")) + " ";
            }
            harness::key_in(w.window, "Return");
        }
    }
    // Held by reference, so the hook must outlive the answerer. The tests pass the fixture's
    // static one, which lives until the whole suite is torn down.
    const harness::GuiHook &hook_;
    // Set by the test's thread and read by the answering one, hence atomic.
    std::atomic<bool> done_{false};
    // Shared by all instances because each table row makes a new answerer while the hook and
    // display stay. It needs no lock as long as one answerer runs at a time, which joining in
    // stop() ensures.
    static std::set<unsigned long> answered_;  // the hook may still show a box already gone
    // Guards seen_ and buttons_, which the answering thread appends to and the test's thread
    // reads.
    std::mutex m_;
    std::string seen_, buttons_;
    // Must stay the last member; see the constructor.
    std::thread t_;
};
std::set<unsigned long> BoxAnswerer::answered_;
const SessionEditorProcs kEditors = {RunXdeskset,  RunXrunspec,       openXdeskset,     openXrunspec,
                                     openShareList, runDesksetManager, runRunspecManager};

}  // namespace

namespace {

// Gives each test a fresh HOME, temporary folder and script around the real connection manager and
// launcher. Those keep their state in the process, so SetUp resets them and TearDown puts back
// what later tests would otherwise inherit.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This keeps a pointer into tmp_'s own string, valid only while the fixture object lives.
        // TearDown therefore points it back at a literal.
        CONFIGtempRoot = tmp_.path().c_str();
        // The server is started once for the suite, where a failure is not asserted. Checking here
        // makes each test fail early instead of running without a display.
        ASSERT_TRUE(x_.running());
        script = Script();
        noticeYields = 0;
        // A simulated server may close its end while the client still writes. By default that
        // signal would end the whole test program; ignored, the write returns an error.
        signal(SIGPIPE, SIG_IGN);
        // The deployment's cipher keys (the installation here has no deployment file).
        ASSERT_EQ(PWD_SetKey(PWD_AES, "0123456789abcdefghijkl"), 1);
        ASSERT_EQ(PWD_SetKey(PWD_OLDSTYLE, "abcdefghijklmnopqrstuvwxyz01234567"), 1);
        sessionInstallGuiProcs(&kGui);
        sessionInstallConnGuiProcs(&kConnGui);
        sessionInstallEditorProcs(&kEditors);
        // Installed for each test and taken out in TearDown, so launches within a test end in
        // recordEngine.
        LAUNCHERsetEngineStart(recordEngine);
        CONNmngrResetForTest();
        LAUNCHERresetForTest();
        // Both the reconnect state and the attempted flag are cleared, since either could make an
        // ordinary run look like a reconnection attempt.
        CONNmngrAutoReconnectSetUNUSED();
        CONNmngrSetAutoReconnectAttempted(0);
    }
    void TearDown() override
    {
        LAUNCHERsetEngineStart(nullptr);
        CONNmngrAutoReconnectSetUNUSED();
        CONNmngrSetAutoReconnectAttempted(0);
        CONFIGtempRoot = "/tmp";
    }
    // One display for the program: the toolkit keeps its connection to it across runs.
    static void SetUpTestSuite()
    {
        hook_ = new harness::GuiHook();
        harness::XServerOptions opt;
        opt.width = 640;
        opt.height = 480;
        // The window manager needs the running server, and the hook starts only when both came up.
        if (x_.start(opt) && wm_.start(x_))
            GUItestHookStart();
    }
    static void TearDownTestSuite()
    {
        // The reverse of the start order: the window manager is a client of the server and goes
        // first.
        wm_.stop();
        x_.stop();
        delete hook_;
    }
    // Runs the program's entry in this process with a writable argument list. With once set it
    // makes a single pass through tvmxc_main; otherwise tvmxc_run can loop, as when a lost session
    // leads to a second pass.
    int run(std::vector<std::string> args, bool once = false)
    {
        args.insert(args.begin(), "/usr/bin/tvmxc");
        std::vector<std::vector<char>> store;
        // The extra byte copies the terminating zero. The words live in writable buffers and not
        // in the strings' const data because the run blanks the password word in place.
        for (const std::string &a : args)
            store.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
        std::vector<char *> argv;
        for (auto &w : store)
            argv.push_back(w.data());
        // argv ends with a null pointer as main's does, and the count passed on leaves it out.
        argv.push_back(nullptr);
        return once ? tvmxc_main((int)store.size(), argv.data()) : tvmxc_run((int)store.size(), argv.data());
    }
    harness::TempHome home_;
    harness::TempDir tmp_;
    // Static because the display serves the whole suite, while the two folders above are new for
    // each test.
    static harness::GuiHook *hook_;
    static harness::XServer x_;
    static harness::WindowManager wm_;
};
harness::GuiHook *Dispatch::hook_;
harness::XServer Dispatch::x_;
harness::WindowManager Dispatch::wm_;

}  // namespace

TEST_F(Dispatch, ReconnectionRunsUseTheRebuiltLine)
{
    using harness::LxpmPeer;
    // The first run launches; a lost session (the engine's verdict, set here) starts a second
    // run with the rebuilt line, which logs in again and asks to resume with the lost key.
    // Each peer's wait for the client counts from the step that names it (the first from the run).
    LxpmPeer proxy(tmp_, "proxy", proxySteps("PKEY1"), "127.0.0.1", 0, "conn-server", true);
    // The peers are made from the inside out: the proxy's port goes into this one's reply, and
    // this one's address into the cluster manager's.
    LxpmPeer pm(tmp_, "pm", pmLaunchSteps(proxy.port(), "PKEY1", proxy.told()), "127.0.0.1", 0, "conn-server", true);
    // Two connections in one script. The first logs in and launches display 10; after
    // next_connection the second logs in again, and its resume request is answered with 130, a
    // session that no longer exists.
    LxpmPeer cm(tmp_, "cm",
                loginSteps() + "," + harness::step_expect(24, 1, kLaunchTypes) + "," +
                    harness::tell(cmLaunchReply(1, 10, pm.address()), pm.told()) + ",{\"op\":\"next_connection\"}," +
                    loginSteps() + "," + harness::step_expect(24, 2, "[\"byte\",\"u16\",\"string\"]") + "," +
                    harness::step_reply(24, 2, 130, "[[\"byte\",0],[\"string\",\"\"],[\"string\",\"\"]]"),
                "127.0.0.1", 0, "conn-server", true);
    // Set ahead of the run because recordEngine never runs a session that could be lost. The state
    // is found after the first main window returns and sends the loop round again.
    CONNmngrAutoReconnectTakeVerdict(1);
    harness::write_file(cm.told(), "");
    EXPECT_EQ(run({"-h", cm.address(), "-u", "alice", "-p", "pw1", "-c", "alice;desk.cfg"}), 0);
    // One "main" for two passes: the second fails at the resume, so its outcome goes to the
    // reconnect notice and the monitor, with no connection window.
    EXPECT_EQ(script.calls,
              "main notice final(The session no longer exists. Failed to reconnect.) "
              "monitor(The session no longer exists.) ");
    // The second pass must not reach the engine, so the launch of the first pass stays the single
    // entry.
    ASSERT_EQ(script.engines.size(), 1u);
    EXPECT_EQ(script.engines[0].key, "(null)");
    char **w = tvmxc_rebuiltArgv();
    ASSERT_NE(w, nullptr);
    const std::string session = std::string(LAUNCHERgetLastSession());
    EXPECT_EQ(session.substr(session.size() - 3), ":10");
    // The rebuilt line puts the display and the lost session in front of the original words. The
    // word at index 10, after "-p", is empty here although the run was given a password.
    const std::string expect[13] = {"/usr/bin/tvmxc", "--display", x_.display_name(), "--reconnect", session,
                                    "-h", cm.address(), "-u", "alice", "-p", "", "-c", "alice;desk.cfg"};
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(std::string(w[i]), expect[i]) << i;  // the password word is blanked once read
    EXPECT_EQ(std::string(TVMCgetDisplay()), x_.display_name());
    EXPECT_EQ(cm.finish(), 1) << cm.error();
    // The resume carried the lost session's forwarding key and proxy host.
    EXPECT_NE(cm.log().find("/PKEY1/pnode\""), std::string::npos) << cm.log();
    EXPECT_EQ(CONNmngrAutoReconnectState(), AR_STOP);
}

TEST_F(Dispatch, LaunchResultsAndModes)
{
    using harness::LxpmPeer;
    // One launch and its expected outcome. Unnamed trailing fields take their defaults, so rows
    // without a loginStatus log in successfully.
    struct Row {
        const char *name;
        std::vector<std::string> args;  // "CM" is the cluster manager's address
        std::string cm;                 // steps after the login; "" no login expected
        int pmKind;                     // 0 none, 1 launch with a proxy, 2 the Xrunspec of a reused session
        std::deque<int> mains;
        int sharable, suspended;
        // Both are compared whole, so an unexpected window or box fails the row as much as a
        // missing one.
        std::string calls, boxes;
        // A value other than 1 makes the login itself fail. Such a row leaves cm empty, since no
        // request follows the refusal.
        int loginStatus = 1;
    } rows[] = {
        {"reused session", {"-h", "CM", "-u", "alice", "-p", "pw1"},
         harness::step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(10, 4, "PM"), 2, {}, 0, 0, "", ""},
        {"session, then the connection window", {"-h", "CM", "-u", "alice", "-p", "pw1", "-c", "desk.cfg"},
         harness::step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(1, 10, "PM"), 1, {6}, 0, 0,
         "main conndlg(1) ", ""},
        {"no such Xdeskset", {"-h", "CM", "-u", "alice", "-p", "pw1"},
         harness::step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(130, 0, ""), 0, {}, 0, 0, "conndlg(1) ",
         "gtk-dialog-error(The specified Xdeskset file does not exist on the server.) "},
        {"suspended sessions, cancelled", {"-h", "CM", "-u", "alice", "-p", "pw1"},
         harness::step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(162, 0, ""), 0, {}, 0, 3,
         "suspended conndlg(1) ", ""},
        // every refusal on the way back to the connection window shows its text
        {"suspended sessions, the resume refused", {"-h", "CM", "-u", "alice", "-p", "pw1"},
         harness::step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(162, 0, "") + "," +
             harness::step_expect(24, 2, "[\"byte\",\"u16\",\"string\"]", "[0,4,\"susp\"]") + "," +
             harness::step_reply(24, 2, 163, "[[\"byte\",0],[\"string\",\"\"],[\"string\",\"\"]]"),
         0, {}, 0, 0, "suspended conndlg(1) ",
         "gtk-dialog-warning(The session you are trying to resume is not suspended.) "},
        {"suspended sessions, the new launch refused", {"-h", "CM", "-u", "alice", "-p", "pw1"},
         harness::step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(162, 0, "") + "," +
             harness::step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(171, 0, ""),
         0, {}, 0, 1, "suspended conndlg(1) ",
         "gtk-dialog-warning(Specified Node is disabled.\nPlease contact your administrator.) "},
        {"no node available", {"-h", "CM", "-u", "alice", "-p", "pw1"},
         harness::step_expect(24, 1, kLaunchTypes) + "," + cmLaunchReply(167, 0, ""), 0, {}, 0, 0, "conndlg(1) ",
         "gtk-dialog-warning(No Node is available to run the session.\nPlease contact your administrator.) "},
        {"account disabled", {"-h", "CM", "-u", "alice", "-p", "pw1"}, "", 0, {}, 0, 0, "conndlg(1) ",
         "gtk-dialog-warning(The account you are attempting to use is currently disabled.) ", 201},
        {"wrong password", {"-h", "CM", "-u", "alice", "-p", "pw1"}, "", 0, {}, 0, 0, "conndlg(1) ",
         "gtk-dialog-error(The credentials that you have provided are incorrect.) ", 160},
        {"no server", {}, "", 0, {}, 0, 0, "conndlg(1) ", ""},
        {"join, list cancelled", {"-j", "-h", "CM", "-u", "alice"}, "", 0, {}, 3, 0, "sharable ", ""},
        {"join refused", {"-j", "-h", "CM", "-u", "alice", "-p", "pw1"},
         harness::step_expect(24, 3, "[\"byte\",\"u16\",\"string\"]", "[0,3,\"owner-host\"]") + "," +
             harness::step_reply(24, 3, 170, "[[\"byte\",0],[\"string\",\"\"],[\"string\",\"\"]]"),
         0, {}, 0, 0, "sharable ", "gtk-dialog-error(The session you are trying to join is no longer shared.) "},
        {"resume of a gone session", {"--resume", "far:5", "-h", "CM", "-u", "alice", "-p", "pw1"},
         harness::step_expect(24, 2, "[\"byte\",\"u16\",\"string\"]", "[0,5,\"far\"]") + "," +
             harness::step_reply(24, 2, 130, "[[\"byte\",0],[\"string\",\"\"],[\"string\",\"\"]]"),
         0, {}, 0, 0, "conndlg(1) ", "gtk-dialog-warning(The session you are trying to resume no longer exists.) "},
        {"edit the document", {"-e", "-h", "CM"}, "", 0, {}, 0, 0, "conndlg(1) ", ""},
    };
    for (Row &r : rows) {
        // SetUp runs once for the whole table, so the script, launcher and reconnect state are
        // renewed here for each row.
        script = Script();
        LAUNCHERresetForTest();
        CONNmngrAutoReconnectSetUNUSED();
        script.mains = r.mains;
        script.sharable = r.sharable;
        script.suspended = r.suspended;
        std::unique_ptr<LxpmPeer> proxy, pm;
        std::string pmSteps;
        // A full launch needs both peers, and the proxy comes first because its port is part of
        // the proxy manager's reply.
        if (r.pmKind == 1) {
            proxy.reset(new LxpmPeer(tmp_, "proxy", proxySteps("K1")));
            pmSteps = pmLaunchSteps(proxy->port(), "K1");
        } else if (r.pmKind == 2) {
            // A reused session gets one request and a plain acknowledgement from the proxy
            // manager. No proxy is contacted and no engine starts.
            pmSteps = harness::step_handshake() + "," +
                      harness::step_expect(20, 65, "[\"u16\",\"string\",\"userfile\",\"sockaddr\"]") + "," +
                      harness::step_reply(20, 65, 1);
        }
        if (!pmSteps.empty())
            pm.reset(new LxpmPeer(tmp_, "pm", pmSteps));
        std::string cmSteps;
        // A login is scripted when steps follow it or when it is to be refused. "account disabled"
        // has empty steps but status 201, so it counts; "no server" has neither.
        bool login = !r.cm.empty() || r.loginStatus != 1;
        if (login)
            cmSteps = loginSteps(r.loginStatus) + (r.cm.empty() ? "" : "," + r.cm);
        // The table is written before the peers have addresses. The four characters "PM", quotes
        // included, are replaced by the quoted address; rows without a proxy manager carry an
        // empty string there and find no match.
        size_t at = cmSteps.find("\"PM\"");
        if (at != std::string::npos && pm)
            cmSteps.replace(at, 4, "\"" + pm->address() + "\"");
        // Rows that expect no login still get a peer, because their arguments may name its
        // address. Its result is not checked below.
        LxpmPeer cm(tmp_, "cm", login ? cmSteps : "{\"op\":\"stall\",\"seconds\":0}");
        std::vector<std::string> args = r.args;
        for (std::string &a : args)
            if (a == "CM")
                a = cm.address();
        // Must be watching before the run starts, as a box inside run() would otherwise wait for
        // an answer for ever.
        BoxAnswerer boxes(*hook_);
        EXPECT_EQ(run(args), 0) << r.name;
        boxes.stop();
        EXPECT_EQ(script.calls, r.calls) << r.name;
        EXPECT_EQ(boxes.seen(), r.boxes) << r.name;
        if (login) {
            EXPECT_EQ(cm.finish(), 1) << r.name << ": " << cm.error();
        }
        if (pm) {
            EXPECT_EQ(pm->finish(), 1) << r.name << ": " << pm->error();
        }
        if (proxy) {
            EXPECT_EQ(proxy->finish(), 1) << r.name << ": " << proxy->error();
        }
        // Only the rows with a proxy get as far as the engine, and they do so once.
        EXPECT_EQ(script.engines.size(), r.pmKind == 1 ? 1u : 0u) << r.name;
    }
}

// An attempt's failure goes to the event log and, with the client setting on, to the startup
// monitor that the attempt turns on.
TEST_F(Dispatch, FailedResumeDuringReconnectionGoesToTheMonitor)
{
    // A local port with nobody listening, so the connection fails without any simulated server.
    int closed = harness::closed_port();
    std::string server = "127.0.0.1:" + std::to_string(closed);
    std::string verDir = home_.path() + "/Tolvar_Vimora_Client/13.80";
    ASSERT_EQ(harness::run_command({"mkdir", "-p", verDir}), 0);
    // Written before the run because the monitor depends on this client setting, which is read
    // from the HOME made for this test.
    ASSERT_TRUE(harness::write_file(verDir + "/.settings", "[CONNECTIONDLG]\nStartupMonitor=1\n"));
    LOGendLog();  // the run starts the log of this HOME
    CONNmngrAutoReconnectTakeVerdict(1);  // a reconnection attempt is under way
    // A single pass keeps the loop from trying again, so the state this one attempt leaves can be
    // checked below.
    EXPECT_EQ(run({"--reconnect", "n:1", "-h", server, "-u", "alice", "-p", "pw"}, true), 0);
    // The monitor is turned on before the failure is reported to it. There is no "conndlg" entry:
    // a failed attempt during a reconnection does not open the connection window.
    EXPECT_EQ(script.calls, "monitor(on) monitor(Failed to connect to host " + server + ".) ");
    ASSERT_NE(LOGgetLogFile(), nullptr);
    EXPECT_NE(harness::read_file(LOGgetLogFile()).find("Failed to connect to host " + server + "."), std::string::npos);
    EXPECT_EQ(CONNmngrAutoReconnectState(), AR_NEXT);  // a failed login moves LOST on
    // The same words again, now with no reconnection under way: the failure must come as a message
    // box, followed by the connection window.
    CONNmngrAutoReconnectSetUNUSED();
    script = Script();
    BoxAnswerer boxes(*hook_);
    EXPECT_EQ(run({"--reconnect", "n:1", "-h", server, "-u", "alice", "-p", "pw"}), 0);
    boxes.stop();
    EXPECT_EQ(script.calls, "conndlg(1) ");
    EXPECT_EQ(boxes.seen(), "gtk-dialog-warning(Failed to connect to host " + server + ".) ");
}

TEST(ToolMode, TimeArgument)
{
    // Minutes out of range, 721 and above or negative, give an empty string. It is still an
    // allocated one that the caller frees.
    for (int minutes : {721, -1, 100000}) {
        char *none = timearg(minutes);
        EXPECT_STREQ(none, "") << minutes;
        free(none);
    }
    char *t = timearg(0);
    time_t now = time(nullptr);
    struct tm g;
    // The stamp is in UTC, as month, day, hour and minute with two digits each. tm_mon counts from
    // 0, so 5 March 14:07 gives "-timeout:0 03051407".
    gmtime_r(&now, &g);
    char expect[64];
    snprintf(expect, sizeof expect, "-timeout:0 %.2d%.2d%.2d%.2d", g.tm_mon + 1, g.tm_mday, g.tm_hour, g.tm_min);
    EXPECT_STREQ(t, expect);
    free(t);
    char w0[] = "tvmxc", w1[] = "-encrypt:900", w2[] = "a", w3[] = "b c";
    char *argv[] = {w0, w1, w2, w3, nullptr};
    // The program name and the option word are left out. The rest is joined with a space after
    // each word, the last included, and "b c" gets no quotes.
    char *s = args2str(4, argv);
    EXPECT_STREQ(s, "a b c ");
    free(s);
}

namespace {

// A catalogue of the "tvmxc" domain for "de" under dir/locale, built with msgfmt.
void writeCatalogue(const std::string &dir, const std::vector<std::pair<std::string, std::string>> &texts)
{
    // The entry with the empty msgid is the catalogue's header; its charset tells gettext how the
    // translations are encoded. The texts below are pasted in as they are, so they must already be
    // valid inside PO quotes.
    std::string po = "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n";
    for (const auto &t : texts)
        po += "\nmsgid \"" + t.first + "\"\nmsgstr \"" + t.second + "\"\n";
    // Also creates dir itself, which the caller relies on for its work folder. A failed ASSERT in
    // this helper returns from the helper alone; the calling test goes on.
    ASSERT_EQ(harness::run_command({"mkdir", "-p", dir + "/locale/de/LC_MESSAGES"}), 0);
    ASSERT_TRUE(harness::write_file(dir + "/de.po", po));
    ASSERT_EQ(harness::run_command({"msgfmt", "-o", dir + "/locale/de/LC_MESSAGES/tvmxc.mo", dir + "/de.po"}), 0);
}

// German messages for the scope, the other categories left to the test's locale.
class GermanMessages {
public:
    GermanMessages()
    {
        // Saved before anything is changed. A null pointer marks a variable that was not set,
        // which differs from one set to an empty string.
        for (const char *v : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
            const char *old = getenv(v);
            saved_.push_back({v, old ? std::make_unique<std::string>(old) : nullptr});
        }
        // LC_ALL overrides the single categories, so it has to go before LC_MESSAGES can count.
        // Its value moves to LANG, the fallback for the others: LC_ALL=C.UTF-8 becomes
        // LANG=C.UTF-8 with German messages.
        if (const char *all = getenv("LC_ALL")) {
            setenv("LANG", all, 1);
            unsetenv("LC_ALL");
        }
        setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
        // gettext looks at LANGUAGE before the locale's own name, so the "de" folder is searched
        // whatever list was set before.
        setenv("LANGUAGE", "de", 1);
    }
    ~GermanMessages()
    {
        for (auto &v : saved_) {
            if (v.second)
                setenv(v.first, v.second->c_str(), 1);
            else
                unsetenv(v.first);
        }
        // Reads the environment, so it must follow the loop that restores it.
        setlocale(LC_ALL, "");
    }

private:
    std::vector<std::pair<const char *, std::unique_ptr<std::string>>> saved_;
};

}  // namespace

// The start-up boxes come from the installation's catalogue, with the texts filled from the
// translated format and the button translated; a catalogue in the folder the user starts from is
// never read, and a translation with other conversions than its English format is not taken. The
// installation is the folder of the running program: the body runs in a copy of this program.
TEST_F(Dispatch, StartupBoxesComeFromTheInstallationsCatalogue)
{
    if (!editortest::ownInstallation())
        return;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink does not terminate its result; the size passed above leaves room for this byte.
    self[n] = 0;
    // The folder of the running program is where the genuine catalogue goes; the work folder plays
    // the place the user starts from.
    std::string inst = std::string(self).substr(0, std::string(self).rfind('/')), work = tmp_.path() + "/work";
    writeCatalogue(inst, {{"Failed to connect to host %s:%d.", "Keine Verbindung zu %s:%d."},
                          {"_OK", "_Gut"},
                          {"Connecting to Cluster Manager at %s:%d...", "Verbinde mit %s:%d %s %s..."}});
    // The same messages with a marker text. If the current folder were searched, "PLANTED" would
    // show in the box checked below.
    writeCatalogue(work, {{"Failed to connect to host %s:%d.", "PLANTED %s:%d"},
                          {"Connecting to Cluster Manager at %s:%d...", "PLANTED %d %s %s %s %s %s"}});
    // With a null buffer getcwd allocates the result, freed at the end. The old folder is kept
    // because the working directory belongs to the whole process.
    char *oldCwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(work.c_str()), 0);
    int closed = harness::closed_port();
    std::string server = "127.0.0.1:" + std::to_string(closed);
    {
        // Declared before the answerer, so it is destroyed after it and the environment is
        // restored with no answering thread left.
        GermanMessages de;
        BoxAnswerer boxes(*hook_);
        EXPECT_EQ(run({"--reconnect", "n:1", "-h", server, "-u", "alice", "-p", "pw"}, true), 0);
        boxes.stop();
        EXPECT_EQ(boxes.seen(), "gtk-dialog-warning(Keine Verbindung zu " + server + ".) ");
        // The label keeps its underscore, which marks the mnemonic letter, so the translation is
        // compared as the catalogue has it.
        EXPECT_EQ(boxes.buttons(), "_Gut ");
    }
    EXPECT_EQ(chdir(oldCwd), 0);
    free(oldCwd);
}
