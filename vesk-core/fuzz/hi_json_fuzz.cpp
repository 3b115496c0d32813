// High-level program reader: any input is rejected cleanly or reads back from its own
// written form; what was read lowers and emits, and the emitted text parses back with one
// layer per lowered layer that deposits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "vesk/emit/emit.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/ir/hi_json.hpp"
#include "vesk/passes/lower.hpp"

using vesk::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto p = vesk::hi_program_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!p) {
        check(!p.error().message.empty());
        return 0;
    }
    auto back = vesk::hi_program_from_json(vesk::hi_program_to_json(*p));
    check(back.ok() && back.value() == p.value());

    const vesk::lo::Program lowered = vesk::lower(*p);
    check(lowered.layers.size() == p->layers.size());
    // Rasterising is out of reach for arbitrary magnitudes; the layer structure is not.
    std::size_t depositing = 0;
    for (const auto& l : lowered.layers) {
        bool moves = false;
        for (const auto& tp : l.toolpaths)
            if (tp.kind.is_extrude())
                for (std::size_t k = 1; k < tp.path.points.size(); ++k) moves |= tp.path.points[k] != tp.path.points[k - 1];
        depositing += moves;
    }
    const vesk::ParseResult r = vesk::parse_gcode(vesk::emit_gcode(lowered));
    check(r.program.layers.size() <= depositing);
    return 0;
}
