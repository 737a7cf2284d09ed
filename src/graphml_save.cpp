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
#include <vector>

namespace kst::graphml {
namespace {

constexpr char kHead[] =
    "<?xml version=\"1.0\" ?>\n"
    "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"http://graphml.graphdrawing.org/xmlns "
    "http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd\">\n";

// ---- characters ----------------------------------------------------------------------------------

bool xml_char(Py_UCS4 c) {
    if (c < 0x20) return c == 0x9 || c == 0xA || c == 0xD;
    if (c <= 0xD7FF) return true;
    if (c < 0xE000) return false;  // surrogates
    return c <= 0xFFFD || c >= 0x10000;
}

template <typename T>
bool all_xml_chars(const T *s, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!xml_char(s[i])) return false;
    return true;
}

// Every character of the exact str `s` is one XML 1.0 allows.
bool xml_text(PyObject *s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void *data = PyUnicode_DATA(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: {
            const auto *p = static_cast<const Py_UCS1 *>(data);
            for (Py_ssize_t i = 0; i < n; ++i)
                if (p[i] < 0x20 && p[i] != 0x9 && p[i] != 0xA && p[i] != 0xD) return false;
            return true;
        }
        case PyUnicode_2BYTE_KIND: return all_xml_chars(static_cast<const Py_UCS2 *>(data), n);
        default: return all_xml_chars(static_cast<const Py_UCS4 *>(data), n);
    }
}

// ---- output buffer ---------------------------------------------------------------------------------

class Buffer {
  public:
    explicit Buffer(size_t capacity) : data_(capacity + kSlack) {}
    char *reserve(size_t n) {
        if (size_ + n > data_.size()) data_.resize(std::max(data_.size() * 2, size_ + n));
        return data_.data() + size_;
    }
    void commit(char *end) { size_ = static_cast<size_t>(end - data_.data()); }
    void put(const char *s, size_t n) {
        std::memcpy(reserve(n), s, n);
        size_ += n;
    }
    template <size_t N>
    void lit(const char (&s)[N]) {
        put(s, N - 1);
    }
    size_t size() const { return size_; }
    const char *data() const { return data_.data(); }
    void clear() { size_ = 0; }

