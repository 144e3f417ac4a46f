// The editors' start: installs their table of the calls that session control makes into
// them. The program's entry calls it before the first run.
#pragma once

void editorsInstall(void);
