// tarnis._compact: the native side of tarnis.compact, private to the package. Its objects hold
// the compact graph's arrays (cpp/compact/compact_graph.hpp) and its reader (cpp/compact/edge_text.hpp,
// cpp/compact/edge_pieces.hpp); no object per node or edge is made unless a caller asks for one (a
// name, by its number). This file holds the types, the module's state and its assembly:
//
//   Reader(delimiter, header, source, target, weight, directed, default_weight, comment="#")
//       .feed(bytes-like)        reads the complete lines of a piece of text
//       .finish() -> Graph       reads the last line and builds the graph; the reader is spent
//       .lines / .defaulted      lines read, edges that had no weight
//       (read on the module's threads, cpp/compact/edge_pieces.hpp; the same graph at every count)
//   _piece_bytes(n) -> int       the size pieces of text are cut at, for readers made after
//   _hash_key() -> bytes         this process's key of the name tables
//   Graph.index(name) -> int     a name's node number, -1 for none
//   Graph.rank(init, personalization, dangling, alpha, max_iter, threshold)
//       -> (bytearray of float64 scores, iterations, last change)
//   Graph.rank_many(init, personalization, dangling, k, alpha, max_iter, threshold)
//       -> (bytearray of n * k float64 scores, node-major, [iterations], [last change]): k rankings
//       in one pass; each vector argument is n values (for all k) or n * k (one per ranking)
//   Graph.names() -> Names, a sequence of the node names (str), made one at a time when read
//
// The other files add the rest of the module's functions: compact_sources.cpp (from_index_arrays,
// from_name_lists, from_digraph, from_adjacency), compact_graphml.cpp (from_graphml),
// compact_arrow.cpp (from_pieces, name_buffers), compact_output.cpp (best_first, score_table),
// compact_state.cpp (graph_state, from_state). Every function binds its arguments through the
// frame's parameter tables (frame/objects.hpp).
//
// A line the reader cannot read raises ValueError((line, kind, text, message)); tarnis.compact
// words it with the file's name.
#include "compact/compact_module.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "edge_pieces.hpp"
#include "edge_text.hpp"
#include "edgetext/text_format_args.hpp"

namespace tarnis::py {

namespace {

constexpr const char *kModuleName = "tarnis._compact";

// ---- Graph ------------------------------------------------------------------------------------

struct GraphObject {
    PyObject_HEAD
    compact::Graph *graph;
};

struct NamesObject {
    PyObject_HEAD
    PyObject *owner;  // the GraphObject
};

extern PyTypeObject GraphType;
extern PyTypeObject NamesType;

PyObject *wrap(std::unique_ptr<compact::Graph> g) {
    auto *self = PyObject_New(GraphObject, &GraphType);
    if (!self) return nullptr;
    self->graph = g.release();
    return reinterpret_cast<PyObject *>(self);
}

void graph_dealloc(PyObject *self) {
    delete reinterpret_cast<GraphObject *>(self)->graph;
    PyObject_Free(self);
}

compact::Graph &of(PyObject *self) { return *reinterpret_cast<GraphObject *>(self)->graph; }

PyObject *py_u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

PyObject *graph_num_nodes(PyObject *self, PyObject *) { return py_u64(of(self).num_nodes()); }
PyObject *graph_num_edges(PyObject *self, PyObject *) { return py_u64(of(self).num_edges()); }
PyObject *graph_merged(PyObject *self, PyObject *) { return py_u64(of(self).merged()); }
PyObject *graph_nbytes(PyObject *self, PyObject *) { return py_u64(of(self).bytes()); }
PyObject *graph_has_names(PyObject *self, PyObject *) { return PyBool_FromLong(of(self).names() != nullptr); }

PyObject *graph_names(PyObject *self, PyObject *) {
    if (!of(self).names()) Py_RETURN_NONE;
    auto *names = PyObject_New(NamesObject, &NamesType);
    if (!names) return nullptr;
    names->owner = Py_NewRef(self);
    return reinterpret_cast<PyObject *>(names);
}

// index(name) -> int: the number of a str name, -1 for none (or a graph without names).
const tarnis::py::Param graph_index_params[] = {{"name"}};

PyObject *graph_index(PyObject *self, PyObject **args) {
    PyObject *name = args[0];
    const compact::NameTable *t = of(self).names();
    if (!PyUnicode_Check(name) || !t) return PyLong_FromLong(-1);
    Py_ssize_t len;
    const char *s = PyUnicode_AsUTF8AndSize(name, &len);
    if (!s) {
        // A str with a lone surrogate: looked up as the table keeps it (compact_sources.cpp).
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
        PyErr_Clear();
        Ref bytes(PyUnicode_AsEncodedString(name, "utf-8", "surrogatepass"));
        if (!bytes) return nullptr;
        return PyLong_FromLongLong(
            t->find({PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))}));
    }
    return PyLong_FromLongLong(t->find({s, static_cast<size_t>(len)}));
}

