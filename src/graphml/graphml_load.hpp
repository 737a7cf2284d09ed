// The graph module's native GraphML reader in two steps: a scanner keeps what loading reads of a
// document in compact records, without Python (graphml_load_plain.cpp for the plain documents
// GraphML writers produce, graphml_load_scan.cpp through expat for the rest); the builder
// (graphml_load_build.cpp) then makes the graph from them through the same calls, with the same
// values, as loading from an ElementTree makes.
#pragma once

#include "graphml/graphml_scan.hpp"
#include "graphml/graphml_io.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnis::py::graphml {

// A data element: its key (an index into LoadRecords::key_ref_texts) and its text in
// LoadRecords::text.
struct Data {
    uint32_t key;       // kAbsent without a key attribute
    uint32_t text_len;  // kAbsent: no text (None)
    size_t text_off;
};

// A node or an edge of the graph element, with its data elements data[first_data, +data_count).
struct Owner {
    uint32_t a, b;  // node: id name, b unused; edge: source and target names (kAbsent: missing)
    uint32_t first_data, data_count;
};

struct KeyDecl {
    std::optional<std::string> id, name, type;
};

// What the scanner keeps of a document.
struct LoadRecords {
    bool root_ok = false;  // the root element is GraphML's
    std::vector<KeyDecl> keys;
    std::vector<Owner> nodes, edges;
    std::vector<Data> data;
    std::vector<char> text;
    NameTable names;                         // node ids, sources and targets
    std::vector<std::string> key_ref_texts;  // the distinct key attributes of data elements
};

// Fills LoadRecords from a document's events in order, as both scanners report them: element
// starts (with a lookup of their attributes: `atts.get(name)` gives an optional string_view of an
// unprefixed attribute's normalised value), element ends, and character data in any number of
// pieces. Throws std::length_error past the records' limits, std::bad_alloc without memory.
class RecordFiller {
  public:
    LoadRecords r;

    bool collecting() const { return collecting_; }

    template <class Attrs>
    void start(Tag tag, const Attrs &atts) {
        ++depth_;
        if (collecting_) end_text();  // the first child ends a data element's text
        switch (depth_) {
            case 1: r.root_ok = tag == Tag::Root; break;
            case 2:
                in_graph_ = false;
                if (tag == Tag::Graph) {
                    in_graph_ = true;
                } else if (tag == Tag::Key) {
                    KeyDecl k;
                    if (auto v = atts.get("id")) k.id.emplace(*v);
                    if (auto v = atts.get("attr.name")) k.name.emplace(*v);
                    if (auto v = atts.get("attr.type")) k.type.emplace(*v);
                    r.keys.push_back(std::move(k));
                }
                break;
            case 3:
                owner_ = nullptr;
                if (!in_graph_) break;
                if (tag == Tag::Node) {
                    r.nodes.push_back({kAbsent, 0, static_cast<uint32_t>(r.data.size()), 0});
                    name_later(atts.get("id"), false, r.nodes.size() - 1, 0);
                    owner_ = &r.nodes.back();
                } else if (tag == Tag::Edge) {
                    r.edges.push_back({kAbsent, kAbsent, static_cast<uint32_t>(r.data.size()), 0});
                    name_later(atts.get("source"), true, r.edges.size() - 1, 0);
                    name_later(atts.get("target"), true, r.edges.size() - 1, 1);
                    owner_ = &r.edges.back();
                }
                break;
            case 4:
                if (owner_ && tag == Tag::Data) {
                    if (r.data.size() >= kAbsent) throw std::length_error("too many data elements");
                    r.data.push_back({key_ref(atts.get("key")), kAbsent, r.text.size()});
                    ++owner_->data_count;
                    collecting_ = true;
                    text_seen_ = false;
                }
                break;
            default: break;
        }
    }

    void end() {
        if (collecting_) end_text();
        if (depth_ == 3) owner_ = nullptr;
        if (depth_ == 2) in_graph_ = false;
        --depth_;
    }

    // Character data; only a data element's text is kept.
    void text(const char *s, size_t n) {
        if (!collecting_) return;
        r.text.insert(r.text.end(), s, s + n);
        text_seen_ = true;
        if (r.text.size() - r.data.back().text_off >= kAbsent) throw std::length_error("data text too long");
    }

    // After the last event: the records complete.
    void finish() { name_pending(); }

