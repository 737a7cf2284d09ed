// DiGraph's batch insertion: the leading new edges of add_edges_from (and of the GraphML loader)
// added to the store in one sorted pass and to the dictionaries in edge order, where their names,
// slots and weights need no Python code; and add_edges_from's checks for a list of plain edges,
// which number the names instead of collecting every key in a set. Guarded by the differential
// test tests/test_add_edges_batch.py, which checks both against adding the same edges one at a
// time and against the general checks.
#include "graph/graph_store.hpp"

#include <bit>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tarnis::py::graph {
namespace {

// The slot of a plain-str name, or false (with no exception) where the lookup would not be plain.
bool plain_index(PyObject *map, PyObject *name, int64_t *out) {
    const Fast found = plain_slot(map, name, out);
    if (found == Fast::Failed) PyErr_Clear();
    return found == Fast::Done;
}

// Numbers for exact-str names: by the object's address first (one name object on many edges is
// the common case), else by value through a dict of them. Every address it knows is held by a
// strong reference, so none can come back as another object while it is in use.
class NameNumbers {
  public:
    bool ready() {
        by_value_.reset(kept_private(PyDict_New()));  // plain names and ints only
        return static_cast<bool>(by_value_);
    }
    PyObject *by_value() const { return by_value_.get(); }

    bool known(PyObject *name, uint32_t *out) const {
        if (table_.empty()) return false;
        for (size_t i = home(name);; i = (i + 1) & mask()) {
            if (table_[i].name == name) {
                *out = table_[i].number;
                return true;
            }
            if (!table_[i].name) return false;
        }
    }

    // Throws std::bad_alloc when out of memory.
    void remember(PyObject *name, uint32_t number) {
        if ((held_.size() + 1) * 2 > table_.size()) grow();
        held_.push_back(Ref::borrow(name));
        place(name, number);
    }

  private:
    struct Entry {
        PyObject *name;
        uint32_t number;
    };
    size_t mask() const { return table_.size() - 1; }
    size_t home(PyObject *name) const {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(name) * 0x9E3779B97F4A7C15ULL) >> shift_);
    }
    void place(PyObject *name, uint32_t number) {
        size_t i = home(name);
        while (table_[i].name) i = (i + 1) & mask();
        table_[i] = {name, number};
    }
    void grow() {
        common::scratch::vector<Entry> old(table_.empty() ? size_t{1} << kFirstBits : table_.size() * 2, Entry{nullptr, 0});
        old.swap(table_);
        shift_ = 64 - std::countr_zero(table_.size());
        for (const Entry &e : old)
            if (e.name) place(e.name, e.number);
    }

    static constexpr int kFirstBits = 10;
    common::scratch::vector<Entry> table_;  // open addressing, a power of two, at most half full
    int shift_ = 64;
    common::scratch::vector<Ref> held_;
    Ref by_value_;
};

// Whether some (src[i], dst[i]) pair occurs twice; names are numbered below `names`. The pairs
// grouped by src with a counting sort, then each group's dst numbers marked as seen: O(n + names).
bool repeated_pair(const common::scratch::vector<uint32_t> &src, const common::scratch::vector<uint32_t> &dst,
                   size_t names) {
    const size_t n = src.size();
    common::scratch::vector<uint32_t> start(names + 1, 0), grouped(n), seen_in(names, UINT32_MAX);
    for (size_t i = 0; i < n; ++i) ++start[src[i] + 1];
    for (size_t v = 0; v < names; ++v) start[v + 1] += start[v];
    {
        common::scratch::vector<uint32_t> next(start.begin(), start.end() - 1);
        for (size_t i = 0; i < n; ++i) grouped[next[src[i]]++] = dst[i];
    }
    for (size_t v = 0; v < names; ++v) {
        for (uint32_t j = start[v]; j < start[v + 1]; ++j) {
            uint32_t &mark = seen_in[grouped[j]];
            if (mark == v) return true;
            mark = static_cast<uint32_t>(v);
        }
    }
    return false;
}

