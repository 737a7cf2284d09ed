// tarnis._graphio: the native side of tarnis.io, private to the package. It renders a DiGraph as
// a portable GraphML document with the graph module's own writer (graphml_writer.cpp), so that a
// graph another tool can read is written as fast as one in the graph module's format, reads the
// structure of other tools' GraphML documents (graphml_foreign.hpp), and puts files in place by
// the rule save_to_file follows (file_replace.cpp).
#include "graph/graph_module.hpp"
#include "graphml/file_replace.hpp"
#include "graphml/graphml_foreign.hpp"
#include "graphml/graphml_writer.hpp"

#include <vector>

namespace tarnis::py {

namespace {

constexpr const char *kModuleName = "tarnis._graphio";

// Every object the module keeps between calls, filled while it executes.
struct ModuleState {
    PyTypeObject *graph_type;  // tarnis.kestrum.DiGraph, owned for the process
    const PyExpat_CAPI *expat;  // the interpreter's expat, or null (the reader then declines)
} state{};

// The rendered document's bytes in blocks of a few MiB, or None when the renderer declined.
PyObject *blocks_of(tarnis::py::Fast rendered, const std::unique_ptr<tarnis::py::graphml::RenderedDocument> &doc) {
    switch (rendered) {
        case tarnis::py::Fast::Done: break;
        case tarnis::py::Fast::Declined: Py_RETURN_NONE;
        case tarnis::py::Fast::Failed: return nullptr;
    }
    Ref blocks(PyList_New(0));
    if (!blocks) return nullptr;
    const bool ok = guarded(false, [&] {
        return doc->write([&](const char *p, size_t n) {
            Ref block(PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n)));
            return block && PyList_Append(blocks.get(), block.get()) == 0;
        });
    });
    return ok ? blocks.release() : nullptr;
}

bool is_graph(PyObject *graph) {
    if (PyObject_TypeCheck(graph, state.graph_type)) return true;
    tarnis::py::raise_arg_type("graph", "tarnis.kestrum.DiGraph", graph);
    return false;
}

// render_graphml(graph, directed) -> list[bytes] | None
//
// The document's bytes in blocks of a few MiB, or None when the graph holds something the
// native writer does not cover (attribute values other than str, int, float, bool and None,
// names that are not plain strs); the caller then converts those first.
const tarnis::py::Param render_graphml_params[] = {{"graph"}, {"directed"}};

PyObject *render_graphml(PyObject *, PyObject **args) {
    if (!is_graph(args[0])) return nullptr;
    const int directed = PyObject_IsTrue(args[1]);
    if (directed < 0) return nullptr;
    std::unique_ptr<tarnis::py::graphml::RenderedDocument> doc;
    return blocks_of(tarnis::py::graphml::render_portable(args[0], directed, &doc), doc);
}

// render_saved(graph) -> list[bytes] | None
//
// The bytes save_to_file writes for graph, in blocks, or None where its native writer does not
// cover the graph (save_to_file then takes the element-tree route).
const tarnis::py::Param render_saved_params[] = {{"graph"}};

PyObject *render_saved(PyObject *, PyObject **args) {
    if (!is_graph(args[0])) return nullptr;
    std::unique_ptr<tarnis::py::graphml::RenderedDocument> doc;
    return blocks_of(tarnis::py::graphml::render_for_save(args[0], &doc), doc);
}

// write_files(outputs) -> None
//
// outputs: a sequence of (path, write, compresslevel): path a str, write a callable that writes
// the file's bytes into the binary file it is given (and may be called a second time, when a
// file system refuses the replacement and the file is written in place), compresslevel None for
// a plain file or gzip's level. Every file is written before any is put in place; see
// file_replace.hpp.
const tarnis::py::Param write_files_params[] = {{"outputs"}};

