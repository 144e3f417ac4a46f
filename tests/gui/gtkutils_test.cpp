// The GUI helpers that need no display: file-name checks, numbers, token removal, the help
// map, bounded texts and the print command kept in step with the client settings.
#include "foundation/files.h"
#include "harness/tmphome.h"
#include "session/config.h"
#include "session/messages.h"
#include "session/settings.h"
#include "session/utils.h"
#include "utils/gtkutils.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

TEST(GuiCheckFilename, TheRulesInOrder)
{
    const std::string long129 = std::string(125, 'a') + ".cfg", long128 = std::string(124, 'a') + ".cfg";
    struct Row {
        const char *name, *ext;
        int opening;
        int ok;
        std::string out;  // the checked name, or the error text
    } rows[] = {
        {" report ", ".cfg", 0, 1, "report.cfg"},
        {"report.CFG", ".cfg", 0, 1, "report.CFG"},
        {"report.conf", ".cfg", 0, 1, "report.conf.cfg"},
        {"a.tvm7", ".tvm8", 1, 1, "a.tvm7"},
        {"a.tvm", ".tvm8", 1, 1, "a.tvm"},
        {"a.tvm7", ".tvm8", 0, 1, "a.tvm7.tvm8"},
        {"...", ".cfg", 0, 0, MESGWarnFilenameAllDots},
        {".cfg", ".cfg", 0, 0, MESGWarnFilenameEmpty},
        {"   ", ".cfg", 0, 0, MESGWarnFilenameEmpty},
        {long129.c_str(), ".cfg", 0, 0, MESGWarnFilenameTooBig},
        {long128.c_str(), ".cfg", 0, 1, long128},
        {"a/b", ".cfg", 0, 0, MESGWarnFilenameInvalid},
        {"a*b", ".cfg", 0, 0, MESGWarnFilenameInvalid},
        {"my file-1_x", ".txt", 0, 1, "my file-1_x.txt"},
        // Letters of any script, in every locale; bytes that are not UTF-8 and other signs refused.
        {"B\xc3\xbcro", ".cfg", 0, 1, "B\xc3\xbcro.cfg"},
        {"Caf\xc3\xa9", ".cfg", 0, 1, "Caf\xc3\xa9.cfg"},
        {"Cr\xc3\xaa" "pe", ".cfg", 0, 1, "Cr\xc3\xaa" "pe.cfg"},
        {"\xe6\x97\xa5\xe6\x9c\xac", ".cfg", 0, 1, "\xe6\x97\xa5\xe6\x9c\xac.cfg"},
        {"Caf\xe9", ".cfg", 0, 0, MESGWarnFilenameInvalid},
        {"a\xc2\xa0" "b", ".cfg", 0, 0, MESGWarnFilenameInvalid},
        {"a\xc2\xa9" "b", ".cfg", 0, 0, MESGWarnFilenameInvalid},
        {"", NULL, 0, 1, ""},
    };
    for (const Row &r : rows) {
        char *name = strdup(r.name);
        UTILSsetLastErrorMsg("");
        EXPECT_EQ(GuiCheckFilename(&name, r.ext, r.opening), r.ok) << r.name;
        if (r.ok)
            EXPECT_EQ(std::string(name), r.out) << r.name;
        else {
            EXPECT_EQ(std::string(UTILSgetLastErrorMsg()), r.out) << r.name;
            EXPECT_STREQ(name, r.name);  // the caller's text is left alone
        }
        free(name);
    }
}

