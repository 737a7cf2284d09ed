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
// any value whose str() is not a fixed built-in, are left to that route (snapshot returns null).
#include "graphml_fast.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

namespace kst::graphml {
namespace {

constexpr char kHead[] =
    "<?xml version=\"1.0\" ?>\n"
    "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"http://graphml.graphdrawing.org/xmlns "
    "http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd\">\n";

// ---- output buffer ---------------------------------------------------------------------------------

// The document's bytes in blocks: appending never moves what is written, and each block goes to
// the file as one write.
class Buffer {
  public:
    static constexpr size_t kBlock = size_t{1} << 22;

    // Room for n more bytes at the returned pointer; commit() says how many were used.
    char *reserve(size_t n) {
        if (blocks_.empty() || blocks_.back().size - blocks_.back().used < n) {
            const size_t size = std::max(kBlock, n);
            blocks_.push_back({std::unique_ptr<char[]>(new char[size]), size, 0});
        }
        Block &b = blocks_.back();
        return b.data.get() + b.used;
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

// repr() of a float: the shortest digits that read back as the same value, in positional form
// when the decimal exponent is in [-5, 16) and as d.ddde+XX otherwise.
char *put_float_chars(char *p, double v) {
    if (std::isnan(v)) {
        std::memcpy(p, "nan", 3);
        return p + 3;
    }
    if (std::signbit(v)) {
        *p++ = '-';
        v = -v;
    }
    if (std::isinf(v)) {
        std::memcpy(p, "inf", 3);
        return p + 3;
    }
    if (v == 0.0) {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    char sci[40];
    char *end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    char digits[24];
    int nd = 0;
    const char *q = sci;
    digits[nd++] = *q++;
    if (*q == '.') {
        ++q;
        while (*q != 'e') digits[nd++] = *q++;
    }
    ++q;  // 'e'
    const bool negative_exp = *q == '-';
    ++q;  // sign
    int exp = 0;
    while (q < end) exp = exp * 10 + (*q++ - '0');
    if (negative_exp) exp = -exp;

    if (exp < -4 || exp >= 16) {
        *p++ = digits[0];
        if (nd > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, static_cast<size_t>(nd - 1));
            p += nd - 1;
        }
        *p++ = 'e';
        *p++ = exp < 0 ? '-' : '+';
        const int a = exp < 0 ? -exp : exp;
        if (a < 10) *p++ = '0';
        p = std::to_chars(p, p + 4, a).ptr;
    } else if (exp >= 0) {
        for (int i = 0; i <= exp; ++i) *p++ = i < nd ? digits[i] : '0';
        *p++ = '.';
        if (nd > exp + 1) {
            std::memcpy(p, digits + exp + 1, static_cast<size_t>(nd - exp - 1));
            p += nd - exp - 1;
        } else {
            *p++ = '0';
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -exp - 1; ++i) *p++ = '0';
        std::memcpy(p, digits, static_cast<size_t>(nd));
        p += nd;
    }
    return p;
}

void put_float(Buffer &b, double v) {
    char *out = b.reserve(40);
    b.commit(put_float_chars(out, v));
}

// ---- the document ------------------------------------------------------------------------------------

const char *type_name(PyObject *value) {
    if (PyUnicode_CheckExact(value)) return "str";
    if (PyFloat_CheckExact(value)) return "float";
    if (PyBool_Check(value)) return "bool";
    if (value == Py_None) return "NoneType";
    return "int";
}

struct Key {
    PyObject *name;  // borrowed: alive as long as the graph is not changed, which no code run here does
    bool edge;
    const char *type;
};

// The whole document rendered in one pass over the graph's dictionaries. Nothing in the pass runs
// Python code (only built-in types are accepted), so the dictionaries cannot change under it; the
// bytes are then written after it, while other threads may run.
class Rendered final : public RenderedDocument {
  public:
    // false: not covered; a Python error is set only when something failed (memory).
    bool take(DiGraphObject *g) {
        PyObject *node_map = g->node_name2idx_map, *edge_map = g->edge_name2idx_map, *attr_map = g->name2attr_map;
        if (!node_map || !edge_map || !attr_map || !PyDict_CheckExact(node_map) || !PyDict_CheckExact(edge_map) ||
            !PyDict_CheckExact(attr_map))
            return false;
        attr_map_ = attr_map;
        key_ids_.reset(PyDict_New());
        if (!key_ids_) return false;
        owners_ = PyDict_GET_SIZE(node_map) + PyDict_GET_SIZE(edge_map);

        Py_ssize_t pos = 0;
        PyObject *k;
        Cursor cursor(attr_map);
        while (PyDict_Next(node_map, &pos, &k, nullptr)) {
            if (!PyUnicode_CheckExact(k)) return false;
            body_.lit("\t\t<node id=\"");
            if (!put_str<false>(body_, k) || !put_values(k, cursor, false, "\t\t</node>\n")) return false;
        }
        pos = 0;
        cursor = Cursor(attr_map);
        while (PyDict_Next(edge_map, &pos, &k, nullptr)) {
            if (!PyTuple_CheckExact(k) || PyTuple_GET_SIZE(k) != 2) return false;
            PyObject *src = PyTuple_GET_ITEM(k, 0), *dst = PyTuple_GET_ITEM(k, 1);
            if (!PyUnicode_CheckExact(src) || !PyUnicode_CheckExact(dst)) return false;
            body_.lit("\t\t<edge source=\"");
            if (!put_str<false>(body_, src)) return false;
            body_.lit("\" target=\"");
            if (!put_str<false>(body_, dst) || !put_values(k, cursor, true, "\t\t</edge>\n")) return false;
        }
        if (!put_head()) return false;
        key_ids_.reset();
        return true;
    }

    bool write(const std::function<bool(const char *, size_t)> &emit) const override {
        static constexpr char kEmptyGraph[] = "\t<graph edgedefault=\"directed\"/>\n</graphml>\n";
        static constexpr char kGraphEnd[] = "\t</graph>\n</graphml>\n";
        if (!head_.each_block(emit) || !body_.each_block(emit)) return false;
        return owners_ ? emit(kGraphEnd, sizeof kGraphEnd - 1) : emit(kEmptyGraph, sizeof kEmptyGraph - 1);
    }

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

    // The declaration, the root, the keys and the graph's start tag.
    bool put_head() {
        head_.lit(kHead);
        for (size_t i = 0; i < keys_.size(); ++i) {
            const Key &k = keys_[i];
            head_.lit("\t<key id=\"d");
            put_int(head_, static_cast<long long>(i));
            if (k.edge) head_.lit("\" for=\"edge\" attr.name=\"");
            else head_.lit("\" for=\"node\" attr.name=\"");
            if (!put_str<false>(head_, k.name)) return false;
            head_.lit("\" attr.type=\"");
            head_.put(k.type, std::strlen(k.type));
            head_.lit("\"/>\n");
        }
        if (owners_) head_.lit("\t<graph edgedefault=\"directed\">\n");
        return true;
    }

    // The rest of an owner's element after its last attribute value: self-closed, or its data
    // children and the end tag.
    template <size_t N>
    bool put_values(PyObject *owner, Cursor &cursor, bool edge, const char (&end_tag)[N]) {
        PyObject *attrs = attrs_of(owner, cursor);  // borrowed
        if (!attrs || !PyDict_CheckExact(attrs)) return false;
        if (PyDict_GET_SIZE(attrs) == 0) {
            body_.lit("\"/>\n");
            return true;
        }
        body_.lit("\">\n");
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(attrs, &pos, &name, &value)) {
            if (!PyUnicode_CheckExact(name)) return false;
            size_t key;
            if (!key_of(name, value, edge, &key)) return false;
            body_.lit("\t\t\t<data key=\"d");
            put_int(body_, static_cast<long long>(key));
            if (PyFloat_CheckExact(value)) {
                body_.lit("\">");
                put_float(body_, PyFloat_AS_DOUBLE(value));
            } else if (PyUnicode_CheckExact(value)) {
                if (PyUnicode_GET_LENGTH(value) == 0) {
                    body_.lit("\"/>\n");
                    continue;
                }
                body_.lit("\">");
                if (!put_str<true>(body_, value)) return false;
            } else if (value == Py_True) {
                body_.lit("\">True");
            } else if (value == Py_False) {
                body_.lit("\">False");
            } else if (value == Py_None) {
                body_.lit("\">None");
            } else if (PyLong_CheckExact(value)) {
                body_.lit("\">");
                if (!put_long(value)) return false;
            } else {
                return false;
            }
            body_.lit("</data>\n");
        }
        body_.put(end_tag, N - 1);
        return true;
    }

    bool put_long(PyObject *value) {
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (!overflow) {
            put_int(body_, i);
            return true;
        }
        // str() of a large int is still built-in code, but it may refuse (the digit limit): the
        // standard route then raises that.
        Ref digits(PyObject_Str(value));
        if (!digits) {
            PyErr_Clear();
            return false;
        }
        return put_str<true>(body_, digits.get());
    }

    // The key index of attribute `name`, declared on first sight with the class of `value`, which
    // is one of the built-in types accepted (checked by the caller right after).
    bool key_of(PyObject *name, PyObject *value, bool edge, size_t *out) {
        if (name == last_name_) {
            *out = last_key_;
            return true;
        }
        PyObject *found = PyDict_GetItemWithError(key_ids_.get(), name);
        size_t id;
        if (found) {
            id = PyLong_AsSize_t(found);
        } else {
            if (PyErr_Occurred()) return false;
            id = keys_.size();
            Ref index(PyLong_FromSize_t(id));
            if (!index || PyDict_SetItem(key_ids_.get(), name, index.get()) < 0) return false;
            keys_.push_back({name, edge, type_name(value)});
        }
        last_name_ = name;
        last_key_ = id;
        *out = id;
        return true;
    }

    PyObject *attr_map_ = nullptr;
    bool keys_checked_ = false;
    Buffer head_, body_;
    Py_ssize_t owners_ = 0;
    std::vector<Key> keys_;
    Ref key_ids_;  // attribute name -> key index, while rendering
    PyObject *last_name_ = nullptr;
    size_t last_key_ = 0;
};

}  // namespace

std::unique_ptr<RenderedDocument> render_for_save(PyObject *graph) {
    try {
        auto doc = std::make_unique<Rendered>();
        if (!doc->take(reinterpret_cast<DiGraphObject *>(graph))) return nullptr;
        return doc;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return nullptr;
    }
}

}  // namespace kst::graphml
