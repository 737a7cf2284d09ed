// Graph store build times on power-law graphs: the store's add_edge (indexed long lists) against
// linking the same records with no ordering at all, and optionally against the plain sorted-list
// walk the store used before.
//
//   store_bench [--walk] [--only SIZE]     SIZE: small (100k nodes / 1M edges) or large (1M / 10M)
//
// Graphs are Chung-Lu with out-degree exponent 2.5 and in-degree exponent 2.1, unique pairs and
// no self-loops, from a fixed seed; each is built with its edges in random order and sorted by
// source.
#include <algorithm>
#include <bit>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "kestrum.hpp"

using namespace tarnis::store;

namespace {

struct Edge {
    int64_t src, dst;
};

// Times are the process's CPU time: the benchmark is single-threaded, and other jobs on a shared
// machine then disturb the figures much less than they disturb wall time.
struct CpuClock {
    using time_point = double;
    static double now() {
        timespec ts;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
    }
};

double seconds_since(double t0) { return CpuClock::now() - t0; }

long rss_mib() {
    FILE *f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * 4096 / (1024 * 1024);
}

// Samples from weights by the alias method.
class Alias {
  public:
    explicit Alias(const std::vector<double> &w) : prob_(w.size()), alias_(w.size()) {
        const size_t n = w.size();
        const double total = std::accumulate(w.begin(), w.end(), 0.0);
        std::vector<double> scaled(n);
        std::vector<size_t> small, large;
        for (size_t i = 0; i < n; ++i) {
            scaled[i] = w[i] * static_cast<double>(n) / total;
            (scaled[i] < 1.0 ? small : large).push_back(i);
        }
        while (!small.empty() && !large.empty()) {
            const size_t s = small.back(), l = large.back();
            small.pop_back();
            prob_[s] = scaled[s];
            alias_[s] = l;
            scaled[l] -= 1.0 - scaled[s];
            if (scaled[l] < 1.0) {
                large.pop_back();
                small.push_back(l);
            }
        }
        for (size_t i : large) prob_[i] = 1.0;
        for (size_t i : small) prob_[i] = 1.0;
    }
    template <class R>
    size_t operator()(R &rng) {
        const size_t i = std::uniform_int_distribution<size_t>(0, prob_.size() - 1)(rng);
        return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < prob_[i] ? i : alias_[i];
    }

