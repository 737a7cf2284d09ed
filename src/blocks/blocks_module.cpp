// tarnis._blocks: the native side of tarnis.dask, private to the package. A cluster worker holds
// its blocks of the graph as numpy arrays; these functions read and fill them through the buffer
// protocol (blocks.hpp does the work), with the interpreter lock released while they loop, so the
// worker's own threads (heartbeats, transfers) keep running during a long block.
#include "frame/objects.hpp"

#include <cstring>
#include <exception>
#include <memory>

#include "blocks.hpp"
#include "blocks_text.hpp"
#include "edgetext/text_format_args.hpp"

namespace tarnis::py {

namespace {

// The interned module name that exec_body hands to each function it adds, and the name the frame
// is built with.
constexpr const char *kModuleName = "tarnis._blocks";

// A contiguous buffer of `itemsize`-byte items, held until the end of the call.
class Buffer {
  public:
    // A fresh Buffer holds no view, so its destructor releases nothing until get() has obtained
    // one.
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    // Held_ is set as soon as PyObject_GetBuffer succeeds, so a view that then fails the size
    // check in get() is still released here.
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // bytes_ok: a buffer of bytes (a bytearray) holds the items too, when its length fits them.
    bool get(PyObject *obj, const char *name, Py_ssize_t itemsize, bool writable, bool bytes_ok = false) {
        // C-contiguous means one flat run of bytes, so len / itemsize counts the items;
        // PyBUF_WRITABLE is asked only for outputs, so a read-only array passed as an output fails
        // here with the buffer protocol's own error.
        if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0)) < 0) return false;
        held_ = true;
        item_ = itemsize;
        // With bytes_ok a byte buffer passes when its length is a multiple of the item size: for
        // 8-byte items, a 24-byte bytearray gives 3 items and a 20-byte one raises ValueError.
        if ((view_.itemsize != itemsize && !(bytes_ok && view_.itemsize == 1)) || view_.len % itemsize != 0) {
            PyErr_Format(PyExc_ValueError, "%s: expected items of %zd bytes, got %zd", name, itemsize, view_.itemsize);
            return false;
        }
        return true;
    }
    // The count is in items of the size asked for, not bytes, which is what want_size and the
    // loops compare against.
    int64_t size() const { return static_cast<int64_t>(view_.len / item_); }
    template <class T>
    T *as() const {
        return static_cast<T *>(view_.buf);
    }

  private:
    Py_buffer view_{};
    Py_ssize_t item_ = 1;
    // True while the view is owed a PyBuffer_Release.
    bool held_ = false;
};

// Only a lower bound: a longer buffer passes and the loops use just its first `size` items.
bool want_size(const Buffer &b, const char *name, int64_t size) {
    if (b.size() >= size) return true;
    PyErr_Format(PyExc_ValueError, "%s: %lld items, at least %lld needed", name, static_cast<long long>(b.size()),
                 static_cast<long long>(size));
    return false;
}

