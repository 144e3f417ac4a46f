// MD5 against RFC 1321's test suite and, for file hashes, against openssl on random files.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "foundation/filelist.h"
#include "foundation/md5.h"
#include "harness/tmphome.h"

namespace {

// Computes MD5 digests through the append interface and through the file and string helpers, and
// compares them with published values or with what openssl prints. Data is fed in pieces of a
// chosen size to show that the split does not change the digest. The file and string helpers both
// give base64 text, but the file form has '-' where base64 has '/'.
std::string hexDigest(const std::string &data, int chunk) {
    md5_state_t st;
    md5_init(&st);
    // chunk must be positive, since 0 would never advance i. The last piece may be shorter: 80
    // bytes in chunks of 63 are appended as 63 and 17. Empty data makes no append at all.
    for (size_t i = 0; i < data.size(); i += (size_t)chunk) {
        int n = (int)std::min<size_t>((size_t)chunk, data.size() - i);
        md5_append(&st, (const uint8_t *)data.data() + i, n);
    }
    uint8_t d[16];
    md5_finish(&st, d);
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

// Trailing line ends are removed, so the newline that base64 prints does not spoil a comparison.
// If the pipe cannot be opened the result is empty.
std::string shell(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

TEST(Md5, Rfc1321SuiteInAnyChunking) {
    struct {
        const char *in, *digest;
    } const cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // MD5 works on 64-byte blocks, so 63 leaves a partial block to carry over, 64 fills one
    // exactly, and 1000 passes each input in one call.
    for (const auto &c : cases)
        for (int chunk : {1, 3, 63, 64, 1000}) EXPECT_EQ(hexDigest(c.in, chunk), c.digest) << c.in << " chunk " << chunk;
}

TEST(Md5, NonPositiveLengthAddsNothing) {
    md5_state_t st;
    md5_init(&st);
    md5_append(&st, (const uint8_t *)"abc", 0);
    md5_append(&st, (const uint8_t *)"abc", -5);
    md5_append(&st, (const uint8_t *)"abc", 3);
    uint8_t d[16];
    md5_finish(&st, d);
    // 0x90 and 0x72 are the first and last bytes of the digest of "abc" in the table above.
    EXPECT_EQ(d[0], 0x90);
    EXPECT_EQ(d[15], 0x72);
}

TEST(Md5, FileHashMatchesOpenssl) {
    harness::TempDir dir;
    // The fixed seed gives the same file contents on every run.
    std::mt19937 rng(7);
    for (size_t size : {0u, 1u, 511u, 512u, 513u, 4096u, 100000u}) {
        std::string data(size, '\0');
        for (char &c : data) c = (char)(rng() & 0xff);
        std::string path = dir.file("f" + std::to_string(size));
        ASSERT_TRUE(harness::write_file(path, data));
        // 16 digest bytes make 24 base64 characters, which fit with their terminator in the 32
        // bytes of got.
        std::string want = shell("openssl dgst -md5 -binary '" + path + "' | base64");
        for (size_t i = 0; i < want.size() && i < 32; i++)
            if (want[i] == '/') want[i] = '-';
        char got[32];
        ASSERT_EQ(generateFileHash(path.c_str(), got), 1);
        EXPECT_EQ(got, want) << size;
        EXPECT_EQ(std::string(got).find('/'), std::string::npos);
    }
    char out[32];
    // A directory, a missing file and a null path are each reported as 0.
    EXPECT_EQ(generateFileHash(dir.path().c_str(), out), 0);
    EXPECT_EQ(generateFileHash(dir.file("missing").c_str(), out), 0);
    EXPECT_EQ(generateFileHash(nullptr, out), 0);
}

TEST(Md5, StringHashIsBase64OfDigest) {
    char out[32];
    ASSERT_EQ(generateStringHash("abc", out), 1);
    // The '/' near the end stays as it is here, unlike in a file hash.
    EXPECT_STREQ(out, "kAFQmDzST7DWlj99KOF/cg==");
    ASSERT_EQ(generateStringHash("", out), 1);
    EXPECT_STREQ(out, "1B2M2Y8AsgTpgAmY7PhCfg==");
}
