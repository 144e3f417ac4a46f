// The Xdeskset manager from the connection window, as a user runs it: the real binary in a
// temporary HOME, logged in to the simulated connection server over real TLS, on the private
// X server with openbox, driven with xdotool through the GUI test hook; the server's
// user-file state logs every request with its decoded fields.
#include "harness/gui.h"
#include "harness/lxpmpeer.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

using harness::LxpmPeer;
using harness::step_expect;
using harness::step_handshake;
using harness::step_reply;

namespace {

const std::string kBuiltBinary = TVMXC_BINARY_DIR "/main/tvmxc";
const char *kAuthTypes = "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]";

std::string upper(std::string s)
{
    for (char &c : s)
        c = (char)toupper((unsigned char)c);
    return s;
}

class Managers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        harness::XServerOptions opt;
        opt.width = 1280;
        opt.height = 1024;
        if (x_.start(opt))
            wm_.start(x_);
    }
    static void TearDownTestSuite()
    {
        wm_.stop();
        x_.stop();
    }
    void SetUp() override
    {
        ASSERT_TRUE(x_.running());
        binary_ = inst_.file("tvmxc");
        ASSERT_EQ(system(("cp " + kBuiltBinary + " " + binary_).c_str()), 0);
        ASSERT_TRUE(harness::write_file(inst_.file("tvmxc.ini"),
                                        "[PasswordCipher]\nAESPassPhrase=0123456789abcdefghijkl\n"
                                        "OldStyleKey=abcdefghijklmnopqrstuvwxyz01234567\n"));
        const std::string &certs = harness::test_cert_dir();
        FILE *f = popen(("openssl x509 -noout -fingerprint -sha256 -in " + certs + "/c.pem").c_str(), "r");
        char line[512] = "";
        std::string fp = f && fgets(line, sizeof line, f) ? line : "";
        if (f)
            pclose(f);
        size_t eq = fp.find('=');
        ASSERT_NE(eq, std::string::npos);
        std::string name;
        for (char c : fp.substr(eq + 1))
            if (isxdigit((unsigned char)c))
                name += c;
        name = upper(name);
        std::string dir = home_.path() + "/Tolvar_Vimora_Client/13.80/Cert";
        ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
        ASSERT_TRUE(harness::write_file(dir + "/" + name, harness::read_file(certs + "/c.pem")));
        ASSERT_TRUE(harness::write_file(dir + "/Peers.ini", "[" + name + "]\nHosts=127.0.0.1\n"));
    }
    // The login (permission bits 0x04 and 0x08: may edit Xdesksets and Xrunspecs), then
    // count requests answered from the user-file state, then the client's close.
    static std::string script(const std::string &files, int count)
    {
        return step_handshake() + "," + step_expect(17, 1, kAuthTypes) + "," +
               step_reply(17, 1, 1,
                          "[[\"version\",[13,9,0,0]],[\"byte\",12],[\"byte\",0],[\"string\",\"alice\"],"
                          "[\"string\",\"\"]]") +
               ",{\"op\":\"serve\",\"count\":" + std::to_string(count) +
               ",\"timeout\":60,\"state\":{\"login\":\"alice\",\"files\":" + files + "}},{\"op\":\"expect_close\",\"timeout\":60}";
    }
    // Runs the connection window on the server while drive() works the GUI; the exit status.
    int run(const LxpmPeer &cm, const std::function<void(const harness::GuiHook &)> &drive, int timeout = 90)
    {
        harness::GuiHook hook;
        unlink(hook.path().c_str());
        std::string errPath = io_.file("err");
        pid_t pid = fork();
        if (pid == 0) {
            int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(e, 1);
            dup2(e, 2);
            setenv("HOME", home_.path().c_str(), 1);
            setenv("TMPDIR", tmp_.path().c_str(), 1);
            unsetenv("DISPLAY");
            std::vector<std::string> all = {binary_, "--display", x_.display_name(), "-e", "-h", cm.address(),
                                            "-u",    "alice",     "-p",              "pw"};
            std::vector<char *> argv;
            for (const std::string &a : all)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        std::thread t([&] { drive(hook); });
        int st = 0;
        bool ended = false;
        for (int i = 0; i < timeout * 10 && !ended; i++) {
            ended = waitpid(pid, &st, WNOHANG) == pid;
            if (!ended)
                usleep(100 * 1000);
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        t.join();
        err_ = harness::read_file(errPath);
        return ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // The "served" lines of the log, each as "cat,code fields".
    static std::vector<std::string> served(const LxpmPeer &cm)
    {
        std::vector<std::string> out;
        for (const std::string &l : cm.lines("\"event\": \"served\"")) {
            size_t c = l.find("\"cat\": "), k = l.find("\"code\": "), f = l.find("\"fields\": "), s = l.find(", \"status\"");
            if (c == std::string::npos || k == std::string::npos || f == std::string::npos || s == std::string::npos)
                continue;
            out.push_back(std::to_string(atoi(l.c_str() + c + 7)) + "," + std::to_string(atoi(l.c_str() + k + 8)) + " " +
                          l.substr(f + 10, s - f - 10));
        }
        return out;
    }
    static bool servedNow(const LxpmPeer &cm, const std::string &line)
    {
        for (int i = 0; i < 300; i++) {
            for (const std::string &s : served(cm))
                if (s == line)
                    return true;
            usleep(100 * 1000);
        }
        return false;
    }
    static harness::XServer x_;
    static harness::WindowManager wm_;
    harness::TempDir home_, tmp_, io_, peers_, inst_;
    std::string binary_, err_;
};
harness::XServer Managers::x_;
harness::WindowManager Managers::wm_;

bool sensitive(const harness::GuiHook &hook, const std::string &name, bool want)
{
    return hook.wait_for([&](const harness::HookSnapshot &s) {
        const harness::HookWidget *w = s.widget(name);
        return w && w->visible && w->sensitive == want;
    });
}

}  // namespace

TEST_F(Managers, XdesksetManagerRenamesDropsACopyAndSelects)
{
    // "..." beside Xdeskset lists own, shared and group files; F2 renames in place ("y" is
    // stored as "y.cfg"); Copy then Escape asks nothing of the server; Enter selects the
    // renamed file, which the connection window then shows.
    LxpmPeer cm(peers_, "cm", script("{\",p,a.cfg\":\"[A]\\n\",\"-,p,s.cfg\":\"[S]\\n\",\"team,e,g.cfg\":\"[G]\\n\"}", 4));
    bool driven = false;
    int status = run(cm, [&](const harness::GuiHook &hook) {
        harness::HookWidget b;
        ASSERT_TRUE(hook.wait_widget("btnXdeskset", &b, "", 30000));
        ASSERT_TRUE(harness::click_widget(b));
        harness::HookWidget list;
        ASSERT_TRUE(hook.wait_widget("lstXfiles", &list, "", 30000));
        unsigned long win = list.window;
        ASSERT_TRUE(sensitive(hook, "btnRename", true));
        ASSERT_TRUE(harness::key_in(win, "F2"));
        ASSERT_TRUE(sensitive(hook, "btnClose", false));
        ASSERT_TRUE(harness::type_in(win, "y"));
        ASSERT_TRUE(harness::key_in(win, "Return"));
        ASSERT_TRUE(servedNow(cm, "25,3 [\"alice,p,a.cfg,,\", \"alice,p,y.cfg,,\"]")) << cm.log();
        ASSERT_TRUE(sensitive(hook, "btnClose", true));
        ASSERT_TRUE(harness::key_in(win, "alt+c"));
        ASSERT_TRUE(sensitive(hook, "btnClose", false));
        ASSERT_TRUE(harness::key_in(win, "Escape"));
        ASSERT_TRUE(sensitive(hook, "btnClose", true));
        ASSERT_TRUE(harness::key_in(win, "Return"));
        ASSERT_TRUE(hook.wait_gone("lstXfiles"));
        harness::HookWidget host;
        ASSERT_TRUE(hook.wait_widget("edtHost", &host));
        // The connection window's menu is filled from the server before the window closes.
        for (int i = 0; i < 300 && served(cm).size() < 4; i++)
            usleep(100 * 1000);
        ASSERT_TRUE(harness::key_in(host.window, "alt+F4"));
        driven = true;
    });
    EXPECT_TRUE(driven);
    EXPECT_EQ(status, 0) << err_;
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    // The own files are named with the user's name as owner; the refill after Escape is the
    // only request of the dropped copy; the last listing is the connection window's menu.
    EXPECT_EQ((std::vector<std::string>{"25,1 [\",p,*.cfg\", 0]", "25,3 [\"alice,p,a.cfg,,\", \"alice,p,y.cfg,,\"]",
                                        "25,1 [\",p,*.cfg\", 0]", "25,1 [\",p,*.cfg\", 0]"}),
              served(cm))
        << cm.log();
    // The chosen file went into the connection record, which the program keeps for the host.
    std::string kept;
    for (const auto &f : harness::tree_snapshot(home_.path()))
        if (f.second.find("y.cfg") != std::string::npos)
            kept += f.first + " ";
    EXPECT_FALSE(kept.empty()) << "no file of the run names y.cfg";
}
