// Proxy end codes and their texts, against a catalogue built with msgfmt.
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "session/messages.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <libintl.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <utility>
#include <vector>
#include <string>

// Checks the message layer: its table of texts, the text made for a proxy end code, translated
// formats and date names. The tests that need translations put a GermanCatalogue on the stack,
// which compiles a real catalogue, switches LC_MESSAGES to German and binds the text domain to it.
// Lookups made while that object lives return German, and its destructor puts the earlier message
// locale back. Locale and environment belong to the whole process, so the object must outlive each
// translated lookup in its test.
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

// A German catalogue built with msgfmt in an installation's "locale", read while the object lives
// (its messages in de, the other categories the test's locale).
class GermanCatalogue {
public:
    // The pairs are pasted between quotes as PO source, so a quote or backslash in them must
    // arrive already escaped.
    explicit GermanCatalogue(const std::vector<std::pair<std::string, std::string>> &texts)
    {
        // The entry with the empty msgid is the PO header; its charset tells gettext how the
        // translations are encoded.
        std::string po = "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n";
        for (const auto &t : texts)
            po += "\nmsgid \"" + t.first + "\"\nmsgstr \"" + t.second + "\"\n";
        EXPECT_TRUE(harness::write_file(dir_.file("de.po"), po));
        EXPECT_EQ(harness::run_command({"mkdir", "-p", dir_.file("locale/de/LC_MESSAGES")}), 0);
        EXPECT_EQ(harness::run_command({"msgfmt", "-o", dir_.file("locale/de/LC_MESSAGES/tvmxc.mo"), dir_.file("de.po")}),
                  0);
        // gettext prefers LANGUAGE to the locale's own language, but ignores it in the C locale,
        // so the setlocale below is needed too.
        setenv("LANGUAGE", "de", 1);
        // Copied into a string, because the next setlocale call may overwrite the storage this
        // pointer refers to.
        oldMessages_ = setlocale(LC_MESSAGES, nullptr);
        EXPECT_NE(setlocale(LC_MESSAGES, "de_DE.UTF-8"), nullptr);
        EXPECT_EQ(MSGbindDomain(dir_.path().c_str()), 1);
    }
    ~GermanCatalogue()
    {
        unsetenv("LANGUAGE");
        setlocale(LC_MESSAGES, oldMessages_.c_str());
    }

private:
    harness::TempDir dir_;
    std::string oldMessages_;
};

TEST(Messages, EndCodesWithAndWithoutDetail)
{
    // Texts left out here, such as "XDMCP host is invalid.", come back in English.
    GermanCatalogue de({{"Session has been suspended by User.", "Sitzung vom Benutzer angehalten."},
                        {"Unknown.", "Unbekannt."},
                        {"Rejected by proxy.", "Vom Proxy abgelehnt."},
                        {"Disk full", "Platte voll"}});

    // A detail is itself translated and follows the code's text after "\r". Codes 255 and 248 have
    // no text of their own, so the detail stands alone without "\r". Codes 4 and 300 give the
    // "Unknown." text.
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
            // The caller owns the returned string, even when it is empty.
            free(s);
        }
        char *s = GetMsgStr(r.code, "Disk full");
        EXPECT_STREQ(s, r.withDetail) << r.code;
        free(s);
    }
    char *admin = GetMsgStr(254, nullptr);
    // Only the start is compared; rfind with position 0 matches nowhere else.
    EXPECT_EQ(std::string(admin).rfind("Message from Administrator received on ", 0), 0u) << admin;
    free(admin);

}

// A translated format is taken only with the conversions of its English format, in their order;
// otherwise the English format is.
TEST(Messages, TranslatedFormatsKeepTheirConversions)
{
    // "%i" may replace "%d" and "%5s" may replace "%s", as the argument types stay the same, while
    // "%lu" for "%u" reads another size. "%%" takes no argument, so it may move.
    struct Row {
        const char *english, *translated;
        bool taken;
    } rows[] = {
        {"Failed to connect to host %s:%d.", "Keine Verbindung zu %s:%d.", true},
        {"Connecting to Cluster Manager at %s:%d...", "PLANTED %d %s %s %s %s %s", false},
        {"Copy %d of %s", "Kopie %s von %d", false},
        {"Copied %d of %s", "Kopie %i von %5s", true},
        {"Certificate Viewer: \\\"%s\\\"", "Zertifikat %n", false},
        {"Opened %s", "Ge%1$s\xc3\xb6" "ffnet", false},
        {"%u of %u bytes", "%lu von %u Bytes", false},
        {"Done %d%%", "%d%% fertig", true},
        {"The value must be an integer between %d and %d.", "Zwischen %d und %d bitte", true},
        {"At %d and %d.", "Nur %d.", false},
        {"Width %*d", "Breite %d", false},
        {"Open %s", "Offen %", false},
        {"Unknown.", "Unbekannt.", true},
    };
    std::vector<std::pair<std::string, std::string>> texts;
    for (const Row &r : rows)
        texts.push_back({r.english, r.translated});
    GermanCatalogue de(texts);
    for (const Row &r : rows) {
        std::string english = r.english;
        size_t at;
        // msgfmt turns \" into a plain quote, so the lookup key must have the plain quote as well.
        while ((at = english.find("\\\"")) != std::string::npos)
            english.replace(at, 2, "\"");
        EXPECT_STREQ(MSGtrf(english.c_str()), r.taken ? MSGtr(english.c_str()) : english.c_str()) << r.english;
        // Without this, a missing translation would look like a rejected one, since both give the
        // English text.
        EXPECT_STRNE(MSGtr(english.c_str()), english.c_str()) << r.english << ": the catalogue holds it";
    }
}

// A date's names reach the boxes as UTF-8 in every locale (a Latin-1 one writes "M\xe4rz").
TEST(Messages, DateNamesAreUtf8)
{
    // tm counts years from 1900 and months from 0, so 126 and 2 mean March 2026. The weekday is
    // set by hand because %A reads tm_wday.
    struct tm march = {};
    march.tm_year = 126;
    march.tm_mon = 2;
    march.tm_mday = 2;
    march.tm_wday = 1;
    march.tm_hour = 13;
    char text[64];
    ASSERT_EQ(MSGlocalTime(text, sizeof text, "%A %B %d, %Y", &march), 1);
    EXPECT_TRUE(g_utf8_validate(text, -1, nullptr)) << text;
    std::string time = setlocale(LC_TIME, nullptr);
    // In other locales only the UTF-8 check above applies.
    if (time.rfind("de_DE", 0) == 0) {
        EXPECT_STREQ(text, "Montag M\xc3\xa4rz 02, 2026");
    } else if (time == "C" || time == "POSIX" || time.rfind("C.", 0) == 0) {
        EXPECT_STREQ(text, "Monday March 02, 2026");
    }
    // "Monday" and its end byte need 7 bytes. strftime leaves the buffer undefined when the text
    // does not fit, so the empty string is MSGlocalTime's own promise.
    char small[4];
    EXPECT_EQ(MSGlocalTime(small, sizeof small, "%A", &march), 0);
    EXPECT_STREQ(small, "");
}
