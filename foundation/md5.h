// MD5 message digest (RFC 1321).
#pragma once

#include <cstdint>

struct md5_state_t {
    uint32_t count[2];  // bits hashed so far, low word first
    uint32_t abcd[4];   // chaining values
    uint8_t buf[64];    // partial block
};

void md5_init(md5_state_t *st);
// A non-positive length adds nothing.
void md5_append(md5_state_t *st, const uint8_t *data, int len);
void md5_finish(md5_state_t *st, uint8_t digest[16]);
