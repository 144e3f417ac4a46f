// The GUI's shared helpers: the widget registry, pictures, entries and lists, selectors,
// file-name checks, help pages and the browser, and the GUI's own state in ".settings"
// (window geometry, host histories, print command, language). GTK main thread only.
#pragma once

#include <gtk/gtk.h>
#include <stddef.h>

struct EngineSignal;

// ---- widgets and pictures ----

// Registers the widget on its top-level window under the name (a reference is kept).
void GTKhookupObject(GtkWidget *window, GtkWidget *widget, const char *name);
// Row icons: a size x size square of one RGBA colour, or of one RGB colour inside a
// two-pixel dark border.
GdkPixbuf *GTKsquareIcon(int size, guint32 rgba);
GdkPixbuf *GTKborderedSquareIcon(int size, guint32 rgb);
// A button showing a stock image and a mnemonic label. Its parts are registered on top as
// "aln", "hbx", "img" and "lbl" followed by suffix, the button as name (or "btn" and suffix when
// name is NULL) and the image as imageName when one is given; without top nothing is registered.
GtkWidget *GTKimageButton(GtkWidget *top, const char *label, const char *stock, const char *suffix,
                          const char *name = NULL, const char *imageName = NULL);
#define GLADE_HOOKUP_OBJECT(window, widget, name) GTKhookupObject(GTK_WIDGET(window), GTK_WIDGET(widget), name)
// The names registered on a window, in registration order (the window owns the list).
const GSList *GTKregisteredNames(GtkWidget *window);
GtkWidget *lookup_widget(GtkWidget *widget, const char *name);

void add_pixmap_directory(const char *directory);
gchar *find_pixmap_file(const char *filename);
GtkWidget *create_pixmap(const char *filename);
GdkPixbuf *create_pixbuf(const char *filename);

struct GtkIconEntry {
    const guint8 *pixdata;  // GdkPixdata stream; NULL ends the table
    const char *name;
};
void GTKinitIcons(GtkWidget *widget, const GtkIconEntry *table);
// The program's built-in window icon (shared; do not unref).
GdkPixbuf *GTKprogramIcon(void);

GtkWidget *GTKcreateButtonWithIcon(const char *label, GtkWidget *image, int centred);
GtkWidget *GTKboxAddSpacing(GtkWidget *box, int vertical, int size);
void glade_set_atk_action_description(AtkAction *action, const char *action_name, const char *description);

// A new text: the bytes as valid UTF-8 (bad bytes replaced), cut to at most maxBytes bytes
// on a character boundary (0: no limit).
gchar *GTKsafeText(const char *text, size_t maxBytes);
// A new UTF-8 text showing bytes that may be in another charset (a name from a document or the
// command line): the bytes when they are UTF-8, else converted from the locale's charset, else
// from Latin-1 (which every byte string is).
gchar *GTKbytesAsText(const char *bytes);
// A new text for a window that shows a text of any length (a peer's): as GTKsafeText, cut
// after at most maxChars characters and maxLines lines; a cut text ends in an ellipsis.
gchar *GTKshortText(const char *text, glong maxChars, int maxLines);

// ---- entries, lists and text ----

const char *GTKgetEditBoxText(GtkWidget *entry);
int GTKisEntryEmpty(GtkWidget *parent, GtkWidget *entry);
void GTKsetEditBoxSetSelection(GtkEditable *editable, int start, int end);
int IsStringANumber(const char *text);
int GTKentryVerifyNumberAtLeast(GtkWidget *parent, int depth, GtkWidget *entry, int minimum);
int GTKentryVerifyNumberRange(GtkWidget *parent, int depth, GtkWidget *entry, int low, int high);
char GtkTextBufferRemoveToken(GtkTextBuffer *buffer, const char *characters);
int GTKisListEmpty(GtkTreeView *view);
void GtkTreePathFree(GtkTreePath *path);
void GTKfreeListElem(gpointer element, gpointer unused);
int GTKkeyContextMenuTreeView(GtkTreeView *view, GtkMenu *menu, GdkEventKey *event);
void GTKpositionMenuTreeView(GtkMenu *menu, gint *x, gint *y, gboolean *push_in, gpointer view);
gboolean on_option_menu_pressed(GtkWidget *option_menu, GdkEvent *event);
void on_width_request(GtkWidget *widget, GtkRequisition *requisition, gpointer limit);
// A label showing a peer's text (a file menu's item): one line, whatever line ends the text
// holds, asking at most the width of maxChars characters and ending in an ellipsis where it
// is cut, so that its pop-up fits the screen.
void GTKlabelAtMostChars(GtkWidget *label, int maxChars);

