// The stateful fuzz targets (LeanX dispatch, LeanX operations, RENDER) keep reaching the
// code input after input: each input starts from the state the first one had, so after many
// inputs (or inputs that aborted the engine) a seed still reaches its named path, and a
// session reset in an input leaves the local connection answering.
#include <gtest/gtest.h>

#include <string>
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

Bytes seed(const char *name)
{
    std::string path = std::string(TVMXC_SOURCE_DIR "/fuzz/corpus/leanx_ops_fuzz/") + name;
    FILE *f = fopen(path.c_str(), "rb");
    Bytes b;
    if (!f)
        return b;
    for (int c; (c = fgetc(f)) != EOF;)
        b.push_back((uint8_t)c);
    fclose(f);
    return b;
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// LeanX frames for the raw target: opcode, short length, payload.
Bytes frames(const std::vector<Bytes> &list)
{
    Bytes out;
    for (const Bytes &f : list) {
        out.push_back(f[0]);
        out.push_back((uint8_t)(f.size() - 1));
        out.insert(out.end(), f.begin() + 1, f.end());
    }
    return out;
}

enum { X_POLY_FILL_RECTANGLE = 70, X_PUT_IMAGE = 72, UP_GLX_REPLY = 51 };
const uint8_t kOpsResetAll = 13, kOpsAnyRequest = 20, kLxReadyToSuspend = 56;

TEST(FuzzTargetState, EveryInputStartsFromTheFirstInputsState)
{
    // A pixmap 0x200001 of depth 24, a GC 0x200002 on it, one rectangle filled.
    const Bytes fill = frames({
        {1, 1, 0, 0x20, 0, 1, 0, 0, 0, 0, 8, 0, 8, 0, 24},
        {3, 2, 0, 0x20, 0, 24, 0, 0, 0, 0},
        {14, 1, 0, 0x20, 0, 2, 0, 0x20, 0, 0, 0, 0, 0, 8, 0, 8, 0},
    });
    const Bytes suspend = {kOpsAnyRequest, kLxReadyToSuspend - 1, 0};
    const Bytes glxReply = {14, 3, 0, 1, 6, 2, 0x81, 0x84, 0, 16, 0, 0};  // QueryVersion, its reply
    const Bytes text = seed("cached_font_text");
    ASSERT_FALSE(text.empty());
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
        {"cached text after a reset", leanxOpsInput, {}, 0, cat({kOpsResetAll}, text), lx_local_requests, X_PUT_IMAGE},
        {"GLX reply after a reset", leanxOpsInput, {}, 0, cat({kOpsResetAll}, glxReply), lx_upstream_messages, UP_GLX_REPLY},
        {"fill after many inputs", leanxRawInput, {}, 60, fill, lx_local_requests, X_POLY_FILL_RECTANGLE},
        {"fill after a reset", leanxRawInput, {}, 0, cat(frames({{18}}), fill), lx_local_requests, X_POLY_FILL_RECTANGLE},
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

}  // namespace
