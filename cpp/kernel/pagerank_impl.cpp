// Weighted, personalised PageRank by power iteration over the slots of a graph store.
//
// Contract (see pagerank.hpp for the declarations):
//   N is the slot count at entry; every vector argument and the result hold N doubles indexed
//   by slot. A free slot takes no part: it gets no score once an iteration has run.
//   Each live node's out-weights are normalised by their sum. A node whose sum is negative is
//   an error; one whose sum is zero (no out-edges, or weights that are all zero or cancel) is
//   dangling: its score is spread by dangling_weight_vec and its edges carry nothing.
//   Each iteration, for every live slot i, in this order of summation:
//       new[i] = (alpha * dangling_sum) * dangling[i] + (1 - alpha) * pers[i]
//                + alpha * sum_{edges j->i, in in-list order} score[j] * w(j->i)
//   and iteration stops after max_iter rounds or once the L1 change over all slots is
//   strictly below num_nodes * tol (so a NaN change never stops it).
//   max_iter <= 0 returns a copy of init_score_vec. The result is malloc'ed; free() it.
//   Failures print one "[Err] " line on stdout, release every working array, then throw.
//
// Summation orders are fixed so results are reproducible bit for bit.
#include "diagnostics.hpp"
#include "kestrum.hpp"
#include "pagerank.hpp"
#include "pagerank_work.hpp"
#include "scratch.hpp"
#include "thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