// The float64 vector of a buffer argument, holding exactly n values; null (no error) for None.
struct Vector {
    Py_buffer view{};
    bool held = false;
    ~Vector() {
        if (held) PyBuffer_Release(&view);
    }
    bool get(PyObject *obj, uint64_t n, const char *what) {
        if (obj == Py_None) return true;
        if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
        held = true;
        if (view.itemsize != 8 || !view.format || std::strcmp(view.format, "d") != 0 ||
            static_cast<uint64_t>(view.len / 8) != n) {
            PyErr_Format(PyExc_ValueError, "%s must be %llu float64 values", what, static_cast<unsigned long long>(n));
            return false;
        }
        return true;
    }
    const double *data() const { return held ? static_cast<const double *>(view.buf) : nullptr; }
};

const tarnis::py::Param graph_rank_params[] = {{"init"}, {"personalization"}, {"dangling"}, {"alpha"}, {"max_iter"}, {"threshold"}};

PyObject *graph_rank(PyObject *self, PyObject **args) {
    const compact::Graph &g = of(self);
    const uint64_t n = g.num_nodes();
    Vector init, pers, dang;
    if (!init.get(args[0], n, "init") || !pers.get(args[1], n, "personalization") ||
        !dang.get(args[2], n, "dangling"))
        return nullptr;
    if (!init.data() || !pers.data() || !dang.data()) {
        PyErr_SetString(PyExc_ValueError, "rank() needs all three vectors");
        return nullptr;
    }
    const double alpha = PyFloat_AsDouble(args[3]);
    if (alpha == -1.0 && PyErr_Occurred()) return nullptr;
    int32_t max_iter;
    if (!tarnis::py::as_int32(args[4], &max_iter)) return nullptr;
    const double threshold = PyFloat_AsDouble(args[5]);
    if (threshold == -1.0 && PyErr_Occurred()) return nullptr;
    Ref out(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n * sizeof(double))));
    if (!out) return nullptr;
    double *scores = reinterpret_cast<double *>(PyByteArray_AS_STRING(out.get()));
    const int threads = common::configured_threads();
    common::ThreadPool *pool = threads > 1 ? compact_state.pool.get() : nullptr;
    kernel::PagerankOutcome outcome;
    bool ok = true;
    // The graph never changes and the vectors' buffers are held: the rounds need no interpreter.
    Py_BEGIN_ALLOW_THREADS
    try {
        outcome = g.rank(init.data(), pers.data(), dang.data(), alpha, max_iter, threshold, scores, pool, threads);
    } catch (...) {
        ok = false;
    }
    Py_END_ALLOW_THREADS
    if (!ok) return PyErr_NoMemory();
    return Py_BuildValue("(Oid)", out.get(), static_cast<int>(outcome.iterations), outcome.delta);
}

