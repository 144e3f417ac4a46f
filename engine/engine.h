// Engine life cycle as session control calls it (engine_start, engine_shutdown) and the
// engine's aborts. The display state it sets up is in dix/display.h.
#pragma once

#include <stdint.h>

#include "dix/display.h"

struct LXPMConnection;

// Hook run once the command line has set the debug mask; does nothing.
void engine_init(void);
// GUI thread: 1 engine running, 0 failed (the proxy connection is released either way).
int engine_start(LXPMConnection *proxy, const char *key, const char *share);
// Why the last engine_start refused the local display (a text for the user), NULL when it
// did not.
const char *engine_start_refusal(void);
// GUI thread only: stops and joins the engine thread and frees what the engine owns;
// harmless when no engine runs. Returns 0.
int engine_shutdown(void);

// GUI thread: deletes the pixmap cache files of a session that ended (qrnCleanupCachedFiles)
// where the engine thread cannot reach the cache: at once when no engine runs, else in
// engine_shutdown once the thread has been joined.
void engine_cleanup_cached_files(const char *userCacheDir, int force);

// Installs the engine's table of the display core's calls (engine_start does it first).
void engineInstallDixProcs(void);

void AbortDDX(int reason);
void ddxGiveUp(int reason);
// Ends the pointer and keyboard grabs the session holds on the local display (engine thread,
// at every end of a session).
void engine_release_input(void);
