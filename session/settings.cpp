/*
 * Keeps the client settings in one process-wide struct and mirrors part of it to a profile file.
 * SETTINGSread resets the struct, loads it and remembers the raw text of each savable key;
 * SETTINGSsave renders the fields to text again, compares them with those remembered texts and
 * writes the differences while holding the user-files lock. After a successful save the rendered
 * texts become the new basis for comparison. Some keys, such as CacheUserPassword and the
 * UNDOCUMENTED section, are read but not written back.
 */
#include "session/settings.h"

#include "foundation/files.h"
#include "foundation/profile.h"
#include "foundation/strutil.h"
#include "session/config.h"
#include "session/launcher.h"
#include "session/upcalls.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Callers share this one object through the pointers handed out, so its text fields die with the
// next SETTINGSread or SETTINGScleanup.
static ClientSettings settings;

enum { SETTINGS_TEXT_MAX = 511 };

// The caller frees the path, and has to allow for NULL.
char *getTvMSettingsFilePath(void)
{
    return buildPath(2, CONFIGgetUserTVMVerDir(), ".settings");
}

ClientSettings *SETTINGSgetSettings(void)
{
    return &settings;
}

// Leaves the pointers dangling, so SETTINGScleanup sets them to NULL straight afterwards.
static void freeTexts(void)
{
    free(settings.PrintCommand);
    free(settings.GSSLibrary);
    free(settings.KRB5Library);
    free(settings.SSLLibrary);
    free(settings.CryptoLibrary);
    free(settings.FullScreenToggleKeySym);
}

static void forgetRead(void);

// Can be called repeatedly, since the freed pointers become NULL. The number fields keep their
// values.
void SETTINGScleanup(void)
{
    forgetRead();
    freeTexts();
    settings.PrintCommand = settings.GSSLibrary = settings.KRB5Library = NULL;
    settings.SSLLibrary = settings.CryptoLibrary = settings.FullScreenToggleKeySym = NULL;
}

// A missing key gives an empty heap string, not NULL; the result belongs to the settings struct.
static char *readText(const char *section, const char *key, const char *path)
{
    char buf[SETTINGS_TEXT_MAX];
    XGetPrivateProfileString(section, key, "", buf, sizeof buf, path);
    return strdup(buf);
}

// One number holds both parts: the lowest bit is the direction and the rest is the column. 5 gives
// descending on column 2; a missing key, 0 or a negative number gives ascending on defColumn.
static void readSort(const char *section, int defColumn, int *descending, int *column, const char *path)
{
    int v = XGetPrivateProfileInt(section, "SortOrder", 0, path);
    if (v <= 0) {
        *descending = 0;
        *column = defColumn;
        return;
    }
    *descending = v & 1;
    *column = v / 2;
}

// The keys the save writes, in its order, and their texts in the file as read at start: a save
// writes a key only where its text differs from that (or the file lacks it), so that what a
// second instance changed in the other keys meanwhile stays.
static const char *const savedKeys[][2] = {
    {"CONNECTIONDLG", "SmallIcons"},   {"CONNECTIONDLG", "Logging"},
    {"CONNECTIONDLG", "StartupMonitor"}, {"SUSPENDDLG", "DoNotShowSessionDescriptionDlg"},
    {"CONNECTIONDLG", "Language"},     {"CONNECTIONDLG", "Height"},
    {"CONNECTIONDLG", "Width"},        {"XDMCPDLG", "SortOrder"},
    {"SHARELISTDLG", "SortOrder"},     {"USERSDLG", "SortOrder"},
    {"PRINTING", "PrintCommand"},      {"LIBRARY", "GSSLibrary"},
    {"LIBRARY", "KRB5Library"},        {"LIBRARY", "SSLLibrary"},
    {"LIBRARY", "CryptoLibrary"},
};
enum { SAVED_KEYS = sizeof savedKeys / sizeof savedKeys[0] };
static char *asRead[SAVED_KEYS];  // NULL: not in the file at start

// 16 bytes are enough: the longest 32-bit value, -2147483648, takes 11 characters and a
// terminator.
static char *intText(int v)
{
    char num[16];
    snprintf(num, sizeof num, "%d", v);
    return strdup(num);
}

