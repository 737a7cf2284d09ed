// The element-tree route of save_to_file and load_from_file, which defines the document: ElementTree
// builds the tree and serialises it, minidom parses that again and pretty-prints it; loading parses
// with ElementTree and builds the graph from the tree. Called step by step through the C API,
// through the modules the graph module binds as et and minidom, whenever the native writer or
// reader does not cover an input or does not stand in for those modules.
#include "graphml/graphml_io.hpp"
#include "graphml/graphml_names.hpp"

#include <utility>

namespace tarnis::py::graphml {
namespace {

constexpr const char *kXmlns = KST_GRAPHML_NS;
constexpr const char *kXsiNs = KST_XSI_NS;
constexpr const char *kSchemaLocation = KST_GRAPHML_SCHEMA_LOCATION;

const ModuleState &s = state;

PyObject *call2(PyObject *obj, PyObject *name, PyObject *a, PyObject *b) {
    PyObject *argv[3] = {obj, a, b};
    return PyObject_VectorcallMethod(name, argv, 3, nullptr);
}

bool set_attr(PyObject *element, PyObject *name, PyObject *value) {
    Ref r(call2(element, s.set, name, value));
    return static_cast<bool>(r);
}

bool set_attr(PyObject *element, const char *name, const char *value) {
    Ref n(PyUnicode_FromString(name)), v(PyUnicode_FromString(value));
    return n && v && set_attr(element, n.get(), v.get());
}

// Calls `each(item)` for every item of `iterable` (held while it runs), stopping at the first
// false; false with an exception set, as when the iteration itself fails.
template <class F>
bool each_item(PyObject *iterable, F &&each) {
    Ref it(PyObject_GetIter(iterable));
    if (!it) return false;
    while (PyObject *raw = PyIter_Next(it.get())) {
        Ref item(raw);
        if (!each(item.get())) return false;
    }
    return !PyErr_Occurred();
}

// ---- building the document ---------------------------------------------------------------------

struct Builder {
    PyObject *graph;        // the DiGraph
    PyObject *sub_element;  // et.SubElement
    PyObject *root;
    PyObject *keys;  // attribute name -> its key element

    PyObject *sub(PyObject *parent, PyObject *tag) const {
        PyObject *argv[2] = {parent, tag};
        return PyObject_Vectorcall(sub_element, argv, 2, nullptr);
    }

    // One data element per entry of the attribute dict stored under `owner` (a node name or an
    // edge pair); the first owner to use a name declares its key, "for" node or edge.
    bool add_data(PyObject *owner, PyObject *element, PyObject *kind) const {
        Ref attr_map = Ref::borrow(reinterpret_cast<DiGraphObject *>(graph)->name2attr_map);
        Ref attrs(PyObject_GetItem(attr_map.get(), owner));
        if (!attrs) return false;
        Ref items(PyObject_CallMethodNoArgs(attrs.get(), s.items));
        if (!items) return false;
        return each_item(items.get(), [&](PyObject *raw) {
            Ref item(PySequence_Tuple(raw));
            if (!item) return false;
            if (PyTuple_GET_SIZE(item.get()) != 2) {
                PyErr_SetString(PyExc_ValueError, "attribute items must be (name, value) pairs");
                return false;
            }
            PyObject *name = PyTuple_GET_ITEM(item.get(), 0), *value = PyTuple_GET_ITEM(item.get(), 1);
            int declared = PyDict_Contains(keys, name);
            if (declared < 0) return false;
            if (!declared) {
                Ref key_element(sub(root, s.key));
                if (!key_element) return false;
                Ref id(PyUnicode_FromFormat("d%zd", PyDict_GET_SIZE(keys)));
                Ref type_name(PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(value)), "__name__"));
                if (!id || !type_name || !set_attr(key_element.get(), s.id, id.get()) ||
                    !set_attr(key_element.get(), s.for_, kind) || !set_attr(key_element.get(), s.attr_name, name) ||
                    !set_attr(key_element.get(), s.attr_type, type_name.get()) ||
                    PyDict_SetItem(keys, name, key_element.get()) < 0)
                    return false;
            }
            PyObject *key_element = nullptr;
            if (PyDict_GetItemRef(keys, name, &key_element) <= 0) {
                if (!PyErr_Occurred()) raise_key_error(name);
                return false;
            }
            Ref held(key_element);
            Ref key_id(call1(key_element, s.get, s.id));
            if (!key_id) return false;
            Ref data(sub(element, s.data));
            if (!data || !set_attr(data.get(), s.key, key_id.get())) return false;
            Ref text(PyObject_Str(value));
            return text && PyObject_SetAttr(data.get(), s.text, text.get()) == 0;
        });
    }
};

}  // namespace