namespace tarnis::kernel {

using common::diag;
using common::ThreadPool;
using store::CDiEdge;
using store::CDiGraph;
using store::CDiNode;

using namespace work;

size_t PagerankWork::bytes() const {
    return lists_.bytes + sums_.bytes + edges_.bytes + scores_[0].bytes + scores_[1].bytes +
           parallel_bytes();
}

namespace work {

// The diagnostic line, then the exception.
[[noreturn]] void fail_alloc(const char *line) {
    diag("%s\n", line);
    throw std::bad_alloc();
}

// Arrays from this size up are huge-page mappings.
constexpr size_t kMapFrom = 4 << 20;

void give_back(PagerankWork::Buffer &buf) {
    if (buf.mapped) {
        common::scratch::unmap_huge(buf.p, buf.bytes);
    } else {
        std::free(buf.p);
    }
    buf = {};
}

// Faults a new mapping in, one write per 4 KB (one fault per 2 MB where huge pages are granted),
// 2 MB pieces spread over the area's threads: first touch of fresh memory is most of the cost
// of a first call, and the kernel would otherwise take every fault on one thread as it goes.
void fault_in(const PagerankWork &w, void *p, size_t bytes) {
    ThreadPool *pool = w.pool();
    if (!pool) return;
    const size_t length = common::scratch::huge_length(bytes);
    const int64_t pieces = static_cast<int64_t>(length / common::scratch::kHugePage);
    pool->run(w.threads(), pieces, [&](int64_t k) {
        volatile char *piece = static_cast<char *>(p) + static_cast<size_t>(k) * common::scratch::kHugePage;
        for (size_t at = 0; at < common::scratch::kHugePage; at += 4096) piece[at] = 0;
    });
}

bool fit(const PagerankWork &w, PagerankWork::Buffer &buf, size_t bytes) {
    bytes = std::max<size_t>(bytes, 1);
    if (buf.p && buf.bytes >= bytes && buf.bytes / 2 <= bytes) return true;
    give_back(buf);
    if (bytes >= kMapFrom) {
        if (void *p = common::scratch::map_huge(bytes)) {
            buf = {p, bytes, true};
            fault_in(w, p, bytes);
            return true;
        }
    }
    void *p = std::malloc(bytes);
    if (!p) return false;
    buf = {p, bytes, false};
    return true;
}

}  // namespace work

void PagerankWork::release() {
    made_changes_ = made_weights_ = 0;
    for (Buffer *b : {&lists_, &sums_, &counts_, &edges_, &scores_[0], &scores_[1]}) give_back(*b);
    std::vector<std::vector<const CDiEdge *>>().swap(parallel_);
}

namespace {


// Edge records lie all over the heap, so walking one list at a time waits for one cache miss per
// edge. walk_lanes advances several lists in turn: their loads do not depend on each other, so
// the misses overlap. Each list is still read in its own order by one lane, so every sum and
// every entry comes out exactly as a one-list-at-a-time walk would leave it.
//
// start(lane) points a lane at the next list to walk (its first edge in lane.e) and returns
// false when there is none left; step(lane) takes lane.e's edge, moves lane.e on and returns
// whether the list goes on, finishing the list's work when it does not.
constexpr int kLanes = 16;

inline void prefetch_edge(const CDiEdge *e) {
    __builtin_prefetch(e);
    __builtin_prefetch(reinterpret_cast<const char *>(e) + sizeof(CDiEdge) - 1);
}

template <class Lane, class Start, class Step>
void walk_lanes(Start &&start, Step &&step) {
    Lane lanes[kLanes];
    int active = 0;
    while (active < kLanes && start(lanes[active])) prefetch_edge(lanes[active++].e);
    while (active > 0) {
        for (int k = 0; k < active;) {
            Lane &lane = lanes[k];
            if (step(lane) || start(lane)) {
                prefetch_edge(lane.e);
                ++k;
            } else {
                lane = lanes[--active];
            }
        }
    }
}

// One out-list entry, copied in source order while the in-edge lists are made.
struct OutEdge {
    int64_t dst;  // -1: no edge (an out-list shorter than its count)
    double weight;
};
static_assert(sizeof(OutEdge) == sizeof(EdgeWeight) && alignof(OutEdge) == alignof(EdgeWeight));

// Ranges of slots per thread in the set-up: enough that a thread whose slots have more edges
// than others does not hold the rest up.
constexpr int64_t kRangesPerThread = 8;

}  // namespace

// The in-edge lists (weight_matrix) are made without walking the in-lists, whose records lie in
// random memory order: every out-list is copied, in slot order, into one array (a walk the
// lanes make cheap, since each list is read front to back), summing each node's out-weights on
// the way; then a counting sort by destination moves the copies into each destination's list.
// Sources are taken in increasing order, so every list comes out in increasing source order,
// which is the in-list order. Only parallel edges (one source, one destination, twice) can
// stand in another order in the in-list than in the out-list: each run of them is put in
// in-list order afterwards. A destination whose count does not match what was found (which a
// sound store never has) gets its whole list from its in-list instead.
struct PagerankRun {
    PagerankWork &w;
    CDiGraph *graph;
    int64_t n;
    CDiNode *const *slots;
    EdgeList *lists = nullptr;  // the in-edge list per slot; while being made, {room left, next entry}
    int64_t *out_count = nullptr;
    double *sums = nullptr;
    EdgeWeight *in_edges = nullptr;
    OutEdge *out_edges = nullptr;
    // The set-up runs over ranges of slots that follow each other, on the area's threads; per
    // range, where its in-edge lists and its copied out-lists start.
    int threads;
    int64_t ranges;
    std::vector<int64_t> in_base, out_base;

    PagerankRun(PagerankWork &work, CDiGraph *g)
        : w(work), graph(g), n(static_cast<int64_t>(g->nodes->size())), slots(g->nodes->data()),
          threads(work.threads_for(n)), ranges(threads > 1 ? threads * kRangesPerThread : 1) {
        ranges = std::min<int64_t>(ranges, std::max<int64_t>(n, 1));
        try {
            w.parallel_.resize(static_cast<size_t>(ranges));
            in_base.assign(static_cast<size_t>(ranges) + 1, 0);
            out_base.assign(static_cast<size_t>(ranges) + 1, 0);
        } catch (const std::bad_alloc &) {
            fail_alloc("[Err] Memory allocation failed for weight_matrix array");
        }
        for (auto &v : w.parallel_) v.clear();
    }

    int64_t begin(int64_t r) const { return static_cast<int64_t>(static_cast<__int128>(n) * r / ranges); }

