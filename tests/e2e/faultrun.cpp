/*
 * Runs a GUI program on private X displays and answers its dialogs while it runs, then hands back
 * exit state, output and a tally of what appeared. startWorkers brings up the displays; each run
 * call forks the program on one worker with the case's own home and temp directories. A second
 * thread polls the widget hook file and reacts through xdotool while the caller waits for the
 * child. The hook file belongs to the worker, so runs on one worker must not overlap. The
 * remaining helpers find processes by home directory, cut sanitizer reports out of stderr and
 * build scripted server conversations as comma-joined steps.
 */
#include "faultrun.h"

#include "e2e/wholeprogram.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

extern char **environ;

namespace faultrun {

bool Worker::start(int i)
{
    index = i;
    harness::XServerOptions opt;
    opt.width = 1024;
    opt.height = 768;
    opt.extra = {"-ac"};
    // The window manager is started on the X server, so the server must be up first; a failure of
    // either leaves hook unset.
    if (!x.start(opt, false) || !wm.start(x))
        return false;
    hook.reset(new harness::GuiHook());
    binary = e2e::installBinary(inst);
    return !binary.empty();
}

int Worker::xdo(const std::vector<std::string> &args) const
{
    // The --sync forms of xdotool can wait forever for a window that has gone, so timeout ends
    // them after 10 seconds with a nonzero status, which callers treat as failure.
    std::vector<std::string> argv = {"timeout", "10", "env", "DISPLAY=" + x.display_name(), "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run_command(argv);
}

bool Worker::keyIn(unsigned long window, const std::string &keys) const
{
    // windowactivate fails on a window the manager does not manage (it has no desktop): focused then.
    std::string id = std::to_string(window);
    // windowfocus is tried only when activation fails, and no key is sent unless one of the two
    // succeeded, so keys do not land in some other window.
    return (xdo({"windowactivate", "--sync", id}) == 0 || xdo({"windowfocus", "--sync", id}) == 0) &&
           xdo({"key", "--clearmodifiers", keys}) == 0;
}

bool Worker::click(const harness::HookWidget &w) const
{
    // From elsewhere, so that the button sees the pointer come in.
    if (xdo({"windowactivate", "--sync", std::to_string(w.window)}) != 0 || xdo({"mousemove", "0", "0"}) != 0 ||
        xdo({"mousemove", "--sync", std::to_string(w.x + w.w / 2), std::to_string(w.y + w.h / 2)}) != 0)
        return false;
    // Gives the program a moment to handle the pointer's arrival before the press.
    usleep(30 * 1000);
    return xdo({"click", "1"}) == 0;
}

std::vector<std::unique_ptr<Worker>> startWorkers(int n)
{
    harness::test_cert_dir();
    e2e::testCertName();
    std::vector<std::unique_ptr<Worker>> out;
    for (int i = 0; i < n; i++) {
        std::unique_ptr<Worker> w(new Worker());
        // All or nothing: one failed start returns an empty vector, and the workers already
        // started are destroyed with the local one.
        if (!w->start(i))
            return {};
        out.push_back(std::move(w));
    }
    return out;
}

bool Case::trust(const Worker &w)
{
    return e2e::pinTestCertificate(home.path(), w.cmHost() + "," + w.pmHost());
}

Result run(const Worker &w, const Case &c, const std::vector<std::string> &args, const Options &o,
           const std::function<void(pid_t)> &during)
{
    // A previous run on this worker may have left its report here; the driver would otherwise act
    // on widgets that no longer exist.
    unlink(w.hook->path().c_str());
    unlink((w.hook->path() + ".stretches").c_str());
    std::string outPath = c.tmp.file("stdout"), errPath = c.tmp.file("stderr");
    // Everything the child needs is made before the fork: it only opens, duplicates and execs.
    std::vector<std::string> all = {w.binary, "--display", w.x.display_name()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string v = *e;
        for (const char *drop : {"HOME=", "TMPDIR=", "DISPLAY=", "XAUTHORITY=", "TVMXC_GUI_HOOK=", "G_DEBUG="})
            if (v.rfind(drop, 0) == 0)
                v.clear();
        // An inherited entry gives way to one of the same name in the options. For "LANG=C" the
        // first five characters, "LANG=", are compared, so LANGUAGE is kept. Clearing the string
        // marks it as dropped.
        for (const std::string &e : o.env)
            if (v.compare(0, e.find('=') + 1, e, 0, e.find('=') + 1) == 0)
                v.clear();
        if (!v.empty())
            env.push_back(v);
    }
    env.push_back("HOME=" + c.home.path());
    env.push_back("TMPDIR=" + c.tmp.path());
    env.push_back("TVMXC_GUI_HOOK=" + w.hook->path());
    env.push_back(e2e::kFatalCriticals);
    env.insert(env.end(), o.env.begin(), o.env.end());
    // These arrays point into the strings of all and env, so neither vector may change from here
    // until the exec.
    std::vector<char *> argv, envp;
    for (const std::string &a : all)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    // The copies dup2 makes on 1 and 2 lack the close-on-exec flag and survive the exec, while
    // these descriptors close.
    int fo = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int fe = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    double start = e2e::monotonic_now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fo, 1);
        dup2(fe, 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve fails; _exit skips the exit handlers and buffered output
        // inherited from the parent, and the result shows status 127.
        _exit(127);
    }
    close(fo);
    close(fe);

    Result r;
    std::atomic<bool> done{false};
    std::mutex m;
    // Started after the fork. Until the join, the fields of r that it writes are guarded by m.
    std::thread driver([&] {
        std::set<unsigned long> asked, closed, answered;
        // A window answered is waited for until it goes or the program has ended (its last
        // report then stays in the hook).
        auto gone = [&](const char *name, int ms) {
            w.hook->wait_for([&](const harness::HookSnapshot &s) { return done || !s.widget(name); }, nullptr, ms);
        };
        while (!done) {
            harness::HookSnapshot s = w.hook->read();
            {
                // Rebuilt on each pass, so what remains at the end is the last screen seen, for
                // the timeout message.
                std::string seen;
                for (const harness::HookWindow &hw : s.windows)
                    seen += "window " + std::to_string(hw.id) + " \"" + hw.title + "\"\n";
                for (const harness::HookWidget &hw : s.widgets)
                    if (hw.visible)
                        seen += "  " + hw.name + " \"" + hw.text.substr(0, 60) + "\"\n";
                std::lock_guard<std::mutex> l(m);
                r.shown = seen;
            }
            const harness::HookWidget *q = s.widget(o.cert == CERT_ACCEPT ? "btnAccept" : "btnDecline");
            const harness::HookWidget *b = s.widget("lblMessage"), *h = s.widget("edtHost");
            if (q && q->visible) {
                // Counted once per window id, though the click is repeated on each pass while the
                // button stays visible.
                if (asked.insert(q->window).second) {
                    std::lock_guard<std::mutex> l(m);
                    r.certQuestions++;
                }
                w.click(*q);
            } else if (b && b->visible) {
                // The reconnect notice stays open (closing it cancels the reconnection).
                bool notice = b->text.find("attempting to recover") != std::string::npos;
                {
                    // One text per box: a box slow to go under load is seen again, not twice.
                    std::lock_guard<std::mutex> l(m);
                    if (notice ? r.boxes.find(b->text) == std::string::npos : answered.insert(b->window).second)
                        r.boxes += b->text + "|";
                }
                if (!notice) {
                    w.keyIn(b->window, o.boxKeys);
                    gone("lblMessage", 3000);
                }
            } else if (h && h->visible) {
                if (closed.insert(h->window).second) {
                    std::lock_guard<std::mutex> l(m);
                    r.connWindows++;
                }
                w.keyIn(h->window, "alt+F4");
                gone("edtHost", 1500);
            }
            usleep(100 * 1000);
        }
    });
    // Runs on the calling thread while the driver keeps answering dialogs. Its time counts in
    // r.seconds but not against o.timeout, whose wait begins afterwards.
    if (during)
        during(pid);
    int st = 0;
    bool timedOut = !e2e::reapWithin(pid, o.timeout, &st);
    r.seconds = e2e::monotonic_now() - start;
    // Must precede the join: it ends both the polling loop and a wait inside gone. After the join,
    // r can be read without the lock.
    done = true;
    driver.join();
    // Exit code 3 gives status 3 and signal 0; death by signal 6 gives status -1 and signal 6.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    r.out = harness::read_file(outPath);
    r.err = harness::read_file(errPath);
    if (timedOut)
        r.err += "\n[killed after " + std::to_string(o.timeout) + " s; shown:\n" + r.shown + "]";
    return r;
}

std::vector<int> processesWithHome(const std::string &home)
{
    std::vector<int> out;
    std::string want = "HOME=" + home;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        // Names that are not numbers, such as "self", become 0 and are skipped.
        int pid = atoi(e->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        std::string env = harness::read_file("/proc/" + std::to_string(pid) + "/environ");
        for (size_t p = 0; p < env.size();) {
            size_t z = env.find('\0', p);
            if (z == std::string::npos)
                z = env.size();
            // Whole entries are compared, so a home of /t/a does not match /t/ab. Entries end in a
            // NUL: in "A=1\0HOME=/t\0" the first spans 0 to 3 and the next starts at 4.
            if (env.compare(p, z - p, want) == 0)
                out.push_back(pid);
            p = z + 1;
        }
    }
    closedir(d);
    return out;
}

std::string sanitizerReport(const std::string &err)
{
    // Marks are tried in list order, so an AddressSanitizer error is chosen even when a "runtime
    // error:" stands earlier in the text. At most 2000 characters are returned, or an empty string
    // if no mark is found.
    for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
        size_t p = err.find(mark);
        if (p != std::string::npos)
            return err.substr(p, 2000);
    }
    return "";
}

