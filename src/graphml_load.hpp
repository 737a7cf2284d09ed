// The graph module's native GraphML reader in two steps: the scanner (graphml_load_scan.cpp) keeps
// what loading reads of a document in compact records, without Python; the builder
// (graphml_load_build.cpp) then makes the graph from them through the same calls, with the same
// values, as loading from an ElementTree makes.
#pragma once

#include "graphml_expat.hpp"
#include "graphml_io.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kst::graphml {

constexpr uint32_t kAbsent = UINT32_MAX;  // no such attribute / no text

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

// The graph of a scanned document, or null with the exception the element-tree route raises for
// it.
PyObject *build_loaded_graph(const LoadRecords &records);

}  // namespace kst::graphml
