// The real tvmxc started without arguments in a fresh HOME, tried as a new user would: the
// connection window typed into with xdotool against the simulated connection server, proxy
// manager and session proxy (real TLS), the file menus filled from the server, Run and the
// session under its main window, the certificate question and the challenge prompt, the
// server's results, Resume and Join, names from the server that look like markup, refused
// host texts, an empty user ID with a ticket from a real KDC, the cache menus and a damaged
// ".recentConnections".
#include "e2e/wholeprogram.h"
#include "foundation/pwdcipher.h"
#include "harness/gui.h"
#include "harness/lxpmpeer.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using e2e::hex;
using e2e::readTree;
using e2e::upper;
using harness::HookSnapshot;
using harness::HookWidget;
using harness::LxpmPeer;
using harness::step_expect;
using harness::step_handshake;
using harness::step_reply;

namespace {

const char kAesKey[] = "0123456789abcdefghijkl";
const char *kAuthTypes = "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]";
const char *kLaunchTypes = "[\"byte\",\"byte\",\"string\",\"string\",\"string\",\"string\"]";

// The JSON string value that follows "key": in a log line ("" when absent).
std::string jsonField(const std::string &line, const std::string &key, size_t from = 0)
{
    size_t p = line.find("\"" + key + "\": \"", from);
    if (p == std::string::npos)
        return "";
    p += key.size() + 5;
    std::string out;
    while (p < line.size() && line[p] != '"') {
        if (line[p] == '\\' && p + 1 < line.size())
            p++;
        out += line[p++];
    }
    return out;
}

// The decoded elements of a request line: the part of the line from "elements".
std::string elements(const std::string &line)
{
    size_t p = line.find("\"elements\": ");
    return p == std::string::npos ? "" : line.substr(p + 12);
}

class NewUser : public e2e::DisplaySuite<1280, 1024> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x_.running());
        // An installation of its own: the binary with the deployment file of the cipher keys.
        binary_ = e2e::installBinary(inst_, std::string("[PasswordCipher]\nAESPassPhrase=") + kAesKey +
                                                "\nOldStyleKey=abcdefghijklmnopqrstuvwxyz01234567\n");
        ASSERT_FALSE(binary_.empty());
        ASSERT_TRUE(PWD_SetKey(PWD_AES, kAesKey));
        ASSERT_TRUE(PWD_SetKey(PWD_OLDSTYLE, "abcdefghijklmnopqrstuvwxyz01234567"));
        unlink(hook_.path().c_str());
    }
    void TearDown() override { stop(); }
    std::string verDir() const { return e2e::versionDir(home_.path()); }
    // The store's name of the simulated servers' certificate: its SHA-256 digest in upper case.
    static std::string certName() { return e2e::testCertName(); }
    // The simulated servers' certificate, trusted through the store of the temporary HOME.
    void pinCertificate()
    {
        ASSERT_EQ(certName().size(), 64u);
        ASSERT_TRUE(e2e::pinTestCertificate(home_.path(), "127.0.0.4,127.0.0.5,127.0.0.6"));
    }
    // Starts tvmxc with HOME, TMPDIR and the display given, and no other argument; after the
    // prefix's words when one is given.
    void start(const std::vector<std::string> &args = {}, const std::vector<std::string> &prefix = {})
    {
        e2e::Launch l{prefix, home_.path(), tmp_.path(), io_.file("out"), io_.file("err"),
                      {"DISPLAY=" + x_.display_name(), "XAUTHORITY=" + x_.xauthority()}};
        l.argv.push_back(binary_);
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        pid_ = e2e::spawn(l);
    }
    // The exit status once the program ends (-1: killed after timeout seconds).
    int wait(int timeout = 60)
    {
        if (pid_ <= 0)
            return status_;
        int st = 0;
        bool ended = e2e::reapWithin(pid_, timeout, &st);
        pid_ = -1;
        status_ = ended ? e2e::exitStatus(st) : -1;
        return status_;
    }
    // True once the program has ended (its status kept for wait).
    bool ended()
    {
        int st = 0;
        if (pid_ <= 0)
            return true;
        if (waitpid(pid_, &st, WNOHANG) != pid_)
            return false;
        pid_ = -1;
        status_ = e2e::exitStatus(st);
        return true;
    }
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::string err() const { return harness::read_file(io_.file("err")); }
    // The connection window's X id once it shows (0 when it does not).
    unsigned long window(int timeout_ms = 30000)
    {
        HookWidget w;
        return hook_.wait_widget("edtHost", &w, "", timeout_ms) ? w.window : 0;
    }
    // The shown windows other than the connection window (pop-ups, dialogs).
    int others(unsigned long dlg)
    {
        HookSnapshot s = hook_.read();
        int n = 0;
        for (const auto &w : s.windows)
            n += w.id != dlg;
        return n;
    }
    // A pop-up menu shown beside the window, with depth menus shown in all (a submenu is the
    // second): its X id.
    unsigned long popup(unsigned long dlg, int timeout_ms = 15000, int depth = 1)
    {
        HookSnapshot s;
        unsigned long id = 0;
        hook_.wait_for(
            [&](const HookSnapshot &snap) {
                int n = 0;
                for (const auto &w : snap.windows)
                    if (w.id != dlg && w.title.empty() && !snap.widget("lblMessage", w.id)) {
                        id = w.id;
                        n++;
                    }
                return n >= depth;
            },
            &s, timeout_ms);
        return id;
    }
    // Only the connection window shows (the menus and boxes are closed): the next key goes to it.
    // Generous: a window widened by a long name is laid out slowly under the sanitizers.
    bool alone(int timeout_ms = 60000)
    {
        return hook_.wait_for([&](const HookSnapshot &s) { return s.windows.size() == 1; }, nullptr, timeout_ms);
    }
    // Waits for a message box; its text, answered with the key.
    std::string answerBox(const std::string &key = "Return", int timeout_ms = 20000)
    {
        HookWidget w;
        if (!hook_.wait_widget("lblMessage", &w, "", timeout_ms))
            return "(no box)";
        harness::key_in(w.window, key);
        bool closed = hook_.wait_for(
            [&](const HookSnapshot &s) {
                for (const auto &x : s.windows)
                    if (x.id == w.window)
                        return false;
                return true;
            },
            nullptr, 20000);
        return closed ? w.text : w.text + " (the box stayed)";
    }
    // Types the login to the cluster manager; its wait for the client counts from here on.
    void typeLogin(unsigned long w, const LxpmPeer &cm, const std::string &user, const std::string &password)
    {
        harness::key_in(w, "alt+h");
        harness::type_in(w, cm.address());
        harness::key_in(w, "alt+u");
        harness::type_in(w, user);
        harness::key_in(w, "alt+p");
        harness::type_in(w, password);
        harness::write_file(cm.told(), "");
    }
    // The login's deciphered password as the server received it (the string after the user).
    static std::string loginPassword(const LxpmPeer &cm, const std::string &user, int nth = 0)
    {
        std::vector<std::string> l = cm.lines("\"cat\": 17, \"code\": 1,");
        if ((int)l.size() <= nth)
            return "(no login)";
        std::string e = elements(l[nth]), after = "\"" + user + "\", \"";
        size_t p = e.find(after);
        if (p == std::string::npos)
            return "(no user in " + e + ")";
        std::string wire = e.substr(p + after.size());
        return decipher(wire.substr(0, wire.find('"')));
    }
    // A secret as the client enciphers it for the server, in clear.
    static std::string decipher(const std::string &wire)
    {
        std::string plain = harness::decipher_login_password(wire);
        return plain.empty() ? "(undecipherable " + wire + ")" : plain;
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
    // The PM's answer to a resume (19) or join (38): the session key, the configuration, the
    // session proxy's port and key.
    std::string pmResumeOrJoin(int code, int proxyPort, const std::string &key, const std::string &pairs,
                               const std::string &told)
    {
        return step_handshake() + "," + step_expect(20, code, "[\"byte\",\"u16\",\"string\",\"sockaddr\",\"version\"]") +
               "," +
               harness::tell(step_reply(20, code, 1,
                                        "[[\"byte\",0],[\"string\",\"SK2\"],[\"block\",\"TWEB\",[" + pairs +
                                            "]],[\"u16\"," + std::to_string(proxyPort) + "],[\"string\",\"" + key +
                                            "\"],[\"version\",[13,9,0,0]]]"),
                             told);
    }
    // A session proxy that shows the session until the test writes the file, then quits.
    std::string proxySteps(const std::string &key, const std::string &go)
    {
        return "{\"op\":\"front_end\",\"key\":\"" + key + "\"},{\"op\":\"setup\",\"key\":\"SK2\"},"
               "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"},"
               "{\"op\":\"pause\",\"mark\":\"up\",\"file\":\"" + go + "\",\"timeout\":60},"
               "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":20}";
    }
    static void clickAt(int x, int y)
    {
        harness::xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
        usleep(100 * 1000);
        harness::xdo({"click", "1"});
    }
    // Selects the first row of a session list, then presses its button (the connection
    // window has a "btnNew" of its own) until the list is gone.
    bool pickFirstRow(const std::string &button)
    {
        HookWidget view;
        if (!hook_.wait_widget("ses_listview", &view, "", 20000))
            return false;
        // (no activation: the window manager may still name a box just gone as the active window)
        clickAt(view.x + view.w / 2, view.y + 36);
        HookSnapshot snap;
        if (!hook_.wait_for(
                [&](const HookSnapshot &sn) {
                    const HookWidget *b = sn.widget(button, view.window);
                    return b && b->sensitive;
                },
                &snap, 10000))
            return false;
        const HookWidget *b = snap.widget(button, view.window);
        for (int i = 0; i < 3; i++) {
            clickAt(b->x + b->w / 2, b->y + b->h / 2);
            // (a program that ended leaves its last report behind)
            if (hook_.wait_for([&](const HookSnapshot &sn) { return !sn.widget("ses_listview") || ended(); }, nullptr,
                               3000))
                return true;
        }
        return false;
    }
    static std::string loginOk(const std::string &user, int perms = 4)
    {
        return step_expect(17, 1, kAuthTypes) + "," +
               step_reply(17, 1, 1,
                          "[[\"version\",[13,9,0,0]],[\"byte\"," + std::to_string(perms) + "],[\"byte\",0],[\"string\",\"" +
                              user + "\"],[\"string\",\"\"]]");
    }
    static std::string cmLaunchReply(int status, const std::string &pm, const std::string &token)
    {
        return step_reply(24, 1, status,
                          "[[\"byte\",0],[\"u16\",10],[\"string\",\"" + pm +
                              "\"],[\"userfile\",\",p,grp.cfg,,\"],[\"string\",\"" + token + "\"]]");
    }
    // The user-file state of the new user: own, shared and a group's files of both kinds.
    static std::string files()
    {
        return "\"groups\":[\"team\"],\"files\":{\",p,mine.cfg\":\"[Screen]\\n\",\"-,p,site.cfg\":\"\","
               "\"team,e,grp.cfg\":\"\",\"other,e,no.cfg\":\"\",\",s,one.xr\":\"\",\"team,f,tools.xr\":\"\"}";
    }
    harness::TempDir home_, tmp_, io_, peers_, inst_;
    harness::GuiHook hook_;
    std::string binary_;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace

