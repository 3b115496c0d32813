// Versioned artifact reader: any text is rejected with a message of the kind its first
// failing check names, or reads as a plan whose export imports back equal, with the same
// canonical hash, the export being a fixed point of import-export.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vesk/ir/artifact.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = vesk::import_versioned(text);
    if (const auto* err = std::get_if<vesk::ArtifactError>(&read)) {
        check(!err->message.empty());
        if (err->kind == vesk::ArtifactErrorKind::Malformed) check(err->message.find(" at line ") != std::string::npos);
        return 0;
    }
    const vesk::lo::Program& p = std::get<vesk::lo::Program>(read);
    const std::string out = vesk::export_versioned(p);
    const auto back = vesk::import_versioned(out);
    const auto* q = std::get_if<vesk::lo::Program>(&back);
    check(q != nullptr && *q == p);
    check(vesk::canonical_hash(*q) == vesk::canonical_hash(p));
    check(vesk::export_versioned(*q) == out);
    return 0;
}
