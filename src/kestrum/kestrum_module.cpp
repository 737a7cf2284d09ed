// Module frame of tarnis.kestrum: multi-phase initialisation with one module instance per
// process, the GIL declaration, the version warning and the names the module binds.
#include "graph/graph_module.hpp"
#include "graphml/graphml_scan.hpp"

#include <cstdlib>

namespace tarnis::py {

// Shared by the whole process: fill_state and exec_body fill its slots, and the interned names and
// default tuples stay set after a failed execution, so a later one reuses them.
ModuleState state{};

namespace {

// The interned names of the state and their texts.
struct NamedSlot {
    // A pointer to the ModuleState member that receives the interned string made from text.
    PyObject *ModuleState::*slot;
    const char *text;
};
// Each entry is interned into its slot once, the first time fill_state finds that slot empty.
constexpr NamedSlot kNames[] = {
    {&ModuleState::src, "src"}, {&ModuleState::dst, "dst"}, {&ModuleState::name, "name"},
    {&ModuleState::attr, "attr"}, {&ModuleState::weight, "weight"},
    {&ModuleState::get_node, "get_node"}, {&ModuleState::get_edge, "get_edge"},
    {&ModuleState::remove_node, "remove_node"}, {&ModuleState::remove_edge, "remove_edge"},
    {&ModuleState::add_nodes_from, "add_nodes_from"}, {&ModuleState::direct_add_edge, "_direct_add_edge"},
    {&ModuleState::set, "set"}, {&ModuleState::get, "get"}, {&ModuleState::text, "text"},
    {&ModuleState::keys, "keys"}, {&ModuleState::items, "items"}, {&ModuleState::read, "read"},
    {&ModuleState::write, "write"}, {&ModuleState::close, "close"}, {&ModuleState::flush, "flush"},
    {&ModuleState::seek, "seek"}, {&ModuleState::fileno, "fileno"}, {&ModuleState::append, "append"}, {&ModuleState::tostring, "tostring"},
    {&ModuleState::findall, "findall"}, {&ModuleState::node, "node"}, {&ModuleState::edge, "edge"},
    {&ModuleState::data, "data"}, {&ModuleState::key, "key"}, {&ModuleState::id, "id"},
    {&ModuleState::for_, "for"}, {&ModuleState::attr_name, "attr.name"}, {&ModuleState::attr_type, "attr.type"},
    {&ModuleState::source, "source"}, {&ModuleState::target, "target"},
    {&ModuleState::graphml_suffix, ".graphml"}, {&ModuleState::graphmlz_suffix, ".graphmlz"},
    {&ModuleState::int_, "int"}, {&ModuleState::float_, "float"}, {&ModuleState::add_node, "add_node"},
    {&ModuleState::add_edge, "add_edge"},
};
// The brace forms, "{ns}" standing for the GraphML namespace.
constexpr NamedSlot kNsNames[] = {
    {&ModuleState::ns_key, "{ns}key"},
    {&ModuleState::ns_data, "{ns}data"},
    {&ModuleState::ns_graph_node, "{ns}graph/{ns}node"},
    {&ModuleState::ns_graph_edge, "{ns}graph/{ns}edge"},
    {&ModuleState::ns_root, "{ns}graphml"},
};

// Everything but the module's name, which is set first; after the standard modules are bound.
// Names and default tuples are made once per process (a type may still use them after a failed
// execution); what came from the module is taken again.
bool fill_state(PyObject *module) {
    // Slots that are already set are skipped. The first creation that fails returns false with the
    // Python error left set, and the slots filled before it are kept.
    for (const NamedSlot &n : kNames)
        if (!(state.*n.slot) && !(state.*n.slot = PyUnicode_InternFromString(n.text))) return false;
    // The count -1 replaces every occurrence, so "{ns}graph/{ns}node" becomes
    // "{uri}graph/{uri}node", with the namespace inside braces as ElementTree's path syntax
    // expects.
    Ref placeholder(PyUnicode_FromString("{ns}")), ns(PyUnicode_FromString("{" KST_GRAPHML_NS "}"));
    if (!placeholder || !ns) return false;
    for (const NamedSlot &n : kNsNames) {
        if (state.*n.slot) continue;
        Ref pattern(PyUnicode_FromString(n.text));
        if (!pattern || !(state.*n.slot = PyUnicode_Replace(pattern.get(), placeholder.get(), ns.get(), -1)))
            return false;
    }
    // none_default is the one-element tuple (None,) and graph_defaults is the tuple (10,).
    if ((!state.none_default && !(state.none_default = PyTuple_Pack(1, Py_None))) ||
        (!state.graph_defaults && !(state.graph_defaults = Py_BuildValue("(i)", 10))))
        return false;
    // operator.itemgetter(1) returns x[1] for any x it is called with.
    if (!state.by_index) {
        Ref op(PyImport_ImportModule("operator"));
        if (!op || !(state.by_index = PyObject_CallMethod(op.get(), "itemgetter", "i", 1))) return false;
    }
    // This must run after bind_standard_modules, because it reads "et" and "minidom" from the
    // module's own dictionary. A missing name leaves the slot null without an error, and only a
    // lookup failure stops here.
    PyObject *globals = PyModule_GetDict(module);
    if (PyDict_GetItemStringRef(globals, "et", &state.bound_et) < 0 ||
        PyDict_GetItemStringRef(globals, "minidom", &state.bound_minidom) < 0)
        return false;
    state.expat = graphml::expat_api();
    return true;
}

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
// Registers the module in sys.modules, readies and binds the three types, binds the standard
// modules, fills the state, then adds the methods and functions. Each step stops at the first
// failure, with the Python error left set.
bool exec_body(PyObject *module) {
    if (PyModule_AddObjectRef(module, "__builtins__", builtins()) < 0) return false;
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *existing = nullptr;
    // Only the presence of an entry matters, so the reference is dropped at once, and an entry
    // that is already there is never replaced.
    if (PyDict_GetItemStringRef(modules, kModuleName, &existing) < 0) return false;
    Py_XDECREF(existing);
    if (!existing && PyDict_SetItemString(modules, kModuleName, module) < 0) return false;

    if (!state.module_name && !(state.module_name = PyUnicode_InternFromString(kModuleName))) return false;
    // Held without a reference of its own; forget_state resets it when execution fails.
    state.module = module;

    if (!ready_value_types()) return false;
    if (PyModule_AddObjectRef(module, "DiNode", reinterpret_cast<PyObject *>(&DiNodeType)) < 0) return false;
    if (PyModule_AddObjectRef(module, "DiEdge", reinterpret_cast<PyObject *>(&DiEdgeType)) < 0) return false;
    if (!ready_graph_type()) return false;
    if (PyModule_AddObjectRef(module, "DiGraph", reinterpret_cast<PyObject *>(&DiGraphType)) < 0) return false;

    if (!bind_standard_modules(module) || !fill_state(module)) return false;
    Ref all(Py_BuildValue("[sssss]", "DiGraph", "DiEdge", "DiNode", "save_to_file", "load_from_file"));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;

    // The && chain stops at the first step that returns false.
    return add_pickling_methods(false) && add_graph_methods() && add_pickling_methods(true) &&
           add_graphml_functions(module) && add_unpickle_functions(module);
}

// What came from the failed module: a later import binds its own.
void forget_state() {
    // The interned names stay; only what belongs to this module instance is dropped, so a later
    // import binds its own modules.
    state.module = nullptr;
    Py_CLEAR(state.bound_et);
    Py_CLEAR(state.bound_minidom);
}

// The module goes, and with it the threads its saves rendered on.
void kestrum_free(void *) { state.pool.stop(); }

// Ties together the execution, the cleanup after a failed execution, and the free that stops the
// pool's threads.
ModuleFrame frame{kModuleName, "kestrum", exec_body, forget_state, kestrum_free};

}  // namespace

// Returns true and changes nothing when the type has no attribute of that name, or when the
// attribute is not a slot wrapper.
bool set_slot_doc(PyTypeObject *type, const char *name, const char *const *lines) {
    Ref dict(PyType_GetDict(type));
    if (!dict) return false;
    PyObject *wrapper = nullptr;
    if (PyDict_GetItemStringRef(dict.get(), name, &wrapper) < 0) return false;
    Ref w(wrapper);
    if (!w || !Py_IS_TYPE(w.get(), &PyWrapperDescr_Type)) return true;
    Ref doc(make_doc(lines, 8));
    if (!doc) return false;
    // The UTF-8 buffer belongs to doc, which goes away when this function returns, so strdup keeps
    // a copy of its own.
    const char *text = PyUnicode_AsUTF8(doc.get());
    if (!text) return false;
    // Slot wrappers read their docstring from a shared table entry; give this one its own copy.
    auto *descr = reinterpret_cast<PyWrapperDescrObject *>(w.get());
    // Copying the shared entry gives only this descriptor the new docstring; every other wrapper
    // that uses the entry keeps the old one.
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

PyObject *call_type(PyTypeObject *type, PyObject *a, PyObject *b, PyObject *c) {
    PyObject *args[3] = {a, b, c};
    // The count follows the trailing non-null arguments: call_type(T, x, y, nullptr) makes the
    // call T(x, y).
    size_t n = c ? 3 : b ? 2 : 1;
    return PyObject_Vectorcall(reinterpret_cast<PyObject *>(type), args, n, nullptr);
}

PyObject *call_method(PyObject *self, PyObject *name, PyObject *arg) {
    return PyObject_CallMethodOneArg(self, name, arg);
}

// Builds a KeyError instance first, because PyErr_SetObject would unpack a bare tuple key into the
// exception's arguments. If building it fails, that call's error stays set instead.
void raise_key_error(PyObject *key) {
    Ref exc(PyObject_CallOneArg(PyExc_KeyError, key));
    if (exc) PyErr_SetObject(PyExc_KeyError, exc.get());
}

}  // namespace tarnis::py

// The module's entry point; the shared frame carries out the multi-phase initialisation.
PyMODINIT_FUNC PyInit_kestrum(void) { return tarnis::py::frame.init(); }
