// The reader of GraphML documents of any tool, in the loader's shape: a scanner
// (graphml_foreign_scan.cpp's one expat pass, or for the compact graph the plain scanner of
// graphml_load_plain.cpp) hands each event to the record filler below, which keeps the
// document's structure in compact records without Python. Two builders read the records: for
// tarnis.io (tarnis._graphio.scan_graphml), graphml_foreign_build.cpp makes plain tuples of them
// and tarnis.io decides what the texts mean beyond their declared types (defaults, weights,
// direction); for the compact graph (tarnis._compact.from_graphml), compact_graphml.cpp builds
// the graph from them directly by the same rules, or declines and leaves the document to
// tarnis.io (tests/ranking/test_compact.py holds the two routes to the same graphs and scores).
//
// Elements count by their local name when they are in the GraphML namespace or in none; others
// (drawing extensions) are passed over. Nodes and edges are taken wherever they stand (nested
// graphs included); a data element belongs to the node or edge it sits in directly, and one that
// holds elements is passed over.
#pragma once

#include "graphml/graphml_scan.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnis::common {
class ThreadPool;
}

namespace tarnis::py::graphml {

// A node (a: its id) or an edge (a, b: source and target; directed: its directed attribute);
// name ids, kAbsent where the attribute is missing.
struct ForeignOwner {
    uint32_t a, b, directed;
    uint32_t line;
    bool edge;
};

// A data element of a node or an edge, its text in ForeignRecords::text.
struct ForeignDatum {
    uint32_t owner;  // index into ForeignRecords::owners
    uint32_t key;    // name id of the key attribute, kAbsent without one
    uint32_t text_len;
    size_t text_off;
};

struct ForeignKey {
    std::optional<std::string> id, domain, name, type, default_text;
    uint32_t line;
};

// What the scanner keeps of a document.
struct ForeignRecords {
    std::vector<ForeignKey> keys;
    std::optional<std::string> edgedefault;  // the first graph element's
    Py_ssize_t graphs = 0;
    uint32_t hyperedge_line = 0;  // the first hyperedge's; 0: none
    std::vector<ForeignOwner> owners;
    std::vector<ForeignDatum> data;
    std::vector<char> text;
    NameTable names;  // node ids, sources, targets, directed values and data keys
};

// Fills ForeignRecords from a document's events in order: element starts (with their attributes,
// as ExpatAttrs gives them, and their line), element ends, and character data in any number of
// pieces. Throws std::length_error past the records' limits, std::bad_alloc without memory.
class ForeignFiller {
  public:
    ForeignRecords r;

    // Whether character data is kept now (a data or default element's text).
    bool collecting() const { return collecting_; }

    // Whether the document stands between the children of a graph element that is in no node or
    // edge: a run of nodes and edges from here on can be filled apart and added in order
    // (graphml_load_plain.cpp reads such runs in pieces on several threads).
    bool between_graph_children() const {
        return !collecting_ && !skipped_ && !open_.empty() && open_.back().tag == Tag::Graph &&
               open_.back().owner == kAbsent;
    }

    // A filler of one such piece starts inside the graph element.
    void enter_graph() { open_.push_back({Tag::Graph, kAbsent}); }

    template <class Attrs>
    void start(Tag tag, const Attrs &atts, uint32_t line) {
        const Tag parent = open_.empty() ? Tag::Other : open_.back().tag;
        if (collecting_) {
            // A data element that holds elements is drawing markup: passed over.
            collecting_ = false;
            skipped_ = true;
        }
        uint32_t owner = open_.empty() ? kAbsent : open_.back().owner;
        switch (tag) {
            case Tag::Data:
                if (parent == Tag::Node || parent == Tag::Edge) begin_text(name_of(atts.get("key")));
                break;
            case Tag::Default:
                if (parent == Tag::Key && !r.keys.empty()) begin_text(kAbsent);
                break;
            case Tag::Key: {
                ForeignKey k;
                if (auto v = atts.get("id")) k.id.emplace(*v);
                if (auto v = atts.get("for")) k.domain.emplace(*v);
                if (auto v = atts.get("attr.name")) k.name.emplace(*v);
                if (auto v = atts.get("attr.type")) k.type.emplace(*v);
                k.line = line;
                r.keys.push_back(std::move(k));
                break;
            }
            case Tag::Graph:
                if (r.graphs++ == 0)
                    if (auto v = atts.get("edgedefault")) r.edgedefault.emplace(*v);
                break;
            case Tag::Node:
            case Tag::Edge:
                if (r.owners.size() >= kAbsent) throw std::length_error("too many elements");
                owner = static_cast<uint32_t>(r.owners.size());
                if (tag == Tag::Node)
                    r.owners.push_back({name_of(atts.get("id")), kAbsent, kAbsent, line, false});
                else
                    r.owners.push_back({name_of(atts.get("source")), name_of(atts.get("target")),
                                        name_of(atts.get("directed")), line, true});
                break;
            case Tag::Hyperedge:
                if (!r.hyperedge_line) r.hyperedge_line = line;
                break;
            case Tag::Root:
            case Tag::Other: break;
        }
        open_.push_back({tag, owner});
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
            r.text.resize(text_start_);
            return;
        }
        if (!took) return;
        const size_t n = r.text.size() - text_start_;
        if (closed.tag == Tag::Default) {
            r.keys.back().default_text.emplace(r.text.data() + text_start_, n);
            r.text.resize(text_start_);
            return;
        }
        if (n >= kAbsent || r.data.size() >= kAbsent) throw std::length_error("document too large");
        r.data.push_back({closed.owner, text_key_, static_cast<uint32_t>(n), text_start_});
    }

