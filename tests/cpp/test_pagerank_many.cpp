// Many rankings in one pass: every vector's scores, rounds and last change against the one-vector
// rounds run alone with its vectors, bit for bit, for several k and thread counts, over seeded
// random in-edge lists with free slots, dangling nodes and vectors that stop at different rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "pagerank.hpp"
#include "thread_pool.hpp"

using namespace tarnis::common;
using namespace tarnis::kernel;

namespace {

using Vec = std::vector<double>;

struct Lists {
    int64_t n;
    std::vector<std::vector<EdgeWeight>> in;
    std::vector<EdgeList> lists;
    Vec sums;
};

// n slots, about `degree` in-edges each from sources skewed towards low numbers; every 11th slot
// free, every 5th has no out-edges (dangling), edges in increasing source order.
Lists random_lists(std::mt19937_64 &rng, int64_t n, int degree) {
    Lists g{n, std::vector<std::vector<EdgeWeight>>(n), std::vector<EdgeList>(n), Vec(n, 0.0)};
    auto unit = [&] { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); };
    auto live = [&](int64_t i) { return i % 11 != 3; };
    std::vector<std::vector<std::pair<int64_t, double>>> out(n);
    for (int64_t s = 0; s < n; ++s) {
        if (!live(s) || s % 5 == 0) continue;
        const int count = 1 + static_cast<int>(rng() % (2 * degree));
        for (int e = 0; e < count; ++e) {
            const int64_t d = std::min<int64_t>(n - 1, static_cast<int64_t>(std::pow(static_cast<double>(n), unit())));
            if (live(d)) out[s].push_back({d, 0.1 + unit()});
        }
    }
    for (int64_t s = 0; s < n; ++s) {
        for (auto [d, w] : out[s]) g.sums[s] += w;
        for (auto [d, w] : out[s]) g.in[d].push_back({s, normalised(w, g.sums[s])});
    }
    for (int64_t i = 0; i < n; ++i)
        g.lists[i] = live(i) ? EdgeList{static_cast<int64_t>(g.in[i].size()), g.in[i].data()} : EdgeList{-1, nullptr};
    return g;
}

struct Run {
    Vec scores;
    PagerankOutcome outcome;
};

Run one(const Lists &g, const Vec &init, const Vec &pers, const Vec &dang, double alpha, int32_t max_iter,
        double threshold) {
    PagerankWork work;
    const RoundsInput in{g.n, g.lists.data(), g.sums.data(), init.data(), pers.data(), dang.data(),
                         alpha, max_iter, threshold};
    Run r;
    const double *s = pagerank_rounds(work, in, &r.outcome);
    r.scores.assign(s, s + g.n);
    return r;
}

