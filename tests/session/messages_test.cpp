// Proxy end codes and their texts, against a catalogue built with msgfmt.
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "session/messages.h"

#include <gtest/gtest.h>

#include <libintl.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

TEST(Messages, EveryPointerIsNamedOnceAndHoldsText)
{
    EXPECT_EQ(messageCount, 162);
    std::set<std::string> names;
    for (int i = 0; i < messageCount; i++) {
        EXPECT_TRUE(names.insert(messageTable[i].name).second) << messageTable[i].name;
        ASSERT_NE(*messageTable[i].text, nullptr) << messageTable[i].name;
    }
    EXPECT_STREQ(MSGErrInvalidCommandLine, "Invalid command line option specified.");
    EXPECT_STREQ(MESGWarnClearCache,
                 "Do you want to clear Client cache?\nClearing cache can affect currently running sessions.");
}

TEST(Messages, EndCodesWithAndWithoutDetail)
{
    harness::TempDir dir;
    std::string po = dir.file("de.po");
    ASSERT_TRUE(harness::write_file(po,
                                    "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                                    "msgid \"Session has been suspended by User.\"\n"
                                    "msgstr \"Sitzung vom Benutzer angehalten.\"\n\n"
                                    "msgid \"Unknown.\"\nmsgstr \"Unbekannt.\"\n\n"
                                    "msgid \"Rejected by proxy.\"\nmsgstr \"Vom Proxy abgelehnt.\"\n\n"
                                    "msgid \"Disk full\"\nmsgstr \"Platte voll\"\n"));
    ASSERT_EQ(mkdir(dir.file("locale").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("locale/de").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("locale/de/LC_MESSAGES").c_str(), 0700), 0);
    ASSERT_EQ(harness::run_command({"msgfmt", "-o", dir.file("locale/de/LC_MESSAGES/tvmxc.mo"), po}), 0);
    char *oldCwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    setenv("LC_ALL", "C.UTF-8", 1);
    setenv("LANGUAGE", "de_DE", 1);
    setlocale(LC_ALL, "");
    bindtextdomain(TVMXC_DOMAIN, "locale");
    bind_textdomain_codeset(TVMXC_DOMAIN, "UTF-8");

    struct Row {
        int code;
        const char *noDetail;    // detail NULL or ""
        const char *withDetail;  // detail "Disk full"
    } rows[] = {
        {250, "Sitzung vom Benutzer angehalten.", "Sitzung vom Benutzer angehalten.\rPlatte voll"},
        {258, "Vom Proxy abgelehnt.", "Vom Proxy abgelehnt.\rPlatte voll"},
        {255, "", "Platte voll"},
        {248, "", "Platte voll"},
        {0, "Failed to start remote command.\n", "Xrunspec - Remote Command Host Reply:\n\rPlatte voll"},
        {14, "Failed to start remote command.\n", "Xrunspec - Remote Command Host Reply:\n\rPlatte voll"},
        {4, "Unbekannt.", "Unbekannt.\rPlatte voll"},
        {300, "Unbekannt.", "Unbekannt.\rPlatte voll"},
        {13, "XDMCP host is invalid.", "XDMCP host is invalid.\rPlatte voll"},
    };
    for (const Row &r : rows) {
        for (const char *detail : {(const char *)nullptr, ""}) {
            char *s = GetMsgStr(r.code, detail);
            EXPECT_STREQ(s, r.noDetail) << r.code;
            free(s);
        }
        char *s = GetMsgStr(r.code, "Disk full");
        EXPECT_STREQ(s, r.withDetail) << r.code;
        free(s);
    }
    char *admin = GetMsgStr(254, nullptr);
    EXPECT_EQ(std::string(admin).rfind("Message from Administrator received on ", 0), 0u) << admin;
    free(admin);

    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    setlocale(LC_ALL, "C");
    ASSERT_EQ(chdir(oldCwd), 0);
    free(oldCwd);
}
