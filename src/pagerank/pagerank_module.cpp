// tarnis.pagerank: run_pagerank turns the caller's per-node dictionaries into normalised,
// slot-indexed arrays, runs the native kernel over the graph's store and maps the scores back
// to node names. It reads DiGraph's fields directly (graph/graph_objects.hpp), so at import it checks that
// the graph module it finds was built with the same object layout. The kernel runs without the
// interpreter lock, on the module's threads (TARNIS_THREADS), while the graph refuses changes.
#include "frame/objects.hpp"
#include "graph/graph_objects.hpp"
#include "graph/graph_store.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "pagerank.hpp"
#include "thread_pool.hpp"

namespace tarnis::py {

namespace {

constexpr const char *kModuleName = "tarnis.pagerank";

constexpr const char *kGraphChanged = "the graph changed while run_pagerank prepared its inputs";

// Every object the module keeps between calls, filled while it executes.
struct ModuleState {
    PyTypeObject *graph_type = nullptr;  // tarnis.kestrum.DiGraph, owned for the process
    // The kernel's working area, kept between calls so that ranking the same graph again, or one
    // of about its size, allocates nothing in the kernel (the area holds about what its last call
    // needed; see PagerankWork). A call takes it for itself while it runs and puts it back after;
    // a call that finds it taken, on another thread or inside another call's result building
    // (which can run Python code), uses an area of its own.
    std::atomic<kernel::PagerankWork *> work{nullptr};
    // The module's threads: started on the first call that can use more than one, ended when the
    // module goes. Calls take turns on them (ThreadPool runs one job at a time).
    common::ModulePool pool;
} state;

class WorkLease {
  public:
    WorkLease() : work_(state.work.exchange(nullptr, std::memory_order_acquire)) {}
    ~WorkLease() {
        kernel::PagerankWork *none = nullptr;
        if (work_ && !state.work.compare_exchange_strong(none, work_, std::memory_order_release)) delete work_;
    }
    WorkLease(const WorkLease &) = delete;
    WorkLease &operator=(const WorkLease &) = delete;

    // The area, set to run on this call's threads, or null with MemoryError set.
    kernel::PagerankWork *get() {
        if (!work_) work_ = new (std::nothrow) kernel::PagerankWork();
        if (!work_) {
            PyErr_NoMemory();
            return nullptr;
        }
        const int threads = common::configured_threads();
        work_->use_threads(threads > 1 ? state.pool.get() : nullptr, threads);
        return work_;
    }

  private:
    kernel::PagerankWork *work_;
};

struct FreeDeleter {
    void operator()(double *p) const noexcept { std::free(p); }
};
using DoubleArray = std::unique_ptr<double[], FreeDeleter>;

DoubleArray alloc_doubles(Py_ssize_t n) {
    // At least one element, so that an empty graph is not mistaken for a failed allocation.
    return DoubleArray(static_cast<double *>(std::malloc(static_cast<size_t>(n > 0 ? n : 1) * sizeof(double))));
}

bool check_dict_arg(const char *name, PyObject *obj) {
    if (obj == Py_None || PyDict_CheckExact(obj)) return true;
    tarnis::py::raise_arg_type(name, "dict", obj, &PyDict_Type);
    return false;
}

// The node map, walked as iterating over its items() in Python walks it: its own entries in its
// order, each name and index held while Python code runs, and a map that changes size (or whose
// keys change) meanwhile reported as the interpreter reports it. The map itself is held, so that
// replacing the graph's property does not end the walk early.
class MapWalk {
  public:
    explicit MapWalk(PyObject *map) : map_(Ref::borrow(map)), used_(PyDict_GET_SIZE(map)), left_(used_) {}

    // Whether the map still has the size it had; RuntimeError if not, the error that taking the
    // next pair would raise.
    bool same_size() const {
        if (PyDict_GET_SIZE(map_.get()) == used_) return true;
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return false;
    }

