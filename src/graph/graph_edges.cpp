// DiGraph's edge operations: _direct_add_edge, add_edge, add_edges_from, update_edge,
// remove_edge, get_edge, get_edge_list. How each keeps store and dictionaries in step is in graph_ops.cpp.
#include "graph/graph_store.hpp"

#include <utility>

namespace tarnis::py::graph {

// The implementation of _direct_add_edge for a DiEdge.
PyObject *direct_add_edge(PyObject *self, PyObject *edge_obj) {
    DiGraphObject *o = as_graph(self);
    if (!may_change(o)) return nullptr;
    auto *edge = reinterpret_cast<DiEdgeObject *>(edge_obj);
    // The edge's fields as they are now: Python code below may assign new ones.
    const Ref src = Ref::borrow(edge->src), dst = Ref::borrow(edge->dst), attr = Ref::borrow(edge->attr);
    const Maps m(o);
    const uint64_t seen = stamp(o);
    int64_t src_idx, dst_idx;
    if (!indices_of(m.nodes.get(), src.get(), dst.get(), &src_idx, &dst_idx)) return nullptr;
    double weight;
    if (!tarnis::py::store_weight(attr.get(), &weight)) return nullptr;
    // One native record per ordered pair: a second one would hide under the same dict entry.
    Ref key(new_edge_key(m.edges.get(), src.get(), dst.get()));
    if (!key) return nullptr;
    if (!unchanged(o, seen)) return nullptr;
    store::CDiGraph *g = store_of(self);
    if (!g) return nullptr;
    Writing writing(o);
    if (g->add_edge(src_idx, dst_idx, weight) != 0) {
        raise_edge_error(PyExc_RuntimeError, "Failed to add edge ", src.get(), dst.get(), " to the C-graph.");
        return nullptr;
    }
    PairingGuard pairing(names_of(o));
    check_pairing(names_of(o), src_idx, src.get(), dst_idx, dst.get());
    Ref zero(PyLong_FromLong(0));
    if (write_edge_key(m, key.get(), attr.get(), zero.get())) {
        pairing.done();
        Py_RETURN_NONE;
    }
    g->remove_edge(src_idx, dst_idx);
    return nullptr;
}

// ---- edge methods ------------------------------------------------------------------------------

PyObject *m_direct_add_edge(PyObject *self, PyObject **a) { return direct_add_edge(self, a[0]); }

// Calls the instance's own method (a subclass may override it); DiGraph itself goes direct.
PyObject *call_own(PyObject *self, PyObject *method, PyObject *arg, PyObject *(*direct)(PyObject *, PyObject **)) {
    if (Py_IS_TYPE(self, &DiGraphType)) {
        PyObject *a[1] = {arg};
        return direct(self, a);
    }
    return PyObject_CallMethodOneArg(self, method, arg);
}

// DiNode(name) for each name of the set, in its iteration order, handed to add_nodes_from.
bool add_new_endpoints(PyObject *self, PyObject *new_names) {
    Ref list(PyList_New(0));
    if (!list) return false;
    Ref it(PyObject_GetIter(new_names));
    if (!it) return false;
    while (PyObject *name = PyIter_Next(it.get())) {
        Ref held(name);
        Ref node(tarnis::py::call_type(&DiNodeType, name));
        if (!node || PyList_Append(list.get(), node.get()) < 0) return false;
    }
    if (PyErr_Occurred()) return false;
    if (Py_IS_TYPE(self, &DiGraphType)) {
        PyObject *a[1] = {list.get()};
        Ref r(m_add_nodes_from(self, a));
        return static_cast<bool>(r);
    }
    Ref r(tarnis::py::call_method(self, tarnis::py::state.add_nodes_from, list.get()));
    return static_cast<bool>(r);
}

// Adds src and then dst to `new_names` unless they are nodes already.
bool collect_new_names(PyObject *node_map, PyObject *src, PyObject *dst, PyObject *new_names) {
    for (PyObject *name : {src, dst}) {
        int present = dict_contains(node_map, name);
        if (present < 0) return false;
        if (!present && PySet_Add(new_names, name) < 0) return false;
    }
    return true;
}

PyObject *m_add_edge(PyObject *self, PyObject **a) {
    DiGraphObject *o = as_graph(self);
    if (!may_change(o)) return nullptr;
    auto *edge = reinterpret_cast<DiEdgeObject *>(a[0]);
    const Ref src = Ref::borrow(edge->src), dst = Ref::borrow(edge->dst);
    const Maps m(o);
    Ref key(new_edge_key(m.edges.get(), src.get(), dst.get()));
    if (!key) return nullptr;
    Ref new_names(kept_private(PySet_New(nullptr)));
    if (!new_names || !collect_new_names(m.nodes.get(), src.get(), dst.get(), new_names.get())) return nullptr;
    if (!add_new_endpoints(self, new_names.get())) return nullptr;
    return call_own(self, tarnis::py::state.direct_add_edge, a[0], m_direct_add_edge);
}

// add_edges_from's last step: edges[start:] one at a time, each through the graph's own method.
PyObject *add_each_edge(PyObject *self, PyObject *edges, Py_ssize_t start) {
    const bool direct = Py_IS_TYPE(self, &DiGraphType);
    for (Py_ssize_t i = start; i < PyList_GET_SIZE(edges); ++i) {
        PyObject *item = PyList_GET_ITEM(edges, i);
        if (direct) {
            if (!PyObject_TypeCheck(item, &DiEdgeType)) {
                tarnis::py::raise_arg_type("edge", DiEdgeType.tp_name, item);
                return nullptr;
            }
            Ref r(direct_add_edge(self, item));
            if (!r) return nullptr;
        } else {
            Ref r(tarnis::py::call_method(self, tarnis::py::state.direct_add_edge, item));
            if (!r) return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject *m_add_edges_from(PyObject *self, PyObject **a) {
    DiGraphObject *o = as_graph(self);
    if (!may_change(o)) return nullptr;
    // The operation's own copy of the list, and the sets below, are out of reach of the Python
    // code it runs (items' properties, names' methods): none can empty them under it.
    Ref edges(kept_private(PyList_GetSlice(a[0], 0, PyList_GET_SIZE(a[0]))));
    if (!edges) return nullptr;
    // A list of plain edges is checked without a set of its keys (graph_batch.cpp); anything
    // else, or any edge to refuse, takes the general checks below.
    {
        PlainPlan plan;
        switch (plan_plain_edges(self, edges.get(), &plan)) {
            case Fast::Failed: return nullptr;
            case Fast::Declined: break;
            case Fast::Done: {
                if (!add_new_endpoints(self, plan.new_names.get())) return nullptr;
                size_t added = 0;
                if (add_planned_edges(self, edges.get(), plan, &added) == Fast::Failed) return nullptr;
                return add_each_edge(self, edges.get(), static_cast<Py_ssize_t>(added));
            }
        }
    }
    const Py_ssize_t n = PyList_GET_SIZE(edges.get());
    Ref new_names(kept_private(PySet_New(nullptr))), batch(kept_private(PySet_New(nullptr)));
    if (!new_names || !batch) return nullptr;
    const uint64_t seen = stamp(o);
    const bool direct = Py_IS_TYPE(self, &DiGraphType);
    // For DiGraph itself, the leading DiEdge objects may go in as one batch (see below).
    common::scratch::vector<Ref> keys;
    tarnis::py::NewEdges batched;
    bool batching = direct;
    keys.reserve(static_cast<size_t>(n));
    const Maps m(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyList_GET_SIZE(edges.get()) != n) {
            raise_changed();
            return nullptr;
        }
        PyObject *item = PyList_GET_ITEM(edges.get(), i);
        Ref src, dst;
        if (Py_IS_TYPE(item, &DiEdgeType)) {
            auto *edge = reinterpret_cast<DiEdgeObject *>(item);
            src = Ref(Py_NewRef(edge->src));
            dst = Ref(Py_NewRef(edge->dst));
        } else {
            src = Ref(PyObject_GetAttr(item, tarnis::py::state.src));
            if (!src) return nullptr;
            dst = Ref(PyObject_GetAttr(item, tarnis::py::state.dst));
            if (!dst) return nullptr;
        }
        Ref key(key_of(src.get(), dst.get()));
        if (!key) return nullptr;
        // A pair already in the graph, or twice in this batch, is refused before any change.
        int present = dict_contains(m.edges.get(), key.get());
        if (present == 0) {
            const Py_ssize_t before = PySet_GET_SIZE(batch.get());
            if (PySet_Add(batch.get(), key.get()) < 0) return nullptr;
            present = PySet_GET_SIZE(batch.get()) == before;
        }
        if (present < 0) return nullptr;
        if (present) {
            raise_edge_exists(src.get(), dst.get());
            return nullptr;
        }
        if (!collect_new_names(m.nodes.get(), src.get(), dst.get(), new_names.get())) return nullptr;
        keys.push_back(std::move(key));
        batching = batching && Py_IS_TYPE(item, &DiEdgeType);
        if (batching) {
            batched.keys.push_back(Ref::borrow(keys.back().get()));
            batched.attrs.push_back(Ref::borrow(reinterpret_cast<DiEdgeObject *>(item)->attr));
        }
    }
    batch.reset();
    // Python code that the pass ran (a property of an item, a name's __hash__) may have changed
    // the graph. The pairs and names were read before and stand, and the names collected as new
    // meet add_nodes_from's own check; only whether a pair is new is asked again, of the graph as
    // it is now, which must then hold still.
    if (const uint64_t now = stamp(o); now != seen) {
        const Maps cur(o);
        for (const Ref &key : keys) {
            const int present = dict_contains(cur.edges.get(), key.get());
            if (present < 0) return nullptr;
            if (present) {
                raise_edge_exists(PyTuple_GET_ITEM(key.get(), 0), PyTuple_GET_ITEM(key.get(), 1));
                return nullptr;
            }
        }
        if (!unchanged(o, now)) return nullptr;
    }
    if (!add_new_endpoints(self, new_names.get())) return nullptr;
    // What Python code may have changed since is checked where it matters: add_new_edges takes
    // slots only from a graph it saw unchanged, and the store refuses a batch whose pairs are
    // no longer new; the edges from there on are checked one at a time.
    Py_ssize_t start = 0;
    for (size_t i = 0; i < batched.keys.size(); ++i) {
        auto *edge = reinterpret_cast<DiEdgeObject *>(PyList_GET_ITEM(edges.get(), static_cast<Py_ssize_t>(i)));
        PyObject *key = batched.keys[i].get();
        if (PyTuple_GET_ITEM(key, 0) != edge->src || PyTuple_GET_ITEM(key, 1) != edge->dst ||
            batched.attrs[i].get() != edge->attr) {
            batched.keys.resize(i);
            batched.attrs.resize(i);
            break;
        }
    }
    if (!batched.keys.empty()) {
        size_t added = 0;
        if (tarnis::py::add_new_edges(self, batched, &added) == Fast::Failed) return nullptr;
        start = static_cast<Py_ssize_t>(added);
    }
    return add_each_edge(self, edges.get(), start);
}

PyObject *m_update_edge(PyObject *self, PyObject **a) {
    DiGraphObject *o = as_graph(self);
    if (!may_change(o)) return nullptr;
    auto *edge = reinterpret_cast<DiEdgeObject *>(a[0]);
    const Ref src = Ref::borrow(edge->src), dst = Ref::borrow(edge->dst), attr = Ref::borrow(edge->attr);
    const Maps m(o);
    const uint64_t seen = stamp(o);
    Ref key(key_of(src.get(), dst.get()));
    if (!key) return nullptr;
    int present = dict_contains(m.edges.get(), key.get());
    if (present < 0) return nullptr;
    if (!present) {
        raise_edge_missing(src.get(), dst.get());
        return nullptr;
    }
    int64_t src_idx, dst_idx;
    if (!indices_of(m.nodes.get(), src.get(), dst.get(), &src_idx, &dst_idx)) return nullptr;
    store::CDiGraph *g = store_of(self);
    if (!g) return nullptr;
    if (!unchanged(o, seen)) return nullptr;
    if (!g->get_edge(src_idx, dst_idx)) {
        raise_edge_error(PyExc_RuntimeError, "Edge ", src.get(), dst.get(), " does not exist in the C-graph.");
        return nullptr;
    }
    // Converting the weight may run Python code that removes this very edge: the record is
    // looked up again once the conversion is done and the graph is known to be as it was.
    double weight;
    if (!tarnis::py::store_weight(attr.get(), &weight) || !unchanged(o, seen)) return nullptr;
    Ref replaced;
    Writing writing(o);
    if (!replace_value(m.attrs.get(), key.get(), attr.get(), replaced)) return nullptr;
    // Nothing can change the graph inside the span; the check costs nothing.
    store::CDiEdge *record = stamp(o) == seen ? g->get_edge(src_idx, dst_idx) : nullptr;
    if (!record) {
        raise_changed();
        return nullptr;
    }
    record->weight = weight;
    g->note_weight_set();
    Py_RETURN_NONE;
}

// Unpacks a (src, dst) tuple and returns its key when `map` holds it; otherwise raises the
// unpacking error or the edge's does-not-exist KeyError.
PyObject *existing_pair(PyObject *pair, PyObject *map, bool quoted, PyObject **src, PyObject **dst) {
    if (!unpack_pair(pair, src, dst)) return nullptr;
    Ref key(key_of(*src, *dst));
    if (!key) return nullptr;
    int present = dict_contains(map, key.get());
    if (present < 0) return nullptr;
    if (!present) {
        raise_edge_missing(*src, *dst, quoted);
        return nullptr;
    }
    return key.release();
}

PyObject *m_remove_edge(PyObject *self, PyObject **a) {
    DiGraphObject *o = as_graph(self);
    if (!may_change(o)) return nullptr;
    const Maps m(o);
    const uint64_t seen = stamp(o);
    PyObject *src, *dst;  // borrowed from the caller's tuple
    Ref key(existing_pair(a[0], m.edges.get(), false, &src, &dst));
    if (!key) return nullptr;
    int64_t src_idx, dst_idx;
    if (!indices_of(m.nodes.get(), src, dst, &src_idx, &dst_idx)) return nullptr;
    store::CDiGraph *g = store_of(self);
    if (!g) return nullptr;
    // Would fail only after the store changed; refused before it instead.
    if (m.attrs.get() == Py_None) {
        tarnis::py::raise_none_not_iterable();
        return nullptr;
    }
    if (!unchanged(o, seen)) return nullptr;
    Removals removed(2);
    Writing writing(o);
    if (g->remove_edge(src_idx, dst_idx) != 0) {
        raise_edge_error(PyExc_RuntimeError, "Failed to remove edge ", src, dst, " from the C-graph.");
        return nullptr;
    }
    PairingGuard pairing(names_of(o));
    check_pairing(names_of(o), src_idx, src, dst_idx, dst);
    if (removed.pop(m.attrs.get(), key.get(), false) < 0 || removed.pop(m.edges.get(), key.get()) < 0) return nullptr;
    pairing.done();
    return removed.result();
}

PyObject *m_get_edge(PyObject *self, PyObject **a) {
    const Maps m(as_graph(self));
    PyObject *src, *dst;  // borrowed from the caller's tuple
    Ref key(existing_pair(a[0], m.attrs.get(), true, &src, &dst));
    if (!key) return nullptr;
    PyObject *attr = nullptr;
    if (PyDict_GetItemRef(m.attrs.get(), key.get(), &attr) < 0) return nullptr;
    Ref held(attr);
    return tarnis::py::call_type(&DiEdgeType, src, dst, attr ? attr : Py_None);
}

PyObject *m_get_edge_list(PyObject *self, PyObject **) { return keys_of(as_graph(self)->edge_name2idx_map); }

}  // namespace tarnis::py::graph
