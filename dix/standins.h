// Calls of the display core into its modules that are not built yet: host events.
// Each does nothing.
#pragma once

struct XioRec;

// Host events: the handlers of the local server's core events.
void tvmRegisterCoreEvents(XioRec *x);
