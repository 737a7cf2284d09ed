// The store's indexed lists against the plain sorted-list walk: the same seeded operations drive
// CDiGraph and a small copy of the walking store below, and every list, every lookup and every
// printed line must agree. Also: running out of memory at any allocation leaves the store as it
// was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "kestrum.hpp"

// ---- allocation failure on demand ---------------------------------------------------------------
// Replaces the global allocator for this test program: when armed, the n-th allocation from now
// throws std::bad_alloc.

using namespace tarnis::store;

namespace {
long g_fail_after = -1;  // -1: never
}

// The whole family is replaced (plain, array and nothrow forms), so that every allocation and
// release meets the same malloc and free, also under AddressSanitizer.
namespace {
void *allocate(std::size_t n) noexcept {
    if (g_fail_after >= 0 && g_fail_after-- == 0) return nullptr;
    return std::malloc(n ? n : 1);
}
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t n) {
    if (void *p = allocate(n)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return allocate(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return allocate(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// What a call prints to the process's stdout. One scratch file serves every capture (gtest's own
// capture makes a file each time, too slow for thousands of steps); stdout is redirected only
// while the call runs, so test failures still reach the terminal.
class Tap {
  public:
    Tap() : file_(std::tmpfile()) {}
    ~Tap() { std::fclose(file_); }
    Tap(const Tap &) = delete;

    template <typename F>
    std::string operator()(F &&call) {
        std::fflush(stdout);
        const int saved = dup(1);
        dup2(fileno(file_), 1);
        call();
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        const off_t end = lseek(fileno(file_), 0, SEEK_CUR);
        std::string out(static_cast<size_t>(end - pos_), '\0');
        if (end > pos_ && pread(fileno(file_), out.data(), out.size(), pos_) != static_cast<ssize_t>(out.size()))
            out = "<unreadable>";
        pos_ = end;
        return out;
    }

  private:
    std::FILE *file_;
    off_t pos_ = 0;
};

Tap &tap() {
    static Tap t;
    return t;
}

// ---- the reference: the plain walking store -----------------------------------------------------
// Same slot handling, same diagnostics, lists kept by walking from the head.

struct PlainStore {
    std::vector<CDiNode *> nodes;
    std::deque<int64_t> queue;
    int64_t num_nodes = 0, num_edges = 0;

    PlainStore() = default;
    PlainStore(const PlainStore &) = delete;
    ~PlainStore() { clear(); }

    int64_t slot_count() const { return static_cast<int64_t>(nodes.size()); }

    CDiNode *get_node(int64_t id) {
        if (id < 0 || id >= slot_count()) {
            std::printf("Invalid index: %lld\n", static_cast<long long>(id));
            return nullptr;
        }
        if (!nodes[id]) {
            std::printf("Node %lld is NULL\n", static_cast<long long>(id));
            return nullptr;
        }
        return nodes[id];
    }

    int64_t add_node() {
        int64_t id;
        if (queue.empty()) {
            id = num_nodes;
            nodes.push_back(new CDiNode(id));
        } else {
            id = queue.front();
            queue.pop_front();
            nodes[id] = new CDiNode(id);
        }
        ++num_nodes;
        return id;
    }

    int32_t add_edge(int64_t src, int64_t dst, double weight) {
        CDiNode *s = get_node(src);
        CDiNode *d = get_node(dst);
        if (!s || !d) return -1;
        CDiEdge *e = new CDiEdge(src, dst, weight);
        if (!s->first_out_edge || s->first_out_edge->dst > dst) {
            e->next_same_src = s->first_out_edge;
            if (s->first_out_edge) s->first_out_edge->prev_same_src = e;
            s->first_out_edge = e;
        } else {
            CDiEdge *at = s->first_out_edge;
            while (at->next_same_src && at->next_same_src->dst < dst) at = at->next_same_src;
            e->next_same_src = at->next_same_src;
            e->prev_same_src = at;
            if (at->next_same_src) at->next_same_src->prev_same_src = e;
            at->next_same_src = e;
        }
        ++s->num_out_edges;
        if (!d->first_in_edge || d->first_in_edge->src > src) {
            e->next_same_dst = d->first_in_edge;
            if (d->first_in_edge) d->first_in_edge->prev_same_dst = e;
            d->first_in_edge = e;
        } else {
            CDiEdge *at = d->first_in_edge;
            while (at->next_same_dst && at->next_same_dst->src < src) at = at->next_same_dst;
            e->next_same_dst = at->next_same_dst;
            e->prev_same_dst = at;
            if (at->next_same_dst) at->next_same_dst->prev_same_dst = e;
            at->next_same_dst = e;
        }
        ++d->num_in_edges;
        ++num_edges;
        return 0;
    }

    CDiEdge *get_edge(int64_t src, int64_t dst) {
        if (src < 0 || src >= slot_count()) {
            std::printf("Invalid src index: %lld\n", static_cast<long long>(src));
            return nullptr;
        }
        CDiNode *s = nodes[src];
        if (!s) {
            std::printf("Src node %lld is NULL\n", static_cast<long long>(src));
            return nullptr;
        }
        if (dst < 0 || dst >= slot_count()) {
            std::printf("Invalid dst index: %lld\n", static_cast<long long>(dst));
            return nullptr;
        }
        CDiNode *d = nodes[dst];
        if (!d) {
            std::printf("Dst node %lld is NULL\n", static_cast<long long>(dst));
            return nullptr;
        }
        if (s->num_out_edges < d->num_in_edges) {
            for (CDiEdge *e = s->first_out_edge; e; e = e->next_same_src) {
                if (e->dst == dst) return e;
                if (e->dst > dst) return nullptr;
            }
        } else {
            for (CDiEdge *e = d->first_in_edge; e; e = e->next_same_dst) {
                if (e->src == src) return e;
                if (e->src > src) return nullptr;
            }
        }
        return nullptr;
    }

    static void unlink_in(CDiNode *d, CDiEdge *e) {
        if (e->prev_same_dst) e->prev_same_dst->next_same_dst = e->next_same_dst;
        else d->first_in_edge = e->next_same_dst;
        if (e->next_same_dst) e->next_same_dst->prev_same_dst = e->prev_same_dst;
    }
    static void unlink_out(CDiNode *s, CDiEdge *e) {
        if (e->prev_same_src) e->prev_same_src->next_same_src = e->next_same_src;
        else s->first_out_edge = e->next_same_src;
        if (e->next_same_src) e->next_same_src->prev_same_src = e->prev_same_src;
    }

    int32_t remove_edge(int64_t src, int64_t dst) {
        CDiEdge *e = get_edge(src, dst);
        if (!e) return -1;
        CDiNode *s = nodes.at(e->src), *d = nodes.at(e->dst);
        unlink_in(d, e);
        --s->num_out_edges;
        unlink_out(s, e);
        --d->num_in_edges;
        delete e;
        --num_edges;
        return 0;
    }

    int32_t remove_node(int64_t id) {
        CDiNode *node = get_node(id);
        if (!node) return -1;
        queue.push_back(id);
        CDiEdge *e = node->first_out_edge;
        node->first_out_edge = nullptr;
        while (e) {
            CDiEdge *next = e->next_same_src;
            CDiNode *d = nodes.at(e->dst);
            unlink_in(d, e);
            --d->num_in_edges;
            --num_edges;
            delete e;
            e = next;
        }
        e = node->first_in_edge;
        node->first_in_edge = nullptr;
        while (e) {
            CDiEdge *next = e->next_same_dst;
            CDiNode *s = nodes.at(e->src);
            unlink_out(s, e);
            --s->num_out_edges;
            --num_edges;
            delete e;
            e = next;
        }
        delete node;
        nodes[id] = nullptr;
        --num_nodes;
        return 0;
    }

    int32_t compact_nodes() {
        int64_t next_id = 0;
        for (int64_t i = 0; i < slot_count(); ++i) {
            CDiNode *node = nodes[i];
            if (!node) continue;
            if (node->id != next_id) {
                nodes[next_id] = node;
                nodes[i] = nullptr;
                node->id = next_id;
                for (CDiEdge *e = node->first_out_edge; e; e = e->next_same_src) e->src = next_id;
                for (CDiEdge *e = node->first_in_edge; e; e = e->next_same_dst) e->dst = next_id;
            }
            ++next_id;
        }
        nodes.resize(next_id);
        queue.clear();
        return 0;
    }

    int32_t clear() {
        for (CDiNode *node : nodes) {
            if (!node) continue;
            for (CDiEdge *e = node->first_out_edge; e;) {
                CDiEdge *next = e->next_same_src;
                delete e;
                e = next;
            }
            delete node;
        }
        nodes.clear();
        queue.clear();
        num_nodes = num_edges = 0;
        return 0;
    }
};

// ---- comparing two stores -----------------------------------------------------------------------

using Rec = std::tuple<int64_t, int64_t, double>;

Rec rec(const CDiEdge *e) { return {e->src, e->dst, e->weight}; }

// Whether two lists hold the same (src, dst, weight) in the same order, with sound back links
// and counts.
template <bool Out>
bool same_list(const CDiNode *a, const CDiNode *b) {
    auto head = [](const CDiNode *n) { return Out ? n->first_out_edge : n->first_in_edge; };
    auto next = [](const CDiEdge *e) { return Out ? e->next_same_src : e->next_same_dst; };
    auto prev = [](const CDiEdge *e) { return Out ? e->prev_same_src : e->prev_same_dst; };
    const CDiEdge *x = head(a), *y = head(b), *px = nullptr, *py = nullptr;
    int64_t n = 0;
    for (; x && y; px = x, py = y, x = next(x), y = next(y), ++n)
        if (rec(x) != rec(y) || prev(x) != px || prev(y) != py) return false;
    return !x && !y && n == (Out ? a->num_out_edges : a->num_in_edges) && n == (Out ? b->num_out_edges : b->num_in_edges);
}

// "" when both stores hold the same slots, queue, counts and lists, node by node, in order.
std::string differences(const CDiGraph &g, const PlainStore &p) {
    std::ostringstream err;
    if (g.num_nodes != p.num_nodes || g.num_edges != p.num_edges)
        err << "counts " << g.num_nodes << "/" << g.num_edges << " vs " << p.num_nodes << "/" << p.num_edges << "; ";
    if (g.slot_count() != p.slot_count()) {
        err << "slot counts " << g.slot_count() << " vs " << p.slot_count() << "; ";
        return err.str();
    }
    if (std::deque<int64_t>(g.reusable_node_id->begin(), g.reusable_node_id->end()) != p.queue) err << "queues differ; ";
    for (int64_t i = 0; i < g.slot_count(); ++i) {
        const CDiNode *a = (*g.nodes)[i], *b = p.nodes[i];
        if (!a || !b) {
            if (a || b) err << "slot " << i << " live in one store only; ";
            continue;
        }
        if (a->id != i) err << "slot " << i << " holds id " << a->id << "; ";
        if (!same_list<true>(a, b)) err << "out-lists of " << i << " differ; ";
        if (!same_list<false>(a, b)) err << "in-lists of " << i << " differ; ";
    }
    // A record leaked or given back twice by a failed operation shows in the pools' counts.
    const CDiGraph::RecordStats rs = g.record_stats();
    if (rs.nodes.in_use != g.num_nodes || rs.edges.in_use != g.num_edges)
        err << "records in use " << rs.nodes.in_use << "/" << rs.edges.in_use << "; ";
    return err.str() + g.index_fault();
}

// The same call on both stores: same result, same printed lines.
template <typename R, typename F, typename G>
void both(F &&on_indexed, G &&on_plain, const std::string &what) {
    R a{}, b{};
    const std::string printed_a = tap()([&] { a = on_indexed(); });
    const std::string printed_b = tap()([&] { b = on_plain(); });
    ASSERT_EQ(a, b) << what;
    ASSERT_EQ(printed_a, printed_b) << what;
}

// get_edge on both: the same edge (weights are unique per edge) or none, same lines.
void same_lookup(CDiGraph &g, PlainStore &p, int64_t s, int64_t d) {
    const CDiEdge *a = nullptr, *b = nullptr;
    const std::string printed_a = tap()([&] { a = g.get_edge(s, d); });
    const std::string printed_b = tap()([&] { b = p.get_edge(s, d); });
    ASSERT_EQ(a == nullptr, b == nullptr) << "get_edge(" << s << ", " << d << ")";
    if (a) {
        EXPECT_EQ(rec(a), rec(b)) << "get_edge(" << s << ", " << d << ")";
    }
    ASSERT_EQ(printed_a, printed_b) << "get_edge(" << s << ", " << d << ")";
}

// ---- seeded random operations -------------------------------------------------------------------

// How one run behaves: the share of each operation (out of 1000) changes with the phase, so hub
// lists grow well past the index threshold, shrink back below it and grow again.
struct Phase {
    const char *name;
    int add_edge, remove_edge, add_node, remove_node, remove_hub, compact, clear, batch;
    bool ordered;  // edges at hubs arrive in key order (ascending in-lists, descending out-lists)
};

const Phase kPhases[] = {
    {"grow", 820, 60, 60, 10, 0, 2, 0, 15, false},
    {"grow in key order", 820, 60, 40, 10, 0, 2, 0, 15, true},
    {"shrink", 150, 780, 10, 40, 2, 5, 0, 5, false},
    {"churn", 450, 450, 40, 40, 3, 8, 1, 15, false},
};

class Differential {
  public:
    explicit Differential(uint64_t seed) : rng_(seed), g_(0) {}

    void step(const Phase &ph, int n) {
        const int op = pick(0, 999);
        int at = 0;
        if (op < (at += ph.add_edge)) add_edge(ph.ordered);
        else if (op < (at += ph.remove_edge)) remove_edge();
        else if (op < (at += ph.add_node)) add_node();
        else if (op < (at += ph.remove_node)) remove_node(false);
        else if (op < (at += ph.remove_hub)) remove_node(true);
        else if (op < (at += ph.compact)) compact();
        else if (op < (at += ph.clear)) clear();
        else if (op < (at += ph.batch)) add_batch(ph.ordered);
        else add_edge(ph.ordered);
        if (testing::Test::HasFatalFailure()) return;
        const std::string diff = differences(g_, p_);
        ASSERT_EQ(diff, "") << "after step " << n << " (" << last_ << ") in phase " << ph.name;
        // Lookups between hubs and random nodes, absent pairs and bad indices included.
        for (int q = 0; q < 4; ++q) {
            const int64_t a = q == 0 ? any_id() : hub_or_live(), b = q == 1 ? any_id() : hub_or_live();
            same_lookup(g_, p_, a, b);
            same_lookup(g_, p_, b, a);
            if (testing::Test::HasFatalFailure()) return;
        }
        for (const auto &[s, d] : recent_) same_lookup(g_, p_, s, d);
    }

    int64_t max_degree() const {
        int64_t m = 0;
        for (const CDiNode *n : *g_.nodes)
            if (n) m = std::max({m, n->num_in_edges, n->num_out_edges});
        return m;
    }

    CDiGraph::IndexStats stats() const { return g_.index_stats(); }
    int batches() const { return batches_; }

  private:
    int64_t pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }

    std::vector<int64_t> live() const {
        std::vector<int64_t> ids;
        for (int64_t i = 0; i < p_.slot_count(); ++i)
            if (p_.nodes[i]) ids.push_back(i);
        return ids;
    }
    int64_t live_id() {
        std::vector<int64_t> ids = live();
        return ids.empty() ? -1 : ids[static_cast<size_t>(pick(0, static_cast<int64_t>(ids.size()) - 1))];
    }
    bool alive(int64_t id) const { return id >= 0 && id < p_.slot_count() && p_.nodes[id]; }
    int64_t any_id() { return pick(-2, p_.slot_count() + 1); }
    int64_t hub() {
        for (int64_t &h : hubs_)
            if (!alive(h)) h = live_id();
        const int64_t r = pick(0, 9);  // one hub takes most edges
        return hubs_[r < 7 ? 0 : r < 9 ? 1 : 2];
    }
    int64_t hub_or_live() { return pick(0, 1) ? hub() : live_id(); }

    void remember(int64_t s, int64_t d) {
        recent_.emplace_back(s, d);
        if (recent_.size() > 6) recent_.pop_front();
    }

    void add_node() {
        last_ = "add_node";
        both<int64_t>([&] { return g_.add_node(); }, [&] { return p_.add_node(); }, last_);
    }

    // An edge as seeded operations make them: mostly at hubs, some self-loops and repeated pairs,
    // a few with bad or free endpoints.
    std::pair<int64_t, int64_t> pick_pair(bool ordered) {
        int64_t s, d;
        const int64_t kind = pick(0, 99);
        if (kind < 4) {  // bad or free endpoints
            s = any_id();
            d = any_id();
        } else if (kind < 9) {  // self-loop, often on a hub
            s = d = pick(0, 1) ? hub() : live_id();
        } else if (kind < 20 && !pairs_.empty()) {  // a pair that may exist: parallel edge
            std::tie(s, d) = pairs_[static_cast<size_t>(pick(0, static_cast<int64_t>(pairs_.size()) - 1))];
        } else if (kind < 92) {  // an edge at a hub
            const int64_t h = hub();
            int64_t other = live_id();
            const bool into_hub = pick(0, 1);
            if (ordered) {
                // Sources ascending into the hub's in-list, destinations descending out of its
                // out-list: the index grows at its ends.
                const std::vector<int64_t> ids = live();
                const size_t k = cursor_++ % ids.size();
                other = into_hub ? ids[k] : ids[ids.size() - 1 - k];
            }
            s = into_hub ? other : h;
            d = into_hub ? h : other;
        } else {
            s = live_id();
            d = live_id();
        }
        return {s, d};
    }

    void add_edge(bool ordered) {
        if (p_.num_nodes < 40) {
            add_node();
            return;
        }
        const auto [s, d] = pick_pair(ordered);
        const double w = ++serial_;
        last_ = "add_edge(" + std::to_string(s) + ", " + std::to_string(d) + ")";
        both<int32_t>([&] { return g_.add_edge(s, d, w); }, [&] { return p_.add_edge(s, d, w); }, last_);
        if (alive(s) && alive(d)) pairs_.emplace_back(s, d);
        remember(s, d);
    }

    bool has_pair(int64_t s, int64_t d) const {
        for (const CDiEdge *e = p_.nodes[s]->first_out_edge; e; e = e->next_same_src)
            if (e->dst == d) return true;
        return false;
    }

    // A batch through add_edges_bulk must end as the same edges added one by one, or, when any
    // pair is bad, repeated or present, change nothing. Most batches are made of new pairs.
    void add_batch(bool ordered) {
        if (p_.num_nodes < 40) {
            add_node();
            return;
        }
        const bool clean = pick(0, 3) > 0;
        const int64_t n = pick(0, 1) ? pick(1, 12) : pick(13, 120);
        std::vector<int64_t> src, dst;
        std::vector<double> w;
        std::set<std::pair<int64_t, int64_t>> seen;
        for (int tries = 0; static_cast<int64_t>(src.size()) < n && tries < 20 * n; ++tries) {
            const auto [s, d] = pick_pair(ordered);
            if (clean && (!alive(s) || !alive(d) || has_pair(s, d) || seen.count({s, d}))) continue;
            seen.insert({s, d});
            src.push_back(s);
            dst.push_back(d);
            w.push_back(++serial_);
        }
        bool valid = true;
        std::set<std::pair<int64_t, int64_t>> distinct;
        for (size_t i = 0; i < src.size(); ++i)
            valid = valid && alive(src[i]) && alive(dst[i]) && !has_pair(src[i], dst[i]) && distinct.insert({src[i], dst[i]}).second;
        last_ = "add_edges_bulk of " + std::to_string(src.size()) + (valid ? " new pairs" : " with a bad pair");
        int32_t r = -2;
        const std::string printed = tap()([&] { r = g_.add_edges_bulk(src.data(), dst.data(), w.data(), src.size()); });
        ASSERT_EQ(printed, "") << last_;
        ASSERT_EQ(r, valid ? 0 : 1) << last_;
        if (!valid) return;
        for (size_t i = 0; i < src.size(); ++i) {
            p_.add_edge(src[i], dst[i], w[i]);
            pairs_.emplace_back(src[i], dst[i]);
            remember(src[i], dst[i]);
        }
        ++batches_;
    }

    void remove_edge() {
        int64_t s, d;
        if (!pairs_.empty() && pick(0, 9) > 0) {
            const size_t i = static_cast<size_t>(pick(0, static_cast<int64_t>(pairs_.size()) - 1));
            std::tie(s, d) = pairs_[i];
            pairs_[i] = pairs_.back();
            pairs_.pop_back();
        } else {
            s = pick(0, 1) ? hub() : any_id();
            d = pick(0, 1) ? hub() : any_id();
        }
        last_ = "remove_edge(" + std::to_string(s) + ", " + std::to_string(d) + ")";
        both<int32_t>([&] { return g_.remove_edge(s, d); }, [&] { return p_.remove_edge(s, d); }, last_);
        remember(s, d);
    }

    void remove_node(bool a_hub) {
        const int64_t id = a_hub ? hub() : (pick(0, 9) ? live_id() : any_id());
        last_ = "remove_node(" + std::to_string(id) + ")";
        both<int32_t>([&] { return g_.remove_node(id); }, [&] { return p_.remove_node(id); }, last_);
    }

    void compact() {
        last_ = "compact_nodes";
        both<int32_t>([&] { return g_.compact_nodes(); }, [&] { return p_.compact_nodes(); }, last_);
        pairs_.clear();  // ids moved
        recent_.clear();
    }

    void clear() {
        last_ = "clear";
        both<int32_t>([&] { return g_.clear(); }, [&] { return p_.clear(); }, last_);
        pairs_.clear();
        recent_.clear();
    }

    std::mt19937_64 rng_;
    CDiGraph g_;
    PlainStore p_;
    int64_t hubs_[3] = {-1, -1, -1};
    std::vector<std::pair<int64_t, int64_t>> pairs_;
    std::deque<std::pair<int64_t, int64_t>> recent_;
    double serial_ = 0;
    size_t cursor_ = 0;
    int batches_ = 0;
    std::string last_;
};

struct RunCase {
    uint64_t seed;
    int steps;
    int phase_len;
};

void PrintTo(const RunCase &r, std::ostream *os) {
    *os << "seed " << r.seed << ", " << r.steps << " steps, phases of " << r.phase_len;
}

class StoreIndexRandom : public testing::TestWithParam<RunCase> {};

TEST_P(StoreIndexRandom, MatchesPlainWalk) {
    const RunCase r = GetParam();
    Differential t(r.seed);
    int64_t peak = 0, drops = 0, lists = 0;
    for (int n = 0; n < r.steps; ++n) {
        t.step(kPhases[(n / r.phase_len) % std::size(kPhases)], n);
        if (testing::Test::HasFatalFailure()) return;
        peak = std::max(peak, t.max_degree());
        const int64_t now = t.stats().lists;
        drops += now < lists;
        lists = now;
    }
    // The run must have reached lists of several blocks and dropped indexes again.
    EXPECT_GT(peak, 300);
    EXPECT_GE(drops, 1);
    EXPECT_GT(t.batches(), 10);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StoreIndexRandom,
                         testing::Values(RunCase{1, 10000, 2500}, RunCase{2, 8000, 1000}, RunCase{3, 6000, 1500},
                                         RunCase{4, 4000, 500}),
                         [](const testing::TestParamInfo<RunCase> &info) {
                             return "seed" + std::to_string(info.param.seed);
                         });

// ---- list shapes that reach each way an index grows and shrinks -------------------------------

struct ShapeCase {
    const char *name;
    int64_t hubs_in;   // edges into node 0 (and as many out of it)
    int64_t keys;      // distinct far ends (nodes 1..keys)
    int order;         // 0 ascending, 1 descending, 2 random, 3 one key repeated
    int64_t remove;    // edges then removed
    bool newest_first; // removal order: newest first, else random
};

TEST(StoreIndex, ShapesMatchPlainWalk) {
    const std::vector<ShapeCase> cases = {
        {"threshold crossing", 40, 40, 2, 35, false},
        {"ascending appends", 3000, 3000, 0, 2990, false},
        {"ascending appends undone", 600, 600, 0, 590, true},
        {"one past a full block, undone", 257, 257, 0, 1, true},
        {"descending prepends", 3000, 3000, 1, 2500, false},
        {"descending prepends undone", 600, 600, 1, 590, true},
        {"random with parallel edges", 4000, 500, 2, 3990, false},
        {"all parallel", 700, 1, 3, 690, false},
        {"dense keys", 5000, 60, 2, 0, false},
    };
    for (const ShapeCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(99);
        CDiGraph g(0);
        PlainStore p;
        for (int64_t i = 0; i <= c.keys; ++i) {
            ASSERT_EQ(g.add_node(), p.add_node());
        }
        std::vector<int64_t> srcs;
        for (int64_t i = 0; i < c.hubs_in; ++i) {
            switch (c.order) {
                case 0: srcs.push_back(1 + i % c.keys); break;
                case 1: srcs.push_back(c.keys - i % c.keys); break;
                case 2: srcs.push_back(1 + static_cast<int64_t>(rng() % c.keys)); break;
                default: srcs.push_back(1); break;
            }
        }
        double w = 0;
        for (int64_t s : srcs) {
            ++w;
            // Into node 0's in-list and out of its out-list at once; the lists grow alike.
            ASSERT_EQ(g.add_edge(s, 0, w), p.add_edge(s, 0, w));
            ++w;
            ASSERT_EQ(g.add_edge(0, s, w), p.add_edge(0, s, w));
        }
        ASSERT_EQ(differences(g, p), "");
        for (int64_t k = 0; k <= c.keys; ++k) {
            same_lookup(g, p, k, 0);
            same_lookup(g, p, 0, k);
        }
        if (c.newest_first) std::reverse(srcs.begin(), srcs.end());
        else std::shuffle(srcs.begin(), srcs.end(), rng);
        for (int64_t i = 0; i < c.remove; ++i) {
            const int64_t s = srcs[static_cast<size_t>(i)];
            ASSERT_EQ(g.remove_edge(s, 0), p.remove_edge(s, 0));
            ASSERT_EQ(g.remove_edge(0, s), p.remove_edge(0, s));
            if (i % 97 == 0) {
                ASSERT_EQ(differences(g, p), "") << "after " << i << " removals";
            }
        }
        ASSERT_EQ(differences(g, p), "");
        // Renumbering keeps the index's order; slot packing with a gap moves every key.
        ASSERT_EQ(g.remove_node(1), p.remove_node(1));
        ASSERT_EQ(g.compact_nodes(), p.compact_nodes());
        ASSERT_EQ(differences(g, p), "");
        for (int64_t k = 0; k < c.keys; ++k) {
            same_lookup(g, p, k, 0);
            same_lookup(g, p, 0, k);
        }
        ASSERT_EQ(g.remove_node(0), p.remove_node(0));
        ASSERT_EQ(differences(g, p), "");
        EXPECT_EQ(g.index_stats().lists, 0);
    }
}

TEST(StoreIndex, IndexCostsAtMostSixteenBytesPerEntryOnLongLists) {
    std::mt19937_64 rng(7);
    CDiGraph g(0);
    const int64_t n = 20000;
    for (int64_t i = 0; i < n; ++i) g.add_node();
    // Four hubs in random order, one in key order: blocks split, spill and append.
    for (int64_t i = 1; i < n; ++i) {
        for (int64_t h = 0; h < 4; ++h) g.add_edge(1 + static_cast<int64_t>(rng() % (n - 1)), h, 1.0);
        g.add_edge(i, 4, 1.0);
    }
    const CDiGraph::IndexStats st = g.index_stats();
    EXPECT_EQ(g.index_fault(), "");
    EXPECT_EQ(st.lists, 5);
    EXPECT_EQ(st.entries, 5 * (n - 1));
    EXPECT_LE(st.bytes, 16 * st.entries) << st.bytes << " bytes for " << st.entries << " entries";
}

// ---- running out of memory ----------------------------------------------------------------------

// Runs op with its first, second, ... allocation failing until it gets through, calling
// after_failure(k) after each failure; returns how many there were.
template <typename Op, typename Check>
long fail_in_turn(Op &&op, Check &&after_failure) {
    for (long k = 0;; ++k) {
        g_fail_after = k;
        bool threw = false;
        try {
            op();
        } catch (const std::bad_alloc &) {
            threw = true;
        }
        g_fail_after = -1;
        if (!threw || testing::Test::HasFatalFailure()) return k;
        after_failure(k);
    }
}

// Every allocation an operation makes is made to fail in turn; each failure must leave the store
// exactly as it was, and the eventual success must match the plain walk.
TEST(StoreIndex, FailedAllocationLeavesStoreUnchanged) {
    std::mt19937_64 rng(3);
    CDiGraph g(0);
    PlainStore p;
    for (int i = 0; i < 300; ++i) ASSERT_EQ(g.add_node(), p.add_node());
    long failures = 0;
    auto attempt = [&](auto &&op_g, auto &&op_p, const std::string &what) {
        failures += fail_in_turn(op_g, [&](long k) {
            ASSERT_EQ(differences(g, p), "") << what << " failing at allocation " << k;
            ASSERT_LT(k, 16) << what;
        });
        if (testing::Test::HasFatalFailure()) return;
        op_p();
        ASSERT_EQ(differences(g, p), "") << what;
    };
    double w = 0;
    for (int i = 0; i < 1500; ++i) {
        // Hub to hub edges make both lists allocate, so a failure in the second must undo
        // nothing but still free what the first prepared.
        const int64_t hub = static_cast<int64_t>(rng() % 3);
        const int64_t other = i % 4 == 0 ? 3 + static_cast<int64_t>(rng() % 3) : static_cast<int64_t>(rng() % 300);
        const int64_t s = i % 2 ? hub : other, d = i % 2 ? other : hub;
        const double wt = ++w;
        std::string what = "add_edge(" + std::to_string(s) + ", " + std::to_string(d) + ")";
        attempt([&] { g.add_edge(s, d, wt); }, [&] { p.add_edge(s, d, wt); }, what);
        if (testing::Test::HasFatalFailure()) return;
        if (i % 5 == 4) {
            attempt([&] { g.remove_edge(d, s); }, [&] { p.remove_edge(d, s); }, "remove_edge");
            if (testing::Test::HasFatalFailure()) return;
        }
    }
    // Parallel edges grow two lists in step, so both need a new block in the same call.
    for (int i = 0; i < 600; ++i) {
        const double wt = ++w;
        attempt([&] { g.add_edge(6, 7, wt); }, [&] { p.add_edge(6, 7, wt); }, "add_edge(6, 7)");
        if (testing::Test::HasFatalFailure()) return;
    }
    attempt([&] { g.remove_node(0); }, [&] { p.remove_node(0); }, "remove_node");
    attempt([&] { g.add_node(); }, [&] { p.add_node(); }, "add_node reusing a slot");
    attempt([&] { g.add_node(); }, [&] { p.add_node(); }, "add_node appending a slot");
    // Records come from slabs: an addition allocates only when it needs a new slab or index block.
    EXPECT_GT(failures, 60);
}

// A batch fails at each of its allocations in turn; every failure leaves the store as it was.
TEST(StoreIndex, FailedBulkAllocationLeavesStoreUnchanged) {
    std::mt19937_64 rng(5);
    CDiGraph g(0);
    PlainStore p;
    for (int i = 0; i < 200; ++i) ASSERT_EQ(g.add_node(), p.add_node());
    double w = 0;
    // Node 0 has an indexed in-list, node 1 a short out-list, before any batch.
    for (int64_t s = 10; s < 50; ++s, ++w) ASSERT_EQ(g.add_edge(s, 0, w), p.add_edge(s, 0, w));
    for (int64_t d = 60; d < 65; ++d, ++w) ASSERT_EQ(g.add_edge(1, d, w), p.add_edge(1, d, w));
    long failures = 0;
    for (int round = 0; round < 6; ++round) {
        std::set<std::pair<int64_t, int64_t>> pairs;
        std::vector<int64_t> src, dst;
        std::vector<double> wt;
        while (pairs.size() < 60) {
            const int64_t kind = static_cast<int64_t>(rng() % 3);
            const int64_t other = static_cast<int64_t>(rng() % 200);
            const int64_t s = kind == 0 ? other : kind == 1 ? 1 : 2;
            const int64_t d = kind == 0 ? 0 : other;
            if (g.get_edge(s, d) || !pairs.insert({s, d}).second) continue;
            src.push_back(s);
            dst.push_back(d);
            wt.push_back(++w);
        }
        failures += fail_in_turn([&] { ASSERT_EQ(g.add_edges_bulk(src.data(), dst.data(), wt.data(), src.size()), 0); },
                                 [&](long k) {
                                     ASSERT_EQ(differences(g, p), "") << "round " << round << " failing at allocation " << k;
                                 });
        if (testing::Test::HasFatalFailure()) return;
        for (size_t i = 0; i < src.size(); ++i) p.add_edge(src[i], dst[i], wt[i]);
        ASSERT_EQ(differences(g, p), "") << "round " << round;
    }
    EXPECT_GT(failures, 6 * 30);  // a batch takes its records from one slab at most
}

}  // namespace
