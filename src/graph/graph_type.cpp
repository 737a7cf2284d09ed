// The DiGraph type: its slots (new, __init__, the collector's, subscription), its getset and its
// method table.
#include "graph/graph_store.hpp"

#include <utility>

namespace tarnis::py {

using namespace tarnis::py::graph;

namespace {

using tarnis::py::Check;
using tarnis::py::Param;

// ---- type slots --------------------------------------------------------------------------------

PyObject *graph_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    DiGraphObject *o = as_graph(self);
    o->graph = nullptr;
    o->node_name2idx_map = Py_NewRef(Py_None);
    o->edge_name2idx_map = Py_NewRef(Py_None);
    o->name2attr_map = Py_NewRef(Py_None);
    return self;
}

// num_nodes as a signed 32-bit int: an int as it is, any other object through its own integer
// conversion if it has one (a float truncates); "an integer is required" otherwise, and
// OverflowError outside the 32-bit range.
const Param init_params[] = {{"num_nodes"}};

int graph_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *defaults = tarnis::py::state.graph_defaults;
    PyObject *a[1];
    if (!defaults || !tarnis::py::bind_init("__init__", init_params, defaults, args, kwargs, a)) return -1;
    int32_t num_nodes;
    if (!tarnis::py::as_int32(a[0], &num_nodes)) return -1;
    NamedStore *store = guarded<NamedStore *>(nullptr, [&] { return new NamedStore(num_nodes); });
    if (!store) return -1;
    Ref d1(PyDict_New()), d2(PyDict_New()), d3(PyDict_New()), live(new_name_set());
    DiGraphObject *o = as_graph(self);
    if (!d1 || !d2 || !d3 || !live || !may_change(o)) {
        delete store;
        return -1;
    }
    store->names.live = live.release();
    // Everything is replaced at once (the new store has a stamp of its own); what the graph held
    // before is released afterwards, so the __del__ methods this may run find a whole graph.
    auto *old = static_cast<NamedStore *>(std::exchange(o->graph, store));
    Ref old_nodes(std::exchange(o->node_name2idx_map, d1.release()));
    Ref old_edges(std::exchange(o->edge_name2idx_map, d2.release()));
    Ref old_attrs(std::exchange(o->name2attr_map, d3.release()));
    old_nodes.reset();
    old_edges.reset();
    old_attrs.reset();
    delete old;  // releases its names, which may run Python code too
    return 0;
}

int graph_traverse(PyObject *self, visitproc visit, void *arg) {
    DiGraphObject *o = as_graph(self);
    Py_VISIT(o->node_name2idx_map);
    Py_VISIT(o->edge_name2idx_map);
    Py_VISIT(o->name2attr_map);
    if (const SlotNames *sn = names_of(o)) {
        // Names are normally strings, which the collector does not track; visiting only the
        // tracked kind keeps a collection from walking a million of them.
        for (PyObject *name : sn->names)
            if (name && PyObject_IS_GC(name)) Py_VISIT(name);
    }
    return 0;
}

int graph_clear(PyObject *self) {
    DiGraphObject *o = as_graph(self);
    changed(o);
    const uint64_t seen = stamp(o);
    Ref nodes(std::exchange(o->node_name2idx_map, Py_NewRef(Py_None)));
    Ref edges(std::exchange(o->edge_name2idx_map, Py_NewRef(Py_None)));
    Ref attrs(std::exchange(o->name2attr_map, Py_NewRef(Py_None)));
    nodes.reset();
    edges.reset();
    attrs.reset();
    // Names may be part of the cycle being broken. The store keeps its slots, now unnamed; a
    // release that changed the graph (replaced its store and names) ends the walk.
    if (SlotNames *sn = stamp(o) == seen ? names_of(o) : nullptr) {
        lose_pairing(sn);
        for (size_t i = 0; stamp(o) == seen && i < sn->names.size(); ++i) Py_CLEAR(sn->names[i]);
    }
    return 0;
}

void graph_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    DiGraphObject *o = as_graph(self);
    // Detached first: releasing the slot names may run Python code.
    delete static_cast<NamedStore *>(std::exchange(o->graph, nullptr));
    Py_CLEAR(o->node_name2idx_map);
    Py_CLEAR(o->edge_name2idx_map);
    Py_CLEAR(o->name2attr_map);
    Py_TYPE(self)->tp_free(self);
}

