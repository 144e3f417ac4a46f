// The LeanX connection over a socket pair: the setup exchange, the request framing and the
// input splice, with the test playing the proxy end.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link/fakereq.h"
#include "link/pio.h"
#include "foundation/trace.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Builds an accepting reply: an 8-byte head, then extraUnits units of 4 bytes, their count in byte
// 6. The mask lies little-endian in bytes 16 to 19, so it needs three units (8 + 12 = 20 bytes);
// with two, the reply ends just before it.
Bytes setupReply(uint32_t mask, int extraUnits = 8)
{
    Bytes r(8 + 4 * extraUnits, 0);
    r[0] = 1;
    r[2] = 11;
    r[6] = (uint8_t)extraUnits;
    if (extraUnits >= 3)
        for (int i = 0; i < 4; i++)
            r[16 + i] = (uint8_t)(mask >> (8 * i));
    return r;
}

struct Frames {
    std::vector<Bytes> got;
    int errors = 0;
};
// The callbacks receive no pointer to the test's data, so they record through this global. It must
// point at the current Pair's frames before the parser runs.
Frames *g_frames;

int recordFrame(SioRec *, const unsigned char *bytes, int n)
{
    // The bytes are copied, so the record does not depend on the input buffer, which later reads
    // and splices change.
    g_frames->got.push_back(Bytes(bytes, bytes + n));
    return 1;
}

int recordError(SioRec *, const unsigned char *, int)
{
    g_frames->errors++;
    return 1;
}

struct Pair {
    int peer = -1;
    int own = -1;
    PioRec *p = nullptr;
    Frames frames;

    // Opens the connection with the reply already waiting in the socket.
    PioRec *open(const Bytes &reply, const char *key)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return nullptr;
        own = sv[0];
        peer = sv[1];
        // pioOpen waits for the reply in this same thread, so the reply has to be written first.
        // An empty one writes nothing and plays a silent proxy.
        if (!reply.empty() && write(peer, reply.data(), reply.size()) != (ssize_t)reply.size())
            return nullptr;
        SioRec *s = sioClone("proxy", &own, nullptr, nullptr, nullptr, nullptr, nullptr);
        p = pioOpen(s, 0, key);
        return p;
    }
    // Takes at most 4096 bytes and does not block; with nothing waiting the result is empty. Tests
    // also call it to discard the setup request.
    Bytes readPeer()
    {
        Bytes out(4096);
        ssize_t n = recv(peer, out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? (size_t)n : 0);
        return out;
    }
    // Skips the negotiation and puts the parser at the start of a request. Two bytes are needed
    // first: the opcode and the length byte.
    void toRequests()
    {
        g_frames = &frames;
        p->state = PIO_STATE_OPCODE;
        p->sio.needed = 2;
        p->sio.on_message = recordFrame;
        p->sio.on_error_data = recordError;
    }
    // Writes the pieces one at a time and runs the parser until it asks for more.
    void feed(const Bytes &bytes, const std::vector<size_t> &cuts)
    {
        // The cuts are ascending offsets into bytes, and the end is added as the last one: {5} on
        // 1006 bytes writes 5, then 1001.
        size_t last = 0;
        std::vector<size_t> all = cuts;
        all.push_back(bytes.size());
        for (size_t c : all) {
            if (c > last) {
                ASSERT_EQ(write(peer, bytes.data() + last, c - last), (ssize_t)(c - last));
            }
            last = c;
            // on_data comes first because the new piece is still in the socket; more_data then
            // tells whether to go on. The cap of 64 rounds ends the loop even if the parser keeps
            // asking, so tests with many frames go on draining in a loop of their own.
            for (int i = 0; i < 64 && p->sio.on_data(&p->sio) && p->sio.more_data(&p->sio); i++) {
            }
        }
    }
    ~Pair()
    {
        if (p)
            sioClose(&p->sio);
        if (peer >= 0)
            close(peer);
    }
};

// The short form: opcode, length byte, body. frame(10, 3) is the five bytes 10, 3, 0, 1, 2. n must
// stay below 255, which marks the long form.
Bytes frame(int op, size_t n)
{
    Bytes f = {(uint8_t)op, (uint8_t)n};
    for (size_t i = 0; i < n; i++)
        f.push_back((uint8_t)i);
    return f;
}