  private:
    static constexpr size_t kSlack = 4096;
    std::vector<char> data_;
    size_t size_ = 0;
};

// Escape forms of ASCII characters: attribute values and text. Null: written as it is.
const char *const *attr_escapes() {
    static const char *table[128] = {};
    static bool ready = [] {
        table[static_cast<int>('&')] = "&amp;";
        table[static_cast<int>('<')] = "&lt;";
        table[static_cast<int>('>')] = "&gt;";
        table[static_cast<int>('"')] = "&quot;";
        table[static_cast<int>('\r')] = "&#13;";
        table[static_cast<int>('\n')] = "&#10;";
        table[static_cast<int>('\t')] = "&#9;";
        return true;
    }();
    (void)ready;
    return table;
}

const char *const *text_escapes() {
    static const char *table[128] = {};
    static bool ready = [] {
        table[static_cast<int>('&')] = "&amp;";
        table[static_cast<int>('<')] = "&lt;";
        table[static_cast<int>('>')] = "&gt;";
        table[static_cast<int>('\r')] = "\n";  // CR LF is handled where it is met
        return true;
    }();
    (void)ready;
    return table;
}

// Writes the characters of `s` as UTF-8 with the given escapes.
template <typename T, bool Text>
char *put_chars(char *out, const T *s, Py_ssize_t n, const char *const *esc) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = s[i];
        if (c < 0x80) {
            const char *e = esc[c];
            if (!e) {
                *out++ = static_cast<char>(c);
            } else if (Text && c == '\r') {
                if (i + 1 == n || s[i + 1] != '\n') *out++ = '\n';
            } else {
                while (*e) *out++ = *e++;
            }
        } else if (c < 0x800) {
            *out++ = static_cast<char>(0xC0 | (c >> 6));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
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

// Appends the exact str `s`, escaped for an attribute value or for text.
template <bool Text>
void put_str(Buffer &b, PyObject *s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const char *const *esc = Text ? text_escapes() : attr_escapes();
    const void *data = PyUnicode_DATA(s);
    if (PyUnicode_IS_ASCII(s)) {
        // Runs without escapes are copied whole.
        const auto *p = static_cast<const char *>(data);
        Py_ssize_t i = 0;
        while (i < n) {
            Py_ssize_t j = i;
            while (j < n && !esc[static_cast<unsigned char>(p[j])]) ++j;
            if (j > i) b.put(p + i, static_cast<size_t>(j - i));
            if (j == n) break;
            if (Text && p[j] == '\r') {
                // CR LF reads back as one LF: the LF that follows is written, the CR dropped.
                if (j + 1 == n || p[j + 1] != '\n') b.put("\n", 1);
            } else {
                const char *e = esc[static_cast<unsigned char>(p[j])];
                b.put(e, std::strlen(e));
            }
            i = j + 1;
        }
        return;
    }
    // At most 6 output bytes per character (&quot;), 4 for any non-ASCII one.
    char *out = b.reserve(static_cast<size_t>(n) * 6);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            out = put_chars<Py_UCS1, Text>(out, static_cast<const Py_UCS1 *>(data), n, esc);
            break;
        case PyUnicode_2BYTE_KIND:
            out = put_chars<Py_UCS2, Text>(out, static_cast<const Py_UCS2 *>(data), n, esc);
            break;
        default: out = put_chars<Py_UCS4, Text>(out, static_cast<const Py_UCS4 *>(data), n, esc); break;
    }
    b.commit(out);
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

// ---- the snapshot ------------------------------------------------------------------------------------

enum class Kind : uint8_t { Str, Int, Float, True, False, None, Digits };

const char *type_name(Kind k) {
    switch (k) {
        case Kind::Str: return "str";
        case Kind::Int:
        case Kind::Digits: return "int";
        case Kind::Float: return "float";
        case Kind::True:
        case Kind::False: return "bool";
        case Kind::None: return "NoneType";
    }
    return "";
}

struct Value {
    uint32_t key;
    Kind kind;
    union {
        PyObject *obj;  // Str, Digits: a strong reference
        long long i;
        double d;
    };
};

struct Owner {
    PyObject *obj;  // a node name, or an edge key (a 2-tuple of strs); strong reference
    size_t count;   // number of values
};

struct Key {
    PyObject *name;  // strong reference
    bool edge;
    Kind kind;
};

class Snapshot final : public SaveSnapshot {
  public:
    ~Snapshot() override {
        for (const Owner &o : nodes_) Py_DECREF(o.obj);
        for (const Owner &o : edges_) Py_DECREF(o.obj);
        for (const Value &v : values_)
            if (v.kind == Kind::Str || v.kind == Kind::Digits) Py_DECREF(v.obj);
        for (const Key &k : keys_) Py_DECREF(k.name);
    }

    // false: not covered; a Python error is set only when something failed (memory).
    bool take(DiGraphObject *g) {
        PyObject *node_map = g->node_name2idx_map, *edge_map = g->edge_name2idx_map, *attr_map = g->name2attr_map;
        if (!node_map || !edge_map || !attr_map || !PyDict_CheckExact(node_map) || !PyDict_CheckExact(edge_map) ||
            !PyDict_CheckExact(attr_map))
            return false;
        // Lookups with str and tuple-of-str keys run no Python code only when every stored key
        // is of those built-in types too.
        Py_ssize_t pos = 0;
        PyObject *k;
        while (PyDict_Next(attr_map, &pos, &k, nullptr)) {
            if (PyUnicode_CheckExact(k)) continue;
            if (!PyTuple_CheckExact(k)) return false;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(k); ++i)
                if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(k, i))) return false;
        }
        key_ids_.reset(PyDict_New());
        if (!key_ids_) return false;
        nodes_.reserve(static_cast<size_t>(PyDict_GET_SIZE(node_map)));
        edges_.reserve(static_cast<size_t>(PyDict_GET_SIZE(edge_map)));
        values_.reserve(static_cast<size_t>(PyDict_GET_SIZE(node_map) + PyDict_GET_SIZE(edge_map)));

