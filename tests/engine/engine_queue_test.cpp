// The two queues: each GUI request as the bytes the proxy receives (normal and joined
// session), the queue task's rounds, and the signals as the GUI takes them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dix/sessionconfig.h"
#include "engine/engine.h"
#include "engine/testprocs.h"
#include "engine/engine_queue.h"
#include "engine/negotiate.h"
#include "link/pio.h"
#include "foundation/trace.h"
#include "harness/tmphome.h"

// The sanitizer runtime's count of the bytes allocated (absent without one).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

namespace {

// Runs the engine's two queues by hand over a socket pair, with the test holding both ends and
// reading what the proxy would get. Requests are built by req and passed to round, which queues
// one, runs a single pass of the queue task and returns the sent bytes as hex. Signals go the
// other way: raise_signal queues them, engine2gui_signal takes them in order, and the taker frees
// them. The connection, the joined flag, the server version and both queues are shared by the
// fixture's tests, so SetUp and TearDown bring them back to a known state around each one.
typedef std::vector<uint8_t> Bytes;

// The bytes allocated now, by the sanitizer's count; 0 without one.
size_t allocatedBytes()
{
    // The weak symbol has a null address when no sanitizer runtime defines it, so it is tested
    // before the call. A caller that gets 0 must skip its comparison of held bytes.
    return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0;
}

// Writes two lowercase digits per byte, high half first, with no separators. Byte n of a message
// is therefore at characters 2n and 2n + 1, and substr(0, 8) is a message's first four bytes.
std::string hex(const Bytes &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// A LeanX connection over a socket pair, set up and past the negotiation.
class Queues : public ::testing::Test {
protected:
    int own = -1, peer = -1;
    void SetUp() override
    {
        testprocs::install();
        // A server newer than 13.8.5: prompts and answers carry the environment variables.
        VER_initVersion(XDESKSETserverVersion(), 13, 8, 9, 0);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        own = sv[0];
        peer = sv[1];
        Bytes reply(40, 0);
        reply[0] = 1;
        reply[6] = 8;
        reply[16] = 0xFF;
        // The reply goes into the socket before pioOpen runs: one thread plays both ends, so
        // nobody could answer once pioOpen was waiting. Forty bytes fit in the socket buffer and
        // the write does not block.
        ASSERT_EQ(write(peer, reply.data(), reply.size()), (ssize_t)reply.size());
        SioRec *s = sioClone("proxy", &own, nullptr, nullptr, nullptr, nullptr, nullptr);
        engine_queues_init();
        pio = pioOpen(s, 0, nullptr);
        ASSERT_NE(pio, nullptr);
        // Throws away what opening the connection sent, so that the first round of a test returns
        // nothing but its own request's bytes. The queues are then emptied for the same reason.
        drainPeer();
        engine_queue_reset();
        while (EngineSignal *sig = engine2gui_signal())
            free(sig);
    }
    void TearDown() override
    {
        // The flag is global and RequestsBecomeUpstreamBytes ends with it set; left alone, the
        // next test would run as a joined session.
        xdtClearFlags(XDT_JOINED);
        // TearDown also runs after a failed assertion in SetUp, when pio can still be null.
        if (pio)
            sioClose(&pio->sio);
        pio = nullptr;
        engine_queue_reset();
        while (EngineSignal *sig = engine2gui_signal())
            free(sig);
        close(peer);
    }
    // Takes what is in the socket now, up to 65536 bytes, without waiting. A failed recv, which is
    // the usual result when nothing was sent, and a closed peer both give an empty vector, so an
    // empty result can be compared directly with "".
    Bytes drainPeer()
    {
        Bytes out(65536);
        ssize_t n = recv(peer, out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? (size_t)n : 0);
        return out;
    }
    // The task runs on this thread, so whatever it writes is in the socket by the time drainPeer
    // reads. The result of engine_notify is ignored: a refused request and an accepted one that
    // sends nothing both return "".
    std::string round(const EngineRequest &r)
    {
        engine_notify(&r);
        task_async_pio(0, nullptr);
        return hex(drainPeer());
    }
};

// The parameters w2 to w6 fill word[0] to word[4], and those left out are 0. Texts travel as
// pointers cast to integers, so they have to stay alive at least until the task pass has used
// them.
EngineRequest req(int type, intptr_t arg = 0, uintptr_t w2 = 0, uintptr_t w3 = 0, uintptr_t w4 = 0,
                  uintptr_t w5 = 0, uintptr_t w6 = 0)
{
    EngineRequest r;
    r.type = type;
    r.argument = arg;
    r.word[0] = w2;
    r.word[1] = w3;
    r.word[2] = w4;
    r.word[3] = w5;
    r.word[4] = w6;
    return r;
}

TEST_F(Queues, RequestsBecomeUpstreamBytes)
{
    static const char host[] = "host1";
    static const char reply[] = "abc";
    static const char desc[] = "my session";
    // The first byte is the field's mode and the text follows it. The hex escape ends at the u
    // because that is no hex digit; a text beginning with a to f or a digit would be swallowed by
    // the escape unless the literal were split.
    static const char answer1[] = "\x01user";
    static const char answer3[] = "\x01s3cret";
    static const char empty[] = "";
    // In the expected bytes, bytes 2 and 3 are the message's length in units of four bytes, low
    // byte first, and the end is padded with zeros. For "host1", 8 bytes come before 5 of text, 13
    // in all, padded to 16, hence 0400. An empty string means that nothing may be sent.
    struct Row2 {
        const char *name;
        EngineRequest r;
        std::string normal;
        std::string joined;
    } table[] = {
        {"xdmcp with text", req(REQ_XDMCP, 1, (uintptr_t)host), "801d040001000500686f737431000000",
         "801d040001000500686f737431000000"},
        {"xdmcp 2 without text", req(REQ_XDMCP, 2), "801d020002000000", "801d020002000000"},
        {"xdmcp 3 needs a text", req(REQ_XDMCP, 3), "", ""},
        {"suspend", req(REQ_END_SESSION, 0), "8026020001000000", ""},
        {"share state", req(REQ_SHARE_STATE, 5, 7), "8026020005000700", ""},
        {"grab input", req(REQ_GRAB_INPUT, 1), "8026020001000000", "8026020001000000"},
        {"trace stop", req(REQ_TRACE_STOP), "80200100", ""},
        {"prompt reply", req(REQ_PROMPT_REPLY, 0, 3, (uintptr_t)reply), "8023030000000300616263" "00", ""},
        {"reset done", req(REQ_RESET_DONE), "801e0100", ""},
        {"startup cancel", req(REQ_STARTUP_CANCEL), "8024020000000000", "8024020000000000"},
        {"focus is local", req(REQ_FOCUS), "", ""},
        {"geometry is local", req(REQ_ADAPTOR_GEOMETRY, 1, 1, 2, 3, 4), "", ""},
        {"29", req(REQ_SUSPEND_NOTICE), "8026020001000100", ""},
        {"31 local", req(REQ_NOOP), "", ""},
        {"ping", req(REQ_PING), "80060100", "80060100"},
        {"suspend description", req(REQ_SUSPEND_DESCRIPTION, 0, 10, (uintptr_t)desc),
         "80450500" "0a000000" "6d792073657373696f6e0000", ""},
        {"text with argument", req(REQ_TEXT_ARG, 9, (uintptr_t)reply), "8043030009000300616263" "00",
         "8043030009000300616263" "00"},
        {"unknown type", req(36), "", ""},
        // Empty strings become mode 1 and "NA"; the fifth text carries the environment variables.
        {"startup answer", req(REQ_STARTUP_ANSWER, 0, (uintptr_t)answer1, (uintptr_t)empty,
                               (uintptr_t)answer3, (uintptr_t)empty, (uintptr_t)empty),
         "8025090001010101" "040075736572" "02004e41" "0600733363726574" "02004e41" "02004e41" "0000", ""},
    };
    // The normal pass has to come first, because the flag set for the joined pass is not cleared
    // until TearDown.
    for (int joined = 0; joined < 2; joined++) {
        if (joined)
            xdtSetFlags(XDT_JOINED);
        for (const Row2 &t : table)
            EXPECT_EQ(round(t.r), joined ? t.joined : t.normal) << t.name << (joined ? " (joined)" : "");
    }
}

// The trace start names the client's own version, the one the device description carries.
TEST_F(Queues, TraceStartNamesTheClientsVersion)
{
    char text[64];
    snprintf(text, sizeof text, "client version: %d.%d.%d.%d\n", nTvMFileVersionMajor, nTvMFileVersionMinor,
             nTvMFileVersionBeta, nTvMFileVersionUpdate);
    std::string sent = round(req(REQ_TRACE_START));
    EXPECT_EQ(sent.substr(0, 8), "801f0100");
    // The search text is made without its final zero and may stand anywhere in the output. It
    // cannot be part of the first message, whose length of 1 covers just the four bytes checked
    // above.
    EXPECT_NE(sent.find(hex(Bytes(text, text + strlen(text)))), std::string::npos) << sent;
}

TEST_F(Queues, EndOfSessionStopsTheQueue)
{
    // Argument 3 ends the session with its own message, unlike the arguments 0 and 5 in the table
    // above. The ping is queued before the pass, so its absence from both passes shows that the
    // end stops what is already waiting behind it.
    EngineRequest end = req(REQ_END_SESSION, 3), ping = req(REQ_PING);
    ASSERT_TRUE(engine_notify(&end));
    ASSERT_TRUE(engine_notify(&ping));
    task_async_pio(0, nullptr);
    EXPECT_EQ(hex(drainPeer()), "80040100");
    EXPECT_EQ(xdt.abort_reason, ABORT_LOCAL);
    task_async_pio(0, nullptr);
    EXPECT_EQ(hex(drainPeer()), "");
}

TEST_F(Queues, NegotiationHoldsAllButTheConfirmation)
{
    engine_queue_set_negotiating(1);
    EngineRequest ping = req(REQ_PING);
    ASSERT_TRUE(engine_notify(&ping));
    task_async_pio(0, nullptr);
    EXPECT_EQ(hex(drainPeer()), "");
    engine_queue_set_negotiating(0);
    // The ping is not queued again: the one held back during the negotiation must be sent now,
    // which shows that it waited and was not dropped.
    task_async_pio(0, nullptr);
    EXPECT_EQ(hex(drainPeer()), "80060100");
}

TEST_F(Queues, NothingWithoutConnection)
{
    PioRec *saved = pio;
    pio = nullptr;
    EngineRequest ping = req(REQ_PING);
    // EXPECT rather than ASSERT, so that a failure still reaches the line that restores pio;
    // TearDown needs it to close the connection.
    EXPECT_EQ(engine_notify(&ping), 0);
    pio = saved;
}

TEST_F(Queues, Signals)
{
    // A nonzero result does not prove that a signal was queued: type 4 is answered with its own
    // number and type 29 with 0, and neither leaves anything for the GUI.
    EXPECT_EQ(raise_signal(4, 0, 0, 0, 0, 0, 0), 4);
    EXPECT_EQ(raise_signal(29, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(engine2gui_signal(), nullptr);
    static const char hosts[] = "xd";
    EXPECT_EQ(raise_signal(SIG_XDMCP_HOSTS, (uintptr_t)hosts, 0, 0, 0, 0, 0), 0);
    ASSERT_TRUE(raise_signal(SIG_XDMCP_HOSTS, (uintptr_t)hosts, 2, 0, 0, 0, 0));
    EngineSignal *s = engine2gui_signal();
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ((const char *)s->word[0], "xd");
    // The text must be a copy, since the caller's buffer may have changed or gone by the time the
    // GUI takes the signal. It is given by length, 2 here, and must arrive with a terminating
    // zero.
    EXPECT_NE((const char *)s->word[0], hosts);
    free(s);

    // Checked before the message with code 250 as well as after it, so that the later 1 can be put
    // down to that message. The state also has to outlast the taking of the signal.
    EXPECT_EQ(connection_terminated(), 0);
    static const char text[] = "bye";
    ASSERT_TRUE(raise_signal(SIG_MESSAGE, 250, 3, (uintptr_t)text, 3, 0, 0));
    s = engine2gui_signal();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->word[0], 250u);
    EXPECT_STREQ((const char *)s->word[2], "bye");
    free(s);
    EXPECT_EQ(connection_terminated(), 1);
    EXPECT_EQ(connection_reconnect(), 0);
}

// A flood of signals waits in a bounded backlog: past the bound, info messages are only
// counted, a later token state replaces the waiting one's, and the quit, the session
// confirmation and the first end message still come, in order.
TEST_F(Queues, SignalsWaitInABoundedBacklog)
{
    std::string text(1000, 'i');
    for (int i = 0; i < 5000; i++)
        ASSERT_TRUE(raise_signal(SIG_MESSAGE, 0, 2, (uintptr_t)text.data(), text.size(), 0, 0));
    for (uintptr_t state = 1; state <= 3; state++)
        ASSERT_TRUE(raise_signal(SIG_TOKEN, state, 0, 0, 0, 0, 0));
    static const char bye[] = "bye";
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(raise_signal(SIG_MESSAGE, 250, 3, (uintptr_t)bye, 3, 0, 0));
    ASSERT_TRUE(raise_signal(SIG_SESSION_CONFIRM, 0, (uintptr_t)bye, 3, 0, 0, 0));
    ASSERT_TRUE(raise_signal(SIG_QUIT, 1, 0, 0, 0, 0, 0));
    size_t bytes = 0, peakBytes = 0;
    // The declarators run from left to right, so peak is set to 0 before the call that fills it
    // in.
    int peak = 0, pending = engine_signals_pending(&bytes, &peak, &peakBytes);
    // The allowance of four covers the signals let in past the bound: one token state, one end
    // message, the confirmation and the quit. The byte bound has its own allowance for their
    // contents.
    EXPECT_LE(pending, ENGINE_SIGNALS_MAX + 4);
    EXPECT_LE(bytes, (size_t)ENGINE_SIGNAL_BYTES_MAX + 4096);
    // Nothing has been taken yet, so the highest count and the present one must agree.
    EXPECT_EQ(peak, pending);
    int infos = 0, tokens = 0, ends = 0, confirms = 0, quits = 0;
    uintptr_t lastToken = 0;
    // One letter for each signal that must survive, in the order taken. Info messages add none,
    // because how many are kept depends on the bounds.
    std::string order;
    while (EngineSignal *sig = engine2gui_signal()) {
        if (sig->type == SIG_MESSAGE && sig->word[0] == 0)
            infos++;
        else if (sig->type == SIG_MESSAGE)
            ends++, order += "e";
        else if (sig->type == SIG_TOKEN)
            tokens++, lastToken = sig->word[0], order += "t";
        else if (sig->type == SIG_SESSION_CONFIRM)
            confirms++, order += "c";
        else if (sig->type == SIG_QUIT)
            quits++, order += "q";
        free(sig);
    }
    // Each info message is either delivered or counted, so 1000 delivered would mean 4000 counted.
    // The two replaced token states and the two dropped end messages must not enter that count, or
    // the sum would pass 5000. Reading the count also clears it, which the next line checks.
    EXPECT_EQ(infos + (int)engine_signals_merged(), 5000);
    EXPECT_EQ(engine_signals_merged(), 0u);
    EXPECT_EQ(order, "tecq");
    EXPECT_EQ(lastToken, 3u) << "the latest token state is the one the GUI sees";
    EXPECT_EQ(engine_signals_pending(&bytes, nullptr, nullptr), 0);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(tokens + ends + confirms + quits, 4);
}

// A flood of each class of signal, none taken: the backlog stays within its bounds, and the
// bytes it counts are the bytes it holds (the allocator's own count, where the sanitizer gives
// it). Every type the queue takes has a row; the quit and the session confirmation the engine
// waits for are always queued, and are not flooded.
TEST_F(Queues, EveryClassFloodedStaysWithinTheBacklog)
{
    const std::string big(16000, 'p');
    // Sized by its length it is 16001 bytes, but read as a C string it is empty. A backlog that
    // counted such a text by its visible characters would hold far more than it reported.
    const std::string nul = std::string(1, '\0') + big;  // the GUI reads texts up to their zero
    Bytes prompt = {1, 1, 1, 0, 0, 0};
    for (int f = 0; f < 2; f++) {
        // The length goes low byte first: 16001 is 0x3E81, sent as 81 3E. The two fields match the
        // two flags set in the header and bring the prompt to 6 + 2 * 16003 = 32012 bytes.
        prompt.push_back((uint8_t)(nul.size() & 255));
        prompt.push_back((uint8_t)(nul.size() >> 8));
        prompt.insert(prompt.end(), nul.begin(), nul.end());
    }
    struct Row {
        const char *name;
        int type;
        std::function<int()> raise;
    };
    auto msg = [&](int code, int level, const std::string &t) {
        // Capturing by value copies the string into the closure, so the data pointer stays valid
        // whenever the row is run.
        return [=] { return raise_signal(SIG_MESSAGE, code, level, (uintptr_t)t.data(), t.size(), 0, 0); };
    };
    std::vector<Row> rows = {
        {"XDMCP hosts", SIG_XDMCP_HOSTS, [&] { return raise_signal(SIG_XDMCP_HOSTS, (uintptr_t)big.data(), big.size(), 0, 0, 0, 0); }},
        {"close requests", SIG_CLOSE_REQUEST, [] { return raise_signal(SIG_CLOSE_REQUEST, 0, 0, 0, 0, 0, 0); }},
        {"token notices", SIG_TOKEN, [] { return raise_signal(SIG_TOKEN, 4, 0, 0, 0, 0, 0); }},
        {"info level 2", SIG_MESSAGE, msg(0, 2, big)},
        {"info level 3", SIG_MESSAGE, msg(0, 3, big)},
        {"info level 5", SIG_MESSAGE, msg(0, 5, big)},
        {"session ends", SIG_MESSAGE, msg(250, 3, big)},
        {"reply prompts", SIG_MESSAGE, msg(14, 3, big)},
        {"XDMCP queries", SIG_MESSAGE, msg(13, 3, big)},
        {"print files ready", SIG_SERVER_FILES, [] { return raise_signal(SIG_SERVER_FILES, 0, 0, 0, 0, 0, 0); }},
        {"resets", SIG_RESET_ALL, [] { return raise_signal(SIG_RESET_ALL, 0, 0, 0, 0, 0, 0); }},
        {"prompts", SIG_STARTUP_PROMPT,
         [&] { return raise_signal(SIG_STARTUP_PROMPT, (uintptr_t)prompt.data(), prompt.size(), 0, 0, 0, 0); }},
        {"join confirmations", SIG_JOIN_CONFIRM,
         [&] { return raise_signal(SIG_JOIN_CONFIRM, (uintptr_t)nul.data(), nul.size(), (uintptr_t)big.data(), big.size(), 0, 0); }},
        {"adaptor sizes", SIG_ADAPTOR_CONFIGURE, [] { return raise_signal(SIG_ADAPTOR_CONFIGURE, 800, 600, 0, 0, 0, 0); }},
        {"single-window flags", SIG_SINGLE_WINDOW, [] { return raise_signal(SIG_SINGLE_WINDOW, 1, 0, 0, 0, 0, 0); }},
    };
    // The two types that are queued without a bound are put in the set so that the search below
    // neither probes nor floods them.
    std::set<int> named = {SIG_QUIT, SIG_SESSION_CONFIRM};
    for (const Row &r : rows)
        named.insert(r.type);
    // Finds the types that have no row, so that a newly added type is flooded too. Each one is
    // raised with zero arguments and passed over if the result is 0 or its own number. Probing can
    // leave signals in the queue; the loop over the rows takes them out before it measures.
    for (int t = 0; t <= SIG_LAST; t++) {
        if (named.count(t) || raise_signal(t, 0, 0, 0, 0, 0, 0) == 0 || raise_signal(t, 0, 0, 0, 0, 0, 0) == t)
            continue;  // refused, or answered without a signal
        rows.push_back({"an unnamed type", t, [t] { return raise_signal(t, 0, 0, 0, 0, 0, 0); }});
    }
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " (type " + std::to_string(r.type) + ")");
        while (EngineSignal *sig = engine2gui_signal())
            free(sig);
        // Called for its side effect: reading the count of merged messages clears what the
        // previous row left.
        engine_signals_merged();
        // Measured after the queue has been emptied, so that the difference below belongs to this
        // row alone.
        size_t before = allocatedBytes();
        for (int i = 0; i < 3000; i++)
            ASSERT_TRUE(r.raise());
        size_t held = allocatedBytes() - before, bytes = 0;
        int pending = engine_signals_pending(&bytes, nullptr, nullptr);
        EXPECT_LE(pending, ENGINE_SIGNALS_MAX + 1);
        // The bound may be overrun by the last signal let in, and the largest is a prompt. Two
        // prompts and 256 bytes allow 2 * 32012 + 256 = 64280 bytes.
        EXPECT_LE(bytes, (size_t)ENGINE_SIGNAL_BYTES_MAX + 2 * prompt.size() + 256);
        if (before) {  // the queue's own nodes aside, what is held is what is counted
            // Allows 64 bytes for each queue node and a fixed 65536 for other allocations.
            // Anything beyond that is memory the backlog holds without counting it.
            EXPECT_LE(held, bytes + (size_t)pending * 64 + 65536) << pending << " signals counted as " << bytes << " bytes";
        }
        int taken = 0;
        while (EngineSignal *sig = engine2gui_signal()) {
            EXPECT_EQ(sig->type, r.type);
            taken++;
            free(sig);
        }
        EXPECT_EQ(taken, pending);
        EXPECT_EQ(engine_signals_pending(&bytes, nullptr, nullptr), 0);
        EXPECT_EQ(bytes, 0u);
    }
}

// What the last session left for the GUI never reaches the next one.
TEST_F(Queues, AResetEmptiesTheSignalsToo)
{
    ASSERT_TRUE(raise_signal(SIG_CLOSE_REQUEST, 0, 0, 0, 0, 0, 0));
    ASSERT_TRUE(raise_signal(SIG_QUIT, 1, 0, 0, 0, 0, 0));
    engine_queue_reset();
    EngineSignal *s = engine2gui_signal();
    EXPECT_EQ(s, nullptr) << "signal " << (s ? s->type : -1) << " left for the next session";
    // Does nothing in the expected case, where s is null, and releases the stray signal when the
    // test fails.
    free(s);
}

TEST_F(Queues, StartupPrompts)
{
    // kind 1; flags 1,0,1,0 and env 0; field lengths 2 and 1.
    const uint8_t good[] = {1, 1, 0, 1, 0, 0, 2, 0, 'u', 's', 1, 0, 'p'};
    ASSERT_TRUE(raise_signal(SIG_STARTUP_PROMPT, (uintptr_t)good, sizeof good, 0, 0, 0, 0));
    EngineSignal *s = engine2gui_signal();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->word[0], 1u);
    // Each field starts with its flag, followed by the text. A field whose flag is 0 still takes
    // its word, so "p", the second text sent, is in word[3] and not in word[2].
    const char *f1 = (const char *)s->word[1];
    EXPECT_EQ(f1[0], 1);
    EXPECT_STREQ(f1 + 1, "us");
    EXPECT_EQ(((const char *)s->word[2])[0], 0);
    EXPECT_STREQ((const char *)s->word[3] + 1, "p");
    free(s);