// The long form: 255 in the length byte, then the length in 32 bits, little-endian, making a head
// of 6 bytes. The announced length and the body sent are separate, so a test can announce a length
// it never sends.
Bytes longFrame(int op, uint32_t n, size_t bodyBytes)
{
    Bytes f = {(uint8_t)op, 255, (uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), (uint8_t)(n >> 24)};
    f.resize(6 + bodyBytes, 0x5A);
    return f;
}

TEST(PioSetup, SendsTheKeyAndTakesTheMask)
{
    Pair c;
    ASSERT_NE(c.open(setupReply(0x1FFFFF), "K1"), nullptr);
    Bytes sent = c.readPeer();
    // The X11 setup layout: 'l' for little-endian, version 11, an empty first string and a second
    // one of 11 bytes. That string ends with the key, and one zero pads it to 12.
    Bytes want = {0x6C, 0, 0x0B, 0, 0, 0, 0, 0, 0x0B, 0, 0, 0};
    for (char ch : std::string("UCQSDLSBYK1"))
        want.push_back((uint8_t)ch);
    want.push_back(0);
    EXPECT_EQ(sent, want);
    EXPECT_EQ(RESOURCE_ID_MASK, 0x1FFFFFu);
    EXPECT_EQ(CLIENTOFFSET, 21);
    EXPECT_EQ(c.p->state, PIO_STATE_SETUP);
    EXPECT_EQ(c.p->sio.channel, 'p');
    EXPECT_NE(c.p->sio.last_activity, 0u);
}

TEST(PioSetup, MasksAndRefusals)
{
    // The offset is the number of bits set in the mask, not the place of the highest: 0x00FF00FF
    // gives 16 although its top bit is bit 23. A first byte of 0 is a refusal, here with a 7-byte
    // reason padded to two units.
    struct Row {
        Bytes reply;
        bool opens;
        int offset;
    } rows[] = {
        {setupReply(0xF), true, 4},
        {setupReply(0x00FF00FF), true, 16},
        {setupReply(0), true, 0},
        {setupReply(0x12345678, 2), true, 0},  // no mask field
        {setupReply(0xFFFFFFFFu), false, 0},   // no bit left for a client index
        {Bytes{0, 7, 11, 0, 0, 0, 2, 0, 'r', 'e', 'f', 'u', 's', 'e', 'd', 0}, false, 0},
    };
    for (const Row &r : rows) {
        Pair c;
        PioRec *p = c.open(r.reply, nullptr);
        EXPECT_EQ(p != nullptr, r.opens);
        if (p) {
            EXPECT_EQ(CLIENTOFFSET, r.offset);
        }
    }
}

TEST(PioSetup, SilentProxyFailsWithinTheDeadline)
{
    // The timeout is a global that later tests share. The checks below are EXPECTs, which do not
    // return early, so the restore at the end is reached.
    uint32_t saved = pioSetupTimeoutMs;
    pioSetupTimeoutMs = 300;
    Pair c;
    uint32_t start = getClick();
    EXPECT_EQ(c.open(Bytes(), "K1"), nullptr);
    uint32_t took = getClick() - start;
    // The lower bound shows that the open really waited and did not fail at once; it lies a little
    // under 300 to allow for timer rounding.
    EXPECT_GE(took, 250u);
    EXPECT_LT(took, 3000u);
    pioSetupTimeoutMs = saved;
}

TEST(PioFraming, FramesAsDelivered)
{
    Bytes big = longFrame(0x14, 1000, 1000);
    Bytes twoShort = frame(10, 3);
    Bytes second = frame(39, 0);
    twoShort.insert(twoShort.end(), second.begin(), second.end());
    // The cuts fall where the parser lacks part of a head: after the opcode, and after five of the
    // six bytes of a long head. The lengths count head and body, so 1000 body bytes give 1006.
    struct Row {
        const char *name;
        Bytes wire;
        std::vector<size_t> cuts;
        std::vector<size_t> lengths;
    } rows[] = {
        {"short", frame(10, 3), {}, {5}},
        {"long", big, {}, {1006}},
        {"opcode only", frame(10, 3), {1}, {5}},
        {"five bytes of a long head", big, {5}, {1006}},
        {"two in one read", twoShort, {}, {5, 2}},
    };
    for (const Row &r : rows) {
        Pair c;
        ASSERT_NE(c.open(setupReply(0x1FFFFF), nullptr), nullptr);
        c.readPeer();
        c.toRequests();
        c.feed(r.wire, r.cuts);
        std::vector<size_t> lengths;
        for (const Bytes &f : c.frames.got)
            lengths.push_back(f.size());
        EXPECT_EQ(lengths, r.lengths) << r.name;
        EXPECT_EQ(c.frames.errors, 0) << r.name;
    }
}

