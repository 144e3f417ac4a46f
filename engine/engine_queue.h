// The two queues between the GUI thread and the engine thread: GUI requests turned into
// finished upstream messages or local commands (engine_notify, drained by task_async_pio),
// and engine signals copied for the GUI (raise_signal, taken by engine2gui_signal).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dix/enginemsg.h"

// Creates both queues once per process (engine_start, before the engine thread exists).
void engine_queues_init(void);
// GUI thread (and the engine thread's own timers): nonzero when something was queued.
int engine_notify(const EngineRequest *request);
int task_async_pio(int id, void *value);
int raise_signal(int type, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
                 uintptr_t a6);
EngineSignal *engine2gui_signal(void);
// The signals waiting for the GUI are bounded (engine_queue.cpp says how the extra ones merge).
enum { ENGINE_SIGNALS_MAX = 256, ENGINE_SIGNAL_BYTES_MAX = 4 << 20 };
// GUI thread: the info messages merged into waiting ones since the last call.
unsigned engine_signals_merged(void);
// The signals waiting now, their bytes, and the most of each seen since the start.
int engine_signals_pending(size_t *bytes, int *peak, size_t *peak_bytes);
int gui_quit(int reason);
int connection_terminated(void);
int connection_reconnect(void);
char *fillEnvVars(const char *templ);

// Queue task modes: negotiating (only the user's confirmation runs, the rest is held in
// order), running, and stopped for good after the end-session message.
void engine_queue_set_negotiating(int on);
// Drops held and queued items and forgets the stop (engine_start, engine_shutdown).
void engine_queue_reset(void);