// A set of k vectors over n nodes from a float64 buffer: n values (one vector for all k) or n * k
// (node-major, vector j of node i at i * k + j).
struct VectorsArg {
    Vector v;
    kernel::VectorSet set{};
    bool get(PyObject *obj, uint64_t n, int64_t k, const char *what) {
        if (PyObject_GetBuffer(obj, &v.view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
        v.held = true;
        const uint64_t len = static_cast<uint64_t>(v.view.len / 8);
        const bool shared = len == n, each = len == n * static_cast<uint64_t>(k);
        if (v.view.itemsize != 8 || !v.view.format || std::strcmp(v.view.format, "d") != 0 || !(shared || each)) {
            PyErr_Format(PyExc_ValueError, "%s must be %llu or %llu float64 values", what,
                         static_cast<unsigned long long>(n), static_cast<unsigned long long>(n * k));
            return false;
        }
        set = each ? kernel::VectorSet{v.data(), k, 1} : kernel::VectorSet{v.data(), 1, 0};
        return true;
    }
};

// Physical memory of the machine, 0 when unknown.
uint64_t physical_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

PyObject *too_big(int64_t k, uint64_t n, size_t bytes, const char *why) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%lld rankings of %llu nodes need %.3g GB of score arrays (16 bytes per node and ranking) %s; "
                  "rank fewer at a time",
                  static_cast<long long>(k), static_cast<unsigned long long>(n), static_cast<double>(bytes) / 1e9, why);
    PyErr_SetString(PyExc_MemoryError, text);
    return nullptr;
}

// rank_many(init, personalization, dangling, k, alpha, max_iter, threshold)
//     -> (bytearray of n * k float64 scores, node-major; [iterations]; [last change])
const tarnis::py::Param graph_rank_many_params[] = {{"init"}, {"personalization"}, {"dangling"}, {"k"}, {"alpha"}, {"max_iter"}, {"threshold"}};

PyObject *graph_rank_many(PyObject *self, PyObject **args) {
    const compact::Graph &g = of(self);
    const uint64_t n = g.num_nodes();
    const long long k = PyLong_AsLongLong(args[3]);
    if (k == -1 && PyErr_Occurred()) return nullptr;
    if (k < 1) {
        PyErr_SetString(PyExc_ValueError, "rank_many() needs at least one vector");
        return nullptr;
    }
    const size_t bytes = kernel::pagerank_many_bytes(static_cast<int64_t>(n), k);
    if (bytes == SIZE_MAX || bytes / 2 > static_cast<size_t>(PY_SSIZE_T_MAX))
        return too_big(k, n, bytes, "that no array here can hold");
    const uint64_t physical = physical_bytes();
    if (physical && bytes > physical) {
        char why[96];
        std::snprintf(why, sizeof why, "and this machine has %.3g GB", static_cast<double>(physical) / 1e9);
        return too_big(k, n, bytes, why);
    }
    VectorsArg init, pers, dang;
    if (!init.get(args[0], n, k, "init") || !pers.get(args[1], n, k, "personalization") ||
        !dang.get(args[2], n, k, "dangling"))
        return nullptr;
    const double alpha = PyFloat_AsDouble(args[4]);
    if (alpha == -1.0 && PyErr_Occurred()) return nullptr;
    int32_t max_iter;
    if (!tarnis::py::as_int32(args[5], &max_iter)) return nullptr;
    const double threshold = PyFloat_AsDouble(args[6]);
    if (threshold == -1.0 && PyErr_Occurred()) return nullptr;
    Ref out(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes / 2)));
    if (!out) {
        PyErr_Clear();
        return too_big(k, n, bytes, "and there is not enough memory free");
    }
    std::vector<kernel::PagerankOutcome> outcomes;
    if (!guarded<bool>(false, [&] {
            outcomes.resize(static_cast<size_t>(k));
            return true;
        }))
        return nullptr;
    double *scores = reinterpret_cast<double *>(PyByteArray_AS_STRING(out.get()));
    const int threads = common::configured_threads();
    common::ThreadPool *pool = threads > 1 ? compact_state.pool.get() : nullptr;
    bool ok = true;
    // As in rank(): the graph never changes and every buffer is held.
    Py_BEGIN_ALLOW_THREADS
    try {
        g.rank_many(k, init.set, pers.set, dang.set, alpha, max_iter, threshold, scores, outcomes.data(), pool,
                    threads);
    } catch (...) {
        ok = false;
    }
    Py_END_ALLOW_THREADS
    if (!ok) return too_big(k, n, bytes, "and there is not enough memory free");
    Ref iterations(PyList_New(k)), deltas(PyList_New(k));
    if (!iterations || !deltas) return nullptr;
    for (long long j = 0; j < k; ++j) {
        PyObject *it = PyLong_FromLong(outcomes[j].iterations);
        if (!it) return nullptr;
        PyList_SET_ITEM(iterations.get(), j, it);
        PyObject *d = PyFloat_FromDouble(outcomes[j].delta);
        if (!d) return nullptr;
        PyList_SET_ITEM(deltas.get(), j, d);
    }
    return PyTuple_Pack(3, out.get(), iterations.get(), deltas.get());
}

