// The native GraphML writer: the bytes that ElementTree -> tostring -> minidom -> toprettyxml give
// for a graph, written in one pass without building any tree.
//
// What the standard route does to a character, and so what is written here:
//   in text (data values):  & < > become &amp; &lt; &gt;; CR LF and a lone CR become LF (the XML
//                           parser's line-end handling on the reparse); everything else is raw.
//   in attribute values:    & < > " become &amp; &lt; &gt; &quot;; CR, LF and TAB become &#13;,
//                           &#10; and &#9; (ElementTree writes references, minidom writes them
//                           back the same way).
// Characters XML 1.0 forbids make the standard route fail in the XML parser; such graphs, like
// any value whose str() is not a fixed built-in, are left to that route (the writer declines).
//
// The same pass also writes the portable dialect (Dialect::portable): keys typed with the
// standard's names and declared per domain, booleans as true/false, None values left out, and
// for an undirected document each pair of opposite edges written once.
#include "graphml/graphml_writer.hpp"
#include "graphml/graphml_names.hpp"
#include "float_text.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace tarnis::py::graphml {
namespace {

constexpr char kHead[] =
    "<?xml version=\"1.0\" ?>\n"
    "<graphml xmlns=\"" KST_GRAPHML_NS "\" "
    "xmlns:xsi=\"" KST_XSI_NS "\" "
    "xsi:schemaLocation=\"" KST_GRAPHML_SCHEMA_LOCATION "\">\n";

// ---- output buffer ---------------------------------------------------------------------------------

// The document's bytes in blocks: appending never moves what is written, and each block goes to
// the file as one write. With a sink, the buffer is one block that goes to the sink whenever it
// is full and is then used again, so that a streamed document takes one block of memory.
class Buffer {
  public:
    static constexpr size_t kBlock = size_t{1} << 22;
    // Takes a full block; false when it could not (the buffer then drops what follows).
    using Sink = std::function<bool(const char *, size_t)>;

    void set_sink(Sink sink) { sink_ = std::move(sink); }
    bool sink_failed() const { return sink_failed_; }

    // Room for n more bytes at the returned pointer; commit() says how many were used.
    char *reserve(size_t n) {
        if (blocks_.empty() || blocks_.back().size - blocks_.back().used < n) {
            const size_t size = std::max(kBlock, n);
            if (sink_ && !blocks_.empty()) {
                flush();
                if (blocks_.back().size < n) blocks_.back() = {std::unique_ptr<char[]>(new char[size]), size, 0};
            } else {
                blocks_.push_back({std::unique_ptr<char[]>(new char[size]), size, 0});
            }
        }
        Block &b = blocks_.back();
        return b.data.get() + b.used;
    }
    // Hands what the sink's block holds to the sink.
    void flush() {
        Block &b = blocks_.back();
        if (b.used && !sink_failed_ && !sink_(b.data.get(), b.used)) sink_failed_ = true;
        b.used = 0;
    }
    void commit(char *end) {
        Block &b = blocks_.back();
        b.used = static_cast<size_t>(end - b.data.get());
    }
    void put(const char *s, size_t n) {
        char *out = reserve(n);
        std::memcpy(out, s, n);
        blocks_.back().used += n;
    }
    template <size_t N>
    void lit(const char (&s)[N]) {
        put(s, N - 1);
    }
    template <typename F>
    bool each_block(F &&f) const {
        for (const Block &b : blocks_)
            if (b.used && !f(b.data.get(), b.used)) return false;
        return true;
    }

  private:
    struct Block {
        std::unique_ptr<char[]> data;
        size_t size, used;
    };
    std::vector<Block> blocks_;
    Sink sink_;
    bool sink_failed_ = false;
};

// A run of bytes that grows as it is written and keeps its memory when cleared, so that the
// windows of a streamed document reuse pages already mapped. Throws bad_alloc.
class Bytes {
  public:
    char *reserve(size_t n) {
        if (cap_ - used_ < n) grow(n);
        return data_.get() + used_;
    }
    void commit(char *end) { used_ = static_cast<size_t>(end - data_.get()); }
    void put(const void *s, size_t n) {
        std::memcpy(reserve(n), s, n);
        used_ += n;
    }
    template <size_t N>
    void lit(const char (&s)[N]) {
        put(s, N - 1);
    }
    template <typename T>
    void value(T v) {
        put(&v, sizeof v);
    }
    void clear() { used_ = 0; }
    void cut(size_t size) { used_ = size; }
    const char *data() const { return data_.get(); }
    size_t size() const { return used_; }

