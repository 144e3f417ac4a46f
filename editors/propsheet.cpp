#include "editors/propsheet.h"

#include <gdk/gdkkeysyms.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "editors/binding.h"
#include "editors/xrunspec.h"
#include "engine/engine_queue.h"
#include "session/messages.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "src/userfiles.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"

static PropertyDlgState s_state;
// Notebook page of each slot and slot of each notebook page (-1: none).
static int s_slotOfPage[PROP_SLOTS];
static int s_pageCount;

static const char *const kXdesksetHelp[PROP_XDESKSET_PAGES] = {
    "Config_Input",  "Config_Communication",   "Config_Security",  "Config_Protocol", "Config_Screen",
    "Config_Video",  "Config_Performance",     "Config_Font",      "Config_Troubleshooting",
    "Config_Sys_Admin", "Config_Specific",     "Config_Printing",  "Config_OpenGL",
};
static const char *const kXrunspecHelp[5] = {"xrunspecsettingsstartup", "xrunspecsettingsssh",
                                             "xrunspecsettingsnetwork", "xrunspecsettingsopengl",
                                             "xrunspecsettingsrdp"};
static const char *const kPageWidgetNames[PROP_XDESKSET_PAGES] = {
    "alnInput", "alnComm", "alnSecurity", "alnProtocol", "alnScreen", "alnVideo", "alnPerf",
    "alnFont",  "alnDebug", "alnSysadmin", "alnOther", "alnPrint", "alnOpenGL",
};

PropertyDlgState *propertySheetState(void)
{
    return &s_state;
}

static int slotOfPage(int page)
{
    return page >= 0 && page < s_pageCount ? s_slotOfPage[page] : -1;
}

static int pageOfSlot(int slot)
{
    for (int i = 0; i < s_pageCount; i++)
        if (s_slotOfPage[i] == slot)
            return i;
    return -1;
}

static void setApply(PropertyDlgState *st)
{
    GtkWidget *apply = st->window ? lookup_widget(st->window, "btnApply") : NULL;
    if (apply)
        gtk_widget_set_sensitive(apply, st->dirty != 0);
}

void on_property_changed(GtkWidget *widget, gpointer pageIndex)
{
    PropertyDlgState *st = &s_state;
    int index = GPOINTER_TO_INT(pageIndex);
    if (index >= 0 && index < PROP_SLOTS)
        st->slots[index].changed = 1;
    if (widget && GTK_IS_WIDGET(widget) && !GTK_IS_ENTRY(widget) && GTK_WIDGET_CAN_FOCUS(widget) &&
        GTK_WIDGET_SENSITIVE(widget) && !bindPopulating())
        gtk_widget_grab_focus(widget);
    if (!st->dirty) {
        st->dirty = 1;
        setApply(st);
    }
}

static void showPage(PropertyDlgState *st, int slot)
{
    GtkWidget *nb = st->window ? lookup_widget(st->window, "ntbSettings") : NULL;
    int page = pageOfSlot(slot);
    if (nb && page >= 0 && gtk_notebook_get_current_page(GTK_NOTEBOOK(nb)) != page)
        gtk_notebook_set_current_page(GTK_NOTEBOOK(nb), page);
}

void showPropertyPageItem(PropertyDlgState *st, GtkWidget *page, int pageIndex, const char *widgetName)
{
    if (!st || !st->window)
        return;
    gtk_window_present(GTK_WINDOW(st->window));
    int saved = st->currentPage;
    st->currentPage = -1;
    showPage(st, pageIndex);
    st->currentPage = saved;
    GtkWidget *w = bindWidget(page, widgetName);
    if (w) {
        gtk_widget_grab_focus(w);
        // The notebook moves the focus when its page changes: take it back afterwards.
        g_idle_add(
            [](gpointer p) -> gboolean {
                GtkWidget *field = GTK_WIDGET(p);
                if (s_state.window && gtk_widget_get_toplevel(field) == s_state.window)
                    gtk_widget_grab_focus(field);
                g_object_unref(field);
                return FALSE;
            },
            g_object_ref(w));
    }
}

