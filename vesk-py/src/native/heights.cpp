#include <string>

#include "glue/bind.hpp"
#include "native/native.hpp"
#include "vesk/frontend/heights.hpp"

namespace vesk::py::native {

// Like parse_gcode, never raises for malformed G-code.
Ref heights_audit(const Args& a) {
    const std::string_view text = a.str(0);  // the caller's str keeps the buffer alive
    std::string json;
    {
        AllowThreads unlocked;  // a pure pass over the text, no Python object touched
        json = heights_audit_to_json(vesk::heights_audit(text));
    }
    return to_py(json);
}

}  // namespace vesk::py::native
