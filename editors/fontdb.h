// The font database editor "FontEditorDlg" over an Xdeskset's section "FONT" (the ordered,
// enabled or disabled font directories and font servers) and its "Font Server" dialog.
// Both are modal and run their own loop. GTK main thread only.
#pragma once

#include <gtk/gtk.h>

#include "foundation/plist.h"
#include "src/config.h"

// 1: OK in the editor (the section has been written); 2: Cancel, or OK in the viewer; 0: the
// window was closed otherwise, an editor is open already, or the system fonts could not be
// fetched (the editor does not open).
int RunFontEditor(GtkWidget *parent, int editable, CfgFile **file);
// *text: the entry to pre-fill, or NULL. 1: OK, *text replaced by the new entry (a new text,
// the old one freed); 2: Cancel; 0: a dialog is open already; -1: closed otherwise.
int RunFontServer(GtkWidget *parent, char **text);

// 1 when the entry has the font server form: a transport, "/", a host, ":" and a rest, none
// of them empty.
int fontIsServerEntry(const char *text);

// The editor's list model (enabled, icon, text, font server flag) and the index of its rows
// by text (freed with g_hash_table_destroy).
GtkListStore *fontNewList(GHashTable **rows);
// Fills an empty list from the server's directories (GenericListElement texts) and the
// section "FONT" of file (none: no section) as the editor does when it opens.
void fontFillList(GtkListStore *store, GHashTable *rows, PLIST fonts, CfgFile *file, GdkPixbuf *localIcon,
                  GdkPixbuf *serverIcon);