// Column j of a node-major n x k array.
Vec column(const Vec &m, int64_t n, int64_t k, int64_t j) {
    Vec c(n);
    for (int64_t i = 0; i < n; ++i) c[i] = m[i * k + j];
    return c;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_columns_match(const Lists &g, int64_t k, const Vec &init, bool init_each, const Vec &pers,
                          const Vec &dang, bool dang_each, double alpha, int32_t max_iter, double threshold,
                          ThreadPool &pool, int threads) {
    const int64_t n = g.n;
    PagerankWork work;
    work.use_threads(&pool, threads, 1);
    const ManyRoundsInput in{n,
                             g.lists.data(),
                             g.sums.data(),
                             k,
                             init_each ? VectorSet{init.data(), k, 1} : VectorSet{init.data(), 1, 0},
                             VectorSet{pers.data(), k, 1},
                             dang_each ? VectorSet{dang.data(), k, 1} : VectorSet{dang.data(), 1, 0},
                             alpha,
                             max_iter,
                             threshold};
    Vec out(n * k);
    std::vector<PagerankOutcome> outcomes(k);
    pagerank_rounds_many(work, in, out.data(), outcomes.data());
    std::vector<int32_t> rounds;
    for (int64_t j = 0; j < k; ++j) {
        SCOPED_TRACE(testing::Message() << "vector " << j << " of " << k << ", " << threads << " threads");
        const Run want = one(g, init_each ? column(init, n, k, j) : init, column(pers, n, k, j),
                             dang_each ? column(dang, n, k, j) : dang, alpha, max_iter, threshold);
        const Vec got = column(out, n, k, j);
        for (int64_t i = 0; i < n; ++i)
            ASSERT_TRUE(same_bits(got[i], want.scores[i])) << "slot " << i << ": " << got[i] << " vs " << want.scores[i];
        EXPECT_EQ(outcomes[j].iterations, want.outcome.iterations);
        EXPECT_TRUE(same_bits(outcomes[j].delta, want.outcome.delta));
        rounds.push_back(want.outcome.iterations);
    }
    // The cases are made so that the vectors stop at different rounds.
    if (k >= 3 && threshold > 0.0 && max_iter > 0 && n >= 40) {
        EXPECT_NE(*std::min_element(rounds.begin(), rounds.end()), *std::max_element(rounds.begin(), rounds.end()));
    }
}

// Personalisations that converge at different speeds: spread over all nodes, on a few nodes, all
// on one dangling node, on a hub; some vectors repeat others.
Vec personalisations(std::mt19937_64 &rng, int64_t n, int64_t k) {
    Vec p(n * k, 0.0);
    auto unit = [&] { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); };
    for (int64_t j = 0; j < k; ++j) {
        switch (j % 5) {
            case 0: for (int64_t i = 0; i < n; ++i) p[i * k + j] = unit(); break;
            case 1: for (int s = 0; s < 3; ++s) p[(rng() % n) * k + j] = 1.0; break;
            case 2: p[0 * k + j] = 1.0; break;  // slot 0 has no out-edges
            case 3: p[(n - 1) * k + j] = 1.0; break;
            case 4: for (int64_t i = 0; i < n; ++i) p[i * k + j] = i % 7 == 0 ? 1.0 : 0.0; break;
        }
        double sum = 0.0;
        for (int64_t i = 0; i < n; ++i) sum += p[i * k + j];
        for (int64_t i = 0; i < n; ++i) p[i * k + j] /= sum;
    }
    return p;
}

TEST(PageRankMany, EveryVectorIsItsOwnRunBitForBit) {
    ThreadPool pool;
    std::mt19937_64 rng(37);
    for (int64_t n : {1, 2, 40, 700, 5000}) {
        const Lists g = random_lists(rng, n, 4);
        for (int64_t k : {1, 2, 3, 8, 9, 17}) {
            SCOPED_TRACE(testing::Message() << "n " << n << ", k " << k);
            const Vec pers = personalisations(rng, n, k);
            Vec init(n * k), shared_init(n, 1.0 / n);
            for (double &x : init) x = std::uniform_real_distribution<double>(0.0, 2.0 / n)(rng);
            for (int threads : {1, 2, 3, 7}) {
                // Per-vector init and dangling weights, to convergence at a threshold that some
                // vectors reach sooner than others.
                expect_columns_match(g, k, init, true, pers, pers, true, 0.85, 500, 1e-13, pool, threads);
                // Shared init and dangling vector; a cap on the rounds that stops them all together.
                expect_columns_match(g, k, shared_init, false, pers, shared_init, false, 0.9, 6, 0.0, pool, threads);
            }
            // No round at all: the init vectors, iterations 0 and a NaN change.
            expect_columns_match(g, k, init, true, pers, pers, true, 0.85, 0, 1e-9, pool, 1);
        }
    }
    // Score arrays of more than 4 MB: rows are fetched ahead, which must change nothing.
    const int64_t n = 40000, k = 17;
    const Lists g = random_lists(rng, n, 3);
    const Vec pers = personalisations(rng, n, k);
    const Vec init(n, 1.0 / n);
    for (int threads : {1, 3}) expect_columns_match(g, k, init, false, pers, pers, true, 0.85, 300, 1e-12, pool, threads);
    pool.stop();
}

TEST(PageRankMany, ScoreArraysTakeSixteenBytesPerNodeAndVector) {
    EXPECT_EQ(pagerank_many_bytes(1000, 16), 1000u * 16u * 16u);
    EXPECT_EQ(pagerank_many_bytes(int64_t{1} << 40, int64_t{1} << 30), SIZE_MAX);
}

}  // namespace
