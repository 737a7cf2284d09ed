// Compact graphs from columns already in memory: Arrow string arrays (offsets and bytes), integer
// arrays, dictionary-encoded arrays (codes into a dictionary of names: pandas categoricals, Arrow
// dictionaries) and arrays of str objects (pandas object columns). tarnis._frames describes each
// column of each piece of rows as a tuple of buffers; this file reads them in place, with no
// Python object per row where the column holds none.
//
// Nodes are numbered as the edge-list reader numbers them (order of first appearance, source then
// target, row by row) and an integer names the node its decimal text names, so that the scores
// of a frame are those of the same edges written to a file and read back, bit for bit. A missing
// weight (NaN) takes the default weight, as an empty field of a file does.
//
//   from_pieces(pieces, directed, default_weight) -> (Graph, rows, defaulted weights)
//   rows_from_pieces(pieces, directed, default_weight) -> ((offsets, bytes) of the names, src, dst,
//       weight, rows, defaulted weights): the same reading, the rows left as read (uint32 source
//       and target numbers, float64 weights; an undirected row both ways, the way back right
//       after it) for a cluster worker to route rather than one graph built of them
//   name_buffers(graph) -> (int64 offsets, UTF-8 bytes) | None: the names as Arrow lays them out
//       pieces: an iterable of (rows, source column, target column, float64 weights or None)
//   column tuples (offsets in elements, validity an Arrow bitmap or None, mask a byte per row,
//   nonzero where missing, or None):
//       ("utf8", offsets, data, wide, offset, validity)     int32 (wide: int64) offsets
//       ("int", values, width, signed, offset, validity, mask)
//       ("obj", address, stride, owner)                      PyObject * items, owner keeps them
//       ("dict", codes, width, signed, offset, validity, dictionary, token)
//                        dictionary: a "utf8" or "obj" column of its names; a negative code is
//                        missing; token: the same int for pieces that share the dictionary
//
// A row it cannot read raises ValueError((row, "missing"|"code"|"weight", 0 source / 1 target /
// 2 weight, message)) or TypeError for an item that is no str; tarnis._frames words them.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "compact/compact_module.hpp"

namespace tarnis::py {

namespace {

struct View {
    Py_buffer v{};
    bool held = false;
    View() = default;
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    ~View() {
        if (held) PyBuffer_Release(&v);
    }
    // obj's bytes (None: none).
    bool get(PyObject *obj) {
        if (obj == Py_None) return true;
        if (PyObject_GetBuffer(obj, &v, PyBUF_C_CONTIGUOUS) < 0) return false;
        held = true;
        return true;
    }
    const unsigned char *data() const { return held ? static_cast<const unsigned char *>(v.buf) : nullptr; }
    size_t size() const { return held ? static_cast<size_t>(v.len) : 0; }
};

bool too_short(const View &v, size_t need, const char *what) {
    if (v.size() >= need) return false;
    PyErr_Format(PyExc_ValueError, "the %s buffer holds %zu bytes, %zu needed", what, v.size(), need);
    return true;
}

int64_t load_int(const unsigned char *p, int width, bool is_signed) {
    switch (width) {
        case 1: return is_signed ? int64_t{static_cast<int8_t>(*p)} : int64_t{*p};
        case 2: {
            uint16_t x;
            std::memcpy(&x, p, 2);
            return is_signed ? int64_t{static_cast<int16_t>(x)} : int64_t{x};
        }
        case 4: {
            uint32_t x;
            std::memcpy(&x, p, 4);
            return is_signed ? int64_t{static_cast<int32_t>(x)} : int64_t{x};
        }
        default: {
            int64_t x;
            std::memcpy(&x, p, 8);
            return x;
        }
    }
}

// One column of one piece of rows.
struct Column {
    enum Kind { Utf8, Int, Obj, Dict } kind = Utf8;
    View a, b, valid, mask;  // utf8: offsets, data; int and dict: values or codes
    bool wide = false, is_signed = true;
    int width = 8;
    long long offset = 0;
    const unsigned char *items = nullptr;  // obj: the first item's address
    Py_ssize_t stride = 0;
    Column *dict = nullptr;  // dict: its names
    size_t dict_len = 0;
    long long token = 0;
    char digits[24];  // the text of the last integer read

