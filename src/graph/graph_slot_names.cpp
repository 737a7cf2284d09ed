// The slot-name cache of DiGraph (SlotNames, graph_store.hpp) and the fast path of remove_node it
// serves: a node's edge keys built from its own lists in time proportional to its degree, instead
// of a sweep of every key. Guarded by the differential test tests/test_remove_node_fast.py, which
// checks it against the sweep on graphs whose public maps were edited in every way that matters.
#include "graph/graph_store.hpp"

#include <utility>

namespace tarnis::py::graph {

bool plain_name(PyObject *name) { return PyUnicode_CheckExact(name) || name == Py_None; }

PyObject *new_name_set() {
    PyObject *set = PySet_New(nullptr);
    if (set) PyObject_GC_UnTrack(set);
    return set;
}

void lose_pairing(SlotNames *sn) {
    if (!sn || !sn->paired) return;
    sn->paired = false;
    Py_CLEAR(sn->live);  // a set of plain names: releasing it runs no Python code
}

bool recorded_as(const SlotNames *sn, int64_t idx, PyObject *name) {
    if (!sn || idx < 0 || static_cast<size_t>(idx) >= sn->names.size()) return false;
    PyObject *recorded = sn->names[static_cast<size_t>(idx)];
    if (!recorded) return false;
    if (recorded == name) return true;
    return PyUnicode_CheckExact(recorded) && PyUnicode_CheckExact(name) && PyUnicode_Compare(recorded, name) == 0;
}

void check_pairing(SlotNames *sn, int64_t src_idx, PyObject *src, int64_t dst_idx, PyObject *dst) {
    if (sn && sn->paired && !(recorded_as(sn, src_idx, src) && recorded_as(sn, dst_idx, dst))) lose_pairing(sn);
}

void drop_names(SlotNames *sn, std::vector<PyObject *> &out) {
    if (!sn) return;
    out.swap(sn->names);
    sn->names.clear();
}

void release_all(std::vector<PyObject *> &refs) {
    for (PyObject *&p : refs) Py_CLEAR(p);
    refs.clear();
}

Fast incident_keys(const SlotNames *sn, store::CDiGraph *g, PyObject *name, int64_t idx, Ref *out) {
    if (!sn || !sn->paired || !recorded_as(sn, idx, name) || idx < 0 || idx >= g->slot_count()) return Fast::Declined;
    const store::CDiNode *node = (*g->nodes)[static_cast<size_t>(idx)];
    if (!node) return Fast::Declined;
    Ref keys(kept_private(PyList_New(0)));  // remove_node's, while keys' __eq__ may run
    if (!keys) return Fast::Failed;
    // Done, or Declined for an endpoint slot with no recorded name.
    auto add = [&](int64_t src, int64_t dst) {
        PyObject *s = sn->names[static_cast<size_t>(src)], *d = sn->names[static_cast<size_t>(dst)];
        if (!s || !d) return Fast::Declined;
        Ref key(key_of(s, d));
        return key && PyList_Append(keys.get(), key.get()) == 0 ? Fast::Done : Fast::Failed;
    };
    for (const store::CDiEdge *e = node->first_out_edge; e; e = e->next_same_src)
        if (const Fast r = add(idx, e->dst); r != Fast::Done) return r;
    for (const store::CDiEdge *e = node->first_in_edge; e; e = e->next_same_dst) {
        if (e->src == idx) continue;  // a self-loop was met above
        if (const Fast r = add(e->src, idx); r != Fast::Done) return r;
    }
    *out = std::move(keys);
    return Fast::Done;
}

}  // namespace tarnis::py::graph
