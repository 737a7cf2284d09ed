// tarnis._blocks: the native side of tarnis.dask, private to the package. A cluster worker holds
// its blocks of the graph as numpy arrays; these functions read and fill them through the buffer
// protocol (blocks.hpp does the work), with the interpreter lock released while they loop, so the
// worker's own threads (heartbeats, transfers) keep running during a long block.
#include "frame/objects.hpp"

#include <exception>

#include "blocks.hpp"

namespace {

constexpr const char *kModuleName = "tarnis._blocks";

// A contiguous buffer of `itemsize`-byte items, held until the end of the call.
class Buffer {
  public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    bool get(PyObject *obj, const char *name, Py_ssize_t itemsize, bool writable) {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0)) < 0) return false;
        held_ = true;
        if (view_.itemsize != itemsize || view_.len % itemsize != 0) {
            PyErr_Format(PyExc_ValueError, "%s: expected items of %zd bytes, got %zd", name, itemsize, view_.itemsize);
            return false;
        }
        return true;
    }
    int64_t size() const { return static_cast<int64_t>(view_.len / view_.itemsize); }
    template <class T>
    T *as() const {
        return static_cast<T *>(view_.buf);
    }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

bool want_size(const Buffer &b, const char *name, int64_t size) {
    if (b.size() >= size) return true;
    PyErr_Format(PyExc_ValueError, "%s: %lld items, at least %lld needed", name, static_cast<long long>(b.size()),
                 static_cast<long long>(size));
    return false;
}

