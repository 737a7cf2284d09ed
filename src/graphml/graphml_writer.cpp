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

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <memory>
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

// Writes the characters of `s` as UTF-8 with the given escapes; null on a character XML 1.0 does
// not allow.
template <typename T, bool Text>
char *put_chars(char *out, const T *s, Py_ssize_t n, const char *const *esc) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = s[i];
        if (c < 0x80) {
            const char *e = esc[c];
            if (!e) {
                *out++ = static_cast<char>(c);
            } else if (*e == '!') {
                return nullptr;
            } else if (Text && c == '\r') {
                // CR LF reads back as one LF: the LF that follows is written, the CR dropped.
                if (i + 1 == n || s[i + 1] != '\n') *out++ = '\n';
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

// Appends the exact str `s`, escaped for an attribute value or for text; false (with nothing
// usable appended) when it holds a character XML 1.0 does not allow.
template <bool Text>
bool put_str(Buffer &b, PyObject *s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const char *const *esc = Text ? kEscapes.text : kEscapes.attr;
    const void *data = PyUnicode_DATA(s);
    // At most 6 output bytes per character (&quot;), 4 for any non-ASCII one.
    char *out = b.reserve(static_cast<size_t>(n) * 6);
    if (PyUnicode_IS_ASCII(s)) {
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
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            out = put_chars<Py_UCS1, Text>(out, static_cast<const Py_UCS1 *>(data), n, esc);
            break;
        case PyUnicode_2BYTE_KIND:
            out = put_chars<Py_UCS2, Text>(out, static_cast<const Py_UCS2 *>(data), n, esc);
            break;
        default: out = put_chars<Py_UCS4, Text>(out, static_cast<const Py_UCS4 *>(data), n, esc); break;
    }
    if (!out) return false;
    b.commit(out);
    return true;
}

// ---- numbers as str() writes them --------------------------------------------------------------------

void put_int(Buffer &b, long long v) {
    char *out = b.reserve(24);
    b.commit(std::to_chars(out, out + 24, v).ptr);
}

void put_float(Buffer &b, double v) {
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
    bool take(DiGraphObject *g) {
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
        while (PyDict_Next(node_map, &pos, &k, nullptr)) {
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
        while (PyDict_Next(edge_map, &pos, &k, nullptr)) {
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

Fast stream_for_save(PyObject *graph, int fd) {
    int error = 0;
    // The interpreter lock stays held: another thread could change the graph between two blocks.
    auto write_all = [fd, &error](const char *p, size_t n) {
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
        Rendered keys(Dialect{});
        keys.collect_keys_only();
        if (!keys.take(g)) return PyErr_Occurred() ? Fast::Failed : Fast::Declined;
        Rendered doc(Dialect{});
        doc.stream_after(keys, write_all);
        if (doc.take(g) && doc.finish_stream()) return Fast::Done;
        if (PyErr_Occurred()) return Fast::Failed;
        if (error) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            return Fast::Failed;
        }
        return Fast::Declined;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return Fast::Failed;
    }
}

Fast render_portable(PyObject *graph, bool directed, std::unique_ptr<RenderedDocument> *out) {
    return render(graph, Dialect{true, directed}, out);
}

}  // namespace tarnis::py::graphml