  private:
    void grow(size_t n) {
        const size_t cap = std::max({cap_ * 2, used_ + n, size_t{1} << 16});
        std::unique_ptr<char[]> data(new char[cap]);
        if (used_) std::memcpy(data.get(), data_.get(), used_);
        data_ = std::move(data);
        cap_ = cap;
    }
    std::unique_ptr<char[]> data_;
    size_t cap_ = 0, used_ = 0;
};

// Escape forms of ASCII characters in attribute values and in text; null: written as it is, "!":
// a character XML 1.0 does not allow.
struct EscapeTable {
    const char *attr[128];
    const char *text[128];
    EscapeTable() {
        for (int c = 0; c < 128; ++c) attr[c] = text[c] = c < 0x20 ? "!" : nullptr;
        attr[static_cast<int>('&')] = text[static_cast<int>('&')] = "&amp;";
        attr[static_cast<int>('<')] = text[static_cast<int>('<')] = "&lt;";
        attr[static_cast<int>('>')] = text[static_cast<int>('>')] = "&gt;";
        attr[static_cast<int>('"')] = "&quot;";
        attr[static_cast<int>('\r')] = "&#13;";
        attr[static_cast<int>('\n')] = "&#10;";
        attr[static_cast<int>('\t')] = "&#9;";
        text[static_cast<int>('\r')] = "\n";  // CR LF is handled where it is met
        text[static_cast<int>('\n')] = nullptr;
        text[static_cast<int>('\t')] = nullptr;
    }
};
const EscapeTable kEscapes;

// Writes the `n` characters of `T` at `s` as UTF-8 with the given escapes; null on a character
// XML 1.0 does not allow. The characters are read byte-wise: a window's records hold a str's
// storage at any offset, not aligned for `T`.
template <typename T, bool Text>
char *put_chars(char *out, const unsigned char *s, Py_ssize_t n, const char *const *esc) {
    const auto at = [s](Py_ssize_t i) {
        T v;
        std::memcpy(&v, s + static_cast<size_t>(i) * sizeof(T), sizeof v);
        return static_cast<Py_UCS4>(v);
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = at(i);
        if (c < 0x80) {
            const char *e = esc[c];
            if (!e) {
                *out++ = static_cast<char>(c);
            } else if (*e == '!') {
                return nullptr;
            } else if (Text && c == '\r') {
                // CR LF reads back as one LF: the LF that follows is written, the CR dropped.
                if (i + 1 == n || at(i + 1) != '\n') *out++ = '\n';
            } else {
                while (*e) *out++ = *e++;
            }
        } else if (c < 0x800) {
            *out++ = static_cast<char>(0xC0 | (c >> 6));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if ((c >= 0xD800 && c <= 0xDFFF) || c >= 0xFFFE) return nullptr;
            *out++ = static_cast<char>(0xE0 | (c >> 12));
            *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *out++ = static_cast<char>(0xF0 | (c >> 18));
            *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Appends `n` characters of `width` bytes each (1, 2 or 4: a str's own storage; `ascii` when
// every one is below 0x80), escaped for an attribute value or for text; false (with nothing
// usable appended) when one is a character XML 1.0 does not allow. `Out` is a Buffer or a Bytes.
template <bool Text, typename Out>
bool put_chars_of(Out &b, int width, bool ascii, const void *data, Py_ssize_t n) {
    const char *const *esc = Text ? kEscapes.text : kEscapes.attr;
    // At most 6 output bytes per character (&quot;), 4 for any non-ASCII one.
    char *out = b.reserve(static_cast<size_t>(n) * 6);
    if (ascii) {
        // Runs without escapes are copied whole.
        const auto *p = static_cast<const unsigned char *>(data);
        Py_ssize_t i = 0;
        for (;;) {
            Py_ssize_t j = i;
            while (j < n && !esc[p[j]]) ++j;
            std::memcpy(out, p + i, static_cast<size_t>(j - i));
            out += j - i;
            if (j == n) break;
            const char *e = esc[p[j]];
            if (*e == '!') return false;
            if (Text && p[j] == '\r') {
                // CR LF reads back as one LF: the LF that follows is written, the CR dropped.
                if (j + 1 == n || p[j + 1] != '\n') *out++ = '\n';
            } else {
                while (*e) *out++ = *e++;
            }
            i = j + 1;
        }
        b.commit(out);
        return true;
    }
    switch (width) {
        case 1: out = put_chars<Py_UCS1, Text>(out, static_cast<const unsigned char *>(data), n, esc); break;
        case 2: out = put_chars<Py_UCS2, Text>(out, static_cast<const unsigned char *>(data), n, esc); break;
        default: out = put_chars<Py_UCS4, Text>(out, static_cast<const unsigned char *>(data), n, esc); break;
    }
    if (!out) return false;
    b.commit(out);
    return true;
}

// Appends the exact str `s`, escaped for an attribute value or for text; false (with nothing
// usable appended) when it holds a character XML 1.0 does not allow.
template <bool Text>
bool put_str(Buffer &b, PyObject *s) {
    return put_chars_of<Text>(b, static_cast<int>(PyUnicode_KIND(s)), PyUnicode_IS_ASCII(s), PyUnicode_DATA(s),
                              PyUnicode_GET_LENGTH(s));
}

// ---- numbers as str() writes them --------------------------------------------------------------------

template <typename Out>
void put_int(Out &b, long long v) {
    char *out = b.reserve(24);
    b.commit(std::to_chars(out, out + 24, v).ptr);
}

template <typename Out>
void put_float(Out &b, double v) {
    char *out = b.reserve(40);
    b.commit(common::put_float_repr(out, v));
}

// ---- the document ------------------------------------------------------------------------------------

// What a value is, as far as the writer is concerned; one bit each, so that a key can collect the
// kinds met under it.
enum Kind : unsigned {
    kStr = 1,
    kFloat = 2,
    kBool = 4,
    kNone = 8,
    kInt = 16,     // an int that fits 64 bits
    kBigInt = 32,  // any other int
    kOther = 64,   // not covered
};

Kind kind_of(PyObject *value) {
    if (PyUnicode_CheckExact(value)) return kStr;
    if (PyFloat_CheckExact(value)) return kFloat;
    if (PyBool_Check(value)) return kBool;
    if (value == Py_None) return kNone;
    if (!PyLong_CheckExact(value)) return kOther;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(value, &overflow);
    return overflow ? kBigInt : kInt;
}

// The key type of the graph module's own format: the class name of the first value.
const char *class_name(Kind kind) {
    switch (kind) {
        case kStr: return "str";
        case kFloat: return "float";
        case kBool: return "bool";
        case kNone: return "NoneType";
        default: return "int";
    }
}

// The standard key type that reads back every kind met under a key.
const char *standard_type(unsigned seen) {
    if (seen == kBool) return "boolean";
    if (seen == kInt) return "long";
    if ((seen & ~(kInt | kFloat)) == 0) return "double";
    return "string";
}

struct Key {
    PyObject *name;  // borrowed: alive as long as the graph is not changed, which no code run here does
    bool edge;
    const char *type;  // own format: fixed on declaration
    unsigned seen;     // portable: the kinds met so far
};

// An edge as the pair of its endpoint names (borrowed, exact strs): for writing each pair of
// opposite edges of an undirected document once. Hashing and comparing exact strs runs no
// Python code.
struct NamePair {
    PyObject *src, *dst;
    bool operator==(const NamePair &o) const {
        return PyUnicode_Compare(src, o.src) == 0 && PyUnicode_Compare(dst, o.dst) == 0;
    }
};
struct NamePairHash {
    size_t operator()(const NamePair &p) const {
        return static_cast<size_t>(PyObject_Hash(p.src)) * 1000003u ^ static_cast<size_t>(PyObject_Hash(p.dst));
    }
};

// Which document is written: the graph module's own format (every edge directed), or the portable
// one, directed or not.
struct Dialect {
    bool portable = false;
    bool directed = true;
};

// ---- records: owners read out of the dictionaries as plain data -------------------------------------

// A window of a streamed document: owners (nodes, then edges) read out of the graph's dictionaries
// into plain records, so that threads which hold no interpreter lock and touch no Python object
// can render them. A record is: 0 and the node's name, or 1 and the edge's source and target
// names; then per attribute its Kind (one byte), key index (8 bytes) and value (a float's or an
// int's 8 bytes, a bool's byte, a str's characters; nothing for None; a large int's digits as
// str() gave them, as a str); then a 0 byte. A str is one byte (its storage width 1, 2 or 4, plus
// 8 when it is ASCII), its length in characters (8 bytes) and its storage, copied as it is.
struct Window {
    Bytes records;
    std::vector<size_t> starts;  // where each owner's record starts
    void clear() {
        records.clear();
        starts.clear();
    }
};

void put_record_str(Bytes &r, PyObject *s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const auto width = static_cast<unsigned>(PyUnicode_KIND(s));
    r.value<uint8_t>(static_cast<uint8_t>(width | (PyUnicode_IS_ASCII(s) ? 8u : 0u)));
    r.value<uint64_t>(static_cast<uint64_t>(n));
    r.put(PyUnicode_DATA(s), static_cast<size_t>(n) * width);
}

template <typename T>
T take_value(const char *&p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

// Renders the str of a record at p, escaped for an attribute value or for text, and moves p past
// it; false on a character XML 1.0 does not allow.
template <bool Text>
bool put_record_chars(Bytes &out, const char *&p) {
    const auto form = take_value<uint8_t>(p);
    const auto n = take_value<uint64_t>(p);
    const int width = form & 7;
    const char *data = p;
    p += n * static_cast<uint64_t>(width);
    return put_chars_of<Text>(out, width, (form & 8) != 0, data, static_cast<Py_ssize_t>(n));
}

// Renders the owner whose record starts at p exactly as Rendered::take() renders it in the graph
// module's own format; false on a character XML 1.0 does not allow. Throws bad_alloc.
bool render_record(Bytes &out, const char *p) {
    const bool edge = take_value<uint8_t>(p) != 0;
    if (edge) {
        out.lit("\t\t<edge source=\"");
        if (!put_record_chars<false>(out, p)) return false;
        out.lit("\" target=\"");
        if (!put_record_chars<false>(out, p)) return false;
    } else {
        out.lit("\t\t<node id=\"");
        if (!put_record_chars<false>(out, p)) return false;
    }
    bool open = false;  // the start tag is closed and data children follow
    for (;;) {
        const auto kind = take_value<uint8_t>(p);
        if (!kind) break;
        const auto key = take_value<uint64_t>(p);
        if (!open) {
            out.lit("\">\n");
            open = true;
        }
        out.lit("\t\t\t<data key=\"d");
        put_int(out, static_cast<long long>(key));
        switch (kind) {
            case kFloat:
                out.lit("\">");
                put_float(out, take_value<double>(p));
                break;
            case kStr: {
                const char *length = p + 1;
                if (take_value<uint64_t>(length) == 0) {
                    p = length;
                    out.lit("\"/>\n");
                    continue;
                }
                out.lit("\">");
                if (!put_record_chars<true>(out, p)) return false;
                break;
            }
            case kBool:
                if (take_value<uint8_t>(p)) out.lit("\">True");
                else out.lit("\">False");
                break;
            case kNone: out.lit("\">None"); break;
            case kInt:
                out.lit("\">");
                put_int(out, take_value<long long>(p));
                break;
            default:
                out.lit("\">");
                if (!put_record_chars<true>(out, p)) return false;
                break;
        }
        out.lit("</data>\n");
    }
    if (!open) out.lit("\"/>\n");
    else if (edge) out.lit("\t\t</edge>\n");
    else out.lit("\t\t</node>\n");
    return true;
}

// The whole document rendered in one pass over the graph's dictionaries. Nothing in the pass runs
// Python code (only built-in types are accepted), so the dictionaries cannot change under it; the
// bytes are then written after it, while other threads may run.
constexpr char kGraphEnd[] = "\t</graph>\n</graphml>\n";
constexpr char kEmptyDirected[] = "\t<graph edgedefault=\"directed\"/>\n</graphml>\n";
constexpr char kEmptyUndirected[] = "\t<graph edgedefault=\"undirected\"/>\n</graphml>\n";

class Rendered final : public RenderedDocument {
  public:
    explicit Rendered(Dialect dialect) : dialect_(dialect) {}

    // false: not covered; a Python error is set only when something failed (memory). After a
    // false, bad_char() tells whether a character XML 1.0 does not allow was the reason.
    bool take(DiGraphObject *g, Py_ssize_t most = PY_SSIZE_T_MAX) {
        PyObject *node_map = g->node_name2idx_map, *edge_map = g->edge_name2idx_map, *attr_map = g->name2attr_map;
        if (!node_map || !edge_map || !attr_map || !PyDict_CheckExact(node_map) || !PyDict_CheckExact(edge_map) ||
            !PyDict_CheckExact(attr_map))
            return false;
        attr_map_ = attr_map;
        if (!keys_fixed_) {
            for (Ref &ids : key_ids_) {
                ids.reset(PyDict_New());
                if (!ids) return false;
            }
        }
        owners_ = PyDict_GET_SIZE(node_map) + PyDict_GET_SIZE(edge_map);
        // A streamed document knows its keys from the first pass: its head goes first.
        if (keys_fixed_ && !put_head(body_)) return false;

        Py_ssize_t pos = 0;
        PyObject *k;
        Cursor cursor(attr_map);
        Py_ssize_t taken = 0;
        while (taken++ < most && PyDict_Next(node_map, &pos, &k, nullptr)) {
            if (!PyUnicode_CheckExact(k)) return false;
            owner_ = k;
            body_.lit("\t\t<node id=\"");
            if ((!keys_only_ && !put_name(body_, k)) || !put_values(k, cursor, false, "\t\t</node>\n") ||
                body_.sink_failed())
                return false;
        }
        pos = 0;
        cursor = Cursor(attr_map);
        const bool once_per_pair = dialect_.portable && !dialect_.directed;
        taken = 0;
        while (taken++ < most && PyDict_Next(edge_map, &pos, &k, nullptr)) {
            if (!PyTuple_CheckExact(k) || PyTuple_GET_SIZE(k) != 2) return false;
            PyObject *src = PyTuple_GET_ITEM(k, 0), *dst = PyTuple_GET_ITEM(k, 1);
            if (!PyUnicode_CheckExact(src) || !PyUnicode_CheckExact(dst)) return false;
            if (once_per_pair) {
                // The first of two opposite edges stands for both.
                if (written_pairs_.contains(NamePair{dst, src})) continue;
                written_pairs_.insert(NamePair{src, dst});
            }
            owner_ = k;
            body_.lit("\t\t<edge source=\"");
            if (!keys_only_ && !put_name(body_, src)) return false;
            body_.lit("\" target=\"");
            if ((!keys_only_ && !put_name(body_, dst)) || !put_values(k, cursor, true, "\t\t</edge>\n") ||
                body_.sink_failed())
                return false;
        }
        owner_ = attr_name_ = nullptr;
        if (!keys_fixed_ && !put_head(head_)) return false;
        // The first pass of a streamed document hands its keys on to the second.
        if (!keys_only_)
            for (Ref &ids : key_ids_) ids.reset();
        written_pairs_.clear();
        return true;
    }

    // The first of a streamed document's two passes: it collects the keys (and declines what the
    // writer does not cover, short of the characters of names and values), writing nothing.
    void collect_keys_only() {
        keys_only_ = true;
        body_.set_sink([](const char *, size_t) { return true; });
    }

    // The second pass: the keys the first one collected, over the same unchanged graph (no Python
    // code runs between the two), and its bytes to `sink` in blocks as they are rendered.
    void stream_after(Rendered &first, Buffer::Sink sink) {
        keys_ = std::move(first.keys_);
        for (size_t i = 0; i < 2; ++i) key_ids_[i] = std::move(first.key_ids_[i]);
        keys_fixed_ = true;
        body_.set_sink(std::move(sink));
    }

    // The second pass reads keys the first pass only guessed from the graph's first owners: a
    // key is taken only where it is met first in the guessed order with the guessed type, which
    // is where the whole first pass would have declared it the same. Else guess_wrong().
    void check_guessed_keys() {
        checking_ = true;
        first_seen_.assign(keys_.size(), false);
        next_first_ = 0;
    }
    bool guess_wrong() const { return guess_wrong_; }

    // The end of a streamed document after take(); false when the sink failed.
    bool finish_stream() {
        if (!owners_) body_.lit(kEmptyDirected);
        else body_.lit(kGraphEnd);
        body_.flush();
        return !body_.sink_failed();
    }

    bool write(const std::function<bool(const char *, size_t)> &emit) const override {
        if (!head_.each_block(emit) || !body_.each_block(emit)) return false;
        if (owners_) return emit(kGraphEnd, sizeof kGraphEnd - 1);
        return dialect_.directed ? emit(kEmptyDirected, sizeof kEmptyDirected - 1)
                                 : emit(kEmptyUndirected, sizeof kEmptyUndirected - 1);
    }

    // ---- the streamed document in windows, rendered on other threads ----

    // After stream_after(): checks the graph's maps as take() does and writes the head to the
    // sink; false where take() would have declined (or failed) before its first owner.
    bool stream_head(DiGraphObject *g) {
        PyObject *node_map = g->node_name2idx_map, *edge_map = g->edge_name2idx_map, *attr_map = g->name2attr_map;
        if (!node_map || !edge_map || !attr_map || !PyDict_CheckExact(node_map) || !PyDict_CheckExact(edge_map) ||
            !PyDict_CheckExact(attr_map))
            return false;
        node_map_ = node_map;
        edge_map_ = edge_map;
        attr_map_ = attr_map;
        walk_cursor_ = Cursor(attr_map);
        owners_ = PyDict_GET_SIZE(node_map) + PyDict_GET_SIZE(edge_map);
        if (!put_head(body_)) return false;
        body_.flush();
        return !body_.sink_failed();
    }

    // How reading a window out of the graph ended: with owners left to read; after the last
    // owner; or at an owner take() declines (or fails on, with the error set), which is not in
    // the window.
    enum class Walk { More, End, Stop };

    // Reads the next owners, in take()'s order, into `w` (cleared by the caller) until it holds
    // `most_owners` of them or `most_bytes` of records. Runs no Python code: only exact built-in
    // types are read, as take() reads them, so the dictionaries stay as they are from one window
    // to the next while the interpreter lock is held. Throws bad_alloc.
    Walk extract(Window &w, size_t most_owners, size_t most_bytes) {
        PyObject *k;
        while (w.starts.size() < most_owners && w.records.size() < most_bytes) {
            const size_t start = w.records.size();
            bool ok;
            if (!walk_edges_) {
                if (!PyDict_Next(node_map_, &walk_pos_, &k, nullptr)) {
                    walk_edges_ = true;
                    walk_pos_ = 0;
                    walk_cursor_ = Cursor(attr_map_);
                    continue;
                }
                ok = PyUnicode_CheckExact(k);
                if (ok) {
                    w.records.value<uint8_t>(0);
                    put_record_str(w.records, k);
                    ok = put_record_values(w.records, k, false);
                }
            } else {
                if (!PyDict_Next(edge_map_, &walk_pos_, &k, nullptr)) {
                // Every guessed key met (as each was met in the guess): the head holds the keys.
                if (checking_ && next_first_ != keys_.size()) {
                    guess_wrong_ = true;
                    return Walk::Stop;
                }
                return Walk::End;
            }
                ok = PyTuple_CheckExact(k) && PyTuple_GET_SIZE(k) == 2;
                PyObject *src = ok ? PyTuple_GET_ITEM(k, 0) : nullptr, *dst = ok ? PyTuple_GET_ITEM(k, 1) : nullptr;
                ok = ok && PyUnicode_CheckExact(src) && PyUnicode_CheckExact(dst);
                if (ok) {
                    w.records.value<uint8_t>(1);
                    put_record_str(w.records, src);
                    put_record_str(w.records, dst);
                    ok = put_record_values(w.records, k, true);
                }
            }
            if (!ok) {
                w.records.cut(start);
                return Walk::Stop;
            }
            w.starts.push_back(start);
        }
        return Walk::More;
    }

    // Where the character XML 1.0 does not allow was met: the node name or edge pair (null: in
    // an attribute name, while declaring the keys) and the attribute name (null: in the owner's
    // own name). Borrowed; valid until the graph changes.
    bool bad_char() const { return bad_char_; }
    PyObject *bad_owner() const { return owner_; }
    PyObject *bad_attr() const { return attr_name_; }

  private:
    // Finds name2attr_map entries by walking the map alongside the node or edge map: the maps are
    // filled together, so an owner's entry is usually a few steps ahead, and an entry whose key is
    // the owner's key object itself is that owner's entry. The walk is bounded; a key not met on
    // it is looked up.
    struct Cursor {
        Cursor() : budget(0) {}
        explicit Cursor(PyObject *map) : budget(2 * PyDict_GET_SIZE(map) + 64) {}
        Py_ssize_t pos = 0;
        Py_ssize_t budget;
    };

    PyObject *attrs_of(PyObject *owner, Cursor &c) {
        Py_ssize_t p = c.pos;
        PyObject *k, *v;
        while (c.budget > 0 && PyDict_Next(attr_map_, &p, &k, &v)) {
            --c.budget;
            if (k == owner) {
                c.pos = p;
                return v;
            }
        }
        // A lookup compares keys of equal hash, which runs Python code unless every stored key
        // is a str or a tuple of strs; checked once, when the first lookup is needed.
        if (!keys_checked_) {
            Py_ssize_t q = 0;
            while (PyDict_Next(attr_map_, &q, &k, nullptr)) {
                if (PyUnicode_CheckExact(k)) continue;
                if (!PyTuple_CheckExact(k)) return nullptr;
                for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(k); ++i)
                    if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(k, i))) return nullptr;
            }
            keys_checked_ = true;
        }
        return PyDict_GetItemWithError(attr_map_, owner);
    }

    // A name in an attribute value, or a str value as text; remembers a character XML 1.0 does
    // not allow.
    bool put_name(Buffer &b, PyObject *s) {
        if (put_str<false>(b, s)) return true;
        bad_char_ = true;
        return false;
    }
    bool put_text(PyObject *s) {
        if (put_str<true>(body_, s)) return true;
        bad_char_ = true;
        return false;
    }

    // The declaration, the root, the keys and the graph's start tag.
    bool put_head(Buffer &out) {
        out.lit(kHead);
        for (size_t i = 0; i < keys_.size(); ++i) {
            const Key &k = keys_[i];
            out.lit("\t<key id=\"d");
            put_int(out, static_cast<long long>(i));
            if (k.edge) out.lit("\" for=\"edge\" attr.name=\"");
            else out.lit("\" for=\"node\" attr.name=\"");
            attr_name_ = k.name;
            if (!put_name(out, k.name)) return false;
            out.lit("\" attr.type=\"");
            const char *type = dialect_.portable ? standard_type(k.seen) : k.type;
            out.put(type, std::strlen(type));
            out.lit("\"/>\n");
        }
        attr_name_ = nullptr;
        if (owners_) {
            if (dialect_.directed) out.lit("\t<graph edgedefault=\"directed\">\n");
            else out.lit("\t<graph edgedefault=\"undirected\">\n");
        }
        return true;
    }

    // The rest of an owner's element after its last attribute value: self-closed, or its data
    // children and the end tag.
    template <size_t N>
    bool put_values(PyObject *owner, Cursor &cursor, bool edge, const char (&end_tag)[N]) {
        PyObject *attrs = attrs_of(owner, cursor);  // borrowed
        if (!attrs || !PyDict_CheckExact(attrs)) return false;
        bool open = false;  // the start tag is closed and data children follow
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(attrs, &pos, &name, &value)) {
            if (!PyUnicode_CheckExact(name)) return false;
            const Kind kind = kind_of(value);
            if (kind == kOther) return false;
            // The standard has no null: an attribute that is None is not there.
            if (dialect_.portable && kind == kNone) continue;
            attr_name_ = name;
            size_t key;
            if (!declared_key(name, kind, edge, &key)) return false;
            if (keys_only_) continue;
            if (!open) {
                body_.lit("\">\n");
                open = true;
            }
            body_.lit("\t\t\t<data key=\"d");
            put_int(body_, static_cast<long long>(key));
            switch (kind) {
                case kFloat:
                    body_.lit("\">");
                    put_float(body_, PyFloat_AS_DOUBLE(value));
                    break;
                case kStr:
                    if (PyUnicode_GET_LENGTH(value) == 0) {
                        body_.lit("\"/>\n");
                        continue;
                    }
                    body_.lit("\">");
                    if (!put_text(value)) return false;
                    break;
                case kBool:
                    if (value == Py_True) {
                        if (dialect_.portable) body_.lit("\">true");
                        else body_.lit("\">True");
                    } else {
                        if (dialect_.portable) body_.lit("\">false");
                        else body_.lit("\">False");
                    }
                    break;
                case kNone:
                    body_.lit("\">None");
                    break;
                case kInt:
                    body_.lit("\">");
                    put_int(body_, PyLong_AsLongLong(value));
                    break;
                default:
                    body_.lit("\">");
                    if (!put_big_int(value)) return false;
                    break;
            }
            body_.lit("</data>\n");
        }
        attr_name_ = nullptr;
        if (open) body_.put(end_tag, N - 1);
        else body_.lit("\"/>\n");
        return true;
    }

    // The attribute part of an owner's record, checked as put_values() checks it.
    bool put_record_values(Bytes &r, PyObject *owner, bool edge) {
        PyObject *attrs = attrs_of(owner, walk_cursor_);  // borrowed
        if (!attrs || !PyDict_CheckExact(attrs)) return false;
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(attrs, &pos, &name, &value)) {
            if (!PyUnicode_CheckExact(name)) return false;
            const Kind kind = kind_of(value);
            if (kind == kOther) return false;
            size_t key;
            if (!declared_key(name, kind, edge, &key)) return false;
            r.value<uint8_t>(static_cast<uint8_t>(kind));
            r.value<uint64_t>(key);
            switch (kind) {
                case kFloat: r.value<double>(PyFloat_AS_DOUBLE(value)); break;
                case kStr: put_record_str(r, value); break;
                case kBool: r.value<uint8_t>(value == Py_True); break;
                case kNone: break;
                case kInt: r.value<long long>(PyLong_AsLongLong(value)); break;
                default: {
                    // As put_big_int(): str() of an exact int is built-in code, which may refuse.
                    Ref digits(PyObject_Str(value));
                    if (!digits) {
                        PyErr_Clear();
                        return false;
                    }
                    put_record_str(r, digits.get());
                    break;
                }
            }
        }
        r.value<uint8_t>(0);
        return true;
    }

    bool put_big_int(PyObject *value) {
        // str() of a large int is still built-in code, but it may refuse (the digit limit): the
        // standard route then raises that.
        Ref digits(PyObject_Str(value));
        if (!digits) {
            PyErr_Clear();
            return false;
        }
        return put_text(digits.get());
    }

    // The key index of attribute `name` on a node or an edge, declared on first sight. The graph
    // module's own format has one key per name, typed by the first value's class; the portable
    // one has one per name and domain, typed at the end by every kind met under it.
    bool declared_key(PyObject *name, Kind kind, bool edge, size_t *out) {
        const bool domain = dialect_.portable && edge;
        size_t id;
        if (name == last_name_ && domain == last_domain_) {
            id = last_key_;
        } else {
            PyObject *ids = key_ids_[domain].get();
            PyObject *found = PyDict_GetItemWithError(ids, name);
            if (found) {
                id = PyLong_AsSize_t(found);
                if (checking_ && !first_seen_[id]) {
                    // Met first here: the whole pass would have given it the next index, for
                    // this owner's kind, typed by this value.
                    if (id != next_first_ || keys_[id].edge != edge ||
                        std::strcmp(keys_[id].type, class_name(kind)) != 0) {
                        guess_wrong_ = true;
                        return false;
                    }
                    first_seen_[id] = true;
                    ++next_first_;
                }
            } else if (checking_ && !PyErr_Occurred()) {
                guess_wrong_ = true;
                return false;
            } else {
                // A streamed document's head is written: a key it lacks cannot be added.
                if (PyErr_Occurred() || keys_fixed_) return false;
                id = keys_.size();
                Ref index(PyLong_FromSize_t(id));
                if (!index || PyDict_SetItem(ids, name, index.get()) < 0) return false;
                keys_.push_back({name, edge, class_name(kind), 0});
            }
            last_name_ = name;
            last_domain_ = domain;
            last_key_ = id;
        }
        keys_[id].seen |= kind;
        *out = id;
        return true;
    }

    const Dialect dialect_;
    bool keys_only_ = false, keys_fixed_ = false;
    PyObject *attr_map_ = nullptr;
    bool keys_checked_ = false;
    Buffer head_, body_;
    Py_ssize_t owners_ = 0;
    std::vector<Key> keys_;
    Ref key_ids_[2];  // attribute name -> key index, while rendering; [1]: edges, portable only
    PyObject *last_name_ = nullptr;
    bool last_domain_ = false;
    size_t last_key_ = 0;
    std::unordered_set<NamePair, NamePairHash> written_pairs_;
    bool bad_char_ = false;
    PyObject *owner_ = nullptr;
    PyObject *attr_name_ = nullptr;
    // Where extract() stands: in the node map or the edge map, at walk_pos_.
    PyObject *node_map_ = nullptr, *edge_map_ = nullptr;
    bool walk_edges_ = false;
    Py_ssize_t walk_pos_ = 0;
    Cursor walk_cursor_;
    // check_guessed_keys(): which keys were met so far, in order, and whether one was not as guessed.
    bool checking_ = false, guess_wrong_ = false;
    std::vector<bool> first_seen_;
    size_t next_first_ = 0;
};

}  // namespace

