// The verification drivers and the travel-order demo.
#include <exception>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "api/read_hi.hpp"
#include "glue/bind.hpp"
#include "vesk/ir/lo_json.hpp"
#include "vesk/passes/travel_order.hpp"
#include "vesk/analysis/verify.hpp"
#include "vesk/support/pool.hpp"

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

// What the call needs from Python is taken by the binder, lock held: a view of each str's
// UTF-8 buffer and a reference that keeps it alive (a str is immutable). Everything after
// runs with the lock released on owned plans: the reference and the candidates are parsed
// as independent tasks on the pool, and only when all of them read does any denotation
// start; the plans are freed on the pool as well. Failures are reported as a serial reading would: the reference first, then the
// first unreadable candidate in order, with the reader's message (its position is not named).
Ref verify_batch(const Args& a) {
    const std::vector<std::string_view>& texts = a.str_list(0);
    const std::string_view reference_text = a.str(1);
    const int64_t resolution_um = a.i64(2);

    std::vector<bool> verdicts;
    {
        AllowThreads released;
        const std::size_t n = texts.size();
        // Slot 0 is the reference, slot i + 1 candidate i.
        std::vector<lo::Program> plans(n + 1);
        std::vector<std::string> errors(n + 1);
        std::vector<char> failed(n + 1, 0);
        std::vector<std::exception_ptr> thrown(n + 1);
        pool::for_each_index(n + 1, [&](std::size_t i) {
            try {
                auto r = lo_program_from_json(i == 0 ? reference_text : texts[i - 1]);
                if (r) {
                    plans[i] = std::move(r).value();
                } else {
                    errors[i] = std::move(r).error().message;
                    failed[i] = 1;
                }
            } catch (...) {
                // Kept per slot so that the first failure in order wins, not the first in time.
                thrown[i] = std::current_exception();
            }
        });
        for (std::size_t i = 0; i <= n; ++i) {
            if (thrown[i]) std::rethrow_exception(thrown[i]);
            if (!failed[i]) continue;
            if (i == 0) raise_value(std::string(kLoPrefix) + errors[0]);
            raise_value(std::string(kLoPrefixCandidate) + errors[i]);
        }
        std::vector<std::string>().swap(errors);
        lo::Program reference = std::move(plans[0]);
        std::vector<lo::Program> candidates(std::make_move_iterator(plans.begin() + 1),
                                            std::make_move_iterator(plans.end()));
        std::vector<lo::Program>().swap(plans);
        verdicts = vesk::verify_batch(candidates, reference, resolution_um);
        // Millions of small blocks, most of them allocated by the pool's threads: freed
        // there too, plan by plan, rather than one after another on this thread.
        pool::for_each_index(n + 1, [&](std::size_t i) {
            lo::Program drop = std::move(i == n ? reference : candidates[i]);
        });
    }
    return list_of_bool(verdicts);
}

}  // namespace vesk::py::api
