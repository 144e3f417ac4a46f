// GTK on the benchmark program's private Xvfb, initialised once.
#pragma once

#include <gtk/gtk.h>
#include <stdlib.h>

#include <string>

#include "bench/xvfb.h"

namespace benchx {

inline bool startGtk()
{
    static int state = 0;
    if (state)
        return state > 0;
    state = -1;
    if (!startServer("1024x768x24"))
        return false;
    std::string name = display();
    setenv("DISPLAY", name.c_str(), 1);
    unsetenv("XAUTHORITY");
    if (!gtk_init_check(nullptr, nullptr))
        return false;
    state = 1;
    return true;
}

}  // namespace benchx
