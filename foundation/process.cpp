/*
 * Wraps system calls for signals, descriptors, user identity, resource limits and child processes.
 * Return conventions differ from function to function: createPipe gives 1 on success, closeallfrom
 * gives 0. execveGetStr ties several of them together: it makes a pipe, forks, has closeallfrom
 * drop inherited descriptors in the child and reads one line back. Its error text and the limits
 * saved by fileLimit are static variables shared by the whole process, and fileLimitReturn does
 * nothing until fileLimit has run.
 */
#include "foundation/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

int setDisposition(int sig, void (*handler)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr);
}

// Success does not clear this text, so it has a meaning only after execveGetStr has returned NULL.
char gExecError[512];
bool gLimitSaved = false;
struct rlimit gSavedLimit;

}  // namespace

void sigsetIgnoreSIGPIPE(void) { setDisposition(SIGPIPE, SIG_IGN); }

int setNonBlocking(int fd, int on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags);
}

int isSocketInvalid(int fd) {
    // poll, not select: descriptors above FD_SETSIZE must work too.
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r < 0) return errno != EINTR;
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) return 1;
    char c;
    // A read of zero bytes takes no data from the socket; only ENOTCONN counts as invalid here,
    // other errors do not.
    if (read(fd, &c, 0) < 0 && errno == ENOTCONN) return 1;
    return 0;
}

char *getCurrentUser(void) {
    const char *u = getenv("USER");
    if (!u || !*u) u = getlogin();
    return u && *u ? strdup(u) : nullptr;
}

int getServerName(char **out) {
    *out = nullptr;
    struct utsname u;
    int r = uname(&u);
    if (r < 0) return r;
    *out = strdup(u.nodename);
    return *out != nullptr;
}

int GetOSName(char **out) {
    *out = nullptr;
    struct utsname u;
    int r = uname(&u);
    if (r < 0) return r;
    // The 4 covers two blanks, the newline and the terminating NUL.
    size_t n = strlen(u.sysname) + strlen(u.release) + strlen(u.version) + 4;
    char *t = (char *)malloc(n);
    if (!t) return 0;
    snprintf(t, n, "%s %s %s\n", u.sysname, u.release, u.version);
    *out = t;
    return 1;
}

uint32_t ServerUtilitiesGetTimeInMillis(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The product is formed in 64 bits and then cut to 32, so the value starts again at 0 every
    // 2^32 ms, about 49.7 days. Compare two times by their unsigned difference.
    return (uint32_t)((uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u);
}

int setCloseOnExec(int fd, int on) { return fcntl(fd, F_SETFD, on ? FD_CLOEXEC : 0); }

int createPipe(int fds[2]) {
    fds[0] = fds[1] = -1;
    return pipe2(fds, O_CLOEXEC) == 0;
}

int pollPipe(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void resetSignals(void) {
    static const int kSignals[] = {SIGABRT, SIGHUP, SIGINT, SIGPIPE, SIGQUIT, SIGTERM, SIGTSTP, SIGBUS, SIGSEGV};
    for (int s : kSignals) setDisposition(s, SIG_DFL);
}

int switchToUser(const char *user, uid_t uid, gid_t gid) {
    if (getuid() == uid && geteuid() == uid && getgid() == gid && getegid() == gid) return 1;
    // The groups are changed before the user id, because once setuid has given up root the process
    // may no longer change them.
    if (setgroups(0, nullptr) != 0) return 0;
    if (setgid(gid) != 0) return 0;
    if (initgroups(user, gid) != 0) return 0;
    return setuid(uid) == 0;
}

int setProcessPriority(pid_t pid, int priority) { return setpriority(PRIO_PROCESS, (id_t)pid, priority) == 0; }

int getProcessPriority(pid_t pid, int *priority) {
    int saved = errno;
    // -1 is also a valid priority, so only errno, cleared beforehand, tells it from a failure.
    errno = 0;
    int p = getpriority(PRIO_PROCESS, (id_t)pid);
    int ok = !(p == -1 && errno != 0);
    errno = saved;
    if (ok && priority) *priority = p;
    return ok;
}

// The kernel clears the dumpable flag when a process changes its effective user id, so this has to
// come after the switch.
void reenableCoreDumpAfterSetuid(void) { prctl(PR_SET_DUMPABLE, 1, 0, 0, 0); }

int fileLimit(int count) {
    // Only the first call saves the limits, so fileLimitReturn goes back to those in force before
    // it.
    if (!gLimitSaved) {
        getrlimit(RLIMIT_NOFILE, &gSavedLimit);
        gLimitSaved = true;
    }
    struct rlimit want = {(rlim_t)count, (rlim_t)count};
    // When count is refused, the saved hard limit is taken instead: asking for 65536 with limits
    // of 1024 soft and 4096 hard ends at 4096.
    if (setrlimit(RLIMIT_NOFILE, &want) != 0 && (rlim_t)count > gSavedLimit.rlim_cur) {
        want.rlim_cur = want.rlim_max = gSavedLimit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &want);
    }
    struct rlimit now;
    getrlimit(RLIMIT_NOFILE, &now);
    return (int)now.rlim_cur;
}

void fileLimitReturn(void) {
    if (gLimitSaved) setrlimit(RLIMIT_NOFILE, &gSavedLimit);
}

int closeallfrom(int lowest) {
    // One call, safe between fork and exec; the listing below where the kernel lacks it.
    if (lowest >= 0 && close_range((unsigned)lowest, ~0u, 0) == 0) return 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) d = opendir("/dev/fd");
    if (!d) return -1;
    int own = dirfd(d);
    // Collect first: closing while reading the listing would disturb it.
    int fds[1024], n = 0;
    struct dirent *e;
    bool more = true;
    while (more) {
        n = 0;
        more = false;
        rewinddir(d);
        while ((e = readdir(d)) != nullptr) {
            char *end;
            long fd = strtol(e->d_name, &end, 10);
            // Passes over "." and "..", descriptors below lowest, and the listing's own
            // descriptor, which readdir and closedir still need.
            if (*end || end == e->d_name || fd < lowest || fd == own) continue;
            // A full batch ends the pass; the rewound listing then shows what is still open. 1500
            // descriptors go as 1024 and then 476.
            if (n == 1024) {
                more = true;
                break;
            }
            fds[n++] = (int)fd;
        }
        for (int i = 0; i < n; i++) close(fds[i]);
    }
    closedir(d);
    return 0;
}

