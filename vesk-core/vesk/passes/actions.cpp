/*
 * Edits a layered plan of toolpaths through small typed actions numbered by a fixed enumeration.
 * Three walks over a layer must agree on which actions exist and in what order: order_count and
 * shape_count count them, enumerate_layer emits them, and layer_action_at builds one from its
 * position. ActionIndex keeps the counts in a Fenwick tree, which turns a plan-wide position into
 * a layer and a local one; the action then passes through apply_action to its apply_one overload,
 * and the touched layer is recounted. The JSON half reads and writes the same actions from a table
 * kept in variant order.
 */
#include "vesk/passes/actions.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vesk {

namespace {

// __extension__ keeps GCC and Clang from warning about the non-standard 128-bit types under
// pedantic settings.
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// Indexed by Action::index(), so the order must be that of Action's alternatives. kVariants and
// the case numbers in build_action follow it too: a variant added or moved in one place has to
// change in all of them.
constexpr std::string_view kVariantNames[] = {"ReversePath",    "SwapToolpaths", "PermuteToolpaths",
                                              "SplitSegment",   "MergeCollinear", "RelocateSeam"};

// |a - b| exactly: the difference of two int64 always fits in uint64.
inline uint64_t abs_diff(int64_t a, int64_t b) {
    // Converting before subtracting keeps the arithmetic unsigned, where wrap-around is defined:
    // for a = 3, b = -2 it computes 3 - (2^64 - 2), which wraps to 5. Subtracting first could
    // overflow int64.
    return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                  : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// Compares instead of subtracting, so it holds for operands whose difference would not fit in
// int64.
inline int sign_diff(int64_t a, int64_t b) { return (a > b) - (a < b); }

// Inclusive at both ends, whichever of a and b is larger.
inline bool between(int64_t v, int64_t a, int64_t b) {
    return a <= b ? (a <= v && v <= b) : (b <= v && v <= a);
}

// The midpoint of a segment is a whole-micrometre point distinct from both ends.
inline bool splittable(Point a, Point b) {
    // Two integers have a whole midpoint exactly when their lowest bits agree: 0 and 4 give 2, 0
    // and 3 give none. Unequal ends then differ by at least 2 in some coordinate, which keeps the
    // midpoint off both. SplitSegment at 500 permille succeeds under the same condition.
    return ((a.x ^ b.x) & 1) == 0 && ((a.y ^ b.y) & 1) == 0 && !(a == b);
}

// Tests interior points against their direct neighbours. The greedy pass of MergeCollinear
// compares the same triples until its first drop, so true here means that the merge succeeds,
// false that it returns NotApplicable.
bool has_removable_interior(const std::vector<Point>& pts) {
    for (std::size_t k = 1; k + 1 < pts.size(); ++k)
        if (removable(pts[k - 1], pts[k], pts[k + 1])) return true;
    return false;
}

// n reversals and n - 1 swaps of neighbours: three toolpaths give 5. Zero is handled apart because
// 2 * 0 - 1 would wrap.
inline uint64_t order_count(std::size_t n) { return n == 0 ? 0 : 2 * static_cast<uint64_t>(n) - 1; }

// Must count exactly what enumerate_layer emits for one toolpath after the order phase. A closed
// square with even corners has m = 5 points: four splits, no merge and m - 2 = 3 seam relocations
// make 7.
uint64_t shape_count(const lo::Toolpath& tp) {
    const auto& pts = tp.path.points;
    const std::size_t m = pts.size();
    if (m <= 1) return 0;
    uint64_t c = 0;
    for (std::size_t s = 0; s + 1 < m; ++s) c += splittable(pts[s], pts[s + 1]);
    if (m >= 3) {
        // Adds 0 or 1: a merge is one action however many points it would drop.
        c += has_removable_interior(pts);
        if (pts.front() == pts.back()) c += m - 2;
    }
    return c;
}

// Emits every action of one layer in enumeration order.
template <class Emit>
void enumerate_layer(const lo::Layer& layer, uint64_t L, Emit&& emit) {
    const std::size_t n = layer.toolpaths.size();
    for (std::size_t i = 0; i < n; ++i) {
        emit(Action(ReversePath{L, i}));
        // Interleaving puts the reversal of i at position 2i and the swap of i and i + 1 at 2i +
        // 1, which layer_action_at inverts by arithmetic.
        if (i + 1 < n) emit(Action(SwapToolpaths{L, i, i + 1}));
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto& pts = layer.toolpaths[i].path.points;
        const std::size_t m = pts.size();
        if (m <= 1) continue;
        for (std::size_t s = 0; s + 1 < m; ++s)
            if (splittable(pts[s], pts[s + 1])) emit(Action(SplitSegment{L, i, s, 500}));
        if (m < 3) continue;
        if (has_removable_interior(pts)) emit(Action(MergeCollinear{L, i}));
        // Points 0 and m - 1 are the present seam, so relocating to either would change nothing
        // and is not listed.
        if (pts.front() == pts.back())
            for (std::size_t v = 1; v + 1 < m; ++v) emit(Action(RelocateSeam{L, i, v}));
    }
}

// Builds the action at position k of one layer's enumeration, walking the toolpaths only
// up to the one that holds it. False when the layer has k or fewer actions.
bool layer_action_at(const lo::Layer& layer, uint64_t L, uint64_t k, Action& out) {
    const std::size_t n = layer.toolpaths.size();
    const uint64_t oc = order_count(n);
    if (k < oc) {
        // For three toolpaths, k = 3 is odd and 3 / 2 = 1, hence the swap of 1 and 2. The last
        // position, 2n - 2, is even, so a swap never names a toolpath past the end.
        if (k % 2 == 0)
            out = ReversePath{L, k / 2};
        else
            out = SwapToolpaths{L, k / 2, k / 2 + 1};
        return true;
    }
    // From here k is the number of shape actions still to pass. For a layer holding one closed
    // square with even corners, k = 6 becomes 5 after the reversal and 1 after the four splits;
    // there is no merge, so the result is the relocation to vertex 2.
    k -= oc;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& pts = layer.toolpaths[i].path.points;
        const std::size_t m = pts.size();
        if (m <= 1) continue;
        for (std::size_t s = 0; s + 1 < m; ++s) {
            if (!splittable(pts[s], pts[s + 1])) continue;
            if (k == 0) {
                out = SplitSegment{L, i, s, 500};
                return true;
            }
            --k;
        }
        if (m < 3) continue;
        if (has_removable_interior(pts)) {
            if (k == 0) {
                out = MergeCollinear{L, i};
                return true;
            }
            --k;
        }
        if (pts.front() == pts.back()) {
            // The relocations are consecutive, so the vertex follows from k without a loop; m >= 3
            // here keeps m - 2 from wrapping.
            if (k < m - 2) {
                out = RelocateSeam{L, i, k + 1};
                return true;
            }
            k -= m - 2;
        }
    }
    return false;
}

// Application, one function per variant; every check precedes the first change.

ApplyResult apply_one(lo::Layer& layer, const ReversePath& a) {
    if (a.toolpath >= layer.toolpaths.size()) return ActionError::InvalidToolpath;
    auto& pts = layer.toolpaths[a.toolpath].path.points;
    // A path of zero or one point is accepted as well and stays as it is; the enumeration lists
    // its reversal too.
    std::reverse(pts.begin(), pts.end());
    return ApplyResult::touched_layer(a.layer);
}

ApplyResult apply_one(lo::Layer& layer, const SwapToolpaths& a) {
    const std::size_t n = layer.toolpaths.size();
    if (a.a >= n || a.b >= n) return ActionError::InvalidToolpath;
    // Equal indices count as success without a change.
    if (a.a != a.b) std::swap(layer.toolpaths[a.a], layer.toolpaths[a.b]);
    return ApplyResult::touched_layer(a.layer);
}

ApplyResult apply_one(lo::Layer& layer, const PermuteToolpaths& a) {
    const std::size_t n = layer.toolpaths.size();
    if (a.perm.size() != n) return ActionError::NotApplicable;
    std::vector<bool> seen(n, false);
    for (uint64_t j : a.perm) {
        // n entries, all below n and none repeated, can only be a permutation. The moves below
        // depend on that: each toolpath is moved out exactly once and none is lost. For toolpaths
        // A, B, C, perm {2, 0, 1} gives C, A, B.
        if (j >= n || seen[j]) return ActionError::NotApplicable;
        seen[j] = true;
    }
    std::vector<lo::Toolpath> next;
    next.reserve(n);
    for (uint64_t j : a.perm) next.push_back(std::move(layer.toolpaths[j]));
    layer.toolpaths = std::move(next);
    return ApplyResult::touched_layer(a.layer);
}

ApplyResult apply_one(lo::Layer& layer, const SplitSegment& a) {
    if (a.toolpath >= layer.toolpaths.size()) return ActionError::InvalidToolpath;
    auto& pts = layer.toolpaths[a.toolpath].path.points;
    // segment + 1 < m, formed without wrap-around.
    if (pts.empty() || a.segment >= pts.size() - 1) return ActionError::InvalidSegment;
    const Point p = pts[a.segment];
    const Point q = pts[a.segment + 1];
    // Values above 1000 act as 1000, whose point is q itself, so they end in NotApplicable just as
    // 0 does, whose point is p.
    const i128 t = std::min<i128>(a.t_permille, 1000);
    // |t * d| <= 1000 * (2^64 - 1): far inside 128 bits.
    const i128 nx = t * (static_cast<i128>(q.x) - p.x);
    const i128 ny = t * (static_cast<i128>(q.y) - p.y);
    // A point off the whole-micrometre grid is refused, not rounded. From (0, 0) to (10, 4), 500
    // permille gives 5000 and 2000, hence the point (5, 2), while 333 gives 3330 and fails.
    if (nx % 1000 != 0 || ny % 1000 != 0) return ActionError::NotApplicable;
    const i128 ox = nx / 1000;
    const i128 oy = ny / 1000;
    if (ox == 0 && oy == 0) return ActionError::NotApplicable;
    // 0 <= t <= 1000 keeps the new point between the ends, so it fits in 64 bits.
    const i128 sx = p.x + ox;
    const i128 sy = p.y + oy;
    if (sx == q.x && sy == q.y) return ActionError::NotApplicable;
    // Inserting before the old segment end cuts the segment in two; later segments of this path
    // move up by one index.
    pts.insert(pts.begin() + static_cast<std::ptrdiff_t>(a.segment) + 1,
               Point{static_cast<int64_t>(sx), static_cast<int64_t>(sy)});
    return ApplyResult::touched_layer(a.layer);
}

ApplyResult apply_one(lo::Layer& layer, const MergeCollinear& a) {
    if (a.toolpath >= layer.toolpaths.size()) return ActionError::InvalidToolpath;
    auto& pts = layer.toolpaths[a.toolpath].path.points;
    const std::size_t m = pts.size();
    if (m <= 2) return ActionError::NotApplicable;
    // Greedy pass, compacting in place: the write position never passes the read
    // position, so p[j+1] is still the input point when p[j] is tested. Until the first
    // drop the writes are self-assignments, so a failure leaves the path untouched.
    std::size_t w = 1;
    for (std::size_t j = 1; j + 1 < m; ++j) {
        // The left neighbour is the last point kept, not pts[j - 1], so whole runs collapse: for x
        // = 0, 1, 2, 5 on a line, 1 and then 2 are dropped against 0, leaving 0 and 5.
        if (removable(pts[w - 1], pts[j], pts[j + 1])) continue;
        pts[w++] = pts[j];
    }
    // w is one more than the number of interior points kept, so m - 1 means that nothing was
    // dropped.
    if (w == m - 1) return ActionError::NotApplicable;
    pts[w++] = pts[m - 1];
    pts.resize(w);
    return ApplyResult::touched_layer(a.layer);
}

ApplyResult apply_one(lo::Layer& layer, const RelocateSeam& a) {
    if (a.toolpath >= layer.toolpaths.size()) return ActionError::InvalidToolpath;
    auto& pts = layer.toolpaths[a.toolpath].path.points;
    const std::size_t m = pts.size();
    if (m < 3 || !(pts.front() == pts.back())) return ActionError::NotApplicable;
    // Vertex 0 passes although it is not enumerated; the rotation by zero then leaves the path as
    // it was.
    if (a.vertex >= m - 1) return ActionError::InvalidVertex;
    // The ring without its closing point, rotated to start at the vertex, then closed again.
    std::rotate(pts.begin(), pts.begin() + static_cast<std::ptrdiff_t>(a.vertex), pts.end() - 1);
    // For A B C A and vertex 1 the ring A B C becomes B C A, and the old closing A is overwritten
    // with B: B C A B.
    pts.back() = pts.front();
    return ApplyResult::touched_layer(a.layer);
}

// JSON reading ---------------------------------------------------------------------------

enum class FieldType : uint8_t { U64, U16, U64List };

struct FieldSpec {
    std::string_view name;
    FieldType type;
};

// A field's position in the row is its element position in the array form, its slot in
// FieldValues::v and its argument position in build_action. Only the first n entries of fields are
// filled.
struct VariantSpec {
    std::string_view name;
    std::string_view expected;        // for invalid-type messages
    std::string_view expected_array;  // for invalid-length messages
    std::size_t n;
    FieldSpec fields[4];
};

// read_action passes the number of the matching row to build_action, and write_action takes the
// row at Action::index(), so the rows must keep the order of Action's alternatives.
constexpr VariantSpec kVariants[] = {
    {"ReversePath", "struct variant ReversePath", "struct variant ReversePath with 2 elements", 2,
     {{"layer", FieldType::U64}, {"toolpath", FieldType::U64}}},
    {"SwapToolpaths", "struct variant SwapToolpaths", "struct variant SwapToolpaths with 3 elements", 3,
     {{"layer", FieldType::U64}, {"a", FieldType::U64}, {"b", FieldType::U64}}},
    {"PermuteToolpaths", "struct variant PermuteToolpaths",
     "struct variant PermuteToolpaths with 2 elements", 2,
     {{"layer", FieldType::U64}, {"perm", FieldType::U64List}}},
    {"SplitSegment", "struct variant SplitSegment", "struct variant SplitSegment with 4 elements", 4,
     {{"layer", FieldType::U64},
      {"toolpath", FieldType::U64},
      {"segment", FieldType::U64},
      {"t_permille", FieldType::U16}}},
    {"MergeCollinear", "struct variant MergeCollinear", "struct variant MergeCollinear with 2 elements", 2,
     {{"layer", FieldType::U64}, {"toolpath", FieldType::U64}}},
    {"RelocateSeam", "struct variant RelocateSeam", "struct variant RelocateSeam with 3 elements", 3,
     {{"layer", FieldType::U64}, {"toolpath", FieldType::U64}, {"vertex", FieldType::U64}}},
};

// Values of one action before its type is built, slot f for field f. A list field fills list and
// leaves its slot at zero; one list is enough because no variant has two such fields.
struct FieldValues {
    uint64_t v[4] = {0, 0, 0, 0};
    std::vector<uint64_t> list;
};

bool read_field(json::Reader& r, FieldType type, uint64_t& v, std::vector<uint64_t>& list) {
    switch (type) {
        case FieldType::U64:
            return r.read_u64(v);
        case FieldType::U16:
            // The limit makes the cast to uint16_t in build_action lossless. Values above 1000 are
            // read without error and are judged only on application.
            return r.read_uint(v, 65535, "u16");
        case FieldType::U64List: {
            list.clear();
            if (!r.begin_array("a sequence of toolpath indices")) return false;
            while (r.next_element()) {
                uint64_t j = 0;
                if (!r.read_u64(j)) return false;
                list.push_back(j);
            }
            return !r.failed();
        }
    }
    return false;
}

bool read_fields(json::Reader& r, const VariantSpec& spec, FieldValues& out) {
    const auto kind = r.peek();
    if (kind == json::Reader::Kind::Array) {
        if (!r.begin_array(spec.expected)) return false;
        std::size_t got = 0;
        while (r.next_element()) {
            if (got < spec.n) {
                if (!read_field(r, spec.fields[got].type, out.v[got], out.list)) return false;
            } else if (!r.skip_value()) {
                return false;
            }
            // Surplus elements are skipped but still counted, so the length error reports the
            // array's full length.
            ++got;
        }
        if (r.failed()) return false;
        if (got != spec.n) {
            r.fail_invalid_length(got, spec.expected_array);
            return false;
        }
        return true;
    }
    if (kind != json::Reader::Kind::Object) {
        r.fail_invalid_type(spec.expected);
        return false;
    }
    if (!r.begin_object(spec.expected)) return false;
    bool seen[4] = {false, false, false, false};
    std::string_view key;
    while (r.next_key(key)) {
        std::size_t f = 0;
        while (f < spec.n && spec.fields[f].name != key) ++f;
        // Unknown keys are passed over together with their values and are not an error.
        if (f == spec.n) {
            if (!r.skip_value()) return false;
            continue;
        }
        // Checked before the value is read, so a repeated key cannot overwrite the first value.
        if (seen[f]) {
            r.fail_duplicate_field(spec.fields[f].name);
            return false;
        }
        if (!read_field(r, spec.fields[f].type, out.v[f], out.list)) return false;
        seen[f] = true;
    }
    if (r.failed()) return false;
    // Only the first missing field in table order is reported, whatever order the input used.
    for (std::size_t f = 0; f < spec.n; ++f) {
        if (!seen[f]) {
            r.fail_missing_field(spec.fields[f].name);
            return false;
        }
    }
    return true;
}

// The default case is row 5, RelocateSeam, so a further variant needs a case of its own.
Action build_action(std::size_t variant, FieldValues&& f) {
    switch (variant) {
        case 0:
            return ReversePath{f.v[0], f.v[1]};
        case 1:
            return SwapToolpaths{f.v[0], f.v[1], f.v[2]};
        case 2:
            return PermuteToolpaths{f.v[0], std::move(f.list)};
        case 3:
            return SplitSegment{f.v[0], f.v[1], f.v[2], static_cast<uint16_t>(f.v[3])};
        case 4:
            return MergeCollinear{f.v[0], f.v[1]};
        default:
            return RelocateSeam{f.v[0], f.v[1], f.v[2]};
    }
}

constexpr std::string_view kActionExpected = "an object with one key naming the action variant";

}  // namespace

