// The compact graph's native parts: the name table (numbering, lookups, the index given back and
// made again), the builder (folding order, sums, in-edge order) against a direct transcription,
// weights read as float() reads them, and doubles written as repr() writes them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "compact_graph.hpp"
#include "edge_text.hpp"
#include "float_text.hpp"
#include "name_table.hpp"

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

}  // namespace