PyObject *etree_document(PyObject *graph) {
    auto *g = reinterpret_cast<DiGraphObject *>(graph);
    Ref et(module_attr("et"));
    if (!et) return nullptr;
    Ref root(PyObject_CallMethod(et.get(), "Element", "s", "graphml"));
    if (!root || !set_attr(root.get(), "xmlns", kXmlns) || !set_attr(root.get(), "xmlns:xsi", kXsiNs) ||
        !set_attr(root.get(), "xsi:schemaLocation", kSchemaLocation))
        return nullptr;
    // Attached only after the last key is declared, so that every key element precedes it.
    Ref graph_element(PyObject_CallMethod(et.get(), "Element", "s", "graph"));
    if (!graph_element || !set_attr(graph_element.get(), "edgedefault", "directed")) return nullptr;
    Ref keys(PyDict_New());
    Ref sub_element(PyObject_GetAttrString(et.get(), "SubElement"));
    if (!keys || !sub_element) return nullptr;
    const Builder b{graph, sub_element.get(), root.get(), keys.get()};

    // Iterating the keys views refuses a map that changes size while values are stringified.
    Ref names(PyObject_CallMethodNoArgs(g->node_name2idx_map, s.keys));
    if (!names || !each_item(names.get(), [&](PyObject *name) {
            Ref node(b.sub(graph_element.get(), s.node));
            return node && set_attr(node.get(), s.id, name) && b.add_data(name, node.get(), s.node);
        }))
        return nullptr;
    names.reset();
    Ref pairs(PyObject_CallMethodNoArgs(g->edge_name2idx_map, s.keys));
    if (!pairs || !each_item(pairs.get(), [&](PyObject *pair) {
            Ref edge(b.sub(graph_element.get(), s.edge));
            if (!edge) return false;
            Ref src(PySequence_GetItem(pair, 0));
            if (!src || !set_attr(edge.get(), s.source, src.get())) return false;
            Ref dst(PySequence_GetItem(pair, 1));
            return dst && set_attr(edge.get(), s.target, dst.get()) && b.add_data(pair, edge.get(), s.edge);
        }))
        return nullptr;
    pairs.reset();
    Ref appended(PyObject_CallMethodOneArg(root.get(), s.append, graph_element.get()));
    if (!appended) return nullptr;
    graph_element.reset();
    keys.reset();

    Ref utf8(PyUnicode_FromString("utf-8"));
    if (!utf8) return nullptr;
    Ref rough(PyObject_CallMethodObjArgs(et.get(), s.tostring, root.get(), utf8.get(),
                                         nullptr));
    if (!rough) return nullptr;
    root.reset();  // the tree is no longer needed; the next two steps are the memory peak
    Ref minidom(module_attr("minidom"));
    if (!minidom) return nullptr;
    Ref reparsed(PyObject_CallMethod(minidom.get(), "parseString", "O", rough.get()));
    if (!reparsed) return nullptr;
    rough.reset();
    Ref toprettyxml(PyObject_GetAttrString(reparsed.get(), "toprettyxml"));
    Ref tab(PyUnicode_FromString("\t"));
    if (!toprettyxml || !tab) return nullptr;
    Ref text(call_kw(toprettyxml.get(), {}, "indent", tab.get()));
    return text.release();
}

// ---- loading -----------------------------------------------------------------------------------