// -1 is a valid number, so only -1 with a pending error counts as failure.
bool as_i64(PyObject *obj, int64_t *out) {
    const long long v = PyLong_AsLongLong(obj);
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// Same rule as as_i64: -1.0 can be a real value, so failure is -1.0 together with a set error.
bool as_double(PyObject *obj, double *out) {
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// Runs `body` without the interpreter lock; a C++ exception becomes a Python one once the lock
// is back. False when it failed.
template <class F>
bool unlocked(F &&body) {
    // The exception is carried out of the unlocked region because translate_exception uses the
    // Python API, which needs the lock.
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        body();
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (!failure) return true;
    // Rethrown inside a try so that translate_exception runs in a catch handler, where the
    // exception is current.
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        tarnis::py::translate_exception();
    }
    // Reached only after translate_exception, so the Python error is set when false comes back.
    return false;
}

// The n nodes of a block's CSR: indptr holds n + 1 offsets; edges at least indptr[n] records.
bool block_lists(PyObject *indptr_obj, PyObject *edges_obj, bool writable, Buffer &indptr, Buffer &edges, int64_t *n) {
    // Indptr is always read-only; edges are asked writable only by callers that rewrite weights in
    // place (normalise).
    if (!indptr.get(indptr_obj, "indptr", sizeof(int64_t), false) ||
        !edges.get(edges_obj, "edges", sizeof(kernel::EdgeWeight), writable))
        return false;
    // An empty indptr cannot hold the n + 1 offsets of even zero nodes.
    if (indptr.size() < 1) {
        PyErr_SetString(PyExc_ValueError, "indptr: at least one item needed");
        return false;
    }
    *n = indptr.size() - 1;
    const int64_t *p = indptr.as<int64_t>();
    // For example, indptr [0, 2, 5] needs at least 5 edge records, and an indptr starting at 1 is
    // refused.
    if (p[0] != 0 || p[*n] > edges.size()) {
        PyErr_SetString(PyExc_ValueError, "indptr does not fit edges");
        return false;
    }
    return true;
}

// Every edge source of the block's lists has a slot in the array named `name` of `slots` items,
// or ValueError: the block's loops index that array by source unchecked.
bool sources_fit(const Buffer &indptr, const Buffer &edges, int64_t n, int64_t slots, const char *name) {
    // Scanned while the lock is still held, so a bad source raises ValueError before any loop
    // runs; with slots 10, a source of 10 or -1 fails.
    const kernel::EdgeWeight *e = edges.as<kernel::EdgeWeight>();
    const int64_t total = indptr.as<int64_t>()[n];
    for (int64_t k = 0; k < total; ++k) {
        if (e[k].src < 0 || e[k].src >= slots) {
            PyErr_Format(PyExc_ValueError, "an edge source has no slot in %s", name);
            return false;
        }
    }
    return true;
}

// The entries name the arguments in the order build reads them from a: dst is a[0], edges is a[7].
const tarnis::py::Param build_params[] = {{"dst"}, {"src"}, {"weight"}, {"lo"}, {"n"}, {"n_total"}, {"indptr"}, {"edges"}};

// Reads m = len(dst) rows and writes the block's CSR into the caller's indptr and edges; the
// return value is the number of edge records written.
PyObject *build(PyObject *, PyObject **a) {
    Buffer dst, src, weight, indptr, edges;
    int64_t lo, n, n_total;
    if (!dst.get(a[0], "dst", sizeof(int64_t), false) || !src.get(a[1], "src", sizeof(int64_t), false) ||
        !weight.get(a[2], "weight", sizeof(double), false) || !as_i64(a[3], &lo) || !as_i64(a[4], &n) ||
        !as_i64(a[5], &n_total) || !indptr.get(a[6], "indptr", sizeof(int64_t), true) ||
        !edges.get(a[7], "edges", sizeof(kernel::EdgeWeight), true))
        return nullptr;
    // Src and weight may be longer than dst; only their first m items are read.
    const int64_t m = dst.size();
    // N is checked before n + 1 is used; edges need room for m records, because folding repeated
    // pairs can only write fewer than one per row.
    if (n < 0 || !want_size(src, "src", m) || !want_size(weight, "weight", m) || !want_size(indptr, "indptr", n + 1) ||
        !want_size(edges, "edges", m))
        return nullptr;
    int64_t written = 0;
    // Any C++ exception from the build comes back as a Python error and a null return.
    if (!unlocked([&] {
            written = blocks::build(m, dst.as<int64_t>(), src.as<int64_t>(), weight.as<double>(), lo, n, n_total,
                                    indptr.as<int64_t>(), edges.as<kernel::EdgeWeight>());
        }))
        return nullptr;
    return PyLong_FromLongLong(written);
}

// A[0] is the parts sequence; a[1] to a[5] match build's last five arguments.
const tarnis::py::Param build_parts_params[] = {{"parts"}, {"lo"}, {"n"}, {"n_total"}, {"indptr"}, {"edges"}};

// build_parts(parts, lo, n, n_total, indptr, edges): build() of a sequence of (dst, src, weight)
// parts read in order, as if laid end to end.
PyObject *build_parts(PyObject *, PyObject **a) {
    // Gives a list or tuple view of any iterable; when a[0] is not iterable, the message becomes
    // the TypeError text.
    Ref seq(PySequence_Fast(a[0], "parts must be a sequence of (dst, src, weight) tuples"));
    if (!seq) return nullptr;
    const Py_ssize_t p = PySequence_Fast_GET_SIZE(seq.get());
    // Buffers are neither copyable nor movable, so each sits behind a unique_ptr; the views stay
    // held until return, which keeps the row pointers valid during the unlocked build.
    std::vector<std::unique_ptr<Buffer>> held;
    std::vector<blocks::Rows> rows;
    int64_t total = 0;
    for (Py_ssize_t i = 0; i < p; ++i) {
        PyObject *t = PySequence_Fast_GET_ITEM(seq.get(), i);
        if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 3) {
            PyErr_SetString(PyExc_TypeError, "parts must be a sequence of (dst, src, weight) tuples");
            return nullptr;
        }
        // All three buffers are in held before any get(), so whatever views a half-read tuple
        // obtained are still released on the early return.
        for (int j = 0; j < 3; ++j) held.push_back(std::make_unique<Buffer>());
        Buffer &dst = *held[held.size() - 3], &src = *held[held.size() - 2], &weight = *held.back();
        if (!dst.get(PyTuple_GET_ITEM(t, 0), "dst", sizeof(int64_t), false) ||
            !src.get(PyTuple_GET_ITEM(t, 1), "src", sizeof(int64_t), false) ||
            !weight.get(PyTuple_GET_ITEM(t, 2), "weight", sizeof(double), false))
            return nullptr;
        const int64_t m = dst.size();
        if (!want_size(src, "src", m) || !want_size(weight, "weight", m)) return nullptr;
        // One run of rows per part: the row count and the three arrays' starts.
        rows.push_back({m, dst.as<int64_t>(), src.as<int64_t>(), weight.as<double>()});
        // The sum of all parts' rows bounds the records the build can write, hence the edges check
        // below.
        total += m;
    }
    Buffer indptr, edges;
    int64_t lo, n, n_total;
    // The scalars and outputs are read only after every part has been checked, so an error in a
    // part is raised first.
    if (!as_i64(a[1], &lo) || !as_i64(a[2], &n) || !as_i64(a[3], &n_total) ||
        !indptr.get(a[4], "indptr", sizeof(int64_t), true) || !edges.get(a[5], "edges", sizeof(kernel::EdgeWeight), true))
        return nullptr;
    if (n < 0 || !want_size(indptr, "indptr", n + 1) || !want_size(edges, "edges", total)) return nullptr;
    int64_t written = 0;
    if (!unlocked([&] {
            written = blocks::build(rows, lo, n, n_total, indptr.as<int64_t>(), edges.as<kernel::EdgeWeight>());
        }))
        return nullptr;
    return PyLong_FromLongLong(written);
}

