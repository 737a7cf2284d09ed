// The edge-list reader (edge_text.hpp). White space is what Python's str.strip() and str.split()
// take for it, a quoted line splits as Python's csv module splits it (skipinitialspace on), and a
// weight reads as float() reads it, so that names and weights come out as tarnis.io's reader
// makes them.
#include "edge_text.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_set>

namespace tarnis::compact {

using common::Utf8Check;

namespace {

// Length of the white-space character at p (before e), 0 when there is none.
inline size_t space_at(const char *p, const char *e) {
    // Only one byte is read here; every later byte goes through at(), which gives 0 at or past e,
    // so a multi-byte sequence cut by e never counts as white space.
    const auto c = static_cast<unsigned char>(*p);
    // Every white-space character below 0x80 is one byte long; any other ASCII byte gives 0.
    if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) ? 1 : 0;
    // Bytes from 0x80 on match only whole two- or three-byte UTF-8 sequences listed below; a lead
    // byte not named here gives 0.
    const auto at = [&](ptrdiff_t k) { return p + k < e ? static_cast<unsigned char>(p[k]) : 0u; };
    if (c == 0xC2) return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
    if (c == 0xE1) return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;  // U+1680
    if (c == 0xE2) {
        const unsigned b = at(1), d = at(2);
        if (b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
        if (b == 0x81 && d == 0x9F) return 3;  // U+205F
        return 0;
    }
    if (c == 0xE3) return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;  // U+3000
    return 0;
}

// Length of the white space ending at e (after b).
inline size_t space_before(const char *b, const char *e) {
    // Tries the lengths 1, 2 and 3 in turn and takes the first whose character, read forward from
    // e - k, ends exactly at e; the test e - k >= b keeps the look-back inside the view.
    for (size_t k = 1; k <= 3 && e - static_cast<ptrdiff_t>(k) >= b; ++k)
        if (space_at(e - k, e) == k) return k;
    return 0;
}

std::string_view strip(std::string_view s) {
    const char *b = s.data(), *e = b + s.size();
    // Steps over whole characters, so a multi-byte space is dropped as one unit, not byte by byte.
    for (size_t k; b < e && (k = space_at(b, e)) > 0;) b += k;
    for (size_t k; e > b && (k = space_before(b, e)) > 0;) e -= k;
    return {b, static_cast<size_t>(e - b)};
}

// feed() refuses a bad byte, and complete() refuses a sequence cut at the end; both must hold.
bool valid_utf8(const unsigned char *p, size_t n) {
    Utf8Check check;
    return check.feed(p, n) && check.complete();
}

// Folds only ASCII A-Z in `s`, so `word` must be given in lower case; a length mismatch gives
// false before any byte is compared.
bool lower_equals(std::string_view s, const char *word) {
    const size_t n = std::strlen(word);
    if (s.size() != n) return false;
    for (size_t k = 0; k < n; ++k) {
        char c = s[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[k]) return false;
    }
    return true;
}

// The match ignores ASCII case, so "Source" and "TARGET" count as column names too.
bool column_name(std::string_view s) {
    static const char *const names[] = {"source", "target", "src",   "dst",   "from", "to",
                                        "u",      "v",      "node1", "node2", "head", "tail"};
    for (const char *n : names)
        if (lower_equals(s, n)) return true;
    return false;
}

// The first code point of each run of ten decimal digits other than ASCII's (Unicode 16's Nd),
// which float() reads as 0-9 wherever a digit may stand ("２", "١٢", "１.５"). Its twin is
// float() itself: tests/test_hostile_inputs.py reads every one of them through both readers.
constexpr uint32_t kDigitZeros[] = {
    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,   0xCE6,
    0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,
    0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,
    0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x10D40, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x116D0, 0x116DA, 0x11730, 0x118E0, 0x11950, 0x11BF0, 0x11C50,
    0x11D50, 0x11DA0, 0x11F50, 0x16130, 0x16A60, 0x16AC0, 0x16B50, 0x16D70, 0x1CCF0, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E5F1, 0x1E950, 0x1FBF0,
};

// The value (0-9) of the decimal digit starting at s[i], its length in bytes in *len; -1 where
// none starts there.
int digit_at(std::string_view s, size_t i, size_t *len) {
    // ASCII digits take the short path; any other lead byte below 0xC0, continuation bytes
    // included, starts no digit.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= '0' && c <= '9') {
        *len = 1;
        return c - '0';
    }
    if (c < 0xC0) return -1;
    // The lead byte gives the sequence length, and its low 7 - n bits seed the code point.
    const size_t n = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > s.size()) return -1;
    uint32_t cp = c & (0x7Fu >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    // upper_bound finds the first run start above cp, so z[-1] is the start at or below it; a code
    // point 5 past an entry reads as 5, and one 10 or more past it reads as no digit.
    const uint32_t *z = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), cp);
    if (z == std::begin(kDigitZeros) || cp - z[-1] > 9) return -1;
    *len = n;
    return static_cast<int>(cp - z[-1]);
}

