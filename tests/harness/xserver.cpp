/*
 * Starts child processes for tests and runs a private X server on top of that. Commands and
 * servers go through the same spawn wrapper; run_command waits for its child under a deadline,
 * while spawn_process leaves the child to the caller. Starting a server makes a temporary
 * directory with two authority files sharing one cookie, waits for the display number on a pipe,
 * and can then point DISPLAY and XAUTHORITY at it. Stopping ends the process, restores the
 * environment and removes the files, and also cleans up after a start that failed halfway.
 */
#include "harness/xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

extern char **environ;

namespace harness {

int test_depth()
{
    const char *v = getenv("TVMXC_TEST_DEPTH");
    int d = v && *v ? atoi(v) : 0;
    // An unset, empty, non-numeric or out-of-range value gives 24.
    return d >= 1 && d <= 32 ? d : 24;
}

static int64_t now_ms()
{
    // The monotonic clock keeps deadlines right when the system time is changed.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Everything a spawned child needs is made before it starts: the test process has threads (and
// a sanitizer's allocator), so nothing may allocate between fork and exec.
struct Spawn {
    // Points into the caller's strings, which must outlive this object and stay unchanged until
    // start() returns.
    std::vector<char *> argv;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    explicit Spawn(const std::vector<std::string> &args)
    {
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~Spawn()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    // The child's process id, -1 when it could not start. envp null: this process's environment.
    pid_t start(char *const *envp = nullptr)
    {
        pid_t pid;
        return posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp ? envp : environ) == 0 ? pid : -1;
    }
};

// Reaps pid; killed once the deadline (monotonic ms) has passed. False when it had to be killed.
static bool reap_by(pid_t pid, int64_t deadline, int *status)
{
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        // An error such as ECHILD ends the wait too and counts as false.
        if (r == pid || (r < 0 && errno != EINTR))
            return r == pid;
        if (now_ms() >= deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be ignored, so this blocking wait collects the child and leaves no
            // zombie.
            waitpid(pid, status, 0);
            return false;
        }
        usleep(5000);
    }
}

// Returns the exit status, or -1 when the child cannot start, overruns timeout_ms or dies from a
// signal. Standard output is captured, even if partial; standard error stays the test's own.
int run_command(const std::vector<std::string> &argv, std::string *out, int timeout_ms)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    Spawn sp(argv);
    posix_spawn_file_actions_adddup2(&sp.actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&sp.actions, 0, "/dev/null", O_RDWR, 0);
    pid_t pid = sp.start();
    // With our copy of the write end open, read() would never report the end of the output.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    int64_t deadline = now_ms() + timeout_ms;
    std::string text;
    char buf[4096];
    struct pollfd p = {fds[0], POLLIN, 0};
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0)
            break;
        // Waits at most a second at a time, then works out the remaining time again.
        int r = poll(&p, 1, (int)std::min<int64_t>(left, 1000));
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    // One deadline covers both output and exit: a child that closes its output after 3 of 10
    // seconds has 7 left to end.
    bool ended = reap_by(pid, deadline, &status);
    if (out)
        *out = text;
    if (!ended) {
        fprintf(stderr, "harness: %s killed after %d ms\n", argv[0].c_str(), timeout_ms);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t spawn_process(const std::vector<std::string> &argv, const SpawnOptions &o)
{
    // this process's entries, then the ones set: each name once, the last setting kept
    std::vector<std::string> env;
    auto name_of = [](const std::string &v) { return v.substr(0, v.find('=')); };
    // Drops the entry of the same name and appends the new one: A=1, B=2 with A=3 put becomes B=2,
    // A=3.
    auto put = [&](const std::string &v) {
        std::string name = name_of(v);
        env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string &e) { return name_of(e) == name; }),
                  env.end());
        env.push_back(v);
    };
    // The unset list filters inherited entries alone, so a name that is also in o.env is still
    // set.
    for (char **e = environ; *e; e++)
        if (std::find(o.unset.begin(), o.unset.end(), name_of(*e)) == o.unset.end())
            env.push_back(*e);
    for (const std::string &v : o.env)
        put(v);
    std::vector<char *> envp;
    // These pointers refer to the strings in env, which must not change from here on.
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    Spawn sp(argv);
    if (!o.out.empty()) {
        posix_spawn_file_actions_addopen(&sp.actions, 1, o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Sharing one descriptor shares the file offset; opening the file twice would let the two
        // streams overwrite each other.
        if (o.err == o.out)
            posix_spawn_file_actions_adddup2(&sp.actions, 1, 2);
    }
    if (!o.err.empty() && o.err != o.out)
        posix_spawn_file_actions_addopen(&sp.actions, 2, o.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o.own_group) {
        posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child leader of a new group numbered by its own process id, so a
        // signal to that group reaches its descendants that stay in it.
        posix_spawnattr_setpgroup(&sp.attr, 0);
    }
    return sp.start(envp.data());
}

