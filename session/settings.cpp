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

static ClientSettings settings;

enum { SETTINGS_TEXT_MAX = 511 };

char *getTvMSettingsFilePath(void)
{
    return buildPath(2, CONFIGgetUserTVMVerDir(), ".settings");
}

ClientSettings *SETTINGSgetSettings(void)
{
    return &settings;
}

static void freeTexts(void)
{
    free(settings.PrintCommand);
    free(settings.GSSLibrary);
    free(settings.KRB5Library);
    free(settings.SSLLibrary);
    free(settings.CryptoLibrary);
    free(settings.FullScreenToggleKeySym);
}

void SETTINGScleanup(void)
{
    freeTexts();
    settings.PrintCommand = settings.GSSLibrary = settings.KRB5Library = NULL;
    settings.SSLLibrary = settings.CryptoLibrary = settings.FullScreenToggleKeySym = NULL;
}

static char *readText(const char *section, const char *key, const char *path)
{
    char buf[SETTINGS_TEXT_MAX];
    XGetPrivateProfileString(section, key, "", buf, sizeof buf, path);
    return strdup(buf);
}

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

ClientSettings *SETTINGSread(void)
{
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
    settings.Language = 0;
    for (int row = 0; row < LANGMAP_ROWS; row++)
        if (strcmp(langMap[row].code, code) == 0)
            settings.Language = row;
    settings.Height = XGetPrivateProfileInt("CONNECTIONDLG", "Height", 0, path);
    settings.Width = XGetPrivateProfileInt("CONNECTIONDLG", "Width", 0, path);
    settings.CacheUserPassword = XGetPrivateProfileInt("CONNECTIONDLG", "CacheUserPassword", 0, path);
    LAUNCHERsetCachePassword(settings.CacheUserPassword);
    settings.SuspendDefaultOnExit = XGetPrivateProfileInt("UNDOCUMENTED", "SuspendDefaultOnExit", 1, path);
    settings.DoNotShowSessionDescriptionDlg =
        XGetPrivateProfileInt("SUSPENDDLG", "DoNotShowSessionDescriptionDlg", 0, path);
    readSort("XDMCPDLG", 0, &settings.xdmcpSortDescending, &settings.xdmcpSortColumn, path);
    readSort("USERSDLG", 1, &settings.usersSortDescending, &settings.usersSortColumn, path);
    readSort("SHARELISTDLG", 1, &settings.shareListSortDescending, &settings.shareListSortColumn, path);
    char *print = readText("PRINTING", "PrintCommand", path);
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
    XFlushProfile(path);
    free(path);
    return &settings;
}

static void writeInt(const char *section, const char *key, int value, const char *path)
{
    char num[16];
    snprintf(num, sizeof num, "%d", value);
    XWritePrivateProfileString(section, key, num, path);
}

int SETTINGSsave(void)
{
    char *path = getTvMSettingsFilePath();
    if (!path)
        return 0;
    int made = !fileExists(path);
    int ok = made ? touchFile(path) : canWriteFile(path);
    if (!ok) {
        free(path);
        return 0;
    }
    writeInt("CONNECTIONDLG", "SmallIcons", settings.SmallIcons, path);
    writeInt("CONNECTIONDLG", "Logging", CONFIGisLoggingEnabled(), path);
    writeInt("CONNECTIONDLG", "StartupMonitor", settings.StartupMonitor, path);
    writeInt("SUSPENDDLG", "DoNotShowSessionDescriptionDlg", settings.DoNotShowSessionDescriptionDlg, path);
    XWritePrivateProfileString("CONNECTIONDLG", "Language", langIDtoCode(settings.Language), path);
    writeInt("CONNECTIONDLG", "Height", settings.Height, path);
    writeInt("CONNECTIONDLG", "Width", settings.Width, path);
    writeInt("XDMCPDLG", "SortOrder", (settings.xdmcpSortDescending ? 1 : 0) + 2 * settings.xdmcpSortColumn, path);
    writeInt("SHARELISTDLG", "SortOrder",
             (settings.shareListSortDescending ? 1 : 0) + 2 * settings.shareListSortColumn, path);
    writeInt("USERSDLG", "SortOrder", (settings.usersSortDescending ? 1 : 0) + 2 * settings.usersSortColumn, path);
    XWritePrivateProfileString("PRINTING", "PrintCommand", settings.PrintCommand ? settings.PrintCommand : "", path);
    XWritePrivateProfileString("LIBRARY", "GSSLibrary", settings.GSSLibrary ? settings.GSSLibrary : "", path);
    XWritePrivateProfileString("LIBRARY", "KRB5Library", settings.KRB5Library ? settings.KRB5Library : "", path);
    XWritePrivateProfileString("LIBRARY", "SSLLibrary", settings.SSLLibrary ? settings.SSLLibrary : "", path);
    XWritePrivateProfileString("LIBRARY", "CryptoLibrary", settings.CryptoLibrary ? settings.CryptoLibrary : "", path);
    int saved = XFlushProfile(path);
    if (!saved && made)
        deleteFile(path);  // the empty file made above holds no settings
    free(path);
    return saved;
}
