// A large plan's layers read in parallel chunks: taken only when the chunks chain, and then
// the same plan as one pass; anything else gives exactly the one-pass result or message.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vesk/ir/lo_json.hpp"
#include "vesk/support/pool.hpp"

namespace {

using namespace vesk;

// About 12 MB of pretty JSON (5 MB compact): 60 layers of short toolpaths of every kind.
lo::Program big_plan() {
    std::mt19937_64 rng(11);
    lo::Program p;
    for (int z = 0; z < 60; ++z) {
        lo::Layer l;
        l.z_um = 200 * (z + 1);
        for (int t = 0; t < 450; ++t) {
            lo::Toolpath tp;
            const int k = static_cast<int>(rng() % 5);
            tp.kind = k == 4 ? SegmentKind::travel() : SegmentKind::extrude(static_cast<RegionKind>(k));
            tp.width_um = 400 + static_cast<int64_t>(rng() % 50);
            if (rng() % 3 == 0) tp.flow_e = static_cast<double>(rng() % 1000) / 64.0;
            for (int i = 0; i < 6; ++i)
                tp.path.points.push_back({static_cast<int64_t>(rng() % 200000) - 100000,
                                          static_cast<int64_t>(rng() % 200000) - 100000});
            l.toolpaths.push_back(std::move(tp));
        }
        p.layers.push_back(std::move(l));
    }
    return p;
}

// What reading gives: the plan written again, or the message.
std::string outcome(const std::string& text) {
    auto r = lo_program_from_json(text);
    return r ? "ok " + lo_program_to_json(r.value()) : "error " + r.error().message;
}

std::string one_pass(const std::string& text) {
    pool::set_max_threads(1);
    std::string out = outcome(text);
    pool::set_max_threads(0);
    return out;
}

// `text` with the first `old` after `fraction` of it replaced by `repl`.
std::string at(std::string text, double fraction, const std::string& old, const std::string& repl) {
    const std::size_t i = text.find(old, static_cast<std::size_t>(static_cast<double>(text.size()) * fraction));
    return text.replace(i, old.size(), repl);
}

std::string every(const std::string& text, const std::string& old, const std::string& repl) {
    std::string out;
    std::size_t i = 0;
    for (std::size_t j; (j = text.find(old, i)) != std::string::npos; i = j + old.size()) out += text.substr(i, j - i) + repl;
    return out + text.substr(i);
}

class PlanChunks : public ::testing::Test {
protected:
    void SetUp() override {
        if (pool::concurrency() < 2) GTEST_SKIP() << "one thread: nothing is chunked";
    }
    static const lo::Program& plan() {
        static const lo::Program p = big_plan();
        return p;
    }
    static const std::string& text() {
        static const std::string t = lo_program_to_json(plan());
        return t;
    }
};

TEST_F(PlanChunks, LargePlansAreReadInChunksAsInOnePass) {
    std::string compact;
    for (char c : text())
        if (c != ' ' && c != '\n') compact += c;
    ASSERT_GT(compact.size(), std::size_t{4} << 20);
    std::string array_form = "[";
    array_form.append(text(), text().find('['));
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"pretty", text()},
        {"compact", compact},
        {"crlf and tabs", [&] {
             std::string t;
             for (char c : text())
                 if (c == '\n')
                     t.append("\r\n\t");
                 else
                     t.push_back(c);
             return t;
         }()},
        {"other members around the layers", "{\"a\": [1, {\"z_um\": 3}], " + text().substr(1, text().size() - 2) +
                                                 ", \"b\": {\"c\": null}}"},
        {"array form", array_form.substr(0, array_form.size() - 2) + "]"},
    };
    for (const auto& [what, t] : cases) {
        EXPECT_TRUE(detail::lo_layers_read_in_chunks(t)) << what;
        auto r = lo_program_from_json(t);
        ASSERT_TRUE(r) << what << ": " << r.error().message;
        EXPECT_TRUE(r.value() == plan()) << what;
    }
}

