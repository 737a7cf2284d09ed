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

namespace tarnis::py::graph {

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
        tarnis::py::raise_none_not_subscriptable();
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

// ---- dictionary helpers that raise what the same Python operations raise ------------------------

int dict_contains(PyObject *d, PyObject *key) {
    if (d == Py_None) {
        tarnis::py::raise_none_not_iterable();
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
        tarnis::py::raise_none_not_subscriptable();
        return nullptr;
    }
    PyObject *value = nullptr;
    int found = PyDict_GetItemRef(d, key, &value);
    if (found == 0) tarnis::py::raise_key_error(key);
    return value;
}

// The store, or a clear error for a graph whose __init__ never ran.
store::CDiGraph *store_of(PyObject *self) {
    store::CDiGraph *g = as_graph(self)->graph;
    if (!g) tarnis::py::raise_no_store();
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
void raise_edge_error(PyObject *exc, const char *pre, PyObject *src, PyObject *dst, const char *post, bool quoted) {
    Ref s(tarnis::py::format_plain(src)), d(tarnis::py::format_plain(dst));
    if (!s || !d) return;
    Ref msg(quoted ? PyUnicode_FromFormat("%s\"%U->%U\"%s", pre, s.get(), d.get(), post)
                   : PyUnicode_FromFormat("%s%U->%U%s", pre, s.get(), d.get(), post));
    if (!msg) return;
    if (exc == PyExc_KeyError) tarnis::py::raise_key_error(msg.get());
    else PyErr_SetObject(exc, msg.get());
}

void raise_node_error(PyObject *exc, const char *pre, PyObject *name, const char *post, bool quoted) {
    Ref n(PyObject_Str(name));
    if (!n) return;
    Ref msg(quoted ? PyUnicode_FromFormat("%s\"%U\"%s", pre, n.get(), post) : PyUnicode_FromFormat("%s%U%s", pre, n.get(), post));
    if (!msg) return;
    if (exc == PyExc_KeyError) tarnis::py::raise_key_error(msg.get());
    else PyErr_SetObject(exc, msg.get());
}

void raise_node_exists(PyObject *name) { raise_node_error(PyExc_KeyError, "Node ", name, " already exists in the graph."); }

void raise_edge_exists(PyObject *src, PyObject *dst) {
    raise_edge_error(PyExc_KeyError, "Edge ", src, dst, " already exists in the graph.");
}

void raise_edge_missing(PyObject *src, PyObject *dst, bool quoted) {
    raise_edge_error(PyExc_KeyError, "Edge ", src, dst, " does not exist in the graph.", quoted);
}

PyObject *keys_of(PyObject *d) {
    if (d == Py_None) {
        tarnis::py::raise_none_no_attribute("keys");
        return nullptr;
    }
    return PyDict_Keys(d);
}

PyObject *new_edge_key(PyObject *edge_map, PyObject *src, PyObject *dst) {
    Ref key(key_of(src, dst));
    if (!key) return nullptr;
    const int present = dict_contains(edge_map, key.get());
    if (present < 0) return nullptr;
    if (present) {
        raise_edge_exists(src, dst);
        return nullptr;
    }
    return key.release();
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

}  // namespace tarnis::py::graph

namespace tarnis::py {

Fast plain_slot(PyObject *node_map, PyObject *name, int64_t *out) {
    if (!PyDict_CheckExact(node_map)) return Fast::Declined;
    PyObject *v = nullptr;
    const int found = PyDict_GetItemRef(node_map, name, &v);
    if (found < 0) return Fast::Failed;
    if (!found) return Fast::Declined;
    Ref held(v);
    if (!PyLong_CheckExact(v)) return Fast::Declined;
    const long long idx = PyLong_AsLongLong(v);
    if (idx < 0) {
        PyErr_Clear();  // an overflow, or a slot no store has
        return Fast::Declined;
    }
    *out = idx;
    return Fast::Done;
}

}  // namespace tarnis::py
