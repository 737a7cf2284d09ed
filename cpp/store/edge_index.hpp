// Ordered index over one long edge list, used only inside the store (kestrum_impl.cpp).
//
// The linked lists stay the source of truth that the PageRank kernel walks; an index mirrors
// one list as blocks of edge pointers in list order plus a directory holding each block's first
// key, so finding a position costs a binary search of the directory and a few rounds within one
// block instead of a walk. Entries are bare pointers (the key is read from the record), which
// keeps an index at 8 bytes per entry divided by the block fill.
//
// Changes come in two phases so that running out of memory changes nothing: plan() computes the
// position and allocates whatever the insertion needs, commit() applies it and cannot fail.
// Removal never allocates.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "kestrum.hpp"

namespace tarnis::store {
namespace edge_index {

// A list longer than this is indexed; a shorter one is walked. Walking costs a cache miss per
// edge, so the index pays off early; the gap between the two bounds keeps a list whose length
// hovers around one of them from building and dropping its index on every change.
constexpr int64_t kIndexAbove = 16;
constexpr int64_t kDropBelow = 8;

constexpr uint32_t kBlockMax = 256;  // pointers in a full block (2 KiB)
constexpr uint32_t kBlockMin = 32;   // first capacity of the lone block of a new index
constexpr uint32_t kSpillRoom = 8;   // least free room a neighbour needs to take a spill

struct Block {
    uint32_t count;
    uint32_t cap;

    CDiEdge **items() noexcept { return reinterpret_cast<CDiEdge **>(this + 1); }
    CDiEdge *const *items() const noexcept { return reinterpret_cast<CDiEdge *const *>(this + 1); }
    CDiEdge *first() const noexcept { return items()[0]; }
    CDiEdge *last() const noexcept { return items()[count - 1]; }
    size_t bytes() const noexcept { return sizeof(Block) + size_t(cap) * sizeof(CDiEdge *); }

    static Block *make(uint32_t cap) {
        auto *b = static_cast<Block *>(::operator new(sizeof(Block) + size_t(cap) * sizeof(CDiEdge *)));
        b->count = 0;
        b->cap = cap;
        return b;
    }
    static void destroy(Block *b) noexcept { ::operator delete(b); }
};
static_assert(sizeof(Block) == 8);

struct BlockDeleter {
    void operator()(Block *b) const noexcept { Block::destroy(b); }
};
using BlockPtr = std::unique_ptr<Block, BlockDeleter>;

// The two kinds of list: an out-list is keyed by dst and linked through the *_same_src fields,
// an in-list keyed by src and linked through *_same_dst.
struct OutSide {
    static int64_t key(const CDiEdge *e) noexcept { return e->dst; }
    static int64_t owner(const CDiEdge *e) noexcept { return e->src; }
    static CDiEdge *&next(CDiEdge *e) noexcept { return e->next_same_src; }
    static CDiEdge *&prev(CDiEdge *e) noexcept { return e->prev_same_src; }
    static CDiEdge *&head(CDiNode *n) noexcept { return n->first_out_edge; }
    static int64_t &count(CDiNode *n) noexcept { return n->num_out_edges; }
};

struct InSide {
    static int64_t key(const CDiEdge *e) noexcept { return e->src; }
    static int64_t owner(const CDiEdge *e) noexcept { return e->dst; }
    static CDiEdge *&next(CDiEdge *e) noexcept { return e->next_same_dst; }
    static CDiEdge *&prev(CDiEdge *e) noexcept { return e->prev_same_dst; }
    static CDiEdge *&head(CDiNode *n) noexcept { return n->first_in_edge; }
    static int64_t &count(CDiNode *n) noexcept { return n->num_in_edges; }
};

// A position between entries: block b, offset off (off may equal the block's count).
struct Pos {
    size_t b;
    uint32_t off;
};

template <class Side>
class ListIndex {
  public:
    struct Dir {
        int64_t first;  // key of the block's first entry, cached for the directory search
        Block *block;
    };

    // What an insertion will do, decided and allocated before anything changes.
    struct Plan {
        enum Kind : uint8_t { Simple, Grow, Append, Prepend, SpillRight, SpillLeft, Split } kind = Simple;
        Pos pos{0, 0};
        CDiEdge *pred = nullptr;  // the edge the new one is linked after; null: new head
        BlockPtr spare;           // the block Grow, Append, Prepend or Split fills
    };