void setPopupMenuItem(const char *image, const char *label, GtkWidget *notebook, GtkWidget *page)
{
    GtkWidget *box = gtk_hbox_new(FALSE, 7);
    if (image) {
        GtkWidget *img = create_pixmap(image);
        if (img)
            gtk_box_pack_start(GTK_BOX(box), img, FALSE, FALSE, 0);
    }
    GtkWidget *l = gtk_label_new_with_mnemonic(MSGtr(label));
    gtk_misc_set_alignment(GTK_MISC(l), 0, 0.5);
    gtk_box_pack_start(GTK_BOX(box), l, TRUE, TRUE, 0);
    gtk_widget_show_all(box);
    gtk_notebook_set_menu_label(GTK_NOTEBOOK(notebook), page, box);
}

void populateCombo(GtkWidget *optionMenu, PLIST files)
{
    if (!optionMenu)
        return;
    PropertyDlgState *st = &s_state;
    int wanted = st->group ? 0 : (st->global != 0);
    GtkWidget *menu = gtk_menu_new();
    for (PLIST n = files; n; n = n->next) {
        UserFileListEntry *e = (UserFileListEntry *)n->data;
        if (!e || !e->file || !e->file->name || (e->file->shared != 0) != wanted)
            continue;
        // Server names are shown as plain text, valid UTF-8 and bounded.
        gchar *label = GTKsafeText(e->file->name, BIND_VALUE_SIZE - 1);
        GtkWidget *item = gtk_menu_item_new_with_label(label);
        GTKlabelAtMostChars(gtk_bin_get_child(GTK_BIN(item)), 80);
        g_object_set_data_full(G_OBJECT(item), "file-name", g_strdup(e->file->name), g_free);
        g_free(label);
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_option_menu_remove_menu(GTK_OPTION_MENU(optionMenu));
    gtk_option_menu_set_menu(GTK_OPTION_MENU(optionMenu), menu);
}

static const char *shownLabel(GtkWidget *optionMenu)
{
    GtkWidget *child = GTK_BIN(optionMenu)->child;
    return child && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : NULL;
}

void selectFileRow(GtkWidget *optionMenu, const char *text)
{
    if (!optionMenu || !text || !*text)
        return;
    GtkWidget *menu = gtk_option_menu_get_menu(GTK_OPTION_MENU(optionMenu));
    if (!menu)
        return;
    GtkWidget *selected = gtk_menu_get_active(GTK_MENU(menu));
    GList *items = gtk_container_get_children(GTK_CONTAINER(menu));
    int i = 0;
    for (GList *l = items; l; l = l->next, i++) {
        if (l->data == selected)
            continue;  // its label lives in the option menu itself
        const char *name = (const char *)g_object_get_data(G_OBJECT(l->data), "file-name");
        GtkWidget *child = GTK_BIN(l->data)->child;
        const char *label = name ? name : child && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : NULL;
        if (label && strcmp(label, text) == 0) {
            gtk_option_menu_set_history(GTK_OPTION_MENU(optionMenu), i);
            break;
        }
    }
    g_list_free(items);
}

char *getSelectedFile(GtkWidget *optionMenu, char **text)
{
    const char *label = NULL;
    GtkWidget *menu = optionMenu ? gtk_option_menu_get_menu(GTK_OPTION_MENU(optionMenu)) : NULL;
    GtkWidget *active = menu ? gtk_menu_get_active(GTK_MENU(menu)) : NULL;
    if (active)
        label = (const char *)g_object_get_data(G_OBJECT(active), "file-name");
    if (!label && optionMenu)
        label = shownLabel(optionMenu);
    *text = strdup(label ? label : "");
    return *text;
}

static void showLastErrorText(int result)
{
    if (connection_reconnect())
        return;
    const char *text = UTILSgetLastErrorMsg();
    if (text && *text)
        ShowMessage(NULL, result == 128, 1, text);
}

// A parentless sheet that still loads its first page has no loop of its own to end: it
// stays, and its caller shows it. Once open, the sheet closes from an idle callback: the
// notebook's press and switch handlers, the buttons' and the keys' are still running.
static void closeSheet(PropertyDlgState *st)
{
    if (!st->window || st->loadingAlone)
        return;
    if (st->opening)
        gtk_widget_destroy(st->window);
    else
        GTKdestroyLater(st->window);
}

// Closing, or about to: a failed fetch waits to be told.
static int sheetClosing(PropertyDlgState *st)
{
    return !st->window || st->failurePending || GTKdestroyPending(st->window);
}

// A page's update; a page whose section was never fetched has nothing to write.
static int updateSlot(PropertyDlgState *st, int slot)
{
    PropertyPageSlot *s = &st->slots[slot];
    if (s->populate && !s->file)
        return 1;
    return s->update ? s->update(st) : 0;
}

// Saves one file of the sheet: a success makes the sheet's result 1, a refusal is shown.
static int saveSection(PropertyDlgState *st, CfgFile *sections)
{
    UserFile *file = propertySheetFile(st);
    int r = CONNmngrRequestSaveUserFileIniSectionsOf(file, sections);
    ufFree(file);
    if (r != 1) {
        showLastErrorText(r);
        return 0;
    }
    st->result = 1;
    return 1;
}

// A copy of every section, changed flags kept; NULL when one could not be copied.
static CfgFile *copyFile(const CfgFile *from)
{
    CfgFile *copy = CFG_newFile();
    for (int i = 0; copy && i < from->count; i++) {
        CFG_addSectionToFile(copy, from->blocks[i]);
        if (copy->count != i + 1) {
            CFG_freeFile(copy);
            copy = NULL;
        }
    }
    return copy;
}

// The editor's file becomes the sheet's copy: what OK and Apply confirmed, flags and all
// (keys a refused save left flagged go with the editor's next save).
static void takeOver(PropertyDlgState *st)
{
    if (!st->editorFile || !st->wholeFile)
        return;
    CfgFile *copy = copyFile(st->wholeFile);
    if (!copy)
        return;
    CFG_clearFile(st->editorFile);
    for (int i = 0; i < copy->count; i++)
        CFG_addSectionToFile(st->editorFile, copy->blocks[i]);
    CFG_freeFile(copy);
}

// 0 when a page refused its fields (nothing saved). Each section saved makes the sheet's
// result 1; a refused one sets saveFailed.
int propertySheetApply(PropertyDlgState *st)
{
    for (int i = 0; i < PROP_SLOTS; i++)
        if (st->slots[i].update && !updateSlot(st, i))
            return 0;
    int ok = 1;
    if (st->wholeFile && !saveSection(st, st->wholeFile))
        ok = 0;
    takeOver(st);
    for (int i = 0; i < PROP_SLOTS; i++) {
        PropertyPageSlot *s = &st->slots[i];
        if (!s->file || !s->changed || CFG_countChangedSections(s->file) == 0)
            continue;  // nothing to send
        if (!saveSection(st, s->file))
            ok = 0;
    }
    // A refused save keeps the sheet dirty: the keys it did not send stay flagged.
    st->saveFailed = !ok;
    return 1;
}

// Applies every page; 1 when all was saved (the sheet is clean again).
static int applyAll(PropertyDlgState *st)
{
    if (!propertySheetApply(st) || st->saveFailed)
        return 0;
    st->dirty = 0;
    setApply(st);
    st->result = 1;
    return 1;
}

static void onApply(GtkButton *, gpointer)
{
    PropertyDlgState *st = &s_state;
    if (!sheetClosing(st))
        applyAll(st);
}

static void onOK(GtkButton *, gpointer)
{
    PropertyDlgState *st = &s_state;
    if (sheetClosing(st) || (st->dirty && !applyAll(st)))
        return;
    // What the pages wrote when they were left is confirmed too; Cancel, Escape and the
    // window's close drop the copy.
    takeOver(st);
    closeSheet(st);
}

static void onCancel(GtkButton *, gpointer)
{
    closeSheet(&s_state);
}

static void onHelp(GtkButton *button, gpointer)
{
    PropertyDlgState *st = &s_state;
    GtkWidget *nb = lookup_widget(st->window, "ntbSettings");
    int page = nb ? gtk_notebook_get_current_page(GTK_NOTEBOOK(nb)) : -1;
    const char *topic = NULL;
    if (st->fileType == 'p') {
        int slot = slotOfPage(page);
        topic = slot >= 0 && slot < PROP_XDESKSET_PAGES ? kXdesksetHelp[slot] : NULL;
    } else if (page >= 0 && page < 5)
        topic = kXrunspecHelp[page];
    on_Help(GTK_WIDGET(button), (gpointer)topic);
}

static gboolean onKey(GtkWidget *, GdkEventKey *event, gpointer)
{
    if (event->keyval == GDK_Escape) {
        closeSheet(&s_state);
        return TRUE;
    }
    if (event->keyval == GDK_F1) {
        onHelp(GTK_BUTTON(lookup_widget(s_state.window, "btnHelp")), NULL);
        return TRUE;
    }
    return FALSE;
}

static void freeState(PropertyDlgState *st)
{
    free(st->fileName);
    free(st->shareListFile);
    free(st->group);
    free(st->ownName);
    st->fileName = st->shareListFile = st->group = st->ownName = NULL;
    for (int i = 0; i < PROP_SLOTS; i++)
        if (st->slots[i].file) {
            CFG_freeFile(st->slots[i].file);
            st->slots[i].file = NULL;
        }
    if (st->editorFile && st->wholeFile)
        CFG_freeFile(st->wholeFile);
    st->wholeFile = st->editorFile = NULL;
}

static void onDestroyWithParent(GtkWidget *window, gpointer)
{
    PropertyDlgState *st = &s_state;
    if (st->result == 0)
        st->result = 2;
    GtkWidget *parent = st->parent;
    int result = st->result;
    st->window = NULL;
    freeState(st);
    if (parent)
        g_signal_emit_by_name(parent, "notify_dlg_destroyed", window, result);
}

// Destroyed while the first page loads: forget it, so that a new sheet may open.
static void onDestroyEarly(GtkWidget *, gpointer)
{
    PropertyDlgState *st = &s_state;
    st->window = NULL;
    freeState(st);
}

static void onDestroyNested(GtkWidget *, gpointer)
{
    PropertyDlgState *st = &s_state;
    if (st->result == 0)
        st->result = 2;
    st->window = NULL;
    if (st->loop)
        g_main_loop_quit(st->loop);
}

static GtkWidget *buttonWith(const char *stock, const char *label)
{
    return GTKimageButton(NULL, label, stock, NULL);
}

static GtkWidget *createWindow(PropertyDlgState *st, int xdeskset)
{
    GUIregisterNotifySignal();
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    st->window = w;
    GTKhookupObject(w, w, "PropertyDlg");
    gtk_container_set_border_width(GTK_CONTAINER(w), 7);
    gtk_window_set_modal(GTK_WINDOW(w), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(w), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DIALOG);
    if (st->parent)
        gtk_window_set_transient_for(GTK_WINDOW(w), GTK_WINDOW(gtk_widget_get_toplevel(st->parent)));
    if (GTKprogramIcon())
        gtk_window_set_icon(GTK_WINDOW(w), GTKprogramIcon());
    gchar *title = g_strconcat(MSGtr(st->titlePrefix), st->fileName ? st->fileName : "", NULL);
    gchar *safe = GTKsafeText(title, 1024);
    gtk_window_set_title(GTK_WINDOW(w), safe);
    g_free(safe);
    g_free(title);

    GtkWidget *vbox = gtk_vbox_new(FALSE, 7);
    gtk_container_add(GTK_CONTAINER(w), vbox);
    GtkWidget *nb = gtk_notebook_new();
    gtk_notebook_set_scrollable(GTK_NOTEBOOK(nb), TRUE);
    gtk_box_pack_start(GTK_BOX(vbox), nb, TRUE, TRUE, 0);
    GTKhookupObject(w, nb, "ntbSettings");
    GtkWidget *bb = gtk_hbutton_box_new();
    gtk_button_box_set_layout(GTK_BUTTON_BOX(bb), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(bb), 10);
    gtk_box_pack_end(GTK_BOX(vbox), bb, FALSE, FALSE, 0);
    GTKhookupObject(w, bb, "hbxButtons");
    struct {
        const char *name, *stock, *label;
        GCallback cb;
    } buttons[] = {
        {"btnOK", "gtk-ok", N_("_OK"), G_CALLBACK(onOK)},
        {"btnCancel", "gtk-cancel", N_("_Cancel"), G_CALLBACK(onCancel)},
        {"btnApply", "gtk-apply", xdeskset ? N_("_Apply") : N_("Appl_y"), G_CALLBACK(onApply)},
        {"btnHelp", "gtk-help", xdeskset ? N_("_Help") : N_("He_lp"), G_CALLBACK(onHelp)},
    };
    for (auto &b : buttons) {
        GtkWidget *btn = buttonWith(b.stock, b.label);
        gtk_container_add(GTK_CONTAINER(bb), btn);
        g_signal_connect(btn, "clicked", b.cb, NULL);
        GTKhookupObject(w, btn, b.name);
    }
    GtkWidget *ok = lookup_widget(w, "btnOK");
    GTK_WIDGET_SET_FLAGS(ok, GTK_CAN_DEFAULT);
    gtk_widget_grab_default(ok);
    gtk_widget_set_sensitive(lookup_widget(w, "btnApply"), FALSE);
    g_signal_connect(w, "key-press-event", G_CALLBACK(onKey), NULL);
    return nb;
}

// Mode 4: the sheet opens centred on the window that opened it.
static void placeWindow(PropertyDlgState *st)
{
    if (st->mode == 4 && st->parent)
        gtk_window_set_position(GTK_WINDOW(st->window), GTK_WIN_POS_CENTER_ON_PARENT);
}

namespace {
struct LoadFailure {
    GtkWidget *window;
    int result;
    std::string text;
};
}  // namespace

// A failed fetch: its message, then the sheet closes.
static void failedLoad(PropertyDlgState *st, int r, const char *text)
{
    if (text && *text)
        ShowMessage(NULL, r == 128, 1, text);
    // A lost link or a bad name ends the stand-alone editor; any other sheet just closes.
    if (st->loadingAlone && st->mode == 1 && (r == 128 || r == 132))
        exit(1);
    closeSheet(st);
}

// Fetches the slot's section on its first showing and fills the page; 0 when the fetch
// failed.
static int loadPage(PropertyDlgState *st, int slot)
{
    PropertyPageSlot *s = &st->slots[slot];
    if (s->file || !s->populate)
        return 1;
    s->file = CFG_newFile();
    if (!s->file)
        return 0;
    CFG_addEmptySectionToFile(s->file, kXdesksetSections[slot]);
    UserFile *file = propertySheetFile(st);
    int r = CONNmngrRequestGetUserFileIniSectionsOf(file, s->file);
    ufFree(file);
    GtkWidget *page = st->pages[slot];
    if (r == 1) {
        int dirty = st->dirty;
        if (page)
            gtk_widget_set_sensitive(page, TRUE);
        s->populate(st);
        s->changed = 0;
        st->dirty = dirty;
        setApply(st);
        return 1;
    }
    // An unfilled page is neither edited nor saved over the server's section; its next
    // showing fetches again.
    CFG_freeFile(s->file);
    s->file = NULL;
    if (page)
        gtk_widget_set_sensitive(page, FALSE);
    if (connection_reconnect())
        return 0;
    const char *text = UTILSgetLastErrorMsg();
    if (st->opening || st->loadingAlone) {
        failedLoad(st, r, text);
        return 0;
    }
    // Inside the notebook's own press and switch handlers: a modal box there would leave its
    // press half done (a tab-scroll arrow's timer running on), so the message and the close
    // wait until they are over.
    LoadFailure *f = new LoadFailure{GTK_WIDGET(g_object_ref(st->window)), r, text ? text : ""};
    st->failurePending = 1;
    g_idle_add(
        [](gpointer p) -> gboolean {
            LoadFailure *f = (LoadFailure *)p;
            PropertyDlgState *st = &s_state;
            if (st->window == f->window && st->failurePending && !GTKdestroyPending(f->window)) {
                st->failurePending = 0;
                failedLoad(st, f->result, f->text.c_str());
            }
            g_object_unref(f->window);
            delete f;
            return FALSE;
        },
        f);
    return 0;
}

// The focus stays in the notebook when the page that held it is left (a viewer's pages may
// offer nothing else to focus), so that its keys go on paging.
static void keepFocus(PropertyDlgState *st, GtkNotebook *nb)
{
    if (sheetClosing(st))
        return;
    GtkWidget *f = gtk_window_get_focus(GTK_WINDOW(st->window));
    if (!f || !GTK_WIDGET_DRAWABLE(f) || !GTK_WIDGET_IS_SENSITIVE(f))
        gtk_widget_grab_focus(GTK_WIDGET(nb));
}

// The Xdeskset switch: leaves the old page only when it is valid, then loads the new page's
// section on its first showing.
static void xdesksetSwitch(GtkNotebook *nb, GtkNotebookPage *, guint pageNum, gpointer)
{
    PropertyDlgState *st = &s_state;
    // -1: the handler's own switch; the current page again: GTK's, when the sheet is shown
    // (a page whose fetch failed is fetched again only when the user comes back to it).
    if (st->currentPage == -1 || slotOfPage(pageNum) == st->currentPage || sheetClosing(st))
        return;
    GtkWidget *window = st->window;
    int previous = st->currentPage;
    st->currentPage = -1;
    showPage(st, previous);
    PropertyPageSlot *old = previous >= 0 ? &st->slots[previous] : NULL;
    // Inside the notebook's press: a page's check box waits for an idle (see loadPage).
    GuiDeferMessages(1);
    int left = !old || old == &st->slots[slotOfPage(pageNum)] || updateSlot(st, previous);
    GuiDeferMessages(0);
    if (!left) {
        if (st->window == window)
            st->currentPage = previous;
        return;
    }
    int slot = slotOfPage(pageNum);
    if (slot < 0 || st->window != window || sheetClosing(st)) {
        if (st->window == window)
            st->currentPage = previous;
        return;
    }
    gtk_notebook_set_current_page(nb, pageNum);
    st->currentPage = slot;
    loadPage(st, slot);
    keepFocus(st, nb);
}

// The Xrunspec switch: the old page must accept before the new one is shown.
static void xrunspecSwitch(GtkNotebook *nb, GtkNotebookPage *, guint pageNum, gpointer)
{
    PropertyDlgState *st = &s_state;
    if (st->currentPage == -1 || sheetClosing(st))
        return;
    GtkWidget *window = st->window;
    int previous = st->currentPage;
    st->currentPage = -1;
    gtk_notebook_set_current_page(nb, previous);
    st->currentPage = previous;
    PropertyPageSlot *old = previous >= 0 && previous < PROP_SLOTS ? &st->slots[previous] : NULL;
    // Inside the notebook's press: a page's check box waits for an idle (see loadPage).
    GuiDeferMessages(1);
    int left = old && old->update && old->update(st);
    GuiDeferMessages(0);
    if (left && st->window == window && !sheetClosing(st)) {
        st->currentPage = -1;
        gtk_notebook_set_current_page(nb, pageNum);
        st->currentPage = (int)pageNum;
        keepFocus(st, nb);
    }
}

// Widgets built and bound but never shown carry "never-shown".
static void hideUnshown(PropertyDlgState *st)
{
    for (int i = 0; i < PROP_SLOTS; i++) {
        GList *hidden = st->pages[i] ? (GList *)g_object_get_data(G_OBJECT(st->pages[i]), "never-shown") : NULL;
        for (GList *l = hidden; l; l = l->next)
            gtk_widget_hide(GTK_WIDGET(l->data));
    }
}

// ---- fitting the screen ----

// Ctrl+Page Up and Down page the notebook, not the page's view sideways.
static gboolean leavePagingToNotebook(GtkScrolledWindow *scroller, GtkScrollType scroll, gboolean horizontal, gpointer)
{
    if (!horizontal || (scroll != GTK_SCROLL_PAGE_BACKWARD && scroll != GTK_SCROLL_PAGE_FORWARD))
        return FALSE;  // the view's own handler scrolls
    g_signal_stop_emission_by_name(scroller, "scroll-child");
    return FALSE;
}

// The page's content moves into a scrolled view inside it (bars only when needed), so that a
// large theme font makes the page scroll instead of the sheet outgrowing the screen. The page
// widget stays the notebook's page and keeps its names.
static GtkWidget *scrollPage(GtkWidget *page)
{
    GtkWidget *content = NULL;
    if (GTK_IS_BIN(page)) {
        content = gtk_bin_get_child(GTK_BIN(page));
        if (!content)
            return NULL;
        g_object_ref(content);
        gtk_container_remove(GTK_CONTAINER(page), content);
    } else if (GTK_IS_BOX(page)) {
        GtkBox *from = GTK_BOX(page);
        content = GTK_IS_VBOX(page) ? gtk_vbox_new(from->homogeneous, from->spacing)
                                    : gtk_hbox_new(from->homogeneous, from->spacing);
        g_object_ref_sink(content);
        gtk_widget_show(content);
        GList *kids = gtk_container_get_children(GTK_CONTAINER(page));
        for (GList *k = kids; k; k = k->next) {
            GtkWidget *kid = GTK_WIDGET(k->data);
            gboolean expand, fill;
            guint padding;
            GtkPackType pack;
            gtk_box_query_child_packing(from, kid, &expand, &fill, &padding, &pack);
            g_object_ref(kid);
            gtk_container_remove(GTK_CONTAINER(page), kid);
            if (pack == GTK_PACK_START)
                gtk_box_pack_start(GTK_BOX(content), kid, expand, fill, padding);
            else
                gtk_box_pack_end(GTK_BOX(content), kid, expand, fill, padding);
            g_object_unref(kid);
        }
        g_list_free(kids);
    } else {
        return NULL;
    }
    GtkWidget *scroller = GTKscrolledView(content);
    g_signal_connect(scroller, "scroll-child", G_CALLBACK(leavePagingToNotebook), NULL);
    g_object_unref(content);
    if (GTK_IS_BOX(page))
        gtk_box_pack_start(GTK_BOX(page), scroller, TRUE, TRUE, 0);
    else
        gtk_container_add(GTK_CONTAINER(page), scroller);
    return scroller;
}

// Every page scrolls; the sheet within 700x600 and the screen, shown. height: the sheet's
// first height, 0 for its natural one.
static void fitSheet(PropertyDlgState *st, int height)
{
    gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(st->window)));
    hideUnshown(st);
    GtkWidget *nb = lookup_widget(st->window, "ntbSettings");
    GList *scrollers = NULL;
    for (int i = 0; nb && i < gtk_notebook_get_n_pages(GTK_NOTEBOOK(nb)); i++) {
        GtkWidget *scroller = scrollPage(gtk_notebook_get_nth_page(GTK_NOTEBOOK(nb), i));
        if (scroller)
            scrollers = g_list_prepend(scrollers, scroller);
    }
    GTKfitWindow(st->window, scrollers, 700, 600, height);
    g_list_free(scrollers);
    gtk_widget_show(st->window);
}