    bool missing(size_t i) const {
        if (valid.held) {
            const uint64_t bit = static_cast<uint64_t>(offset) + i;
            if (!((valid.data()[bit >> 3] >> (bit & 7)) & 1)) return true;
        }
        return mask.held && mask.data()[i] != 0;
    }
    int64_t value(size_t i) const {
        return load_int(a.data() + (static_cast<size_t>(offset) + i) * static_cast<size_t>(width), width, is_signed);
    }
    // Name i of a utf8 column.
    std::string_view text(size_t i) const {
        const size_t k = static_cast<size_t>(offset) + i;
        int64_t lo, hi;
        if (wide) {
            std::memcpy(&lo, a.data() + 8 * k, 8);
            std::memcpy(&hi, a.data() + 8 * (k + 1), 8);
        } else {
            int32_t l, h;
            std::memcpy(&l, a.data() + 4 * k, 4);
            std::memcpy(&h, a.data() + 4 * (k + 1), 4);
            lo = l;
            hi = h;
        }
        return {reinterpret_cast<const char *>(b.data()) + lo, static_cast<size_t>(hi - lo)};
    }
    PyObject *object(size_t i) const {
        PyObject *item;
        std::memcpy(&item, items + static_cast<Py_ssize_t>(i) * stride, sizeof item);
        return item;
    }
};

bool parse_bool(PyObject *obj, bool *out) {
    const int v = PyObject_IsTrue(obj);
    if (v < 0) return false;
    *out = v;
    return true;
}

bool parse_ll(PyObject *obj, long long *out) {
    *out = PyLong_AsLongLong(obj);
    return !(*out == -1 && PyErr_Occurred());
}

bool bad_column() {
    PyErr_SetString(PyExc_TypeError, "a column is a tuple ('utf8' | 'int' | 'obj' | 'dict', ...)");
    return false;
}

// Reads the description `t` of a column of `len` rows (a dictionary: of its own length). The
// buffers are checked to be long enough for every row, so that reading a row needs no check.
bool parse_column(PyObject *t, size_t len, Column &c, std::vector<std::unique_ptr<Column>> &dicts);

bool parse_int_layout(PyObject *const *f, Column &c) {  // values, width, signed, offset
    long long width;
    if (!c.a.get(f[0]) || !parse_ll(f[1], &width) || !parse_bool(f[2], &c.is_signed) || !parse_ll(f[3], &c.offset))
        return false;
    if ((width != 1 && width != 2 && width != 4 && width != 8) || c.offset < 0) {
        PyErr_SetString(PyExc_ValueError, "integers are 1, 2, 4 or 8 bytes wide, at an offset not negative");
        return false;
    }
    c.width = static_cast<int>(width);
    return true;
}

bool parse_validity(PyObject *obj, size_t len, Column &c) {
    if (!c.valid.get(obj)) return false;
    return !c.valid.held || !too_short(c.valid, (static_cast<size_t>(c.offset) + len + 7) / 8, "validity");
}

bool parse_column(PyObject *t, size_t len, Column &c, std::vector<std::unique_ptr<Column>> &dicts) {
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) < 1 || !PyUnicode_Check(PyTuple_GET_ITEM(t, 0))) return bad_column();
    const Py_ssize_t n = PyTuple_GET_SIZE(t);
    PyObject *const *f = &PyTuple_GET_ITEM(t, 1);
    const char *kind = PyUnicode_AsUTF8(PyTuple_GET_ITEM(t, 0));
    if (!kind) return false;
    if (std::strcmp(kind, "utf8") == 0 && n == 6) {
        c.kind = Column::Utf8;
        if (!c.a.get(f[0]) || !c.b.get(f[1]) || !parse_bool(f[2], &c.wide) || !parse_ll(f[3], &c.offset)) return false;
        if (c.offset < 0) return bad_column();
        const size_t w = c.wide ? 8 : 4;
        if (too_short(c.a, (static_cast<size_t>(c.offset) + len + 1) * w, "offsets")) return false;
        if (!parse_validity(f[4], len, c)) return false;
        // Every offset in order and within the bytes: a row's name is then read unchecked.
        int64_t prev = -1;
        for (size_t i = 0; i <= len; ++i) {
            int64_t at;
            if (c.wide) {
                std::memcpy(&at, c.a.data() + 8 * (static_cast<size_t>(c.offset) + i), 8);
            } else {
                int32_t x;
                std::memcpy(&x, c.a.data() + 4 * (static_cast<size_t>(c.offset) + i), 4);
                at = x;
            }
            if (at < prev || at < 0 || static_cast<uint64_t>(at) > c.b.size()) {
                PyErr_SetString(PyExc_ValueError, "the string offsets are out of order or past the bytes");
                return false;
            }
            prev = at;
        }
        return true;
    }
    if (std::strcmp(kind, "int") == 0 && n == 7) {
        c.kind = Column::Int;
        if (!parse_int_layout(f, c)) return false;
        if (too_short(c.a, (static_cast<size_t>(c.offset) + len) * static_cast<size_t>(c.width), "integer")) return false;
        if (!parse_validity(f[4], len, c) || !c.mask.get(f[5])) return false;
        return !(c.mask.held && too_short(c.mask, len, "mask"));
    }
    if (std::strcmp(kind, "obj") == 0 && n == 4) {
        c.kind = Column::Obj;
        const size_t address = PyLong_AsSize_t(f[0]);
        if (address == static_cast<size_t>(-1) && PyErr_Occurred()) return false;
        c.stride = PyLong_AsSsize_t(f[1]);
        if (c.stride == -1 && PyErr_Occurred()) return false;
        if ((address == 0 && len > 0) || c.stride % static_cast<Py_ssize_t>(sizeof(PyObject *)) != 0) return bad_column();
        c.items = reinterpret_cast<const unsigned char *>(address);
        return true;
    }
    if (std::strcmp(kind, "dict") == 0 && n == 8) {
        c.kind = Column::Dict;
        if (!parse_int_layout(f, c)) return false;
        if (too_short(c.a, (static_cast<size_t>(c.offset) + len) * static_cast<size_t>(c.width), "code")) return false;
        if (!parse_validity(f[4], len, c) || !parse_ll(f[6], &c.token)) return false;
        PyObject *d = f[5];
        Py_ssize_t dlen = -1;
        if (PyTuple_Check(d) && PyTuple_GET_SIZE(d) >= 1) {
            // The dictionary's length rides on its description: its offsets give it, or, for
            // objects, a fifth field.
            PyObject *k = PyTuple_GET_ITEM(d, 0);
            if (PyUnicode_Check(k) && PyUnicode_CompareWithASCIIString(k, "obj") == 0 && PyTuple_GET_SIZE(d) == 5) {
                dlen = PyLong_AsSsize_t(PyTuple_GET_ITEM(d, 4));
                if (dlen == -1 && PyErr_Occurred()) return false;
                Ref head(PyTuple_GetSlice(d, 0, 4));
                if (!head) return false;
                auto dc = std::make_unique<Column>();
                if (!parse_column(head.get(), static_cast<size_t>(dlen), *dc, dicts)) return false;
                c.dict = dc.get();
                dicts.push_back(std::move(dc));
            } else if (PyUnicode_Check(k) && PyUnicode_CompareWithASCIIString(k, "utf8") == 0 && PyTuple_GET_SIZE(d) == 7) {
                dlen = PyLong_AsSsize_t(PyTuple_GET_ITEM(d, 6));
                if (dlen == -1 && PyErr_Occurred()) return false;
                Ref head(PyTuple_GetSlice(d, 0, 6));
                if (!head) return false;
                auto dc = std::make_unique<Column>();
                if (!parse_column(head.get(), static_cast<size_t>(dlen), *dc, dicts)) return false;
                c.dict = dc.get();
                dicts.push_back(std::move(dc));
            }
        }
        if (!c.dict || dlen < 0) {
            PyErr_SetString(PyExc_TypeError, "a dictionary is a ('utf8', ..., length) or ('obj', ..., length) column");
            return false;
        }
        c.dict_len = static_cast<size_t>(dlen);
        return true;
    }
    return bad_column();
}

