// A hook for the GUI tests: when the environment names a file in TVMXC_GUI_HOOK, the GUI
// writes there, every 50 ms while it changes, each shown top-level window (X id, title) and,
// per registered widget, its root-relative rectangle, state, stock image and shown text. It
// changes nothing else; without the variable it does nothing. A line "signals" gives the engine's
// signals waiting for the GUI (count, bytes) and the most of each since the start.
// It also checks that every window fits the screen: each mapped top-level's frame (pop-up menus
// included) lies within the screen and no shown label asks for more than the screen; each
// violation is remembered and written to the file as a line "violation", its text naming the
// window, the rectangle and the screen. Its watchdog (utils/testwatch.h) records the stretches
// the GUI thread spends away from its main loop and what it waited on meanwhile.
#pragma once

#include <glib.h>

void GUItestHookStart(void);
// Writes the hook's file now when it runs (for a wait that keeps the main loop from it).
void GUItestHookReport(void);
// The screen-fit check alone, every 50 ms, without a file (nothing when the hook runs).
void GUItestFitStart(void);
// Measures now (and writes the hook's file when it runs); the violations not taken before, one
// a line, or NULL (free with g_free).
gchar *GUItestFitCheck(void);