// The user name is spliced between quotes unescaped, so it must not contain a quote or backslash.
std::string login(const std::string &user)
{
    return harness::step_handshake() + "," + harness::step_expect(17, 1, kAuthTypes) + "," +
           harness::step_reply(17, 1, 1,
                               "[[\"version\",[13,9,0,0]],[\"byte\",4],[\"byte\",0],[\"string\",\"" + user +
                                   "\"],[\"string\",\"\"]]");
}

// The pairs text goes inside the block's brackets as it stands, so it must already be a
// comma-separated list of elements; told is handed to tell along with the reply.
std::string pmLaunch(int proxyPort, const std::string &key, const std::string &pairs, const std::string &told)
{
    return harness::step_handshake() + "," +
           harness::step_expect(20, 5, "[\"byte\",\"userfile\",\"userfile\",\"string\",\"sockaddr\",\"version\"]") +
           "," +
           harness::tell(harness::step_reply(20, 5, 1,
                                             "[[\"u16\",6010],[\"block\",\"TWEB\",[" + pairs + "]],[\"u16\"," +
                                                 std::to_string(proxyPort) + "],[\"version\",[13,9,0,0]],[\"string\",\"" +
                                                 key + "\"]]"),
                         told);
}

std::string cmLaunch(const std::string &pm, const std::string &token, const std::string &told)
{
    // The login exchange comes first, so the launch request is expected only after it has been
    // answered.
    return login() + "," + harness::step_expect(24, 1, kLaunchTypes) + "," +
           harness::tell(harness::step_reply(24, 1, 1,
                                             "[[\"byte\",0],[\"u16\",10],[\"string\",\"" + pm +
                                                 "\"],[\"userfile\",\"alice,p,desk.cfg,,\"],[\"string\",\"" +
                                                 token + "\"]]"),
                         told);
}

}  // namespace faultrun
