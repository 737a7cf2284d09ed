// Pickling of DiNode and DiEdge: the reduce protocol, the module-level reconstruction functions
// that pickles name, and DiGraph's refusal (its native store has no Python form).
//
// A pickle carries (type, layout tag, state tuple); the state holds the fields in alphabetical
// order, plus a Python subclass's instance __dict__ when it is non-empty. The layout tag guards
// against loading a pickle written for a different field layout.
#include "graph/graph_module.hpp"

#include <cstddef>

namespace tarnis::py {

namespace {

using tarnis::py::Check;
using tarnis::py::Param;

// One value class as pickles see it.
struct Layout {
    PyTypeObject *type;
    const char *unpickle_name;  // module-level reconstruction function
    int64_t tag;                // written into every pickle
    int64_t accepted[3];        // tags of layouts this build still reads
    const char *field_list;     // for the mismatch message
    Py_ssize_t nfields;
    size_t offsets[3];  // state order; element 0 is attr (dict), the rest are str fields
};

const Layout node_layout = {
    &DiNodeType,
    "__kst_unpickle_DiNode",
    0x085f084e,
    {0x085f084e, 0x0103880f, 0x00193b0a},
    "attr, name",
    2,
    {offsetof(DiNodeObject, attr), offsetof(DiNodeObject, name)},
};

const Layout edge_layout = {
    &DiEdgeType,
    "__kst_unpickle_DiEdge",
    0x0ea2d7eb,
    {0x0ea2d7eb, 0x0d30bc46, 0x00f22e1f},
    "attr, dst, src",
    3,
    {offsetof(DiEdgeObject, attr), offsetof(DiEdgeObject, dst), offsetof(DiEdgeObject, src)},
};

PyObject *&field(PyObject *self, size_t offset) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + offset);
}

// ---- reduce ----------------------------------------------------------------------------------

template <const Layout *L>
PyObject *m_reduce(PyObject *self, PyObject **) {
    const Py_ssize_t n = L->nfields;
    Ref state(PyTuple_New(n));
    if (!state) return nullptr;
    bool use_setstate = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = field(self, L->offsets[i]);
        PyTuple_SET_ITEM(state.get(), i, Py_NewRef(v));
        if (v != Py_None) use_setstate = true;
    }

    // Only Python subclasses have an instance dict; its contents travel after the fields.
    PyObject *found = nullptr;
    if (PyObject_GetOptionalAttrString(self, "__dict__", &found) < 0) return nullptr;
    Ref dict(found);
    if (dict) {
        int truth = PyObject_IsTrue(dict.get());
        if (truth < 0) return nullptr;
        if (truth) {
            Ref extended(PyTuple_New(n + 1));
            if (!extended) return nullptr;
            for (Py_ssize_t i = 0; i < n; ++i)
                PyTuple_SET_ITEM(extended.get(), i, Py_NewRef(PyTuple_GET_ITEM(state.get(), i)));
            PyTuple_SET_ITEM(extended.get(), n, dict.newref());
            state = std::move(extended);
            use_setstate = true;
        }
    }

    // Looked up each time, so the pickle names whatever the module binds under that name.
    PyObject *globals = PyModule_GetDict(tarnis::py::state.module);
    if (!globals) return nullptr;
    PyObject *func = nullptr;
    if (PyDict_GetItemStringRef(globals, L->unpickle_name, &func) < 0) return nullptr;
    Ref f(func);
    if (!f) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", L->unpickle_name);
        return nullptr;
    }
    Ref tag(PyLong_FromInt64(L->tag));
    if (!tag) return nullptr;
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(self));
    // A bare instance needs no __setstate__ call: the reconstruction function restores it alone.
    if (use_setstate) return Py_BuildValue("(O(OOO)O)", f.get(), type, tag.get(), Py_None, state.get());
    return Py_BuildValue("(O(OOO))", f.get(), type, tag.get(), state.get());
}

// ---- set-state -------------------------------------------------------------------------------

// Puts the fields back from a state tuple with the setters' type tests. Fields stored before a
// failure stay stored.
bool set_state(const Layout *L, PyObject *self, PyObject *state) {
    for (Py_ssize_t i = 0; i < L->nfields; ++i) {
        PyObject *v = PyTuple_GetItem(state, i);  // IndexError for a short tuple
        if (!v) return false;
        const bool is_dict = i == 0;
        if (v != Py_None && !(is_dict ? PyDict_CheckExact(v) : PyUnicode_CheckExact(v))) {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", is_dict ? "dict" : "str", Py_TYPE(v)->tp_name);
            return false;
        }
        Py_XSETREF(field(self, L->offsets[i]), Py_NewRef(v));
    }
    if (PyTuple_GET_SIZE(state) <= L->nfields) return true;
    PyObject *extra = PyTuple_GET_ITEM(state, L->nfields);
    int truth = PyObject_IsTrue(extra);
    if (truth <= 0) return truth == 0;
    // Generic lookup: a class without an instance dict fails with the usual AttributeError.
    Ref dict(PyObject_GetAttrString(self, "__dict__"));
    if (!dict) return false;
    Ref r(PyObject_CallMethod(dict.get(), "update", "O", extra));
    return static_cast<bool>(r);
}

