// Start-up hook, kept apart from the life cycle so that session control's start-up links
// without pulling in the whole engine.
#include "engine/engine.h"

void engine_init(void) {}
