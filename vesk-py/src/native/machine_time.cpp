#include <string>

#include "glue/bind.hpp"
#include "native/native.hpp"
#include "vesk/analysis/machine_time.hpp"

namespace vesk::py::native {

// Like parse_gcode, never raises for malformed G-code.
Ref machine_time(const Args& a) {
    const std::string_view text = a.str(0);  // the caller's str keeps the buffer alive
    MachineFallback fallback;
    fallback.acceleration_mm_s2 = a.f64(1);
    fallback.junction_deviation_mm = a.f64(2);
    std::string json;
    {
        AllowThreads unlocked;  // a pure pass over the text, no Python object touched
        json = machine_time_to_json(vesk::machine_time(text, fallback));
    }
    return to_py(json);
}

}  // namespace vesk::py::native