PyMethodDef graph_methods[] = {
    {"num_nodes", graph_num_nodes, METH_NOARGS, "num_nodes($self, /)\n--\n\n"},
    {"num_edges", graph_num_edges, METH_NOARGS, "num_edges($self, /)\n--\n\n"},
    {"merged", graph_merged, METH_NOARGS, "merged($self, /)\n--\n\n"},
    {"nbytes", graph_nbytes, METH_NOARGS, "nbytes($self, /)\n--\n\n"},
    {"has_names", graph_has_names, METH_NOARGS, "has_names($self, /)\n--\n\n"},
    {"names", graph_names, METH_NOARGS, "names($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const char *const graph_index_doc[] = {"The node number of a name, -1 for one not in the graph.", nullptr};
const char *const graph_rank_doc[] = {"(bytearray of float64 scores, iterations, last change).", nullptr};
const char *const graph_rank_many_doc[] = {
    "(bytearray of n * k float64 scores, node-major; [iterations]; [last change]).", nullptr};

extern PyTypeObject GraphType;
const tarnis::py::FunctionDef graph_defs[] = {
    {"index", "Graph.index", graph_index, graph_index_params, graph_index_doc, nullptr, &GraphType},
    {"rank", "Graph.rank", graph_rank, graph_rank_params, graph_rank_doc, nullptr, &GraphType},
    {"rank_many", "Graph.rank_many", graph_rank_many, graph_rank_many_params, graph_rank_many_doc, nullptr, &GraphType},
};

PyTypeObject GraphType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnis._compact.Graph",
    .tp_basicsize = sizeof(GraphObject),
    .tp_dealloc = graph_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "The arrays of a compact graph.",
    .tp_methods = graph_methods,
};

// ---- Names ------------------------------------------------------------------------------------

void names_dealloc(PyObject *self) {
    Py_XDECREF(reinterpret_cast<NamesObject *>(self)->owner);
    PyObject_Free(self);
}

const compact::NameTable &table(PyObject *self) { return *of(reinterpret_cast<NamesObject *>(self)->owner).names(); }

Py_ssize_t names_len(PyObject *self) { return static_cast<Py_ssize_t>(table(self).size()); }

PyObject *names_item(PyObject *self, Py_ssize_t i) {
    const compact::NameTable &t = table(self);
    if (i < 0 || static_cast<uint64_t>(i) >= t.size()) {
        PyErr_SetString(PyExc_IndexError, "name index out of range");
        return nullptr;
    }
    const std::string_view s = t.name(static_cast<uint32_t>(i));
    // A name with a lone surrogate was kept as UTF-8 would encode it (compact_sources.cpp).
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
}

int names_contains(PyObject *self, PyObject *name) {
    Ref found(graph_index(reinterpret_cast<NamesObject *>(self)->owner, &name));
    if (!found) return -1;
    return PyLong_AsLongLong(found.get()) >= 0;
}

// names[i] (negative from the end) and names[a:b:c] (a list).
PyObject *names_subscript(PyObject *self, PyObject *key) {
    const Py_ssize_t n = names_len(self);
    if (PyIndex_Check(key)) {
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) return nullptr;
        if (i < 0) i += n;
        return names_item(self, i);
    }
    if (!PySlice_Check(key)) {
        PyErr_Format(PyExc_TypeError, "names indices must be integers or slices, not %.100s", Py_TYPE(key)->tp_name);
        return nullptr;
    }
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    const Py_ssize_t count = PySlice_AdjustIndices(n, &start, &stop, step);
    Ref out(PyList_New(count));
    if (!out) return nullptr;
    for (Py_ssize_t k = 0, i = start; k < count; ++k, i += step) {
        PyObject *name = names_item(self, i);
        if (!name) return nullptr;
        PyList_SET_ITEM(out.get(), k, name);
    }
    return out.release();
}

