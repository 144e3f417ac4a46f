// Program entry of the tvmxc client.
#include "session/program.h"

int main(int argc, char **argv)
{
    return tvmxc_run(argc, argv);
}
