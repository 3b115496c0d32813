// libFuzzer target: any text either reads as a voxel set (ordered, without duplicates) that
// writes and reads back equal, with the fast writer matching the generic one, or fails with
// a positioned message; the quarter turns of what was read stay bijections.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vesk/geometry/voxel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto s = vesk::voxel_set_from_json(text);
    if (!s.ok()) {
        if (s.error().message.find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    if (!vesk::is_voxel_set(*s)) std::abort();
    const std::string out = vesk::voxel_set_to_json(*s);
    vesk::json::Writer w;
    vesk::write_voxel_set(w, *s);
    if (w.text() != out) std::abort();
    auto back = vesk::voxel_set_from_json(out);
    if (!back.ok() || !(*back == *s)) std::abort();
    for (auto turn : {&vesk::rot_x90, &vesk::rot_y90, &vesk::rot_z90}) {
        vesk::VoxelSet t = turn(*s);
        if (t.size() != s->size() || !vesk::is_voxel_set(t)) std::abort();
        for (int q = 0; q < 3; ++q) t = turn(t);
        if (!(t == *s)) std::abort();
    }
    return 0;
}
