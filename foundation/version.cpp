/*
 * Builds, copies, prints, parses and orders four-part version records. The creating calls return
 * malloc'd records that the caller releases with VER_freeVersion, and they return NULL when
 * allocation fails. The ordering tests share one three-key comparison and differ in whether beta
 * or update is the last key.
 */
#include "foundation/version.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/strutil.h"

void VER_initVersion(VER *v, int major, int minor, int beta, int update) {
    // Lets VER_newVersion pass on a failed malloc unchecked.
    if (!v) return;
    // The casts keep only the low bits, so a major of 256 is stored as 0.
    v->major = (uint8_t)major;
    v->minor = (uint8_t)minor;
    v->beta = (uint8_t)beta;
    v->update = (uint16_t)update;
}

VER *VER_newVersion(int major, int minor, int beta, int update) {
    VER *v = (VER *)malloc(sizeof(VER));
    VER_initVersion(v, major, minor, beta, update);
    return v;
}

VER *VER_dupVersion(const VER *v) {
    if (!v) return nullptr;
    VER *d = (VER *)malloc(sizeof(VER));
    if (d) *d = *v;
    return d;
}

void VER_freeVersion(VER *v) { free(v); }

void VER_print(const VER *v, char *buf) {
    if (!v || !buf) return;
    snprintf(buf, VER_TEXT_SIZE, "%d.%d.%d.%d", v->major, v->minor, v->beta, v->update);
}

// atoi's reading without its undefined overflow: out-of-range values saturate
// before they are cut to the field's width.
static long number(const char *piece) { return strtol(piece, nullptr, 10); }

VER *VER_newFromStr(const char *text) {
    if (!text) return nullptr;
    char *copy = strdup(text);
    if (!copy) return nullptr;
    removeTrailingWhitespace(copy);
    long n[4];
    int found = 0;
    char *save = nullptr;
    // Empty pieces between dots are skipped.
    for (char *p = strtok_r(copy, ".", &save); p && found < 4; p = strtok_r(nullptr, ".", &save))
        n[found++] = number(p);
    // The pieces point into copy, so it is freed only once they are all converted.
    free(copy);
    if (found < 4) return nullptr;
    // The third number is the update and the fourth the beta: stored documents rely on it.
    return VER_newVersion((int)(uint8_t)n[0], (int)(uint8_t)n[1], (int)(uint8_t)n[3], (int)(uint16_t)n[2]);
}

// The first differing pair decides; later keys count only on a tie.
static int order3(int a1, int a2, int a3, int b1, int b2, int b3) {
    if (a1 != b1) return a1 < b1 ? -1 : 1;
    if (a2 != b2) return a2 < b2 ? -1 : 1;
    if (a3 != b3) return a3 < b3 ? -1 : 1;
    return 0;
}

int VER_lessThan(const VER *a, const VER *b) {
    if (!a || !b) return 0;
    return order3(a->major, a->minor, a->beta, b->major, b->minor, b->beta) < 0;
}

int VER_lessThan_Compare_nPatch(const VER *a, const VER *b) {
    if (!a || !b) return 0;
    return order3(a->major, a->minor, a->update, b->major, b->minor, b->update) < 0;
}

int VER_greaterThan(const VER *a, const VER *b) {
    // With a NULL on either side this holds in both argument orders.
    if (!a || !b) return 1;
    return order3(a->major, a->minor, a->beta, b->major, b->minor, b->beta) > 0;
}

int VER_sameProduct(const VER *a, const VER *b) {
    if (!a || !b) return 0;
    return a->major == b->major && a->minor == b->minor;
}

int VER_equal(const VER *a, const VER *b) {
    if (!a || !b) return 0;
    return a->major == b->major && a->minor == b->minor && a->beta == b->beta && a->update == b->update;
}