static std::string random_hex(size_t bytes)
{
    std::string hex;
    FILE *f = fopen("/dev/urandom", "rb");
    for (size_t i = 0; i < bytes; i++) {
        int c = f ? fgetc(f) : rand();
        char two[3];
        // Two digits a byte, zero-padded: 10 becomes "0a", and 16 bytes make a cookie of 32
        // digits.
        snprintf(two, sizeof two, "%02x", c & 0xFF);
        hex += two;
    }
    if (f)
        fclose(f);
    return hex;
}

static void harness_touch(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0)
        close(fd);
}

bool XServer::start(const XServerOptions &opt, bool set_env)
{
    // A second start replaces the running server and first puts back the environment it had
    // changed.
    stop();
    char tmpl[] = "/tmp/tvmxc-x-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    dir_ = tmpl;
    server_auth_ = dir_ + "/server.auth";
    auth_file_ = dir_ + "/client.auth";
    cookie_hex_ = random_hex(16);
    harness_touch(server_auth_);
    harness_touch(auth_file_);
    // The server takes every cookie of its file, whatever display the entry names.
    if (run_command({"xauth", "-q", "-f", server_auth_, "add", ":0", "MIT-MAGIC-COOKIE-1", cookie_hex_}) != 0)
        return false;

    // Close-on-exec, so that no other child started meanwhile holds the pipe; the server's
    // end is kept open for it alone.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // With -displayfd the server picks a free display itself and writes its number and a newline
    // to that descriptor, so parallel tests need not agree on numbers.
    std::vector<std::string> args = {opt.binary, "-displayfd", std::to_string(fds[1]), "-auth", server_auth_};
    // Xvfb takes the screen number before the geometry ("0 800x600x24"); other servers are given
    // the geometry alone.
    if (opt.binary == "Xvfb") {
        args.push_back("-screen");
        args.push_back("0");
        args.push_back(std::to_string(opt.width) + "x" + std::to_string(opt.height) + "x" + std::to_string(opt.depth));
    } else {
        args.push_back("-screen");
        args.push_back(std::to_string(opt.width) + "x" + std::to_string(opt.height) + "x" + std::to_string(opt.depth));
    }
    if (opt.iglx)
        args.push_back("+iglx");
    if (opt.noreset)
        args.push_back("-noreset");
    if (opt.listen_tcp) {
        args.push_back("-listen");
        args.push_back("tcp");
    } else {
        args.push_back("-nolisten");
        args.push_back("tcp");
    }
    for (auto &e : opt.extra)
        args.push_back(e);

    Spawn sp(args);
    // Duplicating the descriptor onto itself clears close-on-exec in the child and keeps the
    // number that -displayfd was given.
    posix_spawn_file_actions_adddup2(&sp.actions, fds[1], fds[1]);
    posix_spawn_file_actions_addopen(&sp.actions, 0, "/dev/null", O_RDWR, 0);
    if (!getenv("TVMXC_XSERVER_VERBOSE")) {
        posix_spawn_file_actions_addopen(&sp.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&sp.actions, 1, 2);
    }
    // a group of its own: a terminal's Ctrl+C reaches the test, not the server under it
    posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&sp.attr, 0);
    pid_t pid = sp.start();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    // Once our copy is closed, a server that dies early ends the read at once instead of using up
    // the whole minute.
    close(fds[1]);
    pid_ = pid;

    std::string num;
    struct pollfd p = {fds[0], POLLIN, 0};
    // A loaded machine may take long to start a server: a minute for its display number.
    int64_t deadline = now_ms() + 60000;
    for (;;) {
        int64_t left = deadline - now_ms();
        int r = left > 0 ? poll(&p, 1, (int)left) : 0;
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char c;
        ssize_t n = read(fds[0], &c, 1);
        // The newline ends the number: "57" and a newline leave "57" in num.
        if (n <= 0 || c == '\n')
            break;
        num += c;
    }
    close(fds[0]);
    // Nothing arrived: the server died or the time ran out. stop() ends what still runs and
    // removes the directory.
    if (num.empty()) {
        stop();
        return false;
    }
    display_ = atoi(num.c_str());

    char host[256] = "";
    gethostname(host, sizeof host - 1);
    // The client file can be filled only now that the number is known. It holds the server's
    // cookie under the names of this display, such as ":57" and the host name followed by
    // "/unix:57".
    std::string dn = ":" + num;
    if (run_command({"xauth", "-q", "-f", auth_file_, "add", dn, "MIT-MAGIC-COOKIE-1", cookie_hex_}) != 0 ||
        run_command({"xauth", "-q", "-f", auth_file_, "add", std::string(host) + "/unix" + dn,
                     "MIT-MAGIC-COOKIE-1", cookie_hex_}) != 0) {
        stop();
        return false;
    }
    if (opt.listen_tcp)
        run_command({"xauth", "-q", "-f", auth_file_, "add", "127.0.0.1" + dn, "MIT-MAGIC-COOKIE-1", cookie_hex_});

    // Set only after everything above succeeded, so that stop() on a failed start does not touch
    // the environment.
    set_env_ = set_env;
    if (set_env) {
        const char *d = getenv("DISPLAY");
        const char *a = getenv("XAUTHORITY");
        had_display_ = d != nullptr;
        had_xauth_ = a != nullptr;
        // Copied before setenv, which may invalidate the pointers getenv returned.
        old_display_ = d ? d : "";
        old_xauth_ = a ? a : "";
        setenv("DISPLAY", dn.c_str(), 1);
        setenv("XAUTHORITY", auth_file_.c_str(), 1);
    }
    return true;
}