const tarnis::py::Param add_out_weights_params[] = {{"indptr"}, {"edges"}, {"running"}};

// Adds each in-edge's weight into running at its source; running is the only array written, and
// sources_fit proves every source indexes inside it.
PyObject *add_out_weights(PyObject *, PyObject **a) {
    Buffer indptr, edges, running;
    int64_t n;
    if (!block_lists(a[0], a[1], false, indptr, edges, &n) || !running.get(a[2], "running", sizeof(double), true))
        return nullptr;
    if (!sources_fit(indptr, edges, n, running.size(), "running")) return nullptr;
    const kernel::EdgeWeight *e = edges.as<kernel::EdgeWeight>();
    // The lock is released for the loop only after every index it will use has been checked.
    if (!unlocked([&] { blocks::add_out_weights(n, indptr.as<int64_t>(), e, running.as<double>()); })) return nullptr;
    Py_RETURN_NONE;
}

const tarnis::py::Param normalise_params[] = {{"indptr"}, {"edges"}, {"out_sums"}};

// Edges are obtained writable because the weights are divided in place by out_sums at each source.
PyObject *normalise(PyObject *, PyObject **a) {
    Buffer indptr, edges, out_sums;
    int64_t n;
    if (!block_lists(a[0], a[1], true, indptr, edges, &n) || !out_sums.get(a[2], "out_sums", sizeof(double), false))
        return nullptr;
    if (!sources_fit(indptr, edges, n, out_sums.size(), "out_sums")) return nullptr;
    kernel::EdgeWeight *e = edges.as<kernel::EdgeWeight>();
    if (!unlocked([&] { blocks::normalise(n, indptr.as<int64_t>(), e, out_sums.as<double>()); })) return nullptr;
    Py_RETURN_NONE;
}

