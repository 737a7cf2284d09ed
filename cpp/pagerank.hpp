// Weighted, personalised PageRank by power iteration over a graph store (kestrum.hpp).
// Works on slot indices only; never changes the store.
#pragma once

#include <cstdint>

#include "kestrum.hpp"

struct EdgeWeight {
    int64_t src;    // source slot
    double weight;  // edge weight divided by the source's out-weight sum
};

struct EdgeList {
    int64_t edge_num;    // entries in edges; -1 marks a free slot
    EdgeWeight *edges;   // calloc'ed array, nullptr for a free slot
};

// Returns a malloc'ed array of N = slot-count doubles (release with free()).
// Throws std::bad_alloc when memory runs out and std::runtime_error("Sum of out weights is
// negative") for a live node whose out-weights sum below zero; both after releasing every
// working array and printing one "[Err] " line.
double *pagerank(CDiGraph *graph, const double *init_score_vec, const double *personalization_vec,
                 const double *dangling_weight_vec, double alpha, int32_t max_iter, double tol);

// Releases a call's working storage; each pointer may be null.
void clean_up(CDiGraph *graph, EdgeList *weight_matrix, double *out_weight_sum, double *score);
