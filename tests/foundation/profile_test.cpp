// INI profiles: parse rules, the write-back cache, saving and bad input, on real files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/profile.h"
#include "harness/child.h"
#include "harness/tmphome.h"

namespace {

using harness::read_file;
using harness::write_file;

// The time in seconds that fakeClock reports. A test using it sets its own start value, since the
// variable outlives the test.
time_t gNow = 1000;
time_t fakeClock() { return gNow; }

// Gives a test its own directory and leaves no state behind. The image cache belongs to the
// process, so TearDown empties it while the directory still exists, then puts the real clock back.
class Profile : public ::testing::Test {
protected:
    harness::TempDir dir;
    void TearDown() override {
        XFlushAllProfiles();
        XProfileSetClock(nullptr);
    }
    // Reads through the cache, so it sees unsaved changes. The default "<def>" keeps a missing key
    // apart from an empty value, and the 8192 byte buffer is wide enough for the longest value
    // read with it.
    std::string get(const std::string &path, const char *sec, const char *key, const char *def = "<def>") {
        char buf[8192];
        XGetPrivateProfileString(sec, key, def, buf, sizeof buf, path.c_str());
        return buf;
    }
};

// Runs fn in a child process (optionally in a private mount namespace); "" means success.
std::string inChild(bool ownMounts, const std::function<std::string()> &fn) {
    harness::ChildOptions opt;
    opt.own_mounts = ownMounts;
    return harness::run_in_child(opt, fn);
}

// One sample for many parse rules, checked line by line through kReadCases. The line "=v" ends its
// section, so "after" is not found. "[]" and "[NoClose" open no section that gets listed, yet the
// keys below them do not fall to [Later] either. "[Last]" has no line end and must still count as
// a section.
const char kQuirks[] =
    "key0=before any section\n"
    "[Main] trailing text\n"
    "key = 'a b'  \n"
    "  spaced =   x   \n"
    "Quote1 = \"\n"
    "dq = \"q\"\n"
    "mixed = \"a'\n"
    "\n"
    "   \t\n"
    "[a]b]\n"
    "k=v\n"
    "[ A ]\n"
    "inA=1\n"
    "[Case]\n"
    "MiXeD=yes\n"
    "dup=first\n"
    "dup=second\n"
    ";comment=semi\n"
    "#hash=x\n"
    "noequals line\n"
    "eq=a=b\n"
    "[Ends]\n"
    "before=1\n"
    "=v\n"
    "after=2\n"
    "[Later]\n"
    "k=l\n"
    "[]\n"
    "hidden=1\n"
    "[NoClose\n"
    "hidden2=1\n"
    "[Num]\n"
    "n1=12abc\n"
    "n2=abc\n"
    "n3=-1\n"
    "n4=\n"
    "n5=  42\n"
    "n6=99999999999\n"
    "[Last]";

struct ReadCase {
    const char *section, *key, *want;  // want NULL: missing
};

// Section and key lookups ignore case but keep blanks inside the brackets, so " A " is found and
// "A" is not. One matching pair of quotes is stripped, while a lone quote or a mixed pair stays.
// Lines starting with a semicolon or a hash are ordinary keys, and the first of two equal keys
// wins.
const ReadCase kReadCases[] = {
    {"Main", "key", "a b"},        {"main", "KEY", "a b"},     {"Main", "spaced", "x"},
    {"Main", "Quote1", "\""},      {"Main", "dq", "q"},        {"Main", "mixed", "\"a'"},
    {"Main", "key0", nullptr},     {"a]b", "k", "v"},          {" A ", "inA", "1"},
    {"A", "inA", nullptr},         {"CASE", "mixed", "yes"},   {"Case", "dup", "first"},
    {"Case", ";comment", "semi"},  {"Case", "#hash", "x"},     {"Case", "noequals line", nullptr},
    {"Case", "eq", "a=b"},         {"Ends", "before", "1"},    {"Ends", "after", nullptr},
    {"Later", "k", "l"},           {"Later", "hidden", nullptr}, {"Later", "hidden2", nullptr},
    {"Num", "n1", "12abc"},        {"Nope", "k", nullptr},
};

}  // namespace