// Host, user and password typed; the Xdeskset menu opened with Space (the login and the
// list go out, the fresh list shows) and chosen with the keys; the Xrunspec menu opened with
// a click and chosen with the mouse; Ctrl+R launches with the names split at '@', and the
// session shows under its main window. Afterwards ".recentConnections" holds the connection
// and no file holds the password.
TEST_F(NewUser, TypedRunLaunchesTheSessionAndRemembersIt)
{
    pinCertificate();
    const std::string password = "Pw-New-4417";
    std::string go = io_.file("go");
    LxpmPeer proxy(peers_, "proxy",
                   "{\"op\":\"front_end\",\"key\":\"PK-1\"},{\"op\":\"setup\",\"key\":\"SK-1\"},"
                   "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"},"
                   "{\"op\":\"pause\",\"mark\":\"up\",\"file\":\"" + go + "\",\"timeout\":60},"
                   "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":20}",
                   "127.0.0.5", 0, "session-proxy", true);
    LxpmPeer pm(peers_, "pm", pmLaunch(proxy.port(), "PK-1", "[\"SessionKey\",\"SK-1\"]", proxy.told()), "127.0.0.5", 0,
                "conn-server", true);
    LxpmPeer cm(peers_, "cm",
                step_handshake() + "," + loginOk("alice") + ",{\"op\":\"serve\",\"count\":2,\"timeout\":30,\"state\":{" +
                    files() + "}}," + step_expect(24, 1, kLaunchTypes) + "," + harness::tell(cmLaunchReply(1, pm.address(), "tok-1"), pm.told()),
                "127.0.0.4", 0, "conn-server", true);
    start();
    unsigned long w = window();
    ASSERT_NE(w, 0u) << err();
    typeLogin(w, cm, "alice", password);
    // Space on the Xdeskset menu: the login and the list, then the pop-up on the fresh list.
    harness::key_in(w, "alt+x");
    harness::key_in(w, "space");
    unsigned long menu = popup(w);
    EXPECT_NE(menu, 0u) << cm.log() << err();
    EXPECT_EQ(cm.lines("\"cat\": 17, \"code\": 1,").size(), 1u) << cm.log();
    // placeholder, mine.cfg, site.cfg, grp.cfg@team: the group's file
    // (the pop-up holds the keyboard: the keys go to it as they are)
    for (const char *k : {"Down", "Down", "Down", "Return"}) {
        harness::xdo({"key", k});
        usleep(100 * 1000);
    }
    ASSERT_TRUE(alone()) << "the menu closed" << harness::read_file(hook_.path());
    // A click opens the Xrunspec menu; the mouse chooses its second row (one.xr).
    HookWidget xr;
    ASSERT_TRUE(hook_.wait_widget("cmbXrunspec", &xr));
    harness::click_widget(xr);
    menu = popup(w);
    ASSERT_NE(menu, 0u) << cm.log() << err();
    std::string geo;
    harness::run_command({"xwininfo", "-id", std::to_string(menu)}, &geo);
    auto num = [&](const std::string &key) {
        size_t p = geo.find(key);
        return p == std::string::npos ? -1 : atoi(geo.c_str() + p + key.size());
    };
    int mx = num("Absolute upper-left X:"), my = num("Absolute upper-left Y:"), mh = num("Height:"),
        mw = num("Width:");
    ASSERT_GT(mh, 0) << geo;
    // three rows: None, one.xr, tools.xr@team
    harness::xdo({"mousemove", "--sync", std::to_string(mx + mw / 2), std::to_string(my + mh / 2)});
    usleep(200 * 1000);
    harness::xdo({"click", "1"});
    ASSERT_TRUE(alone()) << "the menu closed" << harness::read_file(hook_.path());
    harness::key_in(w, "ctrl+r");
    // The session under its main window.
    HookWidget main;
    EXPECT_TRUE(hook_.wait_widget("mniSession", &main, "", 40000)) << cm.log() << pm.log() << err();
    for (int i = 0; i < 100 && proxy.lines("\"mark\": \"up\"").empty(); i++)
        usleep(100 * 1000);
    harness::write_file(go, "go");
    EXPECT_EQ(wait(60), 0) << err();
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    EXPECT_EQ(pm.finish(), 1) << pm.error() << pm.log();
    EXPECT_EQ(proxy.finish(), 1) << proxy.error() << proxy.log();

    // The login carries the typed user and password.
    std::vector<std::string> login = cm.lines("\"cat\": 17, \"code\": 1,");
    ASSERT_EQ(login.size(), 1u) << cm.log();
    EXPECT_NE(elements(login[0]).find("\"alice\""), std::string::npos) << login[0];
    EXPECT_EQ(loginPassword(cm, "alice"), password);
    // The two lists, by pattern; then the launch with the group file split into name and group.
    std::vector<std::string> lists = cm.lines("\"event\": \"served\"");
    ASSERT_EQ(lists.size(), 2u) << cm.log();
    EXPECT_NE(lists[0].find("\"fields\": [\",p,*.cfg\", 0]"), std::string::npos) << lists[0];
    EXPECT_NE(lists[1].find("\"fields\": [\",s,*.xr\", 0]"), std::string::npos) << lists[1];
    std::vector<std::string> launch = cm.lines("\"cat\": 24, \"code\": 1,");
    ASSERT_EQ(launch.size(), 1u) << cm.log();
    EXPECT_NE(elements(launch[0]).find("\"team,e,grp.cfg,,\", \"alice,s,one.xr,,\""), std::string::npos) << launch[0];
    // The connection is remembered after the run, without its password.
    std::string recent = harness::read_file(verDir() + "/.recentConnections");
    EXPECT_EQ(recent, "127.0.0.4:" + std::to_string(cm.port()) + ",alice,0,grp.cfg@team,0,one.xr,\n");
    std::vector<std::pair<std::string, std::string>> all;
    readTree(home_.path(), all);
    readTree(tmp_.path(), all);
    all.push_back({"stdout", harness::read_file(io_.file("out"))});
    all.push_back({"stderr", err()});
    EXPECT_GT(all.size(), 3u);
    for (auto &f : all) {
        EXPECT_EQ(f.second.find(password), std::string::npos) << f.first;
        EXPECT_EQ(upper(f.second).find(upper(hex(password))), std::string::npos) << f.first;
    }
    // The window's size is kept in the settings.
    std::string settings = harness::read_file(verDir() + "/.settings");
    EXPECT_NE(settings.find("[CONNECTIONDLG]"), std::string::npos) << settings;
}

