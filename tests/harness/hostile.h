// The hostile peer values of the fault suites, for every window that shows a peer's text or
// number: texts that must not push a window past the screen, numbers that must be read
// unsigned.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace hostile {

// One unbroken word of 4,000 characters.
inline std::string longWord()
{
    return std::string(4000, 'w');
}

// 200 line ends, each after one character.
inline std::string lineEnds()
{
    std::string s;
    for (int i = 0; i < 200; i++)
        s += "x\n";
    return s;
}

// A megabyte of short words.
inline std::string megabyte()
{
    std::string s;
    while (s.size() < (1u << 20))
        s += "mega ";
    return s.substr(0, 1u << 20);
}

// Bytes that are not UTF-8 (a lone continuation, a cut sequence, an invalid lead, Latin-1).
inline std::string notUtf8()
{
    return "bad\x80\xc3(\xff\xfe r\xe9sum\xe9";
}

struct Value {
    const char *name;
    std::string text;
    uint32_t number;
};

// Each text beside a small number, then a plain text beside 2^31 and 2^32-1.
inline std::vector<Value> values()
{
    return {
        {"4,000-character word", longWord(), 7},
        {"200 line ends", lineEnds(), 7},
        {"megabyte", megabyte(), 7},
        {"not UTF-8", notUtf8(), 7},
        {"2^31", "plain", 2147483648u},
        {"2^32-1", "plain", 4294967295u},
    };
}

// Names a file system, a user or a peer can hold, each saved and read back byte for byte or
// refused before anything is written: the longest file name, one of three-byte characters as
// long as it gets, line ends, Latin-1 bytes.
struct Name {
    const char *what;
    std::string text;
};

inline std::vector<Name> names()
{
    std::string cjk;
    for (int i = 0; i < 82; i++)
        cjk += "\xe6\x97\xa5";  // U+65E5
    return {
        {"a name of 255 bytes", std::string(255, 'n')},
        {"82 three-byte characters", cjk},
        {"a name with LF", "desk\nevil.example:6000"},
        {"a name with CR", "desk\revil.example:6000"},
        {"a Latin-1 name", "J\xfcrgen's d\xe9sk"},
    };
}

}  // namespace hostile
