/*
 * Translates atoms between the fixed LeanX numbering and the numbers of the local X server.
 * initAtoms fills one array indexed by LeanX number; xAtom indexes it, while lxAtom searches it
 * for the local number. Until initAtoms has run, the named atoms translate to 0 in both
 * directions, so it must come before any use of them.
 */
#include "dix/atoms.h"

#include "dix/display.h"
#include "link/xio.h"

// The position is the number: entry i is LeanX atom 69 + i, so WM_CHANGE_STATE at index 64 is 133.
// Inserting or reordering entries would renumber the atoms after them.
const char *const lxAtomNames[] = {
    "_MOTIF_WM_HINTS", "QRN_BACKDROP", "_MOTIF_WM_INFO", "_QRN_WM_TOPMOST", "WM_STATE",
    "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "WM_COLORMAP_WINDOWS", "TEXT",
    "_NET_CURRENT_DESKTOP", "_NET_WORKAREA", "_NET_FRAME_EXTENTS", "_WIN_STATE",
    "_WIN_WORKSPACE", "_WIN_WS_UNMAPPED", "_NET_WM_ICON", "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE",
    "_NET_WM_STATE_MODAL", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_MAXIMIZED_VERT",
    "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_SHADED", "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN",
    "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_BELOW", "_NET_WM_STATE_DEMANDS_ATTENTION",
    "_NET_WM_NAME", "_NET_WM_VISIBLE_NAME", "_NET_WM_ICON_NAME", "_NET_WM_VISIBLE_ICON_NAME",
    "_NET_WM_STATE_FOCUSED", "_NET_WM_DESKTOP", "_NET_WM_ALLOWED_ACTIONS",
    "_NET_WM_ACTION_MOVE", "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MINIMIZE",
    "_NET_WM_ACTION_SHADE", "_NET_WM_ACTION_STICK", "_NET_WM_ACTION_MAXIMIZE_HORZ",
    "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_FULLSCREEN", "_NET_WM_ACTION_CHANGE_DESKTOP",
    "_NET_WM_ACTION_CLOSE", "_NET_WM_STRUCT", "_NET_WM_STRUCT_PARTIAL", "_NET_WM_ICON_GEOMETRY",
    "_NET_WM_PID", "_NET_WM_USER_TIME", "_NET_WM_PING", "_NET_WM_SYNC_REQUEST",
    "_DT_WORKSPACE_PRESENCE", "WM_CHANGE_STATE",
    // No LeanX number: never interned.
    "_NET_WM_ACTION_FULLSCREEN_MONITORS",
};
const int lxAtomNameCount = (int)(sizeof lxAtomNames / sizeof lxAtomNames[0]);
static_assert(sizeof lxAtomNames / sizeof lxAtomNames[0] == LX_LAST_ATOM - LX_FIRST_NAMED_ATOM + 2,
              "one name per LeanX atom 69..133, plus the unnumbered one");

uint32_t AtomLxid;
uint32_t xaDefaultTextType;

static uint32_t s_atoms[LX_LAST_ATOM + 1];

void initAtoms(void)
{
    for (int a = 1; a <= LX_LAST_PREDEFINED_ATOM; a++)
        s_atoms[a] = (uint32_t)a;
    // The named atoms in table order, then the id atom and the default text type, sent
    // together with one wait for their replies.
    enum { NAMED = LX_LAST_ATOM - LX_FIRST_NAMED_ATOM + 1 };
    const char *names[NAMED + 2];
    uint32_t got[NAMED + 2];
    for (int i = 0; i < NAMED; i++)
        names[i] = lxAtomNames[i];
    // Read from the desktop features, so the profile must be loaded before this runs; otherwise
    // the type falls back to STRING.
    const char *text = getFeature("default-text-type");
    names[NAMED] = "QRN_LXID";
    names[NAMED + 1] = text ? text : "STRING";
    xioInternAtoms(xio, names, NAMED + 2, 0, got);
    for (int i = 0; i < NAMED; i++)
        s_atoms[LX_FIRST_NAMED_ATOM + i] = got[i];
    AtomLxid = got[NAMED];
    xaDefaultTextType = got[NAMED + 1];
}

uint32_t xAtom(uint32_t a)
{
    if (a >= 1 && a <= LX_LAST_PREDEFINED_ATOM)
        return a;
    // For 0 this reads slot 0, which is never filled, so 0 comes back just as it does for numbers
    // above 133.
    return a <= LX_LAST_ATOM ? s_atoms[a] : 0;
}

uint32_t lxAtom(uint32_t local)
{
    if (local >= 1 && local <= LX_LAST_PREDEFINED_ATOM)
        return local;
    // Without this test, 0 would match the first slot that is still unfilled and come back as a
    // named atom.
    if (local == 0)
        return 0;
    for (uint32_t a = LX_FIRST_NAMED_ATOM; a <= LX_LAST_ATOM; a++)
        if (s_atoms[a] == local)
            return a;
    return 0;
}
