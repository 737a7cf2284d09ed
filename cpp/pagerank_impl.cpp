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
#include "pagerank.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

void clean_up(CDiGraph *graph, EdgeList *weight_matrix, double *out_weight_sum, double *score) {
    if (graph && weight_matrix) {
        // Entries past the ones filled so far are still zero from calloc, so null.
        const int64_t count = static_cast<int64_t>(graph->nodes->size());
        for (int64_t i = 0; i < count; ++i) {
            if (weight_matrix[i].edges) free(weight_matrix[i].edges);
        }
        free(weight_matrix);
    }
    if (out_weight_sum) free(out_weight_sum);
    if (score) free(score);
}

namespace {

// Diagnostics go straight to the process's stdout and must appear before the exception does.
[[noreturn]] void fail_alloc(const char *line) {
    std::puts(line);
    std::fflush(stdout);
    throw std::bad_alloc();
}

// Edge records lie all over the heap, so walking one list at a time waits for one cache miss per
// edge. The walks below advance several lists in turn: their loads do not depend on each other,
// so the misses overlap. Each list is still read in its own order, and every sum and every entry
// comes out exactly as a one-list-at-a-time walk would leave it.
constexpr int kLanes = 16;

inline void prefetch_edge(const CDiEdge *e) {
    __builtin_prefetch(e);
    __builtin_prefetch(reinterpret_cast<const char *>(e) + sizeof(CDiEdge) - 1);
}

// out_weight_sum[i] = sum of the weights along slot i's out-list, in list order; free slots and
// nodes without out-edges are left alone (0 from calloc).
void sum_out_weights(CDiNode *const *slots, int64_t n, double *out_weight_sum) {
    struct Lane {
        const CDiEdge *e;
        int64_t slot;
        double sum;
    };
    Lane lanes[kLanes];
    int active = 0;
    int64_t next = 0;
    auto start = [&](Lane &lane) {
        for (; next < n; ++next) {
            const CDiNode *node = slots[next];
            if (node && node->first_out_edge) {
                lane = {node->first_out_edge, next++, 0.0};
                prefetch_edge(lane.e);
                return true;
            }
        }
        return false;
    };
    while (active < kLanes && start(lanes[active])) ++active;
    while (active > 0) {
        for (int k = 0; k < active;) {
            Lane &lane = lanes[k];
            lane.sum += lane.e->weight;
            lane.e = lane.e->next_same_src;
            if (lane.e) {
                prefetch_edge(lane.e);
            } else {
                out_weight_sum[lane.slot] = lane.sum;
                if (!start(lane)) {
                    lane = lanes[--active];
                    continue;
                }
            }
            ++k;
        }
    }
}

// Fills each live slot's in-edge array from its in-list: entry j is the j-th edge of the list,
// with the edge's weight divided by its source's out-weight sum. A list shorter than edge_num
// leaves the remaining entries zero.
//
// A zero-sum source is treated as dangling only: dividing by its sum would turn its edges into
// NaN or infinity and poison every score downstream.
void fill_in_edges(CDiNode *const *slots, int64_t n, const double *out_weight_sum, EdgeList *weight_matrix) {
    struct Lane {
        const CDiEdge *e;
        EdgeWeight *out;
        int64_t left;
    };
    Lane lanes[kLanes];
    int active = 0;
    int64_t next = 0;
    auto start = [&](Lane &lane) {
        for (; next < n; ++next) {
            const int64_t edge_num = weight_matrix[next].edge_num;
            if (edge_num <= 0) continue;
            const CDiEdge *e = slots[next]->first_in_edge;
            if (!e) {
                std::memset(weight_matrix[next].edges, 0, static_cast<size_t>(edge_num) * sizeof(EdgeWeight));
                continue;
            }
            lane = {e, weight_matrix[next++].edges, edge_num};
            prefetch_edge(e);
            return true;
        }
        return false;
    };
    while (active < kLanes && start(lanes[active])) ++active;
    while (active > 0) {
        for (int k = 0; k < active;) {
            Lane &lane = lanes[k];
            const CDiEdge *e = lane.e;
            const int64_t src = e->src;
            const double denom = out_weight_sum[src];
            lane.out->src = src;
            lane.out->weight = denom == 0.0 ? 0.0 : e->weight / denom;
            ++lane.out;
            --lane.left;
            lane.e = e->next_same_dst;
            if (lane.e && lane.left > 0) {
                prefetch_edge(lane.e);
            } else {
                if (lane.left > 0) std::memset(lane.out, 0, static_cast<size_t>(lane.left) * sizeof(EdgeWeight));
                if (!start(lane)) {
                    lane = lanes[--active];
                    continue;
                }
            }
            ++k;
        }
    }
}

}  // namespace