namespace {

// Raises the ValueError for the character XML 1.0 does not allow that ended `doc`'s rendering.
void raise_bad_char(const Rendered &doc) {
    PyObject *owner = doc.bad_owner(), *attr = doc.bad_attr();
    const char *what = owner && PyTuple_Check(owner) ? "edge" : "node";
    if (!owner)
        PyErr_Format(PyExc_ValueError, "attribute name %R holds a character that XML 1.0 does not allow", attr);
    else if (attr)
        PyErr_Format(PyExc_ValueError, "%s %R: attribute %R holds a character that XML 1.0 does not allow", what,
                     owner, attr);
    else
        PyErr_Format(PyExc_ValueError, "%s %R: its name holds a character that XML 1.0 does not allow", what, owner);
}

Fast render(PyObject *graph, Dialect dialect, std::unique_ptr<RenderedDocument> *out) {
    try {
        auto doc = std::make_unique<Rendered>(dialect);
        if (doc->take(reinterpret_cast<DiGraphObject *>(graph))) {
            *out = std::move(doc);
            return Fast::Done;
        }
        if (PyErr_Occurred()) return Fast::Failed;
        // The portable document is read by other tools, which no other route serves better.
        if (dialect.portable && doc->bad_char()) {
            raise_bad_char(*doc);
            return Fast::Failed;
        }
        return Fast::Declined;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return Fast::Failed;
    }
}

}  // namespace

