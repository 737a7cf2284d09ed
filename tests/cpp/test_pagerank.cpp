// PageRank kernel: hand-computed cases, stopping rule, error paths, and a differential check
// against a direct transcription of the iteration walking the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "kestrum.hpp"
#include "pagerank.hpp"
#include "thread_pool.hpp"

using namespace tarnis::common;
using namespace tarnis::store;
using namespace tarnis::kernel;

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using Vec = std::vector<double>;

struct FreeDeleter {
    void operator()(double *p) const { std::free(p); }
};
using Result = std::unique_ptr<double, FreeDeleter>;

struct Edge {
    int64_t src, dst;
    double weight;
};

// `slots` nodes, edges added in the given order, then the listed slots freed.
std::unique_ptr<CDiGraph> make_graph(int64_t slots, const std::vector<Edge> &edges,
                                     const std::vector<int64_t> &freed = {}) {
    auto g = std::make_unique<CDiGraph>(slots);
    for (int64_t i = 0; i < slots; ++i) g->add_node();
    for (const Edge &e : edges) g->add_edge(e.src, e.dst, e.weight);
    for (int64_t id : freed) g->remove_node(id);
    return g;
}

Vec run(CDiGraph &g, const Vec &init, const Vec &pers, const Vec &dang, double alpha, int32_t max_iter,
        double tol) {
    Result r(pagerank(&g, init.data(), pers.data(), dang.data(), alpha, max_iter, tol));
    EXPECT_NE(r.get(), nullptr);
    return Vec(r.get(), r.get() + g.slot_count());
}

// Straight from the formulas, one node at a time, recomputing every normalised weight from the
// store each time.
Vec reference(CDiGraph &g, const Vec &init, const Vec &pers, const Vec &dang, double alpha, int32_t max_iter,
              double tol) {
    const int64_t n = g.slot_count();
    auto node = [&](int64_t i) { return (*g.nodes)[static_cast<size_t>(i)]; };
    // Each live node's out-weights summed along its out-list, once, so that large graphs stay cheap.
    Vec out_sums(static_cast<size_t>(n), 0.0);
    for (int64_t i = 0; i < n; ++i) {
        if (!node(i)) continue;
        double s = 0.0;
        for (const CDiEdge *e = node(i)->first_out_edge; e; e = e->next_same_src) s += e->weight;
        out_sums[static_cast<size_t>(i)] = s;
    }
    auto out_sum = [&](int64_t i) { return out_sums[static_cast<size_t>(i)]; };
    Vec score = init;
    for (int32_t iter = 0; iter < max_iter; ++iter) {
        double dangling_sum = 0.0;
        for (int64_t i = 0; i < n; ++i)
            if (node(i) && out_sum(i) == 0.0) dangling_sum += score[i];
        Vec next(static_cast<size_t>(n), 0.0);
        for (int64_t i = 0; i < n; ++i) {
            if (!node(i)) continue;
            double prop = 0.0;
            for (const CDiEdge *e = node(i)->first_in_edge; e; e = e->next_same_dst) {
                const double s = out_sum(e->src);
                prop += score[e->src] * (s == 0.0 ? 0.0 : e->weight / s);
            }
            double v = 0.0;
            v += (alpha * dangling_sum) * dang[i];
            v += (1 - alpha) * pers[i];
            v += alpha * prop;
            next[i] = v;
        }
        double diff = 0.0;
        for (int64_t i = 0; i < n; ++i) diff += std::fabs(next[i] - score[i]);
        score = next;
        if (diff < static_cast<double>(g.num_nodes) * tol) break;
    }
    return score;
}

void expect_bitwise_equal(const Vec &got, const Vec &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(std::memcmp(&got[i], &want[i], sizeof(double)), 0) << "slot " << i << ": " << got[i] << " vs " << want[i];
}

// Kernel and reference sum in the same order, so without fused multiply-add they agree bit for
// bit. Where the target has a fast FMA the compiler may fuse differently in each, so allow
// rounding relative to the vector's largest entry, compounded over up to 80 iterations.
#ifdef __FP_FAST_FMA
constexpr bool kMayFuse = true;
#else
constexpr bool kMayFuse = false;
#endif