// Digits with single underscores between them, as float() takes them; appends the digits in ASCII.
bool digits(std::string_view s, size_t &i, std::string &out) {
    const size_t from = i;
    bool after_digit = false;
    size_t len;
    while (i < s.size()) {
        if (const int d = digit_at(s, i, &len); d >= 0) {
            out += static_cast<char>('0' + d);
            i += len;
            after_digit = true;
        } else if (s[i] == '_' && after_digit && i + 1 < s.size() && digit_at(s, i + 1, &len) >= 0) {
            ++i;
            after_digit = false;
        } else {
            break;
        }
    }
    // True when at least one digit was read; the output holds only ASCII digits, which from_chars
    // can read.
    return i > from;
}

}  // namespace

bool parse_float(std::string_view text, double *out) {
    // The common case first: plain digits, a point, an exponent, as from_chars reads them alone
    // (no sign in front, no white space, no underscore, no letters but e).
    if (!text.empty() && text[0] != '+') {
        bool plain = true;
        for (const char c : text) {
            // A leading '-' is let through, since from_chars reads a minus sign but not a plus.
            if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-')) {
                plain = false;
                break;
            }
        }
        if (plain) {
            const char *b = text.data(), *e = b + text.size();
            const auto r = std::from_chars(b, e, *out);
            // A text from_chars cannot read whole, such as "1e400" (out of range) or "1-2", falls
            // through to the full reading below rather than being refused here.
            if (r.ec == std::errc() && r.ptr == e) return true;
        }
    }
    // The full reading: white space around the text, one sign, inf/infinity/nan in any case,
    // non-ASCII digits and underscores, all rebuilt into an ASCII string for from_chars.
    std::string_view s = strip(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    double v;
    if (lower_equals(s, "inf") || lower_equals(s, "infinity")) {
        v = HUGE_VAL;
    } else if (lower_equals(s, "nan")) {
        v = std::nan("");
    } else {
        std::string clean;
        size_t i = 0;
        const bool whole = digits(s, i, clean);
        bool frac = false;
        if (i < s.size() && s[i] == '.') {
            clean += '.';
            ++i;
            frac = digits(s, i, clean);
        }
        // A point alone is no number, but ".5" and "5." both are.
        if (!whole && !frac) return false;
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            clean += 'e';
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
            // An exponent must have digits: "1e" and "1e+" are refused.
            if (!digits(s, i, clean)) return false;
        }
        // Anything left over, such as letters or a second point, refuses the whole text.
        if (i != s.size()) return false;
        const char *b = clean.data(), *e = b + clean.size();
        const auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc::result_out_of_range) {
            // strtod is used only for the out-of-range case, where it gives infinity or the
            // underflowed value that from_chars leaves unset; "1e400" thus reads as infinity and
            // is refused later as not finite.
            v = std::strtod(clean.c_str(), nullptr);  // the overflow's infinity, the underflow's tiny value
        } else if (r.ec != std::errc() || r.ptr != e) {
            return false;
        }
    }
    *out = negative ? -v : v;
    return true;
}

EdgeTextReader::EdgeTextReader(const TextFormat &format, NameTable &names, EdgeBuffer &edges)
    : f_(format), names_(names), edges_(edges) {}

// A piece reader starts with the header already decided and the columns chosen; line_ starts at 0,
// so its line numbers count from the piece's start, and piece_ keeps the byte-order-mark check and
// finish()'s weight-column check off.
EdgeTextReader::EdgeTextReader(const EdgeTextReader &decided, NameTable &names, EdgeBuffer &edges)
    : f_(decided.f_), names_(names), edges_(edges), started_(true), decided_(true), piece_(true),
      src_col_(decided.src_col_), dst_col_(decided.dst_col_), max_fields_(decided.max_fields_),
      weight_col_(decided.weight_col_) {}