Fast render_for_save(PyObject *graph, std::unique_ptr<RenderedDocument> *out) { return render(graph, Dialect{}, out); }

namespace {

// A window holds at most this many owners or bytes of records: the records of two windows and the
// text of one are what a save holds at a time (a few tens of MB), and a window is long enough
// that handing it to the threads costs little.
constexpr size_t kWindowOwners = size_t{1} << 16;
constexpr size_t kWindowBytes = size_t{8} << 20;
// The owners of each map whose keys stand for all of a save's keys until the save meets another.
constexpr Py_ssize_t kGuessOwners = Py_ssize_t{1} << 16;

// How a streamed save that did not finish ends: Failed with the error set, or with the sink's
// error (an OSError), or Declined.
Fast ended(int error) {
    if (PyErr_Occurred()) return Fast::Failed;
    if (error) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        return Fast::Failed;
    }
    return Fast::Declined;
}

// Renders a window's records on the pool's threads, into one piece of text per task, and writes
// the pieces in order; all of it on a thread of its own, which touches no Python object, while
// the caller reads the next window out of the graph.
class WindowWriter {
  public:
    enum class Result { Written, BadChar, WriteFailed, NoMemory };
    using Write = std::function<bool(const char *, size_t)>;

    WindowWriter(common::ThreadPool *pool, int threads, const Write &write)
        : pool_(pool), threads_(threads), write_(write) {}
    WindowWriter(const WindowWriter &) = delete;
    WindowWriter &operator=(const WindowWriter &) = delete;
    ~WindowWriter() { wait(); }

