// Compile-time check of the function table: the signatures' resolution_um defaults are
// the core's kDefaultResolutionUm, so the text that Python shows cannot drift from it.
#include "resolution_default.hpp"

namespace vesk::py {
namespace {

#define ROW(name, sig, ...)                         \
    static_assert(resolution_default_is_core(sig), \
                  #name ": resolution_um default differs from vesk::kDefaultResolutionUm");
#define PROGRAM_TYPE()
#include "table.inc"
#undef ROW
#undef PROGRAM_TYPE

}  // namespace
}  // namespace vesk::py
