#include "harness/xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace harness {

int run_command(const std::vector<std::string> &argv, std::string *out)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0)
            dup2(devnull, 0);
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static std::string random_hex(size_t bytes)
{
    std::string hex;
    FILE *f = fopen("/dev/urandom", "rb");
    for (size_t i = 0; i < bytes; i++) {
        int c = f ? fgetc(f) : rand();
        char two[3];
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

    int fds[2];
    if (pipe(fds) != 0)
        return false;
    std::vector<std::string> args = {opt.binary, "-displayfd", std::to_string(fds[1]), "-auth", server_auth_};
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

    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        close(fds[0]);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            if (!getenv("TVMXC_XSERVER_VERBOSE")) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
        }
        setpgid(0, 0);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    pid_ = pid;

    std::string num;
    struct pollfd p = {fds[0], POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, 20000);
        if (r <= 0)
            break;
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n <= 0 || c == '\n')
            break;
        num += c;
    }
    close(fds[0]);
    if (num.empty()) {
        stop();
        return false;
    }
    display_ = atoi(num.c_str());

    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string dn = ":" + num;
    if (run_command({"xauth", "-q", "-f", auth_file_, "add", dn, "MIT-MAGIC-COOKIE-1", cookie_hex_}) != 0 ||
        run_command({"xauth", "-q", "-f", auth_file_, "add", std::string(host) + "/unix" + dn,
                     "MIT-MAGIC-COOKIE-1", cookie_hex_}) != 0) {
        stop();
        return false;
    }
    if (opt.listen_tcp)
        run_command({"xauth", "-q", "-f", auth_file_, "add", "127.0.0.1" + dn, "MIT-MAGIC-COOKIE-1", cookie_hex_});

    set_env_ = set_env;
    if (set_env) {
        const char *d = getenv("DISPLAY");
        const char *a = getenv("XAUTHORITY");
        had_display_ = d != nullptr;
        had_xauth_ = a != nullptr;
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
        set_env_ = false;
    }
    if (!dir_.empty()) {
        unlink(server_auth_.c_str());
        unlink(auth_file_.c_str());
        unlink((auth_file_ + "-c").c_str());
        unlink((auth_file_ + "-l").c_str());
        rmdir(dir_.c_str());
        dir_.clear();
    }
    display_ = -1;
}

void XServerEnvironment::SetUp()
{
    ASSERT_TRUE(server_.start(opt_)) << "cannot start " << opt_.binary;
}

XServer &shared_xserver(const XServerOptions &opt)
{
    static std::unique_ptr<XServer> server;
    if (!server) {
        server.reset(new XServer);
        if (!server->start(opt))
            ADD_FAILURE() << "cannot start " << opt.binary;
        atexit([] { server.reset(); });
    }
    return *server;
}

}  // namespace harness
