// The native GraphML reader: the interpreter's own expat (the parser ElementTree uses, reached
// through pyexpat's C API capsule) with handlers in C++ that keep only what loading reads: the
// key declarations, and the node and edge elements with their data children. The graph is then
// built in document order through the same calls, with the same values, as loading from an
// ElementTree makes.
//
// ElementTree semantics that matter here: names in a namespace compare as "{uri}local", which is
// the expat name "uri}local" with a brace in front, so expat names are compared as they come; an
// attribute without a prefix is in no namespace; an element's text is all character data between
// its start tag and its first child (comments and processing instructions do not split it), and
// None when there is none.
#include "graphml_fast.hpp"
#include "graphml_expat.hpp"

#include <charconv>
#include <climits>
#include <stdexcept>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kst::graphml {
namespace {

#define GRAPHML_NS "http://graphml.graphdrawing.org/xmlns"
constexpr std::string_view kRootName = GRAPHML_NS "}graphml";
constexpr std::string_view kKeyName = GRAPHML_NS "}key";
constexpr std::string_view kGraphName = GRAPHML_NS "}graph";
constexpr std::string_view kNodeName = GRAPHML_NS "}node";
constexpr std::string_view kEdgeName = GRAPHML_NS "}edge";
constexpr std::string_view kDataName = GRAPHML_NS "}data";
#undef GRAPHML_NS

constexpr uint32_t kAbsent = UINT32_MAX;  // no such attribute / no text

// Strict UTF-8, as the interpreter's decoder accepts it (no overlong forms, no surrogates,
// nothing above U+10FFFF), fed in pieces.
class Utf8Check {
  public:
    bool feed(const unsigned char *p, size_t n) {
        size_t i = 0;
        while (i < n) {
            if (need_ == 0) {
                while (i + 8 <= n) {
                    uint64_t w;
                    std::memcpy(&w, p + i, 8);
                    if (w & 0x8080808080808080ULL) break;
                    i += 8;
                }
                if (i == n) break;
                const unsigned char c = p[i++];
                if (c < 0x80) continue;
                if (c < 0xC2) return false;
                if (c < 0xE0) {
                    need_ = 1;
                    lo_ = 0x80;
                    hi_ = 0xBF;
                } else if (c < 0xF0) {
                    need_ = 2;
                    lo_ = c == 0xE0 ? 0xA0 : 0x80;
                    hi_ = c == 0xED ? 0x9F : 0xBF;
                } else if (c < 0xF5) {
                    need_ = 3;
                    lo_ = c == 0xF0 ? 0x90 : 0x80;
                    hi_ = c == 0xF4 ? 0x8F : 0xBF;
                } else {
                    return false;
                }
            } else {
                const unsigned char c = p[i++];
                if (c < lo_ || c > hi_) return false;
                --need_;
                lo_ = 0x80;
                hi_ = 0xBF;
            }
        }
        return true;
    }
    bool complete() const { return need_ == 0; }

  private:
    int need_ = 0;
    unsigned char lo_ = 0x80, hi_ = 0xBF;
};

struct Data {
    uint32_t key;       // index into the data keys seen, kAbsent without a key attribute
    uint32_t text_len;  // kAbsent: no text (None)
    size_t text_off;
};

struct Owner {
    uint32_t a, b;  // node: id name, b unused; edge: source and target names (kAbsent: missing)
    uint32_t first_data, data_count;
};

struct KeyDecl {
    std::optional<std::string> id, name, type;
};

// The value conversions of a key's attr.type.
enum class Conv : uint8_t { Text, Int, Float, Missing };

PyObject *interned(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    return o;
}

class Parser final : public LoadParser {
  public:
    explicit Parser(const PyExpat_CAPI *api) : api_(api) {}
    ~Parser() override {
        if (parser_) api_->ParserFree(parser_);
        for (PyObject *o : names_) Py_XDECREF(o);
        for (PyObject *o : key_refs_) Py_XDECREF(o);
    }

