// Graph store operations. See kestrum.hpp for the contract; list order rules:
// an out-list is sorted by dst, an in-list by src, and a new edge goes after the head when the
// head's key equals its own, and before any later edge with an equal key.
//
// A list gets an index (edge_index.hpp) when it grows past kIndexAbove edges and loses it when
// it shrinks below kDropBelow; lists without one are walked. The index finds the position the
// walk would, ties included.
#include "kestrum.hpp"

#include <cstdio>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>

#include "edge_index.hpp"

namespace {

using kestrum_index::InSide;
using kestrum_index::kDropBelow;
using kestrum_index::kIndexAbove;
using kestrum_index::InIndex;
using kestrum_index::ListIndex;
using kestrum_index::OutIndex;
using kestrum_index::OutSide;

// Diagnostics go straight to the process's stdout, bypassing the interpreter's sys.stdout.
template <typename... Args>
void diag(const char *fmt, Args... args) {
    std::printf(fmt, args...);
    std::fflush(stdout);
}

void unlink_from_in_list(CDiNode *dst_node, CDiEdge *e) {
    if (e->prev_same_dst) e->prev_same_dst->next_same_dst = e->next_same_dst;
    else dst_node->first_in_edge = e->next_same_dst;
    if (e->next_same_dst) e->next_same_dst->prev_same_dst = e->prev_same_dst;
}

void unlink_from_out_list(CDiNode *src_node, CDiEdge *e) {
    if (e->prev_same_src) e->prev_same_src->next_same_src = e->next_same_src;
    else src_node->first_out_edge = e->next_same_src;
    if (e->next_same_src) e->next_same_src->prev_same_src = e->prev_same_src;
}

// Where a list's index is kept, or null for a list shorter than kDropBelow, which has none: the
// slot table (one more cache miss) is read only for longer lists.
OutIndex **out_slot(CDiGraphIndex *ix, int64_t id, const CDiNode *node) {
    return node->num_out_edges < kDropBelow ? nullptr : &ix->slots[static_cast<size_t>(id)].out;
}

InIndex **in_slot(CDiGraphIndex *ix, int64_t id, const CDiNode *node) {
    return node->num_in_edges < kDropBelow ? nullptr : &ix->slots[static_cast<size_t>(id)].in;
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

}  // namespace

CDiGraph::CDiGraph(int64_t size)
    : nodes(nullptr), reusable_node_id(nullptr), num_nodes(0), num_edges(0), index_(nullptr) {
    std::unique_ptr<std::vector<CDiNode *>> n(new std::vector<CDiNode *>());
    std::unique_ptr<std::deque<int64_t>> q(new std::deque<int64_t>());
    std::unique_ptr<CDiGraphIndex> ix(new CDiGraphIndex());
    // size is a capacity hint only; no slot is created.
    if (size > 0 && size <= (int64_t(1) << 24)) {
        n->reserve(static_cast<size_t>(size));
        ix->slots.reserve(static_cast<size_t>(size));
    }
    nodes = n.release();
    reusable_node_id = q.release();
    index_ = ix.release();
}

CDiGraph::~CDiGraph() {
    free_all_records();
    index_->release_all();
    delete index_;
    delete nodes;
    delete reusable_node_id;
}

CDiNode *CDiGraph::slot_at(int64_t id) const {
    return nodes->at(static_cast<size_t>(id));
}

void CDiGraph::free_all_records() {
    for (CDiNode *node : *nodes) {
        if (!node) continue;
        CDiEdge *e = node->first_out_edge;  // each edge is owned through its source's out-list
        while (e) {
            CDiEdge *next = e->next_same_src;
            delete e;
            e = next;
        }
        delete node;
    }
}

CDiNode *CDiGraph::get_node(int64_t id) {
    if (id < 0 || id >= slot_count()) {
        diag("Invalid index: %lld\n", static_cast<long long>(id));
        return nullptr;
    }
    CDiNode *node = (*nodes)[static_cast<size_t>(id)];
    if (!node) {
        diag("Node %lld is NULL\n", static_cast<long long>(id));
        return nullptr;
    }
    return node;
}

int64_t CDiGraph::add_node() {
    std::unique_ptr<CDiNode> record(new CDiNode(0));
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
        if (slot_at(id) != nullptr) return -1;
        (*nodes)[static_cast<size_t>(id)] = record.get();
    }
    record.release()->id = id;
    ++num_nodes;
    return id;
}

int32_t CDiGraph::add_edge(int64_t src, int64_t dst, double weight) {
    CDiNode *s = get_node(src);
    CDiNode *d = get_node(dst);
    if (!s || !d) return -1;
    // Everything that can run out of memory happens before the first link changes.
    std::unique_ptr<CDiEdge> e(new CDiEdge(src, dst, weight));
    OutIndex **sx = out_slot(index_, src, s);
    InIndex **dx = in_slot(index_, dst, d);
    ListInsert<OutSide> out = plan_insert<OutSide>(s, index_at(sx), dst);
    ListInsert<InSide> in = plan_insert<InSide>(d, index_at(dx), src);

    commit_insert<OutSide>(s, sx, out, e.get());
    commit_insert<InSide>(d, dx, in, e.get());
    e.release();
    ++num_edges;
    return 0;
}

