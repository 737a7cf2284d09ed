// The edge-list reader on several threads (edge_pieces.hpp).
#include "edge_pieces.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "thread_pool.hpp"

namespace tarnis::compact {

using common::ThreadPool;

namespace {

// At most 2 MiB: a piece is read in milliseconds, and few enough of its names were met in the
// pieces before that merging costs a small part of reading. A piece in flight holds about three
// times its text (text, names, edges), and four per thread are in flight; so that they add little
// to what the graph read so far holds, a piece is at most 1/256 of the text read so far, and at
// least 64 KiB (on a 1M-edge file, 1/128 still raised the peak by 5%).
std::atomic<size_t> g_piece_bytes{size_t{2} << 20};
constexpr size_t kSmallestPiece = size_t{64} << 10;

}  // namespace

struct PieceReader::Piece {
    common::scratch::vector<char> text;  // whole lines; the text's last piece may end without a line break
    NameTable names;
    EdgeBuffer edges;
    uint64_t lines = 0, edges_read = 0, defaulted = 0;
    size_t widest = 0;
    bool whole = false;  // read to its end by a piece reader
};

size_t PieceReader::set_piece_bytes(size_t bytes) { return g_piece_bytes.exchange(std::max<size_t>(bytes, 1)); }

PieceReader::PieceReader(const TextFormat &format, NameTable &names, EdgeBuffer &edges, ThreadPool *pool,
                         int threads)
    : reader_(format, names, edges), names_(names), edges_(edges), pool_(pool), threads_(pool ? threads : 1),
      piece_bytes_(g_piece_bytes.load()), sequential_(threads_ <= 1) {}

PieceReader::~PieceReader() = default;

void PieceReader::feed(const char *data, size_t size) {
    if (sequential_) {
        reader_.feed(data, size);
        return;
    }
    const char *p = data, *e = data + size;
    // Up to the first line of data, and on to the next \n (then no part line is left over), the
    // whole text's reader reads alone.
    while (p < e && fill_.empty() && !(reader_.decided() && reader_.carry_.empty() && !reader_.after_cr_)) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(e - p)));
        const char *upto = nl ? nl + 1 : e;
        reader_.feed(p, static_cast<size_t>(upto - p));
        p = upto;
    }
    if (p == e) return;
    cut(p, e, false);
}

void PieceReader::finish() {
    if (!sequential_) {
        cut(nullptr, nullptr, true);
        while (!sequential_ && (!ready_.empty() || !parsed_.empty())) step();
    }
    // The pieces' memory goes before the graph is built from what was read.
    std::vector<std::unique_ptr<Piece>>().swap(spare_);
    std::vector<uint32_t>().swap(number_);
    common::scratch::vector<char>().swap(fill_);
    reader_.finish();
}

// Cuts the text held in fill_ followed by [p, e) into pieces (the rest too when `last`), reads
// each batch of them, and keeps what is left in fill_.
void PieceReader::cut(const char *p, const char *e, bool last) {
    const size_t batch = static_cast<size_t>(threads_) * 2;
    while (!sequential_) {
        const size_t size = std::min(piece_bytes_, std::max(kSmallestPiece, cut_ / 256));
        // A piece ends at the first \n at or past its size: byte size - 1 of fill_ and [p, e).
        const size_t skip = fill_.size() >= size ? 0 : size - 1 - fill_.size();
        const char *nl = nullptr;
        if (skip < static_cast<size_t>(e - p))
            nl = static_cast<const char *>(std::memchr(p + skip, '\n', static_cast<size_t>(e - p) - skip));
        if (!nl && !last) break;
        const char *upto = nl ? nl + 1 : e;
        if (fill_.empty() && upto == p) break;
        std::unique_ptr<Piece> piece;
        if (spare_.empty()) {
            piece = std::make_unique<Piece>();
        } else {
            piece = std::move(spare_.back());
            spare_.pop_back();
        }
        piece->text.assign(fill_.begin(), fill_.end());
        piece->text.insert(piece->text.end(), p, upto);
        cut_ += piece->text.size();
        fill_.clear();
        p = upto;
        ready_.push_back(std::move(piece));
        if (ready_.size() >= batch) step();
    }
    if (sequential_) {
        // A piece could not be read alone: the rest is read in order.
        reader_.feed(fill_.data(), fill_.size());
        reader_.feed(p, static_cast<size_t>(e - p));
        common::scratch::vector<char>().swap(fill_);
        return;
    }
    fill_.insert(fill_.end(), p, e);
}