  private:
    // Names are numbered in batches, in document order: the table's slots for a whole batch are
    // requested from memory at once instead of one cache miss after the other.
    struct PendingName {
        size_t owner;     // index into r.nodes or r.edges
        size_t off, len;  // in pending_bytes_
        bool edge;
        uint8_t field;  // 0: Owner::a, 1: Owner::b
    };
    static constexpr size_t kNameBatch = 64;

    void name_later(std::optional<std::string_view> value, bool edge, size_t owner, uint8_t field) {
        if (!value) return;  // the field stays kAbsent
        pending_.push_back({owner, pending_bytes_.size(), value->size(), edge, field});
        pending_bytes_.append(*value);
        if (pending_.size() == kNameBatch) name_pending();
    }

    void name_pending() {
        uint64_t hashes[kNameBatch];
        for (size_t i = 0; i < pending_.size(); ++i)
            hashes[i] = r.names.prefetch(pending_bytes_.data() + pending_[i].off, pending_[i].len);
        for (size_t i = 0; i < pending_.size(); ++i) {
            const PendingName &p = pending_[i];
            const uint32_t id = r.names.intern(pending_bytes_.data() + p.off, p.len, hashes[i]);
            Owner &o = p.edge ? r.edges[p.owner] : r.nodes[p.owner];
            (p.field ? o.b : o.a) = id;
        }
        pending_.clear();
        pending_bytes_.clear();
    }

    uint32_t key_ref(std::optional<std::string_view> value) {
        if (!value) return kAbsent;
        const std::string_view v = *value;
        if (!r.key_ref_texts.empty() && r.key_ref_texts[last_ref_] == v) return last_ref_;
        auto it = key_ref_ids_.find(v);
        uint32_t id;
        if (it != key_ref_ids_.end()) {
            id = it->second;
        } else {
            id = static_cast<uint32_t>(r.key_ref_texts.size());
            r.key_ref_texts.emplace_back(v);
            key_ref_ids_.emplace(r.key_ref_texts.back(), id);
        }
        last_ref_ = id;
        return id;
    }

    void end_text() {
        Data &d = r.data.back();
        d.text_len = text_seen_ ? static_cast<uint32_t>(r.text.size() - d.text_off) : kAbsent;
        collecting_ = false;
    }

    struct ViewHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return common::keyed_hash::hash(s); }
    };

    int depth_ = 0;
    bool in_graph_ = false, collecting_ = false, text_seen_ = false;
    Owner *owner_ = nullptr;
    std::unordered_map<std::string, uint32_t, ViewHash, std::equal_to<>> key_ref_ids_;
    uint32_t last_ref_ = 0;
    std::vector<PendingName> pending_;
    std::string pending_bytes_;
};

// A scanner of the loader, fed a document in pieces; it fills the records as it goes.
class LoadParser {
  public:
    virtual ~LoadParser() = default;
    // false: the document needs the standard route (not UTF-8, not well-formed, a DOCTYPE, ...).
    // Neither step runs Python code or leaves a Python error.
    virtual bool feed(const char *data, size_t size) = 0;
    virtual bool finish() = 0;
    // After a successful finish: what the document holds, for a builder.
    const LoadRecords &records() const { return fill_.r; }
    LoadRecords &records() { return fill_.r; }

  protected:
    RecordFiller fill_;
};

// A scanner over `expat` (the interpreter's expat as the module state holds it), for any
// document; null, with no error set, when there is none or no memory for the parser: the caller
// then takes the element-tree route (graphml_load_scan.cpp).
std::unique_ptr<LoadParser> make_load_parser(const PyExpat_CAPI *expat);

// A scanner of the plain documents this module and other tools write, which fills the same
// records as the one above for every document it accepts and refuses (feed() or finish() false)
// anything else, which must then be read again from its start by the one above. Null, with no
// error set, without memory (graphml_load_plain.cpp).
std::unique_ptr<LoadParser> make_plain_load_parser();

// The graph of a scanned document, built in document order through DiGraph, DiNode, DiEdge,
// add_node and add_edge as the element-tree route builds it; or null with the exception that
// route raises for it (graphml_load_build.cpp). The records may be emptied on the way, once
// nothing reads them again.
PyObject *build_loaded_graph(LoadRecords &records);

}  // namespace tarnis::py::graphml
