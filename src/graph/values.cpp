// DiNode and DiEdge: carriers of a name (or an endpoint pair) and a shared attribute dict.
// The weight rules live here: DiEdge's constructor makes "weight" a float, and the store takes an
// edge's weight from its attribute dict.
#include "graph/graph_module.hpp"

#include <cstddef>

namespace tarnis::py {

namespace {

using tarnis::py::Param;
using tarnis::py::Check;

// Returns a borrowed reference to the PyObject* field at a byte offset into the object. The
// offsets come from offsetof on DiNodeObject or DiEdgeObject, so the field must belong to self's
// layout.
PyObject *field_at(PyObject *self, size_t offset) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + offset);
}

// The new reference is taken before Py_XSETREF drops the old value. Storing the object a field
// already holds is therefore harmless, and any code run by releasing the old value already sees
// the new one.
void store_field(PyObject *self, size_t offset, PyObject *value) {
    PyObject **slot = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + offset);
    Py_XSETREF(*slot, Py_NewRef(value));
}

// value_mapping and value_sequence are shared by both types, so their slots find attr here. An
// exact DiEdge passes the cheap Py_IS_TYPE test, an edge subclass passes the subtype test, and
// everything else is read as a DiNode.
PyObject *attr_of(PyObject *self) {
    return Py_IS_TYPE(self, &DiEdgeType) || PyObject_TypeCheck(self, &DiEdgeType)
               ? reinterpret_cast<DiEdgeObject *>(self)->attr
               : reinterpret_cast<DiNodeObject *>(self)->attr;
}

// ---- allocation, GC ------------------------------------------------------------------------

PyObject *node_new(PyTypeObject *type, PyObject *, PyObject *) {
    // Every field starts as None rather than NULL. The getters, traverse and dealloc can then run
    // on an object that skipped __init__, such as one rebuilt by calling __new__ alone during
    // unpickling.
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto *n = reinterpret_cast<DiNodeObject *>(self);
    n->name = Py_NewRef(Py_None);
    n->attr = Py_NewRef(Py_None);
    return self;
}

PyObject *edge_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto *e = reinterpret_cast<DiEdgeObject *>(self);
    e->src = Py_NewRef(Py_None);
    e->dst = Py_NewRef(Py_None);
    e->attr = Py_NewRef(Py_None);
    return self;
}

// Only attr is visited. The setters, constructors and set_state admit only None or an exact str
// for name, src and dst, and those objects are not GC containers, so they cannot close a cycle.
int node_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<DiNodeObject *>(self)->attr);
    return 0;
}

int edge_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<DiEdgeObject *>(self)->attr);
    return 0;
}

// Breaking a cycle needs only attr replaced by None. The name is left alone, so a message built
// afterwards can still name the node.
int node_clear(PyObject *self) {
    store_field(self, offsetof(DiNodeObject, attr), Py_None);
    return 0;
}

int edge_clear(PyObject *self) {
    store_field(self, offsetof(DiEdgeObject, attr), Py_None);
    return 0;
}

void node_dealloc(PyObject *self) {
    // The object is untracked first, so a collection started by a release below never visits a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    auto *n = reinterpret_cast<DiNodeObject *>(self);
    Py_CLEAR(n->name);
    Py_CLEAR(n->attr);
    // A Python subclass's own dealloc releases its type after calling this one.
    Py_TYPE(self)->tp_free(self);
}

void edge_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    auto *e = reinterpret_cast<DiEdgeObject *>(self);
    Py_CLEAR(e->src);
    Py_CLEAR(e->dst);
    Py_CLEAR(e->attr);
    // A Python subclass's own dealloc releases its type after calling this one.
    Py_TYPE(self)->tp_free(self);
}

// ---- constructors --------------------------------------------------------------------------

const Param node_params[] = {
    {"name", Check::ExactStr},
    {"attr", Check::ExactDict, nullptr, nullptr, true},
};
const Param edge_params[] = {
    {"src", Check::ExactStr},
    {"dst", Check::ExactStr},
    {"attr", Check::ExactDict, nullptr, nullptr, true},
};

