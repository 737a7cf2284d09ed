// The native graph store: numbered node slots and intrusive, doubly linked edge lists.
//
// Slot reuse. add_node takes the free slot that was freed first (remove_node queues slots in
// the order it frees them); only when none is free does it append a new slot. compact_nodes
// closes every gap, keeping the live slots' order, and forgets the queue; clear empties all.
//
// Invariants (checked after every step of the randomised model test in tests/cpp/test_store.cpp):
//  - slot i is null (free) or holds a node whose id is i; num_nodes counts the live slots;
//  - the free-slot queue holds each free slot exactly once, so slot_count() = num_nodes + its length;
//  - every edge is in exactly one out-list (its src's) and one in-list (its dst's), both endpoints
//    live; the back links mirror the forward links; num_out_edges/num_in_edges are the list
//    lengths and num_edges their sum;
//  - an out-list is sorted by dst, an in-list by src; a new edge with an equal key goes after the
//    list's head when the head's key is equal, and before any later edge with an equal key;
//  - a list's index (edge_index.hpp), where it has one, mirrors the list (index_fault() == "").
//
// Cost (d = a list's length; lists longer than the index threshold search in O(log d)):
//  - add_node O(1) amortised; get_node O(1);
//  - add_edge, get_edge, remove_edge: a search of the shorter of the two lists, O(d) walked or
//    O(log d) indexed, plus O(1) relinking;
//  - remove_node: one unlink per incident edge, each O(1) plus its far list's index upkeep;
//  - add_edges_bulk(n): O(n + slot_count() + the lengths of the lists it touches);
//  - compact_nodes and clear: O(slots + edges).
//
// What each operation invalidates: records never move, so CDiNode* and CDiEdge* stay valid until
// their node or edge is removed (remove_edge frees that record; remove_node frees the node and
// every incident record; clear frees all). Slot ids are names, not handles: a freed id comes back
// for the next add_node, and compact_nodes renumbers every live slot (ids, src and dst fields
// change, records stay). add_node may grow the slot array (pointers into it, not the nodes, move).
//
// Where records live: the store carves them from slabs of its own (record_slabs.hpp), nodes and
// edges apart. A freed record is reused by the store's next record of its kind before new slab
// space is taken, so a pointer kept past its record's removal may point at a different record
// later. Slabs go back to the system only at clear and at the store's end: a store that shrinks
// keeps its memory for the records it adds later. add_edges_bulk takes its records in the order
// of their sources, so that walking the out-lists one node after another walks memory forwards.
//
// The records below are read directly by the PageRank kernel, which is built as a separate
// extension module from this same header: field order, widths and signedness are a contract.
// Operations report failure with -1 or nullptr (plus one diagnostic line on stdout for a bad
// index or a free slot); only exhausted memory escapes as std::bad_alloc, and every operation
// that allocates does so before it changes anything.
//
// Long lists also get an ordered index that the store keeps beside the records (see
// edge_index.hpp), so adding, finding and removing an edge costs a logarithm of the degree
// instead of a walk. The index never changes what the lists hold or their order.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace tarnis::store {

struct CDiEdge;
struct CDiGraphIndex;    // private to the store's implementation
struct CDiGraphRecords;  // likewise: the slabs the records come from

struct CDiNode {
    int64_t id;
    CDiEdge *first_in_edge;
    int64_t num_in_edges;
    CDiEdge *first_out_edge;
    int64_t num_out_edges;

    explicit CDiNode(int64_t id_)
        : id(id_), first_in_edge(nullptr), num_in_edges(0), first_out_edge(nullptr), num_out_edges(0) {}
};

struct CDiEdge {
    int64_t src;
    int64_t dst;
    double weight;
    CDiEdge *next_same_src;
    CDiEdge *prev_same_src;
    CDiEdge *next_same_dst;
    CDiEdge *prev_same_dst;

