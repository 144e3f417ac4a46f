// The command line: options and a connection document turned into the process-wide
// connection record and the display name.
#pragma once

#include "session/connection.h"

// 1 when the line was valid and the record filled; 0 for an unknown option, a missing
// value, a second document path, a bad port, or an unreadable document (then with the
// reader's last error text). Trace sink, trace mask, log file and display name take
// effect as they are met. Password words are blanked in argv once copied.
int processCommandLine(int argc, char **argv, char **displayName, TvmConnection *record);