// Fills out[i] with the text for savedKeys[i]. The pairing is by index alone, so a new or moved
// table row needs the same change here. The caller owns the strings. Logging is a parameter
// because the save passes the state in force, not settings.Logging.
static void renderSettings(char *out[SAVED_KEYS], int logging)
{
    const ClientSettings &s = settings;
    out[0] = intText(s.SmallIcons);
    out[1] = intText(logging);
    out[2] = intText(s.StartupMonitor);
    out[3] = intText(s.DoNotShowSessionDescriptionDlg);
    out[4] = strdup(langIDtoCode(s.Language));
    out[5] = intText(s.Height);
    out[6] = intText(s.Width);
    // The reverse of readSort: descending on column 3 gives 1 + 2 * 3 = 7, which reads back as 7 &
    // 1 = 1 and 7 / 2 = 3.
    out[7] = intText((s.xdmcpSortDescending ? 1 : 0) + 2 * s.xdmcpSortColumn);
    out[8] = intText((s.shareListSortDescending ? 1 : 0) + 2 * s.shareListSortColumn);
    out[9] = intText((s.usersSortDescending ? 1 : 0) + 2 * s.usersSortColumn);
    out[10] = strdup(s.PrintCommand ? s.PrintCommand : "");
    out[11] = strdup(s.GSSLibrary ? s.GSSLibrary : "");
    out[12] = strdup(s.KRB5Library ? s.KRB5Library : "");
    out[13] = strdup(s.SSLLibrary ? s.SSLLibrary : "");
    out[14] = strdup(s.CryptoLibrary ? s.CryptoLibrary : "");
}

static void forgetRead(void)
{
    // The loop variable is a reference, so the NULL lands in the array and marks the key as absent
    // again.
    for (char *&t : asRead) {
        free(t);
        t = NULL;
    }
}

// Returns NULL when there is no readable file, yet the defaults are then in place and can be had
// through SETTINGSgetSettings. In that case the text fields are NULL, whereas a file lacking the
// library keys gives empty strings.
ClientSettings *SETTINGSread(void)
{
    // Has to come before the memset, which would otherwise wipe the only pointers to the old
    // texts.
    SETTINGScleanup();
    memset(&settings, 0, sizeof settings);
    settings.SmallIcons = 1;
    settings.Logging = 1;
    settings.SuspendDefaultOnExit = 1;
    // A first run without the file behaves as a file without these keys does.
    settings.shareListSortColumn = settings.usersSortColumn = 1;
    settings.ScreenToggleButtonCorner = -1;
    settings.ScreenToggleButtonTimer = 2000;
    char *path = getTvMSettingsFilePath();
    if (!path || !canReadFile(path)) {
        free(path);
        return NULL;
    }
    settings.SmallIcons = XGetPrivateProfileInt("CONNECTIONDLG", "SmallIcons", 1, path);
    settings.Logging = XGetPrivateProfileInt("CONNECTIONDLG", "Logging", 1, path);
    settings.StartupMonitor = XGetPrivateProfileInt("CONNECTIONDLG", "StartupMonitor", 0, path);
    char code[SETTINGS_TEXT_MAX];
    XGetPrivateProfileString("CONNECTIONDLG", "Language", "auto", code, sizeof code, path);
    // Row 0 stands when no row of langMap has the code found in the file.
    settings.Language = 0;
    for (int row = 0; row < LANGMAP_ROWS; row++)
        if (strcmp(langMap[row].code, code) == 0)
            settings.Language = row;
    settings.Height = XGetPrivateProfileInt("CONNECTIONDLG", "Height", 0, path);
    settings.Width = XGetPrivateProfileInt("CONNECTIONDLG", "Width", 0, path);
    settings.CacheUserPassword = XGetPrivateProfileInt("CONNECTIONDLG", "CacheUserPassword", 0, path);
    // Reached only with a readable file; the early return above does not touch the launcher's
    // setting.
    LAUNCHERsetCachePassword(settings.CacheUserPassword);
    settings.SuspendDefaultOnExit = XGetPrivateProfileInt("UNDOCUMENTED", "SuspendDefaultOnExit", 1, path);
    settings.DoNotShowSessionDescriptionDlg =
        XGetPrivateProfileInt("SUSPENDDLG", "DoNotShowSessionDescriptionDlg", 0, path);
    readSort("XDMCPDLG", 0, &settings.xdmcpSortDescending, &settings.xdmcpSortColumn, path);
    readSort("USERSDLG", 1, &settings.usersSortDescending, &settings.usersSortColumn, path);
    readSort("SHARELISTDLG", 1, &settings.shareListSortDescending, &settings.shareListSortColumn, path);
    char *print = readText("PRINTING", "PrintCommand", path);
    // An empty command is the same as none, so users of the field need only test for NULL. The
    // save writes NULL as an empty text again.
    if (print && !*print) {
        free(print);
        print = NULL;
    }
    settings.PrintCommand = print;
    settings.FullScreenToggleKeySym = readText("UNDOCUMENTED", "FullScreenToggleKeySym", path);
    settings.ScreenToggleButtonCorner = XGetPrivateProfileInt("UNDOCUMENTED", "ScreenToggleButtonCorner", -1, path);
    settings.ScreenToggleButtonTimer = XGetPrivateProfileInt("UNDOCUMENTED", "ScreenToggleButtonTimer", 2000, path);
    settings.FullscreenUseOverrideRedirect =
        XGetPrivateProfileInt("UNDOCUMENTED", "FullscreenUseOverrideRedirect", 0, path);
    settings.GSSLibrary = readText("LIBRARY", "GSSLibrary", path);
    settings.KRB5Library = readText("LIBRARY", "KRB5Library", path);
    settings.SSLLibrary = readText("LIBRARY", "SSLLibrary", path);
    settings.CryptoLibrary = readText("LIBRARY", "CryptoLibrary", path);
    settings.DisableSSLv3 = XGetPrivateProfileInt("LIBRARY", "DisableSSLv3", 0, path);
    forgetRead();
    // Remembers the raw texts, not the parsed values. An XDMCPDLG SortOrder of "-4" is therefore
    // kept as "-4", renders as "0" if the sorting is untouched, and so is rewritten by the next
    // save.
    for (int i = 0; i < SAVED_KEYS; i++) {
        char text[SETTINGS_TEXT_MAX];
        if (XGetPrivateProfileStringBuf(savedKeys[i][0], savedKeys[i][1], text, sizeof text, path))
            asRead[i] = strdup(text);
    }
    XFlushProfile(path);
    free(path);
    return &settings;
}