    CDiEdge(int64_t src_, int64_t dst_, double weight_)
        : src(src_), dst(dst_), weight(weight_), next_same_src(nullptr), prev_same_src(nullptr),
          next_same_dst(nullptr), prev_same_dst(nullptr) {}
};

struct CDiGraph {
    std::vector<CDiNode *> *nodes;          // slot array; nullptr entries are free slots
    std::deque<int64_t> *reusable_node_id;  // free slot ids, oldest freed first
    int64_t num_nodes;
    int64_t num_edges;

    explicit CDiGraph(int64_t size);
    ~CDiGraph();
    CDiGraph(const CDiGraph &) = delete;
    CDiGraph &operator=(const CDiGraph &) = delete;

    int64_t add_node();
    int32_t add_edge(int64_t src, int64_t dst, double weight);
    int32_t remove_node(int64_t id);
    int32_t remove_edge(int64_t src, int64_t dst);
    int32_t clear();
    int32_t compact_nodes();
    CDiNode *get_node(int64_t id);
    CDiEdge *get_edge(int64_t src, int64_t dst);

    // Adds edges (src[i], dst[i], weight[i]) leaving every list exactly as add_edge called for
    // each in turn would, but sorts the batch instead of searching the lists once per edge. Only
    // for a batch of distinct pairs between live slots, none of them in the graph yet: any other
    // batch changes nothing and returns 1, so that the caller can add its edges one at a time
    // (and get each one's own failure). Returns 0 once all are in; std::bad_alloc changes nothing.
    int32_t add_edges_bulk(const int64_t *src, const int64_t *dst, const double *weight, size_t n);
    // Whether add_edges_bulk beats add_edge for a batch of n: sorting costs time in the slot
    // count and relinking a list costs its length, so small batches go one at a time.
    bool bulk_pays(size_t n) const;

    // Number of slots, live and free.
    int64_t slot_count() const { return static_cast<int64_t>(nodes->size()); }

    // For tests and benchmarks: the size of the list indexes, and a self-check that returns ""
    // when every index mirrors its list, else a description of the first difference.
    struct IndexStats {
        int64_t lists;        // indexed lists
        int64_t entries;      // edges referenced by them (an edge can be in two)
        int64_t bytes;        // memory the indexes use
        int64_t table_bytes;  // memory of the per-slot table that finds them
    };
    IndexStats index_stats() const;
    std::string index_fault() const;

    // For tests and benchmarks: the slabs the records come from (record_slabs.hpp). The records
    // in use are as many as num_nodes and num_edges; freed ones wait for reuse.
    struct RecordStats {
        struct Kind {
            int64_t in_use;
            int64_t free;   // freed, waiting for reuse
            int64_t slabs;
            int64_t bytes;  // memory of the slabs
        } nodes, edges;
    };
    RecordStats record_stats() const;

    // Renews `changes`. Every operation that changes the store does; its owner may too, for a
    // change of its own that belongs with the store (the graph module's name map replaced).
    void note_change() noexcept;
    // Renews `weights_set`: an edge's weight was set in place (the graph module's weight update),
    // which changes no list and so leaves `changes` as it was.
    void note_weight_set() noexcept;

  private:
    CDiNode *checked_slot(int64_t id, const char *bad_index, const char *free_slot) const;
    CDiNode *slot_at(int64_t id) const;  // bounds-checked; std::out_of_range on a broken invariant
    template <class Near, class Far>
    void detach_all(CDiNode *node);  // remove_node's unlinking of one of its lists

    // After the public fields, which the PageRank kernel reads by layout.
    CDiGraphIndex *index_;
    CDiGraphRecords *records_;

  public:
    // A stamp that every change renews, drawn from one count for the whole process: no two states
    // of any stores share a stamp, not even a new store at a freed one's address. Code that runs
    // something between reading the store and using what it read compares stamps.
    uint64_t changes;
    // A stamp from the same count, renewed by every weight set in place: with `changes`, what a
    // copy of the weights (the PageRank kernel's in-edge lists) was made from.
    uint64_t weights_set;
};

}  // namespace tarnis::store