void EdgeTextReader::feed(const char *data, size_t size) {
    const char *p = data, *e = data + size;
    // The previous feed ended on \r, so a \n opening this one belongs to that same line break and
    // ends no empty line.
    if (after_cr_ && p < e && *p == '\n') ++p;
    // Cleared only once a byte is seen, so an empty feed between "\r" and "\n" keeps the pair
    // together.
    if (p < e) after_cr_ = false;
    while (p < e) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(e - p)));
        const char *upto = nl ? nl : e;
        // The \r is looked for only before the next \n, so the break taken is whichever of the two
        // comes first.
        const char *cr = static_cast<const char *>(std::memchr(p, '\r', static_cast<size_t>(upto - p)));
        const char *brk = cr ? cr : nl;
        if (!brk) {
            // No break is left in this feed: the rest waits in carry_ and is joined to the start
            // of the next feed.
            carry_.append(p, static_cast<size_t>(e - p));
            return;
        }
        if (carry_.empty()) {
            // With nothing carried, the line is read straight from the caller's bytes with no
            // copy.
            line({p, static_cast<size_t>(brk - p)});
        } else {
            carry_.append(p, static_cast<size_t>(brk - p));
            line(carry_);
            carry_.clear();
        }
        p = brk + 1;
        if (*brk == '\r') {
            if (p < e) {
                if (*p == '\n') ++p;
            } else {
                // A \r that ends the feed may be the first half of \r\n; after_cr_ lets the next
                // feed drop its leading \n.
                after_cr_ = true;
            }
        }
    }
}

void EdgeTextReader::finish() {
    if (!carry_.empty()) {
        std::string last;
        // The swap empties carry_ before the line is read, so a throw from line() leaves nothing
        // carried.
        last.swap(carry_);
        line(last);
    }
    // A weight column asked for by number that no line reaches is a mistake (every edge would
    // silently take the default weight), not a file without weights.
    if (!piece_ && f_.weight.kind == Column::Index && edges_read_ > 0 && widest_ <= static_cast<size_t>(weight_col_))
        fail("column", std::to_string(f_.weight.index), "no line has it");
}

// line_ is counted up before a line is read, so the error names the line being read; in finish()
// it names the last line.
void EdgeTextReader::fail(const char *kind, std::string_view text, const std::string &what) const {
    throw LineError(line_, kind, std::string(text), what);
}