const tarnis::py::Param run_round_params[] = {{"indptr"},          {"edges"},    {"score"}, {"lo"},
                                       {"out_sums"},        {"personalization"},  {"dangling"},
                                       {"alpha"},           {"dangling_share"},   {"out"}};

// Out_sums, personalization, dangling and out are indexed by the block's own node positions, so
// each needs n items; score is indexed by global node, so it must cover both the block's range and
// every source.
PyObject *run_round(PyObject *, PyObject **a) {
    Buffer indptr, edges, score, out_sums, pers, dang, out;
    int64_t n, lo;
    double alpha, share;
    if (!block_lists(a[0], a[1], false, indptr, edges, &n) || !score.get(a[2], "score", sizeof(double), false) ||
        !as_i64(a[3], &lo) || !out_sums.get(a[4], "out_sums", sizeof(double), false) ||
        !pers.get(a[5], "personalization", sizeof(double), false) ||
        !dang.get(a[6], "dangling", sizeof(double), false) || !as_double(a[7], &alpha) || !as_double(a[8], &share) ||
        !out.get(a[9], "out", sizeof(double), true))
        return nullptr;
    if (!want_size(out_sums, "out_sums", n) || !want_size(pers, "personalization", n) ||
        !want_size(dang, "dangling", n) || !want_size(out, "out", n))
        return nullptr;
    const int64_t slots = score.size();
    // With 100 score items, lo 90 and n 20, the block would reach slot 109, so the call is
    // refused.
    if (lo < 0 || lo + n > slots) {
        PyErr_SetString(PyExc_ValueError, "the block's nodes have no slots in score");
        return nullptr;
    }
    if (!sources_fit(indptr, edges, n, slots, "score")) return nullptr;
    const kernel::EdgeWeight *e = edges.as<kernel::EdgeWeight>();
    blocks::RoundSums sums;
    if (!unlocked([&] {
            sums = blocks::run_round(n, indptr.as<int64_t>(), e, score.as<double>(), lo, out_sums.as<double>(),
                                     pers.as<double>(), dang.as<double>(), alpha, share, out.as<double>());
        }))
        return nullptr;
    // The two sums come back as a tuple of two Python floats.
    return Py_BuildValue("(dd)", sums.diff, sums.dangling);
}

const tarnis::py::Param dangling_total_params[] = {{"out_sums"}, {"score"}};

// N is the length of out_sums; score must have at least that many items.
PyObject *dangling_total(PyObject *, PyObject **a) {
    Buffer out_sums, score;
    if (!out_sums.get(a[0], "out_sums", sizeof(double), false) || !score.get(a[1], "score", sizeof(double), false))
        return nullptr;
    const int64_t n = out_sums.size();
    if (!want_size(score, "score", n)) return nullptr;
    double total = 0.0;
    if (!unlocked([&] { total = blocks::dangling_total(n, out_sums.as<double>(), score.as<double>()); }))
        return nullptr;
    return PyFloat_FromDouble(total);
}


// ---- names and edges read on a worker ---------------------------------------------------------

// A new bytearray of `size` bytes, unfilled (nobody else sees it until it is returned).
PyObject *new_bytes(size_t size) {
    // The contents start undefined, so every caller writes each byte before the object is
    // returned; null with MemoryError set on failure.
    return PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
}
template <class T>
T *bytes_of(PyObject *bytearray) {
    // Unchecked macro access: used only on bytearrays made by new_bytes above.
    return reinterpret_cast<T *>(PyByteArray_AS_STRING(bytearray));
}