// ValueError((row, kind, side, message)).
void row_error(uint64_t row, const char *kind, int side, const char *message) {
    Ref args(Py_BuildValue("(KsiS)", static_cast<unsigned long long>(row), kind, side,
                           Ref(PyUnicode_FromString(message)).get()));
    if (args) PyErr_SetObject(PyExc_ValueError, args.get());
}

// A str item's UTF-8 bytes; a missing one (None, NaN, pd.NA: anything not str that is no number
// nor bytes) or another type raises.
bool object_text(PyObject *item, uint64_t row, int side, std::string_view *out) {
    if (PyUnicode_Check(item)) {
        Py_ssize_t len;
        const char *p = PyUnicode_AsUTF8AndSize(item, &len);
        if (!p) return false;
        *out = {p, static_cast<size_t>(len)};
        return true;
    }
    if (item == Py_None || (PyFloat_Check(item) && std::isnan(PyFloat_AS_DOUBLE(item))) ||
        std::strcmp(Py_TYPE(item)->tp_name, "NAType") == 0 || std::strcmp(Py_TYPE(item)->tp_name, "NaTType") == 0) {
        row_error(row, "missing", side, "missing value");
        return false;
    }
    Ref args(Py_BuildValue("(KsiN)", static_cast<unsigned long long>(row), "type", side,
                           PyUnicode_FromFormat("holds a %.100s; node names in an object column are str",
                                                Py_TYPE(item)->tp_name)));
    if (args) PyErr_SetObject(PyExc_TypeError, args.get());
    return false;
}

