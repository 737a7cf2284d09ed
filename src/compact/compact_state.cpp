// A compact graph's arrays as bytes and back, for pickling (CompactGraph.__reduce__ in
// tarnis/compact.py). The graph keeps only its normalised in-edges, not the edges as read, so it
// is saved as it is held: per node its in-edge count, the in-edges, the out-weight sums and, when it
// has them, the names' UTF-8 bytes with their lengths. Native byte order: the bytes are for a
// process of this build, as a pickle of a numpy array is.
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>

#include "compact/compact_module.hpp"

namespace tarnis::py {

namespace {

// Saves and restores a compact graph as the tuple (n, m, merged, counts, in_edges, sums,
// name_lengths, name_bytes). graph_state copies each array into a bytes object; from_state takes
// the same eight values in the same order. from_state checks every size, copies the bytes into
// freshly allocated arrays and rebuilds the graph through Graph::restore. It then re-interns the
// names in node order, so name i must come back as number i. Size and consistency failures surface
// as ValueError, and allocation failures as MemoryError.
PyObject *bytes_of(const void *p, size_t len) {
    return PyBytes_FromStringAndSize(static_cast<const char *>(p), static_cast<Py_ssize_t>(len));
}

// graph_state(graph) -> (n, m, merged, counts, in_edges, sums, name_lengths | None, name_bytes | None)
const tarnis::py::Param graph_state_params[] = {{"graph"}};

PyObject *graph_state(PyObject *, PyObject **args) {
    const compact::Graph *g = tarnis::py::graph_of(args[0]);
    if (!g) return nullptr;
    const uint64_t n = g->num_nodes(), m = g->num_edges();
    Ref counts(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n * sizeof(int64_t))));
    if (!counts) return nullptr;
    auto *c = reinterpret_cast<int64_t *>(PyBytes_AS_STRING(counts.get()));
    // Each node's in-edge count is widened to int64 for the saved counts.
    for (uint64_t i = 0; i < n; ++i) c[i] = g->lists()[i].edge_num;
    // The m in-edge records are saved as raw kernel::EdgeWeight bytes, in the same layout
    // from_state copies back.
    Ref in(bytes_of(g->in_edges(), m * sizeof(kernel::EdgeWeight)));
    Ref sums(bytes_of(g->sums(), n * sizeof(double)));
    if (!in || !sums) return nullptr;
    Ref lengths = Ref::borrow(Py_None), text = Ref::borrow(Py_None);
    if (const compact::NameTable *t = g->names()) {
        size_t total = 0;
        // All name lengths are summed first, so the text bytes object is allocated once at its
        // final size.
        for (uint32_t i = 0; i < t->size(); ++i) total += t->name(i).size();
        lengths.reset(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size_t{t->size()} * sizeof(int64_t))));
        text.reset(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
        if (!lengths || !text) return nullptr;
        auto *len = reinterpret_cast<int64_t *>(PyBytes_AS_STRING(lengths.get()));
        char *at = PyBytes_AS_STRING(text.get());
        for (uint32_t i = 0; i < t->size(); ++i) {
            const std::string_view s = t->name(i);
            len[i] = static_cast<int64_t>(s.size());
            // Names are packed end to end with no separator; only the lengths mark the boundaries.
            // Names "ab", "", "c" give lengths 2, 0, 1 and text "abc".
            if (!s.empty()) std::memcpy(at, s.data(), s.size());
            at += s.size();
        }
    }
    // The "O" format takes a new reference to each object, so the Refs can still drop their own
    // references when this function returns.
    return Py_BuildValue("(KKKOOOOO)", static_cast<unsigned long long>(n), static_cast<unsigned long long>(m),
                         static_cast<unsigned long long>(g->merged()), counts.get(), in.get(), sums.get(), lengths.get(),
                         text.get());
}

// Only an exact bytes object of the given byte length passes. `what` names the part in the error
// message.
bool sized(PyObject *obj, Py_ssize_t len, const char *what, const char **data) {
    if (!PyBytes_Check(obj) || PyBytes_GET_SIZE(obj) != len) {
        PyErr_Format(PyExc_ValueError, "a saved compact graph with %s of the wrong size", what);
        return false;
    }
    *data = PyBytes_AS_STRING(obj);
    return true;
}

// from_state(n, m, merged, counts, in_edges, sums, name_lengths, name_bytes) -> Graph
const tarnis::py::Param from_state_params[] = {{"n"}, {"m"}, {"merged"}, {"counts"}, {"in_edges"}, {"sums"}, {"name_lengths"}, {"name_bytes"}};

