// The native GraphML writer and reader. Both give exactly what the standard-library route gives
// (ElementTree + minidom for writing, ElementTree for reading) for every input they accept; for
// anything else they report that the caller must take that route instead.
#pragma once

#include "frame/fast_path.hpp"
#include "graph/graph_module.hpp"

#include <cstddef>
#include <functional>
#include <memory>

namespace kst::graphml {

// Bytes the readers read and parse at a time: a document is never held whole.
constexpr Py_ssize_t kReadChunk = Py_ssize_t{1} << 20;

// ---- writing -------------------------------------------------------------------------------------

// The document of a graph, rendered whole in one pass over its dictionaries (so that nothing the
// graph does later shows in it) and handed out in blocks.
class RenderedDocument {
  public:
    virtual ~RenderedDocument() = default;
    // Hands the bytes to `emit` in order, in blocks of a few MiB; stops and returns false as soon
    // as `emit` does.
    virtual bool write(const std::function<bool(const char *, size_t)> &emit) const = 0;
};

// Renders the document into *out when everything in the graph is covered exactly: the three maps
// are plain dicts, names are plain strs, values are plain str/int/float/bool/None, every character
// is one XML 1.0 allows. Declined otherwise; Failed only when the rendering itself failed (memory).
Fast render_for_save(PyObject *graph, std::unique_ptr<RenderedDocument> *out);

// The portable document of a graph, which other GraphML readers take: keys typed with the
// standard's type names (boolean, long, double, string; a key whose values mix kinds gets the
// type that reads all of them back: double for ints with floats, string otherwise), one key per
// attribute name and domain, booleans as true/false, None values left out, and `edgedefault`
// as given; undirected, each pair of opposite edges is written once, as the first of the two in
// edge order, into *out. Covers what render_for_save covers: Declined when the graph holds
// something else; Failed with a ValueError for a character XML 1.0 does not allow (which no
// GraphML reader can take), or another error when the rendering failed (memory).
Fast render_portable(PyObject *graph, bool directed, std::unique_ptr<RenderedDocument> *out);

// ---- reading -------------------------------------------------------------------------------------

// Parses a document fed in pieces and then builds the graph through DiGraph, DiNode, DiEdge,
// add_node and add_edge, as the standard route does from an ElementTree.
class LoadParser {
  public:
    virtual ~LoadParser() = default;
    // false: the document needs the standard route (not UTF-8, not well-formed, a DOCTYPE, ...).
    virtual bool feed(const char *data, size_t size) = 0;
    virtual bool finish() = 0;
    // After a successful finish: the new graph, or null with the exception the standard route
    // raises for this document.
    virtual PyObject *build() = 0;
};

// A parser over `expat` (the interpreter's expat as the module state holds it); null, with no
// error set, when there is none or no memory for the parser: the caller then takes the
// element-tree route.
std::unique_ptr<LoadParser> make_load_parser(const PyExpat_CAPI *expat);

// A parser of the plain documents this module and other tools write, which gives what the
// parser above gives for every document it accepts and refuses (feed() or finish() false)
// anything else, which must then be read again from its start by the parser above. Null, with no
// error set, without memory.
std::unique_ptr<LoadParser> make_plain_load_parser();

// Reads a GraphML document of any tool from `file` (read(n) gives bytes) into typed records:
// (edgedefault, graphs, nodes, edges, defaults, hyperedge line), where edgedefault is the first
// graph element's (None without one), graphs the number of graph elements, nodes a list of
// (id, line, attributes), edges a list of (source, target, directed, line, attributes), defaults
// a list of (for, attr.name, value) of the keys that have one, and hyperedge line the line of
// the first hyperedge (0: none). Absent attributes are None. Data texts are converted by their
// key's attr.type: int and long as int(), float and double as float(), boolean and bool as
// true/false/1/0 in any case, NoneType's "None" as None, anything else kept as text. A document
// that is not well-formed XML, data of an undeclared key, a text that does not read as its
// type, or a key without an id raise ValueError naming `path` (a str) and the line.
PyObject *scan_graphml(const PyExpat_CAPI *expat, PyObject *file, PyObject *path);

}  // namespace kst::graphml
