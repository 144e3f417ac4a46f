// The tvmxc program run as a process: usage, version, bad lines, the "-encrypt" tool
// mode, the display check and the temporary-directory checks.
#include "e2e/wholeprogram.h"
#include "foundation/pwdcipher.h"
#include "harness/gui.h"
#include "harness/pixels.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kBinary = TVMXC_BINARY_DIR "/main/tvmxc";
const char kAesKey[] = "0123456789abcdefghijkl";

struct Result {
    int status;
    std::string out, err;
};

// Runs argv with HOME set and DISPLAY removed unless given; stdout and stderr apart.
Result runProgram(const std::vector<std::string> &args, const std::string &home, const char *display = nullptr)
{
    harness::TempDir io;
    std::string outPath = io.file("out"), errPath = io.file("err");
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        setenv("HOME", home.c_str(), 1);
        if (display)
            setenv("DISPLAY", display, 1);
        else
            unsetenv("DISPLAY");
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    e2e::reapWithin(pid, 120, &st);
    Result r;
    r.status = e2e::exitStatus(st);
    r.out = harness::read_file(outPath);
    r.err = harness::read_file(errPath);
    return r;
}

std::string usageHead() { return "Usage: tvmxc [-options ...]\n\nwhere options include:\n"; }

// Undoes the tool's substitution (digits G..R, blank S, the first full stop T) and deciphers.
std::string decodeTool(const std::string &word)
{
    std::string s = word;
    for (char &c : s) {
        if (c >= 'G' && c <= 'R' && c != 'I' && c != 'O') {
            static const std::string letters = "GHJKLMNPQR";
            c = (char)('0' + letters.find(c));
        } else if (c == 'S') {
            c = ' ';
        } else if (c == 'T') {
            c = '.';
            break;
        }
    }
    char *plain = PWD_Decrypt(s.c_str(), PWD_AES);
    std::string p = plain;
    PWD_Free(plain);
    return p;
}

}  // namespace

TEST(Program, WithoutDisplay)
{
    harness::TempHome home;
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string outStart, errStart;
    } rows[] = {
        {{"--help"}, 1, usageHead(), ""},
        {{"--version"}, 1, "tvmxc        Version 13.8.9.991 (branches/13.8.x), Revision 50477 (Wed Mar 22 16:43:22 2017)\n", ""},
        {{"-v", "--display", ":99"}, 1, "tvmxc        Version", ""},
        {{"--bogus"}, 1, "", "Invalid command line option specified.\n" + usageHead()},
        {{"-encrypt"}, 1, "", "Invalid command line option specified.\n"},
        {{"-h"}, 1, "", "Invalid command line option specified.\n"},
        {{}, 1, "", "Cannot open display. Exiting...\n"},
        {{"-h", "srv", "-u", "x"}, 1, "", "Cannot open display. Exiting...\n"},
    };
    for (const Row &r : rows) {
        std::vector<std::string> args = {kBinary};
        args.insert(args.end(), r.args.begin(), r.args.end());
        Result res = runProgram(args, home.path());
        std::string shown = r.args.empty() ? "(none)" : r.args[0];
        EXPECT_EQ(res.status, r.status) << shown << "\n" << res.err;
        EXPECT_EQ(res.out.rfind(r.outStart, 0), 0u) << shown << ": " << res.out;
        EXPECT_EQ(res.err.rfind(r.errStart, 0), 0u) << shown << ": " << res.err;
        if (r.outStart.empty()) {
            EXPECT_EQ(res.out, "") << shown;
        }
    }
    // The start made the per-user tree and emptied the event log, which stays a page.
    std::string log = harness::read_file(home.path() + "/Tolvar_Vimora_Client/13.80/Log/Tolvar_Vimora_Client.html");
    EXPECT_NE(log.find("Start of log"), std::string::npos);
    EXPECT_EQ(log.substr(log.size() - 8), "</HTML>\n");
}

