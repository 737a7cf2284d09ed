// Graph store (CDiGraph): slot reuse, sorted intrusive edge lists, and their bookkeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kestrum.hpp"

using namespace tarnis::store;

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Returns "" when every structural invariant holds, else a description of the first breach.
std::string check_invariants(const CDiGraph &g) {
    std::ostringstream err;
    // The slots are read straight from the store's node array, so a null entry is a free slot and
    // a non-null entry is a live node whose record lives there.
    const auto &slots = *g.nodes;
    const int64_t n = static_cast<int64_t>(slots.size());

    // One pass over the slots counts the live ones and collects the free indices, which the queue
    // and slot-count checks below compare against.
    int64_t live = 0;
    std::set<int64_t> free_slots;
    for (int64_t i = 0; i < n; ++i) {
        if (!slots[i]) {
            free_slots.insert(i);
            continue;
        }
        ++live;
        // Edges and lookups address nodes by slot number, so a live record whose own id differs
        // from its slot index would send edge endpoints to the wrong node.
        if (slots[i]->id != i) err << "slot " << i << " holds id " << slots[i]->id << "; ";
    }
    if (live != g.num_nodes) err << "num_nodes " << g.num_nodes << " but " << live << " live slots; ";

    // The queue is copied into a multiset so that repeats survive. The set comparison checks which
    // slots are queued, and the size comparison catches an id queued twice. For example, a queue
    // of {2, 2} against free slots {2} passes the first test but fails the second.
    std::multiset<int64_t> queued(g.reusable_node_id->begin(), g.reusable_node_id->end());
    if (std::set<int64_t>(queued.begin(), queued.end()) != free_slots || queued.size() != free_slots.size())
        err << "free-slot queue does not hold exactly the free slots once; ";
    // Every slot is either live or waiting in the queue, never both and never neither. For
    // example, 5 slots with 3 live nodes need exactly 2 queued ids.
    if (n != g.num_nodes + static_cast<int64_t>(g.reusable_node_id->size()))
        err << "slot count " << n << " != num_nodes + queue length; ";

    // The bounds are checked before indexing, so an edge whose endpoint is out of range or freed
    // is reported instead of being read past the array.
    auto live_slot = [&](int64_t id) { return id >= 0 && id < n && slots[id] != nullptr; };

    // A cycle in a list would loop forever; no list can be longer than all edges seen so far.
    const int64_t step_limit = g.num_edges + 1;
    // Each edge record must be reached once from its source's out-list and once from its
    // destination's in-list. A self-loop is therefore reached twice from the same node, once
    // through each list.
    std::multiset<const CDiEdge *> via_out, via_in;
    int64_t total = 0;
    for (int64_t i = 0; i < n; ++i) {
        const CDiNode *node = slots[i];
        if (!node) continue;

        int64_t count = 0;
        const CDiEdge *prev = nullptr;
        // prev trails e by one step, so each edge's back link can be compared with the edge
        // actually walked before it.
        for (const CDiEdge *e = node->first_out_edge; e; prev = e, e = e->next_same_src) {
            // A check stops at the first overlong list and returns what it has, because walking a
            // cyclic list any further would never end.
            if (++count > step_limit) {
                err << "out-list of " << i << " too long or cyclic; ";
                return err.str();
            }
            via_out.insert(e);
            if (e->prev_same_src != prev) err << "out-list of " << i << " has a bad back link; ";
            if (e->src != i) err << "out-list of " << i << " holds an edge with src " << e->src << "; ";
            if (!live_slot(e->dst)) err << "edge " << i << "->" << e->dst << " ends at a dead slot; ";
            // Only a strictly smaller dst after a larger one is a breach. Equal keys may sit side
            // by side, as parallel edges do.
            if (prev && prev->dst > e->dst) err << "out-list of " << i << " not sorted by dst; ";
        }
        // The stored degree must equal the walked length, since code that reads num_out_edges
        // never walks the list.
        if (count != node->num_out_edges) err << "num_out_edges of " << i << " wrong; ";
        total += count;

        count = 0;
        prev = nullptr;
        // The in-list is walked the same way, but it is threaded through the dst links and kept
        // sorted by src instead of dst.
        for (const CDiEdge *e = node->first_in_edge; e; prev = e, e = e->next_same_dst) {
            if (++count > step_limit) {
                err << "in-list of " << i << " too long or cyclic; ";
                return err.str();
            }
            via_in.insert(e);
            if (e->prev_same_dst != prev) err << "in-list of " << i << " has a bad back link; ";
            if (e->dst != i) err << "in-list of " << i << " holds an edge with dst " << e->dst << "; ";
            if (!live_slot(e->src)) err << "edge " << e->src << "->" << i << " starts at a dead slot; ";
            if (prev && prev->src > e->src) err << "in-list of " << i << " not sorted by src; ";
        }
        if (count != node->num_in_edges) err << "num_in_edges of " << i << " wrong; ";
    }
    // Every edge has exactly one source, so the out-list lengths summed over live nodes must equal
    // the store's edge count.
    if (total != g.num_edges) err << "num_edges " << g.num_edges << " but " << total << " edges listed; ";
    // Multiset equality demands that each edge record reached from some out-list is reached from
    // some in-list the same number of times.
    if (via_out != via_in) err << "out-lists and in-lists do not hold the same edges; ";
    // The record pools must agree with the counters, so a leaked record or one freed twice shows
    // up here even when every list looks right.
    const CDiGraph::RecordStats rs = g.record_stats();
    if (rs.nodes.in_use != g.num_nodes || rs.edges.in_use != g.num_edges)
        err << "records in use " << rs.nodes.in_use << "/" << rs.edges.in_use << " for " << g.num_nodes << "/"
            << g.num_edges << "; ";
    // A record linked into the out-lists of two different nodes would pass the per-list checks, so
    // each pointer's count across all out-lists must be one.
    for (const CDiEdge *e : via_out)
        if (via_out.count(e) != 1) {
            err << "an edge appears twice in the out-lists; ";
            break;
        }
    return err.str();
}