TEST_F(PlanChunks, EverythingElseGivesTheOnePassOutcome) {
    const std::string& t = text();
    const std::string tail = t.substr(0, t.size() - 2);  // without "\n}"
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"float z", at(t, 0.5, "\"z_um\": ", "\"z_um\": 0.5 + ")},
        {"z key late", at(t, 0.4, "{\n      \"z_um\": 8200,", "{\n      \"q\": 1,\n      \"z_um\": 8200,")},
        {"duplicate z", at(t, 0.6, "\"z_um\": ", "\"z_um\": 1, \"z_um\": ")},
        {"missing z", at(t, 0.3, "\"z_um\": ", "\"zz\": ")},
        {"layer-like objects inside a toolpath",
         at(t, 0.45, "\"width_um\"", "\"x\": [{\"z_um\": 1, \"toolpaths\": []}, {\"z_um\": 2, \"toolpaths\": []}],\n \"width_um\"")},
        {"layer-like string", at(t, 0.55, "\"width_um\"", "\"x\": \",{\\\"z_um\\\": 1\",\n \"width_um\"")},
        {"layer-like objects after the layers", tail + ",\n  \"more\": [0, {\"z_um\": 1, \"toolpaths\": []}, {\"z_um\": 2, \"toolpaths\": []}]\n}"},
        {"missing comma between layers", at(t, 0.7, "},\n    {\n      \"z_um\"", "}\n    {\n      \"z_um\"")},
        {"trailing comma", at(t, 0.999, "\n  ]", ",\n  ]")},
        {"no closing bracket", at(t, 0.999, "\n  ]", "")},
        {"trailing characters", t + " x"},
        {"a second document", t + "{}"},
        {"kind unknown", at(t, 0.8, "\"Travel\"", "\"travel\"")},
        {"nesting just past the limit", at(t, 0.35, "\"width_um\"", "\"x\": " + std::string(124, '[') + std::string(124, ']') + ",\n \"width_um\"")},
        {"nesting just inside the limit", at(t, 0.35, "\"width_um\"", "\"x\": " + std::string(123, '[') + std::string(123, ']') + ",\n \"width_um\"")},
        {"empty layers", at(t, 0.5, "\"toolpaths\": [", "\"toolpaths\": [], \"y\": [")},
        {"a layer as an array", at(t, 0.65, "{\n      \"z_um\": 1", "[1")},
        // The last cut falls in the padding of the next-to-last layer and finds the object
        // nested after it: the chunk before overruns that cut, and the last chunk would
        // close at the nested array's bracket.
        {"layer-like object late in a long layer", [&] {
             std::string u = t;
             const std::size_t i = u.rfind("\"width_um\"", u.rfind("\"z_um\""));
             return u.insert(i, "\"pad\": \"" + std::string(3 << 20, 'a') + "\", \"x\": [0, {\"z_um\": 2, \"toolpaths\": []}],\n ");
         }()},
        // Every cut then finds a nested object first: the chunks do not chain.
        {"layer-like objects in every toolpath", every(t, "\"width_um\"", "\"x\": [0, {\"z_um\": 2, \"toolpaths\": []}],\n \"width_um\"")},
    };
    for (const auto& [what, text] : cases) EXPECT_EQ(outcome(text), one_pass(text)) << what;
}

TEST_F(PlanChunks, RandomFaultsGiveTheOnePassOutcome) {
    // One byte changed at a random place, from characters that matter to the grammar.
    std::mt19937_64 rng(5);
    const std::string chars = "[]{},:\" 0-.e\\n";
    for (int i = 0; i < 24; ++i) {
        std::string t = text();
        t[rng() % t.size()] = chars[rng() % chars.size()];
        ASSERT_EQ(outcome(t), one_pass(t)) << "fault " << i;
    }
}

}  // namespace