TEST(Program, EncryptToolMode)
{
    harness::TempHome home;
    harness::TempDir inst;
    // The tool reads the cipher keys from the installation's deployment settings.
    std::string bin = e2e::installBinary(inst, std::string("[PasswordCipher]\nAESPassPhrase=") + kAesKey + "\n");
    ASSERT_FALSE(bin.empty());
    ASSERT_EQ(PWD_SetKey(PWD_AES, kAesKey), 1);
    struct Row {
        std::vector<std::string> args;
        std::string plainStart;
        bool timeout;
    } rows[] = {
        {{"-encrypt:30", "a", "b"}, "a b -timeout:60 ", true},
        {{"-encrypt:0", "x"}, "x -timeout:0 ", true},
        {{"-encrypt:721", "a"}, "a ", false},
        {{"-encrypt", "user", "pass"}, "user pass ", false},
    };
    for (const Row &r : rows) {
        std::vector<std::string> args = {bin};
        args.insert(args.end(), r.args.begin(), r.args.end());
        Result res = runProgram(args, home.path());
        ASSERT_EQ(res.status, 0) << r.args[0] << res.err;
        ASSERT_EQ(res.out.rfind("-decrypt ", 0), 0u) << res.out;
        ASSERT_EQ(res.out.back(), '\n');
        std::string word = res.out.substr(9, res.out.size() - 10);
        EXPECT_EQ(word.find_first_of(" 0123456789"), std::string::npos) << word;
        std::string plain = decodeTool(word);
        EXPECT_EQ(plain.rfind(r.plainStart, 0), 0u) << r.args[0] << ": " << plain;
        if (r.timeout)
            EXPECT_EQ(plain.size(), r.plainStart.size() + 8) << plain;
        else
            EXPECT_EQ(plain, r.plainStart);
    }
}

TEST(Program, EncryptToolModeWithoutTheKeyFails)
{
    harness::TempHome home;
    struct Row {
        const char *what;
        const char *ini;  // nullptr: no deployment file
    } rows[] = {
        {"no deployment file", nullptr},
        {"another key only", "[PasswordCipher]\nBlowfishKey=1234567\n"},
        {"a pass phrase of the wrong length", "[PasswordCipher]\nAESPassPhrase=short\n"},
    };
    for (const Row &r : rows) {
        harness::TempDir inst;
        std::string bin = inst.file("tvmxc");
        ASSERT_EQ(harness::run_command({"cp", kBinary, bin}), 0);
        if (r.ini) {
            ASSERT_TRUE(harness::write_file(inst.file("tvmxc.ini"), r.ini));
        }
        Result res = runProgram({bin, "-encrypt", "user", "pass"}, home.path());
        EXPECT_EQ(res.status, 1) << r.what;
        EXPECT_EQ(res.out, "") << r.what;
        EXPECT_EQ(res.err, "tvmxc: -encrypt: The password cipher key \"AESPassPhrase\" of section "
                           "\"PasswordCipher\" is not set in the file \"" + inst.file("tvmxc.ini") + "\".\n")
            << r.what;
    }
}

// Closes the connection window with the window manager once it shows; its X id and title.
static void closeConnectionWindow(const harness::GuiHook &hook, unsigned long *id, std::string *title)
{
    harness::HookSnapshot snap;
    if (!hook.wait_for([&](const harness::HookSnapshot &s) { return s.widget("edtHost") != nullptr; }, &snap,
                       20000))
        return;
    unsigned long w = snap.widget("edtHost")->window;
    for (const auto &win : snap.windows)
        if (win.id == w && title)
            *title = win.title;
    if (id)
        *id = w;
    harness::key_in(w, "alt+F4");
}

// An installation made as scripts/run and the end-to-end runs make it: the connection
// window's About box (Alt+E, A) shows its picture, found beside the program.
TEST(Program, InstalledProgramShowsTheAboutPicture)
{
    harness::TempHome home;
    harness::TempDir inst;
    std::string bin = e2e::installBinary(inst);
    ASSERT_FALSE(bin.empty());
    ASSERT_NE(access("images", F_OK), 0) << "the working folder holds pictures of its own";
    harness::XServer x;
    harness::XServerOptions opt;
    opt.width = 1280;
    opt.height = 1024;
    ASSERT_TRUE(x.start(opt));
    harness::WindowManager wm;
    ASSERT_TRUE(wm.start(x));
    harness::GuiHook hook;
    std::set<uint32_t> colours;
    bool about = false;
    std::thread driver([&] {
        harness::HookWidget host, img;
        if (!hook.wait_widget("edtHost", &host, "", 20000))
            return;
        for (int i = 0; i < 3 && !about; i++) {
            harness::key_in(host.window, "alt+e");
            harness::key_in(host.window, "a");
            about = hook.wait_widget("imgAbout", &img, "", 5000);
        }
        harness::Pixels px;
        if (about && harness::read_pixels(0, img.x, img.y, img.w, img.h, &px, x.display_name()))
            for (uint32_t p : px.data)
                if (colours.insert(p).second && colours.size() > 8)
                    break;
        if (about) {
            harness::key_in(img.window, "Escape");
            hook.wait_gone("imgAbout");
        }
        closeConnectionWindow(hook, nullptr, nullptr);
    });
    Result res = runProgram({bin}, home.path(), x.display_name().c_str());
    driver.join();
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(about);
    EXPECT_EQ(res.err.find("Couldn't find pixmap file"), std::string::npos) << res.err;
    EXPECT_GT(colours.size(), 8u);  // a picture, not an empty place
}

