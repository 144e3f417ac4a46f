/*
 * Opens a short-lived xcb connection, copies a rectangle of a drawable into one 32-bit value a
 * pixel, and records the visual, masks or colormap colours needed to interpret those values. The
 * colour lookups and comparisons then work on that record alone, after the connection is closed.
 * The window search is separate: it runs on a connection the caller passes in and keeps.
 */
#include "harness/pixels.h"

#include <stdio.h>
#include <stdlib.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace harness {

bool read_pixels(uint32_t drawable, int x, int y, int width, int height, Pixels *out,
                 const std::string &display)
{
    int screen_num = 0;
    xcb_connection_t *c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_num);
    // A failed connect still hands back an object, which has to be disconnected to release it.
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return false;
    }
    const xcb_setup_t *setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // screen_num comes from the display name (":5.1" gives 1), so this walks to that screen, whose
    // root and visuals are used below.
    for (int i = 0; i < screen_num && it.rem; i++)
        xcb_screen_next(&it);
    if (drawable == 0)
        drawable = it.data->root;

    xcb_get_image_cookie_t ck = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(x), int16_t(y),
                                              uint16_t(width), uint16_t(height), ~0u);
    xcb_generic_error_t *err = nullptr;
    xcb_get_image_reply_t *r = xcb_get_image_reply(c, ck, &err);
    // The server answers with an error instead of an image when, for example, the rectangle
    // reaches outside the drawable; the error is ours to free.
    if (!r) {
        free(err);
        xcb_disconnect(c);
        return false;
    }
    int depth = r->depth;
    // Bits per pixel and scanline pad for this depth.
    int bpp = depth, pad = setup->bitmap_format_scanline_pad;
    // Depth and storage size differ: depth 24 is commonly stored in 32 bits. The depth itself
    // stands in if the server lists no format for it.
    for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
        if (f.data->depth == depth) {
            bpp = f.data->bits_per_pixel;
            pad = f.data->scanline_pad;
        }
    }
    // Rows are padded up to a whole number of pad units: 5 pixels at 24 bits with a pad of 32 are
    // 120 bits, rounded up to 128, so 16 bytes a row.
    size_t stride = ((size_t(width) * size_t(bpp) + size_t(pad) - 1) / size_t(pad)) * size_t(pad) / 8;
    // Points into the reply, so r must stay allocated until the loop is done.
    const uint8_t *bytes = xcb_get_image_data(r);
    size_t len = size_t(xcb_get_image_data_length(r));
    out->width = width;
    out->height = height;
    out->depth = depth;
    out->data.assign(size_t(width) * size_t(height), 0);
    bool lsb = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    for (int row = 0; row < height; row++) {
        for (int col = 0; col < width; col++) {
            uint32_t v = 0;
            size_t off = size_t(row) * stride;
            if (bpp == 1) {
                size_t byte = off + size_t(col) / 8;
                if (byte < len) {
                    // Column 10 lies in byte 1 of its row, at bit 2 when the least significant bit
                    // comes first, else at bit 5.
                    int bit = setup->bitmap_format_bit_order == XCB_IMAGE_ORDER_LSB_FIRST ? col % 8 : 7 - col % 8;
                    v = (bytes[byte] >> bit) & 1;
                }
            } else {
                size_t n = size_t(bpp) / 8, p = off + size_t(col) * n;
                // A pixel that would end past the reply's data keeps the value 0.
                if (p + n <= len) {
                    for (size_t k = 0; k < n; k++) {
                        uint32_t b = bytes[p + k];
                        // The bytes 34 12 give 0x1234 from an LSB-first server and 0x3412 from an
                        // MSB-first one.
                        v |= lsb ? b << (8 * k) : b << (8 * (n - 1 - k));
                    }
                }
            }
            out->data[size_t(row) * size_t(width) + size_t(col)] = v;
        }
    }
    out->visual = r->visual;
    free(r);
    // The reply names no visual for a pixmap, so one is chosen among those of the image's depth.
    if (!out->visual) {
        for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(it.data); d.rem && !out->visual;
             xcb_depth_next(&d)) {
            if (d.data->depth != depth)
                continue;
            xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data);
            if (v.rem)
                out->visual = depth == it.data->root_depth ? it.data->root_visual : v.data->visual_id;
        }
    }
    // When no visual matches, the class and masks already in out stay in force.
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(it.data); d.rem; xcb_depth_next(&d)) {
        for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != out->visual)
                continue;
            out->visual_class = v.data->_class;
            out->masks[0] = v.data->red_mask;
            out->masks[1] = v.data->green_mask;
            out->masks[2] = v.data->blue_mask;
        }
    }
    if (out->visual_class != XCB_VISUAL_CLASS_TRUE_COLOR && out->visual_class != XCB_VISUAL_CLASS_DIRECT_COLOR &&
        depth > 1) {
        std::vector<uint32_t> wanted;
        for (uint32_t v : out->data)
            if (!out->colormap.count(v)) {
                // The entry marks the value as seen, so it is asked for once, and leaves it black
                // if the query fails.
                out->colormap[v] = 0;
                wanted.push_back(v);
            }
        xcb_query_colors_reply_t *q = xcb_query_colors_reply(
            c, xcb_query_colors(c, it.data->default_colormap, uint32_t(wanted.size()), wanted.data()), nullptr);
        if (q) {
            xcb_rgb_t *rgb = xcb_query_colors_colors(q);
            // Replies come in the order of wanted. Channels are 16 bits wide and their high byte
            // is kept: 0xABCD becomes 0xAB.
            for (int i = 0; i < xcb_query_colors_colors_length(q) && i < int(wanted.size()); i++)
                out->colormap[wanted[size_t(i)]] =
                    uint32_t(rgb[i].red >> 8) << 16 | uint32_t(rgb[i].green >> 8) << 8 | uint32_t(rgb[i].blue >> 8);
        }
        free(q);
    }
    xcb_disconnect(c);
    return true;
}

