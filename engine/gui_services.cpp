#include "engine/gui_services.h"

#include <stdlib.h>
#include <string.h>

#include "engine/engine_queue.h"

#define GUI_DEFAULT __attribute__((weak))

GUI_DEFAULT uint32_t xidMainWnd;
GUI_DEFAULT int bDisableToggleFullScreen;

GUI_DEFAULT uint32_t getMainWndXID(void)
{
    return __atomic_load_n(&xidMainWnd, __ATOMIC_RELAXED);
}

// Each prompt string is its flag byte, the text and a zero; the answer keeps the
// environment-variable string as its fifth text and leaves the other four to the default.
GUI_DEFAULT int SendStartupPromptWithEnvOnly(const EngineSignal *prompt)
{
    if (!prompt)
        return 0;
    static const char none[1] = {0};
    const char *env = (const char *)prompt->word[5];
    char *fifth = env ? strdup(env) : NULL;
    EngineRequest r;
    memset(&r, 0, sizeof r);
    r.type = REQ_STARTUP_ANSWER;
    for (int i = 0; i < 4; i++)
        r.word[i] = (uintptr_t)none;
    r.word[4] = (uintptr_t)(fifth ? fifth : none);
    int result = engine_notify(&r);
    free(fifth);
    return result;
}
