// The editors' tests run their windows as the program does: inside main loops of GTKrunLoop,
// with a timer answering what the windows ask.
#pragma once

#include "utils/gtkutils.h"

#include <gtk/gtk.h>

#include <functional>

namespace editortest {

// The innermost loop of inLoop.
inline GMainLoop *&testLoop()
{
    static GMainLoop *loop;
    return loop;
}

// Runs body inside a main loop, with answer called every ms milliseconds, and then settle()
// (when given) before the loop ends.
inline void inLoop(const std::function<void()> &body, GSourceFunc answer, guint ms, void (*settle)(void) = nullptr)
{
    struct Ctx {
        const std::function<void()> &body;
        void (*settle)(void);
        GMainLoop *loop;
    } ctx{body, settle, g_main_loop_new(NULL, FALSE)};
    guint timer = g_timeout_add(ms, answer, NULL);
    g_idle_add(
        [](gpointer p) -> gboolean {
            Ctx *c = (Ctx *)p;
            c->body();
            if (c->settle)
                c->settle();
            g_main_loop_quit(c->loop);
            return FALSE;
        },
        &ctx);
    GMainLoop *was = testLoop();
    testLoop() = ctx.loop;
    GTKrunLoop(ctx.loop);
    testLoop() = was;
    g_main_loop_unref(ctx.loop);
    g_source_remove(timer);
}

// What became of the loops around a window opened as a caller opens it: from a loop of its
// own, run inside the test's loop (call it inside inLoop).
struct NestedRun {
    bool innerRunning = true;  // the caller's loop still ran once open returned
    bool outerRunning = true;  // the test's loop did
};

inline NestedRun openFromItsOwnLoop(const std::function<void()> &open)
{
    struct Run {
        const std::function<void()> &open;
        GMainLoop *loop;
        NestedRun seen;
    } run{open, g_main_loop_new(NULL, FALSE), NestedRun()};
    g_idle_add(
        [](gpointer p) -> gboolean {
            Run *r = (Run *)p;
            r->open();
            r->seen.innerRunning = g_main_loop_is_running(r->loop);
            r->seen.outerRunning = g_main_loop_is_running(testLoop());
            if (r->seen.innerRunning)
                g_main_loop_quit(r->loop);
            return FALSE;
        },
        &run);
    GTKrunLoop(run.loop);
    g_main_loop_unref(run.loop);
    return run.seen;
}

}  // namespace editortest
