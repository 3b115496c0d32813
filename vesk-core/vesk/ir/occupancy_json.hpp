// JSON form of a plan's occupancy.
#pragma once
#include <string>

#include "vesk/ir/occupancy.hpp"

namespace vesk {

// The occupancy JSON: {"layers": [{"z_um", "resolution_um", "cells": [[i, j], ...]}]}.
// The text's exact size is known before it is written; twice that (the text and the copy
// a caller makes of it) must fit the memory budget, or budget::Exhausted is thrown first.
std::string occupancy_to_json(const Occupancy& occ);
// The same text into `out`, replacing its contents and reusing its storage.
void occupancy_to_json(const Occupancy& occ, std::string& out);

}  // namespace vesk
