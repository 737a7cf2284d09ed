// What DiGraph's sources share (graph_ops.cpp, graph_nodes.cpp, graph_edges.cpp, graph_slot_packing.cpp
// and graph_type.cpp, the graph's behaviour; graph_slot_names.cpp and graph_batch.cpp, its fast paths): the store with its slot names, and the rules every operation
// follows while Python code may run inside it.
//
// DiGraph is one native store plus three dictionaries kept in step:
//   node_name2idx_map  name -> slot index
//   edge_name2idx_map  (src, dst) -> 0, the ordered set of edges
//   name2attr_map      name or (src, dst) -> the attribute dict (shared, never copied)
#pragma once

#include "frame/fast_path.hpp"
#include "graph/graph_module.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarnis::py {

// The name each store slot was added under, kept beside the public dictionaries so that
// remove_node can build a node's edge keys from its own lists instead of sweeping every key.
// node_name2idx_map is public and can be replaced or edited, so the names are only trusted
// while `paired` holds:
//   every live slot has a recorded name that is a plain str (or None), no two alike, and
//   edge_name2idx_map holds exactly one key per store edge: (name of its src, name of its dst).
// Then the keys a sweep would find for a name are exactly the keys of that node's edges. Any
// operation that might break this (an edge added or removed through map indices that disagree
// with the recorded names, a name recorded twice, an operation stopped halfway) drops `paired`
// until clear() or __init__ starts afresh; remove_node then sweeps.
//
// The set of recorded names holds only plain strs and None, which can form no reference cycle;
// it is kept out of the collector's sight (see new_name_set), so no caller can reach it and
// change what remove_node relies on.
struct SlotNames {
    std::vector<PyObject *> names;  // strong references, one per slot; null for a free slot
    PyObject *live = nullptr;       // set of the recorded names, kept while `paired` holds
    bool paired = true;

    SlotNames() = default;
    SlotNames(const SlotNames &) = delete;
    SlotNames &operator=(const SlotNames &) = delete;
    ~SlotNames() {
        Py_XDECREF(live);
        for (PyObject *name : names) Py_XDECREF(name);
    }
};

// The store of a DiGraph, with its slot names in the same allocation: the object itself keeps
// only the fields the PageRank module reads. Every store a DiGraph holds is one of these.
struct NamedStore : store::CDiGraph {
    SlotNames names;
    // Non-zero while an operation changes the store and the dictionaries together; Python code
    // that runs meanwhile may read the graph but not change it. The count is of the operations of
    // process `writing_process`: a child made by fork() while another thread ranked the graph
    // does not have that thread, so the count it copied is not its own (see Writing).
    int writing = 0;
    long writing_process = 0;
    explicit NamedStore(int64_t size) : store::CDiGraph(size) {}
};

