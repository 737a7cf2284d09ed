// The edge-list reader on several threads. The text is cut into pieces just after a \n (a line
// break that is never inside a line: the reader ends a line at every \n, \r\n or \r, quotes or
// not), each piece is read on a thread of its own by an EdgeTextReader into a name table and an
// edge buffer of its own, and the pieces are then merged in file order into the whole text's
// table and buffer: a piece's new names are numbered in the order they first appear in it, after
// every earlier piece's, and its edges follow theirs. So names, numbers and edge order, and with
// them the scores, are the one-thread reader's, bit for bit, at every thread count.
//
// What depends on the text before a piece stays on one thread: the text up to its first line of
// data (the header decision, the byte-order mark) is read by the whole text's reader, and so is
// every piece from the first one that a piece reader could not read alone (a refused line, whose
// error must name the line by its number in the file; weights summing past kOutSumWatch,
// where each node's sum is judged) to the end.
//
// A batch of pieces is merged on the threads too, while they read the next batch. The whole
// text's names are indexed in stripes by hash, each stripe entered by one thread at a time: a
// thread takes a stripe and looks up, piece by piece in file order, that stripe's names of every
// piece of the batch, so that a name new to the text is first met in its first piece at its first
// place there. A name's number is then its rank among the batch's new names by (piece, place in
// the piece), which is the order one reader meets them in: each piece numbers its new names from
// the count of those of the pieces before it, and puts their bytes into the table, on a thread of
// its own. Then each piece's edges are renumbered into their place in the whole text's buffer, on
// a thread of its own. While pieces are merged, the name table's own index is given back (the
// stripes take its place); it is made again when the rest is read in order, and otherwise left
// for NameTable::index() after finish().
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "edge_text.hpp"
#include "scratch.hpp"

namespace tarnis::common {
class ThreadPool;
}  // namespace tarnis::common

namespace tarnis::compact {

class PieceReader {
  public:
    // Reads into `names` and `edges` on up to `threads` threads of `pool` (null or 1 thread: the
    // caller's thread alone, which is EdgeTextReader itself).
    PieceReader(const TextFormat &format, NameTable &names, EdgeBuffer &edges, common::ThreadPool *pool, int threads);
    ~PieceReader();

    // As EdgeTextReader's: the text in pieces of any size, then finish(). Throws LineError,
    // std::bad_alloc, std::length_error. After finish() the name table's index may be dropped
    // (NameTable::drop_index): NameTable::index() makes it again.
    void feed(const char *data, size_t size);
    void finish();
    // Reads every whole line fed so far (the pieces waiting for a batch), so that a bad one is
    // told now, as one reader tells it; a cut last line waits for the next feed. Throws as feed.
    void drain();

    uint64_t lines() const { return reader_.lines(); }
    uint64_t edges_read() const { return reader_.edges_read(); }
    uint64_t defaulted() const { return reader_.defaulted(); }
    const std::vector<std::string> &unused_columns() const { return reader_.unused_columns(); }

    // The most a piece is cut at (the first \n from there on ends it), for every reader made
    // after; returns the one before. Small sizes let tests cut small texts into many pieces.
    static size_t set_piece_bytes(size_t bytes);

  private:
    struct Piece;
    struct Slot;
    struct Stripe;
    void cut(const char *p, const char *e, bool last);
    void step();
    void stripe_up();
    void stripe_down();
    void grow(size_t stripe, size_t names);
    void look_up(size_t stripe, size_t pieces);
    void merge(size_t pieces, double total);
    bool same(const Slot &slot, std::string_view s) const;

    EdgeTextReader reader_;
    NameTable &names_;
    EdgeBuffer &edges_;
    common::ThreadPool *pool_;
    int threads_;
    size_t piece_bytes_;
    bool sequential_;
    common::scratch::vector<char> fill_;  // text not yet cut into a piece
    uint64_t cut_ = 0;                     // bytes cut into pieces so far
    std::vector<std::unique_ptr<Piece>> ready_, parsed_, spare_;
    std::vector<Stripe> stripes_;  // the whole text's name index while pieces are merged; else empty
};

}  // namespace tarnis::compact