// Reads the pieces of ready_ on the threads while merging those of parsed_ (read by the step
// before) into the whole text's names and edges; then the pieces read wait for the next step.
void PieceReader::step() {
    std::exception_ptr failure;
    const auto task = [&](int64_t t) {
        if (t == 0) {
            try {
                for (const auto &piece : parsed_) merge(*piece);
            } catch (...) {
                failure = std::current_exception();
            }
            return;
        }
        Piece &piece = *ready_[static_cast<size_t>(t - 1)];
        piece.whole = false;
        try {
            piece.names.clear();
            piece.edges.clear();
            EdgeTextReader r(reader_, piece.names, piece.edges);
            r.feed(piece.text.data(), piece.text.size());
            r.finish();
            piece.lines = r.lines();
            piece.edges_read = r.edges_read();
            piece.defaulted = r.defaulted();
            piece.widest = r.widest_;
            piece.whole = true;
        } catch (...) {
            // Read again by the whole text's reader, which says what is wrong.
        }
    };
    const auto tasks = static_cast<int64_t>(ready_.size()) + 1;
    if (pool_ && threads_ > 1) {
        pool_->run(threads_, tasks, task);
    } else {
        for (int64_t t = 0; t < tasks; ++t) task(t);
    }
    if (failure) std::rethrow_exception(failure);
    for (auto &piece : parsed_) spare_.push_back(std::move(piece));
    parsed_.clear();
    parsed_.swap(ready_);
    if (sequential_) {
        for (auto &piece : parsed_) {
            reader_.feed(piece->text.data(), piece->text.size());
            spare_.push_back(std::move(piece));
        }
        parsed_.clear();
    }
}

void PieceReader::go_sequential(Piece &from) {
    sequential_ = true;
    reader_.feed(from.text.data(), from.text.size());
}

// Adds a piece read alone to the whole text's names and edges as the whole text's reader would
// have added it: its names new to the text numbered in the order the piece met them, its edges
// pushed in order, its weights summed in order into the text's total.
void PieceReader::merge(Piece &piece) {
    if (sequential_) {
        reader_.feed(piece.text.data(), piece.text.size());
        return;
    }
    if (!piece.whole) return go_sequential(piece);
    // The total as the reader sums it, one weight a line: a line read both ways pushed two edges,
    // the second its first one reversed, and a line whose two nodes are one pushed one.
    double total = reader_.total_;
    bool over = false, second = false;
    const bool both = !reader_.f_.directed;
    piece.edges.for_each([&](uint32_t s, uint32_t d, double w) {
        if (second) {
            second = false;
            return;
        }
        total += w;
        over |= total > kOutSumWatch;
        second = both && s != d;
    });
    if (over) return go_sequential(piece);

    const uint32_t n = piece.names.size();
    number_.resize(n);
    // The lookups of a few names ahead are started early so that their waits for memory overlap.
    constexpr uint32_t kAhead = 8;
    uint64_t hashes[kAhead];
    for (uint32_t i = 0; i < std::min(n, kAhead); ++i) {
        hashes[i] = NameTable::hash(piece.names.name(i));
        names_.prefetch(hashes[i]);
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t h = hashes[i % kAhead];
        if (i + kAhead < n) {
            hashes[i % kAhead] = NameTable::hash(piece.names.name(i + kAhead));
            names_.prefetch(hashes[i % kAhead]);
        }
        number_[i] = names_.intern(piece.names.name(i), h);
    }
    const uint32_t *number = number_.data();
    piece.edges.for_each([&](uint32_t s, uint32_t d, double w) { edges_.push(number[s], number[d], w); });
    reader_.total_ = total;
    reader_.line_ += piece.lines;
    reader_.edges_read_ += piece.edges_read;
    reader_.defaulted_ += piece.defaulted;
    reader_.widest_ = std::max(reader_.widest_, piece.widest);
}

}  // namespace tarnis::compact
