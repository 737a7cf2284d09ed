// DiGraph's compact_node_array and clear.
#include "graph/graph_store.hpp"

#include <vector>

namespace tarnis::py::graph {

// ---- slot packing and clearing ----------------------------------------------------------------

// Closes the store's gaps; the recorded names move down with their slots, in the same order.
void pack_slots(DiGraphObject *o, store::CDiGraph *g) {
    if (SlotNames *sn = names_of(o)) {
        size_t next = 0;
        for (size_t i = 0; i < sn->names.size() && i < g->nodes->size(); ++i)
            if ((*g->nodes)[i]) sn->names[next++] = sn->names[i];
        sn->names.resize(next);
    }
    g->compact_nodes();
}

PyObject *m_compact_node_array(PyObject *self, PyObject **) {
    DiGraphObject *o = as_graph(self);
    if (!may_change(o)) return nullptr;
    store::CDiGraph *g = store_of(self);
    if (!g) return nullptr;
    if (g->num_nodes == g->slot_count()) Py_RETURN_NONE;
    const Ref node_map = Ref::borrow(o->node_name2idx_map);
    if (node_map.get() == Py_None) {
        {
            Writing writing(o);
            pack_slots(o, g);
        }
        tarnis::py::raise_none_no_attribute("items");
        return nullptr;
    }
    // New index = rank of the old index among the live ones, which is the slot compact_nodes
    // gives each node. The new indices are prepared in full first (sorting may compare values
    // with Python code, and failing or running out of memory there changes nothing); then store
    // and map change together. The dict keeps its identity and key order, only values change.
    const uint64_t seen = stamp(o);
    Ref items(PyObject_CallMethod(node_map.get(), "items", nullptr));
    if (!items) return nullptr;
    // The pairs are the operation's own, out of reach of the Python code that sorting and the
    // ranks' names run (the sort's bound method, which could lead there, goes right after).
    Ref pairs(kept_private(PySequence_List(items.get())));  // also keeps the old values until the end
    if (!pairs) return nullptr;
    Ref sort(PyObject_GetAttrString(pairs.get(), "sort"));
    Ref noargs(PyTuple_New(0));
    Ref kwargs(Py_BuildValue("{s:O}", "key", tarnis::py::state.by_index));
    if (!sort || !noargs || !kwargs) return nullptr;
    Ref sorted(PyObject_Call(sort.get(), noargs.get(), kwargs.get()));
    sort.reset();
    if (!sorted) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(pairs.get());
    auto name_at = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(PyList_GET_ITEM(pairs.get(), i), 0); };
    // With plain str names only, storing an existing key's new value runs no Python code and
    // allocates nothing, so the map is rewritten pair by pair; any other name goes through a dict
    // of ranks, merged in with the hashes it stored.
    bool plain = true;
    for (Py_ssize_t i = 0; i < n && plain; ++i) plain = PyUnicode_CheckExact(name_at(i));
    Ref ranks(plain ? PyList_New(n) : PyDict_New());
    if (!ranks) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *idx = PyLong_FromSsize_t(i);
        if (!idx) return nullptr;
        if (plain) {
            PyList_SET_ITEM(ranks.get(), i, idx);
        } else {
            Ref held(idx);
            if (PyDict_SetItem(ranks.get(), name_at(i), idx) < 0) return nullptr;
        }
    }
    if (!unchanged(o, seen)) return nullptr;
    if ((plain ? n : PyDict_GET_SIZE(ranks.get())) != PyDict_GET_SIZE(node_map.get())) {
        raise_changed();  // the map was edited while it was being sorted
        return nullptr;
    }
    Writing writing(o);
    pack_slots(o, g);
    if (plain) {
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyDict_SetItem(node_map.get(), name_at(i), PyList_GET_ITEM(ranks.get(), i)) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    // A key comparison that raises is given one more try, since the store has already changed.
    if (PyDict_Merge(node_map.get(), ranks.get(), 1) < 0) {
        PyObject *exc = PyErr_GetRaisedException();
        if (PyDict_Merge(node_map.get(), ranks.get(), 1) < 0) Py_CLEAR(exc);
        if (exc) PyErr_SetRaisedException(exc);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// References released when it goes out of scope: declared before an operation's Writing span,
// after the graph is whole again.
struct ReleasedLater {
    std::vector<PyObject *> refs;
    ~ReleasedLater() { release_all(refs); }
};

PyObject *m_clear(PyObject *self, PyObject **) {
    DiGraphObject *o = as_graph(self);
    if (!may_change(o)) return nullptr;
    store::CDiGraph *g = store_of(self);
    if (!g) return nullptr;
    const Maps m(o);
    ReleasedLater names;  // the recorded names, released last
    {
        Writing writing(o);
        g->clear();
        SlotNames *sn = names_of(o);
        drop_names(sn, names.refs);
        PairingGuard pairing(sn);
        // Emptying these two frees nothing that can run Python code (for maps the graph filled):
        // the names are held above, and the edge keys by name2attr_map.
        for (PyObject *d : {m.nodes.get(), m.edges.get()}) {
            if (d == Py_None) {
                tarnis::py::raise_none_no_attribute("clear");
                return nullptr;
            }
            PyDict_Clear(d);
        }
        // Store, name map and edge map are empty alike: the names can be trusted again.
        if (sn && !sn->paired) {
            sn->live = new_name_set();
            sn->paired = sn->live != nullptr;
            PyErr_Clear();
        } else if (sn) {
            PySet_Clear(sn->live);
        }
        pairing.done();
    }
    // Last, outside the span: emptying name2attr_map releases the attribute dictionaries. The
    // dict is empty before the first of them goes, so their __del__ methods find the whole graph
    // empty, and may change it.
    if (m.attrs.get() == Py_None) {
        tarnis::py::raise_none_no_attribute("clear");
        return nullptr;
    }
    PyDict_Clear(m.attrs.get());
    Py_RETURN_NONE;
}

}  // namespace tarnis::py::graph