PyMappingMethods names_mapping = {
    .mp_length = names_len,
    .mp_subscript = names_subscript,
    .mp_ass_subscript = nullptr,
};

PySequenceMethods names_sequence = {
    .sq_length = names_len,
    .sq_item = names_item,
    .sq_contains = names_contains,
};

PyObject *names_repr(PyObject *self) {
    return PyUnicode_FromFormat("<names of %zd nodes>", names_len(self));
}

// The number of `name`, -1 when it is none (names are distinct: each is found once or not at all).
Py_ssize_t names_find(PyObject *self, PyObject *name) {
    Ref found(graph_index(reinterpret_cast<NamesObject *>(self)->owner, &name));
    if (!found) return -2;
    return static_cast<Py_ssize_t>(PyLong_AsLongLong(found.get()));
}

// index(value, start=0, stop=len) as a sequence's: ValueError where it is not in [start, stop).
PyObject *names_index(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "index expected 1 to 3 arguments, got %zd", nargs);
        return nullptr;
    }
    const Py_ssize_t n = names_len(self);
    Py_ssize_t bounds[2] = {0, n};
    for (Py_ssize_t k = 1; k < nargs; ++k) {
        Py_ssize_t b = PyNumber_AsSsize_t(args[k], nullptr);
        if (b == -1 && PyErr_Occurred()) return nullptr;
        if (b < 0) b = std::max<Py_ssize_t>(b + n, 0);
        bounds[k - 1] = std::min(b, n);
    }
    const Py_ssize_t i = names_find(self, args[0]);
    if (i == -2) return nullptr;
    if (i < bounds[0] || i >= bounds[1]) {
        PyErr_Format(PyExc_ValueError, "%R is not in names", args[0]);
        return nullptr;
    }
    return PyLong_FromSsize_t(i);
}

PyObject *names_count(PyObject *self, PyObject *name) {
    const Py_ssize_t i = names_find(self, name);
    return i == -2 ? nullptr : PyLong_FromLong(i >= 0);
}

// Pickled (and copied) as the list of the names.
PyObject *names_reduce(PyObject *self, PyObject *) {
    Ref all(PySlice_New(nullptr, nullptr, nullptr));
    if (!all) return nullptr;
    Ref list(names_subscript(self, all.get()));
    if (!list) return nullptr;
    return Py_BuildValue("(O(O))", reinterpret_cast<PyObject *>(&PyList_Type), list.get());
}

PyMethodDef names_methods[] = {
    {"index", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(names_index)), METH_FASTCALL,
     "index(value, start=0, stop=len) -> the number of the name (ValueError if it is none)."},
    {"count", names_count, METH_O, "count(value) -> 1 for a name of the graph, else 0."},
    {"__reduce__", names_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject NamesType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnis._compact.Names",
    .tp_basicsize = sizeof(NamesObject),
    .tp_dealloc = names_dealloc,
    .tp_repr = names_repr,
    .tp_as_sequence = &names_sequence,
    .tp_as_mapping = &names_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_SEQUENCE,
    .tp_doc = "Node names of a compact graph, in node order; each str is made when it is read.",
    .tp_methods = names_methods,
};

// ---- Reader -----------------------------------------------------------------------------------

// Read on the module's threads (TARNIS_THREADS, as counted when the reader is made).
struct ReaderState {
    std::unique_ptr<compact::NameTable> names = std::make_unique<compact::NameTable>();
    compact::EdgeBuffer edges;
    compact::PieceReader reader;
    bool directed;
    ReaderState(const compact::TextFormat &f, common::ThreadPool *pool, int threads)
        : reader(f, *names, edges, pool, threads), directed(f.directed) {}
};

