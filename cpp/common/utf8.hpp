// The strict UTF-8 rule, in one place for every reader of text (the GraphML scanners, the compact
// graph's edge-list reader): what the interpreter's decoder accepts, so that a text these readers
// take is one Python takes too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnis::common {

// The rule the interpreter's decoder applies (no overlong forms, no surrogates, nothing above
// U+10FFFF), by a sequence's first byte: how many continuation bytes follow and the range of the
// first of them (the others are 0x80..0xBF). `need` 0: the byte cannot start a sequence.
struct Utf8Lead {
    int need;
    unsigned char lo, hi;
};

constexpr Utf8Lead utf8_lead(unsigned char c) {
    if (c < 0xC2) return {0, 0, 0};
    if (c < 0xE0) return {1, 0x80, 0xBF};
    if (c < 0xF0) return {2, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80), static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
    if (c < 0xF5) return {3, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80), static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
    return {0, 0, 0};
}

// The rule over bytes fed in pieces.
class Utf8Check {
  public:
    bool feed(const unsigned char *p, size_t n) {
        size_t i = 0;
        while (i < n) {
            if (need_ == 0) {
                while (i + 8 <= n) {
                    uint64_t w;
                    std::memcpy(&w, p + i, 8);
                    if (w & 0x8080808080808080ULL) break;
                    i += 8;
                }
                if (i == n) break;
                const unsigned char c = p[i++];
                if (c < 0x80) continue;
                const Utf8Lead lead = utf8_lead(c);
                if (!lead.need) return false;
                need_ = lead.need;
                lo_ = lead.lo;
                hi_ = lead.hi;
            } else {
                const unsigned char c = p[i++];
                if (c < lo_ || c > hi_) return false;
                --need_;
                lo_ = 0x80;
                hi_ = 0xBF;
            }
        }
        return true;
    }
    bool complete() const { return need_ == 0; }

  private:
    int need_ = 0;
    unsigned char lo_ = 0x80, hi_ = 0xBF;
};

}  // namespace tarnis::common
