// Client settings: the user's local settings read from ".settings" in the per-user
// version directory at every run and written back after the connection window ran.
#pragma once

struct ClientSettings {
    int SmallIcons;
    int Logging;
    int StartupMonitor;
    int Language;  // row of langMap
    int Height;
    int Width;
    int CacheUserPassword;
    int SuspendDefaultOnExit;
    int DoNotShowSessionDescriptionDlg;
    int xdmcpSortDescending;
    int xdmcpSortColumn;
    int shareListSortDescending;
    int shareListSortColumn;
    int usersSortDescending;
    int usersSortColumn;
    int ScreenToggleButtonCorner;
    int ScreenToggleButtonTimer;
    char *PrintCommand;
    char *GSSLibrary;
    char *KRB5Library;
    char *SSLLibrary;
    char *CryptoLibrary;
    char *FullScreenToggleKeySym;
    int DisableSSLv3;
    int FullscreenUseOverrideRedirect;
};

ClientSettings *SETTINGSread(void);
ClientSettings *SETTINGSgetSettings(void);
int SETTINGSsave(void);
void SETTINGScleanup(void);
char *getTvMSettingsFilePath(void);
