// tarnis.pagerank: run_pagerank turns the caller's per-node dictionaries into normalised,
// slot-indexed arrays, runs the native kernel over the graph's store and maps the scores back
// to node names. It reads DiGraph's fields directly (objects.hpp), so at import it checks that
// the graph module it finds was built with the same object layout.
#include "frame/objects.hpp"
#include "graph/graph_store.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "pagerank.hpp"
#include "thread_pool.hpp"

namespace {

constexpr const char *kModuleName = "tarnis.pagerank";

constexpr const char *kGraphChanged = "the graph changed while run_pagerank prepared its inputs";

// Every object the module keeps between calls, filled while it executes.
struct ModuleState {
    PyTypeObject *graph_type = nullptr;  // tarnis.kestrum.DiGraph, owned for the process
    PyObject *builtins = nullptr;        // the builtins module, for sum() (owned for the process)
    // The kernel's working area, kept between calls so that ranking the same graph again, or one
    // of about its size, allocates nothing in the kernel (the area holds about what its last call
    // needed; see PagerankWork). A call takes it for itself while it runs and puts it back after;
    // a call that finds it taken, on another thread or inside another call's result building
    // (which can run Python code), uses an area of its own.
    std::atomic<PagerankWork *> work{nullptr};
} state;

// The module's threads: started on the first call that can use more than one, ended when the
// module goes. Calls take turns on them (ThreadPool runs one job at a time).
ModulePool g_pool;

class WorkLease {
  public:
    WorkLease() : work_(state.work.exchange(nullptr, std::memory_order_acquire)) {}
    ~WorkLease() {
        PagerankWork *none = nullptr;
        if (work_ && !state.work.compare_exchange_strong(none, work_, std::memory_order_release)) delete work_;
    }
    WorkLease(const WorkLease &) = delete;
    WorkLease &operator=(const WorkLease &) = delete;

    // The area, set to run on this call's threads, or null with MemoryError set.
    PagerankWork *get() {
        if (!work_) work_ = new (std::nothrow) PagerankWork();
        if (!work_) {
            PyErr_NoMemory();
            return nullptr;
        }
        const int threads = configured_threads();
        work_->use_threads(threads > 1 ? g_pool.get() : nullptr, threads);
        return work_;
    }

  private:
    PagerankWork *work_;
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
    kst::raise_arg_type(name, "dict", obj, &PyDict_Type);
    return false;
}

// The node map's names and slot indices, each index checked to name a live slot, each at most
// once: the map is replaceable through a property, and a wrong index would otherwise make the
// arrays below be written out of bounds.
//
// The map is copied once. Nobody else can reach the copy, so it stays as read while user code
// runs (dictionary lookups and number methods below), `names` can borrow from it, and it becomes
// the result: its values are replaced by the scores, which keeps the map's order without
// building a dictionary entry by entry.
struct NodeSlots {
    Ref dict;                      // name -> index, later name -> score
    std::vector<PyObject *> names;  // borrowed from dict
    std::vector<int64_t> idx;
    std::vector<char> seen;  // per slot: already taken by a name
    Py_ssize_t pos = 0;      // iteration over dict

    bool copy(PyObject *node_map, int64_t slots) {
        if (node_map == Py_None) {
            PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'items'");
            return false;
        }
        dict.reset(PyDict_Copy(node_map));
        if (!dict) return false;
        const auto count = static_cast<size_t>(PyDict_GET_SIZE(dict.get()));
        names.reserve(count);
        idx.reserve(count);
        seen.assign(static_cast<size_t>(slots), 0);
        return true;
    }

    // Whether `store` is still the graph's store, unchanged since its stamp was `stamp` (a stamp
    // is never given twice, so a new store at the same address differs too); RuntimeError if not.
    static bool unchanged(const DiGraphObject *g, const CDiGraph *store, uint64_t stamp) {
        if (g->graph == store && store->changes == stamp) return true;
        PyErr_SetString(PyExc_RuntimeError, kGraphChanged);
        return false;
    }