using EdgeKey = std::tuple<int64_t, int64_t, double>;

// Parallel edges with equal weights are counted twice, which lets the result be compared directly
// with Model::edges.
std::multiset<EdgeKey> edges_of(const CDiGraph &g) {
    std::multiset<EdgeKey> out;
    for (const CDiNode *node : *g.nodes)
        if (node)
            for (const CDiEdge *e = node->first_out_edge; e; e = e->next_same_src) out.emplace(e->src, e->dst, e->weight);
    return out;
}

// The pointers are returned in list order, so callers can compare a list's order or spot a newly
// inserted record by its address.
std::vector<const CDiEdge *> out_list(const CDiNode *n) {
    std::vector<const CDiEdge *> v;
    for (const CDiEdge *e = n->first_out_edge; e; e = e->next_same_src) v.push_back(e);
    return v;
}

std::vector<const CDiEdge *> in_list(const CDiNode *n) {
    std::vector<const CDiEdge *> v;
    for (const CDiEdge *e = n->first_in_edge; e; e = e->next_same_dst) v.push_back(e);
    return v;
}

// The smallest model of the store that predicts every id it hands out and every edge it keeps.
struct Model {
    // live[i] marks slot i as holding a node. queue holds freed ids in the order they were freed,
    // because the store reuses the oldest one first. edges is a multiset so that parallel edges
    // with the same weight are all kept.
    std::vector<bool> live;
    std::deque<int64_t> queue;
    std::multiset<EdgeKey> edges;

    bool is_live(int64_t id) const { return id >= 0 && id < static_cast<int64_t>(live.size()) && live[id]; }
    // The model mirrors the store's id choice: the oldest freed id if there is one, otherwise the
    // next index past the end. For example, 5 slots with queue {2, 0} give 2.
    int64_t next_id() const { return queue.empty() ? static_cast<int64_t>(live.size()) : queue.front(); }
    // This is a linear count over all edges, and it counts every parallel edge between s and d.
    int64_t edge_count(int64_t s, int64_t d) const {
        int64_t c = 0;
        for (const auto &[es, ed, w] : edges) c += (es == s && ed == d);
        return c;
    }
};

TEST(Store, NewStoreHasNoSlots) {
    CDiGraph g(16);
    EXPECT_EQ(g.slot_count(), 0);
    EXPECT_EQ(g.num_nodes, 0);
    EXPECT_EQ(g.num_edges, 0);
    EXPECT_TRUE(g.reusable_node_id->empty());
    // A bad index is reported on stdout rather than through the return value alone, so the output
    // is captured to check the exact message.
    CaptureStdout();
    CDiNode *n = g.get_node(0);
    EXPECT_EQ(GetCapturedStdout(), "Invalid index: 0\n");
    EXPECT_EQ(n, nullptr);
}

// Slots 2 and then 0 are freed, so the next two adds return 2 and then 0. Once the queue is empty,
// the fifth add appends slot 5.
TEST(Store, FreedSlotsAreReusedOldestFirst) {
    CDiGraph g(0);
    for (int64_t i = 0; i < 5; ++i) EXPECT_EQ(g.add_node(), i);
    EXPECT_EQ(g.remove_node(2), 0);
    EXPECT_EQ(g.remove_node(0), 0);
    EXPECT_EQ(check_invariants(g), "");
    EXPECT_EQ(g.add_node(), 2);
    EXPECT_EQ(g.add_node(), 0);
    EXPECT_EQ(g.add_node(), 5);
    EXPECT_EQ(g.num_nodes, 6);
    EXPECT_EQ(check_invariants(g), "");
}

