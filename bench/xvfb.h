// A private Xvfb for a benchmark program: started once with -displayfd (no authority, the
// program's own clients only), stopped at exit; and its CPU time so far.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char **environ;

namespace benchx {

struct Xvfb {
    pid_t pid = -1;
    std::string display;  // ":N" once started
};

inline Xvfb &server()
{
    static Xvfb s;
    return s;
}

inline void stopServer()
{
    Xvfb &s = server();
    if (s.pid > 0) {
        kill(s.pid, SIGTERM);
        waitpid(s.pid, nullptr, 0);
        s.pid = -1;
    }
    s.display.clear();
}

// The server's answer to a connection's setup on its local socket, within a minute.
inline bool answers(const std::string &num)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.X11-unix/X%s", num.c_str());
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool ok = connect(fd, (struct sockaddr *)&a, sizeof a) == 0 && write(fd, setup, sizeof setup) == (ssize_t)sizeof setup;
    struct pollfd p = {fd, POLLIN, 0};
    int r = 0;
    while (ok && (r = poll(&p, 1, 60000)) < 0 && errno == EINTR) {
    }
    unsigned char first = 0;
    ok = ok && r > 0 && read(fd, &first, 1) == 1 && first == 1;
    close(fd);
    return ok;
}

// Starts the server with one screen of the given geometry ("1024x768x24"); true once it runs
// (and, unless told not to wait, answers a client).
// The server writes its number and the newline in two writes, and ends when the second finds
// the pipe closed: the number is read up to the newline.
inline bool startServer(const char *screen, bool waitForAnswer = true)
{
    Xvfb &s = server();
    if (!s.display.empty())
        return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::string fd = std::to_string(fds[1]);
    const char *argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);  // clears close-on-exec
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    bool spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char **>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (!spawned) {
        close(fds[0]);
        return false;
    }
    s.pid = pid;
    std::string num;
    struct pollfd p = {fds[0], POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, 60000);  // a minute on a loaded machine
        if (r < 0 && errno == EINTR)
            continue;
        char c;
        if (r <= 0 || read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        num += c;
    }
    close(fds[0]);
    if (num.empty()) {
        stopServer();
        return false;
    }
    s.display = ":" + num;
    unsetenv("XAUTHORITY");
    atexit(stopServer);
    // The number comes before the server reads its clients: a bench starts once it answers
    // a connection's setup (the clients under test wait a few seconds at most).
    return !waitForAnswer || answers(num);
}

inline const char *display() { return server().display.c_str(); }

// The server's CPU time so far in nanoseconds, from /proc/<pid>/schedstat (/proc/<pid>/stat
// has it in clock ticks, too coarse for these streams).
inline double serverCpuNs()
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/schedstat", (int)server().pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    unsigned long long onCpu = 0;
    int got = fscanf(f, "%llu", &onCpu);
    fclose(f);
    return got == 1 ? (double)onCpu : 0;
}

}  // namespace benchx
