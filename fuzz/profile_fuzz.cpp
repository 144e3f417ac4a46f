// INI parser on arbitrary file contents: read every section and key, save, read back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/profile.h"
#include "fuzz/amplify.h"
#include "fuzz/fuzz_scratch.h"

// Stores the input as a profile file in a scratch directory, walks its sections and their keys
// through the different read calls, then runs the calls that change, commit and copy profiles. The
// values read are not compared with anything, so a run looks for crashes rather than wrong
// answers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *dir = fuzz_scratch_dir("profile-fuzz");
    if (!dir) return 0;
    std::string in = std::string(dir) + "/in.ini", out = std::string(dir) + "/out.ini";
    FILE *f = fopen(in.c_str(), "wb");
    if (!f) return 0;
    // Begun after both early returns, so that the ampEnd at the bottom always matches it.
    ampBegin("profile_fuzz");
    ampPeer(size);
    if (size) fwrite(data, 1, size, f);
    fclose(f);

    char sections[8192], keys[8192], value[512];
    int n = XGetPrivateProfileString(nullptr, nullptr, "", sections, sizeof sections, in.c_str());
    // The names lie one after another, each ended by a NUL, and an empty name ends the list: "ab"
    // and "c" start at offsets 0 and 3. sec points into this buffer, so it must stay unchanged
    // until the walk is over.
    for (int i = 0; i < n && sections[i];) {
        const char *sec = sections + i;
        int m = XGetPrivateProfileString(sec, nullptr, "", keys, sizeof keys, in.c_str());
        for (int j = 0; j < m && keys[j];) {
            const char *key = keys + j;
            XGetPrivateProfileString(sec, key, "d", value, sizeof value, in.c_str());
            XGetPrivateProfileInt(sec, key, 0, in.c_str());
            int iv = 0;
            XGetPrivateProfileIntBuf(sec, key, &iv, in.c_str());
            XGetPrivateProfileStringBuf(sec, key, value, sizeof value, in.c_str());
            profileKeyIsValueString(sec, key, "1", in.c_str());
            j += (int)strlen(key) + 1;
        }
        char **ks = nullptr, **vs = nullptr;
        int count = 0;
        if (XGetAllKeys(sec, &ks, &vs, &count, in.c_str())) {
            for (int k = 0; k < count; k++) {
                free(ks[k]);
                free(vs[k]);
            }
        }
        // Freed even when the call returned zero: both start as null, which free accepts.
        free(ks);
        free(vs);
        i += (int)strlen(sec) + 1;
    }
    AddSectionUniqueToFront(in.c_str(), "Front");
    // Used as a plain string, sections is just the first section name, since a NUL follows it.
    XOveridePrivateProfile(in.c_str(), out.c_str(), n > 0 ? sections : "fuzz");
    XCommitProfile(in.c_str());
    XWritePrivateProfileString("fuzz", "k", (const char *)sections, in.c_str());
    XCopyPrivateProfile(in.c_str(), out.c_str());
    XFlushProfile(in.c_str());
    XGetPrivateProfileString(nullptr, nullptr, "", sections, sizeof sections, out.c_str());
    XFlushAllProfiles();
    fuzz_scratch_empty();
    ampEnd();
    return 0;
}
