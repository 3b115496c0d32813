/*
 * Converts plans to and from their versioned text form and hashes them, with plan JSON on the
 * Python side.
 */
#include <variant>

#include "api/api.hpp"
#include "vesk/support/hash.hpp"
#include "vesk/ir/artifact.hpp"
#include "vesk/ir/lo_json.hpp"

namespace vesk::py::api {

Ref export_versioned(const Args& a) {
    const lo::Program p = read_lo(a.str(0));
    return to_py(vesk::export_versioned(p));
}

Ref import_versioned(const Args& a) {
    auto read = vesk::import_versioned(a.str(0));
    // The error alternative raises with its own message, unprefixed; past this line the variant
    // must hold the program.
    if (auto* err = std::get_if<ArtifactError>(&read)) raise_value(std::move(err->message));
    return to_py(lo_program_to_json(std::get<lo::Program>(read)));
}

Ref canonical_hash(const Args& a) {
    const lo::Program p = read_lo(a.str(0));
    const auto digits = hex_digits(vesk::canonical_hash(p));
    return to_py(std::string_view(digits.data(), digits.size()));
}

}  // namespace vesk::py::api