std::string_view action_name(const Action& a) { return kVariantNames[a.index()]; }

uint64_t action_layer(const Action& a) {
    // One lambda serves every alternative because each has a layer member, which a new variant
    // must have as well.
    return std::visit([](const auto& v) { return v.layer; }, a);
}

std::string_view action_error_name(ActionError e) {
    switch (e) {
        case ActionError::InvalidLayer:
            return "InvalidLayer";
        case ActionError::InvalidToolpath:
            return "InvalidToolpath";
        case ActionError::InvalidSegment:
            return "InvalidSegment";
        case ActionError::InvalidVertex:
            return "InvalidVertex";
        case ActionError::NotApplicable:
            return "NotApplicable";
    }
    return "NotApplicable";
}

bool removable(Point a, Point q, Point b) {
    // Collinearity alone is not enough: in x = 0, 5, 3 the middle point is on the line but beyond
    // the run. A point equal to a or b passes both tests, so repeated points are removable.
    if (!between(q.x, a.x, b.x) || !between(q.y, a.y, b.y)) return false;
    // (q.x - a.x) * (b.y - a.y) == (q.y - a.y) * (b.x - a.x), compared as sign and
    // magnitude: each magnitude is below 2^64, so each product is below 2^128 and exact in
    // unsigned 128 bits, where a signed 128-bit product could overflow at the extremes.
    const int sl = sign_diff(q.x, a.x) * sign_diff(b.y, a.y);
    const int sr = sign_diff(q.y, a.y) * sign_diff(b.x, a.x);
    if (sl != sr) return false;
    // Widening one factor first makes the multiplication 128 bits wide. For a = (0, 0), q = (2,
    // 1), b = (4, 2) both products are 4.
    const u128 ml = static_cast<u128>(abs_diff(q.x, a.x)) * abs_diff(b.y, a.y);
    const u128 mr = static_cast<u128>(abs_diff(q.y, a.y)) * abs_diff(b.x, a.x);
    return ml == mr;
}

