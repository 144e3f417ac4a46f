// Byte strings written as hex text in tests: hex("0a 03 61") is {0x0a, 0x03, 0x61}.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace harness {

typedef std::vector<uint8_t> Bytes;

inline Bytes hex(const char *text)
{
    Bytes out;
    unsigned v;
    int n;
    while (sscanf(text, " %2x%n", &v, &n) == 1) {
        out.push_back(uint8_t(v));
        text += n;
    }
    return out;
}

}  // namespace harness
