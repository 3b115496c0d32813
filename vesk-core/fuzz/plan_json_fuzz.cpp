// libFuzzer target: any text either reads as a plan that writes and reads back equal, or
// fails with a positioned message; nothing crashes. Also drives the generic skip path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vesk/ir/lo_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto p = vesk::lo_program_from_json(text);
    if (p.ok()) {
        std::string out = vesk::lo_program_to_json(*p);
        auto back = vesk::lo_program_from_json(out);
        if (!back.ok()) std::abort();
        // Non-finite flows cannot arise from text, so the round trip is exact.
        if (!(*back == *p)) std::abort();
        if (vesk::lo_program_to_json(*back) != out) std::abort();
    } else if (p.error().message.find(" at line ") == std::string::npos) {
        std::abort();
    }
    vesk::json::Reader r(text);
    if (r.skip_value()) (void)r.finish();
    if (r.failed() && r.error_message().find(" at line ") == std::string::npos) std::abort();
    return 0;
}