namespace {

// The whole file, decompressed when `zipped`, decoded as UTF-8; the file is closed on every path.
// `opened`: the file already open for this load, read from where it stands.
PyObject *read_content(PyObject *file_path, bool zipped, PyObject *opened) {
    Ref f(opened ? Py_NewRef(opened) : open_to_read(file_path, zipped));
    if (!f) return nullptr;
    Ref content;
    Ref bytes(PyObject_CallMethodNoArgs(f.get(), s.read));
    if (bytes) content.reset(PyUnicode_FromEncodedObject(bytes.get(), "utf-8", "strict"));
    bytes.reset();
    if (!content) {
        PendingError keep;
        Ref r(PyObject_CallMethodNoArgs(f.get(), s.close));
        return nullptr;
    }
    Ref closed(PyObject_CallMethodNoArgs(f.get(), s.close));
    if (!closed) return nullptr;
    return content.release();
}

// Fills `attrs` from the data children of `element`, converting by the declared attr.type.
bool read_data(PyObject *element, PyObject *keys, PyObject *attrs) {
    Ref children(call1(element, s.findall, s.ns_data));
    if (!children) return false;
    return each_item(children.get(), [&](PyObject *data) {
        Ref key(call1(data, s.get, s.key));
        if (!key) return false;
        PyObject *entry = nullptr;
        const int found = PyDict_GetItemRef(keys, key.get(), &entry);
        if (found < 0) return false;
        if (!found) {
            raise_key_error(key.get());
            return false;
        }
        Ref held(entry);
        PyObject *attr_name = PyTuple_GET_ITEM(entry, 0), *attr_type = PyTuple_GET_ITEM(entry, 1);
        Ref text(PyObject_GetAttr(data, s.text));
        if (!text) return false;
        Ref value(convert_text(conv_of(attr_type), text.get()));
        return value && PyDict_SetItem(attrs, attr_name, value.get()) == 0;
    });
}

}  // namespace

PyObject *etree_load(PyObject *file_path, bool zipped, PyObject *opened) {
    Ref content(read_content(file_path, zipped, opened));
    if (!content) return nullptr;

    Ref et(module_attr("et"));
    if (!et) return nullptr;
    Ref root(PyObject_CallMethod(et.get(), "fromstring", "O", content.get()));
    if (!root) return nullptr;
    content.reset();
    Ref tag(PyObject_GetAttrString(root.get(), "tag"));
    if (!tag) return nullptr;
    const int differs = PyObject_RichCompareBool(tag.get(), s.ns_root, Py_NE);
    if (differs < 0) return nullptr;
    if (differs) {
        PyErr_SetString(PyExc_ValueError, "Invalid file format. Please use .graphml or .graphmlz format.");
        return nullptr;
    }

    Ref keys(PyDict_New());
    Ref key_elements(call1(root.get(), s.findall, s.ns_key));
    if (!keys || !key_elements || !each_item(key_elements.get(), [&](PyObject *k) {
            Ref id(call1(k, s.get, s.id));
            if (!id) return false;
            Ref name(call1(k, s.get, s.attr_name));
            if (!name) return false;
            Ref type(call1(k, s.get, s.attr_type));
            if (!type) return false;
            Ref entry(PyTuple_Pack(2, name.get(), type.get()));
            return entry && PyDict_SetItem(keys.get(), id.get(), entry.get()) == 0;
        }))
        return nullptr;
    Ref nodes(call1(root.get(), s.findall, s.ns_graph_node));
    if (!nodes) return nullptr;
    Ref edges(call1(root.get(), s.findall, s.ns_graph_edge));
    if (!edges) return nullptr;
    const Py_ssize_t count = PyObject_Length(nodes.get());
    if (count < 0) return nullptr;
    Ref num_nodes(PyLong_FromSsize_t(count));
    if (!num_nodes) return nullptr;
    Ref graph(call_type(&DiGraphType, num_nodes.get()));
    if (!graph) return nullptr;

    const bool built = each_item(nodes.get(), [&](PyObject *element) {
        Ref node_id(call1(element, s.get, s.id));
        Ref node_attr(PyDict_New());
        if (!node_id || !node_attr || !read_data(element, keys.get(), node_attr.get())) return false;
        Ref node(call_type(&DiNodeType, node_id.get(), node_attr.get()));
        if (!node) return false;
        Ref added(call_method(graph.get(), state.add_node, node.get()));
        return static_cast<bool>(added);
    }) && each_item(edges.get(), [&](PyObject *element) {
        Ref src(call1(element, s.get, s.source));
        if (!src) return false;
        Ref dst(call1(element, s.get, s.target));
        Ref edge_attr(PyDict_New());
        if (!dst || !edge_attr || !read_data(element, keys.get(), edge_attr.get())) return false;
        Ref edge(call_type(&DiEdgeType, src.get(), dst.get(), edge_attr.get()));
        if (!edge) return false;
        Ref added(call_method(graph.get(), state.add_edge, edge.get()));
        return static_cast<bool>(added);
    });
    return built ? graph.release() : nullptr;
}

}  // namespace tarnis::py::graphml
