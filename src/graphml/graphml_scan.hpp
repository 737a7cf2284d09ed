// What every native GraphML scanner shares: the graph module's loader (graphml_load_plain.cpp,
// graphml_load_scan.cpp) and the reader of other tools' documents (graphml_foreign_scan.cpp). The
// interpreter's own expat, reached through pyexpat's C API capsule, and a start tag's attributes
// as it reports them; a table of the names a document repeats; and number
// texts read without the interpreter. GraphML's own names are in graphml_names.hpp, the strict UTF-8
// rule in utf8.hpp.
#pragma once

#include "frame/fast_path.hpp"
#include "graphml/graphml_names.hpp"
#include "keyed_hash.hpp"
#include "utf8.hpp"

#include <expat.h>
#include <pyexpat.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnis::py::graphml {

// In the scanners' records: no such attribute, no text.
constexpr uint32_t kAbsent = UINT32_MAX;

// Bytes the readers read and parse at a time: a document is never held whole.
constexpr Py_ssize_t kReadChunk = Py_ssize_t{1} << 20;

// Null (no error set) when the interpreter's expat cannot be used. Each module asks once, while it
// executes, and keeps the answer in its state.
inline const PyExpat_CAPI *expat_api() {
    auto *capi = static_cast<const PyExpat_CAPI *>(PyCapsule_Import(PyExpat_CAPSULE_NAME, 0));
    if (!capi) {
        PyErr_Clear();
        return nullptr;
    }
    if (std::strcmp(capi->magic, PyExpat_CAPI_MAGIC) != 0 || capi->size < static_cast<int>(sizeof(PyExpat_CAPI)))
        return nullptr;
    return capi;
}

// Distinct strings, numbered in order of first sight; node names repeat across edges. A slot
// holds what a probe compares, the first eight bytes included, so a hit on a short name (most
// are) reads the slot only.
class NameTable {
  public:
    uint32_t intern(const char *s, size_t n) { return intern(s, n, hash(s, n)); }

    // The hash of a name to intern soon, with its slot's memory requested meanwhile.
    uint64_t prefetch(const char *s, size_t n) const {
        const uint64_t h = hash(s, n);
        if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<size_t>(h) & (slots_.size() - 1)]);
        return h;
    }

    // `h`: the name's hash, from prefetch().
    uint32_t intern(const char *s, size_t n, uint64_t h) {
        if (count_ * 2 >= slots_.size()) grow();
        const uint64_t head = head_of(s, n);
        const size_t mask = slots_.size() - 1;
        size_t i = static_cast<size_t>(h) & mask;
        for (;; i = (i + 1) & mask) {
            const Slot &slot = slots_[i];
            if (!slot.id1) break;
            // Past the head, the bytes are compared where the table keeps them.
            if (slot.hash == h && slot.head == head && slot.len == n &&
                (n <= 8 || std::memcmp(bytes_.data() + offsets_[slot.id1 - 1] + 8, s + 8, n - 8) == 0))
                return slot.id1 - 1;
        }
        if (n > UINT32_MAX) throw std::length_error("name too long");
        const uint32_t id = count_++;
        offsets_.push_back(bytes_.size());
        slots_[i] = {h, head, static_cast<uint32_t>(n), id + 1};
        bytes_.insert(bytes_.end(), s, s + n);
        return id;
    }
    // The id of a name already in the table, or kAbsent; `h` from prefetch(). Reads only, so
    // several threads may look up at once while none interns.
    uint32_t find(const char *s, size_t n, uint64_t h) const {
        if (slots_.empty()) return kAbsent;
        const uint64_t head = head_of(s, n);
        const size_t mask = slots_.size() - 1;
        for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
            const Slot &slot = slots_[i];
            if (!slot.id1) return kAbsent;
            if (slot.hash == h && slot.head == head && slot.len == n &&
                (n <= 8 || std::memcmp(bytes_.data() + offsets_[slot.id1 - 1] + 8, s + 8, n - 8) == 0))
                return slot.id1 - 1;
        }
    }
    uint32_t size() const { return count_; }
    std::string_view at(uint32_t id) const {
        const size_t end = id + 1 < count_ ? offsets_[id + 1] : bytes_.size();
        return {bytes_.data() + offsets_[id], end - offsets_[id]};
    }

  private:
    struct Slot {
        uint64_t hash;
        uint64_t head;  // the first eight bytes, zero-padded
        uint32_t len;
        uint32_t id1;  // id + 1; 0: empty
    };

    static uint64_t head_of(const char *s, size_t n) {
        uint64_t w = 0;
        std::memcpy(&w, s, n < 8 ? n : 8);
        return w;
    }
    // Keyed, so that no document can be written whose ids all probe from one slot (keyed_hash.hpp).
    static uint64_t hash(const char *s, size_t n) { return common::keyed_hash::hash(s, n); }
    void grow() {
        std::vector<Slot> slots(slots_.empty() ? 1024 : slots_.size() * 2, Slot{0, 0, 0, 0});
        const size_t mask = slots.size() - 1;
        for (const Slot &old : slots_) {
            if (!old.id1) continue;
            size_t i = static_cast<size_t>(old.hash) & mask;
            while (slots[i].id1) i = (i + 1) & mask;
            slots[i] = old;
        }
        slots_.swap(slots);
    }

    std::vector<char> bytes_;
    std::vector<size_t> offsets_;
    std::vector<Slot> slots_;
    uint32_t count_ = 0;
};