void expect_same_scores(const Vec &got, const Vec &want) {
    if (!kMayFuse) return expect_bitwise_equal(got, want);
    ASSERT_EQ(got.size(), want.size());
    double scale = 1.0;
    for (double x : want) scale = std::max(scale, std::fabs(x));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-13 * scale) << "slot " << i;
}

TEST(PageRank, EmptyStoreGivesFreeableResult) {
    CDiGraph g(0);
    for (int32_t max_iter : {0, 1, 100}) {
        CaptureStdout();
        double *r = pagerank(&g, nullptr, nullptr, nullptr, 0.85, max_iter, 1e-6);
        EXPECT_EQ(GetCapturedStdout(), "");
        ASSERT_NE(r, nullptr);
        std::free(r);
    }
}

TEST(PageRank, NoIterationReturnsInitCopyIncludingFreeSlots) {
    auto g = make_graph(3, {{0, 2, 1.0}}, {1});
    const Vec init = {0.1, 7.0, 0.3}, pers = {0.5, 0.0, 0.5}, dang = {0.5, 0.0, 0.5};
    for (int32_t max_iter : {0, -3}) {
        SCOPED_TRACE(max_iter);
        Result r(pagerank(g.get(), init.data(), pers.data(), dang.data(), 0.85, max_iter, 1e-6));
        ASSERT_NE(r, nullptr);
        EXPECT_NE(r.get(), init.data());
        EXPECT_EQ(Vec(r.get(), r.get() + 3), init);
    }
}

// Without edges every live node is dangling: new[i] = alpha * (sum of live scores) * d[i] + (1-alpha) * p[i],
// and free slots drop to zero however much they started with.
TEST(PageRank, EdgelessNodesFollowDanglingFormula) {
    auto g = make_graph(4, {}, {2});
    const Vec init = {0.4, 0.1, 5.0, 0.3}, pers = {0.2, 0.3, 0.0, 0.5}, dang = {0.6, 0.1, 0.0, 0.3};
    const double alpha = 0.85;
    Vec want = init;
    for (int32_t iters = 1; iters <= 3; ++iters) {
        SCOPED_TRACE(iters);
        const double live_sum = want[0] + want[1] + want[3];
        Vec next(4, 0.0);
        for (int i : {0, 1, 3}) next[i] = alpha * live_sum * dang[i] + (1 - alpha) * pers[i];
        want = next;
        const Vec got = run(*g, init, pers, dang, alpha, iters, 0.0);
        EXPECT_EQ(got[2], 0.0);
        for (int i : {0, 1, 3}) EXPECT_NEAR(got[i], want[i], 1e-15) << "slot " << i;
    }
}

// Out-weights are normalised by their sum; negative weights are fine while the sum is not negative.
TEST(PageRank, OneIterationMatchesHandComputation) {
    struct Case {
        const char *name;
        double w1, w2;  // weights of 0->1 and 0->2
        double n1, n2;  // their normalised values
    };
    const Case cases[] = {
        {"positive weights", 2.0, 3.0, 0.4, 0.6},
        {"one negative weight", 2.0, -1.0, 2.0, -1.0},
    };
    const double a = 0.85, third = 1.0 / 3.0;
    const Vec uniform(3, third);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto g = make_graph(3, {{0, 1, c.w1}, {0, 2, c.w2}});
        CaptureStdout();
        const Vec got = run(*g, uniform, uniform, uniform, a, 1, 1e-9);
        EXPECT_EQ(GetCapturedStdout(), "");
        const double base = a * (2 * third) * third + (1 - a) * third;  // nodes 1 and 2 are dangling
        EXPECT_NEAR(got[0], base, 1e-15);
        EXPECT_NEAR(got[1], base + a * third * c.n1, 1e-15);
        EXPECT_NEAR(got[2], base + a * third * c.n2, 1e-15);
    }
}

