// Toolpaths written inline in the tests of denotation, cache and edits.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "vesk/ir/lo.hpp"

namespace vesk::test_support {

inline lo::Toolpath extrude(std::initializer_list<Point> pts, int64_t width) {
    lo::Toolpath t;
    t.kind = SegmentKind::extrude(RegionKind::Perimeter);
    t.path.points = pts;
    t.width_um = width;
    return t;
}

inline lo::Toolpath travel(std::initializer_list<Point> pts) {
    lo::Toolpath t;
    t.kind = SegmentKind::travel();
    t.path.points = pts;
    return t;
}

}  // namespace vesk::test_support
