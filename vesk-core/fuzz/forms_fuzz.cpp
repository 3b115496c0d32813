// Differential: a plan (and a high-level program) written in any mix of the object and
// positional forms reads back equal to the record it was written from, and so does the
// writer's own form, which is also a fixed point of write-read-write.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "fuzz_input.hpp"
#include "vesk/ir/hi_json.hpp"
#include "vesk/ir/lo_json.hpp"

using vesk::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    vesk::fuzz::Bytes b(data, size);
    if (b.flip()) {
        const vesk::lo::Program p = vesk::fuzz::any_plan(b);
        vesk::fuzz::MixedWriter w(b);
        const auto mixed = vesk::lo_program_from_json(w.plan(p));
        check(mixed.ok() && mixed.value() == p);
        const std::string canonical = vesk::lo_program_to_json(p);
        const auto back = vesk::lo_program_from_json(canonical);
        check(back.ok() && back.value() == p);
        check(vesk::lo_program_to_json(back.value()) == canonical);
    } else {
        const vesk::hi::Program p = vesk::fuzz::any_hi_program(b);
        vesk::fuzz::MixedWriter w(b);
        const auto mixed = vesk::hi_program_from_json(w.hi_plan(p));
        check(mixed.ok() && mixed.value() == p);
        const std::string canonical = vesk::hi_program_to_json(p);
        const auto back = vesk::hi_program_from_json(canonical);
        check(back.ok() && back.value() == p);
        check(vesk::hi_program_to_json(back.value()) == canonical);
    }
    return 0;
}
