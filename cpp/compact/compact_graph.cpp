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
#include <exception>

#include "thread_pool.hpp"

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

// Runs body(r) for every r in [0, ranges) on the pool's threads (the caller's alone when there is
// no pool), then rethrows what the first range to fail threw.
template <class Body>
void each_range(ThreadPool *pool, int threads, int ranges, Body &&body) {
    std::vector<std::exception_ptr> failures(static_cast<size_t>(ranges));
    const auto task = [&](int64_t r) {
        try {
            body(static_cast<int>(r));
        } catch (...) {
            failures[static_cast<size_t>(r)] = std::current_exception();
        }
    };
    if (pool && ranges > 1) {
        pool->run(threads, ranges, task);
    } else {
        for (int r = 0; r < ranges; ++r) task(r);
    }
    for (const std::exception_ptr &f : failures)
        if (f) std::rethrow_exception(f);
}

// Cuts [0, n) into `ranges` runs of nodes holding about as many of the `total` edges each:
// bound[r] is the first node of run r, bound[ranges] is n. `first(i)` is where node i's edges
// start (nondecreasing in i).
template <class First>
std::vector<uint64_t> cut_by_edges(uint64_t n, uint64_t total, int ranges, First &&first) {
    std::vector<uint64_t> bound(static_cast<size_t>(ranges) + 1, n);
    bound[0] = 0;
    for (int r = 1; r < ranges; ++r) {
        const uint64_t want = total / static_cast<uint64_t>(ranges) * static_cast<uint64_t>(r);
        uint64_t lo = bound[static_cast<size_t>(r) - 1], hi = n;
        while (lo < hi) {  // the first node whose edges start at or past `want`
            const uint64_t mid = lo + (hi - lo) / 2;
            if (first(mid) < want) lo = mid + 1; else hi = mid;
        }
        bound[static_cast<size_t>(r)] = lo;
    }
    return bound;
}

}  // namespace