// Gives the pages of memory freed so far back to the system. The interpreter takes a growing
// dictionary's next table from the heap and frees the one it outgrew there, where nothing else
// of the build is large enough to reuse it; without this, a graph built in one batch keeps the
// tables its dictionaries outgrew, about a dictionary's size again, until the batch ends.
void give_back_freed() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// Whether every key of `d` is a plain name, which a pair of exact strs meets in a lookup without
// Python code.
bool plain_keys(PyObject *d) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d, &pos, &key, &value))
        if (!plain_name(key)) return false;
    return true;
}

// Writes the batch's first k keys into the edge dictionary, empty before, and the attribute
// dictionary, whose keys are plain names, as writing them one edge at a time leaves them (the
// same entries in the same order), but without the two growing table by table side by side: the
// edge dictionary is filled first, alone, and the tables it outgrows are given back as it grows;
// the attribute dictionary then takes its keys in one merge, which grows it once, to its final
// size, and the attribute dicts go last into entries that exist. No Python code runs, since the
// keys are pairs of exact strs. False, with the error set and both dictionaries as they were,
// when memory runs out.
bool fill_maps(const Maps &m, const NewEdges &e, size_t k, PyObject *zero) {
    PyObject *attrs = m.attrs.get(), *edges = m.edges.get();
    bool merging = false;
    auto undo = [&] {
        PendingError keep;
        for (size_t i = 0; merging && i < k; ++i) {
            PyObject *value = nullptr;
            if (PyDict_Pop(attrs, e.keys[i].get(), &value) < 0) PyErr_Clear();
            Py_XDECREF(value);  // zero, or an attribute dict the batch holds
        }
        PyDict_Clear(edges);
        return false;
    };
    size_t trim_at = size_t(1) << 17;  // each doubling, past the table grown at 2/3 of it
    for (size_t i = 0; i < k; ++i) {
        if (PyDict_SetItem(edges, e.keys[i].get(), zero) < 0) return undo();
        if (i + 1 == trim_at) {
            give_back_freed();
            trim_at *= 2;
        }
    }
    give_back_freed();
    merging = true;
    if (PyDict_Merge(attrs, edges, 1) < 0) return undo();
    for (size_t i = 0; i < k; ++i)
        if (PyDict_SetItem(attrs, e.keys[i].get(), e.attrs[i].get()) < 0) return undo();
    return true;
}

}  // namespace

