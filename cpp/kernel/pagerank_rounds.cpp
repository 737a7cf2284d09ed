// The rounds of PageRank over prepared in-edge lists (pagerank_rounds in pagerank.hpp), on one
// thread or several, with the same sums in the same order either way.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "pagerank.hpp"
#include "pagerank_work.hpp"
#include "thread_pool.hpp"

namespace tarnis::kernel {

using common::ThreadPool;

using namespace work;

namespace {

// Tasks per thread in a round: enough that a thread whose slots have more in-edges than others
// does not hold the round up.
constexpr int64_t kTasksPerThread = 16;

// The rounds on several threads. Each task computes the scores of one range of slots (the
// ranges follow each other in slot order); the sums over all slots (the change, the next
// dangling sum) are folded range after range, in slot order, by whichever thread finds the next
// range done, so that they come out exactly as the one-thread loop adds them.
struct ParallelRounds {
    const RoundsInput &in;
    ThreadPool &pool;
    int threads;
    int64_t tasks;
    std::unique_ptr<std::atomic<uint8_t>[]> done;  // per task: its scores are written
    std::mutex fold_mu;
    int64_t folded = 0;  // tasks folded, under fold_mu
    // The round in progress.
    const double *score = nullptr;
    double *next = nullptr;
    double dangling_share = 0.0;
    double diff = 0.0, next_dangling = 0.0;

    ParallelRounds(const RoundsInput &input, ThreadPool &p, int t, int64_t k)
        : in(input), pool(p), threads(t), tasks(k), done(new (std::nothrow) std::atomic<uint8_t>[k]) {}

    int64_t begin(int64_t k) const { return static_cast<int64_t>(static_cast<__int128>(in.n) * k / tasks); }

    void compute(int64_t k) {
        const double one_minus_alpha = 1.0 - in.alpha;
        for (int64_t i = begin(k), end = begin(k + 1); i < end; ++i) {
            const EdgeList &list = in.lists[i];
            next[i] = list.edge_num >= 0
                          ? node_score(list.edges, list.edge_num, score, dangling_share, in.dangling[i],
                                       one_minus_alpha, in.personalization[i], in.alpha)
                          : 0.0;
        }
        done[k].store(1, std::memory_order_release);
        if (!fold_mu.try_lock()) return;
        fold_ready();
        fold_mu.unlock();
    }

    // Under fold_mu: folds every range from the first unfolded one that is done.
    void fold_ready() {
        while (folded < tasks && done[folded].load(std::memory_order_acquire)) {
            for (int64_t i = begin(folded), end = begin(folded + 1); i < end; ++i) {
                const double v = next[i];
                if (in.lists[i].edge_num >= 0 && in.sums[i] == 0.0) next_dangling += v;
                diff += std::fabs(v - score[i]);
            }
            ++folded;
        }
    }

    void round(const double *cur, double *out, double dangling_sum) {
        score = cur;
        next = out;
        dangling_share = in.alpha * dangling_sum;
        diff = next_dangling = 0.0;
        folded = 0;
        for (int64_t k = 0; k < tasks; ++k) done[k].store(0, std::memory_order_relaxed);
        pool.run(threads, tasks, [this](int64_t k) { compute(k); });
        std::lock_guard<std::mutex> lock(fold_mu);
        fold_ready();
    }
};

}  // namespace

const double *pagerank_rounds(PagerankWork &w, const RoundsInput &in, PagerankOutcome *outcome) {
    const int64_t n = in.n;
    const EdgeList *lists = in.lists;
    const double *sums = in.sums;
    const double *dangling_weight_vec = in.dangling;
    const double *personalization_vec = in.personalization;
    const double alpha = in.alpha;
    const size_t un = static_cast<size_t>(n);
    PagerankOutcome done;
    // Each score vector is written in full before it is read, so neither needs zeroing.
    if (!fit(w, w.scores_[0], un * sizeof(double))) fail_alloc("[Err] Memory allocation failed for score");
    double *score = as<double>(w.scores_[0]);
    std::memcpy(score, in.init, un * sizeof(double));
    if (in.max_iter <= 0) {
        if (outcome) *outcome = done;
        return score;
    }
    if (!fit(w, w.scores_[1], un * sizeof(double))) fail_alloc("[Err] Memory allocation failed for new_score");
    double *new_score = as<double>(w.scores_[1]);

    const double one_minus_alpha = 1.0 - alpha;
    double dangling_sum = 0.0;
    for (int64_t i = 0; i < n; ++i)
        if (lists[i].edge_num >= 0 && sums[i] == 0.0) dangling_sum += score[i];

    const int threads = w.threads_for(n);
    std::unique_ptr<ParallelRounds> parallel;
    if (threads > 1) {
        parallel.reset(new (std::nothrow) ParallelRounds(in, *w.pool_, threads, threads * kTasksPerThread));
        if (parallel && !parallel->done) parallel.reset();  // no memory for the flags: one thread
    }
    for (int32_t iter = 0; iter < in.max_iter;) {
        double next_dangling_sum = 0.0;
        double diff = 0.0;
        if (parallel) {
            parallel->round(score, new_score, dangling_sum);
            next_dangling_sum = parallel->next_dangling;
            diff = parallel->diff;
        } else {
            // One pass over the slots: it computes each new score, adds its change to diff and,
            // for a dangling node, adds it to the next round's dangling sum. Each of these sums
            // still runs over the slots in increasing order, as three separate loops would.
            const double dangling_share = alpha * dangling_sum;
            for (int64_t i = 0; i < n; ++i) {
                double v = 0.0;  // a free slot's score
                if (lists[i].edge_num >= 0) {
                    v = node_score(lists[i].edges, lists[i].edge_num, score, dangling_share, dangling_weight_vec[i],
                                   one_minus_alpha, personalization_vec[i], alpha);
                    if (sums[i] == 0.0) next_dangling_sum += v;
                }
                new_score[i] = v;
                diff += std::fabs(v - score[i]);
            }
        }
        std::swap(score, new_score);
        dangling_sum = next_dangling_sum;
        ++iter;
        done = {iter, diff};
        if (diff < in.threshold) break;
    }
    if (outcome) *outcome = done;
    return score;
}

}  // namespace tarnis::kernel
