// Codes and records of the two queues between the GUI thread and the engine thread: GUI
// requests (REQ_), engine signals for the GUI (SIG_), local commands and the upstream
// messages that the queues send. The queues themselves are the engine's (engine/engine_queue.h).
#pragma once

#include <stdint.h>

// EngineRequest types.
enum {
    REQ_XDMCP = 1,
    REQ_END_SESSION = 3,
    REQ_SHARE_STATE = 4,
    REQ_GRAB_INPUT = 5,
    REQ_TRACE_START = 8,
    REQ_TRACE_STOP = 9,
    REQ_PROMPT_REPLY = 10,
    REQ_RESET_DONE = 11,
    REQ_STARTUP_ANSWER = 12,
    REQ_SESSION_CONFIRM = 13,
    REQ_STARTUP_CANCEL = 14,
    REQ_FOCUS = 24,
    REQ_ADAPTOR_GEOMETRY = 25,
    REQ_DIALOG_SHOWN = 26,  // a window of the GUI was shown (argument 1: the main window)
    REQ_SUSPEND_NOTICE = 29,
    REQ_NOOP = 31,
    REQ_NOOP_VALUE = 32,
    REQ_PING = 33,
    REQ_SUSPEND_DESCRIPTION = 34,
    REQ_TEXT_ARG = 35,
};

// EngineSignal types.
enum {
    SIG_QUIT = 0,
    SIG_XDMCP_HOSTS = 1,
    SIG_CLOSE_REQUEST = 3,
    SIG_TOKEN = 5,
    SIG_MESSAGE = 6,
    SIG_SERVER_FILES = 7,
    SIG_RESET_ALL = 11,
    SIG_STARTUP_PROMPT = 12,
    SIG_SESSION_CONFIRM = 13,
    SIG_JOIN_CONFIRM = 16,
    SIG_ADAPTOR_CONFIGURE = 26,
    SIG_SINGLE_WINDOW = 27,
    SIG_LAST = 28,
};

// Local commands: first byte 0, second byte the command.
enum {
    LCMD_ADAPTOR_GEOMETRY = 0,
    LCMD_FOCUS = 1,
    LCMD_NOOP = 2,
    LCMD_NOOP_VALUE = 3,
    LCMD_SESSION_CONFIRM = 4,  // the user's answer to the proxy's question, 32 bits
    LCMD_DIALOG_SHOWN = 5,
};

// Upstream message codes sent from the queues.
enum {
    UP_END_SESSION = 4,
    UP_PING = 6,
    UP_XDMCP = 29,
    UP_RESET_DONE = 30,
    UP_TRACE_START = 31,
    UP_TRACE_STOP = 32,
    UP_TEXT = 35,
    UP_STARTUP_CANCEL = 36,
    UP_STARTUP_ANSWER = 37,
    UP_NOTIFY = 38,
    UP_TEXT_ARG = 67,
    UP_SUSPEND_DESCRIPTION = 69,
};

// Handed to engine_notify; the caller keeps it. word[0..4] are words 2 to 6.
struct EngineRequest {
    int type;
    intptr_t argument;
    uintptr_t word[5];
};

// Queued for the GUI, freed with one free(). word[0..5] are words 2 to 7; pointers in
// them point into payload.
struct EngineSignal {
    int type;
    uintptr_t zero;
    uintptr_t word[6];
    unsigned char payload[];
};