    ListIndex() = default;
    ListIndex(const ListIndex &) = delete;
    ListIndex &operator=(const ListIndex &) = delete;
    ~ListIndex() {
        for (Dir &d : dir_) Block::destroy(d.block);
    }

    // An index of the list starting at `head` with `count` entries.
    static std::unique_ptr<ListIndex> build(CDiEdge *head, int64_t count) {
        return build_with(count, [e = head]() mutable {
            CDiEdge *at = e;
            e = Side::next(e);
            return at;
        });
    }

    // An index of `count` edges given in list order, linked or not.
    static std::unique_ptr<ListIndex> build_from(CDiEdge *const *items, int64_t count) {
        return build_with(count, [items]() mutable { return *items++; });
    }

    const std::vector<Dir> &blocks() const noexcept { return dir_; }

    // First position whose key is not less than x.
    Pos lower_bound(int64_t x) const noexcept {
        // The block to search is the last one whose first key is below x: every entry before
        // it is below x too, and every entry after it is not.
        auto it = std::partition_point(dir_.begin(), dir_.end(), [x](const Dir &d) { return d.first < x; });
        size_t b = it == dir_.begin() ? 0 : size_t(it - dir_.begin()) - 1;
        const Block *blk = dir_[b].block;
        const uint32_t off = search(blk, x);
        if (off == blk->count && b + 1 < dir_.size()) return {b + 1, 0};
        return {b, off};
    }

    CDiEdge *at(Pos p) const noexcept {
        const Block *blk = dir_[p.b].block;
        return p.off < blk->count ? blk->items()[p.off] : nullptr;
    }

    // The first entry with key x, which is the first one a walk from the head meets.
    CDiEdge *find_first(int64_t x) const noexcept {
        CDiEdge *e = at(lower_bound(x));
        return e && Side::key(e) == x ? e : nullptr;
    }

    // Where a given entry is. Entries with equal keys (parallel edges) are scanned in order.
    Pos locate(const CDiEdge *e) const noexcept {
        Pos p = lower_bound(Side::key(e));
        for (;;) {
            const Block *blk = dir_[p.b].block;
            for (uint32_t i = p.off; i < blk->count; ++i)
                if (blk->items()[i] == e) return {p.b, i};
            ++p.b;
            p.off = 0;
        }
    }

    // Decides where an edge keyed x goes, by the list's rule: after the head when the head's key
    // equals x, else before the first entry whose key is not less than x. May throw
    // std::bad_alloc; changes nothing but spare capacity.
    Plan plan(int64_t x) {
        Plan pl;
        // Edges that arrive in key order (sorted input) go at the end: one key read.
        const Block *tail = dir_.back().block;
        Pos p = Side::key(tail->last()) < x ? Pos{dir_.size() - 1, tail->count} : lower_bound(x);
        if (p.b == 0 && p.off == 0 && Side::key(dir_[0].block->first()) == x) p.off = 1;
        pl.pred = before(p);
        // The start of a block is also the end of the one before it, which may have room.
        if (p.off == 0 && p.b > 0 && dir_[p.b - 1].block->count < dir_[p.b - 1].block->cap)
            p = {p.b - 1, dir_[p.b - 1].block->count};
        pl.pos = p;

        Block *blk = dir_[p.b].block;
        if (blk->count < blk->cap) return pl;  // Simple
        if (blk->cap < kBlockMax) {
            pl.kind = Plan::Grow;
            pl.spare.reset(Block::make(std::min(kBlockMax, blk->cap * 2)));
            return pl;
        }
        const bool at_end = p.b + 1 == dir_.size() && p.off == blk->count;
        const bool at_start = p.b == 0 && p.off == 0;
        if (at_end || at_start) {
            // Growing at an end, as when edges arrive in key order: a fresh block keeps the
            // full ones full.
            pl.kind = at_end ? Plan::Append : Plan::Prepend;
        } else if (p.b + 1 < dir_.size() && kBlockMax - dir_[p.b + 1].block->count >= kSpillRoom) {
            pl.kind = Plan::SpillRight;
            return pl;
        } else if (p.b > 0 && kBlockMax - dir_[p.b - 1].block->count >= kSpillRoom) {
            pl.kind = Plan::SpillLeft;
            return pl;
        } else {
            pl.kind = Plan::Split;
        }
        if (dir_.size() == dir_.capacity()) dir_.reserve(dir_.size() * 2);
        pl.spare.reset(Block::make(kBlockMax));
        return pl;
    }