// A server whose certificate the store does not know: opening a menu asks the certificate
// question (accepted), then the server's challenge prompt (answered), and the menu opens. A
// new user ID logs in anew: its prompt cancelled shows no box and leaves the menu closed.
TEST_F(NewUser, CertificateQuestionAndChallengeFromTheMenu)
{
    auto challenge = [](const std::string &user) {
        return step_expect(17, 1, kAuthTypes) + "," +
               step_reply(17, 1, 64,
                          "[[\"version\",[13,9,0,0]],[\"byte\",0],[\"byte\",2],[\"string\",\"" + user +
                              "\"],[\"string\",\"Token code:\"]]");
    };
    LxpmPeer cm(peers_, "cm",
                step_handshake() + "," + challenge("carol") + "," + step_expect(17, 3, "[\"byte\",\"string\"]") + "," +
                    step_reply(17, 3, 1, "[[\"byte\",4],[\"byte\",0],[\"string\",\"carol\"],[\"string\",\"\"]]") +
                    ",{\"op\":\"serve\",\"count\":1,\"timeout\":30,\"state\":{" + files() + "}}," +
                    "{\"op\":\"next_connection\",\"timeout\":30}," + step_handshake() + "," + challenge("dave") +
                    ",{\"op\":\"expect_close\",\"timeout\":30}",
                "127.0.0.4", 0, "conn-server", true);
    start();
    unsigned long w = window();
    ASSERT_NE(w, 0u) << err();
    typeLogin(w, cm, "carol", "pw-c");
    harness::key_in(w, "alt+x");
    harness::key_in(w, "space");
    // The certificate question first.
    HookWidget accept;
    ASSERT_TRUE(hook_.wait_widget("btnAccept", &accept, "", 20000)) << cm.log() << err();
    EXPECT_TRUE(hook_.press("btnAccept"));
    // Then the prompt; the answer typed and confirmed.
    HookWidget answer;
    ASSERT_TRUE(hook_.wait_widget("edtAnswer", &answer, "", 20000)) << cm.log() << err();
    HookSnapshot s = hook_.read();
    const HookWidget *prompt = nullptr;
    for (const auto &x : s.widgets)
        if (x.window == answer.window && x.text == "Token code:")
            prompt = &x;
    EXPECT_NE(prompt, nullptr) << "the server's prompt is shown";
    harness::type_in(answer.window, "246810");
    harness::key_in(answer.window, "Return");
    unsigned long menu = popup(w);
    EXPECT_NE(menu, 0u) << cm.log() << err();
    harness::xdo({"key", "Escape"});
    ASSERT_TRUE(alone()) << "the menu closed" << harness::read_file(hook_.path());
    // Another user: the connection is dropped and the login made anew; Escape cancels its prompt.
    harness::key_in(w, "alt+u");
    harness::key_in(w, "ctrl+a");
    harness::type_in(w, "dave");
    HookWidget xr;
    ASSERT_TRUE(hook_.wait_widget("cmbXrunspec", &xr));
    harness::click_widget(xr);
    ASSERT_TRUE(hook_.wait_widget("edtAnswer", &answer, "", 20000)) << cm.log() << err();
    harness::key_in(answer.window, "Escape");
    ASSERT_TRUE(hook_.wait_gone("edtAnswer"));
    // No box follows and the menu stays closed.
    usleep(1500 * 1000);
    EXPECT_EQ(others(w), 0) << harness::read_file(hook_.path());
    harness::key_in(w, "alt+F4");
    EXPECT_EQ(wait(30), 0) << err();
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    // The answer went out as typed; the second login was that of the new user.
    std::vector<std::string> a = cm.lines("\"cat\": 17, \"code\": 3,");
    ASSERT_EQ(a.size(), 1u) << cm.log();
    std::string sent = jsonField("\"x\": \"" + elements(a[0]).substr(elements(a[0]).find(", \"") + 3), "x");
    EXPECT_NE(elements(a[0]).find("[2, "), std::string::npos) << a[0];
    EXPECT_EQ(decipher(sent), "246810") << a[0];
    std::vector<std::string> logins = cm.lines("\"cat\": 17, \"code\": 1,");
    ASSERT_EQ(logins.size(), 2u) << cm.log();
    EXPECT_NE(elements(logins[1]).find("\"dave\""), std::string::npos) << logins[1];
    EXPECT_EQ(cm.lines("\"event\": \"served\"").size(), 1u);
    // The accepted certificate is kept in the store under its digest, so the second login
    // asked nothing.
    std::string kept = harness::read_file(verDir() + "/Cert/" + certName());
    EXPECT_EQ(kept, harness::read_file(harness::test_cert_dir() + "/c.pem"));
}

