// DiGraph's behaviour: one native store plus three dictionaries kept in step (graph_store.hpp).
// Every method looks up and tests before it changes anything; where a store change is followed
// by dictionary writes that fail, the store change is undone so the two sides stay equal.
//
// Python code can run inside almost any step: hashing or comparing a name, converting a weight,
// reading a property of a subclass, releasing a value (its __del__). That code may call back into
// this graph, even __init__ or clear(). So every operation
//  - holds each dictionary, name and value it uses by a strong reference;
//  - runs such code before it changes anything, and uses what it looked up then (slots, the store,
//    "this key is absent") only while `changes` shows the graph as it was, else raises
//    RuntimeError;
//  - changes the store and the dictionaries inside a Writing span, in which Python code may read
//    the graph but not change it;
//  - releases the values it drops only after that span, when the graph is whole again.
#include "graph/graph_store.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace kst::graph {

void take_back(PyObject *d, PyObject *key) {
    PendingError keep;
    for (int attempt = 0; attempt < 2; ++attempt) {
        PyObject *value = nullptr;
        const int r = PyDict_Pop(d, key, &value);
        Py_XDECREF(value);  // an index, or a dictionary the caller holds
        if (r >= 0) break;
        PyErr_Clear();
    }
}

bool dict_set(PyObject *d, PyObject *key, PyObject *value) {
    if (d == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return false;
    }
    return PyDict_SetItem(d, key, value) == 0;
}

bool write_edge_key(const Maps &m, PyObject *key, PyObject *attr, PyObject *zero) {
    if (!zero || !dict_set(m.attrs.get(), key, attr)) return false;
    if (dict_set(m.edges.get(), key, zero)) return true;
    take_back(m.attrs.get(), key);
    return false;
}

}  // namespace kst::graph

using namespace kst::graph;

namespace {

using kst::Check;
using kst::Fast;
using kst::key_of;
using kst::Param;

// ---- Python code inside an operation ------------------------------------------------------------

// Dictionary removals after the store has changed, when there is no going back: the dictionaries
// must follow it. The values taken out are released when this goes out of scope, which (declared
// before the operation's Writing) is after the graph is whole again. A removal that fails because
// a key's Python code raised is tried once more (such code may fail only once, as when it was
// refused a change of the graph); its error is then reported when the operation ends.
class Removals {
  public:
    explicit Removals(size_t expected) { dropped_.reserve(expected); }  // may throw: before any change
    Removals(const Removals &) = delete;
    Removals &operator=(const Removals &) = delete;
    ~Removals() {
        Py_XDECREF(error_);
        for (PyObject *v : dropped_) Py_DECREF(v);
    }

    // 1: removed; 0: absent and not `required`; -1: the operation stops (error set: the KeyError
    // of a required key, or a key's Python code failing twice).
    int pop(PyObject *d, PyObject *key, bool required = true) {
        if (d == Py_None) {
            PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
            return -1;
        }
        PyObject *value = nullptr;
        int r = PyDict_Pop(d, key, &value);
        if (r < 0) {
            PyObject *exc = PyErr_GetRaisedException();
            r = PyDict_Pop(d, key, &value);
            if (r < 0 || error_) {
                Py_DECREF(exc);
            } else {
                error_ = exc;
            }
            if (r < 0) return -1;
        }
        if (r == 0) {
            if (!required) return 0;
            kst::raise_key_error(key);
            return -1;
        }
        keep(value);
        return 1;
    }

    // The operation's result: None, or the error a retried removal met.
    PyObject *result() {
        if (!error_) Py_RETURN_NONE;
        PyErr_SetRaisedException(std::exchange(error_, nullptr));
        return nullptr;
    }

  private:
    void keep(PyObject *value) noexcept {
        try {
            dropped_.push_back(value);
        } catch (...) {
            Py_DECREF(value);  // past the reserve: its __del__ runs now, and may only read the graph
        }
    }

    std::vector<PyObject *> dropped_;
    PyObject *error_ = nullptr;
};

// ---- dictionary helpers that raise what the same Python operations raise ------------------------

int dict_contains(PyObject *d, PyObject *key) {
    if (d == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return -1;
    }
    return PyDict_Contains(d, key);
}

// d[key] = value, keeping the value it replaces in `replaced`: declared before the operation's
// Writing span, it is released after it, once the graph is whole.
bool replace_value(PyObject *d, PyObject *key, PyObject *value, Ref &replaced) {
    if (d == Py_None) return dict_set(d, key, value);
    PyObject *old = nullptr;
    if (PyDict_GetItemRef(d, key, &old) < 0) return false;
    replaced.reset(old);
    return dict_set(d, key, value);
}

// d[key] as a new reference; a missing key raises KeyError(key).
PyObject *dict_get(PyObject *d, PyObject *key) {
    if (d == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return nullptr;
    }
    PyObject *value = nullptr;
    int found = PyDict_GetItemRef(d, key, &value);
    if (found == 0) kst::raise_key_error(key);
    return value;
}

void no_attribute(const char *name) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", name);
}