// The constructors' bodies after allocation, shared by tp_init and the exact types' vectorcall so
// both bind, check and convert the same way.
int node_init_bound(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject *kwdict) {
    // a[0] is the exact str name and a[1] the attr argument, as checked by node_params.
    PyObject *a[2];
    PyObject *defaults = tarnis::py::state.none_default;
    if (!defaults || !tarnis::py::bind_args("__init__", node_params, defaults, args, nargs, kwnames, kwdict, a, true))
        return -1;
    store_field(self, offsetof(DiNodeObject, name), a[0]);
    // A None attr gets a new empty dict. A dict that was passed in is stored as the same object,
    // so the caller and the node share it, and later subscript assignments show up in both.
    if (a[1] == Py_None) {
        Ref fresh(PyDict_New());  // each node gets its own dictionary
        if (!fresh) return -1;
        store_field(self, offsetof(DiNodeObject, attr), fresh.get());
    } else {
        store_field(self, offsetof(DiNodeObject, attr), a[1]);
    }
    return 0;
}

int node_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return node_init_bound(self, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr, kwargs);
}

int edge_init_bound(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject *kwdict) {
    PyObject *a[3];
    PyObject *defaults = tarnis::py::state.none_default;
    if (!defaults || !tarnis::py::bind_args("__init__", edge_params, defaults, args, nargs, kwnames, kwdict, a, true))
        return -1;
    // src and dst are stored before the weight is examined, so a failed weight conversion leaves
    // them set on the object.
    store_field(self, offsetof(DiEdgeObject, src), a[0]);
    store_field(self, offsetof(DiEdgeObject, dst), a[1]);
    Ref attr;
    // A None attr becomes a new dict holding only the weight key with 0.0.
    if (a[2] == Py_None) {
        attr.reset(PyDict_New());
        Ref zero(PyFloat_FromDouble(0.0));
        if (!attr || !zero || PyDict_SetItem(attr.get(), tarnis::py::state.weight, zero.get()) < 0) return -1;
    } else {
        // A caller's dict is kept and possibly changed in place. A dict without the key gains
        // weight 0.0. A dict with {"weight": 3} becomes {"weight": 3.0}. A weight such as "x"
        // raises ValueError from float() and leaves the dict untouched.
        attr = Ref::borrow(a[2]);
        PyObject *found = nullptr;
        int has = PyDict_GetItemRef(attr.get(), tarnis::py::state.weight, &found);
        if (has < 0) return -1;
        Ref weight(found);
        // The caller's dictionary changes only once the conversion has succeeded.
        Ref converted(tarnis::py::edge_weight(has ? weight.get() : nullptr));
        if (!converted) return -1;
        // A float weight converts to itself without running Python code: storing it again would
        // leave the dictionary as it is.
        if (converted.get() != weight.get() && PyDict_SetItem(attr.get(), tarnis::py::state.weight, converted.get()) < 0)
            return -1;
    }
    // The dict holds a float weight at this point, which store_weight and plain_store_weight rely
    // on when they read it back.
    store_field(self, offsetof(DiEdgeObject, attr), attr.get());
    return 0;
}

int edge_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return edge_init_bound(self, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr, kwargs);
}

// The generic type call, for a subclass (whose __new__ or __init__ may be Python code).
PyObject *generic_type_call(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // In the vectorcall layout, the keyword values follow the positional ones. For Sub("a", "b",
    // attr=d), nargs is 2, kwnames is ("attr",) and args[2] is d.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Ref tuple(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    Ref kwargs;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        kwargs.reset(PyDict_New());
        if (!kwargs) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) return nullptr;
    }
    // The type's ordinary call runs the subclass's own __new__ and __init__ from the tuple and
    // dict built above. An empty kwnames passes NULL for kwargs.
    return PyType_Type.tp_call(type, tuple.get(), kwargs.get());
}

// Calling DiNode or DiEdge itself skips the argument tuple and keyword dict the generic type call
// would build, and runs what tp_new and tp_init would; subclasses take the generic call.
template <PyTypeObject *Type, PyObject *(*New)(PyTypeObject *, PyObject *, PyObject *),
          int (*Init)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *, PyObject *)>
