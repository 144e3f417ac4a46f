// Config files and blocks, and the session configuration record filled from a block.
#include <gtest/gtest.h>

#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "foundation/nameidx.h"
#include "harness/child.h"
#include "harness/tmphome.h"
#include "session/xdeskset.h"
#include "src/config.h"

namespace {

// The buffer starts full of x with no terminator, so CFG_getKey has to end the string itself. Pass
// a block that it accepts: a refused one leaves the buffer as it was, and the return would read
// past its end.
std::string get(const CfgBlock *b, const char *key, const char *def = nullptr)
{
    char buf[CFG_VALUE_SIZE];
    memset(buf, 'x', sizeof buf);
    CFG_getKey(b, key, buf, def);
    return buf;
}

TEST(CfgBlock, NamesIgnoreCaseValuesKeepIt)
{
    CfgFile *f = CFG_newFile();
    // Asking for a section that is not there creates it. The second call, in other case, has to
    // find that same block, so the count stays at 1.
    CfgBlock *font = CFG_getSection(f, "FONT");
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(CFG_getSection(f, "font"), font);
    EXPECT_EQ(f->count, 1);

    CfgBlock *b = CFG_newBlock("TWEB");
    CFG_setKey(b, "SessionKey", "ABC");
    // Repeating a set with the same value adds no entry and does not take back the changed flag
    // left by the first set.
    CFG_setKey(b, "SessionKey", "ABC");
    EXPECT_EQ(b->count, 1);
    EXPECT_EQ(CFG_countChangedKeys(b), 1);
    EXPECT_EQ(get(b, "sessionkey"), "ABC");
    CFG_clearChangedFlag(b);
    // After the flags are cleared, the same value under another spelling of the key counts as no
    // change.
    CFG_setKey(b, "SESSIONKEY", "ABC");
    EXPECT_EQ(CFG_countChangedKeys(b), 0);
    CFG_setKey(b, "sessionKey", "abc");  // a value differing only in case is a change
    EXPECT_EQ(CFG_countChangedKeys(b), 1);
    EXPECT_EQ(get(b, "SessionKey"), "abc");
    EXPECT_EQ(get(b, "missing", "dflt"), "dflt");
    EXPECT_EQ(get(b, "missing"), "");
    // This makes a real entry whose name is empty. The count of 2 below is SessionKey plus this
    // one; the lookups of the missing key added nothing.
    CFG_setKey(b, nullptr, nullptr);  // NULL key and value are ""
    EXPECT_EQ(get(b, ""), "");
    EXPECT_EQ(b->count, 2);
    // A block from CFG_newBlock that was not taken from a file has to be freed by itself;
    // CFG_freeFile below does not know of it.
    CFG_freeBlock(b);
    CFG_freeFile(f);
}

TEST(CfgBlock, IntKeysAndLongValues)
{
    CfgBlock *b = CFG_newBlock(nullptr);
    EXPECT_STREQ(b->name, "");
    const struct {
        const char *value;
        // Leading blanks are skipped, reading stops at the first character that is not a digit,
        // and a value too large is held at 2147483647. Text without a number, the empty string
        // included, gives 0 and not the default of 5, which is for a missing key.
        int want;
    } cases[] = {{"12abc", 12}, {"abc", 0}, {"-7", -7}, {"  42", 42}, {"99999999999", 2147483647}, {"", 0}};
    for (const auto &c : cases) {
        CFG_setKey(b, "n", c.value);
        EXPECT_EQ(CFG_getIntKey(b, "n", 5), c.want) << c.value;
    }
    EXPECT_EQ(CFG_getIntKey(b, "missing", 5), 5);

    std::string big(5000, 'v');
    CFG_setKey(b, "big", big.c_str());
    // 4095 characters are kept, which with the terminator makes 4096 bytes. The cut is silent.
    EXPECT_EQ(get(b, "big"), big.substr(0, 4095));
    CFG_freeBlock(b);
}

TEST(CfgBlock, GrowthAndMerge)
{
    CfgFile *f = CFG_newFile();
    for (int i = 0; i < 33; i++)
        CFG_addEmptySectionToFile(f, ("S" + std::to_string(i)).c_str());
    EXPECT_EQ(f->count, 33);
    // 33 entries are one more than 32, so the next doubling gives 64. The same holds for the keys
    // of a block below.
    EXPECT_EQ(f->capacity, 64);
    CfgBlock *s0 = CFG_getSection(f, "s0");
    for (int i = 0; i < 33; i++)
        CFG_setKey(s0, ("k" + std::to_string(i)).c_str(), "v");
    EXPECT_EQ(s0->capacity, 64);
    // Clearing the flags here makes the later counts measure the merge alone and not the 33
    // sections and keys just set.
    CFG_clearChangedFlagFile(f);

    // An existing section is left untouched by adding it empty.
    CFG_addEmptySectionToFile(f, "S0");
    EXPECT_EQ(f->count, 33);
    EXPECT_EQ(s0->count, 33);

    CfgBlock *in = CFG_newBlock("s0");
    CFG_setKey(in, "k1", "v");     // same value: not marked
    CFG_setKey(in, "k2", "new");   // different value
    CFG_setKey(in, "extra", "x");  // new key
    CFG_addSectionToFile(f, in);
    // The 33 keys gain one, extra. Two are marked changed, k2 and extra, and they lie in a single
    // section, so the count of changed sections is 1.
    EXPECT_EQ(s0->count, 34);
    EXPECT_EQ(CFG_countChangedKeys(s0), 2);
    EXPECT_EQ(CFG_countChangedSections(f), 1);

    CfgBlock *other = CFG_newBlock("New");
    CFG_setKey(other, "a", "1");
    // Clearing between the two sets leaves a unmarked and b marked. The copy then has to show 1
    // changed key: 0 would mean that flags are lost in copying, 2 that everything copied is
    // marked.
    CFG_clearChangedFlag(other);
    CFG_setKey(other, "b", "2");
    CFG_addSectionToFile(f, other);  // a copy: flags kept, the caller keeps its block
    CfgBlock *copy = CFG_getSection(f, "NEW");
    ASSERT_NE(copy, other);
    EXPECT_EQ(copy->count, 2);
    EXPECT_EQ(CFG_countChangedKeys(copy), 1);
    CFG_freeBlock(other);
    CFG_freeBlock(in);

    // Clearing drops the sections but keeps the array, so the capacity stays at 64 for the next
    // filling.
    CFG_clearFile(f);
    EXPECT_EQ(f->count, 0);
    EXPECT_EQ(f->capacity, 64);
    CFG_freeFile(f);

    // A file of many sections or keys grows its arrays by doubling: n appends copy O(n).
    CfgFile *big = CFG_newFile();
    // This pointer is fetched once and used while 20,000 sections are added, so growing the file's
    // array must not move the blocks themselves.
    CfgBlock *keys = CFG_getSection(big, "keys");
    int sectionGrowths = 0, keyGrowths = 0;
    for (int i = 0; i < 100000; i++) {
        // Both capacities are noted before the round; a different one after it counts as one
        // growth.
        int32_t sections = big->capacity, entries = keys->capacity;
        std::string name = "k" + std::to_string(i);
        if (i < 20000)
            CFG_addEmptySectionToFile(big, name.c_str());
        CFG_setKey(keys, name.c_str(), "v");
        sectionGrowths += big->capacity != sections;
        keyGrowths += keys->capacity != entries;
    }
    EXPECT_EQ(big->count, 20001);
    EXPECT_EQ(keys->count, 100000);
    // Even from a capacity of 8, 12 doublings reach 32,768 and 14 reach 131,072, the first powers
    // of two above 20,001 and 100,000. Growing by a fixed 32 entries would take over 3,000 steps
    // for the keys.
    EXPECT_LE(sectionGrowths, 12);
    EXPECT_LE(keyGrowths, 14);
    CFG_freeFile(big);
}

TEST(CfgBlock, BadRecordsAreRefused)
{
    // A zeroed record did not come from CFG_newBlock, and the calls below have to turn it down
    // without writing to it. Null is refused too, with the default, zero or null as the result.
    CfgBlock fake;
    memset(&fake, 0, sizeof fake);
    // The refused lookup does not even store the default d, which is why dest still reads keep.
    char dest[CFG_VALUE_SIZE] = "keep";
    CFG_getKey(&fake, "a", dest, "d");
    EXPECT_STREQ(dest, "keep");
    EXPECT_EQ(CFG_getIntKey(nullptr, "a", 9), 9);
    EXPECT_EQ(CFG_countChangedKeys(nullptr), 0);
    EXPECT_EQ(CFG_getSection(nullptr, "a"), nullptr);
    CFG_setKey(&fake, "a", "b");
    EXPECT_EQ(fake.count, 0);
    CfgFile *f = CFG_newFile();
    CFG_addSectionToFile(f, &fake);
    EXPECT_EQ(f->count, 0);
    CFG_freeFile(f);
}

// Many keys and sections whose names differ only in case: the first spelling is the one
// found and kept, merges keep the order of first setting, and a cleared file starts afresh.
TEST(CfgBlock, EqualNamesInCaseAndOrderAfterMerge)
{
    CfgFile *f = CFG_newFile();
    for (int i = 0; i < 500; i++) {
        CfgBlock *s = CFG_getSection(f, ("Sec" + std::to_string(i)).c_str());
        ASSERT_NE(s, nullptr);
        for (int k = 0; k < 100; k++)
            CFG_setKey(s, ("Key" + std::to_string(k)).c_str(), std::to_string(i * 1000 + k).c_str());
    }
    EXPECT_EQ(f->count, 500);
    CfgBlock *s7 = CFG_getSection(f, "SEC7");
    EXPECT_STREQ(s7->name, "Sec7");
    // Sections stay in the order they were added, so the last of the 500 stands at index 499.
    EXPECT_EQ(CFG_getSection(f, "sec499"), f->blocks[499]);
    EXPECT_EQ(get(s7, "kEY99"), "7099");
    CFG_setKey(s7, "KEY5", "five");  // the entry of Key5, keeping its spelling
    EXPECT_EQ(s7->count, 100);
    EXPECT_STREQ(s7->entries[5].key, "Key5");
    EXPECT_EQ(get(s7, "key5"), "five");

    // A block read from the server merges into the first section of its name.
    CfgBlock *in = CFG_newBlock("sEC7");
    CFG_setKey(in, "New1", "a");
    CFG_setKey(in, "KEY0", "7000");  // same value: unchanged
    CFG_setKey(in, "new1", "b");     // one entry, the last value
    CFG_setKey(in, "NEW2", "c");
    CFG_setKey(in, "key1", "x");
    // Five sets leave four entries, because new1 rewrites the value of New1 and keeps the first
    // spelling.
    ASSERT_EQ(in->count, 4);
    CFG_clearChangedFlagFile(f);
    CFG_addSectionToFile(f, in);
    EXPECT_EQ(f->count, 500);
    // KEY0 and key1 fall on entries already there, while New1 and NEW2 go to the end at indexes
    // 100 and 101, making 102. Three keys are marked: Key1 and the two new ones. KEY0 brought the
    // 7000 it already had.
    ASSERT_EQ(s7->count, 102);
    EXPECT_STREQ(s7->entries[100].key, "New1");
    EXPECT_STREQ(s7->entries[101].key, "NEW2");
    EXPECT_EQ(get(s7, "new1"), "b");
    EXPECT_EQ(get(s7, "Key1"), "x");
    EXPECT_EQ(CFG_countChangedKeys(s7), 3);
    EXPECT_EQ(CFG_countChangedSections(f), 1);

    CFG_freeBlock(in);

    CFG_clearFile(f);
    // The cleared file must have forgotten the old names as well: this lookup has to make a new,
    // empty section and not find the former Sec7. Pointers such as s7 are not used after the
    // clearing.
    CfgBlock *again = CFG_getSection(f, "sec7");
    EXPECT_EQ(f->count, 1);
    EXPECT_EQ(again->count, 0);
    EXPECT_EQ(get(again, "Key0", "none"), "none");
    CFG_freeFile(f);
}

// 4,096 distinct names that an unkeyed FNV-1a over their bytes maps to one hash: at each
// place a pair of 8-letter blocks (found by a birthday search) that lead from the state
// reached so far to one state, so that either block may stand there.
std::vector<std::string> fnvCollidingNames()
{
    static const char *pairs[][2] = {
        {"gzomludd", "lolzliqi"}, {"aumsejbj", "iggpbqsx"}, {"fkkvurli", "osuzaaqh"}, {"ohqdzxzu", "psooiyrb"},
        {"znvacxud", "vuemvofg"}, {"brkwafke", "iswmxflm"}, {"ogmsnlxm", "ohtptvso"}, {"vrpeszck", "xsatkxar"},
        {"kavqxpkt", "dbfybygm"}, {"xpnphtkh", "vnoiqjdb"}, {"qmbdytgz", "vpsogdol"}, {"ievhaqfq", "nnlffrgr"},
    };
    // Twelve pairs give 2 to the power 12, or 4,096 names, of 12 * 8 = 96 letters each.
    const int places = (int)(sizeof pairs / sizeof pairs[0]);
    std::vector<std::string> names;
    for (uint32_t n = 0; n < (1u << places); n++) {
        std::string t;
        // Bit b of n picks the block at place b. For n = 0 the first of each pair is taken; for n
        // = 5 the second is taken at places 0 and 2. The blocks of a pair differ, so no two names
        // are equal.
        for (int b = 0; b < places; b++)
            t += pairs[b][(n >> b) & 1];
        names.push_back(t);
    }
    return names;
}

// Names chosen by a peer to collide cost no more than distinct ones: each lookup compares a
// bounded number of names, for keys of a block and sections of a file alike.
TEST(CfgBlock, CollidingNamesCostLinearWork)
{
    const std::vector<std::string> names = fnvCollidingNames();
    const struct {
        const char *name;
        void (*fill)(const std::vector<std::string> &);
    } rows[] = {
        {"keys of a block",
         [](const std::vector<std::string> &n) {
             CfgBlock *b = CFG_newBlock("S");
             for (const std::string &k : n)
                 CFG_setKey(b, k.c_str(), "v");
             // The second pass looks up names that are all present and changes their values, so
             // the count must not grow while every key stays marked.
             for (const std::string &k : n)
                 CFG_setKey(b, k.c_str(), "w");
             EXPECT_EQ(b->count, (int)n.size());
             EXPECT_EQ(CFG_countChangedKeys(b), (int)n.size());
             CFG_freeBlock(b);
         }},
        {"sections of a file",
         [](const std::vector<std::string> &n) {
             CfgFile *f = CFG_newFile();
             for (const std::string &k : n)
                 CFG_addEmptySectionToFile(f, k.c_str());
             for (const std::string &k : n)
                 EXPECT_NE(CFG_getSection(f, k.c_str()), nullptr);
             EXPECT_EQ(f->count, (int)n.size());
             CFG_freeFile(f);
         }},
    };
    for (const auto &row : rows) {
        // nameIndexCompares is a running count, so the cost of one fill is the difference around
        // it.
        uint64_t before = nameIndexCompares();
        row.fill(names);
        // For 4,096 names the bound is 32,768 comparisons over 8,192 operations, about 4 apiece.
        // If the colliding names stood in one chain searched from end to end, adding them alone
        // would take about 8.4 million.
        EXPECT_LE(nameIndexCompares() - before, 8 * names.size()) << row.name;
    }
}

TEST(CfgFile, DiskRoundTrip)
{
    harness::TempDir dir;
    // The input has blanks around the section header and before the equals sign, which are
    // dropped, and one after it, which belongs to the value. The first equals sign splits the
    // line, so Name holds a=b.
    ASSERT_TRUE(harness::write_file(dir.file("a.ini"), "  [Screen]  \nFullScreen = 1\n\n[font]\nName=a=b\n"));
    CfgFile *f = CFG_readFromDisk(dir.file("a.ini").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->count, 2);
    EXPECT_EQ(get(CFG_getSection(f, "SCREEN"), "fullscreen"), " 1");
    EXPECT_EQ(get(CFG_getSection(f, "Font"), "Name"), "a=b");
    // Keys read from disk are not marked as changed.
    EXPECT_EQ(CFG_countChangedSections(f), 0);
    ASSERT_EQ(CFG_writeToDisk(f, dir.file("b.ini").c_str()), 1);
    // The writer puts the pieces out in its own form, with an empty line after each section, the
    // last one included.
    EXPECT_EQ(harness::read_file(dir.file("b.ini")), "[Screen]\nFullScreen= 1\n\n[font]\nName=a=b\n\n");
    CFG_freeFile(f);

    ASSERT_TRUE(harness::write_file(dir.file("bad.ini"), "key=before section\n"));
    // A key ahead of the first section header makes the whole read fail, with the same null as a
    // file that does not exist.
    EXPECT_EQ(CFG_readFromDisk(dir.file("bad.ini").c_str()), nullptr);
    EXPECT_EQ(CFG_readFromDisk(dir.file("none.ini").c_str()), nullptr);

    // A write that does not reach the disk (a file-size limit) fails and keeps the old file.
    f = CFG_readFromDisk(dir.file("a.ini").c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(harness::write_file(dir.file("b.ini"), "[old]\nk=1\n"));
    // The limit and the ignored signal are set in a child process, since the hard limit is lowered
    // too and an unprivileged process could not raise it again.
    std::string r = harness::run_in_child({}, [&] {
        signal(SIGXFSZ, SIG_IGN);
        // 16 bytes is less than the 41 that this file takes when written, so the write cannot
        // complete.
        rlimit lim = {16, 16};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            return std::string("setrlimit");
        return std::string(CFG_writeToDisk(f, dir.file("b.ini").c_str()) ? "reported written" : "");
    });
    // An empty string means that the limit was set and CFG_writeToDisk returned 0; the other two
    // outcomes name themselves.
    EXPECT_EQ(r, "");
    EXPECT_EQ(harness::read_file(dir.file("b.ini")), "[old]\nk=1\n");
    CFG_freeFile(f);
}

// ---- session configuration record ------------------------------------------------------

struct XKey {
    const char *key;
    // Place of the member in XdesksetRecord, through which field() and text() read it. isText
    // decides which of the two applies and whether def or textDef holds the default.
    size_t offset;
    int isText;
    int def;
    const char *textDef;
};

// Key text and offset come from the same token, so a row cannot name one member and read another.
#define XI(name, d) {#name, offsetof(XdesksetRecord, name), 0, d, nullptr}
#define XT(name, d) {#name, offsetof(XdesksetRecord, name), 1, 0, d}

// Every key a block can carry, with its default.
const XKey kKeys[] = {
    XI(MidBtnEmul, 0), XI(AltGrWorkaround, 0), XI(EnableSuspendResume, 1), XI(SuspendResumeAllowed, 0),
    XI(EnableSharing, 0), XI(SharingAllowed, 0), XI(SSLDesktop, 0), XI(CrashRecovery, 1),
    XI(AutoReconnect, 1), XI(Trace, 1), XI(ServerCopyPaste, 1), XI(ServerReset, 1), XI(TraceInitOn, 0),
    XI(ScrollBar, 1), XI(CloseWarn, 1), XI(SuspendOnExit, 0), XI(MultipleWindowMode, 1),
    XI(WarnNonPSPrinter, 1), XI(ShowPrintingProgress, 1), XI(CopyOnFocusLoss, 1), XI(AutoPaste, 1),
    XI(DraftMode, 1), XI(EnableImageCaching, 1), XI(UseDefaultPrinter, 1),
    XI(DisableHandlingNonPrintableFiles, 1), XI(FitWindowToDisplay, 0), XI(CascadeWindows, 1),
    XI(ReduceWinExposure, 1), XI(EnableOpenGL, 0), XI(HardwareAccel, 1), XI(OverlaySupport, 0),
    XI(LogGLXInfo, 0), XI(SDC, 1), XI(Exact0WidthLines, 0), XI(GLX13Support, 0), XI(Panning, 0),
    XI(FullScreen, 0), XI(RootMouseToX, 0), XI(ConfigWindowPosToClient, 1), XI(X11Conformance, 0),
    XI(AllowOldBug, 0), XI(RANDR, 0), XI(SaveGeometry, 0), XI(EarlyExpose, 1), XI(ClearCache, 0),
    XI(MidBtnInt, 100), XI(MaxFontCache, 0), XI(ImageCacheSize, 4), XI(MaxImageCacheSize, 100),
    XI(PromptWhenDone, 2), XI(PixmapAllocationLimit, 536870911), XI(ConnectionTimeout, 30),
    XI(ReconnectMaxTimeout, 86400), XI(MemoryImageCacheSize, 100), XI(FullscreenUseOverrideRedirect, 0),
    XT(MultipleWindowModeWManager, "DefaultToNative"), XT(NativeWinFocusPol, "Click"),
    XT(AltKeyMapping, "leftwin"), XT(ShiftKeyMapping, "both"), XT(ClientTextFormat, "UNICODE"),
    XT(Mode, "passive"), XT(CustomTitle, "@s @d - @x - @u"), XT(KeyboardFile, ""), XT(ProxyNodeName, ""),
    XT(FullScreenToggleKeySym, "ffc8"), XT(DesktopFeatures, ""), XT(SessionKey, ""),
};
// Rows 0 to 44 are sent 0 or 7 and expected back as 0 or 1; from row 45, MidBtnInt, the number has
// to come back whole. A switch added to the table must go above that row and raise this number.
const int kSwitches = 45;  // the first rows; the numbers follow

int32_t field(const XKey &k)
{
    // The member has to be a 32-bit integer, as the cast takes four bytes at the offset whatever
    // is declared there.
    return *(const int32_t *)((const char *)XDESKSETget() + k.offset);
}

std::string text(const XKey &k)
{
    // Texts are character arrays inside the record, not pointers, so the address at the offset is
    // already the string.
    return (const char *)XDESKSETget() + k.offset;
}

TEST(Xdeskset, EveryKeyDefaultsAndReads)
{
    // Rows are told apart by their position, so a key added or dropped has to be noticed here
    // first.
    ASSERT_EQ(sizeof kKeys / sizeof kKeys[0], 67u);
    // Empty block: every default.
    CfgBlock *b = CFG_newBlock("");
    EXPECT_EQ(XDESKSETreadConfigBlock(b), 0);
    for (const XKey &k : kKeys) {
        if (k.isText)
            EXPECT_EQ(text(k), k.textDef) << k.key;
        else
            EXPECT_EQ(field(k), k.def) << k.key;
    }
    EXPECT_STREQ(XDESKSETgetDefaultCustomTitle(), "@s @d - @x - @u");

    // Every key set: switches from "7" (1 or 0 as flipped), numbers and texts as sent.
    for (int i = 0; i < (int)(sizeof kKeys / sizeof kKeys[0]); i++) {
        const XKey &k = kKeys[i];
        // Each value differs from its default, so a key that the reader skips cannot pass: a
        // switch that defaults to 1 is sent 0, and ImageCacheSize, row 47 with default 4, is sent
        // 1047.
        std::string v = k.isText ? std::string("t_") + k.key : i < kSwitches ? (k.def ? "0" : "7") : std::to_string(1000 + i);
        // Mode also governs MultipleWindowMode, so it gets a spelling that still counts as passive
        // but differs from the default text.
        if (!strcmp(k.key, "Mode"))
            v = "PASSIVE";
        CFG_setKey(b, k.key, v.c_str());
    }
    XdesksetRecord *x = XDESKSETget();
    // These two members are set by hand and the block then carries other values for them. Both
    // have to survive the read.
    x->EnableSharingInMultipleWindowMode = 1;
    strcpy(x->XdmcpQueryHost, "xdmcp.example");
    CFG_setKey(b, "EnableSharingInMultipleWindowMode", "0");  // never read from a block
    CFG_setKey(b, "XdmcpQueryHost", "other");
    EXPECT_EQ(XDESKSETreadConfigBlock(b), 1);  // EnableSharing flipped to 1
    EXPECT_EQ(bAreSharing, 1);
    for (int i = 0; i < (int)(sizeof kKeys / sizeof kKeys[0]); i++) {
        const XKey &k = kKeys[i];
        if (k.isText)
            EXPECT_EQ(text(k), !strcmp(k.key, "Mode") ? "PASSIVE" : std::string("t_") + k.key) << k.key;
        else if (i < kSwitches)
            EXPECT_EQ(field(k), k.def ? 0 : 1) << k.key;
        else
            EXPECT_EQ(field(k), 1000 + i) << k.key;
    }
    EXPECT_EQ(x->EnableSharingInMultipleWindowMode, 1);
    EXPECT_STREQ(x->XdmcpQueryHost, "xdmcp.example");
    CFG_freeBlock(b);
}

// MultipleWindowMode holds only while Mode is passive in any case of letters: with Indirect, the 1
// in the block becomes 0. For a switch, a number other than zero gives 1, so 2 and -1 do, while
// abc reads as 0.
TEST(Xdeskset, ModeSwitchValuesAndNoBlock)
{
    const struct {
        const char *mode, *mwm, *sw, *title;
        int wantMwm, wantSw;
    } cases[] = {
        {"Indirect", "1", "2", "t", 0, 1},
        {"PASSIVE", "1", "abc", "t", 1, 0},
        {"passive", "0", "-1", "t", 0, 1},
        {nullptr, "1", "0", "t", 1, 0},  // Mode missing: "passive"
    };
    for (const auto &c : cases) {
        CfgBlock *b = CFG_newBlock("");
        if (c.mode)
            CFG_setKey(b, "Mode", c.mode);
        CFG_setKey(b, "MultipleWindowMode", c.mwm);
        CFG_setKey(b, "SSLDesktop", c.sw);
        XDESKSETreadConfigBlock(b);
        EXPECT_EQ(XDESKSETget()->MultipleWindowMode, c.wantMwm) << (c.mode ? c.mode : "(none)");
        EXPECT_EQ(XDESKSETget()->SSLDesktop, c.wantSw) << c.sw;
        CFG_freeBlock(b);
    }

    // 5000 characters are cut to 4095.
    CfgBlock *b = CFG_newBlock("");
    std::string big(5000, 'q');
    CFG_setKey(b, "CustomTitle", big.c_str());
    // The timeout and Mode are set here for the read without a block further down, which has to
    // reset the first and keep the second.
    CFG_setKey(b, "ConnectionTimeout", "99");
    CFG_setKey(b, "Mode", "Indirect");
    XDESKSETreadConfigBlock(b);
    EXPECT_EQ(std::string(XDESKSETget()->CustomTitle), big.substr(0, 4095));
    EXPECT_EQ(XDESKSETget()->ConnectionTimeout, 99);
    CFG_freeBlock(b);

    // No block: numbers and switches reset, texts kept, and the kept Mode still rules.
    EXPECT_EQ(XDESKSETreadConfigBlock(nullptr), 0);
    EXPECT_EQ(XDESKSETget()->ConnectionTimeout, 30);
    EXPECT_EQ(std::string(XDESKSETget()->CustomTitle), big.substr(0, 4095));
    EXPECT_STREQ(XDESKSETget()->Mode, "Indirect");
    // The default is 1, but the Indirect kept from the block before turns it to 0.
    EXPECT_EQ(XDESKSETget()->MultipleWindowMode, 0);

    XdesksetRecord copy;
    XDESKSETcopy(&copy);
    // The comparison covers the record byte by byte, padding included, so the copy has to be of
    // the whole block of memory and not member by member.
    EXPECT_EQ(memcmp(&copy, XDESKSETget(), sizeof copy), 0);
}

TEST(Xdeskset, LoadFromFile)
{
    harness::TempDir dir;
    // The three sections are read into one record. The file sets a CustomTitle that the loader
    // must leave alone, and the key for sharing in multiple window mode, which a block cannot set
    // but a file can.
    ASSERT_TRUE(harness::write_file(dir.file("x.ini"),
                                    "[SCREEN]\nFullScreen=3\n[TWEB]\nCustomTitle=nope\n"
                                    "EnableSharingInMultipleWindowMode=1\n[STARTUP]\nMode=indirect\n"));
    // A known text is put in first, so that the last check can tell a title left untouched from
    // one that was reset or replaced by nope.
    strcpy(XDESKSETget()->CustomTitle, "kept");
    XDESKSETload(dir.file("x.ini").c_str());
    EXPECT_EQ(XDESKSETget()->FullScreen, 3);  // not reduced to 0 or 1
    EXPECT_EQ(XDESKSETget()->ClearCache, 1);  // the file reader's own default
    EXPECT_EQ(XDESKSETget()->EnableSharingInMultipleWindowMode, 1);
    EXPECT_STREQ(XDESKSETget()->Mode, "indirect");
    EXPECT_STREQ(XDESKSETget()->CustomTitle, "kept");
}

}  // namespace