std::vector<Action> legal_actions(const lo::Program& p) {
    std::vector<Action> out;
    for (std::size_t L = 0; L < p.layers.size(); ++L)
        enumerate_layer(p.layers[L], L, [&](Action&& a) { out.push_back(std::move(a)); });
    return out;
}

uint64_t count_layer_actions(const lo::Layer& layer) {
    uint64_t c = order_count(layer.toolpaths.size());
    for (const auto& tp : layer.toolpaths) c += shape_count(tp);
    return c;
}

uint64_t count_actions(const lo::Program& p) {
    uint64_t c = 0;
    for (const auto& layer : p.layers) c += count_layer_actions(layer);
    return c;
}

bool nth_action(const lo::Program& p, uint64_t i, Action& out) {
    for (std::size_t L = 0; L < p.layers.size(); ++L) {
        // Each layer passed on the way is counted in full, the repeated work that ActionIndex
        // avoids.
        const uint64_t c = count_layer_actions(p.layers[L]);
        if (i < c) return layer_action_at(p.layers[L], L, i, out);
        i -= c;
    }
    return false;
}

ApplyResult apply_action(lo::Program& p, const Action& a) {
    const uint64_t L = action_layer(a);
    // The layer is checked once here; the apply_one overloads use a.layer only to report it.
    if (L >= p.layers.size()) return ActionError::InvalidLayer;
    lo::Layer& layer = p.layers[L];
    return std::visit([&](const auto& v) { return apply_one(layer, v); }, a);
}

