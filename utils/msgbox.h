// Message boxes: the GuiMessageBox family (icon, text, up to three buttons; waiting or
// modeless) and the ShowMessage family (one OK button, waits). The title comes from the
// parent window chain. GTK main thread only.
#pragma once

#include <gtk/gtk.h>

#include "session/upcalls.h"  // GuiMessageKind

// Answers of the GuiMessageBox family.
enum { GUI_BTN_CLOSED = 0, GUI_BTN_CLOSED_MODELESS = 2, GUI_BTN_FIRST = 9, GUI_BTN_SECOND = 10, GUI_BTN_THIRD = 11 };

int GuiMessageBox(GtkWidget *parent, int depth, const char *text, int kind, const char *first, const char *second,
                  const char *third);
// With a parent: the box, returned at once; the parent gets "notify_dlg_destroyed" (box,
// answer) when it goes. Without one: waits, and the answer code comes back cast to a pointer.
GtkWidget *GuiMessage(GtkWidget *parent, int depth, const char *text, int kind, const char *first,
                      const char *second, const char *third);
// Adds a later text to a box of GuiMessage below the earlier ones; past the box's room the text
// is only counted, as are the more texts given, and the count shows as "(+N)".
void GuiMessageAppend(GtkWidget *box, const char *text, unsigned more);
// Registers "notify_dlg_destroyed" (pointer, int) on widgets, once per process.
void GUIregisterNotifySignal(void);

int GuiIsOverwrite(GtkWidget *parent, const char *path, int depth);
int GuiIsSaveChanges(GtkWidget *parent, int depth);
int GuiIsDeleteFile(GtkWidget *parent, int several, int depth);

void ShowMessage(GtkWidget *parent, int isError, int depth, const char *text);
void ShowErrorMessage(GtkWidget *parent, int depth, const char *text);
void ShowWarningMessage(GtkWidget *parent, int depth, const char *text);
void ShowInfoMessage(GtkWidget *parent, int depth, const char *text);
void ShowMessagef(GtkWidget *parent, int isError, int depth, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void ShowLastError(GtkWidget *parent, int result);
// While held (calls nest), the ShowMessage family shows its box from an idle instead, once
// per text: for checks that run inside a widget's own press or switch handlers.
void GuiDeferMessages(int hold);

// A new text: the title for a box raised over the window at the depth.
gchar *getTitleFromParent(GtkWidget *window, int depth);