// The store, or a clear error for a graph whose __init__ never ran.
CDiGraph *store_of(PyObject *self) {
    CDiGraph *g = as_graph(self)->graph;
    if (!g) PyErr_SetString(PyExc_RuntimeError, "DiGraph has no native graph store: DiGraph.__init__() was never called");
    return g;
}

// A value of node_name2idx_map as a slot index, a signed 64-bit integer.
bool as_slot(PyObject *idx, int64_t *out) {
    long long v = PyLong_AsLongLong(idx);
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// The slot index that the name map gives `name`.
bool index_of(PyObject *node_map, PyObject *name, int64_t *out) {
    Ref idx(dict_get(node_map, name));
    return idx && as_slot(idx.get(), out);
}

// Both endpoints' slot indices: both names are looked up before either index is converted, so a
// missing name is reported ahead of an index that does not convert.
bool indices_of(PyObject *node_map, PyObject *src, PyObject *dst, int64_t *src_idx, int64_t *dst_idx) {
    Ref s(dict_get(node_map, src));
    if (!s) return false;
    Ref d(dict_get(node_map, dst));
    return d && as_slot(s.get(), src_idx) && as_slot(d.get(), dst_idx);
}

// "Edge a->b ..." messages: pieces joined with the names' format() forms.
void raise_edge_error(PyObject *exc, const char *pre, PyObject *src, PyObject *dst, const char *post, bool quoted = false) {
    Ref s(kst::format_plain(src)), d(kst::format_plain(dst));
    if (!s || !d) return;
    Ref msg(quoted ? PyUnicode_FromFormat("%s\"%U->%U\"%s", pre, s.get(), d.get(), post)
                   : PyUnicode_FromFormat("%s%U->%U%s", pre, s.get(), d.get(), post));
    if (!msg) return;
    if (exc == PyExc_KeyError) kst::raise_key_error(msg.get());
    else PyErr_SetObject(exc, msg.get());
}

void raise_node_error(PyObject *exc, const char *pre, PyObject *name, const char *post, bool quoted = false) {
    Ref n(PyObject_Str(name));
    if (!n) return;
    Ref msg(quoted ? PyUnicode_FromFormat("%s\"%U\"%s", pre, n.get(), post) : PyUnicode_FromFormat("%s%U%s", pre, n.get(), post));
    if (!msg) return;
    if (exc == PyExc_KeyError) kst::raise_key_error(msg.get());
    else PyErr_SetObject(exc, msg.get());
}

// Whether `name` is a node: false with the KeyError of an operation on a missing node, or with
// the lookup's own error.
bool node_exists(PyObject *node_map, PyObject *name) {
    const int present = dict_contains(node_map, name);
    if (present == 0) raise_node_error(PyExc_KeyError, "Node ", name, " does not exist in the graph.", true);
    return present > 0;
}

// Unpacks an exact tuple into (src, dst) with the interpreter's unpacking messages.
bool unpack_pair(PyObject *t, PyObject **src, PyObject **dst) {
    Py_ssize_t n = PyTuple_GET_SIZE(t);
    if (n > 2) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
        return false;
    }
    if (n < 2) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
        return false;
    }
    *src = PyTuple_GET_ITEM(t, 0);
    *dst = PyTuple_GET_ITEM(t, 1);
    return true;
}

// ---- native store calls ------------------------------------------------------------------------