TEST(PageRank, SelfLoopFeedsItsOwnNode) {
    auto g = make_graph(2, {{0, 0, 1.0}, {0, 1, 3.0}, {1, 0, 2.0}});
    const Vec init = {0.7, 0.3}, pers = {0.9, 0.1}, dang = {0.5, 0.5};
    const double a = 0.8;
    const Vec got = run(*g, init, pers, dang, a, 1, 0.0);
    EXPECT_NEAR(got[0], (1 - a) * 0.9 + a * (0.7 * 0.25 + 0.3 * 1.0), 1e-15);
    EXPECT_NEAR(got[1], (1 - a) * 0.1 + a * (0.7 * 0.75), 1e-15);
}

TEST(PageRank, NegativeOutWeightSumIsReportedForFirstSuchSlot) {
    // Slot 1 is free, so slot 3 is the third live node: the message must name the slot.
    auto g = make_graph(6, {{0, 2, 1.0}, {3, 4, 1.0}, {3, 0, -2.0}, {5, 4, -2.0}, {4, 0, 1.0}}, {1});
    const Vec v(6, 1.0 / 5);
    CaptureStdout();
    try {
        Result r(pagerank(g.get(), v.data(), v.data(), v.data(), 0.85, 10, 1e-6));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Sum of out weights is negative");
    } catch (...) {
        ADD_FAILURE() << "wrong exception type";
    }
    EXPECT_EQ(GetCapturedStdout(), "[Err] Sum of out weights is negative for node 3\n");
}

// Two edgeless nodes, init [1, 1], alpha 0.5, p = d = [0.5, 0.5]: the scores go 0.75, 0.625,
// 0.5625, ... with diffs 0.5, 0.25, 0.125 — all exact, so the stopping rule can be pinned down.
TEST(PageRank, StopsOnlyWhenDiffIsStrictlyBelowThreshold) {
    struct Case {
        const char *name;
        bool free_slot;  // a third, free slot starting at 0.5 adds 0.5 to the first diff
        double tol;
        double want;
    };
    const Case cases[] = {
        {"diff equal to threshold goes on", false, 0.25, 0.625},
        {"diff just below threshold stops", false, 0.25 * (1 + 1e-12), 0.75},
        {"zero tol runs to max_iter", false, 0.0, 0.5 + 0.25 / 16},
        {"free slot counts in diff", true, 0.4, 0.625},
        {"free slot counted, larger tol stops", true, 0.5 * (1 + 1e-12), 0.75},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto g = c.free_slot ? make_graph(3, {}, {2}) : make_graph(2, {});
        const Vec init = c.free_slot ? Vec{1.0, 1.0, 0.5} : Vec{1.0, 1.0};
        const Vec half(init.size(), 0.5);
        const Vec got = run(*g, init, half, half, 0.5, 5, c.tol);
        EXPECT_EQ(got[0], c.want);
        EXPECT_EQ(got[1], c.want);
    }
}

// A NaN personalisation keeps node 0 at NaN and so the diff at NaN, which never compares below
// anything. Node 0 has a self-loop, so it is not dangling and the NaN stays out of node 1, which
// halves each iteration: its final value counts the iterations run.
TEST(PageRank, NanDiffNeverStops) {
    auto g = make_graph(2, {{0, 0, 1.0}});
    const Vec init = {0.0, 1.0}, dang = {0.0, 1.0};
    const double inf = std::numeric_limits<double>::infinity();
    for (int32_t max_iter : {1, 4, 7}) {
        SCOPED_TRACE(max_iter);
        const Vec got = run(*g, init, {std::nan(""), 0.0}, dang, 0.5, max_iter, inf);
        EXPECT_TRUE(std::isnan(got[0]));
        EXPECT_EQ(got[1], std::ldexp(1.0, -max_iter));
    }
    // Control: the same run with a finite diff stops after one iteration.
    const Vec got = run(*g, init, {0.0, 0.0}, dang, 0.5, 7, inf);
    EXPECT_EQ(got[1], 0.5);
}