TEST(Store, BadIndicesReportAndFail) {
    CDiGraph g(0);
    g.add_node();
    g.add_node();
    // Slot 1 stays in range but holds no node, so requests for it get the "is NULL" message
    // instead of "Invalid index".
    g.remove_node(1);

    CaptureStdout();
    EXPECT_EQ(g.remove_node(1), -1);
    EXPECT_EQ(GetCapturedStdout(), "Node 1 is NULL\n");

    CaptureStdout();
    // Both endpoints are checked and each bad one gets its own line before the call fails with -1.
    EXPECT_EQ(g.add_edge(-1, 7, 1.0), -1);
    EXPECT_EQ(GetCapturedStdout(), "Invalid index: -1\nInvalid index: 7\n");

    CaptureStdout();
    EXPECT_EQ(g.add_edge(1, 0, 1.0), -1);
    EXPECT_EQ(GetCapturedStdout(), "Node 1 is NULL\n");

    CaptureStdout();
    // A missing edge between two live nodes is a plain failure with no message, unlike a bad or
    // freed index.
    EXPECT_EQ(g.remove_edge(0, 0), -1);  // both live, no edge: silent
    EXPECT_EQ(GetCapturedStdout(), "");

    EXPECT_EQ(g.num_edges, 0);
    EXPECT_EQ(check_invariants(g), "");
}

TEST(Store, GetEdgeBetweenUnlinkedLiveNodesIsSilent) {
    CDiGraph g(0);
    for (int i = 0; i < 3; ++i) g.add_node();
    g.add_edge(0, 2, 1.0);
    g.add_edge(2, 1, 1.0);
    CaptureStdout();
    EXPECT_EQ(g.get_edge(0, 1), nullptr);
    EXPECT_EQ(g.get_edge(1, 0), nullptr);
    // An edge 2->1 exists, but lists are directed, so a lookup of 1->2 finds nothing.
    EXPECT_EQ(g.get_edge(1, 2), nullptr);
    EXPECT_EQ(GetCapturedStdout(), "");
}

// Insertion order under the sorting rule: ties go right after an equal-keyed head, otherwise
// before the first equal-keyed edge. Each case inserts edges keyed by `keys` (into the out-list
// of node 0, or the in-list of node 0) and expects this order of insertion indices.
struct OrderCase {
    // name labels the case in failure traces. out picks edges 0->k, which go into node 0's
    // out-list, or k->0, which go into its in-list. keys are inserted in the given order.
    // expected[p] is the insertion index of the edge that ends up at list position p.
    const char *name;
    bool out;
    std::vector<int64_t> keys;
    std::vector<int> expected;
};

// Keys {2, 2, 1, 2} trace as follows. After [0], the second edge ties with the head and goes right
// after it, giving [0, 1]. Key 1 goes to the front, giving [2, 0, 1]. The last key 2 no longer
// ties with the head (key 1), so it goes before edge 0, giving [2, 3, 0, 1].
TEST(Store, ListOrderFollowsKeysAndTieRule) {
    const std::vector<OrderCase> cases = {
        {"distinct keys sort", true, {3, 1, 2}, {1, 2, 0}},
        {"tie with head goes after head", true, {1, 1, 1}, {0, 2, 1}},
        {"tie behind smaller head goes first", true, {1, 2, 2}, {0, 2, 1}},
        {"tie after head moved", true, {2, 1, 2}, {1, 2, 0}},
        {"mixed", true, {2, 2, 1, 2}, {2, 3, 0, 1}},
        {"in-list tie with head", false, {1, 1, 1}, {0, 2, 1}},
        {"in-list tie behind smaller head", false, {1, 2, 2}, {0, 2, 1}},
        {"in-list mixed", false, {2, 2, 1, 2}, {2, 3, 0, 1}},
    };
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        CDiGraph g(0);
        // Node 0 is the hub. Nodes 1 to 3 make every key in the cases a live endpoint.
        for (int i = 0; i < 4; ++i) g.add_node();
        std::vector<const CDiEdge *> inserted;
        for (int64_t k : c.keys) {
            const CDiNode *hub = g.get_node(0);
            // The record inserted by each add is found by diffing the list before and after the
            // call. This works because the records already linked keep their addresses.
            auto before = c.out ? out_list(hub) : in_list(hub);
            ASSERT_EQ(c.out ? g.add_edge(0, k, 1.0) : g.add_edge(k, 0, 1.0), 0);
            auto after = c.out ? out_list(hub) : in_list(hub);
            const CDiEdge *fresh = nullptr;
            for (const CDiEdge *e : after)
                if (std::find(before.begin(), before.end(), e) == before.end()) fresh = e;
            ASSERT_NE(fresh, nullptr);
            inserted.push_back(fresh);
        }
        const CDiNode *hub = g.get_node(0);
        auto list = c.out ? out_list(hub) : in_list(hub);
        std::vector<int> order;
        for (const CDiEdge *e : list)
            order.push_back(static_cast<int>(std::find(inserted.begin(), inserted.end(), e) - inserted.begin()));
        EXPECT_EQ(order, c.expected);
        EXPECT_EQ(check_invariants(g), "");
    }
}