void XServer::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        // Allows about two seconds (100 rounds of 20 ms) for an orderly exit before SIGKILL.
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(20000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (set_env_) {
        if (had_display_)
            setenv("DISPLAY", old_display_.c_str(), 1);
        else
            unsetenv("DISPLAY");
        if (had_xauth_)
            setenv("XAUTHORITY", old_xauth_.c_str(), 1);
        else
            unsetenv("XAUTHORITY");
        // Cleared so that a repeated stop() does not restore the old values over later changes.
        set_env_ = false;
    }
    if (!dir_.empty()) {
        unlink(server_auth_.c_str());
        unlink(auth_file_.c_str());
        // Lock files xauth may leave behind; rmdir fails unless the directory is empty.
        unlink((auth_file_ + "-c").c_str());
        unlink((auth_file_ + "-l").c_str());
        rmdir(dir_.c_str());
        dir_.clear();
    }
    display_ = -1;
}

void XServerEnvironment::SetUp()
{
    // A fatal failure here keeps the test program from running its tests without a server.
    ASSERT_TRUE(server_.start(opt_)) << "cannot start " << opt_.binary;
}

XServer &shared_xserver(const XServerOptions &opt)
{
    // The first call's options decide the server; later calls get the same object whatever they
    // pass, and a failed start is not tried again.
    static std::unique_ptr<XServer> server;
    if (!server) {
        server.reset(new XServer);
        if (!server->start(opt))
            ADD_FAILURE() << "cannot start " << opt.binary;
        // Registered after the static pointer was constructed, so it runs before that pointer is
        // destroyed.
        atexit([] { server.reset(); });
    }
    return *server;
}

}  // namespace harness
