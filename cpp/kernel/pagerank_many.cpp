// The rounds of PageRank for k score vectors at once (pagerank_rounds_many in pagerank.hpp).
//
// The rounds are bound by reading the in-edge lists; here each edge's source and weight are read
// once for all k vectors. A node's k scores lie side by side (entry i * k + j), so one source's
// scores for a block of eight vectors are one cache line, summed in registers. Every vector keeps
// its own sums in the order of the one-vector rounds (pagerank_rounds.cpp): its in-edge products
// in list order, its three terms in node_score's order, its change and dangling sum in slot
// order, on any number of threads. So each vector's scores, rounds and last change are those of
// the one-vector run with the same arguments, bit for bit.
//
// The caller's output array is one of the two score arrays that take turns; the other is the
// working area's. A vector that has stopped has its final scores put into the output array and
// is no longer written; a block of eight whose vectors have all stopped is no longer computed.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>

#include "pagerank.hpp"
#include "pagerank_work.hpp"
#include "scratch.hpp"
#include "thread_pool.hpp"

namespace tarnis::kernel {

using common::ThreadPool;

using namespace work;

namespace {

constexpr int64_t kTasksPerThread = 16;  // as in the one-vector rounds
constexpr int kBlock = 8;                 // vectors summed together in registers
constexpr int64_t kChunk = 1024;          // slots computed, then folded, on one thread
constexpr size_t kPrefetchFrom = 4 << 20;  // bytes of one score array from which rows are fetched ahead

// acc[c] += score[src * stride + c] * weight over the edges, in list order, for B vectors.
template <int B>
inline void propagate(const EdgeWeight *edges, int64_t edge_num, const double *score, int64_t stride, double *out) {
    double acc[B];
    for (int c = 0; c < B; ++c) acc[c] = 0.0;
    for (int64_t e = 0; e < edge_num; ++e) {
        const double *row = score + edges[e].src * stride;
        const double w = edges[e].weight;
        for (int c = 0; c < B; ++c) acc[c] += row[c] * w;
    }
    for (int c = 0; c < B; ++c) out[c] = acc[c];
}

void propagate_any(int width, const EdgeWeight *edges, int64_t edge_num, const double *score, int64_t stride,
                   double *out) {
    switch (width) {
        case 1: return propagate<1>(edges, edge_num, score, stride, out);
        case 2: return propagate<2>(edges, edge_num, score, stride, out);
        case 3: return propagate<3>(edges, edge_num, score, stride, out);
        case 4: return propagate<4>(edges, edge_num, score, stride, out);
        case 5: return propagate<5>(edges, edge_num, score, stride, out);
        case 6: return propagate<6>(edges, edge_num, score, stride, out);
        case 7: return propagate<7>(edges, edge_num, score, stride, out);
        default: return propagate<kBlock>(edges, edge_num, score, stride, out);
    }
}

// The caller's output array is read at random places like the working one: its whole 2 MB
// pieces are advised to be backed by huge pages before they are first written (a 4 KB page per
// random read misses the address cache on nearly every edge). Only advice: nothing changes where
// the system declines.
void advise_huge(double *p, size_t bytes) {
#ifdef MADV_HUGEPAGE
    const uintptr_t page = common::scratch::kHugePage;
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
    if (hi > lo) madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// A source's k scores are read at a random place for every in-edge: beyond the caches, each read
// waits for memory. The rows of the edges some way ahead of the one being summed are asked for
// early, so that those waits overlap; about 16 KB of rows are in flight, 4 to 32 edges.
struct RowPrefetch {
    const EdgeList *lists;
    int64_t node, hi;  // the next edge to ask for: edge `edge` of slot `node`
    const double *score;
    int64_t k;
    int64_t edge = 0, asked = 0;  // rows asked for and not yet summed
    int64_t distance = std::clamp<int64_t>(16384 / (k * 8), 4, 32);

    // Called at each slot in turn with its edge count: asks for rows up to `distance` edges past
    // the slot's own, then counts the slot's as summed.
    void fill(int64_t edge_num) {
        const int64_t want = distance + std::max<int64_t>(edge_num, 0);
        const size_t bytes = static_cast<size_t>(k) * sizeof(double);
        while (asked < want && node < hi) {
            const EdgeList &l = lists[node];
            if (edge < l.edge_num) {
                const char *row = reinterpret_cast<const char *>(score + l.edges[edge].src * k);
                for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(row + at);
                ++edge;
                ++asked;
            } else {
                ++node;
                edge = 0;
            }
        }
        asked -= std::max<int64_t>(edge_num, 0);
    }
};

struct Rounds {
    const ManyRoundsInput &in;
    const int64_t k;
    double one_minus_alpha;
    // Per vector: still running, and this round's dangling share.
    std::vector<uint8_t> live;
    std::vector<double> share;
    // Blocks of kBlock vectors (the last may be narrower) with a vector still running.
    std::vector<int64_t> blocks;
    // The round in progress.
    const double *score = nullptr;
    double *next = nullptr;
    std::vector<double> diff, next_dangling;

    Rounds(const ManyRoundsInput &input)
        : in(input), k(input.k), one_minus_alpha(1.0 - input.alpha), live(k, 1), share(k, 0.0), diff(k, 0.0),
          next_dangling(k, 0.0) {
        for (int64_t b = 0; b < k; b += kBlock) blocks.push_back(b);
        prefetch = pagerank_many_bytes(input.n, k) / 2 > kPrefetchFrom;
    }

    // Rows are asked for ahead only when the scores outgrow the caches nearest the core: below
    // that, asking costs more than the waits it spares.
    bool prefetch = false;

    // New scores of slots [lo, hi) for the running vectors.
    void compute(int64_t lo, int64_t hi) const {
        double prop[kBlock];
        RowPrefetch ahead{in.lists, lo, hi, score, k};
        for (int64_t i = lo; i < hi; ++i) {
            const EdgeList &list = in.lists[i];
            double *row = next + i * k;
            if (prefetch) ahead.fill(list.edge_num);
            if (list.edge_num < 0) {  // a free slot's score
                for (int64_t j = 0; j < k; ++j)
                    if (live[j]) row[j] = 0.0;
                continue;
            }
            for (const int64_t b : blocks) {
                const int width = static_cast<int>(std::min<int64_t>(kBlock, k - b));
                propagate_any(width, list.edges, list.edge_num, score + b, k, prop);
                for (int c = 0; c < width; ++c) {
                    const int64_t j = b + c;
                    if (!live[j]) continue;
                    // node_score's terms, in its order.
                    double v = 0.0;
                    v += share[j] * in.dangling.at(i, j);
                    v += one_minus_alpha * in.personalization.at(i, j);
                    v += in.alpha * prop[c];
                    row[j] = v;
                }
            }
        }
    }

    // Adds slots [lo, hi) to the running vectors' change and next dangling sums, in slot order.
    void fold(int64_t lo, int64_t hi, double *d, double *nd) const {
        for (int64_t i = lo; i < hi; ++i) {
            const bool dangling = in.lists[i].edge_num >= 0 && in.sums[i] == 0.0;
            const double *now = next + i * k;
            const double *was = score + i * k;
            for (int64_t j = 0; j < k; ++j) {
                if (!live[j]) continue;
                if (dangling) nd[j] += now[j];
                d[j] += std::fabs(now[j] - was[j]);
            }
        }
    }

    void start_round(const double *cur, double *out, const std::vector<double> &dangling_sum) {
        score = cur;
        next = out;
        for (int64_t j = 0; j < k; ++j) {
            share[j] = in.alpha * dangling_sum[j];
            diff[j] = next_dangling[j] = 0.0;
        }
    }

    void round_alone() {
        for (int64_t lo = 0; lo < in.n; lo += kChunk) {
            const int64_t hi = std::min(in.n, lo + kChunk);
            compute(lo, hi);
            fold(lo, hi, diff.data(), next_dangling.data());
        }
    }

    // Drops stopped vectors from the blocks.
    void drop_stopped() {
        std::vector<int64_t> kept;
        for (const int64_t b : blocks) {
            bool any = false;
            for (int64_t j = b; j < std::min<int64_t>(b + kBlock, k); ++j) any = any || live[j];
            if (any) kept.push_back(b);
        }
        blocks.swap(kept);
    }
};

// The rounds on several threads, as in the one-vector rounds: each task computes a range of slots,
// and the ranges are folded one after another in slot order by whichever thread finds the next
// one done.
struct ParallelRounds {
    Rounds &r;
    ThreadPool &pool;
    int threads;
    int64_t tasks;
    std::unique_ptr<std::atomic<uint8_t>[]> done;
    std::mutex fold_mu;
    int64_t folded = 0;  // under fold_mu

    ParallelRounds(Rounds &rounds, ThreadPool &p, int t, int64_t count)
        : r(rounds), pool(p), threads(t), tasks(count), done(new (std::nothrow) std::atomic<uint8_t>[count]) {}

    int64_t begin(int64_t t) const { return static_cast<int64_t>(static_cast<__int128>(r.in.n) * t / tasks); }

    void compute(int64_t t) {
        r.compute(begin(t), begin(t + 1));
        done[t].store(1, std::memory_order_release);
        if (!fold_mu.try_lock()) return;
        fold_ready();
        fold_mu.unlock();
    }

    void fold_ready() {
        while (folded < tasks && done[folded].load(std::memory_order_acquire)) {
            r.fold(begin(folded), begin(folded + 1), r.diff.data(), r.next_dangling.data());
            ++folded;
        }
    }

    void round() {
        folded = 0;
        for (int64_t t = 0; t < tasks; ++t) done[t].store(0, std::memory_order_relaxed);
        pool.run(threads, tasks, [this](int64_t t) { compute(t); });
        std::lock_guard<std::mutex> lock(fold_mu);
        fold_ready();
    }
};

}  // namespace

size_t pagerank_many_bytes(int64_t n, int64_t k) {
    if (n < 0 || k <= 0) return 0;
    const unsigned __int128 b = static_cast<unsigned __int128>(n) * static_cast<uint64_t>(k) * 16;
    return b > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(b);
}

void pagerank_rounds_many(PagerankWork &w, const ManyRoundsInput &in, double *out, PagerankOutcome *outcomes) {
    const int64_t n = in.n, k = in.k;
    for (int64_t j = 0; j < k; ++j) outcomes[j] = PagerankOutcome{};
    if (k <= 0) return;
    advise_huge(out, pagerank_many_bytes(n, k) / 2);
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < k; ++j) out[i * k + j] = in.init.at(i, j);
    if (in.max_iter <= 0 || n == 0) return;
    const size_t cells = pagerank_many_bytes(n, k) / 16;
    if (cells > PTRDIFF_MAX / sizeof(double) || !fit(w, w.scores_[1], cells * sizeof(double)))
        fail_alloc("[Err] Memory allocation failed for new_score");
    double *other = as<double>(w.scores_[1]);

