// The native GraphML reader's scanner for plain documents: the ones this module writes and the
// plain GraphML other tools write (an XML declaration, comments, one default namespace and the
// schema-location attribute on the root, elements without prefixes). It fills the same records
// with the same bytes as the expat scanner (graphml_load_scan.cpp), several times faster, since
// it knows no more of XML than these documents use.
//
// It accepts a document only when it is sure expat reads it the same way: well-formed as expat
// checks it, UTF-8 the interpreter's decoder takes, characters XML 1.0 allows. Anything else
// (a DOCTYPE, CDATA, processing instructions, prefixed elements, other encodings, entities
// beyond the predefined ones, any doubt) makes feed() or finish() refuse, and the caller then
// reads the document again from its start through expat, which decides.
//
// Pieces come in as read; the scanner keeps the unfinished tail of one piece (everything from
// the last '<' on, or an open comment) and scans it with the next. A token before the last '<'
// is complete or not well-formed, since only a comment can hold a '<'; that byte also stops every
// loop inside a tag, so tags are scanned without bounds checks.
#include "graphml/graphml_load.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace kst::graphml {
namespace {

constexpr std::string_view kGraphmlNs = "http://graphml.graphdrawing.org/xmlns";
// A namespace may not be bound to these (expat refuses), nor may a prefix starting "xml".
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNs = "http://www.w3.org/2000/xmlns/";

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
size_t utf8_char(const char *s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char c = p[0];
    if (c < 0xC2) return 0;
    if (c < 0xE0) return (p[1] >= 0x80 && p[1] <= 0xBF) ? 2 : 0;
    if (c < 0xF0) {
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        if (p[1] < lo || p[1] > hi || p[2] < 0x80 || p[2] > 0xBF) return 0;
        if (c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return 0;  // U+FFFE, U+FFFF
        return 3;
    }
    if (c < 0xF5) {
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (p[1] < lo || p[1] > hi || p[2] < 0x80 || p[2] > 0xBF || p[3] < 0x80 || p[3] > 0xBF) return 0;
        return 4;
    }
    return 0;
}

void put_utf8(std::string &out, uint32_t cp) {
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
const char *reference(const char *p, std::string *out) {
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

// An attribute of a start tag as written: its name and its raw value between the quotes.
struct RawAttr {
    std::string_view name, raw;
    bool plain;  // the raw value is the value: no reference, no white space to normalise
};

// A start tag's attributes, their values normalised when loading asks for one.
struct TagAttrs {
    static constexpr size_t kMax = 16;  // more than documents here carry: left to expat
    std::array<RawAttr, kMax> a;
    size_t n = 0;
    mutable std::array<std::string, kMax> decoded;

    std::string_view value(size_t i) const {
        if (a[i].plain) return a[i].raw;
        std::string &out = decoded[i];
        out.clear();
        const char *p = a[i].raw.data(), *end = p + a[i].raw.size();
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

    std::optional<std::string_view> get(const char *name) const {
        for (size_t i = 0; i < n; ++i)
            if (a[i].name == name) return value(i);
        return std::nullopt;
    }
};

class PlainParser final : public LoadParser {
  public:
    bool feed(const char *data, size_t size) override {
        if (failed_) return false;
        try {
            const size_t carried = buf_.size();
            buf_.insert(buf_.end(), data, data + size);
            const char *base = buf_.data();
            // The last '<': in the new piece, or else the one the carried bytes hold, whose place
            // is known, so that a long text is not searched again with every piece.
            const void *found = size ? memrchr(base + carried, '<', size) : nullptr;
            const size_t last = found ? static_cast<size_t>(static_cast<const char *>(found) - base) : carried_lt_;
            if (last == kNone) return true;  // no token can end yet
            const size_t used = scan(last);
            if (failed_) return false;
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used));
            carried_lt_ = last >= used ? last - used : kNone;
        } catch (...) {
            failed_ = true;  // memory or the records' limits: expat's route decides
        }
        return !failed_;
    }

    bool finish() override {
        if (failed_) return false;
        try {
            const size_t end = buf_.size();
            buf_.push_back('<');  // stops every loop at the end
            if (scan(end) != end) failed_ = true;
        } catch (...) {
            failed_ = true;
        }
        if (!root_done_ || !names_.empty()) failed_ = true;
        try {
            if (!failed_) fill_.finish();
        } catch (...) {
            failed_ = true;
        }
        buf_.clear();
        buf_.shrink_to_fit();
        return !failed_;
    }

    PyObject *build() override { return build_loaded_graph(fill_.r); }

  private:
    // Scans the buffer's tokens that start before `limit` (a '<' or the end sentinel); returns
    // where the unscanned rest starts. Sets failed_ to refuse the document.
    size_t scan(size_t limit) {
        const char *const base = buf_.data();
        const char *const lim = base + limit;
        const char *const buf_end = base + buf_.size();
        const char *p = base;
        while (p < lim) {
            const char *next;
            if (*p != '<') {
                next = text(p);
            } else if (p[1] == '/') {
                next = end_tag(p);
            } else if (p[1] == '!') {
                if (!(p[2] == '-' && p + 3 < buf_end && p[3] == '-')) return refuse();  // DOCTYPE, CDATA
                next = comment(p, buf_end);
                if (next == p) break;  // its end is in a later piece
            } else if (p[1] == '?') {
                next = declaration(p);
            } else {
                next = start_tag(p);
            }
            if (!next) return refuse();
            started_ = true;
            p = next;
        }
        return static_cast<size_t>(p - base);
    }

    size_t refuse() {
        failed_ = true;
        return 0;
    }

    // ---- tokens: each returns the end of the token, or null to refuse ----

    // Character data up to the next '<'.
    const char *text(const char *p) {
        if (names_.empty()) {
            // Before and after the root: white space only.
            while (cls(p) & kSpace) ++p;
            return *p == '<' ? p : nullptr;
        }
        const char *start = p;
        bool plain = true;
        for (;;) {
            while (!(cls(p) & kTextStop)) ++p;
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '<') break;
            if (c == ']') {
                if (p[1] == ']' && p[2] == '>') return nullptr;
                ++p;
            } else if (c == '&') {
                if (!(p = reference(p, nullptr))) return nullptr;
                plain = false;
            } else if (c == '\r') {
                ++p;
                plain = false;
            } else if (c >= 0x80) {
                const size_t n = utf8_char(p);
                if (!n) return nullptr;
                p += n;
            } else {
                return nullptr;  // a control character
            }
        }
        if (fill_.collecting()) {
            if (plain) {
                fill_.text(start, static_cast<size_t>(p - start));
            } else {
                scratch_.clear();
                for (const char *q = start; q < p;) {
                    if (*q == '&') {
                        q = reference(q, &scratch_);
                    } else if (*q == '\r') {
                        scratch_ += '\n';
                        q += q[1] == '\n' ? 2 : 1;
                    } else {
                        scratch_ += *q++;
                    }
                }
                fill_.text(scratch_.data(), scratch_.size());
            }
        }
        return p;
    }

    // An ASCII name without a colon; its end, or null.
    static const char *name(const char *p) {
        if (!(cls(p) & kNameStart)) return nullptr;
        ++p;
        while (cls(p) & kNameChar) ++p;
        return p;
    }

    static const char *spaces(const char *p) {
        while (cls(p) & kSpace) ++p;
        return p;
    }

    const char *start_tag(const char *p) {
        if (root_done_) return nullptr;  // a second root
        const char *name_start = p + 1;
        const char *q = name(name_start);
        if (!q || *q == ':') return nullptr;  // prefixed elements are expat's
        const std::string_view tag_name(name_start, static_cast<size_t>(q - name_start));
        attrs_.n = 0;
        bool empty = false;
        for (;;) {
            const char *after = spaces(q);
            if (*after == '>') {
                q = after + 1;
                break;
            }
            if (*after == '/') {
                if (after[1] != '>') return nullptr;
                q = after + 2;
                empty = true;
                break;
            }
            if (after == q || attrs_.n == TagAttrs::kMax) return nullptr;
            q = attribute(after);
            if (!q) return nullptr;
        }
        const bool root = names_.empty();
        if (!attributes_ok(root)) return nullptr;
        const Tag tag = tag_of(tag_name);
        if (!empty) push(tag_name);
        fill_.start(tag, attrs_);
        if (empty) fill_.end();
        if (root) root_done_ = empty;
        return q;
    }

    // name S? = S? quoted value, into attrs_.
    const char *attribute(const char *p) {
        const char *q = name(p);
        if (!q) return nullptr;
        if (*q == ':') {
            const char *local = name(q + 1);  // prefix:local, checked against the bindings later
            if (!local || *local == ':') return nullptr;
            q = local;
        }
        RawAttr &a = attrs_.a[attrs_.n];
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
        ++attrs_.n;
        return q + 1;
    }

    // No attribute twice; namespace declarations and prefixed attributes on the root only, in
    // the forms expat reads as plain as they look.
    bool attributes_ok(bool root) {
        for (size_t i = 0; i < attrs_.n; ++i)
            for (size_t j = 0; j < i; ++j)
                if (attrs_.a[i].name == attrs_.a[j].name) return false;
        bool prefixed = false;
        for (size_t i = 0; i < attrs_.n; ++i) {
            const std::string_view n = attrs_.a[i].name;
            const bool decl = n == "xmlns" || n.starts_with("xmlns:");
            if (!decl && n.find(':') == std::string_view::npos) continue;
            if (!root) return false;
            if (!decl) {
                prefixed = true;
                continue;
            }
            const std::string_view uri = attrs_.value(i);
            for (char c : uri)
                if (!(cls(&c) & kUriChar)) return false;
            if (uri == kXmlNs || uri == kXmlnsNs) return false;
            if (n == "xmlns") {
                default_ns_.assign(uri);
                in_ns_ = !uri.empty();
                continue;
            }
            const std::string_view prefix = n.substr(6);
            if (uri.empty() || (prefix.size() >= 3 && (prefix[0] | 0x20) == 'x' && (prefix[1] | 0x20) == 'm' &&
                                (prefix[2] | 0x20) == 'l'))
                return false;
        }
        if (!prefixed) return true;
        // Each prefix bound here, and no two attributes with the same namespace and local name.
        auto uri_of = [&](std::string_view prefix) -> std::optional<std::string_view> {
            for (size_t i = 0; i < attrs_.n; ++i) {
                const std::string_view n = attrs_.a[i].name;
                if (n.size() == prefix.size() + 6 && n.starts_with("xmlns:") && n.substr(6) == prefix)
                    return attrs_.value(i);
            }
            return std::nullopt;
        };
        std::vector<std::pair<std::string, std::string_view>> seen;
        for (size_t i = 0; i < attrs_.n; ++i) {
            const std::string_view n = attrs_.a[i].name;
            const size_t colon = n.find(':');
            if (colon == std::string_view::npos || n.starts_with("xmlns:")) continue;
            const auto uri = uri_of(n.substr(0, colon));
            if (!uri) return false;
            const std::string_view local = n.substr(colon + 1);
            for (const auto &[u, l] : seen)
                if (u == *uri && l == local) return false;
            seen.emplace_back(std::string(*uri), local);
        }
        return true;
    }

    Tag tag_of(std::string_view local) const {
        if (!in_ns_ || default_ns_ != kGraphmlNs) return Tag::Other;
        if (local == "graphml") return Tag::Root;
        if (local == "key") return Tag::Key;
        if (local == "graph") return Tag::Graph;
        if (local == "node") return Tag::Node;
        if (local == "edge") return Tag::Edge;
        if (local == "data") return Tag::Data;
        return Tag::Other;
    }

    void push(std::string_view tag_name) {
        name_starts_.push_back(names_.size());
        names_.append(tag_name);
    }

    const char *end_tag(const char *p) {
        if (names_.empty()) return nullptr;
        const char *start = p + 2;
        const char *q = name(start);
        if (!q) return nullptr;
        const size_t open = name_starts_.back();
        if (std::string_view(start, static_cast<size_t>(q - start)) != std::string_view(names_).substr(open))
            return nullptr;
        q = spaces(q);
        if (*q != '>') return nullptr;
        names_.resize(open);
        name_starts_.pop_back();
        fill_.end();
        if (names_.empty()) root_done_ = true;
        return q + 1;
    }

    // "<!--" ... "-->" without "--" inside; p itself when the end is not in the buffer yet.
    const char *comment(const char *p, const char *buf_end) {
        const char *q = p + 4;
        for (;;) {
            while (q < buf_end && *q != '-') {
                const unsigned char c = static_cast<unsigned char>(*q);
                if (c >= 0x80) {
                    // A character cut at the buffer's end waits for the rest.
                    if (buf_end - q < 4 && !utf8_char_fits(q, buf_end)) return p;
                    const size_t n = utf8_char(q);
                    if (!n) return nullptr;
                    q += n;
                } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    return nullptr;
                } else {
                    ++q;
                }
            }
            if (buf_end - q < 3) return p;
            if (q[1] == '-') return q[2] == '>' ? q + 3 : nullptr;
            ++q;
        }
    }

    // Whether the bytes of the UTF-8 sequence at q all lie before buf_end.
    static bool utf8_char_fits(const char *q, const char *buf_end) {
        const unsigned char c = static_cast<unsigned char>(*q);
        const ptrdiff_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        return buf_end - q >= need;
    }

    // Whether the bytes at p start with `lit` (which holds no '<'), compared byte by byte, so
    // that the '<' ending the scanned range stops a mismatch.
    static bool starts(const char *p, std::string_view lit) {
        for (size_t i = 0; i < lit.size(); ++i)
            if (p[i] != lit[i]) return false;
        return true;
    }

    // The XML declaration, at the very start only: version 1.0, optionally encoding UTF-8.
    const char *declaration(const char *p) {
        if (started_ || !starts(p + 1, "?xml") || !(cls(p + 5) & kSpace)) return nullptr;
        const char *q = spaces(p + 5);
        auto pseudo = [&](std::string_view key, std::string_view *value) -> bool {
            if (!starts(q, key)) return false;
            q = spaces(q + key.size());
            if (*q != '=') return false;
            q = spaces(q + 1);
            const char quote = *q;
            if (quote != '"' && quote != '\'') return false;
            const char *v = ++q;
            while (*q != quote && (cls(q) & (kNameChar | kNameStart))) ++q;
            if (*q != quote) return false;
            *value = std::string_view(v, static_cast<size_t>(q - v));
            ++q;
            return true;
        };
        std::string_view version, encoding;
        if (!pseudo("version", &version) || version != "1.0") return nullptr;
        const char *after = spaces(q);
        if (after != q && *after == 'e') {
            q = after;
            if (!pseudo("encoding", &encoding) || encoding.size() != 5) return nullptr;
            for (size_t i = 0; i < 5; ++i)
                if ((encoding[i] | (i < 3 ? 0x20 : 0)) != "utf-8"[i]) return nullptr;
            after = spaces(q);
        }
        if (after[0] != '?' || after[1] != '>') return nullptr;
        return after + 2;
    }

    static constexpr size_t kNone = SIZE_MAX;

    std::vector<char> buf_;
    size_t carried_lt_ = kNone;  // where the last '<' of the carried bytes is
    bool failed_ = false;
    bool started_ = false;    // a token has been read: no XML declaration any more
    bool root_done_ = false;  // the root element has ended
    bool in_ns_ = false;      // the root declared a default namespace, default_ns_
    std::string default_ns_;
    std::string names_;               // the open elements' names, one after another
    std::vector<size_t> name_starts_;   // where each open element's name starts in names_
    TagAttrs attrs_;
    std::string scratch_;
    RecordFiller fill_;
};

}  // namespace

std::unique_ptr<LoadParser> make_plain_load_parser() {
    try {
        return std::make_unique<PlainParser>();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // namespace kst::graphml
