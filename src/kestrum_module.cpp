// Module frame of tarnis.kestrum: multi-phase initialisation with one module instance per
// process, the GIL declaration, the version warning and the names the module binds.
#include "graph_module.hpp"

#include <cstdlib>

namespace kst {

// Interned module name, created while the module body runs and released by forget_state; it is
// null before that and after teardown.
PyObject *g_module_name = nullptr;
// Borrowed pointer to the executing module: no reference is held, and forget_state resets it.
PyObject *g_module = nullptr;

namespace {

// Binds the os, ElementTree and minidom modules as attributes named os, et and minidom; returns
// false with the import or binding error set.
bool bind_standard_modules(PyObject *module) {
    Ref os(PyImport_ImportModule("os"));
    if (!os || PyModule_AddObjectRef(module, "os", os.get()) < 0) return false;
    Ref et(PyImport_ImportModule("xml.etree.ElementTree"));
    if (!et || PyModule_AddObjectRef(module, "et", et.get()) < 0) return false;
    Ref dom(PyImport_ImportModule("xml.dom"));
    if (!dom) return false;
    Ref minidom(PyImport_ImportModule("xml.dom.minidom"));
    if (!minidom || PyModule_AddObjectRef(module, "minidom", minidom.get()) < 0) return false;
    return true;
}

bool exec_body(PyObject *module) {
    Ref builtins(PyImport_ImportModule("builtins"));
    if (!builtins || PyModule_AddObjectRef(module, "__builtins__", builtins.get()) < 0) return false;
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *existing = nullptr;
    // Adds the module to sys.modules under kModuleName only when no entry exists, so an existing
    // entry is kept. The fetched reference is dropped at once, since only whether it exists
    // matters.
    if (PyDict_GetItemStringRef(modules, kModuleName, &existing) < 0) return false;
    Py_XDECREF(existing);
    if (!existing && PyDict_SetItemString(modules, kModuleName, module) < 0) return false;

    g_module_name = PyUnicode_InternFromString(kModuleName);
    if (!g_module_name) return false;
    g_module = module;

    // Each type is made ready before it is bound as a module attribute; a false return leaves the
    // helper's exception set.
    if (!ready_value_types()) return false;
    if (PyModule_AddObjectRef(module, "DiNode", reinterpret_cast<PyObject *>(&DiNodeType)) < 0) return false;
    if (PyModule_AddObjectRef(module, "DiEdge", reinterpret_cast<PyObject *>(&DiEdgeType)) < 0) return false;
    if (!ready_graph_type()) return false;
    if (PyModule_AddObjectRef(module, "DiGraph", reinterpret_cast<PyObject *>(&DiGraphType)) < 0) return false;

    if (!bind_standard_modules(module)) return false;
    Ref all(Py_BuildValue("[sssss]", "DiGraph", "DiEdge", "DiNode", "save_to_file", "load_from_file"));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;

    // The pickling methods are added twice, with false before the graph methods and true after
    // them; the chain stops at the first helper that fails.
    return add_pickling_methods(false) && add_graph_methods() && add_pickling_methods(true) &&
           add_graphml_functions(module) && add_unpickle_functions(module);
}

// Undoes exec_body's global state: drops the interned name, forgets the borrowed module pointer
// and clears the graphml state.
void forget_state() {
    Py_CLEAR(g_module_name);
    g_module = nullptr;
    clear_graphml_state();
}

ModuleFrame frame{kModuleName, "kestrum", exec_body, forget_state};

}  // namespace

// Sets the docstring of a slot wrapper on `type` from `lines`. A missing name, or an attribute
// that is no slot wrapper, returns true without change; false means an exception is set.
bool set_slot_doc(PyTypeObject *type, const char *name, const char *const *lines) {
    Ref dict(PyType_GetDict(type));
    if (!dict) return false;
    PyObject *wrapper = nullptr;
    if (PyDict_GetItemStringRef(dict.get(), name, &wrapper) < 0) return false;
    Ref w(wrapper);
    if (!w || !Py_IS_TYPE(w.get(), &PyWrapperDescr_Type)) return true;
    Ref doc(make_doc(lines, 8));
    if (!doc) return false;
    const char *text = PyUnicode_AsUTF8(doc.get());
    if (!text) return false;
    // Slot wrappers read their docstring from a shared table entry; give this one its own copy.
    auto *descr = reinterpret_cast<PyWrapperDescrObject *>(w.get());
    // The copy keeps every other field of the shared entry and replaces only doc, so other
    // wrappers that use that entry keep their text.
    auto *base = new wrapperbase(*descr->d_base);
    base->doc = strdup(text);
    if (!base->doc) {
        delete base;
        PyErr_NoMemory();
        return false;
    }
    descr->d_base = base;
    return true;
}

// Calls the type with the leading non-null arguments: with only `a` given, n is 1; with `a` and
// `b`, n is 2.
PyObject *call_type(PyTypeObject *type, PyObject *a, PyObject *b, PyObject *c) {
    PyObject *args[3] = {a, b, c};
    size_t n = c ? 3 : b ? 2 : 1;
    return PyObject_Vectorcall(reinterpret_cast<PyObject *>(type), args, n, nullptr);
}

PyObject *call_method(PyObject *self, const char *name, PyObject *arg) {
    Ref n(PyUnicode_FromString(name));
    return n ? PyObject_CallMethodOneArg(self, n.get(), arg) : nullptr;
}

// Builds the KeyError instance from the key first and raises that instance, so a tuple key is not
// unpacked into the exception's args.
void raise_key_error(PyObject *key) {
    Ref exc(PyObject_CallOneArg(PyExc_KeyError, key));
    if (exc) PyErr_SetObject(PyExc_KeyError, exc.get());
}

}  // namespace kst

// Entry point that hands initialisation to the frame built with exec_body and forget_state.
PyMODINIT_FUNC PyInit_kestrum(void) { return kst::frame.init(); }