// ---- windows ----

int GTKwindowMoveToCenter(GtkWidget *window);
// Raises the window and asks the window manager for the focus, unless it has the focus or an
// earlier ask is still unanswered (no focus since): a window that a peer's repeated message
// brings up again asks the manager once, however often the message comes.
void GTKpresentAgain(GtkWidget *window);
// Fitting a window to the screen whatever the theme's font: content in a scrolled view; the
// largest size a window may take within the bounds and its monitor (the frame left room);
// a window sized, before it is shown, to its natural size (height0 > 0: that height) within
// both, its scrolled views scrolling beyond.
GtkWidget *GTKscrolledView(GtkWidget *child);
void GTKwindowBounds(GtkWidget *window, int *width, int *height);
void GTKfitWindow(GtkWidget *window, GList *scrollers, int maxWidth, int maxHeight, int height0);
// A wrapped label of a text of any length, packed in a box, made to fit the screen: a word
// wider than the screen breaks between characters, and a label taller than half the screen
// is moved into a scrolled window of that height in its place.
void GTKfitLabel(GtkWidget *label);
void GDKwindowSetKeepAbove(GdkWindow *window, int on);
void GTKyieldOne(void);
GtkWidget *GTKcreateFileSelection(GtkWidget *parent, const char *title, GCallback ok, gpointer data,
                                  GCallback destroyed, const char *filename);
// The destroy handler's data for a directory selector.
struct DirSelection {
    GtkWidget *selector;
    GCallback ok;
    gpointer data;
};
GtkWidget *create_directory_selection(GtkWidget *parent, const char *title, GCallback ok, gpointer data,
                                      GCallback destroyed, const char *path);

// ---- file names ----

int GuiCheckFilename(char **name, const char *extension, int opening);
int GuiValidFilename(GtkWidget *parent, const char *path, int opening, const char *extension, char **directory,
                     char **fullPath, char **baseName);
// As GuiValidFilename for a path the program made (a server's name, a proposal left as it
// was): its name is taken as it stands, not held to the rules for typed names.
int GuiProgramFilename(GtkWidget *parent, const char *path, int opening, char **directory, char **fullPath,
                       char **baseName);

// ---- help and browser ----

// The page file named for the topic by the help map at path (a new text), or NULL; *opened
// says whether the map could be read.
char *GUIhelpMapLookup(const char *path, const char *topic, int *opened);
void on_Help(GtkWidget *widget, gpointer topic);
void GuiShowBrowser(GtkWidget *parent, const char *url);

// ---- geometry ----

void GUIsaveGeometry(GtkWidget *window, const char *section);
void GUIrestoreGeometry(GtkWidget *window, const char *section);
void AdaptorSaveGeometry(const EngineSignal *quit);
int AdaptorRestoreGeometry(int width, int height);
void Adaptor_configure(int width, int height);

// ---- host histories ----

void GUIcacheChoosenHost(const char *host, const char *section);
char *GUIgetLastChoosenHost(const char *section);
void GUIpopulateHostCombo(GtkWidget *combo, const char *section);
void GUIcacheHostCombo(GtkWidget *combo, const char *section);
void GTKraiseItemToComboTop(GtkWidget *combo, const char *text);
void GUIpopulateHostlist(GtkTreeView *view, const char *section);
void GUIcacheHostlist(GtkTreeView *view, const char *section);

// ---- print command and language ----

void GUIsaveDefaultPrintCommand(const char *command);
const char *GUIgetDefaultPrintCommand(void);
void GUImenuSetLanguage(GtkWidget *window, int row);
int GUIchangeLanguage(GtkWidget *window);
void GUIsetLanguage(void);

// ---- main loops ----

// Runs a main loop, known as the innermost one while it runs.
void GTKrunLoop(GMainLoop *loop);

// Closes a window from an idle callback, never inside a handler of its own widgets (they go
// on using themselves once the handler returns; unmapping them there would leave a notebook's
// scroll timer behind). A second call for the same window does nothing.
void GTKdestroyLater(GtkWidget *window);
// 1 while the window waits for that destruction.
int GTKdestroyPending(GtkWidget *window);