    // Starts on `w`, which stays as it is until wait() returns; on this thread when no other
    // can be started.
    void start(const Window &w) {
        try {
            thread_ = std::thread([this, &w] { result_ = render_and_write(w); });
        } catch (const std::system_error &) {
            result_ = render_and_write(w);
        }
    }

    // How the last window went (Written before the first).
    Result wait() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

  private:
    Result render_and_write(const Window &w) noexcept {
        const size_t owners = w.starts.size();
        if (!owners) return Result::Written;
        // A few tasks per thread, so that a thread that lags (the machine is shared) holds up little.
        const auto tasks = static_cast<int64_t>(std::min<size_t>(owners, static_cast<size_t>(threads_) * 4));
        try {
            if (pieces_.size() < static_cast<size_t>(tasks)) pieces_.resize(static_cast<size_t>(tasks));
            status_.assign(static_cast<size_t>(tasks), Result::Written);
        } catch (const std::bad_alloc &) {
            return Result::NoMemory;
        }
        auto task = [&](int64_t t) {
            const size_t from = owners * static_cast<size_t>(t) / static_cast<size_t>(tasks);
            const size_t to = owners * static_cast<size_t>(t + 1) / static_cast<size_t>(tasks);
            Bytes &out = pieces_[static_cast<size_t>(t)];
            out.clear();
            try {
                for (size_t i = from; i < to; ++i) {
                    if (!render_record(out, w.records.data() + w.starts[i])) {
                        status_[static_cast<size_t>(t)] = Result::BadChar;
                        return;
                    }
                }
            } catch (const std::bad_alloc &) {
                status_[static_cast<size_t>(t)] = Result::NoMemory;
            }
        };
        if (pool_ && threads_ > 1) {
            pool_->run(threads_, tasks, task);
        } else {
            for (int64_t t = 0; t < tasks; ++t) task(t);
        }
        // In document order: the pieces before the first that failed are written.
        for (int64_t t = 0; t < tasks; ++t) {
            const auto at = static_cast<size_t>(t);
            if (status_[at] != Result::Written) return status_[at];
            if (pieces_[at].size() && !write_(pieces_[at].data(), pieces_[at].size())) return Result::WriteFailed;
        }
        return Result::Written;
    }

