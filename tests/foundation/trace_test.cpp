/*
 * Checks the trace stream, its file and socket sinks, the text log and the mask parser by
 * comparing exact bytes and return values. Most tests share a fixture that clears the process-wide
 * mask and fixes the clock, then closes the sink and log afterwards, so tests do not depend on
 * their order. A typical test opens a target with _debugSink, writes records, reads the file or
 * the accepted peer socket back and lets records() split the bytes into type, channel and payload.
 * The socket tests install a small TCP transport as a table of three callbacks, which reports a
 * closed connection back through a hook.
 */
#include "foundation/trace.h"
#include "harness/child.h"
#include "harness/tmphome.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Rec {
    int type, channel;
    std::string data;
};

// Splits a stream after its preamble; ok is false for a broken frame.
std::vector<Rec> records(const std::string &s, bool *ok)
{
    std::vector<Rec> out;
    *ok = false;
    // A stream shorter than the four preamble bytes also compares unequal, so an empty file counts
    // as broken.
    if (s.compare(0, 4, std::string("\xF3\xFF\x0A\x12", 4)) != 0)
        return out;
    size_t at = 4;
    while (at < s.size()) {
        // A frame is type, channel and a 4-byte length, then the payload. Since at never passes
        // s.size(), the subtraction cannot wrap.
        if (s.size() - at < 6)
            return out;
        // The length is little-endian: 12 00 00 00 gives 18. The unsigned char casts stop bytes
        // from 0x80 up being sign-extended, and the uint32_t cast keeps the top byte from shifting
        // into an int's sign bit.
        uint32_t n = (unsigned char)s[at + 2] | (unsigned char)s[at + 3] << 8 |
                     (unsigned char)s[at + 4] << 16 | (uint32_t)(unsigned char)s[at + 5] << 24;
        // Comparing with the bytes left, rather than adding n to at, cannot overflow on a huge
        // length. On failure the caller still gets the records read so far, with ok false.
        if (s.size() - at - 6 < n)
            return out;
        out.push_back({(unsigned char)s[at], (unsigned char)s[at + 1], s.substr(at + 6, n)});
        at += 6 + n;
    }
    *ok = true;
    return out;
}

// The four bytes differ, so a time payload of 04 03 02 01 proves the byte order. Tests change the
// value to make time appear to pass.
unsigned int fakeClick = 0x01020304;
unsigned int fixedClock() { return fakeClick; }

// Returns the permission bits, or -1 when the path cannot be examined, which the log tests use to
// show that a file does not exist.
int modeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 0777) : -1;
}

struct TraceFixture : ::testing::Test {
    harness::TempDir dir;
    unsigned savedMask = 0;
    void SetUp() override
    {
        savedMask = __trace__;
        __trace__ = 0;
        fakeClick = 0x01020304;
        traceSetClock(fixedClock);
    }
    void TearDown() override
    {
        // The sink goes first, while its transport is still installed, because a socket sink is
        // closed through that transport. The log is likewise removed before its path is cleared.
        _debugSink(nullptr);
        traceSetSinkOps(nullptr);
        traceSetClock(nullptr);
        _dumpbin_indent = 0;
        LogCloseAndRemove();
        qrnsetlog(nullptr, nullptr);
        enableLog(1);
        __trace__ = savedMask;
    }
    // Text records of the trace file, the preamble and open records left out.
    std::vector<std::string> texts(const std::string &path, size_t skip = 4)
    {
        bool ok;
        std::vector<Rec> r = records(harness::read_file(path), &ok);
        EXPECT_TRUE(ok);
        std::vector<std::string> t;
        // The default skip of 4 covers the records a file sink opens with: time, signature,
        // version and name. With a smaller skip those would be examined too, and with a larger one
        // the test's own first records would be lost.
        for (size_t i = skip; i < r.size(); i++)
            if (r[i].type == TRX_TEXT)
                t.push_back(r[i].data);
        return t;
    }
};