TEST_F(Profile, ParseRulesAndQuirks) {
    std::string crlf;
    // The same text with CRLF line ends must give the same results, so no carriage return may end
    // up in a value or a name.
    for (const char *p = kQuirks; *p; p++) crlf += *p == '\n' ? std::string("\r\n") : std::string(1, *p);
    for (const std::string &text : {std::string(kQuirks), crlf}) {
        // The CRLF text is longer by one byte per line, so its length tells the two variants
        // apart.
        std::string path = dir.file(text.size() == strlen(kQuirks) ? "lf.ini" : "crlf.ini");
        ASSERT_TRUE(write_file(path, text));
        for (const ReadCase &c : kReadCases) {
            EXPECT_EQ(get(path, c.section, c.key), c.want ? c.want : "<def>") << path << " [" << c.section << "] " << c.key;
            // A missing key must leave the buffer as it was, whereas XGetPrivateProfileString
            // would copy its default there.
            char buf[64] = "untouched";
            int found = XGetPrivateProfileStringBuf(c.section, c.key, buf, sizeof buf, path.c_str());
            EXPECT_EQ(found, c.want ? 1 : 0) << c.key;
            if (!c.want) {
                EXPECT_STREQ(buf, "untouched");
            }
        }
        struct {
            const char *key;
            int want;
        } const ints[] = {{"n1", 12}, {"n2", 0}, {"n3", -1}, {"n4", 0}, {"n5", 42}, {"n6", -1}, {"none", 77}};
        // The default of 77 is used only when the key is missing: "n2" has no digits and "n4" is
        // empty, and both give 0. Parsing stops at the first non-digit, so "12abc" is 12. A number
        // too large for an int, as in "n6", comes back as -1.
        for (const auto &c : ints) EXPECT_EQ(XGetPrivateProfileInt("Num", c.key, 77, path.c_str()), c.want) << c.key;
        int v = 5;
        EXPECT_EQ(XGetPrivateProfileIntBuf("Num", "n1", &v, path.c_str()), 1);
        EXPECT_EQ(v, 12);
        EXPECT_EQ(XGetPrivateProfileIntBuf("Num", "zz", &v, path.c_str()), 0);
        EXPECT_EQ(XGetPrivateProfileInt("", "n1", 9, path.c_str()), 9);

        char list[256];
        // Without a section the call lists the section names, each with its own terminator,
        // followed by one more zero byte. The result counts the name terminators but not the
        // closing byte, hence sizeof minus 1.
        int n = XGetPrivateProfileString(nullptr, nullptr, "d", list, sizeof list, path.c_str());
        const char names[] = "Main\0a]b\0 A \0Case\0Ends\0Later\0Num\0Last\0";
        ASSERT_EQ(n, (int)sizeof names - 1);
        EXPECT_EQ(0, memcmp(list, names, sizeof names));
        n = XGetPrivateProfileString("Case", "", "d", list, sizeof list, path.c_str());
        // An empty key name lists the keys of the section. Both "dup" entries appear although
        // reads only reach the first, and the line without an equals sign is absent.
        const char keys[] = "MiXeD\0dup\0dup\0;comment\0#hash\0eq\0";
        ASSERT_EQ(n, (int)sizeof keys - 1);
        EXPECT_EQ(0, memcmp(list, keys, sizeof keys));
        EXPECT_EQ(XGetPrivateProfileString("Missing", "", "dflt", list, sizeof list, path.c_str()), 4);
        EXPECT_STREQ(list, "dflt");
    }
    char buf[4];
    // Four bytes hold "a b" and its terminator exactly. The longer default below is cut to "def",
    // and the result is the length stored, not the length wanted.
    EXPECT_EQ(XGetPrivateProfileString("Main", "key", "", buf, sizeof buf, dir.file("lf.ini").c_str()), 3);
    EXPECT_STREQ(buf, "a b");
    EXPECT_EQ(XGetPrivateProfileString("Main", "spacedX", "defaultlong", buf, sizeof buf, dir.file("lf.ini").c_str()), 3);
    EXPECT_STREQ(buf, "def");
    // The comparison ignores case but covers the whole value, so the prefix "a" does not match "a
    // b".
    EXPECT_EQ(profileKeyIsValueString("main", "key", "A B", dir.file("lf.ini").c_str()), 1);
    EXPECT_EQ(profileKeyIsValueString("main", "key", "a", dir.file("lf.ini").c_str()), 0);
}

TEST_F(Profile, ListingCutsAtTheRoom) {
    std::string path = dir.file("l.ini");
    ASSERT_TRUE(write_file(path, "[A]\n[BC]\n"));
    struct {
        // The full list takes 6 bytes. With 3 there is no room for any of BC. With 4 a cut "B" is
        // stored, but the result stays 2 because only whole names count. With 5 both names fit and
        // the closing zero byte is dropped.
        int size, result;
        const char *bytes;
        int nbytes;
    } const cases[] = {
        {100, 5, "A\0BC\0\0", 6}, {3, 2, "A\0\0", 3}, {4, 2, "A\0B\0", 4}, {5, 5, "A\0BC\0", 5}, {1, 0, "\0", 1},
    };
    for (const auto &c : cases) {
        char buf[101];
        // The fill makes a write past the given size visible: buf[c.size] must still be 'x'. The
        // array has 101 bytes so that this index also exists for size 100.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(XGetPrivateProfileString("", "k", "d", buf, c.size, path.c_str()), c.result) << c.size;
        EXPECT_EQ(0, memcmp(buf, c.bytes, (size_t)c.nbytes)) << c.size;
        EXPECT_EQ(buf[c.size], 'x') << c.size;
    }
}