    bool start() {
        // As ElementTree creates its parser: "}" between namespace and local name, and UTF-8
        // whatever the document declares, since it parses text already decoded.
        parser_ = api_->ParserCreate_MM(nullptr, nullptr, "}");
        if (!parser_) return false;
        if (api_->SetEncoding(parser_, "utf-8") != XML_STATUS_OK) return false;
        api_->SetUserData(parser_, this);
        api_->SetElementHandler(parser_, on_start, on_end);
        api_->SetCharacterDataHandler(parser_, on_text);
        api_->SetStartDoctypeDeclHandler(parser_, on_doctype);
        return true;
    }

    // Neither step runs Python code or leaves a Python error: any trouble means the standard route.
    bool feed(const char *data, size_t size) override {
        if (failed_) return false;
        try {
            if (size > static_cast<size_t>(INT_MAX) || !utf8_.feed(reinterpret_cast<const unsigned char *>(data), size) ||
                api_->Parse(parser_, data, static_cast<int>(size), 0) != XML_STATUS_OK)
                failed_ = true;
        } catch (...) {
            failed_ = true;
        }
        return !failed_;
    }

    bool finish() override {
        if (!failed_ && (!utf8_.complete() || api_->Parse(parser_, "", 0, 1) != XML_STATUS_OK)) failed_ = true;
        api_->ParserFree(parser_);
        parser_ = nullptr;
        return !failed_;
    }

    PyObject *build() override {
        return guarded<PyObject *>(nullptr, [&]() -> PyObject * { return build_graph(); });
    }

  private:
    // ---- parsing ----

    static bool is(const XML_Char *name, std::string_view want) {
        return std::strncmp(name, want.data(), want.size()) == 0 && name[want.size()] == '\0';
    }

    static const XML_Char *attr(const XML_Char **atts, const char *name) {
        for (; *atts; atts += 2)
            if (std::strcmp(atts[0], name) == 0) return atts[1];
        return nullptr;
    }

    uint32_t name_of(const XML_Char *value) {
        if (!value) return kAbsent;
        return names_table_.intern(value, std::strlen(value));
    }

    uint32_t key_ref(const XML_Char *value) {
        if (!value) return kAbsent;
        std::string_view v(value);
        if (!key_ref_texts_.empty() && key_ref_texts_[last_ref_] == v) return last_ref_;
        auto it = key_ref_ids_.find(v);
        uint32_t id;
        if (it != key_ref_ids_.end()) {
            id = it->second;
        } else {
            id = static_cast<uint32_t>(key_ref_texts_.size());
            key_ref_texts_.emplace_back(v);
            key_ref_ids_.emplace(key_ref_texts_.back(), id);
        }
        last_ref_ = id;
        return id;
    }

    void end_text() {
        Data &d = data_.back();
        d.text_len = text_seen_ ? static_cast<uint32_t>(text_.size() - d.text_off) : kAbsent;
        collecting_ = false;
    }

    static void XMLCALL on_start(void *user, const XML_Char *name, const XML_Char **atts) {
        auto *self = static_cast<Parser *>(user);
        try {
            self->start_element(name, atts);
        } catch (...) {
            self->failed_ = true;  // out of memory or past the record limits: the standard route decides
        }
    }

    void start_element(const XML_Char *name, const XML_Char **atts) {
        ++depth_;
        if (collecting_) end_text();  // the first child ends a data element's text
        switch (depth_) {
            case 1: root_ok_ = is(name, kRootName); break;
            case 2:
                in_graph_ = false;
                if (is(name, kGraphName)) {
                    in_graph_ = true;
                } else if (is(name, kKeyName)) {
                    KeyDecl k;
                    if (const XML_Char *v = attr(atts, "id")) k.id = v;
                    if (const XML_Char *v = attr(atts, "attr.name")) k.name = v;
                    if (const XML_Char *v = attr(atts, "attr.type")) k.type = v;
                    keys_.push_back(std::move(k));
                }
                break;
            case 3:
                owner_ = nullptr;
                if (!in_graph_) break;
                if (is(name, kNodeName)) {
                    nodes_.push_back({name_of(attr(atts, "id")), 0, static_cast<uint32_t>(data_.size()), 0});
                    owner_ = &nodes_.back();
                } else if (is(name, kEdgeName)) {
                    const uint32_t src = name_of(attr(atts, "source"));
                    const uint32_t dst = name_of(attr(atts, "target"));
                    edges_.push_back({src, dst, static_cast<uint32_t>(data_.size()), 0});
                    owner_ = &edges_.back();
                }
                break;
            case 4:
                if (owner_ && is(name, kDataName)) {
                    if (data_.size() >= kAbsent) throw std::length_error("too many data elements");
                    data_.push_back({key_ref(attr(atts, "key")), kAbsent, text_.size()});
                    ++owner_->data_count;
                    collecting_ = true;
                    text_seen_ = false;
                }
                break;
            default: break;
        }
    }