TEST(TraceMask, Keywords)
{
    // This test does not use the fixture, so it saves and restores the global mask itself.
    unsigned saved = __trace__;
    // Words may be split by many kinds of separator, and unknown or empty words add nothing:
    // "bogus,,x" gives just the bit of x. The word none yields 0 whether it comes before or after
    // another word.
    struct {
        const char *text;
        unsigned mask;
    } rows[] = {
        {"x,connection", 0x5},
        {"all,x", 0xFFFFFFFF},
        {"x none", 0},
        {"none,x", 0},
        {"X", 0},  // case-sensitive
        {nullptr, 0},
        {"", 0},
        {"lx;resource/error", 0x4000000A},
        {"socket|debug+warning", 0xA0000003},
        {"protocol\tleanx", 0x3},
        {"bogus,,x", 0x1},
    };
    for (const auto &r : rows) {
        // Starting from a nonzero mask shows that a call replaces the old bits instead of adding
        // to them, even for null or empty text.
        __trace__ = 0x77;
        EXPECT_EQ(set_trace_mask(r.text), 1);
        EXPECT_EQ(__trace__, r.mask) << (r.text ? r.text : "(null)");
    }
    __trace__ = saved;
}

TEST_F(TraceFixture, FileStreamGoldenBytesAndMode)
{
    std::string path = dir.file("a.trace");
    harness::write_file(path, "old contents that must go");
    __trace__ = TRACE_CONNECTION;
    _debugSink(path.c_str());
    // Opening a sink adds TRACE_SOCKET to the bits that were already set, for a file as well as
    // for a socket.
    EXPECT_EQ(__trace__, TRACE_CONNECTION | TRACE_SOCKET);
    // Preamble, then time, signature, version and name records. The last length, 0x12, is 18, the
    // size of "tvmxc --dump trace", which has no terminator in the stream.
    const std::string golden =
        std::string("\xF3\xFF\x0A\x12", 4) +
        std::string("\x12\x00\x04\x00\x00\x00\x04\x03\x02\x01", 10) +
        std::string("\x21\x00\x08\x00\x00\x00\xA0\x54\x52\x58\x0D\x0A\x1A\x0A", 14) +
        std::string("\x24\x00\x04\x00\x00\x00\x07\x07\x01\x00", 10) +
        std::string("\x0D\x00\x12\x00\x00\x00", 6) + "tvmxc --dump trace";
    EXPECT_EQ(harness::read_file(path), golden);

    // Same millisecond: no time record; a new one: a time record first.
    EXPECT_EQ(_trx(TRX_SENT, 1, "abc", 3), 9);
    fakeClick = 0x01020305;
    // The result is 7, a 6-byte header plus one payload byte; the 10-byte time record written
    // ahead of it is not counted.
    EXPECT_EQ(_trx(TRX_RECV + 1, 2, "\x01", 1), 7);
    // The header announces two bytes and _trx_data supplies them separately, so the payload must
    // add up to the announced length or the next header would be misread. The zero-length and null
    // calls add nothing.
    _trx_head(TRX_LXREQ, 2, 2);
    EXPECT_EQ(_trx_data("zz", 2), 2);
    EXPECT_EQ(_trx_data("zz", 0), 0);
    EXPECT_EQ(_trx_data(nullptr, 2), 0);
    EXPECT_EQ(_trx(TRX_SENT, 1, nullptr, 4), 0);  // no bytes for a length
    EXPECT_EQ(harness::read_file(path),
              golden + std::string("\x00\x01\x03\x00\x00\x00" "abc", 9) +
                  std::string("\x12\x00\x04\x00\x00\x00\x05\x03\x02\x01", 10) +
                  std::string("\x0F\x02\x01\x00\x00\x00\x01", 7) +
                  std::string("\x1D\x02\x02\x00\x00\x00" "zz", 8));
    // Owner-only, also for a reused file: the stream may hold typed keys and clipboard data.
    EXPECT_EQ(modeOf(path), 0600);

    _debugSink(nullptr);
    EXPECT_EQ(_trx(TRX_TEXT, 0, "gone", 4), 0);
    EXPECT_EQ(_trx_data("gone", 4), 0);
    // The 34 bytes are 9 + 10 + 7 + 8 from the records above; writes after the sink was closed
    // added none.
    EXPECT_EQ(harness::read_file(path).size(), golden.size() + 34);
}

