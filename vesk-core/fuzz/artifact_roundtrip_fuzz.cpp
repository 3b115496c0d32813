// Differential: a plan exported as a versioned artifact imports back equal, with the same
// canonical hash; and the same plan written in any mix of record forms, wrapped in an
// envelope of either form (members in any order, unknown members, a repeated key inside
// the plan), imports to the same plan as the export does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "check.hpp"
#include "fuzz_input.hpp"
#include "vesk/ir/artifact.hpp"

using vesk::fuzz::check;

namespace {

bool imports_as(const std::string& text, const vesk::lo::Program& p) {
    const auto read = vesk::import_versioned(text);
    const auto* q = std::get_if<vesk::lo::Program>(&read);
    return q != nullptr && *q == p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    vesk::fuzz::Bytes b(data, size);
    const vesk::lo::Program p = vesk::fuzz::any_plan(b);

    const std::string out = vesk::export_versioned(p);
    const auto back = vesk::import_versioned(out);
    const auto* q = std::get_if<vesk::lo::Program>(&back);
    check(q != nullptr && *q == p);
    check(vesk::canonical_hash(*q) == vesk::canonical_hash(p));
    check(vesk::export_versioned(*q) == out);

    vesk::fuzz::MixedWriter w(b);
    std::string plan;
    switch (b.u8() % 3) {
        case 0: plan = w.plan(p); break;
        // A repeated key: the last value wins.
        case 1: plan = "{\"layers\": [[1, []], {\"z_um\": \"x\"}], \"layers\": " + w.layers(p) + "}"; break;
        default: plan = "{\"layers\": " + w.layers(p) + ", \"extra\": {\"k\": 1, \"k\": [2]}}"; break;
    }
    const std::string version = "1", kind = "\"vesk.lo.program\"";
    std::string env;
    if (b.flip()) {
        env = "[" + version + ", " + kind + ", " + plan + "]";
    } else {
        const std::string members[3] = {"\"schema_version\": " + version, "\"kind\": " + kind, "\"program\": " + plan};
        const uint8_t order = b.u8() % 6;
        const int first = order / 2, second = (first + 1 + order % 2) % 3, third = 3 - first - second;
        env = "{" + members[first] + ", ";
        if (b.flip()) env += "\"note\": [null, {\"program\": 0}], ";
        env += members[second] + ", " + members[third] + "}";
    }
    check(imports_as(env, p));
    return 0;
}