    common::ThreadPool *pool_;
    const int threads_;
    const Write &write_;
    std::vector<Bytes> pieces_;  // kept from one window to the next, with their memory
    std::vector<Result> status_;
    std::thread thread_;
    Result result_ = Result::Written;
};

// The body of a streamed document (after stream_after()): read out of the graph a window at a
// time on this thread, which holds the interpreter lock throughout, while the window before is
// rendered and written on `threads` - 1 others. The same bytes as doc.take() then
// doc.finish_stream(), and the same outcome: false where those decline (no error set) or fail
// (the error set, or the sink's error kept by `write`). What comes first in the document decides:
// a window's failure to render or write stands before anything the next window met.
bool stream_windows(Rendered &doc, DiGraphObject *g, common::ThreadPool *pool, int threads,
                    const WindowWriter::Write &write) {
    if (!doc.stream_head(g)) return false;
    Window windows[2];
    WindowWriter writer(pool, threads - 1, write);
    for (int cur = 0;; cur ^= 1) {
        Window &w = windows[cur];
        w.clear();
        const Rendered::Walk walk = doc.extract(w, kWindowOwners, kWindowBytes);
        switch (writer.wait()) {
            case WindowWriter::Result::Written: break;
            case WindowWriter::Result::NoMemory:
                PyErr_NoMemory();
                return false;
            default:
                // A character XML 1.0 does not allow (declined) or the sink's error, before what
                // this window met.
                PyErr_Clear();
                return false;
        }
        writer.start(w);
        if (walk == Rendered::Walk::More) continue;
        switch (writer.wait()) {
            case WindowWriter::Result::Written: break;
            case WindowWriter::Result::NoMemory:
                PyErr_Clear();
                PyErr_NoMemory();
                return false;
            default: PyErr_Clear(); return false;
        }
        return walk == Rendered::Walk::End && doc.finish_stream();
    }
}

}  // namespace