double *pagerank(CDiGraph *graph, const double *init_score_vec, const double *personalization_vec,
                 const double *dangling_weight_vec, double alpha, int32_t max_iter, double tol) {
    const int64_t n = static_cast<int64_t>(graph->nodes->size());
    const size_t un = static_cast<size_t>(n);

    if (n == 0) {
        // Nothing to rank; a one-element block keeps the result distinguishable from failure.
        double *empty = static_cast<double *>(calloc(1, sizeof(double)));
        if (!empty) fail_alloc("[Err] Memory allocation failed for score");
        return empty;
    }

    EdgeList *weight_matrix = static_cast<EdgeList *>(calloc(un, sizeof(EdgeList)));
    if (!weight_matrix) fail_alloc("[Err] Memory allocation failed for weight_matrix array");

    double *out_weight_sum = static_cast<double *>(calloc(un, sizeof(double)));
    if (!out_weight_sum) {
        clean_up(graph, weight_matrix, nullptr, nullptr);
        fail_alloc("[Err] Memory allocation failed for out_weight_sum array");
    }

    CDiNode *const *slots = graph->nodes->data();

    // Out-weight sums first, then the in-edge arrays in slot order. Summing ahead for every slot
    // reads more of the store than stopping at a negative sum would, but changes nothing else.
    sum_out_weights(slots, n, out_weight_sum);
    for (int64_t i = 0; i < n; ++i) {
        const CDiNode *node = slots[i];
        if (!node) {
            weight_matrix[i].edge_num = -1;
            weight_matrix[i].edges = nullptr;
            continue;
        }
        if (out_weight_sum[i] < 0.0) {
            std::printf("[Err] Sum of out weights is negative for node %lld\n", static_cast<long long>(i));
            std::fflush(stdout);
            clean_up(graph, weight_matrix, out_weight_sum, nullptr);
            throw std::runtime_error("Sum of out weights is negative");
        }
        const int64_t in_count = node->num_in_edges;
        weight_matrix[i].edge_num = in_count;
        // Every entry is written by fill_in_edges, so no zeroing here. A count whose byte size
        // cannot be formed gets null, as calloc would give. malloc(0) may legitimately return
        // null; only a real request can fail.
        const bool fits = in_count >= 0 && in_count <= PTRDIFF_MAX / static_cast<int64_t>(sizeof(EdgeWeight));
        weight_matrix[i].edges =
            fits ? static_cast<EdgeWeight *>(malloc(static_cast<size_t>(in_count) * sizeof(EdgeWeight))) : nullptr;
        if (!weight_matrix[i].edges && in_count > 0) {
            std::printf("[Err] Memory allocation failed for weight_matrix[%lld]->edges\n", static_cast<long long>(i));
            std::fflush(stdout);
            clean_up(graph, weight_matrix, out_weight_sum, nullptr);
            throw std::bad_alloc();
        }
    }
    fill_in_edges(slots, n, out_weight_sum, weight_matrix);

    // score and each new_score are written in full before they are read, so they need no zeroing.
    double *score = static_cast<double *>(malloc(un * sizeof(double)));
    if (!score) {
        clean_up(graph, weight_matrix, out_weight_sum, nullptr);
        fail_alloc("[Err] Memory allocation failed for score");
    }
    std::memcpy(score, init_score_vec, un * sizeof(double));

    // One pass over the slots per iteration: it computes each new score, adds its change to diff
    // and, for a dangling node, adds it to the next iteration's dangling sum. Each of these sums
    // still runs over the slots in increasing order, as three separate loops would.
    const double one_minus_alpha = 1.0 - alpha;
    double dangling_sum = 0.0;
    if (max_iter > 0) {
        for (int64_t i = 0; i < n; ++i)
            if (weight_matrix[i].edge_num >= 0 && out_weight_sum[i] == 0.0) dangling_sum += score[i];
    }
    for (int32_t iter = 0; iter < max_iter;) {
        double *new_score = static_cast<double *>(malloc(un * sizeof(double)));
        if (!new_score) {
            clean_up(graph, weight_matrix, out_weight_sum, score);
            fail_alloc("[Err] Memory allocation failed for new_score");
        }

        const double dangling_share = alpha * dangling_sum;
        double next_dangling_sum = 0.0;
        double diff = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            const int64_t edge_num = weight_matrix[i].edge_num;
            double v = 0.0;  // a free slot's score
            if (edge_num >= 0) {
                const EdgeWeight *edges = weight_matrix[i].edges;
                double propagated = 0.0;
                for (int64_t k = 0; k < edge_num; ++k) propagated += score[edges[k].src] * edges[k].weight;
                v += dangling_share * dangling_weight_vec[i];
                v += one_minus_alpha * personalization_vec[i];
                v += alpha * propagated;
                if (out_weight_sum[i] == 0.0) next_dangling_sum += v;
            }
            new_score[i] = v;
            diff += std::fabs(v - score[i]);
        }

        free(score);
        score = new_score;
        dangling_sum = next_dangling_sum;
        ++iter;
        if (diff < static_cast<double>(graph->num_nodes) * tol) break;
    }

    clean_up(graph, weight_matrix, out_weight_sum, nullptr);
    return score;
}