    // 1 with the next pair, 0 at the end, -1 with RuntimeError.
    int next(Ref *name, Ref *value) {
        if (!same_size()) return -1;
        PyObject *k, *v;
        if (!PyDict_Next(map_.get(), &pos_, &k, &v)) return 0;
        if (left_-- == 0) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            return -1;
        }
        name->reset(Py_NewRef(k));
        value->reset(Py_NewRef(v));
        return 1;
    }

  private:
    Ref map_;
    Py_ssize_t used_, left_;
    Py_ssize_t pos_ = 0;
};

// Whether `store` is still the graph's store, unchanged since its stamp was `stamp` (a stamp is
// never given twice, so a new store at the same address differs too); RuntimeError if not. Every
// slot read and every array written below is checked against the store as it was first read.
bool unchanged(const DiGraphObject *g, const store::CDiGraph *store, uint64_t stamp) {
    if (g->graph == store && store->changes == stamp) return true;
    PyErr_SetString(PyExc_RuntimeError, kGraphChanged);
    return false;
}

// A node map index as a slot index: converted as any slot index is (through __index__, so a value
// that is no integer gives the conversion's TypeError). -1 with that error; 0 with `*out` set
// (possibly out of range, which `check_slot` refuses).
int index_of(PyObject *value, long long *out) {
    Ref as_int(PyLong_Check(value) ? Py_NewRef(value) : PyNumber_Index(value));
    if (!as_int) return -1;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(as_int.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    *out = overflow ? -1 : v;
    return 0;
}

// The slot of a name, checked to be a live slot of the store (the arrays are indexed by it) and
// not taken by another name, or false with ValueError: the map is replaceable through a property,
// and a wrong index would otherwise read or write the arrays out of bounds.
bool is_live(const store::CDiGraph *store, const std::vector<char> &seen, long long v) {
    return v >= 0 && v < static_cast<long long>(seen.size()) && v < store->slot_count() &&
           (*store->nodes)[static_cast<size_t>(v)];
}

bool check_slot(const store::CDiGraph *store, std::vector<char> &seen, PyObject *name, PyObject *value, long long v) {
    const bool live = is_live(store, seen, v);
    if (live && !seen[static_cast<size_t>(v)]) {
        seen[static_cast<size_t>(v)] = 1;
        return true;
    }
    PyErr_Format(PyExc_ValueError, "node_name2idx_map does not match the graph: node %R maps to %R, which is %s", name,
                 value, live ? "the slot of another node" : "not a live node slot");
    return false;
}

// The result when the map holds plain names (exact strs) and int slots only, the common case:
// the map is copied whole and each value replaced by its score in place, which runs no Python
// code, keeps the map's order and grows no dictionary entry by entry. Every entry is checked
// first as the walk checks it; Declined (nothing set, `seen` as it was) at the first that is not
// plain or fails, and the walk below then meets it again and raises what it raises. Guarded by
// the differential test test_plain_result_matches_the_walk (tests/test_pagerank.py).
tarnis::py::Fast plain_result(PyObject *node_map, const store::CDiGraph *store, std::vector<char> &seen, const double *scores, Ref *out) {
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    bool plain = true;
    while (plain && PyDict_Next(node_map, &pos, &name, &value)) {
        int overflow = 0;
        const long long v = PyLong_CheckExact(value) ? PyLong_AsLongLongAndOverflow(value, &overflow) : -1;
        plain = PyUnicode_CheckExact(name) && !overflow && is_live(store, seen, v) && !seen[static_cast<size_t>(v)];
        if (plain) seen[static_cast<size_t>(v)] = 1;
    }
    if (!plain) {
        std::fill(seen.begin(), seen.end(), 0);
        return tarnis::py::Fast::Declined;
    }
    Ref copy(PyDict_Copy(node_map));
    if (!copy) return tarnis::py::Fast::Failed;
    pos = 0;
    while (PyDict_Next(copy.get(), &pos, &name, &value)) {
        Ref score(PyFloat_FromDouble(scores[PyLong_AsLongLong(value)]));
        if (!score || PyDict_SetItem(copy.get(), name, score.get()) < 0) return tarnis::py::Fast::Failed;
    }
    *out = std::move(copy);
    return tarnis::py::Fast::Done;
}

// The input arrays when no dict is given and the map holds plain names (exact strs) and int
// slots only: every named slot gets `uniform` (init, personalisation and dangling weights are then
// one array), which runs no Python code. Each entry is checked as the walk checks it; Declined
// (nothing set, `seen` and `out` as they were) at the first that is not plain or fails, and the
// walk then meets it again and raises what it raises. Guarded by the differential test
// test_plain_result_matches_the_walk (tests/ranking/test_pagerank.py).
tarnis::py::Fast plain_uniform(PyObject *node_map, const store::CDiGraph *store, std::vector<char> &seen, double uniform,
                               double *out) {
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    bool plain = true;
    Py_BEGIN_CRITICAL_SECTION(node_map);
    while (plain && PyDict_Next(node_map, &pos, &name, &value)) {
        int overflow = 0;
        const long long v = PyLong_CheckExact(value) ? PyLong_AsLongLongAndOverflow(value, &overflow) : -1;
        plain = PyUnicode_CheckExact(name) && !overflow && is_live(store, seen, v) && !seen[static_cast<size_t>(v)];
        if (plain) seen[static_cast<size_t>(v)] = 1;
    }
    Py_END_CRITICAL_SECTION();
    if (!plain) {
        std::fill(seen.begin(), seen.end(), 0);
        return tarnis::py::Fast::Declined;
    }
    for (size_t i = 0; i < seen.size(); ++i)
        if (seen[i]) out[i] = uniform;
    return tarnis::py::Fast::Done;
}

PyObject *node_map_of(const DiGraphObject *g) {
    if (g->node_name2idx_map == Py_None) {
        tarnis::py::raise_none_no_attribute("items");
        return nullptr;
    }
    return g->node_name2idx_map;
}

// Both walks of the node map (the arrays in, the scores out): each name's slot checked against
// the store as it was at `stamp`. `prepare(name, slot)` runs before the checks, since the
// Python code it may run (conversions, divisions) raises its errors first and can change the
// map or the graph, which the checks then see; `take(name, slot)` runs after them. False with
// an exception set.
template <class Prepare, class Take>
bool walk_slots(PyObject *node_map, const DiGraphObject *g, const store::CDiGraph *store, uint64_t stamp,
                std::vector<char> &seen, Prepare prepare, Take take) {
    MapWalk walk(node_map);
    Ref name, value;
    int more;
    while ((more = walk.next(&name, &value)) > 0) {
        long long idx;
        if (index_of(value.get(), &idx) < 0 || !prepare(name.get(), idx)) return false;
        // Python code ran since the store was last looked at (the conversion, the quotients,
        // the names' __hash__ and __eq__); the arrays fit only the store as it was then. A
        // node added meanwhile grew the map too, which the walk's next step would report.
        if (!walk.same_size() || !unchanged(g, store, stamp) || !check_slot(store, seen, name.get(), value.get(), idx))
            return false;
        if (!take(name.get(), idx)) return false;
    }
    return more == 0;
}

const tarnis::py::Param params[] = {
    {"graph", tarnis::py::Check::Any, nullptr, "DiGraph"},
    {"init_score", tarnis::py::Check::Any, nullptr, "None | dict[str, float]"},
    {"personalization", tarnis::py::Check::Any, nullptr, "None | dict[str, float]"},
    {"dangling_weight", tarnis::py::Check::Any, nullptr, "None | dict[str, float]"},
    {"alpha", tarnis::py::Check::Any, nullptr, "float"},
    {"max_iter", tarnis::py::Check::Any, nullptr, "int"},
    {"tol", tarnis::py::Check::Any, nullptr, "float"},
};

PyObject *run_pagerank(PyObject *, PyObject **a) {
    PyObject *graph = a[0], *init_score = a[1], *personalization = a[2], *dangling_weight = a[3];
    const double alpha = PyFloat_AsDouble(a[4]);
    if (alpha == -1.0 && PyErr_Occurred()) return nullptr;
    Ref max_iter = Ref::borrow(a[5]);
    if (!PyLong_CheckExact(max_iter.get())) {
        if (!PyNumber_Check(max_iter.get())) {
            tarnis::py::raise_arg_type("max_iter", "int", max_iter.get());
            return nullptr;
        }
        max_iter.reset(PyNumber_Long(max_iter.get()));
        if (!max_iter) return nullptr;
    }
    const double tol = PyFloat_AsDouble(a[6]);
    if (tol == -1.0 && PyErr_Occurred()) return nullptr;
    if (!PyObject_TypeCheck(graph, state.graph_type)) {
        tarnis::py::raise_arg_type("graph", "tarnis.kestrum.DiGraph", graph);
        return nullptr;
    }
    if (!check_dict_arg("init_score", init_score) || !check_dict_arg("personalization", personalization) ||
        !check_dict_arg("dangling_weight", dangling_weight))
        return nullptr;

    auto *g = reinterpret_cast<DiGraphObject *>(graph);
    store::CDiGraph *store = g->graph;
    if (!store) {
        tarnis::py::raise_no_store();
        return nullptr;
    }
    const Py_ssize_t node_array_size = static_cast<Py_ssize_t>(store->slot_count());
    const int64_t num_nodes = store->num_nodes;
    const uint64_t stamp = store->changes;

    // A vector that is bound to equal another (the uniform init and personalisation when neither
    // dict is given; the dangling weights, which follow the personalisation when not given) is
    // that other array: one array less to fill, and one less for every round to read.
    const bool init_is_pers = init_score == Py_None && personalization == Py_None;
    const bool dang_is_pers = dangling_weight == Py_None;
    DoubleArray pers_arr = alloc_doubles(node_array_size);
    DoubleArray init_own = init_is_pers ? nullptr : alloc_doubles(node_array_size);
    DoubleArray dang_own = dang_is_pers ? nullptr : alloc_doubles(node_array_size);
    if (!pers_arr || (!init_is_pers && !init_own) || (!dang_is_pers && !dang_own)) return PyErr_NoMemory();
    double *const init_arr = init_is_pers ? pers_arr.get() : init_own.get();
    double *const dang_arr = dang_is_pers ? pers_arr.get() : dang_own.get();
    std::fill(pers_arr.get(), pers_arr.get() + node_array_size, 0.0);
    if (!init_is_pers) std::fill(init_arr, init_arr + node_array_size, 0.0);
    if (!dang_is_pers) std::fill(dang_arr, dang_arr + node_array_size, 0.0);

    // Sums follow Python's own sum() over each dict's live values view: values in dict order, keys
    // that name no node included, and a dict that changes size meanwhile is reported as such.
    PyObject *dicts[3] = {init_score, personalization, dangling_weight};
    Ref sum_fn, sums[3];
    for (int d = 0; d < 3; ++d) {
        if (dicts[d] == Py_None) continue;
        if (!sum_fn && !(sum_fn = Ref(PyObject_GetAttrString(tarnis::py::builtins(), "sum")))) return nullptr;
        Ref values(PyObject_CallMethod(dicts[d], "values", nullptr));
        if (!values) return nullptr;
        sums[d].reset(PyObject_CallOneArg(sum_fn.get(), values.get()));
        if (!sums[d]) return nullptr;
    }
    Ref zero(PyFloat_FromDouble(0.0));
    if (!zero) return nullptr;
    // A float divided by a non-zero float is the C quotient of the two doubles, which is all that
    // Python's true division does for them; other operands go through Python.
    double float_sums[3] = {0.0, 0.0, 0.0};
    for (int d = 0; d < 3; ++d)
        if (sums[d] && PyFloat_CheckExact(sums[d].get())) float_sums[d] = PyFloat_AS_DOUBLE(sums[d].get());
    // value.get(name, 0.0) / total, as a double
    auto share = [&](int d, PyObject *name, double *out) -> bool {
        PyObject *value = nullptr;
        if (PyDict_GetItemRef(dicts[d], name, &value) < 0) return false;
        PyObject *total = sums[d].get();
        if (float_sums[d] != 0.0 && (!value || PyFloat_CheckExact(value))) {
            *out = (value ? PyFloat_AS_DOUBLE(value) : 0.0) / float_sums[d];
            Py_XDECREF(value);
            return true;
        }
        Ref v(value ? value : Py_NewRef(zero.get()));
        Ref q(PyNumber_TrueDivide(v.get(), total));
        if (!q) return false;
        double r = PyFloat_AsDouble(q.get());
        if (r == -1.0 && PyErr_Occurred()) return false;
        *out = r;
        return true;
    };
    // A given dictionary's share, or the uniform one, which is a float division by the live-node
    // count.
    auto share_or_uniform = [&](int d, PyObject *name, double *out) -> bool {
        if (dicts[d] != Py_None) return share(d, name, out);
        if (num_nodes == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
            return false;
        }
        *out = 1.0 / static_cast<double>(num_nodes);
        return true;
    };
    // Only now, after the sums, is the node map read. Each node's three values are worked out
    // before its slot is checked, so errors come in the order of the divisions; only the stores
    // into the arrays wait for the check.
    PyObject *node_map = node_map_of(g);
    if (!node_map) return nullptr;
    std::vector<char> seen(static_cast<size_t>(node_array_size), 0);
    tarnis::py::Fast filled = tarnis::py::Fast::Declined;
    if (init_is_pers && dang_is_pers && num_nodes > 0)
        filled = plain_uniform(node_map, store, seen, 1.0 / static_cast<double>(num_nodes), pers_arr.get());
    if (filled == tarnis::py::Fast::Failed) return nullptr;
    if (filled == tarnis::py::Fast::Declined) {
        double init, pers, dang;
        auto shares = [&](PyObject *name, long long) {
            if (!share_or_uniform(0, name, &init) || !share_or_uniform(1, name, &pers)) return false;
            if (dangling_weight == Py_None) {
                dang = pers;
                return true;
            }
            return share(2, name, &dang);
        };
        auto store_shares = [&](PyObject *, long long idx) {
            init_arr[idx] = init;
            pers_arr[idx] = pers;
            dang_arr[idx] = dang;  // the same value where the arrays are one
            return true;
        };
        if (!walk_slots(node_map, g, store, stamp, seen, shares, store_shares)) return nullptr;
    }
    int32_t iterations;
    if (!tarnis::py::as_int32(max_iter.get(), &iterations)) return nullptr;
    if (!unchanged(g, store, stamp)) return nullptr;
    WorkLease lease;
    kernel::PagerankWork *work = lease.get();
    if (!work) return nullptr;
    // The scores stay in the area, which this call holds until it returns. The kernel touches no
    // Python object, so other threads run meanwhile; the graph is held and marked as being changed,
    // so that they may read it but every change is refused (RuntimeError) until the kernel is done.
    // A failure is caught off the lock and raised once it is held again.
    const double *rank_result = nullptr;
    std::exception_ptr failure;
    {
        Ref hold = Ref::borrow(graph);
        tarnis::py::graph::Writing writing(g);
        Py_BEGIN_ALLOW_THREADS
        try {
            rank_result = kernel::pagerank(*work, store, init_arr, pers_arr.get(), dang_arr, alpha, iterations, tol);
        } catch (...) {
            failure = std::current_exception();
        }
        Py_END_ALLOW_THREADS
    }
    if (failure) return guarded<PyObject *>(nullptr, [&]() -> PyObject * { std::rethrow_exception(failure); });
    init_own.reset();
    pers_arr.reset();
    dang_own.reset();
    if (!rank_result) {
        if (!PyErr_Occurred()) PyErr_NoMemory();  // the kernel found no room for its scores
        return nullptr;
    }

    // The result follows the node map as it is now, with the same checks: a name's __hash__ or
    // __eq__ run by an insertion may change the map or the graph, which the next step sees.
    node_map = node_map_of(g);
    if (!node_map || !unchanged(g, store, stamp)) return nullptr;
    std::fill(seen.begin(), seen.end(), 0);
    Ref result;
    switch (plain_result(node_map, store, seen, rank_result, &result)) {
        case tarnis::py::Fast::Done: return result.release();
        case tarnis::py::Fast::Failed: return nullptr;
        case tarnis::py::Fast::Declined: break;
    }
    result.reset(PyDict_New());
    if (!result) return nullptr;
    auto nothing = [](PyObject *, long long) { return true; };
    auto put_score = [&](PyObject *name, long long idx) {
        Ref score(PyFloat_FromDouble(rank_result[idx]));
        return score && PyDict_SetItem(result.get(), name, score.get()) == 0;
    };
    if (!walk_slots(node_map, g, store, stamp, seen, nothing, put_score)) return nullptr;
    return result.release();
}

const char *const run_pagerank_doc[] = {
    "运行PageRank算法",          ":param graph: 有向图",         ":param init_score: 初始分数",
    ":param personalization: 节点的个性化向量", ":param dangling_weight: 悬空节点的权重", ":param alpha: 阻尼系数",
    ":param max_iter: 最大迭代次数", ":param tol: 收敛阈值",         ":return: PageRank值列表",
    nullptr,
};

const tarnis::py::FunctionDef run_pagerank_def = {
    "run_pagerank", "run_pagerank", run_pagerank, params, run_pagerank_doc, nullptr, nullptr, false,
};

bool exec_body(PyObject *module) {
    Ref kestrum(PyImport_ImportModule("tarnis.kestrum"));
    if (!kestrum) return false;
    Ref node(reinterpret_cast<PyObject *>(tarnis::py::import_type(kestrum.get(), "tarnis.kestrum", "DiNode", sizeof(DiNodeObject))));
    if (!node) return false;
    Ref edge(reinterpret_cast<PyObject *>(tarnis::py::import_type(kestrum.get(), "tarnis.kestrum", "DiEdge", sizeof(DiEdgeObject))));
    if (!edge) return false;
    Ref graph(reinterpret_cast<PyObject *>(tarnis::py::import_type(kestrum.get(), "tarnis.kestrum", "DiGraph", sizeof(DiGraphObject))));
    if (!graph) return false;
    Ref all(Py_BuildValue("[s]", "run_pagerank"));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
    Ref defaults(Py_BuildValue("(OOOdid)", Py_None, Py_None, Py_None, 0.85, 100, 1e-06));
    Ref name(PyUnicode_InternFromString(kModuleName));
    if (!defaults || !name || !tarnis::py::add_function(module, &run_pagerank_def, defaults.get(), name.get())) return false;
    Py_XSETREF(state.graph_type, reinterpret_cast<PyTypeObject *>(graph.release()));
    return true;
}

// The module goes, and with it the working area it kept and its threads.
void pagerank_free(void *) {
    delete state.work.exchange(nullptr);
    state.pool.stop();
}

// Nothing to forget: the graph type is kept only once the body has succeeded.
tarnis::py::ModuleFrame frame{kModuleName, "pagerank", exec_body, nullptr, pagerank_free};

}  // namespace

}  // namespace tarnis::py

PyMODINIT_FUNC PyInit_pagerank(void) { return tarnis::py::frame.init(); }