    static void XMLCALL on_end(void *user, const XML_Char *) {
        auto *self = static_cast<Parser *>(user);
        if (self->collecting_) self->end_text();
        if (self->depth_ == 3) self->owner_ = nullptr;
        if (self->depth_ == 2) self->in_graph_ = false;
        --self->depth_;
    }

    static void XMLCALL on_text(void *user, const XML_Char *s, int len) {
        auto *self = static_cast<Parser *>(user);
        if (!self->collecting_) return;
        try {
            self->text_.insert(self->text_.end(), s, s + len);
            self->text_seen_ = true;
            if (self->text_.size() - self->data_.back().text_off >= kAbsent) self->failed_ = true;
        } catch (...) {
            self->failed_ = true;
        }
    }

    // Entities and defaults a DTD may bring are left to the standard route.
    static void XMLCALL on_doctype(void *user, const XML_Char *, const XML_Char *, const XML_Char *, int) {
        static_cast<Parser *>(user)->failed_ = true;
    }

    // ---- building ----

    PyObject *str_of(const char *p, size_t n) { return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "strict"); }

    // The name with index `id` as a str (made once), or None.
    PyObject *name(uint32_t id) {
        if (id == kAbsent) return Py_None;
        PyObject *&o = names_[id];
        if (!o) {
            const std::string_view v = names_table_.at(id);
            o = str_of(v.data(), v.size());
        }
        return o;
    }

