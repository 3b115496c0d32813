/*
 * Returns a plan's fingerprint, computed with the integer in argument 1, as a str of hex digits.
 */
#include "api/api.hpp"
#include "vesk/support/hash.hpp"
#include "vesk/denote/cache.hpp"

namespace vesk::py::api {

Ref material_fingerprint(const Args& a) {
    const lo::Program p = read_lo(a.str(0));
    const auto digits = hex_digits(vesk::material_fingerprint(p, a.i64(1)));
    return to_py(std::string_view(digits.data(), digits.size()));
}

}  // namespace vesk::py::api
