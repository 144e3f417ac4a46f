// The program as the build's install step lays it out (cmake --install with DESTDIR into a
// folder of its own, or the one TVMXC_INSTALLED names: the DESTDIR of scripts/check-install),
// run from there through its link in bin/: its own catalogue, its help map and pages.
#include "e2e/wholeprogram.h"
#include "harness/gui.h"
#include "harness/lxpmpeer.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "session/config.h"
#include "utils/gtkutils.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The topics the windows pass to the help, with the windows that pass them.
const std::vector<std::pair<const char *, const char *>> kDialogTopics = {
    {"helpmenu", "main window, Help, Contents"},
    {"connectparamdb", "startup prompt"},
    {"replyforpromptdb", "reply to a host prompt"},
    {"Connect_dialog", "connection window"},
    {"activesessionsdb", "active sessions"},
    {"suspendedsessiondb", "suspended sessions"},
    {"sharablesessionsdb", "shared sessions"},
    {"Proxy_Files_dialog", "proxy files"},
    {"Server_Files_dialog", "server files"},
    {"Starting_in_XDMCPBroadcast_Start", "XDMCP chooser"},
    {"xdmcpqueryindirectdb", "XDMCP query"},
    {"xdskmandb", "Xdeskset manager"},
    {"xrunspecmandialog", "Xrunspec manager"},
    {"sharelisteditdb", "share-list editor, select users"},
    {"xrunspecviewfile", "Xrunspec editor"},
    {"fontdatabaseviewerdb", "font database editor"},
};
const std::vector<std::pair<const char *, const char *>> kSheetTopics = {
    {"xrunspecsettingsstartup", "Xrunspec settings"}, {"xrunspecsettingsssh", "Xrunspec settings"},
    {"xrunspecsettingsnetwork", "Xrunspec settings"}, {"xrunspecsettingsopengl", "Xrunspec settings"},
    {"xrunspecsettingsrdp", "Xrunspec settings"},     {"Config_Input", "Xdeskset"},
    {"Config_Communication", "Xdeskset"},             {"Config_Security", "Xdeskset"},
    {"Config_Protocol", "Xdeskset"},                  {"Config_Screen", "Xdeskset"},
    {"Config_Video", "Xdeskset"},                     {"Config_Performance", "Xdeskset"},
    {"Config_Font", "Xdeskset"},                      {"Config_Troubleshooting", "Xdeskset"},
    {"Config_Sys_Admin", "Xdeskset"},                 {"Config_Specific", "Xdeskset"},
    {"Config_Printing", "Xdeskset"},                  {"Config_OpenGL", "Xdeskset"},
};

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The DESTDIR of an installation under the prefix /usr: TVMXC_INSTALLED's, or one made here.
class Installation {
public:
    Installation()
    {
        const char *given = getenv("TVMXC_INSTALLED");
        if (given && *given) {
            root_ = given;
        } else {
            own_ = std::make_unique<harness::TempDir>();
            root_ = own_->path();
            std::string out;
            made_ = harness::run_command({"env", "DESTDIR=" + root_, TVMXC_CMAKE, "--install", TVMXC_BINARY_DIR,
                                          "--prefix", "/usr"},
                                         &out) == 0;
            EXPECT_TRUE(made_) << out;
        }
        std::string link = root_ + "/usr/bin/tvmxc";
        char *real = realpath(link.c_str(), nullptr);
        if (real) {
            dir_ = std::string(real).substr(0, std::string(real).rfind('/'));
            free(real);
        }
    }
    const std::string &root() const { return root_; }
    std::string link() const { return root_ + "/usr/bin/tvmxc"; }
    // The program's folder, where the link leads ("" when it leads nowhere).
    const std::string &dir() const { return dir_; }

private:
    std::unique_ptr<harness::TempDir> own_;
    std::string root_, dir_;
    bool made_ = true;
};

