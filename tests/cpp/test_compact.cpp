// The compact graph's native parts: the name table (numbering, lookups, the index given back and
// made again), the builder (folding order, sums, in-edge order) against a direct transcription and
// on several threads against one thread, weights read as float() reads them, doubles written as
// repr() writes them, and the edge list read in pieces on several threads as one reader reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "compact_graph.hpp"
#include "edge_pieces.hpp"
#include "edge_text.hpp"
#include "float_text.hpp"
#include "name_table.hpp"
#include "thread_pool.hpp"

using namespace tarnis;
using namespace tarnis::common;
using namespace tarnis::kernel;

namespace {

TEST(NameTable, NumbersInOrderOfFirstAppearanceAndSurvivesItsIndexBeingRebuilt) {
    compact::NameTable t;
    std::vector<std::string> names;
    for (int i = 0; i < 5000; ++i) names.push_back(i % 7 == 0 ? std::string(70000 + i % 3, 'x') + std::to_string(i)
                                                              : "n" + std::to_string(i));
    for (size_t i = 0; i < names.size(); ++i) {
        bool added = false;
        EXPECT_EQ(t.intern(names[i], &added), i);
        EXPECT_TRUE(added);
    }
    bool added = true;
    EXPECT_EQ(t.intern(names[42], &added), 42u);
    EXPECT_FALSE(added);
    t.drop_index();
    t.index();
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(t.find(names[i]), static_cast<int64_t>(i));
        EXPECT_EQ(t.name(static_cast<uint32_t>(i)), names[i]);
    }
    EXPECT_EQ(t.find("absent"), -1);
    EXPECT_EQ(t.find(""), -1);
    EXPECT_EQ(t.intern(""), names.size());
}

struct Raw {
    uint32_t s, d;
    double w;
};

// The builder against the rule written out: fold repeats in arrival order, sum each node's folded
// out-weights in increasing destination order, list each node's in-edges in increasing source
// order with weight / sum (0 for a zero sum).
TEST(Graph, BuildMatchesTheRuleOnRandomEdges) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 30; ++round) {
        const uint32_t n = 1 + rng() % 40;
        std::vector<Raw> raw;
        compact::EdgeBuffer buffer;
        const int m = static_cast<int>(rng() % 400);
        for (int k = 0; k < m; ++k) {
            const Raw e{static_cast<uint32_t>(rng() % n), static_cast<uint32_t>(rng() % n),
                        (rng() % 5) * 0.3 + (rng() % 2 ? 1e-3 : 0.0)};
            raw.push_back(e);
            buffer.push(e.s, e.d, e.w);
        }
        std::map<std::pair<uint32_t, uint32_t>, double> folded;
        for (const Raw &e : raw) {
            auto [it, fresh] = folded.emplace(std::make_pair(e.s, e.d), e.w);
            if (!fresh) it->second += e.w;
        }
        std::vector<double> sums(n, 0.0);
        for (const auto &[key, w] : folded) sums[key.first] += w;  // map order: by source, then destination
        auto g = compact::Graph::build(std::move(buffer), n, false);
        ASSERT_EQ(g->num_edges(), folded.size());
        EXPECT_EQ(g->merged(), raw.size() - folded.size());
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(std::memcmp(&g->sums()[i], &sums[i], sizeof(double)), 0);
            std::vector<EdgeWeight> want;
            for (const auto &[key, w] : folded)
                if (key.second == i) want.push_back({key.first, sums[key.first] == 0.0 ? 0.0 : w / sums[key.first]});
            const EdgeList &list = g->lists()[i];
            ASSERT_EQ(list.edge_num, static_cast<int64_t>(want.size()));
            for (size_t k = 0; k < want.size(); ++k) {
                EXPECT_EQ(list.edges[k].src, want[k].src);
                EXPECT_EQ(list.edges[k].weight, want[k].weight);
            }
        }
    }
}