PyObject *from_state(PyObject *, PyObject **args) {
    unsigned long long n = PyLong_AsUnsignedLongLong(args[0]);
    unsigned long long m = PyLong_AsUnsignedLongLong(args[1]);
    unsigned long long merged = PyLong_AsUnsignedLongLong(args[2]);
    // A single check covers all three conversions; a negative or too-large int shows up here as an
    // OverflowError.
    if (PyErr_Occurred()) return nullptr;
    // Bounding m keeps m * sizeof(kernel::EdgeWeight) within Py_ssize_t. n at most kMaxNames keeps
    // n * 8 within it as well, so the size products below do not overflow.
    if (n > compact::NameTable::kMaxNames || m > (PY_SSIZE_T_MAX / sizeof(kernel::EdgeWeight))) {
        PyErr_SetString(PyExc_ValueError, "a saved compact graph too big for this process");
        return nullptr;
    }
    const char *counts, *in, *sums;
    if (!sized(args[3], static_cast<Py_ssize_t>(n * sizeof(int64_t)), "in-edge counts", &counts) ||
        !sized(args[4], static_cast<Py_ssize_t>(m * sizeof(kernel::EdgeWeight)), "in-edges", &in) ||
        !sized(args[5], static_cast<Py_ssize_t>(n * sizeof(double)), "sums", &sums))
        return nullptr;
    // A graph counts as named when name_lengths is not None. name_bytes then has no fixed size; it
    // is checked below against the sum of the lengths.
    const bool named = args[6] != Py_None;
    const char *lengths = nullptr;
    if (named && (!sized(args[6], static_cast<Py_ssize_t>(n * sizeof(int64_t)), "name lengths", &lengths) ||
                  !PyBytes_Check(args[7]))) {
        // When sized failed, its own error is kept. Otherwise the failure is that name_bytes is
        // not bytes.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "a saved compact graph with names but no name bytes");
        return nullptr;
    }
    try {
        // Copies out of the bytes objects: their buffers need not be aligned for the records.
        compact::Array<int64_t> c = compact::allocate<int64_t>(n);
        compact::Array<kernel::EdgeWeight> e = compact::allocate<kernel::EdgeWeight>(m);
        compact::Array<double> s = compact::allocate<double>(n);
        if (n) std::memcpy(c.get(), counts, n * sizeof(int64_t)), std::memcpy(s.get(), sums, n * sizeof(double));
        if (m) std::memcpy(e.get(), in, m * sizeof(kernel::EdgeWeight));
        std::unique_ptr<compact::Graph> g = compact::Graph::restore(n, m, merged, c.get(), e.get(), s.get());
        if (named) {
            auto table = std::make_unique<compact::NameTable>();
            const char *text = PyBytes_AS_STRING(args[7]);
            const size_t total = static_cast<size_t>(PyBytes_GET_SIZE(args[7]));
            size_t at = 0;
            for (uint64_t i = 0; i < n; ++i) {
                int64_t len;
                std::memcpy(&len, lengths + i * sizeof(int64_t), sizeof len);
                // at never passes total, so total - at cannot wrap. With total 3 and at 2, a
                // length of 2 is rejected.
                if (len < 0 || static_cast<uint64_t>(len) > total - at) throw std::invalid_argument("name lengths");
                // A name that has already been interned gets a number other than i, so saved names
                // must be distinct and in node order.
                if (table->intern({text + at, static_cast<size_t>(len)}) != i) throw std::invalid_argument("names");
                at += static_cast<size_t>(len);
            }
            // Every byte of name_bytes must belong to some name; leftover bytes are rejected.
            if (at != total) throw std::invalid_argument("name bytes");
            g->set_names(std::move(table));
        }
        return tarnis::py::wrap_graph(std::move(g));
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    } catch (const std::exception &exc) {
        // The what() text names the part, for example "a saved compact graph with inconsistent
        // name lengths".
        PyErr_Format(PyExc_ValueError, "a saved compact graph with inconsistent %s", exc.what());
        return nullptr;
    }
}

const char *const graph_state_doc[] = {"The arrays of a compact graph as bytes, for pickling.", nullptr};
const char *const from_state_doc[] = {"The Graph of a graph_state.", nullptr};

const tarnis::py::FunctionDef functions[] = {
    {"graph_state", "graph_state", graph_state, graph_state_params, graph_state_doc},
    {"from_state", "from_state", from_state, from_state_params, from_state_doc},
};

}  // namespace

// Registers graph_state and from_state on the module.
bool add_state(PyObject *module) { return add_defs(module, functions); }

}  // namespace tarnis::py
