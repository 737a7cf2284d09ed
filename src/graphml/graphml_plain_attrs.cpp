// The plain GraphML scanner's start-tag attributes (graphml_plain_attrs.hpp).
#include "graphml/graphml_plain_attrs.hpp"
#include "graphml/graphml_plain_lex.hpp"

#include <utility>
#include <vector>

namespace tarnis::py::graphml::plain {
namespace {

// A namespace may not be bound to these (expat refuses), nor may a prefix starting "xml".
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNs = "http://www.w3.org/2000/xmlns/";

}  // namespace

// Builds the value in this attribute's own slot of decoded_, so the returned view holds until that
// slot is decoded again. parse() already accepted every reference in the raw text, so reference()
// always finds its end here. Example: raw "a&amp;\r\nb" gives "a& b".
std::string_view TagAttrs::decode(size_t i) const {
    std::string &out = decoded_[i];
    out.clear();
    const char *p = a_[i].raw.data(), *end = p + a_[i].raw.size();
    while (p < end) {
        const char c = *p;
        if (c == '&') {
            p = reference(p, &out);
        } else if (c == '\t' || c == '\n') {
            out += ' ';
            ++p;
        } else if (c == '\r') {
            out += ' ';  // CR LF and a lone CR are one line end, which becomes one space
            p += (p + 1 < end && p[1] == '\n') ? 2 : 1;
        } else {
            out += c;
            ++p;
        }
    }
    return out;
}

// The attribute is written into a_[n_], but n_ only grows on success, so a refused attribute never
// counts.
const char *TagAttrs::parse(const char *p) {
    const char *q = name(p);
    if (!q) return nullptr;
    if (*q == ':') {
        const char *local = name(q + 1);  // prefix:local, checked against the bindings later
        // Both "a:" and "a:b:c" are refused.
        if (!local || *local == ':') return nullptr;
        q = local;
    }
    RawAttr &a = a_[n_];
    a.name = std::string_view(p, static_cast<size_t>(q - p));
    q = spaces(q);
    if (*q != '=') return nullptr;
    q = spaces(q + 1);
    const char quote = *q;
    if (quote != '"' && quote != '\'') return nullptr;
    const char *v = ++q;
    bool plain = true;
    for (;;) {
        while (!(cls(q) & kAttrStop)) ++q;
        const unsigned char c = static_cast<unsigned char>(*q);
        if (c == static_cast<unsigned char>(quote)) break;
        // The other quote and '>' stand in the value as written and keep it plain.
        if (c == '"' || c == '\'' || c == '>') {
            ++q;
        } else if (c == '&') {
            if (!(q = reference(q, nullptr))) return nullptr;
            plain = false;
        } else if (c == '\t' || c == '\n' || c == '\r') {
            ++q;
            plain = false;
        } else if (c >= 0x80) {
            const size_t n = utf8_char(q);
            if (!n) return nullptr;
            q += n;
        } else {
            return nullptr;  // '<' or a control character
        }
    }
    a.raw = std::string_view(v, static_cast<size_t>(q - v));
    a.plain = plain;
    ++n_;
    // The position past the closing quote.
    return q + 1;
}

bool TagAttrs::check(bool root, std::string *default_ns, bool *in_ns) const {
    // Pairwise comparison, bounded because n_ never exceeds kMax.
    for (size_t i = 0; i < n_; ++i)
        for (size_t j = 0; j < i; ++j)
            if (a_[i].name == a_[j].name) return false;
    bool prefixed = false;
    for (size_t i = 0; i < n_; ++i) {
        const std::string_view n = a_[i].name;
        const bool decl = n == "xmlns" || n.starts_with("xmlns:");
        if (!decl && n.find(':') == std::string_view::npos) continue;
        // Namespace declarations and prefixed attributes are refused on any tag but the root.
        if (!root) return false;
        if (!decl) {
            prefixed = true;
            continue;
        }
        const std::string_view uri = value(i);
        for (char c : uri)
            if (!(cls(&c) & kUriChar)) return false;
        if (uri == kXmlNs || uri == kXmlnsNs) return false;
        if (n == "xmlns") {
            default_ns->assign(uri);
            *in_ns = !uri.empty();
            continue;
        }
        const std::string_view prefix = n.substr(6);
        // The "| 0x20" test matches any case, so "XMLfoo" is refused as well as "xmlfoo".
        if (uri.empty() || (prefix.size() >= 3 && (prefix[0] | 0x20) == 'x' && (prefix[1] | 0x20) == 'm' &&
                            (prefix[2] | 0x20) == 'l'))
            return false;
    }
    // Without prefixed attributes there are no bindings to resolve.
    if (!prefixed) return true;
    // Each prefix bound here, and no two attributes with the same namespace and local name.
    auto uri_of = [&](std::string_view prefix) -> std::optional<std::string_view> {
        for (size_t i = 0; i < n_; ++i) {
            const std::string_view n = a_[i].name;
            if (n.size() == prefix.size() + 6 && n.starts_with("xmlns:") && n.substr(6) == prefix)
                return value(i);
        }
        return std::nullopt;
    };
    std::vector<std::pair<std::string, std::string_view>> seen;
    for (size_t i = 0; i < n_; ++i) {
        const std::string_view n = a_[i].name;
        const size_t colon = n.find(':');
        // Declarations are only targets of uri_of() and are not checked as attributes.
        if (colon == std::string_view::npos || n.starts_with("xmlns:")) continue;
        const auto uri = uri_of(n.substr(0, colon));
        if (!uri) return false;
        const std::string_view local = n.substr(colon + 1);
        // Example: with xmlns:a="u" and xmlns:b="u", both a:x and b:x resolve to ("u", "x"), so
        // the second is refused.
        for (const auto &[u, l] : seen)
            if (u == *uri && l == local) return false;
        // The URI is copied because a later uri_of() for the same declaration decodes that
        // declaration's slot again.
        seen.emplace_back(std::string(*uri), local);
    }
    return true;
}

}  // namespace tarnis::py::graphml::plain
