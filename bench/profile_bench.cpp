// Reading and writing a 2,000-key INI file, against GLib's GKeyFile on the same file, both
// sides interleaved in one process (bench/paired.h): "ratio" is our time over GKeyFile's.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/paired.h"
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

// Parse the file and look every key up once.
void BM_Read(benchmark::State &state) {
    Fixture &f = fx();
    char buf[256];
    auto own = [&] {
        for (const auto &s : f.sections)
            for (const auto &k : f.keys) {
                XGetPrivateProfileString(s.c_str(), k.c_str(), "", buf, sizeof buf, f.file.c_str());
                benchmark::DoNotOptimize(buf);
            }
        XFlushProfile(f.file.c_str());  // unchanged: dropped, so the next round parses again
    };
    auto ref = [&] {
        GKeyFile *kf = g_key_file_new();
        g_key_file_load_from_file(kf, f.file.c_str(), G_KEY_FILE_NONE, nullptr);
        for (const auto &s : f.sections)
            for (const auto &k : f.keys) {
                gchar *v = g_key_file_get_string(kf, s.c_str(), k.c_str(), nullptr);
                benchmark::DoNotOptimize(v);
                g_free(v);
            }
        g_key_file_free(kf);
    };
    paired::run(state, own, ref, 8);
}

// Set every key of an empty file and save it.
void BM_Write(benchmark::State &state) {
    Fixture &f = fx();
    std::string outOwn = f.dir + "/out.ini", outRef = f.dir + "/out.keyfile";
    auto own = [&] {
        unlink(outOwn.c_str());  // so that the image starts empty, like the key file
        size_t v = 0;
        for (const auto &s : f.sections)
            for (const auto &k : f.keys)
                XWritePrivateProfileString(s.c_str(), k.c_str(), f.values[v++].c_str(), outOwn.c_str());
        XFlushProfile(outOwn.c_str());
    };
    auto ref = [&] {
        GKeyFile *kf = g_key_file_new();
        size_t v = 0;
        for (const auto &s : f.sections)
            for (const auto &k : f.keys) g_key_file_set_string(kf, s.c_str(), k.c_str(), f.values[v++].c_str());
        g_key_file_save_to_file(kf, outRef.c_str(), nullptr);
        g_key_file_free(kf);
    };
    paired::run(state, own, ref, 4);
}

}  // namespace

PAIRED_BENCHMARK(BM_Read)->Unit(benchmark::kMicrosecond);
PAIRED_BENCHMARK(BM_Write)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
