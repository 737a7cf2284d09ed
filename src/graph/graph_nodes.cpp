// DiGraph's node operations: add_node, add_nodes_from, update_node, remove_node, get_node,
// get_node_list. How each keeps store and dictionaries in step is in graph_ops.cpp.
#include "graph/graph_store.hpp"

#include <utility>

namespace tarnis::py::graph {

// Adds one named node to store and maps; refuses nothing (callers check first). Runs inside the
// caller's Writing span.
bool add_named_node(DiGraphObject *o, store::CDiGraph *g, const Maps &m, PyObject *name, PyObject *attr) {
    SlotNames *sn = names_of(o);
    // Room for the new slot's name comes first (it may throw), so recording cannot fail later.
    if (sn->names.size() == sn->names.capacity()) sn->names.reserve(sn->names.size() * 2 + 16);
    if (sn->paired) {
        // A name recorded twice (possible once the public map was edited) would make one
        // node's sweep match another node's keys.
        int twice = plain_name(name) ? PySet_Contains(sn->live, name) : 1;
        if (twice < 0) return false;
        if (twice) lose_pairing(sn);
    }
    int64_t idx = g->add_node();
    if (idx < 0) {
        raise_node_error(PyExc_RuntimeError, "Failed to add node ", name, " to the C-graph.");
        return false;
    }
    sn->names.resize(static_cast<size_t>(g->slot_count()));  // within capacity
    Ref pyidx(PyLong_FromLongLong(idx));
    if (pyidx && dict_set(m.nodes.get(), name, pyidx.get())) {
        if (dict_set(m.attrs.get(), name, attr)) {
            sn->names[static_cast<size_t>(idx)] = Py_NewRef(name);
            if (sn->paired && PySet_Add(sn->live, name) < 0) {
                PyErr_Clear();  // only the fast path of remove_node is lost
                lose_pairing(sn);
            }
            return true;
        }
        take_back(m.nodes.get(), name);
    }
    g->remove_node(idx);  // keep every live slot named
    return false;
}

// ---- node methods ------------------------------------------------------------------------------

namespace {

// A DiNode argument's fields as they are when a method starts: Python code that runs later may
// assign it new ones.
struct NodeFields {
    Ref name, attr;
    explicit NodeFields(PyObject *obj)
        : name(Ref::borrow(reinterpret_cast<DiNodeObject *>(obj)->name)),
          attr(Ref::borrow(reinterpret_cast<DiNodeObject *>(obj)->attr)) {}
};

}  // namespace

PyObject *m_add_node(PyObject *self, PyObject **a) {
    DiGraphObject *o = as_graph(self);
    if (!may_change(o)) return nullptr;
    const NodeFields node(a[0]);
    const Maps m(o);
    const uint64_t seen = stamp(o);
    int present = dict_contains(m.nodes.get(), node.name.get());
    if (present < 0) return nullptr;
    if (present) {
        raise_node_exists(node.name.get());
        return nullptr;
    }
    if (!unchanged(o, seen)) return nullptr;
    store::CDiGraph *g = store_of(self);
    if (!g) return nullptr;
    Writing writing(o);
    if (!add_named_node(o, g, m, node.name.get(), node.attr.get())) return nullptr;
    Py_RETURN_NONE;
}

// Whether none of `names` is a node of the graph as it is now; KeyError for the first that is.
bool none_present(const Maps &m, const common::scratch::vector<Ref> &names) {
    for (const Ref &name : names) {
        const int present = dict_contains(m.nodes.get(), name.get());
        if (present < 0) return false;
        if (present) {
            raise_node_exists(name.get());
            return false;
        }
    }
    return true;
}

PyObject *m_add_nodes_from(PyObject *self, PyObject **a) {
    PyObject *nodes = a[0];
    DiGraphObject *o = as_graph(self);
    if (!may_change(o)) return nullptr;
    const uint64_t seen_changes = stamp(o);
    // The elements, their names and attrs are kept in native arrays and the names seen so far in
    // a private set: the properties and names' methods that run below cannot reach any of them.
    const Py_ssize_t n = PyList_GET_SIZE(nodes);
    common::scratch::vector<Ref> items, names, attrs;
    items.reserve(static_cast<size_t>(n));
    names.reserve(static_cast<size_t>(n));
    attrs.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(Ref::borrow(PyList_GET_ITEM(nodes, i)));
    Ref seen(kept_private(PySet_New(nullptr)));
    if (!seen) return nullptr;
    // Up-front pass: every element's name and attr, refusing names already in the graph and
    // names repeated within the list, before anything changes.
    {
        const Maps m(o);
        for (const Ref &item : items) {
            Ref name(PyObject_GetAttr(item.get(), tarnis::py::state.name));
            if (!name) return nullptr;
            int present = dict_contains(m.nodes.get(), name.get());
            if (present == 0) present = PySet_Contains(seen.get(), name.get());
            if (present < 0) return nullptr;
            if (present) {
                raise_node_exists(name.get());
                return nullptr;
            }
            Ref attr(PyObject_GetAttr(item.get(), tarnis::py::state.attr));
            if (!attr || PySet_Add(seen.get(), name.get()) < 0) return nullptr;
            names.push_back(std::move(name));
            attrs.push_back(std::move(attr));
            if (PySet_GET_SIZE(seen.get()) != static_cast<Py_ssize_t>(names.size())) {
                raise_changed();
                return nullptr;
            }
        }
    }
    if (n == 0) Py_RETURN_NONE;
    // Python code that the pass ran (a property, a name's __hash__ or __eq__) may have changed the
    // graph. The names and attrs were read before and stand; only whether each name is new is
    // asked again, of the graph as it is now, which must then hold still.
    const uint64_t now = stamp(o);
    const Maps m(o);
    if (now != seen_changes && (!none_present(m, names) || !unchanged(o, now))) return nullptr;
    store::CDiGraph *g = store_of(self);
    if (!g) return nullptr;
    Writing writing(o);
    for (size_t i = 0; i < names.size(); ++i) {
        if (!add_named_node(o, g, m, names[i].get(), attrs[i].get())) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *m_update_node(PyObject *self, PyObject **a) {
    DiGraphObject *o = as_graph(self);
    if (!may_change(o)) return nullptr;
    const NodeFields node(a[0]);
    const Maps m(o);
    const uint64_t seen = stamp(o);
    if (!node_exists(m.nodes.get(), node.name.get())) return nullptr;
    if (!unchanged(o, seen)) return nullptr;
    Ref replaced;
    Writing writing(o);
    if (!replace_value(m.attrs.get(), node.name.get(), node.attr.get(), replaced)) return nullptr;
    Py_RETURN_NONE;
}

// The keys of edge_map with `name` as their first or second element, compared as the sweep of
// remove_node compares them. Both lists are the operation's own, out of reach of the names'
// __eq__ that the comparisons run.
PyObject *keys_naming(PyObject *edge_map, PyObject *name) {
    Ref all(kept_private(PyDict_Keys(edge_map)));
    Ref found(kept_private(PyList_New(0)));
    if (!all || !found) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(all.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *key = PyList_GET_ITEM(all.get(), i);
        Ref first(PySequence_GetItem(key, 0));
        if (!first) return nullptr;
        int hit = PyObject_RichCompareBool(first.get(), name, Py_EQ);
        if (hit == 0) {
            Ref second(PySequence_GetItem(key, 1));
            if (!second) return nullptr;
            hit = PyObject_RichCompareBool(second.get(), name, Py_EQ);
        }
        if (hit < 0 || (hit && PyList_Append(found.get(), key) < 0)) return nullptr;
    }
    return found.release();
}

PyObject *m_remove_node(PyObject *self, PyObject **a) {
    PyObject *name = a[0];  // an exact str
    DiGraphObject *o = as_graph(self);
    if (!may_change(o)) return nullptr;
    const Maps m(o);
    const uint64_t seen = stamp(o);
    if (!node_exists(m.nodes.get(), name)) return nullptr;
    int64_t idx;
    if (!index_of(m.nodes.get(), name, &idx)) return nullptr;
    store::CDiGraph *g = store_of(self);
    if (!g) return nullptr;
    // Both would fail only after the store changed; they are refused before it instead.
    if (m.edges.get() == Py_None) {
        tarnis::py::raise_none_no_attribute("keys");
        return nullptr;
    }
    if (m.attrs.get() == Py_None) {
        tarnis::py::raise_none_not_subscriptable();
        return nullptr;
    }
    // The keys to delete are gathered before the store changes, so running out of memory or Python
    // code comparing names leaves everything as it was: the node's own edge keys, found from its
    // lists in time proportional to its degree, when the recorded names can be trusted; else the
    // keys that a sweep of every key matches.
    if (!unchanged(o, seen)) return nullptr;
    SlotNames *sn = names_of(o);
    Ref keys;
    const Fast route = incident_keys(sn, g, name, idx, &keys);
    if (route == Fast::Failed) return nullptr;
    const bool fast = route == Fast::Done;
    if (!fast) {
        keys.reset(keys_naming(m.edges.get(), name));
        if (!keys || !unchanged(o, seen)) return nullptr;
        sn = names_of(o);
    }
    const Py_ssize_t n = PyList_GET_SIZE(keys.get());
    Ref recorded;  // the slot's name, released with the values once the dictionaries are done
    Removals removed(static_cast<size_t>(2 + 2 * n));
    Writing writing(o);
    if (g->remove_node(idx) != 0) {
        raise_node_error(PyExc_RuntimeError, "Failed to remove node ", name, " from the C-graph.");
        return nullptr;
    }
    PairingGuard pairing(sn);
    if (sn) recorded.reset(std::exchange(sn->names[static_cast<size_t>(idx)], nullptr));
    // A sweep means the names were not trusted (the map may have sent this name to another
    // node's slot), and it may leave them less so.
    if (!fast) lose_pairing(sn);
    if (recorded && sn->paired && PySet_Discard(sn->live, recorded.get()) < 0) {
        PyErr_Clear();
        lose_pairing(sn);
    }
    if (removed.pop(m.attrs.get(), name) < 0 || removed.pop(m.nodes.get(), name) < 0) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *key = PyList_GET_ITEM(keys.get(), i);
        const int hit = removed.pop(m.edges.get(), key, !fast);
        if (hit < 0 || (hit && removed.pop(m.attrs.get(), key) < 0)) return nullptr;
    }
    pairing.done();
    return removed.result();
}

PyObject *m_get_node(PyObject *self, PyObject **a) {
    PyObject *name = a[0];
    const Maps m(as_graph(self));
    if (!node_exists(m.nodes.get(), name)) return nullptr;
    if (m.attrs.get() == Py_None) {
        tarnis::py::raise_none_no_attribute("get");
        return nullptr;
    }
    PyObject *attr = nullptr;
    if (PyDict_GetItemRef(m.attrs.get(), name, &attr) < 0) return nullptr;
    Ref held(attr);
    return tarnis::py::call_type(&DiNodeType, name, attr ? attr : Py_None);
}

PyObject *m_get_node_list(PyObject *self, PyObject **) { return keys_of(as_graph(self)->node_name2idx_map); }

}  // namespace tarnis::py::graph