// What reads the pieces into one name table and edge buffer.
struct Builder {
    bool directed = true;
    double default_weight = 1.0;
    uint64_t rows = 0, defaulted = 0;
    std::unique_ptr<compact::NameTable> names = std::make_unique<compact::NameTable>();
    compact::EdgeBuffer edges;
    // Per side, the node of each code of the last dictionary seen (UINT32_MAX: not met yet).
    std::vector<uint32_t> codes[2];
    long long token[2] = {0, 0};
    bool has_token[2] = {false, false};

    // The node of row i of column c, interned when new; UINT32_MAX with an exception set.
    uint32_t node(Column &c, size_t i, int side) {
        const uint64_t row = rows + i;
        if (c.kind != Column::Obj && c.missing(i)) {
            row_error(row, "missing", side, "missing value");
            return UINT32_MAX;
        }
        switch (c.kind) {
            case Column::Utf8: return names->intern(c.text(i));
            case Column::Obj: {
                std::string_view s;
                if (!object_text(c.object(i), row, side, &s)) return UINT32_MAX;
                return names->intern(s);
            }
            case Column::Int: {
                const int64_t v = c.value(i);
                char *end = c.is_signed || c.width < 8
                                ? std::to_chars(c.digits, c.digits + sizeof c.digits, v).ptr
                                : std::to_chars(c.digits, c.digits + sizeof c.digits, static_cast<uint64_t>(v)).ptr;
                return names->intern({c.digits, static_cast<size_t>(end - c.digits)});
            }
            case Column::Dict: {
                const int64_t code = c.value(i);
                if (code < 0) {
                    row_error(row, "missing", side, "missing value");
                    return UINT32_MAX;
                }
                if (static_cast<uint64_t>(code) >= c.dict_len) {
                    row_error(row, "code", side, "code past the end of its dictionary");
                    return UINT32_MAX;
                }
                std::vector<uint32_t> &map = codes[side];
                if (!has_token[side] || token[side] != c.token) {
                    map.assign(c.dict_len, UINT32_MAX);
                    token[side] = c.token;
                    has_token[side] = true;
                }
                uint32_t &id = map[static_cast<size_t>(code)];
                if (id == UINT32_MAX) {
                    const uint32_t got = node(*c.dict, static_cast<size_t>(code), side);
                    if (got == UINT32_MAX) {
                        // A dictionary's own missing entry is the row's missing value.
                        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
                            PyErr_Clear();
                            row_error(row, "missing", side, "missing value");
                        }
                        return UINT32_MAX;
                    }
                    id = got;
                }
                return id;
            }
        }
        return UINT32_MAX;
    }

    // Reads one piece of `len` rows.
    bool piece(size_t len, Column &src, Column &dst, const double *w) {
        for (size_t i = 0; i < len; ++i) {
            double weight = default_weight;
            if (w) {
                weight = w[i];
                if (std::isnan(weight)) {
                    weight = default_weight;
                    ++defaulted;
                } else if (!std::isfinite(weight) || weight < 0) {
                    row_error(rows + i, "weight", 2,
                              std::isfinite(weight) ? "is negative" : "is not a finite number");
                    return false;
                }
            } else {
                ++defaulted;
            }
            const uint32_t s = node(src, i, 0);
            if (s == UINT32_MAX) return false;
            const uint32_t d = node(dst, i, 1);
            if (d == UINT32_MAX) return false;
            edges.push(s, d, weight);
            if (!directed && s != d) edges.push(d, s, weight);
        }
        rows += len;
        return true;
    }
};