namespace graph {

inline DiGraphObject *as_graph(PyObject *self) { return reinterpret_cast<DiGraphObject *>(self); }

inline NamedStore *named(const DiGraphObject *o) { return static_cast<NamedStore *>(o->graph); }

// The slot names of a graph's store; null while it has none.
inline SlotNames *names_of(const DiGraphObject *o) { return o->graph ? &named(o)->names : nullptr; }

// ---- Python code inside an operation ------------------------------------------------------------

inline void raise_changed() { PyErr_SetString(PyExc_RuntimeError, "The graph was changed during the operation."); }

// The stamp of the graph's store (CDiGraph::changes), renewed by every change of the store and by
// its replacement: what an operation looked up is in force while the stamp is the one it read.
inline uint64_t stamp(const DiGraphObject *o) { return o->graph ? o->graph->changes : 0; }

// An operation's own working container (its copy of the caller's list, the names or keys it has
// collected), kept out of the collector's sight: the Python code the operation runs cannot reach
// it through gc.get_referrers() and empty it under the operation. Only the operation refers to
// it, so it is part of no cycle. A dict tracks itself again once it holds a container, so this
// serves lists and sets, and dicts of plain keys and values only. Null stays null.
inline PyObject *kept_private(PyObject *c) {
    if (c) PyObject_GC_UnTrack(c);
    return c;
}

class Writing;
// This thread's open Writing spans, innermost first.
inline thread_local Writing *t_open_spans = nullptr;
inline void count_spans_after_fork();
// This process's id, renewed in a child by the at-fork handler (each module that includes this
// keeps and renews its own copy, so that all agree on the id in force).
inline long g_process = [] {
    pthread_atfork(nullptr, nullptr, &count_spans_after_fork);
    return static_cast<long>(getpid());
}();

// Whether an operation of this process is changing the store.
inline bool being_written(const NamedStore *s) { return s->writing != 0 && s->writing_process == g_process; }

// Refuses a change of the graph that Python code starts while another operation is changing it.
inline bool may_change(const DiGraphObject *o) {
    if (!o->graph || !being_written(named(o))) return true;
    PyErr_SetString(PyExc_RuntimeError, "The graph cannot be changed while another operation is changing it.");
    return false;
}

// Whether the graph is as it was when its stamp was `seen`; raises RuntimeError if not.
inline bool unchanged(const DiGraphObject *o, uint64_t seen) {
    if (stamp(o) == seen) return true;
    raise_changed();
    return false;
}

// A change of the graph that is no change of its store (its name map replaced).
inline void changed(DiGraphObject *o) {
    if (o->graph) o->graph->note_change();
}

// The span in which an operation changes the store and the dictionaries together (a graph whose
// __init__ never ran has no store, and no store to keep in step). Spans nest on their thread; a
// child made by fork() counts only those of the thread that forked, the only one it has.
class Writing {
  public:
    explicit Writing(DiGraphObject *o) : store_(named(o)), outer_(t_open_spans) {
        if (store_) enter(store_);
        t_open_spans = this;
    }
    Writing(const Writing &) = delete;
    Writing &operator=(const Writing &) = delete;
    ~Writing() {
        t_open_spans = outer_;
        if (store_) --store_->writing;
    }

  private:
    friend void count_spans_after_fork();
    // A count left by another process (the parent, copied by fork()) starts again from none.
    static void enter(NamedStore *s) {
        if (s->writing_process != g_process) {
            s->writing = 0;
            s->writing_process = g_process;
        }
        ++s->writing;
    }
    NamedStore *store_;
    Writing *outer_;
};

// In a child just made by fork(), on the thread that forked: the spans this thread has open are
// the only ones still going.
inline void count_spans_after_fork() {
    g_process = static_cast<long>(getpid());
    for (Writing *w = t_open_spans; w; w = w->outer_)
        if (w->store_) Writing::enter(w->store_);
}

// The three dictionaries as an operation found them, held while it runs: Python code may replace
// the graph's fields, which must not free a dictionary in the middle of a lookup.
struct Maps {
    Ref nodes, edges, attrs;
    explicit Maps(const DiGraphObject *o)
        : nodes(Ref::borrow(o->node_name2idx_map)), edges(Ref::borrow(o->edge_name2idx_map)),
          attrs(Ref::borrow(o->name2attr_map)) {}
};

// Takes back an entry that this operation inserted, keeping the error in flight. A key whose
// Python code raised gets one more try.
void take_back(PyObject *d, PyObject *key);

// d[key] = value, raising what the same Python operation raises for a None map.
bool dict_set(PyObject *d, PyObject *key, PyObject *value);


// Writes a new edge's entries, attrs[key] = attr then edges[key] = 0, taking the first back when
// the second fails: false, with the error set, and the dictionaries as they were.
bool write_edge_key(const Maps &m, PyObject *key, PyObject *attr, PyObject *zero);

// Dictionary removals after the store has changed, when there is no going back: the dictionaries
// must follow it. The values taken out are released when this goes out of scope, which (declared
// before the operation's Writing) is after the graph is whole again. A removal that fails because
// a key's Python code raised is tried once more (such code may fail only once, as when it was
// refused a change of the graph); its error is then reported when the operation ends.
class Removals {
  public:
    explicit Removals(size_t expected) { dropped_.reserve(expected); }  // may throw: before any change
    Removals(const Removals &) = delete;
    Removals &operator=(const Removals &) = delete;
    ~Removals() {
        Py_XDECREF(error_);
        for (PyObject *v : dropped_) Py_DECREF(v);
    }

