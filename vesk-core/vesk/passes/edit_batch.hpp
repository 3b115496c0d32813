// Many edited copies of one plan checked against its denotation without copying the plan:
// each candidate's edits go to private copies of the layers they touch, the other layers
// are read from the reference, and a touched layer is rasterised and compared only when
// the segments its edits replaced do not provably cover the same cells.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "vesk/denote/denote.hpp"
#include "vesk/ir/lo.hpp"
#include "vesk/passes/actions.hpp"

namespace vesk {

// One edit: a seed picks the action at seed mod count of a fresh enumeration of the
// candidate as it is at that step (no action: nothing happens); an action is applied as
// given.
using EditStep = std::variant<uint64_t, Action>;

// What every candidate starts from, shared read-only by all of them.
struct EditReference {
    const lo::Program& plan;
    // denote(plan, resolution), layer for layer.
    const Occupancy& occupancy;
    // Describes plan (valid, same layer count).
    const ActionIndex& index;
};

struct EditVerdict {
    bool applied = true;            // every edit succeeded
    bool same = false;              // applied: the edited plan's denotation equals the reference's
    std::size_t failed_edit = 0;    // !applied: position of the first edit that failed
    ActionError error = ActionError::NotApplicable;
};

// For each candidate, its edits applied in order to a copy of the reference (a failed edit
// ends that candidate), then whether the result deposits exactly the reference's cells,
// layer by layer. Equal to denoting the edited plan in full and comparing positionally:
// edits never change the number or heights of layers, and untouched layers are the
// reference's own. Candidates run in parallel on the pool; results in candidate order.
std::vector<EditVerdict> check_edit_batch(const EditReference& ref,
                                          std::span<const std::vector<EditStep>> candidates);

}  // namespace vesk
