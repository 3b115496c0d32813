// The default resolution as the text signatures spell it, checked against the core's.
#pragma once
#include <cstdint>
#include <string_view>

#include "vesk/support/defaults.hpp"

namespace vesk::py {

// True unless the signature gives resolution_um a default other than kDefaultResolutionUm.
constexpr bool resolution_default_is_core(std::string_view signature) {
    constexpr std::string_view key = "resolution_um=";
    const std::size_t at = signature.find(key);
    if (at == std::string_view::npos) return true;
    int64_t v = 0;
    std::size_t i = at + key.size(), digits = 0;
    for (; i < signature.size() && signature[i] >= '0' && signature[i] <= '9'; ++i, ++digits)
        v = v * 10 + (signature[i] - '0');
    return digits > 0 && digits < 19 && v == kDefaultResolutionUm &&
           signature.find(key, at + key.size()) == std::string_view::npos;
}

// Every row of a table (anything with a `signature` member, or the rows' signatures).
template <class Rows>
constexpr bool resolution_defaults_are_core(const Rows& rows) {
    for (const auto& r : rows)
        if (!resolution_default_is_core(r.signature)) return false;
    return true;
}

}  // namespace vesk::py
