// Weighted, personalised PageRank by power iteration over a graph store (kestrum.hpp).
// Works on slot indices only; never changes the store.
//
// Cost: O(V + E) to make the in-edge lists (a counting sort by destination), then O(V + E) per
// round, V the store's slots and E its edges, split over the threads a PagerankWork is given.
// Memory: about 48 bytes per slot and at most 32 per edge, held in a PagerankWork between calls;
// while the lists are made on T threads, 8 * (T - 1) more per slot (the sort's cursors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The store is reached through pointers only: a layer that ranks other sources (the compact graph,
// a cluster worker's blocks) compiles none of its declarations.
namespace tarnis::store {
struct CDiGraph;
struct CDiEdge;
}  // namespace tarnis::store

namespace tarnis::common {
class ThreadPool;
}  // namespace tarnis::common

namespace tarnis::kernel {

struct EdgeWeight {
    int64_t src;    // source slot
    double weight;  // edge weight divided by the source's out-weight sum
};

struct EdgeList {
    int64_t edge_num;    // entries in edges; -1 marks a free slot
    EdgeWeight *edges;   // the slot's in-edges, nullptr for a free slot
};

// A node's in-edge weight: the edge's weight over its source's out-weight sum. A zero-sum
// source is treated as dangling only: dividing by its sum would turn its edges into NaN or
// infinity and poison every score downstream.
inline double normalised(double weight, double out_sum) { return out_sum == 0.0 ? 0.0 : weight / out_sum; }

// One node's new score in a round, from its in-edges (in summation order), the current scores
// indexed by source, and its own teleport and dangling shares. The three terms are added in this
// order, and the in-edge products in list order, by every route that ranks (the store, the
// compact graph, the cluster's blocks), so that the same inputs give the same score bit for bit.
inline double node_score(const EdgeWeight *edges, int64_t edge_num, const double *score, double dangling_share,
                         double dangling_weight, double one_minus_alpha, double personalization, double alpha) {
    double propagated = 0.0;
    for (int64_t k = 0; k < edge_num; ++k) propagated += score[edges[k].src] * edges[k].weight;
    double v = 0.0;
    v += dangling_share * dangling_weight;
    v += one_minus_alpha * personalization;
    v += alpha * propagated;
    return v;
}

// What a run did: the rounds it ran and the summed change of the last one (NaN when none ran).
struct PagerankOutcome {
    int32_t iterations = 0;
    double delta = __builtin_nan("");
};

// The rounds alone, over in-edge lists already made: for every slot i < n, lists[i] holds its
// in-edges in summation order with normalised weights (edge_num -1 for a free slot) and sums[i]
// its out-weight sum (0 marks a dangling node). Rounds stop once the summed change over all
// slots is strictly below `threshold`, or after max_iter rounds. Every graph that ranks (the
// store, the compact graph) runs its rounds through pagerank_rounds(), so their sums are the
// same, bit for bit.
struct RoundsInput {
    int64_t n;
    const EdgeList *lists;
    const double *sums;
    const double *init;
    const double *personalization;
    const double *dangling;
    double alpha;
    int32_t max_iter;
    double threshold;
};

// k vectors over n slots, as one array: entry (i, j) at p[i * node_step + j * vector_step]. One
// vector for all k has vector_step 0; k vectors side by side, node_step k and vector_step 1.
struct VectorSet {
    const double *p;
    int64_t node_step;
    int64_t vector_step;
    double at(int64_t i, int64_t j) const { return p[i * node_step + j * vector_step]; }
};

// The rounds for k score vectors at once over the same in-edge lists (as RoundsInput), each with
// its own init, personalization and dangling vector, the same alpha, max_iter and threshold.
struct ManyRoundsInput {
    int64_t n;
    const EdgeList *lists;
    const double *sums;
    int64_t k;
    VectorSet init, personalization, dangling;
    double alpha;
    int32_t max_iter;
    double threshold;
};

class PagerankWork;
// Runs the rounds in `work`'s score arrays; returns n scores held there, like pagerank() below.
// Throws std::bad_alloc after printing its "[Err] " line.
const double *pagerank_rounds(PagerankWork &work, const RoundsInput &in, PagerankOutcome *outcome = nullptr);

// Runs the rounds for k vectors together, each edge read once for all of them; writes the scores
// into out (n * k doubles, vector j of slot i at out[i * k + j]) and each vector's outcome into
// outcomes[j]. Each vector stops on its own (its change below threshold, or max_iter rounds) and
// is then no longer updated; its scores, rounds and last change are those of pagerank_rounds with
// its own vectors, bit for bit, on any number of threads. Holds pagerank_many_bytes(n, k) / 2
// bytes in `work` besides `out`. Throws std::bad_alloc after printing its "[Err] " line.
void pagerank_rounds_many(PagerankWork &work, const ManyRoundsInput &in, double *out, PagerankOutcome *outcomes);

// Bytes of score arrays (out and the working one) that k vectors over n slots take: 16 per slot
// and vector; SIZE_MAX when that does not fit in a size_t.
size_t pagerank_many_bytes(int64_t n, int64_t k);

// Working storage of PageRank runs, for an owner that ranks again and again and wants to keep
// it from one call to the next: the per-slot in-edge lists, all in one block, the out-weight
// sums and two score vectors that take turns. The lists and sums stay what they were made from
// until the next call: one on a store whose stamps (changes, weights_set) are the same again
// makes none of them anew. A call on a graph of about the size of the last
// one allocates nothing; one that needs more, or less than half, of what is held replaces that
// array, so what stays held is bounded by the last call's needs. Not shareable: one call at a
// time uses an area.
class PagerankWork {
  public:
    PagerankWork() = default;
    ~PagerankWork() { release(); }
    PagerankWork(const PagerankWork &) = delete;
    PagerankWork &operator=(const PagerankWork &) = delete;

