// Graph store operations. See kestrum.hpp for the contract; list order rules:
// an out-list is sorted by dst, an in-list by src, and a new edge goes after the head when the
// head's key equals its own, and before any later edge with an equal key.
//
// A list gets an index (edge_index.hpp) when it grows past kIndexAbove edges and loses it when
// it shrinks below kDropBelow; lists without one are walked. The index finds the position the
// walk would, ties included.
#include "kestrum.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <numeric>
#include <new>
#include <sstream>
#include <stdexcept>

#include "diagnostics.hpp"
#include "edge_index.hpp"
#include "record_slabs.hpp"
#include "scratch.hpp"

namespace tarnis::store {

using common::diag;

// Every record of a store comes from one of these pools.
struct CDiGraphRecords {
    slab::RecordPool<CDiNode> nodes;
    slab::RecordPool<CDiEdge> edges;
};

namespace {

using slab::Taken;
using edge_index::InSide;
using edge_index::kDropBelow;
using edge_index::kIndexAbove;
using edge_index::InIndex;
using edge_index::ListIndex;
using edge_index::OutIndex;
using edge_index::OutSide;


template <class Side>
ListIndex<Side> *&slot_index(CDiGraphIndex *ix, int64_t id);
template <>
OutIndex *&slot_index<OutSide>(CDiGraphIndex *ix, int64_t id) {
    return ix->slots[static_cast<size_t>(id)].out;
}
template <>
InIndex *&slot_index<InSide>(CDiGraphIndex *ix, int64_t id) {
    return ix->slots[static_cast<size_t>(id)].in;
}

// Where a list's index is kept, or null for a list shorter than kDropBelow, which has none: the
// slot table (one more cache miss) is read only for longer lists.
template <class Side>
ListIndex<Side> **list_slot(CDiGraphIndex *ix, int64_t id, CDiNode *node) {
    return Side::count(node) < kDropBelow ? nullptr : &slot_index<Side>(ix, id);
}

template <class Side>
void unlink(CDiNode *owner, CDiEdge *e) noexcept {
    if (Side::prev(e)) Side::next(Side::prev(e)) = Side::next(e);
    else Side::head(owner) = Side::next(e);
    if (Side::next(e)) Side::prev(Side::next(e)) = Side::prev(e);
}

template <class Side>
ListIndex<Side> *index_at(ListIndex<Side> **slot) {
    return slot ? *slot : nullptr;
}

// Where a new edge keyed x goes into one list, decided (and allocated) before any link changes.
template <class Side>
struct ListInsert {
    std::unique_ptr<ListIndex<Side>> built;  // an index the list needs from now on
    typename ListIndex<Side>::Plan plan;     // when the list is (or becomes) indexed
    CDiEdge *pred = nullptr;                 // link after this edge; null: new head
};

template <class Side>
ListInsert<Side> plan_insert(CDiNode *node, ListIndex<Side> *idx, int64_t x) {
    ListInsert<Side> ins;
    if (!idx && Side::count(node) + 1 > kIndexAbove) {
        ins.built = ListIndex<Side>::build(Side::head(node), Side::count(node));
        idx = ins.built.get();
    }
    if (idx) {
        ins.plan = idx->plan(x);
        ins.pred = ins.plan.pred;
        return ins;
    }
    CDiEdge *head = Side::head(node);
    if (!head || Side::key(head) > x) return ins;
    CDiEdge *at = head;
    while (Side::next(at) && Side::key(Side::next(at)) < x) at = Side::next(at);
    ins.pred = at;
    return ins;
}

template <class Side>
void commit_insert(CDiNode *node, ListIndex<Side> **slot, ListInsert<Side> &ins, CDiEdge *e) noexcept {
    if (ins.built) *slot = ins.built.release();  // a list that needs an index is long enough to have a slot
    if (ListIndex<Side> *idx = index_at(slot)) idx->commit(ins.plan, e);
    CDiEdge *&head = Side::head(node);
    if (!ins.pred) {
        Side::next(e) = head;
        if (head) Side::prev(head) = e;
        head = e;
    } else {
        CDiEdge *after = Side::next(ins.pred);
        Side::next(e) = after;
        Side::prev(e) = ins.pred;
        if (after) Side::prev(after) = e;
        Side::next(ins.pred) = e;
    }
    ++Side::count(node);
}

// The first edge keyed x in a list, as a walk from the head finds it.
template <class Side>
CDiEdge *find_first(const CDiNode *node, const ListIndex<Side> *idx, int64_t x) {
    if (idx) return idx->find_first(x);
    for (CDiEdge *e = Side::head(const_cast<CDiNode *>(node)); e; e = Side::next(e)) {
        if (Side::key(e) == x) return e;
        if (Side::key(e) > x) return nullptr;
    }
    return nullptr;
}

// Takes e out of a list's index (if any) after it left the list; a list that got short drops it.
template <class Side>
void forget(CDiNode *node, ListIndex<Side> **slot, const CDiEdge *e) noexcept {
    ListIndex<Side> *idx = index_at(slot);
    if (!idx) return;
    idx->erase(idx->locate(e));
    if (Side::count(node) < kDropBelow) {
        delete idx;
        *slot = nullptr;
    }
}

std::atomic<uint64_t> stamps{0};  // the stamps handed out so far

// Takes e out of its owner's list on one side: links, count and index. Whether the list has an
// index is read from its length before the edge leaves it.
template <class Side>
void drop(CDiGraphIndex *ix, CDiNode *owner, CDiEdge *e) noexcept {
    ListIndex<Side> **slot = list_slot<Side>(ix, Side::owner(e), owner);
    unlink<Side>(owner, e);
    --Side::count(owner);
    forget<Side>(owner, slot, e);
}

}  // namespace

void CDiGraph::note_change() noexcept { changes = stamps.fetch_add(1, std::memory_order_relaxed) + 1; }
void CDiGraph::note_weight_set() noexcept { weights_set = stamps.fetch_add(1, std::memory_order_relaxed) + 1; }

CDiGraph::CDiGraph(int64_t size)
    : nodes(nullptr), reusable_node_id(nullptr), num_nodes(0), num_edges(0), index_(nullptr), records_(nullptr),
      changes(0), weights_set(0) {
    note_change();
    std::unique_ptr<std::vector<CDiNode *>> n(new std::vector<CDiNode *>());
    std::unique_ptr<std::deque<int64_t>> q(new std::deque<int64_t>());
    std::unique_ptr<CDiGraphIndex> ix(new CDiGraphIndex());
    std::unique_ptr<CDiGraphRecords> recs(new CDiGraphRecords());
    // size is a capacity hint only; no slot is created.
    if (size > 0 && size <= (int64_t(1) << 24)) {
        n->reserve(static_cast<size_t>(size));
        ix->slots.reserve(static_cast<size_t>(size));
    }
    nodes = n.release();
    reusable_node_id = q.release();
    index_ = ix.release();
    records_ = recs.release();
}

CDiGraph::~CDiGraph() {
    index_->release_all();
    delete index_;
    delete records_;  // and with them every record
    delete nodes;
    delete reusable_node_id;
}

CDiNode *CDiGraph::slot_at(int64_t id) const {
    return nodes->at(static_cast<size_t>(id));
}

// The live node at slot id, or null after the diagnostic line (bad_index or free_slot, each with
// the id) that the caller's operation prints for it.
CDiNode *CDiGraph::checked_slot(int64_t id, const char *bad_index, const char *free_slot) const {
    if (id < 0 || id >= slot_count()) {
        diag(bad_index, static_cast<long long>(id));
        return nullptr;
    }
    CDiNode *node = (*nodes)[static_cast<size_t>(id)];
    if (!node) diag(free_slot, static_cast<long long>(id));
    return node;
}

CDiNode *CDiGraph::get_node(int64_t id) { return checked_slot(id, "Invalid index: %lld\n", "Node %lld is NULL\n"); }

int64_t CDiGraph::add_node() {
    Taken<CDiNode> record(records_->nodes, 0);
    int64_t id;
    if (reusable_node_id->empty()) {
        id = num_nodes;
        // Either push may throw; the record is then freed and nothing changed.
        index_->slots.emplace_back();
        try {
            nodes->push_back(record.get());
        } catch (...) {
            index_->slots.pop_back();
            throw;
        }
    } else {
        id = reusable_node_id->front();
        reusable_node_id->pop_front();
        if (slot_at(id) != nullptr) {
            note_change();  // the id left the queue all the same
            return -1;
        }
        (*nodes)[static_cast<size_t>(id)] = record.get();
    }
    record.release()->id = id;
    note_change();
    ++num_nodes;
    return id;
}

int32_t CDiGraph::add_edge(int64_t src, int64_t dst, double weight) {
    CDiNode *s = get_node(src);
    CDiNode *d = get_node(dst);
    if (!s || !d) return -1;
    // Everything that can run out of memory happens before the first link changes.
    Taken<CDiEdge> e(records_->edges, src, dst, weight);
    OutIndex **sx = list_slot<OutSide>(index_, src, s);
    InIndex **dx = list_slot<InSide>(index_, dst, d);
    ListInsert<OutSide> out = plan_insert<OutSide>(s, index_at(sx), dst);
    ListInsert<InSide> in = plan_insert<InSide>(d, index_at(dx), src);

    commit_insert<OutSide>(s, sx, out, e.get());
    commit_insert<InSide>(d, dx, in, e.get());
    e.release();
    ++num_edges;
    note_change();
    return 0;
}

CDiEdge *CDiGraph::get_edge(int64_t src, int64_t dst) {
    CDiNode *s = checked_slot(src, "Invalid src index: %lld\n", "Src node %lld is NULL\n");
    if (!s) return nullptr;
    CDiNode *d = checked_slot(dst, "Invalid dst index: %lld\n", "Dst node %lld is NULL\n");
    if (!d) return nullptr;
    // The shorter list (the in-list on a tie) is searched, as a walk would.
    if (s->num_out_edges < d->num_in_edges) return find_first<OutSide>(s, index_at(list_slot<OutSide>(index_, src, s)), dst);
    return find_first<InSide>(d, index_at(list_slot<InSide>(index_, dst, d)), src);
}

int32_t CDiGraph::remove_edge(int64_t src, int64_t dst) {
    CDiEdge *e = get_edge(src, dst);
    if (!e) return -1;
    drop<InSide>(index_, slot_at(e->dst), e);
    drop<OutSide>(index_, slot_at(e->src), e);
    records_->edges.destroy(e);
    --num_edges;
    note_change();
    return 0;
}

// ---- adding a batch ------------------------------------------------------------------------------
// Every list a batch touches is rebuilt once by merging its new edges, sorted by key, into it:
// for distinct pairs the result is the sorted list that adding them one by one produces.
// Everything that allocates (records, merged indexes) comes before the first link changes.

namespace {

template <class T>
using Scratch = common::scratch::vector<T>;


// Stable counting sort of the positions `in` by key[position], a slot below `slots`.
void sort_by_slot(const Scratch<uint32_t> &in, Scratch<uint32_t> &out, const int64_t *key, size_t slots,
                  Scratch<uint32_t> &counts) {
    counts.assign(slots + 1, 0);
    for (uint32_t i : in) ++counts[static_cast<size_t>(key[i]) + 1];
    for (size_t s = 1; s <= slots; ++s) counts[s] += counts[s - 1];
    for (uint32_t i : in) out[counts[static_cast<size_t>(key[i])]++] = i;
}

// New records not yet linked anywhere; given back unless kept, last first, so that the pool
// hands them out again in the same order.
struct NewRecords {
    slab::RecordPool<CDiEdge> &pool;
    Scratch<CDiEdge *> recs;
    bool kept = false;
    ~NewRecords() {
        if (!kept)
            for (size_t i = recs.size(); i-- > 0;) pool.destroy(recs[i]);
    }
};

// One list's share of a batch: its new records in key order and, when the list has or needs an
// index, the index of the merged list.
template <class Side>
struct ListBatch {
    CDiNode *node;
    ListIndex<Side> **slot;
    CDiEdge *const *recs;
    size_t k;
    std::unique_ptr<ListIndex<Side>> index;
};

// The list from `e` on with the k new records merged in: each goes before the first edge with a
// greater key (no key is shared, the pairs being new).
template <class Side>
void merge_into(Scratch<CDiEdge *> &out, CDiEdge *e, CDiEdge *const *recs, size_t k) {
    out.clear();
    size_t j = 0;
    for (; e; e = Side::next(e)) {
        while (j < k && Side::key(recs[j]) < Side::key(e)) out.push_back(recs[j++]);
        out.push_back(e);
    }
    while (j < k) out.push_back(recs[j++]);
}

// Splits `seq` (records by owner, then key) into lists and prepares each; only allocates.
template <class Side>
void plan_batches(CDiNode *const *nodes, CDiGraphIndex *ix, const Scratch<CDiEdge *> &seq,
                  Scratch<ListBatch<Side>> &out) {
    Scratch<CDiEdge *> merged;
    for (size_t at = 0; at < seq.size();) {
        const int64_t id = Side::owner(seq[at]);
        size_t end = at + 1;
        while (end < seq.size() && Side::owner(seq[end]) == id) ++end;
        ListBatch<Side> b{nodes[id], &slot_index<Side>(ix, id), seq.data() + at, end - at, nullptr};
        const int64_t total = Side::count(b.node) + static_cast<int64_t>(b.k);
        if (*b.slot || total > kIndexAbove) {
            merge_into<Side>(merged, Side::head(b.node), b.recs, b.k);
            b.index = ListIndex<Side>::build_from(merged.data(), total);
        }
        out.push_back(std::move(b));
        at = end;
    }
}

template <class Side>
void link_after(CDiNode *node, CDiEdge *pred, CDiEdge *e, CDiEdge *succ) noexcept {
    Side::prev(e) = pred;
    Side::next(e) = succ;
    if (pred) Side::next(pred) = e;
    else Side::head(node) = e;
    if (succ) Side::prev(succ) = e;
}

template <class Side>
void commit_batch(ListBatch<Side> &b) noexcept {
    if (b.index) {
        // The merged order is the index's; the links follow it.
        CDiEdge *pred = nullptr;
        for (const auto &d : b.index->blocks()) {
            for (uint32_t i = 0; i < d.block->count; ++i) {
                CDiEdge *e = d.block->items()[i];
                link_after<Side>(b.node, pred, e, nullptr);
                pred = e;
            }
        }
        delete *b.slot;
        *b.slot = b.index.release();
    } else {
        CDiEdge *pred = nullptr, *at = Side::head(b.node);
        for (size_t j = 0; j < b.k; ++j) {
            CDiEdge *e = b.recs[j];
            while (at && Side::key(at) < Side::key(e)) {
                pred = at;
                at = Side::next(at);
            }
            link_after<Side>(b.node, pred, e, at);
            pred = e;
        }
    }
    Side::count(b.node) += static_cast<int64_t>(b.k);
}

}  // namespace

bool CDiGraph::bulk_pays(size_t n) const {
    return n >= 256 && n * 8 >= static_cast<size_t>(slot_count()) && n * 4 >= static_cast<size_t>(num_edges);
}

int32_t CDiGraph::add_edges_bulk(const int64_t *src, const int64_t *dst, const double *weight, size_t n) {
    if (n == 0) return 0;
    if (n >= UINT32_MAX) return 1;
    const size_t slots = static_cast<size_t>(slot_count());
    CDiNode *const *node = nodes->data();
    auto live = [&](int64_t id) { return id >= 0 && static_cast<size_t>(id) < slots && node[id]; };
    for (size_t i = 0; i < n; ++i)
        if (!live(src[i]) || !live(dst[i])) return 1;

    // Positions by (src, dst) and by (dst, src), from stable counting sorts.
    Scratch<uint32_t> by_src(n), by_dst(n), counts;
    std::iota(by_dst.begin(), by_dst.end(), 0u);
    sort_by_slot(by_dst, by_src, dst, slots, counts);
    sort_by_slot(by_src, by_dst, src, slots, counts);
    by_src.swap(by_dst);
    sort_by_slot(by_src, by_dst, dst, slots, counts);
    counts = {};
    for (size_t j = 1; j < n; ++j)
        if (src[by_src[j]] == src[by_src[j - 1]] && dst[by_src[j]] == dst[by_src[j - 1]]) return 1;
    if (num_edges > 0) {
        for (size_t i = 0; i < n; ++i) {
            CDiNode *s = node[src[i]], *d = node[dst[i]];
            if (!s->num_out_edges || !d->num_in_edges) continue;
            const CDiEdge *found = s->num_out_edges < d->num_in_edges
                                       ? find_first<OutSide>(s, index_at(list_slot<OutSide>(index_, src[i], s)), dst[i])
                                       : find_first<InSide>(d, index_at(list_slot<InSide>(index_, dst[i], d)), src[i]);
            if (found) return 1;
        }
    }

    // Records are made in source order, so that walking an out-list walks memory forwards.
    NewRecords made{records_->edges, {}};
    made.recs.reserve(n);
    records_->edges.reserve(n);
    for (uint32_t i : by_src) made.recs.push_back(records_->edges.make(src[i], dst[i], weight[i]));
    Scratch<CDiEdge *> in_seq(n);
    {
        Scratch<uint32_t> &place = by_src;  // position of each input in made.recs
        Scratch<uint32_t> order(by_src);
        for (size_t j = 0; j < n; ++j) place[order[j]] = static_cast<uint32_t>(j);
        for (size_t j = 0; j < n; ++j) in_seq[j] = made.recs[place[by_dst[j]]];
    }
    Scratch<ListBatch<OutSide>> outs;
    Scratch<ListBatch<InSide>> ins;
    plan_batches<OutSide>(node, index_, made.recs, outs);
    plan_batches<InSide>(node, index_, in_seq, ins);

    for (ListBatch<OutSide> &b : outs) commit_batch(b);
    for (ListBatch<InSide> &b : ins) commit_batch(b);
    made.kept = true;
    num_edges += static_cast<int64_t>(n);
    note_change();
    return 0;
}

// Frees every edge of node's Near list, taking each out of its far end's list on the Far side.
template <class Near, class Far>
void CDiGraph::detach_all(CDiNode *node) {
    CDiEdge *e = Near::head(node);
    Near::head(node) = nullptr;
    while (e) {
        CDiEdge *next = Near::next(e);
        drop<Far>(index_, slot_at(Far::owner(e)), e);
        --num_edges;
        records_->edges.destroy(e);
        e = next;
    }
}

int32_t CDiGraph::remove_node(int64_t id) {
    CDiNode *node = get_node(id);
    if (!node) return -1;
    // The only allocation comes first, so running out of memory changes nothing.
    reusable_node_id->push_back(id);
    // The node's own indexes go first; a self-loop then leaves its in-list by links alone.
    index_->release(static_cast<size_t>(id));

    detach_all<OutSide, InSide>(node);
    detach_all<InSide, OutSide>(node);
    records_->nodes.destroy(node);
    (*nodes)[static_cast<size_t>(id)] = nullptr;
    --num_nodes;
    note_change();
    return 0;
}

int32_t CDiGraph::compact_nodes() {
    int64_t next_id = 0;
    const int64_t count = slot_count();
    for (int64_t i = 0; i < count; ++i) {
        CDiNode *node = (*nodes)[static_cast<size_t>(i)];
        if (!node) continue;
        if (node->id != next_id) {
            (*nodes)[static_cast<size_t>(next_id)] = node;
            (*nodes)[static_cast<size_t>(i)] = nullptr;
            index_->slots[static_cast<size_t>(next_id)] = index_->slots[static_cast<size_t>(i)];
            index_->slots[static_cast<size_t>(i)] = {};
            node->id = next_id;
            for (CDiEdge *e = node->first_out_edge; e; e = e->next_same_src) e->src = next_id;
            for (CDiEdge *e = node->first_in_edge; e; e = e->next_same_dst) e->dst = next_id;
        }
        ++next_id;
    }
    nodes->resize(static_cast<size_t>(next_id));
    index_->slots.resize(static_cast<size_t>(next_id));
    // Keys were renumbered in order: blocks stay sorted, only their cached first keys change.
    for (edge_index::SlotIndexes &x : index_->slots) {
        if (x.out) x.out->refresh_keys();
        if (x.in) x.in->refresh_keys();
    }
    try {
        nodes->shrink_to_fit();
        index_->slots.shrink_to_fit();
    } catch (const std::bad_alloc &) {
        // keeping the larger capacity is harmless
    }
    reusable_node_id->clear();
    note_change();
    return 0;
}

int32_t CDiGraph::clear() {
    records_->edges.release_all();
    records_->nodes.release_all();
    index_->release_all();
    index_->slots.clear();
    nodes->clear();
    reusable_node_id->clear();
    num_nodes = 0;
    num_edges = 0;
    note_change();
    return 0;
}

// ---- diagnostics -----------------------------------------------------------------------------------

CDiGraph::RecordStats CDiGraph::record_stats() const {
    auto kind = [](const slab::Pool &p) {
        return RecordStats::Kind{static_cast<int64_t>(p.in_use()), static_cast<int64_t>(p.free_records()),
                                 static_cast<int64_t>(p.slab_count()), static_cast<int64_t>(p.slab_bytes())};
    };
    return {kind(records_->nodes), kind(records_->edges)};
}

CDiGraph::IndexStats CDiGraph::index_stats() const {
    IndexStats st{0, 0, 0,
                  static_cast<int64_t>(sizeof(CDiGraphIndex) +
                                       index_->slots.capacity() * sizeof(edge_index::SlotIndexes))};
    auto add = [&](const auto *idx) {
        if (!idx) return;
        ++st.lists;
        st.bytes += static_cast<int64_t>(idx->bytes());
        for (const auto &d : idx->blocks()) st.entries += d.block->count;
    };
    for (const edge_index::SlotIndexes &x : index_->slots) {
        add(x.out);
        add(x.in);
    }
    return st;
}

namespace {

template <class Side>
void check_list(std::ostringstream &err, int64_t id, CDiNode *node, const ListIndex<Side> *idx, const char *what) {
    const int64_t count = Side::count(node);
    if (!idx) {
        if (count > kIndexAbove) err << what << " of " << id << " has " << count << " edges but no index; ";
        return;
    }
    if (count < kDropBelow) err << what << " of " << id << " is indexed with only " << count << " edges; ";
    CDiEdge *e = Side::head(node);
    int64_t seen = 0;
    const auto &dir = idx->blocks();
    for (size_t b = 0; b < dir.size(); ++b) {
        const edge_index::Block *blk = dir[b].block;
        if (blk->count == 0 || blk->count > blk->cap) err << what << " of " << id << ": block " << b << " holds " << blk->count << "; ";
        if (dir.size() > 1 && blk->cap != edge_index::kBlockMax) err << what << " of " << id << ": short block in a chain; ";
        if (blk->count && dir[b].first != Side::key(blk->first()))
            err << what << " of " << id << ": stale first key in block " << b << "; ";
        for (uint32_t i = 0; i < blk->count; ++i, ++seen) {
            if (blk->items()[i] != e) {
                err << what << " of " << id << ": index entry " << seen << " differs from the list; ";
                return;
            }
            e = Side::next(e);
        }
    }
    if (e || seen != count) err << what << " of " << id << ": index holds " << seen << " of " << count << " edges; ";
}

}  // namespace

std::string CDiGraph::index_fault() const {
    std::ostringstream err;
    if (index_->slots.size() != nodes->size()) {
        err << "index table has " << index_->slots.size() << " entries for " << nodes->size() << " slots; ";
        return err.str();
    }
    for (size_t i = 0; i < nodes->size(); ++i) {
        CDiNode *node = (*nodes)[i];
        const edge_index::SlotIndexes &x = index_->slots[i];
        if (!node) {
            if (x.out || x.in) err << "free slot " << i << " has an index; ";
            continue;
        }
        check_list<OutSide>(err, static_cast<int64_t>(i), node, x.out, "out-list");
        check_list<InSide>(err, static_cast<int64_t>(i), node, x.in, "in-list");
    }
    return err.str();
}

}  // namespace tarnis::store
