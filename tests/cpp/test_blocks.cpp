// The cluster route's blocks: lists built from rows in arrival order (sorted, repeated pairs
// folded in order), out-weight sums chained over the blocks, and rounds that give the store
// kernel's scores: bit for bit with one block, within rounding of the block sums with several.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "blocks.hpp"
#include "kestrum.hpp"
#include "pagerank.hpp"

using namespace tarnis;
using namespace tarnis::store;
using namespace tarnis::kernel;

namespace {

using Vec = std::vector<double>;

// Edge rows as three parallel arrays, one entry per row, in arrival order.
struct Rows {
    std::vector<int64_t> src, dst;
    Vec weight;
};

// One block covers destinations lo to lo + n - 1; indptr has n + 1 offsets into edges, which holds
// each destination's in-edges.
struct Block {
    int64_t lo, n;
    std::vector<int64_t> indptr;
    std::vector<EdgeWeight> edges;
};

// Keeps only the rows whose destination falls in the block, in their original order. edges is
// sized to that row count because folding can only shrink it. build returns the folded count,
// which the resize trims to.
Block make_block(const Rows &rows, int64_t lo, int64_t n, int64_t n_total) {
    Rows mine;
    for (size_t k = 0; k < rows.src.size(); ++k) {
        if (rows.dst[k] < lo || rows.dst[k] >= lo + n) continue;
        mine.src.push_back(rows.src[k]);
        mine.dst.push_back(rows.dst[k]);
        mine.weight.push_back(rows.weight[k]);
    }
    Block b{lo, n, std::vector<int64_t>(static_cast<size_t>(n) + 1), std::vector<EdgeWeight>(mine.src.size())};
    // build takes the destination array before the source array.
    const int64_t m = blocks::build(static_cast<int64_t>(mine.src.size()), mine.dst.data(), mine.src.data(),
                                    mine.weight.data(), lo, n, n_total, b.indptr.data(), b.edges.data());
    b.edges.resize(static_cast<size_t>(m));
    return b;
}

// Row (1, 0) lies outside the block of nodes 1 and 2. Node 1 folds to source 0 (0.1, 0.2, 0.3) and
// source 2 (0.1, 0.2), so indptr ends {0, 2, 2} with node 2 empty.
TEST(Blocks, BuildSortsBySourceAndFoldsRepeatedPairsInArrivalOrder) {
    // Node 1's in-edges arrive from 2, 0, 2, 0, 0; node 2 has none.
    const Rows rows{{2, 0, 2, 0, 0, 1}, {1, 1, 1, 1, 1, 0}, {0.1, 0.1, 0.2, 0.2, 0.3, 5.0}};
    const Block b = make_block(rows, 1, 2, 3);
    ASSERT_EQ(b.indptr, (std::vector<int64_t>{0, 2, 2}));
    ASSERT_EQ(b.edges.size(), 2u);
    EXPECT_EQ(b.edges[0].src, 0);
    EXPECT_EQ(b.edges[0].weight, (0.1 + 0.2) + 0.3);  // in arrival order, which rounds otherwise than
    EXPECT_NE(b.edges[0].weight, 0.1 + (0.2 + 0.3));  // the other grouping
    EXPECT_EQ(b.edges[1].src, 2);
    EXPECT_EQ(b.edges[1].weight, 0.1 + 0.2);
}

// Destination 3 is past the block's nodes 1 and 2, and source 7 is past the graph's 4 nodes; both
// must throw.
TEST(Blocks, BuildRefusesRowsOutsideTheBlockOrGraph) {
    std::vector<int64_t> indptr(3);
    std::vector<EdgeWeight> edges(1);
    const int64_t dst_out[] = {3}, src_in[] = {0}, dst_in[] = {1}, src_out[] = {7};
    const double w[] = {1.0};
    EXPECT_THROW(blocks::build(1, dst_out, src_in, w, 1, 2, 4, indptr.data(), edges.data()), std::out_of_range);
    EXPECT_THROW(blocks::build(1, dst_in, src_out, w, 1, 2, 4, indptr.data(), edges.data()), std::out_of_range);
}

// Random rows with repeated pairs, self-loops and nodes without out-edges; the same graph in a
// store (pairs folded in arrival order, as readers fold them); the kernel's scores against blocks.
class BlocksAgainstKernel : public testing::TestWithParam<int> {};

TEST_P(BlocksAgainstKernel, RoundsGiveTheKernelScores) {
    const int block_count = GetParam();
    std::mt19937_64 rng(42 + block_count);
    const int64_t n = 300;
    Rows rows;
    std::uniform_int_distribution<int64_t> node(0, n - 1), small(0, 9);
    std::uniform_real_distribution<double> weight(0.0, 3.0);
    for (int k = 0; k < 2500; ++k) {
        // About one draw in five picks a destination from 0 to 9, crowding in-edges onto the first
        // block and repeating pairs.
        int64_t s = node(rng), d = small(rng) < 2 ? small(rng) : node(rng);
        if (s % 7 == 0) continue;  // dangling sources
        rows.src.push_back(s);
        rows.dst.push_back(d);
        rows.weight.push_back(weight(rng));
    }
    // Folds repeated pairs in arrival order. order keeps each pair's first appearance, so the
    // store receives edges in that order.
    std::map<std::pair<int64_t, int64_t>, double> folded;
    std::vector<std::pair<int64_t, int64_t>> order;
    for (size_t k = 0; k < rows.src.size(); ++k) {
        auto [it, fresh] = folded.try_emplace({rows.src[k], rows.dst[k]}, 0.0);
        it->second += rows.weight[k];
        if (fresh) order.push_back(it->first);
    }
    auto g = std::make_unique<CDiGraph>(n);
    for (int64_t i = 0; i < n; ++i) g->add_node();
    for (const auto &pair : order) g->add_edge(pair.first, pair.second, folded[pair]);

    Vec init(n), pers(n, 0.0), dang(n);
    for (int64_t i = 0; i < n; ++i) {
        init[i] = 1.0 / n;
        dang[i] = 1.0 / n;
    }
    pers[3] = 0.25, pers[17] = 0.75;
    const double alpha = 0.85, threshold = 1e-13;
    PagerankWork work;
    PagerankOutcome expected;
    // The tolerance is divided by n so that a stop of the form diff < n * tol lands on the plain
    // threshold the block loop uses.
    const double *want = pagerank(work, g.get(), init.data(), pers.data(), dang.data(), alpha, 1000,
                                  threshold / static_cast<double>(n), &expected);
    Vec kernel(want, want + n);

    std::vector<Block> parts;
    // Ceiling division: with 300 nodes and 7 blocks, per is 43 and the last block starting at 258
    // holds 42.
    const int64_t per = (n + block_count - 1) / block_count;
    for (int64_t lo = 0; lo < n; lo += per) parts.push_back(make_block(rows, lo, std::min(per, n - lo), n));
    Vec out_sums(n, 0.0);
    // A node's out-edges can lie in any block, so every block adds its share before any weight is
    // normalised.
    for (const Block &b : parts) blocks::add_out_weights(b.n, b.indptr.data(), b.edges.data(), out_sums.data());
    for (Block &b : parts) blocks::normalise(b.n, b.indptr.data(), b.edges.data(), out_sums.data());
    Vec score = init, next(n);
    double dangling = 0.0;
    // The starting dangling mass is gathered block by block, each block over its own slice of
    // scores.
    for (const Block &b : parts) dangling += blocks::dangling_total(b.n, out_sums.data() + b.lo, score.data() + b.lo);
    int iterations = 0;
    double diff = NAN;
    while (iterations < 1000) {
        double next_dangling = 0.0;
        diff = 0.0;
        for (const Block &b : parts) {
            // Each block reads the whole score vector, since sources lie anywhere, and writes only
            // its slice of next. It returns its share of the change and of the next round's
            // dangling mass.
            const blocks::RoundSums s =
                blocks::run_round(b.n, b.indptr.data(), b.edges.data(), score.data(), b.lo, out_sums.data() + b.lo,
                                  pers.data() + b.lo, dang.data() + b.lo, alpha, alpha * dangling, next.data() + b.lo);
            diff += s.diff;
            next_dangling += s.dangling;
        }
        // Swapping only after every block has run keeps all blocks reading the same round's
        // scores.
        std::swap(score, next);
        dangling = next_dangling;
        ++iterations;
        if (diff < threshold) break;
    }
    EXPECT_EQ(iterations, expected.iterations);
    for (int64_t i = 0; i < n; ++i) {
        // One block sums in the kernel's order, giving identical bits. More blocks regroup the
        // change and dangling sums, so the scores agree only to within rounding.
        if (block_count == 1)
            EXPECT_EQ(score[i], kernel[i]) << i;
        else
            EXPECT_NEAR(score[i], kernel[i], 1e-15) << i;
    }
}

// 7 does not divide 300, so that case also covers a shorter last block.
INSTANTIATE_TEST_SUITE_P(Counts, BlocksAgainstKernel, testing::Values(1, 3, 7));

}  // namespace