// Adds one named node to store and maps; refuses nothing (callers check first). Runs inside the
// caller's Writing span.
bool add_named_node(DiGraphObject *o, CDiGraph *g, const Maps &m, PyObject *name, PyObject *attr) {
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
    if (!kst::store_weight(attr.get(), &weight)) return nullptr;
    Ref key(key_of(src.get(), dst.get()));
    if (!key) return nullptr;
    // One native record per ordered pair: a second one would hide under the same dict entry.
    int present = dict_contains(m.edges.get(), key.get());
    if (present < 0) return nullptr;
    if (present) {
        raise_edge_error(PyExc_KeyError, "Edge ", src.get(), dst.get(), " already exists in the graph.");
        return nullptr;
    }
    if (!unchanged(o, seen)) return nullptr;
    CDiGraph *g = store_of(self);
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

// ---- node methods ------------------------------------------------------------------------------

PyObject *m_add_node(PyObject *self, PyObject **a) {
    DiGraphObject *o = as_graph(self);
    if (!may_change(o)) return nullptr;
    auto *node = reinterpret_cast<DiNodeObject *>(a[0]);
    const Ref name = Ref::borrow(node->name), attr = Ref::borrow(node->attr);
    const Maps m(o);
    const uint64_t seen = stamp(o);
    int present = dict_contains(m.nodes.get(), name.get());
    if (present < 0) return nullptr;
    if (present) {
        raise_node_error(PyExc_KeyError, "Node ", name.get(), " already exists in the graph.");
        return nullptr;
    }
    if (!unchanged(o, seen)) return nullptr;
    CDiGraph *g = store_of(self);
    if (!g) return nullptr;
    Writing writing(o);
    if (!add_named_node(o, g, m, name.get(), attr.get())) return nullptr;
    Py_RETURN_NONE;
}

PyObject *m_add_nodes_from(PyObject *self, PyObject **a) {
    PyObject *nodes = a[0];
    DiGraphObject *o = as_graph(self);
    if (!may_change(o)) return nullptr;
    const Maps m(o);
    const uint64_t seen_changes = stamp(o);
    // Up-front pass: every element's name and attr, refusing names already in the graph and
    // names repeated within the list, before anything changes.
    Ref snapshot(PyList_GetSlice(nodes, 0, PyList_GET_SIZE(nodes)));
    if (!snapshot) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(snapshot.get());
    Ref names(PyList_New(n)), attrs(PyList_New(n)), seen(PySet_New(nullptr));
    if (!names || !attrs || !seen) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(snapshot.get(), i);
        Ref name(PyObject_GetAttr(item, kst::state.name));
        if (!name) return nullptr;
        int present = dict_contains(m.nodes.get(), name.get());
        if (present == 0) present = PySet_Contains(seen.get(), name.get());
        if (present < 0) return nullptr;
        if (present) {
            raise_node_error(PyExc_KeyError, "Node ", name.get(), " already exists in the graph.");
            return nullptr;
        }
        Ref attr(PyObject_GetAttr(item, kst::state.attr));
        if (!attr || PySet_Add(seen.get(), name.get()) < 0) return nullptr;
        PyList_SET_ITEM(names.get(), i, name.release());
        PyList_SET_ITEM(attrs.get(), i, attr.release());
    }
    if (n == 0) Py_RETURN_NONE;
    if (!unchanged(o, seen_changes)) return nullptr;
    CDiGraph *g = store_of(self);
    if (!g) return nullptr;
    Writing writing(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!add_named_node(o, g, m, PyList_GET_ITEM(names.get(), i), PyList_GET_ITEM(attrs.get(), i))) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *m_update_node(PyObject *self, PyObject **a) {
    DiGraphObject *o = as_graph(self);
    if (!may_change(o)) return nullptr;
    auto *node = reinterpret_cast<DiNodeObject *>(a[0]);
    const Ref name = Ref::borrow(node->name), attr = Ref::borrow(node->attr);
    const Maps m(o);
    const uint64_t seen = stamp(o);
    if (!node_exists(m.nodes.get(), name.get())) return nullptr;
    if (!unchanged(o, seen)) return nullptr;
    Ref replaced;
    Writing writing(o);
    if (!replace_value(m.attrs.get(), name.get(), attr.get(), replaced)) return nullptr;
    Py_RETURN_NONE;
}

// The keys of edge_map with `name` as their first or second element, compared as the sweep of
// remove_node compares them.
PyObject *keys_naming(PyObject *edge_map, PyObject *name) {
    Ref all(PyDict_Keys(edge_map));
    Ref found(PyList_New(0));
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
    CDiGraph *g = store_of(self);
    if (!g) return nullptr;
    // Both would fail only after the store changed; they are refused before it instead.
    if (m.edges.get() == Py_None) {
        no_attribute("keys");
        return nullptr;
    }
    if (m.attrs.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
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
        no_attribute("get");
        return nullptr;
    }
    PyObject *attr = nullptr;
    if (PyDict_GetItemRef(m.attrs.get(), name, &attr) < 0) return nullptr;
    Ref held(attr);
    return kst::call_type(&DiNodeType, name, attr ? attr : Py_None);
}

PyObject *m_get_node_list(PyObject *self, PyObject **) {
    PyObject *d = as_graph(self)->node_name2idx_map;
    if (d == Py_None) {
        no_attribute("keys");
        return nullptr;
    }
    return PyDict_Keys(d);
}

// ---- edge methods ------------------------------------------------------------------------------

PyObject *m_direct_add_edge(PyObject *self, PyObject **a) { return direct_add_edge(self, a[0]); }

// Calls the instance's own method (a subclass may override it); DiGraph itself goes direct.
PyObject *call_own(PyObject *self, const char *method, PyObject *arg, PyObject *(*direct)(PyObject *, PyObject **)) {
    if (Py_IS_TYPE(self, &DiGraphType)) {
        PyObject *a[1] = {arg};
        return direct(self, a);
    }
    Ref name(PyUnicode_FromString(method));
    if (!name) return nullptr;
    return PyObject_CallMethodOneArg(self, name.get(), arg);
}

// DiNode(name) for each name of the set, in its iteration order, handed to add_nodes_from.
bool add_new_endpoints(PyObject *self, PyObject *new_names) {
    Ref list(PyList_New(0));
    if (!list) return false;
    Ref it(PyObject_GetIter(new_names));
    if (!it) return false;
    while (PyObject *name = PyIter_Next(it.get())) {
        Ref held(name);
        Ref node(kst::call_type(&DiNodeType, name));
        if (!node || PyList_Append(list.get(), node.get()) < 0) return false;
    }
    if (PyErr_Occurred()) return false;
    if (Py_IS_TYPE(self, &DiGraphType)) {
        PyObject *a[1] = {list.get()};
        Ref r(m_add_nodes_from(self, a));
        return static_cast<bool>(r);
    }
    Ref r(kst::call_method(self, "add_nodes_from", list.get()));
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
    Ref key(key_of(src.get(), dst.get()));
    if (!key) return nullptr;
    int present = dict_contains(m.edges.get(), key.get());
    if (present < 0) return nullptr;
    if (present) {
        raise_edge_error(PyExc_KeyError, "Edge ", src.get(), dst.get(), " already exists in the graph.");
        return nullptr;
    }
    Ref new_names(PySet_New(nullptr));
    if (!new_names || !collect_new_names(m.nodes.get(), src.get(), dst.get(), new_names.get())) return nullptr;
    if (!add_new_endpoints(self, new_names.get())) return nullptr;
    return call_own(self, "_direct_add_edge", a[0], m_direct_add_edge);
}

// add_edges_from's last step: edges[start:] one at a time, each through the graph's own method.
PyObject *add_each_edge(PyObject *self, PyObject *edges, Py_ssize_t start) {
    const bool direct = Py_IS_TYPE(self, &DiGraphType);
    for (Py_ssize_t i = start; i < PyList_GET_SIZE(edges); ++i) {
        PyObject *item = PyList_GET_ITEM(edges, i);
        if (direct) {
            if (!PyObject_TypeCheck(item, &DiEdgeType)) {
                kst::raise_arg_type("edge", DiEdgeType.tp_name, item);
                return nullptr;
            }
            Ref r(direct_add_edge(self, item));
            if (!r) return nullptr;
        } else {
            Ref r(kst::call_method(self, "_direct_add_edge", item));
            if (!r) return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject *m_add_edges_from(PyObject *self, PyObject **a) {
    DiGraphObject *o = as_graph(self);
    if (!may_change(o)) return nullptr;
    Ref edges(PyList_GetSlice(a[0], 0, PyList_GET_SIZE(a[0])));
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
    Ref new_names(PySet_New(nullptr)), batch(PySet_New(nullptr));
    if (!new_names || !batch) return nullptr;
    const Maps m(o);
    const uint64_t seen = stamp(o);
    const bool direct = Py_IS_TYPE(self, &DiGraphType);
    // For DiGraph itself, the leading DiEdge objects may go in as one batch (see below).
    kestrum_scratch::vector<Ref> keys, attrs;
    kst::NewEdges batched;
    bool batching = direct;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(edges.get(), i);
        Ref src, dst;
        if (Py_IS_TYPE(item, &DiEdgeType)) {
            auto *edge = reinterpret_cast<DiEdgeObject *>(item);
            src = Ref(Py_NewRef(edge->src));
            dst = Ref(Py_NewRef(edge->dst));
        } else {
            src = Ref(PyObject_GetAttr(item, kst::state.src));
            if (!src) return nullptr;
            dst = Ref(PyObject_GetAttr(item, kst::state.dst));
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
            raise_edge_error(PyExc_KeyError, "Edge ", src.get(), dst.get(), " already exists in the graph.");
            return nullptr;
        }
        if (!collect_new_names(m.nodes.get(), src.get(), dst.get(), new_names.get())) return nullptr;
        batching = batching && Py_IS_TYPE(item, &DiEdgeType);
        if (batching) {
            keys.push_back(std::move(key));
            attrs.push_back(Ref::borrow(reinterpret_cast<DiEdgeObject *>(item)->attr));
            batched.keys.push_back(keys.back().get());
            batched.attrs.push_back(attrs.back().get());
        }
    }
    batch.reset();
    // The checks above hold for the graph as it was; Python code they ran (a property of an
    // item, a name's __hash__) may have changed it.
    if (!unchanged(o, seen)) return nullptr;
    if (!add_new_endpoints(self, new_names.get())) return nullptr;
    // What Python code may have changed since is checked where it matters: add_new_edges takes
    // slots only from a graph it saw unchanged, and the store refuses a batch whose pairs are
    // no longer new; the edges from there on are checked one at a time.
    Py_ssize_t start = 0;
    for (size_t i = 0; i < batched.keys.size(); ++i) {
        auto *edge = reinterpret_cast<DiEdgeObject *>(PyList_GET_ITEM(edges.get(), static_cast<Py_ssize_t>(i)));
        if (PyTuple_GET_ITEM(batched.keys[i], 0) != edge->src || PyTuple_GET_ITEM(batched.keys[i], 1) != edge->dst ||
            batched.attrs[i] != edge->attr) {
            batched.keys.resize(i);
            batched.attrs.resize(i);
            break;
        }
    }
    if (!batched.keys.empty()) {
        size_t added = 0;
        if (kst::add_new_edges(self, batched, &added) == Fast::Failed) return nullptr;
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
        raise_edge_error(PyExc_KeyError, "Edge ", src.get(), dst.get(), " does not exist in the graph.");
        return nullptr;
    }
    int64_t src_idx, dst_idx;
    if (!indices_of(m.nodes.get(), src.get(), dst.get(), &src_idx, &dst_idx)) return nullptr;
    CDiGraph *g = store_of(self);
    if (!g) return nullptr;
    if (!unchanged(o, seen)) return nullptr;
    if (!g->get_edge(src_idx, dst_idx)) {
        raise_edge_error(PyExc_RuntimeError, "Edge ", src.get(), dst.get(), " does not exist in the C-graph.");
        return nullptr;
    }
    // Converting the weight may run Python code that removes this very edge: the record is
    // looked up again once the conversion is done and the graph is known to be as it was.
    double weight;
    if (!kst::store_weight(attr.get(), &weight) || !unchanged(o, seen)) return nullptr;
    Ref replaced;
    Writing writing(o);
    if (!replace_value(m.attrs.get(), key.get(), attr.get(), replaced)) return nullptr;
    // Nothing can change the graph inside the span; the check costs nothing.
    CDiEdge *record = stamp(o) == seen ? g->get_edge(src_idx, dst_idx) : nullptr;
    if (!record) {
        raise_changed();
        return nullptr;
    }
    record->weight = weight;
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
        raise_edge_error(PyExc_KeyError, "Edge ", *src, *dst, " does not exist in the graph.", quoted);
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
    CDiGraph *g = store_of(self);
    if (!g) return nullptr;
    // Would fail only after the store changed; refused before it instead.
    if (m.attrs.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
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
    return kst::call_type(&DiEdgeType, src, dst, attr ? attr : Py_None);
}

PyObject *m_get_edge_list(PyObject *self, PyObject **) {
    PyObject *d = as_graph(self)->edge_name2idx_map;
    if (d == Py_None) {
        no_attribute("keys");
        return nullptr;
    }
    return PyDict_Keys(d);
}

// ---- compaction and clearing -------------------------------------------------------------------

// Closes the store's gaps; the recorded names move down with their slots, in the same order.
void compact_store(DiGraphObject *o, CDiGraph *g) {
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
    CDiGraph *g = store_of(self);
    if (!g) return nullptr;
    if (g->num_nodes == g->slot_count()) Py_RETURN_NONE;
    const Ref node_map = Ref::borrow(o->node_name2idx_map);
    if (node_map.get() == Py_None) {
        {
            Writing writing(o);
            compact_store(o, g);
        }
        no_attribute("items");
        return nullptr;
    }
    // New index = rank of the old index among the live ones, which is the slot compact_nodes
    // gives each node. The new indices are prepared in full first (sorting may compare values
    // with Python code, and failing or running out of memory there changes nothing); then store
    // and map change together. The dict keeps its identity and key order, only values change.
    const uint64_t seen = stamp(o);
    Ref items(PyObject_CallMethod(node_map.get(), "items", nullptr));
    if (!items) return nullptr;
    Ref pairs(PySequence_List(items.get()));  // also keeps the old values until the end
    if (!pairs) return nullptr;
    Ref op(PyImport_ImportModule("operator"));
    if (!op) return nullptr;
    Ref by_index(PyObject_CallMethod(op.get(), "itemgetter", "i", 1));
    if (!by_index) return nullptr;
    Ref sort(PyObject_GetAttrString(pairs.get(), "sort"));
    Ref noargs(PyTuple_New(0));
    Ref kwargs(Py_BuildValue("{s:O}", "key", by_index.get()));
    if (!sort || !noargs || !kwargs) return nullptr;
    Ref sorted(PyObject_Call(sort.get(), noargs.get(), kwargs.get()));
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
    compact_store(o, g);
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
    CDiGraph *g = store_of(self);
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
                no_attribute("clear");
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
        no_attribute("clear");
        return nullptr;
    }
    PyDict_Clear(m.attrs.get());
    Py_RETURN_NONE;
}

// ---- type slots --------------------------------------------------------------------------------

PyObject *graph_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    DiGraphObject *o = as_graph(self);
    o->graph = nullptr;
    o->node_name2idx_map = Py_NewRef(Py_None);
    o->edge_name2idx_map = Py_NewRef(Py_None);
    o->name2attr_map = Py_NewRef(Py_None);
    return self;
}

// num_nodes as a signed 32-bit int: an int as it is, any other object through its own integer
// conversion if it has one (a float truncates); "an integer is required" otherwise, and
// OverflowError outside the 32-bit range.
const Param init_params[] = {{"num_nodes"}};

int graph_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *defaults = kst::state.graph_defaults;
    PyObject *a[1];
    if (!defaults || !kst::bind_init("__init__", init_params, defaults, args, kwargs, a)) return -1;
    int32_t num_nodes;
    if (!kst::as_int32(a[0], &num_nodes)) return -1;
    NamedStore *store = guarded<NamedStore *>(nullptr, [&] { return new NamedStore(num_nodes); });
    if (!store) return -1;
    Ref d1(PyDict_New()), d2(PyDict_New()), d3(PyDict_New()), live(new_name_set());
    DiGraphObject *o = as_graph(self);
    if (!d1 || !d2 || !d3 || !live || !may_change(o)) {
        delete store;
        return -1;
    }
    store->names.live = live.release();
    // Everything is replaced at once (the new store has a stamp of its own); what the graph held
    // before is released afterwards, so the __del__ methods this may run find a whole graph.
    auto *old = static_cast<NamedStore *>(std::exchange(o->graph, store));
    Ref old_nodes(std::exchange(o->node_name2idx_map, d1.release()));
    Ref old_edges(std::exchange(o->edge_name2idx_map, d2.release()));
    Ref old_attrs(std::exchange(o->name2attr_map, d3.release()));
    old_nodes.reset();
    old_edges.reset();
    old_attrs.reset();
    delete old;  // releases its names, which may run Python code too
    return 0;
}

int graph_traverse(PyObject *self, visitproc visit, void *arg) {
    DiGraphObject *o = as_graph(self);
    Py_VISIT(o->node_name2idx_map);
    Py_VISIT(o->edge_name2idx_map);
    Py_VISIT(o->name2attr_map);
    if (const SlotNames *sn = names_of(o)) {
        // Names are normally strings, which the collector does not track; visiting only the
        // tracked kind keeps a collection from walking a million of them.
        for (PyObject *name : sn->names)
            if (name && PyObject_IS_GC(name)) Py_VISIT(name);
    }
    return 0;
}

int graph_clear(PyObject *self) {
    DiGraphObject *o = as_graph(self);
    changed(o);
    const uint64_t seen = stamp(o);
    Ref nodes(std::exchange(o->node_name2idx_map, Py_NewRef(Py_None)));
    Ref edges(std::exchange(o->edge_name2idx_map, Py_NewRef(Py_None)));
    Ref attrs(std::exchange(o->name2attr_map, Py_NewRef(Py_None)));
    nodes.reset();
    edges.reset();
    attrs.reset();
    // Names may be part of the cycle being broken. The store keeps its slots, now unnamed; a
    // release that changed the graph (replaced its store and names) ends the walk.
    if (SlotNames *sn = stamp(o) == seen ? names_of(o) : nullptr) {
        lose_pairing(sn);
        for (size_t i = 0; stamp(o) == seen && i < sn->names.size(); ++i) Py_CLEAR(sn->names[i]);
    }
    return 0;
}

void graph_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    DiGraphObject *o = as_graph(self);
    // Detached first: releasing the slot names may run Python code.
    delete static_cast<NamedStore *>(std::exchange(o->graph, nullptr));
    Py_CLEAR(o->node_name2idx_map);
    Py_CLEAR(o->edge_name2idx_map);
    Py_CLEAR(o->name2attr_map);
    Py_TYPE(self)->tp_free(self);
}