TEST(GuiValidFilename, DirectoriesAndBareNamesSetTheirOutputsButFail)
{
    harness::TempDir dir;
    char *d = strdup("old"), *full = NULL, *base = NULL;
    const char *input = dir.path().c_str();
    EXPECT_EQ(GuiValidFilename(NULL, input, 0, ".cfg", &d, &full, &base), 0);
    EXPECT_EQ(std::string(d), dir.path());
    EXPECT_NE(d, input);
    EXPECT_EQ(full, nullptr);
    char bare[] = "plain";
    EXPECT_EQ(GuiValidFilename(NULL, bare, 0, ".cfg", &d, &full, &base), 0);
    EXPECT_STREQ(full, "plain");
    EXPECT_STREQ(base, "plain");
    EXPECT_NE(full, bare);
    EXPECT_EQ(GuiValidFilename(NULL, NULL, 0, ".cfg", &d, &full, &base), 0);
    // A new file under a directory: checked, joined, both outputs new values.
    std::string path = dir.path() + "/ new ";
    EXPECT_EQ(GuiValidFilename(NULL, path.c_str(), 0, ".cfg", &d, &full, &base), 1);
    EXPECT_EQ(std::string(full), dir.path() + "/new.cfg");
    EXPECT_STREQ(base, "new.cfg");
    EXPECT_EQ(std::string(d), dir.path() + "/");
    free(d);
    free(full);
    free(base);
}

TEST(GuiHelpers, NumbersAndTokens)
{
    struct {
        const char *text;
        int ok;
    } numbers[] = {{" 42", 1}, {"42", 1}, {"-7", 1}, {"42 ", 0}, {"4x", 0}, {"", 0}, {" ", 0}, {"-", 0}};
    for (auto &n : numbers)
        EXPECT_EQ(IsStringANumber(n.text), n.ok) << "'" << n.text << "'";
    EXPECT_EQ(IsStringANumber(NULL), 0);

    GtkTextBuffer *b = gtk_text_buffer_new(NULL);
    struct {
        const char *text, *chars;
        char removed;
        const char *left;
        int cursor;
    } tokens[] = {
        {"a\tb\tc", "\r\n\t", '\t', "abc", 1},
        {"a\nb\tc", "\r\n\t", '\n', "ab\tc", 1},  // only the first character found goes
        {"abc", "\r\n\t", 0, "abc", -1},
    };
    for (auto &t : tokens) {
        gtk_text_buffer_set_text(b, t.text, -1);
        EXPECT_EQ(GtkTextBufferRemoveToken(b, t.chars), t.removed);
        GtkTextIter s, e;
        gtk_text_buffer_get_bounds(b, &s, &e);
        gchar *now = gtk_text_buffer_get_text(b, &s, &e, TRUE);
        EXPECT_STREQ(now, t.left);
        g_free(now);
        if (t.cursor >= 0) {
            GtkTextIter c;
            gtk_text_buffer_get_iter_at_mark(b, &c, gtk_text_buffer_get_insert(b));
            EXPECT_EQ(gtk_text_iter_get_offset(&c), t.cursor);
        }
    }
    g_object_unref(b);
}

