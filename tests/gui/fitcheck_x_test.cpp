// The GUI's own screen-fit check (utils/testhook.cpp) under openbox: a window is measured once
// the window manager has answered for its size, and one wider than the screen is still seen.
#include "tests/gui/guienv.h"

#include <string.h>

#include <chrono>
#include <string>

namespace {

guienv::Options fitOptions()
{
    guienv::Options o = guienv::size(1024, 768);
    o.hook = false;  // the findings are taken here, by GUItestFitCheck
    return o;
}
const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(fitOptions()));

// The findings of the next 20 s (or until one names the window).
std::string findingsFor(const char *title)
{
    std::string all;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && all.find(title) == std::string::npos) {
        guienv::flush(50);
        gchar *seen = GUItestFitCheck();
        if (seen)
            all += std::string(seen) + "\n";
        g_free(seen);
    }
    return all;
}

TEST(FitCheck, AWindowWiderThanTheScreenIsSeenOnceManaged)
{
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), "too wide");
    gtk_widget_set_size_request(w, 1400, 100);
    gtk_widget_show_all(w);
    std::string found = findingsFor("too wide");
    EXPECT_NE(found.find("window \"too wide\""), std::string::npos) << found;
    gtk_widget_destroy(w);
    guienv::flush(200);
    g_free(GUItestFitCheck());
}

}  // namespace