PyObject *exact_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // Only the exact type takes the direct route below. New ignores its argument tuple and dict,
    // so NULL is passed for both, and the keyword names go to Init unpacked.
    if (reinterpret_cast<PyTypeObject *>(type) != Type) return generic_type_call(type, args, nargsf, kwnames);
    Ref self(New(Type, nullptr, nullptr));
    if (!self || Init(self.get(), args, PyVectorcall_NARGS(nargsf), kwnames, nullptr) < 0) return nullptr;
    return self.release();
}

// ---- subscripts and membership ----------------------------------------------------------------

PyObject *not_found_message(PyObject *self, PyObject *key) {
    // The message names the missing key and the node's name or the edge's src->dst pair. A field
    // still None prints as None.
    Ref k(tarnis::py::format_plain(key));
    if (!k) return nullptr;
    if (PyObject_TypeCheck(self, &DiEdgeType)) {
        auto *e = reinterpret_cast<DiEdgeObject *>(self);
        Ref s(PyObject_Str(e->src)), d(PyObject_Str(e->dst));
        if (!s || !d) return nullptr;
        return PyUnicode_FromFormat("Attribute \"%U\" not found in edge \"%U->%U\".", k.get(), s.get(), d.get());
    }
    Ref n(PyObject_Str(reinterpret_cast<DiNodeObject *>(self)->name));
    if (!n) return nullptr;
    return PyUnicode_FromFormat("Attribute \"%U\" not found in node \"%U\".", k.get(), n.get());
}

// The lookups below hash and compare `key`, which may run Python code that assigns a new `attr`:
// the dictionary being searched is held until they are done.

PyObject *value_getitem(PyObject *self, PyObject *key) {
    // The borrowed-then-held reference keeps the dict alive while key hashing or comparison runs
    // code that might reassign attr.
    const Ref attr = Ref::borrow(attr_of(self));
    if (attr.get() == Py_None) {
        tarnis::py::raise_none_not_iterable();
        return nullptr;
    }
    PyObject *value = nullptr;
    int found = PyDict_GetItemRef(attr.get(), key, &value);
    if (found < 0) return nullptr;
    // PyDict_GetItemRef has already handed back a new reference, which goes straight to the
    // caller.
    if (found) return value;
    Ref msg(not_found_message(self, key));
    // If building the message fails, its own error is the one left set.
    if (msg) tarnis::py::raise_key_error(msg.get());
    return nullptr;
}

// This is reached through the sequence protocol. The index becomes an int key looked up in attr
// like any other, so a node with attr {0: "x"} yields "x" for index 0.
PyObject *value_item(PyObject *self, Py_ssize_t i) {
    Ref key(PyLong_FromSsize_t(i));
    if (!key) return nullptr;
    return value_getitem(self, key.get());
}

int value_setitem(PyObject *self, PyObject *key, PyObject *value) {
    if (!value) {
        PyErr_Format(PyExc_NotImplementedError, "Subscript deletion not supported by %.200s", Py_TYPE(self)->tp_name);
        return -1;
    }
    const Ref attr = Ref::borrow(attr_of(self));
    if (attr.get() == Py_None) {
        tarnis::py::raise_none_not_subscriptable();
        return -1;
    }
    // Assignment goes into the attr dict that is stored, which may be shared with the caller who
    // passed it in.
    return PyDict_SetItem(attr.get(), key, value);
}

int value_contains(PyObject *self, PyObject *key) {
    const Ref attr = Ref::borrow(attr_of(self));
    if (attr.get() == Py_None) {
        tarnis::py::raise_none_not_iterable();
        return -1;
    }
    return PyDict_Contains(attr.get(), key);
}

// ---- properties ------------------------------------------------------------------------------

template <size_t Offset>
PyObject *get_field(PyObject *self, void *) {
    return Py_NewRef(field_at(self, Offset));
}

template <size_t Offset, bool IsDict>
int set_field(PyObject *self, PyObject *value, void *) {
    // Deletion stores None instead of raising, and the subscript methods later report a None attr
    // through their own errors.
    if (!value) value = Py_None;  // deleting stores None
    // Only the exact types pass, so a str or dict subclass is refused. This keeps every non-None
    // name field an exact str, as traverse assumes.
    if (value != Py_None && !(IsDict ? PyDict_CheckExact(value) : PyUnicode_CheckExact(value))) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", IsDict ? "dict" : "str", Py_TYPE(value)->tp_name);
        return -1;
    }
    store_field(self, Offset, value);
    return 0;
}

