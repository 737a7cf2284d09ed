// The builder of the reader of other tools' GraphML documents: scanned records
// (graphml_foreign.hpp) as the plain tuples tarnis.io reads, each data text converted by its
// key's declared type.
#include "graphml/graphml_foreign.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace tarnis::py::graphml {
namespace {

class ForeignBuilder {
  public:
    ForeignBuilder(ForeignRecords &r, PyObject *path) : r_(r), path_(path) {}
    ~ForeignBuilder() {
        for (PyObject *o : strs_) Py_XDECREF(o);
    }
    ForeignBuilder(const ForeignBuilder &) = delete;
    ForeignBuilder &operator=(const ForeignBuilder &) = delete;

    // (edgedefault, graphs, nodes, edges, defaults, hyperedge line): see scan_graphml.
    PyObject *result() {
        strs_.assign(r_.names.size(), nullptr);
        Ref defaults(PyList_New(0));
        if (!defaults || !resolve_keys(defaults.get())) return nullptr;
        // Each owner's attributes, from its data in document order.
        std::vector<Ref> attrs(r_.owners.size());
        for (const ForeignDatum &d : r_.data) {
            Ref &dict = attrs[d.owner];
            if (!dict && !(dict = Ref(PyDict_New()))) return nullptr;
            const int32_t k = d.key == kAbsent || d.key >= key_by_id_.size() ? -1 : key_by_id_[d.key];
            if (k < 0) {
                PyObject *key = d.key == kAbsent ? Py_None : str(d.key);
                if (key) PyErr_Format(PyExc_ValueError, "%U:%u: data for the undeclared key %R", path_, r_.owners[d.owner].line, key);
                return nullptr;
            }
            Ref value(convert(keys_[k], r_.text.data() + d.text_off, d.text_len, r_.owners[d.owner].line));
            if (!value || PyDict_SetItem(dict.get(), keys_[k].name.get(), value.get()) < 0) return nullptr;
        }
        Ref nodes(PyList_New(0)), edges(PyList_New(0));
        if (!nodes || !edges) return nullptr;
        for (size_t i = 0; i < r_.owners.size(); ++i) {
            const ForeignOwner &o = r_.owners[i];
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
        Ref edgedefault(opt_str(r_.edgedefault));
        if (!edgedefault) return nullptr;
        return Py_BuildValue("(OnOOOI)", edgedefault.get(), r_.graphs, nodes.get(), edges.get(), defaults.get(),
                             r_.hyperedge_line);
    }

  private:
    struct KeyInfo {
        Ref id, name;
        DataType conv;
    };

    // The key table by id (a later key of the same id wins), and each default converted into
    // `defaults` as (for, attr.name, value).
    bool resolve_keys(PyObject *defaults) {
        keys_.reserve(r_.keys.size());
        for (const ForeignKey &k : r_.keys) {
            if (!k.id) {
                PyErr_Format(PyExc_ValueError, "%U:%u: key element without an id", path_, k.line);
                return false;
            }
            const uint32_t id = r_.names.intern(k.id->data(), k.id->size());
            if (id == kAbsent) throw std::length_error("too many names");
            if (key_by_id_.size() <= id) key_by_id_.resize(id + 1, -1);
            Ref id_str(opt_str(k.id)), name(opt_str(k.name ? k.name : k.id));
            if (!id_str || !name) return false;
            key_by_id_[id] = static_cast<int32_t>(keys_.size());
            keys_.push_back({std::move(id_str), std::move(name), data_type_of(k.type)});
            if (!k.default_text) continue;
            const KeyInfo &info = keys_.back();
            Ref value(convert(info, k.default_text->data(), k.default_text->size(), k.line));
            Ref domain(opt_str(k.domain));
            if (!value || !domain) return false;
            Ref entry(PyTuple_Pack(3, domain.get(), info.name.get(), value.get()));
            if (!entry || PyList_Append(defaults, entry.get()) < 0) return false;
        }
        strs_.resize(r_.names.size(), nullptr);
        return true;
    }

    // The value of a data text under a key; null with a ValueError naming the line when the
    // text does not read as the key's type.
    PyObject *convert(const KeyInfo &key, const char *p, size_t n, uint32_t line) {
        if (key.conv == DataType::Int || key.conv == DataType::Float) {
            Ref number;
            if (fast_number(key.conv == DataType::Int, {p, n}, &number) != Fast::Declined) return number.release();
        }
        Ref text(PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "strict"));
        if (!text) return nullptr;
        Ref value;
        switch (key.conv) {
            case DataType::Text: return text.release();
            case DataType::None:
                if (n == 4 && std::memcmp(p, "None", 4) == 0) Py_RETURN_NONE;
                return text.release();
            case DataType::Int: value.reset(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyLong_Type), text.get())); break;
            case DataType::Float: value.reset(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyFloat_Type), text.get())); break;
            case DataType::Bool: {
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

    PyObject *str(uint32_t id) {
        PyObject *&o = strs_[id];
        if (!o) {
            const std::string_view v = r_.names.at(id);
            o = PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "strict");
        }
        return o;
    }

    // A name as a borrowed str, or None for kAbsent; null with an error set.
    PyObject *opt_name(uint32_t id) { return id == kAbsent ? Py_None : str(id); }

    ForeignRecords &r_;
    PyObject *path_;  // borrowed from the caller, for messages
    std::vector<PyObject *> strs_;  // str per name id, made when first needed
    std::vector<KeyInfo> keys_;
    std::vector<int32_t> key_by_id_;  // name id of a key's id -> index into keys_, -1: none
};

}  // namespace

PyObject *build_foreign_records(ForeignRecords &r, PyObject *path) {
    ForeignBuilder builder(r, path);
    return builder.result();
}

}  // namespace tarnis::py::graphml
