// Glyph blitters: a glyph bitmap copied into a larger target bitmap at a pixel position,
// clipped to the target. The text path of cached fonts uses the mono-into-mono blitter; the
// other pixel formats and the gamma-correcting blender come with the library.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    gr_pixel_mode_none = 0,
    gr_pixel_mode_mono = 1,    // 1 bit a pixel, most significant bit leftmost
    gr_pixel_mode_pal4 = 2,    // 4 bits a pixel, high nibble for even columns
    gr_pixel_mode_pal8 = 3,
    gr_pixel_mode_gray = 4,    // one byte a pixel of gray levels
    gr_pixel_mode_rgb555 = 5,
    gr_pixel_mode_rgb565 = 6,
    gr_pixel_mode_rgb24 = 7,   // low byte first
    gr_pixel_mode_rgb32 = 8,   // low byte first
    gr_pixel_mode_lcd = 9,     // horizontal subpixel RGB: three coverage bytes a pixel
    gr_pixel_mode_lcdv = 10,   // vertical subpixel RGB: three stored rows a pixel row
    gr_pixel_mode_lcd2 = 11,   // as 9, BGR
    gr_pixel_mode_lcdv2 = 12,  // as 10, BGR
};

// grError values.
enum {
    gr_err_memory = -1,
    gr_err_bad_argument = -2,
    gr_err_bad_target_depth = -3,
    gr_err_bad_source_depth = -4,
    gr_err_saturation_overflow = -5,
    gr_err_conversion_overflow = -6,
};

struct grBitmap {
    int rows;
    int width;   // pixels (three times the pixels for mode 9 and 11)
    int pitch;   // bytes; negative: rows stored bottom-up
    int mode;
    int grays;   // gray levels of a gray source, 256 for 8-bit coverage
    unsigned char *buffer;  // first stored row
};

// One call's clipped rectangle and row pointers.
struct grBlitter {
    int width, height;
    int xread, yread;
    int xwrite, ywrite;
    int right_clip;
    unsigned char *read, *write;
    int read_line, write_line;
    grBitmap source, target;
};

extern int grError;

// Draws glyph with its top-left pixel at (x, y) of target. 0 done or nothing visible, 1 after
// a blender blit, negative with grError set on bad arguments. color: 0xRRGGBB (the low bits
// for the narrow modes); the mono-into-mono blitter ORs and does not use it.
int grBlitGlyphToBitmap(grBitmap *target, const grBitmap *glyph, int x, int y, uint32_t color);

void grSetGlyphGamma(double gamma);
// Fills in bit and allocates a zeroed buffer of pitch x rows bytes.
int grNewBitmap(int mode, int grays, int width, int rows, grBitmap *bit);
void grDoneBitmap(grBitmap *bit);
void *grAlloc(size_t size);
void *grRealloc(void *block, size_t size);
void grFree(void *block);

// Gray-to-gray tables: conversion[i] = i x (target - 1) / (source - 1); saturation holds
// 3 x levels - 1 entries: 0 .. levels - 1, then levels - 1. Kept and reused.
const unsigned char *grGetConversion(int targetGrays, int sourceGrays);
const unsigned char *grGetSaturation(int levels);

// The gamma-correcting blender: per (background, foreground) a ramp of 16 shades.
enum { GBLENDER_SHADES = 16, GBLENDER_KEYS = 256 };
enum { gblender_source_gray = 0, gblender_source_hrgb, gblender_source_hbgr, gblender_source_vrgb,
       gblender_source_vbgr };
enum { gblender_target_rgb32 = 0, gblender_target_rgb24, gblender_target_rgb565,
       gblender_target_gray };

struct GBlenderKey {
    uint32_t background, foreground;
    int used;
    uint32_t shades[GBLENDER_SHADES];
};

struct GBlender {
    double gamma;
    int channels;  // keys per channel instead of per colour
    unsigned short gamma_ramp[256];      // 8-bit value to linear 0..1023
    unsigned char gamma_ramp_inv[1024];  // linear to 8-bit
    GBlenderKey keys[GBLENDER_KEYS];
};

void gblender_init(GBlender *blender, double gamma);
void gblender_reset(GBlender *blender);
void gblender_use_channels(GBlender *blender, int channels);
// The ramp of (background, foreground): whole 0xRRGGBB colours or, with channels, 8-bit values.
const uint32_t *gblender_lookup(GBlender *blender, uint32_t background, uint32_t foreground);
const uint32_t *gblender_lookup_channel(GBlender *blender, unsigned background, unsigned foreground);

struct GBlenderBlit {
    int width, height;
    int src_format, dst_format;
    const unsigned char *src;
    unsigned char *dst;
    int src_pitch, dst_pitch;
    uint32_t color;
    GBlender *blender;
};

// Sets a blit up from the clipped rectangle; 0 when nothing is visible or the pair of
// formats has no routine.
int gblender_blit_init(GBlenderBlit *blit, GBlender *blender, int dst_x, int dst_y,
                       const grBitmap *target, const grBitmap *glyph, uint32_t color);
void gblender_blit_run(GBlenderBlit *blit);