    void commit(Plan &pl, CDiEdge *e) noexcept {
        Pos p = pl.pos;
        switch (pl.kind) {
            case Plan::Simple:
                break;
            case Plan::Grow: {
                Block *old = dir_[p.b].block;
                Block *big = pl.spare.release();
                std::memcpy(big->items(), old->items(), old->count * sizeof(CDiEdge *));
                big->count = old->count;
                dir_[p.b].block = big;
                Block::destroy(old);
                break;
            }
            case Plan::Append:
            case Plan::Prepend: {
                Block *fresh = pl.spare.release();
                fresh->items()[0] = e;
                fresh->count = 1;
                const size_t at = pl.kind == Plan::Append ? dir_.size() : 0;
                dir_.insert(dir_.begin() + static_cast<std::ptrdiff_t>(at), Dir{Side::key(e), fresh});
                return;
            }
            case Plan::SpillRight: {
                Block *blk = dir_[p.b].block;
                Block *right = dir_[p.b + 1].block;
                const uint32_t k = (kBlockMax - right->count) / 2;
                move_tail_to_front(blk, right, k);
                dir_[p.b + 1].first = Side::key(right->first());
                if (p.off > blk->count) p = {p.b + 1, p.off - blk->count};
                break;
            }
            case Plan::SpillLeft: {
                Block *left = dir_[p.b - 1].block;
                Block *blk = dir_[p.b].block;
                const uint32_t k = (kBlockMax - left->count) / 2;
                move_front_to_tail(blk, left, k);
                dir_[p.b].first = Side::key(blk->first());
                if (p.off < k) p = {p.b - 1, left->count - k + p.off};
                else p.off -= k;
                break;
            }
            case Plan::Split: {
                Block *blk = dir_[p.b].block;
                Block *upper = pl.spare.release();
                const uint32_t half = blk->count / 2;
                move_tail_to_front(blk, upper, blk->count - half);
                dir_.insert(dir_.begin() + static_cast<std::ptrdiff_t>(p.b + 1), Dir{Side::key(upper->first()), upper});
                if (p.off > half) p = {p.b + 1, p.off - half};
                break;
            }
        }
        insert_at(p, e);
    }

    // Removes the entry at p. Never allocates; may release memory.
    void erase(Pos p) noexcept {
        Block *blk = dir_[p.b].block;
        CDiEdge **items = blk->items();
        std::memmove(items + p.off, items + p.off + 1, (blk->count - p.off - 1) * sizeof(CDiEdge *));
        --blk->count;
        if (blk->count == 0) {
            Block::destroy(blk);
            dir_.erase(dir_.begin() + static_cast<std::ptrdiff_t>(p.b));
            return;
        }
        if (p.off == 0) dir_[p.b].first = Side::key(blk->first());
        if (dir_.size() == 1) {
            shrink_lone_block();
        } else if (blk->count < kBlockMax / 4) {
            rebalance(p.b);
        }
    }

    // Renumbering keeps the order of keys but changes their values.
    void refresh_keys() noexcept {
        for (Dir &d : dir_) d.first = Side::key(d.block->first());
    }

    size_t bytes() const noexcept {
        size_t n = sizeof(ListIndex) + dir_.capacity() * sizeof(Dir);
        for (const Dir &d : dir_) n += d.block->bytes();
        return n;
    }

  private:
    template <class Next>
    static std::unique_ptr<ListIndex> build_with(int64_t count, Next next) {
        auto idx = std::make_unique<ListIndex>();
        idx->dir_.reserve(static_cast<size_t>(count / kBlockMax + 2));
        // A lone block starts small and grows; several blocks are all full-sized.
        const uint32_t lone_cap =
            count < kBlockMax ? std::max(kBlockMin, std::bit_ceil(static_cast<uint32_t>(count) + 1)) : kBlockMax;
        int64_t left = count;
        while (left > 0) {
            const uint32_t take = static_cast<uint32_t>(std::min<int64_t>(left, kBlockMax));
            BlockPtr blk(Block::make(count < kBlockMax ? lone_cap : kBlockMax));
            for (uint32_t i = 0; i < take; ++i) blk->items()[i] = next();
            blk->count = take;
            idx->dir_.push_back({Side::key(blk->first()), blk.get()});
            blk.release();
            left -= take;
        }
        return idx;
    }

