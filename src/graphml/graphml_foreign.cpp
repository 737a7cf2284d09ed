// The reader of GraphML documents of any tool, native side: one expat pass that keeps the
// document's structure (keys, the graph's edgedefault, nodes and edges with their data texts)
// in compact arrays and hands it to Python as plain tuples. What the texts mean (types,
// defaults, weights, direction) is decided by tarnis.io, in one place.
//
// Elements count by their local name when they are in the GraphML namespace or in none; others
// (drawing extensions) are passed over. Nodes and edges are taken wherever they stand (nested
// graphs included); a data element belongs to the node or edge it sits in directly, and one that
// holds elements is passed over. The document's own encoding declaration is honoured.
#include "graphml/graphml_fast.hpp"
#include "graphml/graphml_expat.hpp"

#include <climits>
#include <optional>
#include <stdexcept>
#include <string>

namespace kst::graphml {
namespace {

constexpr uint32_t kNone = UINT32_MAX;  // no such attribute
constexpr std::string_view kNs = "http://graphml.graphdrawing.org/xmlns}";

enum class Tag : uint8_t { Other, Key, Default, Graph, Node, Edge, Hyperedge, Data };

Tag tag_of(const XML_Char *name) {
    std::string_view n(name);
    if (n.starts_with(kNs)) n.remove_prefix(kNs.size());
    else if (n.find('}') != std::string_view::npos) return Tag::Other;
    if (n == "data") return Tag::Data;
    if (n == "edge") return Tag::Edge;
    if (n == "node") return Tag::Node;
    if (n == "graph") return Tag::Graph;
    if (n == "key") return Tag::Key;
    if (n == "default") return Tag::Default;
    if (n == "hyperedge") return Tag::Hyperedge;
    return Tag::Other;
}

// A node (a: its id) or an edge (a, b: source and target; directed: its directed attribute);
// name ids, kNone where the attribute is missing.
struct Owner {
    uint32_t a, b, directed;
    uint32_t line;
    uint32_t data_count;
    bool edge;
};

struct Datum {
    uint32_t owner;  // index into owners_
    uint32_t key;    // name id of the key attribute, kNone without one
    uint32_t text_len;
    size_t text_off;
};

struct KeyDecl {
    std::optional<std::string> id, domain, name, type, default_text;
    uint32_t line;
};

class Scanner {
  public:
    explicit Scanner(const PyExpat_CAPI *api) : api_(api) {}
    ~Scanner() {
        if (parser_) api_->ParserFree(parser_);
        for (PyObject *o : strs_) Py_XDECREF(o);
    }
    Scanner(const Scanner &) = delete;
    Scanner &operator=(const Scanner &) = delete;

    // Reads `file` to its end; false with a Python error set.
    bool read(PyObject *file, PyObject *path) {
        path_ = path;
        parser_ = api_->ParserCreate_MM(nullptr, nullptr, "}");
        if (!parser_) {
            PyErr_NoMemory();
            return false;
        }
        api_->SetUserData(parser_, this);
        api_->SetElementHandler(parser_, on_start, on_end);
        api_->SetCharacterDataHandler(parser_, on_text);
        Ref size(PyLong_FromSsize_t(kReadChunk));
        if (!size) return false;
        for (;;) {
            // Python code runs here, between parser steps; the scanner holds no Python object.
            Ref chunk(PyObject_CallMethod(file, "read", "O", size.get()));
            if (!chunk) return false;
            if (!PyBytes_Check(chunk.get())) {
                PyErr_Format(PyExc_TypeError, "read() gave %.200s, not bytes", Py_TYPE(chunk.get())->tp_name);
                return false;
            }
            const Py_ssize_t n = PyBytes_GET_SIZE(chunk.get());
            if (n == 0) {
                if (api_->Parse(parser_, "", 0, 1) != XML_STATUS_OK) return parse_error();
                return !failure_ || handler_failure();
            }
            const char *p = PyBytes_AS_STRING(chunk.get());
            for (Py_ssize_t done = 0; done < n;) {
                const int step = static_cast<int>(std::min<Py_ssize_t>(n - done, INT_MAX));
                if (api_->Parse(parser_, p + done, step, 0) != XML_STATUS_OK) return parse_error();
                if (failure_) return handler_failure();
                done += step;
            }
        }
    }