Fast plan_plain_edges(PyObject *self, PyObject *edges, PlainPlan *plan) {
    DiGraphObject *o = as_graph(self);
    const store::CDiGraph *g = o->graph;
    const Py_ssize_t n = PyList_GET_SIZE(edges);
    if (!g || !Py_IS_TYPE(self, &DiGraphType) || n >= INT32_MAX || !g->bulk_pays(static_cast<size_t>(n)))
        return Fast::Declined;
    const Maps m(o);
    if (!PyDict_CheckExact(m.nodes.get()) || !PyDict_CheckExact(m.edges.get())) return Fast::Declined;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(edges, i);
        if (!Py_IS_TYPE(item, &DiEdgeType)) return Fast::Declined;
        auto *e = reinterpret_cast<DiEdgeObject *>(item);
        if (!PyUnicode_CheckExact(e->src) || !PyUnicode_CheckExact(e->dst)) return Fast::Declined;
    }
    const uint64_t seen = stamp(o);
    // A lookup may compare with a stored key of equal hash, whose __eq__ is Python code: any
    // error or change sends the list to the general checks, which meet it again in their order.
    auto lookup_failed = [] {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) return Fast::Failed;
        PyErr_Clear();
        return Fast::Declined;
    };
    NameNumbers numbers;
    if (!numbers.ready()) return Fast::Failed;
    // The number of a name, given it the first time it is seen.
    auto number_of = [&](PyObject *name, uint32_t *out) -> Fast {
        if (numbers.known(name, out)) return Fast::Done;
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(numbers.by_value(), name, &found) < 0) return Fast::Failed;
        if (found) {
            *out = static_cast<uint32_t>(PyLong_AsUnsignedLong(found));
            Py_DECREF(found);
            numbers.remember(name, *out);
            return Fast::Done;
        }
        const int present = PyDict_Contains(m.nodes.get(), name);
        if (present < 0) return lookup_failed();
        *out = static_cast<uint32_t>(plan->names.size());
        Ref number(PyLong_FromUnsignedLong(*out));
        if (!number || PyDict_SetItem(numbers.by_value(), name, number.get()) < 0) return Fast::Failed;
        plan->names.push_back(name);
        plan->is_new.push_back(present == 0);
        numbers.remember(name, *out);
        return Fast::Done;
    };
    plan->src.resize(static_cast<size_t>(n));
    plan->dst.resize(static_cast<size_t>(n));
    plan->keys.reserve(static_cast<size_t>(n));
    const bool graph_has_edges = PyDict_GET_SIZE(m.edges.get()) > 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto *e = reinterpret_cast<DiEdgeObject *>(PyList_GET_ITEM(edges, i));
        Fast f = number_of(e->src, &plan->src[static_cast<size_t>(i)]);
        if (f == Fast::Done) f = number_of(e->dst, &plan->dst[static_cast<size_t>(i)]);
        if (f != Fast::Done) return f;
        Ref key(key_of(e->src, e->dst));
        if (!key) return Fast::Failed;
        if (graph_has_edges) {
            const int present = PyDict_Contains(m.edges.get(), key.get());
            if (present < 0) return lookup_failed();
            if (present) return Fast::Declined;
        }
        plan->keys.push_back(std::move(key));
    }
    if (stamp(o) != seen) return Fast::Declined;
    if (repeated_pair(plan->src, plan->dst, plan->names.size())) return Fast::Declined;
    // The set the general checks fill, one name at a time as the edges name them: a name seen
    // again leaves a set as it was, so the first sightings alone make the same set, in the same
    // iteration order.
    plan->new_names.reset(kept_private(PySet_New(nullptr)));
    if (!plan->new_names) return Fast::Failed;
    for (size_t v = 0; v < plan->names.size(); ++v)
        if (plan->is_new[v] && PySet_Add(plan->new_names.get(), plan->names[v]) < 0) return Fast::Failed;
    return Fast::Done;
}

Fast add_planned_edges(PyObject *self, PyObject *edges, const PlainPlan &plan, size_t *added) {
    DiGraphObject *o = as_graph(self);
    store::CDiGraph *g = o->graph;
    const size_t n = plan.keys.size();
    if (!g || !g->bulk_pays(n)) return Fast::Declined;
    const Maps m(o);
    const uint64_t seen = stamp(o);
    common::scratch::vector<int64_t> slot(plan.names.size());
    for (size_t v = 0; v < plan.names.size(); ++v)
        if (!plain_index(m.nodes.get(), plan.names[v], &slot[v])) return Fast::Declined;
    NewEdges batch;
    batch.keys.reserve(n);
    batch.attrs.reserve(n);
    batch.src.reserve(n);
    batch.dst.reserve(n);
    batch.weight.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // The edge as planned (its fields are what the key was made of), with a weight that needs
        // no Python code; the batch ends before the first edge that is not.
        auto *e = reinterpret_cast<DiEdgeObject *>(PyList_GET_ITEM(edges, static_cast<Py_ssize_t>(i)));
        PyObject *key = plan.keys[i].get();
        double w;
        if (PyTuple_GET_ITEM(key, 0) != e->src || PyTuple_GET_ITEM(key, 1) != e->dst ||
            plain_store_weight(e->attr, &w) != Fast::Done)
            break;
        batch.keys.push_back(Ref::borrow(key));
        batch.attrs.push_back(Ref::borrow(e->attr));
        batch.src.push_back(slot[plan.src[i]]);
        batch.dst.push_back(slot[plan.dst[i]]);
        batch.weight.push_back(w);
    }
    if (batch.keys.empty() || stamp(o) != seen) return Fast::Declined;
    return add_new_edges(self, batch, added);
}

}  // namespace tarnis::py::graph

