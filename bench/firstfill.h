// The start-up and idle benches' session: a proxy that shows one window filled with a known
// colour, and the check that the local server shows that colour.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <string>

namespace firstfill {

const uint32_t kWindow = (1u << 21) | 8, kGc = (1u << 21) | 9;

inline bool showsColour(xcb_connection_t *c, uint32_t w, uint32_t colour)
{
    xcb_get_image_reply_t *r =
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 4, 4, 1, 1, ~0u), nullptr);
    bool ok = r && xcb_get_image_data_length(r) >= 4 && (*(uint32_t *)xcb_get_image_data(r) & 0xFFFFFF) == colour;
    free(r);
    return ok;
}

// The session's window filled with the colour, again every 20 ms for 1 s (a fill that comes
// before the local window is ready is not kept), then a pause (the mark) until the go file
// exists, then the Quit.
inline std::string proxyScript(uint32_t colour, const std::string &mark, const std::string &go, int pauseSeconds)
{
    std::string win = std::to_string(kWindow), gc = std::to_string(kGc);
    char rgb[64];
    snprintf(rgb, sizeof rgb, "[%u,%u,%u,0]", colour >> 16, (colour >> 8) & 255, colour & 255);
    std::string fills;
    for (int i = 0; i < 50; i++)
        fills += "{\"op\":\"request\",\"requests\":[{\"name\":\"PolyFillRect\",\"drawable\":" + win +
                 ",\"gc\":" + gc + ",\"rects\":[[0,0,32,16]]}]},{\"op\":\"sleep\",\"seconds\":0.02},";
    return "{\"op\":\"front_end\",\"key\":\"PK\"},{\"op\":\"setup\",\"key\":\"SK\"},"
           "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"},"
           "{\"op\":\"request\",\"name\":\"CreateDrawable\",\"fields\":{\"id\":1,\"width\":320,\"height\":240}},"
           "{\"op\":\"request\",\"name\":\"CreateSubwindow\",\"fields\":{\"window\":" + win +
           ",\"parent\":1,\"x\":100,\"y\":120,\"width\":32,\"height\":16}},"
           "{\"op\":\"request\",\"name\":\"MapWindow\",\"fields\":{\"window\":" + win + "}},"
           "{\"op\":\"request\",\"requests\":[{\"name\":\"CreateGC\",\"id\":" + gc +
           ",\"depth\":24,\"foreground\":" + rgb + "}]}," + fills +
           "{\"op\":\"pause\",\"mark\":\"" + mark + "\",\"file\":\"" + go + "\",\"timeout\":" +
           std::to_string(pauseSeconds) + "},"
           "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":20}";
}

}  // namespace firstfill
