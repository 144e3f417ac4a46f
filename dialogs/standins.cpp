// The GUI's start (its tables of the calls from below), and the windows that are not built
// yet: each says so when a session reaches it.
#include "dialogs/gui.h"

#include "dix/upcalls.h"
#include "engine/upcalls.h"
#include "foundation/trace.h"
#include "session/log.h"
#include "session/program.h"
#include "session/settings.h"
#include "session/standins.h"
#include "session/upcalls.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"
#include "utils/testhook.h"

// Connects the lower layers to the GUI: guiInstall hands the dix, engine and session layers static
// tables of functions, through which they reach windows, timers and the log. Small adapters give
// existing functions the shapes that the dix table wants. The server files and XDMCP calls open no
// window.
void notify_server_files_available(GtkWidget *)
{
    TRACE_STANDIN();
    notBuilt("The server files window");
}

void show_xdmcp_hostlist(GtkWidget *, const char *)
{
    TRACE_STANDIN();
    notBuilt("The XDMCP chooser");
}

void destroy_xdmcp_hostlist(void)
{
    TRACE_STANDIN();
}

void RunXDMCPQueryDlg(GtkWidget *, int, const char *)
{
    TRACE_STANDIN();
    notBuilt("The XDMCP query dialog");
}

GtkWidget *getXdmcpDlg(void)
{
    TRACE_STANDIN();
    return NULL;
}

// Passes on the id of the new timer, so that tvmTimeoutRemove, the next entry of the same table,
// can cancel it.
static unsigned int dixTimeoutAdd(unsigned int ms, DixTimeoutFn callback, void *data)
{
    return tvmTimeoutAdd(ms, callback, data);
}

static void dixLogInfo(const char *text)
{
    LOGlogInfo("%s", text);
}

// Without settings the full-screen button gets corner -1, 2000 ms and no override-redirect.
static void fullScreenSettings(int *corner, int *buttonMs, int *overrideRedirect)
{
    const ClientSettings *s = SETTINGSgetSettings();
    *corner = s ? s->ScreenToggleButtonCorner : -1;
    *buttonMs = s ? s->ScreenToggleButtonTimer : 2000;
    *overrideRedirect = s ? s->FullscreenUseOverrideRedirect : 0;
}

// The entries are matched by position, so their order must follow the struct; static, because
// guiInstall passes only the address.
static const DixGuiProcs s_dix = {getMainWndXID, dixTimeoutAdd, tvmTimeoutRemove, dixLogInfo, fullScreenSettings};
static const EngineGuiProcs s_engine = {SendStartupPromptWithEnvOnly};
static const SessionGuiProcs s_session = {
    GuiMessageBox, ShowLastError, StartupMonitor_add_string, add_pixmap_directory,
    RunMain, RunSharableSessionsDlg, RunSuspendedSessionsDlg, RunCertificateAcceptDlg,
};

void guiInstall(void)
{
    dixInstallGuiProcs(&s_dix);
    engineInstallGuiProcs(&s_engine);
    sessionInstallGuiProcs(&s_session);
    standinSetConnectionDlg(RunConnectionDlg);
    GUItestHookStart();
}
