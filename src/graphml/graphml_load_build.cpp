// The builder of the native GraphML reader: the graph of a scanned document (graphml_load.hpp), built
// in document order through DiGraph, DiNode, DiEdge, add_node and add_edge with the values loading
// from an ElementTree gives, so that a graph, or the exception, is the element-tree route's.
#include "graphml/graphml_load.hpp"

#include <string_view>
#include <vector>

namespace tarnis::py::graphml {
namespace {

const ModuleState &s = state;

class Builder {
  public:
    explicit Builder(LoadRecords &records) : r_(records) {}
    ~Builder() {
        for (PyObject *o : names_) Py_XDECREF(o);
        for (PyObject *o : key_refs_) Py_XDECREF(o);
    }
    Builder(const Builder &) = delete;
    Builder &operator=(const Builder &) = delete;

    PyObject *str_of(const char *p, size_t n) { return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "strict"); }

    // The name with index `id` as a str (made once), or None.
    PyObject *name(uint32_t id) {
        if (id == kAbsent) return Py_None;
        PyObject *&o = names_[id];
        if (!o) {
            const std::string_view v = r_.names.at(id);
            o = str_of(v.data(), v.size());
        }
        return o;
    }

    // keys[id] = (attr.name, attr.type) in document order, then each data key resolved once.
    bool resolve_keys() {
        Ref keys(PyDict_New());
        if (!keys) return false;
        for (const KeyDecl &k : r_.keys) {
            Ref id(opt_str(k.id)), name(opt_str(k.name)), type(opt_str(k.type));
            if (!id || !name || !type) return false;
            Ref entry(PyTuple_Pack(2, name.get(), type.get()));
            if (!entry || PyDict_SetItem(keys.get(), id.get(), entry.get()) < 0) return false;
        }
        const size_t n = r_.key_ref_texts.size();
        key_refs_.assign(n + 1, nullptr);  // the last one stands for an absent key attribute
        key_names_.assign(n + 1, nullptr);
        key_convs_.assign(n + 1, Conv::Text);
        for (size_t i = 0; i <= n; ++i) {
            PyObject *ref = i < n ? str_of(r_.key_ref_texts[i].data(), r_.key_ref_texts[i].size()) : Py_NewRef(Py_None);
            if (!ref) return false;
            key_refs_[i] = ref;
            PyObject *entry = PyDict_GetItemWithError(keys.get(), ref);
            if (!entry) {
                if (PyErr_Occurred()) return false;
                continue;
            }
            PyObject *attr_name = PyTuple_GET_ITEM(entry, 0), *attr_type = PyTuple_GET_ITEM(entry, 1);
            key_names_[i] = attr_name;
            key_convs_[i] = conv_of(attr_type);
        }
        key_table_ = std::move(keys);
        return true;
    }

    // The attribute dict of one node or edge, filled as loading from the tree does.
    PyObject *attributes(const Owner &o) {
        Ref attrs(PyDict_New());
        if (!attrs) return nullptr;
        const size_t absent_ref = r_.key_ref_texts.size();
        for (uint32_t i = 0; i < o.data_count; ++i) {
            const Data &d = r_.data[o.first_data + i];
            const size_t ref = d.key == kAbsent ? absent_ref : d.key;
            if (!key_names_[ref]) {
                raise_key_error(key_refs_[ref]);
                return nullptr;
            }
            const Conv conv = key_convs_[ref];
            const bool has_text = d.text_len != kAbsent;
            const TextRef t{has_text ? r_.text.data() + d.text_off : nullptr, has_text ? d.text_len : 0};
            Ref value;
            if (conv != Conv::Text && has_text && fast_number(conv == Conv::Int, t, &value) == Fast::Failed)
                return nullptr;
            if (!value) {
                Ref text(has_text ? str_of(t.p, t.n) : Py_NewRef(Py_None));
                if (!text) return nullptr;
                value.reset(convert_text(conv, text.get()));
                if (!value) return nullptr;
            }
            if (PyDict_SetItem(attrs.get(), key_names_[ref], value.get()) < 0) return nullptr;
        }
        return attrs.release();
    }