// A live node whose out-weights sum to zero is dangling only; its edges carry nothing, exactly as
// if they were absent, and nothing turns into NaN or infinity.
TEST(PageRank, ZeroOutWeightSumIsDanglingOnly) {
    struct Case {
        const char *name;
        std::vector<Edge> zero_edges;  // out-edges of node 0
    };
    const Case cases[] = {
        {"all zero", {{0, 1, 0.0}, {0, 2, 0.0}}},
        {"cancelling", {{0, 1, 1.5}, {0, 2, -1.5}}},
        {"negative zero", {{0, 2, -0.0}}},
        {"cancelling with self-loop", {{0, 0, 2.0}, {0, 1, -2.0}}},
    };
    const std::vector<Edge> rest = {{1, 2, 1.0}, {2, 1, 3.0}, {2, 0, 1.0}};
    const Vec init = {0.25, 0.25, 0.5}, pers = {0.2, 0.3, 0.5}, dang = {0.1, 0.2, 0.7};
    auto plain = make_graph(3, rest);
    const Vec want = run(*plain, init, pers, dang, 0.85, 60, 0.0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Edge> edges = c.zero_edges;
        edges.insert(edges.end(), rest.begin(), rest.end());
        auto g = make_graph(3, edges);
        for (int32_t iters : {1, 60}) {
            const Vec got = run(*g, init, pers, dang, 0.85, iters, 0.0);
            for (double x : got) EXPECT_TRUE(std::isfinite(x));
            if (iters == 60) expect_bitwise_equal(got, want);
        }
    }
}

struct RandomCase {
    std::unique_ptr<CDiGraph> graph;
    Vec init, pers, dang;
    double alpha;
    int32_t max_iter;
    double tol;
};

// Random graph with free slots, parallel edges, self-loops, zero-weight and zero-sum nodes.
RandomCase random_case(uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    auto unit = [&]() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); };
    const int64_t n = pick(1, 40);
    std::vector<Edge> edges;
    const int64_t m = pick(0, 4 * n);
    for (int64_t k = 0; k < m; ++k) {
        const int64_t kind = pick(0, 9);
        const double w = kind == 0 ? 0.0 : kind == 1 ? static_cast<double>(pick(1, 4)) : unit() * 3;
        edges.push_back({pick(0, n - 1), pick(0, n - 1), w});
    }
    // A zero-sum node now and then.
    if (n > 2 && pick(0, 1)) {
        const int64_t s = pick(0, n - 1);
        edges.push_back({s, pick(0, n - 1), 1.25});
        edges.push_back({s, pick(0, n - 1), -1.25});
    }
    std::vector<int64_t> freed;
    for (int64_t i = 0; i < n; ++i)
        if (pick(0, 4) == 0) freed.push_back(i);
    RandomCase c;
    c.graph = make_graph(n, edges, freed);
    // Drop nodes whose out-weights sum below zero (removals can create more); this test is
    // about the iteration.
    auto sum_of = [&](int64_t i) {
        double s = 0.0;
        for (const CDiEdge *e = (*c.graph->nodes)[i]->first_out_edge; e; e = e->next_same_src) s += e->weight;
        return s;
    };
    for (bool removed = true; removed;) {
        removed = false;
        for (int64_t i = 0; i < n; ++i)
            if ((*c.graph->nodes)[i] && sum_of(i) < 0) removed = c.graph->remove_node(i) == 0;
    }
    for (Vec *v : {&c.init, &c.pers, &c.dang}) {
        v->resize(static_cast<size_t>(n));
        for (double &x : *v) x = unit();
    }
    c.alpha = unit();
    c.max_iter = static_cast<int32_t>(pick(-1, 80));
    c.tol = pick(0, 2) == 0 ? 0.0 : std::pow(10.0, -static_cast<double>(pick(2, 14)));
    return c;
}

TEST(PageRank, MatchesDirectTranscriptionOnRandomGraphs) {
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        RandomCase c = random_case(seed);
        CaptureStdout();
        const Vec got = run(*c.graph, c.init, c.pers, c.dang, c.alpha, c.max_iter, c.tol);
        EXPECT_EQ(GetCapturedStdout(), "");
        const Vec want = reference(*c.graph, c.init, c.pers, c.dang, c.alpha, c.max_iter, c.tol);
        expect_same_scores(got, want);
    }
}

