// The small extensions the client uses for itself: XINERAMA (the monitor layout, upstream
// message 64), RANDR (local screen-size changes), XFree86-Misc and
// XFree86-VidModeExtension (keyboard, mouse, video modes and monitor for the device
// description), XKEYBOARD (the bell) and SHAPE (window shapes). Each probe is a request and a
// pure parser of the reply bytes. Engine thread only.
#ifndef TVMXC_EXTENSIONS_SMALLEXT_H
#define TVMXC_EXTENSIONS_SMALLEXT_H

#include <stddef.h>
#include <stdint.h>

struct XioRec;
struct WindowRec;

// ---- XINERAMA ----
struct MonitorRect {
    int16_t x, y;
    uint16_t width, height;
};
enum { XINERAMA_MAX_MONITORS = 64 };

void xineramaRegister(XioRec *x, int major, int firstEvent, int firstError);
void xineramaProbeMetrics(void);
// QueryScreens reply -> monitors; -1 when the length field does not match the count.
int xineramaParseScreens(const uint8_t *reply, size_t len, MonitorRect *out, int max);
// The older form's reply: entries of 28 bytes from offset 24, as many as the reply holds.
int xineramaParseOld(const uint8_t *reply, size_t len, MonitorRect *out, int max);
// Sends message 64 (when the LeanX connection exists) and updates m_index by the edges.
void xineramaReport(const MonitorRect *m, int n, int screenWidth, int screenHeight);

// ---- RANDR ----
void randrRegister(XioRec *x, int major, int firstEvent, int firstError);
void randrScreenChange(XioRec *x, const unsigned char *event);

// ---- XFree86-Misc ----
struct KbdRec {
    uint32_t type, rate, delay;
    uint8_t servnumlock;
};
struct MseRec {
    uint32_t type, baudrate, samplerate, resolution, buttons;
    uint8_t emulate3buttons, chordmiddle;
    uint32_t emulate3timeout, flags, devnamelen;
    char *devname;
};
extern KbdRec kbd;
extern MseRec mse;
void xf86miscRegister(XioRec *x, int major, int firstEvent, int firstError);
int xf86miscParseKbd(const uint8_t *reply, size_t len, KbdRec *k);
int xf86miscParseMouse(const uint8_t *reply, size_t len, MseRec *m);

// ---- XFree86-VidModeExtension ----
struct ModeLine {
    uint32_t dotclock;
    uint32_t hdisplay, hsyncstart, hsyncend, htotal, hskew;
    uint32_t vdisplay, vsyncstart, vsyncend, vtotal;
    uint32_t flags;
    ModeLine *next;
};
struct MonitorRec {
    char *vendor, *model;
    int nhsync, nvsync;
    float hlo[8], hhi[8], vlo[8], vhi[8];
};
struct VidModeRec {
    int screen;
    float gamma[3];
    int32_t viewport[4];
    ModeLine *modes;
    ModeLine current;
    MonitorRec monitor;
    uint32_t dotclockFlags;
    int nclocks;
    uint32_t *clocks;
    int nmodes;
    int rampSize;
    uint16_t *ramp;  // red, green, blue arrays of rampSize each
    int major, minor;  // the server's version
};
extern VidModeRec scrn;
void xf86vidmodeRegister(XioRec *x, int major, int firstEvent, int firstError);
void xf86vidmodeGetParams(void);
// Reply parsers on the record (1 read, 0 refused: the record is left as it was).
int vidmodeParseGamma(VidModeRec *s, const uint8_t *reply, size_t len);
int vidmodeParseRamp(VidModeRec *s, const uint8_t *reply, size_t len);
int vidmodeParseDotClocks(VidModeRec *s, const uint8_t *reply, size_t len);
int vidmodeParseMonitor(VidModeRec *s, const uint8_t *reply, size_t len);
int vidmodeParseAllModeLines(VidModeRec *s, const uint8_t *reply, size_t len);
int vidmodeParseModeLine(VidModeRec *s, const uint8_t *reply, size_t len);
int CompareModeLines(const ModeLine *a, const ModeLine *b);
int GetCurrentModeIndex(int screen);
void AppendModeLine(VidModeRec *s, const ModeLine *m);
void QRNGetVidModeParams(void);
void vidmodeFree(VidModeRec *s);

// ---- XKEYBOARD ----
// Stores the codes, makes the connection an XKB client (UseExtension) and follows the
// keyboard through XKB's events (a new keyboard, the map, the group compatibility map).
void xkbRegister(XioRec *x, int major, int firstEvent, int firstError);
int xkbUseExtension(XioRec *x);
void xkbBell(XioRec *x, int, int, uint32_t volume);
// Bell; 0 when XKEYBOARD is not usable (the UseExtension of the registration failed).
int xkbRing(uint32_t volume);

// ---- SHAPE ----
void shapeRegister(XioRec *x, int major, int firstEvent, int firstError);
int shapeSet(WindowRec *w, uint32_t kind, const uint8_t *data, int length);
int shapeQueryVersion(void);

// Forgets every registration (a new engine start registers again).
void smallextReset(void);

#endif
