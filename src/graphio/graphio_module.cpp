// tarnis._graphio: the native side of tarnis.io, private to the package. It renders a DiGraph as
// a portable GraphML document with the graph module's own writer (graphml_writer.cpp), so that a
// graph another tool can read is written as fast as one in the graph module's format, and reads
// the structure of other tools' GraphML documents (graphml_foreign.cpp).
#include "graph/graph_module.hpp"
#include "graphml/graphml_expat.hpp"
#include "graphml/graphml_fast.hpp"

namespace {

constexpr const char *kModuleName = "tarnis._graphio";

// What the module keeps between calls, filled while it executes.
struct State {
    PyTypeObject *graph_type = nullptr;  // tarnis.kestrum.DiGraph, owned for the process
    const PyExpat_CAPI *expat = nullptr;
} state;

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

// Takes DiGraph from the graph module and checks that its instances have the layout this module
// reads.
int graphio_exec(PyObject *) {
    if (state.graph_type) return 0;
    Ref kestrum(PyImport_ImportModule("tarnis.kestrum"));
    if (!kestrum) return -1;
    Ref type(PyObject_GetAttrString(kestrum.get(), "DiGraph"));
    if (!type) return -1;
    if (!PyType_Check(type.get()) ||
        reinterpret_cast<PyTypeObject *>(type.get())->tp_basicsize < static_cast<Py_ssize_t>(sizeof(DiGraphObject))) {
        PyErr_Format(PyExc_ImportError, "%s: tarnis.kestrum.DiGraph does not have the layout this module was built with",
                     kModuleName);
        return -1;
    }
    state.graph_type = reinterpret_cast<PyTypeObject *>(type.release());
    state.expat = kst::graphml::expat_api();
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(graphio_exec)},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef graphio_def = kst::module_def("_graphio", "Native helpers of tarnis.io (private).", methods, slots);

}  // namespace

PyMODINIT_FUNC PyInit__graphio(void) { return PyModuleDef_Init(&graphio_def); }