    // A length beyond the data drops the prompt.
    const uint8_t over[] = {1, 1, 0, 0, 0, 0, 9, 0, 'u'};
    EXPECT_EQ(raise_signal(SIG_STARTUP_PROMPT, (uintptr_t)over, sizeof over, 0, 0, 0, 0), 0);
    EXPECT_EQ(engine2gui_signal(), nullptr);

    // Only environment variables: answered at once, no signal.
    setenv("TVMXC_TEST_VAR", "v1", 1);
    const uint8_t envOnly[] = {1, 0, 0, 0, 0, 1, 16, 0, '%', 'T', 'V', 'M', 'X', 'C', '_', 'T', 'E', 'S', 'T', '_', 'V', 'A', 'R', '%'};
    // The result is true although no signal follows: the answer is queued as a request, so it
    // needs a task pass before the proxy can see it.
    EXPECT_TRUE(raise_signal(SIG_STARTUP_PROMPT, (uintptr_t)envOnly, sizeof envOnly, 0, 0, 0, 0));
    EXPECT_EQ(engine2gui_signal(), nullptr);
    task_async_pio(0, nullptr);
    std::string sent = hex(drainPeer());
    EXPECT_EQ(sent.substr(0, 4), "8025");
    EXPECT_NE(sent.find(hex(Bytes{'%', 'T', 'V', 'M'})), std::string::npos);
    EXPECT_NE(sent.find(hex(Bytes{'=', 'v', '1'})), std::string::npos);
}

