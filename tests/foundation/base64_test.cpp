// base64 against RFC 4648's vectors, plus the decoder's and the XOR's rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/base64.h"

namespace {

// The returned count leaves out the terminating NUL, which the encoder writes too. The room from
// base64EncodeLengthNeeded therefore has to hold the text plus one byte, even for empty input.
std::string encode(const std::string &in) {
    std::vector<char> out((size_t)base64EncodeLengthNeeded((int)in.size()));
    int n = base64Encode((const uint8_t *)in.data(), (int)in.size(), out.data());
    EXPECT_EQ(n, (int)strlen(out.data()));
    return out.data();
}

// n starts at -1 so that a decoder that leaves the length unset fails the check below. The 4 spare
// bytes keep the vector from being empty when the text is.
int decode(const char *text, std::string *out) {
    std::vector<uint8_t> buf((size_t)base64DecodeLengthNeeded((int)strlen(text)) + 4);
    int n = -1;
    int r = base64Decode(text, buf.data(), &n);
    out->assign((const char *)buf.data(), (size_t)(n < 0 ? 0 : n));
    EXPECT_GE(n, 0);
    return r;
}

}  // namespace

TEST(Base64, Rfc4648Vectors) {
    const char *pairs[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (auto &p : pairs) {
        EXPECT_EQ(encode(p[0]), p[1]);
        std::string back;
        EXPECT_EQ(decode(p[1], &back), 1) << p[1];
        EXPECT_EQ(back, p[0]);
    }
}

TEST(Base64, AllByteValuesRoundTripAndFitTheRoom) {
    std::string all;
    for (int i = 0; i < 256; i++) all += (char)i;
    // Steps of 17 reach 255 exactly, and since 17 leaves 2 when divided by 3, the lengths run
    // through all three remainders and so through all three kinds of ending: none, "=" and "==".
    for (size_t n = 0; n <= all.size(); n += 17) {
        std::string part = all.substr(0, n), back;
        std::string text = encode(part);
        EXPECT_LT((int)text.size(), base64EncodeLengthNeeded((int)n));
        ASSERT_EQ(decode(text.c_str(), &back), 1);
        EXPECT_EQ(back, part);
    }
}

TEST(Base64, DecoderRules) {
    struct {
        const char *text;
        int result;
        int length;
    } const cases[] = {
        {"", 1, 0},          // nothing
        {"Zg", 1, 0},        // under 4 characters decodes to nothing
        {"Zm9", 1, 0},
        {"Zm9vY", 0, 0},     // 5 characters
        {"Zg==", 1, 1},
        {"Zm8=", 1, 2},
        {"Zm9v", 1, 3},
        {"Zm9!", 0, 0},      // outside the alphabet
        {"Zg==Zm9v", 0, 0},  // padding before the end
        {"Z===", 0, 0},
        {"Z=9v", 0, 0},
        {"====", 0, 0},
    };
    // n starts at 99 on each row, so a rejected text has to write 0 itself rather than leave the
    // old length standing.
    for (const auto &c : cases) {
        uint8_t out[16];
        int n = 99;
        EXPECT_EQ(base64Decode(c.text, out, &n), c.result) << c.text;
        EXPECT_EQ(n, c.length) << c.text;
    }
    int n = 5;
    // Null text fails like a malformed one and still clears the length, here from 5 to 0.
    EXPECT_EQ(base64Decode(nullptr, nullptr, &n), 0);
    EXPECT_EQ(n, 0);
}

TEST(Base64, FinishGroups) {
    char out[5] = {0};
    const uint8_t b[2] = {'f', 'o'};
    // One byte 'f' (0x66) splits into the 6-bit values 25 and 32, which are 'Z' and 'g', and
    // padding fills the group. The fifth byte of out holds the NUL that EXPECT_STREQ relies on.
    EXPECT_EQ(base64EncodeFinish(b, 1, out), 4);
    EXPECT_STREQ(out, "Zg==");
    EXPECT_EQ(base64EncodeFinish(b, 2, out), 4);
    EXPECT_STREQ(out, "Zm8=");
    // Three bytes make a full group, not a leftover, so the call returns 0 and has nothing to
    // finish.
    EXPECT_EQ(base64EncodeFinish(b, 3, out), 0);
    uint8_t d[3];
    EXPECT_EQ(base64DecodeFinish("Zg==", d), 1);
    EXPECT_EQ(base64DecodeFinish("Zm9v", d), 3);
    EXPECT_EQ(base64DecodeFinish("Z?==", d), -1);
}

TEST(Base64, ValidateAndXor) {
    EXPECT_EQ(validateBase64String("Zm9v"), 1);
    EXPECT_EQ(validateBase64String("Zm9vYg=="), 1);
    EXPECT_EQ(validateBase64String("Zm9"), 0);
    EXPECT_EQ(validateBase64String("Zm9-"), 0);
    EXPECT_EQ(validateBase64String(nullptr), 0);

    // Must be a writable array because the XOR works in place on the 6-bit values: 'm' (38) with
    // 'Q' (16) gives 54, which is '2'. Padding is left alone, and a second pass with the same key
    // restores the text.
    char a[] = "Zm9vYmE=";
    const char *b = "AQID";
    ASSERT_EQ(base64Xor(a, b), 1);
    EXPECT_STRNE(a, "Zm9vYmE=");
    EXPECT_EQ(a[7], '=');
    ASSERT_EQ(base64Xor(a, b), 1);
    EXPECT_STREQ(a, "Zm9vYmE=");
    // XOR with 'A' (value 0) changes nothing.
    char c[] = "Zm9v";
    ASSERT_EQ(base64Xor(c, "AA=="), 1);
    EXPECT_STREQ(c, "Zm9v");

    char d[] = "Zm9v";
    EXPECT_EQ(base64Xor(d, ""), 0);  // b has no data characters while a has
    char e[] = "";
    EXPECT_EQ(base64Xor(e, ""), 1);
    // Three characters are no whole base64 group, so the key is refused.
    EXPECT_EQ(base64Xor(d, "abc"), 0);
    EXPECT_EQ(base64Xor(nullptr, "AQID"), 0);
    EXPECT_EQ(base64Xor(d, nullptr), 0);
}
