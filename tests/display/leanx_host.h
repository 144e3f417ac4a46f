// A display core connected to a private X server, as the engine leaves it after the
// negotiation: its X11 connection, atoms, colour offsets, resource ids and screen, with an
// in-memory sink for the upstream messages and LeanX requests dispatched from bytes.
#pragma once

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dix/atoms.h"
#include "dix/display.h"
#include "dix/leanx/dispatch.h"
#include "dix/leanx/gc.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/sessionconfig.h"
#include "dix/window.h"
#include "engine/engine_queue.h"
#include "engine/testprocs.h"
#include "extensions/glxres.h"
#include "link/pio.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "fuzz/xprivacy.h"
#include "harness/xserver.h"

namespace lxhost {

using Bytes = std::vector<uint8_t>;

inline std::string &up()
{
    static std::string s;
    return s;
}
inline std::vector<int> &errors()
{
    static std::vector<int> e;
    return e;
}
inline int upSink(PioRec *, const void *b, int n)
{
    up().append((const char *)b, (size_t)n);
    return n;
}
inline int countError(SioRec *, const unsigned char *bytes, int)
{
    errors().push_back(bytes[1]);
    return 0;
}
// What the privacy oracle finds on the connection's writes fails the test.
inline void privacyFails(const std::string &text)
{
    ADD_FAILURE() << "privacy violation: " << text;
}

// One upstream message: its code and its body after the head.
struct UpFrame {
    int code;
    Bytes body;
};

// The messages in the sink, read as far as whole ones go (the 8-byte head when the length is 0).
inline std::vector<UpFrame> upFrames()
{
    std::vector<UpFrame> out;
    const std::string &s = up();
    for (size_t at = 0; at + 4 <= s.size();) {
        const uint8_t *p = (const uint8_t *)s.data() + at;
        size_t units = getCARD16(p + 2), head = 4;
        if (!units && at + 8 <= s.size()) {
            units = getCARD32(p + 4);
            head = 8;
        }
        if (!units || units * 4 < head || units * 4 > s.size() - at)
            break;
        out.push_back({p[1], Bytes(p + head, p + units * 4)});
        at += units * 4;
    }
    return out;
}

// Little-endian LeanX fields.
struct W {
    Bytes b;
    W &c8(uint32_t v) { b.push_back((uint8_t)v); return *this; }
    W &c16(uint32_t v) { c8(v); return c8(v >> 8); }
    W &c32(uint32_t v) { c16(v); return c16(v >> 16); }
    W &raw(const Bytes &x) { b.insert(b.end(), x.begin(), x.end()); return *this; }
    W &text(const std::string &s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
};

inline void dispatch(int op, const Bytes &body)
{
    Bytes f = {(uint8_t)op};
    if (body.size() < 255) {
        f.push_back((uint8_t)body.size());
    } else {
        f.push_back(255);
        for (int i = 0; i < 4; i++) f.push_back((uint8_t)(body.size() >> (8 * i)));
    }
    f.insert(f.end(), body.begin(), body.end());
    lxDispatch(&pio->sio, f.data(), (int)f.size());
}

// Connects the display core to the server named; 1 on success.
inline bool connect(const std::string &display)
{
    testprocs::install();
    engine_queues_init();
    setPackSwap(0);
    setUnpackSwap(0);
    pio = (PioRec *)calloc(1, sizeof *pio);
    pio->send = upSink;
    xio = xioOpen("hostx", display.c_str(), nullptr);
    if (!xio)
        return false;
    xio->sio.on_error_data = countError;
    xprivacy::oracle().onViolation = privacyFails;
    xprivacy::watch(xio);
    xioLoadExtentions(xio);
    memset(&xdt, 0, sizeof xdt);
    initAtoms();
    LeanXHostDepth = xioDefaultDepth(xio, 0);
    xioPrecalcOffsets(xio, LeanXHostDepth);
    RESOURCE_ID_MASK = 0x1FFFFF;
    CLIENTOFFSET = 21;
    set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
    init_mapper();
    // The delete functions of every type, as the engine's start registers them.
    RegisterWindowResourceType();
    lxRegisterDrawTypes();
    glxRegisterResourceTypes();
    return CreateScreens() != nullptr;
}

inline void disconnect()
{
    FreeAllResources();
    xprivacy::settle();
    if (xio) {
        sioClose(&xio->sio);
        xio = nullptr;
    }
    free(pio);
    pio = nullptr;
}

// Waits for the server to have handled everything sent; the X errors that came back.
inline std::vector<int> xsync()
{
    qrnGetInputFocus();
    std::vector<int> e = errors();
    errors().clear();
    return e;
}

inline std::string hexId(uint32_t id)
{
    char b[16];
    snprintf(b, sizeof b, "0x%x", id);
    return b;
}

// xprop's text for one property of a window.
inline std::string xprop(uint32_t window, const char *property)
{
    qrnGetInputFocus();  // what was sent is handled
    std::string out;
    harness::run_command({"xprop", "-id", hexId(window), property}, &out);
    return out;
}

}  // namespace lxhost
