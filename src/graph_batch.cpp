// DiGraph's batch insertion: the leading new edges of add_edges_from (and of the GraphML loader)
// added to the store in one sorted pass and to the dictionaries in edge order, where their names,
// slots and weights need no Python code. Guarded by the differential test
// tests/test_add_edges_batch.py, which checks it against adding the same edges one at a time.
#include "graph_store.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kst::graph {
namespace {

// The slot of a plain-str name, or false (with no exception) where the lookup would not be plain.
bool plain_index(PyObject *map, PyObject *name, int64_t *out) {
    if (!PyDict_CheckExact(map)) return false;
    PyObject *v = nullptr;
    if (PyDict_GetItemRef(map, name, &v) <= 0) {
        PyErr_Clear();
        return false;
    }
    Ref held(v);
    if (!PyLong_CheckExact(v)) return false;
    long long idx = PyLong_AsLongLong(v);
    if (idx == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    *out = idx;
    return true;
}

}  // namespace
}  // namespace kst::graph

namespace kst {

using namespace graph;

Fast add_new_edges(PyObject *self, const NewEdges &e, size_t *added) {
    DiGraphObject *o = as_graph(self);
    CDiGraph *g = o->graph;
    const size_t n = e.keys.size();
    if (!g || !Py_IS_TYPE(self, &DiGraphType) || !g->bulk_pays(n)) return Fast::Declined;
    const Maps m(o);
    const uint64_t seen = stamp(o);
    // Slots and weights for the leading edges that resolve without running Python code.
    const bool given = e.src.size() == n && e.dst.size() == n && e.weight.size() == n;
    kestrum_scratch::vector<int64_t> src, dst;
    kestrum_scratch::vector<double> w;
    if (!given) {
        src.resize(n);
        dst.resize(n);
        w.resize(n);
    }
    size_t k = given ? n : 0;
    for (; k < n; ++k) {
        PyObject *key = e.keys[k];
        PyObject *s = PyTuple_GET_ITEM(key, 0), *d = PyTuple_GET_ITEM(key, 1);
        if (!PyUnicode_CheckExact(s) || !PyUnicode_CheckExact(d)) break;
        if (!plain_index(m.nodes.get(), s, &src[k]) || !plain_index(m.nodes.get(), d, &dst[k])) break;
        if (plain_store_weight(e.attrs[k], &w[k]) != Fast::Done) break;
    }
    // A lookup compares with the stored keys of equal hash, whose __eq__ may be Python code: the
    // slots found hold only if the graph is as it was.
    if (stamp(o) != seen || !g->bulk_pays(k)) return Fast::Declined;
    const int64_t *src_at = given ? e.src.data() : src.data();
    const int64_t *dst_at = given ? e.dst.data() : dst.data();
    Writing writing(o);
    try {
        if (g->add_edges_bulk(src_at, dst_at, given ? e.weight.data() : w.data(), k) != 0) return Fast::Declined;
    } catch (const std::bad_alloc &) {
        return Fast::Declined;  // nothing changed; one at a time may still fit
    }
    // The dictionaries in edge order. If a write fails, that edge and the ones after it leave the
    // store again, which is where adding them one at a time would have stopped.
    Ref zero(PyLong_FromLong(0));
    SlotNames *sn = names_of(o);
    for (size_t i = 0; i < k; ++i) {
        PyObject *key = e.keys[i];
        if (!write_edge_key(m, key, e.attrs[i], zero.get())) {
            for (size_t j = i; j < k; ++j) g->remove_edge(src_at[j], dst_at[j]);
            lose_pairing(sn);
            return Fast::Failed;
        }
        check_pairing(sn, src_at[i], PyTuple_GET_ITEM(key, 0), dst_at[i], PyTuple_GET_ITEM(key, 1));
    }
#ifdef __GLIBC__
    // A big batch leaves free pages amid the heap (old dictionary tables, the sorting's smaller
    // arrays); handing them back costs milliseconds and keeps a built graph at its live size.
    if (k >= (size_t(1) << 16)) malloc_trim(0);
#endif
    *added = k;
    return Fast::Done;
}

}  // namespace kst