UserFile *propertySheetFile(const PropertyDlgState *st)
{
    return CONNmngrSectionFile(st->global, st->fileType, st->ownName, st->group);
}

// The own name and group of the file; fileName is the name as shown.
static void nameSheet(PropertyDlgState *st, const char *name, const char *group)
{
    st->ownName = strdup(name ? name : "");
    st->group = group ? strdup(group) : NULL;
    st->fileName = group ? CONNmngrMakeFilename(group, st->ownName) : strdup(st->ownName);
}

GtkWidget *RunXdeskset(GtkWidget *parent, const char *fileName, int global, int canEdit, int mode)
{
    char *copy = strdup(fileName ? fileName : "");
    char *group = copy ? CONNmngrSplitFilename(copy) : NULL;
    GtkWidget *w = RunXdesksetOf(parent, copy, group, global, canEdit, mode);
    free(group);
    free(copy);
    return w;
}

GtkWidget *RunXdesksetOf(GtkWidget *parent, const char *name, const char *group, int global, int canEdit, int mode)
{
    PropertyDlgState *st = &s_state;
    if (st->window)
        return NULL;
    memset(st, 0, sizeof *st);
    st->parent = parent;
    if (!name || !*name) {
        name = "";
        group = NULL;
        global = 1;
    }
    nameSheet(st, name, group);
    st->global = global;
    st->canEdit = canEdit;
    st->mode = mode;
    st->titlePrefix = N_("Xdeskset - ");
    st->fileType = 'p';
    st->currentPage = 0;
    if (st->group && *st->group)
        st->global = 1;

    GtkWidget *nb = createWindow(st, 1);
    GtkWidget *window = st->window;
    s_pageCount = 0;
    for (int i = 0; i < kXdesksetPageCount; i++) {
        GtkWidget *page = kXdesksetPages[i](nb, st);
        int slot = page ? GPOINTER_TO_INT(g_object_get_data(G_OBJECT(page), "page-slot")) : -1;
        s_slotOfPage[s_pageCount++] = slot;
        if (slot >= 0 && slot < PROP_SLOTS)
            st->pages[slot] = page;
    }
    gtk_notebook_popup_enable(GTK_NOTEBOOK(nb));
    g_signal_connect_after(nb, "switch-page", G_CALLBACK(xdesksetSwitch), NULL);
    st->currentPage = slotOfPage(0);
    gulong early = g_signal_connect(window, "destroy", G_CALLBACK(onDestroyEarly), NULL);
    st->loadingAlone = parent == NULL;
    st->opening = 1;
    loadPage(st, st->currentPage);
    st->loadingAlone = 0;
    if (st->window == window)
        st->opening = 0;
    if (st->window != window)
        return NULL;  // loading the first page closed it
    g_signal_handler_disconnect(window, early);
    for (int i = 0; i < PROP_XDESKSET_PAGES; i++)
        if (st->pages[i])
            GTKhookupObject(window, st->pages[i], kPageWidgetNames[i]);
    placeWindow(st);
    fitSheet(st, 0);
    if (mode == 1)
        GTKwindowMoveToCenter(window);
    if (parent) {
        g_signal_connect(window, "destroy", G_CALLBACK(onDestroyWithParent), NULL);
        return window;
    }
    g_signal_connect(window, "destroy", G_CALLBACK(onDestroyNested), NULL);
    st->loop = g_main_loop_new(NULL, FALSE);
    g_main_loop_run(st->loop);
    g_main_loop_unref(st->loop);
    st->loop = NULL;
    freeState(st);
    return NULL;
}

