// The test hook's watchdog of the GUI thread: every stretch the thread spends outside its main
// loop (from leaving the loop's poll to entering it again) of 250 ms or more is recorded, with
// the time of it spent in network waits and what the thread waited on (foundation/waitnote.h;
// the toolkit event being handled is noted too). A thread of its own writes them, also while
// the GUI thread is still away, to the hook's file name plus ".stretches", one a line:
//   stretch <start, monotonic s> <ms> <network ms> <network waits> <ongoing 0/1> <what>
// and the hook's report repeats the stretches that have ended.
#pragma once

#include <glib.h>

// On the GUI thread, before its main loop first runs: stretches count from here.
void GUIwatchStart(const char *hookPath);
// A wait of the GUI thread that handles its display's events (utils/netwait.h) answers as the
// loop's poll does: on 1 the stretch so far ends, on 0 a new one starts.
void GUIwatchAnswering(int on);
// Appends the ended stretches as "stretch" lines (from the GUI thread's report).
void GUIwatchReport(GString *out);
