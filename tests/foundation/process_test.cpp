// Process utilities against real sockets, pipes and child processes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/process.h"

namespace {

// A connected loopback TCP pair: {client, server}.
void tcpPair(int fds[2]) {
    // The zeroed address leaves the port at 0, so the kernel picks a free one. getsockname then
    // reads it back into the address that connect uses, which is why it must come after bind.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(l, (struct sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    ASSERT_EQ(getsockname(l, (struct sockaddr *)&a, &len), 0);
    fds[0] = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fds[0], (struct sockaddr *)&a, sizeof a), 0);
    fds[1] = accept(l, nullptr, nullptr);
    ASSERT_GE(fds[1], 0);
    // The accepted connection lives on without the listener, so only the two descriptors in fds
    // are left for the caller to close.
    close(l);
}

// Takes ownership of a malloc'ed result and frees it, so it must be called once per string. Null
// becomes "<null>", which keeps a failed call apart from an empty string.
std::string take(char *p) {
    std::string s = p ? p : "<null>";
    free(p);
    return s;
}

}  // namespace

TEST(Process, WriteToClosedPeerFailsWithEpipe) {
    // Without this the write to the closed peer would raise SIGPIPE, whose default action ends the
    // whole test process before errno could be looked at.
    sigsetIgnoreSIGPIPE();
    int fds[2];
    tcpPair(fds);
    close(fds[1]);
    ssize_t r = 0;
    int err = 0;
    // The first write can still succeed, because the kernel learns that the peer is gone only from
    // its answer. The loop retries for up to 100 rounds with 1 ms pauses, and errno is copied at
    // once since usleep may change it.
    for (int i = 0; i < 100 && r >= 0; i++) {
        r = write(fds[0], "x", 1);
        err = errno;
        usleep(1000);
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, EPIPE);
    close(fds[0]);
}

TEST(Process, SocketValidity) {
    int fds[2];
    tcpPair(fds);
    EXPECT_EQ(isSocketInvalid(fds[0]), 0);  // idle
    ASSERT_EQ(write(fds[1], "data", 4), 4);
    usleep(20000);
    EXPECT_EQ(isSocketInvalid(fds[0]), 0);  // unread data
    // Above FD_SETSIZE too.
    int high = dup2(fds[0], 1500);
    // FD_SETSIZE is 1024 on Linux, so 1500 does not fit an fd_set. The dup2 itself needs a
    // descriptor limit above 1500, otherwise it returns -1 and the test stops here.
    ASSERT_EQ(high, 1500);
    EXPECT_EQ(isSocketInvalid(high), 0);
    close(high);
    close(fds[1]);
    usleep(20000);
    EXPECT_EQ(isSocketInvalid(fds[0]), 0);  // peer closed: the zero-length read does not fail
    close(fds[0]);
    EXPECT_EQ(isSocketInvalid(fds[0]), 1);  // closed descriptor
}

