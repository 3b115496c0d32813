// Machine profile reader: any text is rejected with a positioned message or reads as a
// profile that writes and reads back equal, its written form a fixed point; resolving the
// text agrees with reading it, a failure carrying the profile prefix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "vesk/analysis/kinematics.hpp"

using vesk::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto p = vesk::machine_profile_from_json(text);
    const auto resolved = vesk::resolve_profile(text);
    check(resolved.ok() == p.ok());
    if (!p.ok()) {
        check(p.error().message.find(" at line ") != std::string::npos);
        check(resolved.error().message == std::string(vesk::kProfilePrefix) + p.error().message);
        return 0;
    }
    check(resolved.value() == p.value());
    const std::string out = vesk::machine_profile_to_json(p.value());
    const auto back = vesk::machine_profile_from_json(out);
    check(back.ok() && back.value() == p.value());
    check(vesk::machine_profile_to_json(back.value()) == out);
    return 0;
}