    // Takes the next (name, slot) pair in the map's order: 1, or 0 at the end, or -1 with an
    // exception for an index that does not convert as a slot index does (TypeError for a value
    // that is no integer) or that names no live slot or a slot already taken (ValueError).
    int next(const DiGraphObject *g, const CDiGraph *store, uint64_t stamp) {
        PyObject *name, *value;
        if (!PyDict_Next(dict.get(), &pos, &name, &value)) return 0;
        // A value that is no int converts through __index__, as any slot index does.
        Ref as_int(PyLong_Check(value) ? Py_NewRef(value) : PyNumber_Index(value));
        if (!as_int) return -1;
        // Python code ran since the store was last looked at (this conversion, the sums, the
        // previous node's quotients); the arrays fit only the store as it was then.
        if (!unchanged(g, store, stamp)) return -1;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(as_int.get(), &overflow);
        if (v == -1 && PyErr_Occurred()) return -1;
        const bool live = !overflow && v >= 0 && v < static_cast<long long>(seen.size()) &&
                          v < store->slot_count() && (*store->nodes)[static_cast<size_t>(v)];
        if (!live || seen[static_cast<size_t>(v)]) {
            PyErr_Format(PyExc_ValueError,
                         "node_name2idx_map does not match the graph: node %R maps to %R, which is %s",
                         name, value, live ? "the slot of another node" : "not a live node slot");
            return -1;
        }
        seen[static_cast<size_t>(v)] = 1;
        names.push_back(name);
        idx.push_back(v);
        return 1;
    }
};

const kst::Param params[] = {
    {"graph", kst::Check::Any, nullptr, "DiGraph"},
    {"init_score", kst::Check::Any, nullptr, "None | dict[str, float]"},
    {"personalization", kst::Check::Any, nullptr, "None | dict[str, float]"},
    {"dangling_weight", kst::Check::Any, nullptr, "None | dict[str, float]"},
    {"alpha", kst::Check::Any, nullptr, "float"},
    {"max_iter", kst::Check::Any, nullptr, "int"},
    {"tol", kst::Check::Any, nullptr, "float"},
};

PyObject *run_pagerank(PyObject *, PyObject **a) {
    PyObject *graph = a[0], *init_score = a[1], *personalization = a[2], *dangling_weight = a[3];
    const double alpha = PyFloat_AsDouble(a[4]);
    if (alpha == -1.0 && PyErr_Occurred()) return nullptr;
    Ref max_iter = Ref::borrow(a[5]);
    if (!PyLong_CheckExact(max_iter.get())) {
        if (!PyNumber_Check(max_iter.get())) {
            kst::raise_arg_type("max_iter", "int", max_iter.get());
            return nullptr;
        }
        max_iter.reset(PyNumber_Long(max_iter.get()));
        if (!max_iter) return nullptr;
    }
    const double tol = PyFloat_AsDouble(a[6]);
    if (tol == -1.0 && PyErr_Occurred()) return nullptr;
    if (!PyObject_TypeCheck(graph, state.graph_type)) {
        kst::raise_arg_type("graph", "tarnis.kestrum.DiGraph", graph);
        return nullptr;
    }
    if (!check_dict_arg("init_score", init_score) || !check_dict_arg("personalization", personalization) ||
        !check_dict_arg("dangling_weight", dangling_weight))
        return nullptr;

    auto *g = reinterpret_cast<DiGraphObject *>(graph);
    CDiGraph *store = g->graph;
    if (!store) {
        PyErr_SetString(PyExc_RuntimeError, "DiGraph has no native graph store: DiGraph.__init__() was never called");
        return nullptr;
    }
    const Py_ssize_t node_array_size = static_cast<Py_ssize_t>(store->slot_count());
    const int64_t num_nodes = store->num_nodes;
    const uint64_t stamp = store->changes;

    DoubleArray init_arr = alloc_doubles(node_array_size);
    DoubleArray pers_arr = alloc_doubles(node_array_size);
    DoubleArray dang_arr = alloc_doubles(node_array_size);
    if (!init_arr || !pers_arr || !dang_arr) return PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < node_array_size; ++i) init_arr[i] = pers_arr[i] = dang_arr[i] = 0.0;

