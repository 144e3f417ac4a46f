/*
 * Carries keyboard and pointer settings both ways between the local X server and the pio
 * connection. The query functions send one core X request, wait for its reply, check its length
 * and repack the fields as a message on pio; initProxyDevices chains them and stops at the first
 * that returns 0. The request functions go the other way: they check a payload's length, then
 * build one X request and return 0 or an X error code. The keyboard query also picks the
 * full-screen shortcut keycode, using a toggle keysym that it reads from the settings just before.
 */
#include "dix/leanx/devices.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dix/display.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/sessionconfig.h"
#include "dix/upcalls.h"
#include "link/pio.h"
#include "link/xio.h"
#include "foundation/buf.h"
#include "foundation/pack.h"

uint32_t nFullScreenToggleKeySym = 0xFFC8;
// Stands until a keyboard mapping holds a matching keysym; a scan that finds none leaves the last
// value in place.
uint8_t FULLSCREEN_SHORTCUT_KEY = 95;

namespace {

enum { BAD_ALLOC = 11, BAD_LENGTH = 16, MODE_SINGLE = 2 };
enum { UP_KEYBOARD = 59, UP_MODIFIERS = 60, UP_POINTER_MAP = 61, UP_POINTER_CONTROL = 62 };
enum : uint32_t { KEYSYM_F11 = 0xFFC8, KEYSYM_SUN_F36 = 0x1005FF10, GRAB_EVENTS = 0x7FFC };

// A reply of a round trip, with its whole length checked against the bytes received.
const uint8_t *roundTrip(const uint8_t *request, int size, size_t *length)
{
    if (!xio || !pio)
        return NULL;
    const uint8_t *rep = xioRoundTrip(xio, request, size);
    if (!rep || rep[0] != 1)
        return NULL;
    // An X reply states its length in 4-byte units beyond the fixed 32 bytes, so a length of 2
    // means 40 bytes. The 64-bit sum cannot wrap, even for 0xFFFFFFFF units.
    uint64_t total = 32 + 4 * (uint64_t)getCARD32(rep + 4);
    DynaBuf *b = xio->priv ? xio->priv->reply : NULL;
    if (b && (const uint8_t *)b->data == rep && total > (uint64_t)b->length)
        return NULL;
    *length = (size_t)total;
    return rep;
}

int send(int code, const uint8_t *body, size_t n)
{
    return pio && pioSendMessage(pio, code, body, (int)n) > 0;
}

// 1 when the text is a keysym in hexadecimal, then kept as the toggle keysym.
int takeToggleKeySym(const char *text)
{
    if (!text || !*text)
        return 0;
    char *end = NULL;
    unsigned long v = strtoul(text, &end, 16);
    // strtoul stops at the first character that is not a hexadecimal digit and accepts a 0x
    // prefix, so "0xFFC8" and "FFC8" give the same keysym. Text with no leading number leaves end
    // at its start and is refused.
    if (end == text || v > 0xFFFFFFFFul)
        return 0;
    nFullScreenToggleKeySym = (uint32_t)v;
    return 1;
}

// The user's own key of the client settings first, else the session configuration's.
void readToggleKeySym(void)
{
    char own[XDESKSET_TEXT_SIZE];
    dixGui()->fullScreenToggleKeySym(own, sizeof own);
    // An empty or unusable own setting falls through to the session's. If that fails too, the
    // keysym keeps the value it had, which may come from an earlier call.
    if (!takeToggleKeySym(own))
        takeToggleKeySym(XDESKSETget()->FullScreenToggleKeySym);
}

// A request with a variable part: built in a buffer of its own, released after sending.
int sendVariable(int opcode, int data, const uint8_t *head, size_t headBytes, const uint8_t *bytes,
                 size_t n)
{
    size_t size = 4 + headBytes + n;
    XReq r;
    xreqBegin(&r, opcode, data, size);
    xreqBytes(&r, head, headBytes);
    xreqBytes(&r, bytes, n);
    return xreqSend(&r) < 0 ? BAD_ALLOC : 0;
}

}  // namespace

