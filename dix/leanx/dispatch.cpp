/*
 * Routes each LeanX request to its handler through a table indexed by opcode. lxDispatch takes one
 * whole frame and traces it if asked; runRequest then strips the head, compares the payload with
 * the slot's minimum and calls the handler. The table starts out with the static rows, and other
 * layers add theirs through lxInstallHandler, which they must do before their opcodes arrive. A
 * handler's error goes no further than the trace.
 */
#include "dix/leanx/dispatch.h"

#include "dix/leanx/cmap.h"
#include "dix/leanx/devices.h"
#include "dix/leanx/draw.h"
#include "dix/leanx/gc.h"
#include "dix/leanx/image.h"
#include "dix/leanx/session.h"
#include "dix/leanx/window.h"
#include "dix/sessionconfig.h"
#include "link/pio.h"
#include "link/sio.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "foundation/trace.h"

#include <stdlib.h>
#include <string.h>

namespace {

struct LxRow {
    int opcode;
    LxHandler handler;
    int minimum;
};

// One row per request with a handler; a request Part joins with its rows.
constexpr LxRow kRows[] = {
    {1, lxCreateDrawable, 14},
    {2, lxDestroyDrawable, 4},
    {3, lxCreateGC, 9},
    {4, lxChangeGC, 8},
    {5, lxDestroyGC, 4},
    {9, lxChangeColormapPseudo, 4},
    {10, lxPolyPoint, 8},
    {11, lxPolyLine, 8},
    {12, lxPolySegment, 8},
    {13, lxPolyRectangle, 8},
    {14, lxPolyFillRect, 8},
    {15, lxPolyArc, 8},
    {16, lxPolyFillArc, 8},
    {17, lxPolyFillPolygon, 9},
    {18, lxResetAll, 0},
    {19, lxAddXdmcpHost, 0},
    {20, lxPutImage, 17},
    {21, lxGetImage, 13},
    {22, lxCopyArea, 24},
    {23, lxCopyPlane, 28},
    {25, lxPutMemImage, 7},
    {26, lxCreateGlyphCursor, 24},
    {27, lxFreeCursor, 4},
    {28, lxDisplayCursor, 8},
    {29, lxRecolorCursor, 12},
    {30, lxSetCursorPos, 8},
    {31, lxBell, 6},
    {38, lxCalibrationStart, 0},
    {39, lxPing, 0},
    {40, lxCalibrationSet, 5},
    {41, lxCalibrationEnd, 0},
    {47, lxErrorMessage, 2},
    {50, lxQuit, 0},
    {54, lxDoStartupPrompt, 5},
    {55, lxChangeSetting, 3},
    {56, lxReadyToSuspend, 0},
    {57, lxChangeWindowAttribute, 4},
    {58, lxConfigureWindow, 8},
    {59, lxMapWindow, 4},
    {60, lxUnmapWindow, 4},
    {61, lxCreateColormap, 8},
    {62, lxChangeColormap, 5},
    {63, lxDestroyColormap, 4},
    {64, lxSetProperty, 9},
    {66, lxPrintFilesReady, 0},
    {67, lxAbort, 1},
    {68, lxTokenNotify, 1},
    {69, lxNoOp, 0},
    {70, lxXSelectionData, 3},
    {71, lxCopyRect, 2},
    {72, lxCreateSubwindow, 23},
    {73, lxReparentWindow, 12},
    {74, lxManipulateWindow, 5},
    {75, lxClearArea, 12},
    {77, lxCreateInputWindow, 16},
    {85, lxDestroyFont, 4},
    {90, lxBundle, 1},
    {91, lxFreeClientResource, 1},
    {92, requestChangeKeyboardMapping, 3},
    {93, requestSetModifierMapping, 1},
    {94, requestSetPointerMapping, 1},
    {95, requestChangePointerControl, 8},
    {96, requestGrabButton, 0},
    {97, requestUngrabButton, 0},
    {98, requestChangeActivePointerGrab, 6},
    {110, lxConfirmJoin, 2},
};

struct LxTable {
    LxSlot slot[LX_OPCODES];
};

constexpr LxTable buildTable()
{
    LxTable t{};
    // Opcodes without a row keep a zeroed slot, whose NULL handler makes runRequest answer
    // LX_BAD_REQUEST. Each opcode may have one row only: of two, the later would silently win.
    for (const LxRow &r : kRows)
        t.slot[r.opcode] = LxSlot{r.handler, r.minimum};
    return t;
}

// Rows of the layers above join at start (lxInstallHandler).
LxTable kTable = buildTable();

}  // namespace

