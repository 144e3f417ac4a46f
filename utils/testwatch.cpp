/*
 * Times how long the GUI thread stays away from the main loop by putting its own function in place
 * of the default context's poll. Entering the poll ends a stretch and leaving it starts the next;
 * a long enough one goes into a bounded table together with the wait notes gathered meanwhile. A
 * detached thread turns the table and the stretch still running into text and rewrites a file when
 * that text changes. Both threads meet in s_watch, which GUIwatchStart must create first: until
 * then the other entry points return at once.
 */
#include "utils/testwatch.h"

#include "foundation/waitnote.h"
#include "utils/gtkutils.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum {
    WATCH_RECORD_NS = 250 * 1000 * 1000,  // the shortest stretch recorded
    WATCH_KEEP = 1000,                    // stretches kept; later ones only counted
    WATCH_TICK_US = 20 * 1000,
};

struct WatchStretch {
    uint64_t start, ns, networkNs;
    int waits;
    char what[2 * WAITNOTE_TEXT + 64];
};

// Made once and never freed. The lock guards outSince, kept, count and dropped; gui, poll and path
// are set before the writer thread exists and only read afterwards.
static struct {
    pthread_mutex_t lock;
    pthread_t gui;
    GPollFunc poll;
    char *path;
    uint64_t outSince;  // when the GUI thread left the loop's poll; 0 while it is in it
    WatchStretch kept[WATCH_KEEP];
    int count, dropped;
} *s_watch;