// Signal 0 delivers nothing and only checks the target. To kill, 0 and -1 mean groups of processes
// rather than one, so they are refused first.
int pidIsAlive(pid_t pid) { return pid != -1 && pid != 0 && kill(pid, 0) == 0; }

void openFilePrint(FILE *stream) {
    fprintf(stream, "Open File descriptors:\n");
    int open = 0;
    for (int fd = 0; fd < 2048; fd++) {
        struct stat st;
        // EBADF just means that the number is not open; other errors are reported but not counted.
        if (fstat(fd, &st) != 0) {
            if (errno != EBADF) fprintf(stream, "Error fstat(%d)\n", fd);
            continue;
        }
        open++;
        switch (st.st_mode & S_IFMT) {
        case S_IFIFO: fprintf(stream, "Fifo: "); break;
        case S_IFCHR: fprintf(stream, "Char: "); break;
        case S_IFDIR: fprintf(stream, "Dir : "); break;
        case S_IFBLK: fprintf(stream, "Blck: "); break;
        case S_IFREG: fprintf(stream, "File: "); break;
        case S_IFSOCK: fprintf(stream, "Sock: "); break;
        default: fprintf(stream, "%4d: ", (int)(st.st_mode & S_IFMT)); break;
        }
        fprintf(stream, "%3d Ino: %d\tDev:%d\tSize: %4d\tuid:%4d  gid: %d\n", fd, (int)st.st_ino, (int)st.st_dev,
                (int)st.st_size, (int)st.st_uid, (int)st.st_gid);
    }
    fprintf(stream, "%d open files\n\n", open);
}

const char *execveGetLastErrStr(void) { return gExecError; }

char *execveGetStr(const char *path, char *const argv[], char *const envp[]) {
    if (!path || access(path, X_OK) != 0) {
        snprintf(gExecError, sizeof gExecError, "Cannot execute command: \"%s\", %s", path ? path : "",
                 strerror(errno));
        return nullptr;
    }
    int fds[2];
    if (!createPipe(fds)) {
        snprintf(gExecError, sizeof gExecError, "Cannot create pipes: %s", strerror(errno));
        return nullptr;
    }
    pid_t pid = fork();
    if (pid < 0) {
        snprintf(gExecError, sizeof gExecError, "Cannot create child process: %s", strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    if (pid == 0) {
        // An ignored signal stays ignored across execve, so a program that goes on writing after
        // the parent closed the pipe gets EPIPE instead of being killed.
        setDisposition(SIGPIPE, SIG_IGN);
        close(fds[0]);
        dup2(fds[1], 1);
        // Copies made by dup2 do not inherit close-on-exec, so output and error text both reach
        // the pipe after execve.
        dup2(fds[1], 2);
        close(0);
        closeallfrom(3);
        char *const own[] = {const_cast<char *>(path), nullptr};
        execve(path, argv ? argv : own, envp);
        _exit(1);
    }
    // While the parent held the write end open, fgets would never see the end of file from a child
    // that exits without output.
    close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    char line[256];
    bool got = false;
    if (f) {
        // One line of at most 255 characters is kept; whatever follows is dropped with the pipe.
        got = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
    } else {
        close(fds[0]);
    }
    int status;
    // Collects the child so that no zombie remains. Its exit status is not consulted: the output
    // alone decides success.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!got) {
        snprintf(gExecError, sizeof gExecError, "Command(%s) failed or returned no output", path);
        return nullptr;
    }
    line[strcspn(line, "\r\n")] = 0;
    if (!line[0]) {
        snprintf(gExecError, sizeof gExecError, "Command(%s) returned no output", path);
        return nullptr;
    }
    return strdup(line);
}
