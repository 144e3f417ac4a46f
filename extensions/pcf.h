// The font cache's files: one PCF file per completed font, named after the font, in the
// cache directory. The writer uses a fixed subset of the format: properties, metrics,
// bitmaps (rows padded to 2 bytes), encodings and the BDF accelerators, little-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct FontRec;

// Completes the font's info (rows, columns, glyph count) and builds its properties.
void makeFont(FontRec *font);
// 1 when a peer's font name may become a file name (no '/', no NUL, not "", ".", "..").
int fontNameIsFileSafe(const char *name, size_t length);
// dir/name.pcf as a new string; NULL for an unsafe name or without a cache directory.
char *_fontCachePath(const char *name);
// Writes the file to the descriptor as it is built: 0, 7 no glyph, 11 no memory, 15 the
// layout check or a write failed.
int pcfBuildFont(const FontRec *font, int fd);
// Writes the file at the font's cache path through a synced temporary file that is renamed
// over it: 0, 7, 11, or 15 when the file cannot be written whole.
int pcfWriteFont(const FontRec *font);
