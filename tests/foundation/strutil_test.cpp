/*
 * Runs the string, login, name, process and version helpers against fixed inputs, mostly as tables
 * walked by a loop that puts the failing row in its message. Text returned on the heap goes
 * through own, which copies and frees it, so most comparisons need no cleanup of their own.
 * Helpers that edit in place get writable char arrays, because writing into a string literal is
 * undefined. The process checks start real child processes and judge them by exit status.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <string>

#include "foundation/strutil.h"
#include "foundation/version.h"

namespace {

// Reduces a comparison result to -1, 0 or 1, so the rows fix its sign and not its size: 32 gives 1
// - 0 = 1, and -7 gives 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

// Takes ownership of a malloc'd string.
std::string own(char *s) {
    // Null becomes the text <NULL>, since a std::string must not be built from a null pointer; a
    // row can then expect null by that text. free(nullptr) does nothing.
    std::string out = s ? s : "<NULL>";
    free(s);
    return out;
}

TEST(Strutil, IntegerPacking) {
    uint8_t b[4];
    // The high byte goes first, so b holds 01 02 03 04. Reading the same four bytes low byte first
    // must give 0x04030201, which shows that the two readers differ only in order.
    fill4IntMSB(b, 0x01020304);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(make4IntMSB(b), 0x01020304u);
    EXPECT_EQ(make4IntLSB(b), 0x04030201u);
    fill2IntMSB(b, 0xA1B2);
    EXPECT_EQ(b[0], 0xA1);
    EXPECT_EQ(make2IntMSB(b), 0xA1B2);
    fill2IntLSB(b, 0xA1B2);
    EXPECT_EQ(make2IntLSB(b), 0xA1B2);
    EXPECT_EQ(b[0], 0xB2);
    fill4IntLSB(b, 0xFFFFFFFE);
    EXPECT_EQ(make4IntLSB(b), 0xFFFFFFFEu);
}

TEST(Strutil, CaseInsensitiveComparisons) {
    const struct { const char *a, *b; int sign; } rows[] = {
        {"ABC", "abd", -1}, {"Host", "HOST", 0}, {"b", "A", 1}, {"", "", 0}, {"ab", "ABC", -1},
        {"\xC3", "a", 1},  // bytes above 127 compare unsigned
        {"\xC9t\xE9", "\xE9t\xC9", -1},  // and unfolded in every locale (a Latin-1 one folds them)
    };
    for (auto &row : rows) EXPECT_EQ(sign(stricmp(row.a, row.b)), row.sign) << row.a << " " << row.b;
    // Five characters compare hello with hello; seven reach w against t, and w is the greater.
    EXPECT_EQ(strncmpi("HeLLo world", "hello there", 5), 0);
    EXPECT_GT(strncmpi("HeLLo world", "hello there", 7), 0);

    // sw, swi, ew and ewi are the expected results of startsWith, startsWithi, endsWith and
    // endsWithi. An empty part matches at both ends; a null text, or a part longer than the text,
    // matches nowhere.
    const struct { const char *text, *part; int sw, swi, ew, ewi; } affix[] = {
        {"Report.TXT", "Report", 1, 1, 0, 0}, {"Report.TXT", "report", 0, 1, 0, 0},
        {"Report.TXT", ".txt", 0, 0, 0, 1},   {"Report.TXT", "", 1, 1, 1, 1},
        {"ab", "abc", 0, 0, 0, 0},           {nullptr, "a", 0, 0, 0, 0},
        {"\xC9t\xE9", "\xE9", 0, 0, 1, 1},
    };
    for (auto &row : affix) {
        SCOPED_TRACE(row.part);
        EXPECT_EQ(startsWith(row.text, row.part), row.sw);
        EXPECT_EQ(startsWithi(row.text, row.part), row.swi);
        EXPECT_EQ(endsWith(row.text, row.part), row.ew);
        EXPECT_EQ(endsWithi(row.text, row.part), row.ewi);
    }
}

TEST(Strutil, EditingInPlace) {
    // The backslash is escaped along with the separator, otherwise a backslash that stood before a
    // comma in the input could not be told from an added one.
    EXPECT_EQ(own(escChar("a,b", ',')), "a\\,b");
    EXPECT_EQ(own(escChar("a\\b,", ',')), "a\\\\b\\,");
    EXPECT_EQ(escChar(nullptr, ','), nullptr);
    char t1[] = "a\\,b\\\\c\\";
    unEscChar(t1);
    EXPECT_STREQ(t1, "a,b\\c");
    EXPECT_STREQ(advanceWhitespace(" \t x "), "x ");
    EXPECT_EQ(advanceWhitespace((const char *)nullptr), nullptr);
    char t2[] = "x y \t\n";
    // The result is the new length, 3 for "x y"; the blank inside the text stays.
    EXPECT_EQ(removeTrailingWhitespace(t2), 3);
    EXPECT_STREQ(t2, "x y");
    EXPECT_EQ(removeTrailingWhitespace(nullptr), 0);
    char t3[] = "path///";
    removeTrailing(t3, '/');
    EXPECT_STREQ(t3, "path");
    char t4[] = "abcdef";
    // Only the first four characters turn round; e and f keep their places.
    stringReverse(t4, 4);
    EXPECT_STREQ(t4, "dcbaef");
    EXPECT_EQ(isonly("", '.'), 1);
    EXPECT_EQ(isonly("...", '.'), 1);
    EXPECT_EQ(isonly("..a", '.'), 0);
    EXPECT_EQ(own(stringDupN("abcdef", 3)), "abc");
    EXPECT_EQ(own(stringDupN("ab", 5)), "ab");
}

TEST(Strutil, Builders) {
    // The first argument counts the strings that follow. Pieces are joined by one slash whether or
    // not the left one already ends in it, and a null piece counts as empty, hence "a/" below.
    EXPECT_EQ(own(buildPath(3, "/home", "user/", "/docs")), "/home/user/docs");
    EXPECT_EQ(own(buildPath(2, "a", nullptr)), "a/");
    EXPECT_EQ(own(buildPath(2, "a", "//b")), "a//b");  // only one leading slash is dropped
    EXPECT_EQ(own(buildPath(1, "/")), "/");
    EXPECT_EQ(own(buildString(3, "ab", nullptr, "c")), "abc");
    EXPECT_EQ(own(buildString(0)), "");
    // Each field is followed by a comma, the last one too, and a null field is written empty.
    EXPECT_EQ(own(buildCSV(2, "a", "b")), "a,b,");
    EXPECT_EQ(own(buildCSV(3, nullptr, nullptr, nullptr)), ",,,");
    EXPECT_EQ(own(buildCSV(1, "a,b")), "a,b,");  // no escaping here
}

TEST(Strutil, UnCSV) {
    const struct {
        const char *text;
        int unescape;
        int result;
        const char *f[3];
    } rows[] = {
        {"a,b", 0, 2, {"a", "b", ""}},
        {"a\\,b", 1, 1, {"a,b", "", ""}},
        {"a\\,b", 0, 1, {"a\\,b", "", ""}},
        {"x,,z,", 1, 2, {"x", "", "z"}},
        {"a,b,", 1, 2, {"a", "b", ""}},
        {"t\\", 1, 1, {"t", "", ""}},  // a trailing '\' escapes nothing
        {"1,2,3,4", 1, 3, {"1", "2", "3"}},
    };
    // The result counts the non-empty fields stored: "x,,z," gives 2, and "1,2,3,4" gives 3
    // because there are only three outputs. An escaped comma does not split even with unescape 0;
    // its backslash then stays in the field.
    for (auto &row : rows) {
        SCOPED_TRACE(row.text);
        // The pointers start null, so a field unCSV left unset would read <NULL>. The expected ""
        // shows that absent fields come back as allocated empty strings.
        char *f[3] = {};
        EXPECT_EQ(unCSV(3, row.unescape, row.text, &f[0], &f[1], &f[2]), row.result);
        for (int i = 0; i < 3; i++) EXPECT_EQ(own(f[i]), row.f[i]) << i;
    }
    // Round trip of escaped fields; a NULL pointer skips its field.
    char *e = escChar("u,1", ',');
    // The line is u\,1,v, and splits in two. Had the comma not been escaped, the second field
    // would be 1 and not v. The skipped first field still counts in the result of 2.
    char *csv = buildCSV(2, e, "v");
    char *second = nullptr;
    EXPECT_EQ(unCSV(2, 1, csv, (char **)nullptr, &second), 2);
    EXPECT_EQ(own(second), "v");
    free(e);
    free(csv);
    // The outputs start as non-null literals, so the test sees that null text sets both to null;
    // they are not heap memory and must not be freed.
    char *a = (char *)"x", *b = (char *)"y";
    EXPECT_EQ(unCSV(2, 1, nullptr, &a, &b), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
}

TEST(Strutil, LoginsPatternsNames) {
    const struct { const char *login, *user, *domain; } logins[] = {
        {"DOM\\bob", "bob", "DOM"}, {"bob@dom.example", "bob", "dom.example"}, {"bob", "bob", nullptr},
    };
    for (auto &row : logins) {
        char *u = nullptr, *d = nullptr;
        extractWinLogin(row.login, &u, &d);
        EXPECT_EQ(own(u), row.user);
        EXPECT_EQ(own(d), row.domain ? row.domain : "<NULL>");
    }

    // The pattern must cover the whole text, a star may match nothing, and a leading ! turns the
    // answer round. "ab*ab" fails on "ab" because its two pieces may not share characters.
    const struct { const char *pattern, *text; int match; } wild[] = {
        {"*", "anything", 1},    {"abc", "abc", 1},     {"abc", "abcd", 0},   {"ab*", "abcd", 1},
        {"*cd", "abcd", 1},      {"*cd", "abce", 0},    {"a*c*e", "abcde", 1}, {"a*c*e", "abcdef", 0},
        {"ab*ab", "ab", 0},      {"*b*", "abc", 1},     {"!ab*", "abc", 0},   {"!ab*", "xbc", 1},
        {"a**d", "abcd", 1},     {"*x*", "abc", 0},
    };
    for (auto &row : wild) EXPECT_EQ(wildcardMatch(row.pattern, row.text), row.match) << row.pattern << " " << row.text;

    // A pattern may hold a star, a leading blank, ".." or nothing at all, all of which a file name
    // may not. Comma, colon, question mark, tab and double quote are refused by both.
    const struct { const char *text; int pattern, filename; } names[] = {
        {"report.txt", 1, 1}, {"a,b", 0, 0}, {"a:b", 0, 0},  {"a?", 0, 0},  {"a*", 1, 0},
        {" lead", 1, 0},      {"..", 1, 0},  {"", 1, 0},     {"a\tb", 0, 0}, {"x\"y", 0, 0},
    };
    for (auto &row : names) {
        EXPECT_EQ(validPattern(row.text), row.pattern) << row.text;
        EXPECT_EQ(validFilename(row.text), row.filename) << row.text;
    }
    EXPECT_EQ(validFilename(nullptr), 0);

    // Six digits become three bytes in the same buffer. Comparing four bytes takes in the
    // literal's closing NUL, so dehex must also end the result.
    char hex[] = "41a2fF";
    EXPECT_EQ(dehex(hex, 6), 3);
    EXPECT_EQ(memcmp(hex, "\x41\xA2\xFF", 4), 0);
    char bad[] = "4g00";
    EXPECT_EQ(dehex(bad, 4), -1);
    EXPECT_STREQ(bad, "4g00");
    char shortText[] = "41";
    EXPECT_EQ(dehex(shortText, 8), -1);  // stops at the NUL, writes nothing
}

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void childWork(void *arg) { *(int *)arg = 5; }

TEST(Strutil, SleepAndProcesses) {
    double t0 = now();
    MySleep(1100);  // more than one usleep piece
    EXPECT_GE(now() - t0, 1.1);

    // The child sets its own copy of value to 5, so the parent must still see 0. waitpid collects
    // the child and shows that it ended with status 0 once the function returned.
    int value = 0;
    pid_t pid = 0;
    ASSERT_EQ(startThread(childWork, &value, &pid), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(value, 0);  // the function ran in the child
    // EXPECT_EXIT runs the call in a process of its own, since exitThread ends the process that
    // calls it.
    EXPECT_EXIT(exitThread(3), testing::ExitedWithCode(3), "");
    EXPECT_EQ(ServerUtilitiesInit(), 1);
}

// ---- Versions ----------------------------------------------------------------------

TEST(Version, PrintAndParseMapping) {
    VER v;
    // Printing puts beta third and update fourth, while the parser below reads them the other way
    // round, so text printed and parsed again has those two swapped.
    VER_initVersion(&v, 1, 2, 3, 4);
    char buf[VER_TEXT_SIZE];
    VER_print(&v, buf);
    EXPECT_STREQ(buf, "1.2.3.4");
    VER_initVersion(&v, 255, 255, 255, 65535);
    VER_print(&v, buf);
    EXPECT_STREQ(buf, "255.255.255.65535");

    const struct { const char *text; bool ok; int major, minor, beta, update; } rows[] = {
        {"1.2.3.4", true, 1, 2, 4, 3},           // third number is update, fourth is beta
        {"13.8.9.991", true, 13, 8, 223, 9},     // 991 cut to 8 bits
        {"13.8.9.991 \n", true, 13, 8, 223, 9},  // trailing blanks removed
        {"13.8.9", false, 0, 0, 0, 0},
        {"13..8.9.1", true, 13, 8, 1, 9},        // empty pieces skipped
        {"1.2.70000.4.5", true, 1, 2, 4, 70000 & 0xFFFF},
        {"", false, 0, 0, 0, 0},
        {"a.b.c.d", true, 0, 0, 0, 0},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.text);
        // Fewer than four pieces give null, and a fifth piece is ignored. Letters read as 0. 991
        // keeps its low 8 bits, 991 - 768 = 223, and 70000 its low 16 bits, 4464.
        VER *p = VER_newFromStr(row.text);
        EXPECT_EQ(p != nullptr, row.ok);
        if (!p) continue;
        EXPECT_EQ(p->major, row.major);
        EXPECT_EQ(p->minor, row.minor);
        EXPECT_EQ(p->beta, row.beta);
        EXPECT_EQ(p->update, row.update);
        VER_freeVersion(p);
    }
    EXPECT_EQ(VER_newFromStr(nullptr), nullptr);
    VER_freeVersion(nullptr);
}

TEST(Version, Comparisons) {
    // {major, minor, beta, update}
    const struct { int a[4], b[4]; int less, lessPatch, greater, same, equal; } rows[] = {
        {{13, 8, 9, 991}, {13, 8, 9, 991}, 0, 0, 0, 1, 1},
        {{13, 8, 1, 999}, {13, 8, 2, 0}, 1, 0, 0, 1, 0},    // update ignored by less/greater
        {{13, 8, 9, 3}, {13, 8, 0, 4}, 0, 1, 1, 1, 0},      // beta ignored by nPatch
        {{12, 9, 9, 9}, {13, 0, 0, 0}, 1, 1, 0, 0, 0},
        {{13, 9, 0, 0}, {13, 8, 255, 65535}, 0, 0, 1, 0, 0},
    };
    // The less and greater checks go by major, minor and beta; nPatch puts update in place of
    // beta. sameProduct needs only major and minor to agree, VER_equal all four.
    for (auto &row : rows) {
        VER a, b;
        VER_initVersion(&a, row.a[0], row.a[1], row.a[2], row.a[3]);
        VER_initVersion(&b, row.b[0], row.b[1], row.b[2], row.b[3]);
        EXPECT_EQ(VER_lessThan(&a, &b), row.less);
        EXPECT_EQ(VER_lessThan_Compare_nPatch(&a, &b), row.lessPatch);
        EXPECT_EQ(VER_greaterThan(&a, &b), row.greater);
        EXPECT_EQ(VER_sameProduct(&a, &b), row.same);
        EXPECT_EQ(VER_equal(&a, &b), row.equal);
    }
    VER v;
    VER_initVersion(&v, 1, 0, 0, 0);
    // With a null on either side greaterThan answers 1, while the other comparisons answer 0, even
    // for two nulls.
    EXPECT_EQ(VER_greaterThan(&v, nullptr), 1);
    EXPECT_EQ(VER_greaterThan(nullptr, &v), 1);
    EXPECT_EQ(VER_lessThan(&v, nullptr), 0);
    EXPECT_EQ(VER_lessThan_Compare_nPatch(nullptr, &v), 0);
    EXPECT_EQ(VER_sameProduct(&v, nullptr), 0);
    EXPECT_EQ(VER_equal(nullptr, nullptr), 0);
    VER *d = VER_dupVersion(&v);
    EXPECT_EQ(VER_equal(d, &v), 1);
    VER_freeVersion(d);
    VER *n = VER_newVersion(13, 8, 9, 991);
    char buf[VER_TEXT_SIZE];
    VER_print(n, buf);
    EXPECT_STREQ(buf, "13.8.9.991");
    VER_freeVersion(n);
}

}  // namespace