struct ReaderObject {
    PyObject_HEAD
    ReaderState *state;
    std::atomic<bool> busy;
    int threads;  // what it reads on
};

void reader_dealloc(PyObject *self) {
    delete reinterpret_cast<ReaderObject *>(self)->state;
    PyObject_Free(self);
}

// Raises the ValueError((line, kind, text, message)) of a line the reader refused.
void raise_line_error(const compact::LineError &e) {
    Ref text(PyUnicode_DecodeUTF8(e.text.data(), static_cast<Py_ssize_t>(e.text.size()), "replace"));
    if (!text) return;
    Ref args(Py_BuildValue("(KsOs)", static_cast<unsigned long long>(e.line), e.kind.c_str(), text.get(), e.what()));
    if (args) PyErr_SetObject(PyExc_ValueError, args.get());
}

// Runs `body` on the reader's state without the interpreter; false with an exception set.
template <class F>
bool with_reader(PyObject *self, F &&body) {
    auto *r = reinterpret_cast<ReaderObject *>(self);
    if (!r->state) {
        PyErr_SetString(PyExc_RuntimeError, "the reader has finished");
        return false;
    }
    if (r->busy.exchange(true)) {
        PyErr_SetString(PyExc_RuntimeError, "the reader is in use by another call");
        return false;
    }
    int failed = 0;  // 1 line error, 2 out of memory, 3 too many nodes
    compact::LineError line_error(0, "", "", "");
    Py_BEGIN_ALLOW_THREADS
    try {
        body(*r->state);
    } catch (const compact::LineError &e) {
        line_error = e;
        failed = 1;
    } catch (const std::length_error &) {
        failed = 3;
    } catch (...) {
        failed = 2;
    }
    Py_END_ALLOW_THREADS
    r->busy = false;
    if (failed == 1) raise_line_error(line_error);
    if (failed == 2) PyErr_NoMemory();
    if (failed == 3) PyErr_SetString(PyExc_ValueError, "more nodes than a compact graph holds (4294967294)");
    return failed == 0;
}

PyObject *reader_feed(PyObject *self, PyObject *data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
    const bool ok = with_reader(self, [&](ReaderState &s) {
        s.reader.feed(static_cast<const char *>(view.buf), static_cast<size_t>(view.len));
    });
    PyBuffer_Release(&view);
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

PyObject *reader_drain(PyObject *self, PyObject *) {
    if (!with_reader(self, [](ReaderState &s) { s.reader.drain(); })) return nullptr;
    Py_RETURN_NONE;
}

PyObject *reader_count(PyObject *self, bool lines) {
    const ReaderState *s = reinterpret_cast<ReaderObject *>(self)->state;
    if (!s) return PyLong_FromLong(0);
    return py_u64(lines ? s->reader.lines() : s->reader.defaulted());
}
PyObject *reader_lines(PyObject *self, void *) { return reader_count(self, true); }
PyObject *reader_threads(PyObject *self, void *) { return PyLong_FromLong(reinterpret_cast<ReaderObject *>(self)->threads); }
PyObject *reader_defaulted(PyObject *self, void *) { return reader_count(self, false); }

// The header's columns left unread (EdgeTextReader::unused_columns), a list of str; empty once
// the reader is spent.
PyObject *reader_unused(PyObject *self, void *) {
    auto *r = reinterpret_cast<ReaderObject *>(self);
    if (!r->state) return PyList_New(0);
    if (r->busy.load()) {
        PyErr_SetString(PyExc_RuntimeError, "the reader is in use");
        return nullptr;
    }
    const std::vector<std::string> &cols = r->state->reader.unused_columns();
    Ref out(PyList_New(static_cast<Py_ssize_t>(cols.size())));
    if (!out) return nullptr;
    for (size_t i = 0; i < cols.size(); ++i) {
        PyObject *name = PyUnicode_DecodeUTF8(cols[i].data(), static_cast<Py_ssize_t>(cols[i].size()), "replace");
        if (!name) return nullptr;
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), name);
    }
    return out.release();
}

}  // namespace