// The (offsets, bytes) pair of a name table: two bytearrays, int64 offsets and UTF-8 bytes.
PyObject *name_pair(const compact::NameTable &names) {
    // A first pass sums the names' lengths so that the bytes array is sized exactly once.
    const uint32_t n = names.size();
    size_t total = 0;
    for (uint32_t i = 0; i < n; ++i) total += names.name(i).size();
    // N is widened to size_t before adding 1, so a table of 4294967295 names would not wrap to
    // zero offsets.
    Ref offsets(new_bytes((size_t{n} + 1) * sizeof(int64_t)));
    // Bytes is made only when offsets was, so one null check covers both failures.
    Ref bytes(offsets ? new_bytes(total) : nullptr);
    if (!bytes) return nullptr;
    int64_t *o = bytes_of<int64_t>(offsets.get());
    char *b = bytes_of<char>(bytes.get());
    // The copy runs without the lock: the two bytearrays are not yet visible to any other Python
    // code.
    Py_BEGIN_ALLOW_THREADS
    int64_t at = 0;
    o[0] = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const std::string_view s = names.name(i);
        // memcpy is skipped for empty names, since their data pointer may be null; for names "ab",
        // "", "c" the result is offsets [0, 2, 2, 3] and bytes "abc".
        if (!s.empty()) std::memcpy(b + at, s.data(), s.size());
        at += static_cast<int64_t>(s.size());
        o[i + 1] = at;
    }
    Py_END_ALLOW_THREADS
    return PyTuple_Pack(2, offsets.get(), bytes.get());
}

// A (offsets, bytes) pair given by Python as a run of names; ValueError when the offsets do not
// fit the bytes.
bool name_run(PyObject *pair, Buffer &offsets, Buffer &bytes, blocks::NameRun *run) {
    // Pairs come as the (offsets, bytes) tuples that name_pair, select and merge return.
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_SetString(PyExc_TypeError, "names are an (offsets, bytes) tuple");
        return false;
    }
    // Offsets may be an int64 array or a bytearray of whole int64 items, the form name_pair
    // produces.
    if (!offsets.get(PyTuple_GET_ITEM(pair, 0), "offsets", sizeof(int64_t), false, true) ||
        !bytes.get(PyTuple_GET_ITEM(pair, 1), "bytes", 1, false))
        return false;
    // An empty offsets array gives n = -1 and is refused below.
    const int64_t n = offsets.size() - 1;
    const int64_t *o = offsets.as<int64_t>();
    if (n < 0 || o[0] != 0) {
        PyErr_SetString(PyExc_ValueError, "offsets do not fit the names' bytes");
        return false;
    }
    // Each offset must not fall and must stay within bytes, so every name run[i] refers lies
    // inside the buffer; offsets [0, 3, 2] fail at the second name.
    for (int64_t i = 0; i < n; ++i) {
        if (o[i + 1] < o[i] || o[i + 1] > bytes.size()) {
            PyErr_SetString(PyExc_ValueError, "offsets do not fit the names' bytes");
            return false;
        }
    }
    *run = {o, bytes.as<char>(), n};
    return true;
}

// A[3] onward, delimiter through comment, are read by text_format.
const tarnis::py::Param read_text_params[] = {{"data"},   {"head"},   {"first"},    {"delimiter"},      {"header"},
                                       {"source"}, {"target"}, {"weight"},   {"directed"},       {"default_weight"},
                                       {"comment"}};