bool read_piece(Builder &b, PyObject *piece) {
    if (!PyTuple_Check(piece) || PyTuple_GET_SIZE(piece) != 4) {
        PyErr_SetString(PyExc_TypeError, "a piece is (rows, source column, target column, weights)");
        return false;
    }
    const Py_ssize_t len = PyLong_AsSsize_t(PyTuple_GET_ITEM(piece, 0));
    if (len == -1 && PyErr_Occurred()) return false;
    if (len < 0) return bad_column();
    std::vector<std::unique_ptr<Column>> dicts;
    Column src, dst;
    if (!parse_column(PyTuple_GET_ITEM(piece, 1), static_cast<size_t>(len), src, dicts) ||
        !parse_column(PyTuple_GET_ITEM(piece, 2), static_cast<size_t>(len), dst, dicts))
        return false;
    View wv;
    const double *w = nullptr;
    PyObject *wobj = PyTuple_GET_ITEM(piece, 3);
    if (wobj != Py_None) {
        if (!wv.get(wobj) || too_short(wv, static_cast<size_t>(len) * sizeof(double), "weight")) return false;
        w = reinterpret_cast<const double *>(wv.data());
    }
    // No Python code runs while the rows are read (str items are read, never converted), so the
    // object columns' items stay as they are.
    return guarded(false, [&] { return b.piece(static_cast<size_t>(len), src, dst, w); });
}

// Reads every piece of args (pieces, directed, default_weight) into b.
bool read_pieces(Builder &b, PyObject **args) {
    if (!parse_bool(args[1], &b.directed)) return false;
    b.default_weight = PyFloat_AsDouble(args[2]);
    if (b.default_weight == -1.0 && PyErr_Occurred()) return false;
    Ref it(PyObject_GetIter(args[0]));
    if (!it) return false;
    while (Ref piece{PyIter_Next(it.get())}) {
        if (!read_piece(b, piece.get())) return false;
    }
    return !PyErr_Occurred();
}

// The names of a table as an Arrow large string array's buffers: (int64 offsets of n + 1, UTF-8
// bytes), both bytearrays.
PyObject *name_pair(const compact::NameTable &names) {
    const uint32_t n = names.size();
    size_t total = 0;
    for (uint32_t i = 0; i < n; ++i) total += names.name(i).size();
    Ref offsets(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>((size_t{n} + 1) * sizeof(int64_t))));
    Ref data(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    if (!offsets || !data) return nullptr;
    char *o = PyByteArray_AS_STRING(offsets.get()), *d = PyByteArray_AS_STRING(data.get());
    int64_t at = 0;
    for (uint32_t i = 0; i < n; ++i) {
        std::memcpy(o + size_t{i} * sizeof at, &at, sizeof at);
        const std::string_view s = names.name(i);
        if (!s.empty()) std::memcpy(d + at, s.data(), s.size());
        at += static_cast<int64_t>(s.size());
    }
    std::memcpy(o + size_t{n} * sizeof at, &at, sizeof at);
    return PyTuple_Pack(2, offsets.get(), data.get());
}

