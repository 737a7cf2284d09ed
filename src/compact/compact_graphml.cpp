// A compact graph from GraphML without a Python object per node or edge: the graph module's scanner
// of plain documents fills the records of other tools' GraphML (graphml_foreign.hpp) where it
// covers the document, the expat scanner where it does not, and this second builder reads them into
// the compact graph's name table and edge buffer with tarnis.io.read_graphml's rules: declared
// nodes in document order, then undeclared endpoints in edge order; an edge's weight from the
// data whose key is named `weight` (the last such datum), else the key's default, else
// default_weight; its direction from the caller, else its directed attribute, else the graph's
// edgedefault; repeated edges folded, weights added in document order.
//
// It covers the documents that read without a question: for anything read_graphml would refuse
// or read through the interpreter (a key without an id, data of an undeclared key, a text that is
// not a plain number under a number type, a weight that is text, negative or not finite, a
// directed attribute other than true/false/1/0, edges of both directions, a hyperedge, a node
// declared twice, a node or edge without its ids, out-weights summing to infinity) it declines
// (None), and tarnis.compact reads the file the general way, which raises what read_graphml raises.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "compact/compact_module.hpp"
#include "graphml/graphml_foreign.hpp"
#include "thread_pool.hpp"

namespace tarnis::py {

namespace {

using namespace tarnis::py::graphml;

// A text as a weight under a key of type `conv`: false where the general reader would read it
// otherwise or refuse it (only plain numbers and booleans pass).
bool weight_text(DataType conv, const char *p, size_t n, double *out) {
    if (conv == DataType::Int) {
        long long v;
        if (!plain_int({p, n}, &v)) return false;
        *out = static_cast<double>(v);
    } else if (conv == DataType::Float) {
        if (!plain_float({p, n}, out)) return false;
    } else if (conv == DataType::Bool) {
        const std::string_view t(p, n);
        if (t == "true" || t == "1" || t == "True" || t == "TRUE") *out = 1.0;
        else if (t == "false" || t == "0" || t == "False" || t == "FALSE") *out = 0.0;
        else return false;
    } else {
        return false;
    }
    return std::isfinite(*out) && *out >= 0.0;
}

// Whether a text reads under its key's type without the interpreter (the general reader would
// otherwise convert it through the interpreter, or refuse it).
bool plain_text(DataType conv, const char *p, size_t n) {
    double ignored;
    long long ignored_int;
    switch (conv) {
        case DataType::Text:
        case DataType::None: return true;
        case DataType::Int: return plain_int({p, n}, &ignored_int);
        case DataType::Float: return plain_float({p, n}, &ignored);
        case DataType::Bool: return weight_text(conv, p, n, &ignored);
    }
    return false;
}

int boolean(std::string_view t) {  // 1 true, 0 false, -1 neither
    if (t == "true" || t == "1" || t == "True" || t == "TRUE") return 1;
    if (t == "false" || t == "0" || t == "False" || t == "FALSE") return 0;
    return -1;
}

struct Result {
    bool declined = false;
    bool directed = true;  // how the edges were read: how repeated pairs are counted
    bool declared = true;  // what the graph says of itself (read_graphml's Loaded.directed)
    uint64_t defaulted = 0;
};

// Reads the records into names and edges; declined for what it does not cover.
Result fill(ForeignRecords &r, std::string_view weight_key, int directed_arg, bool has_default, double default_weight,
            compact::NameTable &names, compact::EdgeBuffer &edges) {
    Result out;
    auto decline = [&] {
        out.declined = true;
        return out;
    };
    if (r.hyperedge_line || r.graphs == 0) return decline();
    // Keys by id (a later key of the same id wins); the weight's key ids; its default.
    std::vector<int32_t> key_of(r.names.size(), -1);
    std::vector<DataType> convs;
    std::vector<bool> is_weight;
    bool weight_default_set = false;
    double weight_default = 0.0;
    for (const ForeignKey &k : r.keys) {
        if (!k.id) return decline();
        const uint32_t id = r.names.intern(k.id->data(), k.id->size());
        if (id == kAbsent) return decline();
        if (key_of.size() <= id) key_of.resize(id + 1, -1);
        key_of[id] = static_cast<int32_t>(convs.size());
        const DataType conv = data_type_of(k.type);
        convs.push_back(conv);
        const std::string_view name = k.name ? std::string_view(*k.name) : std::string_view(*k.id);
        is_weight.push_back(name == weight_key);
        if (!k.default_text) continue;
        if (!plain_text(conv, k.default_text->data(), k.default_text->size())) return decline();
        const bool for_edges = !k.domain || *k.domain == "all" || *k.domain == "edge";
        if (name == weight_key && for_edges) {
            if (!weight_text(conv, k.default_text->data(), k.default_text->size(), &weight_default)) return decline();
            weight_default_set = true;
        }
    }
    // Every datum reads plainly; each edge's last weight datum.
    std::vector<double> weight(r.owners.size(), std::numeric_limits<double>::quiet_NaN());
    for (const ForeignDatum &d : r.data) {
        if (d.key == kAbsent || d.key >= key_of.size() || key_of[d.key] < 0) return decline();
        const int32_t k = key_of[d.key];
        const char *p = r.text.data() + d.text_off;
        if (is_weight[k] && r.owners[d.owner].edge) {
            // A weight that reads is a text that reads: one parse.
            if (!weight_text(convs[k], p, d.text_len, &weight[d.owner])) return decline();
        } else if (!plain_text(convs[k], p, d.text_len)) {
            return decline();
        }
    }
    // Each record name's index among the graph's names, once it has one: an endpoint is looked
    // up by its record id, not hashed again per edge.
    std::vector<uint32_t> index_of(r.names.size(), kAbsent);
    auto index = [&](uint32_t id) {
        uint32_t &i = index_of[id];
        if (i == kAbsent) i = names.intern(r.names.at(id));
        return i;
    };
    // Declared nodes first, in document order.
    for (const ForeignOwner &o : r.owners) {
        if (o.edge) continue;
        if (o.a == kAbsent) return decline();
        bool added = false;
        index_of[o.a] = names.intern(r.names.at(o.a), &added);
        if (!added) return decline();  // declared twice
    }
    const bool undirected_default = r.edgedefault && *r.edgedefault == "undirected";
    int seen = -1;  // the direction of the edges so far
    double total = 0.0;
    for (size_t i = 0; i < r.owners.size(); ++i) {
        const ForeignOwner &o = r.owners[i];
        if (!o.edge) continue;
        if (o.a == kAbsent || o.b == kAbsent) return decline();
        double w;
        if (!std::isnan(weight[i])) {
            w = weight[i];
        } else if (weight_default_set) {
            w = weight_default;
        } else {
            ++out.defaulted;
            w = has_default ? default_weight : 0.0;
        }
        int one_way;
        if (directed_arg >= 0) {
            one_way = directed_arg;
        } else if (o.directed != kAbsent) {
            one_way = boolean(r.names.at(o.directed));
            if (one_way < 0) return decline();
        } else {
            one_way = !undirected_default;
        }
        if (seen >= 0 && seen != one_way) return decline();
        seen = one_way;
        total += w;
        if (!(total <= std::numeric_limits<double>::max())) return decline();
        const uint32_t s = index(o.a);
        const uint32_t t = index(o.b);
        edges.push(s, t, w);
        if (!one_way && s != t) edges.push(t, s, w);
    }
    out.directed = directed_arg >= 0 ? directed_arg == 1 : (seen >= 0 ? seen == 1 : !undirected_default);
    out.declared = directed_arg >= 0 ? directed_arg == 1 : !undirected_default;
    return out;
}

enum class Scanner : int { Expat = 0, PlainFirst = 1, PlainOnly = 2 };

// Feeds the scanner on a thread of its own while the interpreter reads the next part of the file
// (and inflates it, for a gzip file) on the caller's. The part fed is held until the feed ends.
class Feeder {
  public:
    explicit Feeder(PlainForeignScanner &scanner) : scanner_(scanner) {}
    ~Feeder() { wait(); }
    Feeder(const Feeder &) = delete;
    Feeder &operator=(const Feeder &) = delete;