void EdgeTextReader::line(std::string_view raw) {
    ++line_;
    // The check comes before the comment and blank-line tests, so bad bytes are refused even in a
    // line that would be skipped.
    if (!valid_utf8(reinterpret_cast<const unsigned char *>(raw.data()), raw.size()))
        fail("utf8", {}, "not UTF-8 text");
    if (line_ == 1 && !piece_ && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    const std::string_view s = strip(raw);
    // The comment character is tested after stripping, so indented comment lines are skipped too.
    if (s.empty() || (f_.comment != 0 && s[0] == f_.comment)) return;
    if (!decided_) {
        decided_ = true;
        // Only the first line of data can be a header; every line after it is read as an edge.
        header_or_edge(s);
    } else {
        edge(s);
    }
}

// Fields of the line into fields_ (views into the line, or into quoted_ for a quoted line).
void EdgeTextReader::split(std::string_view s) {
    fields_.clear();
    const char *b = s.data(), *e = b + s.size();
    // White-space mode: fields are the runs between white space, so no field is ever empty.
    if (f_.delimiter == 0) {
        const char *p = b;
        while (p < e) {
            size_t k;
            while (p < e && (k = space_at(p, e)) > 0) p += k;
            if (p >= e) break;
            const char *start = p;
            while (p < e && space_at(p, e) == 0) ++p;
            fields_.emplace_back(start, static_cast<size_t>(p - start));
        }
        return;
    }
    const char d = f_.delimiter;
    if (s.find('"') == std::string_view::npos) {
        // Fields are stripped only when the line holds an ASCII space; a line whose only white
        // space is tabs keeps its fields as they are.
        const bool trim = s.find(' ') != std::string_view::npos;
        const char *p = b;
        for (;;) {
            const char *q = static_cast<const char *>(std::memchr(p, d, static_cast<size_t>(e - p)));
            std::string_view field(p, static_cast<size_t>((q ? q : e) - p));
            // Empty fields are kept: "a,,b" gives three fields and "a,b," ends with an empty one.
            fields_.push_back(trim ? strip(field) : field);
            if (!q) break;
            p = q + 1;
        }
        return;
    }
    // The csv module's reading of one line: quotes open a field only at its start, "" inside
    // quotes is one quote, text after a closing quote joins the field, spaces open no field.
    enum { Start, InField, InQuoted, QuoteInQuoted } state = Start;
    quoted_.clear();
    // Field bounds are kept as offsets because quoted_ may move while it grows; views are made
    // only once the line is done.
    std::vector<std::pair<size_t, size_t>> bounds;
    size_t from = 0;
    auto save = [&] {
        bounds.emplace_back(from, quoted_.size() - from);
        from = quoted_.size();
    };
    for (const char c : s) {
        switch (state) {
            case Start:
                // A space at a field's start is dropped (skipinitialspace); a quote opens a quoted
                // field only here, at the start.
                if (c == '"') state = InQuoted;
                else if (c == ' ') {
                } else if (c == d) save();
                else {
                    quoted_ += c;
                    state = InField;
                }
                break;
            case InField:
                if (c == d) {
                    save();
                    state = Start;
                } else quoted_ += c;
                break;
            case InQuoted:
                if (c == '"') state = QuoteInQuoted;
                else quoted_ += c;
                break;
            case QuoteInQuoted:
                if (c == '"') {
                    quoted_ += c;
                    state = InQuoted;
                } else if (c == d) {
                    save();
                    state = Start;
                } else {
                    quoted_ += c;
                    // Text after a closing quote joins the field: "a"b gives ab.
                    state = InField;
                }
                break;
        }
    }
    // The last field is always saved, so a line ending in the delimiter gets an empty last field.
    save();
    for (const auto &[at, len] : bounds) fields_.emplace_back(quoted_.data() + at, len);
}

void EdgeTextReader::header_or_edge(std::string_view s) {
    split(s);
    bool header;
    // An explicit header setting wins; otherwise "a b w" is a header (its third field is no
    // number), "a b 1.5" is an edge, and a two-field line is a header only when both fields are
    // column names, as in "source target".
    if (f_.header >= 0) {
        header = f_.header == 1;
    } else if (fields_.size() >= 3) {
        double ignored;
        header = !parse_float(fields_[2], &ignored);
    } else {
        header = fields_.size() == 2 && column_name(fields_[0]) && column_name(fields_[1]);
    }
    if (header) {
        std::vector<std::string> names(fields_.begin(), fields_.end());
        choose_columns(&names);
        return;
    }
    // Without a header the columns come from the format alone, and this first line is then read as
    // an edge.
    choose_columns(nullptr);
    edge(s);
}

void EdgeTextReader::choose_columns(const std::vector<std::string> *header) {
    if (header) {
        // A name given twice would leave to chance which column it means (the weight's above all,
        // which is found whatever its case). Twin of tarnis.io._columns.
        struct Keyed {
            size_t operator()(std::string_view s) const { return common::keyed_hash::hash(s); }
        };
        // The set keeps views into the header's strings, which outlive the loop.
        std::unordered_set<std::string_view, Keyed> seen;
        for (const std::string &name : *header) {
            if (name.empty()) continue;
            // Every casing of "weight" goes in under the one key "weight", so "Weight" and
            // "WEIGHT" clash; any other name clashes only when spelled the same, and empty names
            // are never counted.
            if (!seen.insert(lower_equals(name, "weight") ? std::string_view("weight") : std::string_view(name)).second)
                fail("column", name, "named twice in the header");
        }
        // A header sets the most fields an edge line may have: lines wider than the header are
        // refused.
        max_fields_ = header->size();
        weight_col_ = -1;
        // A column named weight (any case) counts only from the third column on; because
        // duplicates were refused above, the inner loop finds that same column.
        for (size_t k = 2; k < header->size(); ++k) {
            if (lower_equals((*header)[k], "weight")) {
                for (size_t j = 0; j < header->size(); ++j) {
                    if (lower_equals((*header)[j], "weight")) {
                        weight_col_ = static_cast<int64_t>(j);
                        break;
                    }
                }
                break;
            }
        }
    }
    // fail() throws, so a named column that is not found never reaches the fallback.
    auto pick = [&](const Column &c, int64_t fallback) -> int64_t {
        switch (c.kind) {
            case Column::Default: return fallback;
            case Column::None: return -1;
            case Column::Index: return c.index;
            case Column::Name:
                if (!header) fail("column", c.name, "the file has no header line to find the column in");
                for (size_t j = 0; j < header->size(); ++j)
                    if ((*header)[j] == c.name) return static_cast<int64_t>(j);
                fail("column", c.name, "no such column in the header");
        }
        return fallback;
    };
    src_col_ = static_cast<size_t>(pick(f_.source, 0));
    dst_col_ = static_cast<size_t>(pick(f_.target, 1));
    // With the weight left to the reader, the fallback is the header's weight column, or 2 when
    // there was no header.
    weight_col_ = pick(f_.weight, weight_col_);
    // Unused columns are listed only when the weight was left to the reader and no header column
    // is named weight.
    if (header && f_.weight.kind == Column::Default && weight_col_ < 0)
        for (size_t j = 0; j < header->size(); ++j)
            if (j != src_col_ && j != dst_col_ && !(*header)[j].empty()) unused_.push_back((*header)[j]);
    // A weight_col_ of -1 becomes SIZE_MAX here and wraps to 0 when 1 is added, so a missing
    // weight column adds nothing; without a header the limit stays at least 3.
    max_fields_ = std::max({max_fields_, src_col_ + 1, dst_col_ + 1, static_cast<size_t>(weight_col_) + 1});
}

// Terms counts only nonzero weights; the first nonzero weight gives out_sum_limit(1), which is the
// largest double itself.
void EdgeTextReader::add_out_weight(uint32_t node, double w) {
    // A zero adds exactly, in any order: it is no term of the bound.
    if ((out_sums_[node] += w) > out_sum_limit(out_terms_[node] += (w != 0.0)))
        fail("sum", names_.name(node), "sum to infinity");
}

void EdgeTextReader::edge(std::string_view s) {
    split(s);
    const size_t n = fields_.size();
    // widest_ counts even a line refused just below; finish() uses it to tell whether any line
    // reaches a numbered weight column.
    widest_ = std::max(widest_, n);
    if (n < 2 || n > max_fields_ || src_col_ >= n || dst_col_ >= n || fields_[src_col_].empty() ||
        fields_[dst_col_].empty())
        fail("fields", s, "expected 'source target [weight]'");
    double w;
    // A missing or empty weight field takes the default and is counted in defaulted_; without a
    // default the weight is 0.
    if (weight_col_ >= 0 && n > static_cast<size_t>(weight_col_) && !fields_[weight_col_].empty()) {
        const std::string_view text = fields_[weight_col_];
        if (!parse_float(text, &w)) fail("weight", text, "is not a number");
        if (!std::isfinite(w)) fail("weight", text, "is not a finite number");
        // A negative zero passes this test, since -0.0 < 0 is false.
        if (w < 0) fail("weight", text, "is negative");
    } else {
        ++defaulted_;
        w = f_.has_default_weight ? f_.default_weight : 0.0;
    }
    const std::string_view a = fields_[src_col_], b = fields_[dst_col_];
    const uint64_t ha = NameTable::hash(a), hb = NameTable::hash(b);
    // Both hashes are worked out first and both entries prefetched before either intern, so the
    // two memory waits overlap.
    names_.prefetch(ha);
    names_.prefetch(hb);
    // The source is interned before the target, so a line's new names are numbered source first.
    const uint32_t src = names_.intern(a, ha);
    const uint32_t dst = names_.intern(b, hb);
    total_ += w;
    if (total_ > kOutSumWatch) {
        // A piece reader cannot see the other pieces' sums, so it hands the line to the whole
        // text's reader.
        if (piece_) throw PieceOverflow{};
        if (out_sums_.empty()) {
            // The per-node sums are built once, the first time the total passes the watch, from
            // every edge pushed so far, reverse copies of undirected edges included.
            out_sums_.assign(names_.size(), 0.0);
            out_terms_.assign(names_.size(), 0);
            edges_.for_each([&](uint32_t u, uint32_t, double x) {
                out_sums_[u] += x;
                out_terms_[u] += (x != 0.0);
            });
        }
        // Names first met since then get zero sums before their weights are added.
        if (out_sums_.size() < names_.size()) {
            out_sums_.resize(names_.size(), 0.0);
            out_terms_.resize(names_.size(), 0);
        }
        add_out_weight(src, w);
        // An undirected edge adds to both ends, but a self-loop only once, matching the single
        // reverse copy pushed below.
        if (!f_.directed && src != dst) add_out_weight(dst, w);
    }
    edges_.push(src, dst, w);
    if (!f_.directed && src != dst) edges_.push(dst, src, w);
    // Counts lines read as edges, not edges pushed: an undirected line pushes two.
    ++edges_read_;
}

}  // namespace tarnis::compact
