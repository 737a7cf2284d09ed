// What a cluster worker reads and numbers for tarnis.dask: one partition of an edge list's text
// through the compact graph's edge-list reader (edge_text.hpp, the one rule for fields, quoting
// and weights), its names interned in a NameTable in order of first appearance, and the merge of
// the partitions' names into a block's, on NameTables too. No Python object per name or edge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compact_graph.hpp"
#include "edge_text.hpp"
#include "name_table.hpp"

namespace tarnis::blocks {

// The names of a partition or a block: name i's UTF-8 bytes are bytes[offsets[i], offsets[i+1]).
struct NameRun {
    const int64_t *offsets = nullptr;  // size() + 1 items
    const char *bytes = nullptr;
    int64_t count = 0;
    std::string_view operator[](int64_t i) const {
        return {bytes + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i])};
    }
};

// One partition of a text read: its names and edges (rows in file order, an undirected line both
// ways, the way back right after it), as EdgeTextReader leaves them.
struct TextPart {
    compact::NameTable names;
    compact::EdgeBuffer edges;
    uint64_t lines = 0, defaulted = 0;
    std::vector<std::string> unused;
};

// Reads `data`, a part of a text that starts where a line starts. first: the part is the text's
// start. Otherwise `head` is the text's start, at least up to its first line of data, which decides
// the header and the columns as it does for the whole text; lines are counted from the part's
// start. Throws what EdgeTextReader throws (LineError above all).
void read_part(const compact::TextFormat &format, bool first, const char *head, size_t head_size, const char *data,
               size_t size, TextPart &out);

// A hash of a name's bytes that every process computes alike (the name tables' own may be keyed
// per process): it spreads names over the blocks.
inline uint64_t spread_hash(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;  // 64-bit FNV-1a, then a final mix for the low bits
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

}  // namespace tarnis::blocks