// Index ----------------------------------------------------------------------------------

void ActionIndex::rebuild(const lo::Program& p) {
    const std::size_t n = p.layers.size();
    counts_.resize(n);
    tree_.assign(n + 1, 0);
    total_ = 0;
    for (std::size_t L = 0; L < n; ++L) {
        counts_[L] = count_layer_actions(p.layers[L]);
        total_ += counts_[L];
        tree_[L + 1] += counts_[L];
    }
    // Linear-time Fenwick construction: push each partial sum to its parent.
    for (std::size_t k = 1; k <= n; ++k) {
        // k & (~k + 1) isolates the lowest set bit: for 6 it is 2, so the parent is 8. Going
        // upwards, a node has received all its children before it is passed on.
        const std::size_t parent = k + (k & (~k + 1));
        if (parent <= n) tree_[parent] += tree_[k];
    }
    top_bit_ = 0;
    if (n != 0) {
        // Comparing with n / 2 stops at the last power that still fits: for n = 5 it goes 1, 2, 4.
        top_bit_ = 1;
        while (top_bit_ <= n / 2) top_bit_ <<= 1;
    }
    valid_ = true;
}

// Visits just the nodes whose range covers the layer: among 8 layers, layer 2 updates nodes 3, 4
// and 8.
void ActionIndex::fenwick_add(std::size_t layer, uint64_t delta) {
    // Unsigned wrap-around makes a negative delta work: every true sum is non-negative.
    for (std::size_t k = layer + 1; k < tree_.size(); k += k & (~k + 1)) tree_[k] += delta;
}