    // Whether the scanner took everything fed so far.
    bool wait() {
        if (thread_.joinable()) thread_.join();
        return ok_;
    }

    // After wait(): feeds a bytes object.
    void feed(Ref part) {
        held_ = std::move(part);
        const char *p = PyBytes_AS_STRING(held_.get());
        const auto n = static_cast<size_t>(PyBytes_GET_SIZE(held_.get()));
        try {
            thread_ = std::thread([this, p, n] { ok_ = scanner_.feed(p, n); });
        } catch (const std::system_error &) {
            ok_ = scanner_.feed(p, n);  // no thread to be had: on this one
        }
    }

  private:
    PlainForeignScanner &scanner_;
    std::thread thread_;
    Ref held_;
    bool ok_ = true;
};

// The records of `file` through the plain scanner: 1 read, 0 refused (the file stands at its
// start again, through seek(0), unless `rewind` is false), -1 with a Python error.
int scan_plain(PyObject *file, bool rewind, ForeignRecords *out) {
    // On several threads, each part of the file is scanned while the next is read.
    const int threads = common::configured_threads();
    common::ThreadPool *pool = threads > 1 ? compact_state.pool.get() : nullptr;
    std::unique_ptr<PlainForeignScanner> scanner = make_plain_foreign_scanner(pool, threads);
    if (!scanner) return 0;
    Ref size(PyLong_FromSsize_t(kReadChunk));
    if (!size) return -1;
    bool accepted = true;
    {
        Feeder feeder(*scanner);
        for (;;) {
            // Python code runs here, between scanner steps (or beside one, on the feeder's thread);
            // the scanner holds no Python object.
            Ref chunk(PyObject_CallMethod(file, "read", "O", size.get()));
            if (!chunk) return -1;
            if (!PyBytes_Check(chunk.get())) {
                PyErr_Format(PyExc_TypeError, "read() gave %.200s, not bytes", Py_TYPE(chunk.get())->tp_name);
                return -1;
            }
            if (!feeder.wait()) {
                accepted = false;
                break;
            }
            if (PyBytes_GET_SIZE(chunk.get()) == 0) {
                accepted = scanner->finish();
                break;
            }
            if (pool) {
                feeder.feed(std::move(chunk));
            } else if (!scanner->feed(PyBytes_AS_STRING(chunk.get()), static_cast<size_t>(PyBytes_GET_SIZE(chunk.get())))) {
                accepted = false;
                break;
            }
        }
    }
#ifdef __GLIBC__
    // The memory the pieces' records took on other threads goes back to the system: freed there,
    // it stays with those threads' allocators, out of reach of the arrays built next (on 1M
    // edges 13 MB more at the peak without this, 1.5-4.5 MB with it).
    if (pool) malloc_trim(0);
#endif
    if (accepted) {
        *out = std::move(scanner->fill.r);
        return 1;
    }
    scanner.reset();  // its records go before expat's scanner fills others
    if (rewind) {
        Ref at(PyObject_CallMethod(file, "seek", "i", 0));
        if (!at) return -1;
    }
    return 0;
}

// from_graphml(file, path, weight_key, directed, default_weight, scanner=SCAN_EXPAT) -> (Graph,
// directed, defaulted) or None (declined). SCAN_EXPAT reads through expat; SCAN_PLAIN_FIRST through
// the plain scanner first and, where it refuses, through expat from the start (the file must
// seek); SCAN_PLAIN_ONLY through the plain scanner only, None where it refuses.
const tarnis::py::Param from_graphml_params[] = {{"file"}, {"path", tarnis::py::Check::Instance, &PyUnicode_Type}, {"weight_key", tarnis::py::Check::Instance, &PyUnicode_Type}, {"directed"}, {"default_weight"}, {"scanner"}};

PyObject *from_graphml(PyObject *, PyObject **args) {
    Py_ssize_t key_len;
    const char *key = PyUnicode_AsUTF8AndSize(args[2], &key_len);
    if (!key) return nullptr;
    int directed = -1;
    if (args[3] != Py_None && (directed = PyObject_IsTrue(args[3])) < 0) return nullptr;
    const bool has_default = args[4] != Py_None;
    const double default_weight = has_default ? PyFloat_AsDouble(args[4]) : 0.0;
    if (has_default && default_weight == -1.0 && PyErr_Occurred()) return nullptr;
    const long route = PyLong_AsLong(args[5]);
    if (route == -1 && PyErr_Occurred()) return nullptr;
    if (route < 0 || route > 2) {
        PyErr_SetString(PyExc_ValueError, "from_graphml(): scanner is SCAN_EXPAT, SCAN_PLAIN_FIRST or SCAN_PLAIN_ONLY");
        return nullptr;
    }
    ForeignRecords records;
    int plain = 0;
    if (route != static_cast<long>(Scanner::Expat)) {
        plain = guarded(-1, [&] { return scan_plain(args[0], route == static_cast<long>(Scanner::PlainFirst), &records); });
        if (plain < 0) return nullptr;
        if (plain == 0 && route == static_cast<long>(Scanner::PlainOnly)) Py_RETURN_NONE;
    }
    if (!plain && !scan_foreign_records(compact_state.expat, args[0], args[1], &records)) return nullptr;
    auto names = std::make_unique<compact::NameTable>();
    compact::EdgeBuffer edges;
    Result result;
    const bool ok = guarded(false, [&] {
        result = fill(records, {key, static_cast<size_t>(key_len)}, directed, has_default, default_weight, *names, edges);
        return true;
    });
    if (!ok) return nullptr;
    if (result.declined) Py_RETURN_NONE;
    records = ForeignRecords();  // its memory back before the arrays are built
    const uint64_t n = names->size();
    Ref graph(tarnis::py::build_graph(edges, n, result.directed, std::move(names)));
    if (!graph) {
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {  // out-weights summing to infinity: the general reader says where
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        return nullptr;
    }
    return Py_BuildValue("(OOK)", graph.get(), result.declared ? Py_True : Py_False,
                         static_cast<unsigned long long>(result.defaulted));
}

// _graphml_piece_bytes(n): the size runs of GraphML nodes and edges are cut into pieces at,
// for readers made after (tests cut small documents into many pieces); returns the size before.
const tarnis::py::Param graphml_piece_bytes_params[] = {{"n"}};

PyObject *graphml_piece_bytes(PyObject *, PyObject **args) {
    const Py_ssize_t n = PyLong_AsSsize_t(args[0]);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 1) {
        PyErr_SetString(PyExc_ValueError, "a piece holds at least one byte");
        return nullptr;
    }
    return PyLong_FromSize_t(set_plain_piece_bytes(static_cast<size_t>(n)));
}

// _graphml_piece_counts(): (pieces read on their own thread, pieces read again on one thread)
// in this process so far.
PyObject *graphml_piece_counts(PyObject *, PyObject **) {
    const PlainPieceCounts c = plain_piece_counts();
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(c.whole), static_cast<unsigned long long>(c.again));
}

const char *const graphml_piece_bytes_doc[] = {
    "Sets the size GraphML runs of nodes and edges are cut into pieces at; returns the old one.", nullptr};
const char *const graphml_piece_counts_doc[] = {
    "(pieces read on their own thread, pieces read again on one thread) so far (private).", nullptr};
const char *const from_graphml_doc[] = {"(Graph, directed, defaulted weights) of the GraphML document read from file, or None where the native builder declines.", nullptr};

const tarnis::py::FunctionDef piece_functions[] = {
    {"_graphml_piece_bytes", "_graphml_piece_bytes", graphml_piece_bytes, graphml_piece_bytes_params,
     graphml_piece_bytes_doc},
    {"_graphml_piece_counts", "_graphml_piece_counts", graphml_piece_counts, {}, graphml_piece_counts_doc},
};

const tarnis::py::FunctionDef functions[] = {
    {"from_graphml", "from_graphml", from_graphml, from_graphml_params, from_graphml_doc},
};

}  // namespace

bool add_graphml(PyObject *module) {
    compact_state.expat = expat_api();
    // The scanner choices, by name for the Python side.
    if (PyModule_AddIntConstant(module, "SCAN_EXPAT", static_cast<int>(Scanner::Expat)) < 0 ||
        PyModule_AddIntConstant(module, "SCAN_PLAIN_FIRST", static_cast<int>(Scanner::PlainFirst)) < 0 ||
        PyModule_AddIntConstant(module, "SCAN_PLAIN_ONLY", static_cast<int>(Scanner::PlainOnly)) < 0)
        return false;
    Ref defaults(Py_BuildValue("(i)", static_cast<int>(Scanner::Expat)));
    return defaults && add_defs(module, functions, defaults.get()) && add_defs(module, piece_functions);
}

}  // namespace tarnis::py