TEST(Process, NonBlockingKeepsOtherFlags) {
    char path[] = "/tmp/tvmxc-nbXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file usable, and nothing is left in /tmp after the close.
    unlink(path);
    // O_APPEND acts as the witness: setNonBlocking has to merge its bit into the existing flags,
    // since F_SETFL replaces the whole set.
    ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
    EXPECT_EQ(setNonBlocking(fd, 1), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND | O_NONBLOCK);
    EXPECT_EQ(setNonBlocking(fd, 0), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND);
    close(fd);
    // The descriptor was closed just above, so this is the failure path.
    EXPECT_EQ(setNonBlocking(fd, 1), -1);
    int p[2];
    ASSERT_EQ(createPipe(p), 1);
    EXPECT_EQ(setCloseOnExec(p[0], 1), 0);
    EXPECT_EQ(fcntl(p[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(pollPipe(p[0]), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(pollPipe(p[0]), 1);
    close(p[0]);
    close(p[1]);
}

TEST(Process, IdentityAndSystem) {
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    const char *had = getenv("USER");
    std::string saved = had ? had : "";
    setenv("USER", "alice", 1);
    EXPECT_EQ(take(getCurrentUser()), "alice");
    unsetenv("USER");
    const char *login = getlogin();
    // With USER unset the login name is the fallback. Where there is none, as in a session without
    // a terminal, the function must return null, which take() shows as "<null>".
    EXPECT_EQ(take(getCurrentUser()), login && *login ? login : "<null>");
    if (had) setenv("USER", saved.c_str(), 1);

    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    char *name = nullptr;
    EXPECT_GT(getServerName(&name), 0);
    EXPECT_EQ(take(name), u.nodename);
    char *os = nullptr;
    EXPECT_GT(GetOSName(&os), 0);
    EXPECT_EQ(take(os), std::string(u.sysname) + " " + u.release + " " + u.version + "\n");
}

TEST(Process, MillisecondClockIsWallClockModulo32Bits) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The cast keeps the low 32 bits, as the clock under test does. Differences are taken
    // unsigned, so they survive a wrap: from 4294967295 to 4 is 5 ms.
    uint32_t want = (uint32_t)((uint64_t)tv.tv_sec * 1000 + (uint64_t)tv.tv_usec / 1000);
    uint32_t a = ServerUtilitiesGetTimeInMillis();
    EXPECT_LT((uint32_t)(a - want), 50u);
    usleep(200000);
    uint32_t b = ServerUtilitiesGetTimeInMillis();
    EXPECT_GE((uint32_t)(b - a), 190u);
    EXPECT_LT((uint32_t)(b - a), 400u);
}

TEST(Process, RunsProgramsWithoutAShell) {
    // A shell would expand $HOME and treat the semicolon as a separator. Here the text must arrive
    // unchanged, and the line end that echo adds is missing from the result.
    char *const echoArgs[] = {(char *)"echo", (char *)"$HOME;", (char *)"two", nullptr};
    char *const env[] = {nullptr};
    EXPECT_EQ(take(execveGetStr("/bin/echo", echoArgs, env)), "$HOME; two");
    // printf turns the backslash sequences into line ends, so its output starts with an empty
    // line. That counts as no output even though "second" follows.
    char *const printfArgs[] = {(char *)"printf", (char *)"\\nsecond\\n", nullptr};
    EXPECT_EQ(execveGetStr("/usr/bin/printf", printfArgs, env), nullptr);
    EXPECT_STREQ(execveGetLastErrStr(), "Command(/usr/bin/printf) returned no output");
    EXPECT_EQ(execveGetStr("/bin/true", nullptr, env), nullptr);
    EXPECT_STREQ(execveGetLastErrStr(), "Command(/bin/true) failed or returned no output");
    // mkstemp creates the file without execute permission, so starting it fails. Only the start of
    // the message is compared, because the text after the comma is the reason for the failure.
    char plain[] = "/tmp/tvmxc-plainXXXXXX";
    int fd = mkstemp(plain);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(execveGetStr(plain, nullptr, env), nullptr);
    EXPECT_EQ(std::string(execveGetLastErrStr()).rfind("Cannot execute command: \"" + std::string(plain) + "\", ", 0), 0u);
    unlink(plain);
    // Of the 400 characters printed, the result keeps the first 255.
    std::string longLine(400, 'z');
    char *const longArgs[] = {(char *)"echo", (char *)longLine.c_str(), nullptr};
    EXPECT_EQ(take(execveGetStr("/bin/echo", longArgs, env)), std::string(255, 'z'));
}

TEST(Process, DescriptorsPrioritiesAndLimits) {
    // The child closes descriptors, so the work is done in a fork to leave the test runner's own
    // files alone. _exit reports the verdict without running the parent's exit handlers a second
    // time.
    pid_t pid = fork();
    if (pid == 0) {
        int a = dup(1), b = dup(1);
        closeallfrom(3);
        _exit(fcntl(a, F_GETFD) == -1 && fcntl(b, F_GETFD) == -1 && fcntl(2, F_GETFD) != -1 ? 0 : 1);
    }
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // waitpid has already reaped the child. Before that it would be a zombie whose pid still
    // exists.
    EXPECT_EQ(pidIsAlive(pid), 0);
    EXPECT_EQ(pidIsAlive(getpid()), 1);
    EXPECT_EQ(pidIsAlive(0), 0);
    EXPECT_EQ(pidIsAlive(-1), 0);

    int prio = 99;
    ASSERT_EQ(getProcessPriority(0, &prio), 1);
    EXPECT_EQ(prio, 0);
    // A marker value: the failing call must leave the caller's errno as it found it.
    errno = 1234;
    EXPECT_EQ(getProcessPriority(999999, &prio), 0);
    EXPECT_EQ(errno, 1234);

    int before = fileLimit(512);
    EXPECT_EQ(before, 512);
    fileLimitReturn();
    EXPECT_GT(fileLimit(4096), 0);
    fileLimitReturn();

    FILE *f = tmpfile();
    openFilePrint(f);
    rewind(f);
    // The buffer starts zeroed and the read leaves one byte over, so buf is a terminated string.
    char buf[4096] = {0};
    EXPECT_GT(fread(buf, 1, sizeof buf - 1, f), 0u);
    fclose(f);
    EXPECT_EQ(std::string(buf).rfind("Open File descriptors:\n", 0), 0u);
    EXPECT_NE(std::string(buf).find("open files\n\n"), std::string::npos);
}
