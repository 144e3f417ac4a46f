// Password ciphers: round trips, text formats and block ciphers checked against OpenSSL.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/debug.h"
#include "foundation/profile.h"
#include "foundation/pwdcipher.h"
#include "harness/capture.h"
#include "harness/tmphome.h"

namespace {

// Stand-in keys of the deployment settings' lengths.
const char kAes[] = "StandIn-AES-PassPhrase";                 // 22
// The seven bytes are all below 0x80, so the signed key schedule and OpenSSL's BF_set_key agree on
// this key. The format test deciphers with OpenSSL and relies on that; a byte of 0x80 or more here
// would break it.
const char kBf[] = "Bf7Key!";                                 // 7
// Old-style text is XORed with these characters by position, so the expected strings in
// OldStyleFormat follow from "01..." at the start. The length must stay 34, or PWD_SetKey refuses
// the key and SetUp fails.
const char kOld[] = "0123456789abcdefghijklmnopqrstuvwx";     // 34

// Keys and pad source are set without any handle and so outlast a single test. SetUp installs all
// three keys before each test, and TearDown drops them together with any fixed pad source, so that
// no test sees another's settings.
class Cipher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(PWD_SetKey(PWD_AES, kAes), 1);
        ASSERT_EQ(PWD_SetKey(PWD_BLOWFISH, kBf), 1);
        ASSERT_EQ(PWD_SetKey(PWD_OLDSTYLE, kOld), 1);
    }
    void TearDown() override {
        kor_BlowFish_SetPadSource(nullptr, nullptr);
        PWD_ClearKeys();
    }
};

// Takes over the returned buffer: the text is copied first, then the buffer is released. A null
// pointer becomes "<null>", so a comparison with "" also proves that the call returned an empty
// string rather than null.
std::string take(char *p) {
    std::string s = p ? p : "<null>";
    PWD_Free(p);
    return s;
}

// Runs one block through OpenSSL as the reference. It returns void because the ASSERT macros need
// that; a failure in here ends only this helper, and the calling test goes on.
void opensslAes(const uint8_t key[16], const uint8_t in[16], uint8_t out[16], bool enc) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    ASSERT_TRUE(EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr, enc ? 1 : 0));
    // With padding on, decryption would hold back the only block until a final call, and n would
    // be 0 instead of 16.
    EVP_CIPHER_CTX_set_padding(c, 0);
    int n = 0;
    ASSERT_TRUE(EVP_CipherUpdate(c, out, &n, in, 16));
    EXPECT_EQ(n, 16);
    EVP_CIPHER_CTX_free(c);
}

// The pad byte travels in the pointer value itself: (void *)0x41 yields 0x41. The pointer is never
// dereferenced.
uint8_t fixedPad(void *user) { return (uint8_t)(uintptr_t)user; }

// Splits Blowfish text into its decimal words. A blank must follow each number, the last one
// included: without it find returns npos, j + 1 wraps to 0 and the loop starts again from the
// beginning.
std::vector<uint32_t> words(const std::string &t) {
    std::vector<uint32_t> w;
    size_t i = 0;
    while (i < t.size()) {
        size_t j = t.find(' ', i);
        w.push_back((uint32_t)std::stoul(t.substr(i, j - i)));
        i = j + 1;
    }
    return w;
}

}  // namespace