TEST_F(Profile, WritesAndTheSavedLayout) {
    std::string path = dir.file("w.ini");
    const char *p = path.c_str();
    EXPECT_EQ(XWritePrivateProfileString("", "k", "v", p), 0);
    EXPECT_EQ(XWritePrivateProfileString(nullptr, "k", "v", p), 0);
    ASSERT_EQ(XWritePrivateProfileString(" S ", " Key ", "  x  ", p), 1);
    ASSERT_EQ(XWritePrivateProfileString("s", "KEY", "'a b'", p), 1);  // replaces, keeps the first spelling
    ASSERT_EQ(XWritePrivateProfileString("S", "nul", nullptr, p), 1);
    ASSERT_EQ(XWritePrivateProfileString("S", "", "ignored", p), 1);   // deletes section S
    EXPECT_EQ(get(path, "S", "Key"), "<def>");
    // Section S was just deleted, so T starts as a fresh section and goes the same way two lines
    // below, this time through a null key instead of an empty one.
    ASSERT_EQ(XWritePrivateProfileString("T", " Key ", "'a b'", p), 1);
    ASSERT_EQ(XWritePrivateProfileString("T", "one", "'", p), 1);
    ASSERT_EQ(XWritePrivateProfileString("T", nullptr, "x", p), 1);  // deletes T again
    ASSERT_EQ(XWritePrivateProfileString("U", "Key", "'a b'", p), 1);
    ASSERT_EQ(XWritePrivateProfileString("U", "q", "'", p), 1);
    ASSERT_EQ(XWritePrivateProfileString("U", "e", "", p), 1);
    // The blank key name is trimmed to nothing, but the entry is kept and saved as "=blank key".
    ASSERT_EQ(XWritePrivateProfileString("U", "   ", "blank key", p), 1);
    ASSERT_EQ(AddSectionUniqueToFront(p, "  Front "), 1);
    ASSERT_EQ(AddSectionUniqueToFront(p, "u"), 1);  // exists: nothing added
    EXPECT_EQ(AddSectionUniqueToFront(p, "   "), 0);
    EXPECT_EQ(AddSectionUniqueToFront(p, ""), 0);
    EXPECT_FALSE(harness::read_file(path).size());  // nothing on disk before a flush
    ASSERT_EQ(XFlushProfile(p), 1);
    // The deleted sections S and T leave no trace, and Front comes first although it was added
    // last. Each section ends with an empty line. The single quotes around 'a b' are written as
    // double quotes, while the lone quote in q is saved as it is.
    EXPECT_EQ(read_file(path), "[Front]\n\n[U]\nKey=\"a b\"\nq='\ne=\n=blank key\n\n");
    struct stat st;
    ASSERT_EQ(stat(p, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // new files are private
    EXPECT_EQ(XFlushProfile(p), 1);       // not cached: nothing to do

    // The "=blank key" line read back ends its section, so this save drops it.
    // Replace mode off appends a second entry, which reads never find.
    XSetPrivateProfileReplaceMode(0);
    XWritePrivateProfileString("U", "q", "second", p);
    XSetPrivateProfileReplaceMode(1);
    // The appended "second" sits behind the first q, and lookup stops at the first.
    EXPECT_EQ(get(path, "U", "q"), "'");
    ASSERT_EQ(XFlushProfile(p), 1);
    EXPECT_NE(read_file(path).find("q='\ne=\nq=second\n"), std::string::npos);

    // The target keeps its mode across saves.
    ASSERT_EQ(chmod(p, 0640), 0);
    // Replace mode is on again, so this changes the first q. The write is needed to give the flush
    // something to save over the file with its new mode.
    XWritePrivateProfileString("U", "q", "3", p);
    ASSERT_EQ(XFlushProfile(p), 1);
    ASSERT_EQ(stat(p, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Profile, RoundTripReadsBackUnchanged) {
    std::string path = dir.file("rt.ini");
    // The values are chosen to collide with the file syntax: equals signs, a leading semicolon,
    // inner quotes and embedded line ends. Outer quotes are the one part that a read strips, so
    // only there and for line ends does readBack differ from value.
    struct {
        const char *section, *key, *value, *readBack;
    } const cases[] = {
        {"Geometry", "x", "12", "12"},
        {"Geometry", "Title", "Main window", "Main window"},
        {"Hosts", "h1", "srv.example.org:5500", "srv.example.org:5500"},
        {"Hosts", "quoted", "\"with quotes\"", "with quotes"},
        {"Hosts", "single", "'single'", "single"},
        {"Hosts", "inner", "a \"b\" c", "a \"b\" c"},
        {"Hosts", "eq", "a=b=c", "a=b=c"},
        {"Hosts", "semi", ";not a comment", ";not a comment"},
        {"Inject", "v", "x\n[S]\nk=v", "x [S] k=v"},  // CR and LF become blanks
        {"Inject", "crlf", "a\r\nb", "a  b"},
        {"Inject", "k\nx", "1", "1"},
        {"Utf8", "name", "Gr\xc3\xbc\xc3\x9f" "e", "Gr\xc3\xbc\xc3\x9f" "e"},
    };
    for (const auto &c : cases) ASSERT_EQ(XWritePrivateProfileString(c.section, c.key, c.value, path.c_str()), 1);
    ASSERT_EQ(XFlushProfile(path.c_str()), 1);
    std::string first = read_file(path);
    EXPECT_EQ(first.find("\r"), std::string::npos);
    for (const auto &c : cases) {
        std::string key = c.key;
        // Line ends in key names were replaced on writing, so "k\nx" has to be looked up as "k x".
        for (char &ch : key)
            if (ch == '\n') ch = ' ';
        EXPECT_EQ(get(path, c.section, key.c_str()), c.readBack) << c.key;
    }
    char buf[64];
    // If the line end in the "Inject" value had reached the file, its "[S]" would have started a
    // section holding k.
    EXPECT_EQ(XGetPrivateProfileStringBuf("S", "k", buf, sizeof buf, path.c_str()), 0);  // no injected section
    // Saving what was read writes the same bytes.
    XWritePrivateProfileString("Geometry", "x", "12", path.c_str());
    ASSERT_EQ(XFlushProfile(path.c_str()), 1);
    EXPECT_EQ(read_file(path), first);

    char **keys = nullptr, **values = nullptr;
    int count = 0;
    ASSERT_EQ(XGetAllKeys("hosts", &keys, &values, &count, path.c_str()), 1);
    // The six "Hosts" entries come back in file order with quotes stripped, and the section is
    // found by its lower-case name.
    ASSERT_EQ(count, 6);
    EXPECT_STREQ(keys[1], "quoted");
    EXPECT_STREQ(values[1], "with quotes");
    // The caller owns each string and also both arrays, so the strings must go first.
    for (int i = 0; i < count; i++) {
        free(keys[i]);
        free(values[i]);
    }
    free(keys);
    free(values);
    EXPECT_EQ(XGetAllKeys("nope", &keys, &values, &count, path.c_str()), 0);
}

// Sections and keys of names that differ only in case, many of them: every lookup finds the
// first in file order, also after a deletion, an insertion at the front and appends.
// Names fold ASCII letters alone, in every locale: two keys apart by a Latin-1 letter's case stay two.
TEST_F(Profile, NamesFoldAsciiAlone) {
    std::string path = dir.file("latin1.ini");
    ASSERT_TRUE(write_file(path, "[Caf\xC9]\nK\xC9Y=upper\nK\xE9Y=lower\n"));
    // 0xC9 and 0xE9 are the two cases of one accented letter in Latin-1. The ASCII letters around
    // them still fold, so "k\xC9y" finds the first key. A locale-aware fold would merge both keys
    // and return "upper" for each.
    EXPECT_EQ(get(path, "caf\xC9", "k\xC9y"), "upper");
    EXPECT_EQ(get(path, "CAF\xC9", "K\xE9Y"), "lower");
    EXPECT_EQ(get(path, "Caf\xE9", "K\xC9Y"), "<def>");
}

TEST_F(Profile, FirstOfEqualNamesThroughEveryChange) {
    std::string path = dir.file("dup.ini");
    const char *p = path.c_str();
    std::string text;
    // Each value encodes its place as section times 100 plus key, so key 39 of section 299 holds
    // 29939 and a lookup landing in the wrong place shows up. The extra KEY0 in each section must
    // never win over Key0.
    for (int i = 0; i < 300; i++) {
        text += "[Sec" + std::to_string(i) + "]\n";
        for (int k = 0; k < 40; k++) text += "Key" + std::to_string(k) + "=" + std::to_string(i * 100 + k) + "\n";
        text += "KEY0=late\n";
    }
    // Together with the section from the loop there are now three that match "Sec7", with
    // different contents.
    text += "[SEC7]\nKey0=second\nOnlyHere=1\n[sec7]\nKey0=third\n";
    ASSERT_TRUE(write_file(path, text));
    // The steps sample the data while still reaching section 7, and keys 0, 13, 26 and 39, so the
    // first and the last key are both covered.
    for (int i = 0; i < 300; i += 7)
        for (int k = 0; k < 40; k += 13) {
            std::string want = std::to_string(i * 100 + k), key = "kEy" + std::to_string(k);
            ASSERT_EQ(get(path, ("SEC" + std::to_string(i)).c_str(), key.c_str()), want) << i << " " << k;
        }
    EXPECT_EQ(get(path, "sec7", "OnlyHere"), "<def>");  // the first [Sec7] hides the others

    ASSERT_EQ(XWritePrivateProfileString("SEC7", "key0", "new", p), 1);  // replaces in the first
    EXPECT_EQ(get(path, "Sec7", "Key0"), "new");
    // Each deletion removes one section, and the next one of the same name must become visible:
    // "second", then "third", then nothing. A lookup index still pointing at the deleted section
    // would fail here.
    ASSERT_EQ(XWritePrivateProfileString("sec7", "", nullptr, p), 1);  // deletes the first only
    EXPECT_EQ(get(path, "Sec7", "Key0"), "second");
    EXPECT_EQ(get(path, "Sec7", "onlyhere"), "1");
    ASSERT_EQ(XWritePrivateProfileString("Sec7", nullptr, nullptr, p), 1);
    EXPECT_EQ(get(path, "Sec7", "Key0"), "third");
    ASSERT_EQ(XWritePrivateProfileString("Sec7", nullptr, nullptr, p), 1);
    EXPECT_EQ(get(path, "Sec7", "Key0"), "<def>");

    // Inserting at the front moves every other section by one place, so the lookups below also
    // check that positions remembered from before the insertion are not used.
    ASSERT_EQ(AddSectionUniqueToFront(p, "Front"), 1);
    ASSERT_EQ(XWritePrivateProfileString("FRONT", "a", "1", p), 1);
    ASSERT_EQ(XWritePrivateProfileString("Sec300", "KeyA", "x", p), 1);  // appended
    // The spelling from the first write is kept when the value is replaced, so the file shows
    // "KeyA=y".
    ASSERT_EQ(XWritePrivateProfileString("Sec300", "keya", "y", p), 1);
    EXPECT_EQ(get(path, "front", "A"), "1");
    EXPECT_EQ(get(path, "sec300", "KEYA"), "y");
    EXPECT_EQ(get(path, "Sec299", "Key39"), "29939");
    ASSERT_EQ(XFlushProfile(p), 1);
    std::string saved = read_file(path);
    EXPECT_EQ(saved.find("[Front]\na=1\n\n[Sec0]\n"), 0u);
    EXPECT_NE(saved.find("Key39=29939\nKEY0=late\n\n[Sec300]\nKeyA=y\n\n"), std::string::npos);
    // Among these names "ec7]" can only match section 7, because Sec17 ends in "c17]". Two
    // searches cover both the lower-case and the upper-case spellings.
    EXPECT_EQ(saved.find("ec7]"), std::string::npos);
    EXPECT_EQ(saved.find("EC7]"), std::string::npos);
}

TEST_F(Profile, CacheEvictsInLoadOrderAndPathsKeepCase) {
    std::vector<std::string> paths;
    for (int i = 0; i < 6; i++) {
        paths.push_back(dir.file("c" + std::to_string(i) + ".ini"));
        ASSERT_TRUE(write_file(paths.back(), "[S]\nk=disk" + std::to_string(i) + "\n"));
    }
    // Five changed images fill the cache. Their "mem" values are not yet on disk, so a file still
    // showing "disk" proves that its image has not been saved.
    for (int i = 0; i < 5; i++) XWritePrivateProfileString("S", "k", ("mem" + std::to_string(i)).c_str(), paths[(size_t)i].c_str());
    // Using the first image does not move it: it is still the first to go.
    EXPECT_EQ(get(paths[0], "S", "k"), "mem0");
    EXPECT_EQ(get(paths[5], "S", "k"), "disk5");  // sixth image evicts the first, saving it
    EXPECT_EQ(read_file(paths[0]), "[S]\nk=mem0\n\n");
    EXPECT_EQ(read_file(paths[1]), "[S]\nk=disk1\n");  // still cached, unsaved
    // Image 0 is no longer cached at this point, so the new content must be picked up. Loading it
    // again puts it behind image 5 in the order and pushes out image 1.
    ASSERT_TRUE(write_file(paths[0], "[S]\nk=changed on disk\n"));
    EXPECT_EQ(get(paths[0], "S", "k"), "changed on disk");  // read anew; evicts image 1
    EXPECT_EQ(read_file(paths[1]), "[S]\nk=mem1\n\n");

    // Section and key names fold case, but these two paths name different files and need separate
    // images.
    std::string upper = dir.file("A.ini"), lower = dir.file("a.ini");
    XWritePrivateProfileString("S", "k", "upper", upper.c_str());
    XWritePrivateProfileString("S", "k", "lower", lower.c_str());
    EXPECT_EQ(get(upper, "S", "k"), "upper");
    EXPECT_EQ(get(lower, "S", "k"), "lower");
}

TEST_F(Profile, StaleImageReloadsInALaterSecondOnly) {
    // With the clock set by hand, the test decides when a new second begins instead of waiting for
    // one.
    XProfileSetClock(fakeClock);
    gNow = 1000;
    std::string path = dir.file("stale.ini");
    ASSERT_TRUE(write_file(path, "[S]\nk=old\n"));
    EXPECT_EQ(get(path, "S", "k"), "old");
    XWritePrivateProfileString("S", "mine", "unsaved", path.c_str());
    // Another program rewrites the file and gives it another time.
    std::string r = inChild(false, [&] {
        if (!write_file(path, "[S]\nk=new\n")) return std::string("write");
        // Setting a fixed time makes the file differ from the loaded image even if both writes
        // fell within the clock's resolution.
        struct timespec t[2] = {{5000, 0}, {5000, 0}};
        return utimensat(AT_FDCWD, path.c_str(), t, 0) == 0 ? std::string() : std::string("utimensat");
    });
    ASSERT_EQ(r, "");
    EXPECT_EQ(get(path, "S", "k"), "old");  // same second: the image is used as it is
    EXPECT_EQ(get(path, "S", "mine"), "unsaved");
    gNow = 1001;
    EXPECT_EQ(get(path, "S", "k"), "new");  // the file on disk wins
    // The reload replaces the whole image, so the unsaved "mine" is lost along with the old k.
    EXPECT_EQ(get(path, "S", "mine"), "<def>");
    // With the stat switch off a cached image is never checked.
    EXPECT_EQ(XSetEnableIniStatSysCall(0), 1);
    ASSERT_TRUE(write_file(path, "[S]\nk=newer\n"));
    // A later second would normally trigger the check, so the old value below is due to the switch
    // alone.
    gNow = 2000;
    EXPECT_EQ(get(path, "S", "k"), "new");
    XSetEnableIniStatSysCall(1);
    // The clock still says 2000. The read made with the switch off did not use up the check for
    // this second, so turning it on takes effect at once.
    EXPECT_EQ(get(path, "S", "k"), "newer");
}

TEST_F(Profile, FailedSaveKeepsOldFileAndChanges) {
    std::string mnt = dir.file("full");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    // The private mount namespace keeps the small tmpfs out of sight of other processes. The
    // lambda returns a text for the first step that fails, and the parent compares it with the
    // empty string.
    std::string r = inChild(true, [&]() -> std::string {
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) return std::string("mount: ") + strerror(errno);
        std::string path = mnt + "/settings.ini", filler = mnt + "/filler";
        std::string old = "[S]\nk=old\n";
        if (!write_file(path, old)) return "write old";
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        char block[4096] = {0};
        // Writes until the file system refuses more, so the save below has no space for its new
        // content.
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
        // 20000 bytes need five 4096 byte pages, so leftover space in a partly used page cannot be
        // enough.
        XWritePrivateProfileString("S", "k", std::string(20000, 'n').c_str(), path.c_str());
        if (XFlushProfile(path.c_str()) != 0) return "flush into a full disk reported success";
        if (read_file(path) != old) return "old file damaged";
        DIR *d = opendir(mnt.c_str());
        int entries = 0;
        while (struct dirent *e = readdir(d)) entries += e->d_name[0] != '.';
        closedir(d);
        if (entries != 2) return "temporary file left behind";
        char buf[8];
        XGetPrivateProfileString("S", "k", "", buf, sizeof buf, path.c_str());
        // An 8 byte buffer holds seven characters of the long value, enough to tell it from "old".
        if (std::string(buf) != "nnnnnnn") return "changes lost";
        if (XCommitProfile(path.c_str()) != 0) return "commit reported success";
        // Evictions cannot drop it either.
        for (int i = 0; i < 6; i++) XGetPrivateProfileInt("S", "k", 0, (mnt + "/other" + std::to_string(i)).c_str());
        XGetPrivateProfileString("S", "k", "", buf, sizeof buf, path.c_str());
        if (std::string(buf) != "nnnnnnn") return "changes lost at eviction";
        unlink(filler.c_str());
        // The failed attempts must leave the change pending, so that the same flush works once
        // there is space.
        if (XFlushProfile(path.c_str()) != 1) return "flush after freeing space failed";
        if (read_file(path) != "[S]\nk=" + std::string(20000, 'n') + "\n\n") return "new content not written";
        umount(mnt.c_str());
        return "";
    });
    EXPECT_EQ(r, "");
}

// A save updates the file the path names: through a symbolic link (absolute, relative, a
// chain) the real target, a file with other hard links in place, a read-only file not at all.
TEST_F(Profile, SaveWritesTheFileThePathNames) {
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    const std::string real = dir.file("real/settings.ini");
    // Each row builds one kind of path to the same real file. "flushed" is the expected result of
    // the flush, and "staysLink" tells whether the path must still be a symbolic link afterwards.
    struct Case {
        const char *name;
        std::function<void(const std::string &path)> make;
        int flushed;
        const char *realAfter;  // the real file's k after the flush; NULL: the path is checked
        bool staysLink;
    } const cases[] = {
        {"abs-link", [&](const std::string &p) { EXPECT_EQ(symlink(real.c_str(), p.c_str()), 0); }, 1, "2", true},
        {"rel-link", [&](const std::string &p) { EXPECT_EQ(symlink("real/settings.ini", p.c_str()), 0); }, 1, "2", true},
        {"chain",
         [&](const std::string &p) {
             // The relative target is resolved from the directory of the .mid link, not from the
             // working directory of the test.
             EXPECT_EQ(symlink("real/settings.ini", (p + ".mid").c_str()), 0);
             EXPECT_EQ(symlink((p + ".mid").c_str(), p.c_str()), 0);
         },
         1, "2", true},
        {"hard-link", [&](const std::string &p) { EXPECT_EQ(link(real.c_str(), p.c_str()), 0); }, 1, "2", false},
        {"read-only",
         [&](const std::string &p) {
             chmod(real.c_str(), 0444);
             EXPECT_EQ(symlink(real.c_str(), p.c_str()), 0);
         },
         0, "1", true},
        {"read-only-plain",
         [&](const std::string &p) {
             write_file(p, "[S]\nk=1\n");
             chmod(p.c_str(), 0444);
         },
         0, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new file is made for each case. The hard-link case leaves its own path on the old
        // inode, and without the unlink later cases would write to that one as well.
        unlink(real.c_str());
        ASSERT_TRUE(write_file(real, "[S]\nk=1\n"));
        const std::string path = dir.file(std::string(c.name) + ".ini");
        c.make(path);
        XWritePrivateProfileString("S", "k", "2", path.c_str());
        EXPECT_EQ(XFlushProfile(path.c_str()), c.flushed);
        if (c.realAfter) {
            EXPECT_EQ(read_file(real), c.flushed ? std::string("[S]\nk=") + c.realAfter + "\n\n" : "[S]\nk=1\n");
            struct stat st, lt;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            ASSERT_EQ(stat(real.c_str(), &lt), 0);
            // stat follows links, so equal inodes mean that the path and the real file are still
            // the same file. A save that put a new file in place of the link or of one hard link
            // would split them.
            EXPECT_EQ(st.st_ino, lt.st_ino);  // the path still names the real file
        } else {
            EXPECT_EQ(read_file(path), "[S]\nk=1\n");
        }
        if (!c.flushed) {
            EXPECT_EQ(get(path, "S", "k"), "2");  // the change stays in memory
        }
        struct stat ls;
        ASSERT_EQ(lstat(path.c_str(), &ls), 0);
        EXPECT_EQ(S_ISLNK(ls.st_mode), c.staysLink);
        // The read-only cases still hold an unsaved change. Making the files writable again allows
        // a later flush, such as the one in TearDown, to save it.
        chmod(real.c_str(), 0600);
        chmod(path.c_str(), 0600);
    }
    // Nothing but the files the cases made: no temporary file is left.
    int entries = 0;
    DIR *d = opendir(dir.file("real").c_str());
    while (struct dirent *e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    // Only settings.ini may be left in the target's directory, where a save through a link could
    // have put a temporary file.
    EXPECT_EQ(entries, 1);
}

TEST_F(Profile, BadInputIsReadWithoutHarm) {
    std::string bin;
    // 37 is odd, so the sequence runs through all 256 byte values, 16 times in 4096 bytes. Zero
    // bytes and line ends are therefore included.
    for (int i = 0; i < 4096; i++) bin += (char)(i * 37 % 256);
    std::string longLine = "a=" + std::string(4093, 'x') + "b=2\n";  // the tail is read as a line of its own
    // The "nul" row gives its length of 14 explicitly, since the string would otherwise end at the
    // embedded zero byte. A null "want" means that the value is not compared here, and the read
    // only has to return.
    struct {
        const char *name;
        std::string text;
        const char *section, *key, *want;
    } const cases[] = {
        {"bin", "[S]\n" + bin + "\nk=after\n", "S", "k", nullptr},
        {"bin2", "[S]\nk=v\n" + bin, "S", "k", "v"},
        {"long", "[S]\n" + longLine, "S", "b", "2"},
        {"long2", "[S]\n" + longLine, "S", "a", nullptr},
        {"nul", std::string("[S]\nk=v\0w\nz=1\n", 14), "S", "k", "v"},
        {"nonl", "[S]\nk=last", "S", "k", "last"},
        {"hdr", "[S]\nk=1\n[T]", "T", "k", nullptr},
    };
    for (const auto &c : cases) {
        std::string path = dir.file(c.name);
        ASSERT_TRUE(write_file(path, c.text));
        std::string got = get(path, c.section, c.key);
        if (c.want) {
            EXPECT_EQ(got, c.want) << c.name;
        }
        // The listing goes over all sections with a small buffer, so odd section names from the
        // binary data are also copied and cut.
        char list[64];
        XGetPrivateProfileString(nullptr, nullptr, "", list, sizeof list, path.c_str());
    }
    // "a=" and 4093 characters make 4095, the most one line holds. The value arrives in full, and
    // the "b=2" behind it becomes a line of its own.
    EXPECT_EQ(get(dir.file("long2"), "S", "a").size(), 4093u);
    // A trailing header without a line end gives an empty section, and nothing of it leaks
    // into the next file read.
    std::string next = dir.file("next.ini");
    ASSERT_TRUE(write_file(next, "k=no section\n[N]\nk=n\n"));
    char list[64];
    ASSERT_EQ(XGetPrivateProfileString("", "", "", list, sizeof list, dir.file("hdr").c_str()), 4);
    EXPECT_EQ(0, memcmp(list, "S\0T\0", 4));
    // The key above [N] belongs to no section. If the parser still held the "T" from the previous
    // file, it would show up in this list.
    ASSERT_EQ(XGetPrivateProfileString("", "", "", list, sizeof list, next.c_str()), 2);
    EXPECT_STREQ(list, "N");
}

TEST_F(Profile, CopyOverrideCommitRevert) {
    std::string a = dir.file("a.ini"), b = dir.file("b.ini"), c = dir.file("c.ini");
    ASSERT_TRUE(write_file(a, "[S]\nk=a\n[T]\nt=1\n"));
    ASSERT_TRUE(write_file(b, "[S]\nk=b\nonlyb=1\n"));
    // Copying a file onto itself succeeds, and the next copy shows that the content of a.ini
    // survived it.
    EXPECT_EQ(XCopyPrivateProfile(a.c_str(), a.c_str()), 1);
    ASSERT_EQ(XCopyPrivateProfile(a.c_str(), c.c_str()), 1);
    EXPECT_EQ(read_file(c), "[S]\nk=a\n\n[T]\nt=1\n\n");
    // Naming a section limits the merge to it: k is taken from a.ini and "onlyb" stays. With a
    // null section, all sections are merged, which adds [T]. Both calls write b.ini at once,
    // without a flush.
    ASSERT_EQ(XOveridePrivateProfile(a.c_str(), b.c_str(), "S"), 1);
    EXPECT_EQ(read_file(b), "[S]\nk=a\nonlyb=1\n\n");
    ASSERT_EQ(XOveridePrivateProfile(a.c_str(), b.c_str(), nullptr), 1);
    EXPECT_EQ(read_file(b), "[S]\nk=a\nonlyb=1\n\n[T]\nt=1\n\n");
    EXPECT_EQ(XOveridePrivateProfile(nullptr, b.c_str(), nullptr), 0);

    XWritePrivateProfileString("S", "k", "committed", a.c_str());
    ASSERT_EQ(XCommitProfile(a.c_str()), 1);
    EXPECT_EQ(read_file(a), "[S]\nk=committed\n\n[T]\nt=1\n\n");
    EXPECT_EQ(get(a, "S", "k"), "committed");  // still cached after the commit
    ASSERT_EQ(XFlushAllProfiles(), 1);
    // "reverted" is only a value here. The flush saves it like any other change, and the read
    // below loads it back from the file.
    XWritePrivateProfileString("S", "k", "reverted", a.c_str());
    ASSERT_EQ(XFlushAllProfiles(), 1);
    EXPECT_EQ(get(a, "S", "k"), "reverted");
}

TEST(ProfileOpen, RetriesThenFails) {
    harness::TempDir dir;
    // Starts as a non-null value so that the check below proves that a failed open sets it to
    // null.
    FILE *f = (FILE *)1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(MUSTOPENFILE(&f, dir.file("missing").c_str(), 1), 0);  // unreadable: no retries
    EXPECT_EQ(f, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    t0 = std::chrono::steady_clock::now();
    // Mode 2 opens for writing, which fails because the parent directories do not exist. Unlike
    // reading, this is retried, so the call blocks for the pauses.
    EXPECT_EQ(MUSTOPENFILE(&f, dir.file("no/such/dir").c_str(), 2), 0);
    auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(spent, std::chrono::milliseconds(300));  // ten pauses of 30 to 279 ms
    // Ten pauses of at most 279 ms make 2790 ms, which leaves about 400 ms for a busy machine.
    EXPECT_LT(spent, std::chrono::milliseconds(3200));
    ASSERT_EQ(MUSTOPENFILE(&f, dir.file("w").c_str(), 2), 1);
    fputs("x", f);
    fclose(f);
    ASSERT_EQ(MUSTOPENFILE(&f, dir.file("w").c_str(), 1), 1);
    EXPECT_EQ(fgetc(f), 'x');
    fclose(f);
}