// The hook file keeps a finished program's last report: each run starts without it.
static void forgetReport(const harness::GuiHook &hook)
{
    unlink(hook.path().c_str());
}

// A login that fails shows its box, then the connection window (closed here); the run ends
// with 0, as every launch outcome does.
TEST(Program, FailedLoginShowsItsBoxThenTheConnectionWindow)
{
    harness::TempHome home;
    harness::XServer x;
    harness::XServerOptions opt;
    opt.width = 1280;
    opt.height = 1024;
    ASSERT_TRUE(x.start(opt));
    harness::WindowManager wm;
    ASSERT_TRUE(wm.start(x));
    harness::GuiHook hook;
    forgetReport(hook);
    std::string text;
    unsigned long id = 0;
    std::thread driver([&] {
        harness::HookWidget w;
        if (hook.wait_widget("lblMessage", &w, "", 20000)) {
            text = w.text;
            harness::key_in(w.window, "Return");
        }
        closeConnectionWindow(hook, &id, nullptr);
    });
    Result res = runProgram({kBinary, "-h", "127.0.0.1:1", "-u", "ann", "-p", "pw"}, home.path(),
                            x.display_name().c_str());
    driver.join();
    EXPECT_FALSE(text.empty()) << res.err;
    EXPECT_NE(id, 0u) << res.err;
    EXPECT_EQ(res.status, 0) << res.err;
}

// Without arguments the connection window opens; the window manager's close ends the program
// with the settings saved, the window's size among them.
TEST(Program, NoArgumentsOpensTheConnectionWindow)
{
    harness::TempHome home;
    harness::XServer x;
    harness::XServerOptions opt;
    opt.width = 1280;
    opt.height = 1024;
    ASSERT_TRUE(x.start(opt));
    harness::WindowManager wm;
    ASSERT_TRUE(wm.start(x));
    harness::GuiHook hook;
    unsigned long id = 0;
    std::string title;
    std::thread driver([&] { closeConnectionWindow(hook, &id, &title); });
    Result res = runProgram({kBinary}, home.path(), x.display_name().c_str());
    driver.join();
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(id, 0u);
    EXPECT_EQ(title, "Tolvar Vimora Client");
    std::string settings = harness::read_file(home.path() + "/Tolvar_Vimora_Client/13.80/.settings");
    EXPECT_NE(settings.find("[CONNECTIONDLG]"), std::string::npos);
    EXPECT_EQ(settings.find("Width=0"), std::string::npos) << settings;
}

// --editconndoc on a missing file: "Could not open file: " and the window untitled.
TEST(Program, EditMissingDocumentOpensTheWindowUntitled)
{
    harness::TempHome home;
    harness::XServer x;
    harness::XServerOptions opt;
    opt.width = 1280;
    opt.height = 1024;
    ASSERT_TRUE(x.start(opt));
    harness::WindowManager wm;
    ASSERT_TRUE(wm.start(x));
    harness::GuiHook hook;
    std::string missing = home.path() + "/new.tvm8", text, title;
    std::thread driver([&] {
        harness::HookWidget w;
        if (!hook.wait_widget("lblMessage", &w, "", 20000))
            return;
        text = w.text;
        harness::key_in(w.window, "Return");
        closeConnectionWindow(hook, nullptr, &title);
    });
    Result res = runProgram({kBinary, "--editconndoc", missing}, home.path(), x.display_name().c_str());
    driver.join();
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(text, "Could not open file: " + missing);
    EXPECT_EQ(title, "Tolvar Vimora Client");
}

