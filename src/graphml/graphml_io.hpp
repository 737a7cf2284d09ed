// What the graph module's GraphML sources share: the entry points (graphml_entry.cpp) choose a
// route, the element-tree route (graphml_etree.cpp) and the native reader (graphml_load_*.cpp)
// read, and file replacement (file_replace.cpp) writes what either writer made.
#pragma once

#include "frame/fast_path.hpp"
#include "graph/graph_module.hpp"
#include "graphml/graphml_writer.hpp"

#include <functional>
#include <initializer_list>

namespace tarnis::py::graphml {

// ---- calls (graphml_entry.cpp) ----------------------------------------------------------------

PyObject *call1(PyObject *obj, PyObject *name, PyObject *a);
// Takes a call's result and tells whether it succeeded.
bool call_ok(PyObject *result);
// Calls fn(*args, **{kwname: kwvalue}), with at most three positional arguments.
PyObject *call_kw(PyObject *fn, std::initializer_list<PyObject *> args, const char *kwname, PyObject *kwvalue);
// A global name of the module (os, et, minidom), looked up when used as module code looks it up:
// the module's namespace, then the built-ins; NameError when neither has it.
PyObject *module_attr(const char *name);
PyObject *builtin_open();
// file_path opened in binary `mode` ("rb", "wb"): through gzip.open when `gzip` (the module) is
// given, else the built-in open.
PyObject *open_path(PyObject *file_path, PyObject *gzip, const char *mode);
// file_path opened for reading, decompressed when `zipped`.
PyObject *open_to_read(PyObject *file_path, bool zipped);

// ---- values -----------------------------------------------------------------------------------

// What a key's declared attr.type makes of its data texts: int() for "int", float() for
// "float", the text itself for anything else.
enum class Conv : uint8_t { Text, Int, Float };
// attr_type is whatever the key declared (None when it declared nothing).
Conv conv_of(PyObject *attr_type);
// The value of a data text (a str, or None for no text) under `conv`; a new reference.
PyObject *convert_text(Conv conv, PyObject *text);

// ---- the element-tree route (graphml_etree.cpp) -----------------------------------------------

// The pretty-printed document of `graph`: element tree, compact UTF-8 bytes, minidom, toprettyxml.
PyObject *etree_document(PyObject *graph);
// Loading from the file on: read, decode, et.fromstring, findall, and the graph built element by
// element. `opened`: the file as this load opened it (read from where it stands, and closed), or
// null to open file_path.
PyObject *etree_load(PyObject *file_path, bool zipped, PyObject *opened);

// ---- writing the file (file_replace.cpp) ------------------------------------------------------

// What a save writes: the native writer's rendering, or the text the element-tree route made.
struct Document {
    const RenderedDocument *rendered = nullptr;
    PyObject *text = nullptr;
};

// Writes the document to `file_path`, gzip-compressed when `gzip` (the module) is given: through a
// temporary file where that cannot be told from writing in place, which a failure then leaves as it
// was; otherwise, or when the file system refuses the temporary file, in place. `prepare` and
// `stream`, when given, are FileOutput's: prepare fills `doc` before it is first written.
bool write_document(PyObject *file_path, const Document &doc, PyObject *gzip, std::function<bool()> prepare = {},
                    std::function<Fast(int fd)> stream = {});

}  // namespace tarnis::py::graphml