    // 1: removed; 0: absent and not `required`; -1: the operation stops (error set: the KeyError
    // of a required key, or a key's Python code failing twice).
    int pop(PyObject *d, PyObject *key, bool required = true) {
        if (d == Py_None) {
            tarnis::py::raise_none_not_subscriptable();
            return -1;
        }
        PyObject *value = nullptr;
        int r = PyDict_Pop(d, key, &value);
        if (r < 0) {
            PyObject *exc = PyErr_GetRaisedException();
            r = PyDict_Pop(d, key, &value);
            if (r < 0 || error_) {
                Py_DECREF(exc);
            } else {
                error_ = exc;
            }
            if (r < 0) return -1;
        }
        if (r == 0) {
            if (!required) return 0;
            tarnis::py::raise_key_error(key);
            return -1;
        }
        keep(value);
        return 1;
    }

    // The operation's result: None, or the error a retried removal met.
    PyObject *result() {
        if (!error_) Py_RETURN_NONE;
        PyErr_SetRaisedException(std::exchange(error_, nullptr));
        return nullptr;
    }

  private:
    void keep(PyObject *value) noexcept {
        try {
            dropped_.push_back(value);
        } catch (...) {
            Py_DECREF(value);  // past the reserve: its __del__ runs now, and may only read the graph
        }
    }