uint32_t g_clockReads;
// Each call returns a new time, 5001 first, so the last stamp also tells which clock read it came
// from.
uint32_t countingClock()
{
    return 5000 + ++g_clockReads;
}

// The idle cut-off's activity stamp once the session runs: one clock read per read that
// brings bytes, the stamp the clock's time of that read.
TEST(PioFraming, OneActivityStampPerRead)
{
    // Fifty frames of 8 bytes make 400 bytes, so the cut at 200 falls between two frames. The cut
    // at 1 makes a read that completes no frame and still has to be stamped.
    Bytes fifty;
    for (int i = 0; i < 50; i++) {
        Bytes f = frame(10, 6);
        fifty.insert(fifty.end(), f.begin(), f.end());
    }
    struct Row {
        const char *name;
        std::vector<size_t> cuts;
        uint32_t stamps;
    } rows[] = {
        {"fifty frames in one read", {}, 1},
        {"two reads", {200}, 2},
        {"a read without a whole frame", {1, 200}, 3},
    };
    for (const Row &r : rows) {
        Pair c;
        ASSERT_NE(c.open(setupReply(0x1FFFFF), nullptr), nullptr);
        c.readPeer();
        c.toRequests();
        // The count starts after the open, so that clock reads of the setup exchange are left out.
        g_clockReads = 0;
        sioSetClockSource(countingClock);
        c.feed(fifty, r.cuts);
        sioSetClockSource(nullptr);
        EXPECT_EQ(c.frames.got.size(), 50u) << r.name;
        EXPECT_EQ(g_clockReads, r.stamps) << r.name;
        EXPECT_EQ(c.p->sio.last_activity, 5000 + r.stamps) << r.name;
    }
}

// One long frame arriving over many seconds: while the session runs each piece counts as
// activity, so the idle cut-off never sees the link idle; the negotiation's messages never
// refresh it.
uint32_t g_now;
uint32_t steppedClock()
{
    return g_now;
}