  private:
    std::vector<double> prob_;
    std::vector<size_t> alias_;
};

// Chung-Lu: the node of rank r (from 0) gets weight (r + 5)^(-1/(exponent-1)), ranks are shuffled
// separately for the out- and in-side, endpoints are drawn by weight and repeated pairs and
// self-loops are redrawn. The offset keeps the largest hubs at about 1% of the edges (max
// in-degree near 9.9k for 100k nodes and 72k for 1M), like the graphs the store was measured on.
std::vector<Edge> power_law(int64_t n, int64_t m, uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto weights = [&](double exponent) {
        std::vector<double> w(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) w[i] = std::pow(static_cast<double>(i + 5), -1.0 / (exponent - 1.0));
        std::shuffle(w.begin(), w.end(), rng);
        return w;
    };
    Alias out(weights(2.5)), in(weights(2.1));
    // Open addressing over (src, dst) packed in 64 bits; 0 marks an empty cell.
    std::vector<uint64_t> seen(std::bit_ceil(static_cast<uint64_t>(m) * 2));
    const uint64_t mask = seen.size() - 1;
    std::vector<Edge> edges;
    edges.reserve(static_cast<size_t>(m));
    while (static_cast<int64_t>(edges.size()) < m) {
        const int64_t s = static_cast<int64_t>(out(rng)), d = static_cast<int64_t>(in(rng));
        if (s == d) continue;
        const uint64_t key = (static_cast<uint64_t>(s) << 32 | static_cast<uint64_t>(d)) + 1;
        uint64_t h = (key * 0x9E3779B97F4A7C15ull) >> 20 & mask;
        while (seen[h] && seen[h] != key) h = (h + 1) & mask;
        if (seen[h]) continue;
        seen[h] = key;
        edges.push_back({s, d});
    }
    return edges;
}

// The store's own build: add_node n times, then add_edge in the given order.
double build_store(int64_t n, const std::vector<Edge> &edges, bool report) {
    const long before = rss_mib();
    const auto t0 = CpuClock::now();
    auto g = std::make_unique<CDiGraph>(n);
    for (int64_t i = 0; i < n; ++i) g->add_node();
    for (const Edge &e : edges) g->add_edge(e.src, e.dst, 1.0);
    const double t = seconds_since(t0);
    if (report) {
        const CDiGraph::IndexStats st = g->index_stats();
        std::printf("      index: %lld lists, %lld entries, %.1f MiB = %.2f bytes/entry; slot table %.1f MiB; "
                    "process grew %ld MiB\n",
                    static_cast<long long>(st.lists), static_cast<long long>(st.entries), st.bytes / 1048576.0,
                    st.entries ? static_cast<double>(st.bytes) / static_cast<double>(st.entries) : 0.0,
                    st.table_bytes / 1048576.0, rss_mib() - before);
        // Lookups and removals on the built graph.
        auto t1 = CpuClock::now();
        int64_t found = 0;
        for (const Edge &e : edges) found += g->get_edge(e.src, e.dst) != nullptr;
        const double t_get = seconds_since(t1);
        t1 = CpuClock::now();
        const size_t k = std::min<size_t>(edges.size(), 1000000);
        for (size_t i = 0; i < k; ++i) g->remove_edge(edges[i].src, edges[i].dst);
        const double t_rm = seconds_since(t1);
        std::printf("      get_edge of every edge %.2f s (%lld found); remove_edge of %zu edges %.2f s\n", t_get,
                    static_cast<long long>(found), k, t_rm);
    }
    const auto t2 = CpuClock::now();
    g.reset();
    if (report) std::printf("      destruction %.2f s\n", seconds_since(t2));
    return t;
}

// One add_edges_bulk call for the whole list, into fresh nodes.
double build_bulk(int64_t n, const std::vector<Edge> &edges) {
    std::vector<int64_t> src, dst;
    std::vector<double> w(edges.size(), 1.0);
    for (const Edge &e : edges) {
        src.push_back(e.src);
        dst.push_back(e.dst);
    }
    const auto t0 = CpuClock::now();
    auto g = std::make_unique<CDiGraph>(n);
    for (int64_t i = 0; i < n; ++i) g->add_node();
    if (g->add_edges_bulk(src.data(), dst.data(), w.data(), edges.size()) != 0) std::abort();
    const double t = seconds_since(t0);
    g.reset();
    return t;
}

// The floor: the same records linked at the heads of both lists, no ordering kept.
double build_unordered(int64_t n, const std::vector<Edge> &edges) {
    const auto t0 = CpuClock::now();
    std::vector<CDiNode *> nodes;
    nodes.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) nodes.push_back(new CDiNode(i));
    for (const Edge &r : edges) {
        CDiNode *s = nodes[r.src], *d = nodes[r.dst];
        CDiEdge *e = new CDiEdge(r.src, r.dst, 1.0);
        e->next_same_src = s->first_out_edge;
        if (s->first_out_edge) s->first_out_edge->prev_same_src = e;
        s->first_out_edge = e;
        ++s->num_out_edges;
        e->next_same_dst = d->first_in_edge;
        if (d->first_in_edge) d->first_in_edge->prev_same_dst = e;
        d->first_in_edge = e;
        ++d->num_in_edges;
    }
    const double t = seconds_since(t0);
    for (CDiNode *node : nodes) {
        for (CDiEdge *e = node->first_out_edge; e;) {
            CDiEdge *next = e->next_same_src;
            delete e;
            e = next;
        }
        delete node;
    }
    return t;
}

