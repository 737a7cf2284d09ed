// A start tag's attributes as the plain GraphML scanner (graphml_load_plain.cpp) reads them: each
// attribute as written, checked as expat checks it, its value normalised only when loading asks
// for it; and the namespace rules the plain scanner holds a tag to.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnis::py::graphml::plain {

// An attribute of a start tag as written: its name and its raw value between the quotes.
struct RawAttr {
    std::string_view name, raw;
    bool plain;  // the raw value is the value: no reference, no white space to normalise
};

class TagAttrs {
  public:
    static constexpr size_t kMax = 16;  // more than documents here carry: left to expat

    void clear() { n_ = 0; }
    bool full() const { return n_ == kMax; }

    // One attribute at p: name S? = S? quoted value, taken in. Its end, or null to refuse the
    // document. Room for it is the caller's to check (full()).
    const char *parse(const char *p);

    // No attribute twice; namespace declarations and prefixed attributes on the root only, in
    // the forms expat reads as plain as they look. A default namespace declared on the root is
    // given in *default_ns and *in_ns. false refuses the document.
    bool check(bool root, std::string *default_ns, bool *in_ns) const;

    // The normalised value of an unprefixed attribute, or nothing; valid until the next tag.
    std::optional<std::string_view> get(const char *name) const {
        for (size_t i = 0; i < n_; ++i)
            if (a_[i].name == name) return value(i);
        return std::nullopt;
    }

  private:
    std::string_view value(size_t i) const { return a_[i].plain ? a_[i].raw : decode(i); }
    // The value of an attribute whose raw text holds references or white space to normalise.
    std::string_view decode(size_t i) const;

    std::array<RawAttr, kMax> a_;
    size_t n_ = 0;
    mutable std::array<std::string, kMax> decoded_;
};

}  // namespace tarnis::py::graphml::plain
