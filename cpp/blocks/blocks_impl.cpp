// One block of the cluster route's PageRank: see blocks.hpp.
#include "blocks.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace tarnis::blocks {

using kernel::EdgeWeight;
using kernel::node_score;
using kernel::normalised;

int64_t build(int64_t m, const int64_t *dst, const int64_t *src, const double *weight, int64_t lo, int64_t n,
              int64_t n_total, int64_t *indptr, EdgeWeight *edges) {
    // A single run of rows is the one-part case, so both overloads share the counting, placing and
    // folding below.
    return build(std::vector<Rows>{{m, dst, src, weight}}, lo, n, n_total, indptr, edges);
}

int64_t build(const std::vector<Rows> &parts, int64_t lo, int64_t n, int64_t n_total, int64_t *indptr,
              EdgeWeight *edges) {
    // A counting sort by destination keeps the rows' order within each destination; a stable sort
    // by source then keeps repeated pairs in arrival order, so their weights are added in it.
    std::fill(indptr, indptr + n + 1, int64_t{0});
    for (const Rows &r : parts) {
        for (int64_t k = 0; k < r.m; ++k) {
            const int64_t d = r.dst[k] - lo;
            // Rows are checked while counting, so a throw leaves indptr only partly counted and
            // edges untouched.
            if (r.dst[k] < lo || d >= n) throw std::out_of_range("edge destination outside the block");
            if (r.src[k] < 0 || r.src[k] >= n_total) throw std::out_of_range("edge source outside the graph");
            // Counts go one slot ahead so the prefix sum below turns them into list starts: counts
            // 2, 0, 3 give indptr 0, 2, 2, 5.
            ++indptr[d + 1];
        }
    }
    for (int64_t i = 0; i < n; ++i) indptr[i + 1] += indptr[i];
    // next[i] is destination i's write cursor, starting at its list's start and advancing as rows
    // are placed in arrival order.
    std::vector<int64_t> next(indptr, indptr + n);
    for (const Rows &r : parts)
        for (int64_t k = 0; k < r.m; ++k) edges[next[static_cast<size_t>(r.dst[k] - lo)]++] = {r.src[k], r.weight[k]};
    std::vector<int64_t>().swap(next);

    // at is the compacting write position; folding only shrinks lists, so at never passes the
    // entry being read.
    int64_t at = 0;
    for (int64_t i = 0; i < n; ++i) {
        EdgeWeight *first = edges + indptr[i], *last = edges + indptr[i + 1];
        std::stable_sort(first, last, [](const EdgeWeight &a, const EdgeWeight &b) { return a.src < b.src; });
        // indptr[i] is rewritten only after first and last were taken, and indptr[i + 1] still
        // holds the old start the next pass needs.
        indptr[i] = at;
        for (EdgeWeight *e = first; e < last;) {
            EdgeWeight folded = *e++;
            // Sources 3, 3, 7 with weights 1, 2, 4 fold to (3, 3) and (7, 4).
            for (; e < last && e->src == folded.src; ++e) folded.weight += e->weight;
            edges[at++] = folded;
        }
    }
    indptr[n] = at;
    return at;
}

void add_out_weights(int64_t n, const int64_t *indptr, const EdgeWeight *edges, double *running) {
    for (int64_t k = indptr[0]; k < indptr[n]; ++k) running[edges[k].src] += edges[k].weight;
}

void normalise(int64_t n, const int64_t *indptr, EdgeWeight *edges, const double *out_sums) {
    for (int64_t k = indptr[0]; k < indptr[n]; ++k) edges[k].weight = normalised(edges[k].weight, out_sums[edges[k].src]);
}

RoundSums run_round(int64_t n, const int64_t *indptr, const EdgeWeight *edges, const double *score, int64_t lo,
                const double *out_sums, const double *personalization, const double *dangling, double alpha,
                double dangling_share, double *out) {
    RoundSums sums;
    const double one_minus_alpha = 1.0 - alpha;
    for (int64_t i = 0; i < n; ++i) {
        const double v = node_score(edges + indptr[i], indptr[i + 1] - indptr[i], score, dangling_share, dangling[i],
                                    one_minus_alpha, personalization[i], alpha);
        // A zero out-weight sum marks a dangling node, whose new score feeds the next round's
        // dangling sum.
        if (out_sums[i] == 0.0) sums.dangling += v;
        out[i] = v;
        // score is indexed over the whole graph (lo + i), while out_sums, personalization and
        // dangling are indexed within the block.
        sums.diff += std::fabs(v - score[lo + i]);
    }
    return sums;
}

double dangling_total(int64_t n, const double *out_sums, const double *score) {
    double total = 0.0;
    for (int64_t i = 0; i < n; ++i)
        if (out_sums[i] == 0.0) total += score[i];
    return total;
}

}  // namespace tarnis::blocks
