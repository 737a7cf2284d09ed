// Declarations private to the graph module (tarnis.kestrum): its three types and the pieces that
// each source file contributes to module execution.
#pragma once

#include <cstddef>
#include "objects.hpp"
#include "scratch.hpp"

extern PyTypeObject DiNodeType;
extern PyTypeObject DiEdgeType;
extern PyTypeObject DiGraphType;

namespace kst {

inline constexpr const char *kModuleName = "tarnis.kestrum";

// Interned "tarnis.kestrum", set while the module executes.
extern PyObject *g_module_name;
// The executed module object (borrowed; the module lives for the process).
extern PyObject *g_module;

// values.cpp: readies DiNode and DiEdge, sets their special-method docstrings.
bool ready_value_types();
// graph.cpp: readies DiGraph; adds its methods.
bool ready_graph_type();
bool add_graph_methods();
// graphml.cpp: save_to_file and load_from_file.
bool add_graphml_functions(PyObject *module);
// pickling.cpp: __reduce__/__setstate__ of DiNode and DiEdge, or with `graph` DiGraph's refusal;
// and the reconstruction functions.
bool add_pickling_methods(bool graph);
bool add_unpickle_functions(PyObject *module);

// Sets the docstring of a slot wrapper (such as __init__) in a static type's dict.
bool set_slot_doc(PyTypeObject *type, const char *name, const char *const *lines);

// Calls a class with positional arguments, as Python code calling DiNode(name, attr) would.
PyObject *call_type(PyTypeObject *type, PyObject *a, PyObject *b = nullptr, PyObject *c = nullptr);

// self.<name>(arg), with the method looked up on the instance.
PyObject *call_method(PyObject *self, const char *name, PyObject *arg);

// New edges for DiGraph itself: keys[i] is the (src, dst) name pair, attrs[i] the attribute dict
// (both borrowed). The caller has checked what add_edge checks first: both endpoints are
// nodes, and every pair is new to the graph and to the batch.
struct NewEdges {
    kestrum_scratch::vector<PyObject *> keys;
    kestrum_scratch::vector<PyObject *> attrs;
    // Optional, one per edge when given: the endpoints' slots as node_name2idx_map has them and
    // the weights as float(attrs[i]["weight"]), for a caller that knows them already.
    kestrum_scratch::vector<int64_t> src, dst;
    kestrum_scratch::vector<double> weight;
};

// Adds the leading edges of `e` in one batch where that pays and their names, slots and weights
// need no Python code; returns how many it added (0: none, the caller adds them one at a time),
// or SIZE_MAX with an exception set when a dictionary write failed, with the edges from that
// one on not added, as the one-at-a-time path would stop.
size_t add_new_edges(PyObject *self, const NewEdges &e);

// KeyError whose single argument is `key` (a tuple key stays one argument).
void raise_key_error(PyObject *key);

}  // namespace kst
