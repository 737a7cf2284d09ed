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
// where each node's sum is judged) to the end. Merging a piece is the one part that runs in order;
// it runs while the threads read the next pieces.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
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
    // std::bad_alloc, std::length_error.
    void feed(const char *data, size_t size);
    void finish();

    uint64_t lines() const { return reader_.lines(); }
    uint64_t edges_read() const { return reader_.edges_read(); }
    uint64_t defaulted() const { return reader_.defaulted(); }
    const std::vector<std::string> &unused_columns() const { return reader_.unused_columns(); }

    // The most a piece is cut at (the first \n from there on ends it), for every reader made
    // after; returns the one before. Small sizes let tests cut small texts into many pieces.
    static size_t set_piece_bytes(size_t bytes);

  private:
    struct Piece;
    void cut(const char *p, const char *e, bool last);
    void step();
    void merge(Piece &piece);
    void go_sequential(Piece &from);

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
    std::vector<uint32_t> number_;  // a piece's node numbers in the whole text, while merging it
};

}  // namespace tarnis::compact
