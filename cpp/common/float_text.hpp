// A double as Python's repr() writes it: the shortest text that reads back as the same double,
// in fixed notation from 1e-4 up to below 1e16 ("0.0001", "123.0") and in exponent notation
// outside ("1e-05", "1.5e+16"). The GraphML writer and the native score tables both write it, so
// their numbers match those Python writes.
#pragma once

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace tarnis::common {

// Writes repr(v) at p (room for 32 bytes) and returns its end.
inline char *put_float_repr(char *p, double v) {
    if (std::isnan(v)) {
        std::memcpy(p, "nan", 3);
        return p + 3;
    }
    if (std::signbit(v)) {
        *p++ = '-';
        v = -v;
    }
    if (std::isinf(v)) {
        std::memcpy(p, "inf", 3);
        return p + 3;
    }
    if (v == 0.0) {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    char sci[40];
    char *end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    char digits[24];
    int nd = 0;
    const char *q = sci;
    digits[nd++] = *q++;
    if (*q == '.') {
        ++q;
        while (*q != 'e') digits[nd++] = *q++;
    }
    ++q;  // 'e'
    const bool negative_exp = *q == '-';
    ++q;  // sign
    int exp = 0;
    while (q < end) exp = exp * 10 + (*q++ - '0');
    if (negative_exp) exp = -exp;

    if (exp < -4 || exp >= 16) {
        *p++ = digits[0];
        if (nd > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, static_cast<size_t>(nd - 1));
            p += nd - 1;
        }
        *p++ = 'e';
        *p++ = exp < 0 ? '-' : '+';
        const int a = exp < 0 ? -exp : exp;
        if (a < 10) *p++ = '0';
        p = std::to_chars(p, p + 4, a).ptr;
    } else if (exp >= 0) {
        for (int i = 0; i <= exp; ++i) *p++ = i < nd ? digits[i] : '0';
        *p++ = '.';
        if (nd > exp + 1) {
            std::memcpy(p, digits + exp + 1, static_cast<size_t>(nd - exp - 1));
            p += nd - exp - 1;
        } else {
            *p++ = '0';
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -exp - 1; ++i) *p++ = '0';
        std::memcpy(p, digits, static_cast<size_t>(nd));
        p += nd;
    }
    return p;
}

// Appends repr(v) to out.
inline void append_float_repr(std::string &out, double v) {
    char buf[32];
    out.append(buf, put_float_repr(buf, v));
}

}  // namespace tarnis::common
