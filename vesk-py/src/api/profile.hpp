// The machine-profile argument shared by the module functions and the handle's methods.
#pragma once
#include "glue/api.hpp"

#include "vesk/analysis/kinematics.hpp"

namespace vesk::py {

// Argument i read as a profile (the default when None); an unreadable one raises
// "invalid MachineProfile JSON; " and the reader's message.
inline MachineProfile profile_arg(const Args& a, std::size_t i) {
    auto m = resolve_profile(a.opt_str(i));
    if (!m) raise_value(std::move(m).error().message);
    return std::move(m).value();
}

}  // namespace vesk::py
