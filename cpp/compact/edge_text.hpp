// The edge-list reader of the compact graph: text fed in pieces of any size, one edge per line,
// nodes numbered in a NameTable in order of first appearance (source, then target), edges
// pushed into an EdgeBuffer. It reads a file as tarnis.io.read_edgelist does (tests/test_compact.py
// holds the two side by side): lines end at \n, \r\n or \r; blank lines and lines whose first
// non-blank character is # are skipped; the first other line is a header when asked, or, left to
// the reader, when its third field is no number or its two fields are both column names
// ("source,target"); fields are split at the delimiter (CSV quoting understood when the line holds
// a double quote) or at runs of white space; an edge's weight is the weight column's field, a
// number as Python's float() reads it, finite and not negative, and default_weight when the field
// is missing or empty; a line that makes a node's out-weights sum to infinity is refused. Text
// must be UTF-8; a leading byte-order mark is dropped.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "compact_graph.hpp"
#include "name_table.hpp"

namespace tarnis::compact {

// A column: by position, by header name, the reader's choice (Default) or none at all.
struct Column {
    enum Kind : uint8_t { Default, Index, Name, None } kind = Default;
    int64_t index = 0;
    std::string name;
};

struct TextFormat {
    char delimiter = 0;  // 0: runs of white space
    char comment = '#';  // a line starting with it is skipped; 0: none is
    int header = -1;     // -1: decided by the first line; 0: none; 1: the first line
    Column source, target, weight;
    bool directed = true;
    bool has_default_weight = true;
    double default_weight = 1.0;
};

// A line that cannot be read: its number, what is wrong ("fields", "weight", "utf8", "column",
// "sum")
// and the text it is about.
struct LineError : std::runtime_error {
    uint64_t line;
    std::string kind, text;
    LineError(uint64_t l, std::string k, std::string t, const std::string &what)
        : std::runtime_error(what), line(l), kind(std::move(k)), text(std::move(t)) {}
};

// The largest out-weight sum of a node, added in file order from `terms` weights, that no other
// order of adding them (the ranking adds them by destination, repeated edges folded first) can
// carry to infinity: two sums of the same n weights in any orders are within a factor
// ((1 + 2^-53) / (1 - 2^-53))^(n-1) of each other, below the 1 + (n-1) 2^-51 taken here. Twin of
// tarnis.io._out_sum_limit (tests/test_hostile_inputs.py holds the readers to the same lines).
// While the weights read so far sum to at most this, no node's out-weights can pass
// out_sum_limit (and no node's sum is kept). Twin of tarnis.io._SUM_WATCH.
inline constexpr double kOutSumWatch = std::numeric_limits<double>::max() / 2;

inline double out_sum_limit(uint64_t terms) {
    return std::numeric_limits<double>::max() / (1.0 + static_cast<double>(terms - 1) * 0x1p-51);
}

// Python's float() of `text`: whether it reads as a number (inf and nan included) and its value.
bool parse_float(std::string_view text, double *out);

class EdgeTextReader {
  public:
    EdgeTextReader(const TextFormat &format, NameTable &names, EdgeBuffer &edges);
    // A reader of one piece of the text, a piece that starts where a line starts, after `decided`
    // has read the text's first line of data: it reads as `decided` does from there on, with line
    // numbers counted from the piece's start. Where the weights read so far sum past
    // kOutSumWatch it throws PieceOverflow rather than judging each node's sum itself (edge_pieces.hpp).
    EdgeTextReader(const EdgeTextReader &decided, NameTable &names, EdgeBuffer &edges);
    // Reads every complete line of the piece; keeps a cut last line for the next. Throws
    // LineError, std::bad_alloc, std::length_error.
    void feed(const char *data, size_t size);
    // Reads the last line, if the text did not end with a line break.
    void finish();

    uint64_t lines() const { return line_; }
    uint64_t edges_read() const { return edges_read_; }
    uint64_t defaulted() const { return defaulted_; }
    // Whether the first line of data (the header or the first edge) was read.
    bool decided() const { return decided_; }
    // The header's columns that nothing reads: those besides the source and the target when no
    // column is named weight and none was asked for (a weight column the caller likely meant).
    const std::vector<std::string> &unused_columns() const { return unused_; }

    struct PieceOverflow {};

  private:
    friend class PieceReader;
    void line(std::string_view raw);
    void header_or_edge(std::string_view s);
    void edge(std::string_view s);
    void split(std::string_view s);
    void choose_columns(const std::vector<std::string> *header);
    [[noreturn]] void fail(const char *kind, std::string_view text, const std::string &what) const;

    TextFormat f_;
    NameTable &names_;
    EdgeBuffer &edges_;
    std::string carry_;  // the cut line
    bool after_cr_ = false;  // the last piece ended with \r: a \n starting the next one ends nothing
    bool started_ = false;   // the first byte was seen (a byte-order mark is looked for there)
    bool decided_ = false;   // the first line of data was read
    bool piece_ = false;     // reads a piece after the first line (the piece constructor)
    uint64_t line_ = 0, edges_read_ = 0, defaulted_ = 0;
    size_t widest_ = 0;  // the most fields of an edge line so far
    size_t src_col_ = 0, dst_col_ = 1, max_fields_ = 3;
    int64_t weight_col_ = 2;  // -1: none
    std::vector<std::string_view> fields_;
    std::vector<std::string> unused_;
    std::string quoted_;  // the fields of a quoted line, back to back
    // The sum of every weight so far; while it is at most kOutSumWatch, no node's out-weights
    // can sum past out_sum_limit. Past it, each node's out-weight sum is kept
    // (out_sums_), to name the line that takes one past the limit.
    double total_ = 0.0;
    std::vector<double> out_sums_;
    std::vector<uint64_t> out_terms_;  // how many weights each of out_sums_ adds
    void add_out_weight(uint32_t node, double w);
};

}  // namespace tarnis::compact
