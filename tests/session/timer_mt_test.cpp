// GUI-thread timers removed from the engine thread while the GUI thread ends them itself.
#include "session/program.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

std::atomic<int> criticals{0};
std::string firstCritical;

void countCriticals(const gchar *, GLogLevelFlags level, const gchar *message, gpointer)
{
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR))
        if (criticals++ == 0)
            firstCritical = message ? message : "";
}

std::atomic<int> fired{0};

// Ends itself at its first run, as a finished keep-alive or download timer does.
int endAtOnce(void *)
{
    fired++;
    return 0;
}

int keepGoing(void *counter)
{
    (*(std::atomic<int> *)counter)++;
    return 1;
}

gboolean quitLoop(gpointer loop)
{
    g_main_loop_quit((GMainLoop *)loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

TEST(GuiTimers, RemovalFromTheEngineThreadRacesNoEndOnTheGuiThread)
{
    guint handler = g_log_set_handler("GLib", (GLogLevelFlags)(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL), countCriticals,
                                      nullptr);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    std::atomic<int> kept{0};
    std::thread engine([&] {
        // Timers that end on the GUI thread while the engine removes them.
        for (int i = 0; i < 200000; i++) {
            unsigned int id = tvmTimeoutAdd(0, endAtOnce, nullptr);
            for (volatile int spin = 0; spin < (i % 64) * 8; spin++) {
            }
            tvmTimeoutRemove(id);
        }
        // A timer that keeps running stops once removed.
        unsigned int id = tvmTimeoutAdd(1, keepGoing, &kept);
        while (kept.load() < 3)
            g_usleep(1000);
        tvmTimeoutRemove(id);
        g_idle_add(quitLoop, loop);
    });
    g_main_loop_run(loop);
    engine.join();
    int keptAtStop = kept.load();
    // Run the loop a little longer: the removed timer must not run again.
    g_timeout_add(30, quitLoop, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_log_remove_handler("GLib", handler);
    EXPECT_EQ(criticals.load(), 0) << firstCritical;
    EXPECT_EQ(kept.load(), keptAtStop);
    EXPECT_GT(fired.load(), 0);
    tvmTimeoutRemove(0);  // no timer: nothing happens
    EXPECT_EQ(criticals.load(), 0) << firstCritical;
}
