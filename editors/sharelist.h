// The share-list editor "ShareListDlg" (a share-list file on the server, viewed or edited,
// or the running session's access list) and the select users dialog "SelectUsersDlg".
// GTK main thread only.
#pragma once

#include <gtk/gtk.h>

#include "foundation/plist.h"

enum ShareListMode { SHARELIST_VIEW_FILE = 0, SHARELIST_SESSION = 1, SHARELIST_EDIT_FILE = 2 };
enum SharePermission { SHARE_VIEW = 0, SHARE_PARTICIPATE = 1, SHARE_OWNER = 2 };

// *users: on entry the users to leave out; on 1 (OK) every listed user, value 1 when
// checked. 0 when a dialog is open already; another value leaves the list as it was.
int RunSelectUsers(GtkWidget *parent, PLIST *users);

// The editor on a share-list file named by its identity: *name is the file's own name (never
// split at "@"), group the group whose file it is, or none; global a shared file. Saving
// always stores the user's own file of that name. RunShareListEditor is the same without a
// group.
GtkWidget *RunShareListEditorOf(GtkWidget *parent, char **name, const char *group, int global, int mode);

// The two readers of share-list text: fn gets each user read (name and its byte length).
typedef void (*ShareReadFn)(void *ctx, const char *name, size_t length, int permission);
// The server file: the last character of a line is the flag.
void shareReadServerText(const char *text, size_t length, ShareReadFn fn, void *ctx);
// The server text's lines that this reader takes for no user (more than blanks), each with its
// line feed, as a new text; a save writes them back.
char *shareServerTextUnread(const char *text, size_t length, size_t *unreadLength);
// A local import: the first word is the name, the next character after blanks the flag.
void shareReadImportText(const char *text, size_t length, ShareReadFn fn, void *ctx);
// One line per user: name, tab, "p" (Participate or Owner) or "v", line feed; a new text.
struct ShareListRow {
    const char *name;
    int permission;
};
char *shareListText(const ShareListRow *rows, int count, size_t *length);
// The rows as the Export text into path, whole or not at all: 1 saved, 0 failed (the file kept).
int shareListExport(const char *path, const ShareListRow *rows, int count);
