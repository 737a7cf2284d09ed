// tarnis._graphio: the native side of tarnis.io, private to the package. It renders a DiGraph as
// a portable GraphML document with the graph module's own writer (graphml_writer.cpp), so that a
// graph another tool can read is written as fast as one in the graph module's format, and reads
// the structure of other tools' GraphML documents (graphml_foreign.cpp).
#include "graph/graph_module.hpp"
#include "graphml/graphml_expat.hpp"
#include "graphml/graphml_fast.hpp"

namespace {

constexpr const char *kModuleName = "tarnis._graphio";

// Every object the module keeps between calls, filled while it executes.
struct ModuleState {
    PyTypeObject *graph_type;  // tarnis.kestrum.DiGraph, owned for the process
    const PyExpat_CAPI *expat;  // the interpreter's expat, or null (the reader then declines)
} state{};

// render_graphml(graph, directed, /) -> list[bytes] | None
//
// The document's bytes in blocks of a few MiB, or None when the graph holds something the
// native writer does not cover (attribute values other than str, int, float, bool and None,
// names that are not plain strs); the caller then converts those first.
PyObject *render_graphml(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "render_graphml() takes 2 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject *graph = args[0];
    if (!PyObject_TypeCheck(graph, state.graph_type)) {
        kst::raise_arg_type("graph", "tarnis.kestrum.DiGraph", graph);
        return nullptr;
    }
    const int directed = PyObject_IsTrue(args[1]);
    if (directed < 0) return nullptr;
    std::unique_ptr<kst::graphml::RenderedDocument> doc;
    switch (kst::graphml::render_portable(graph, directed, &doc)) {
        case kst::Fast::Done: break;
        case kst::Fast::Declined: Py_RETURN_NONE;
        case kst::Fast::Failed: return nullptr;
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

// scan_graphml(file, path, /) -> tuple: see graphml_fast.hpp.
PyObject *scan_graphml(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyUnicode_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "scan_graphml() takes a file and its path (a str)");
        return nullptr;
    }
    return kst::graphml::scan_graphml(state.expat, args[0], args[1]);
}

PyMethodDef methods[] = {
    {"render_graphml", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(render_graphml)), METH_FASTCALL,
     "render_graphml(graph, directed, /)\n--\n\nThe portable GraphML document of graph as a list of bytes "
     "blocks, or None when the graph holds values the native writer does not cover."},
    {"scan_graphml", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan_graphml)), METH_FASTCALL,
     "scan_graphml(file, path, /)\n--\n\nThe typed records of the GraphML document read from file (read(n) gives "
     "bytes): (edgedefault, graphs, nodes, edges, defaults, hyperedge line)."},
    {nullptr, nullptr, 0, nullptr},
};

// Takes DiGraph from the graph module, checked to have the layout this module reads.
bool exec_body(PyObject *) {
    Ref kestrum(PyImport_ImportModule("tarnis.kestrum"));
    if (!kestrum) return false;
    PyTypeObject *graph = kst::import_type(kestrum.get(), "tarnis.kestrum", "DiGraph", sizeof(DiGraphObject));
    if (!graph) return false;
    Py_XSETREF(state.graph_type, graph);
    state.expat = kst::graphml::expat_api();
    return true;
}

// Nothing to forget: the graph type is kept only once the body has succeeded.
kst::ModuleFrame frame{kModuleName, "_graphio", exec_body, nullptr, nullptr, "Native helpers of tarnis.io (private).",
                       methods};

}  // namespace

PyMODINIT_FUNC PyInit__graphio(void) { return frame.init(); }
