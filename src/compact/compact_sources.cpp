// Compact graphs from what is already in memory: int64 index arrays, sequences of str names, and a
// tarnis.kestrum.DiGraph's store (read directly, as tarnis.pagerank reads it). Every weight must
// be a finite number, not negative, the rule of every compact graph.
#include <cmath>
#include <cstring>
#include <vector>

#include "compact/compact_module.hpp"
#include "graph/graph_objects.hpp"

namespace tarnis::py {

namespace {

struct Buffer {
    Py_buffer view{};
    bool held = false;
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
    // A contiguous buffer of 8-byte items of the given struct kinds ("qlQL" or "d").
    bool get(PyObject *obj, const char *kinds, const char *what) {
        if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
        held = true;
        const char *fmt = view.format ? view.format : "B";
        if (fmt[0] == '<' || fmt[0] == '=' || fmt[0] == '@') ++fmt;
        if (view.itemsize != 8 || std::strlen(fmt) != 1 || !std::strchr(kinds, fmt[0])) {
            PyErr_Format(PyExc_TypeError, "%s must be an array of %s", what,
                         kinds[0] == 'd' ? "float64" : "int64");
            return false;
        }
        return true;
    }
    size_t size() const { return static_cast<size_t>(view.len / 8); }
};

bool check_weight(double w, size_t i) {
    if (std::isfinite(w) && w >= 0) return true;
    PyErr_Format(PyExc_ValueError, "weight of edge %zu is %R: weights must be finite and not negative", i,
                 Ref(PyFloat_FromDouble(w)).get());
    return false;
}

// Weights from a float64 buffer of `m`, or None.
bool weights_of(PyObject *obj, size_t m, Buffer &buf, const double **out) {
    *out = nullptr;
    if (obj == Py_None) return true;
    if (!buf.get(obj, "d", "weight")) return false;
    if (buf.size() != m) {
        PyErr_Format(PyExc_ValueError, "%zu weights for %zu edges", buf.size(), m);
        return false;
    }
    *out = static_cast<const double *>(buf.view.buf);
    for (size_t i = 0; i < m; ++i)
        if (!check_weight((*out)[i], i)) return false;
    return true;
}

void push(compact::EdgeBuffer &edges, uint32_t s, uint32_t d, double w, bool directed) {
    edges.push(s, d, w);
    if (!directed && s != d) edges.push(d, s, w);
}

// from_index_arrays(n, src, dst, weight, directed)
const tarnis::py::Param from_index_arrays_params[] = {{"n"}, {"src"}, {"dst"}, {"weight"}, {"directed"}};

PyObject *from_index_arrays(PyObject *, PyObject **args) {
    const long long n = PyLong_AsLongLong(args[0]);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 0 || n > compact::NameTable::kMaxNames) {
        PyErr_Format(PyExc_ValueError, "a compact graph holds 0 to %u nodes, not %lld", compact::NameTable::kMaxNames, n);
        return nullptr;
    }
    const int directed = PyObject_IsTrue(args[4]);
    if (directed < 0) return nullptr;
    Buffer src, dst, wbuf;
    if (!src.get(args[1], "qlQL", "src") || !dst.get(args[2], "qlQL", "dst")) return nullptr;
    const size_t m = src.size();
    if (dst.size() != m) {
        PyErr_Format(PyExc_ValueError, "%zu sources but %zu targets", m, dst.size());
        return nullptr;
    }
    const double *w;
    if (!weights_of(args[3], m, wbuf, &w)) return nullptr;
    const auto *s = static_cast<const int64_t *>(src.view.buf), *d = static_cast<const int64_t *>(dst.view.buf);
    for (size_t i = 0; i < m; ++i) {
        if (static_cast<uint64_t>(s[i]) >= static_cast<uint64_t>(n) || static_cast<uint64_t>(d[i]) >= static_cast<uint64_t>(n)) {
            PyErr_Format(PyExc_ValueError, "edge %zu joins nodes %lld and %lld; nodes are numbered 0 to %lld", i,
                         static_cast<long long>(s[i]), static_cast<long long>(d[i]), n - 1);
            return nullptr;
        }
    }
    compact::EdgeBuffer edges;
    const bool ok = guarded(false, [&] {
        for (size_t i = 0; i < m; ++i)
            push(edges, static_cast<uint32_t>(s[i]), static_cast<uint32_t>(d[i]), w ? w[i] : 1.0, directed);
        return true;
    });
    if (!ok) return nullptr;
    return tarnis::py::build_graph(edges, static_cast<uint64_t>(n), directed, nullptr);
}

// The UTF-8 form of a str item, or false with TypeError. A str with a lone surrogate (which
// run_pagerank ranks like any name) has its surrogates encoded as UTF-8 would encode them, into
// bytes that `hold` keeps until its next use; the name table gives them back the same way.
bool utf8_of(PyObject *item, std::string_view *out, Ref *hold) {
    if (!PyUnicode_Check(item)) {
        PyErr_Format(PyExc_TypeError, "node names must be str, not %.100s", Py_TYPE(item)->tp_name);
        return false;
    }
    Py_ssize_t len;
    const char *p = PyUnicode_AsUTF8AndSize(item, &len);
    if (!p) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
        PyErr_Clear();
        *hold = Ref(PyUnicode_AsEncodedString(item, "utf-8", "surrogatepass"));
        if (!*hold) return false;
        p = PyBytes_AS_STRING(hold->get());
        len = PyBytes_GET_SIZE(hold->get());
    }
    *out = {p, static_cast<size_t>(len)};
    return true;
}

