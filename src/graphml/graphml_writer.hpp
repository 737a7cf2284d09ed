// The native GraphML writer (graphml_writer.cpp): the document of a graph in the graph module's
// format, exactly what the standard-library route (ElementTree + minidom) gives for every graph it
// covers, or in the portable dialect other tools read; for anything else it declines and the
// caller takes that route instead.
#pragma once

#include "frame/fast_path.hpp"
#include "graph/graph_module.hpp"
#include "thread_pool.hpp"

#include <cstddef>
#include <functional>
#include <memory>

namespace tarnis::py::graphml {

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

// The document render_for_save gives, written to the file descriptor `fd` in blocks of a few MiB
// as it is rendered, after a first pass over the attribute dicts that collects the keys (which
// come first in the document): memory stays at one block. Neither pass runs Python code, so the
// two see the same graph. On several threads (TARNIS_THREADS) the second pass reads the graph a
// window at a time into plain records while `pool`'s threads render and write the window before:
// the same bytes, memory at a few windows. Declined, maybe part-way with bytes written, where
// render_for_save declines; Failed with the error set when rendering or writing failed (an
// OSError from the write).
Fast stream_for_save(PyObject *graph, int fd, common::ModulePool &pool);

// The portable document of a graph, which other GraphML readers take: keys typed with the
// standard's type names (boolean, long, double, string; a key whose values mix kinds gets the
// type that reads all of them back: double for ints with floats, string otherwise), one key per
// attribute name and domain, booleans as true/false, None values left out, and `edgedefault`
// as given; undirected, each pair of opposite edges is written once, as the first of the two in
// edge order, into *out. Covers what render_for_save covers: Declined when the graph holds
// something else; Failed with a ValueError for a character XML 1.0 does not allow (which no
// GraphML reader can take), or another error when the rendering failed (memory).
Fast render_portable(PyObject *graph, bool directed, std::unique_ptr<RenderedDocument> *out);

}  // namespace tarnis::py::graphml