// The plain sorted walk on both lists, as the store did before it kept indexes.
double build_walk(int64_t n, const std::vector<Edge> &edges) {
    const auto t0 = CpuClock::now();
    std::vector<CDiNode *> nodes;
    for (int64_t i = 0; i < n; ++i) nodes.push_back(new CDiNode(i));
    for (const Edge &r : edges) {
        CDiNode *s = nodes[r.src], *d = nodes[r.dst];
        CDiEdge *e = new CDiEdge(r.src, r.dst, 1.0);
        if (!s->first_out_edge || s->first_out_edge->dst > r.dst) {
            e->next_same_src = s->first_out_edge;
            if (s->first_out_edge) s->first_out_edge->prev_same_src = e;
            s->first_out_edge = e;
        } else {
            CDiEdge *at = s->first_out_edge;
            while (at->next_same_src && at->next_same_src->dst < r.dst) at = at->next_same_src;
            e->next_same_src = at->next_same_src;
            e->prev_same_src = at;
            if (at->next_same_src) at->next_same_src->prev_same_src = e;
            at->next_same_src = e;
        }
        ++s->num_out_edges;
        if (!d->first_in_edge || d->first_in_edge->src > r.src) {
            e->next_same_dst = d->first_in_edge;
            if (d->first_in_edge) d->first_in_edge->prev_same_dst = e;
            d->first_in_edge = e;
        } else {
            CDiEdge *at = d->first_in_edge;
            while (at->next_same_dst && at->next_same_dst->src < r.src) at = at->next_same_dst;
            e->next_same_dst = at->next_same_dst;
            e->prev_same_dst = at;
            if (at->next_same_dst) at->next_same_dst->prev_same_dst = e;
            at->next_same_dst = e;
        }
        ++d->num_in_edges;
    }
    const double t = seconds_since(t0);
    for (CDiNode *node : nodes) {
        for (CDiEdge *e = node->first_out_edge; e;) {
            CDiEdge *next = e->next_same_src;
            delete e;
            e = next;
        }
        delete node;
    }
    return t;
}

struct Size {
    const char *name;
    int64_t nodes, edges;
};

}  // namespace

int main(int argc, char **argv) {
    bool walk = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--walk")) walk = true;
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--walk] [--only small|large]\n", argv[0]);
            return 2;
        }
    }
    const Size sizes[] = {{"small", 100000, 1000000}, {"large", 1000000, 10000000}};
    for (const Size &sz : sizes) {
        if (!only.empty() && only != sz.name) continue;
        std::vector<Edge> edges = power_law(sz.nodes, sz.edges, 20240611);
        std::vector<int64_t> in_deg(static_cast<size_t>(sz.nodes)), out_deg(static_cast<size_t>(sz.nodes));
        for (const Edge &e : edges) ++in_deg[e.dst], ++out_deg[e.src];
        std::printf("%s: %lld nodes, %lld edges, max in-degree %lld, max out-degree %lld\n", sz.name,
                    static_cast<long long>(sz.nodes), static_cast<long long>(sz.edges),
                    static_cast<long long>(*std::max_element(in_deg.begin(), in_deg.end())),
                    static_cast<long long>(*std::max_element(out_deg.begin(), out_deg.end())));
        std::mt19937_64 rng(7);
        std::shuffle(edges.begin(), edges.end(), rng);
        std::vector<Edge> sorted = edges;
        std::sort(sorted.begin(), sorted.end(),
                  [](const Edge &a, const Edge &b) { return a.src != b.src ? a.src < b.src : a.dst < b.dst; });
        for (const auto &[order, list] : {std::pair<const char *, const std::vector<Edge> *>{"random order", &edges},
                                          {"sorted by source", &sorted}}) {
            std::printf("  %s\n", order);
            const double linked = build_unordered(sz.nodes, *list);
            std::printf("    unordered linking  %7.2f s\n", linked);
            std::printf("    store add_edge     %7.2f s\n", build_store(sz.nodes, *list, false));
            std::printf("    add_edges_bulk     %7.2f s\n", build_bulk(sz.nodes, *list));
            build_store(sz.nodes, *list, true);
            if (walk) std::printf("    plain sorted walk  %7.2f s\n", build_walk(sz.nodes, *list));
            std::fflush(stdout);
        }
    }
    return 0;
}