void ActionIndex::refresh_layer(const lo::Program& p, std::size_t layer) {
    if (!valid_) return;
    // A changed number of layers shifts positions that a single recount cannot repair, so the
    // index gives up and waits for ensure() or rebuild().
    if (layer >= counts_.size() || p.layers.size() != counts_.size()) {
        valid_ = false;
        return;
    }
    const uint64_t c = count_layer_actions(p.layers[layer]);
    const uint64_t old = counts_[layer];
    // Reversing, swapping and permuting toolpaths keep the count, so those edits end here without
    // touching the tree.
    if (c == old) return;
    counts_[layer] = c;
    // A count falling from 5 to 3 passes 2^64 - 2, which lowers each covering sum by 2.
    fenwick_add(layer, c - old);
    total_ = total_ - old + c;
}

ActionIndex::Location ActionIndex::locate(uint64_t i) const {
    if (!valid_ || i >= total_) throw std::out_of_range("action index beyond the index's count");
    // Largest prefix of layers whose sum is <= i; the action lies in the next layer.
    std::size_t pos = 0;
    uint64_t rem = i;
    const std::size_t n = counts_.size();
    for (std::size_t step = top_bit_; step != 0; step >>= 1) {
        const std::size_t next = pos + step;
        // With <=, layers without actions are stepped over. For counts 3, 0, 2 and i = 3, step 2
        // takes node 2 (sum 3) and leaves rem = 0, then node 3 (sum 2) is too large: layer 2,
        // local 0.
        if (next <= n && tree_[next] <= rem) {
            pos = next;
            rem -= tree_[next];
        }
    }
    return Location{pos, rem};
}

