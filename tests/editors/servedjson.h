// The decoded fields of the simulated connection server's served requests (JSON text of
// strings, numbers and lists) read back as values, for the editors' tests.
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

namespace servedjson {

// Turns JSON text of strings, numbers and nested lists into a tree of values. parse starts parseAt
// at position 0, and parseAt calls itself for list items, sharing one position that a call leaves
// just behind what it read; appendCode turns escaped codes into bytes on the way. The last two
// functions work on plain comma-separated text instead and cut out the file's name or its owner.
struct Value {
    enum Kind { kNull, kString, kNumber, kList } kind = kNull;
    std::string text;  // a string's bytes (each \u00XX one byte, as the server reads Latin-1)
    double number = 0;
    std::vector<Value> items;
    const Value &operator[](size_t i) const
    {
        // An index past the end yields this shared kNull value, so a chained lookup such as
        // v[2][0].text on a short list gives an empty string.
        static const Value none;
        return i < items.size() ? items[i] : none;
    }
    size_t size() const { return items.size(); }
};

inline void appendCode(std::string &out, unsigned c)
{
    // Codes below 0x100 stay one byte, so 0x00E9 gives E9; larger ones become UTF-8, so 0x20AC
    // gives E2 82 AC.
    if (c < 0x100) {
        out += (char)c;
    } else if (c < 0x800) {
        out += (char)(0xC0 | (c >> 6));
        out += (char)(0x80 | (c & 0x3F));
    } else {
        out += (char)(0xE0 | (c >> 12));
        out += (char)(0x80 | ((c >> 6) & 0x3F));
        out += (char)(0x80 | (c & 0x3F));
    }
}

inline Value parseAt(const std::string &t, size_t &p)
{
    Value v;
    while (p < t.size() && (t[p] == ' ' || t[p] == '\n'))
        p++;
    if (p >= t.size())
        return v;
    char c = t[p];
    if (c == '"') {
        v.kind = Value::kString;
        for (p++; p < t.size() && t[p] != '"'; p++) {
            if (t[p] != '\\') {
                v.text += t[p];
                continue;
            }
            char e = t[++p];
            switch (e) {
            case 'n': v.text += '\n'; break;
            case 't': v.text += '\t'; break;
            case 'r': v.text += '\r'; break;
            case 'b': v.text += '\b'; break;
            case 'f': v.text += '\f'; break;
            case 'u':
                appendCode(v.text, (unsigned)strtoul(t.substr(p + 1, 4).c_str(), nullptr, 16));
                // Stops on the last hex digit; the loop's own p++ then steps past it.
                p += 4;
                break;
            default: v.text += e;
            }
        }
        p++;
    } else if (c == '[') {
        v.kind = Value::kList;
        p++;
        for (;;) {
            while (p < t.size() && (t[p] == ' ' || t[p] == ','))
                p++;
            if (p >= t.size() || t[p] == ']')
                break;
            v.items.push_back(parseAt(t, p));
        }
        p++;
    } else {
        size_t e = t.find_first_of(",]", p);
        std::string word = t.substr(p, e == std::string::npos ? std::string::npos : e - p);
        p = e == std::string::npos ? t.size() : e;
        if (word != "null" && word != "true" && word != "false") {
            v.kind = Value::kNumber;
            v.number = strtod(word.c_str(), nullptr);
        } else
            v.number = word == "true";
    }
    return v;
}

inline Value parse(const std::string &text)
{
    size_t p = 0;
    return parseAt(text, p);
}

// The name part of a user-file text "owner,type,name,,".
inline std::string fileName(const std::string &csv)
{
    size_t a = csv.find(',');
    // Without a first comma b is npos too, so the one test below returns such text whole.
    size_t b = a == std::string::npos ? a : csv.find(',', a + 1);
    if (b == std::string::npos)
        return csv;
    size_t e = csv.find(',', b + 1);
    return csv.substr(b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
}
inline std::string fileOwner(const std::string &csv) { return csv.substr(0, csv.find(',')); }

}  // namespace servedjson