    // task(r) for every range r, on the area's threads.
    template <class Task>
    void each(int64_t tasks, Task &&task) {
        if (threads > 1) {
            w.pool_->run(threads, tasks, task);
        } else {
            for (int64_t r = 0; r < tasks; ++r) task(r);
        }
    }

    void allocate_lists();
    void copy_out_lists();
    void copy_out_range(int64_t r, const CDiEdge **failed);
    void check_sums() const;
    void sort_by_destination();
    void count_piece(const OutEdge *o, const OutEdge *end, EdgeWeight **counts);
    void move_piece(int64_t lo, int64_t hi, const OutEdge *o, const OutEdge *copies_end, EdgeWeight **cursors);
    void finish_lists();
    void finish_range(int64_t r);
    void order_parallel_edges();

    static double *take(PagerankWork &work, const double *scores) {
        for (PagerankWork::Buffer &b : work.scores_) {
            if (b.p != scores) continue;
            if (!b.mapped) {
                double *p = static_cast<double *>(b.p);
                b = {};
                return p;
            }
            double *p = static_cast<double *>(std::malloc(b.bytes));
            if (!p) fail_alloc("[Err] Memory allocation failed for score");
            std::memcpy(p, b.p, b.bytes);
            give_back(b);
            return p;
        }
        return nullptr;
    }