// The two checks catch a different layer count and a layer with too few actions. Other unreported
// edits go unnoticed and shift what i names, so the caller must refresh or invalidate after each
// one.
Action ActionIndex::action_at(const lo::Program& p, uint64_t i) const {
    const Location loc = locate(i);
    if (p.layers.size() != counts_.size())
        throw std::logic_error("action index does not describe this plan (layer count)");
    Action out;
    if (!layer_action_at(p.layers[loc.layer], loc.layer, loc.local, out))
        throw std::logic_error("action index does not describe this plan (layer count of actions)");
    return out;
}

ApplyResult ActionIndex::apply(lo::Program& p, const Action& a) {
    ApplyResult r = apply_action(p, a);
    // A failed action has changed nothing, so the counts still hold and no refresh is needed.
    if (r.ok())
        for (uint64_t L : r.touched()) refresh_layer(p, static_cast<std::size_t>(L));
    return r;
}

// The action is built completely before apply changes plan or index.
ApplyResult ActionIndex::apply_at(lo::Program& p, uint64_t i) { return apply(p, action_at(p, i)); }

// JSON -----------------------------------------------------------------------------------

bool read_action(json::Reader& r, Action& out) {
    if (r.peek() != json::Reader::Kind::Object) {
        r.fail_invalid_type(kActionExpected);
        return false;
    }
    if (!r.begin_object(kActionExpected)) return false;
    std::string_view key;
    if (!r.next_key(key)) {
        // No key and no failure means an empty object; an error the reader already holds is kept
        // instead.
        if (!r.failed()) r.fail("invalid length 0, expected an object with exactly one key naming the action variant");
        return false;
    }
    std::size_t variant = 0;
    while (variant < std::size(kVariants) && kVariants[variant].name != key) ++variant;
    if (variant == std::size(kVariants)) {
        const std::string got(key);  // the key view dies with the next reader call
        r.fail_unknown_variant(got, {kVariantNames[0], kVariantNames[1], kVariantNames[2],
                                     kVariantNames[3], kVariantNames[4], kVariantNames[5]});
        return false;
    }
    FieldValues values;
    if (!read_fields(r, kVariants[variant], values)) return false;
    if (r.next_key(key)) {
        r.fail("expected an object with exactly one key naming the action variant, found a second key `" +
               std::string(key) + "`");
        return false;
    }
    if (r.failed()) return false;
    // out is assigned only after every check, so a failed read leaves it as it was.
    out = build_action(variant, std::move(values));
    return true;
}