    // Sums follow Python's own sum() over each dict's live values view: values in dict order, keys
    // that name no node included, and a dict that changes size meanwhile is reported as such.
    Ref sum_fn(PyObject_GetAttrString(state.builtins, "sum"));
    PyObject *dicts[3] = {init_score, personalization, dangling_weight};
    Ref sums[3];
    for (int d = 0; d < 3; ++d) {
        if (dicts[d] == Py_None) continue;
        if (!sum_fn) return nullptr;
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
    // Only now, after the sums, is the node map read.
    NodeSlots nodes;
    if (!nodes.copy(g->node_name2idx_map, node_array_size)) return nullptr;
    int more;
    while ((more = nodes.next(g, store, stamp)) > 0) {
        PyObject *name = nodes.names.back();
        const int64_t idx = nodes.idx.back();
        if (init_score == Py_None || personalization == Py_None) {
            if (num_nodes == 0) {
                PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
                return nullptr;
            }
        }
        const double uniform = num_nodes ? 1.0 / static_cast<double>(num_nodes) : 0.0;
        if (init_score != Py_None) {
            if (!share(0, name, &init_arr[idx])) return nullptr;
        } else {
            init_arr[idx] = uniform;
        }
        if (personalization != Py_None) {
            if (!share(1, name, &pers_arr[idx])) return nullptr;
        } else {
            pers_arr[idx] = uniform;
        }
        if (dangling_weight != Py_None) {
            if (!share(2, name, &dang_arr[idx])) return nullptr;
        } else {
            dang_arr[idx] = pers_arr[idx];
        }
    }
    if (more < 0) return nullptr;
    const size_t n_items = nodes.names.size();
    int32_t iterations;
    if (!kst::as_int32(max_iter.get(), &iterations)) return nullptr;
    // Python code ran above (user numbers, names' __hash__); the arrays and slots are only valid for
    // the store as it was when they were read.
    if (!nodes.unchanged(g, store, stamp)) return nullptr;
    WorkLease lease;
    PagerankWork *work = lease.get();
    if (!work) return nullptr;
    // The scores stay in the area, which this call holds until it returns. The kernel touches no
    // Python object, so other threads run meanwhile; the graph is held and marked as being changed,
    // so that they may read it but every change is refused (RuntimeError) until the kernel is done.
    // A failure is caught off the lock and raised once it is held again.
    const double *rank_result = nullptr;
    std::exception_ptr failure;
    {
        Ref hold = Ref::borrow(graph);
        kst::graph::Writing writing(g);
        Py_BEGIN_ALLOW_THREADS
        try {
            rank_result = pagerank(*work, store, init_arr.get(), pers_arr.get(), dang_arr.get(), alpha, iterations, tol);
        } catch (...) {
            failure = std::current_exception();
        }
        Py_END_ALLOW_THREADS
    }
    if (failure) return guarded<PyObject *>(nullptr, [&]() -> PyObject * { std::rethrow_exception(failure); });
    init_arr.reset();
    pers_arr.reset();
    dang_arr.reset();
    if (!rank_result) return nullptr;

    // Every key is already present, so each store replaces a value in place.
    PyObject *result = nodes.dict.get();
    for (size_t i = 0; i < n_items; ++i) {
        Ref score(PyFloat_FromDouble(rank_result[nodes.idx[i]]));
        if (!score || PyDict_SetItem(result, nodes.names[i], score.get()) < 0) return nullptr;
    }
    return nodes.dict.release();
}

const char *const run_pagerank_doc[] = {
    "运行PageRank算法",          ":param graph: 有向图",         ":param init_score: 初始分数",
    ":param personalization: 节点的个性化向量", ":param dangling_weight: 悬空节点的权重", ":param alpha: 阻尼系数",
    ":param max_iter: 最大迭代次数", ":param tol: 收敛阈值",         ":return: PageRank值列表",
    nullptr,
};

const kst::FunctionDef run_pagerank_def = {
    "run_pagerank", "run_pagerank", run_pagerank, params, run_pagerank_doc, nullptr, nullptr, false,
};

bool exec_body(PyObject *module) {
    if (!state.builtins && !(state.builtins = PyImport_ImportModule("builtins"))) return false;
    Ref kestrum(PyImport_ImportModule("tarnis.kestrum"));
    if (!kestrum) return false;
    Ref node(reinterpret_cast<PyObject *>(kst::import_type(kestrum.get(), "tarnis.kestrum", "DiNode", sizeof(DiNodeObject))));
    if (!node) return false;
    Ref edge(reinterpret_cast<PyObject *>(kst::import_type(kestrum.get(), "tarnis.kestrum", "DiEdge", sizeof(DiEdgeObject))));
    if (!edge) return false;
    Ref graph(reinterpret_cast<PyObject *>(kst::import_type(kestrum.get(), "tarnis.kestrum", "DiGraph", sizeof(DiGraphObject))));
    if (!graph) return false;
    Ref all(Py_BuildValue("[s]", "run_pagerank"));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
    Ref defaults(Py_BuildValue("(OOOdid)", Py_None, Py_None, Py_None, 0.85, 100, 1e-06));
    Ref name(PyUnicode_InternFromString(kModuleName));
    if (!defaults || !name || !kst::add_function(module, &run_pagerank_def, defaults.get(), name.get())) return false;
    Py_XSETREF(state.graph_type, reinterpret_cast<PyTypeObject *>(graph.release()));
    return true;
}

// The module goes, and with it the working area it kept and its threads.
void pagerank_free(void *) {
    delete state.work.exchange(nullptr);
    g_pool.stop();
}

// Nothing to forget: the graph type is kept only once the body has succeeded.
kst::ModuleFrame frame{kModuleName, "pagerank", exec_body, nullptr, pagerank_free};

}  // namespace

PyMODINIT_FUNC PyInit_pagerank(void) { return frame.init(); }