TEST(Store, ParallelEdgesAreKeptAndRemovedOneAtATime) {
    CDiGraph g(0);
    g.add_node();
    g.add_node();
    // Two edges 0->1 with different weights are both kept, and both endpoint degrees count each of
    // them.
    ASSERT_EQ(g.add_edge(0, 1, 1.5), 0);
    ASSERT_EQ(g.add_edge(0, 1, 2.5), 0);
    EXPECT_EQ(g.num_edges, 2);
    EXPECT_EQ(g.get_node(0)->num_out_edges, 2);
    EXPECT_EQ(g.get_node(1)->num_in_edges, 2);

    const CDiEdge *first = g.get_edge(0, 1);
    ASSERT_NE(first, nullptr);
    // The weight is copied before removal, because the record the pointer refers to may be freed
    // by remove_edge.
    const double removed_weight = first->weight;
    ASSERT_EQ(g.remove_edge(0, 1), 0);
    EXPECT_EQ(g.num_edges, 1);
    const CDiEdge *left = g.get_edge(0, 1);
    ASSERT_NE(left, nullptr);
    // The weights 1.5 and 2.5 differ, so a different weight shows that remove_edge took the record
    // get_edge found and left the other one.
    EXPECT_NE(left->weight, removed_weight);
    EXPECT_EQ(check_invariants(g), "");

    ASSERT_EQ(g.remove_edge(0, 1), 0);
    EXPECT_EQ(g.get_edge(0, 1), nullptr);
    // Once both parallel edges are gone, a third removal fails with -1.
    EXPECT_EQ(g.remove_edge(0, 1), -1);
    EXPECT_EQ(check_invariants(g), "");
}

TEST(Store, SelfLoopIsFoundAndFreedOnce) {
    CDiGraph g(0);
    g.add_node();
    g.add_node();
    // Node 0 ends up with two self-loops and one edge each way to node 1, four edges in all, and
    // all of them go with node 0.
    g.add_edge(0, 0, 1.0);
    g.add_edge(0, 0, 2.0);
    g.add_edge(1, 0, 1.0);
    g.add_edge(0, 1, 1.0);
    const CDiEdge *loop = g.get_edge(0, 0);
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->src, 0);
    EXPECT_EQ(loop->dst, 0);
    EXPECT_EQ(g.num_edges, 4);
    EXPECT_EQ(check_invariants(g), "");

    // Each self-loop sits in both lists of node 0; a double free shows up under ASan.
    ASSERT_EQ(g.remove_node(0), 0);
    EXPECT_EQ(g.num_edges, 0);
    EXPECT_EQ(g.get_node(1)->num_in_edges, 0);
    EXPECT_EQ(g.get_node(1)->num_out_edges, 0);
    EXPECT_EQ(check_invariants(g), "");

    CDiGraph h(0);
    h.add_node();
    h.add_edge(0, 0, 1.0);
    // With a single self-loop, the count must drop from 1 to 0 and not below, even though the
    // record sits in both of the node's lists.
    ASSERT_EQ(h.remove_node(0), 0);
    EXPECT_EQ(h.num_edges, 0);  // one edge, counted down once
}

TEST(Store, RemoveNodeUpdatesNeighbourDegrees) {
    CDiGraph g(0);
    for (int i = 0; i < 3; ++i) g.add_node();
    g.add_edge(0, 1, 1.0);
    g.add_edge(1, 2, 1.0);
    g.add_edge(2, 1, 1.0);
    g.add_edge(0, 2, 1.0);
    g.add_edge(1, 1, 1.0);
    // Removing node 1 takes 0->1, 1->2, 2->1 and the self-loop 1->1 with it, leaving only 0->2.
    ASSERT_EQ(g.remove_node(1), 0);
    EXPECT_EQ(g.num_edges, 1);
    EXPECT_EQ(g.get_node(0)->num_out_edges, 1);
    EXPECT_EQ(g.get_node(0)->num_in_edges, 0);
    EXPECT_EQ(g.get_node(2)->num_in_edges, 1);
    EXPECT_EQ(g.get_node(2)->num_out_edges, 0);
    EXPECT_NE(g.get_edge(0, 2), nullptr);
    EXPECT_EQ(check_invariants(g), "");
}

TEST(Store, CompactionRenumbersNodesAndEdges) {
    CDiGraph g(0);
    for (int i = 0; i < 5; ++i) g.add_node();
    CDiNode *a = g.get_node(0), *b = g.get_node(2), *c = g.get_node(4);
    g.add_edge(0, 4, 1.0);
    g.add_edge(4, 2, 2.0);
    g.add_edge(2, 0, 3.0);
    g.add_edge(4, 4, 4.0);
    g.add_edge(1, 3, 9.0);  // dies with its endpoints
    g.add_edge(3, 2, 9.0);
    g.remove_node(1);
    g.remove_node(3);

    // The live slots 0, 2 and 4 become 0, 1 and 2 in their old order. The same node records move,
    // so endpoints are rewritten: 0->4 becomes 0->2, 4->2 becomes 2->1, 2->0 becomes 1->0 and 4->4
    // becomes 2->2.
    ASSERT_EQ(g.compact_nodes(), 0);
    EXPECT_EQ(g.slot_count(), 3);
    EXPECT_TRUE(g.reusable_node_id->empty());
    EXPECT_EQ((*g.nodes)[0], a);
    EXPECT_EQ((*g.nodes)[1], b);
    EXPECT_EQ((*g.nodes)[2], c);
    const std::multiset<EdgeKey> expected = {{0, 2, 1.0}, {2, 1, 2.0}, {1, 0, 3.0}, {2, 2, 4.0}};
    EXPECT_EQ(edges_of(g), expected);
    EXPECT_EQ(check_invariants(g), "");
    // Compaction empties the free-slot queue, so the next node is appended at slot 3.
    EXPECT_EQ(g.add_node(), 3);
}