// read_text(data, head, first, delimiter, header, source, target, weight, directed,
// default_weight, comment): ((offsets, bytes) of the names in order of first appearance, src, dst
// (uint32 numbers into them), weight (float64), lines, defaulted weights, the header's unused
// columns). A line the reader refuses raises ValueError((line, kind, text, message)).
PyObject *read_text(PyObject *, PyObject **a) {
    Buffer data, head;
    if (!data.get(a[0], "data", 1, false) || !head.get(a[1], "head", 1, false)) return nullptr;
    // PyObject_IsTrue returns -1 with an error set when truth cannot be decided.
    const int first = PyObject_IsTrue(a[2]);
    if (first < 0) return nullptr;
    compact::TextFormat f;
    if (!text_format(a + 3, &f)) return nullptr;
    std::unique_ptr<blocks::TextPart> part;
    // The failure is recorded as a code because no Python error can be raised while the lock is
    // released.
    int failed = 0;  // 1 line error, 2 out of memory, 3 too many nodes
    // A placeholder, overwritten by the caught error when failed is 1.
    compact::LineError line_error(0, "", "", "");
    Py_BEGIN_ALLOW_THREADS
    try {
        // Allocated inside the try, so running out of memory here also ends as failed 2.
        part = std::make_unique<blocks::TextPart>();
        blocks::read_part(f, first, head.as<char>(), static_cast<size_t>(head.size()), data.as<char>(),
                          static_cast<size_t>(data.size()), *part);
    } catch (const compact::LineError &e) {
        line_error = e;
        failed = 1;
    } catch (const std::length_error &) {
        failed = 3;
    } catch (...) {
        failed = 2;
    }
    Py_END_ALLOW_THREADS
    if (failed == 1) {
        // The refused line is decoded with "replace", so bytes that are not UTF-8 still give a
        // str.
        Ref text(PyUnicode_DecodeUTF8(line_error.text.data(), static_cast<Py_ssize_t>(line_error.text.size()),
                                      "replace"));
        if (!text) return nullptr;
        // The line number goes through K as unsigned long long; if building the tuple fails, its
        // own error stays set and null is returned.
        Ref args(Py_BuildValue("(KsOs)", static_cast<unsigned long long>(line_error.line), line_error.kind.c_str(),
                               text.get(), line_error.what()));
        if (args) PyErr_SetObject(PyExc_ValueError, args.get());
        return nullptr;
    }
    if (failed == 2) return PyErr_NoMemory();
    if (failed == 3) {
        PyErr_SetString(PyExc_ValueError, "more nodes in a part than a name table holds (4294967294)");
        return nullptr;
    }
    // Once the names are copied out, the table is replaced by an empty one, so it need not be held
    // alongside the three edge arrays made next.
    Ref names(name_pair(part->names));
    if (!names) return nullptr;
    part->names = compact::NameTable();
    const size_t m = part->edges.size();
    // Each array is made only when the one before it was, so checking weight covers all three.
    Ref src(new_bytes(m * sizeof(uint32_t)));
    Ref dst(src ? new_bytes(m * sizeof(uint32_t)) : nullptr);
    Ref weight(dst ? new_bytes(m * sizeof(double)) : nullptr);
    if (!weight) return nullptr;
    uint32_t *s = bytes_of<uint32_t>(src.get());
    uint32_t *d = bytes_of<uint32_t>(dst.get());
    double *w = bytes_of<double>(weight.get());
    Py_BEGIN_ALLOW_THREADS
    size_t k = 0;
    // K counts the records visited, each written to the same slot of all three arrays.
    part->edges.for_each([&](uint32_t from, uint32_t to, double wt) {
        s[k] = from;
        d[k] = to;
        w[k] = wt;
        ++k;
    });
    Py_END_ALLOW_THREADS
    Ref unused(PyList_New(static_cast<Py_ssize_t>(part->unused.size())));
    if (!unused) return nullptr;
    for (size_t i = 0; i < part->unused.size(); ++i) {
        PyObject *col = PyUnicode_DecodeUTF8(part->unused[i].data(), static_cast<Py_ssize_t>(part->unused[i].size()),
                                             "replace");
        if (!col) return nullptr;
        PyList_SET_ITEM(unused.get(), static_cast<Py_ssize_t>(i), col);
    }
    // O adds a reference to each object, so the Refs can let theirs go: a tuple of seven items.
    return Py_BuildValue("(OOOOKKO)", names.get(), src.get(), dst.get(), weight.get(),
                         static_cast<unsigned long long>(part->lines), static_cast<unsigned long long>(part->defaulted),
                         unused.get());
}

const tarnis::py::Param spread_params[] = {{"names"}, {"blocks"}};

// spread(names, blocks): each name's block (int64 bytearray), by a hash of its bytes.
PyObject *spread(PyObject *, PyObject **a) {
    Buffer offsets, bytes;
    blocks::NameRun run;
    int64_t k;
    if (!name_run(a[0], offsets, bytes, &run) || !as_i64(a[1], &k)) return nullptr;
    // Zero blocks would make the modulo below undefined.
    if (k < 1) {
        PyErr_SetString(PyExc_ValueError, "blocks must be at least 1");
        return nullptr;
    }
    Ref out(new_bytes(static_cast<size_t>(run.count) * sizeof(int64_t)));
    if (!out) return nullptr;
    int64_t *o = bytes_of<int64_t>(out.get());
    Py_BEGIN_ALLOW_THREADS
    for (int64_t i = 0; i < run.count; ++i) o[i] = static_cast<int64_t>(blocks::spread_hash(run[i]) % static_cast<uint64_t>(k));
    Py_END_ALLOW_THREADS
    return out.release();
}

