// Graph store operations. See kestrum.hpp for the contract; list order rules:
// an out-list is sorted by dst, an in-list by src, and a new edge goes after the head when the
// head's key equals its own, and before any later edge with an equal key.
#include "kestrum.hpp"

#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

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

}  // namespace

CDiGraph::CDiGraph(int64_t size) : nodes(nullptr), reusable_node_id(nullptr), num_nodes(0), num_edges(0) {
    std::unique_ptr<std::vector<CDiNode *>> n(new std::vector<CDiNode *>());
    std::unique_ptr<std::deque<int64_t>> q(new std::deque<int64_t>());
    // size is a capacity hint only; no slot is created.
    if (size > 0 && size <= (int64_t(1) << 24)) n->reserve(static_cast<size_t>(size));
    nodes = n.release();
    reusable_node_id = q.release();
}

CDiGraph::~CDiGraph() {
    free_all_records();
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
        nodes->push_back(record.get());  // may throw; the record is then freed and nothing changed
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

int32_t CDiGraph::remove_edge(int64_t src, int64_t dst) {
    CDiEdge *e = get_edge(src, dst);
    if (!e) return -1;
    CDiNode *s = slot_at(e->src);
    CDiNode *d = slot_at(e->dst);
    unlink_from_in_list(d, e);
    --s->num_out_edges;
    unlink_from_out_list(s, e);
    --d->num_in_edges;
    delete e;
    --num_edges;
    return 0;
}

int32_t CDiGraph::remove_node(int64_t id) {
    CDiNode *node = get_node(id);
    if (!node) return -1;
    // The only allocation comes first, so running out of memory changes nothing.
    reusable_node_id->push_back(id);

    CDiEdge *e = node->first_out_edge;
    node->first_out_edge = nullptr;
    while (e) {
        CDiEdge *next = e->next_same_src;
        CDiNode *d = slot_at(e->dst);
        unlink_from_in_list(d, e);
        --d->num_in_edges;
        --num_edges;
        delete e;
        e = next;
    }
    e = node->first_in_edge;
    node->first_in_edge = nullptr;
    while (e) {
        CDiEdge *next = e->next_same_dst;
        CDiNode *s = slot_at(e->src);
        unlink_from_out_list(s, e);
        --s->num_out_edges;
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
            node->id = next_id;
            for (CDiEdge *e = node->first_out_edge; e; e = e->next_same_src) e->src = next_id;
            for (CDiEdge *e = node->first_in_edge; e; e = e->next_same_dst) e->dst = next_id;
        }
        ++next_id;
    }
    nodes->resize(static_cast<size_t>(next_id));
    try {
        nodes->shrink_to_fit();
    } catch (const std::bad_alloc &) {
        // keeping the larger capacity is harmless
    }
    reusable_node_id->clear();
    return 0;
}

int32_t CDiGraph::clear() {
    free_all_records();
    nodes->clear();
    reusable_node_id->clear();
    num_nodes = 0;
    num_edges = 0;
    return 0;
}
