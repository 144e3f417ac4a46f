// The GUI's start: its tables of the calls from below.
#include "dialogs/gui.h"

#include <stdio.h>

#include "dix/upcalls.h"
#include "engine/upcalls.h"
#include "foundation/trace.h"
#include "session/log.h"
#include "session/program.h"
#include "session/settings.h"
#include "session/upcalls.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"
#include "utils/netwait.h"
#include "utils/testhook.h"

// Connects the GUI to the layers beneath it: guiInstall hands function tables to the display core,
// the engine and session control, which call up through them. The small functions before the
// tables adapt GUI, log and settings calls to a slot's signature, dropping a result or filling in
// defaults while no settings exist. The tables are handed over by address, so they have static
// storage.
static unsigned int dixTimeoutAdd(unsigned int ms, DixTimeoutFn callback, void *data)
{
    return tvmTimeoutAdd(ms, callback, data);
}

static void dixLogInfo(const char *text)
{
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // stands.
    LOGlogInfo("%s", text);
}

static void fullScreenSettings(int *corner, int *buttonMs, int *overrideRedirect)
{
    const ClientSettings *s = SETTINGSgetSettings();
    *corner = s ? s->ScreenToggleButtonCorner : -1;
    *buttonMs = s ? s->ScreenToggleButtonTimer : 2000;
    *overrideRedirect = s ? s->FullscreenUseOverrideRedirect : 0;
}

static void fullScreenToggleKeySym(char *text, size_t size)
{
    const ClientSettings *s = SETTINGSgetSettings();
    // Without a configured key the result is an empty string. A longer key name is cut to size - 1
    // characters and still terminated.
    snprintf(text, size, "%s", s && s->FullScreenToggleKeySym ? s->FullScreenToggleKeySym : "");
}

static void warnPMLost(void)
{
    warnConnectionToPMLost();
}

static void reconnectYield(int seconds)
{
    AutoReconnectDlgYield(seconds);
}

// The entries are matched to the struct's members by position, so a new or moved member needs the
// same change here.
static const SessionConnGuiProcs s_conn = {
    RunAuthPromptDlg, RunActiveSessionsDlg,       RunConnectionDlg,           warnPMLost,
    initialUpdate,    AutoReconnectDlgCreate,     AutoReconnectDlgClosed,     reconnectYield,
    AutoReconnectDlgSetButtonClose, AutoReconnectDlgWaitClose, AutoReconnectDlgDestory,
};

static const DixGuiProcs s_dix = {getMainWndXID,      dixTimeoutAdd,     tvmTimeoutRemove,
                                  dixLogInfo,         fullScreenSettings, fullScreenToggleKeySym};
static const EngineGuiProcs s_engine = {SendStartupPromptWithEnvOnly};
static const SessionGuiProcs s_session = {
    GuiMessageBox, ShowLastError, StartupMonitor_add_string, add_pixmap_directory,
    RunMain, RunSharableSessionsDlg, RunSuspendedSessionsDlg, RunCertificateAcceptDlg, SetStartupMonitor,
};

void guiInstall(void)
{
    dixInstallGuiProcs(&s_dix);
    engineInstallGuiProcs(&s_engine);
    sessionInstallGuiProcs(&s_session);
    sessionInstallConnGuiProcs(&s_conn);
    GUItestHookStart();
    GTKnetWaitInstall();
}