// The file the help map names for each topic: the first token of a line the topic, the second
// the file, as the help reads it.
std::map<std::string, std::string> helpMap(const std::string &path)
{
    std::map<std::string, std::string> map;
    std::string all = harness::read_file(path) + "\n", line;
    for (char c : all) {
        if (c != '\n') {
            line += c;
            continue;
        }
        std::vector<std::string> tokens;
        std::string t;
        for (char d : line + " ")
            if (strchr("\t *\r->/", d)) {
                if (!t.empty())
                    tokens.push_back(t);
                t.clear();
            } else
                t += d;
        if (tokens.size() >= 2 && !map.count(tokens[0]))
            map[tokens[0]] = tokens[1];
        line.clear();
    }
    return map;
}

// A stand-in browser first on PATH ("firefox") that writes each page it is given to a file.
struct StandInBrowser {
    harness::TempDir bin;
    StandInBrowser()
    {
        harness::write_file(bin.file("firefox"),
                            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + bin.file("pages") + "\n");
        chmod(bin.file("firefox").c_str(), 0755);
    }
    std::string path() const { return bin.path() + ":/usr/bin:/bin"; }
    std::vector<std::string> pages() const
    {
        std::vector<std::string> out;
        std::string all = harness::read_file(bin.file("pages")), line;
        for (char c : all)
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else
                line += c;
        return out;
    }
    // The count-th page once the browser was given it (count from 1), "" after timeout_ms.
    std::string nth(size_t count, int timeout_ms = 10000) const
    {
        for (int i = 0; i < timeout_ms / 10 && pages().size() < count; i++)
            usleep(10000);
        std::vector<std::string> p = pages();
        return p.size() >= count ? p[count - 1] : "";
    }
};

// Whether this is the copy of the test program, in the installation's program folder, that
// runs the test's body (the help finds its map beside the running program).
bool inTheCopy()
{
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    const char *mark = getenv("TVMXC_TEST_IN_INSTALLATION");
    return mark && std::string(t->test_suite_name()) + "." + t->name() == mark;
}