void invalid_key() {
    PyErr_SetString(PyExc_TypeError, "Invalid key type. Use node name or edge (src, dst) tuple.");
}

bool is_pair(PyObject *key) { return PyTuple_Check(key) && PyTuple_GET_SIZE(key) == 2; }

PyObject *graph_getitem(PyObject *self, PyObject *key) {
    if (PyUnicode_Check(key)) return tarnis::py::call_method(self, tarnis::py::state.get_node, key);
    if (is_pair(key)) return tarnis::py::call_method(self, tarnis::py::state.get_edge, key);
    invalid_key();
    return nullptr;
}

PyObject *graph_item(PyObject *self, Py_ssize_t i) {
    Ref key(PyLong_FromSsize_t(i));
    return key ? graph_getitem(self, key.get()) : nullptr;
}

int graph_setitem(PyObject *self, PyObject *key, PyObject *value) {
    if (value) {
        PyErr_Format(PyExc_NotImplementedError, "Subscript assignment not supported by %.200s", Py_TYPE(self)->tp_name);
        return -1;
    }
    Ref r;
    if (PyUnicode_Check(key)) r.reset(tarnis::py::call_method(self, tarnis::py::state.remove_node, key));
    else if (is_pair(key)) r.reset(tarnis::py::call_method(self, tarnis::py::state.remove_edge, key));
    else {
        invalid_key();
        return -1;
    }
    return r ? 0 : -1;
}

int graph_contains(PyObject *self, PyObject *key) {
    DiGraphObject *o = as_graph(self);
    if (PyUnicode_Check(key)) return dict_contains(Ref::borrow(o->node_name2idx_map).get(), key);
    if (is_pair(key)) return dict_contains(Ref::borrow(o->edge_name2idx_map).get(), key);
    invalid_key();
    return -1;
}

PyObject *get_node_map(PyObject *self, void *) { return Py_NewRef(as_graph(self)->node_name2idx_map); }

int set_node_map(PyObject *self, PyObject *value, void *) {
    if (!value) value = Py_None;
    if (value != Py_None && !PyDict_CheckExact(value)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(value)->tp_name);
        return -1;
    }
    DiGraphObject *o = as_graph(self);
    if (!may_change(o)) return -1;
    changed(o);
    Py_XSETREF(o->node_name2idx_map, Py_NewRef(value));
    return 0;
}

