// The process-wide display state that the engine sets up and the display core and the
// rendering code read and write, the engine's own X11 connection to the local display,
// and the display-state helpers (profile, scratch objects, host desktops and metrics).
#pragma once

#include <stdint.h>

struct DynaBuf;
struct SioContext;
struct XioRec;

enum { WM_X = 0, WM_NATIVE = 1, WM_NONE = 2, WM_DEFAULT = 3 };

// AbortReason.
enum { ABORT_LOCAL = 0, ABORT_LINK = 1, ABORT_NEGOTIATION = 3, ABORT_SUSPENDED = 4 };

// State flags byte (read and changed through xdtFlags/xdtSetFlags/xdtClearFlags: the GUI
// thread reads the joined flag while the engine thread changes the input flags).
enum {
    XDT_RUNNING = 0x01,
    XDT_ABORTED = 0x02,
    XDT_INPUT = 0x04,
    XDT_POINTER_IN = 0x08,
    XDT_WARP_ALLOWED = 0x10,
    XDT_WARP_PENDING = 0x20,
    XDT_JOINED = 0x40,
};
// Extension-presence byte.
enum {
    XDT_EXT_SHAPE = 0x01,
    XDT_EXT_RENDER = 0x02,
    XDT_EXT_GLX = 0x04,
    XDT_EXT_XINERAMA = 0x08,
    XDT_EXT_RANDR = 0x10,
    XDT_EXT_XF86MISC = 0x20,
    XDT_EXT_VIDMODE = 0x40,
    XDT_EXT_XKB = 0x80,
};
// Settings byte.
enum { XDT_OVERLAY = 0x01, XDT_OPENGL = 0x02, XDT_HWACCEL = 0x04, XDT_CLIENT_RESET = 0x08 };

struct WorkArea {
    int32_t x, y, width, height;
};

struct DisplayState {
    uint8_t *image_cache_index;
    DynaBuf *host_fonts;
    DynaBuf *overlay_visuals;
    const char *display_name;
    char *desktop_title;
    const char *version_dir;
    char **extension_names;
    SioContext *context;
    int32_t width, height, width_mm, height_mm;
    double ppmm_x, ppmm_y;
    int32_t cursor_width, cursor_height;
    int32_t frame_width, frame_height;
    int32_t workarea_count;
    WorkArea workareas[32];
    int32_t current_desktop;
    int32_t backing_store;
    int32_t display_mode;
    int32_t wm_type;
    int32_t slow_link;
    int32_t root_x, root_y;
    int32_t warp_x, warp_y;
    uint32_t warp_window;
    int32_t host_font_count;
    int32_t abort_state;
    uint32_t scratch_pixmap[33];
    uint32_t scratch_gc[33];
    uint32_t pristine_gc[33];
    uint32_t screen_bitmap, screen_bitmap_gc;
    uint32_t shell_window;
    int32_t abort_reason;
    uint8_t flags;
    uint8_t extensions;
    uint8_t settings;
    uint8_t render_major, render_minor;
    char **desktop_features;
};

extern DisplayState xdt;
// The XINERAMA indexes of the monitors at the top, bottom, right and left edges of the
// local desktop (full screen sends them).
extern uint32_t m_index[4];
// The engine's X11 connection "hostx" to the local display.
extern XioRec *xio;
extern int g_frame_width, g_frame_height;
extern int g_net_workarea_exist;
extern int blockReportingXError;
// The depth chosen for the session at the negotiation (LeanX depth 24 stands for it).
extern int LeanXHostDepth;

// The local root window of the host connection (0 without one).
uint32_t xdtLocalRoot(void);
// Engine start: the scratch pixmaps and graphics contexts of every depth the server allows.
void create_scratch_objects(void);
// Frees what the display state owns and clears it.
void xdtFree(void);
int reloadProfile(void);
const char *getFeature(const char *name);
uint32_t getScratchGC(int depth);
int isRANDREnable(void);
void tvm_set_focus(void);
int loadHostDesktops(void);
// Starts the 500 ms timer that rereads the host's desktops (once); the cancel ends it (without
// the X11 connection, once its context freed every timer, it only forgets the id).
int hostx_desktop_change(void);
void hostx_desktop_change_cancel(void);
// What the timer does: rereads the desktops and follows a new work area (display mode 2).
void hostx_apply_desktop_change(void);
void notify_desktop_changes(void);
void probe_metrics(void);
void adjust_tvm_device(void);
const char *wm2str(int type);

uint8_t xdtFlags(void);
void xdtSetFlags(uint8_t bits);
void xdtClearFlags(uint8_t bits);

void *Xalloc(unsigned long size);
void *Xcalloc(unsigned long size);
void *Xrealloc(void *block, unsigned long size);
void Xfree(void *block);
