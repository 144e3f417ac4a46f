/*
 * Forks a child that sets up its own namespaces and ids, runs the test function there and sends
 * its text back through a pipe. Setup goes from network to mounts to ids, because unsharing and
 * mounting need privileges that the change of ids gives up. When a setup step fails, its text is
 * sent instead and the function does not run.
 */
#include "harness/child.h"

#include <grp.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace harness {

// A network namespace of the child's own: nothing in it but its loopback interface, brought up.
static std::string own_network()
{
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("network namespace: ") + strerror(errno);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    // The current flags are read first, so that adding IFF_UP keeps the others.
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0)
        close(s);
    return up ? "" : std::string("loopback up: ") + strerror(errno);
}

static std::string child_setup(const ChildOptions &opt)
{
    if (opt.own_network) {
        std::string r = own_network();
        if (!r.empty())
            return r;
    }
    if (opt.own_mounts || !opt.binds.empty()) {
        // Made private from the root down, so that the binds below do not spread to the parent's
        // mounts.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("namespace: ") + strerror(errno);
        for (auto &b : opt.binds)
            if (mount(b.first.c_str(), b.second.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return "bind " + b.second + ": " + strerror(errno);
    }
    // The uid goes last: without root's privileges the groups and gid could no longer be set.
    if (opt.as_nobody && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                          setresuid(65534, 65534, 65534) != 0))
        return "setresuid";
    if (opt.uid >= 0 || opt.gid >= 0) {
        std::vector<gid_t> g(opt.groups.begin(), opt.groups.end());
        if (setgroups(g.size(), g.data()) != 0 || (opt.gid >= 0 && setresgid(opt.gid, opt.gid, opt.gid) != 0) ||
            (opt.uid >= 0 && setresuid(opt.uid, opt.uid, opt.uid) != 0))
            return std::string("set ids: ") + strerror(errno);
    }
    return "";
}

std::string run_in_child(const ChildOptions &opt, const std::function<std::string()> &fn)
{
    int p[2];
    if (pipe(p) != 0)
        return "pipe";
    pid_t pid = fork();
    if (pid < 0)
        return "fork";
    if (pid == 0) {
        close(p[0]);
        std::string r = child_setup(opt);
        if (r.empty())
            r = fn();
        if (write(p[1], r.data(), r.size()) < 0)
            _exit(2);
        // _exit skips the exit handlers and stdio buffers inherited from the parent.
        _exit(0);
    }
    // While the parent held this end open, the read loop would never see end of file.
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        out += " (child died)";
    return out;
}

}  // namespace harness
