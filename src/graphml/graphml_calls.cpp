// The calls that the graph module's GraphML sources and tarnis._graphio share: methods by interned
// name, keyword calls, and the built-in open and gzip.open of a path.
#include "graphml/graphml_io.hpp"

namespace tarnis::py::graphml {

PyObject *call1(PyObject *obj, PyObject *name, PyObject *a) {
    PyObject *argv[2] = {obj, a};
    return PyObject_VectorcallMethod(name, argv, 2, nullptr);
}

bool call_ok(PyObject *result) {
    Ref r(result);
    return static_cast<bool>(r);
}

PyObject *call_kw(PyObject *fn, std::initializer_list<PyObject *> args, const char *kwname, PyObject *kwvalue) {
    PyObject *argv[4];
    if (args.size() > 3) {
        PyErr_SetString(PyExc_SystemError, "call_kw: too many arguments");
        return nullptr;
    }
    size_t n = 0;
    for (PyObject *a : args) argv[n++] = a;
    argv[n] = kwvalue;
    Ref kwnames(Py_BuildValue("(s)", kwname));
    if (!kwnames) return nullptr;
    return PyObject_Vectorcall(fn, argv, n, kwnames.get());
}

PyObject *builtin_open() { return PyObject_GetAttrString(builtins(), "open"); }

PyObject *open_path(PyObject *file_path, PyObject *gzip, const char *mode) {
    if (gzip) return PyObject_CallMethod(gzip, "open", "Os", file_path, mode);
    Ref open(builtin_open());
    return open ? PyObject_CallFunction(open.get(), "Os", file_path, mode) : nullptr;
}

}  // namespace tarnis::py::graphml