// Only a regular file is emptied and made private: a device keeps its mode (as root, so would
// /dev/null). A record cut by a full disk ends the stream, so what is there stays whole
// records even once room comes back.
TEST_F(TraceFixture, SinkTargetsKeepTheirModeAndAFullDiskEndsTheStream)
{
    ASSERT_EQ(geteuid(), 0u) << "needs root (CI runs as root)";
    std::string dev = dir.file("null");
    // A private device node keeps a wrong mode change away from the system's own /dev/null. The
    // chmod is needed because the umask can strip bits from the mode given to mknod.
    ASSERT_EQ(mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(chmod(dev.c_str(), 0666), 0);
    _debugSink(dev.c_str());
    EXPECT_EQ(_trx(TRX_TEXT, 0, "x", 1), 7);
    _debugSink(nullptr);
    struct stat st;
    ASSERT_EQ(stat(dev.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    // The copy lies outside the mount, so the parent can still read it after the child and its
    // private mounts are gone.
    std::string mnt = dir.file("full"), copy = dir.file("cut.bin");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    harness::ChildOptions o;
    o.own_mounts = true;
    std::string r = harness::run_in_child(o, [&]() -> std::string {
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0)
            return "mount";
        // With 4096-byte pages the filler takes one of the four, leaving 12288 bytes. Records of
        // 1006 bytes do not divide that evenly, so a write is cut partway, and the limit of 100
        // ends the loop if the disk never fills.
        harness::write_file(mnt + "/filler", std::string(4096, 'f'));
        std::string path = mnt + "/t.bin";
        _debugSink(path.c_str());
        std::string record(1000, 'r');
        int written = 0;
        while (written < 100 && _trx(TRX_TEXT, 0, record.data(), (int)record.size()) > 0)
            written++;
        unlink((mnt + "/filler").c_str());  // room again
        // There is space for this small record, so a result of 0 shows that the earlier failure
        // ended the stream for good.
        int later = _trx(TRX_TEXT, 0, "later", 5);
        _debugSink(nullptr);
        harness::write_file(copy, harness::read_file(path));
        if (written >= 100)
            return "the disk never filled";
        return later ? "written after a cut record" : "";
    });
    EXPECT_EQ(r, "");
    bool ok = false;
    std::vector<Rec> recs = records(harness::read_file(copy), &ok);
    EXPECT_TRUE(ok) << "a cut record in the stream";
    // More than the four opening records means at least one whole test record survived.
    EXPECT_GT(recs.size(), 4u);
}

TEST_F(TraceFixture, SinkThatCannotOpenLeavesNoneAndALogLine)
{
    qrnsetlog("tvmxc.log", dir.path().c_str());
    std::string bad = dir.file("missing/x.trace");
    _debugSink(bad.c_str());
    EXPECT_EQ(__trace__, 0u);
    // _debug returns the length of the formatted text even with no sink, while ErrorF returns the
    // bytes written to the stream, here 0.
    EXPECT_EQ(_debug("dropped\n"), 8);
    EXPECT_EQ(ErrorF("dropped\n"), 0);
    // The part after the comma is the sink name, which the log line leaves out.
    _debugSink("127.0.0.1:9,viewer");  // no transport installed
    EXPECT_EQ(harness::read_file(dir.file("tvmxc.log")),
              "Fail to open trace file: " + bad + "\nFail to open trace sink: 127.0.0.1:9\n");
}

TEST_F(TraceFixture, TextRecordsAndTheirBound)
{
    std::string path = dir.file("t.trace");
    _debugSink(path.c_str());
    // ErrorF counts the 6-byte header and the 18 characters of "ErrorF: bad gc 13\n", prefix
    // included; _debug below counts text alone.
    EXPECT_EQ(ErrorF("bad %s %d\n", "gc", 13), 6 + 18);
    EXPECT_EQ(_debug("%s", ""), 0);  // empty: no record
    EXPECT_EQ(_debug("sioFlush(%c) size=%d\n", 'x', 32), 20);
    std::string huge(2 * TRX_TEXT_MAX, 'h');
    EXPECT_EQ(_debug("%s", huge.c_str()), TRX_TEXT_MAX - 1);
    std::vector<std::string> t = texts(path);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], "ErrorF: bad gc 13\n");
    EXPECT_EQ(t[1], "sioFlush(x) size=32\n");
    EXPECT_EQ(t[2], std::string(TRX_TEXT_MAX - 1, 'h'));
}