        pos = 0;
        while (PyDict_Next(node_map, &pos, &k, nullptr)) {
            if (!PyUnicode_CheckExact(k) || !xml_text(k)) return false;
            if (!take_owner(nodes_, k, attr_map, false)) return false;
        }
        pos = 0;
        while (PyDict_Next(edge_map, &pos, &k, nullptr)) {
            if (!PyTuple_CheckExact(k) || PyTuple_GET_SIZE(k) != 2) return false;
            PyObject *src = PyTuple_GET_ITEM(k, 0), *dst = PyTuple_GET_ITEM(k, 1);
            if (!PyUnicode_CheckExact(src) || !PyUnicode_CheckExact(dst) || !xml_text(src) || !xml_text(dst))
                return false;
            if (!take_owner(edges_, k, attr_map, true)) return false;
        }
        key_ids_.reset();
        return true;
    }

    bool render(size_t chunk, const std::function<bool(const char *, size_t)> &emit) const override {
        Buffer b(chunk);
        auto flush_if_full = [&]() {
            if (b.size() < chunk) return true;
            if (!emit(b.data(), b.size())) return false;
            b.clear();
            return true;
        };
        b.lit(kHead);
        for (size_t i = 0; i < keys_.size(); ++i) {
            const Key &k = keys_[i];
            b.lit("\t<key id=\"d");
            put_int(b, static_cast<long long>(i));
            if (k.edge) b.lit("\" for=\"edge\" attr.name=\"");
            else b.lit("\" for=\"node\" attr.name=\"");
            put_str<false>(b, k.name);
            b.lit("\" attr.type=\"");
            const char *t = type_name(k.kind);
            b.put(t, std::strlen(t));
            b.lit("\"/>\n");
            if (!flush_if_full()) return false;
        }
        if (nodes_.empty() && edges_.empty()) {
            b.lit("\t<graph edgedefault=\"directed\"/>\n");
        } else {
            b.lit("\t<graph edgedefault=\"directed\">\n");
            const Value *v = values_.data();
            for (const Owner &o : nodes_) {
                b.lit("\t\t<node id=\"");
                put_str<false>(b, o.obj);
                v = put_values(b, o.count, v, "\t\t</node>\n", sizeof "\t\t</node>\n" - 1);
                if (!flush_if_full()) return false;
            }
            for (const Owner &o : edges_) {
                b.lit("\t\t<edge source=\"");
                put_str<false>(b, PyTuple_GET_ITEM(o.obj, 0));
                b.lit("\" target=\"");
                put_str<false>(b, PyTuple_GET_ITEM(o.obj, 1));
                v = put_values(b, o.count, v, "\t\t</edge>\n", sizeof "\t\t</edge>\n" - 1);
                if (!flush_if_full()) return false;
            }
            b.lit("\t</graph>\n");
        }
        b.lit("</graphml>\n");
        return emit(b.data(), b.size());
    }

  private:
    // The rest of an owner's element after its last attribute value: self-closed, or its data
    // children and the end tag.
    static const Value *put_values(Buffer &b, size_t count, const Value *v, const char *end_tag, size_t end_len) {
        if (count == 0) {
            b.lit("\"/>\n");
            return v;
        }
        b.lit("\">\n");
        for (size_t i = 0; i < count; ++i, ++v) {
            b.lit("\t\t\t<data key=\"d");
            put_int(b, static_cast<long long>(v->key));
            switch (v->kind) {
                case Kind::Str:
                    if (PyUnicode_GET_LENGTH(v->obj) == 0) {
                        b.lit("\"/>\n");
                        continue;
                    }
                    b.lit("\">");
                    put_str<true>(b, v->obj);
                    break;
                case Kind::Digits:
                    b.lit("\">");
                    put_str<true>(b, v->obj);
                    break;
                case Kind::Int:
                    b.lit("\">");
                    put_int(b, v->i);
                    break;
                case Kind::Float:
                    b.lit("\">");
                    put_float(b, v->d);
                    break;
                case Kind::True: b.lit("\">True"); break;
                case Kind::False: b.lit("\">False"); break;
                case Kind::None: b.lit("\">None"); break;
            }
            b.lit("</data>\n");
        }
        b.put(end_tag, end_len);
        return v;
    }

    bool take_owner(std::vector<Owner> &owners, PyObject *owner, PyObject *attr_map, bool edge) {
        PyObject *attrs = PyDict_GetItemWithError(attr_map, owner);  // borrowed
        if (!attrs || !PyDict_CheckExact(attrs)) return false;
        owners.push_back({Py_NewRef(owner), 0});
        Owner &o = owners.back();
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(attrs, &pos, &name, &value)) {
            if (!PyUnicode_CheckExact(name) || !xml_text(name)) return false;
            Value v{};
            if (!classify(value, &v)) return false;
            if (!key_of(name, v.kind, edge, &v.key)) {
                if (v.kind == Kind::Str || v.kind == Kind::Digits) Py_DECREF(v.obj);
                return false;
            }
            try {
                values_.push_back(v);
            } catch (...) {
                if (v.kind == Kind::Str || v.kind == Kind::Digits) Py_DECREF(v.obj);
                throw;
            }
            ++o.count;
        }
        return true;
    }

    // The value's str() form as a tagged value; false for anything whose str() is not fixed here.
    static bool classify(PyObject *value, Value *v) {
        if (PyUnicode_CheckExact(value)) {
            if (!xml_text(value)) return false;
            v->kind = Kind::Str;
            v->obj = Py_NewRef(value);
        } else if (PyFloat_CheckExact(value)) {
            v->kind = Kind::Float;
            v->d = PyFloat_AS_DOUBLE(value);
        } else if (value == Py_True) {
            v->kind = Kind::True;
        } else if (value == Py_False) {
            v->kind = Kind::False;
        } else if (value == Py_None) {
            v->kind = Kind::None;
        } else if (PyLong_CheckExact(value)) {
            int overflow = 0;
            const long long i = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (!overflow) {
                v->kind = Kind::Int;
                v->i = i;
                return true;
            }
            // str() of a large int is still built-in code, but it may refuse (digit limit).
            PyObject *digits = PyObject_Str(value);
            if (!digits) {
                PyErr_Clear();
                return false;
            }
            v->kind = Kind::Digits;
            v->obj = digits;
        } else {
            return false;
        }
        return true;
    }

    // The key index of attribute `name`, declaring it on first sight.
    bool key_of(PyObject *name, Kind kind, bool edge, uint32_t *out) {
        if (name == last_name_) {
            *out = last_key_;
            return true;
        }
        PyObject *found = PyDict_GetItemWithError(key_ids_.get(), name);
        uint32_t id;
        if (found) {
            id = static_cast<uint32_t>(PyLong_AsUnsignedLong(found));
        } else {
            if (PyErr_Occurred() || keys_.size() >= UINT32_MAX) return false;
            id = static_cast<uint32_t>(keys_.size());
            Ref index(PyLong_FromUnsignedLong(id));
            if (!index || PyDict_SetItem(key_ids_.get(), name, index.get()) < 0) return false;
            keys_.push_back({Py_NewRef(name), edge, kind});
        }
        last_name_ = name;
        last_key_ = id;
        *out = id;
        return true;
    }

    std::vector<Owner> nodes_, edges_;
    std::vector<Value> values_;
    std::vector<Key> keys_;
    Ref key_ids_;  // attribute name -> key index, while scanning
    PyObject *last_name_ = nullptr;
    uint32_t last_key_ = 0;
};

}  // namespace

std::unique_ptr<SaveSnapshot> snapshot_for_save(PyObject *graph) {
    try {
        auto snap = std::make_unique<Snapshot>();
        if (!snap->take(reinterpret_cast<DiGraphObject *>(graph))) return nullptr;
        return snap;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return nullptr;
    }
}

}  // namespace kst::graphml