int requestGetKeyboardMapping(int first, int last)
{
    readToggleKeySym();
    // X keycodes run from 8 to 255. The check also keeps the count sent below within its byte: 8
    // to 255 gives 248.
    if (first < 8 || last > 255 || last < first)
        return 0;
    uint8_t req[8];
    uint8_t *q = putCARD8(req, 101);
    q = putCARD8(q, 0);
    q = putCARD16(q, 2);
    q = putCARD8(q, (uint32_t)first);
    q = putCARD8(q, (uint32_t)(last - first + 1));
    putCARD16(q, 0);
    size_t length;
    const uint8_t *rep = roundTrip(req, 8, &length);
    if (!rep)
        return 0;
    int per = rep[1];
    uint32_t count = getCARD32(rep + 4);
    // Keeps the message size, 8 + 4 * count, within the int that send narrows it to.
    if (count > (uint32_t)(INT32_MAX / 8))
        return 0;
    uint8_t *body = (uint8_t *)malloc(8 + 4 * (size_t)count);
    if (!body)
        return 0;
    uint8_t *p = packCARD8(body, (uint32_t)first);
    p = packCARD8(p, (uint32_t)per);
    p = packCARD16(p, 0);
    p = packCARD32(p, count);
    int toggle = -1, sun = -1;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t keysym = getCARD32(rep + 32 + 4 * (size_t)i);
        p = packCARD32(p, keysym);
        // The reply lists per keysyms for each keycode in turn: with first 8 and per 7, index 15
        // belongs to keycode 10. The test on per avoids a division by zero.
        int keycode = per ? first + (int)(i / (uint32_t)per) : first;
        if (toggle < 0 && keysym == nFullScreenToggleKeySym)
            toggle = keycode;
        if (sun < 0 && nFullScreenToggleKeySym == KEYSYM_F11 && keysym == KEYSYM_SUN_F36)
            sun = keycode;
    }
    // When both were found, the key carrying KEYSYM_SUN_F36 wins over the plain match. Within each
    // kind the first key found counts.
    if (sun >= 0 && sun <= 255)
        FULLSCREEN_SHORTCUT_KEY = (uint8_t)sun;
    else if (toggle >= 0 && toggle <= 255)
        FULLSCREEN_SHORTCUT_KEY = (uint8_t)toggle;
    int sent = send(UP_KEYBOARD, body, (size_t)(p - body));
    free(body);
    return sent;
}

int requestGetModifierMapping(void)
{
    uint8_t req[4];
    putCARD16(putCARD8(putCARD8(req, 119), 0), 1);
    size_t length;
    const uint8_t *rep = roundTrip(req, 4, &length);
    if (!rep)
        return 0;
    int m = rep[1];
    // The reply has a second length of its own: eight modifiers with m keycodes each, so m = 4
    // needs 32 bytes after the header. It must agree with the length already checked before the
    // copy below.
    if (32 + 8 * (size_t)m > length)
        return 0;
    uint8_t *body = (uint8_t *)malloc(4 + 8 * (size_t)m);
    if (!body)
        return 0;
    body[0] = (uint8_t)m;
    memset(body + 1, 0, 3);
    memcpy(body + 4, rep + 32, 8 * (size_t)m);
    int sent = send(UP_MODIFIERS, body, 4 + 8 * (size_t)m);
    free(body);
    return sent;
}

int requestGetPointerMapping(void)
{
    uint8_t req[4];
    putCARD16(putCARD8(putCARD8(req, 117), 0), 1);
    size_t length;
    const uint8_t *rep = roundTrip(req, 4, &length);
    if (!rep)
        return 0;
    int n = rep[1];
    if (32 + (size_t)n > length)
        return 0;
    // Sized for the largest count, 255, rounded up to 256. The zeros serve as padding: 5 buttons
    // go out as 8 bytes, the last three zero.
    uint8_t body[4 + 256 + 3] = {};
    body[0] = (uint8_t)n;
    memcpy(body + 4, rep + 32, (size_t)n);
    send(UP_POINTER_MAP, body, 4 + (size_t)((n + 3) & ~3));
    return pio != NULL;
}

