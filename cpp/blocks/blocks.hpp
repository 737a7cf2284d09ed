// One block of the cluster route's PageRank (tarnis.dask): the destination nodes lo..lo+n-1 of a
// graph numbered 0..N-1, with their in-edges in the kernel's records (pagerank.hpp). A worker
// holds its blocks as flat arrays and runs their rounds here; the scores of the whole graph come
// in as one vector, and only the block's new scores and two sums go out.
//
// Every in-edge list is in increasing source order, as the store's in-lists are, and each node's
// new score is node_score() of pagerank.hpp, so a node's in-edge sum is added in the same order
// as on one machine.
#pragma once

#include <cstdint>
#include <vector>

#include "pagerank.hpp"

namespace tarnis::blocks {

// The block's in-edge lists from m rows (dst[k], src[k], weight[k]) in the order the edges came:
// indptr (n + 1 entries) and edges (room for m), per destination its sources in increasing
// order, a (src, dst) pair that comes more than once folded into one entry whose weight is the
// sum of its rows' weights in their order. Returns the number of entries written. Throws
// std::out_of_range for a row whose dst is outside the block or whose src is outside 0..n_total-1;
// then nothing written is meaningful.
int64_t build(int64_t m, const int64_t *dst, const int64_t *src, const double *weight, int64_t lo, int64_t n,
              int64_t n_total, int64_t *indptr, kernel::EdgeWeight *edges);

// Rows that came in several parts, read in their order as one run of rows: the same lists as
// build() of the parts laid end to end, without laying them so.
struct Rows {
    int64_t m;
    const int64_t *dst, *src;
    const double *weight;
};
int64_t build(const std::vector<Rows> &parts, int64_t lo, int64_t n, int64_t n_total, int64_t *indptr,
              kernel::EdgeWeight *edges);

// Adds each entry's weight to running[src], destinations in increasing order and each list in
// order: run over the blocks in increasing order, starting from zeros, this leaves every node's
// out-weight sum added in increasing destination order, as the store's out-lists are summed.
void add_out_weights(int64_t n, const int64_t *indptr, const kernel::EdgeWeight *edges, double *running);

// Replaces each entry's weight by normalised(weight, out_sums[src]).
void normalise(int64_t n, const int64_t *indptr, kernel::EdgeWeight *edges, const double *out_sums);

// What a block's round adds to the whole round: its part of the summed change and of the next
// round's dangling sum, each over the block's nodes in increasing order.
struct RoundSums {
    double diff = 0.0;
    double dangling = 0.0;
};

// One round over the block: out[i] = node_score() of node lo + i from `score` (all N current
// scores), the block's own out-weight sums (0: dangling), teleport and dangling shares.
RoundSums run_round(int64_t n, const int64_t *indptr, const kernel::EdgeWeight *edges, const double *score, int64_t lo,
                const double *out_sums, const double *personalization, const double *dangling, double alpha,
                double dangling_share, double *out);

// The scores of the block's dangling nodes added in increasing order: the first round's dangling
// sum.
double dangling_total(int64_t n, const double *out_sums, const double *score);

}  // namespace tarnis::blocks