void invalid_key() {
    PyErr_SetString(PyExc_TypeError, "Invalid key type. Use node name or edge (src, dst) tuple.");
}

bool is_pair(PyObject *key) { return PyTuple_Check(key) && PyTuple_GET_SIZE(key) == 2; }

PyObject *graph_getitem(PyObject *self, PyObject *key) {
    if (PyUnicode_Check(key)) return kst::call_method(self, "get_node", key);
    if (is_pair(key)) return kst::call_method(self, "get_edge", key);
    invalid_key();
    return nullptr;
}

PyObject *graph_item(PyObject *self, Py_ssize_t i) {
    Ref key(PyLong_FromSsize_t(i));
    return key ? graph_getitem(self, key.get()) : nullptr;
}

int graph_setitem(PyObject *self, PyObject *key, PyObject *value) {
    if (value) {
        PyErr_Format(PyExc_NotImplementedError, "Subscript assignment not supported by %.200s", Py_TYPE(self)->tp_name);
        return -1;
    }
    Ref r;
    if (PyUnicode_Check(key)) r.reset(kst::call_method(self, "remove_node", key));
    else if (is_pair(key)) r.reset(kst::call_method(self, "remove_edge", key));
    else {
        invalid_key();
        return -1;
    }
    return r ? 0 : -1;
}

