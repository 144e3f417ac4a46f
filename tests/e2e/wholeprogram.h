// The real tvmxc binary run against the simulated servers: an installation of its own (the
// binary and the deployment file of the cipher keys), a temporary HOME whose certificate store
// trusts the simulated servers' certificate, and a driver that answers the windows a run shows
// through the GUI's test hook and xdotool.
#pragma once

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
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

inline double monotonic_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

inline std::string upper(std::string s)
{
    for (char &c : s)
        c = (char)toupper((unsigned char)c);
    return s;
}

struct Result {
    int status = -1;
    std::string out, err;
    double ended = 0;  // monotonic seconds when the process was reaped
    // when its exit began: its threads first seen stopped for the sanitizer's leak scan (which
    // takes seconds on a loaded machine), else when it was reaped
    double exiting = 0;
};

// The deployment file of the cipher keys the tests decipher with.
inline const char *cipher_ini()
{
    return "[PasswordCipher]\nAESPassPhrase=0123456789abcdefghijkl\n"
           "OldStyleKey=abcdefghijklmnopqrstuvwxyz01234567\n";
}

// An installation of its own in dir: the built binary as "tvmxc" beside its "tvmxc.ini" of the
// text given and the pictures ("images") it shows. The binary's path, "" on failure.
inline std::string installBinary(const harness::TempDir &dir, const std::string &ini = cipher_ini())
{
    std::string binary = dir.file("tvmxc");
    if (harness::run_command({"cp", TVMXC_BINARY_DIR "/main/tvmxc", binary}) != 0 ||
        harness::run_command({"cp", "-R", TVMXC_BINARY_DIR "/main/images", dir.file("images")}) != 0 ||
        !harness::write_file(dir.file("tvmxc.ini"), ini))
        return "";
    return binary;
}

// The test certificate's name in a store: its SHA-256 fingerprint in upper-case hexadecimal.
inline const std::string &testCertName()
{
    static std::string name;
    if (!name.empty())
        return name;
    std::string out;
    harness::run_command(
        {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", harness::test_cert_dir() + "/c.pem"}, &out);
    size_t eq = out.find('=');
    if (eq == std::string::npos)
        return name;
    for (char c : out.substr(eq + 1))
        if (isxdigit((unsigned char)c))
            name += (char)toupper((unsigned char)c);
    return name;
}

// The per-version directory under a HOME (".clusterHosts" and the store live there).
inline std::string versionDir(const std::string &home)
{
    return home + "/Tolvar_Vimora_Client/13.80";
}

// Pins the test certificate in the store under HOME for the hosts named ("a,b,c").
inline bool pinTestCertificate(const std::string &home, const std::string &hosts)
{
    const std::string &name = testCertName();
    std::string dir = versionDir(home) + "/Cert";
    return !name.empty() && harness::run_command({"mkdir", "-p", dir}) == 0 &&
           harness::write_file(dir + "/" + name, harness::read_file(harness::test_cert_dir() + "/c.pem")) &&
           harness::write_file(dir + "/Peers.ini", "[" + name + "]\nHosts=" + hosts + "\n");
}

// Whether a thread of the process is in a tracing stop: the sanitizer's leak scan at exit
// stops every thread so.
inline bool tracingStopped(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool stopped = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string stat = harness::read_file(dir + "/" + e->d_name + "/stat");
        size_t p = stat.rfind(')');
        if (p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 't') {
            stopped = true;
            break;
        }
    }
    closedir(d);
    return stopped;
}

// Waits for a started process, killed after timeout seconds; its wait status in *st. 0 when
// it had to be killed. exiting, when given, gets when its exit began (see Result).
inline bool reapWithin(pid_t pid, int timeout, int *st, double *exiting = nullptr)
{
    *st = 0;
    if (exiting)
        *exiting = 0;
    for (int i = 0; pid > 0; i++) {
        if (exiting && *exiting == 0 && tracingStopped(pid))
            *exiting = monotonic_now();
        if (waitpid(pid, st, WNOHANG) == pid) {
            if (exiting && *exiting == 0)
                *exiting = monotonic_now();
            // a GTK or GLib critical made fatal stops the program on SIGTRAP
            EXPECT_FALSE(WIFSIGNALED(*st) && (WTERMSIG(*st) == SIGTRAP || WTERMSIG(*st) == SIGABRT))
                << "the program stopped on signal " << WTERMSIG(*st) << " (a fatal critical or an abort)";
            return true;
        }
        if (i >= timeout * 20) {
            kill(pid, SIGKILL);
            waitpid(pid, st, 0);
            return false;
        }
        usleep(50 * 1000);
    }
    return false;
}

// The exit status of a wait status; -1 for a process ended by a signal.
inline int exitStatus(int st)
{
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A JSON string of the text (as the simulated servers' logs write it). Bytes from 0x80 on pass
// as they are (UTF-8 text), or with latin1 each as the character of its own code.
inline std::string json(const std::string &t, bool latin1 = false)
{
    std::string out = "\"";
    for (unsigned char c : t) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || (latin1 && c >= 0x7f)) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

// A test suite sharing one private X server of W x H with openbox.
template <int W, int H>
class DisplaySuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        harness::XServerOptions opt;
        opt.width = W;
        opt.height = H;
        if (x_.start(opt))
            wm_.start(x_);
    }
    static void TearDownTestSuite()
    {
        wm_.stop();
        x_.stop();
    }
    static inline harness::XServer x_;
    static inline harness::WindowManager wm_;
};

// Lower-case hexadecimal of the bytes.
inline std::string hex(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Every regular file under dir (recursively), read whole.
inline void readTree(const std::string &dir, std::vector<std::pair<std::string, std::string>> &out)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            readTree(p, out);
        else if (S_ISREG(st.st_mode))
            out.push_back({p, harness::read_file(p)});
    }
    closedir(d);
}