TEST_F(TraceFixture, DumpbinColumns)
{
    std::string path = dir.file("d.trace");
    _debugSink(path.c_str());
    unsigned char b[20];
    for (int i = 0; i < 20; i++)
        b[i] = (unsigned char)(0x30 + i);
    // 0x7F is not printable, so the text column must show a dot for it.
    b[16] = 0x7F;
    dumpbin("sio(%d).onrecv", b, 20, 7);
    // No title and no bytes produce no record at all, and the empty title below adds no title
    // line, hence four records in total.
    dumpbin(nullptr, b, 0);
    _dumpbin_indent = 3;
    dumpbin("", b, 3);
    std::vector<std::string> t = texts(path);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0], "sio(7).onrecv\n");
    EXPECT_EQ(t[1], "0000  30 31 32 33 34 35 36 37 - 38 39 3A 3B 3C 3D 3E 3F     01234567-89:;<=>?\n");
    // Short rows are padded to full width: 11 characters of hex plus 43 spaces make the 54 that
    // precede the text column in a full row.
    EXPECT_EQ(t[2], "0010  7F 41 42 43" + std::string(43, ' ') + ".ABC" + std::string(13, ' ') + "\n");
    EXPECT_EQ(t[3], "   0000  30 31 32" + std::string(46, ' ') + "012" + std::string(14, ' ') + "\n");
    EXPECT_EQ(t[1].size(), 6u + 71u + 1u);
}

TEST_F(TraceFixture, LogFile)
{
    EXPECT_EQ(QrnUtilLogWrite("no path %d\n", 1), 0);
    // A failed open is tried again on the next write.
    std::string sub = dir.file("sub");
    qrnsetlog("tvmxc.log", sub.c_str());
    EXPECT_EQ(LogWriteString("early\n"), -1);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::string log = sub + "/tvmxc.log";
    EXPECT_EQ(QrnUtilLogWrite("Session has been suspended.\n"), 28);
    EXPECT_EQ(LogWriteString("tail"), 4);  // no newline added
    EXPECT_EQ(modeOf(log), 0600);
    std::string longLine(5000, 'L');
    // An overlong line is cut to TRX_LINE_MAX - 1 characters, losing any ending it had.
    EXPECT_EQ(QrnUtilLogWrite("%s", longLine.c_str()), TRX_LINE_MAX - 1);
    enableLog(0);
    EXPECT_EQ(LogWriteString("off\n"), 0);
    enableLog(1);
    // A new path keeps the open descriptor.
    qrnsetlog(dir.file("other.log").c_str(), nullptr);
    EXPECT_EQ(LogWriteString("!"), 1);
    EXPECT_EQ(harness::read_file(log), "Session has been suspended.\ntail" + std::string(TRX_LINE_MAX - 1, 'L') + "!");
    EXPECT_EQ(modeOf(dir.file("other.log")), -1);
    // The path is pointed back at the file that is open before the removal, which must leave that
    // file gone.
    qrnsetlog("tvmxc.log", sub.c_str());
    LogCloseAndRemove();
    EXPECT_EQ(modeOf(log), -1);
}