// Run's results from the server: another result shows its box and puts the focus back; 162
// opens the suspended list, whose New launches with the report of suspended sessions off;
// 10 starts the Xrunspec in the reused session, closes the window and ends the program
// without a main window.
TEST_F(NewUser, RunResultsFromTheServer)
{
    pinCertificate();
    LxpmPeer pm(peers_, "pm",
                step_handshake() + "," + step_expect(20, 65, "[\"u16\",\"string\",\"string\",\"sockaddr\"]") + "," +
                    step_reply(20, 65, 1),
                "127.0.0.5", 0, "conn-server", true);
    std::string sessions =
        "\"sessions\":[{\"display\":3,\"xdsk\":\"-;site.cfg\",\"node\":\"\",\"from\":\"ws1\",\"state\":\"S\","
        "\"letters\":\"RS\"}]";
    LxpmPeer cm(peers_, "cm",
                step_handshake() + "," + loginOk("alice") + "," + step_expect(24, 1, kLaunchTypes) + "," +
                    cmLaunchReply(130, "", "") + "," + step_expect(24, 1, kLaunchTypes) + "," +
                    cmLaunchReply(162, "", "") + ",{\"op\":\"serve\",\"count\":1,\"timeout\":30,\"state\":{" + sessions +
                    "}}," + step_expect(24, 1, kLaunchTypes) + "," + harness::tell(cmLaunchReply(10, pm.address(), "tok-10"), pm.told()),
                "127.0.0.4", 0, "conn-server", true);
    start();
    unsigned long w = window();
    ASSERT_NE(w, 0u) << err();
    typeLogin(w, cm, "alice", "pw-a");
    harness::key_in(w, "ctrl+r");
    std::string box = answerBox();
    EXPECT_EQ(box, "The specified Xdeskset file does not exist on the server.");
    // focusLoginField: a password is there, so the user field
    EXPECT_TRUE(hook_.wait_for(
        [&](const HookSnapshot &snap) {
            const HookWidget *u = snap.widget("edtUser");
            return u && u->focused;
        },
        nullptr, 5000));
    harness::key_in(w, "ctrl+r");
    ASSERT_TRUE(pickFirstRow("btnNew")) << cm.log() << err();
    EXPECT_EQ(wait(40), 0) << err();
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    EXPECT_EQ(pm.finish(), 1) << pm.error() << pm.log();
    std::vector<std::string> launches = cm.lines("\"cat\": 24, \"code\": 1,");
    ASSERT_EQ(launches.size(), 3u) << cm.log();
    // The placeholders go out as empty names; New turns the report of suspended sessions off.
    EXPECT_NE(elements(launches[0]).find("[0, 0, \"\", \"\", "), std::string::npos) << launches[0];
    EXPECT_NE(elements(launches[1]).find("[0, 0, "), std::string::npos) << launches[1];
    EXPECT_NE(elements(launches[2]).find("[1, 0, "), std::string::npos) << launches[2];
    // The Xrunspec was started in display 10 with the launch's token; no main window came.
    std::vector<std::string> started = pm.lines("\"cat\": 20, \"code\": 65,");
    ASSERT_EQ(started.size(), 1u) << pm.log();
    EXPECT_NE(elements(started[0]).find("[10, \"tok-10\", "), std::string::npos) << started[0];
    EXPECT_EQ(harness::read_file(hook_.path()).find("mniSession"), std::string::npos);
}

