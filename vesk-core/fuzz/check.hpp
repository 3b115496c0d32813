// The harnesses' invariant check: a failed one traps, which libFuzzer records as a finding.
#pragma once

namespace vesk::fuzz {

inline void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace vesk::fuzz
