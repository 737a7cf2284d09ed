// The lexical rules of the plain GraphML scanner (graphml_load_plain.cpp, graphml_plain_attrs.cpp):
// byte classes, characters XML 1.0 allows in strict UTF-8, references, names and white space.
// Every scanned range ends in a '<', which stops each of these loops, so they run without bounds
// checks.
#pragma once

#include "graphml/graphml_scan.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnis::py::graphml::plain {

// Byte classes.
enum : uint8_t {
    kNameStart = 1,  // ASCII letter or '_'
    kNameChar = 2,   // the above, digits, '.', '-'
    kSpace = 4,      // XML white space
    kTextStop = 8,   // ends a clean run of character data: < & ] CR, controls, non-ASCII
    kAttrStop = 16,  // ends a clean run of an attribute value: < & " ' TAB LF CR, controls, non-ASCII
    kUriChar = 32,   // allowed in a namespace name here: printable ASCII but for "'<>&{}\ and space
};

constexpr std::array<uint8_t, 256> make_classes() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        uint8_t v = 0;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter || c == '_') v |= kNameStart | kNameChar;
        if ((c >= '0' && c <= '9') || c == '.' || c == '-') v |= kNameChar;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') v |= kSpace;
        if (c == '<' || c == '&' || c == ']' || c == '\r' || (c < 0x20 && c != '\t' && c != '\n') || c >= 0x80)
            v |= kTextStop;
        if (c == '<' || c == '&' || c == '"' || c == '\'' || c < 0x20 || c >= 0x80) v |= kAttrStop;
        constexpr std::string_view kNotInUri = "\"'<>&{}\\";
        if (c > 0x20 && c < 0x7F && kNotInUri.find(static_cast<char>(c)) == std::string_view::npos) v |= kUriChar;
        t[static_cast<size_t>(c)] = v;
    }
    return t;
}
constexpr std::array<uint8_t, 256> kClass = make_classes();

inline uint8_t cls(const char *p) { return kClass[static_cast<unsigned char>(*p)]; }

// The length of the UTF-8 sequence of a character XML 1.0 allows at p (its first byte >= 0x80),
// as strict as the interpreter's decoder; 0 for anything else. Reads no further than the first
// byte that is not a continuation byte, so the '<' that ends every scanned range stops it.
inline size_t utf8_char(const char *s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    const common::Utf8Lead lead = common::utf8_lead(p[0]);
    if (!lead.need || p[1] < lead.lo || p[1] > lead.hi) return 0;
    for (int i = 2; i <= lead.need; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    if (p[0] == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return 0;  // U+FFFE, U+FFFF
    return static_cast<size_t>(lead.need) + 1;
}

inline void put_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The reference at p ('&'): its end (past ';') and, when `out` is given, its character appended;
// null when it is not a predefined entity or a character reference to a character XML allows.
inline const char *reference(const char *p, std::string *out) {
    const char *q = p + 1;
    if (*q == '#') {
        ++q;
        const bool hex = *q == 'x';
        if (hex) ++q;
        uint32_t cp = 0;
        const char *digits = q;
        for (;; ++q) {
            const char c = *q;
            uint32_t d;
            if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
            else if (hex && c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
            else if (hex && c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
            else break;
            cp = cp * (hex ? 16 : 10) + d;
            if (cp > 0x10FFFF) return nullptr;
        }
        if (q == digits || *q != ';') return nullptr;
        const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
        if (!allowed) return nullptr;
        if (out) put_utf8(*out, cp);
        return q + 1;
    }
    static constexpr struct {
        std::string_view name;
        char c;
    } kPredefined[] = {{"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
    for (const auto &e : kPredefined) {
        // Compared byte by byte: the ';' or any other byte ends a mismatch before the range ends.
        size_t i = 0;
        while (i < e.name.size() && q[i] == e.name[i]) ++i;
        if (i == e.name.size()) {
            if (out) *out += e.c;
            return q + i;
        }
    }
    return nullptr;
}

// An ASCII name without a colon; its end, or null.
inline const char *name(const char *p) {
    if (!(cls(p) & kNameStart)) return nullptr;
    ++p;
    while (cls(p) & kNameChar) ++p;
    return p;
}

inline const char *spaces(const char *p) {
    while (cls(p) & kSpace) ++p;
    return p;
}

}  // namespace tarnis::py::graphml::plain