// from_name_lists(src, dst, weight, directed): src and dst are lists or tuples of str.
const tarnis::py::Param from_name_lists_params[] = {{"src"}, {"dst"}, {"weight"}, {"directed"}};

PyObject *from_name_lists(PyObject *, PyObject **args) {
    const int directed = PyObject_IsTrue(args[3]);
    if (directed < 0) return nullptr;
    Ref src(PySequence_Fast(args[0], "src must be a sequence")), dst(PySequence_Fast(args[1], "dst must be a sequence"));
    if (!src || !dst) return nullptr;
    const size_t m = static_cast<size_t>(PySequence_Fast_GET_SIZE(src.get()));
    if (static_cast<size_t>(PySequence_Fast_GET_SIZE(dst.get())) != m) {
        PyErr_Format(PyExc_ValueError, "%zu sources but %zd targets", m, PySequence_Fast_GET_SIZE(dst.get()));
        return nullptr;
    }
    Buffer wbuf;
    const double *w;
    if (!weights_of(args[2], m, wbuf, &w)) return nullptr;
    auto names = std::make_unique<compact::NameTable>();
    compact::EdgeBuffer edges;
    PyObject **s = PySequence_Fast_ITEMS(src.get()), **d = PySequence_Fast_ITEMS(dst.get());
    // No Python code runs in this loop (str items only), so the sequences stay as they are.
    const bool ok = guarded(false, [&] {
        for (size_t i = 0; i < m; ++i) {
            std::string_view a, b;
            Ref hold_a, hold_b;
            if (!utf8_of(s[i], &a, &hold_a) || !utf8_of(d[i], &b, &hold_b)) return false;
            const uint32_t x = names->intern(a);
            const uint32_t y = names->intern(b);
            push(edges, x, y, w ? w[i] : 1.0, directed);
        }
        return true;
    });
    if (!ok) return nullptr;
    const uint64_t n = names->size();
    return tarnis::py::build_graph(edges, n, directed, std::move(names));
}

// from_digraph(graph): the live nodes in slot order, their names, every edge with its store
// weight. Node i of the result is the i-th live slot, so the result ranks as run_pagerank ranks
// the graph.
const tarnis::py::Param from_digraph_params[] = {{"graph"}};