PyObject *build_graph(compact::EdgeBuffer &edges, uint64_t n, bool directed, std::unique_ptr<compact::NameTable> names) {
    std::unique_ptr<compact::Graph> g;
    uint32_t infinite = 0;
    int failed = 0;
    // Small graphs are built on the caller's thread: waking the others would cost more.
    const int threads = edges.size() >= (uint64_t{1} << 16) ? common::configured_threads() : 1;
    common::ThreadPool *pool = threads > 1 ? compact_state.pool.get() : nullptr;
    Py_BEGIN_ALLOW_THREADS
    try {
        // The name index is made again once the arrays are built: it is not needed meanwhile,
        // and without it the peak of the build is lower by about 32 bytes per node.
        if (names) {
            names->shrink();
            names->drop_index();
        }
        g = compact::Graph::build(std::move(edges), n, !directed, pool, threads);
        if (names) names->index();
        g->set_names(std::move(names));
    } catch (const compact::InfiniteSum &e) {
        infinite = e.node;
        failed = 1;
    } catch (...) {
        failed = 2;
    }

    Py_END_ALLOW_THREADS
    if (failed == 1) {
        // ValueError((None, "sum", node number, message)), worded by the caller with the name.
        Ref node;
        if (names) {
            const std::string_view s = names->name(infinite);
            node.reset(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
        } else {
            node.reset(PyLong_FromUnsignedLong(infinite));
        }
        if (!node) return nullptr;
        Ref args(Py_BuildValue("(OsOs)", Py_None, "sum", node.get(), "out-weights sum to infinity"));
        if (args) PyErr_SetObject(PyExc_ValueError, args.get());
        return nullptr;
    }
    if (failed == 2) return PyErr_NoMemory();
    return wrap(std::move(g));
}

namespace {

PyObject *reader_finish(PyObject *self, PyObject *) {
    if (!with_reader(self, [](ReaderState &s) { s.reader.finish(); })) return nullptr;
    auto *r = reinterpret_cast<ReaderObject *>(self);
    std::unique_ptr<ReaderState> s(r->state);
    r->state = nullptr;
    const uint64_t n = s->names->size();
    Ref lines(py_u64(s->reader.lines())), defaulted(py_u64(s->reader.defaulted()));
    if (!lines || !defaulted) return nullptr;
    Ref g(tarnis::py::build_graph(s->edges, n, s->directed, std::move(s->names)));
    if (!g) return nullptr;
    return PyTuple_Pack(3, g.get(), lines.get(), defaulted.get());
}

PyMethodDef reader_methods[] = {
    {"feed", reader_feed, METH_O, "Reads the complete lines of a piece of text."},
    {"finish", reader_finish, METH_NOARGS, "Reads the last line; returns (Graph, lines, defaulted weights)."},
    {"drain", reader_drain, METH_NOARGS, "Reads every whole line fed so far (a bad one raises now)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reader_getset[] = {
    {"lines", reader_lines, nullptr, nullptr, nullptr},
    {"defaulted", reader_defaulted, nullptr, nullptr, nullptr},
    {"unused", reader_unused, nullptr, nullptr, nullptr},
    {"threads", reader_threads, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const tarnis::py::Param reader_params[] = {{"delimiter"}, {"header"},   {"source"},         {"target"},
                                           {"weight"},    {"directed"}, {"default_weight"}, {"comment"}};

PyObject *reader_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *a[std::size(reader_params)];
    if (!tarnis::py::bind_init("Reader", reader_params, compact_state.reader_defaults, args, kwargs, a)) return nullptr;
    compact::TextFormat f;
    if (!text_format(a, &f)) return nullptr;
    Ref self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto *r = reinterpret_cast<ReaderObject *>(self.get());
    r->busy = false;
    const int threads = common::configured_threads();
    r->threads = threads;
    common::ThreadPool *pool = threads > 1 ? compact_state.pool.get() : nullptr;
    r->state = guarded<ReaderState *>(nullptr, [&] { return new ReaderState(f, pool, threads); });
    if (!r->state) return nullptr;
    return self.release();
}

PyTypeObject ReaderType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnis._compact.Reader",
    .tp_basicsize = sizeof(ReaderObject),
    .tp_dealloc = reader_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Reader(delimiter, header, source, target, weight, directed, default_weight, comment='#'): an edge list read "
              "piece by piece.",
    .tp_methods = reader_methods,
    .tp_getset = reader_getset,
    .tp_new = reader_new,
};

// _piece_bytes(n): the size edge lists are cut into pieces at for readers made after (tests cut
// small texts into many pieces with it); returns the size before.
const tarnis::py::Param piece_bytes_params[] = {{"n"}};

PyObject *piece_bytes(PyObject *, PyObject **args) {
    PyObject *arg = args[0];
    const Py_ssize_t n = PyLong_AsSsize_t(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 1) {
        PyErr_SetString(PyExc_ValueError, "a piece holds at least one byte");
        return nullptr;
    }
    return PyLong_FromSize_t(compact::PieceReader::set_piece_bytes(static_cast<size_t>(n)));
}

// _hash_key(): this process's key of the module's name tables, as 16 bytes (tests show with it that
// two processes hash under different keys and still number names alike).
PyObject *hash_key(PyObject *, PyObject **) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(&common::keyed_hash::g_key), sizeof(common::keyed_hash::g_key));
}

const char *const piece_bytes_doc[] = {"Sets the size edge lists are cut into pieces at; returns the old one.", nullptr};
const char *const hash_key_doc[] = {"This process's key of the name tables (private).", nullptr};

const tarnis::py::FunctionDef module_functions[] = {
    {"_piece_bytes", "_piece_bytes", piece_bytes, piece_bytes_params, piece_bytes_doc},
    {"_hash_key", "_hash_key", hash_key, {}, hash_key_doc},
};

bool exec_body(PyObject *module) {
    if (!add_defs(module, module_functions)) return false;
    for (PyTypeObject *t : {&GraphType, &NamesType, &ReaderType})
        if (PyType_Ready(t) < 0) return false;
    if (!add_defs(reinterpret_cast<PyObject *>(&GraphType), graph_defs)) return false;
    // Reader's comment left out is "#"; None reads every line.
    if (!compact_state.reader_defaults && !(compact_state.reader_defaults = Py_BuildValue("(s)", "#"))) return false;
    if (PyModule_AddObjectRef(module, "Graph", reinterpret_cast<PyObject *>(&GraphType)) < 0 ||
        PyModule_AddObjectRef(module, "Names", reinterpret_cast<PyObject *>(&NamesType)) < 0 ||
        PyModule_AddObjectRef(module, "Reader", reinterpret_cast<PyObject *>(&ReaderType)) < 0)
        return false;
    return tarnis::py::add_sources(module) && tarnis::py::add_output(module) && tarnis::py::add_graphml(module) &&
           tarnis::py::add_arrow(module) && tarnis::py::add_state(module);
}

void compact_free(void *) { compact_state.pool.stop(); }

tarnis::py::ModuleFrame frame{kModuleName, "_compact", exec_body, nullptr, compact_free};

}  // namespace

CompactState compact_state;

compact::Graph *graph_of(PyObject *obj) {
    if (!PyObject_TypeCheck(obj, &GraphType)) {
        tarnis::py::raise_arg_type("graph", "tarnis._compact.Graph", obj);
        return nullptr;
    }
    return reinterpret_cast<GraphObject *>(obj)->graph;
}

PyObject *wrap_graph(std::unique_ptr<compact::Graph> g) { return wrap(std::move(g)); }

bool add_defs(PyObject *ns, std::span<const FunctionDef> defs, PyObject *defaults) {
    Ref name(PyUnicode_InternFromString(kModuleName));
    if (!name) return false;
    for (const FunctionDef &def : defs)
        if (!add_function(ns, &def, defaults, name.get())) return false;
    return true;
}

}  // namespace tarnis::py

PyMODINIT_FUNC PyInit__compact(void) { return tarnis::py::frame.init(); }