// from_pieces(pieces, directed, default_weight)
const tarnis::py::Param from_pieces_params[] = {{"pieces"}, {"directed"}, {"default_weight"}};

PyObject *from_pieces(PyObject *, PyObject **args) {
    Builder b;
    if (!read_pieces(b, args)) return nullptr;
    const uint64_t n = b.names->size();
    const uint64_t rows = b.rows, defaulted = b.defaulted;
    Ref g(tarnis::py::build_graph(b.edges, n, b.directed, std::move(b.names)));
    if (!g) return nullptr;
    return Py_BuildValue("(OKK)", g.get(), static_cast<unsigned long long>(rows),
                         static_cast<unsigned long long>(defaulted));
}

// rows_from_pieces(pieces, directed, default_weight)
const tarnis::py::Param rows_from_pieces_params[] = {{"pieces"}, {"directed"}, {"default_weight"}};

PyObject *rows_from_pieces(PyObject *, PyObject **args) {
    Builder b;
    if (!read_pieces(b, args)) return nullptr;
    Ref names(name_pair(*b.names));
    if (!names) return nullptr;
    b.names.reset();
    const size_t m = b.edges.size();
    Ref src(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(m * sizeof(uint32_t))));
    Ref dst(src ? PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(m * sizeof(uint32_t))) : nullptr);
    Ref weight(dst ? PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(m * sizeof(double))) : nullptr);
    if (!weight) return nullptr;
    char *s = PyByteArray_AS_STRING(src.get()), *d = PyByteArray_AS_STRING(dst.get());
    char *w = PyByteArray_AS_STRING(weight.get());
    size_t k = 0;
    b.edges.for_each([&](uint32_t from, uint32_t to, double wt) {
        std::memcpy(s + k * sizeof from, &from, sizeof from);
        std::memcpy(d + k * sizeof to, &to, sizeof to);
        std::memcpy(w + k * sizeof wt, &wt, sizeof wt);
        ++k;
    });
    return Py_BuildValue("(OOOOKK)", names.get(), src.get(), dst.get(), weight.get(),
                         static_cast<unsigned long long>(b.rows), static_cast<unsigned long long>(b.defaulted));
}

// name_buffers(graph): the graph's names as name_pair lays them out; None for a graph without a
// name table.
const tarnis::py::Param name_buffers_params[] = {{"graph"}};

PyObject *name_buffers(PyObject *, PyObject **args) {
    PyObject *obj = args[0];
    compact::Graph *g = tarnis::py::graph_of(obj);
    if (!g) return nullptr;
    const compact::NameTable *names = g->names();
    if (!names) Py_RETURN_NONE;
    return name_pair(*names);
}

const char *const name_buffers_doc[] = {"The graph's names as (int64 end offsets, UTF-8 bytes), or None without names.", nullptr};
const char *const from_pieces_doc[] = {"(Graph, rows, defaulted weights) of the pieces' columns.", nullptr};
const char *const rows_from_pieces_doc[] = {
    "((offsets, bytes) of the names, src, dst, weight, rows, defaulted weights) of the pieces' columns.", nullptr};

const tarnis::py::FunctionDef functions[] = {
    {"name_buffers", "name_buffers", name_buffers, name_buffers_params, name_buffers_doc},
    {"from_pieces", "from_pieces", from_pieces, from_pieces_params, from_pieces_doc},
    {"rows_from_pieces", "rows_from_pieces", rows_from_pieces, rows_from_pieces_params, rows_from_pieces_doc},
};

}  // namespace

bool add_arrow(PyObject *module) { return add_defs(module, functions); }

}  // namespace tarnis::py
