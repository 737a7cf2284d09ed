// What the files of tarnis._compact share: the module's state, the Graph objects' making and
// reading (compact_module.cpp, with the Names and Reader types) and each file's step of the
// module's assembly (compact_sources.cpp, compact_graphml.cpp, compact_arrow.cpp,
// compact_output.cpp, compact_state.cpp).
#pragma once

#include "frame/objects.hpp"

#include <cstdint>
#include <memory>
#include <span>

#include "compact_graph.hpp"
#include "thread_pool.hpp"

struct PyExpat_CAPI;  // the interpreter's expat (pyexpat.h)

namespace tarnis::py {

// Everything tarnis._compact keeps between calls, in one place (defined in compact_module.cpp),
// filled while the module executes and emptied when it goes.
struct CompactState {
    // The module's threads for ranking and reading (TARNIS_THREADS): started on first need, ended
    // with the module; get() is null without memory.
    common::ModulePool pool;
    PyTypeObject *digraph_type = nullptr;  // tarnis.kestrum.DiGraph, owned for the process
    const PyExpat_CAPI *expat = nullptr;   // the interpreter's expat, asked once; null if unusable
    PyObject *reader_defaults = nullptr;   // Reader's default arguments, ("#",), kept for the process
};
extern CompactState compact_state;

// A Graph object made of `edges` (node numbers below n), owning `names` (may be null); null
// with ValueError((None, "sum", node name or number, message)) for a node whose out-weights sum to infinity, or
// MemoryError.
PyObject *build_graph(compact::EdgeBuffer &edges, uint64_t n, bool directed, std::unique_ptr<compact::NameTable> names);
// A Graph object owning g.
PyObject *wrap_graph(std::unique_ptr<compact::Graph> g);
// The compact graph of a Graph object, or null with TypeError.
compact::Graph *graph_of(PyObject *obj);
// Adds from_graphml, its scanner constants and its piece knobs (compact_graphml.cpp); asks for
// the interpreter's expat, once.
bool add_graphml(PyObject *module);
// Adds best_first and score_table (compact_output.cpp).
bool add_output(PyObject *module);
// Adds from_pieces and rows_from_pieces, graphs and rows from columns in memory, and name_buffers
// (compact_arrow.cpp).
bool add_arrow(PyObject *module);
// Adds graph_state and from_state, a graph as bytes and back (compact_state.cpp).
bool add_state(PyObject *module);
// Adds from_index_arrays, from_name_lists, from_digraph and from_adjacency (compact_sources.cpp).
bool add_sources(PyObject *module);
// Adds each of `defs` to `ns` (the module, or a type's dict for methods), with `defaults` (borrowed,
// may be null) for every one of them.
bool add_defs(PyObject *ns, std::span<const FunctionDef> defs, PyObject *defaults = nullptr);

}  // namespace tarnis::py