Fast stream_for_save(PyObject *graph, int fd, common::ModulePool &pool) {
    int error = 0;
    // The interpreter lock stays held: another thread could change the graph between two blocks.
    // Blocks are written on this thread or, on several threads, on the one that renders them.
    std::function<bool(const char *, size_t)> write_all = [fd, &error](const char *p, size_t n) {
        while (n) {
            const ssize_t w = ::write(fd, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                error = errno;
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };
    try {
        auto *g = reinterpret_cast<DiGraphObject *>(graph);
        const int threads = common::configured_threads();
        common::ThreadPool *threads_pool = threads > 2 ? pool.get() : nullptr;
        if (threads > 1) {
            // The keys a whole first pass would collect, guessed from the first owners of each
            // map, spare that pass where the second confirms them; where it does not, the file
            // is emptied and written again after a whole first pass.
            Rendered guess(Dialect{});
            guess.collect_keys_only();
            if (guess.take(g, kGuessOwners)) {
                Rendered doc(Dialect{});
                doc.stream_after(guess, write_all);
                doc.check_guessed_keys();
                if (stream_windows(doc, g, threads_pool, threads, write_all)) return Fast::Done;
                if (!doc.guess_wrong() || error || PyErr_Occurred()) return ended(error);
                if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
                    PyErr_SetFromErrno(PyExc_OSError);
                    return Fast::Failed;
                }
            } else if (PyErr_Occurred()) {
                return Fast::Failed;
            }
        }
        Rendered keys(Dialect{});
        keys.collect_keys_only();
        if (!keys.take(g)) return PyErr_Occurred() ? Fast::Failed : Fast::Declined;
        Rendered doc(Dialect{});
        doc.stream_after(keys, write_all);
        if (threads > 1 ? stream_windows(doc, g, threads_pool, threads, write_all) : doc.take(g) && doc.finish_stream())
            return Fast::Done;
        return ended(error);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return Fast::Failed;
    }
}

Fast render_portable(PyObject *graph, bool directed, std::unique_ptr<RenderedDocument> *out) {
    return render(graph, Dialect{true, directed}, out);
}

}  // namespace tarnis::py::graphml