int requestGetPointerControl(void)
{
    uint8_t req[4];
    putCARD16(putCARD8(putCARD8(req, 106), 0), 1);
    size_t length;
    const uint8_t *rep = roundTrip(req, 4, &length);
    if (!rep)
        return 0;
    uint8_t body[8];
    uint8_t *p = packCARD16(body, getCARD16(rep + 8));
    p = packCARD16(p, getCARD16(rep + 10));
    p = packCARD16(p, getCARD16(rep + 12));
    packCARD16(p, 0);
    send(UP_POINTER_CONTROL, body, 8);
    return pio != NULL;
}

void initProxyDevices(void)
{
    // The keycode range comes from the connection's setup information, so nothing is queried
    // without it. The monitor probe below runs whether or not the chain completed.
    if (xio && xio->info && requestGetKeyboardMapping(xio->info->min_keycode, xio->info->max_keycode) &&
        requestGetModifierMapping() && requestGetPointerMapping())
        requestGetPointerControl();
    dixEngine()->probeMonitors();
}

int requestChangeKeyboardMapping(const uint8_t *p, int n)
{
    if (n < 3)
        return BAD_LENGTH;
    int count = p[0], first = p[1], per = p[2];
    size_t bytes = (size_t)n - 3;
    // The keysyms must fill the payload exactly, as the X request announces count * per of them:
    // count 2 and per 4 need 32 bytes, so n is 35.
    if (bytes != 4 * (size_t)count * (size_t)per)
        return BAD_LENGTH;
    const uint8_t head[4] = {(uint8_t)first, (uint8_t)per, 0, 0};
    return sendVariable(100, count, head, 4, p + 3, bytes);
}

int requestSetModifierMapping(const uint8_t *p, int n)
{
    if (n < 1)
        return BAD_LENGTH;
    int m = p[0];
    if ((size_t)n - 1 != 8 * (size_t)m)
        return BAD_LENGTH;
    return sendVariable(118, m, NULL, 0, p + 1, 8 * (size_t)m);
}

int requestSetPointerMapping(const uint8_t *p, int n)
{
    if (n < 1)
        return BAD_LENGTH;
    int count = p[0];
    // Longer payloads pass here, unlike in the two requests above; just count bytes are sent on.
    if (n - 1 < count)
        return BAD_LENGTH;
    return sendVariable(116, count, NULL, 0, p + 1, (size_t)count);
}

int requestChangePointerControl(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t numerator = unpackCARD16(&r), denominator = unpackCARD16(&r), threshold = unpackCARD16(&r);
    uint32_t doAcceleration = unpackCARD8(&r), doThreshold = unpackCARD8(&r);
    // The reader remembers a failure, so this one test covers all five reads, 8 bytes together.
    if (r.failed)
        return BAD_LENGTH;
    XReq q;
    xreqBegin(&q, 105, 0, 12);
    xreqINT16(&q, (int32_t)numerator);
    xreqINT16(&q, (int32_t)denominator);
    xreqINT16(&q, (int32_t)threshold);
    xreqCARD8(&q, doAcceleration);
    xreqCARD8(&q, doThreshold);
    return xreqSend(&q) < 0 ? BAD_ALLOC : 0;
}

int requestGrabButton(const uint8_t *, int)
{
    return 0;
}

int requestUngrabButton(const uint8_t *, int)
{
    return 0;
}

int requestChangeActivePointerGrab(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t cursor = unpackCARD32(&r);
    if (r.failed)
        return BAD_LENGTH;
    if (xdt.display_mode == MODE_SINGLE)
        return 0;
    XReq q;
    xreqBegin(&q, 30, 0, 16);
    xreqCARD32(&q, lx2x(RT_CURSOR, cursor));
    xreqCARD32(&q, 0);
    xreqCARD16(&q, GRAB_EVENTS);
    xreqCARD16(&q, 0);
    return xreqSend(&q) < 0 ? BAD_ALLOC : 0;
}