// Number texts read without the interpreter where they are plain; what they give is what int()
// and float() give for them.

struct TextRef {
    const char *p;
    size_t n;
};

// The value of a plain decimal integer text that fits a long long.
inline bool plain_int(TextRef t, long long *out) {
    size_t i = 0;
    bool neg = false;
    if (t.n > 0 && (t.p[0] == '-' || t.p[0] == '+')) {
        neg = t.p[0] == '-';
        i = 1;
    }
    if (t.n - i == 0 || t.n - i > 18) return false;
    long long v = 0;
    for (; i < t.n; ++i) {
        const char c = t.p[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = neg ? -v : v;
    return true;
}

// The value of a plain decimal text ([-]digits[.digits][e[+-]digits]). Both this and the
// interpreter round correctly, so they agree.
inline bool plain_float(TextRef t, double *out) {
    size_t i = 0;
    const size_t n = t.n;
    const char *p = t.p;
    if (i < n && p[i] == '-') ++i;
    const size_t int_start = i;
    while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
    if (i == int_start) return false;
    if (i < n && p[i] == '.') {
        const size_t frac = ++i;
        while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
        if (i == frac) return false;
    }
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
        ++i;
        if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
        const size_t exp = i;
        while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
        if (i == exp) return false;
    }
    if (i != n) return false;
    auto r = std::from_chars(p, p + n, *out);
    return r.ec == std::errc() && r.ptr == p + n;
}

// int(text) (`integer`) or float(text) into *out for the plain texts above; Declined for any
// other text, which the caller converts through the interpreter.
inline Fast fast_number(bool integer, TextRef t, Ref *out) {
    long long i;
    double d;
    if (integer ? !plain_int(t, &i) : !plain_float(t, &d)) return Fast::Declined;
    out->reset(integer ? PyLong_FromLongLong(i) : PyFloat_FromDouble(d));
    return *out ? Fast::Done : Fast::Failed;
}


// A start tag's attributes as expat reports them: `get(name)` gives an unprefixed attribute's
// normalised value, or nothing.
struct ExpatAttrs {
    const XML_Char **atts;
    std::optional<std::string_view> get(const char *name) const {
        for (const XML_Char **a = atts; *a; a += 2)
            if (std::strcmp(a[0], name) == 0) return std::string_view(a[1]);
        return std::nullopt;
    }
};

// The text as a str, or None when absent; a new reference.
inline PyObject *opt_str(const std::optional<std::string> &s) {
    if (!s) return Py_NewRef(Py_None);
    return PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "strict");
}


}  // namespace tarnis::py::graphml
