// A private Xvfb for a benchmark program: started once with -displayfd (no authority, the
// program's own clients only), stopped at exit; and its CPU time so far.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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
}

// Starts the server with one screen of the given geometry ("1024x768x24"); true once it runs.
inline bool startServer(const char *screen)
{
    Xvfb &s = server();
    if (!s.display.empty())
        return true;
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    s.pid = fork();
    if (s.pid == 0) {
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        if (!freopen("/dev/null", "w", stderr))
            _exit(127);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
               (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    char buf[16] = {0};
    ssize_t n = s.pid > 0 ? read(fds[0], buf, sizeof buf - 1) : -1;
    close(fds[0]);
    if (n <= 0)
        return false;
    s.display = ":" + std::to_string(atoi(buf));
    unsetenv("XAUTHORITY");
    atexit(stopServer);
    return true;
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