// Runs the test's body in a copy of this test program in the installation's program folder and
// reports its failures; the copy is removed once it ended.
void runInTheInstallation()
{
    Installation inst;
    ASSERT_FALSE(inst.dir().empty()) << "bin/tvmxc leads to no program";
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(t->test_suite_name()) + "." + t->name();
    harness::TempDir io;
    const std::string copy = inst.dir() + "/" + t->name() + ".test";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    ASSERT_EQ(harness::run_command({"cp", self, copy}), 0);
    harness::SpawnOptions o;
    o.env = {"TVMXC_TEST_IN_INSTALLATION=" + name};
    o.out = o.err = io.file("output");
    pid_t pid = harness::spawn_process({copy, "--gtest_filter=" + name}, o);
    int status = -1;
    bool ended = pid > 0 && e2e::reapWithin(pid, 180, &status);
    unlink(copy.c_str());
    const std::string output = harness::read_file(io.file("output"));
    EXPECT_TRUE(ended) << "the copy did not end\n" << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// Help asked in a window for each topic, as its Help button and F1 ask it: the browser is
// given the page in the installation's "help" that the installed map names for the topic, and
// that page exists; a topic the map lacks gets the installed fallback page.
void expectEveryTopicsPage(const std::vector<std::pair<const char *, const char *>> &topics)
{
    harness::TempHome home;
    harness::XServer x;
    ASSERT_TRUE(x.start());
    ASSERT_TRUE(CONFIGinit("tvmxc"));
    const std::string inst = CONFIGgetInstallDir();
    const std::string mapFile = inst + "/help/HelpMappingsClient.ini";
    ASSERT_TRUE(exists(mapFile)) << mapFile;  // else the help shows a box for it
    std::map<std::string, std::string> map = helpMap(mapFile);
    StandInBrowser browser;
    setenv("PATH", browser.path().c_str(), 1);
    int argc = 0;
    ASSERT_TRUE(gtk_init_check(&argc, nullptr));
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget *button = gtk_button_new_with_mnemonic("_Help");
    gtk_container_add(GTK_CONTAINER(window), button);
    gtk_widget_show_all(window);
    size_t opened = 0;
    for (auto &t : topics) {
        SCOPED_TRACE(std::string(t.first) + " (" + t.second + ")");
        ASSERT_TRUE(map.count(t.first)) << "the help map has no line for it";
        const std::string page = inst + "/help/" + map[t.first];
        EXPECT_TRUE(exists(page)) << page;
        on_Help(button, (gpointer)t.first);
        EXPECT_EQ(page, browser.nth(++opened));
    }
    on_Help(button, (gpointer) "no_such_topic");
    EXPECT_EQ("file://" + inst + "/TolvarVimora.html", browser.nth(++opened));
    EXPECT_TRUE(exists(inst + "/TolvarVimora.html"));
    gtk_widget_destroy(window);
}

TEST(Installed, EveryDialogTopicOpensThePageItsMapNames)
{
    if (inTheCopy())
        expectEveryTopicsPage(kDialogTopics);
    else
        runInTheInstallation();
}

TEST(Installed, EverySheetPageTopicOpensThePageItsMapNames)
{
    if (inTheCopy())
        expectEveryTopicsPage(kSheetTopics);
    else
        runInTheInstallation();
}

// The installed program started through its link under de_DE.UTF-8: the warning of a failed
// connection comes from its own catalogue; then, in its connection window, F1 hands the
// browser the page that the help map names for the window, and the page is there.
TEST(Installed, ProgramUsesItsCatalogueAndItsHelp)
{
    Installation inst;
    ASSERT_FALSE(inst.dir().empty()) << "bin/tvmxc leads to no program";
    harness::XServer x;
    ASSERT_TRUE(x.start());
    harness::WindowManager wm;
    ASSERT_TRUE(wm.start(x));
    harness::GuiHook hook;
    harness::TempDir home, tmp, io;
    StandInBrowser browser;
    std::string server = "127.0.0.1:" + std::to_string(harness::closed_port());
    harness::SpawnOptions o;
    o.env = {"HOME=" + home.path(), "TMPDIR=" + tmp.path(), "LANG=de_DE.UTF-8", "PATH=" + browser.path(),
             "DISPLAY=" + x.display_name(), e2e::kFatalCriticals};
    o.unset = {"LC_ALL", "LC_MESSAGES", "LANGUAGE"};
    o.out = o.err = io.file("output");
    pid_t pid = harness::spawn_process({inst.link(), "--reconnect", "n:1", "-h", server, "-u", "alice", "-p", "pw"}, o);
    ASSERT_GT(pid, 0);
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            int st = 0;
            if (pid > 0 && !e2e::reapWithin(pid, 30, &st))
                ADD_FAILURE() << "the program did not end";
        }
    } reaper{pid};

    harness::HookWidget box;
    ASSERT_TRUE(hook.wait_widget("lblMessage", &box, "", 60000)) << harness::read_file(io.file("output"));
    EXPECT_EQ("Keine Verbindung zu Host " + server + " möglich.", box.text);
    ASSERT_TRUE(harness::key_in(box.window, "Return"));

    harness::HookWidget host;
    ASSERT_TRUE(hook.wait_widget("edtHost", &host, "", 60000)) << harness::read_file(io.file("output"));
    ASSERT_TRUE(harness::key_in(host.window, "F1"));
    const std::string page = inst.dir() + "/help/" + helpMap(inst.dir() + "/help/HelpMappingsClient.ini")["Connect_dialog"];
    EXPECT_EQ(page, browser.nth(1, 30000));
    EXPECT_TRUE(exists(page)) << page;
    ASSERT_TRUE(harness::key_in(host.window, "alt+F4"));
}

}  // namespace