GtkWidget *RunXrunspecSettings(GtkWidget *parent, const char *name, const char *group, int global, int canEdit,
                               int startMethod, CfgFile *wholeFile)
{
    PropertyDlgState *st = &s_state;
    if (st->window)
        return NULL;
    memset(st, 0, sizeof *st);
    st->parent = parent;
    nameSheet(st, name, group);
    st->global = global;
    st->canEdit = canEdit;
    st->startMethod = startMethod;
    // The pages edit a copy of the editor's file, taken over only by OK and Apply.
    st->editorFile = wholeFile;
    st->wholeFile = wholeFile ? copyFile(wholeFile) : NULL;
    if (wholeFile && !st->wholeFile) {
        freeState(st);
        return NULL;
    }
    st->titlePrefix = N_("Xrunspec Settings - ");
    st->fileType = 's';
    st->mode = parent ? 4 : 1;
    st->dirty = 1;
    GtkWidget *nb = createWindow(st, 0);
    GtkWidget *window = st->window;
    s_pageCount = 0;
    static const char *const kXrunspecPageNames[] = {"vbxStartup", "alnSecureShell", "alnNetwork", "alnOpenGL",
                                                      "alnRDP"};
    for (int i = 0; i < kXrunspecPageCount; i++) {
        GtkWidget *page = kXrunspecPages[i](nb, st);
        s_slotOfPage[s_pageCount++] = i;
        if (page)
            GTKhookupObject(window, page, kXrunspecPageNames[i]);
    }
    gtk_notebook_popup_enable(GTK_NOTEBOOK(nb));
    g_signal_connect_after(nb, "switch-page", G_CALLBACK(xrunspecSwitch), NULL);
    st->dirty = 0;
    placeWindow(st);
    fitSheet(st, 530);  // its natural width and 530 pixels high, within the screen
    gtk_widget_grab_focus(lookup_widget(window, "btnOK"));
    g_signal_connect(window, "destroy", G_CALLBACK(onDestroyWithParent), NULL);
    return window;
}