int graph_contains(PyObject *self, PyObject *key) {
    DiGraphObject *o = as_graph(self);
    if (PyUnicode_Check(key)) return dict_contains(Ref::borrow(o->node_name2idx_map).get(), key);
    if (is_pair(key)) return dict_contains(Ref::borrow(o->edge_name2idx_map).get(), key);
    invalid_key();
    return -1;
}

PyObject *get_node_map(PyObject *self, void *) { return Py_NewRef(as_graph(self)->node_name2idx_map); }

int set_node_map(PyObject *self, PyObject *value, void *) {
    if (!value) value = Py_None;
    if (value != Py_None && !PyDict_CheckExact(value)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(value)->tp_name);
        return -1;
    }
    DiGraphObject *o = as_graph(self);
    if (!may_change(o)) return -1;
    changed(o);
    Py_XSETREF(o->node_name2idx_map, Py_NewRef(value));
    return 0;
}

PyGetSetDef graph_getset[] = {
    {"node_name2idx_map", get_node_map, set_node_map, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMappingMethods graph_mapping = {
    .mp_length = nullptr,
    .mp_subscript = graph_getitem,
    .mp_ass_subscript = graph_setitem,
};

PySequenceMethods graph_sequence = {
    .sq_length = nullptr,
    .sq_concat = nullptr,
    .sq_repeat = nullptr,
    .sq_item = graph_item,
    .was_sq_slice = nullptr,
    .sq_ass_item = nullptr,
    .was_sq_ass_slice = nullptr,
    .sq_contains = graph_contains,
};

// ---- method table ------------------------------------------------------------------------------

const Param p_edge[] = {{"edge", Check::Instance, &DiEdgeType, "DiEdge"}};
const Param p_edges[] = {{"edges", Check::ExactList, nullptr, "list[DiEdge]"}};
const Param p_pair[] = {{"edge", Check::ExactTuple, nullptr, "tuple[str, str]"}};
const Param p_node[] = {{"node", Check::Instance, &DiNodeType, "DiNode"}};
const Param p_nodes[] = {{"nodes", Check::ExactList, nullptr, "list[DiNode]"}};
const Param p_node_name[] = {{"node_name", Check::ExactStr, nullptr, "str"}};
const Param p_node_str[] = {{"node", Check::ExactStr, nullptr, "str"}};

const char *const d_direct_add_edge[] = {"直接添加一条边到图中", ":param edge: (src, dst, weight, attr)", nullptr};
const char *const d_add_edge[] = {"添加一条边到图中", ":param edge: (src, dst, weight, attr)", nullptr};
const char *const d_add_edges_from[] = {"添加一组边到图中", ":param edges: [DiEdge, ...]", nullptr};
const char *const d_update_edge[] = {"更新边的属性", ":param edge: (src, dst, weight, attr)", nullptr};
const char *const d_remove_edge[] = {"删除一条边", ":param edge: (src, dst)", nullptr};
const char *const d_add_node[] = {"添加节点到图中", ":param node: (node_name, attr)", ":return:", nullptr};
const char *const d_add_nodes_from[] = {"添加节点到图中", ":param nodes: [(node_name, attr), ...]", ":return:", nullptr};
const char *const d_update_node[] = {"更新节点的属性", ":param node: (node_name, attr)", ":return:", nullptr};
const char *const d_remove_node[] = {"删除节点", ":param node_name: node name", ":return:", nullptr};
const char *const d_get_node_list[] = {"获取所有节点", ":return: 节点列表", nullptr};
const char *const d_get_edge_list[] = {"获取所有边", ":return: 边列表", nullptr};
const char *const d_get_node[] = {"获取节点", ":param node: 节点名", ":return: 节点属性", nullptr};
const char *const d_get_edge[] = {"获取边的属性", ":param edge: (src, dst)", ":return: 边属性", nullptr};
const char *const d_compact[] = {"压缩节点数组", ":return:", nullptr};
const char *const d_clear[] = {"清空图", ":return:", nullptr};

const kst::FunctionDef graph_methods[] = {
    {"_direct_add_edge", "DiGraph._direct_add_edge", m_direct_add_edge, p_edge, d_direct_add_edge, nullptr, &DiGraphType},
    {"add_edge", "DiGraph.add_edge", m_add_edge, p_edge, d_add_edge, nullptr, &DiGraphType},
    {"add_edges_from", "DiGraph.add_edges_from", m_add_edges_from, p_edges, d_add_edges_from, nullptr, &DiGraphType},
    {"update_edge", "DiGraph.update_edge", m_update_edge, p_edge, d_update_edge, nullptr, &DiGraphType},
    {"remove_edge", "DiGraph.remove_edge", m_remove_edge, p_pair, d_remove_edge, nullptr, &DiGraphType},
    {"add_node", "DiGraph.add_node", m_add_node, p_node, d_add_node, nullptr, &DiGraphType},
    {"add_nodes_from", "DiGraph.add_nodes_from", m_add_nodes_from, p_nodes, d_add_nodes_from, nullptr, &DiGraphType},
    {"update_node", "DiGraph.update_node", m_update_node, p_node, d_update_node, nullptr, &DiGraphType},
    {"remove_node", "DiGraph.remove_node", m_remove_node, p_node_name, d_remove_node, nullptr, &DiGraphType},
    {"get_node_list", "DiGraph.get_node_list", m_get_node_list, {}, d_get_node_list, "list[str]", &DiGraphType},
    {"get_edge_list", "DiGraph.get_edge_list", m_get_edge_list, {}, d_get_edge_list, "list[tuple[str, str]]",
     &DiGraphType},
    {"get_node", "DiGraph.get_node", m_get_node, p_node_str, d_get_node, "DiNode", &DiGraphType},
    {"get_edge", "DiGraph.get_edge", m_get_edge, p_pair, d_get_edge, "DiEdge", &DiGraphType},
    {"compact_node_array", "DiGraph.compact_node_array", m_compact_node_array, {}, d_compact, nullptr, &DiGraphType},
    {"clear", "DiGraph.clear", m_clear, {}, d_clear, nullptr, &DiGraphType},
};

}  // namespace

PyTypeObject DiGraphType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnis.kestrum.DiGraph",
    .tp_basicsize = sizeof(DiGraphObject),
    .tp_dealloc = graph_dealloc,
    .tp_as_sequence = &graph_sequence,
    .tp_as_mapping = &graph_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "\n    A class representing a directed graph.\n    ",
    .tp_traverse = graph_traverse,
    .tp_clear = graph_clear,
    .tp_getset = graph_getset,
    .tp_init = graph_init,
    .tp_new = graph_new,
};

namespace kst {

bool ready_graph_type() { return PyType_Ready(&DiGraphType) == 0; }

bool add_graph_methods() {
    for (const auto &def : graph_methods)
        if (!add_function(reinterpret_cast<PyObject *>(&DiGraphType), &def, nullptr, state.module_name)) return false;
    return true;
}

}  // namespace kst