TEST(PioFraming, SlowFrameIsActivityOnceTheSessionRuns)
{
    struct Row {
        const char *name;
        bool session;
    } rows[] = {{"session", true}, {"negotiation", false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Pair c;
        g_now = 1000;
        sioSetClockSource(steppedClock);
        ASSERT_NE(c.open(setupReply(0x1FFFFF), nullptr), nullptr);
        c.readPeer();
        Bytes f;
        if (r.session) {
            c.toRequests();
            // 60006 bytes go out as ten pieces of 6000 and one of 6; the frame is complete with
            // the last.
            f = longFrame(39, 60000, 60000);
        } else {
            // The state stays as pioOpen left it, so the parser reads setup messages: 32 bytes
            // plus the count of 4-byte units at byte 4. 0x3A98 is 15000.
            g_frames = &c.frames;
            c.p->sio.on_message = recordFrame;
            f.assign(32 + 4 * 15000, 0);
            f[0] = 1;
            f[4] = 0x98;  // 15000 more units
            f[5] = 0x3A;
        }
        uint32_t opened = c.p->sio.last_activity;
        for (size_t at = 0; at < f.size(); at += 6000) {
            g_now += 1000;  // a second a piece: ten seconds for the frame
            size_t n = std::min((size_t)6000, f.size() - at);
            ASSERT_EQ(write(c.peer, f.data() + at, n), (ssize_t)n);
            // The same loop as in feed(), repeated here because the clock has to move before each
            // piece and the stamp is checked after it.
            for (int i = 0; i < 64 && c.p->sio.on_data(&c.p->sio) && c.p->sio.more_data(&c.p->sio); i++) {
            }
            EXPECT_EQ(c.p->sio.last_activity, r.session ? g_now : opened) << at;
        }
        sioSetClockSource(nullptr);
        ASSERT_EQ(c.frames.got.size(), 1u);
        EXPECT_EQ(c.frames.got[0].size(), f.size());
    }
}

TEST(PioFraming, ByteByByte)
{
    Pair c;
    ASSERT_NE(c.open(setupReply(0x1FFFFF), nullptr), nullptr);
    c.toRequests();
    // A length of 20 would fit the short form; the long form is accepted for it too. The wire is
    // 26 + 3 bytes, cut after each one.
    Bytes wire = longFrame(0x14, 20, 20);
    Bytes tail = frame(39, 1);
    wire.insert(wire.end(), tail.begin(), tail.end());
    std::vector<size_t> cuts;
    for (size_t i = 1; i < wire.size(); i++)
        cuts.push_back(i);
    c.feed(wire, cuts);
    ASSERT_EQ(c.frames.got.size(), 2u);
    EXPECT_EQ(c.frames.got[0].size(), 26u);
    EXPECT_EQ(c.frames.got[1], tail);
}

TEST(PioFraming, BadRequestsKillTheParserOnce)
{
    // The last length is one past the limit: INT32_MAX - 5 plus the 6-byte head is INT32_MAX + 1,
    // which an int cannot hold.
    struct Row {
        const char *name;
        Bytes wire;
    } rows[] = {
        {"opcode 0x80", Bytes{0x80, 0, 39, 0}},
        {"opcode 0", Bytes{0, 0, 39, 0}},
        {"length past INT32_MAX - 6", longFrame(20, (uint32_t)INT32_MAX - 5, 0)},
    };
    for (const Row &r : rows) {
        Pair c;
        ASSERT_NE(c.open(setupReply(0x1FFFFF), nullptr), nullptr);
        c.toRequests();
        c.feed(r.wire, {});
        // A well-formed Ping after the bad request must bring neither a frame nor a second error
        // from the dead parser.
        c.feed(frame(39, 0), {});
        EXPECT_EQ(c.frames.errors, 1) << r.name;
        EXPECT_TRUE(c.frames.got.empty()) << r.name;
        EXPECT_EQ(c.p->state, PIO_STATE_DEAD) << r.name;
    }
}

TEST(PioFraming, SetupMessagesAreCounted)
{
    Pair c;
    ASSERT_NE(c.open(setupReply(0x1FFFFF), nullptr), nullptr);
    g_frames = &c.frames;
    c.p->sio.on_message = recordFrame;
    c.p->sio.on_error_data = recordError;
    Bytes msg(32 + 8, 0);
    msg[0] = 1;
    msg[4] = 2;  // two more units
    // The cuts lie on either side of the 32-byte head, whose length field adds 2 * 4 bytes for a
    // whole of 40.
    c.feed(msg, {31, 33});
    ASSERT_EQ(c.frames.got.size(), 1u);
    EXPECT_EQ(c.frames.got[0].size(), 40u);
    // A first byte of 0 marks a failure: the message goes to on_error_data and the connection is
    // closed.
    Bytes bad(32, 0);
    c.feed(bad, {});
    EXPECT_EQ(c.frames.errors, 1);
    EXPECT_TRUE(c.p->sio.flags & SIO_CLOSED);
}

// Inserted requests run before the wire bytes that followed the request being dispatched,
// also when the insertion outgrows the input buffer.
Pair *g_pair;
size_t g_insert;
int insertOnFirst(SioRec *s, const unsigned char *bytes, int n)
{
    recordFrame(s, bytes, n);
    // The frame is recorded first, so a size of 1 means the first request. Inserted frames pass
    // through here as well, and without this test each would insert more.
    if (g_pair->frames.got.size() == 1) {
        Bytes ins;
        while (ins.size() < g_insert) {
            Bytes f = frame(69, 200);
            ins.insert(ins.end(), f.begin(), f.end());
        }
        EXPECT_EQ(pioInsertFakeRequests((PioRec *)s, ins.data(), (int)ins.size()), 1);
    }
    return 1;
}

TEST(PioFraming, InsertedRequestsComeFirst)
{
    for (size_t insert : {202, 202 * 400}) {
        Pair c;
        ASSERT_NE(c.open(setupReply(0x1FFFFF), nullptr), nullptr);
        c.toRequests();
        g_pair = &c;
        g_insert = insert;
        c.p->sio.on_message = insertOnFirst;
        Bytes wire = frame(90, 4);
        Bytes after = frame(39, 0);
        wire.insert(wire.end(), after.begin(), after.end());
        c.feed(wire, {});
        // The large insertion makes 402 frames, more than feed() is bound to get through, so the
        // rest is drained here.
        for (int i = 0; i < 1000 && c.p->sio.more_data(&c.p->sio) && c.p->sio.on_data(&c.p->sio); i++) {
        }
        ASSERT_GE(c.frames.got.size(), 3u);
        EXPECT_EQ(c.frames.got[0][0], 90);
        for (size_t i = 1; i + 1 < c.frames.got.size(); i++)
            EXPECT_EQ(c.frames.got[i][0], 69);
        EXPECT_EQ(c.frames.got.back(), after);
        // The insertion is built from whole frames of 202 bytes, hence the rounding up: 80800
        // bytes give 400 frames, plus the two from the wire.
        EXPECT_EQ(c.frames.got.size(), 2 + (insert + 201) / 202);
    }
}

// Each of many small requests read in one piece has a request spliced in after it: the
// splices cost the bytes they insert, not a move of all that is buffered behind them.
int insertAfterEach(SioRec *s, const unsigned char *bytes, int n)
{
    recordFrame(s, bytes, n);
    // The inserted opcode is 69, so a spliced frame does not start another splice.
    if (bytes[0] == 90) {
        Bytes ins = frame(69, 2);
        EXPECT_EQ(pioInsertFakeRequests((PioRec *)s, ins.data(), (int)ins.size()), 1);
    }
    return 1;
}

TEST(PioFraming, SplicesAfterManyRequestsCostTheirOwnBytes)
{
    Pair c;
    ASSERT_NE(c.open(setupReply(0x1FFFFF), nullptr), nullptr);
    c.toRequests();
    c.p->sio.on_message = insertAfterEach;
    const size_t count = 16000;
    Bytes wire;
    for (size_t i = 0; i < count; i++) {
        Bytes f = frame(90, 2);
        wire.insert(wire.end(), f.begin(), f.end());
    }
    // Written in one piece by the thread that also reads it, so the 64000 bytes must fit the
    // socket's buffer or the write would block.
    c.feed(wire, {});
    for (int i = 0; i < 1000000 && c.p->sio.more_data(&c.p->sio) && c.p->sio.on_data(&c.p->sio); i++) {
    }
    ASSERT_EQ(c.frames.got.size(), 2 * count);
    for (size_t i = 0; i < c.frames.got.size(); i++)
        ASSERT_EQ(c.frames.got[i][0], i % 2 ? 69 : 90) << "frame " << i;
    // The limit is 256000 bytes, four times the wire. Moving the whole remainder at each splice
    // would come to about 16000 * 32000, or 512 million.
    EXPECT_LE(c.p->splice_moved, 2 * (uint64_t)wire.size() * 2) << "bytes moved by " << count << " splices";
}

TEST(PioUpstream, ShortAndLongForms)
{
    DynaBuf *b = pioUpstream(NULL, 0, 6, NULL, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Bytes(b->data, b->data + b->length), (Bytes{0x80, 6, 1, 0}));
    free(b);
    // Body bytes, whole length and head: 0xFFFF units is the last short form; above it the
    // 32-bit field holds the whole message in units, (8 + body) / 4.
    struct Row {
        int body;
        int whole;
        Bytes head;
    } rows[] = {
        {262136, 262140, {0x80, 2, 0xFF, 0xFF}},
        {262140, 262148, {0x80, 2, 0, 0, 0x01, 0, 1, 0}},
        {262144, 262152, {0x80, 2, 0, 0, 0x02, 0, 1, 0}},
        {262145, 262156, {0x80, 2, 0, 0, 0x03, 0, 1, 0}},
    };
    // Bodies are padded to whole units: 262145 becomes 262148, and with the 8-byte head 262156,
    // which is 65539 units or 0x10003.
    for (const Row &r : rows) {
        Bytes body((size_t)r.body, 7);
        b = pioUpstream(NULL, 0, 2, body.data(), r.body);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->length, r.whole) << r.body;
        EXPECT_EQ(Bytes(b->data, b->data + r.head.size()), r.head) << r.body;
        free(b);
    }
    // With 1 as the second argument the length goes high byte first, as 0, 2; the body bytes are
    // passed on as given.
    b = pioUpstream(NULL, 1, 38, "\0\1\0\2", 4);
    EXPECT_EQ(Bytes(b->data, b->data + b->length), (Bytes{0x80, 38, 0, 2, 0, 1, 0, 2}));
    free(b);
}

TEST(PioNames, Table)
{
    EXPECT_STREQ(strLeanXReq(39), "Ping");
    EXPECT_STREQ(strLeanXReq(120), "Render");
    // Opcodes without a name, gaps in the range as well as 0 and 200, must give a printable string
    // and not null.
    for (int op : {0, 25, 69, 110, 127, 200})
        EXPECT_STREQ(strLeanXReq(op), "unknown") << op;
}

}  // namespace