PyObject *from_digraph(PyObject *, PyObject **args) {
    PyObject *graph = args[0];
    if (!PyObject_TypeCheck(graph, compact_state.digraph_type)) {
        tarnis::py::raise_arg_type("graph", "tarnis.kestrum.DiGraph", graph);
        return nullptr;
    }
    auto *g = reinterpret_cast<DiGraphObject *>(graph);
    store::CDiGraph *store = g->graph;
    if (!store || !g->node_name2idx_map || !PyDict_Check(g->node_name2idx_map)) {
        PyErr_SetString(PyExc_RuntimeError, "DiGraph has no native graph store");
        return nullptr;
    }
    const int64_t slots = store->slot_count();
    std::vector<PyObject *> slot_names(static_cast<size_t>(slots), nullptr);  // borrowed from the map
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(g->node_name2idx_map, &pos, &key, &value)) {
        const long long v = PyLong_Check(value) ? PyLong_AsLongLong(value) : -1;
        if (v == -1 && PyErr_Occurred()) return nullptr;
        if (v < 0 || v >= slots || !(*store->nodes)[static_cast<size_t>(v)] || slot_names[static_cast<size_t>(v)]) {
            PyErr_SetString(PyExc_ValueError, "the graph's node map does not match its store");
            return nullptr;
        }
        slot_names[static_cast<size_t>(v)] = key;
    }
    auto names = std::make_unique<compact::NameTable>();
    compact::EdgeBuffer edges;
    std::vector<uint32_t> number(static_cast<size_t>(slots), 0);
    const bool ok = guarded(false, [&] {
        for (int64_t i = 0; i < slots; ++i) {
            if (!(*store->nodes)[static_cast<size_t>(i)]) continue;
            std::string_view s;
            if (!slot_names[static_cast<size_t>(i)]) {
                PyErr_SetString(PyExc_ValueError, "the graph's node map does not match its store");
                return false;
            }
            Ref hold;
            if (!utf8_of(slot_names[static_cast<size_t>(i)], &s, &hold)) return false;
            number[static_cast<size_t>(i)] = names->intern(s);
        }
        size_t k = 0;
        for (int64_t i = 0; i < slots; ++i) {
            const store::CDiNode *node = (*store->nodes)[static_cast<size_t>(i)];
            if (!node) continue;
            for (const store::CDiEdge *e = node->first_out_edge; e; e = e->next_same_src, ++k) {
                if (!check_weight(e->weight, k)) return false;
                edges.push(number[static_cast<size_t>(i)], number[static_cast<size_t>(e->dst)], e->weight);
            }
        }
        return true;
    });
    if (!ok) return nullptr;
    const uint64_t n = names->size();
    return tarnis::py::build_graph(edges, n, true, std::move(names));
}


// The number of node key `key` in `index` (a dict key -> int), or -1 with an exception.
long long number_of(PyObject *index, PyObject *key, long long n) {
    PyObject *value = nullptr;
    const int found = PyDict_GetItemRef(index, key, &value);
    if (found < 0) return -1;
    if (found == 0) {
        PyErr_SetObject(PyExc_KeyError, key);
        return -1;
    }
    Ref v(value);
    const long long i = PyLong_AsLongLong(v.get());
    if (i == -1 && PyErr_Occurred()) return -1;
    if (i < 0 || i >= n) {
        PyErr_SetString(PyExc_ValueError, "a node number is out of range");
        return -1;
    }
    return i;
}

// An edge's weight: attrs[weight_key] as float() makes it (a number, or a str such as "2", as
// tarnis.nx.from_networkx takes it through tarnis.io._weight), `fallback` without one.
bool weight_of(PyObject *attrs, PyObject *key, double fallback, double *out) {
    if (key == Py_None || !PyDict_Check(attrs)) {
        *out = fallback;
        return true;
    }
    PyObject *value = nullptr;
    const int found = PyDict_GetItemRef(attrs, key, &value);
    if (found < 0) return false;
    if (found == 0) {
        *out = fallback;
        return true;
    }
    Ref v(value);
    if (PyFloat_CheckExact(v.get())) {
        *out = PyFloat_AS_DOUBLE(v.get());
        return true;
    }
    Ref f(PyNumber_Float(v.get()));
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return false;
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "weight %R is not a number", v.get());
        return false;
    }
    *out = PyFloat_AS_DOUBLE(f.get());
    return true;
}

// from_adjacency(adj, index, weight_key, default_weight, multigraph): the edges of a
// networkx-style adjacency ((node, dict neighbour -> attribute dict) pairs, or -> dict key ->
// attribute dict for a multigraph), nodes numbered by `index`, each edge as listed (an undirected
// graph lists each edge under both ends, which is each edge both ways).
const tarnis::py::Param from_adjacency_params[] = {{"adj"}, {"index", tarnis::py::Check::Instance, &PyDict_Type}, {"weight_key"}, {"default_weight"}, {"multigraph"}};

