// Action JSON reader: any input is rejected cleanly or reads back from its own written form;
// applying what was read either succeeds on its layer or leaves the plan untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vesk/passes/actions.hpp"

namespace {

vesk::lo::Program small_plan() {
    using vesk::Point;
    vesk::lo::Program p;
    vesk::lo::Layer layer;
    vesk::lo::Toolpath ring;
    ring.path.points = {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}, {0, 0}};
    vesk::lo::Toolpath run;
    run.path.points = {{0, 0}, {0, 0}, {10, 0}, {20, 0}, {20, 10}};
    layer.toolpaths = {ring, run, vesk::lo::Toolpath{}};
    p.layers = {layer, vesk::lo::Layer{}};
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto a = vesk::action_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!a) return 0;
    auto back = vesk::action_from_json(vesk::action_to_json(*a));
    if (!back || !(*back == *a)) std::abort();
    static const vesk::lo::Program base = small_plan();
    vesk::lo::Program p = base;
    vesk::ApplyResult r = vesk::apply_action(p, *a);
    if (!r && !(p == base)) std::abort();
    if (r && (r.touched().size() != 1 || r.touched()[0] != vesk::action_layer(*a))) std::abort();
    return 0;
}
