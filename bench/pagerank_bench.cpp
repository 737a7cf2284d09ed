// PageRank kernel times on power-law graphs: the set-up before the first iteration (with a fresh
// working area, and with one kept from the call before), the cost of one iteration, and, as the
// floor for the latter, a plain loop over the same in-edge arrays.
//
//   pagerank_bench [--only SIZE] [--runs R] [--threads T]   SIZE: small (100k nodes / 1M edges) or
//                                                          large (1M / 10M); T: 1 and T threads
//
// Each graph is built twice: with its edges added in random order (edge records scattered over
// the heap) and sorted by source (each out-list's records adjacent). Times are wall-clock time,
// best of R (the kernel runs on several threads).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kestrum.hpp"
#include "pagerank.hpp"
#include "thread_pool.hpp"

using namespace tarnis::common;
using namespace tarnis::store;
using namespace tarnis::kernel;

namespace {

struct Edge {
    int64_t src, dst;
    double weight;
};

double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

template <class F>
double best_of(int runs, F &&f) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const double t0 = cpu_now();
        f();
        best = std::min(best, cpu_now() - t0);
    }
    return best;
}

// Chung-Lu: node weights (rank + 5)^(-1/(exponent - 1)) with exponents 2.5 (out) and 2.1 (in),
// shuffled separately per side; repeated pairs and self-loops are kept (the store allows them).
std::vector<Edge> power_law(int64_t n, int64_t m, uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto side = [&](double exponent) {
        std::vector<double> w(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) w[i] = std::pow(static_cast<double>(i + 5), -1.0 / (exponent - 1.0));
        std::shuffle(w.begin(), w.end(), rng);
        return std::discrete_distribution<int64_t>(w.begin(), w.end());
    };
    auto out = side(2.5), in = side(2.1);
    std::uniform_real_distribution<double> weight(0.5, 2.0);
    std::vector<Edge> edges(static_cast<size_t>(m));
    for (Edge &e : edges) e = {out(rng), in(rng), weight(rng)};
    return edges;
}

std::unique_ptr<CDiGraph> build(int64_t n, const std::vector<Edge> &edges) {
    auto g = std::make_unique<CDiGraph>(n);
    for (int64_t i = 0; i < n; ++i) g->add_node();
    for (const Edge &e : edges) g->add_edge(e.src, e.dst, e.weight);
    return g;
}

// In-edge arrays with the kernel's entries (in in-list order), one allocation per node, for the
// plain loop.
struct InEdges {
    std::vector<EdgeList> lists;
    std::vector<double> out_sum;
    explicit InEdges(const CDiGraph &g) : lists(g.nodes->size()), out_sum(g.nodes->size(), 0.0) {
        const auto &nodes = *g.nodes;
        for (size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i])
                for (const CDiEdge *e = nodes[i]->first_out_edge; e; e = e->next_same_src) out_sum[i] += e->weight;
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (!nodes[i]) {
                lists[i] = {-1, nullptr};
                continue;
            }
            const int64_t k = nodes[i]->num_in_edges;
            lists[i] = {k, static_cast<EdgeWeight *>(std::malloc(static_cast<size_t>(k) * sizeof(EdgeWeight)))};
            int64_t j = 0;
            for (const CDiEdge *e = nodes[i]->first_in_edge; e; e = e->next_same_dst, ++j)
                lists[i].edges[j] = {e->src, e->weight / out_sum[static_cast<size_t>(e->src)]};
        }
    }
    ~InEdges() {
        for (EdgeList &l : lists) std::free(l.edges);
    }
};

// new[i] = sum of score[src] * weight over i's in-edges: the propagation alone, nothing else.
void plain_iteration(const InEdges &in, const std::vector<double> &score, std::vector<double> &next) {
    const size_t n = in.lists.size();
    for (size_t i = 0; i < n; ++i) {
        const EdgeList &l = in.lists[i];
        double s = 0.0;
        for (int64_t k = 0; k < l.edge_num; ++k) s += score[static_cast<size_t>(l.edges[k].src)] * l.edges[k].weight;
        next[i] = s;
    }
}

struct Size {
    const char *name;
    int64_t nodes, edges;
};

}  // namespace

int main(int argc, char **argv) {
    std::string only;
    int runs = 3, threads = 2;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--only small|large] [--runs R] [--threads T]\n", argv[0]);
            return 2;
        }
    }
    const Size sizes[] = {{"small", 100000, 1000000}, {"large", 1000000, 10000000}};
    constexpr int32_t kSteps = 20; // iterations measured beyond the first
    for (const Size &sz : sizes) {
        if (!only.empty() && only != sz.name) continue;
        std::vector<Edge> edges = power_law(sz.nodes, sz.edges, 20240611);
        std::vector<Edge> sorted = edges;
        std::sort(sorted.begin(), sorted.end(),
                  [](const Edge &a, const Edge &b) { return a.src != b.src ? a.src < b.src : a.dst < b.dst; });
        std::printf("%s: %lld nodes, %lld edges\n", sz.name, static_cast<long long>(sz.nodes),
                    static_cast<long long>(sz.edges));
        for (const auto &[order, list] : {std::pair<const char *, const std::vector<Edge> *>{"random order", &edges},
                                          {"sorted by source", &sorted}}) {
            auto g = build(sz.nodes, *list);
            const std::vector<double> v(static_cast<size_t>(sz.nodes), 1.0 / static_cast<double>(sz.nodes));
            auto kernel = [&](int32_t max_iter) {
                std::free(pagerank(g.get(), v.data(), v.data(), v.data(), 0.85, max_iter, 0.0));
            };
            const double setup = best_of(runs, [&] { kernel(0); });
            // The same with a working area kept from call to call, as the module keeps one.
            PagerankWork work;
            const double warm = best_of(runs, [&] {
                pagerank(work, g.get(), v.data(), v.data(), v.data(), 0.85, 0, 0.0);
            });
            const double one = best_of(runs, [&] { kernel(1); });
            const double more = best_of(runs, [&] { kernel(1 + kSteps); });
            const double per_iter = std::max(0.0, more - one) / kSteps;
            // A kept area on 1 and on `threads` threads: the set-up, and a round.
            ThreadPool pool;
            for (int t : {1, threads}) {
                PagerankWork area;
                area.use_threads(&pool, t);
                auto call = [&](int32_t max_iter) { pagerank(area, g.get(), v.data(), v.data(), v.data(), 0.85, max_iter, 0.0); };
                const double first = best_of(1, [&] { call(0); });
                const double set = best_of(runs, [&] { call(0); });
                const double round = std::max(0.0, best_of(runs, [&] { call(kSteps); }) - set) / kSteps;
                std::printf("  %-17s %d thread(s), area kept: first set-up %7.1f ms, later %7.1f ms, a round %6.2f ms\n", order,
                            t, first * 1e3, set * 1e3, round * 1e3);
            }
            const InEdges in(*g);
            std::vector<double> a = v, b(v.size());
            const double plain = best_of(runs, [&] {
                                     for (int32_t k = 0; k < kSteps; ++k) {
                                         plain_iteration(in, a, b);
                                         a.swap(b);
                                     }
                                 }) / kSteps;
            std::printf("  %-17s set-up %7.1f ms (area kept: %7.1f ms)   iteration %6.2f ms   plain loop %6.2f ms (ratio %.2f)\n",
                        order, setup * 1e3, warm * 1e3, per_iter * 1e3, plain * 1e3, plain > 0 ? per_iter / plain : 0.0);
            std::fflush(stdout);
        }
    }
    return 0;
}