    // Bytes held now.
    size_t bytes() const;
    // Gives every array back.
    void release();

    // Lets later calls run on up to `threads` threads of `pool` (null or 1: the caller's thread
    // alone), one more thread for every `slots_per_thread` slots of the graph (below that a thread
    // costs more than it saves). The pool must outlive the calls. Scores are the same for every
    // thread count: each slot's score is computed alone, and every sum over all slots runs in slot
    // order.
    static constexpr int64_t kSlotsPerThread = 16384;
    void use_threads(common::ThreadPool *pool, int threads, int64_t slots_per_thread = kSlotsPerThread) {
        pool_ = pool;
        threads_ = pool && threads > 1 ? threads : 1;
        slots_per_thread_ = slots_per_thread > 0 ? slots_per_thread : 1;
    }
    int threads() const { return threads_; }
    common::ThreadPool *pool() const { return threads_ > 1 ? pool_ : nullptr; }
    // Threads a call over n slots runs on.
    int threads_for(int64_t n) const {
        const int64_t by_size = n / slots_per_thread_;
        return static_cast<int>(by_size < threads_ ? (by_size > 1 ? by_size : 1) : threads_);
    }

    // An array of the area: from the heap, or, from a few megabytes up, a huge-page mapping
    // (scratch.hpp) faulted in on the area's threads. A score vector handed to a caller who
    // releases it with free() is copied out of a mapping first.
    struct Buffer {
        void *p = nullptr;
        size_t bytes = 0;
        bool mapped = false;
    };

  private:
    friend struct PagerankRun;
    friend const double *pagerank_rounds(PagerankWork &, const RoundsInput &, PagerankOutcome *);
    friend void pagerank_rounds_many(PagerankWork &, const ManyRoundsInput &, double *, PagerankOutcome *);
    friend const double *pagerank(PagerankWork &, store::CDiGraph *, const double *, const double *, const double *, double,
                                  int32_t, double, PagerankOutcome *);
    Buffer lists_;      // EdgeList per slot
    Buffer sums_;       // out-weight sum per slot
    Buffer counts_;     // per slot, the sort's count and cursor for each piece after the first, while the lists are made
    Buffer edges_;      // every in-edge list, then every out-list while they are sorted
    Buffer scores_[2];  // the current score vector and the next one
    // One edge of each run of parallel edges, per range of slots the set-up works on.
    std::vector<std::vector<const store::CDiEdge *>> parallel_;
    size_t parallel_bytes() const {
        size_t b = parallel_.capacity() * sizeof(parallel_[0]);
        for (const auto &v : parallel_) b += v.capacity() * sizeof(v[0]);
        return b;
    }
    common::ThreadPool *pool_ = nullptr;
    int threads_ = 1;
    int64_t slots_per_thread_ = kSlotsPerThread;
    // The store state (its two stamps) that lists_, sums_ and edges_ were made from; 0: none.
    // A call on a store in that state again goes straight to the rounds.
    uint64_t made_changes_ = 0, made_weights_ = 0;
};

// Ranks like pagerank() below, in `work`'s arrays: returns the N = slot-count scores, which stay
// in `work` until its next use or release(); never null (an empty store gives a one-entry array).
// Fails as pagerank() does.
const double *pagerank(PagerankWork &work, store::CDiGraph *graph, const double *init_score_vec,
                       const double *personalization_vec, const double *dangling_weight_vec, double alpha,
                       int32_t max_iter, double tol, PagerankOutcome *outcome = nullptr);

// Returns a malloc'ed array of N = slot-count doubles (release with free()).
// Throws std::bad_alloc when memory runs out and std::runtime_error("Sum of out weights is
// negative") for a live node whose out-weights sum below zero; both after releasing every
// working array and printing one "[Err] " line.
double *pagerank(store::CDiGraph *graph, const double *init_score_vec, const double *personalization_vec,
                 const double *dangling_weight_vec, double alpha, int32_t max_iter, double tol);

}  // namespace tarnis::kernel
