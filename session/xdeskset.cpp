/*
 * Fills the shared session configuration record from one table that gives each setting its
 * section, key, kind, defaults and place in the record. Two readers walk that table: one takes
 * values from an already parsed config block, the other from a profile file on disk. Both hold the
 * record's lock for the whole walk, so other holders of that lock don't see a half-filled record.
 * The block reader also applies a rule between two settings and publishes the sharing flag for
 * another thread, and the rule depends on the order of the table's rows.
 */
#include "session/xdeskset.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "foundation/profile.h"
#include "foundation/strutil.h"
#include "src/config.h"

// Reads like a variable but calls XDESKSETget() at each use, so field accesses and address
// arithmetic below go to the record that call returns.
#define xdeskset (*XDESKSETget())

static const char XDESKSET_DEFAULT_TITLE[] = "@s @d - @x - @u";

enum { XK_NUMBER = 0, XK_SWITCH = 1, XK_TEXT = 2 };
// Bit flags: XR_BOTH is 1 | 2, so each reader tests its own bit with a mask and skips rows without
// it.
enum { XR_BLOCK = 1, XR_FILE = 2, XR_BOTH = 3 };

struct XdesksetKey {
    const char *section;
    const char *key;
    int kind;
    int number;        // default of a number or a switch
    const char *text;  // default of a text
    size_t offset;
    int readers;       // XR_*: read from a block, from a file, or both
    int fileNumber;    // the file reader's default where it differs
};

// The field name serves as key text and as offset, so renaming a record field also renames the key
// looked up in blocks and files. The default is entered twice, for number and fileNumber; a row
// whose readers need different defaults, such as ClearCache (0 from a block, 1 from a file), is
// written out by hand.
#define XS(sec, name, def) {sec, #name, XK_SWITCH, def, NULL, offsetof(XdesksetRecord, name), XR_BOTH, def}
#define XN(sec, name, def) {sec, #name, XK_NUMBER, def, NULL, offsetof(XdesksetRecord, name), XR_BOTH, def}
#define XT(sec, name, def, rd) {sec, #name, XK_TEXT, 0, def, offsetof(XdesksetRecord, name), rd, 0}

// In record order; the block reader walks it as it stands.
static const XdesksetKey xdesksetKeys[] = {
    XS("INPUT", MidBtnEmul, 0),
    XS("INPUT", AltGrWorkaround, 0),
    XS("TWEB", EnableSuspendResume, 1),
    XS("TWEB", SuspendResumeAllowed, 0),
    XS("TWEB", EnableSharing, 0),
    XS("TWEB", SharingAllowed, 0),
    XS("TWEB", SSLDesktop, 0),
    XS("TWEB", CrashRecovery, 1),
    XS("TWEB", AutoReconnect, 1),
    XS("SYSADMIN", Trace, 1),
    XS("SYSADMIN", ServerCopyPaste, 1),
    XS("SYSADMIN", ServerReset, 1),
    XS("DEBUG", TraceInitOn, 0),
    XS("SCREEN", ScrollBar, 1),
    XS("SCREEN", CloseWarn, 1),
    XS("SCREEN", SuspendOnExit, 0),
    XS("SCREEN", MultipleWindowMode, 1),
    XS("PRINT", WarnNonPSPrinter, 1),
    XS("PRINT", ShowPrintingProgress, 1),
    XS("XSELECTION", CopyOnFocusLoss, 1),
    XS("XSELECTION", AutoPaste, 1),
    XS("PERFORMANCE", DraftMode, 1),
    XS("PERFORMANCE", EnableImageCaching, 1),
    XS("PRINT", UseDefaultPrinter, 1),
    XS("PRINT", DisableHandlingNonPrintableFiles, 1),
    XS("SCREEN", FitWindowToDisplay, 0),
    XS("SCREEN", CascadeWindows, 1),
    XS("PERFORMANCE", ReduceWinExposure, 1),
    XS("OPENGL", EnableOpenGL, 0),
    XS("OPENGL", HardwareAccel, 1),
    XS("OPENGL", OverlaySupport, 0),
    XS("DEBUG", LogGLXInfo, 0),
    XS("PERFORMANCE", SDC, 1),
    XS("PERFORMANCE", Exact0WidthLines, 0),
    XS("OPENGL", GLX13Support, 0),
    XS("SCREEN", Panning, 0),
    XS("SCREEN", FullScreen, 0),
    XS("SCREEN", RootMouseToX, 0),
    XS("SCREEN", ConfigWindowPosToClient, 1),
    XS("PERFORMANCE", X11Conformance, 0),
    XS("PROTOCOL", AllowOldBug, 0),
    XS("PROTOCOL", RANDR, 0),
    XS("SCREEN", SaveGeometry, 0),
    XS("PERFORMANCE", EarlyExpose, 1),
    {"PERFORMANCE", "ClearCache", XK_SWITCH, 0, NULL, offsetof(XdesksetRecord, ClearCache), XR_BOTH, 1},
    {"TWEB", "EnableSharingInMultipleWindowMode", XK_SWITCH, 0, NULL,
     offsetof(XdesksetRecord, EnableSharingInMultipleWindowMode), XR_FILE, 0},
    XN("INPUT", MidBtnInt, 100),
    XN("PERFORMANCE", MaxFontCache, 0),
    XN("PERFORMANCE", ImageCacheSize, 4),
    XN("PERFORMANCE", MaxImageCacheSize, 100),
    XN("PRINT", PromptWhenDone, 2),
    XN("TWEB", PixmapAllocationLimit, 0x1FFFFFFF),
    XN("TWEB", ConnectionTimeout, 30),
    XN("TWEB", ReconnectMaxTimeout, 86400),
    XN("PERFORMANCE", MemoryImageCacheSize, 100),
    XT("SCREEN", MultipleWindowModeWManager, "DefaultToNative", XR_BOTH),
    XT("SCREEN", NativeWinFocusPol, "Click", XR_BOTH),
    XT("INPUT", AltKeyMapping, "leftwin", XR_BOTH),
    XT("INPUT", ShiftKeyMapping, "both", XR_BOTH),
    XT("XSELECTION", ClientTextFormat, "UNICODE", XR_BOTH),
    XT("STARTUP", Mode, "passive", XR_BOTH),
    XT("TWEB", CustomTitle, XDESKSET_DEFAULT_TITLE, XR_BLOCK),
    XT("INPUT", KeyboardFile, "", XR_BLOCK),
    XT("", ProxyNodeName, "", XR_BLOCK),
    XT("INPUT", FullScreenToggleKeySym, "ffc8", XR_BOTH),
    XT("TWEB", DesktopFeatures, "", XR_BOTH),
    XT("SECURITY", SessionKey, "", XR_BOTH),
    XN("SCREEN", FullscreenUseOverrideRedirect, 0),
};