template <const Layout *L>
PyObject *m_setstate(PyObject *self, PyObject **args) {
    PyObject *state = args[0];
    if (state == Py_None) {
        PyErr_SetString(PyExc_TypeError, "Argument '__kst_state' must not be None");
        return nullptr;
    }
    if (!PyTuple_CheckExact(state)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(state)->tp_name);
        return nullptr;
    }
    if (!set_state(L, self, state)) return nullptr;
    Py_RETURN_NONE;
}

// ---- reconstruction --------------------------------------------------------------------------

template <const Layout *L>
PyObject *f_unpickle(PyObject *, PyObject **args) {
    PyObject *type = args[0], *checksum = args[1], *state = args[2];
    // Checked in this order: the tag's conversion, the state's type, the tag's value.
    int64_t tag;
    if (PyLong_AsInt64(checksum, &tag) < 0) return nullptr;
    if (state != Py_None && !PyTuple_CheckExact(state)) {
        tarnis::py::raise_arg_type("__kst_state", "tuple", state, &PyTuple_Type);
        return nullptr;
    }
    if (tag != L->accepted[0] && tag != L->accepted[1] && tag != L->accepted[2]) {
        Ref pickle(PyImport_ImportModule("pickle"));
        if (!pickle) return nullptr;
        Ref error(PyObject_GetAttrString(pickle.get(), "PickleError"));
        if (!error) return nullptr;
        PyErr_Format(error.get(), "Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))",
                     static_cast<unsigned>(tag & 0xffffffff), static_cast<unsigned>(L->accepted[0]),
                     static_cast<unsigned>(L->accepted[1]), static_cast<unsigned>(L->accepted[2]), L->field_list);
        return nullptr;
    }
    // C.__new__(type) through Python: a type that is not C or a subclass gets tp_new's own error.
    Ref new_fn(PyObject_GetAttrString(reinterpret_cast<PyObject *>(L->type), "__new__"));
    if (!new_fn) return nullptr;
    Ref self(PyObject_CallOneArg(new_fn.get(), type));
    if (!self) return nullptr;
    if (state != Py_None && !set_state(L, self.get(), state)) return nullptr;
    return self.release();
}

// ---- DiGraph ---------------------------------------------------------------------------------

PyObject *refuse_graph() {
    PyErr_SetString(PyExc_TypeError, "self.graph cannot be converted to a Python object for pickling");
    return nullptr;
}

PyObject *m_graph_reduce(PyObject *, PyObject **) { return refuse_graph(); }
PyObject *m_graph_setstate(PyObject *, PyObject **) { return refuse_graph(); }

// ---- function tables -------------------------------------------------------------------------

const Param p_state[] = {{"__kst_state"}};
const Param p_unpickle[] = {{"__kst_type"}, {"__kst_checksum"}, {"__kst_state"}};

// The state's type is tested inside, after the tag's conversion, so no binding-time checks.
const tarnis::py::FunctionDef pickling_methods[] = {
    {"__reduce__", "DiNode.__reduce__", m_reduce<&node_layout>, {}, nullptr, nullptr, &DiNodeType},
    {"__setstate__", "DiNode.__setstate__", m_setstate<&node_layout>, p_state, nullptr, nullptr, &DiNodeType, false},
    {"__reduce__", "DiEdge.__reduce__", m_reduce<&edge_layout>, {}, nullptr, nullptr, &DiEdgeType},
    {"__setstate__", "DiEdge.__setstate__", m_setstate<&edge_layout>, p_state, nullptr, nullptr, &DiEdgeType, false},
    {"__reduce__", "DiGraph.__reduce__", m_graph_reduce, {}, nullptr, nullptr, &DiGraphType},
    {"__setstate__", "DiGraph.__setstate__", m_graph_setstate, p_state, nullptr, nullptr, &DiGraphType, false},
};

const tarnis::py::FunctionDef unpickle_functions[] = {
    {"__kst_unpickle_DiNode", "__kst_unpickle_DiNode", f_unpickle<&node_layout>, p_unpickle, nullptr, nullptr,
     nullptr, false},
    {"__kst_unpickle_DiEdge", "__kst_unpickle_DiEdge", f_unpickle<&edge_layout>, p_unpickle, nullptr, nullptr,
     nullptr, false},
};

// A class that brings its own __getstate__ or __reduce_ex__ pickles its own way; leave it be.
bool uses_default_pickling(PyTypeObject *type, bool *result) {
    Ref dict(PyType_GetDict(type));
    if (!dict) return false;
    int own = PyDict_ContainsString(dict.get(), "__getstate__");
    if (own < 0) return false;
    Ref mine(PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), "__reduce_ex__"));
    Ref objects(PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__reduce_ex__"));
    if (!mine || !objects) return false;
    *result = !own && mine.get() == objects.get();
    return true;
}

}  // namespace

bool add_pickling_methods(bool graph) {
    PyTypeObject *installed_for = nullptr;
    bool install = false;
    for (const auto &def : pickling_methods) {
        if ((def.self_type == &DiGraphType) != graph) continue;
        if (def.self_type != installed_for) {
            installed_for = def.self_type;
            if (!uses_default_pickling(def.self_type, &install)) return false;
        }
        if (install && !add_function(reinterpret_cast<PyObject *>(def.self_type), &def, nullptr, state.module_name))
            return false;
    }
    return true;
}

bool add_unpickle_functions(PyObject *module) {
    for (const auto &def : unpickle_functions)
        if (!add_function(module, &def, nullptr, state.module_name)) return false;
    return true;
}

}  // namespace tarnis::py