    Rounds r(in);
    std::vector<double> dangling_sum(static_cast<size_t>(k), 0.0);
    for (int64_t i = 0; i < n; ++i) {
        if (in.lists[i].edge_num < 0 || in.sums[i] != 0.0) continue;
        for (int64_t j = 0; j < k; ++j) dangling_sum[j] += out[i * k + j];
    }
    const int threads = w.threads_for(n);
    std::unique_ptr<ParallelRounds> parallel;
    if (threads > 1) {
        parallel.reset(new (std::nothrow) ParallelRounds(r, *w.pool_, threads, threads * kTasksPerThread));
        if (parallel && !parallel->done) parallel.reset();  // no memory for the flags: one thread
    }
    double *score = out, *next = other;
    int64_t running = k;
    for (int32_t iter = 0; iter < in.max_iter && running > 0;) {
        r.start_round(score, next, dangling_sum);
        if (parallel) {
            parallel->round();
        } else {
            r.round_alone();
        }
        ++iter;
        bool stopped = false;
        for (int64_t j = 0; j < k; ++j) {
            if (!r.live[j]) continue;
            outcomes[j] = {iter, r.diff[j]};
            dangling_sum[j] = r.next_dangling[j];
            if (r.diff[j] < in.threshold || iter == in.max_iter) {
                // Its last scores go to the output array, where no later round writes it.
                if (next != out)
                    for (int64_t i = 0; i < n; ++i) out[i * k + j] = next[i * k + j];
                r.live[j] = 0;
                --running;
                stopped = true;
            }
        }
        if (stopped) r.drop_stopped();
        std::swap(score, next);
    }
}

}  // namespace tarnis::kernel