int SETTINGSsave(void)
{
    char *path = getTvMSettingsFilePath();
    if (!path)
        return 0;
    // Taken before the file is tested, so that the test, the comparison and the flush see no
    // change by another holder of the lock. Each return below has to release it.
    int lock = CONFIGlockUserFiles();
    int made = !fileExists(path);
    int ok = made ? touchFile(path) : canWriteFile(path);
    if (!ok) {
        fileUnlock(lock);
        free(path);
        return 0;
    }
    // The file as it is now, under the lock: the keys this instance changed go into it.
    char *now[SAVED_KEYS];
    renderSettings(now, CONFIGisLoggingEnabled());
    for (int i = 0; i < SAVED_KEYS; i++) {
        // Only the presence of the key matters here, so two bytes will do.
        char held[2];
        int present = XGetPrivateProfileStringBuf(savedKeys[i][0], savedKeys[i][1], held, sizeof held, path);
        // With Height read as "600" and still 600, the key is skipped and another instance's "800"
        // survives; with 700 now, "700" replaces it. A key absent at start is written even if
        // another instance has added it since.
        if (!present || !asRead[i] || strcmp(asRead[i], now[i]) != 0)
            XWritePrivateProfileString(savedKeys[i][0], savedKeys[i][1], now[i], path);
    }
    int saved = XFlushProfile(path);
    if (!saved && made)
        deleteFile(path);  // the empty file made above holds no settings
    fileUnlock(lock);
    if (saved) {
        // The strings in now pass to asRead and must not be freed here. After a failed save asRead
        // stays as it was, so the next save tries the same keys again.
        forgetRead();  // what was saved is what the next save compares with
        for (int i = 0; i < SAVED_KEYS; i++)
            asRead[i] = now[i];
    } else {
        for (char *t : now)
            free(t);
    }
    free(path);
    return saved;
}
