// A cluster worker's reading of one partition of an edge list: see blocks_text.hpp.
#include "blocks_text.hpp"

namespace tarnis::blocks {

void read_part(const compact::TextFormat &format, bool first, const char *head, size_t head_size, const char *data,
               size_t size, TextPart &out) {
    if (first) {
        compact::EdgeTextReader reader(format, out.names, out.edges);
        reader.feed(data, size);
        reader.finish();
        out.lines = reader.lines();
        out.defaulted = reader.defaulted();
        out.unused = reader.unused_columns();
        return;
    }
    // The text's start is read line by line until its first line of data has decided the header
    // and the columns; the part is then read as that reader would read it from there on.
    compact::NameTable scratch_names;
    compact::EdgeBuffer scratch_edges;
    compact::EdgeTextReader decided(format, scratch_names, scratch_edges);
    size_t used = 0;
    while (!decided.decided() && used < head_size) {
        const char *nl = static_cast<const char *>(memchr(head + used, '\n', head_size - used));
        const size_t end = nl ? static_cast<size_t>(nl - head) + 1 : head_size;
        decided.feed(head + used, end - used);
        used = end;
    }
    if (!decided.decided()) decided.finish();
    const bool had_header = decided.edges_read() == 0;
    try {
        compact::EdgeTextReader reader(decided, out.names, out.edges);
        reader.feed(data, size);
        reader.finish();
        out.lines = reader.lines();
        out.defaulted = reader.defaulted();
        return;
    } catch (const compact::EdgeTextReader::PieceOverflow &) {
    }
    // Weights past the largest double's half: a whole-text reader judges each node's out-weight
    // sum, so the part is read again by one, given the header line if the text has one.
    out.names.clear();
    out.edges.clear();
    compact::TextFormat f = format;
    compact::EdgeTextReader reader(f, out.names, out.edges);
    if (had_header) {
        reader.feed(head, used);
    } else {
        f.header = 0;
    }
    compact::EdgeTextReader plain(f, out.names, out.edges);
    compact::EdgeTextReader &use = had_header ? reader : plain;
    use.feed(data, size);
    use.finish();
    out.lines = use.lines() - (had_header ? decided.lines() : 0);
    out.defaulted = use.defaulted();
}

}  // namespace tarnis::blocks