const tarnis::py::Param select_params[] = {{"names"}, {"bucket"}, {"b"}};

// select(names, bucket, b): the names whose bucket is b, in their order, as (offsets, bytes).
PyObject *select(PyObject *, PyObject **a) {
    Buffer offsets, bytes, bucket;
    blocks::NameRun run;
    int64_t b;
    if (!name_run(a[0], offsets, bytes, &run) || !bucket.get(a[1], "bucket", sizeof(int64_t), false) ||
        !as_i64(a[2], &b) || !want_size(bucket, "bucket", run.count))
        return nullptr;
    const int64_t *bk = bucket.as<int64_t>();
    int64_t n = 0, total = 0;
    for (int64_t i = 0; i < run.count; ++i) {
        if (bk[i] == b) {
            ++n;
            total += static_cast<int64_t>(run[i].size());
        }
    }
    Ref o(new_bytes(static_cast<size_t>(n + 1) * sizeof(int64_t)));
    Ref data(o ? new_bytes(static_cast<size_t>(total)) : nullptr);
    if (!data) return nullptr;
    int64_t *op = bytes_of<int64_t>(o.get());
    char *dp = bytes_of<char>(data.get());
    Py_BEGIN_ALLOW_THREADS
    int64_t j = 0, at = 0;
    op[0] = 0;
    for (int64_t i = 0; i < run.count; ++i) {
        if (bk[i] != b) continue;
        const std::string_view s = run[i];
        if (!s.empty()) std::memcpy(dp + at, s.data(), s.size());
        at += static_cast<int64_t>(s.size());
        // J advances only on chosen names, so op ends with n + 1 offsets.
        op[++j] = at;
    }
    Py_END_ALLOW_THREADS
    return PyTuple_Pack(2, o.get(), data.get());
}

const tarnis::py::Param merge_params[] = {{"pieces"}};

// merge(pieces): the names of a list of (offsets, bytes) runs, in order of first appearance over
// the runs in order, as (offsets, bytes), and each run's names' numbers among them (int64
// bytearrays, one per run).
PyObject *merge(PyObject *, PyObject **a) {
    Ref seq(PySequence_Fast(a[0], "pieces must be a sequence of (offsets, bytes) tuples"));
    if (!seq) return nullptr;
    const Py_ssize_t p = PySequence_Fast_GET_SIZE(seq.get());
    std::vector<std::unique_ptr<Buffer>> held;
    // Runs are sized up front and held grows two buffers per run; each run stays valid as long as
    // its buffers are held.
    std::vector<blocks::NameRun> runs(static_cast<size_t>(p));
    Ref numbers(PyList_New(p));
    if (!numbers) return nullptr;
    std::vector<int64_t *> outs(static_cast<size_t>(p));
    for (Py_ssize_t i = 0; i < p; ++i) {
        held.push_back(std::make_unique<Buffer>());
        held.push_back(std::make_unique<Buffer>());
        if (!name_run(PySequence_Fast_GET_ITEM(seq.get(), i), *held[held.size() - 2], *held.back(),
                      &runs[static_cast<size_t>(i)]))
            return nullptr;
        PyObject *ids = new_bytes(static_cast<size_t>(runs[static_cast<size_t>(i)].count) * sizeof(int64_t));
        if (!ids) return nullptr;
        // The list takes over ids' reference, so a later failure frees it with the list.
        PyList_SET_ITEM(numbers.get(), i, ids);
        outs[static_cast<size_t>(i)] = bytes_of<int64_t>(ids);
    }
    compact::NameTable table;
    // Interning in run order numbers each name by its first appearance: runs [a, b] and [b, c]
    // give names a, b, c and numbers [0, 1] and [1, 2].
    if (!unlocked([&] {
            for (size_t i = 0; i < runs.size(); ++i)
                for (int64_t j = 0; j < runs[i].count; ++j) outs[i][j] = table.intern(runs[i][j]);
        }))
        return nullptr;
    Ref names(name_pair(table));
    if (!names) return nullptr;
    return PyTuple_Pack(2, names.get(), numbers.get());
}

const tarnis::py::Param find_params[] = {{"names"}, {"keys"}};

