// What the tarnis command makes of a compact graph's scores without a Python object per node:
// the node order best first (equal scores in name order, as sorting (-score, name) pairs gives
// it: UTF-8 bytes order as code points do) and the score table as write_scores writes it (header
// node,score; csv quoting where a name needs it; each score as repr() writes it).
#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "compact/compact_module.hpp"
#include "float_text.hpp"

namespace tarnis::py {

namespace {

// Turns a compact graph's float64 scores into two outputs: a best-first node order and a CSV-style
// score table. Scores holds the scores buffer and releases it when it goes out of scope.
// named_graph_with_scores checks that the graph has a name table and one score per node.
// best_first fills a bytearray with the node numbers and sorts them with the GIL released.
// score_table checks an order buffer of int64 node numbers, such as best_first returns, then
// writes one row per entry into a list of bytes blocks.
struct Scores {
    Py_buffer view{};
    bool held = false;
    ~Scores() {
        if (held) PyBuffer_Release(&view);
    }
    // held is set as soon as the buffer is obtained, so the destructor releases it even when the
    // shape check below fails. The byte length must match n items of 8 bytes: for n = 3 that is 24
    // bytes.
    bool get(PyObject *obj, uint64_t n) {
        if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
        held = true;
        if (view.itemsize != 8 || !view.format || std::strcmp(view.format, "d") != 0 ||
            static_cast<uint64_t>(view.len / 8) != n) {
            PyErr_Format(PyExc_ValueError, "scores must be %llu float64 values", static_cast<unsigned long long>(n));
            return false;
        }
        return true;
    }
    const double *data() const { return static_cast<const double *>(view.buf); }
};

// Both outputs need a graph with its name table and one float64 score per node of it.
const compact::Graph *named_graph_with_scores(PyObject *graph, PyObject *obj, Scores &scores) {
    const compact::Graph *g = tarnis::py::graph_of(graph);
    if (!g) return nullptr;
    if (!g->names()) {
        PyErr_SetString(PyExc_ValueError, "the graph has no name table");
        return nullptr;
    }
    // The scores are checked against num_nodes, so every node number from 0 to n - 1 indexes a
    // score.
    return scores.get(obj, g->num_nodes()) ? g : nullptr;
}

// best_first(graph, scores) -> bytearray of int64 node numbers.
const tarnis::py::Param best_first_params[] = {{"graph"}, {"scores"}};

PyObject *best_first(PyObject *, PyObject **args) {
    Scores scores;
    const compact::Graph *g = named_graph_with_scores(args[0], args[1], scores);
    if (!g) return nullptr;
    const uint64_t n = g->num_nodes();
    // The bytearray is made with no contents; the iota below writes all n entries before it is
    // returned.
    Ref out(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n * sizeof(int64_t))));
    if (!out) return nullptr;
    auto *order = reinterpret_cast<int64_t *>(PyByteArray_AS_STRING(out.get()));
    const double *s = scores.data();
    const compact::NameTable &names = *g->names();
    // Between these two macros the code reads only C data: the held scores buffer, the name table
    // and the bytearray's storage. That is why the GIL can be released for the sort.
    Py_BEGIN_ALLOW_THREADS
    std::iota(order, order + n, int64_t{0});
    std::sort(order, order + n, [&](int64_t a, int64_t b) {
        // Worked example: scores 0.5, 0.9, 0.5 for nodes named "b", "a", "c". Node 1 comes first;
        // nodes 0 and 2 tie, and "b" < "c" puts 0 before 2, giving the order 1, 0, 2.
        if (s[a] != s[b]) return s[a] > s[b];
        return names.name(static_cast<uint32_t>(a)) < names.name(static_cast<uint32_t>(b));
    });
    Py_END_ALLOW_THREADS
    return out.release();
}

// score_table(graph, scores, order, delimiter) -> list of bytes blocks.
const tarnis::py::Param score_table_params[] = {{"graph"}, {"scores"}, {"order"}, {"delimiter", tarnis::py::Check::Instance, &PyUnicode_Type}};