    // (edgedefault, graphs, nodes, edges, defaults, hyperedge line): see scan_graphml.
    PyObject *result(PyObject *path) {
        path_ = path;
        strs_.assign(names_.size(), nullptr);
        Ref defaults(PyList_New(0));
        if (!defaults || !resolve_keys(defaults.get())) return nullptr;
        // Each owner's attributes, from its data in document order.
        std::vector<Ref> attrs(owners_.size());
        for (const Datum &d : data_) {
            Ref &dict = attrs[d.owner];
            if (!dict && !(dict = Ref(PyDict_New()))) return nullptr;
            const int32_t k = d.key == kNone || d.key >= key_of_name_.size() ? -1 : key_of_name_[d.key];
            if (k < 0) {
                PyObject *key = d.key == kNone ? Py_None : str(d.key);
                if (key) PyErr_Format(PyExc_ValueError, "%U:%u: data for the undeclared key %R", path_, owners_[d.owner].line, key);
                return nullptr;
            }
            Ref value(convert(keys_info_[k], text_.data() + d.text_off, d.text_len, owners_[d.owner].line));
            if (!value || PyDict_SetItem(dict.get(), keys_info_[k].name.get(), value.get()) < 0) return nullptr;
        }
        Ref nodes(PyList_New(0)), edges(PyList_New(0));
        if (!nodes || !edges) return nullptr;
        for (size_t i = 0; i < owners_.size(); ++i) {
            const Owner &o = owners_[i];
            if (!attrs[i] && !(attrs[i] = Ref(PyDict_New()))) return nullptr;
            Ref line(PyLong_FromUnsignedLong(o.line));
            PyObject *a = opt_name(o.a);
            if (!line || !a) return nullptr;
            Ref entry;
            if (o.edge) {
                PyObject *b = opt_name(o.b), *directed = opt_name(o.directed);
                if (!b || !directed) return nullptr;
                entry.reset(PyTuple_Pack(5, a, b, directed, line.get(), attrs[i].get()));
            } else {
                entry.reset(PyTuple_Pack(3, a, line.get(), attrs[i].get()));
            }
            attrs[i].reset();
            if (!entry || PyList_Append(o.edge ? edges.get() : nodes.get(), entry.get()) < 0) return nullptr;
        }
        Ref edgedefault(opt_str(edgedefault_));
        if (!edgedefault) return nullptr;
        return Py_BuildValue("(OnOOOI)", edgedefault.get(), graphs_, nodes.get(), edges.get(), defaults.get(),
                             hyperedge_line_);
    }

  private:
    // What a key's attr.type makes of its data texts: the standard's type names, and the class
    // names the graph module's own format writes; any other type keeps the text.
    enum class Conv : uint8_t { Text, Int, Float, Bool, None };

    static Conv conv_of(const std::optional<std::string> &type) {
        if (!type) return Conv::Text;
        const std::string &t = *type;
        if (t == "int" || t == "long") return Conv::Int;
        if (t == "float" || t == "double") return Conv::Float;
        if (t == "boolean" || t == "bool") return Conv::Bool;
        if (t == "NoneType") return Conv::None;
        return Conv::Text;
    }

    struct KeyInfo {
        Ref id, name;
        Conv conv;
    };

    // The key table by id (a later key of the same id wins), and each default converted into
    // `defaults` as (for, attr.name, value).
    bool resolve_keys(PyObject *defaults) {
        keys_info_.reserve(keys_.size());
        for (const KeyDecl &k : keys_) {
            if (!k.id) {
                PyErr_Format(PyExc_ValueError, "%U:%u: key element without an id", path_, k.line);
                return false;
            }
            const uint32_t id = names_.intern(k.id->data(), k.id->size());
            if (id == kNone) throw std::length_error("too many names");
            if (key_of_name_.size() <= id) key_of_name_.resize(id + 1, -1);
            Ref id_str(opt_str(k.id)), name(opt_str(k.name ? k.name : k.id));
            if (!id_str || !name) return false;
            key_of_name_[id] = static_cast<int32_t>(keys_info_.size());
            keys_info_.push_back({std::move(id_str), std::move(name), conv_of(k.type)});
            if (!k.default_text) continue;
            const KeyInfo &info = keys_info_.back();
            Ref value(convert(info, k.default_text->data(), k.default_text->size(), k.line));
            Ref domain(opt_str(k.domain));
            if (!value || !domain) return false;
            Ref entry(PyTuple_Pack(3, domain.get(), info.name.get(), value.get()));
            if (!entry || PyList_Append(defaults, entry.get()) < 0) return false;
        }
        strs_.resize(names_.size(), nullptr);
        return true;
    }

