// The GUI's windows that are not built yet: each mode that needs one says so and fails.
#include "dialogs/gui.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dix/upcalls.h"
#include "engine/engine_queue.h"
#include "engine/upcalls.h"
#include "foundation/trace.h"
#include "session/standins.h"
#include "session/messages.h"
#include "session/upcalls.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"
#include "utils/testhook.h"

uint32_t xidMainWnd;

static uint32_t getMainWndXID(void)
{
    return __atomic_load_n(&xidMainWnd, __ATOMIC_RELAXED);
}

// Each prompt string is its flag byte, the text and a zero; the answer keeps the
// environment-variable string as its fifth text and leaves the other four to the default.
static int SendStartupPromptWithEnvOnly(const EngineSignal *prompt)
{
    TRACE_STANDIN();
    if (!prompt)
        return 0;
    static const char none[1] = {0};
    const char *env = (const char *)prompt->word[5];
    char *fifth = env ? strdup(env) : NULL;
    EngineRequest r;
    memset(&r, 0, sizeof r);
    r.type = REQ_STARTUP_ANSWER;
    for (int i = 0; i < 4; i++)
        r.word[i] = (uintptr_t)none;
    r.word[4] = (uintptr_t)(fifth ? fifth : none);
    int result = engine_notify(&r);
    free(fifth);
    return result;
}

static void StartupMonitor_add_string(const char *text)
{
    TRACE_STANDIN();
    if (text && *text)
        fprintf(stderr, "tvmxc: %s\n", text);
}

static int RunMain(TvmConnection *)
{
    TRACE_STANDIN();
    notBuilt("The session main window");
    return 0;
}

static int RunSharableSessionsDlg(GtkWidget *, char **)
{
    TRACE_STANDIN();
    notBuilt("The shared sessions list");
    return -1;
}

static int RunSuspendedSessionsDlg(GtkWidget *, char **, char **)
{
    TRACE_STANDIN();
    notBuilt("The suspended sessions list");
    return -1;
}

static int RunActiveSessionsDlg(GtkWidget *, char **)
{
    TRACE_STANDIN();
    notBuilt("The active sessions list");
    return -1;
}

static int RunConnectionDlg(TvmConnection *, int)
{
    TRACE_STANDIN();
    notBuilt("The connection window");
    return 0;
}

static void warnConnectionToPMLost(void)
{
    TRACE_STANDIN();
    fprintf(stderr, "tvmxc: the connection to the proxy manager was lost.\n");
}

static void initialUpdate(void)
{
    TRACE_STANDIN();
}

// The reconnect notice: lines on standard error; the waits keep the GUI loop running.
static void AutoReconnectDlgCreate(void)
{
    TRACE_STANDIN();
    fprintf(stderr, "tvmxc: %s\n", MESGInfoAttemptingReconnect);
}

static int AutoReconnectDlgClosed(void)
{
    TRACE_STANDIN();
    return 0;
}

static void AutoReconnectDlgYield(int seconds)
{
    TRACE_STANDIN();
    gint64 end = g_get_monotonic_time() + (gint64)seconds * G_USEC_PER_SEC;
    do {
        while (g_main_context_pending(NULL))
            g_main_context_iteration(NULL, FALSE);
        if (seconds > 0)
            g_usleep(10000);
    } while (g_get_monotonic_time() < end);
}

static void AutoReconnectDlgSetButtonClose(const char *text)
{
    TRACE_STANDIN();
    fprintf(stderr, "tvmxc: %s\n", text ? text : "");
}

static void AutoReconnectDlgWaitClose(void)
{
    TRACE_STANDIN();
}

static void AutoReconnectDlgDestory(void)
{
    TRACE_STANDIN();
}

static const SessionConnGuiProcs s_conn = {
    RunAuthPromptDlg,       RunActiveSessionsDlg,       RunConnectionDlg,        warnConnectionToPMLost,
    initialUpdate,          AutoReconnectDlgCreate,     AutoReconnectDlgClosed,  AutoReconnectDlgYield,
    AutoReconnectDlgSetButtonClose, AutoReconnectDlgWaitClose, AutoReconnectDlgDestory,
};

static const DixGuiProcs s_dix = {getMainWndXID};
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
    sessionInstallConnGuiProcs(&s_conn);
    GUItestHookStart();
}
