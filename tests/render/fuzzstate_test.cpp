// The stateful fuzz targets (LeanX dispatch, LeanX operations, RENDER) keep reaching the
// code input after input: each input starts from the state the first one had, so after many
// inputs (or inputs that aborted the engine) a seed still reaches its named path, and a
// session reset in an input leaves the local connection answering.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#define LLVMFuzzerTestOneInput leanxOpsInput
#include "fuzz/leanx_ops_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput leanxRawInput
#include "fuzz/leanx_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput renderInput
#include "fuzz/render_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

using Target = int (*)(const uint8_t *, size_t);

Bytes seed(const char *target, const char *name)
{
    std::string path = std::string(TVMXC_SOURCE_DIR "/fuzz/corpus/") + target + "/" + name;
    FILE *f = fopen(path.c_str(), "rb");
    Bytes b;
    if (!f)
        return b;
    for (int c; (c = fgetc(f)) != EOF;)
        b.push_back((uint8_t)c);
    fclose(f);
    return b;
}

enum { X_POLY_FILL_RECTANGLE = 70, X_PUT_IMAGE = 72, UP_GLX_REPLY = 51 };
const uint8_t kOpsAnyRequest = 20, kLxReadyToSuspend = 56;

TEST(FuzzTargetState, EveryInputStartsFromTheFirstInputsState)
{
    const Bytes suspend = {kOpsAnyRequest, kLxReadyToSuspend - 1, 0};
    const Bytes text = seed("leanx_ops_fuzz", "cached_font_text");
    const Bytes textAfterReset = seed("leanx_ops_fuzz", "cached_font_text_after_reset");
    const Bytes glxAfterReset = seed("leanx_ops_fuzz", "glx_reply_after_reset");  // QueryVersion, its reply
    // A pixmap and a GC on it, one rectangle filled, after a reset.
    const Bytes fillAfterReset = seed("leanx_fuzz", "fill_after_reset");
    const Bytes fill(fillAfterReset.begin() + 2, fillAfterReset.end());
    // A depth-24 image on a depth-24 pixmap, written at the host depth as negotiated.
    const Bytes image = seed("leanx_fuzz", "image_larger_than_its_pixmap");
    for (const Bytes *b : {&text, &textAfterReset, &glxAfterReset, &fillAfterReset, &image})
        ASSERT_FALSE(b->empty());
    struct Case {
        const char *what;
        Target target;
        Bytes warm;  // given `times` times first
        int times;
        Bytes input;
        const uint32_t *tally;
        int code;
    } cases[] = {
        {"cached text after many inputs", leanxOpsInput, {}, 60, text, lx_local_requests, X_PUT_IMAGE},
        {"cached text after aborts", leanxOpsInput, suspend, 3, text, lx_local_requests, X_PUT_IMAGE},
        {"cached text after a reset", leanxOpsInput, {}, 0, textAfterReset, lx_local_requests, X_PUT_IMAGE},
        {"GLX reply after a reset", leanxOpsInput, {}, 0, glxAfterReset, lx_upstream_messages, UP_GLX_REPLY},
        {"fill after many inputs", leanxRawInput, {}, 60, fill, lx_local_requests, X_POLY_FILL_RECTANGLE},
        {"fill after a reset", leanxRawInput, {}, 0, fillAfterReset, lx_local_requests, X_POLY_FILL_RECTANGLE},
        {"depth-24 image", leanxRawInput, {}, 0, image, lx_local_requests, X_PUT_IMAGE},
        // Every input fills the alpha formats' solid pictures through the scratch GCs.
        {"solid pictures after many inputs", renderInput, {}, 60, {}, render_local_requests, X_POLY_FILL_RECTANGLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < c.times; i++)
            c.target(c.warm.data(), c.warm.size());
        c.target(c.input.data(), c.input.size());
        EXPECT_GT(c.tally[c.code], 0u);
    }
}

// The CPU check also runs on the oracle's watcher thread: one that reads across a new input's
// start compares that input's start with the last one's clock reading and aborts the replay.
TEST(AmplificationOracle, ChecksAcrossInputStartsSeeOneInput)
{
    std::atomic<int> stop{0};
    std::thread checker([&] {
        while (!stop.load())
            amp::checkCpu();
    });
    for (int i = 0; i < 200000; i++) {
        ampBegin("input starts");
        ampEnd();
    }
    stop.store(1);
    checker.join();
}

// Spends ns of this thread's CPU time.
void spin(uint64_t ns)
{
    uint64_t start = amp::cpuNow(CLOCK_THREAD_CPUTIME_ID);
    volatile uint64_t sink = 0;
    while (amp::cpuNow(CLOCK_THREAD_CPUTIME_ID) - start < ns)
        sink = sink + 1;
}

// The CPU bound is the input's own thread's, checked at its end with its final B: an input
// over it is stopped there (the input kept is the one measured), and one whose bytes come
// after its work is measured against them. Only a hang is stopped before the end.
TEST(AmplificationOracle, CpuIsCheckedAtTheInputsEndWithItsFinalBytes)
{
    const uint64_t over = amp::kCpuA + amp::kCpuA / 2;
    EXPECT_DEATH(
        {
            ampBegin("cpu test");
            spin(over);
            ampEnd();
        },
        "cpu-ns [0-9]+ over its bound [0-9]+ \\(B = 0 peer bytes\\) in cpu test");
    EXPECT_EXIT(
        {
            ampBegin("cpu test");
            spin(over);
            ampPeer(amp::kCpuA / amp::kCpuK);
            ampEnd();
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
