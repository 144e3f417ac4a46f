// Program entry: replaced by the real start-up.
#include <cstdio>

int main()
{
    fprintf(stderr, "tvmxc: the program's start-up is not built yet.\n");
    return 1;
}
