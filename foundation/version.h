// Version records: printed major.minor.beta.update, read back from text with
// the third number into update and the fourth into beta (stored connection
// documents rely on that mapping).
#pragma once
#include <stdint.h>

// The client's own version, defined once: the device description, the trace start, the
// connection documents and the version line all take it from here.
#define TVMXC_VERSION_MAJOR 13
#define TVMXC_VERSION_MINOR 8
#define TVMXC_VERSION_BETA 9
#define TVMXC_VERSION_UPDATE 991
#define TVMXC_VERSION_STR2(x) #x
#define TVMXC_VERSION_STR(x) TVMXC_VERSION_STR2(x)
#define TVMXC_VERSION_TEXT                                                                   \
    TVMXC_VERSION_STR(TVMXC_VERSION_MAJOR) "." TVMXC_VERSION_STR(TVMXC_VERSION_MINOR) "." \
        TVMXC_VERSION_STR(TVMXC_VERSION_BETA) "." TVMXC_VERSION_STR(TVMXC_VERSION_UPDATE)

struct VER {
    uint8_t major;
    uint8_t minor;
    uint8_t beta;
    uint16_t update;
};

enum { VER_TEXT_SIZE = 18 };  // "255.255.255.65535" and the NUL

void VER_initVersion(VER *v, int major, int minor, int beta, int update);
VER *VER_newVersion(int major, int minor, int beta, int update);
VER *VER_dupVersion(const VER *v);
VER *VER_newFromStr(const char *text);  // NULL unless four numbers
void VER_freeVersion(VER *v);
void VER_print(const VER *v, char *buf);  // buf holds VER_TEXT_SIZE bytes

int VER_lessThan(const VER *a, const VER *b);     // major, minor, beta; 0 for NULL
int VER_lessThan_Compare_nPatch(const VER *a, const VER *b);  // major, minor, update
int VER_greaterThan(const VER *a, const VER *b);  // major, minor, beta; 1 for NULL
int VER_sameProduct(const VER *a, const VER *b);
int VER_equal(const VER *a, const VER *b);
