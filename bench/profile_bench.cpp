// Reading and writing a 2,000-key INI file, against GLib's GKeyFile on the same file.
// Each benchmark of the library reports its time as a ratio to the GKeyFile run before it.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/profile.h"

namespace {

enum { kSections = 20, kKeysPerSection = 100 };

struct Fixture {
    std::string dir, file;
    std::vector<std::string> sections, keys, values;
    Fixture() {
        char tmpl[] = "/tmp/tvmxc-profile-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/settings.ini";
        std::string text;
        for (int s = 0; s < kSections; s++) {
            sections.push_back("Section" + std::to_string(s));
            text += "[" + sections.back() + "]\n";
            for (int k = 0; k < kKeysPerSection; k++) {
                std::string key = "Key" + std::to_string(k), value = "value " + std::to_string(s * 1000 + k) + " text";
                if (s == 0) keys.push_back(key);
                values.push_back(value);
                text += key + "=" + value + "\n";
            }
            text += "\n";
        }
        FILE *f = fopen(file.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
    }
    ~Fixture() {
        unlink(file.c_str());
        unlink((dir + "/out.ini").c_str());
        unlink((dir + "/out.keyfile").c_str());
        rmdir(dir.c_str());
    }
};

Fixture &fx() {
    static Fixture f;
    return f;
}

double gAnchorRead = 0, gAnchorWrite = 0;

double perIteration(benchmark::State &state, std::chrono::steady_clock::duration spent) {
    return std::chrono::duration<double>(spent).count() / (double)state.iterations();
}

void BM_GKeyFileRead(benchmark::State &state) {
    Fixture &f = fx();
    auto spent = std::chrono::steady_clock::duration::zero();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        GKeyFile *kf = g_key_file_new();
        g_key_file_load_from_file(kf, f.file.c_str(), G_KEY_FILE_NONE, nullptr);
        for (const auto &s : f.sections)
            for (const auto &k : f.keys) {
                gchar *v = g_key_file_get_string(kf, s.c_str(), k.c_str(), nullptr);
                benchmark::DoNotOptimize(v);
                g_free(v);
            }
        g_key_file_free(kf);
        spent += std::chrono::steady_clock::now() - t0;
    }
    gAnchorRead = perIteration(state, spent);
}

void BM_ProfileRead(benchmark::State &state) {
    Fixture &f = fx();
    char buf[256];
    auto spent = std::chrono::steady_clock::duration::zero();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (const auto &s : f.sections)
            for (const auto &k : f.keys) {
                XGetPrivateProfileString(s.c_str(), k.c_str(), "", buf, sizeof buf, f.file.c_str());
                benchmark::DoNotOptimize(buf);
            }
        XFlushProfile(f.file.c_str());  // unchanged: dropped, so the next round parses again
        spent += std::chrono::steady_clock::now() - t0;
    }
    if (gAnchorRead > 0) state.counters["ratio_to_GKeyFile"] = perIteration(state, spent) / gAnchorRead;
}

void BM_GKeyFileWrite(benchmark::State &state) {
    Fixture &f = fx();
    std::string out = f.dir + "/out.keyfile";
    auto spent = std::chrono::steady_clock::duration::zero();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        GKeyFile *kf = g_key_file_new();
        size_t v = 0;
        for (const auto &s : f.sections)
            for (const auto &k : f.keys) g_key_file_set_string(kf, s.c_str(), k.c_str(), f.values[v++].c_str());
        g_key_file_save_to_file(kf, out.c_str(), nullptr);
        g_key_file_free(kf);
        spent += std::chrono::steady_clock::now() - t0;
    }
    gAnchorWrite = perIteration(state, spent);
}

void BM_ProfileWrite(benchmark::State &state) {
    Fixture &f = fx();
    std::string out = f.dir + "/out.ini";
    auto spent = std::chrono::steady_clock::duration::zero();
    for (auto _ : state) {
        unlink(out.c_str());
        auto t0 = std::chrono::steady_clock::now();
        size_t v = 0;
        for (const auto &s : f.sections)
            for (const auto &k : f.keys) XWritePrivateProfileString(s.c_str(), k.c_str(), f.values[v++].c_str(), out.c_str());
        XFlushProfile(out.c_str());
        spent += std::chrono::steady_clock::now() - t0;
    }
    if (gAnchorWrite > 0) state.counters["ratio_to_GKeyFile"] = perIteration(state, spent) / gAnchorWrite;
}

}  // namespace

BENCHMARK(BM_GKeyFileRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProfileRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GKeyFileWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProfileWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