static uint64_t watchNow(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication so that it runs in 64 bits: 5 s is already
    // 5000000000 ns, more than 32 bits hold.
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// What a stretch waited on: its network waits (the longest named), else the call that ran.
static void describeStretch(char *out, size_t size, const WaitNoteSummary *m, int ongoing)
{
    char *p = out;
    size_t left = size;
    int n = 0;
    out[0] = 0;
    if (ongoing && m->current[0])
        n = snprintf(p, left, "now in: %s; ", m->current);
    // When the first part was cut short, p stays at the start and a part that follows overwrites
    // it.
    if (n > 0 && (size_t)n < left) {
        p += n;
        left -= (size_t)n;
    }
    // Network waits take precedence over the longest call. With neither, a running stretch keeps
    // only its "now in" part, trailing "; " included.
    if (m->networkWaits)
        snprintf(p, left, "longest ended network wait %llu ms: %s%s%s",
                 (unsigned long long)(m->longestNetworkNs / 1000000u), m->longestNetwork,
                 m->longestCall[0] ? "; during " : "", m->longestCall);
    else if (m->longestCall[0])
        snprintf(p, left, "%s", m->longestCall);
    else if (!ongoing || !m->current[0])
        snprintf(p, left, "no wait noted");
}

// Divisions cut, not round: a start of 12005999999 ns prints as 12.005, the zeros kept by %03llu.
static void putLine(GString *out, const WatchStretch *s, int ongoing)
{
    // whole numbers only: the line reads alike in every locale
    g_string_append_printf(out, "stretch\t%llu.%03llu\t%llu\t%llu\t%d\t%d\t",
                           (unsigned long long)(s->start / 1000000000u),
                           (unsigned long long)(s->start / 1000000u % 1000u), (unsigned long long)(s->ns / 1000000u),
                           (unsigned long long)(s->networkNs / 1000000u), s->waits, ongoing);
    // Tabs part the fields and a newline ends the record, so neither may come from the text.
    for (const char *c = s->what; *c; c++)
        g_string_append_c(out, *c == '\t' || *c == '\n' ? ' ' : *c);
    g_string_append_c(out, '\n');
}

// The GUI thread's poll: a stretch ends on entering it and starts on leaving it.
static void endStretch(void)
{
    uint64_t t = watchNow();
    WaitNoteSummary m;
    // Taken at every end, before the length is known; a short stretch's summary goes unused.
    WAITNOTEtake(&m);
    pthread_mutex_lock(&s_watch->lock);
    uint64_t since = s_watch->outSince;
    // Zero tells the writer thread that nothing is running, and makes a second end in a row, as
    // when a poll follows GUIwatchAnswering(1), record nothing.
    s_watch->outSince = 0;
    if (since && t - since >= WATCH_RECORD_NS) {
        if (s_watch->count < WATCH_KEEP) {
            WatchStretch *s = &s_watch->kept[s_watch->count++];
            s->start = since;
            s->ns = t - since;
            s->networkNs = m.networkNs;
            s->waits = m.networkWaits;
            describeStretch(s->what, sizeof s->what, &m, 0);
        } else {
            s_watch->dropped++;
        }
    }
    pthread_mutex_unlock(&s_watch->lock);
}

static void startStretch(void)
{
    // Read before locking, so time spent waiting for the lock counts towards the new stretch.
    uint64_t left = watchNow();
    pthread_mutex_lock(&s_watch->lock);
    s_watch->outSince = left;
    pthread_mutex_unlock(&s_watch->lock);
}

static gint watchedPoll(GPollFD *fds, guint n, gint timeout)
{
    // Another thread may run the default context; its polls must not end or start the GUI thread's
    // stretches.
    if (!pthread_equal(pthread_self(), s_watch->gui))
        return s_watch->poll(fds, n, timeout);
    endStretch();
    gint r = s_watch->poll(fds, n, timeout);
    startStretch();
    return r;
}

void GUIwatchAnswering(int on)
{
    // Calls must pair, 1 and then 0. A 0 without its 1 would overwrite outSince and lose the
    // stretch so far.
    if (!s_watch || !pthread_equal(pthread_self(), s_watch->gui))
        return;
    if (on)
        endStretch();
    else
        startStretch();
}

// The ended stretches, then the one going on now when it is long enough.
static GString *watchText(int withOngoing)
{
    GString *out = g_string_new(NULL);
    WatchStretch now;
    int ongoing = 0;
    if (withOngoing) {
        WaitNoteSummary m;
        WAITNOTEpeek(&m);
        uint64_t t = watchNow();
        pthread_mutex_lock(&s_watch->lock);
        uint64_t since = s_watch->outSince;
        pthread_mutex_unlock(&s_watch->lock);
        // The GUI thread may start a stretch after t was read. Without t > since the unsigned
        // difference would wrap to a huge length and pass the limit.
        if (since && t > since && t - since >= WATCH_RECORD_NS) {
            ongoing = 1;
            now.start = since;
            now.ns = t - since;
            now.networkNs = m.networkNs;
            now.waits = m.networkWaits;
            describeStretch(now.what, sizeof now.what, &m, 1);
        }
    }
    pthread_mutex_lock(&s_watch->lock);
    for (int i = 0; i < s_watch->count; i++)
        putLine(out, &s_watch->kept[i], 0);
    if (s_watch->dropped)
        g_string_append_printf(out, "stretches-dropped\t%d\n", s_watch->dropped);
    pthread_mutex_unlock(&s_watch->lock);
    if (ongoing)
        putLine(out, &now, 1);
    return out;
}

static void *watchThread(void *)
{
    gchar *tmp = g_strconcat(s_watch->path, ".tmp", NULL);
    GString *last = g_string_new(NULL);
    // With ended at -1 the first text that isn't empty is written at once, even if no stretch has
    // ended yet.
    int ticks = 0, ended = -1;
    for (;;) {
        usleep(WATCH_TICK_US);
        pthread_mutex_lock(&s_watch->lock);
        // Dropped ones count too: once the table is full, count stands still.
        int endedNow = s_watch->count + s_watch->dropped;
        pthread_mutex_unlock(&s_watch->lock);
        GString *text = watchText(1);
        // an ended stretch is written at once, one going on every 100 ms as it grows
        if (strcmp(text->str, last->str) && (endedNow != ended || ++ticks >= 5)) {
            ticks = 0;
            ended = endedNow;
            // Written aside and renamed over the target, so a reader never meets a half-written
            // file.
            FILE *f = fopen(tmp, "w");
            if (f) {
                fwrite(text->str, 1, text->len, f);
                fclose(f);
                rename(tmp, s_watch->path);
            }
            g_string_assign(last, text->str);
        }
        g_string_free(text, TRUE);
    }
    return NULL;
}

// The toolkit's events pass through here: each is noted while it is handled.
static void watchedEvent(GdkEvent *e, gpointer)
{
    static GEnumClass *types = (GEnumClass *)g_type_class_ref(GDK_TYPE_EVENT_TYPE);
    GEnumValue *v = g_enum_get_value(types, e->type);
    GtkWidget *w = gtk_get_event_widget(e);
    GtkWidget *top = w ? gtk_widget_get_toplevel(w) : NULL;
    // a pop-up menu's items are registered on the window the menu belongs to
    GtkWidget *menu = top && GTK_IS_WINDOW(top) && GTK_BIN(top)->child && GTK_IS_MENU(GTK_BIN(top)->child)
                          ? GTK_BIN(top)->child
                          : NULL;
    // Climbs from a submenu through its parent menus to the window they hang from; a menu attached
    // to nothing ends the climb.
    for (GtkWidget *attach; menu && (attach = gtk_menu_get_attach_widget(GTK_MENU(menu)));) {
        top = gtk_widget_get_toplevel(attach);
        menu = GTK_IS_WINDOW(top) && GTK_BIN(top)->child && GTK_IS_MENU(GTK_BIN(top)->child) ? GTK_BIN(top)->child
                                                                                             : NULL;
    }
    const char *title = top && GTK_IS_WINDOW(top) ? gtk_window_get_title(GTK_WINDOW(top)) : NULL;
    // a registered widget the event went to, or one holding it
    const char *name = NULL;
    if (top && (e->type == GDK_BUTTON_PRESS || e->type == GDK_BUTTON_RELEASE || e->type == GDK_KEY_PRESS ||
                e->type == GDK_KEY_RELEASE)) {
        // Climbs from the event's widget outwards, so the innermost registered name wins.
        for (GtkWidget *a = w; a && !name; a = a->parent)
            for (const GSList *n = GTKregisteredNames(top); n && !name; n = n->next)
                if (g_object_get_data(G_OBJECT(top), (const char *)n->data) == a)
                    name = (const char *)n->data;
    }
    // Gives, for example, button-press on ok in "Settings". The text is made before the event is
    // handled, since a handler may destroy the widget or its window.
    WAITNOTEbegin(WAITNOTE_CALL, "%s%s%s in \"%s\"", v ? v->value_nick : "event", name ? " on " : "",
                  name ? name : "", title ? title : "");
    gtk_main_do_event(e);
    WAITNOTEend();
}

void GUIwatchStart(const char *hookPath)
{
    if (s_watch || !hookPath)
        return;
    s_watch = g_new0(__typeof__(*s_watch), 1);
    pthread_mutex_init(&s_watch->lock, NULL);
    s_watch->gui = pthread_self();
    s_watch->path = g_strconcat(hookPath, ".stretches", NULL);
    // Work done before the loop's first poll thus counts as a stretch.
    s_watch->outSince = watchNow();
    WAITNOTEwatchThisThread();
    GMainContext *ctx = g_main_context_default();
    // watchedPoll calls the saved function through s_watch, so both must be in place before the
    // swap.
    s_watch->poll = g_main_context_get_poll_func(ctx);
    g_main_context_set_poll_func(ctx, watchedPoll);
    pthread_t t;
    // If no thread can be made, stretches are still recorded and reported, but their own file
    // isn't written.
    if (pthread_create(&t, NULL, watchThread, NULL) == 0)
        pthread_detach(t);
}

void GUIwatchReport(GString *out)
{
    if (!s_watch)
        return;
    // The toolkit has set its own handler by the first report: the events go through ours.
    static int wrapped;
    if (!wrapped && gdk_display_get_default()) {
        wrapped = 1;
        gdk_event_handler_set(watchedEvent, NULL, NULL);
    }
    // Ended stretches only; putLine has already replaced tabs and newlines in the descriptions, so
    // the lines go in unescaped.
    GString *text = watchText(0);
    g_string_append_len(out, text->str, (gssize)text->len);
    g_string_free(text, TRUE);
}