uint32_t Pixels::rgb(int x, int y) const
{
    uint32_t v = at(x, y);
    auto found = colormap.find(v);
    if (found != colormap.end())
        return found->second;
    uint32_t out = 0;
    for (int k = 0; k < 3; k++) {
        uint32_t m = masks[k];
        if (!m)
            continue;
        // Scales with rounding: for the mask 0xF800 and the value 0x8000, max is 31 and c is 16,
        // giving (4080 + 15) / 31 = 132.
        uint32_t max = m >> __builtin_ctz(m), c = (v & m) >> __builtin_ctz(m);
        out |= ((c * 255 + max / 2) / max) << (16 - 8 * k);
    }
    return out;
}

bool Pixels::shows(int x, int y, uint32_t colour) const
{
    uint32_t got = rgb(x, y);
    for (int k = 0; k < 3; k++) {
        // Colours from the colormap already have 8 bits a channel, whatever the masks say.
        uint32_t m = colormap.empty() ? masks[k] : 0xFF;
        int levels = m ? int(m >> __builtin_ctz(m)) : 255;
        int a = int(got >> (16 - 8 * k) & 0xFF), b = int(colour >> (16 - 8 * k) & 0xFF);
        // The tolerance is one step of the channel plus one: 2 for 8 bits, 9 for 5 bits (255 / 31
        // + 1).
        if (abs(a - b) > 255 / levels + 1)
            return false;
    }
    return true;
}

std::string colour_text(uint32_t rgb)
{
    char b[16];
    snprintf(b, sizeof b, "#%06X", rgb & 0xFFFFFF);
    return b;
}

uint32_t find_leanx_window(xcb_connection_t *c, uint32_t id)
{
    // Asks for the atom without creating it; if it does not exist, no window can carry the
    // property.
    xcb_intern_atom_reply_t *a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, 8, "QRN_LXID"), nullptr);
    uint32_t atom = a ? a->atom : 0, found = 0;
    free(a);
    if (!atom)
        return 0;
    std::vector<uint32_t> todo = {xcb_setup_roots_iterator(xcb_get_setup(c)).data->root};
    while (!todo.empty() && !found) {
        uint32_t w = todo.back();
        todo.pop_back();
        xcb_get_property_reply_t *p =
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        // A missing property or one of another type has an empty value, so the length is checked
        // before the id is read.
        if (p && xcb_get_property_value_length(p) == 4 && *(uint32_t *)xcb_get_property_value(p) == id)
            found = w;
        free(p);
        xcb_query_tree_reply_t *t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
        if (t) {
            xcb_window_t *k = xcb_query_tree_children(t);
            todo.insert(todo.end(), k, k + xcb_query_tree_children_length(t));
        }
        free(t);
    }
    return found;
}

}  // namespace harness