PyObject *write_files(PyObject *, PyObject **args) {
    // Owned copies: the writers run Python code, which may change the caller's sequence.
    Ref items(PySequence_Tuple(args[0]));
    if (!items) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    Ref gzip;
    std::vector<Ref> held;
    std::vector<tarnis::py::graphml::FileOutput> outputs;
    held.reserve(static_cast<size_t>(n) * 2);
    outputs.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyTuple_GET_ITEM(items.get(), i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3 || !PyUnicode_Check(PyTuple_GET_ITEM(item, 0)) ||
            !PyCallable_Check(PyTuple_GET_ITEM(item, 1))) {
            PyErr_SetString(PyExc_TypeError, "write_files() takes (path: str, write: callable, compresslevel) tuples");
            return nullptr;
        }
        PyObject *level_obj = PyTuple_GET_ITEM(item, 2);
        int level = -1;
        if (level_obj != Py_None) {
            const long v = PyLong_AsLong(level_obj);
            if (v == -1 && PyErr_Occurred()) return nullptr;
            if (v < 0 || v > 9) {
                PyErr_SetString(PyExc_ValueError, "compresslevel must be None or between 0 and 9");
                return nullptr;
            }
            level = static_cast<int>(v);
            if (!gzip && !(gzip = Ref(PyImport_ImportModule("gzip")))) return nullptr;
        }
        held.emplace_back(Py_NewRef(PyTuple_GET_ITEM(item, 0)));
        held.emplace_back(Py_NewRef(PyTuple_GET_ITEM(item, 1)));
        PyObject *write = held.back().get();
        outputs.push_back({held[held.size() - 2].get(), level >= 0 ? gzip.get() : nullptr, level,
                           [write](PyObject *file) { return static_cast<bool>(Ref(PyObject_CallOneArg(write, file))); }});
    }
    const bool ok = guarded(false, [&] { return tarnis::py::graphml::write_files(outputs); });
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

// scan_graphml(file, path) -> tuple: see graphml_foreign.hpp.
const tarnis::py::Param scan_graphml_params[] = {{"file"}, {"path", tarnis::py::Check::Instance, &PyUnicode_Type}};

PyObject *scan_graphml(PyObject *, PyObject **args) {
    return tarnis::py::graphml::scan_graphml(state.expat, args[0], args[1]);
}

const char *const render_graphml_doc[] = {"The portable GraphML document of graph as a list of bytes blocks, or None when the graph holds values the native writer does not cover.", nullptr};
const char *const render_saved_doc[] = {"The document save_to_file writes for graph as a list of bytes blocks, or None when its native writer does not cover the graph.", nullptr};
const char *const write_files_doc[] = {"Writes each (path, write, compresslevel) of outputs through a temporary file where the target can be replaced, putting them in place only once all were written.", nullptr};
const char *const scan_graphml_doc[] = {"The typed records of the GraphML document read from file (read(n) gives bytes): (edgedefault, graphs, nodes, edges, defaults, hyperedge line).", nullptr};

const tarnis::py::FunctionDef methods[] = {
    {"render_graphml", "render_graphml", render_graphml, render_graphml_params, render_graphml_doc},
    {"render_saved", "render_saved", render_saved, render_saved_params, render_saved_doc},
    {"write_files", "write_files", write_files, write_files_params, write_files_doc},
    {"scan_graphml", "scan_graphml", scan_graphml, scan_graphml_params, scan_graphml_doc},
};

// Takes DiGraph from the graph module, checked to have the layout this module reads.
bool exec_body(PyObject *module) {
    Ref name(PyUnicode_InternFromString(kModuleName));
    if (!name) return false;
    for (const tarnis::py::FunctionDef &def : methods)
        if (!tarnis::py::add_function(module, &def, nullptr, name.get())) return false;
    Ref kestrum(PyImport_ImportModule("tarnis.kestrum"));
    if (!kestrum) return false;
    PyTypeObject *graph = tarnis::py::import_type(kestrum.get(), "tarnis.kestrum", "DiGraph", sizeof(DiGraphObject));
    if (!graph) return false;
    Py_XSETREF(state.graph_type, graph);
    state.expat = tarnis::py::graphml::expat_api();
    return true;
}

// Nothing to forget: the graph type is kept only once the body has succeeded.
tarnis::py::ModuleFrame frame{kModuleName, "_graphio", exec_body, nullptr, nullptr, "Native helpers of tarnis.io (private)."};

}  // namespace

}  // namespace tarnis::py

PyMODINIT_FUNC PyInit__graphio(void) { return tarnis::py::frame.init(); }
