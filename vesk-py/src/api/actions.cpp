/*
 * Lists the actions of a low-level plan, or applies one given as JSON and returns the new plan
 * with its touched list.
 */
#include <string>

#include "api/api.hpp"
#include "vesk/ir/lo_json.hpp"
#include "vesk/passes/actions.hpp"

namespace vesk::py::api {

Ref legal_actions(const Args& a) {
    const lo::Program p = read_lo(a.str(0));
    return to_py(legal_actions_json(p));
}

Ref apply_action(const Args& a) {
    lo::Program p = read_lo(a.str(0));
    auto action = action_from_json(a.str(1));
    if (!action) raise_value("invalid action JSON; " + action.error().message);
    // Changes p in place, so p is written out only once r is known to be good.
    const ApplyResult r = vesk::apply_action(p, *action);
    if (!r) raise_value("action failed: " + std::string(action_error_name(r.error())));
    return tuple({to_py(lo_program_to_json(p)), list_of_u64(r.touched_vector())});
}

}  // namespace vesk::py::api