// Larger graphs than above, with hubs whose lists run to thousands of edges next to many short
// ones, edges added in random order so that list neighbours lie far apart in memory, plus free
// slots, parallel edges, self-loops and zero-sum nodes: the set-up walks many lists at once and
// must still leave every entry and sum exactly where a one-list walk would.
TEST(PageRank, MatchesDirectTranscriptionOnLargeSkewedGraphs) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937_64 rng(seed);
        auto unit = [&]() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); };
        const int64_t n = std::uniform_int_distribution<int64_t>(200, 3000)(rng);
        // Endpoint k is drawn with weight about 1/k: a few nodes get most of the edges.
        auto skewed = [&]() { return std::min<int64_t>(n - 1, static_cast<int64_t>(std::pow(static_cast<double>(n), unit())) - 1); };
        auto any = [&]() { return std::uniform_int_distribution<int64_t>(0, n - 1)(rng); };
        std::vector<Edge> edges;
        for (int64_t k = 0; k < 10 * n; ++k) {
            const int64_t pick = k % 3;
            const int64_t s = pick == 0 ? skewed() : any(), d = pick == 1 ? any() : skewed();
            edges.push_back({s, d, unit() < 0.05 ? 0.0 : unit() * 2});
            if (unit() < 0.01) edges.push_back({s, d, unit()});  // parallel
            if (unit() < 0.01) edges.push_back({s, s, unit()});  // self-loop
        }
        for (int64_t k = 0; k < 5; ++k) {  // zero-sum sources
            const int64_t s = any();
            edges.push_back({s, any(), 0.75});
            edges.push_back({s, any(), -0.75});
        }
        std::shuffle(edges.begin(), edges.end(), rng);
        std::vector<int64_t> freed;
        for (int64_t i = 0; i < n; ++i)
            if (unit() < 0.05) freed.push_back(i);
        auto g = make_graph(n, edges, freed);
        for (bool removed = true; removed;) {  // no negative sums: this test is about the scores
            removed = false;
            for (int64_t i = 0; i < n; ++i) {
                const CDiNode *node = (*g->nodes)[static_cast<size_t>(i)];
                if (!node) continue;
                double s = 0.0;
                for (const CDiEdge *e = node->first_out_edge; e; e = e->next_same_src) s += e->weight;
                if (s < 0) removed = g->remove_node(i) == 0;
            }
        }
        Vec init(static_cast<size_t>(n)), pers(static_cast<size_t>(n)), dang(static_cast<size_t>(n));
        for (Vec *v : {&init, &pers, &dang})
            for (double &x : *v) x = unit();
        const int32_t max_iter = static_cast<int32_t>(1 + seed % 5);
        CaptureStdout();
        const Vec got = run(*g, init, pers, dang, 0.85, max_iter, 0.0);
        EXPECT_EQ(GetCapturedStdout(), "");
        expect_same_scores(got, reference(*g, init, pers, dang, 0.85, max_iter, 0.0));
    }
}