TEST(AesBlock, KnownAnswerAndOpensslAgree) {
    uint8_t key[16], pt[16], ct[16], back[16];
    for (int i = 0; i < 16; i++) {
        key[i] = (uint8_t)i;
        pt[i] = (uint8_t)(0x11 * i);
    }
    kor_AES_EncryptBlock(key, pt, ct);
    const uint8_t want[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                              0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    EXPECT_EQ(0, memcmp(ct, want, 16));
    kor_AES_DecryptBlock(key, ct, back);
    EXPECT_EQ(0, memcmp(back, pt, 16));

    // The fixed seed gives the same 50 keys and blocks on each run, so a failure can be repeated.
    std::mt19937 rng(1);
    for (int round = 0; round < 50; round++) {
        for (int i = 0; i < 16; i++) {
            key[i] = (uint8_t)rng();
            pt[i] = (uint8_t)rng();
        }
        uint8_t ref[16];
        kor_AES_EncryptBlock(key, pt, ct);
        opensslAes(key, pt, ref, true);
        ASSERT_EQ(0, memcmp(ct, ref, 16));
        // Decrypts the random plaintext as if it were ciphertext. Any 16 bytes are a valid AES
        // block, so this checks decryption on its own and not merely as the inverse of the
        // encryption above.
        kor_AES_DecryptBlock(key, pt, ct);
        opensslAes(key, pt, ref, false);
        ASSERT_EQ(0, memcmp(ct, ref, 16));
    }
}

TEST(BlowfishBlock, KnownAnswerAndOpensslAgree) {
    BlowFishCtx *ctx = new BlowFishCtx;
    const char zero[8] = {0};
    kor_BlowFish_SetKey(ctx, zero, 8);
    uint32_t l = 0, r = 0;
    // Both halves are updated in place, so the decipher call below starts from this result and has
    // to bring them back to 0.
    kor_BlowFish_EncipherBlock(ctx, &l, &r);
    EXPECT_EQ(l, 0x4ef99745u);
    EXPECT_EQ(r, 0x6198dd78u);
    kor_BlowFish_DecipherBlock(ctx, &l, &r);
    EXPECT_EQ(l, 0u);
    EXPECT_EQ(r, 0u);

    // Key bytes below 0x80: the signed key schedule equals the standard one.
    std::mt19937 rng(2);
    for (int round = 0; round < 20; round++) {
        char key[7];
        for (char &c : key) c = (char)(rng() & 0x7f);
        kor_BlowFish_SetKey(ctx, key, 7);
        BF_KEY ref;
        BF_set_key(&ref, 7, (const unsigned char *)key);
        BF_LONG block[2] = {(BF_LONG)rng(), (BF_LONG)rng()};
        // The halves are copied before BF_encrypt overwrites block in place; both ciphers must
        // start from the same input.
        uint32_t a = (uint32_t)block[0], b = (uint32_t)block[1];
        BF_encrypt(block, &ref);
        kor_BlowFish_EncipherBlock(ctx, &a, &b);
        ASSERT_EQ(a, (uint32_t)block[0]);
        ASSERT_EQ(b, (uint32_t)block[1]);
        BF_decrypt(block, &ref);
        kor_BlowFish_DecipherBlock(ctx, &a, &b);
        ASSERT_EQ(a, (uint32_t)block[0]);
        ASSERT_EQ(b, (uint32_t)block[1]);
    }
    delete ctx;
}

// The expected words fit a loop of word = (word << 8) + signed byte. The last row tells adding
// from OR-ing: 01 00 gives 0x100, adding 0x80 as -128 gives 0x10000 - 0x80 = 0xFF80, and the final
// 01 gives 0x00FF8001. With OR the sign bits would stay, giving 0xFFFF8001.
TEST(BlowfishBlock, KeyWordTakesSignedBytes) {
    struct {
        unsigned char k[4];
        uint32_t word;
    } const cases[] = {
        {{0x00, 0x80, 0x00, 0x00}, 0xFF800000u},  // standard packing would give 0x00800000
        {{0x12, 0x34, 0x56, 0x78}, 0x12345678u},
        {{0x00, 0x00, 0x00, 0xff}, 0xFFFFFFFFu},
        {{0x80, 0x00, 0x00, 0x00}, 0x80000000u},
        {{0x01, 0x00, 0x80, 0x01}, 0x00FF8001u},
    };
    for (const auto &c : cases) EXPECT_EQ(kor_BlowFish_KeyWord((const char *)c.k), c.word);
}

// Lengths up to 70 pass the 34-byte old-style key twice and cross several AES block ends and
// Blowfish frame sizes. Each password goes through both the allocating calls and the in-place
// ones.
TEST_F(Cipher, RoundTripsEveryMethodAndLength) {
    std::mt19937 rng(3);
    for (int method : {PWD_OLDSTYLE, PWD_BLOWFISH, PWD_AES}) {
        for (int len = 1; len <= 70; len++) {
            std::string pw;
            // Bytes run from 1 to 255. A 0 would end the C string early and make the password
            // shorter than len.
            for (int i = 0; i < len; i++) pw += (char)(1 + rng() % 255);
            std::string ct = take(PWD_Encrypt(pw.c_str(), method));
            ASSERT_FALSE(ct.empty());
            EXPECT_EQ(take(PWD_Decrypt(ct.c_str(), method)), pw) << method << " " << len;

            // The buffer has exactly the size the library asks for, terminator included. The 'Z'
            // fill leaves no stray zero byte, so the end of the text has to come from the in-place
            // call.
            std::vector<char> buf((size_t)PWD_EncryptLengthNeeded(pw.c_str(), method), 'Z');
            ASSERT_GT(buf.size(), pw.size());
            memcpy(buf.data(), pw.c_str(), pw.size() + 1);
            ASSERT_EQ(PWD_EncryptInPlace(buf.data(), method), 1);
            ASSERT_LT(strlen(buf.data()), buf.size());
            // Has to be asked before the in-place decryption, which overwrites the text it
            // measures.
            EXPECT_GE(PWD_DecryptLengthNeeded(buf.data(), method), len);
            ASSERT_EQ(PWD_DecryptInPlace(buf.data(), method), 1);
            EXPECT_EQ(std::string(buf.data()), pw);
        }
    }
}

TEST_F(Cipher, OldStyleFormat) {
    // 'a'^'0' = 0x51, 'b'^'1' = 0x53, written last byte first.
    EXPECT_EQ(take(PWD_Encrypt("ab", PWD_OLDSTYLE)), "5351");
    EXPECT_EQ(take(PWD_Encrypt("a", PWD_OLDSTYLE)), "51");
    EXPECT_EQ(take(PWD_Decrypt("51", PWD_OLDSTYLE)), "a");
    EXPECT_EQ(take(PWD_Decrypt("515", PWD_OLDSTYLE)), "a");     // odd last character ignored
    EXPECT_EQ(take(PWD_Decrypt("5351", PWD_OLDSTYLE)), "ab");
    // The pairs are stored last byte first. "51" is byte 0 and gives 'a'; "5g" is byte 1, read as
    // 0x50, and 0x50 ^ 0x31 is 0x61, so the result is "aa".
    EXPECT_EQ(take(PWD_Decrypt("5g51", PWD_OLDSTYLE)), std::string("a") + (char)(0x50 ^ '1'));  // bad digit counts 0
    // The encrypt length counts the terminator (2 * 3 + 1), while the decrypt length below is the
    // bare number of bytes (4 / 2).
    EXPECT_EQ(OldStyleEncryptLen("abc"), 7);
    EXPECT_EQ(OldStyleDecryptLen("abcd"), 2);
    // The key repeats after 34 bytes.
    std::string pw(35, 'q');
    std::string ct = take(PWD_Encrypt(pw.c_str(), PWD_OLDSTYLE));
    // Byte 34 meets key character 0 again, just as byte 0 does. It is written first and byte 0
    // last, so both ends read "41" ('q' ^ '0').
    EXPECT_EQ(ct.substr(0, 2), ct.substr(ct.size() - 2));
}

// Each block becomes 32 hex digits, a blank follows only a full 16-byte block, and '.' ends the
// text. So 15 bytes give 32 + 1 = 33 characters, 16 give 32 + 1 + 1 = 34, and 17 give 33 + 32 + 1
// = 66.
TEST_F(Cipher, AesFormatMatchesOpenssl) {
    struct {
        int len;
        size_t textLen;
        int blanks;
    } const cases[] = {{1, 33, 0}, {15, 33, 0}, {16, 34, 1}, {17, 66, 1}, {32, 67, 2}, {33, 99, 2}};
    for (const auto &c : cases) {
        std::string pw(c.len, 'p');
        std::string ct = take(PWD_Encrypt(pw.c_str(), PWD_AES));
        ASSERT_EQ(ct.size(), c.textLen) << c.len;
        EXPECT_EQ(ct.back(), '.');
        EXPECT_EQ(std::count(ct.begin(), ct.end(), ' '), c.blanks);
        EXPECT_LE((int)ct.size() + 1, PWD_EncryptLengthNeeded(pw.c_str(), PWD_AES));
        // First block: AES-128-ECB of the zero-padded password under the phrase's first 16 bytes.
        uint8_t block[16] = {0}, ref[16];
        memcpy(block, pw.data(), std::min(16, c.len));
        opensslAes((const uint8_t *)kAes, block, ref, true);
        char hex[33];
        // Each call writes two digits and a terminator that the next call overwrites; the last
        // terminator takes hex[32].
        for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02X", ref[i]);
        EXPECT_EQ(ct.substr(0, 32), hex);
    }
    char out[8];
    // Calls the block layer directly, because PWD_Encrypt answers an empty password with "" and
    // never gets to write the lone '.'.
    EXPECT_EQ(kor_AES_Encrypt("", 0, out), 0);
    EXPECT_STREQ(out, ".");
    EXPECT_EQ(take(PWD_Decrypt(".", PWD_AES)), "");
    // The text for 16 characters takes 35 bytes with its terminator, so the reported size is an
    // upper bound and not the exact need.
    EXPECT_EQ(PWD_EncryptLengthNeeded("0123456789abcdef", PWD_AES), 70);

    // 19 characters make two blocks: digits 0-31, a blank, digits 33-64 and the '.'. Cutting at 50
    // leaves 17 digits of the second block, and cutting at 31 spoils even the first.
    std::string pw = "0123456789abcdefXYZ";
    std::string ct = take(PWD_Encrypt(pw.c_str(), PWD_AES));
    // Without the final '.' the complete blocks still decode; a cut block is dropped.
    EXPECT_EQ(take(PWD_Decrypt(ct.substr(0, ct.size() - 1).c_str(), PWD_AES)), pw);
    EXPECT_EQ(take(PWD_Decrypt(ct.substr(0, 50).c_str(), PWD_AES)), "0123456789abcdef");
    EXPECT_EQ(take(PWD_Decrypt(ct.substr(0, 31).c_str(), PWD_AES)), "");
    EXPECT_EQ(take(PWD_Decrypt("ZZ", PWD_AES)), "");
}

// The plaintext frame is the decimal length, a comma, the password and padding up to a multiple of
// 8. Every two frame bytes fill the halves of one block, printed as two ten-digit words with a
// blank each, so 8 bytes give 4 * 22 = 88 characters.
TEST_F(Cipher, BlowfishFormatAndFrame) {
    kor_BlowFish_SetPadSource(fixedPad, (void *)(uintptr_t)0x41);
    std::string ct = take(PWD_Encrypt("hello", PWD_BLOWFISH));
    ASSERT_EQ(ct.size(), 88u);  // "5,hello" padded to 8 bytes, 2 bytes a block
    for (size_t i = 0; i < ct.size(); i += 11) {
        EXPECT_EQ(ct[i + 10], ' ');
        for (size_t j = i; j < i + 10; j++) EXPECT_TRUE(isdigit((unsigned char)ct[j]));
    }
    // Each frame byte, sign-extended, is one half of a block under the 7-byte key.
    BF_KEY ref;
    BF_set_key(&ref, 7, (const unsigned char *)kBf);
    std::vector<uint32_t> w = words(ct);
    ASSERT_EQ(w.size(), 8u);
    const char frame[] = "5,helloA";
    for (int b = 0; b < 4; b++) {
        BF_LONG blk[2] = {w[2 * b], w[2 * b + 1]};
        BF_decrypt(blk, &ref);
        EXPECT_EQ((uint32_t)blk[0], (uint32_t)(int32_t)(signed char)frame[2 * b]) << b;
        EXPECT_EQ((uint32_t)blk[1], (uint32_t)(int32_t)(signed char)frame[2 * b + 1]) << b;
    }
    // A byte of 0x80 or more is sign-extended.
    kor_BlowFish_SetPadSource(fixedPad, (void *)(uintptr_t)0xC3);
    w = words(take(PWD_Encrypt("hello", PWD_BLOWFISH)));
    // Words 6 and 7 are the fourth block, which holds 'o' and the single pad byte.
    BF_LONG last[2] = {w[6], w[7]};
    BF_decrypt(last, &ref);
    EXPECT_EQ((uint32_t)last[1], 0xFFFFFFC3u);
    // Padding is pseudo-random by default: frames of a multiple of 8 bytes have none.
    kor_BlowFish_SetPadSource(nullptr, nullptr);
    // "6,123456" is exactly 8 bytes, so no pad byte enters and both texts must be equal.
    EXPECT_EQ(take(PWD_Encrypt("123456", PWD_BLOWFISH)), take(PWD_Encrypt("123456", PWD_BLOWFISH)));
    // "5,hello" leaves one byte of padding: two frames share it one time in 256, sixteen never.
    std::set<std::string> frames;
    for (int i = 0; i < 16; i++)
        frames.insert(take(PWD_Encrypt("hello", PWD_BLOWFISH)));
    EXPECT_GT(frames.size(), 1u);

    std::string pw101(101, 'x');
    // The frame "101," plus 101 bytes is 105, padded to 112. That is 56 blocks of 22 characters,
    // 1232, plus the terminator. The figure 11 * L + 110 used for "ab" would give only 1221 here,
    // 12 too few.
    EXPECT_EQ(PWD_EncryptLengthNeeded(pw101.c_str(), PWD_BLOWFISH), 1233);
    EXPECT_EQ(take(PWD_Encrypt(pw101.c_str(), PWD_BLOWFISH)).size(), 1232u);
    EXPECT_EQ(PWD_EncryptLengthNeeded("ab", PWD_BLOWFISH), 11 * 2 + 110);
}

TEST_F(Cipher, BlowfishDecoderTakesOnlyWhatIsThere) {
    BlowFishCtx *ctx = new BlowFishCtx;
    kor_BlowFish_SetKey(ctx, kBf, 7);
    // Builds cipher text from a handmade frame, so that the length prefix can lie, which
    // PWD_Encrypt offers no way to do. The context must have the same key and length as the
    // fixture's, or the decoder would see other bytes.
    auto encipher = [&](const std::string &frame) {
        std::string t;
        for (size_t i = 0; i < frame.size(); i += 2) {
            uint32_t l = (uint32_t)(int32_t)(signed char)frame[i];
            uint32_t r = i + 1 < frame.size() ? (uint32_t)(int32_t)(signed char)frame[i + 1] : 0;
            kor_BlowFish_EncipherBlock(ctx, &l, &r);
            char buf[32];
            // Ten digits with leading zeros and a blank keep each word at 11 characters, the
            // spacing the real text has.
            snprintf(buf, sizeof buf, "%010u %010u ", l, r);
            t += buf;
        }
        return t;
    };
    struct {
        std::string frame, want;
    } const cases[] = {
        {"2,ab", "ab"},
        {"9,ab", "ab"},   // the prefix claims more than was deciphered
        {"-3,ab", ""},    // negative length
        {"ab", ""},       // no comma
        {"0,ab", ""},
        {"1,ab", "a"},
    };
    for (const auto &c : cases) EXPECT_EQ(take(PWD_Decrypt(encipher(c.frame).c_str(), PWD_BLOWFISH)), c.want) << c.frame;
    // A missing partner word counts as 0; further words beyond L/11 + 1 are ignored.
    std::string ct = encipher("2,ab");
    // Dropping 12 of 44 characters removes the fourth word and the blank before it. The first
    // block still yields "2,", so two bytes come out, deciphered from the third word and a 0.
    std::string partial = take(PWD_Decrypt(ct.substr(0, ct.size() - 12).c_str(), PWD_BLOWFISH));
    EXPECT_EQ(partial.size(), 2u);  // the cut block deciphers to other bytes
    // The doubled text holds two frames; the first one's length of 2 ends the result before the
    // second.
    EXPECT_EQ(take(PWD_Decrypt((ct + ct).c_str(), PWD_BLOWFISH)), "ab");
    delete ctx;
}

TEST_F(Cipher, BadInputGivesEmptyResults) {
    for (int method : {PWD_OLDSTYLE, PWD_BLOWFISH, PWD_AES}) {
        EXPECT_EQ(take(PWD_Encrypt(nullptr, method)), "");
        EXPECT_EQ(take(PWD_Encrypt("", method)), "");
        EXPECT_EQ(take(PWD_Decrypt(nullptr, method)), "");
        EXPECT_EQ(PWD_EncryptInPlace(nullptr, method), 0);
        EXPECT_EQ(PWD_EncryptLengthNeeded(nullptr, method), 0);
        std::string good = take(PWD_Encrypt("secret-password", method));
        // Steps of 3 begin with the empty text and end at varying places inside hex pairs, words
        // and blocks.
        for (size_t cut = 0; cut < good.size(); cut += 3)
            take(PWD_Decrypt(good.substr(0, cut).c_str(), method));  // must not crash
        // The long number exceeds even 64 bits, so the number parsing has to cope with overflow.
        take(PWD_Decrypt("\x01\xff garbage 99999999999999999999 ,,, .", method));
    }
    for (int method : {1, 4, -1}) {
        EXPECT_EQ(PWD_IsSupportedMethod(method), 0);
        EXPECT_EQ(take(PWD_Encrypt("pw", method)), "");
        EXPECT_EQ(take(PWD_Decrypt("51", method)), "");
        // A refused in-place call must leave the caller's buffer as it was.
        char buf[8] = "pw";
        EXPECT_EQ(PWD_EncryptInPlace(buf, method), 0);
        EXPECT_STREQ(buf, "pw");
        EXPECT_EQ(PWD_EncryptLengthNeeded("pw", method), 0);
        EXPECT_EQ(PWD_DecryptLengthNeeded("pw", method), 0);
    }
    for (int method : {0, 2, 3}) EXPECT_EQ(PWD_IsSupportedMethod(method), 1);
    PWD_Free(nullptr);
}

TEST_F(Cipher, NothingIsLogged) {
    // The first call serves only to learn the current mask, which is put back at the end because
    // it would outlive this test.
    unsigned old = debugSetMask(0);
    debugSetMask(0xFFFFFFFFu);
    harness::CaptureFd cap;
    // The inner temporary string lives until the whole statement ends, so its c_str() stays valid
    // while PWD_Decrypt reads it.
    for (int method : {PWD_OLDSTYLE, PWD_BLOWFISH, PWD_AES}) take(PWD_Decrypt(take(PWD_Encrypt("hunter2", method)).c_str(), method));
    EXPECT_EQ(cap.finish(), "");
    debugSetMask(old);
}

// Runs without the fixture, since it needs to start with no keys at all. It clears them at both
// ends, so test order does not matter.
TEST(CipherKeys, KeysAreSettings) {
    PWD_ClearKeys();
    // No built-in key: a method without its key gives nothing.
    EXPECT_EQ(take(PWD_Encrypt("pw", PWD_AES)), "");
    char buf[80] = "pw";
    EXPECT_EQ(PWD_EncryptInPlace(buf, PWD_OLDSTYLE), 0);
    EXPECT_STREQ(buf, "pw");
    EXPECT_EQ(PWD_SetKey(PWD_AES, "short"), 0);
    EXPECT_EQ(PWD_SetKey(PWD_BLOWFISH, nullptr), 0);
    // The key itself has a valid length for Blowfish; the unsupported method alone causes the
    // refusal.
    EXPECT_EQ(PWD_SetKey(1, kBf), 0);

    harness::TempDir dir;
    std::string path = dir.file("deploy.ini");
    ASSERT_TRUE(harness::write_file(path, std::string("[PasswordCipher]\nAESPassPhrase=") + kAes +
                                              "\nBlowfishKey=" + kBf + "\nOldStyleKey=tooshort\n"));
    // The result counts accepted keys, not lines found: "tooshort" has 8 characters instead of 34,
    // and the other two keys are still taken.
    EXPECT_EQ(PWD_LoadKeys(path.c_str()), 2);
    EXPECT_EQ(PWD_HasKey(PWD_AES), 1);
    EXPECT_EQ(PWD_HasKey(PWD_BLOWFISH), 1);
    EXPECT_EQ(PWD_HasKey(PWD_OLDSTYLE), 0);  // the text had the wrong length
    EXPECT_EQ(PWD_HasKey(1), 0);
    EXPECT_STREQ(PWD_KeyName(PWD_OLDSTYLE), "OldStyleKey");
    EXPECT_EQ(PWD_KeyName(1), nullptr);
    std::string ct = take(PWD_Encrypt("pw", PWD_AES));
    EXPECT_EQ(ct.size(), 33u);
    EXPECT_EQ(take(PWD_Encrypt("pw", PWD_OLDSTYLE)), "");
    EXPECT_EQ(PWD_LoadKeys(dir.file("missing.ini").c_str()), 0);
    PWD_ClearKeys();
    EXPECT_EQ(PWD_HasKey(PWD_AES), 0);
}