    // The value of a data text under a key; null with a ValueError naming the line when the
    // text does not read as the key's type.
    PyObject *convert(const KeyInfo &key, const char *p, size_t n, uint32_t line) {
        if (key.conv == Conv::Int || key.conv == Conv::Float) {
            Ref number;
            if (fast_number(key.conv == Conv::Int, {p, n}, &number) != Fast::Declined) return number.release();
        }
        Ref text(PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "strict"));
        if (!text) return nullptr;
        Ref value;
        switch (key.conv) {
            case Conv::Text: return text.release();
            case Conv::None:
                if (n == 4 && std::memcmp(p, "None", 4) == 0) Py_RETURN_NONE;
                return text.release();
            case Conv::Int: value.reset(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyLong_Type), text.get())); break;
            case Conv::Float: value.reset(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyFloat_Type), text.get())); break;
            case Conv::Bool: {
                // true and false in any case, and 1 and 0.
                Ref stripped(PyObject_CallMethod(text.get(), "strip", nullptr));
                Ref lower(stripped ? PyObject_CallMethod(stripped.get(), "lower", nullptr) : nullptr);
                if (!lower) return nullptr;
                const char *t = PyUnicode_AsUTF8(lower.get());
                if (!t) return nullptr;
                if (std::strcmp(t, "true") == 0 || std::strcmp(t, "1") == 0) Py_RETURN_TRUE;
                if (std::strcmp(t, "false") == 0 || std::strcmp(t, "0") == 0) Py_RETURN_FALSE;
                break;
            }
        }
        if (value) return value.release();
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%U:%u: key %R (%R): cannot read %R as its type", path_, line, key.id.get(),
                     key.name.get(), text.get());
        return nullptr;
    }

    bool parse_error() {
        const XML_Error code = api_->GetErrorCode(parser_);
        PyErr_Format(PyExc_ValueError, "%U: not a well-formed XML document: %s: line %lu, column %lu", path_,
                     api_->ErrorString(code), static_cast<unsigned long>(api_->GetErrorLineNumber(parser_)),
                     static_cast<unsigned long>(api_->GetErrorColumnNumber(parser_)));
        return false;
    }

    bool handler_failure() {
        if (failure_ == kTooLarge) PyErr_SetString(PyExc_ValueError, "document too large to read");
        else PyErr_NoMemory();
        return false;
    }

    uint32_t line() const { return static_cast<uint32_t>(std::min<XML_Size>(api_->GetErrorLineNumber(parser_), kNone)); }

    uint32_t name_of(const XML_Char *value) {
        if (!value) return kNone;
        const uint32_t id = names_.intern(value, std::strlen(value));
        if (id == kNone) throw std::length_error("too many names");
        return id;
    }

    static void XMLCALL on_start(void *user, const XML_Char *name, const XML_Char **atts) {
        auto *self = static_cast<Scanner *>(user);
        if (self->failure_) return;
        try {
            self->start(tag_of(name), atts);
        } catch (const std::length_error &) {
            self->failure_ = kTooLarge;
        } catch (...) {
            self->failure_ = kMemory;
        }
    }

    static void XMLCALL on_end(void *user, const XML_Char *) {
        auto *self = static_cast<Scanner *>(user);
        if (self->failure_) return;
        try {
            self->end();
        } catch (...) {
            self->failure_ = kMemory;
        }
    }

    static void XMLCALL on_text(void *user, const XML_Char *s, int len) {
        auto *self = static_cast<Scanner *>(user);
        if (!self->collecting_ || self->failure_) return;
        try {
            self->text_.insert(self->text_.end(), s, s + len);
        } catch (...) {
            self->failure_ = kMemory;
        }
    }

    void start(Tag tag, const XML_Char **atts) {
        const Tag parent = open_.empty() ? Tag::Other : open_.back().tag;
        if (collecting_) {
            // A data element that holds elements is drawing markup: passed over.
            collecting_ = false;
            skipped_ = true;
        }
        uint32_t owner = open_.empty() ? kNone : open_.back().owner;
        switch (tag) {
            case Tag::Data:
                if (parent == Tag::Node || parent == Tag::Edge) begin_text(name_of(attr(atts, "key")));
                break;
            case Tag::Default:
                if (parent == Tag::Key && !keys_.empty()) begin_text(kNone);
                break;
            case Tag::Key: {
                KeyDecl k;
                if (const XML_Char *v = attr(atts, "id")) k.id = v;
                if (const XML_Char *v = attr(atts, "for")) k.domain = v;
                if (const XML_Char *v = attr(atts, "attr.name")) k.name = v;
                if (const XML_Char *v = attr(atts, "attr.type")) k.type = v;
                k.line = line();
                keys_.push_back(std::move(k));
                break;
            }
            case Tag::Graph:
                if (graphs_++ == 0)
                    if (const XML_Char *v = attr(atts, "edgedefault")) edgedefault_ = v;
                break;
            case Tag::Node:
            case Tag::Edge:
                if (owners_.size() >= kNone) throw std::length_error("too many elements");
                owner = static_cast<uint32_t>(owners_.size());
                if (tag == Tag::Node)
                    owners_.push_back({name_of(attr(atts, "id")), kNone, kNone, line(), 0, false});
                else
                    owners_.push_back({name_of(attr(atts, "source")), name_of(attr(atts, "target")),
                                       name_of(attr(atts, "directed")), line(), 0, true});
                break;
            case Tag::Hyperedge:
                if (!hyperedge_line_) hyperedge_line_ = line();
                break;
            case Tag::Other: break;
        }
        open_.push_back({tag, owner});
    }

    void begin_text(uint32_t key) {
        collecting_ = true;
        text_key_ = key;
        text_start_ = text_.size();
    }

    void end() {
        const Open closed = open_.back();
        open_.pop_back();
        if (closed.tag != Tag::Data && closed.tag != Tag::Default) return;
        if (open_.empty() || open_.back().tag == Tag::Data || open_.back().tag == Tag::Default) return;  // nested
        const bool took = collecting_;
        collecting_ = false;
        if (skipped_) {
            skipped_ = false;
            text_.resize(text_start_);
            return;
        }
        if (!took) return;
        const size_t n = text_.size() - text_start_;
        if (closed.tag == Tag::Default) {
            keys_.back().default_text.emplace(text_.data() + text_start_, n);
            text_.resize(text_start_);
            return;
        }
        if (n >= kNone || data_.size() >= kNone) {
            failure_ = kTooLarge;
            return;
        }
        data_.push_back({closed.owner, text_key_, static_cast<uint32_t>(n), text_start_});
        ++owners_[closed.owner].data_count;
    }

    PyObject *str(uint32_t id) {
        PyObject *&o = strs_[id];
        if (!o) {
            const std::string_view v = names_.at(id);
            o = PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "strict");
        }
        return o;
    }

    // A name as a borrowed str, or None for kNone; null with an error set.
    PyObject *opt_name(uint32_t id) { return id == kNone ? Py_None : str(id); }

    struct Open {
        Tag tag;
        uint32_t owner;  // the innermost open node or edge, kNone outside one
    };
    enum Failure : uint8_t { kOk, kMemory, kTooLarge };

    const PyExpat_CAPI *api_;
    PyObject *path_ = nullptr;  // borrowed from the caller, for messages
    XML_Parser parser_ = nullptr;
    Failure failure_ = kOk;
    std::vector<Open> open_;
    bool collecting_ = false, skipped_ = false;
    uint32_t text_key_ = kNone;
    size_t text_start_ = 0;

    std::vector<KeyDecl> keys_;
    std::optional<std::string> edgedefault_;
    Py_ssize_t graphs_ = 0;
    uint32_t hyperedge_line_ = 0;
    std::vector<Owner> owners_;
    std::vector<Datum> data_;
    std::vector<char> text_;
    NameTable names_;
    std::vector<PyObject *> strs_;  // str per name id, made when first needed
    std::vector<KeyInfo> keys_info_;
    std::vector<int32_t> key_of_name_;  // name id of a key's id -> index into keys_info_, -1: none
};

}  // namespace

PyObject *scan_graphml(const PyExpat_CAPI *api, PyObject *file, PyObject *path) {
    if (!api) {
        PyErr_SetString(PyExc_ImportError, "the interpreter's expat (pyexpat) cannot be used");
        return nullptr;
    }
    return guarded<PyObject *>(nullptr, [&]() -> PyObject * {
        Scanner scanner(api);
        if (!scanner.read(file, path)) return nullptr;
        return scanner.result(path);
    });
}

}  // namespace kst::graphml
