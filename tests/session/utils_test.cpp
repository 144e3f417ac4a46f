// Client utilities: last error text, CR LF conversion, paths, directories and external programs.
#include "harness/tmphome.h"
#include "session/utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// A stored text can be read once: the second read gives null although the text is still held, and
// storing NULL makes that same text readable again. UTILSgetLastErrorMsg1 uses up the reading too,
// so the UTILSgetLastErrorMsg after it gives null.
TEST(LastError, HandedOutOncePerStore)
{
    UTILSsetLastErrorMsg("first");
    EXPECT_STREQ(UTILSgetLastErrorMsg(), "first");
    EXPECT_EQ(UTILSgetLastErrorMsg(), nullptr);
    UTILSsetLastErrorMsg(NULL);  // re-arms the stored text
    EXPECT_STREQ(UTILSgetLastErrorMsg1(), "first");
    EXPECT_EQ(UTILSgetLastErrorMsg(), nullptr);
}

// Only a CR directly followed by LF is dropped. In "\r\r\n" the first CR stays and the second goes
// with its LF, which leaves "\r\n".
TEST(CrlfConversion, WholeTextAndPieces)
{
    struct Row {
        std::string in, out;
    } whole[] = {
        {"\r\n\r\n", "\n\n"}, {"a\r\n", "a\n"}, {"a\rb", "a\rb"}, {"a\r", "a\r"}, {"", ""}, {"\r\r\n", "\r\n"},
    };
    for (const Row &r : whole) {
        std::string b = r.in;
        // The length goes in and comes back changed, since the text is converted in place; bytes
        // beyond the new n are leftovers and not compared.
        int n = (int)b.size();
        UTILSdoCRLFConvert(&b[0], &n);
        EXPECT_EQ(b.substr(0, n), r.out);
    }
    // A text in pieces: a CR at a piece's end waits for the next piece.
    struct Stream {
        std::vector<std::string> pieces;
        std::string out;
    } streams[] = {
        {{"a\r", "\nb"}, "a\nb"},
        {{"a\r", "x"}, "a\rx"},
        {{"a\r"}, "a\r"},
        {{"\r", "\r", "\n"}, "\r\n"},
        {{"l1\r\nl2\r", "\nl3\r\n"}, "l1\nl2\nl3\n"},
    };
    for (const Stream &s : streams) {
        UtilsCrlfStream st = {0};
        std::string out;
        for (const std::string &p : s.pieces) {
            std::string b = p + " ";  // room for a held-back CR
            // The length leaves out the spare byte. For "x" after a held-back CR the call returns
            // two bytes for one, "\rx", and needs that room.
            int n = (int)p.size();
            UTILScrlfStreamConvert(&st, &b[0], &n);
            out += b.substr(0, n);
        }
        // At the end at most one byte is still held back, as after the lone piece "a\r"; the
        // return value says how many bytes went into tail.
        char tail[1];
        out.append(tail, UTILScrlfStreamEnd(&st, tail));
        EXPECT_EQ(out, s.out);
    }
}

// The directory of a bare name depends on the working directory: null when no such file is there,
// the working directory when it is. An existing directory such as "/tmp" is its own directory
// part.
TEST(Paths, FileAndDirectoryParts)
{
    harness::TempHome home;
    ASSERT_EQ(chdir(home.path().c_str()), 0);
    ASSERT_TRUE(harness::write_file("here.txt", "x"));
    struct Row {
        const char *path, *dir, *file;
    } rows[] = {
        {"/a/b/c.txt", "/a/b", "c.txt"},
        {"/c.txt", "", "c.txt"},
        {"nothing-here", nullptr, "nothing-here"},
        {"here.txt", home.path().c_str(), "here.txt"},
        {"/tmp", "/tmp", "tmp"},
    };
    for (const Row &r : rows) {
        char *d = UTILSdirFromPath(r.path);
        char *f = UTILSfileFromPath(r.path);
        EXPECT_STREQ(d, r.dir) << r.path;
        EXPECT_STREQ(f, r.file) << r.path;
        free(d);
        free(f);
    }
    EXPECT_EQ(UTILSdirFromPath(""), nullptr);
    EXPECT_EQ(UTILSfileFromPath(nullptr), nullptr);
    ASSERT_EQ(chdir("/"), 0);
}

// A plain file in the way gives place to a directory of mode 0700, and a second call accepts what
// is there. Parents are not created: "/d/x" is missing, so "/d/x/y" fails.
TEST(Paths, MakeSureDirExistReplacesAPlainFile)
{
    harness::TempHome home;
    std::string p = home.path() + "/d";
    ASSERT_TRUE(harness::write_file(p, "plain"));
    EXPECT_EQ(UTILSmakeSureDirExist(p.c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(UTILSmakeSureDirExist(p.c_str()), 1);
    EXPECT_EQ(UTILSmakeSureDirExist((p + "/x/y").c_str()), 0);
}

// The status is the exit code, 0 for a command ended by a signal and -2 for one that cannot be
// found. The line is the last one from either output, cut to 45 characters: 300 z come back as 45.
TEST(RunCommand, StatusAndLastLine)
{
    struct Row {
        std::vector<std::string> argv;
        int status;
        std::string line;
    } rows[] = {
        {{"sh", "-c", "echo a; echo b >&2; exit 3"}, 3, "b"},
        {{"/bin/sh", "-c", "printf 'x\\ny'"}, 0, "y"},
        {{"sh", "-c", "kill -9 $$"}, 0, ""},
        {{"sh", "-c", "head -c 300 /dev/zero | tr '\\0' z; echo; exit 1"}, 1, std::string(45, 'z')},
        {{"no-such-program-tvmxc"}, -2, ""},
        {{"/nonexistent/prog"}, -2, ""},
    };
    for (const Row &r : rows) {
        std::vector<char *> argv;
        for (const std::string &a : r.argv)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(UTILSrunCommand(argv.data()), r.status) << r.argv.back();
        EXPECT_EQ(std::string(UTILSgetCommandRunErrMsg()), r.line) << r.argv.back();
    }
}

// The print command holds descriptors 0, 1 and 2 only, whatever the program has open without
// close-on-exec (here a file it inherited).
TEST(RunCommand, CommandHoldsOnlyTheStandardDescriptors)
{
    int inherited = open("/dev/null", O_RDONLY);
    // The script lists descriptors above 2 only, so the inherited one has to be at least 3 for the
    // test to notice it.
    ASSERT_GE(inherited, 3);
    const char *argv[] = {"python3", "-S", "-c",
                          "import os\n"
                          "d = os.open('/proc/self/fd', os.O_RDONLY)\n"
                          "names = os.listdir(d)\n"  // through a copy of d, gone again
                          "print(' '.join(n for n in sorted(names) if int(n) > 2 and int(n) != d and\n"
                          "               os.path.lexists('/proc/self/fd/' + n)) or 'none')",
                          nullptr};
    EXPECT_EQ(UTILSrunCommand(const_cast<char *const *>(argv)), 0);
    EXPECT_EQ(std::string(UTILSgetCommandRunErrMsg()), "none");
    close(inherited);
}
