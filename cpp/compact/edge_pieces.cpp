// The edge-list reader on several threads (edge_pieces.hpp).
#include "edge_pieces.hpp"

#include <algorithm>
#include <array>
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

// The whole text's name index in 64 stripes, chosen by a hash's top bits: enough that the
// threads' shares of a batch's lookups come out even, and each stripe's part of the index stays
// small enough to be held in a core's cache while it is looked up.
constexpr int kStripeBits = 6;
constexpr size_t kStripes = size_t{1} << kStripeBits;
size_t stripe_of(uint64_t h) { return static_cast<size_t>(h >> (64 - kStripeBits)); }

// An index entry's id1 while its name is new in the batch being merged: its place is then the
// piece (within the batch) << 32 | the name's number in that piece.
constexpr uint32_t kProvisional = 0xFFFFFFFFu;
// A piece's name, looked up: its number in the whole text, or one of these.
constexpr uint64_t kNew = uint64_t{1} << 63;   // first met here: stripe << 56 | its entry there
constexpr uint64_t kSeen = uint64_t{1} << 62;  // first met in an earlier piece of the batch, at below
constexpr uint64_t kBelow = kSeen - 1;
constexpr uint64_t kEntry = (uint64_t{1} << 56) - 1;

// A name's first bytes as one word, with which most lookups of short names compare nothing
// else: up to 7 bytes and the length in the top byte, or the first 7 and 0xFF (longer).
constexpr uint64_t kLongHead = uint64_t{0xFF} << 56;
uint64_t head_of(std::string_view s) {
    uint64_t h = 0;
    std::memcpy(&h, s.data(), std::min<size_t>(s.size(), 7));
    h &= (uint64_t{1} << 56) - 1;
    return h | (s.size() < 8 ? uint64_t{s.size()} << 56 : kLongHead);
}

}  // namespace

struct PieceReader::Piece {
    common::scratch::vector<char> text;  // whole lines; the text's last piece may end without a line break
    NameTable names;
    EdgeBuffer edges;
    uint64_t lines = 0, edges_read = 0, defaulted = 0;
    size_t widest = 0;
    bool whole = false;  // read to its end by a piece reader
    // Made as the piece is read: its names grouped by stripe (those of stripe s at
    // keys[start[s], start[s + 1]), in the piece's order), then each one's number in the whole text.
    struct Key {
        uint64_t hash, head;
        uint32_t index;  // the name's number in the piece
    };
    common::scratch::vector<Key> keys;
    common::scratch::vector<uint64_t> map;
    std::array<uint32_t, kStripes + 1> start{};
    // Merging: the names new to the text by stripe and their bytes; where its new numbers, their
    // bytes and its edges start in the whole text's table and buffer.
    std::array<uint32_t, kStripes> fresh{};
    std::array<uint64_t, kStripes> fresh_bytes{};
    uint64_t first_id = 0, first_byte = 0, first_edge = 0;
};

struct PieceReader::Slot {
    uint64_t head;   // head_of(the name)
    uint64_t place;  // as NameTable's: offset << 16 | length (NameTable::kLong: longer)
    uint32_t tag;    // the hash's high half
    uint32_t id1;    // number + 1; 0 is empty; kProvisional
};