TEST_F(TraceFixture, FatalErrorReachesTraceAndLogThenExitsWithOne)
{
    std::string trace = dir.file("f.trace"), logName = "fatal.log";
    // The statement runs in a child process, so its exit does not end the test run and the
    // parent's sink and log stay unopened. The parent then checks the files the child left.
    EXPECT_EXIT(
        {
            qrnsetlog(logName.c_str(), dir.path().c_str());
            _debugSink(trace.c_str());
            FatalError("cannot %s %d\n", "map", 5);
        },
        ::testing::ExitedWithCode(1), "");
    std::vector<std::string> t = texts(trace);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], "FatalError: cannot map 5\n");
    EXPECT_EQ(harness::read_file(dir.file(logName)), "FatalError: cannot map 5\n");
}

TEST(TraceOrder, NewestFirst)
{
    TimeStampedRec r[4] = {{100}, {300}, {200}, {300}};
    // The order is descending by stamp, and the two equal stamps of 300 may end up in either
    // order.
    qsort(r, 4, sizeof r[0], compare4qsort);
    EXPECT_EQ(r[0].stamp, 300);
    EXPECT_EQ(r[1].stamp, 300);
    EXPECT_EQ(r[2].stamp, 200);
    EXPECT_EQ(r[3].stamp, 100);
    EXPECT_EQ(isDebugging(), 0);
}

// ---- socket sink over a plain TCP transport

struct PlainConn {
    int fd = -1;
    void (*onClose)(void *) = nullptr;
};
// Slots are handed out once and not reused, so a pointer held by the sink stays valid after its
// connection closes. An open beyond the eighth slot fails.
PlainConn plainConns[8];
int plainUsed;

void plainFire(PlainConn *c)
{
    // The hook is taken out and the descriptor reset before the hook runs, so a nested or repeated
    // close neither fires it twice nor closes the descriptor twice.
    void (*hook)(void *) = c->onClose;
    c->onClose = nullptr;
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
    if (hook)
        hook(c);
}

void *plainOpen(const char *address, void (*onClose)(void *))
{
    const char *colon = strrchr(address, ':');
    if (!colon || plainUsed == 8)
        return nullptr;
    // The split is at the last colon, and inet_pton accepts just a numeric IPv4 host, so no name
    // lookup takes place.
    std::string host(address, colon);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)atoi(colon + 1));
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
        return nullptr;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return nullptr;
    }
    PlainConn *c = &plainConns[plainUsed++];
    c->fd = fd;
    c->onClose = onClose;
    return c;
}

// A failed send breaks and closes the connection, as the engine's framework does.
int plainSend(void *conn, const void *bytes, int n)
{
    PlainConn *c = (PlainConn *)conn;
    if (c->fd < 0)
        return -1;
    const char *p = (const char *)bytes;
    // send may accept part of the buffer, so the loop continues from done until all n bytes are
    // taken. The hook has already run by the time -1 is returned.
    for (int done = 0; done < n;) {
        ssize_t w = send(c->fd, p + done, (size_t)(n - done), 0);
        if (w <= 0) {
            plainFire(c);
            return -1;
        }
        done += (int)w;
    }
    return n;
}

void plainClose(void *conn) { plainFire((PlainConn *)conn); }

const TraceSinkOps plainOps = {plainOpen, plainSend, plainClose};