CDiEdge *CDiGraph::get_edge(int64_t src, int64_t dst) {
    if (src < 0 || src >= slot_count()) {
        diag("Invalid src index: %lld\n", static_cast<long long>(src));
        return nullptr;
    }
    CDiNode *s = (*nodes)[static_cast<size_t>(src)];
    if (!s) {
        diag("Src node %lld is NULL\n", static_cast<long long>(src));
        return nullptr;
    }
    if (dst < 0 || dst >= slot_count()) {
        diag("Invalid dst index: %lld\n", static_cast<long long>(dst));
        return nullptr;
    }
    CDiNode *d = (*nodes)[static_cast<size_t>(dst)];
    if (!d) {
        diag("Dst node %lld is NULL\n", static_cast<long long>(dst));
        return nullptr;
    }
    // The shorter list (the in-list on a tie) is searched, as a walk would.
    if (s->num_out_edges < d->num_in_edges) return find_first<OutSide>(s, index_at(out_slot(index_, src, s)), dst);
    return find_first<InSide>(d, index_at(in_slot(index_, dst, d)), src);
}

int32_t CDiGraph::remove_edge(int64_t src, int64_t dst) {
    CDiEdge *e = get_edge(src, dst);
    if (!e) return -1;
    CDiNode *s = slot_at(e->src);
    CDiNode *d = slot_at(e->dst);
    // Whether a list has an index is read from its length before the edge leaves it.
    InIndex **dx = in_slot(index_, e->dst, d);
    OutIndex **sx = out_slot(index_, e->src, s);
    unlink_from_in_list(d, e);
    --s->num_out_edges;
    unlink_from_out_list(s, e);
    --d->num_in_edges;
    forget<InSide>(d, dx, e);
    forget<OutSide>(s, sx, e);
    delete e;
    --num_edges;
    return 0;
}

int32_t CDiGraph::remove_node(int64_t id) {
    CDiNode *node = get_node(id);
    if (!node) return -1;
    // The only allocation comes first, so running out of memory changes nothing.
    reusable_node_id->push_back(id);
    // The node's own indexes go first; a self-loop then leaves its in-list by links alone.
    index_->release(static_cast<size_t>(id));

    CDiEdge *e = node->first_out_edge;
    node->first_out_edge = nullptr;
    while (e) {
        CDiEdge *next = e->next_same_src;
        CDiNode *d = slot_at(e->dst);
        InIndex **dx = in_slot(index_, e->dst, d);
        unlink_from_in_list(d, e);
        --d->num_in_edges;
        forget<InSide>(d, dx, e);
        --num_edges;
        delete e;
        e = next;
    }
    e = node->first_in_edge;
    node->first_in_edge = nullptr;
    while (e) {
        CDiEdge *next = e->next_same_dst;
        CDiNode *s = slot_at(e->src);
        OutIndex **sx = out_slot(index_, e->src, s);
        unlink_from_out_list(s, e);
        --s->num_out_edges;
        forget<OutSide>(s, sx, e);
        --num_edges;
        delete e;
        e = next;
    }
    delete node;
    (*nodes)[static_cast<size_t>(id)] = nullptr;
    --num_nodes;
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
    for (kestrum_index::SlotIndexes &x : index_->slots) {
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
    return 0;
}

int32_t CDiGraph::clear() {
    free_all_records();
    index_->release_all();
    index_->slots.clear();
    nodes->clear();
    reusable_node_id->clear();
    num_nodes = 0;
    num_edges = 0;
    return 0;
}

// ---- diagnostics of the indexes -----------------------------------------------------------------

CDiGraph::IndexStats CDiGraph::index_stats() const {
    IndexStats st{0, 0, 0,
                  static_cast<int64_t>(sizeof(CDiGraphIndex) +
                                       index_->slots.capacity() * sizeof(kestrum_index::SlotIndexes))};
    auto add = [&](const auto *idx) {
        if (!idx) return;
        ++st.lists;
        st.bytes += static_cast<int64_t>(idx->bytes());
        for (const auto &d : idx->blocks()) st.entries += d.block->count;
    };
    for (const kestrum_index::SlotIndexes &x : index_->slots) {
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
        const kestrum_index::Block *blk = dir[b].block;
        if (blk->count == 0 || blk->count > blk->cap) err << what << " of " << id << ": block " << b << " holds " << blk->count << "; ";
        if (dir.size() > 1 && blk->cap != kestrum_index::kBlockMax) err << what << " of " << id << ": short block in a chain; ";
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
        const kestrum_index::SlotIndexes &x = index_->slots[i];
        if (!node) {
            if (x.out || x.in) err << "free slot " << i << " has an index; ";
            continue;
        }
        check_list<OutSide>(err, static_cast<int64_t>(i), node, x.out, "out-list");
        check_list<InSide>(err, static_cast<int64_t>(i), node, x.in, "in-list");
    }
    return err.str();
}