PyObject *from_adjacency(PyObject *, PyObject **args) {
    PyObject *adj = args[0], *index = args[1], *key = args[2];
    const double fallback = PyFloat_AsDouble(args[3]);
    if (fallback == -1.0 && PyErr_Occurred()) return nullptr;
    const int multi = PyObject_IsTrue(args[4]);
    if (multi < 0) return nullptr;
    const long long n = PyDict_GET_SIZE(index);
    if (n > compact::NameTable::kMaxNames) {
        PyErr_SetString(PyExc_ValueError, "more nodes than a compact graph holds (4294967294)");
        return nullptr;
    }
    compact::EdgeBuffer edges;
    size_t count = 0;
    auto add = [&](long long u, long long v, PyObject *attrs) -> bool {
        double w;
        if (!weight_of(attrs, key, fallback, &w) || !check_weight(w, count)) return false;
        ++count;
        return guarded(false, [&] {
            edges.push(static_cast<uint32_t>(u), static_cast<uint32_t>(v), w);
            return true;
        });
    };
    // Items are held while they are used: a key's __hash__ or __eq__ is Python code.
    Ref outer_fast(PySequence_Fast(adj, "the adjacency must be an iterable of (node, neighbours) pairs"));
    if (!outer_fast) return nullptr;
    const Py_ssize_t count_u = PySequence_Fast_GET_SIZE(outer_fast.get());
    for (Py_ssize_t a = 0; a < count_u; ++a) {
        PyObject *item = PySequence_Fast_GET_ITEM(outer_fast.get(), a);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_SetString(PyExc_TypeError, "adjacency items must be pairs");
            return nullptr;
        }
        const long long u = number_of(index, PyTuple_GET_ITEM(item, 0), n);
        if (u < 0) return nullptr;
        Ref nbrs = Ref::borrow(PyTuple_GET_ITEM(item, 1));
        if (!PyDict_Check(nbrs.get())) {
            PyErr_SetString(PyExc_TypeError, "an adjacency's neighbours must be a dict");
            return nullptr;
        }
        Ref inner(PyDict_Items(nbrs.get()));
        if (!inner) return nullptr;
        const Py_ssize_t count_v = PyList_GET_SIZE(inner.get());
        for (Py_ssize_t b = 0; b < count_v; ++b) {
            PyObject *pair = PyList_GET_ITEM(inner.get(), b);
            const long long v = number_of(index, PyTuple_GET_ITEM(pair, 0), n);
            if (v < 0) return nullptr;
            PyObject *attrs = PyTuple_GET_ITEM(pair, 1);
            if (!multi) {
                if (!add(u, v, attrs)) return nullptr;
                continue;
            }
            if (!PyDict_Check(attrs)) {
                PyErr_SetString(PyExc_TypeError, "a multigraph's edges must be a dict");
                return nullptr;
            }
            Ref keyed(PyDict_Values(attrs));
            if (!keyed) return nullptr;
            for (Py_ssize_t c = 0; c < PyList_GET_SIZE(keyed.get()); ++c)
                if (!add(u, v, PyList_GET_ITEM(keyed.get(), c))) return nullptr;
        }
    }
    return tarnis::py::build_graph(edges, static_cast<uint64_t>(n), true, nullptr);
}

const char *const from_index_arrays_doc[] = {"A Graph of n nodes from arrays of node numbers.", nullptr};
const char *const from_name_lists_doc[] = {"A Graph from lists of node names.", nullptr};
const char *const from_digraph_doc[] = {"A Graph of a DiGraph's slots, named by its names.", nullptr};
const char *const from_adjacency_doc[] = {"A Graph of the edges of a networkx adjacency, numbered by index.", nullptr};

const tarnis::py::FunctionDef functions[] = {
    {"from_index_arrays", "from_index_arrays", from_index_arrays, from_index_arrays_params, from_index_arrays_doc},
    {"from_name_lists", "from_name_lists", from_name_lists, from_name_lists_params, from_name_lists_doc},
    {"from_digraph", "from_digraph", from_digraph, from_digraph_params, from_digraph_doc},
    {"from_adjacency", "from_adjacency", from_adjacency, from_adjacency_params, from_adjacency_doc},
};

}  // namespace

bool add_sources(PyObject *module) {
    Ref kestrum(PyImport_ImportModule("tarnis.kestrum"));
    if (!kestrum) return false;
    Ref type(reinterpret_cast<PyObject *>(tarnis::py::import_type(kestrum.get(), "tarnis.kestrum", "DiGraph", sizeof(DiGraphObject))));
    if (!type) return false;
    if (!add_defs(module, functions)) return false;
    Py_XSETREF(compact_state.digraph_type, reinterpret_cast<PyTypeObject *>(type.release()));
    return true;
}

}  // namespace tarnis::py