// The shared temporary tree is checked in a private mount namespace with its own /tmp.
TEST(Program, TemporaryTreeThatIsNotOursStopsTheStart)
{
    struct Row {
        const char *what, *plant, *after;
    } rows[] = {
        {"per-user directory of another user",
         "mkdir -p /tmp/.tvmxc/root && chmod 1777 /tmp/.tvmxc && chown 65534:65534 /tmp/.tvmxc/root", "true"},
        {"shared root is a link", "mkdir /tmp/target && chmod 755 /tmp/target && ln -s /tmp/target /tmp/.tvmxc",
         "test \"$(stat -c %a /tmp/target)\" = 755 && test ! -e /tmp/target/root"},
    };
    for (const Row &r : rows) {
        // The build tree may itself lie under /tmp: keep the program reachable through /mnt
        // (a private mount in this namespace) before the fresh /tmp hides it.
        std::string script = std::string("mount --bind \"$(dirname \"$0\")\" /mnt && "
                                         "mount -t tmpfs none /tmp && mkdir /tmp/h && ") + r.plant +
                             " && HOME=/tmp/h USER=root /mnt/tvmxc --help >/tmp/out 2>/tmp/err; echo \"rc=$?\"; "
                             "cat /tmp/err; " + r.after + " && echo unchanged";
        std::string out;
        harness::run_command({"unshare", "-m", "sh", "-c", script, kBinary}, &out);
        EXPECT_EQ(out,
                  "rc=1\nFailed to create or access user temp directory: /tmp/.tvmxc/root\n"
                  "Failed to initialize. Exiting.\nunchanged\n")
            << r.what;
    }
}

// A document that cannot be read is reported in the real error box; Enter closes it.
TEST(Program, MissingDocumentShowsTheErrorBox)
{
    harness::TempHome home;
    harness::XServer x;
    harness::XServerOptions opt;
    opt.width = 640;
    opt.height = 480;
    ASSERT_TRUE(x.start(opt));
    harness::WindowManager wm;
    ASSERT_TRUE(wm.start(x));
    harness::GuiHook hook;
    std::string missing = home.path() + "/missing.tvm8", text, stock;
    std::thread driver([&] {
        harness::HookWidget w;
        if (!hook.wait_widget("lblMessage", &w, "", 20000))
            return;
        text = w.text;
        harness::HookSnapshot snap = hook.read();
        const harness::HookWidget *img = snap.widget("imgType", w.window);
        stock = img ? img->stock : "";
        harness::key_in(w.window, "Return");
    });
    Result res = runProgram({kBinary, missing}, home.path(), x.display_name().c_str());
    driver.join();
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_EQ(text, "Could not open file: " + missing);
    EXPECT_EQ(stock, "gtk-dialog-error");
}

// A document of an older version: the re-save warning in the real box, with the warning icon.
TEST(Program, OldDocumentShowsTheResaveWarning)
{
    harness::TempHome home;
    harness::XServer x;
    harness::XServerOptions opt;
    opt.width = 640;
    opt.height = 480;
    ASSERT_TRUE(x.start(opt));
    harness::WindowManager wm;
    ASSERT_TRUE(wm.start(x));
    harness::GuiHook hook;
    std::string doc = home.path() + "/old.tvm7", text, stock;
    // A server on a closed port: after the warning the login fails at once.
    ASSERT_TRUE(harness::write_file(doc, "[TVMCONNECTION]\nVERSION=13.7.9.0\nSERVER=127.0.0.1\nPORT=1\nUID=ann\n"));
    std::atomic<bool> done{false};
    std::thread driver([&] {
        harness::HookWidget w;
        if (!hook.wait_widget("lblMessage", &w, "", 20000))
            return;
        text = w.text;
        harness::HookSnapshot snap = hook.read();
        const harness::HookWidget *img = snap.widget("imgType", w.window);
        stock = img ? img->stock : "";
        harness::key_in(w.window, "Return");
        // what follows (the password prompt, the failed login's box) is answered until the end
        std::set<unsigned long> seen = {w.window};
        while (!done) {
            harness::HookSnapshot now = hook.read();
            const harness::HookWidget *host = now.widget("edtHost");
            for (const harness::HookWindow &win : now.windows)
                if (seen.insert(win.id).second)
                    harness::key_in(win.id, host && host->window == win.id ? "alt+F4" : "Return");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    Result res = runProgram({kBinary, doc}, home.path(), x.display_name().c_str());
    done = true;
    driver.join();
    EXPECT_EQ(text, "This document was created using an older version of Tolvar Vimora Client.\nPlease re-save it now.")
        << res.err;
    EXPECT_EQ(stock, "gtk-dialog-warning");
}
