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
#include "graphml/graphml_foreign.hpp"
#include "graphml/graphml_load.hpp"
#include "graphml/graphml_plain_attrs.hpp"
#include "graphml/graphml_plain_lex.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace tarnis::py::graphml {
namespace {

using namespace plain;

// The scanner proper, handing its events to a record filler (Sink): the loader's, or the reader of
// other tools' documents' through ForeignSink below. Its refusals are the same for both.
template <class Sink>
class PlainScanner {
  public:
    explicit PlainScanner(Sink &fill) : fill_(fill) {}

    bool feed(const char *data, size_t size) {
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

    bool finish() {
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

    const char *start_tag(const char *p) {
        if (root_done_) return nullptr;  // a second root
        const char *name_start = p + 1;
        const char *q = name(name_start);
        if (!q || *q == ':') return nullptr;  // prefixed elements are expat's
        const std::string_view tag_name(name_start, static_cast<size_t>(q - name_start));
        attrs_.clear();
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
            if (after == q || attrs_.full()) return nullptr;
            q = attrs_.parse(after);
            if (!q) return nullptr;
        }
        const bool root = names_.empty();
        if (!attrs_.check(root, &default_ns_, &in_ns_)) return nullptr;
        const Tag tag = element_tag(tag_name);
        if (!empty) push(tag_name);
        fill_.start(tag, attrs_);
        if (empty) fill_.end();
        if (root) root_done_ = empty;
        return q;
    }

    // Elements are unprefixed: GraphML's when the root declared its namespace the default.
    // The reader of other tools' documents also takes elements in no namespace (Sink::kBare).
    Tag element_tag(std::string_view local) const {
        if (Sink::kBare && !in_ns_) return local_tag(local);
        return in_ns_ && default_ns_ == kGraphmlNs ? local_tag(local) : Tag::Other;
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

    Sink &fill_;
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
};

// The loader's filler as a sink: GraphML elements only in GraphML's namespace.
struct LoadSink {
    static constexpr bool kBare = false;
    RecordFiller &f;
    bool collecting() const { return f.collecting(); }
    template <class Attrs>
    void start(Tag tag, const Attrs &atts) { f.start(tag, atts); }
    void end() { f.end(); }
    void text(const char *s, size_t n) { f.text(s, n); }
    void finish() { f.finish(); }
};

class PlainParser final : public LoadParser {
  public:
    bool feed(const char *data, size_t size) override { return scan_.feed(data, size); }
    bool finish() override { return scan_.finish(); }

  private:
    LoadSink sink_{fill_};
    PlainScanner<LoadSink> scan_{sink_};
};

// The foreign filler as a sink. This scanner counts no lines: every element stands on line 1,
// and a builder that needs a line to say where (an error's, a hyperedge's) reads the document
// again through expat.
struct ForeignSink {
    static constexpr bool kBare = true;
    ForeignFiller &f;
    bool collecting() const { return f.collecting(); }
    template <class Attrs>
    void start(Tag tag, const Attrs &atts) { f.start(tag, atts, 1); }
    void end() { f.end(); }
    void text(const char *s, size_t n) { f.text(s, n); }
    void finish() {}
};

class PlainForeign final : public PlainForeignScanner {
  public:
    bool feed(const char *data, size_t size) override { return scan_.feed(data, size); }
    bool finish() override { return scan_.finish(); }

  private:
    ForeignSink sink_{fill};
    PlainScanner<ForeignSink> scan_{sink_};
};

}  // namespace

std::unique_ptr<PlainForeignScanner> make_plain_foreign_scanner() {
    try {
        return std::make_unique<PlainForeign>();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

std::unique_ptr<LoadParser> make_plain_load_parser() {
    try {
        return std::make_unique<PlainParser>();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // namespace tarnis::py::graphml
