// Recording stand-ins of the windows that session control opens, for module tests without a
// display: message boxes, the startup monitor, prompts, session lists, the connection window,
// the main window and the reconnect notice. Answers come from queues the test fills.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "session/upcalls.h"

namespace fakegui {

struct State {
    std::vector<std::string> monitor, boxes, prompts, notice;
    std::deque<std::string> answers;  // prompt answers; "\x01" cancels
    std::deque<int> activeAnswers;    // active-sessions dialog answers (0 also gives target)
    std::string activeTarget = "node1:7";
    std::deque<int> mains;
    int connDlgRuns = 0, pmLostWarnings = 0, updates = 0;
    // reconnect notice
    int noticeClosed = 0;
    // The default -1 never matches, as yields counts up from 0.
    int closeAtYield = -1;  // the notice is closed by the user during this yield (0-based)
    int yields = 0;
    std::vector<int> yieldArgs;
    // Owned by the test; install() resets it to null, so set it afterwards.
    uint64_t *clock = nullptr;  // advanced by each yield
};

inline State &state()
{
    static State s;
    return s;
}

inline int messageBox(GtkWidget *, int, const char *text, int kind, const char *, const char *, const char *)
{
    state().boxes.push_back(std::to_string(kind) + ":" + (text ? text : ""));
    return 9;
}
inline void showLastError(GtkWidget *, int result) { state().boxes.push_back("last:" + std::to_string(result)); }
inline void monitorAdd(const char *text) { state().monitor.push_back(text ? text : ""); }
inline void setMonitor(GtkWidget *, int on) { state().monitor.push_back(on ? "(on)" : "(off)"); }
inline void addPixmapDirectory(const char *) {}
inline int runMain(TvmConnection *)
{
    State &s = state();
    s.boxes.push_back("main");
    if (s.mains.empty())
        return 0;
    int v = s.mains.front();
    s.mains.pop_front();
    return v;
}
inline int runSharable(GtkWidget *, char **session)
{
    *session = strdup("share:3");
    return 0;
}
inline int runSuspended(GtkWidget *, char **, char **) { return -1; }
inline int acceptCert(VxwCert *, const char *) { return 1; }

// Returns 1 with a strdup copy of the next answer, or 2 with *answer untouched. With answers "pw1"
// and "\x01", three calls give 1, 2 and 2: the marker is popped by the second, and the third finds
// the queue empty.
inline int authPrompt(GtkWidget *, const char *prompt, int secret, char **answer)
{
    State &s = state();
    s.prompts.push_back(std::string(secret ? "secret:" : "text:") + (prompt ? prompt : ""));
    if (s.answers.empty() || s.answers.front() == "\x01") {
        if (!s.answers.empty())
            s.answers.pop_front();
        return 2;
    }
    *answer = strdup(s.answers.front().c_str());
    s.answers.pop_front();
    return 1;
}
inline int runActive(GtkWidget *, char **target)
{
    State &s = state();
    // Only 0 sets *target; for other values it stays as the caller left it.
    int a = s.activeAnswers.empty() ? 2 : s.activeAnswers.front();
    if (!s.activeAnswers.empty())
        s.activeAnswers.pop_front();
    if (a == 0)
        *target = strdup(s.activeTarget.c_str());
    s.boxes.push_back("active:" + std::to_string(a));
    return a;
}
inline int runConnDlg(TvmConnection *, int)
{
    state().connDlgRuns++;
    return 0;
}
inline void warnPMLost(void) { state().pmLostWarnings++; }
inline void initialUpdate(void) { state().updates++; }
inline void noticeCreate(void) { state().notice.push_back("create"); }
inline int noticeIsClosed(void) { return state().noticeClosed; }
// Does not sleep: the time passes only on the test's clock.
inline void noticeYield(int seconds)
{
    State &s = state();
    s.yieldArgs.push_back(seconds);
    if (s.clock)
        *s.clock += (uint64_t)seconds;
    // Compared before the increment: with closeAtYield 1, the first call compares 0 and the second
    // compares 1 and closes the notice.
    if (s.yields++ == s.closeAtYield)
        s.noticeClosed = 1;
}
inline void noticeFinal(const char *text) { state().notice.push_back(std::string("final:") + (text ? text : "")); }
inline void noticeWait(void)
{
    state().notice.push_back("wait");
    // Returns at once, as if the user had closed the notice.
    state().noticeClosed = 1;
}
inline void noticeDestroy(void) { state().notice.push_back("destroy"); }

inline void install()
{
    // The tables are static, so the pointers handed over stay valid after the return. Entries are
    // matched by position and must follow the member order of the structs.
    static const SessionGuiProcs gui = {messageBox, showLastError, monitorAdd,   addPixmapDirectory,
                                        runMain,    runSharable,   runSuspended, acceptCert, setMonitor};
    static const SessionConnGuiProcs conn = {authPrompt,   runActive,   runConnDlg,    warnPMLost,
                                             initialUpdate, noticeCreate, noticeIsClosed, noticeYield,
                                             noticeFinal,  noticeWait,  noticeDestroy};
    sessionInstallGuiProcs(&gui);
    sessionInstallConnGuiProcs(&conn);
    // Drops earlier records and queued answers, so a test fills its queues after install().
    state() = State();
}

}  // namespace fakegui