// Every run of the program stops at a GTK or GLib critical (a run may set G_DEBUG otherwise).
inline constexpr const char *kFatalCriticals = "G_DEBUG=fatal-criticals";

// A stand-in program for a child the client starts (put first on PATH under the child's
// name): appends "name: fd target, ..." of the descriptors it was started with to log (its
// interpreter's own, the script and the listing, are left out), prints out and ends with 0.
inline bool writeFdRecorder(const std::string &path, const std::string &log, const std::string &out = "")
{
    std::string text = "#!" + harness::python3() + " -S\n"
                       "import os, sys\n"
                       "me = os.path.realpath(sys.argv[0])\n"
                       "d = os.open('/proc/self/fd', os.O_RDONLY | os.O_DIRECTORY)\n"
                       "seen = []\n"
                       "for n in sorted(int(x) for x in os.listdir(d)):\n"
                       "    try:\n"
                       "        t = os.readlink('/proc/self/fd/%d' % n)\n"
                       "    except OSError:\n"
                       "        continue\n"
                       "    if n != d and t != me:\n"
                       "        seen.append('%d %s' % (n, t))\n"
                       "with open(" + json(log) + ", 'a') as f:\n"
                       "    f.write(os.path.basename(sys.argv[0]) + ': ' + ', '.join(seen) + '\\n')\n"
                       "sys.stdout.write(" + json(out) + ")\n";
    return harness::write_file(path, text) && chmod(path.c_str(), 0755) == 0;
}

// The recorded lines whose descriptors are other than 0, 1 and 2 (each names its targets).
inline std::string fdsBeyondTheStandardThree(const std::string &log)
{
    std::string bad, line;
    for (char c : harness::read_file(log) + "\n") {
        if (c != '\n') {
            line += c;
            continue;
        }
        size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            std::string rest = line.substr(colon + 2), extra;
            size_t at = 0;
            while (at < rest.size()) {
                size_t end = rest.find(", ", at);
                std::string item = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
                if (item.compare(0, 2, "0 ") && item.compare(0, 2, "1 ") && item.compare(0, 2, "2 "))
                    extra += (extra.empty() ? "" : ", ") + item;
                at = end == std::string::npos ? rest.size() : end + 2;
            }
            if (!extra.empty())
                bad += line.substr(0, colon) + " holds " + extra + "; ";
        }
        line.clear();
    }
    return bad;
}

// How a run is started: its words (the program first, looked up on PATH when it names no
// directory), HOME and TMPDIR, the files its output and its errors go to (one file for both
// when the same) and further "NAME=value" settings. DISPLAY is removed unless set there.
struct Launch {
    std::vector<std::string> argv;
    std::string home, tmp, out, err;
    std::vector<std::string> env;
};

// Starts the run; its process id.
inline pid_t spawn(const Launch &l)
{
    harness::SpawnOptions o;
    o.env = {"HOME=" + l.home, "TMPDIR=" + l.tmp, kFatalCriticals};
    o.env.insert(o.env.end(), l.env.begin(), l.env.end());
    o.unset = {"DISPLAY"};
    o.out = l.out;
    o.err = l.err;
    return harness::spawn_process(l.argv, o);
}

