// A double as Python's repr() writes it: the shortest text that reads back as the same double,
// in fixed notation from 1e-4 up to below 1e16 ("0.0001", "123.0") and in exponent notation
// outside ("1e-05", "1.5e+16"). Score tables written natively match those written by Python.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace compact {

inline void append_float_repr(std::string &out, double v) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    if (std::signbit(v)) out += '-';
    v = std::fabs(v);
    if (v == 0.0) {
        out += "0.0";
        return;
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    // buf: d[.ddd]e(+|-)XX
    std::string digits;
    const char *p = buf;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') digits += *p;
    const int exp10 = std::atoi(std::string(p + 1, static_cast<const char *>(r.ptr)).c_str());
    const int n = static_cast<int>(digits.size());
    const int decpt = exp10 + 1;  // value = 0.digits * 10^decpt
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        const int e = decpt - 1;
        out += e < 0 ? "e-" : "e+";
        const int a = e < 0 ? -e : e;
        if (a < 10) out += '0';
        out += std::to_string(a);
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-decpt), '0');
        out += digits;
    } else if (decpt >= n) {
        out += digits;
        out.append(static_cast<size_t>(decpt - n), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<size_t>(decpt));
        out += '.';
        out.append(digits, static_cast<size_t>(decpt), std::string::npos);
    }
}

}  // namespace compact
