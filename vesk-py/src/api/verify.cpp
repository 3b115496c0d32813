// The verification drivers and the travel-order demo.
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "api/read_hi.hpp"
#include "glue/bind.hpp"
#include "vesk/passes/travel_order.hpp"
#include "vesk/analysis/verify.hpp"

namespace vesk::py::api {

Ref verify_gcode(const Args& a) {
    return to_py(verify_gcode_report_to_json(vesk::verify_gcode(a.str(0), a.i64(1))));
}

Ref verify_roundtrip(const Args& a) {
    const lo::Program plan = read_lo(a.str(0));
    return to_py(roundtrip_report_to_json(vesk::verify_roundtrip(plan, a.i64(1))));
}

Ref check_self_lowering_sound(const Args& a) {
    const hi::Program program = read_hi(a.str(0));
    return to_py(vesk::check_self_lowering_sound(program, a.i64(1)));
}

Ref demo_self_lowering_sound(const Args& a) {
    return to_py(vesk::demo_self_lowering_sound(a.f64(0), a.f64(1), a.i64(2)));
}

Ref demo_travel_order(const Args& a) {
    const TravelOrderDemo d = vesk::demo_travel_order(a.i64(0));
    return tuple({to_py(d.sound), to_py(d.travel_before_mm), to_py(d.travel_after_mm)});
}

// Everything read from Python objects is read here, lock held: the reference, then every
// candidate, so that a bad candidate fails before any denotation. The core work then runs
// with the lock released on owned plans only, and the plans are freed before retaking it.
Ref verify_batch(const Args& a) {
    const std::vector<std::string_view>& texts = a.str_list(0);
    const int64_t resolution_um = a.i64(2);
    lo::Program reference = read_lo(a.str(1));
    std::vector<lo::Program> candidates;
    candidates.reserve(texts.size());
    auto turn = std::chrono::steady_clock::now();
    for (std::string_view text : texts) {
        candidates.push_back(read_lo(text, kLoPrefixCandidate));
        // A large batch takes a long time to read; between two candidates, give the lock
        // to any thread waiting for it (nothing is read while it is away).
        if (std::chrono::steady_clock::now() - turn >= std::chrono::milliseconds(5)) {
            {
                AllowThreads away;
                std::this_thread::yield();
            }
            turn = std::chrono::steady_clock::now();
        }
    }

    std::vector<bool> verdicts;
    {
        AllowThreads released;
        verdicts = vesk::verify_batch(candidates, reference, resolution_um);
        std::vector<lo::Program>().swap(candidates);
        reference = lo::Program{};
    }
    return list_of_bool(verdicts);
}

}  // namespace vesk::py::api
