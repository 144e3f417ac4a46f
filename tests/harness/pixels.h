// Reads back what the X server really shows, through an independent xcb connection.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace harness {

struct Pixels {
    int width = 0, height = 0, depth = 0;
    std::vector<uint32_t> data;  // one 32-bit pixel value a pixel, rows top to bottom
    uint32_t at(int x, int y) const { return data[size_t(y) * size_t(width) + size_t(x)]; }
    // The drawable's visual (a pixmap: the root's at the root depth, else the depth's first),
    // its class and masks, and for a visual without masks the colours of the pixels read
    // (the default colormap's).
    uint32_t visual = 0;
    int visual_class = 4;
    uint32_t masks[3] = {0xFF0000, 0xFF00, 0xFF};
    std::map<uint32_t, uint32_t> colormap;
    // The colour the pixel at x, y shows, 0xRRGGBB, each channel widened to 8 bits.
    uint32_t rgb(int x, int y) const;
    // Whether it shows the colour as closely as the visual's channels hold it.
    bool shows(int x, int y, uint32_t colour) const;
};

// "#RRGGBB", for failure messages.
std::string colour_text(uint32_t rgb);

// Reads a rectangle of a drawable (0 means the root window of the first screen) on the
// display named by DISPLAY (or display when given). Returns false when the request fails.
bool read_pixels(uint32_t drawable, int x, int y, int width, int height, Pixels *out,
                 const std::string &display = "");

// The local window that carries QRN_LXID = id (the display core's mark of a session
// window), searched through the whole tree of the first screen; 0 when there is none.
uint32_t find_leanx_window(xcb_connection_t *c, uint32_t id);

}  // namespace harness