    static const double *empty(PagerankWork &work) {
        // Nothing to rank; one entry keeps the result distinguishable from failure.
        work.release();
        if (!fit(work, work.scores_[0], sizeof(double))) fail_alloc("[Err] Memory allocation failed for score");
        *as<double>(work.scores_[0]) = 0.0;
        return as<double>(work.scores_[0]);
    }
};

// Counts per slot, then the arrays: per slot its list and out-edge count, the out-weight sums,
// and one block for all in-edge lists followed by the copied out-lists.
void PagerankRun::allocate_lists() {
    const size_t un = static_cast<size_t>(n);
    if (!fit(w, w.lists_, un * (sizeof(EdgeList) + sizeof(int64_t))))
        fail_alloc("[Err] Memory allocation failed for weight_matrix array");
    lists = as<EdgeList>(w.lists_);
    out_count = reinterpret_cast<int64_t *>(lists + n);
    if (!fit(w, w.sums_, un * sizeof(double))) fail_alloc("[Err] Memory allocation failed for out_weight_sum array");
    sums = as<double>(w.sums_);

    // Counts a sound store cannot have (negative) are taken as 0; a list that does not match
    // its count is dealt with in finish_lists.
    std::vector<int64_t> first_in;
    try {
        first_in.assign(static_cast<size_t>(ranges), -1);
    } catch (const std::bad_alloc &) {
        fail_alloc("[Err] Memory allocation failed for weight_matrix array");
    }
    each(ranges, [&](int64_t r) {
        int64_t in_total = 0, out_total = 0, first_with_in = -1;
        for (int64_t i = begin(r), end = begin(r + 1); i < end; ++i) {
            const CDiNode *node = slots[i];
            if (!node) {
                lists[i] = {0, nullptr};
                out_count[i] = -1;
                continue;
            }
            const int64_t in = std::max<int64_t>(node->num_in_edges, 0);
            if (in > 0 && first_with_in < 0) first_with_in = i;
            lists[i] = {in, nullptr};
            out_count[i] = std::max<int64_t>(node->num_out_edges, 0);
            in_total += in;
            out_total += out_count[i];
        }
        in_base[r + 1] = in_total;
        out_base[r + 1] = out_total;
        first_in[r] = first_with_in;
    });
    int64_t first_with_in = -1;
    for (int64_t r = 0; r < ranges; ++r) {
        in_base[r + 1] += in_base[r];
        out_base[r + 1] += out_base[r];
        if (first_with_in < 0) first_with_in = first_in[r];
    }
    const int64_t in_total = in_base[ranges], out_total = out_base[ranges];
    for (int64_t r = 0; r <= ranges; ++r) out_base[r] += in_total;  // the out-lists follow the in-edge lists
    const size_t entries = static_cast<size_t>(in_total) + static_cast<size_t>(out_total);
    if (entries > PTRDIFF_MAX / sizeof(EdgeWeight) || !fit(w, w.edges_, entries * sizeof(EdgeWeight))) {
        diag("[Err] Memory allocation failed for weight_matrix[%lld]->edges\n",
             static_cast<long long>(std::max<int64_t>(first_with_in, 0)));
        throw std::bad_alloc();
    }
    in_edges = as<EdgeWeight>(w.edges_);
    out_edges = reinterpret_cast<OutEdge *>(in_edges + in_total);
}

// Copies every live node's out-list into out_edges, slot after slot, summing its weights in list
// order into sums; points each live slot's list at its place in in_edges. Ranges of slots go to
// the threads; each knows where its lists start.
void PagerankRun::copy_out_lists() {
    std::vector<const CDiEdge *> failed;
    try {
        failed.assign(static_cast<size_t>(ranges), nullptr);
    } catch (const std::bad_alloc &) {
        fail_alloc("[Err] Memory allocation failed for weight_matrix array");
    }
    each(ranges, [&](int64_t r) { copy_out_range(r, &failed[static_cast<size_t>(r)]); });
    for (const CDiEdge *e : failed) {
        if (!e) continue;
        diag("[Err] Memory allocation failed for weight_matrix[%lld]->edges\n", static_cast<long long>(e->dst));
        throw std::bad_alloc();
    }
}

// One range of copy_out_lists. Runs on a pool thread, so it throws nothing: a parallel edge that
// cannot be noted for lack of memory stops the range and is left in *failed.
void PagerankRun::copy_out_range(int64_t r, const CDiEdge **failed) {
    struct Lane {
        const CDiEdge *e;
        int64_t slot;
        int64_t left;  // room for entries
        double sum;
        OutEdge *out;
        int64_t last_dst;
        int64_t run;  // edges so far to last_dst after the first
    };
    auto no_edges = [](OutEdge *out, int64_t count) {
        for (int64_t k = 0; k < count; ++k) out[k] = {-1, 0.0};
    };
    std::vector<const CDiEdge *> &parallel = w.parallel_[static_cast<size_t>(r)];
    int64_t next = begin(r);
    const int64_t end = begin(r + 1);
    EdgeWeight *const edges = as<EdgeWeight>(w.edges_);
    int64_t in_at = in_base[r], out_at = out_base[r];
    auto start = [&](Lane &lane) {
        if (*failed) return false;
        for (; next < end; ++next) {
            sums[next] = 0.0;
            const int64_t count = out_count[next];
            if (count < 0) continue;  // free slot
            lists[next].edges = edges + in_at;
            in_at += lists[next].edge_num;
            OutEdge *out = reinterpret_cast<OutEdge *>(edges) + out_at;
            out_at += count;
            const CDiEdge *e = slots[next]->first_out_edge;
            if (!e) {
                no_edges(out, count);
                continue;
            }
            lane = {e, next++, count, 0.0, out, -1, 0};
            return true;
        }
        return false;
    };
    auto step = [&](Lane &lane) {
        const CDiEdge *e = lane.e;
        lane.sum += e->weight;
        if (lane.left > 0) {
            *lane.out++ = {e->dst, e->weight};
            --lane.left;
        }
        // The out-list is sorted by destination, so parallel edges are neighbours here; each
        // such run is noted once, at its second edge.
        if (e->dst != lane.last_dst) {
            lane.last_dst = e->dst;
            lane.run = 0;
        } else if (lane.run++ == 0) {
            try {
                parallel.push_back(e);
            } catch (const std::bad_alloc &) {
                *failed = e;
                return false;
            }
        }
        lane.e = e->next_same_src;
        if (lane.e) return true;
        sums[lane.slot] = lane.sum;
        no_edges(lane.out, lane.left);
        return false;
    };
    walk_lanes<Lane>(start, step);
}

// The lowest live slot whose out-weights sum below zero fails the call.
void PagerankRun::check_sums() const {
    for (int64_t i = 0; i < n; ++i) {
        if (out_count[i] >= 0 && sums[i] < 0.0) {
            diag("[Err] Sum of out weights is negative for node %lld\n", static_cast<long long>(i));
            throw std::runtime_error("Sum of out weights is negative");
        }
    }
}

// Moves each copied out-edge into its destination's list, sources in increasing order. The
// sources are cut into one piece per thread, each with about the same number of out-edges, and
// every destination's list into the same pieces, in source order: piece 0 from the list's start,
// each later one just after the one before. A piece's moves go only to its own part of each list,
// so the pieces are moved on separate threads, and every list comes out exactly as one pass over
// all sources leaves it. Where each part starts is found by counting, per destination, the edges
// of every piece but the first (a read of those copies, cheaper than the moves), then laying the
// parts out back from the list's end. A destination whose parts do not fit its in-edge count (a
// sound store has none) is marked (room -1) for finish_lists, as is one whose first part fills up
// before its edges end.
void PagerankRun::sort_by_destination() {
    const int64_t pieces = threads > 1 ? threads : 1;
    if (pieces > 1 && !fit(w, w.counts_, static_cast<size_t>(pieces - 1) * static_cast<size_t>(n) * sizeof(EdgeWeight *)))
        fail_alloc("[Err] Memory allocation failed for weight_matrix array");
    // Where each piece's sources and copied out-lists start, at range boundaries chosen so that the
    // pieces have about as many out-edges each.
    std::vector<int64_t> from(static_cast<size_t>(pieces) + 1, ranges);
    from[0] = 0;
    const int64_t out_total = out_base[ranges] - out_base[0];
    for (int64_t t = 1, r = 0; t < pieces; ++t) {
        const int64_t goal = out_base[0] + static_cast<int64_t>(static_cast<__int128>(out_total) * t / pieces);
        while (r < ranges && out_base[r] < goal) ++r;
        from[static_cast<size_t>(t)] = std::max(r, from[static_cast<size_t>(t) - 1]);
    }
    auto first_source = [&](int64_t t) { return begin(from[static_cast<size_t>(t)]); };
    auto first_copy = [&](int64_t t) {
        return reinterpret_cast<const OutEdge *>(in_edges) + out_base[from[static_cast<size_t>(t)]];
    };
    // Piece t >= 1: per destination, its edge count, then where its next move goes (null: none).
    EdgeWeight **const cursors = pieces > 1 ? as<EdgeWeight *>(w.counts_) : nullptr;
    auto cursor = [&](int64_t t) { return cursors + static_cast<size_t>(t - 1) * static_cast<size_t>(n); };
    if (pieces > 1) {
        each(pieces - 1, [&](int64_t k) { count_piece(first_copy(k + 1), first_copy(k + 2), cursor(k + 1)); });
        each(ranges, [&](int64_t r) {
            for (int64_t d = begin(r), end = begin(r + 1); d < end; ++d) {
                EdgeList &list = lists[d];
                int64_t later = 0;
                for (int64_t t = 1; t < pieces; ++t) later += reinterpret_cast<intptr_t>(cursor(t)[d]);
                if (later > list.edge_num) {
                    list.edge_num = -1;
                    for (int64_t t = 1; t < pieces; ++t) cursor(t)[d] = nullptr;
                    continue;
                }
                EdgeWeight *at = list.edges + list.edge_num;
                for (int64_t t = pieces - 1; t >= 1; --t) {
                    at -= reinterpret_cast<intptr_t>(cursor(t)[d]);
                    cursor(t)[d] = at;
                }
                list.edge_num -= later;
            }
        });
    }
    each(pieces, [&](int64_t t) {
        move_piece(first_source(t), first_source(t + 1), first_copy(t), first_copy(t + 1), t > 0 ? cursor(t) : nullptr);
    });
    if (pieces > 1) give_back(w.counts_);  // not held between calls: a later call needs none
}

// Counts the copies in [o, end) per destination into counts (zeroed first).
void PagerankRun::count_piece(const OutEdge *o, const OutEdge *end, EdgeWeight **counts) {
    std::memset(static_cast<void *>(counts), 0, static_cast<size_t>(n) * sizeof(EdgeWeight *));
    intptr_t *const count = reinterpret_cast<intptr_t *>(counts);
    constexpr ptrdiff_t kAhead = 32;
    for (; o < end; ++o) {
        if (end - o > kAhead) {
            const int64_t d = o[kAhead].dst;
            if (static_cast<uint64_t>(d) < static_cast<uint64_t>(n)) __builtin_prefetch(&count[d], 1);
        }
        const int64_t d = o->dst;
        if (static_cast<uint64_t>(d) < static_cast<uint64_t>(n)) ++count[d];
    }
}

// The moves of sources [lo, hi), whose copies are [o, copies_end): into each destination's list through
// its {room left, next entry} (cursors null), or through cursors[d] (room laid out already).
void PagerankRun::move_piece(int64_t lo, int64_t hi, const OutEdge *o, const OutEdge *copies_end,
                             EdgeWeight **cursors) {
    // Every move reads a destination's list head (or cursor) and writes where it points, both at
    // random places: the heads are fetched kFar moves ahead and the places they point at kNear
    // ahead, so that the misses overlap.
    constexpr ptrdiff_t kFar = 64, kNear = 32;
    const uint64_t width = static_cast<uint64_t>(n);
    auto mine = [&](int64_t d) { return static_cast<uint64_t>(d) < width; };
    auto ahead = [&](const OutEdge *e) {
        if (copies_end - e > kFar) {
            const int64_t d = e[kFar].dst;
            if (mine(d)) cursors ? __builtin_prefetch(&cursors[d], 1) : __builtin_prefetch(&lists[d], 1);
        }
        if (copies_end - e > kNear) {
            const int64_t d = e[kNear].dst;
            if (mine(d)) __builtin_prefetch(cursors ? cursors[d] : lists[d].edges, 1);
        }
    };
    for (int64_t s = lo; s < hi; ++s) {
        const int64_t count = out_count[s];
        if (count <= 0) continue;
        const double out_sum = sums[s];
        for (const OutEdge *end = o + count; o < end; ++o) {
            ahead(o);
            const int64_t d = o->dst;
            if (!mine(d)) continue;
            if (cursors) {
                if (EdgeWeight *&at = cursors[d]) *at++ = {s, normalised(o->weight, out_sum)};
                continue;
            }
            EdgeList &list = lists[d];
            if (list.edge_num <= 0) {
                list.edge_num = -1;
                continue;
            }
            *list.edges++ = {s, normalised(o->weight, out_sum)};
            --list.edge_num;
        }
    }
}

// Turns every slot's list from {room left, next entry} into {entries, first entry}; a list that
// was marked, or did not fill up, is made again from the in-list, entry j from the j-th edge, up
// to the node's in-edge count, zeros after a shorter list. By ranges of slots, on the threads.
void PagerankRun::finish_lists() {
    each(ranges, [&](int64_t r) { finish_range(r); });
}

void PagerankRun::finish_range(int64_t r) {
    struct Lane {
        const CDiEdge *e;
        int64_t left;
        EdgeWeight *out;
    };
    int64_t next = begin(r);
    const int64_t last = begin(r + 1);
    EdgeWeight *at = in_edges + in_base[r];
    auto start = [&](Lane &lane) {
        for (; next < last; ++next) {
            const CDiNode *node = slots[next];
            EdgeList &list = lists[next];
            if (!node) {
                list = {-1, nullptr};
                continue;
            }
            // A list filled up (no room left) has exactly the node's in-edge count of entries.
            const bool filled = list.edge_num == 0;
            EdgeWeight *const first = at;
            const int64_t count = std::max<int64_t>(node->num_in_edges, 0);
            at = first + count;
            list = {count, first};
            if (filled || count == 0) continue;
            const CDiEdge *e = node->first_in_edge;
            if (!e) {
                std::memset(first, 0, static_cast<size_t>(count) * sizeof(EdgeWeight));
                continue;
            }
            lane = {e, count, first};
            ++next;
            return true;
        }
        return false;
    };
    auto step = [&](Lane &lane) {
        const CDiEdge *e = lane.e;
        *lane.out++ = {e->src, normalised(e->weight, sums[e->src])};
        --lane.left;
        lane.e = e->next_same_dst;
        if (lane.e && lane.left > 0) return true;
        if (lane.left > 0) std::memset(lane.out, 0, static_cast<size_t>(lane.left) * sizeof(EdgeWeight));
        return false;
    };
    walk_lanes<Lane>(start, step);
}

// Parallel edges from one source stand side by side in their destination's list, as in the
// in-list, but in out-list order. Each such run is rewritten in in-list order: found from its
// noted edge by walking back along the in-list, placed by a binary search for its source.
void PagerankRun::order_parallel_edges() {
    for (auto &noted : w.parallel_) for (const CDiEdge *e : noted) {
        const int64_t s = e->src, d = e->dst;
        if (static_cast<uint64_t>(d) >= static_cast<uint64_t>(n) || lists[d].edge_num <= 0) continue;
        while (e->prev_same_dst && e->prev_same_dst->src == s) e = e->prev_same_dst;
        EdgeWeight *const end = lists[d].edges + lists[d].edge_num;
        EdgeWeight *at = std::lower_bound(lists[d].edges, end, s,
                                          [](const EdgeWeight &x, int64_t src) { return x.src < src; });
        const double out_sum = sums[s];
        for (; e && e->src == s && at < end && at->src == s; e = e->next_same_dst, ++at)
            *at = {s, normalised(e->weight, out_sum)};
    }
    // Held no longer than the next call needs it: about this call's size.
    for (auto &noted : w.parallel_)
        if (noted.capacity() > 2 * noted.size() + 64) noted.shrink_to_fit();
}

const double *pagerank(PagerankWork &work, CDiGraph *graph, const double *init_score_vec,
                       const double *personalization_vec, const double *dangling_weight_vec, double alpha,
                       int32_t max_iter, double tol, PagerankOutcome *outcome) {
    const double threshold = static_cast<double>(graph->num_nodes) * tol;
    if (work.made_changes_ != 0 && work.made_changes_ == graph->changes && work.made_weights_ == graph->weights_set) {
        // The store is as it was when the lists were made: they are still its lists.
        const RoundsInput in{static_cast<int64_t>(graph->nodes->size()), as<EdgeList>(work.lists_),
                             as<double>(work.sums_), init_score_vec, personalization_vec, dangling_weight_vec,
                             alpha, max_iter, threshold};
        return pagerank_rounds(work, in, outcome);
    }
    work.made_changes_ = work.made_weights_ = 0;
    PagerankRun run(work, graph);
    if (run.n == 0) return PagerankRun::empty(work);
    run.allocate_lists();
    run.copy_out_lists();
    run.check_sums();
    run.sort_by_destination();
    run.finish_lists();
    run.order_parallel_edges();
    work.made_changes_ = graph->changes;
    work.made_weights_ = graph->weights_set;
    // The store cannot change during a call, so its live-node count is the same after every round.
    const RoundsInput in{run.n, run.lists, run.sums, init_score_vec, personalization_vec, dangling_weight_vec,
                         alpha, max_iter, threshold};
    return pagerank_rounds(work, in, outcome);
}

double *pagerank(CDiGraph *graph, const double *init_score_vec, const double *personalization_vec,
                 const double *dangling_weight_vec, double alpha, int32_t max_iter, double tol) {
    // A working area of its own, released on every way out; only the scores are handed on.
    PagerankWork work;
    const double *scores =
        pagerank(work, graph, init_score_vec, personalization_vec, dangling_weight_vec, alpha, max_iter, tol);
    return PagerankRun::take(work, scores);
}

}  // namespace tarnis::kernel