// One working area through graphs that grow, shrink and fail: every call gives exactly what a
// call with storage of its own gives, whatever the area kept from the calls before it; and an
// area that served a large graph holds much less after a small one.
TEST(PageRank, ReusedWorkingAreaGivesSameScores) {
    PagerankWork work;
    auto same_as_fresh = [&](RandomCase &c, int32_t max_iter) {
        const Vec fresh = run(*c.graph, c.init, c.pers, c.dang, c.alpha, max_iter, c.tol);
        const double *got =
            pagerank(work, c.graph.get(), c.init.data(), c.pers.data(), c.dang.data(), c.alpha, max_iter, c.tol);
        ASSERT_NE(got, nullptr);
        expect_bitwise_equal(Vec(got, got + c.graph->slot_count()), fresh);
    };
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        RandomCase c = random_case(seed * 104729);
        same_as_fresh(c, c.max_iter);
        same_as_fresh(c, 3);  // the same graph again, from what the call before left
        if (seed % 10 == 0) {  // a failing call in between leaves nothing the next one sees
            auto bad = make_graph(3, {{0, 1, 1.0}, {1, 2, -1.0}});
            const Vec v(3, 1.0 / 3);
            CaptureStdout();
            EXPECT_THROW(pagerank(work, bad.get(), v.data(), v.data(), v.data(), 0.85, 5, 0.0), std::runtime_error);
            GetCapturedStdout();
        }
    }

    RandomCase big = random_case(7);
    std::vector<Edge> edges;
    for (int64_t k = 0; k < 400000; ++k)
        edges.push_back({k % 20000, (k * 7919) % 20000, 1.0 + static_cast<double>(k % 3)});
    big.graph = make_graph(20000, edges);
    for (Vec *v : {&big.init, &big.pers, &big.dang}) v->assign(20000, 1.0 / 20000);
    same_as_fresh(big, 4);
    const size_t held_big = work.bytes();
    RandomCase small = random_case(8);
    same_as_fresh(small, 4);
    EXPECT_LT(work.bytes(), held_big / 20);
}

// The same call on 1, 2, 3 and 7 threads of one pool gives the same scores, rounds and last
// change, bit for bit: on the small random graphs (fewer slots than tasks, so some threads get
// empty ranges) and on larger skewed ones with hubs, parallel edges, self-loops, zero weights,
// free slots and isolated nodes (any entry of an in-edge list out of its place changes the sums).
// One slot per thread is enough to split here.
TEST(PageRank, EveryThreadCountGivesTheSameBits) {
    ThreadPool pool;
    auto check = [&](RandomCase &c, int32_t max_iter, double tol) {
        std::vector<Vec> got;
        std::vector<PagerankOutcome> outcomes;
        for (int threads : {1, 2, 3, 7}) {
            PagerankWork work;
            work.use_threads(&pool, threads, 1);
            PagerankOutcome outcome;
            const double *s = pagerank(work, c.graph.get(), c.init.data(), c.pers.data(), c.dang.data(), c.alpha,
                                       max_iter, tol, &outcome);
            ASSERT_NE(s, nullptr);
            got.emplace_back(s, s + c.graph->slot_count());
            outcomes.push_back(outcome);
        }
        expect_same_scores(got[0], reference(*c.graph, c.init, c.pers, c.dang, c.alpha, max_iter, tol));
        for (size_t k = 1; k < got.size(); ++k) {
            expect_bitwise_equal(got[k], got[0]);
            EXPECT_EQ(outcomes[k].iterations, outcomes[0].iterations);
            EXPECT_EQ(std::memcmp(&outcomes[k].delta, &outcomes[0].delta, sizeof(double)), 0);
        }
    };
    for (uint64_t seed = 1; seed <= 80; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        RandomCase c = random_case(seed * 31337);
        CaptureStdout();
        check(c, c.max_iter, c.tol);
        GetCapturedStdout();
    }
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(testing::Message() << "skewed seed " << seed);
        std::mt19937_64 rng(seed);
        auto unit = [&]() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); };
        const int64_t n = 5000 + static_cast<int64_t>(seed) * 1237;
        auto skewed = [&]() { return std::min<int64_t>(n - 1, static_cast<int64_t>(std::pow(static_cast<double>(n), unit())) - 1); };
        auto any = [&]() { return std::uniform_int_distribution<int64_t>(0, n - 1)(rng); };
        std::vector<Edge> edges;
        for (int64_t k = 0; k < 8 * n; ++k) {
            const int64_t s = skewed(), d = k % 2 ? skewed() : (k * 7919) % n;
            edges.push_back({s, d, unit() < 0.05 ? 0.0 : unit() * 2});
            if (unit() < 0.02) edges.push_back({s, d, unit()});  // parallel
            if (unit() < 0.01) edges.push_back({s, s, unit()});  // self-loop
        }
        // A hub fed from sources all over the slots, so its list has a part in every piece of
        // the set-up; its own edges go to a few.
        for (int64_t s = 0; s < n; s += 3) edges.push_back({s, n / 2, unit()});
        for (int64_t k = 0; k < 5; ++k) edges.push_back({n / 2, any(), unit()});
        std::shuffle(edges.begin(), edges.end(), rng);
        // Free slots left by nodes removed with their edges, and isolated nodes after the rest.
        const int64_t slots = n + n / 10;
        std::vector<int64_t> freed;
        for (int64_t i = 0; i < n; i += 17) freed.push_back(i);
        RandomCase c;
        c.graph = make_graph(slots, edges, freed);
        for (Vec *v : {&c.init, &c.pers, &c.dang}) {
            v->resize(static_cast<size_t>(slots));
            for (double &x : *v) x = unit();
        }
        c.alpha = 0.85;
        check(c, 200, 1e-12);  // to convergence: the stopping round must agree too
    }
    EXPECT_LE(pool.started(), 6);
    pool.stop();
    EXPECT_EQ(pool.started(), 0);
}

