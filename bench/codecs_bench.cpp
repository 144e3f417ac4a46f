// Codec speed against bare library calls on the same data, printed as ratios
// of the two run interleaved (bench/paired.h): tight JPEG against
// tjDecompress2, tight zlib+palette against inflate plus a plain palette
// expansion; sdc decode in MB/s; disk cache put/get per image.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "bench/paired.h"
#include "link/bundle.h"
#include "link/imagecache.h"
#include "link/sdc.h"
#include "link/tight.h"
#include "foundation/buf.h"

namespace {

typedef std::vector<uint8_t> Bytes;
// Images per timed batch of each side (one image takes about a millisecond).
const int kImageBatch = 4;

// Builds a repeatable RGB picture: red rises with x, green with y, and blue is a finer x^y
// pattern. At w = 512, x = 256 gives red 256 * 255 / 512 = 127.
Bytes photo(int w, int h) {
    Bytes rgb((size_t)w * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = &rgb[((size_t)y * w + x) * 3];
            p[0] = (uint8_t)(x * 255 / w), p[1] = (uint8_t)(y * 255 / h), p[2] = (uint8_t)((x ^ y) & 0xFF);
        }
    return rgb;
}

void BM_TightJpegVsTurboJpeg(benchmark::State &state) {
    int w = 512, h = 512;
    Bytes rgb = photo(w, h);
    tjhandle c = tjInitCompress(), d = tjInitDecompress();
    unsigned char *jpg = NULL;
    unsigned long len = 0;
    // With jpg NULL and no flags, TurboJPEG allocates the output itself and sets len; the buffer
    // therefore goes back through tjFree, not free.
    tjCompress2(c, rgb.data(), w, w * 3, h, TJPF_RGB, &jpg, &len, TJSAMP_444, 95, 0);
    Bytes out(rgb.size());
    paired::run(
        state,
        [&] {
            // The descriptor is built and reset for each image inside the timed part and brings no
            // output buffer, while the library side keeps writing into the one allocated above.
            TightImage im = {};
            im.width = w, im.height = h, im.depth = 24, im.flags = TIGHT_JPEG;
            im.coded = jpg, im.coded_length = len;
            if (!untightImage(&im)) state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(im.raw);
            tightReset(&im);
        },
        [&] {
            tjDecompress2(d, jpg, len, out.data(), w, w * 3, h, TJPF_RGB, 0);
            benchmark::DoNotOptimize(out.data());
        },
        kImageBatch);
    tjFree(jpg);
    tjDestroy(c);
    tjDestroy(d);
}
PAIRED_BENCHMARK(BM_TightJpegVsTurboJpeg);

void BM_TightZlibPaletteVsInflate(benchmark::State &state) {
    // 200 colours keep both the leading count and every pixel index within one byte.
    int w = 512, h = 512, n = 200;
    Bytes block;
    block.push_back((uint8_t)n);
    Bytes pal;
    for (int i = 0; i < n; i++) {
        // Gives each entry its own colour, stored low byte first: i = 2 makes 0x02060A, pushed as
        // 0A 06 02 00. The largest, for i = 199, still fits 24 bits, so the fourth byte stays 0.
        uint32_t c = (uint32_t)i * 0x010305u;
        for (int j = 0; j < 4; j++) pal.push_back((uint8_t)(c >> (8 * j)));
    }
    block.insert(block.end(), pal.begin(), pal.end());
    // Indices come in runs of about seven pixels, shift by one each row and wrap at n, so they
    // stay inside the palette: i = 1400 gives (200 + 2) % 200 = 2.
    for (int i = 0; i < w * h; i++) block.push_back((uint8_t)((i / 7 + i / w) % n));
    // compressBound is the worst case for compress2, which then overwrites zlen with the real
    // length; the resize makes z.size() usable as the coded length on both sides.
    uLongf zlen = compressBound(block.size());
    Bytes z(zlen);
    compress2(z.data(), &zlen, block.data(), block.size(), 6);
    z.resize(zlen);
    Bytes inflated(block.size()), out((size_t)w * h * 4);
    paired::run(
        state,
        [&] {
            TightImage im = {};
            im.width = w, im.height = h, im.depth = 32, im.flags = TIGHT_PALETTE | TIGHT_ZLIB;
            im.coded = z.data(), im.coded_length = z.size();
            if (!untightImage(&im)) state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(im.raw);
            tightReset(&im);
        },
        [&] {
            // Capacity on entry, length on return, so it has to be set again before each call.
            uLongf got = inflated.size();
            uncompress(inflated.data(), &got, z.data(), z.size());
            // Same layout as built above: one count byte, 200 * 4 palette bytes, then the indices,
            // which start at offset 801.
            const uint8_t *entries = inflated.data() + 1, *idx = entries + n * 4;
            for (int i = 0; i < w * h; i++) memcpy(&out[(size_t)i * 4], entries + idx[i] * 4, 4);
            benchmark::DoNotOptimize(out.data());
        },
        kImageBatch);
}
PAIRED_BENCHMARK(BM_TightZlibPaletteVsInflate);

// A run of cached drawing fields, coded with the encoder half.
Bytes sdcStream(size_t requests) {
    struct Ctx {
        Bytes bits;
        Bytes values;
        size_t pos = 0;
    } ctx;
    auto rd = [](void *o, uint8_t *b, int n) -> int {
        Ctx *c = (Ctx *)o;
        // Hands out no more than is left, so a read at the end of the queue returns 0 instead of
        // running past it.
        size_t take = std::min((size_t)n, c->values.size() - c->pos);
        memcpy(b, c->values.data() + c->pos, take);
        c->pos += take;
        return (int)take;
    };
    auto wr = [](void *o, uint8_t *b, int n) -> int {
        ((Ctx *)o)->bits.insert(((Ctx *)o)->bits.end(), b, b + n);
        return 1;
    };
    SdcStream *s = sdcStreamNew(1, rd, wr, &ctx);
    auto val = [&](uint32_t v, int w) {
        for (int i = 0; i < w / 8; i++) ctx.values.push_back((uint8_t)(v >> (8 * i)));
    };
    // Values repeat over small sets: for r = 8 the drawable is 0x400003, one of three, and the
    // fourth box has x = (56 + 3) % 50 = 9.
    for (size_t r = 0; r < requests; r++) {  // PolyFillRect of 4 boxes
        val(14, 8), val(0x400001 + r % 3, 32), val(0x400100, 32), val(4, 16);
        for (int k = 0; k < 4; k++) val((uint32_t)(r * 7 + k) % 50, 16), val(k * 10, 16), val(16, 16), val(16, 16);
    }
    // Order and widths must match the loop above field by field (8, 32, 32, 16, then four 16s per
    // box, 43 bytes a request); one mismatch would shift every later value.
    for (size_t r = 0; r < requests; r++) {
        _pack(s, 8, 8, s->caches[C_lxreq]);
        _pack(s, 32, 32, s->caches[C_drawable]);
        _pack(s, 32, 32, s->caches[C_gc]);
        _pack(s, 16, 16, s->caches[C_drawing_count]);
        for (int k = 0; k < 4; k++) {
            _pack(s, 16, 16, s->caches[C_drawing_x]);
            _pack(s, 16, 16, s->caches[C_drawing_y]);
            _pack(s, 16, 16, s->caches[C_drawing_width]);
            _pack(s, 16, 16, s->caches[C_drawing_height]);
        }
    }
    // The stream keeps a pointer to the local ctx, so it is flushed and deleted before ctx goes
    // out of scope.
    sdcFlush(s);
    sdcStreamDelete(s);
    return ctx.bits;
}

void BM_SdcBundleDecode(benchmark::State &state) {
    Bytes bits = sdcStream(20000);
    Bytes payload{0xA0};
    payload.insert(payload.end(), bits.begin(), bits.end());
    // One state serves the whole loop: its set-up is not timed, and what it keeps carries over
    // between iterations.
    BundleState *st = newBundle();
    size_t out = 0;
    for (auto _ : state) {
        DynaBuf *b = Unbundle(st, payload.data(), payload.size());
        out += (size_t)b->length;
    }
    state.counters["output_MB/s"] = benchmark::Counter((double)out / 1e6, benchmark::Counter::kIsRate);
    // out already sums all iterations, but bits.size() is the size of one pass and needs the
    // factor; the extra leading payload byte is not counted.
    state.counters["input_MB/s"] =
        benchmark::Counter((double)bits.size() * state.iterations() / 1e6, benchmark::Counter::kIsRate);
    freeBundle(st);
}
BENCHMARK(BM_SdcBundleDecode);

// One cache for every run of the benchmark (the framework calls the function several times).
const char *benchCacheDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array; being static,
    // it is also there for the exit handler without a capture.
    static char dir[] = "/tmp/tvmxc-bench-XXXXXX";
    // The initializer runs on the first call only, and a failure is remembered too: later calls
    // return NULL without another try.
    static bool opened = [] {
        if (!mkdtemp(dir)) return false;
        uint8_t *index = qrnCacheInit(dir, 1);
        free(index);
        // Registered even if the cache did not open, since the directory exists by now. The cache
        // is shut down before its files are removed.
        atexit([] {
            qrnCacheCleanup();
            std::string cmd = std::string("rm -rf ") + dir;
            if (system(cmd.c_str())) {
            }
        });
        return index != NULL;
    }();
    return opened ? dir : NULL;
}

void BM_DiskCachePutGet(benchmark::State &state) {
    if (!benchCacheDir()) {
        state.SkipWithError("cache init failed");
        return;
    }
    Bytes image(64 * 1024, 0x5A);
    uint8_t key[8] = {0};
    uint64_t i = 0;
    size_t got_bytes = 0;
    for (auto _ : state) {
        // The counter fills the 8-byte key, so each iteration of a run stores under a new key; the
        // next run starts again from 0 in the same cache.
        memcpy(key, &i, sizeof i);
        i++;
        if (!qrnCachePut(key, 0, image.size(), image.data())) {
            state.SkipWithError("put failed");
            break;
        }
        // Stays NULL if the get sets nothing, which free accepts.
        uint8_t *got = NULL;
        got_bytes = qrnCacheGet(key, NULL, &got);
        free(got);
        if (got_bytes != image.size()) {
            state.SkipWithError("get failed");
            break;
        }
    }
    // Inverting the rate turns millions of images per second into microseconds per image: 1000
    // iterations in 0.05 s give 0.001 / 0.05 = 0.02, shown as 50.
    state.counters["per_image_us"] = benchmark::Counter(
        (double)state.iterations() / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DiskCachePutGet);

}  // namespace

BENCHMARK_MAIN();