TEST(GuiHelpers, HelpMap)
{
    harness::TempDir dir;
    std::string longLine = "long " + std::string(260, 'x') + " late.html\n";
    ASSERT_TRUE(harness::write_file(dir.file("map.ini"), "# comment\n"
                                                         "helpmenu\tcontents.html\n"
                                                         "Connect_dialog -> connect.html\r\n"
                                                         "**xdskmandb** /xdsk.html\n"
                                                         "helpmenu second.html\n" +
                                                             longLine + "late.html piece.html\n"));
    struct {
        const char *topic, *page;
    } rows[] = {
        {"helpmenu", "contents.html"},  // the first line wins
        {"Connect_dialog", "connect.html"},
        {"connect_dialog", NULL},  // with case
        {"xdskmandb", "xdsk.html"},
        {"long", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                 "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                 "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        // The rest of a line over 253 characters is read as a line of its own.
        {"late.html", NULL},
        {"nothere", NULL},
    };
    for (auto &r : rows) {
        int opened = 0;
        char *page = GUIhelpMapLookup(dir.file("map.ini").c_str(), r.topic, &opened);
        EXPECT_EQ(opened, 1);
        if (r.page)
            EXPECT_STREQ(page, r.page) << r.topic;
        else if (std::string(r.topic) == "late.html")
            EXPECT_STREQ(page, "piece.html");
        else
            EXPECT_EQ(page, nullptr) << r.topic;
        free(page);
    }
    int opened = 1;
    EXPECT_EQ(GUIhelpMapLookup(dir.file("none.ini").c_str(), "helpmenu", &opened), nullptr);
    EXPECT_EQ(opened, 0);
}

TEST(GuiHelpers, SafeTextIsValidAndCutOnACharacter)
{
    struct {
        const char *in;
        size_t max;
        const char *out;
    } rows[] = {
        {"plain", 0, "plain"},
        {"\xc3\xa4\xc3\xb6", 3, "\xc3\xa4"},  // not half of the second letter
        {"a\xff" "b", 0, "a\xef\xbf\xbd" "b"},   // a bad byte is replaced, the rest kept
        {"<b>x</b>", 0, "<b>x</b>"},
    };
    for (auto &r : rows) {
        gchar *t = GTKsafeText(r.in, r.max);
        EXPECT_STREQ(t, r.out);
        EXPECT_TRUE(g_utf8_validate(t, -1, NULL));
        g_free(t);
    }
}

// The command typed in the files dialog survives the settings' own save at the end of the run.
TEST(GuiState, PrintCommandSurvivesTheSettingsSave)
{
    harness::TempHome home;
    harness::TempDir tmp;
    CONFIGtempRoot = tmp.path().c_str();
    ASSERT_EQ(CONFIGinit("/opt/tvmxc/bin/tvmxc"), 1);
    char *path = getTvMSettingsFilePath();
    ASSERT_TRUE(harness::write_file(path, "[PRINTING]\nPrintCommand=a\n"));
    SETTINGSread();
    EXPECT_STREQ(SETTINGSgetSettings()->PrintCommand, "a");
    GUIsaveDefaultPrintCommand("b %files%");
    EXPECT_STREQ(GUIgetDefaultPrintCommand(), "b %files%");
    ASSERT_EQ(SETTINGSsave(), 1);
    EXPECT_NE(harness::read_file(path).find("PrintCommand=b %files%"), std::string::npos) << harness::read_file(path);
    free(path);
    CONFIGtempRoot = "/tmp";
}

// The GUI's own keys go into .settings under the per-user lock, as the client settings do: a
// write waits while another instance holds it, and then keeps what that one wrote.
TEST(GuiState, SettingsWritesWaitForTheUserFilesLock)
{
    harness::TempHome home;
    harness::TempDir tmp;
    CONFIGtempRoot = tmp.path().c_str();
    ASSERT_EQ(CONFIGinit("/opt/tvmxc/bin/tvmxc"), 1);
    char *path = getTvMSettingsFilePath();
    ASSERT_TRUE(harness::write_file(path, "[PRINTING]\nPrintCommand=a\n"));
    int held[2], go[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t other = fork();
    if (other == 0) {
        char c = 0;
        int lock = CONFIGlockUserFiles();
        if (lock < 0 || write(held[1], "h", 1) != 1 || read(go[0], &c, 1) != 1)
            _exit(1);
        // the other instance's change, written while it holds the lock
        int ok = harness::write_file(path, "[PRINTING]\nPrintCommand=a\n[CONNECTIONDLG]\nWidth=640\n");
        fileUnlock(lock);
        _exit(ok ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    std::atomic<bool> done{false};
    std::thread saver([&] {
        GUIsaveDefaultPrintCommand("c %files%");
        done = true;
    });
    usleep(300 * 1000);  // a write that does not wait for the lock is done by now
    EXPECT_FALSE(done.load()) << "written while another instance held the lock";
    EXPECT_EQ(harness::read_file(path).find("PrintCommand=c"), std::string::npos) << harness::read_file(path);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    saver.join();
    int st = 0;
    waitpid(other, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::string file = harness::read_file(path);
    EXPECT_NE(file.find("PrintCommand=c %files%"), std::string::npos) << file;
    EXPECT_NE(file.find("Width=640"), std::string::npos) << "the other instance's change is lost: " << file;
    for (int fd : {held[0], held[1], go[0], go[1]})
        close(fd);
    free(path);
    CONFIGtempRoot = "/tmp";
}