// Arrays of several megabytes come from huge-page mappings, also the score vector; the one-call
// form still hands back an array for free(), with the scores an area on two threads gives.
TEST(PageRank, LargeScoresComeBackFreeable) {
    const int64_t n = 600000;  // 4.8 MB of scores
    std::vector<Edge> edges;
    for (int64_t k = 0; k < n; k += 3) edges.push_back({k, (k * 7919 + 1) % n, 1.0 + static_cast<double>(k % 5)});
    auto g = make_graph(n, edges, {5, 6, 7});
    const Vec v(static_cast<size_t>(n), 1.0 / static_cast<double>(n));
    const Vec plain = run(*g, v, v, v, 0.85, 5, 0.0);  // freed with free() inside run()
    ThreadPool pool;
    PagerankWork work;
    work.use_threads(&pool, 2);
    const double *s = pagerank(work, g.get(), v.data(), v.data(), v.data(), 0.85, 5, 0.0);
    expect_bitwise_equal(Vec(s, s + n), plain);
}

// Free slots take no part: compacting the store and the vectors gives the same score per node.
TEST(PageRank, CompactedStoreGivesSameScores) {
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        RandomCase c = random_case(seed * 7919);
        CDiGraph &g = *c.graph;
        std::vector<int64_t> live;
        for (int64_t i = 0; i < g.slot_count(); ++i) {
            if ((*g.nodes)[i]) live.push_back(i);
            else c.init[i] = 0.0;  // a free slot's start value would only enter the first diff
        }
        const Vec sparse = run(g, c.init, c.pers, c.dang, c.alpha, c.max_iter, c.tol);

        Vec init, pers, dang;
        for (int64_t i : live) {
            init.push_back(c.init[i]);
            pers.push_back(c.pers[i]);
            dang.push_back(c.dang[i]);
        }
        g.compact_nodes();
        const Vec dense = run(g, init, pers, dang, c.alpha, c.max_iter, c.tol);
        ASSERT_EQ(dense.size(), live.size());
        for (size_t k = 0; k < live.size(); ++k) EXPECT_EQ(dense[k], sparse[live[k]]) << "node " << live[k];
    }
}

// The kernel only reads the store.
TEST(PageRank, LeavesStoreUntouched) {
    RandomCase c = random_case(99);
    CDiGraph &g = *c.graph;
    auto snapshot = [&]() {
        std::vector<std::tuple<int64_t, int64_t, double, int64_t, int64_t>> s;
        for (const CDiNode *node : *g.nodes)
            if (node)
                for (const CDiEdge *e = node->first_out_edge; e; e = e->next_same_src)
                    s.emplace_back(e->src, e->dst, e->weight, node->num_out_edges, node->num_in_edges);
        return s;
    };
    const auto before = snapshot();
    const int64_t nodes = g.num_nodes, edges = g.num_edges, slots = g.slot_count();
    run(g, c.init, c.pers, c.dang, 0.85, 20, 0.0);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(g.num_nodes, nodes);
    EXPECT_EQ(g.num_edges, edges);
    EXPECT_EQ(g.slot_count(), slots);
}

}  // namespace