struct PieceReader::Stripe {
    common::scratch::vector<Slot> slots;
    size_t mask = 0, used = 0;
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

void PieceReader::drain() {
    while (!sequential_ && (!ready_.empty() || !parsed_.empty())) step();
}

void PieceReader::finish() {
    if (!sequential_) {
        cut(nullptr, nullptr, true);
        while (!sequential_ && (!ready_.empty() || !parsed_.empty())) step();
    }
    // The pieces' memory goes before the graph is built from what was read; the name table's
    // index is left to be made after the build (drop_index), unless a last line is still to come.
    std::vector<std::unique_ptr<Piece>>().swap(spare_);
    std::vector<Stripe>().swap(stripes_);
    common::scratch::vector<char>().swap(fill_);
    if (!reader_.carry_.empty()) names_.index();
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

// Reads the pieces of ready_ on the threads while looking up the names of those of parsed_ (read
// by the step before) in the whole text's index, then merges those into the whole text's names
// and edges; then the pieces read wait for the next step.
void PieceReader::step() {
    // The pieces read that can be merged: those before the first that a piece reader could not
    // read to its end or whose weights take the text's total past kOutSumWatch. The total is
    // summed as the reader sums it, one weight a line: a line read both ways pushed two edges, the
    // second its first one reversed, and a line whose two nodes are one pushed one.
    size_t mergeable = 0;
    double total = reader_.total_;
    const bool both = !reader_.f_.directed;
    for (; mergeable < parsed_.size(); ++mergeable) {
        const Piece &piece = *parsed_[mergeable];
        if (!piece.whole) break;
        double sum = total;
        bool over = false, second = false;
        piece.edges.for_each([&](uint32_t s, uint32_t d, double w) {
            if (second) {
                second = false;
                return;
            }
            sum += w;
            over |= sum > kOutSumWatch;
            second = both && s != d;
        });
        if (over) break;
        total = sum;
    }
    if (mergeable > 0) stripe_up();

    const auto reads = static_cast<int64_t>(ready_.size());
    std::vector<std::exception_ptr> failures(mergeable > 0 ? kStripes : 0);
    const auto task = [&](int64_t t) {
        if (t >= reads) {
            const auto s = static_cast<size_t>(t - reads);
            try {
                look_up(s, mergeable);
            } catch (...) {
                failures[s] = std::current_exception();
            }
            return;
        }
        Piece &piece = *ready_[static_cast<size_t>(t)];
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
            // The piece's names by stripe, for the lookups of the next step (the hashes wait in
            // map meanwhile).
            const uint32_t n = piece.names.size();
            piece.map.resize(n);
            piece.keys.resize(n);
            piece.start.fill(0);
            for (uint32_t i = 0; i < n; ++i) {
                const uint64_t h = NameTable::hash(piece.names.name(i));
                piece.map[i] = h;
                ++piece.start[stripe_of(h) + 1];
            }
            for (size_t s = 0; s < kStripes; ++s) piece.start[s + 1] += piece.start[s];
            std::array<uint32_t, kStripes> at;
            std::copy(piece.start.begin(), piece.start.end() - 1, at.begin());
            for (uint32_t i = 0; i < n; ++i) {
                const uint64_t h = piece.map[i];
                piece.keys[at[stripe_of(h)]++] = {h, head_of(piece.names.name(i)), i};
            }
            piece.whole = true;
        } catch (...) {
            // Read again by the whole text's reader, which says what is wrong (or, out of
            // memory, fails there too).
        }
    };
    const int64_t tasks = reads + static_cast<int64_t>(failures.size());
    if (pool_ && threads_ > 1) {
        pool_->run(threads_, tasks, task);
    } else {
        for (int64_t t = 0; t < tasks; ++t) task(t);
    }
    for (const std::exception_ptr &f : failures)
        if (f) std::rethrow_exception(f);
    if (mergeable > 0) merge(mergeable, total);
    if (mergeable < parsed_.size()) {
        // A piece could not be read alone: it and the rest are read in order.
        stripe_down();
        sequential_ = true;
        for (size_t k = mergeable; k < parsed_.size(); ++k) reader_.feed(parsed_[k]->text.data(), parsed_[k]->text.size());
    }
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

// Indexes the whole text's names so far in stripes, and gives the table's own index back.
void PieceReader::stripe_up() {
    if (!stripes_.empty()) return;
    stripes_.resize(kStripes);
    const uint32_t n = names_.size();
    std::array<size_t, kStripes> count{};
    for (uint32_t id = 0; id < n; ++id) ++count[stripe_of(NameTable::hash(names_.name(id)))];
    for (size_t s = 0; s < kStripes; ++s) grow(s, count[s]);
    for (uint32_t id = 0; id < n; ++id) {
        const std::string_view name = names_.name(id);
        const uint64_t h = NameTable::hash(name);
        Stripe &st = stripes_[stripe_of(h)];
        size_t i = h & st.mask;
        while (st.slots[i].id1 != 0) i = (i + 1) & st.mask;
        st.slots[i] = {head_of(name), NameTable::place(names_.offsets_[id], name.size()), static_cast<uint32_t>(h >> 32),
                       id + 1};
        ++st.used;
    }
    names_.drop_index();
}

// Makes the name table's own index again, for the whole text's reader.
void PieceReader::stripe_down() {
    if (stripes_.empty()) return;
    std::vector<Stripe>().swap(stripes_);
    names_.index();
}

// Makes stripe `stripe` room for `names` names at most half full. An entry of a name new in the
// batch moves with its piece's note of where it is.
void PieceReader::grow(size_t stripe, size_t names) {
    Stripe &st = stripes_[stripe];
    if ((names + 1) * 2 <= st.slots.size()) return;
    size_t cap = std::max<size_t>(st.slots.size(), 64);
    while ((names + 1) * 2 > cap) cap *= 2;
    common::scratch::vector<Slot> next(cap, Slot{0, 0, 0, 0});
    const size_t m = cap - 1;
    for (const Slot &slot : st.slots) {
        if (slot.id1 == 0) continue;
        Piece *piece = nullptr;
        std::string_view name;
        if (slot.id1 == kProvisional) {
            piece = parsed_[slot.place >> 32].get();
            name = piece->names.name(static_cast<uint32_t>(slot.place));
        } else {
            name = names_.name(slot.id1 - 1);
        }
        size_t k = NameTable::hash(name) & m;
        while (next[k].id1 != 0) k = (k + 1) & m;
        next[k] = slot;
        if (piece) piece->map[static_cast<uint32_t>(slot.place)] = kNew | uint64_t{stripe} << 56 | k;
    }
    st.slots.swap(next);
    st.mask = m;
}

bool PieceReader::same(const Slot &slot, std::string_view s) const {
    if (slot.id1 == kProvisional)
        return parsed_[slot.place >> 32]->names.name(static_cast<uint32_t>(slot.place)) == s;
    const uint64_t len = slot.place & NameTable::kLong;
    if (len == NameTable::kLong) return names_.name(slot.id1 - 1) == s;
    return len == s.size() && std::memcmp(names_.bytes_.data() + (slot.place >> 16), s.data(), s.size()) == 0;
}

// Looks up the names of stripe `stripe` of the first `pieces` pieces of parsed_, piece after
// piece: a name known before the batch gets its number, a name met first in this batch an entry
// of its own (kNew in its first piece, kSeen in the later ones).
void PieceReader::look_up(size_t stripe, size_t pieces) {
    Stripe &st = stripes_[stripe];
    Slot *slots = st.slots.data();
    size_t mask = st.mask;
    for (size_t p = 0; p < pieces; ++p) {
        Piece &piece = *parsed_[p];
        const Piece::Key *keys = piece.keys.data() + piece.start[stripe];
        const uint32_t count = piece.start[stripe + 1] - piece.start[stripe];
        uint32_t fresh = 0;
        uint64_t fresh_bytes = 0;
        // The entries of a few names ahead are asked for early, so that their waits overlap.
        constexpr uint32_t kAhead = 8;
        for (uint32_t q = 0; q < std::min(count, kAhead); ++q) __builtin_prefetch(&slots[keys[q].hash & mask]);
        for (uint32_t q = 0; q < count; ++q) {
            if (q + kAhead < count) __builtin_prefetch(&slots[keys[q + kAhead].hash & mask]);
            if ((st.used + 1) * 2 > st.slots.size()) {
                grow(stripe, st.used + 1);
                slots = st.slots.data();
                mask = st.mask;
            }
            const Piece::Key &key = keys[q];
            const uint32_t tag = static_cast<uint32_t>(key.hash >> 32);
            size_t k = key.hash & mask;
            for (;; k = (k + 1) & mask) {
                const Slot &slot = slots[k];
                if (slot.id1 == 0) {
                    slots[k] = {key.head, uint64_t{p} << 32 | key.index, tag, kProvisional};
                    ++st.used;
                    piece.map[key.index] = kNew | uint64_t{stripe} << 56 | k;
                    ++fresh;
                    fresh_bytes += piece.names.name(key.index).size();
                    break;
                }
                if (slot.tag == tag && slot.head == key.head &&
                    ((key.head & kLongHead) != kLongHead || same(slot, piece.names.name(key.index)))) {
                    piece.map[key.index] = slot.id1 == kProvisional ? kSeen | slot.place : slot.id1 - 1;
                    break;
                }
            }
        }
        piece.fresh[stripe] = fresh;
        piece.fresh_bytes[stripe] = fresh_bytes;
    }
}

// Adds the first `pieces` pieces of parsed_, their names looked up, to the whole text's names and
// edges as the whole text's reader would have added them: the names new to the text numbered in
// the order the pieces met them, the edges in order; `total` is the weights' sum after them.
void PieceReader::merge(size_t pieces, double total) {
    uint64_t id = names_.size(), byte = names_.bytes_.size(), edge = edges_.size();
    for (size_t p = 0; p < pieces; ++p) {
        Piece &piece = *parsed_[p];
        piece.first_id = id;
        piece.first_byte = byte;
        piece.first_edge = edge;
        for (size_t s = 0; s < kStripes; ++s) {
            id += piece.fresh[s];
            byte += piece.fresh_bytes[s];
        }
        edge += piece.edges.size();
    }
    if (id > NameTable::kMaxNames) throw std::length_error("more than 4294967294 nodes");
    names_.bytes_.resize(byte);
    names_.offsets_.resize(id + 1);
    if (edges_.counts_.size() < id) edges_.counts_.resize(id, 0);
    // Room for the edges, in whole blocks.
    while (edges_.blocks_.size() * EdgeBuffer::kBlock < edge) edges_.add_block();
    if (!edges_.blocks_.empty()) edges_.fill_ = edge - (edges_.blocks_.size() - 1) * EdgeBuffer::kBlock;
    edges_.size_ = edge;

    const auto each_piece = [&](auto &&body) {
        if (pool_ && threads_ > 1) {
            pool_->run(threads_, static_cast<int64_t>(pieces), [&](int64_t p) { body(*parsed_[static_cast<size_t>(p)]); });
        } else {
            for (size_t p = 0; p < pieces; ++p) body(*parsed_[p]);
        }
    };
    // Each piece's new names: their numbers, their bytes in the table, their entries made final.
    each_piece([&](Piece &piece) {
        char *bytes = names_.bytes_.data();
        uint64_t *offsets = names_.offsets_.data();
        uint64_t next = piece.first_id, at = piece.first_byte;
        const uint32_t n = piece.names.size();
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t m = piece.map[i];
            if (!(m & kNew)) continue;
            const std::string_view name = piece.names.name(i);
            std::memcpy(bytes + at, name.data(), name.size());
            offsets[next + 1] = at + name.size();
            Slot &slot = stripes_[(m & kBelow) >> 56].slots[m & kEntry];
            slot.place = NameTable::place(at, name.size());
            slot.id1 = static_cast<uint32_t>(next + 1);
            piece.map[i] = next;
            ++next;
            at += name.size();
        }
    });
    // Each piece's names first met in an earlier piece take their numbers from there; then its
    // edges go to their places, renumbered, and its sources' counts are added.
    each_piece([&](Piece &piece) {
        const uint32_t n = piece.names.size();
        uint64_t *map = piece.map.data();
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t m = map[i];
            if (m & kSeen) map[i] = parsed_[(m & kBelow) >> 32]->map[static_cast<uint32_t>(m)];
        }
        uint64_t *counts = edges_.counts_.data();
        for (size_t i = 0; i < piece.edges.counts_.size(); ++i)
            if (const uint64_t c = piece.edges.counts_[i])
                std::atomic_ref<uint64_t>(counts[map[i]]).fetch_add(c, std::memory_order_relaxed);
        uint64_t at = piece.first_edge;
        piece.edges.for_each([&](uint32_t s, uint32_t d, double w) {
            EdgeBuffer::Block &block = edges_.blocks_[at / EdgeBuffer::kBlock];
            const size_t j = at % EdgeBuffer::kBlock;
            block.src[j] = static_cast<uint32_t>(map[s]);
            block.dst[j] = static_cast<uint32_t>(map[d]);
            block.weight[j] = w;
            ++at;
        });
    });
    for (size_t p = 0; p < pieces; ++p) {
        const Piece &piece = *parsed_[p];
        reader_.line_ += piece.lines;
        reader_.edges_read_ += piece.edges_read;
        reader_.defaulted_ += piece.defaulted;
        reader_.widest_ = std::max(reader_.widest_, piece.widest);
    }
    reader_.total_ = total;
}

}  // namespace tarnis::compact