// Built on 2, 3 and 7 threads, every array is the one thread's, bit for bit: graphs with hubs and
// empty nodes, repeats, undirected pairs, and out-weights that sum to infinity (the lowest such
// node named whatever the thread count).
TEST(Graph, BuildsTheSameArraysAtEveryThreadCount) {
    ThreadPool pool;
    std::mt19937_64 rng(11);
    for (int round = 0; round < 40; ++round) {
        const uint32_t n = 1 + static_cast<uint32_t>(rng() % (round < 20 ? 12 : 3000));
        const uint64_t m = rng() % (round % 5 == 0 ? 40 : 40000);
        std::vector<Raw> raw;
        const uint32_t hub = static_cast<uint32_t>(rng() % n);
        for (uint64_t k = 0; k < m; ++k) {
            uint32_t s = static_cast<uint32_t>(rng() % n), d = static_cast<uint32_t>(rng() % n);
            if (rng() % 4 == 0) (rng() % 2 ? s : d) = hub;
            if (rng() % 3 == 0) s = static_cast<uint32_t>(rng() % (n / 4 + 1));  // skewed: some nodes unused
            double w = static_cast<double>(rng() % 1000) / 7.0 + 1e-9 * static_cast<double>(rng() % 3);
            if (round % 7 == 6 && k < 4) {  // two nodes whose sums overflow
                s = k < 2 ? n / 2 : n - 1;
                d = static_cast<uint32_t>(k % 2);
                w = 1.5e308;
            }
            raw.push_back({s, d, w});
        }
        const bool pairs_once = round % 3 == 0;
        const auto build = [&](ThreadPool *p, int threads) {
            compact::EdgeBuffer buffer;
            for (const Raw &e : raw) buffer.push(e.s, e.d, e.w);
            return compact::Graph::build(std::move(buffer), n, pairs_once, p, threads);
        };
        std::unique_ptr<compact::Graph> one;
        int64_t infinite = -1;
        try {
            one = build(nullptr, 1);
        } catch (const compact::InfiniteSum &e) {
            infinite = e.node;
        }
        EXPECT_EQ(infinite >= 0, round % 7 == 6 && n > 2 && m >= 4);
        for (int t : {2, 3, 7}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(t) + " threads");
            if (infinite >= 0) {
                try {
                    build(&pool, t);
                    ADD_FAILURE() << "no InfiniteSum";
                } catch (const compact::InfiniteSum &e) {
                    EXPECT_EQ(e.node, infinite);
                }
                continue;
            }
            const auto many = build(&pool, t);
            ASSERT_EQ(many->num_edges(), one->num_edges());
            EXPECT_EQ(many->merged(), one->merged());
            EXPECT_EQ(std::memcmp(many->sums(), one->sums(), n * sizeof(double)), 0);
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_EQ(many->lists()[i].edge_num, one->lists()[i].edge_num) << "node " << i;
                ASSERT_EQ(many->lists()[i].edges - many->in_edges(), one->lists()[i].edges - one->in_edges());
            }
            EXPECT_EQ(std::memcmp(many->in_edges(), one->in_edges(), one->num_edges() * sizeof(EdgeWeight)), 0);
        }
    }
}

TEST(ParseFloat, ReadsAsPythonFloatDoes) {
    const std::vector<std::pair<std::string, double>> good = {
        {"1", 1.0}, {"2.5", 2.5}, {" 3 ", 3.0}, {"1_000", 1000.0}, {".5", 0.5}, {"7.", 7.0}, {"1e3", 1000.0},
        {"1E-2", 0.01}, {"+4", 4.0}, {"-0", -0.0}, {"1_0.2_5e1_0", 10.25e10}, {"1e999", HUGE_VAL}};
    for (const auto &[text, want] : good) {
        double v = 0;
        EXPECT_TRUE(compact::parse_float(text, &v)) << text;
        EXPECT_EQ(v, want) << text;
    }
    double v;
    EXPECT_TRUE(compact::parse_float("Infinity", &v) && std::isinf(v));
    EXPECT_TRUE(compact::parse_float("nan", &v) && std::isnan(v));
    for (const char *bad : {"", "x", "1_", "_1", "1__0", "1._5", "0x10", "1e", "e5", ".", "1.5.2", "--1", "1 2"}) {
        EXPECT_FALSE(compact::parse_float(bad, &v)) << bad;
    }
}

TEST(FloatRepr, WritesAsPythonReprDoes) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {0.1, "0.1"}, {1e-5, "1e-05"}, {1.5e-5, "1.5e-05"},
        {0.0001, "0.0001"}, {123456789012345680.0, "1.2345678901234568e+17"}, {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"}, {5e-324, "5e-324"}, {2.5, "2.5"}, {100.0, "100.0"},
        {1.7976931348623157e308, "1.7976931348623157e+308"}, {0.30000000000000004, "0.30000000000000004"}};
    for (const auto &[v, want] : cases) {
        std::string out;
        append_float_repr(out, v);
        EXPECT_EQ(out, want);
    }
}

// What a reader made of a text: the names in number order, the edges in order, the counts, or
// the line and kind of the error.
struct ReadResult {
    std::vector<std::string> names;
    std::vector<std::tuple<uint32_t, uint32_t, double>> edges;
    uint64_t lines = 0, defaulted = 0, error_line = 0;
    std::string error;
    bool operator==(const ReadResult &) const = default;
};

template <class Reader>
ReadResult read_with(Reader &reader, compact::NameTable &names, compact::EdgeBuffer &edges, const std::string &text,
                     std::mt19937 &rng) {
    ReadResult r;
    try {
        for (size_t at = 0; at < text.size();) {
            const size_t n = std::min<size_t>(text.size() - at, rng() % 300 + 1);
            reader.feed(text.data() + at, n);
            at += n;
        }
        reader.finish();
    } catch (const compact::LineError &e) {
        r.error = e.kind;
        r.error_line = e.line;
        return r;
    }
    for (uint32_t i = 0; i < names.size(); ++i) r.names.emplace_back(names.name(i));
    edges.for_each([&](uint32_t s, uint32_t d, double w) { r.edges.emplace_back(s, d, w); });
    r.lines = reader.lines();
    r.defaulted = reader.defaulted();
    return r;
}