    // Character data; only a data or default element's text is kept.
    void text(const char *s, size_t n) {
        if (collecting_) r.text.insert(r.text.end(), s, s + n);
    }

  private:
    struct Open {
        Tag tag;
        uint32_t owner;  // the innermost open node or edge, kAbsent outside one
    };

    uint32_t name_of(std::optional<std::string_view> value) {
        if (!value) return kAbsent;
        const uint32_t id = r.names.intern(value->data(), value->size());
        if (id == kAbsent) throw std::length_error("too many names");
        return id;
    }

    void begin_text(uint32_t key) {
        collecting_ = true;
        text_key_ = key;
        text_start_ = r.text.size();
    }

    std::vector<Open> open_;
    bool collecting_ = false, skipped_ = false;
    uint32_t text_key_ = kAbsent;
    size_t text_start_ = 0;
};

// What a key's attr.type makes of its data texts: the standard's type names, and the class
// names the graph module's own format writes; any other type keeps the text. Both builders on
// these records (the general one and the compact graph's) read types by this one table.
enum class DataType : uint8_t { Text, Int, Float, Bool, None };

inline DataType data_type_of(const std::optional<std::string> &type) {
    if (!type) return DataType::Text;
    const std::string &t = *type;
    if (t == "int" || t == "long") return DataType::Int;
    if (t == "float" || t == "double") return DataType::Float;
    if (t == "boolean" || t == "bool") return DataType::Bool;
    if (t == "NoneType") return DataType::None;
    return DataType::Text;
}

// (edgedefault, graphs, nodes, edges, defaults, hyperedge line) of scanned records: see
// scan_graphml. The key ids are added to r.names. Null with a ValueError naming `path` (a str)
// and the line for data of an undeclared key, a text that does not read as its type, or a key
// without an id (graphml_foreign_build.cpp).
PyObject *build_foreign_records(ForeignRecords &r, PyObject *path);

// Reads a GraphML document of any tool from `file` (read(n) gives bytes) into typed records:
// (edgedefault, graphs, nodes, edges, defaults, hyperedge line), where edgedefault is the first
// graph element's (None without one), graphs the number of graph elements, nodes a list of
// (id, line, attributes), edges a list of (source, target, directed, line, attributes), defaults
// a list of (for, attr.name, value) of the keys that have one, and hyperedge line the line of
// the first hyperedge (0: none). Absent attributes are None. Data texts are converted by their
// key's attr.type: int and long as int(), float and double as float(), boolean and bool as
// true/false/1/0 in any case, NoneType's "None" as None, anything else kept as text. A document
// that is not well-formed XML, data of an undeclared key, a text that does not read as its
// type, or a key without an id raise ValueError naming `path` (a str) and the line. The
// document's own encoding declaration is honoured.
PyObject *scan_graphml(const PyExpat_CAPI *expat, PyObject *file, PyObject *path);

// The scanner alone, for another builder (the compact graph's): the records of the document read
// from `file`; false with the error scan_graphml would raise for a document that is not
// well-formed XML.
bool scan_foreign_records(const PyExpat_CAPI *expat, PyObject *file, PyObject *path, ForeignRecords *out);

// The graph module's scanner of plain documents (graphml_load_plain.cpp) filling these records:
// the same records as expat's scanner gives for every document it accepts, except that every
// line is 1 (it counts none). It refuses (feed() or finish() false) anything it does not cover,
// which must then be read again from its start through scan_foreign_records. Neither step runs
// Python code or leaves a Python error.
class PlainForeignScanner {
  public:
    virtual ~PlainForeignScanner() = default;
    virtual bool feed(const char *data, size_t size) = 0;
    virtual bool finish() = 0;
    ForeignFiller fill;
};

// Null, with no error set, without memory. With a pool and more than one thread, the runs of
// nodes and edges are cut into pieces at element starts and read on `threads` threads of `pool`,
// each into records of its own, which are then added in document order: the records are the
// same, byte for byte, as one thread's (graphml_load_plain.cpp).
std::unique_ptr<PlainForeignScanner> make_plain_foreign_scanner(common::ThreadPool *pool = nullptr, int threads = 1);

// The most a piece of such a run is cut at (the next node or edge start from there on ends it),
// for every scanner made after; returns the one before. Small sizes let tests cut small
// documents into many pieces.
size_t set_plain_piece_bytes(size_t bytes);

// Pieces read so far in this process: added as read on their own thread, and read again on one
// thread (a cut that fell inside a comment, a piece that leaves the graph element, ...).
struct PlainPieceCounts {
    uint64_t whole, again;
};
PlainPieceCounts plain_piece_counts();

}  // namespace tarnis::py::graphml