// A server of 13.8.5 or older sends four flag bytes and takes no environment text.
TEST_F(Queues, StartupPromptsAndAnswersOfAnOlderServer)
{
    VER_initVersion(XDESKSETserverVersion(), 13, 8, 5, 0);
    // The first field length comes straight after the four flags. Read in the newer layout, its
    // low byte 2 would be taken for the environment flag and every field would be misplaced.
    const uint8_t old[] = {1, 1, 0, 1, 0, 2, 0, 'u', 's', 1, 0, 'p'};
    ASSERT_TRUE(raise_signal(SIG_STARTUP_PROMPT, (uintptr_t)old, sizeof old, 0, 0, 0, 0));
    EngineSignal *s = engine2gui_signal();
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ((const char *)s->word[1] + 1, "us");
    EXPECT_STREQ((const char *)s->word[3] + 1, "p");
    free(s);

    static const char answer1[] = "\x01user";
    static const char answer3[] = "\x01s3cret";
    static const char empty[] = "";
    setenv("TVMXC_TEST_VAR", "v1", 1);
    // The variable is set and named here, so its absence from the answer is due to the server's
    // version and not to a missing value.
    static const char env[] = "\x01%TVMXC_TEST_VAR%";
    EngineRequest r = req(REQ_STARTUP_ANSWER, 0, (uintptr_t)answer1, (uintptr_t)empty, (uintptr_t)answer3,
                          (uintptr_t)empty, (uintptr_t)env);
    // Four texts instead of five: 8 + 6 + 4 + 8 + 4 = 30 bytes, padded to 32, which gives the
    // length 8. The closing zeros are padding and not an empty fifth text.
    EXPECT_EQ(round(r), "8025080001010101" "040075736572" "02004e41" "0600733363726574" "02004e41" "0000");
}