// Pieces a few bytes to a few lines long, text fed in runs that cut characters and \r\n apart:
// every thread count reads what one reader reads, error lines included.
TEST(PieceReader, ReadsAsOneReaderAtEveryThreadCount) {
    const char *pool[] = {"a", "b", "\xC3\xA9", "\xE6\xBC\xA2\xE5\xAD\x97", "\xF0\x9F\x99\x82x", "n1", "n2", "n3",
                          "\"q\"\"r\"", "\"x,y\"", "long-name-long-name-long-name"};
    const char *weights[] = {"1", "2.5", "0", "1e-3", "", "1_0", ".5", "1e308"};
    const char *endings[] = {"\n", "\r\n", "\r"};
    ThreadPool threads;
    const size_t old = compact::PieceReader::set_piece_bytes(1);
    for (int seed = 0; seed < 60; ++seed) {
        std::mt19937 rng(seed);
        std::string text = seed % 5 == 0 ? "# comment\n\nsource,target,weight\n" : "";
        const int lines = 20 + static_cast<int>(rng() % 800);
        for (int k = 0; k < lines; ++k) {
            const unsigned kind = rng() % 100;
            std::string line;
            if (kind < 3) {
                line = "# c";
            } else if (kind < 5) {
                line = "";
            } else if (kind < 6 && seed % 3 == 0) {
                line = "lonely";
            } else if (kind < 8) {
                line = std::string("a,\"b") + "\n" + "c\",d,1";  // a quoted field across a line break
            } else {
                line = std::string(pool[rng() % std::size(pool)]) + "," + pool[rng() % std::size(pool)];
                const char *w = weights[rng() % (seed % 4 == 0 ? std::size(weights) : std::size(weights) - 1)];
                if (*w || rng() % 2) line += std::string(",") + w;
            }
            text += line + endings[seed % 7 == 0 ? rng() % 3 : seed % 3];
        }
        if (seed % 2) text.pop_back();
        compact::TextFormat f;
        f.delimiter = ',';
        f.directed = seed % 4 != 1;
        std::mt19937 feed_rng(seed);
        compact::NameTable names1;
        compact::EdgeBuffer edges1;
        compact::EdgeTextReader one(f, names1, edges1);
        const ReadResult expected = read_with(one, names1, edges1, text, feed_rng);
        for (int t : {1, 2, 3, 7}) {
            compact::PieceReader::set_piece_bytes(1 + rng() % 200);
            compact::NameTable names;
            compact::EdgeBuffer edges;
            compact::PieceReader many(f, names, edges, &threads, t);
            std::mt19937 other(seed + 1000 * t);
            EXPECT_EQ(read_with(many, names, edges, text, other), expected) << "seed " << seed << ", " << t << " threads";
        }
    }
    compact::PieceReader::set_piece_bytes(old);
}

// Tens of thousands of names, short and long (sharing their first bytes), most met again in
// later pieces and new ones met all along: the whole text's index grows while pieces are being
// merged, and the table's own index, made again after finish(), finds every name at its number.
TEST(PieceReader, ManyNamesMergeAsOneReaderReads) {
    ThreadPool threads;
    const size_t old = compact::PieceReader::set_piece_bytes(1);
    for (int seed = 0; seed < 3; ++seed) {
        std::mt19937 rng(seed);
        const int count = 30000;
        std::string text;
        for (int k = 0; k < 50000; ++k) {
            const int reach = std::max(10, std::min(count, (k + 1) * count / 35000));
            for (int side = 0; side < 2; ++side) {
                const unsigned v = rng() % static_cast<unsigned>(reach);
                text += v % 3 == 0 ? std::to_string(v) : v % 3 == 1 ? "https://example.org/" + std::to_string(v)
                                                                   : "n" + std::to_string(v) + "\xC3\xA9";
                text += side == 0 ? "," : ",1\n";
            }
        }
        compact::TextFormat f;
        f.delimiter = ',';
        f.directed = seed != 1;
        std::mt19937 feed_rng(seed);
        compact::NameTable names1;
        compact::EdgeBuffer edges1;
        compact::EdgeTextReader one(f, names1, edges1);
        const ReadResult expected = read_with(one, names1, edges1, text, feed_rng);
        ASSERT_GT(expected.names.size(), 20000u);
        for (int t : {2, 3, 7}) {
            compact::PieceReader::set_piece_bytes(seed == 0 ? 500 : 1 << 14);
            compact::NameTable names;
            compact::EdgeBuffer edges;
            compact::PieceReader many(f, names, edges, &threads, t);
            std::mt19937 other(seed + 1000 * t);
            EXPECT_EQ(read_with(many, names, edges, text, other), expected) << "seed " << seed << ", " << t << " threads";
            names.index();
            for (uint32_t id = 0; id < names.size(); id += 7) ASSERT_EQ(names.find(names.name(id)), int64_t{id});
        }
    }
    compact::PieceReader::set_piece_bytes(old);
}

}  // namespace
