// Building the compact graph from the edges as they arrived, and ranking it (compact_graph.hpp).
//
// Three counting sorts and no edge record: the edges are moved, source by source, into out-lists
// (arrival order kept within a source); each out-list is put in destination order, stably, so that
// repeats stand together in arrival order and fold left to right; the out-weight sum is taken in
// that order; then a counting sort by destination, sources taken in increasing order, makes the
// in-edge lists in increasing source order. Every buffer is given back as soon as its sort is done:
// at the peak the graph holds the arrived edges' arrays and the out-lists (16 + 12 bytes per edge),
// then the out-lists and the in-edge lists (12 + 16).
#include "compact_graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarnis::compact {

using common::ThreadPool;
using kernel::EdgeList;
using kernel::EdgeWeight;
using kernel::ManyRoundsInput;
using kernel::normalised;
using kernel::pagerank_rounds;
using kernel::pagerank_rounds_many;
using kernel::PagerankOutcome;
using kernel::PagerankWork;
using kernel::RoundsInput;
using kernel::VectorSet;

namespace {

struct Entry {
    uint32_t dst;
    uint32_t seq;  // place in arrival order within the source, so a plain sort is stable
    double weight;
};

// Puts dst[0..len) and weight[0..len) in increasing dst order, equal dsts in their present order.
void sort_out_list(uint32_t *dst, double *weight, uint64_t len, std::vector<Entry> &tmp) {
    if (len < 2) return;
    bool sorted = true;
    for (uint64_t k = 1; k < len && sorted; ++k) sorted = dst[k - 1] <= dst[k];
    if (sorted) return;
    if (len <= 24) {  // insertion sort: stable, and quick on short lists
        for (uint64_t k = 1; k < len; ++k) {
            const uint32_t d = dst[k];
            const double w = weight[k];
            uint64_t j = k;
            for (; j > 0 && dst[j - 1] > d; --j) {
                dst[j] = dst[j - 1];
                weight[j] = weight[j - 1];
            }
            dst[j] = d;
            weight[j] = w;
        }
        return;
    }
    tmp.resize(static_cast<size_t>(len));
    for (uint64_t k = 0; k < len; ++k) tmp[k] = {dst[k], static_cast<uint32_t>(k), weight[k]};
    std::sort(tmp.begin(), tmp.end(),
              [](const Entry &a, const Entry &b) { return a.dst != b.dst ? a.dst < b.dst : a.seq < b.seq; });
    for (uint64_t k = 0; k < len; ++k) {
        dst[k] = tmp[k].dst;
        weight[k] = tmp[k].weight;
    }
}

}  // namespace

std::unique_ptr<Graph> Graph::build(EdgeBuffer &&eb, uint64_t n, bool pairs_once) {
    std::unique_ptr<Graph> g(new Graph());
    g->n_ = n;
    const uint64_t raw = eb.size_;
    eb.shrink();

    // Out-lists: end[i] is first where source i's list starts, then (after the moves) where it
    // ends.
    Array<uint64_t> end = allocate<uint64_t>(n + 1);
    uint64_t at = 0;
    for (uint64_t i = 0; i < n; ++i) {
        end[i] = at;
        at += i < eb.counts_.size() ? eb.counts_[i] : 0;
    }
    end[n] = at;
    common::scratch::vector<uint64_t>().swap(eb.counts_);
    Array<uint32_t> out_dst = allocate<uint32_t>(raw);
    Array<double> out_w = allocate<double>(raw);
    for (size_t b = 0; b < eb.blocks_.size(); ++b) {
        EdgeBuffer::Block &block = eb.blocks_[b];
        const size_t len = b + 1 == eb.blocks_.size() ? eb.fill_ : EdgeBuffer::kBlock;
        for (size_t j = 0; j < len; ++j) {
            const uint64_t p = end[block.src[j]]++;
            out_dst[p] = block.dst[j];
            out_w[p] = block.weight[j];
        }
        block = {};
    }
    eb.blocks_.clear();
    eb.size_ = eb.fill_ = 0;

    // Each out-list in destination order, repeats folded, its sum taken.
    g->sums_ = allocate<double>(n);
    double *sums = g->sums_.get();
    std::vector<Entry> tmp;
    uint64_t start = 0, write = 0, merged = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t stop = end[i];
        sort_out_list(out_dst.get() + start, out_w.get() + start, stop - start, tmp);
        const uint64_t first = write;
        for (uint64_t k = start; k < stop; ++k) {
            const uint32_t d = out_dst[k];
            if (write > first && out_dst[write - 1] == d) {
                out_w[write - 1] += out_w[k];
                if (!pairs_once || i <= d) ++merged;
            } else {
                out_dst[write] = d;
                out_w[write] = out_w[k];
                ++write;
            }
        }
        double sum = 0.0;
        for (uint64_t k = first; k < write; ++k) sum += out_w[k];
        if (!std::isfinite(sum)) throw InfiniteSum(static_cast<uint32_t>(i));
        sums[i] = sum;
        end[i] = write;
        start = stop;
    }
    std::vector<Entry>().swap(tmp);
    const uint64_t m = write;
    g->m_ = m;
    g->merged_ = merged;

    // In-edge lists: counted per destination, then filled sources first to last.
    g->lists_ = allocate<EdgeList>(n);
    EdgeList *lists = g->lists_.get();
    for (uint64_t i = 0; i < n; ++i) lists[i] = {0, nullptr};
    for (uint64_t k = 0; k < m; ++k) ++lists[out_dst[k]].edge_num;
    g->in_ = allocate<EdgeWeight>(m);
    EdgeWeight *next = g->in_.get();
    for (uint64_t i = 0; i < n; ++i) {
        lists[i].edges = next;
        next += lists[i].edge_num;
    }
    start = 0;
    for (uint64_t s = 0; s < n; ++s) {
        const double sum = sums[s];
        for (uint64_t k = start; k < end[s]; ++k)
            *lists[out_dst[k]].edges++ = {static_cast<int64_t>(s), normalised(out_w[k], sum)};
        start = end[s];
    }
    for (uint64_t i = 0; i < n; ++i) lists[i].edges -= lists[i].edge_num;
    return g;
}