PyObject *score_table(PyObject *, PyObject **args) {
    // The delimiter is validated before any buffer is taken, so a bad delimiter fails without
    // touching the graph.
    if (PyUnicode_GetLength(args[3]) != 1) {
        PyErr_SetString(PyExc_TypeError, "score_table(): delimiter must be one character");
        return nullptr;
    }
    Scores scores;
    const compact::Graph *g = named_graph_with_scores(args[0], args[1], scores);
    if (!g) return nullptr;
    const uint64_t n = g->num_nodes();
    Py_buffer ov;
    if (PyObject_GetBuffer(args[2], &ov, PyBUF_SIMPLE) < 0) return nullptr;
    struct Release {
        Py_buffer *v;
        ~Release() { PyBuffer_Release(v); }
    } release{&ov};
    // PyBUF_SIMPLE asks for no format, so any bytes-like object of exactly n * 8 bytes is accepted
    // and read as native int64 values.
    if (static_cast<uint64_t>(ov.len) != n * sizeof(int64_t)) {
        PyErr_SetString(PyExc_ValueError, "order must hold one int64 per node");
        return nullptr;
    }
    const auto *order = static_cast<const int64_t *>(ov.buf);
    for (uint64_t i = 0; i < n; ++i) {
        // Casting to uint64_t turns a negative number into a huge one, so one comparison rejects
        // both negatives and numbers of n or more: -1 becomes 2**64 - 1.
        if (static_cast<uint64_t>(order[i]) >= n) {
            PyErr_SetString(PyExc_ValueError, "order holds a number that is no node");
            return nullptr;
        }
    }
    const char d = static_cast<char>(PyUnicode_READ_CHAR(args[3], 0));
    const compact::NameTable &names = *g->names();
    Ref blocks(PyList_New(0));
    if (!blocks) return nullptr;
    std::string text = std::string("node") + d + "score\n";
    // Text is handed to Python in blocks once it reaches 4 MiB (1 << 22 bytes). A block can
    // therefore run over by up to one row.
    constexpr size_t kBlock = size_t{1} << 22;
    // The buffer is cleared even when making the bytes object fails. A false result leaves the
    // Python error from PyBytes_FromStringAndSize or PyList_Append set.
    auto flush = [&]() {
        Ref b(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        text.clear();
        return b && PyList_Append(blocks.get(), b.get()) == 0;
    };
    const bool ok = guarded(false, [&] {
        for (uint64_t i = 0; i < n; ++i) {
            const std::string_view name = names.name(static_cast<uint32_t>(order[i]));
            bool quote = false;
            // A name is quoted if it holds the delimiter, a double quote, CR or LF; inner quotes
            // are doubled. With ',' as delimiter, a"b is written as "a""b".
            for (const char c : name) quote |= c == d || c == '"' || c == '\n' || c == '\r';
            if (quote) {
                text += '"';
                for (const char c : name) {
                    if (c == '"') text += '"';
                    text += c;
                }
                text += '"';
            } else {
                text += name;
            }
            text += d;
            // The score comes from the node order[i] names, not from row i.
            common::append_float_repr(text, scores.data()[order[i]]);
            text += '\n';
            if (text.size() >= kBlock && !flush()) return false;
        }
        // The last flush writes whatever remains. For n = 0 the list holds one block containing
        // only the header line.
        return flush();
    });
    return ok ? blocks.release() : nullptr;
}

const char *const best_first_doc[] = {"A bytearray of int64 node numbers, best score first, equal scores by name.", nullptr};
const char *const score_table_doc[] = {"A list of bytes: the node,score table in that order.", nullptr};

const tarnis::py::FunctionDef functions[] = {
    {"best_first", "best_first", best_first, best_first_params, best_first_doc},
    {"score_table", "score_table", score_table, score_table_params, score_table_doc},
};

}  // namespace

// Registers best_first and score_table on the module.
bool add_output(PyObject *module) { return add_defs(module, functions); }

}  // namespace tarnis::py
