// Declarations private to the graph module (tarnis.kestrum): its three types and the pieces that
// each source file contributes to module execution.
#pragma once

#include <cstddef>
#include "frame/fast_path.hpp"
#include "frame/objects.hpp"
#include "graph/graph_objects.hpp"
#include "scratch.hpp"
#include "thread_pool.hpp"

struct PyExpat_CAPI;  // the interpreter's expat (pyexpat.h)

namespace tarnis::py {

extern PyTypeObject DiNodeType;
extern PyTypeObject DiEdgeType;
extern PyTypeObject DiGraphType;

inline constexpr const char *kModuleName = "tarnis.kestrum";

// Every object the graph module keeps between calls, filled while it executes (kestrum_module.cpp):
// names used per element, per edge or per call, interned, since a save, load or build of a large
// graph makes millions of calls with the same names. Names and default tuples are
// made once per process and kept even when an execution fails (a type may still use them); what
// came from the module itself (the module, its et and minidom) is dropped again then.
struct ModuleState {
    PyObject *module_name;  // interned "tarnis.kestrum"
    PyObject *module;       // the executed module (borrowed; it lives for the process)
    // Attribute names of DiNode and DiEdge, and the weight key.
    PyObject *src, *dst, *name, *attr, *weight;
    // Methods DiGraph calls on itself (a subclass may override them).
    PyObject *get_node, *get_edge, *remove_node, *remove_edge, *add_nodes_from, *direct_add_edge;
    // operator.itemgetter(1), which compact_node_array sorts by.
    PyObject *by_index;
    // Default argument tuples: (None,) for DiNode and DiEdge, (10,) for DiGraph.
    PyObject *none_default, *graph_defaults;
    // Names of the GraphML routes.
    PyObject *set, *get, *text, *keys, *items, *read, *write, *close, *flush, *seek, *fileno, *append, *tostring, *findall;
    PyObject *node, *edge, *data, *key, *id, *for_, *attr_name, *attr_type, *source, *target;
    PyObject *graphml_suffix, *graphmlz_suffix, *int_, *float_, *add_node, *add_edge;
    // The brace form ElementTree gives names in the GraphML namespace.
    PyObject *ns_key, *ns_data, *ns_graph_node, *ns_graph_edge, *ns_root;
    // The modules bound as et and minidom when the module executed (strong): while the module
    // still binds these, the native GraphML routes stand in for them.
    PyObject *bound_et, *bound_minidom;
    // The interpreter's expat, or null when it cannot be used (the native reader then declines).
    const PyExpat_CAPI *expat;
    // The threads a save renders its document on (TARNIS_THREADS): started on the first save that
    // can use more than one, ended when the module goes.
    common::ModulePool pool;
};
extern ModuleState state;

// values.cpp: readies DiNode and DiEdge, sets their special-method docstrings.
bool ready_value_types();

// The weight rule of DiEdge (values.cpp): attr["weight"] becomes float(value), or 0.0 when there is
// none (value null). A new reference.
PyObject *edge_weight(PyObject *value);
// The same where it runs no Python code (no value, or an exact float, int or str) into *out (the
// value itself when it is a float already); Declined for any other value and for one float()
// refuses, which the general path then raises.
Fast plain_edge_weight(PyObject *value, Ref *out);
// The store's weight of an edge: attr["weight"] as a real number (its __float__); TypeError for a
// None attr, KeyError without a weight.
bool store_weight(PyObject *attr, double *out);
// The same where it runs no Python code (an exact dict holding an exact float or int); Declined
// otherwise.
Fast plain_store_weight(PyObject *attr, double *out);
// graph_type.cpp: readies DiGraph; adds its methods.
bool ready_graph_type();
bool add_graph_methods();
// graphml_entry.cpp: save_to_file and load_from_file.
bool add_graphml_functions(PyObject *module);
// pickling.cpp: __reduce__/__setstate__ of DiNode and DiEdge, or with `graph` DiGraph's refusal;
// and the reconstruction functions.
bool add_pickling_methods(bool graph);
bool add_unpickle_functions(PyObject *module);

// Sets the docstring of a slot wrapper (such as __init__) in a static type's dict.
bool set_slot_doc(PyTypeObject *type, const char *name, const char *const *lines);

// Calls a class with positional arguments, as Python code calling DiNode(name, attr) would.
PyObject *call_type(PyTypeObject *type, PyObject *a, PyObject *b = nullptr, PyObject *c = nullptr);

// self.<name>(arg), with the method looked up on the instance (`name` one of the state's names).
PyObject *call_method(PyObject *self, PyObject *name, PyObject *arg);

// New edges for DiGraph itself: keys[i] is the (src, dst) name pair, attrs[i] the attribute dict
// (the batch's own references, so that a caller keeps them nowhere else). The caller has checked
// what add_edge checks first: both endpoints are nodes, and every pair is new to the graph and
// to the batch.
struct NewEdges {
    common::scratch::vector<Ref> keys;
    common::scratch::vector<Ref> attrs;
    // Optional, one per edge when given: the endpoints' slots as node_name2idx_map has them and
    // the weights as float(attrs[i]["weight"]), for a caller that knows them already.
    common::scratch::vector<int64_t> src, dst;
    common::scratch::vector<double> weight;
};

// Adds the leading edges of `e` in one batch where that pays and their names, slots and weights
// need no Python code (graph_batch.cpp): Done with *added of them added (at least one; the caller
// adds the rest one at a time), Declined with none added and `e` as it was, or Failed when a
// dictionary write failed, with the edges from that one on not added, as the one-at-a-time path
// would stop (none of them, for a large batch into a graph without edges, which is written in
// one piece). Once the store holds the batch, `e.weight` is given back (empty).
Fast add_new_edges(PyObject *self, NewEdges &e, size_t *added);

// The (src, dst) key of an edge. A key of two strs can be part of no reference cycle, so it is
// kept out of the collector's sight from the start, as the collector would leave it the first
// time it met it: a build of millions of keys then sets off no full collection of its own.
inline PyObject *key_of(PyObject *src, PyObject *dst) {
    PyObject *key = PyTuple_Pack(2, src, dst);
    if (key && PyUnicode_CheckExact(src) && PyUnicode_CheckExact(dst)) PyObject_GC_UnTrack(key);
    return key;
}

// The slot node_map gives `name` where that lookup runs no Python code of the map's and the value
// is a plain slot: Done with it; Declined when the map is not an exact dict, holds no such name, or
// gives a value that is not an exact int from 0 up; Failed when the lookup raised (a name's own
// __hash__ or __eq__). A fast path's one rule for a slot (graph_ops.cpp).
Fast plain_slot(PyObject *node_map, PyObject *name, int64_t *out);

// KeyError whose single argument is `key` (a tuple key stays one argument).
void raise_key_error(PyObject *key);

}  // namespace tarnis::py