namespace tarnis::py {

using namespace graph;

Fast add_new_edges(PyObject *self, NewEdges &e, size_t *added) {
    DiGraphObject *o = as_graph(self);
    store::CDiGraph *g = o->graph;
    const size_t n = e.keys.size();
    if (!g || !Py_IS_TYPE(self, &DiGraphType) || !g->bulk_pays(n)) return Fast::Declined;
    const Maps m(o);
    const uint64_t seen = stamp(o);
    // Slots and weights for the leading edges that resolve without running Python code.
    const bool given = e.src.size() == n && e.dst.size() == n && e.weight.size() == n;
    common::scratch::vector<int64_t> src, dst;
    common::scratch::vector<double> w;
    if (!given) {
        src.resize(n);
        dst.resize(n);
        w.resize(n);
    }
    size_t k = given ? n : 0;
    for (; k < n; ++k) {
        PyObject *key = e.keys[k].get();
        PyObject *s = PyTuple_GET_ITEM(key, 0), *d = PyTuple_GET_ITEM(key, 1);
        if (!PyUnicode_CheckExact(s) || !PyUnicode_CheckExact(d)) break;
        if (!plain_index(m.nodes.get(), s, &src[k]) || !plain_index(m.nodes.get(), d, &dst[k])) break;
        if (plain_store_weight(e.attrs[k].get(), &w[k]) != Fast::Done) break;
    }
    // A lookup compares with the stored keys of equal hash, whose __eq__ may be Python code: the
    // slots found hold only if the graph is as it was.
    if (stamp(o) != seen || !g->bulk_pays(k)) return Fast::Declined;
    const int64_t *src_at = given ? e.src.data() : src.data();
    const int64_t *dst_at = given ? e.dst.data() : dst.data();
    Writing writing(o);
    try {
        if (g->add_edges_bulk(src_at, dst_at, given ? e.weight.data() : w.data(), k) != 0) return Fast::Declined;
    } catch (const std::bad_alloc &) {
        return Fast::Declined;  // nothing changed; one at a time may still fit
    }
    // The store holds the weights now: their array goes before the dictionaries grow.
    common::scratch::vector<double>().swap(given ? e.weight : w);
    Ref zero(PyLong_FromLong(0));
    SlotNames *sn = names_of(o);
    // A large batch into dictionaries that hold no edge yet (a graph being built or loaded) fills
    // them one after the other, where the attribute dictionary holds no more names than the batch
    // has edges (a look at each costs less than the batch); if that runs out of memory, the whole
    // batch leaves the store again.
    const bool fresh = zero && k >= (size_t(1) << 16) && PyDict_CheckExact(m.attrs.get()) &&
                       PyDict_CheckExact(m.edges.get()) && PyDict_GET_SIZE(m.edges.get()) == 0 &&
                       static_cast<size_t>(PyDict_GET_SIZE(m.attrs.get())) <= k && plain_keys(m.attrs.get());
    if (fresh && !fill_maps(m, e, k, zero.get())) {
        for (size_t j = 0; j < k; ++j) g->remove_edge(src_at[j], dst_at[j]);
        lose_pairing(sn);
        return Fast::Failed;
    }
    // Else in edge order. If a write fails, that edge and the ones after it leave the store
    // again, which is where adding them one at a time would have stopped.
    for (size_t i = 0; i < k; ++i) {
        PyObject *key = e.keys[i].get();
        if (!fresh && !write_edge_key(m, key, e.attrs[i].get(), zero.get())) {
            for (size_t j = i; j < k; ++j) g->remove_edge(src_at[j], dst_at[j]);
            lose_pairing(sn);
            return Fast::Failed;
        }
        check_pairing(sn, src_at[i], PyTuple_GET_ITEM(key, 0), dst_at[i], PyTuple_GET_ITEM(key, 1));
    }
#ifdef __GLIBC__
    // A big batch leaves free pages amid the heap (old dictionary tables, the sorting's smaller
    // arrays); handing them back costs milliseconds and keeps a built graph at its live size.
    if (k >= (size_t(1) << 16)) malloc_trim(0);
#endif
    *added = k;
    return Fast::Done;
}

}  // namespace tarnis::py