// The startup answer's third text is the password, and a prompt reply's fourth (its mode a
// blank) the enciphered reply: the trace shows stars of their length.
TEST_F(Queues, PasswordStaysOutOfTheTrace)
{
    static const char user[] = "\x01user", password[] = "\x01s3cret", na[] = " NA", hide[] = " hide",
                      reply[] = " Rpl-Enc-42", command[] = "\x01ls -l";
    struct Row {
        const char *name;
        const char *fields[5];
        const char *secret;  // sent, never traced
        const char *kept;    // traced as it is
    } rows[] = {
        {"startup answer", {user, user, password, command, user}, "s3cret", "ls -l"},
        {"prompt reply", {na, na, hide, reply, na}, "Rpl-Enc-42", "NA"},
    };
    for (const Row &row : rows) {
        harness::TempDir dir;
        std::string path = dir.file("trace.bin");
        _debugSink(path.c_str());
        unsigned int saved = __trace__;
        __trace__ |= TRACE_X;
        EngineRequest r = req(REQ_STARTUP_ANSWER, 0, (uintptr_t)row.fields[0], (uintptr_t)row.fields[1],
                              (uintptr_t)row.fields[2], (uintptr_t)row.fields[3], (uintptr_t)row.fields[4]);
        std::string secret = row.secret;
        EXPECT_NE(round(r).find(hex(Bytes(secret.begin(), secret.end()))), std::string::npos)
            << row.name;  // the proxy gets it
        __trace__ = saved;
        // The sink is taken away before the file is read, and the trace mask is put back first
        // because it is global.
        _debugSink(nullptr);
        std::string trace = harness::read_file(path);
        EXPECT_EQ(trace.find(secret), std::string::npos) << row.name;
        // The stars must be as many as the characters hidden, six for the first row and ten for
        // the second. This also shows that the field was traced at all.
        EXPECT_NE(trace.find(std::string(secret.size(), '*')), std::string::npos) << row.name;
        EXPECT_NE(trace.find(row.kept), std::string::npos) << row.name;
    }
}

// The result repeats each name with its value, and the caller frees it. A name that is not set
// disappears together with its comma, and when no name is left the result is null, as it is for an
// empty or "NA" text. The mode byte at the front is carried over.
TEST(FillEnvVars, Table)
{
    setenv("TVMXC_A", "1", 1);
    setenv("TVMXC_B", "two", 1);
    unsetenv("TVMXC_NONE");
    struct Row {
        const char *templ;
        const char *want;
    } rows[] = {
        {nullptr, nullptr},
        {"", nullptr},
        {" NA", nullptr},
        {"\x01%TVMXC_NONE%", nullptr},
        {"\x01%TVMXC_A%", "\x01%TVMXC_A%=1"},
        {"\x01%TVMXC_A%,%TVMXC_NONE%,%TVMXC_B%", "\x01%TVMXC_A%=1,%TVMXC_B%=two"},
    };
    for (const Row &r : rows) {
        char *got = fillEnvVars(r.templ);
        if (!r.want) {
            EXPECT_EQ(got, nullptr) << (r.templ ? r.templ + 1 : "(null)");
        } else {
            EXPECT_STREQ(got, r.want);
        }
        free(got);
    }
}

}  // namespace