// Resume (Alt+A, E) through the suspended list, then, in a second run, Join (Alt+A, J)
// through the list of sharable sessions: each reaches its session and shows it.
TEST_F(NewUser, ResumeAndJoinReachTheirSessions)
{
    pinCertificate();
    struct Row {
        const char *what, *keys, *button;
        int cmCode, pmCode;
        std::string state;
    } rows[] = {
        {"resume", "e", "btnResume", 2, 19,
         "\"sessions\":[{\"display\":3,\"xdsk\":\"-;site.cfg\",\"node\":\"\",\"from\":\"ws1\",\"state\":\"S\","
         "\"letters\":\"RS\"}]"},
        {"join", "j", "btnJoin", 3, 38,
         "\"shareable\":[{\"display\":7,\"node\":\"\",\"owner\":\"bob\",\"permission\":\"v\",\"address\":\"127.0.0.5\"}]"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        unlink(hook_.path().c_str());
        std::string go = io_.file(std::string("go-") + row.what);
        LxpmPeer proxy(peers_, std::string("proxy-") + row.what, proxySteps("PK2", go), "127.0.0.5", 0,
                       "session-proxy", true);
        LxpmPeer pm(peers_, std::string("pm-") + row.what,
                    pmResumeOrJoin(row.pmCode, proxy.port(), "PK2", "[\"SessionKey\",\"SK2\"]", proxy.told()), "127.0.0.5",
                    0, "conn-server", true);
        LxpmPeer cm(peers_, std::string("cm-") + row.what,
                    step_handshake() + "," + loginOk("alice") + ",{\"op\":\"serve\",\"count\":1,\"timeout\":30,\"state\":{" +
                        row.state + "}}," + step_expect(24, row.cmCode, "[\"byte\",\"u16\",\"string\"]") +
                        "," +
                        harness::tell(step_reply(24, row.cmCode, 1,
                                                 "[[\"byte\",0],[\"string\",\"" + pm.address() + "\"],[\"string\",\"tok-r\"]]"),
                                      pm.told()),
                    "127.0.0.4", 0, "conn-server", true);
        start();
        unsigned long w = window();
        ASSERT_NE(w, 0u) << err();
        typeLogin(w, cm, "alice", "pw-a");
        harness::key_in(w, "alt+a");
        ASSERT_NE(popup(w), 0u) << "the Actions menu" << err();
        harness::xdo({"key", row.keys});
        EXPECT_TRUE(pickFirstRow(row.button)) << cm.log() << err();
        HookWidget main;
        EXPECT_TRUE(hook_.wait_widget("mniSession", &main, "", 40000)) << cm.log() << pm.log() << err();
        for (int i = 0; i < 100 && proxy.lines("\"mark\": \"up\"").empty(); i++)
            usleep(100 * 1000);
        harness::write_file(go, "go");
        EXPECT_EQ(wait(60), 0) << err();
        EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
        EXPECT_EQ(pm.finish(), 1) << pm.error() << pm.log();
        EXPECT_EQ(proxy.finish(), 1) << proxy.error() << proxy.log();
        // The request names the listed session's display; exactly one went out.
        std::vector<std::string> asked = cm.lines("\"cat\": 24, \"code\": " + std::to_string(row.cmCode) + ",");
        ASSERT_EQ(asked.size(), 1u) << cm.log();
        EXPECT_NE(elements(asked[0]).find(row.cmCode == 2 ? "[0, 3, " : "[0, 7, "), std::string::npos) << asked[0];
        std::vector<std::string> pmAsked = pm.lines("\"cat\": 20, \"code\": " + std::to_string(row.pmCode) + ",");
        ASSERT_EQ(pmAsked.size(), 1u) << pm.log();
        EXPECT_NE(elements(pmAsked[0]).find("\"tok-r\""), std::string::npos) << pmAsked[0];
    }
}

// Clear Cache's rows, each run with the program alone in a process namespace of its own
// (other clients of the machine's user do not count), or with one more client in it:
// Images removes the shared cache and the session caches whose lock is free, Fonts deletes the
// font cache (asking first when another client runs), All does both and the recent connections.
TEST_F(NewUser, ClearCacheRows)
{
    struct Row {
        const char *what, *key;
        bool otherClient;
        const char *answer;  // the question's key, or nullptr: no question
        bool images, fonts, recent;  // removed
    } rows[] = {
        {"images", "i", false, nullptr, true, false, false},
        {"fonts alone", "f", false, nullptr, false, true, false},
        {"fonts, another client, No", "f", true, "alt+n", false, false, false},
        {"fonts, another client, Yes", "f", true, "alt+y", false, true, false},
        {"all", "a", false, nullptr, true, true, true},
    };
    const std::string image = verDir() + "/.cache-image";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        unlink(hook_.path().c_str());
        ASSERT_EQ(system(("rm -rf " + image + " " + verDir() + "/.cache-font && mkdir -p " + image + "/session-2 " +
                          image + "/session-3 " + verDir() + "/.cache-font")
                             .c_str()),
                  0);
        for (const char *f : {"/0a1b.hcache", "/CacheControl-2", "/CacheControl-3", "/session-2/p", "/session-3/p"})
            ASSERT_TRUE(harness::write_file(image + f, "x"));
        ASSERT_TRUE(harness::write_file(verDir() + "/.cache-font/f1.pcf", "x"));
        ASSERT_TRUE(harness::write_file(verDir() + "/.recentConnections", "127.0.0.9:5600,alice,1,desk.cfg,1,-\n"));
        // A running session holds the lock of its cache 2.
        int held = open((image + "/CacheControl-2").c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        ASSERT_EQ(fcntl(held, F_SETLK, &fl), 0);
        std::string script = std::string(row.otherClient ? "bash -c 'exec -a tvmxc-extra sleep 60' & " : "") +
                             "exec \"$@\"";
        start({}, {"unshare", "--pid", "--kill-child", "--mount-proc", "sh", "-c", script, "sh"});
        unsigned long w = window();
        ASSERT_NE(w, 0u) << err();
        // Each key once its menu is shown (the menu holds the keyboard from then on).
        harness::key_in(w, "alt+s");
        ASSERT_NE(popup(w), 0u) << "the Session menu" << err();
        harness::xdo({"key", "c"});
        ASSERT_NE(popup(w, 15000, 2), 0u) << "the Clear Cache menu" << err();
        harness::xdo({"key", row.key});
        if (row.answer) {
            EXPECT_EQ(answerBox(row.answer),
                      "Do you want to clear Client cache?\nClearing cache can affect currently running sessions.");
        } else {
            // The removal marks the choice as done; the menus closed before it ran, and a
            // question would have come first and stayed.
            std::string first = row.images ? image + "/0a1b.hcache" : verDir() + "/.cache-font/f1.pcf";
            for (int i = 0; i < 200 && access(first.c_str(), F_OK) == 0; i++)
                usleep(100 * 1000);
            EXPECT_NE(access(first.c_str(), F_OK), 0) << "the choice ran";
            EXPECT_TRUE(alone()) << "no question" << harness::read_file(hook_.path());
        }
        harness::key_in(w, "alt+F4");
        EXPECT_EQ(wait(30), 0) << err();
        close(held);
        auto there = [&](const std::string &f) { return access(f.c_str(), F_OK) == 0; };
        EXPECT_EQ(there(image + "/0a1b.hcache"), !row.images);
        EXPECT_EQ(there(image + "/session-3"), !row.images);
        EXPECT_EQ(there(image + "/CacheControl-3"), !row.images);
        EXPECT_TRUE(there(image + "/session-2/p")) << "its lock is held";
        EXPECT_EQ(there(verDir() + "/.cache-font/f1.pcf"), !row.fonts);
        EXPECT_EQ(there(verDir() + "/.recentConnections"), !row.recent);
    }
}

// A ".recentConnections" with lines of the wrong shape: they are skipped, the first good entry
// fills the window (its escaped user, its group file) and launches as such, and the file is
// left as it was.
TEST_F(NewUser, DamagedRecentConnectionsAreSkipped)
{
    pinCertificate();
    LxpmPeer cm(peers_, "cm",
                step_handshake() + "," + loginOk("bob,x") + "," + step_expect(24, 1, kLaunchTypes) + "," +
                    cmLaunchReply(130, "", ""),
                "127.0.0.4");
    std::string recent = "\n"
                         "x\n"
                         "127.0.0.7,four,1,fields\n"
                         "127.0.0.4:" + std::to_string(cm.port()) + ",bob\\,x,1,grp.cfg@team,0,-\n"
                         "127.0.0.9:56x,u,1,d.cfg,1,r.xr\n"
                         "127.0.0.7,carl,0,-,1\n"
                         "\xff\xfe,\x01,1";
    ASSERT_EQ(system(("mkdir -p " + verDir()).c_str()), 0);
    ASSERT_TRUE(harness::write_file(verDir() + "/.recentConnections", recent));
    start();
    unsigned long w = window();
    ASSERT_NE(w, 0u) << err();
    HookSnapshot s = hook_.read();
    ASSERT_NE(s.widget("edtHost"), nullptr);
    EXPECT_EQ(s.widget("edtHost")->text, "127.0.0.4:" + std::to_string(cm.port()));
    EXPECT_EQ(s.widget("edtUser")->text, "bob,x");
    // The focus is in the password field, the host being known.
    EXPECT_TRUE(s.widget("edtPassword")->focused);
    harness::type_in(w, "pw-b");
    harness::key_in(w, "ctrl+r");
    EXPECT_EQ(answerBox(), "The specified Xdeskset file does not exist on the server.");
    harness::key_in(w, "alt+F4");
    EXPECT_EQ(wait(30), 0) << err();
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    std::vector<std::string> launch = cm.lines("\"cat\": 24, \"code\": 1,");
    ASSERT_EQ(launch.size(), 1u) << cm.log();
    EXPECT_NE(elements(launch[0]).find("[0, 0, \"team,e,grp.cfg,,\", \"\", "), std::string::npos) << launch[0];
    EXPECT_EQ(loginPassword(cm, "bob,x"), "pw-b");
    EXPECT_EQ(harness::read_file(verDir() + "/.recentConnections"), recent);
}

// A throw-away realm served by a real MIT KDC on its own loopback address, with the service
// principal of the simulated server's address and the user's ticket cache.
class Realm {
public:
    Realm()
    {
        d_ = dir_.path();
        harness::write_file(d_ + "/kadm5.acl", "");
        harness::write_file(d_ + "/krb5.conf",
                            "[libdefaults]\n default_realm = TEST.LOCAL\n dns_lookup_kdc = false\n"
                            " dns_canonicalize_hostname = false\n rdns = false\n[realms]\n"
                            " TEST.LOCAL = {\n  kdc = 127.0.0.8:18893\n }\n");
        harness::write_file(d_ + "/kdc.conf",
                            "[kdcdefaults]\n kdc_listen = 127.0.0.8:18893\n kdc_tcp_listen = 127.0.0.8:18893\n"
                            "[realms]\n TEST.LOCAL = {\n  database_name = " + d_ + "/principal\n"
                            "  key_stash_file = " + d_ + "/stash\n  acl_file = " + d_ + "/kadm5.acl\n }\n");
        setenv("KRB5_CONFIG", (d_ + "/krb5.conf").c_str(), 1);
        setenv("KRB5_KDC_PROFILE", (d_ + "/kdc.conf").c_str(), 1);
        setenv("KRB5CCNAME", ("FILE:" + d_ + "/cc").c_str(), 1);
        ok_ = sh("kdb5_util create -s -r TEST.LOCAL -P masterpw") && admin("addprinc -pw alicepw alice") &&
              admin("addprinc -randkey svcx/127.0.0.4");
        kdc_ = fork();
        if (kdc_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execlp("krb5kdc", "krb5kdc", "-n", (char *)nullptr);
            _exit(127);
        }
        bool up = false;
        for (int i = 0; i < 100 && ok_ && !up; i++) {
            up = kinit();
            if (!up)
                usleep(100000);
        }
        ok_ = ok_ && up && kdestroy();
    }
    ~Realm()
    {
        if (kdc_ > 0) {
            kill(kdc_, SIGTERM);
            waitpid(kdc_, nullptr, 0);
        }
        for (const char *v : {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME"})
            unsetenv(v);
    }
    bool ok() const { return ok_; }
    bool sh(const std::string &cmd) { return harness::run_command({"sh", "-c", cmd + " >/dev/null 2>&1"}) == 0; }
    bool admin(const std::string &q) { return sh("kadmin.local -q '" + q + "'"); }
    bool kinit() { return sh("echo alicepw | kinit alice"); }
    bool kdestroy() { return sh("kdestroy"); }

private:
    harness::TempDir dir_;
    std::string d_;
    pid_t kdc_ = -1;
    bool ok_ = false;
};

// An empty user ID: without a ticket Run warns and sends nothing; with the user's ticket
// from the KDC it logs in by Kerberos at the port given, for the principal given before the
// '@', the token going out in place of a password.
TEST_F(NewUser, EmptyUserLogsInWithAKerberosTicket)
{
    pinCertificate();
    Realm realm;
    ASSERT_TRUE(realm.ok());
    LxpmPeer cm(peers_, "cm",
                step_handshake() + "," + loginOk("alice") + "," + step_expect(24, 1, kLaunchTypes) + "," +
                    cmLaunchReply(130, "", ""),
                "127.0.0.4");
    start();
    unsigned long w = window();
    ASSERT_NE(w, 0u) << err();
    harness::type_in(w, "svcx@127.0.0.4:" + std::to_string(cm.port()));
    harness::key_in(w, "ctrl+r");
    EXPECT_EQ(answerBox(), "You must specify a User ID.");
    EXPECT_TRUE(hook_.read().widget("edtUser")->focused);
    ASSERT_TRUE(realm.kinit());
    harness::key_in(w, "ctrl+r");
    EXPECT_EQ(answerBox(), "The specified Xdeskset file does not exist on the server.");
    harness::key_in(w, "alt+F4");
    EXPECT_EQ(wait(30), 0) << err();
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    // One connection only, made by the second Run: the Kerberos method (9) and a token.
    EXPECT_EQ(cm.lines("\"event\": \"connected\"").size(), 1u) << cm.log();
    std::vector<std::string> login = cm.lines("\"cat\": 17, \"code\": 1,");
    ASSERT_EQ(login.size(), 1u) << cm.log();
    std::string e = elements(login[0]);
    size_t method = e.find("], ", e.find("], ") + 3);
    ASSERT_NE(method, std::string::npos) << e;
    EXPECT_EQ(atoi(e.c_str() + method + 3) & 0x7F, 9) << e;
    EXPECT_EQ(e.find(", \"\", 3]"), std::string::npos) << "a token: " << e;
    // the token asks for the principal typed, at the server's address
    EXPECT_NE(e.find(hex("svcx")), std::string::npos) << e;
    EXPECT_NE(e.find(hex("127.0.0.4")), std::string::npos) << e;
}

// Host texts that Run refuses: each shows its warning, and nothing reaches the server.
TEST_F(NewUser, RefusedHostTextsSendNothing)
{
    LxpmPeer cm(peers_, "cm", "{\"op\":\"accept\",\"timeout\":15}", "127.0.0.4");
    struct Row {
        std::string host, box;
    } rows[] = {
        {"127.0.0.4:0", "You entered an invalid port.\nIf specified, this value must be an integer between 1 and 65535."},
        {"127.0.0.4:65536", "You entered an invalid port.\nIf specified, this value must be an integer between 1 and 65535."},
        {"127.0.0.4:" + std::to_string(cm.port()) + "x",
         "You entered an invalid port.\nIf specified, this value must be an integer between 1 and 65535."},
        {"[::1]:0", "You entered an invalid port.\nIf specified, this value must be an integer between 1 and 65535."},
        {"", "You must specify a Host."},
    };
    start();
    unsigned long w = window();
    ASSERT_NE(w, 0u) << err();
    harness::key_in(w, "alt+u");
    harness::type_in(w, "alice");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.host);
        harness::key_in(w, "alt+h");
        harness::key_in(w, "ctrl+a");
        harness::key_in(w, "BackSpace");
        if (!row.host.empty())
            harness::type_in(w, row.host);
        harness::key_in(w, "ctrl+r");
        EXPECT_EQ(answerBox(), row.box);
        // the focus is back in the host field
        EXPECT_TRUE(hook_.wait_for(
            [&](const HookSnapshot &snap) {
                const HookWidget *h = snap.widget("edtHost");
                return h && h->focused;
            },
            nullptr, 5000));
    }
    harness::key_in(w, "alt+F4");
    EXPECT_EQ(wait(30), 0) << err();
    cm.finish();
    EXPECT_EQ(cm.lines("\"event\": \"connected\"").size(), 0u) << cm.log();
}

// Names from the server that look like markup, or are long, are chosen from the menu and
// launched exactly as the server listed them.
TEST_F(NewUser, HostileNamesAreLaunchedAsListed)
{
    pinCertificate();
    const std::string longName = std::string(4000, 'n') + ".cfg";
    struct Row {
        std::vector<const char *> keys;  // from the item chosen before
        std::string logged;              // the name as the server's log shows it
    } rows[] = {
        {{"Down", "Down", "Down", "Down", "Down"}, "x<y.cfg"},
        {{"Up", "Up", "Up", "Up"}, "<b>z</b>.cfg"},
        {{"Down"}, "a&b.cfg"},
        {{"Down"}, "bad\\u00ff\\u0001.cfg"},  // invalid UTF-8 and a control character
        {{"Down"}, longName},
    };
    std::string steps = step_handshake() + "," + loginOk("alice");
    std::string state = "\"files\":{\",p,a&b.cfg\":\"\",\",p,x<y.cfg\":\"\",\",p,<b>z</b>.cfg\":\"\","
                        "\",p,bad\\u00ff\\u0001.cfg\":\"\",\",p," + longName + "\":\"\"}";
    // Each row's listing and launch are awaited from the row's keys on, not from the row before.
    std::vector<std::string> listed, launched;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        listed.push_back(io_.file("list-" + std::to_string(i)));
        launched.push_back(io_.file("launch-" + std::to_string(i)));
        steps += "," +
                 harness::after("{\"op\":\"serve\",\"count\":1,\"timeout\":30" +
                                    std::string(i ? "" : ",\"state\":{" + state + "}") + "}",
                                listed[i]) +
                 "," + harness::after(step_expect(24, 1, kLaunchTypes), launched[i]) + "," + cmLaunchReply(130, "", "");
    }
    LxpmPeer cm(peers_, "cm", steps, "127.0.0.4", 0, "conn-server", true);
    start();
    unsigned long w = window();
    ASSERT_NE(w, 0u) << err();
    typeLogin(w, cm, "alice", "pw-a");
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.logged.substr(0, 20));
        harness::write_file(listed[i], "");
        harness::key_in(w, "alt+x");
        harness::key_in(w, "space");
        ASSERT_NE(popup(w), 0u) << cm.log() << err();
        for (const char *k : row.keys) {
            harness::xdo({"key", k});
            usleep(100 * 1000);
        }
        harness::xdo({"key", "Return"});
        ASSERT_TRUE(alone()) << "the menu closed" << harness::read_file(hook_.path());
        harness::write_file(launched[i], "");
        harness::key_in(w, "ctrl+r");
        EXPECT_EQ(answerBox(), "The specified Xdeskset file does not exist on the server.");
    }
    harness::key_in(w, "alt+F4");
    EXPECT_EQ(wait(30), 0) << err();
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    std::vector<std::string> launch = cm.lines("\"cat\": 24, \"code\": 1,");
    ASSERT_EQ(launch.size(), 5u) << cm.log();
    for (size_t i = 0; i < launch.size(); i++)
        EXPECT_NE(elements(launch[i]).find("[0, 0, \"alice,p," + rows[i].logged + ",,\", \"\", "), std::string::npos)
            << rows[i].logged.substr(0, 20) << ": " << launch[i].substr(0, 300);
}

// Declining the certificate question: the login fails with its box, nothing is stored, and
// nothing but the handshake reaches the server.
TEST_F(NewUser, DeclinedCertificateStopsTheLogin)
{
    LxpmPeer cm(peers_, "cm", step_handshake() + ",{\"op\":\"expect_close\",\"timeout\":30}", "127.0.0.4", 0, "conn-server", true);
    start();
    unsigned long w = window();
    ASSERT_NE(w, 0u) << err();
    typeLogin(w, cm, "alice", "pw-a");
    harness::key_in(w, "ctrl+r");
    ASSERT_TRUE(hook_.wait_widget("btnDecline", nullptr, "", 20000)) << cm.log() << err();
    EXPECT_TRUE(hook_.press("btnDecline"));
    EXPECT_EQ(answerBox(), "Failed to connect to host 127.0.0.4:" + std::to_string(cm.port()) + ".");
    harness::key_in(w, "alt+F4");
    EXPECT_EQ(wait(30), 0) << err();
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    EXPECT_EQ(cm.lines("\"event\": \"request\"").size(), 0u) << cm.log();
    EXPECT_NE(access((verDir() + "/Cert/" + certName()).c_str(), F_OK), 0);
}