// find(names, keys): each key's number among names (int64 bytearray), -1 for one not there.
PyObject *find(PyObject *, PyObject **a) {
    Buffer no, nb, ko, kb;
    blocks::NameRun names, keys;
    if (!name_run(a[0], no, nb, &names) || !name_run(a[1], ko, kb, &keys)) return nullptr;
    Ref out(new_bytes(static_cast<size_t>(keys.count) * sizeof(int64_t)));
    if (!out) return nullptr;
    int64_t *o = bytes_of<int64_t>(out.get());
    // The table is built and dropped inside the unlocked region; only the output bytearray
    // outlives it.
    if (!unlocked([&] {
            compact::NameTable table;
            for (int64_t i = 0; i < names.count; ++i) table.intern(names[i]);
            for (int64_t i = 0; i < keys.count; ++i) o[i] = table.find(keys[i]);
        }))
        return nullptr;
    return out.release();
}

// A null pointer ends each list of doc lines.
const char *const build_doc[] = {
    "The block's in-edge lists from rows (dst, src, weight) in arrival order: fills indptr (n + 1",
    "int64) and edges (records of int64 src and float64 weight), sources increasing, repeated pairs",
    "folded; returns the number of records written.", nullptr};
const char *const build_parts_doc[] = {"build() of (dst, src, weight) parts read in order as one run of rows.",
                                       nullptr};
const char *const add_out_weights_doc[] = {"Adds each in-edge's weight to running[src], in list order.", nullptr};
const char *const normalise_doc[] = {"Divides each in-edge's weight by its source's out-weight sum (0 for a zero sum).",
                                     nullptr};
const char *const run_round_doc[] = {"One round over the block's nodes into out; returns (summed change, dangling sum).",
                                     nullptr};
const char *const dangling_total_doc[] = {"The scores of nodes whose out-weight sum is 0, added in order.", nullptr};

const char *const read_text_doc[] = {
    "One part of an edge list's text read as the compact graph's reader reads it: ((offsets, bytes)",
    "of its names, src, dst, weight, lines, defaulted weights, unused columns).", nullptr};
const char *const spread_doc[] = {"Each name's block by a hash of its bytes, alike in every process.", nullptr};
const char *const select_doc[] = {"The names whose bucket is b, in order, as (offsets, bytes).", nullptr};
const char *const merge_doc[] = {"The runs' names in order of first appearance, and each run's numbers among them.",
                                 nullptr};
const char *const find_doc[] = {"Each key's number among the names, -1 for one not there.", nullptr};

// One entry per exported function: its names, entry point, argument list and doc lines.
const tarnis::py::FunctionDef defs[] = {
    {"read_text", "read_text", read_text, read_text_params, read_text_doc},
    {"spread", "spread", spread, spread_params, spread_doc},
    {"select", "select", select, select_params, select_doc},
    {"merge", "merge", merge, merge_params, merge_doc},
    {"find", "find", find, find_params, find_doc},
    {"build", "build", build, build_params, build_doc},
    {"build_parts", "build_parts", build_parts, build_parts_params, build_parts_doc},
    {"add_out_weights", "add_out_weights", add_out_weights, add_out_weights_params, add_out_weights_doc},
    {"normalise", "normalise", normalise, normalise_params, normalise_doc},
    {"run_round", "run_round", run_round, run_round_params, run_round_doc},
    {"dangling_total", "dangling_total", dangling_total, dangling_total_params, dangling_total_doc},
};

// The interned module name is made once and passed to every function; the first failed add stops
// the exec with its error set.
bool exec_body(PyObject *module) {
    Ref name(PyUnicode_InternFromString(kModuleName));
    if (!name) return false;
    for (const tarnis::py::FunctionDef &def : defs)
        if (!tarnis::py::add_function(module, &def, nullptr, name.get())) return false;
    return true;
}

// Ties the module name to exec_body; PyInit__blocks hands out what its init() returns.
tarnis::py::ModuleFrame frame{kModuleName, "_blocks", exec_body};

}  // namespace

}  // namespace tarnis::py

// The entry point's name must be PyInit_ followed by the last part of the module name, _blocks,
// for the import to find it.
PyMODINIT_FUNC PyInit__blocks(void) { return tarnis::py::frame.init(); }
