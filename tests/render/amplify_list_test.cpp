// The amplification oracle's CPU bound on the LXPM list readers: a reply of 10^5 items (the
// corpus's seeds) costs the sound readers less than lxpm_requests_fuzz's bound, and a reader
// quadratic in the count (each element appended by a walk to the list's end) would cost more
// than that bound at 10^5 items. The quadratic cost is taken from a walk of 3 x 10^4 items on
// the same thread, scaled by the square, so that both sides are of this machine and its load.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#define LLVMFuzzerTestOneInput lxpmRequestsInput
#include "fuzz/lxpm_requests_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

std::vector<uint8_t> seed(const char *name)
{
    std::string path = std::string(TVMXC_SOURCE_DIR "/fuzz/corpus/lxpm_requests_fuzz/") + name;
    std::vector<uint8_t> b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return b;
    for (int c; (c = fgetc(f)) != EOF;)
        b.push_back((uint8_t)c);
    fclose(f);
    return b;
}

uint64_t threadNs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

TEST(AmplificationOracle, ListReadersAreWithinTheBoundAndAQuadraticOneIsNot)
{
    const uint64_t kItems = 100000, kSample = 30000;
    uint64_t joinedBound = 0;
    for (const char *name : {"joined_list_of_100000", "user_file_list_of_100000"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> b = seed(name);
        ASSERT_GT(b.size(), kItems);
        lxpmRequestsInput(b.data(), b.size());  // over its bound, the oracle aborts
        const amp::State &s = amp::state();
        EXPECT_LE(s.lastCpu, s.lastCpuBound);
        if (!joinedBound)
            joinedBound = s.lastCpuBound;
    }
    // The mutant's cost: 10^5 appends each walking the list, from a walk of kSample.
    PLIST list = nullptr;
    static int item;
    uint64_t began = threadNs();
    for (uint64_t i = 0; i < kSample; i++)
        ASSERT_TRUE(PLIST_AddToEnd(&list, &item));
    uint64_t walk = threadNs() - began;
    PLIST_DeleteList(list, nullptr);
    double quadratic = (double)walk * (double)(kItems * kItems) / (double)(kSample * kSample);
    EXPECT_GT(quadratic, (double)joinedBound) << "a quadratic reader of 10^5 items costs " << quadratic / 1e9
                                              << " s, within the bound " << joinedBound / 1e9 << " s";
}

}  // namespace