TEST(Store, ClearDropsEverythingIncludingFreeSlots) {
    CDiGraph g(0);
    for (int i = 0; i < 4; ++i) g.add_node();
    g.add_edge(0, 1, 1.0);
    g.add_edge(3, 3, 1.0);
    g.remove_node(1);
    g.remove_node(2);
    // Clear also drops the two freed slots, so ids start again from 0 and not from the queue.
    ASSERT_EQ(g.clear(), 0);
    EXPECT_EQ(g.slot_count(), 0);
    EXPECT_EQ(g.num_nodes, 0);
    EXPECT_EQ(g.num_edges, 0);
    EXPECT_EQ(check_invariants(g), "");
    EXPECT_EQ(g.add_node(), 0);
    EXPECT_EQ(g.add_node(), 1);
}

// Every change gives the store a stamp no store had before; lookups and refused changes keep it.
TEST(Store, EveryChangeRenewsTheStamp) {
    std::set<uint64_t> seen;
    CDiGraph g(0);
    // This helper checks that the change succeeded and that the stamp after it is one the test has
    // not seen before.
    auto renews = [&](int32_t result) {
        EXPECT_EQ(result, 0);
        return seen.insert(g.changes).second;
    };
    ASSERT_TRUE(renews(0));
    // add_node returns an id rather than a status, so the id is turned into 0 or -1 for the
    // helper.
    EXPECT_TRUE(renews(g.add_node() == 0 ? 0 : -1));
    EXPECT_TRUE(renews(g.add_node() == 1 ? 0 : -1));
    EXPECT_TRUE(renews(g.add_edge(0, 1, 1.0)));
    const int64_t src[] = {1}, dst[] = {0};
    const double w[] = {2.0};
    EXPECT_TRUE(renews(g.add_edges_bulk(src, dst, w, 1)));
    EXPECT_TRUE(renews(g.remove_edge(0, 1)));
    EXPECT_TRUE(renews(g.remove_node(0)));
    EXPECT_TRUE(renews(g.compact_nodes()));
    EXPECT_TRUE(renews(g.clear()));

    // None of the calls below change the store: one is a lookup and the rest are refused for bad
    // or missing indices or edges. The stamp must therefore stay put.
    const uint64_t before = g.changes;
    CaptureStdout();
    EXPECT_EQ(g.get_node(5), nullptr);
    EXPECT_EQ(g.add_edge(0, 9, 1.0), -1);
    EXPECT_EQ(g.remove_node(3), -1);
    EXPECT_EQ(g.remove_edge(0, 1), -1);
    // The error messages are captured only to keep them off the test output.
    GetCapturedStdout();
    EXPECT_EQ(g.changes, before);

    // A new store, even one at a freed store's address, starts from a stamp of its own.
    for (int i = 0; i < 3; ++i) {
        // Creating and deleting each store lets the allocator hand out the same address again, yet
        // each new stamp must still be unseen.
        auto *other = new CDiGraph(0);
        EXPECT_TRUE(seen.insert(other->changes).second);
        delete other;
    }
}