PyGetSetDef graph_getset[] = {
    {"node_name2idx_map", get_node_map, set_node_map, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMappingMethods graph_mapping = {
    .mp_length = nullptr,
    .mp_subscript = graph_getitem,
    .mp_ass_subscript = graph_setitem,
};

PySequenceMethods graph_sequence = {
    .sq_length = nullptr,
    .sq_concat = nullptr,
    .sq_repeat = nullptr,
    .sq_item = graph_item,
    .was_sq_slice = nullptr,
    .sq_ass_item = nullptr,
    .was_sq_ass_slice = nullptr,
    .sq_contains = graph_contains,
};

// ---- method table ------------------------------------------------------------------------------

const Param p_edge[] = {{"edge", Check::Instance, &DiEdgeType, "DiEdge"}};
const Param p_edges[] = {{"edges", Check::ExactList, nullptr, "list[DiEdge]"}};
const Param p_pair[] = {{"edge", Check::ExactTuple, nullptr, "tuple[str, str]"}};
const Param p_node[] = {{"node", Check::Instance, &DiNodeType, "DiNode"}};
const Param p_nodes[] = {{"nodes", Check::ExactList, nullptr, "list[DiNode]"}};
const Param p_node_name[] = {{"node_name", Check::ExactStr, nullptr, "str"}};
const Param p_node_str[] = {{"node", Check::ExactStr, nullptr, "str"}};

// The docstrings of the modules' public functions, methods and types (here, values.cpp,
// graphml_entry.cpp, pagerank_module.cpp) are part of the interface the package keeps: callers
// and the tests read them word for word, so each keeps the language the interface gives it,
// Chinese for the graph's methods, save, load and run_pagerank, English for DiNode and DiEdge,
// while comments and messages stay in English.
const char *const d_direct_add_edge[] = {"直接添加一条边到图中", ":param edge: (src, dst, weight, attr)", nullptr};
const char *const d_add_edge[] = {"添加一条边到图中", ":param edge: (src, dst, weight, attr)", nullptr};
const char *const d_add_edges_from[] = {"添加一组边到图中", ":param edges: [DiEdge, ...]", nullptr};
const char *const d_update_edge[] = {"更新边的属性", ":param edge: (src, dst, weight, attr)", nullptr};
const char *const d_remove_edge[] = {"删除一条边", ":param edge: (src, dst)", nullptr};
const char *const d_add_node[] = {"添加节点到图中", ":param node: (node_name, attr)", ":return:", nullptr};
const char *const d_add_nodes_from[] = {"添加节点到图中", ":param nodes: [(node_name, attr), ...]", ":return:", nullptr};
const char *const d_update_node[] = {"更新节点的属性", ":param node: (node_name, attr)", ":return:", nullptr};
const char *const d_remove_node[] = {"删除节点", ":param node_name: node name", ":return:", nullptr};
const char *const d_get_node_list[] = {"获取所有节点", ":return: 节点列表", nullptr};
const char *const d_get_edge_list[] = {"获取所有边", ":return: 边列表", nullptr};
const char *const d_get_node[] = {"获取节点", ":param node: 节点名", ":return: 节点属性", nullptr};
const char *const d_get_edge[] = {"获取边的属性", ":param edge: (src, dst)", ":return: 边属性", nullptr};
const char *const d_compact[] = {"压缩节点数组", ":return:", nullptr};
const char *const d_clear[] = {"清空图", ":return:", nullptr};

const tarnis::py::FunctionDef graph_methods[] = {
    {"_direct_add_edge", "DiGraph._direct_add_edge", m_direct_add_edge, p_edge, d_direct_add_edge, nullptr, &DiGraphType},
    {"add_edge", "DiGraph.add_edge", m_add_edge, p_edge, d_add_edge, nullptr, &DiGraphType},
    {"add_edges_from", "DiGraph.add_edges_from", m_add_edges_from, p_edges, d_add_edges_from, nullptr, &DiGraphType},
    {"update_edge", "DiGraph.update_edge", m_update_edge, p_edge, d_update_edge, nullptr, &DiGraphType},
    {"remove_edge", "DiGraph.remove_edge", m_remove_edge, p_pair, d_remove_edge, nullptr, &DiGraphType},
    {"add_node", "DiGraph.add_node", m_add_node, p_node, d_add_node, nullptr, &DiGraphType},
    {"add_nodes_from", "DiGraph.add_nodes_from", m_add_nodes_from, p_nodes, d_add_nodes_from, nullptr, &DiGraphType},
    {"update_node", "DiGraph.update_node", m_update_node, p_node, d_update_node, nullptr, &DiGraphType},
    {"remove_node", "DiGraph.remove_node", m_remove_node, p_node_name, d_remove_node, nullptr, &DiGraphType},
    {"get_node_list", "DiGraph.get_node_list", m_get_node_list, {}, d_get_node_list, "list[str]", &DiGraphType},
    {"get_edge_list", "DiGraph.get_edge_list", m_get_edge_list, {}, d_get_edge_list, "list[tuple[str, str]]",
     &DiGraphType},
    {"get_node", "DiGraph.get_node", m_get_node, p_node_str, d_get_node, "DiNode", &DiGraphType},
    {"get_edge", "DiGraph.get_edge", m_get_edge, p_pair, d_get_edge, "DiEdge", &DiGraphType},
    {"compact_node_array", "DiGraph.compact_node_array", m_compact_node_array, {}, d_compact, nullptr, &DiGraphType},
    {"clear", "DiGraph.clear", m_clear, {}, d_clear, nullptr, &DiGraphType},
};

}  // namespace

PyTypeObject DiGraphType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnis.kestrum.DiGraph",
    .tp_basicsize = sizeof(DiGraphObject),
    .tp_dealloc = graph_dealloc,
    .tp_as_sequence = &graph_sequence,
    .tp_as_mapping = &graph_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "\n    A class representing a directed graph.\n    ",
    .tp_traverse = graph_traverse,
    .tp_clear = graph_clear,
    .tp_getset = graph_getset,
    .tp_init = graph_init,
    .tp_new = graph_new,
};

bool ready_graph_type() { return PyType_Ready(&DiGraphType) == 0; }

bool add_graph_methods() {
    for (const auto &def : graph_methods)
        if (!add_function(reinterpret_cast<PyObject *>(&DiGraphType), &def, nullptr, state.module_name)) return false;
    return true;
}

}  // namespace tarnis::py
