// The clipboard's text conversions on a 16 MiB text of the Basic Multilingual Plane (1-, 2-
// and 3-byte characters mixed), against glibc iconv ("UTF-8" <-> "UCS-2LE") on the same
// text, run interleaved (bench/paired.h).
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "bench/paired.h"
#include "dix/selection.h"

namespace {

std::string text()
{
    static const char *const pieces[] = {"plain ascii words, ", "h\xC3\xA9llo ", "\xE2\x82\xAC\xE2\x82\xAC ",
                                         "\xE6\x97\xA5\xE6\x9C\xAC ", "\xD0\x9F\xD1\x80\xD0\xB8 "};
    std::string s;
    s.reserve(16u << 20);
    // The pieces are at most 19 bytes long and the loop stops adding within 32 bytes of 16 MiB, so
    // the string never outgrows its reservation and no character is cut.
    for (size_t i = 0; s.size() < (16u << 20) - 32; i++)
        s += pieces[i % 5];
    return s;
}

void BM_Utf8ToUcs2VsIconv(benchmark::State &state)
{
    std::string t = text();
    // One unit per input byte is the upper bound, reached by pure ASCII; the iconv buffer below is
    // the same bound in bytes.
    std::vector<uint16_t> units(t.size() + 1);
    std::vector<char> ref(2 * t.size() + 2);
    iconv_t cd = iconv_open("UCS-2LE", "UTF-8");
    paired::run(
        state,
        [&] {
            size_t n = 0;
            benchmark::DoNotOptimize(lxselUtf8ToUcs2((const uint8_t *)t.data(), t.size(), units.data(), &n));
        },
        [&] {
            // iconv advances both pointers and lowers both counts, so they are set afresh for each
            // run.
            char *in = (char *)t.data(), *out = ref.data();
            size_t inLeft = t.size(), outLeft = ref.size();
            // A call without buffers puts the descriptor back in its initial state, so no run
            // inherits anything from the one before.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            benchmark::DoNotOptimize(iconv(cd, &in, &inLeft, &out, &outLeft));
        },
        1);
    iconv_close(cd);
}

void BM_Ucs2ToUtf8VsIconv(benchmark::State &state)
{
    std::string t = text();
    std::vector<uint16_t> units(t.size() + 1);
    size_t n = 0;
    // Untimed: makes the input for both sides and sets n, which sizes the buffers below at three
    // UTF-8 bytes per unit, the most a 16-bit unit can take.
    lxselUtf8ToUcs2((const uint8_t *)t.data(), t.size(), units.data(), &n);
    std::vector<uint8_t> out(3 * n);
    std::vector<char> ref(3 * n);
    iconv_t cd = iconv_open("UTF-8", "UCS-2LE");
    paired::run(
        state, [&] { benchmark::DoNotOptimize(lxselUcs2ToUtf8(units.data(), n, out.data())); },
        [&] {
            char *in = (char *)units.data(), *o = ref.data();
            size_t inLeft = 2 * n, outLeft = ref.size();
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            benchmark::DoNotOptimize(iconv(cd, &in, &inLeft, &o, &outLeft));
        },
        1);
    iconv_close(cd);
}

}  // namespace

PAIRED_BENCHMARK(BM_Utf8ToUcs2VsIconv);
PAIRED_BENCHMARK(BM_Ucs2ToUtf8VsIconv);
BENCHMARK_MAIN();