Result<Action> action_from_json(std::string_view text) {
    json::Reader r(text);
    Action a;
    // finish() is reached only once the action has been read, so an error inside the action is the
    // one returned.
    if (!read_action(r, a) || !r.finish()) return r.take_error();
    return a;
}

void write_action(json::Writer& w, const Action& a) {
    const VariantSpec& spec = kVariants[a.index()];
    w.begin_object();
    w.key(spec.name);
    w.begin_object();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            w.key("layer");
            w.u64(v.layer);
            if constexpr (std::is_same_v<T, SwapToolpaths>) {
                w.key("a");
                w.u64(v.a);
                w.key("b");
                w.u64(v.b);
            } else if constexpr (std::is_same_v<T, PermuteToolpaths>) {
                w.key("perm");
                w.begin_array();
                for (uint64_t j : v.perm) w.u64(j);
                w.end_array();
            } else {
                // The four variants that remain all carry layer and toolpath; two of them add
                // fields of their own. Names and order must match kVariants, or read_action would
                // not take the text back.
                w.key("toolpath");
                w.u64(v.toolpath);
                if constexpr (std::is_same_v<T, SplitSegment>) {
                    w.key("segment");
                    w.u64(v.segment);
                    w.key("t_permille");
                    w.u64(v.t_permille);
                } else if constexpr (std::is_same_v<T, RelocateSeam>) {
                    w.key("vertex");
                    w.u64(v.vertex);
                }
            }
        },
        a);
    w.end_object();
    w.end_object();
}

std::string action_to_json(const Action& a) {
    json::Writer w;
    write_action(w, a);
    return w.take();
}

std::string actions_to_json(const std::vector<Action>& actions) {
    json::Writer w;
    w.begin_array();
    for (const auto& a : actions) write_action(w, a);
    w.end_array();
    return w.take();
}

std::string legal_actions_json(const lo::Program& p) {
    json::Writer w;
    w.begin_array();
    // Each action is written as soon as it is emitted, so only the text grows and no list of
    // actions is held.
    for (std::size_t L = 0; L < p.layers.size(); ++L)
        enumerate_layer(p.layers[L], L, [&](Action&& a) { write_action(w, a); });
    w.end_array();
    return w.take();
}

}  // namespace vesk
