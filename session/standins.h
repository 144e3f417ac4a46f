// What the windows and editors that are not built yet say when a mode needs them.
#pragma once

// "tvmxc: <what> is not available in this build." on standard error; every window and
// editor stand-in that a mode needs says it through here.
void notBuilt(const char *what);
// How many times a stand-in said so in this process: a run that reached one has failed.
int notBuiltCount(void);