    std::vector<PyObject *> dropped_;
    PyObject *error_ = nullptr;
};

// ---- the operations' shared helpers (graph_ops.cpp) ---------------------------------------------

int dict_contains(PyObject *d, PyObject *key);
bool replace_value(PyObject *d, PyObject *key, PyObject *value, Ref &replaced);
PyObject *dict_get(PyObject *d, PyObject *key);
store::CDiGraph *store_of(PyObject *self);
bool as_slot(PyObject *idx, int64_t *out);
bool index_of(PyObject *node_map, PyObject *name, int64_t *out);
bool indices_of(PyObject *node_map, PyObject *src, PyObject *dst, int64_t *src_idx, int64_t *dst_idx);
void raise_edge_error(PyObject *exc, const char *pre, PyObject *src, PyObject *dst, const char *post, bool quoted = false);
void raise_node_error(PyObject *exc, const char *pre, PyObject *name, const char *post, bool quoted = false);
// A map's keys as a list (get_node_list, get_edge_list).
PyObject *keys_of(PyObject *d);
// The key (src, dst) of an edge that edge_map does not hold yet; null with the KeyError of adding
// an existing edge, or with the lookup's error.
PyObject *new_edge_key(PyObject *edge_map, PyObject *src, PyObject *dst);
// The KeyErrors of adding what is there and of reaching an edge that is not.
void raise_node_exists(PyObject *name);
void raise_edge_exists(PyObject *src, PyObject *dst);
void raise_edge_missing(PyObject *src, PyObject *dst, bool quoted = false);
bool node_exists(PyObject *node_map, PyObject *name);
bool unpack_pair(PyObject *t, PyObject **src, PyObject **dst);

// ---- DiGraph's methods, bound by graph_type.cpp -------------------------------------------------

// graph_nodes.cpp
PyObject *m_add_node(PyObject *self, PyObject **a);
PyObject *m_add_nodes_from(PyObject *self, PyObject **a);
PyObject *m_update_node(PyObject *self, PyObject **a);
PyObject *m_remove_node(PyObject *self, PyObject **a);
PyObject *m_get_node(PyObject *self, PyObject **a);
PyObject *m_get_node_list(PyObject *self, PyObject **);
// graph_edges.cpp
PyObject *m_direct_add_edge(PyObject *self, PyObject **a);
PyObject *m_add_edge(PyObject *self, PyObject **a);
PyObject *m_add_edges_from(PyObject *self, PyObject **a);
PyObject *m_update_edge(PyObject *self, PyObject **a);
PyObject *m_remove_edge(PyObject *self, PyObject **a);
PyObject *m_get_edge(PyObject *self, PyObject **a);
PyObject *m_get_edge_list(PyObject *self, PyObject **);
// graph_slot_packing.cpp
PyObject *m_compact_node_array(PyObject *self, PyObject **);
PyObject *m_clear(PyObject *self, PyObject **);

// ---- add_edges_from's plain lists (graph_batch.cpp) ---------------------------------------------

// What add_edges_from's checks find for a list of exact DiEdge objects named by exact strs: each
// distinct name once, in order of first appearance, and each edge as the numbers of its two names.
struct PlainPlan {
    common::scratch::vector<PyObject *> names;  // borrowed: each is in the key of the edge that named it first
    common::scratch::vector<uint8_t> is_new;    // per name: not a node of the graph yet
    common::scratch::vector<uint32_t> src, dst; // per edge: the numbers of its names
    common::scratch::vector<Ref> keys;          // per edge: (src, dst)
    Ref new_names;                              // the names to add as nodes, as a set
};

// The general checks of add_edges_from for such a list, without Python code and without a set of
// its keys: Done when no edge is in the graph or repeated in the list (nothing changed yet),
// Declined when the list is not plain or an edge would be refused (the general checks then raise
// the first refusal), Failed with an exception set.
Fast plan_plain_edges(PyObject *self, PyObject *edges, PlainPlan *plan);

// After the new names became nodes: the planned edges, the leading ones whose weights need no
// Python code in one batch (see add_new_edges), *added of them; the caller adds the rest one at
// a time.
Fast add_planned_edges(PyObject *self, PyObject *edges, const PlainPlan &plan, size_t *added);

// ---- slot names (graph_slot_names.cpp) ----------------------------------------------------------

// Names whose equality is plain string equality, with no Python code involved.
bool plain_name(PyObject *name);
// An empty set for SlotNames::live, untracked: it only ever holds plain names.
PyObject *new_name_set();
void lose_pairing(SlotNames *sn);
// Whether slot idx is recorded under `name` (the same object, or an equal plain str).
bool recorded_as(const SlotNames *sn, int64_t idx, PyObject *name);
// An edge was added or removed through these map indices; they must be the recorded ones.
void check_pairing(SlotNames *sn, int64_t src_idx, PyObject *src, int64_t dst_idx, PyObject *dst);
// Drops every recorded name (the store lost all its slots); the references go to `out`, to be
// released once the graph is consistent again, since releasing may run Python code.
void drop_names(SlotNames *sn, std::vector<PyObject *> &out);
void release_all(std::vector<PyObject *> &refs);

// Marks the pairing lost unless the operation reaches done(): an operation that stops after the
// store changed may leave keys and edges apart.
class PairingGuard {
  public:
    explicit PairingGuard(SlotNames *sn) : sn_(sn) {}
    PairingGuard(const PairingGuard &) = delete;
    ~PairingGuard() { lose_pairing(sn_); }
    void done() { sn_ = nullptr; }

  private:
    SlotNames *sn_;
};

// remove_node's fast path: the keys of the edges of slot idx, built from its lists and the
// recorded names, into *keys; Declined when they might differ from the keys a sweep for `name`
// would match.
Fast incident_keys(const SlotNames *sn, store::CDiGraph *g, PyObject *name, int64_t idx, Ref *keys);

}  // namespace graph

}  // namespace tarnis::py