    PyObject *build_graph() {
        if (!r_.root_ok) {
            PyErr_SetString(PyExc_ValueError, "Invalid file format. Please use .graphml or .graphmlz format.");
            return nullptr;
        }
        if (!resolve_keys()) return nullptr;
        names_.assign(r_.names.size(), nullptr);
        Ref count(PyLong_FromSize_t(r_.nodes.size()));
        if (!count) return nullptr;
        Ref graph(call_type(&DiGraphType, count.get()));
        if (!graph) return nullptr;
        for (const Owner &o : r_.nodes) {
            PyObject *id = name(o.a);
            if (!id) return nullptr;
            Ref attrs(attributes(o));
            if (!attrs) return nullptr;
            Ref node(call_type(&DiNodeType, id, attrs.get()));
            if (!node) return nullptr;
            PyObject *args[2] = {graph.get(), node.get()};
            Ref added(PyObject_VectorcallMethod(s.add_node, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            if (!added) return nullptr;
        }
        size_t next = 0;  // the first edge not added yet
        {
            NewEdges batch;
            const Fast made = make_batch(graph.get(), &batch);
            if (made == Fast::Failed) return nullptr;
            if (made == Fast::Done) {
                // With every edge in the batch, nothing reads the records again: they go before
                // the graph's dictionaries grow, the build's largest step.
                const bool whole = batch.keys.size() == r_.edges.size();
                if (whole) release_records();
                if (add_new_edges(graph.get(), batch, &next) == Fast::Failed) return nullptr;
                if (whole) return add_each(graph.get(), batch, next) ? graph.release() : nullptr;
            }
        }
        for (size_t i = next; i < r_.edges.size(); ++i) {
            const Owner &o = r_.edges[i];
            PyObject *src = name(o.a);
            if (!src) return nullptr;
            PyObject *dst = name(o.b);
            if (!dst) return nullptr;
            Ref attrs(attributes(o));
            if (!attrs) return nullptr;
            Ref edge(call_type(&DiEdgeType, src, dst, attrs.get()));
            if (!edge) return nullptr;
            PyObject *args[2] = {graph.get(), edge.get()};
            Ref added(PyObject_VectorcallMethod(s.add_edge, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            if (!added) return nullptr;
        }
        return graph.release();
    }

    // The leading edges that would go in one add_edge call at a time without trouble, made into
    // one batch: both endpoints declared as nodes, attributes that convert, and a weight that
    // DiEdge turns into a float with no Python code. attrs then gets the "weight" DiEdge's
    // constructor would give it. Done with at least one edge in *batch, else Declined.
    Fast make_batch(PyObject *graph, NewEdges *batch) {
        if (!Py_IS_TYPE(graph, &DiGraphType) || r_.edges.empty()) return Fast::Declined;
        // The slot of every declared node, read from the graph's map once per node rather than
        // twice per edge.
        constexpr int64_t kUndeclared = -1;
        std::vector<int64_t> slot_of(r_.names.size(), kUndeclared);
        const Ref held_map = Ref::borrow(reinterpret_cast<DiGraphObject *>(graph)->node_name2idx_map);
        PyObject *node_map = held_map.get();
        if (!PyDict_CheckExact(node_map)) return Fast::Declined;
        for (const Owner &o : r_.nodes) {
            if (o.a == kAbsent) continue;
            const Fast found = plain_slot(node_map, name(o.a), &slot_of[o.a]);
            if (found != Fast::Done) return found;
        }
        // Room for every edge at once: the arrays are mapped, so room a batch that stops early
        // leaves unused takes no memory.
        const size_t n = r_.edges.size();
        batch->keys.reserve(n);
        batch->attrs.reserve(n);
        batch->src.reserve(n);
        batch->dst.reserve(n);
        batch->weight.reserve(n);
        for (const Owner &o : r_.edges) {
            if (o.a == kAbsent || o.b == kAbsent || slot_of[o.a] == kUndeclared || slot_of[o.b] == kUndeclared) break;
            PyObject *src = name(o.a);
            PyObject *dst = name(o.b);
            if (!src || !dst) return Fast::Failed;
            Ref a(attributes(o));
            if (!a) {
                PyErr_Clear();  // raised again when this edge is added on its own
                break;
            }
            PyObject *w = nullptr;
            if (PyDict_GetItemRef(a.get(), s.weight, &w) < 0) return Fast::Failed;
            Ref held(w);
            Ref converted;
            if (plain_edge_weight(w, &converted) != Fast::Done) break;
            if (converted.get() != w && PyDict_SetItem(a.get(), s.weight, converted.get()) < 0) return Fast::Failed;
            const double weight = PyFloat_AS_DOUBLE(converted.get());
            Ref key(key_of(src, dst));
            if (!key) return Fast::Failed;
            batch->keys.push_back(std::move(key));
            batch->attrs.push_back(std::move(a));
            batch->src.push_back(slot_of[o.a]);
            batch->dst.push_back(slot_of[o.b]);
            batch->weight.push_back(weight);
        }
        return batch->keys.empty() ? Fast::Declined : Fast::Done;
    }

    // The records and the names made of them given back, once no edge needs them any more.
    void release_records() {
        r_ = LoadRecords();
        for (PyObject *&o : names_) Py_CLEAR(o);
        std::vector<PyObject *>().swap(names_);
    }

    // The batch's edges from `from` on, added one at a time as the document's edges are: what
    // the records would make of them, since the batch holds the same names and attributes, and a
    // weight DiEdge converts to itself.
    bool add_each(PyObject *graph, const NewEdges &batch, size_t from) {
        for (size_t i = from; i < batch.keys.size(); ++i) {
            PyObject *key = batch.keys[i].get();
            Ref edge(call_type(&DiEdgeType, PyTuple_GET_ITEM(key, 0), PyTuple_GET_ITEM(key, 1), batch.attrs[i].get()));
            if (!edge) return false;
            PyObject *args[2] = {graph, edge.get()};
            Ref added(PyObject_VectorcallMethod(s.add_edge, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            if (!added) return false;
        }
        return true;
    }

  private:
    LoadRecords &r_;
    std::vector<PyObject *> names_;     // str per name id, made when first needed
    std::vector<PyObject *> key_refs_;  // str (or None) per data key, strong
    std::vector<PyObject *> key_names_; // attr.name per data key, borrowed from key_table_; null: undeclared
    std::vector<Conv> key_convs_;
    Ref key_table_;
};

}  // namespace

PyObject *build_loaded_graph(LoadRecords &records) {
    return guarded<PyObject *>(nullptr, [&]() -> PyObject * { return Builder(records).build_graph(); });
}

}  // namespace tarnis::py::graphml
