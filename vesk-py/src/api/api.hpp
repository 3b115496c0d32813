// Bodies of the module functions, one per row of the function table in lib.cpp.
#pragma once
#include "glue/api.hpp"

namespace vesk::py::api {

Ref program_to_gcode(const Args&);
Ref lower_to_json(const Args&);
Ref check_self_lowering_sound(const Args&);
Ref demo_square_json(const Args&);
Ref parse_gcode(const Args&);
Ref verify_gcode(const Args&);
Ref verify_roundtrip(const Args&);
Ref diff_gcode(const Args&);
Ref diff_programs(const Args&);
Ref graded_diff(const Args&);
Ref graded_diff_gcode(const Args&);
Ref rotate_z(const Args&);
Ref voxelize(const Args&);
Ref rot_x90(const Args&);
Ref rot_y90(const Args&);
Ref rot_z90(const Args&);
Ref rotate_bounds(const Args&);
Ref compare_rotated(const Args&);
Ref occupancy(const Args&);
Ref program_stats(const Args&);
Ref deposit_stats(const Args&);
Ref travel_collisions(const Args&);
Ref volume_stats(const Args&);
Ref denote_flow(const Args&);
Ref flow_stats(const Args&);
Ref e_conserved(const Args&);
Ref legal_actions(const Args&);
Ref apply_action(const Args&);
Ref print_time(const Args&);
Ref is_printable(const Args&);
Ref default_machine_profile(const Args&);
Ref preserves_within(const Args&);
Ref verify_batch(const Args&);
Ref canonical_hash(const Args&);
Ref material_fingerprint(const Args&);
Ref feature_matrix(const Args&);
Ref occupancy_grid(const Args&);
Ref travel_graph(const Args&);
Ref feature_columns(const Args&);
Ref export_versioned(const Args&);
Ref import_versioned(const Args&);
Ref demo_square_gcode(const Args&);
Ref demo_self_lowering_sound(const Args&);
Ref demo_travel_order(const Args&);
Ref version(const Args&);

}  // namespace vesk::py::api
