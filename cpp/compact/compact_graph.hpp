// The compact graph: an immutable graph made for ranking. Node i is a number (its name, when it
// has one, in a NameTable); the in-edges of every node are kept ready for the PageRank rounds
// (pagerank_rounds in pagerank.hpp): per node its list of {source, weight / source's out-weight
// sum} in increasing source order, and per node its out-weight sum, summed in increasing
// destination order. These are the orders the store's kernel sums in over a graph whose slots
// are numbered as the compact graph's nodes are, so both give the same scores, bit for bit.
//
// Edges arrive one at a time, in any order, into an EdgeBuffer; repeated edges (same source,
// same destination) fold into one whose weight is the sum of theirs, added in arrival order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "name_table.hpp"
#include "pagerank.hpp"
#include "scratch.hpp"

namespace tarnis::compact {

// An array of n trivially copyable T, big ones mapped from the system (scratch.hpp): given back,
// their pages go straight back, so the builder's short-lived arrays leave nothing behind and the
// peak while building is what the arrays add up to. Throws std::bad_alloc.
template <class T>
class Array {
  public:
    Array() = default;
    explicit Array(size_t n) : n_(std::max<size_t>(n, 1)) { p_ = common::scratch::Allocator<T>().allocate(n_); }
    ~Array() { reset(); }
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    Array(Array &&o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    Array &operator=(Array &&o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
            n_ = std::exchange(o.n_, 0);
        }
        return *this;
    }
    void reset() noexcept {
        if (p_) common::scratch::Allocator<T>().deallocate(p_, n_);
        p_ = nullptr;
        n_ = 0;
    }
    T *get() const { return p_; }
    T &operator[](size_t i) const { return p_[i]; }

  private:
    T *p_ = nullptr;
    size_t n_ = 0;
};

template <class T>
Array<T> allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return Array<T>(n);
}

// Edges as they arrive, in blocks so that growing never copies, with each source's count.
class PieceReader;

class EdgeBuffer {
  public:
    static constexpr size_t kBlock = size_t{1} << 18;  // 4 MiB: what the last block leaves unused

    // Gives back what growing the source counts left unused.
    void shrink() { counts_.shrink_to_fit(); }
    // Forgets every edge, keeping the first block for the next ones.
    void clear() {
        if (blocks_.size() > 1) blocks_.resize(1);
        fill_ = 0;
        size_ = 0;
        counts_.clear();
    }

    void push(uint32_t src, uint32_t dst, double weight) {
        if (fill_ == kBlock || blocks_.empty()) add_block();
        Block &b = blocks_.back();
        b.src[fill_] = src;
        b.dst[fill_] = dst;
        b.weight[fill_] = weight;
        ++fill_;
        ++size_;
        if (src >= counts_.size()) counts_.resize(static_cast<size_t>(src) + 1, 0);
        ++counts_[src];
    }
    uint64_t size() const { return size_; }
    // fn(src, dst, weight) for every edge so far, in arrival order.
    template <class F>
    void for_each(F &&fn) const {
        for (size_t b = 0; b < blocks_.size(); ++b) {
            const Block &block = blocks_[b];
            const size_t len = b + 1 == blocks_.size() ? fill_ : kBlock;
            for (size_t j = 0; j < len; ++j) fn(block.src[j], block.dst[j], block.weight[j]);
        }
    }
    size_t bytes() const { return blocks_.size() * kBlock * 16 + counts_.capacity() * sizeof(uint64_t); }

  private:
    friend class Graph;
    friend class PieceReader;  // fills a batch of pieces' places from several threads
    struct Block {
        Array<uint32_t> src, dst;
        Array<double> weight;
    };
    void add_block() {
        Block b{allocate<uint32_t>(kBlock), allocate<uint32_t>(kBlock), allocate<double>(kBlock)};
        blocks_.push_back(std::move(b));
        fill_ = 0;
    }
    std::vector<Block> blocks_;
    size_t fill_ = 0;
    uint64_t size_ = 0;
    common::scratch::vector<uint64_t> counts_;  // edges per source
};

// An out-weight sum that is not finite (weights each finite, too many or too big together).
struct InfiniteSum : std::runtime_error {
    uint32_t node;
    explicit InfiniteSum(uint32_t n) : std::runtime_error("out-weights sum to infinity"), node(n) {}
};

class Graph {
  public:
    // The graph of `n` nodes (every node number in `edges` is below n) made from `edges`, which
    // it empties. `count_pairs_once`: the edges came from undirected input, each edge both ways,
    // and repeats are counted once per pair of nodes. On up to `threads` threads of `pool` (null:
    // the caller's alone), the same arrays at every thread count. Throws InfiniteSum (the lowest
    // such node), std::bad_alloc.
    static std::unique_ptr<Graph> build(EdgeBuffer &&edges, uint64_t n, bool count_pairs_once,
                                        common::ThreadPool *pool = nullptr, int threads = 1);

    uint64_t num_nodes() const { return n_; }
    uint64_t num_edges() const { return m_; }
    // Edges folded into an earlier one while building (pairs counted once for undirected input).
    uint64_t merged() const { return merged_; }
    const kernel::EdgeList *lists() const { return lists_.get(); }
    const kernel::EdgeWeight *in_edges() const { return in_.get(); }
    const double *sums() const { return sums_.get(); }
    size_t bytes() const;

    NameTable *names() const { return names_.get(); }
    void set_names(std::unique_ptr<NameTable> t) { names_ = std::move(t); }

    // The rounds over this graph into `out` (n doubles), stopping once the summed change of a
    // round is below `threshold`. Returns what the run did.
    // On up to `threads` threads of `pool` (null: the caller's alone); the scores are the same for
    // every thread count.
    kernel::PagerankOutcome rank(const double *init, const double *personalization, const double *dangling, double alpha,
                         int32_t max_iter, double threshold, double *out, common::ThreadPool *pool = nullptr,
                         int threads = 1) const;
    // The rounds for k vectors together (pagerank_rounds_many): scores into `out` (n * k doubles,
    // out[i * k + j]), each vector's outcome into outcomes[j]. Every vector's scores are those of
    // rank() with its own vectors, bit for bit, on any number of threads.
    void rank_many(int64_t k, const kernel::VectorSet &init, const kernel::VectorSet &personalization, const kernel::VectorSet &dangling,
                   double alpha, int32_t max_iter, double threshold, double *out, kernel::PagerankOutcome *outcomes,
                   common::ThreadPool *pool = nullptr, int threads = 1) const;

    // A graph made again from what a saved one held: per node its in-edge count (`counts`, n),
    // the in-edges of every node in node order (`in`, m), the out-weight sums (`sums`, n) and the
    // folded-edge count. The arrays are copied. Throws std::invalid_argument for counts that do not
    // add up to m or a source past n, std::bad_alloc.
    static std::unique_ptr<Graph> restore(uint64_t n, uint64_t m, uint64_t merged, const int64_t *counts,
                                          const kernel::EdgeWeight *in, const double *sums);

  private:
    Graph() = default;
    uint64_t n_ = 0, m_ = 0, merged_ = 0;
    Array<kernel::EdgeList> lists_;
    Array<kernel::EdgeWeight> in_;
    Array<double> sums_;
    std::unique_ptr<NameTable> names_;
};

}  // namespace tarnis::compact