// On several threads each thread owns a run of nodes and does, for its nodes only, what one
// thread does for all: it scans every edge and keeps those of its own sources (out-lists) or
// destinations (in-edge lists). Every list is then made by one thread in the one thread's order,
// so every array is the same, bit for bit, at every thread count; a thread reads every edge, which
// costs far less than the scattered writes it shares out.
std::unique_ptr<Graph> Graph::build(EdgeBuffer &&eb, uint64_t n, bool pairs_once, ThreadPool *pool, int threads) {
    std::unique_ptr<Graph> g(new Graph());
    g->n_ = n;
    const uint64_t raw = eb.size_;
    eb.shrink();
    const int ranges = pool && threads > 1 && n > 1 ? static_cast<int>(std::min<uint64_t>(threads, n)) : 1;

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
    const std::vector<uint64_t> src_bound = cut_by_edges(n, raw, ranges, [&](uint64_t i) { return end[i]; });
    // Where each run's out-lists start; the out-lists of a run are folded within its own part.
    std::vector<uint64_t> base(static_cast<size_t>(ranges));
    for (int r = 0; r < ranges; ++r) base[static_cast<size_t>(r)] = end[src_bound[static_cast<size_t>(r)]];
    Array<uint32_t> out_dst = allocate<uint32_t>(raw);
    Array<double> out_w = allocate<double>(raw);
    // A few blocks at a time, each given back once its edges are moved.
    constexpr size_t kBlocksAtOnce = 4;
    for (size_t b0 = 0; b0 < eb.blocks_.size(); b0 += kBlocksAtOnce) {
        const size_t b1 = std::min(eb.blocks_.size(), b0 + kBlocksAtOnce);
        each_range(pool, threads, ranges, [&](int r) {
            const uint64_t lo = src_bound[static_cast<size_t>(r)], hi = src_bound[static_cast<size_t>(r) + 1];
            for (size_t b = b0; b < b1; ++b) {
                const EdgeBuffer::Block &block = eb.blocks_[b];
                const size_t len = b + 1 == eb.blocks_.size() ? eb.fill_ : EdgeBuffer::kBlock;
                for (size_t j = 0; j < len; ++j) {
                    const uint32_t s = block.src[j];
                    if (s < lo || s >= hi) continue;
                    const uint64_t p = end[s]++;
                    out_dst[p] = block.dst[j];
                    out_w[p] = block.weight[j];
                }
            }
        });
        for (size_t b = b0; b < b1; ++b) eb.blocks_[b] = {};
    }
    eb.blocks_.clear();
    eb.size_ = eb.fill_ = 0;

    // Each out-list in destination order, repeats folded, its sum taken; a run's lists end up one
    // after the other from the run's start, and end[i] is where source i's folded list ends.
    g->sums_ = allocate<double>(n);
    double *sums = g->sums_.get();
    std::vector<uint64_t> run_merged(static_cast<size_t>(ranges), 0), run_kept(static_cast<size_t>(ranges), 0);
    std::vector<uint64_t> run_infinite(static_cast<size_t>(ranges), UINT64_MAX);
    each_range(pool, threads, ranges, [&](int r) {
        const uint64_t lo = src_bound[static_cast<size_t>(r)], hi = src_bound[static_cast<size_t>(r) + 1];
        std::vector<Entry> tmp;
        uint64_t start = base[static_cast<size_t>(r)], write = start, merged = 0;
        for (uint64_t i = lo; i < hi; ++i) {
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
            if (!std::isfinite(sum)) {
                run_infinite[static_cast<size_t>(r)] = i;
                return;
            }
            sums[i] = sum;
            end[i] = write;
            start = stop;
        }
        run_merged[static_cast<size_t>(r)] = merged;
        run_kept[static_cast<size_t>(r)] = write - base[static_cast<size_t>(r)];
    });
    uint64_t m = 0, merged = 0;
    for (int r = 0; r < ranges; ++r) {
        // The first such node, as one thread going through the nodes in order would meet it.
        if (run_infinite[static_cast<size_t>(r)] != UINT64_MAX)
            throw InfiniteSum(static_cast<uint32_t>(run_infinite[static_cast<size_t>(r)]));
        m += run_kept[static_cast<size_t>(r)];
        merged += run_merged[static_cast<size_t>(r)];
    }
    g->m_ = m;
    g->merged_ = merged;
    // Source s's folded list is [begin(s), end[s]).
    const auto for_each_out = [&](auto &&fn) {
        for (int r = 0; r < ranges; ++r) {
            uint64_t start = base[static_cast<size_t>(r)];
            for (uint64_t s = src_bound[static_cast<size_t>(r)]; s < src_bound[static_cast<size_t>(r) + 1]; ++s) {
                fn(s, start, end[s]);
                start = end[s];
            }
        }
    };

    // In-edge lists: counted per destination, then filled sources first to last.
    g->lists_ = allocate<EdgeList>(n);
    EdgeList *lists = g->lists_.get();
    for (uint64_t i = 0; i < n; ++i) lists[i] = {0, nullptr};
    each_range(pool, threads, ranges, [&](int r) {
        const uint64_t lo = n / static_cast<uint64_t>(ranges) * static_cast<uint64_t>(r);
        const uint64_t hi = r + 1 == ranges ? n : n / static_cast<uint64_t>(ranges) * static_cast<uint64_t>(r + 1);
        const uint32_t *dst = out_dst.get();
        for_each_out([&](uint64_t, uint64_t from, uint64_t to) {
            for (uint64_t k = from; k < to; ++k)
                if (dst[k] >= lo && dst[k] < hi) ++lists[dst[k]].edge_num;
        });
    });
    g->in_ = allocate<EdgeWeight>(m);
    EdgeWeight *next = g->in_.get();
    for (uint64_t i = 0; i < n; ++i) {
        lists[i].edges = next;
        next += lists[i].edge_num;
    }
    EdgeWeight *const in = g->in_.get();
    const std::vector<uint64_t> dst_bound =
        cut_by_edges(n, m, ranges, [&](uint64_t i) { return static_cast<uint64_t>(lists[i].edges - in); });
    each_range(pool, threads, ranges, [&](int r) {
        const uint64_t lo = dst_bound[static_cast<size_t>(r)], hi = dst_bound[static_cast<size_t>(r) + 1];
        for_each_out([&](uint64_t s, uint64_t from, uint64_t to) {
            const double sum = sums[s];
            for (uint64_t k = from; k < to; ++k) {
                const uint32_t d = out_dst[k];
                if (d >= lo && d < hi) *lists[d].edges++ = {static_cast<int64_t>(s), normalised(out_w[k], sum)};
            }
        });
        for (uint64_t i = lo; i < hi; ++i) lists[i].edges -= lists[i].edge_num;
    });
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