class Program {
public:
    // hosts: the addresses the simulated servers listen on (the store names them for the certificate).
    bool install(const std::string &hosts)
    {
        binary_ = installBinary(inst_);
        return !binary_.empty() && pinTestCertificate(home_.path(), hosts);
    }
    // The per-version directory under HOME (".clusterHosts" lives there).
    std::string verDir() const { return versionDir(home_.path()); }
    const harness::TempDir &home() const { return home_; }
    const harness::TempDir &tmp() const { return tmp_; }

    // Starts the program with HOME, TMPDIR and the display given; its process id.
    pid_t spawn(const std::string &display, const std::vector<std::string> &args)
    {
        Launch l{{binary_, "--display", display}, home_.path(), tmp_.path(), io_.file("out"), io_.file("err"), {}};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        return e2e::spawn(l);
    }
    // Waits for the started program; killed after timeout seconds.
    Result reap(pid_t pid, int timeout = 60)
    {
        int st = 0;
        Result r;
        reapWithin(pid, timeout, &st, &r.exiting);
        r.ended = monotonic_now();
        if (r.exiting == 0)
            r.exiting = r.ended;
        r.status = pid > 0 ? exitStatus(st) : -1;
        r.out = harness::read_file(io_.file("out"));
        r.err = harness::read_file(io_.file("err"));
        return r;
    }
    // The program run to its end.
    Result run(const std::string &display, const std::vector<std::string> &args, int timeout = 60)
    {
        return reap(spawn(display, args), timeout);
    }

private:
    harness::TempDir home_, tmp_, io_, inst_;
    std::string binary_;
};

// Answers what a run shows while it goes on: accepts certificate questions, types the queued
// answers into the authentication prompt, closes the connection window with the window
// manager, answers message boxes with Enter and keeps their texts. The reconnect notice is
// left open, or cancelled once it shows when cancelNotice is set. The buttons named are pressed
// whenever they show and can be pressed.
class Driver {
public:
    explicit Driver(std::deque<std::string> answers = {}, bool cancelNotice = false,
                    std::vector<std::string> buttons = {})
        : answers_(std::move(answers)), cancelNotice_(cancelNotice), buttons_(std::move(buttons)),
          t_([this] { loop(); })
    {
    }
    ~Driver() { stop(); }
    void stop()
    {
        done_ = true;
        if (t_.joinable())
            t_.join();
    }
    // The texts seen, each followed by "|": boxes, notices, prompts ("prompt:" and its text),
    // "connection window".
    std::string seen()
    {
        std::lock_guard<std::mutex> l(m_);
        return seen_;
    }
    // What the program shows now (the GUI hook's last report).
    harness::HookSnapshot shown() { return hook_.read(); }
    // Monotonic seconds when the reconnect notice was first seen, when its cancel began (the
    // driver went for its button) and when the cancelling click had been sent.
    double noticeShown() const { return noticeShown_; }
    double noticeCancelled() const { return noticeCancelled_; }
    double noticeClicked() const { return noticeClicked_; }

private:
    void note(const std::string &s, bool once = false)
    {
        std::lock_guard<std::mutex> l(m_);
        if (!once || seen_.find(s + "|") == std::string::npos)
            seen_ += s + "|";
    }
    // Waits until no window shows the widget, or the driver is stopped (the program has ended:
    // its last report stays in the hook).
    void gone(const char *name, int timeout_ms)
    {
        hook_.wait_for([&](const harness::HookSnapshot &s) { return done_ || !s.widget(name); }, nullptr, timeout_ms);
    }
    void loop()
    {
        while (!done_) {
            harness::HookSnapshot s = hook_.read();
            for (const std::string &name : buttons_)
                if (const harness::HookWidget *b = s.widget(name); b && b->visible && b->sensitive) {
                    note("pressed " + name);
                    hook_.press(name, 1);
                }
            if (const harness::HookWidget *w = s.widget("btnAccept"); w && w->visible) {
                hook_.press("btnAccept");
            } else if (const harness::HookWidget *a = s.widget("edtAnswer"); a && a->visible) {
                const harness::HookWidget *p = s.widget("txtPrompt", a->window);
                note("prompt:" + (p ? p->text : std::string()));
                std::string answer = answers_.empty() ? "" : answers_.front();
                if (!answers_.empty())
                    answers_.pop_front();
                harness::type_in(a->window, answer);
                harness::key_in(a->window, "Return");
                gone("edtAnswer", 5000);
            } else if (const harness::HookWidget *m = s.widget("lblMessage"); m && m->visible) {
                bool notice = m->text.find("attempting to recover") != std::string::npos;
                // one text per box: a box slow to go under load is seen again, not twice
                if (notice || answered_.insert(m->window).second)
                    note(m->text, notice);
                if (!notice) {
                    harness::key_in(m->window, "Return");
                    gone("lblMessage", 3000);
                    continue;
                }
                if (noticeShown_ == 0)
                    noticeShown_ = monotonic_now();
                // (A program that ends at the click leaves its last report behind.)
                if (cancelNotice_ && noticeCancelled_ == 0) {
                    noticeCancelled_ = monotonic_now();
                    harness::HookWidget b;
                    if (hook_.wait_widget("btn", &b) && harness::click_widget(b))
                        noticeClicked_ = monotonic_now();
                }
            } else if (const harness::HookWidget *h = s.widget("edtHost"); h && h->visible) {
                note("connection window", true);
                harness::key_in(h->window, "alt+F4");
                gone("edtHost", 1500);
            }
            usleep(100 * 1000);
        }
    }
    harness::GuiHook hook_;
    std::deque<std::string> answers_;
    bool cancelNotice_;
    std::vector<std::string> buttons_;
    std::atomic<bool> done_{false};
    std::atomic<double> noticeShown_{0}, noticeCancelled_{0}, noticeClicked_{0};
    std::mutex m_;
    std::string seen_;
    std::set<unsigned long> answered_;  // the boxes answered (their windows)
    std::thread t_;
};