// Records come from the store's slabs: freed ones are taken again before new slab space, a batch
// takes its records in source order from consecutive addresses, and clear gives every slab back.
TEST(Store, RecordsComeFromSlabsAndFreedOnesAreReused) {
    CDiGraph g(0);
    const int64_t n = 3000;
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(g.add_node(), i);
    std::vector<int64_t> src, dst;
    std::vector<double> w;
    // 3000 nodes with 3 edges each make 9000 edges. For example, source 0 gets destinations 13, 26
    // and 39, and the three destinations of one source always differ.
    for (int64_t i = n - 1; i >= 0; --i)  // sources given in descending order
        for (int64_t k = 1; k <= 3; ++k) {
            src.push_back(i);
            dst.push_back((i * 7 + k * 13) % n);
            w.push_back(static_cast<double>(k));
        }
    ASSERT_EQ(g.add_edges_bulk(src.data(), dst.data(), w.data(), src.size()), 0);
    std::vector<const CDiEdge *> walk;
    for (int64_t i = 0; i < n; ++i)
        for (const CDiEdge *e : out_list(g.get_node(i))) walk.push_back(e);
    // Each step from one edge to the next in this walk must be exactly one record size. So the
    // batch laid its records out in source order at consecutive addresses, even though the sources
    // arrived in descending order.
    for (size_t j = 1; j < walk.size(); ++j)
        ASSERT_EQ(reinterpret_cast<const char *>(walk[j]) - reinterpret_cast<const char *>(walk[j - 1]),
                  static_cast<std::ptrdiff_t>(sizeof(CDiEdge)))
            << "out-lists in slot order are not one forward walk at edge " << j;
    const CDiGraph::RecordStats full = g.record_stats();
    EXPECT_EQ(full.edges.in_use, 3 * n);
    EXPECT_EQ(full.edges.free, 0);
    // The slab space may overshoot the records it holds, but by no more than a factor of two.
    EXPECT_LE(full.edges.bytes, 2 * 3 * n * static_cast<int64_t>(sizeof(CDiEdge)));

    // Many removals: every edge of two nodes in three, and a third of the nodes.
    std::set<const void *> freed;
    // Slots with i % 3 == 0 keep all of their edges. Slots with i % 3 == 1 lose their node and
    // every incident edge. Slots with i % 3 == 2 lose their out-edges one at a time. Every record
    // removed is noted in freed.
    for (int64_t i = 0; i < n; ++i) {
        if (i % 3 == 0) continue;
        for (const CDiEdge *e : out_list(g.get_node(i))) freed.insert(e);
        if (i % 3 == 1) {
            for (const CDiEdge *e : in_list(g.get_node(i))) freed.insert(e);
            freed.insert(g.get_node(i));
            ASSERT_EQ(g.remove_node(i), 0);
        } else
            while (const CDiEdge *e = g.get_node(i)->first_out_edge) ASSERT_EQ(g.remove_edge(i, e->dst), 0);
    }
    ASSERT_EQ(check_invariants(g), "");
    const CDiGraph::RecordStats shrunk = g.record_stats();
    // Removal returns records to the pool instead of the allocator, so in-use and free records
    // still add up to the 9000 edges first made.
    EXPECT_EQ(shrunk.edges.free + shrunk.edges.in_use, 3 * n);
    // The node records freed are those of the i % 3 == 1 slots, n / 3 = 1000 of them.
    EXPECT_EQ(shrunk.nodes.free, n / 3);
    EXPECT_EQ(shrunk.edges.bytes, full.edges.bytes);  // a shrinking store keeps its slabs

    // New records, one at a time and in a batch, take the freed ones until none is left.
    const int64_t reused_nodes = shrunk.nodes.free;
    for (int64_t i = 0; i < reused_nodes; ++i) {
        const int64_t id = g.add_node();
        EXPECT_TRUE(freed.count(g.get_node(id))) << "node record " << i << " is not a freed one";
    }
    int64_t added = 0;
    // Self-loops are added on the kept slots 0, 3, 6 and so on, until half the free edge records
    // are used or the slots run out.
    for (int64_t s = 0; s < n && added < shrunk.edges.free / 2; s += 3, ++added) {
        ASSERT_EQ(g.add_edge(s, s, 0.5), 0);
        EXPECT_TRUE(freed.count(g.get_edge(s, s))) << "edge record " << added << " is not a freed one";
    }
    src.clear(), dst.clear(), w.clear();
    const size_t want = static_cast<size_t>(shrunk.edges.free - added);
    // The loop collects pairs (s, s + k mod n) with both ends live and no edge between them yet,
    // raising k until the batch is exactly as large as the free records left.
    for (int64_t k = 1; src.size() < want; ++k)
        for (int64_t s = 0; s < n && src.size() < want; ++s)
            if (const int64_t d = (s + k) % n; (*g.nodes)[s] && (*g.nodes)[d] && !g.get_edge(s, d))
                src.push_back(s), dst.push_back(d), w.push_back(2.0);
    ASSERT_EQ(g.add_edges_bulk(src.data(), dst.data(), w.data(), src.size()), 0);
    ASSERT_EQ(check_invariants(g), "");
    const CDiGraph::RecordStats refilled = g.record_stats();
    // The batch used every free record and no new slab, so the byte totals are unchanged from the
    // full store.
    EXPECT_EQ(refilled.edges.free, 0);
    EXPECT_EQ(refilled.nodes.free, 0);
    EXPECT_EQ(refilled.edges.bytes, full.edges.bytes);
    EXPECT_EQ(refilled.nodes.bytes, full.nodes.bytes);

    ASSERT_EQ(g.clear(), 0);
    const CDiGraph::RecordStats cleared = g.record_stats();
    // After clear, no slab and no slab byte remains in either pool.
    EXPECT_EQ(cleared.edges.slabs + cleared.nodes.slabs + cleared.edges.bytes + cleared.nodes.bytes, 0);
    ASSERT_EQ(g.add_node(), 0);
    ASSERT_EQ(g.add_edge(0, 0, 1.0), 0);
    EXPECT_EQ(check_invariants(g), "");
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a freed record stays poisoned until it is reused, so reading it through
// a pointer kept past its removal is reported as it would be for a freed heap block.
TEST(StoreDeathTest, ReadingARemovedRecordIsReportedUnderAddressSanitizer) {
    auto build = [](CDiGraph &g) {
        for (int i = 0; i < 3; ++i) g.add_node();
        g.add_edge(0, 1, 2.5);
        g.add_edge(1, 2, 3.5);
    };
    // The read goes through a volatile pointer so that it is not dropped, and ASan must report it
    // as a use-after-poison. The same is then done for a removed node's record.
    EXPECT_DEATH(
        {
            CDiGraph g(0);
            build(g);
            const CDiEdge *e = g.get_edge(0, 1);
            g.remove_edge(0, 1);
            std::printf("%f\n", *static_cast<const volatile double *>(&e->weight));
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            CDiGraph g(0);
            build(g);
            const CDiNode *n = g.get_node(2);
            g.remove_node(2);
            std::printf("%lld\n", static_cast<long long>(*static_cast<const volatile int64_t *>(&n->num_in_edges)));
        },
        "use-after-poison");
}
#endif

// Seeded random operation sequences against the model; invariants checked after every step.
TEST(Store, RandomOperationsKeepInvariantsAndMatchModel) {
    // The test runs 24 seeds of 400 steps each, with the model predicting every result, every
    // message and every id.
    for (uint64_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937_64 rng(seed);
        // Both bounds of pick are inclusive.
        auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
        CDiGraph g(0);
        Model m;
        // Ids slightly past the end or free, so bad requests are exercised too.
        auto any_id = [&]() { return pick(-1, static_cast<int64_t>(m.live.size())); };
        // The result is -1 when no slot is live, and callers then treat it as a bad id.
        auto live_id = [&]() -> int64_t {
            std::vector<int64_t> ids;
            for (size_t i = 0; i < m.live.size(); ++i)
                if (m.live[i]) ids.push_back(static_cast<int64_t>(i));
            return ids.empty() ? -1 : ids[static_cast<size_t>(pick(0, static_cast<int64_t>(ids.size()) - 1))];
        };

        for (int step = 0; step < 400; ++step) {
            // The step is drawn from this mix: add_node 25%, add_edge 35%, bulk add 5%,
            // remove_edge 15%, remove many 2%, remove_node 12%, compact 4% and clear 2%.
            const int64_t op = pick(0, 99);
            // The pool statistics are taken before the step so the slab rule below can compare the
            // two sides.
            const CDiGraph::RecordStats before = g.record_stats();
            CaptureStdout();
            std::string what;
            // Only steps that are refused for a bad or freed id may print anything.
            bool expect_silent = true;
            if (op < 25) {
                what = "add_node";
                const int64_t want = m.next_id();
                EXPECT_EQ(g.add_node(), want);
                // As in the store, an empty queue appends a slot, and otherwise the oldest freed
                // id comes back.
                if (m.queue.empty()) m.live.push_back(true);
                else {
                    m.queue.pop_front();
                    m.live[static_cast<size_t>(want)] = true;
                }
            } else if (op < 60) {
                // Mostly live endpoints; repeated pairs and self-loops come up often in small graphs.
                const bool bad = pick(0, 9) == 0;
                const int64_t s = bad ? any_id() : live_id();
                // One edge in five is a self-loop. Weights run from -1.0 to 3.0 in halves, so
                // parallel edges with equal weights come up often.
                const int64_t d = pick(0, 4) == 0 ? s : (bad ? any_id() : live_id());
                const double w = static_cast<double>(pick(-2, 6)) * 0.5;
                what = "add_edge";
                const bool ok = m.is_live(s) && m.is_live(d);
                expect_silent = ok;
                EXPECT_EQ(g.add_edge(s, d, w), ok ? 0 : -1);
                if (ok) m.edges.emplace(s, d, w);
            } else if (op < 65) {
                // A batch of new distinct pairs, which the store takes in one go.
                what = "add_edges_bulk";
                std::vector<int64_t> src, dst;
                std::vector<double> wt;
                std::set<std::pair<int64_t, int64_t>> batch;
                // m.live can be non-empty while every slot is free. Then live_id returns -1 and
                // the try is skipped.
                for (int64_t tries = pick(1, 60); tries > 0 && m.live.size() > 0; --tries) {
                    const int64_t s = live_id(), d = live_id();
                    // Pairs that already have an edge, or that repeat within the batch, are
                    // skipped, so the batch holds only new distinct pairs.
                    if (s < 0 || m.edge_count(s, d) > 0 || !batch.insert({s, d}).second) continue;
                    src.push_back(s);
                    dst.push_back(d);
                    wt.push_back(static_cast<double>(pick(0, 8)));
                }
                EXPECT_EQ(g.add_edges_bulk(src.data(), dst.data(), wt.data(), src.size()), 0);
                for (size_t i = 0; i < src.size(); ++i) m.edges.emplace(src[i], dst[i], wt[i]);
            } else if (op < 80) {
                const int64_t s = live_id(), d = pick(0, 3) == 0 ? any_id() : live_id();
                what = "remove_edge";
                expect_silent = m.is_live(s) && m.is_live(d);
                // The store is looked up only when both ids are live, because get_edge on a bad id
                // prints a message and would break the silence check.
                const CDiEdge *e = expect_silent ? g.get_edge(s, d) : nullptr;
                const bool has = expect_silent && m.edge_count(s, d) > 0;
                EXPECT_EQ(e != nullptr, has);
                // The weight is read before removal, because the record is freed by it.
                const double w = e ? e->weight : 0.0;
                EXPECT_EQ(g.remove_edge(s, d), has ? 0 : -1);
                if (has) {
                    // Erasing the model entry with the found weight keeps the model in step with
                    // whichever parallel edge the store removed.
                    auto it = m.edges.find({s, d, w});
                    EXPECT_NE(it, m.edges.end());
                    if (it != m.edges.end()) m.edges.erase(it);
                }
            } else if (op < 82) {
                // Many removals at once: each edge goes with even odds.
                what = "remove many edges";
                std::vector<std::pair<int64_t, int64_t>> doomed;
                for (const auto &[s, d, w] : m.edges)
                    if (pick(0, 1)) doomed.emplace_back(s, d);
                for (const auto &[s, d] : doomed) {
                    // A pair with parallel edges appears once per edge in the list of pairs to
                    // remove, and each pass removes the one edge get_edge finds.
                    const CDiEdge *e = g.get_edge(s, d);  // of parallel edges, the one the store finds
                    ASSERT_NE(e, nullptr);
                    auto gone = m.edges.find({s, d, e->weight});
                    ASSERT_NE(gone, m.edges.end());
                    m.edges.erase(gone);
                    ASSERT_EQ(g.remove_edge(s, d), 0);
                }
            } else if (op < 94) {
                const int64_t id = pick(0, 5) == 0 ? any_id() : live_id();
                what = "remove_node";
                const bool ok = m.is_live(id);
                expect_silent = ok;
                EXPECT_EQ(g.remove_node(id), ok ? 0 : -1);
                if (ok) {
                    m.live[static_cast<size_t>(id)] = false;
                    // The freed id goes to the back of the queue, and every edge with that id at
                    // either end goes from the model.
                    m.queue.push_back(id);
                    for (auto it = m.edges.begin(); it != m.edges.end();)
                        it = (std::get<0>(*it) == id || std::get<1>(*it) == id) ? m.edges.erase(it) : std::next(it);
                }
            } else if (op < 98) {
                what = "compact_nodes";
                EXPECT_EQ(g.compact_nodes(), 0);
                // Live ids are numbered 0, 1 and so on in ascending order. The new number is read
                // before emplace inserts, so the first live id maps to 0.
                std::map<int64_t, int64_t> renum;
                for (size_t i = 0; i < m.live.size(); ++i)
                    if (m.live[i]) renum.emplace(static_cast<int64_t>(i), static_cast<int64_t>(renum.size()));
                std::multiset<EdgeKey> moved;
                for (const auto &[s, d, w] : m.edges) moved.emplace(renum.at(s), renum.at(d), w);
                m.edges = moved;
                m.live.assign(renum.size(), true);
                m.queue.clear();
            } else {
                what = "clear";
                EXPECT_EQ(g.clear(), 0);
                m = Model{};
            }
            const std::string printed = GetCapturedStdout();
            // A valid step prints nothing, while a refused one must print some message.
            if (expect_silent) EXPECT_EQ(printed, "") << what;
            else EXPECT_NE(printed, "") << what;

            const std::string broken = check_invariants(g);
            ASSERT_EQ(broken, "") << "after " << what << " at step " << step;
            // Records freed by removals wait in their pool, and new records take them first: a
            // step that needs no more records than wait adds no slab.
            const CDiGraph::RecordStats after = g.record_stats();
            // Each pool is checked on its own. taken is the net change in records in use. When it
            // fits in the free count, the free count drops by exactly that much and no slab is
            // added. For example, 5 free and 3 taken leave 2 free. A removal gives a negative
            // taken, so removing 4 edges raises the free count by 4.
            for (auto [b, a] : {std::pair{before.nodes, after.nodes}, std::pair{before.edges, after.edges}}) {
                if (what == "clear") {
                    ASSERT_EQ(a.slabs + a.bytes + a.free, 0);
                    continue;
                }
                const int64_t taken = a.in_use - b.in_use;
                if (taken <= b.free) {
                    ASSERT_EQ(a.free, b.free - taken) << "after " << what << " at step " << step;
                    ASSERT_EQ(a.slabs, b.slabs) << "after " << what << " at step " << step;
                    ASSERT_EQ(a.bytes, b.bytes);
                } else {
                    // When a step needs more records than were waiting, every free record must be
                    // used up before any new slab space is touched.
                    ASSERT_EQ(a.free, 0) << "after " << what << " at step " << step;
                }
            }
            // The free-slot queue must match the model's in order as well as in content, since
            // that order decides the next ids handed out.
            ASSERT_EQ(std::deque<int64_t>(g.reusable_node_id->begin(), g.reusable_node_id->end()), m.queue);
            ASSERT_EQ(g.slot_count(), static_cast<int64_t>(m.live.size()));
            for (size_t i = 0; i < m.live.size(); ++i) ASSERT_EQ((*g.nodes)[i] != nullptr, m.live[i]);
            ASSERT_EQ(edges_of(g), m.edges) << "after " << what << " at step " << step;
        }
    }
}

}  // namespace