const LxSlot *lxDispatchSlot(int opcode)
{
    return opcode >= 0 && opcode < LX_OPCODES ? &kTable.slot[opcode] : NULL;
}

int lxInstallHandler(int opcode, LxHandler handler, int minimum)
{
    // Installing the same handler again is allowed and may change its minimum. A slot held by
    // another handler stays as it is.
    if (opcode < 1 || opcode >= LX_OPCODES || !handler ||
        (kTable.slot[opcode].handler && kTable.slot[opcode].handler != handler))
        return 0;
    kTable.slot[opcode] = LxSlot{handler, minimum};
    return 1;
}

static int runRequest(const unsigned char *request, int length)
{
    int op = request[0];
    if (op < 1 || op >= LX_OPCODES || !kTable.slot[op].handler)
        return LX_BAD_REQUEST;
    // A second byte of 255 marks the long form, with a 6-byte head. A long frame of 30 bytes thus
    // leaves a payload of 24, just enough for opcode 22.
    int head = request[1] == LX_LONG_LENGTH ? 6 : 2;
    if (length < head)
        return LX_BAD_LENGTH;
    const LxSlot &s = kTable.slot[op];
    int n = length - head;
    if (n < s.minimum)
        return LX_BAD_LENGTH;
    return s.handler(request + head, n);
}

enum { LX_STARTUP_PROMPT = 54 };

// The traces, out of the way of every request. A startup prompt's password (its third
// field, enciphered) is traced as stars.
__attribute__((cold, noinline)) static void traceRequest(SioRec *connection, const unsigned char *request, int length)
{
    int channel = connection ? connection->trace_channel : TRX_CHANNEL_LEANX;
    int head = length >= 2 && request[1] == LX_LONG_LENGTH ? 6 : 2;
    if (request[0] != LX_STARTUP_PROMPT || length <= head) {
        _trx(TRX_LXREQ, channel, request, length);
        return;
    }
    // The stars go into a copy because the request itself has yet to be executed. Without memory
    // for the copy the trace is dropped, so the password is not shown.
    unsigned char *copy = (unsigned char *)malloc((size_t)length);
    if (!copy)
        return;
    memcpy(copy, request, (size_t)length);
    // After one skipped byte comes a presence flag for each text field, four or five of them, and
    // then the texts that are present, each behind a 16-bit length.
    int fields = 4 + (XDESKSETserverSupportsWinVar() ? 1 : 0);
    PackReader r;
    prInit(&r, copy + head, (size_t)(length - head), connection ? ((PioRec *)connection)->endian : 0);
    prSkip(&r, 1);
    uint8_t flags[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < fields; i++)
        flags[i] = prCARD8(&r);
    for (int i = 0; i < fields && !r.failed; i++) {
        // An absent field has no length either, so nothing may be read for it. With flags 1, 0, 1,
        // 0 the second text in the payload is field 2, the one to be starred.
        if (!flags[i])
            continue;
        uint16_t n = prCARD16(&r);
        const uint8_t *text = prBytes(&r, n);
        if (i == 2 && text)
            memset(copy + (text - copy), '*', n);
    }
    _trx(TRX_LXREQ, channel, copy, length);
    free(copy);
}

__attribute__((cold, noinline)) static void traceResult(const unsigned char *request, int result)
{
    _debug("%32s_%s(%d)=%s\n", "", strLeanXReq(request[0]), request[0], strResult(result));
}

int lxDispatch(SioRec *connection, const unsigned char *request, int length)
{
    if (!request || length < 1)
        return 1;
    // Traced before execution, so the request stands ahead of anything its handler traces.
    if (__trace__ & TRACE_LEANX)
        traceRequest(connection, request, length);
    // A one-byte frame has no length byte, so it is refused before runRequest reads request[1].
    int result = length < 2 ? LX_BAD_LENGTH : runRequest(request, length);
    if (result && (__trace__ & TRACE_ERROR))
        traceResult(request, result);
    return 1;
}
