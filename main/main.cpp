// Program entry of the tvmxc client.
#include "dialogs/gui.h"
#include "editors/editors.h"
#include "session/program.h"

int main(int argc, char **argv)
{
    guiInstall();
    editorsInstall();
    return tvmxc_run(argc, argv);
}
