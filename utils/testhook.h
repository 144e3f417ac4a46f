// A hook for the GUI tests: when the environment names a file in TVMXC_GUI_HOOK, the GUI
// writes there, every 50 ms while it changes, each shown top-level window (X id, title) and,
// per registered widget, its root-relative rectangle, state, stock image and shown text. It
// changes nothing else; without the variable it does nothing.
#pragma once

void GUItestHookStart(void);