// Valid for switch and number rows only: the field at that offset must be an int32_t, since the
// cast hides any mismatch from the compiler.
static int32_t *xdeskset_int(const XdesksetKey *k)
{
    return (int32_t *)((char *)&xdeskset + k->offset);
}

// Returns the address of the field itself, so a text field has to be a character array within the
// record with room for XDESKSET_TEXT_SIZE bytes, not a pointer.
static char *xdeskset_text(const XdesksetKey *k)
{
    return (char *)&xdeskset + k->offset;
}

const char *XDESKSETgetDefaultCustomTitle(void)
{
    return XDESKSET_DEFAULT_TITLE;
}

void XDESKSETinit(void) {}

int XDESKSETreadConfigBlock(const CfgBlock *block)
{
    // CFG_getKey may write up to CFG_VALUE_SIZE bytes whatever the target, so the text lands here
    // first and is then cut to the record's own field size.
    char value[CFG_VALUE_SIZE];
    XDESKSETlock();
    // Row order matters: MultipleWindowMode and Mode come before KeyboardFile, whose row triggers
    // the check below. Moving Mode after KeyboardFile would test the previous mode, and moving
    // MultipleWindowMode after it would overwrite the forced 0.
    for (const XdesksetKey &k : xdesksetKeys) {
        if (!(k.readers & XR_BLOCK))
            continue;
        if (k.kind == XK_TEXT) {
            if (block) {
                CFG_getKey(block, k.key, value, k.text);
                snprintf(xdeskset_text(&k), XDESKSET_TEXT_SIZE, "%s", value);
            }
        } else {
            // A key missing from the block gives the row's default. Switches are then reduced to 0
            // or 1: a value of 5 is stored as 1 in a switch but stays 5 in a number.
            int v = block ? CFG_getIntKey(block, k.key, k.number) : k.number;
            *xdeskset_int(&k) = k.kind == XK_SWITCH ? v != 0 : v;
        }
        // Only the passive mode runs the desktop in multiple windows.
        if (k.offset == offsetof(XdesksetRecord, KeyboardFile) && stricmp(xdeskset.Mode, "passive") != 0)
            xdeskset.MultipleWindowMode = 0;
    }
    __atomic_store_n(&bAreSharing, xdeskset.EnableSharing, __ATOMIC_RELAXED);  // read by the engine thread
    // Copied while the lock is still held, so the result belongs to this load even if another
    // thread refills the record right after the unlock.
    int sharing = xdeskset.EnableSharing;
    XDESKSETunlock();
    return sharing;
}

// Looks each key up under its section and doesn't touch the block-only rows CustomTitle,
// KeyboardFile and ProxyNodeName. Neither the Mode rule nor the update of bAreSharing is part of
// this path.
void XDESKSETload(const char *file)
{
    XDESKSETlock();
    for (const XdesksetKey &k : xdesksetKeys) {
        if (!(k.readers & XR_FILE))
            continue;
        if (k.kind == XK_TEXT)
            XGetPrivateProfileString(k.section, k.key, k.text, xdeskset_text(&k), XDESKSET_TEXT_SIZE, file);
        else
            *xdeskset_int(&k) = XGetPrivateProfileInt(k.section, k.key, k.fileNumber, file);
    }
    XDESKSETunlock();
}