    // First offset in a block whose key is not less than x. Every key read is a cache miss on a
    // record somewhere in memory, so instead of a binary search (one miss after another) each
    // round reads seven evenly spaced keys at once and narrows the range to an eighth.
    static uint32_t search(const Block *blk, int64_t x) noexcept {
        CDiEdge *const *items = blk->items();
        uint32_t lo = 0, hi = blk->count;  // keys before lo are below x, from hi on not
        while (hi - lo > 8) {
            uint32_t probe[7];
            for (uint32_t j = 0; j < 7; ++j) {
                probe[j] = lo + (j + 1) * (hi - lo) / 8;
                __builtin_prefetch(items[probe[j]]);
            }
            uint32_t j = 0;
            while (j < 7 && Side::key(items[probe[j]]) < x) ++j;
            if (j > 0) lo = probe[j - 1] + 1;
            if (j < 7) hi = probe[j];
        }
        for (uint32_t i = lo; i < hi; ++i) __builtin_prefetch(items[i]);
        while (lo < hi && Side::key(items[lo]) < x) ++lo;
        return lo;
    }

    CDiEdge *before(Pos p) const noexcept {
        if (p.off > 0) return dir_[p.b].block->items()[p.off - 1];
        if (p.b > 0) return dir_[p.b - 1].block->last();
        return nullptr;
    }

    void insert_at(Pos p, CDiEdge *e) noexcept {
        Block *blk = dir_[p.b].block;
        CDiEdge **items = blk->items();
        std::memmove(items + p.off + 1, items + p.off, (blk->count - p.off) * sizeof(CDiEdge *));
        items[p.off] = e;
        ++blk->count;
        if (p.off == 0) dir_[p.b].first = Side::key(e);
    }

    // Moves the last k entries of `from` to the front of `to`.
    static void move_tail_to_front(Block *from, Block *to, uint32_t k) noexcept {
        std::memmove(to->items() + k, to->items(), to->count * sizeof(CDiEdge *));
        std::memcpy(to->items(), from->items() + (from->count - k), k * sizeof(CDiEdge *));
        to->count += k;
        from->count -= k;
    }

    // Moves the first k entries of `from` to the back of `to`.
    static void move_front_to_tail(Block *from, Block *to, uint32_t k) noexcept {
        std::memcpy(to->items() + to->count, from->items(), k * sizeof(CDiEdge *));
        std::memmove(from->items(), from->items() + k, (from->count - k) * sizeof(CDiEdge *));
        to->count += k;
        from->count -= k;
    }

    // A block that fell below a quarter either merges into a neighbour or takes entries from it.
    void rebalance(size_t b) noexcept {
        const size_t l = b + 1 < dir_.size() ? b : b - 1;  // the pair (l, l + 1) holds b
        Block *left = dir_[l].block;
        Block *right = dir_[l + 1].block;
        if (left->count + right->count <= left->cap) {
            move_front_to_tail(right, left, right->count);
            Block::destroy(right);
            dir_.erase(dir_.begin() + static_cast<std::ptrdiff_t>(l + 1));
            return;
        }
        const uint32_t total = left->count + right->count;
        if (left->count < right->count) move_front_to_tail(right, left, right->count - total / 2);
        else move_tail_to_front(left, right, left->count - total / 2);
        dir_[l + 1].first = Side::key(right->first());
    }

    // A lone block that is mostly empty moves into a smaller one, when memory allows.
    void shrink_lone_block() noexcept {
        Block *blk = dir_[0].block;
        if (blk->cap <= kBlockMin || blk->count * 4 >= blk->cap) return;
        Block *small = static_cast<Block *>(::operator new(sizeof(Block) + size_t(blk->cap / 2) * sizeof(CDiEdge *),
                                                            std::nothrow));
        if (!small) return;
        small->cap = blk->cap / 2;
        small->count = blk->count;
        std::memcpy(small->items(), blk->items(), blk->count * sizeof(CDiEdge *));
        dir_[0].block = small;
        Block::destroy(blk);
    }

    std::vector<Dir> dir_;
};

using OutIndex = ListIndex<OutSide>;
using InIndex = ListIndex<InSide>;

// The indexes of one slot's two lists; both null for short lists and free slots.
struct SlotIndexes {
    OutIndex *out = nullptr;
    InIndex *in = nullptr;
};

}  // namespace edge_index

// Owned by CDiGraph: one entry per slot, in step with the slot array.
struct CDiGraphIndex {
    std::vector<edge_index::SlotIndexes> slots;

    void release(size_t i) noexcept {
        delete slots[i].out;
        delete slots[i].in;
        slots[i] = {};
    }
    void release_all() noexcept {
        for (size_t i = 0; i < slots.size(); ++i) release(i);
    }
};

}  // namespace tarnis::store