// Script pieces of the simulated servers.
inline const char *auth_types()
{
    return "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]";
}

// The authentication reply: status, permission bits, prompt kind, user, extra text, version.
inline std::string auth_reply(int status, int perms = 4, int kind = 0, const std::string &extra = "",
                              const std::string &version = "[13,9,0,0]")
{
    return harness::step_reply(17, 1, status,
                               "[[\"version\"," + version + "],[\"byte\"," + std::to_string(perms) + "],[\"byte\"," +
                                   std::to_string(kind) + "],[\"string\",\"alice\"],[\"string\",\"" + extra + "\"]]");
}

inline std::string login(const std::string &reply = auth_reply(1), int handshake = 0)
{
    return harness::step_handshake(handshake) + "," + harness::step_expect(17, 1, auth_types()) + "," + reply;
}

// The proxy manager's launch reply with the configuration pairs and the proxy key; it touches
// told (the proxy's, when given) once sent.
inline std::string pm_launch(int proxyPort, const std::string &key, const std::string &pairs,
                             const std::string &told = "")
{
    return harness::step_handshake() + "," +
           harness::step_expect(20, 5, "[\"byte\",\"userfile\",\"userfile\",\"string\",\"sockaddr\",\"version\"]") + "," +
           harness::tell(harness::step_reply(20, 5, 1,
                                             "[[\"u16\",6010],[\"block\",\"TWEB\",[" + pairs + "]],[\"u16\"," +
                                                 std::to_string(proxyPort) + "],[\"version\",[13,9,0,0]],[\"string\",\"" +
                                                 key + "\"]]"),
                         told);
}

// The cluster manager's launch reply naming the proxy manager, after the given login; it
// touches told (the proxy manager's, when given) once sent.
inline std::string cm_launch(const std::string &pm, const std::string &loginSteps = login(),
                             const std::string &told = "")
{
    return loginSteps + "," +
           harness::step_expect(24, 1, "[\"byte\",\"byte\",\"string\",\"string\",\"string\",\"string\"]") + "," +
           harness::tell(harness::step_reply(24, 1, 1,
                                             "[[\"byte\",0],[\"u16\",10],[\"string\",\"" + pm +
                                                 "\"],[\"userfile\",\"alice,p,desk.cfg,,\"],[\"string\",\"tok\"]]"),
                         told);
}

// A session proxy that declares itself ready for reconnection, then closes the link (and
// touches cut, when given).
inline std::string proxy_then_cut(const std::string &key, const std::string &cut = "")
{
    return "{\"op\":\"front_end\",\"key\":\"" + key +
           "\"},{\"op\":\"setup\",\"key\":\"SK\"},"
           "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"},"
           "{\"op\":\"send\",\"opcode\":40,\"body_hex\":\"0000000000\"},"
           "{\"op\":\"send\",\"opcode\":39},{\"op\":\"expect\",\"code\":6,\"timeout\":10},"
           "{\"op\":\"sleep\",\"seconds\":1}," +
           harness::tell("{\"op\":\"close\"}", cut);
}

// A session proxy that runs until its Quit.
inline std::string proxy_until_quit(const std::string &key)
{
    return "{\"op\":\"front_end\",\"key\":\"" + key +
           "\"},{\"op\":\"setup\",\"key\":\"SK\"},"
           "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"},"
           "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":20}";
}

}  // namespace e2e