PyGetSetDef node_getset[] = {
    {"name", get_field<offsetof(DiNodeObject, name)>, set_field<offsetof(DiNodeObject, name), false>, nullptr, nullptr},
    {"attr", get_field<offsetof(DiNodeObject, attr)>, set_field<offsetof(DiNodeObject, attr), true>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef edge_getset[] = {
    {"src", get_field<offsetof(DiEdgeObject, src)>, set_field<offsetof(DiEdgeObject, src), false>, nullptr, nullptr},
    {"dst", get_field<offsetof(DiEdgeObject, dst)>, set_field<offsetof(DiEdgeObject, dst), false>, nullptr, nullptr},
    {"attr", get_field<offsetof(DiEdgeObject, attr)>, set_field<offsetof(DiEdgeObject, attr), true>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMappingMethods value_mapping = {
    .mp_length = nullptr,
    .mp_subscript = value_getitem,
    .mp_ass_subscript = value_setitem,
};

PySequenceMethods value_sequence = {
    .sq_length = nullptr,
    .sq_concat = nullptr,
    .sq_repeat = nullptr,
    .sq_item = value_item,
    .was_sq_slice = nullptr,
    .sq_ass_item = nullptr,
    .was_sq_ass_slice = nullptr,
    .sq_contains = value_contains,
};

// Each doc is a NULL-terminated array of lines. ready_value_types hands them to set_slot_doc for
// the slot wrapper they describe.
const char *const node_init_doc[] = {"A class representing a node in a directed graph.", ":param name: Node name",
                                     ":param attr: Node attributes", nullptr};
const char *const node_getitem_doc[] = {"Get the attribute of the node.", ":param item: Attribute name",
                                        ":return: Attribute value", nullptr};
const char *const node_setitem_doc[] = {"Set the attribute of the node.", ":param key: Attribute name",
                                        ":param value: Attribute value", nullptr};
const char *const node_contains_doc[] = {"Check if the node contains the attribute.", ":param item: Attribute name",
                                         ":return: True if the attribute exists, False otherwise", nullptr};
const char *const edge_init_doc[] = {"A class representing an edge in a directed graph.", ":param src: Source node name",
                                     ":param dst: Destination node name", ":param attr: Edge attributes", nullptr};
const char *const edge_getitem_doc[] = {"Get the attribute of the edge.", ":param item: Attribute name",
                                        ":return: Attribute value", nullptr};
const char *const edge_setitem_doc[] = {"Set the attribute of the edge.", ":param key: Attribute name",
                                        ":param value: Attribute value", nullptr};
const char *const edge_contains_doc[] = {"Check if the edge contains the attribute.", ":param item: Attribute name",
                                         ":return: True if the attribute exists, False otherwise", nullptr};

}  // namespace

// Both types allow subclasses. tp_vectorcall sends a direct DiNode(...) call through node_new and
// node_init_bound, while subclasses fall back to generic_type_call.
PyTypeObject DiNodeType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnis.kestrum.DiNode",
    .tp_basicsize = sizeof(DiNodeObject),
    .tp_dealloc = node_dealloc,
    .tp_as_sequence = &value_sequence,
    .tp_as_mapping = &value_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "\n    有向图节点的Python封装\n    ",
    .tp_traverse = node_traverse,
    .tp_clear = node_clear,
    .tp_getset = node_getset,
    .tp_init = node_init,
    .tp_new = node_new,
    .tp_vectorcall = exact_vectorcall<&DiNodeType, node_new, node_init_bound>,
};

PyTypeObject DiEdgeType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnis.kestrum.DiEdge",
    .tp_basicsize = sizeof(DiEdgeObject),
    .tp_dealloc = edge_dealloc,
    .tp_as_sequence = &value_sequence,
    .tp_as_mapping = &value_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "\n    有向图边的Python封装\n    ",
    .tp_traverse = edge_traverse,
    .tp_clear = edge_clear,
    .tp_getset = edge_getset,
    .tp_init = edge_init,
    .tp_new = edge_new,
    .tp_vectorcall = exact_vectorcall<&DiEdgeType, edge_new, edge_init_bound>,
};

// A missing weight (NULL) becomes 0.0. Any other value goes through float(), which may run the
// object's own __float__ or __index__, and which parses a str such as "2.5" to 2.5.
PyObject *edge_weight(PyObject *value) { return value ? PyNumber_Float(value) : PyFloat_FromDouble(0.0); }

// Done means *out holds a float. Declined means the caller must take the general path, with no
// error left set.
Fast plain_edge_weight(PyObject *value, Ref *out) {
    // An exact float is borrowed as it is, with no conversion.
    if (value && PyFloat_CheckExact(value)) {
        *out = Ref::borrow(value);
        return Fast::Done;
    }
    // float() of an exact int or str runs no Python code.
    if (value && !PyLong_CheckExact(value) && !PyUnicode_CheckExact(value)) return Fast::Declined;
    // A NULL value reaches here and becomes 0.0 like an exact int or str. An int too large for a
    // double, or an unparsable str, fails and is declined.
    out->reset(edge_weight(value));
    if (*out) return Fast::Done;
    PyErr_Clear();  // raised again by the general path
    return Fast::Declined;
}

bool store_weight(PyObject *attr, double *out) {
    if (attr == Py_None) {
        tarnis::py::raise_none_not_subscriptable();
        return false;
    }
    // A missing key raises KeyError naming the weight key. A lookup error is already set and is
    // simply returned.
    PyObject *w = nullptr;
    const int found = PyDict_GetItemRef(attr, state.weight, &w);
    if (found == 0) raise_key_error(state.weight);
    if (found <= 0) return false;
    // The held reference keeps w alive while PyFloat_AsDouble may call its __float__.
    const Ref held(w);
    const double v = PyFloat_AsDouble(w);
    // -1.0 is a legitimate weight, so only a set error marks failure.
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

Fast plain_store_weight(PyObject *attr, double *out) {
    // A dict subclass, a missing key or a lookup error is declined, and the lookup error is
    // cleared. Whatever is declined is raised again by store_weight.
    if (!PyDict_CheckExact(attr)) return Fast::Declined;
    PyObject *v = nullptr;
    if (PyDict_GetItemRef(attr, state.weight, &v) <= 0) {
        PyErr_Clear();
        return Fast::Declined;
    }
    const Ref held(v);
    if (PyFloat_CheckExact(v)) {
        *out = PyFloat_AS_DOUBLE(v);
        return Fast::Done;
    }
    // Values other than an exact float or int are declined, since their conversion could run
    // Python code.
    if (!PyLong_CheckExact(v)) return Fast::Declined;
    const double d = PyLong_AsDouble(v);
    // An int beyond double range overflows here. The error is cleared and the general path reports
    // it.
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return Fast::Declined;
    }
    *out = d;
    return Fast::Done;
}

bool ready_value_types() {
    // The type must be ready before set_slot_doc runs, because readying is what puts the __init__,
    // __getitem__, __setitem__ and __contains__ wrappers into the type's dict.
    if (PyType_Ready(&DiNodeType) < 0) return false;
    if (!set_slot_doc(&DiNodeType, "__init__", node_init_doc) ||
        !set_slot_doc(&DiNodeType, "__getitem__", node_getitem_doc) ||
        !set_slot_doc(&DiNodeType, "__setitem__", node_setitem_doc) ||
        !set_slot_doc(&DiNodeType, "__contains__", node_contains_doc))
        return false;
    if (PyType_Ready(&DiEdgeType) < 0) return false;
    return set_slot_doc(&DiEdgeType, "__init__", edge_init_doc) &&
           set_slot_doc(&DiEdgeType, "__getitem__", edge_getitem_doc) &&
           set_slot_doc(&DiEdgeType, "__setitem__", edge_setitem_doc) &&
           set_slot_doc(&DiEdgeType, "__contains__", edge_contains_doc);
}

}  // namespace tarnis::py