struct Listener {
    int fd = -1, port = 0;
    Listener()
    {
        // Binding to port 0 lets the system pick a free port, which getsockname then reads back.
        // The listen backlog lets a connect complete before accept is called, so one thread can
        // play both ends.
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&sa, sizeof sa);
        listen(fd, 4);
        socklen_t len = sizeof sa;
        getsockname(fd, (sockaddr *)&sa, &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { close(fd); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// Reads exactly n bytes within two seconds ("" on a time-out or end of stream).
std::string readExactly(int fd, size_t n)
{
    std::string s;
    while (s.size() < n) {
        // The 2000 ms limit applies to each wait for more data. The recv below asks for no more
        // than is missing, leaving later records in the socket for the next call.
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            return "";
        char buf[4096];
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - s.size()), 0);
        if (r <= 0)
            return "";
        s.append(buf, (size_t)r);
    }
    return s;
}

TEST_F(TraceFixture, SocketSinkSpeaksTheStreamAndForgetsAClosedPeer)
{
    signal(SIGPIPE, SIG_IGN);  // as the program does at start
    traceSetSinkOps(&plainOps);
    Listener l;
    _debugSink((l.address() + ",viewer-1").c_str());
    EXPECT_EQ(__trace__, TRACE_SOCKET);
    int peer = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // Preamble, time, version, sink name; no signature on a socket.
    const size_t opening = 4 + 10 + 10 + 6 + 8;
    bool ok;
    std::vector<Rec> r = records(readExactly(peer, opening), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].type, TRX_TIME);
    EXPECT_EQ(r[0].data, std::string("\x04\x03\x02\x01", 4));
    EXPECT_EQ(r[1].type, TRX_VERSION);
    EXPECT_EQ(r[1].data, std::string("\x07\x07\x01\x00", 4));
    EXPECT_EQ(r[2].type, TRX_SINKNAME);
    EXPECT_EQ(r[2].data, "viewer-1");
    EXPECT_EQ(ErrorF("x%d\n", 1), 6 + 11);
    EXPECT_EQ(readExactly(peer, 17).substr(6), "ErrorF: x1\n");

    // The peer goes away: later records are dropped once the send fails.
    close(peer);
    int written = 1, tries = 0;
    std::string block(4096, 'b');
    // The first sends after the peer closes can still succeed, because the kernel buffers them
    // before the reset arrives, so it takes repeated writes to see the failure. SIGPIPE must be
    // ignored or that send would kill the process.
    while (written && tries++ < 2000)
        written = _trx(TRX_SENT, 2, block.data(), (int)block.size());
    EXPECT_EQ(written, 0);
    EXPECT_EQ(_trx_data("x", 1), 0);  // the hook forgot the sink
    EXPECT_EQ(ErrorF("after\n"), 0);
}

TEST_F(TraceFixture, SocketSinkClosedByANewTargetAndRefusedConnect)
{
    signal(SIGPIPE, SIG_IGN);
    traceSetSinkOps(&plainOps);
    qrnsetlog("tvmxc.log", dir.path().c_str());
    Listener l;
    _debugSink((l.address() + ",a").c_str());
    int peer = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // The whole opening, 31 bytes with a one-letter name, is drained so that the next read sees
    // the end of the stream and not leftover data.
    EXPECT_EQ(readExactly(peer, 4 + 10 + 10 + 7).size(), 31u);
    _debugSink(nullptr);  // closes through the transport
    char c;
    pollfd p = {peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(recv(peer, &c, 1, 0), 0);  // end of stream
    close(peer);

    // Listening and then closing yields a port that refuses connections. Setting fd to -1 keeps
    // the destructor from closing a descriptor number that may since have been reused.
    Listener gone;
    std::string refused = gone.address();
    close(gone.fd);
    gone.fd = -1;
    _debugSink((refused + ",b").c_str());
    EXPECT_EQ(_trx(TRX_TEXT, 0, "x", 1), 0);
    // The log holds this one line, so the earlier successful open and close wrote nothing to it.
    EXPECT_EQ(harness::read_file(dir.file("tvmxc.log")), "Fail to open trace sink: " + refused + "\n");
}

}  // namespace