std::unique_ptr<Graph> Graph::restore(uint64_t n, uint64_t m, uint64_t merged, const int64_t *counts,
                                      const EdgeWeight *in, const double *sums) {
    uint64_t total = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (counts[i] < 0 || static_cast<uint64_t>(counts[i]) > m - total) throw std::invalid_argument("in-edge counts");
        total += static_cast<uint64_t>(counts[i]);
    }
    if (total != m) throw std::invalid_argument("in-edge counts");
    for (uint64_t k = 0; k < m; ++k)
        if (in[k].src < 0 || static_cast<uint64_t>(in[k].src) >= n) throw std::invalid_argument("in-edge source");
    std::unique_ptr<Graph> g(new Graph());
    g->n_ = n;
    g->m_ = m;
    g->merged_ = merged;
    g->sums_ = allocate<double>(n);
    g->lists_ = allocate<EdgeList>(n);
    g->in_ = allocate<EdgeWeight>(m);
    if (n) std::memcpy(g->sums_.get(), sums, n * sizeof(double));
    if (m) std::memcpy(g->in_.get(), in, m * sizeof(EdgeWeight));
    EdgeWeight *next = g->in_.get();
    for (uint64_t i = 0; i < n; ++i) {
        g->lists_[i] = {counts[i], next};
        next += counts[i];
    }
    return g;
}

size_t Graph::bytes() const {
    return static_cast<size_t>(n_) * (sizeof(EdgeList) + sizeof(double)) + static_cast<size_t>(m_) * sizeof(EdgeWeight) +
           (names_ ? names_->bytes() : 0);
}

PagerankOutcome Graph::rank(const double *init, const double *personalization, const double *dangling, double alpha,
                            int32_t max_iter, double threshold, double *out, ThreadPool *pool, int threads) const {
    PagerankOutcome outcome;
    PagerankWork work;
    work.use_threads(pool, threads);
    const RoundsInput in{static_cast<int64_t>(n_), lists_.get(), sums_.get(), init, personalization, dangling,
                         alpha, max_iter, threshold};
    const double *scores = pagerank_rounds(work, in, &outcome);
    if (n_ > 0) std::memcpy(out, scores, static_cast<size_t>(n_) * sizeof(double));
    return outcome;
}

void Graph::rank_many(int64_t k, const VectorSet &init, const VectorSet &personalization, const VectorSet &dangling,
                      double alpha, int32_t max_iter, double threshold, double *out, PagerankOutcome *outcomes,
                      ThreadPool *pool, int threads) const {
    PagerankWork work;
    work.use_threads(pool, threads);
    const ManyRoundsInput in{static_cast<int64_t>(n_), lists_.get(), sums_.get(), k, init, personalization, dangling,
                             alpha, max_iter, threshold};
    pagerank_rounds_many(work, in, out, outcomes);
}

}  // namespace tarnis::compact