    static PyObject *opt_str(const std::optional<std::string> &s) {
        if (!s) return Py_NewRef(Py_None);
        return PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "strict");
    }

    // keys[id] = (attr.name, attr.type) in document order, then each data key resolved once.
    bool resolve_keys() {
        Ref keys(PyDict_New());
        if (!keys) return false;
        for (const KeyDecl &k : keys_) {
            Ref id(opt_str(k.id)), name(opt_str(k.name)), type(opt_str(k.type));
            if (!id || !name || !type) return false;
            Ref entry(PyTuple_Pack(2, name.get(), type.get()));
            if (!entry || PyDict_SetItem(keys.get(), id.get(), entry.get()) < 0) return false;
        }
        Ref int_name(interned("int")), float_name(interned("float"));
        if (!int_name || !float_name) return false;
        const size_t n = key_ref_texts_.size();
        key_refs_.assign(n + 1, nullptr);  // the last one stands for an absent key attribute
        key_names_.assign(n + 1, nullptr);
        key_convs_.assign(n + 1, Conv::Missing);
        for (size_t i = 0; i <= n; ++i) {
            PyObject *ref = i < n ? str_of(key_ref_texts_[i].data(), key_ref_texts_[i].size()) : Py_NewRef(Py_None);
            if (!ref) return false;
            key_refs_[i] = ref;
            PyObject *entry = PyDict_GetItemWithError(keys.get(), ref);
            if (!entry) {
                if (PyErr_Occurred()) return false;
                continue;
            }
            PyObject *attr_name = PyTuple_GET_ITEM(entry, 0), *attr_type = PyTuple_GET_ITEM(entry, 1);
            key_names_[i] = attr_name;
            Conv c = Conv::Text;
            if (PyUnicode_Check(attr_type)) {
                if (PyUnicode_Compare(attr_type, int_name.get()) == 0) c = Conv::Int;
                else if (PyUnicode_Compare(attr_type, float_name.get()) == 0) c = Conv::Float;
            }
            key_convs_[i] = c;
        }
        key_table_ = std::move(keys);
        return true;
    }

    // The attribute dict of one node or edge, filled as loading from the tree does.
    PyObject *attributes(const Owner &o) {
        Ref attrs(PyDict_New());
        if (!attrs) return nullptr;
        const size_t absent_ref = key_ref_texts_.size();
        for (uint32_t i = 0; i < o.data_count; ++i) {
            const Data &d = data_[o.first_data + i];
            const size_t ref = d.key == kAbsent ? absent_ref : d.key;
            const Conv conv = key_convs_[ref];
            if (conv == Conv::Missing) {
                kst::raise_key_error(key_refs_[ref]);
                return nullptr;
            }
            const bool has_text = d.text_len != kAbsent;
            const TextRef t{has_text ? text_.data() + d.text_off : nullptr, has_text ? d.text_len : 0};
            Ref value;
            if (conv == Conv::Int && has_text) value.reset(fast_int(t));
            else if (conv == Conv::Float && has_text) value.reset(fast_float(t));
            if (!value) {
                if (PyErr_Occurred()) return nullptr;
                Ref text(has_text ? str_of(t.p, t.n) : Py_NewRef(Py_None));
                if (!text) return nullptr;
                if (conv == Conv::Int) value.reset(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyLong_Type), text.get()));
                else if (conv == Conv::Float) value.reset(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyFloat_Type), text.get()));
                else value = std::move(text);
                if (!value) return nullptr;
            }
            if (PyDict_SetItem(attrs.get(), key_names_[ref], value.get()) < 0) return nullptr;
        }
        return attrs.release();
    }

    PyObject *build_graph() {
        if (!root_ok_) {
            PyErr_SetString(PyExc_ValueError, "Invalid file format. Please use .graphml or .graphmlz format.");
            return nullptr;
        }
        if (!resolve_keys()) return nullptr;
        names_.assign(names_table_.size(), nullptr);
        Ref add_node(interned("add_node")), add_edge(interned("add_edge"));
        Ref count(PyLong_FromSize_t(nodes_.size()));
        if (!add_node || !add_edge || !count) return nullptr;
        Ref graph(kst::call_type(&DiGraphType, count.get()));
        if (!graph) return nullptr;
        for (const Owner &o : nodes_) {
            PyObject *id = name(o.a);
            if (!id) return nullptr;
            Ref attrs(attributes(o));
            if (!attrs) return nullptr;
            Ref node(kst::call_type(&DiNodeType, id, attrs.get()));
            if (!node) return nullptr;
            PyObject *args[2] = {graph.get(), node.get()};
            Ref added(PyObject_VectorcallMethod(add_node.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            if (!added) return nullptr;
        }
        const size_t batched = add_edges_in_batch(graph.get());
        if (batched == SIZE_MAX) return nullptr;
        for (size_t i = batched; i < edges_.size(); ++i) {
            const Owner &o = edges_[i];
            PyObject *src = name(o.a);
            if (!src) return nullptr;
            PyObject *dst = name(o.b);
            if (!dst) return nullptr;
            Ref attrs(attributes(o));
            if (!attrs) return nullptr;
            Ref edge(kst::call_type(&DiEdgeType, src, dst, attrs.get()));
            if (!edge) return nullptr;
            PyObject *args[2] = {graph.get(), edge.get()};
            Ref added(PyObject_VectorcallMethod(add_edge.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            if (!added) return nullptr;
        }
        return graph.release();
    }

    // The leading edges that would go in one add_edge call at a time without trouble, added as
    // one batch: both endpoints declared as nodes, attributes that convert, and a weight that
    // DiEdge turns into a float with no Python code. attrs then gets the "weight" DiEdge's
    // constructor would give it. Returns how many went in (the caller goes on one at a time from
    // there, which also raises whatever the first edge left out raises), or SIZE_MAX on error.
    size_t add_edges_in_batch(PyObject *graph) {
        if (!Py_IS_TYPE(graph, &DiGraphType) || edges_.empty()) return 0;
        Ref weight_key(interned("weight"));
        if (!weight_key) return SIZE_MAX;
        // The slot of every declared node, read from the graph's map once per node rather than
        // twice per edge.
        constexpr int64_t kUndeclared = -1;
        std::vector<int64_t> slot_of(names_table_.size(), kUndeclared);
        const Ref held_map = Ref::borrow(reinterpret_cast<DiGraphObject *>(graph)->node_name2idx_map);
        PyObject *node_map = held_map.get();
        if (!PyDict_CheckExact(node_map)) return 0;
        for (const Owner &o : nodes_) {
            if (o.a == kAbsent) continue;
            PyObject *slot = nullptr;
            if (PyDict_GetItemRef(node_map, name(o.a), &slot) < 0) return SIZE_MAX;
            Ref held(slot);
            if (!slot || !PyLong_CheckExact(slot)) return 0;
            slot_of[o.a] = PyLong_AsLongLong(slot);
            if (slot_of[o.a] < 0) {
                PyErr_Clear();
                return 0;
            }
        }
        std::vector<Ref> keys, attrs;
        kst::NewEdges batch;
        for (const Owner &o : edges_) {
            if (o.a == kAbsent || o.b == kAbsent || slot_of[o.a] == kUndeclared || slot_of[o.b] == kUndeclared) break;
            PyObject *src = name(o.a);
            PyObject *dst = name(o.b);
            if (!src || !dst) return SIZE_MAX;
            Ref a(attributes(o));
            if (!a) {
                PyErr_Clear();  // raised again when this edge is added on its own
                break;
            }
            PyObject *w = nullptr;
            if (PyDict_GetItemRef(a.get(), weight_key.get(), &w) < 0) return SIZE_MAX;
            Ref held(w);
            double weight;
            if (w && PyFloat_CheckExact(w)) {
                weight = PyFloat_AS_DOUBLE(w);
            } else {
                if (w && !PyLong_CheckExact(w) && !PyUnicode_CheckExact(w)) break;
                Ref f(w ? PyNumber_Float(w) : PyFloat_FromDouble(0.0));
                if (!f) {
                    PyErr_Clear();
                    break;
                }
                if (PyDict_SetItem(a.get(), weight_key.get(), f.get()) < 0) return SIZE_MAX;
                weight = PyFloat_AS_DOUBLE(f.get());
            }
            Ref key(PyTuple_Pack(2, src, dst));
            if (!key) return SIZE_MAX;
            batch.keys.push_back(key.get());
            batch.attrs.push_back(a.get());
            batch.src.push_back(slot_of[o.a]);
            batch.dst.push_back(slot_of[o.b]);
            batch.weight.push_back(weight);
            keys.push_back(std::move(key));
            attrs.push_back(std::move(a));
        }
        return batch.keys.empty() ? 0 : kst::add_new_edges(graph, batch);
    }

    struct ViewHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    const PyExpat_CAPI *api_;
    XML_Parser parser_ = nullptr;
    Utf8Check utf8_;
    bool failed_ = false;

    int depth_ = 0;
    bool root_ok_ = false, in_graph_ = false, collecting_ = false, text_seen_ = false;
    Owner *owner_ = nullptr;

    std::vector<KeyDecl> keys_;
    std::vector<Owner> nodes_, edges_;
    std::vector<Data> data_;
    std::vector<char> text_;
    NameTable names_table_;
    std::vector<std::string> key_ref_texts_;
    std::unordered_map<std::string, uint32_t, ViewHash, std::equal_to<>> key_ref_ids_;
    uint32_t last_ref_ = 0;

    std::vector<PyObject *> names_;     // str per name id, made when first needed
    std::vector<PyObject *> key_refs_;  // str (or None) per data key, strong
    std::vector<PyObject *> key_names_; // attr.name per data key, borrowed from key_table_
    std::vector<Conv> key_convs_;
    Ref key_table_;
};

}  // namespace

std::unique_ptr<LoadParser> make_load_parser() {
    const PyExpat_CAPI *api = expat_api();
    if (!api) return nullptr;
    try {
        auto p = std::make_unique<Parser>(api);
        if (!p->start()) return nullptr;
        return p;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // namespace kst::graphml