bool as_i64(PyObject *obj, int64_t *out) {
    const long long v = PyLong_AsLongLong(obj);
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

bool as_double(PyObject *obj, double *out) {
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// Runs `body` without the interpreter lock; a C++ exception becomes a Python one once the lock
// is back. False when it failed.
template <class F>
bool unlocked(F &&body) {
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        body();
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (!failure) return true;
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        kst::translate_exception();
    }
    return false;
}

// The n nodes of a block's CSR: indptr holds n + 1 offsets; edges at least indptr[n] records.
bool block_lists(PyObject *indptr_obj, PyObject *edges_obj, bool writable, Buffer &indptr, Buffer &edges, int64_t *n) {
    if (!indptr.get(indptr_obj, "indptr", sizeof(int64_t), false) ||
        !edges.get(edges_obj, "edges", sizeof(EdgeWeight), writable))
        return false;
    if (indptr.size() < 1) {
        PyErr_SetString(PyExc_ValueError, "indptr: at least one item needed");
        return false;
    }
    *n = indptr.size() - 1;
    const int64_t *p = indptr.as<int64_t>();
    if (p[0] != 0 || p[*n] > edges.size()) {
        PyErr_SetString(PyExc_ValueError, "indptr does not fit edges");
        return false;
    }
    return true;
}

// Every edge source of the block's lists has a slot in the array named `name` of `slots` items,
// or ValueError: the block's loops index that array by source unchecked.
bool sources_fit(const Buffer &indptr, const Buffer &edges, int64_t n, int64_t slots, const char *name) {
    const EdgeWeight *e = edges.as<EdgeWeight>();
    const int64_t total = indptr.as<int64_t>()[n];
    for (int64_t k = 0; k < total; ++k) {
        if (e[k].src < 0 || e[k].src >= slots) {
            PyErr_Format(PyExc_ValueError, "an edge source has no slot in %s", name);
            return false;
        }
    }
    return true;
}

const kst::Param build_params[] = {{"dst"}, {"src"}, {"weight"}, {"lo"}, {"n"}, {"n_total"}, {"indptr"}, {"edges"}};

PyObject *build(PyObject *, PyObject **a) {
    Buffer dst, src, weight, indptr, edges;
    int64_t lo, n, n_total;
    if (!dst.get(a[0], "dst", sizeof(int64_t), false) || !src.get(a[1], "src", sizeof(int64_t), false) ||
        !weight.get(a[2], "weight", sizeof(double), false) || !as_i64(a[3], &lo) || !as_i64(a[4], &n) ||
        !as_i64(a[5], &n_total) || !indptr.get(a[6], "indptr", sizeof(int64_t), true) ||
        !edges.get(a[7], "edges", sizeof(EdgeWeight), true))
        return nullptr;
    const int64_t m = dst.size();
    if (n < 0 || !want_size(src, "src", m) || !want_size(weight, "weight", m) || !want_size(indptr, "indptr", n + 1) ||
        !want_size(edges, "edges", m))
        return nullptr;
    int64_t written = 0;
    if (!unlocked([&] {
            written = blocks::build(m, dst.as<int64_t>(), src.as<int64_t>(), weight.as<double>(), lo, n, n_total,
                                    indptr.as<int64_t>(), edges.as<EdgeWeight>());
        }))
        return nullptr;
    return PyLong_FromLongLong(written);
}

const kst::Param add_out_weights_params[] = {{"indptr"}, {"edges"}, {"running"}};

PyObject *add_out_weights(PyObject *, PyObject **a) {
    Buffer indptr, edges, running;
    int64_t n;
    if (!block_lists(a[0], a[1], false, indptr, edges, &n) || !running.get(a[2], "running", sizeof(double), true))
        return nullptr;
    if (!sources_fit(indptr, edges, n, running.size(), "running")) return nullptr;
    const EdgeWeight *e = edges.as<EdgeWeight>();
    if (!unlocked([&] { blocks::add_out_weights(n, indptr.as<int64_t>(), e, running.as<double>()); })) return nullptr;
    Py_RETURN_NONE;
}

const kst::Param normalise_params[] = {{"indptr"}, {"edges"}, {"out_sums"}};

PyObject *normalise(PyObject *, PyObject **a) {
    Buffer indptr, edges, out_sums;
    int64_t n;
    if (!block_lists(a[0], a[1], true, indptr, edges, &n) || !out_sums.get(a[2], "out_sums", sizeof(double), false))
        return nullptr;
    if (!sources_fit(indptr, edges, n, out_sums.size(), "out_sums")) return nullptr;
    EdgeWeight *e = edges.as<EdgeWeight>();
    if (!unlocked([&] { blocks::normalise(n, indptr.as<int64_t>(), e, out_sums.as<double>()); })) return nullptr;
    Py_RETURN_NONE;
}

const kst::Param run_round_params[] = {{"indptr"},          {"edges"},    {"score"}, {"lo"},
                                       {"out_sums"},        {"personalization"},  {"dangling"},
                                       {"alpha"},           {"dangling_share"},   {"out"}};

PyObject *run_round(PyObject *, PyObject **a) {
    Buffer indptr, edges, score, out_sums, pers, dang, out;
    int64_t n, lo;
    double alpha, share;
    if (!block_lists(a[0], a[1], false, indptr, edges, &n) || !score.get(a[2], "score", sizeof(double), false) ||
        !as_i64(a[3], &lo) || !out_sums.get(a[4], "out_sums", sizeof(double), false) ||
        !pers.get(a[5], "personalization", sizeof(double), false) ||
        !dang.get(a[6], "dangling", sizeof(double), false) || !as_double(a[7], &alpha) || !as_double(a[8], &share) ||
        !out.get(a[9], "out", sizeof(double), true))
        return nullptr;
    if (!want_size(out_sums, "out_sums", n) || !want_size(pers, "personalization", n) ||
        !want_size(dang, "dangling", n) || !want_size(out, "out", n))
        return nullptr;
    const int64_t slots = score.size();
    if (lo < 0 || lo + n > slots) {
        PyErr_SetString(PyExc_ValueError, "the block's nodes have no slots in score");
        return nullptr;
    }
    if (!sources_fit(indptr, edges, n, slots, "score")) return nullptr;
    const EdgeWeight *e = edges.as<EdgeWeight>();
    blocks::RoundSums sums;
    if (!unlocked([&] {
            sums = blocks::run_round(n, indptr.as<int64_t>(), e, score.as<double>(), lo, out_sums.as<double>(),
                                     pers.as<double>(), dang.as<double>(), alpha, share, out.as<double>());
        }))
        return nullptr;
    return Py_BuildValue("(dd)", sums.diff, sums.dangling);
}

const kst::Param dangling_total_params[] = {{"out_sums"}, {"score"}};

PyObject *dangling_total(PyObject *, PyObject **a) {
    Buffer out_sums, score;
    if (!out_sums.get(a[0], "out_sums", sizeof(double), false) || !score.get(a[1], "score", sizeof(double), false))
        return nullptr;
    const int64_t n = out_sums.size();
    if (!want_size(score, "score", n)) return nullptr;
    double total = 0.0;
    if (!unlocked([&] { total = blocks::dangling_total(n, out_sums.as<double>(), score.as<double>()); }))
        return nullptr;
    return PyFloat_FromDouble(total);
}

const char *const build_doc[] = {
    "The block's in-edge lists from rows (dst, src, weight) in arrival order: fills indptr (n + 1",
    "int64) and edges (records of int64 src and float64 weight), sources increasing, repeated pairs",
    "folded; returns the number of records written.", nullptr};
const char *const add_out_weights_doc[] = {"Adds each in-edge's weight to running[src], in list order.", nullptr};
const char *const normalise_doc[] = {"Divides each in-edge's weight by its source's out-weight sum (0 for a zero sum).",
                                     nullptr};
const char *const run_round_doc[] = {"One round over the block's nodes into out; returns (summed change, dangling sum).",
                                     nullptr};
const char *const dangling_total_doc[] = {"The scores of nodes whose out-weight sum is 0, added in order.", nullptr};

const kst::FunctionDef defs[] = {
    {"build", "build", build, build_params, build_doc},
    {"add_out_weights", "add_out_weights", add_out_weights, add_out_weights_params, add_out_weights_doc},
    {"normalise", "normalise", normalise, normalise_params, normalise_doc},
    {"run_round", "run_round", run_round, run_round_params, run_round_doc},
    {"dangling_total", "dangling_total", dangling_total, dangling_total_params, dangling_total_doc},
};

bool exec_body(PyObject *module) {
    Ref name(PyUnicode_InternFromString(kModuleName));
    if (!name) return false;
    for (const kst::FunctionDef &def : defs)
        if (!kst::add_function(module, &def, nullptr, name.get())) return false;
    return true;
}

kst::ModuleFrame frame{kModuleName, "_blocks", exec_body};

}  // namespace

PyMODINIT_FUNC PyInit__blocks(void) { return frame.init(); }
