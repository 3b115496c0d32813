#include "vesk/geometry/voxel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "vesk/support/budget.hpp"
#include "vesk/denote/denote.hpp"
#include "vesk/support/numeric.hpp"
#include "vesk/support/pool.hpp"
#include "vesk/support/prefault.hpp"
#include "vesk/geometry/voxel_detail.hpp"

namespace vesk {

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

using i128 = __int128;
using u128 = unsigned __int128;
constexpr double kTwo63 = 9223372036854775808.0;  // exact in a double

using numeric::floor_div;

}  // namespace

void normalize(VoxelSet& s) {
    if (is_voxel_set(s)) return;
    if (!std::is_sorted(s.begin(), s.end())) std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
}

bool is_voxel_set(const VoxelSet& s) {
    return std::adjacent_find(s.begin(), s.end(), [](const Voxel& a, const Voxel& b) { return !(a < b); }) ==
           s.end();
}

// ---------------------------------------------------------------------------------------
// Voxelization

namespace {

// The k range [k0, k1) of one layer, clipped to the representable indices.
struct KSpan {
    int64_t k0 = 0, k1 = 0;
    bool empty() const { return k1 <= k0; }
    uint64_t size() const { return empty() ? 0 : static_cast<uint64_t>(k1) - static_cast<uint64_t>(k0); }
};

std::vector<KSpan> layer_spans(const lo::Program& p, int64_t r, std::optional<int64_t> layer_height_um) {
    std::vector<KSpan> spans(p.layers.size());
    for (std::size_t l = 0; l < p.layers.size(); ++l) {
        // 128-bit: the rise between two arbitrary heights and the bottom z - t both exceed
        // the 64-bit range at the extremes.
        const i128 z = p.layers[l].z_um;
        i128 t = layer_height_um ? i128{*layer_height_um} : (l == 0 ? z : z - i128{p.layers[l - 1].z_um});
        if (t < 1) t = 1;
        const i128 b = z - t;
        const i128 kb = floor_div(b, r);
        const i128 k1 = std::max(floor_div(z, r), kb + 1);  // never beyond the 64-bit range
        spans[l].k0 = static_cast<int64_t>(std::max(kb, i128{kI64Min}));
        spans[l].k1 = static_cast<int64_t>(std::clamp(k1, i128{kI64Min}, i128{kI64Max}));
    }
    return spans;
}

template <class T>
using Counted = budget::Vector<T>;

uint64_t saturated(u128 v) { return v > u128{UINT64_MAX} ? UINT64_MAX : static_cast<uint64_t>(v); }

// Appends the union of the spans (any order) of one cell, ascending in k.
void emit_column(VoxelSet& out, int64_t i, int64_t j, KSpan* spans, std::size_t n) {
    if (n == 1) {
        for (int64_t k = spans[0].k0; k < spans[0].k1; ++k) out.push_back({i, j, k});
        return;
    }
    bool sorted = true;
    for (std::size_t q = 1; q < n; ++q) sorted &= spans[q - 1].k0 <= spans[q].k0;
    if (!sorted) std::sort(spans, spans + n, [](const KSpan& a, const KSpan& b) { return a.k0 < b.k0; });
    bool any = false;
    int64_t next = 0;  // lowest k not yet emitted, once any
    for (std::size_t q = 0; q < n; ++q) {
        int64_t k = spans[q].k0;
        if (any && k < next) k = next;
        for (; k < spans[q].k1; ++k) out.push_back({i, j, k});
        if (!any || spans[q].k1 > next) next = spans[q].k1;
        any = true;
    }
}

VoxelSet build_voxels(const Occupancy& occ, const std::vector<KSpan>& spans, u128 total, u128 largest,
                      std::size_t cells, int64_t imin, int64_t imax, int64_t jmin, int64_t jmax);

}  // namespace

VoxelSet voxelize(const lo::Program& p, int64_t resolution_um, std::optional<int64_t> layer_height_um) {
    const int64_t r = effective_resolution(resolution_um);
    std::vector<KSpan> spans = layer_spans(p, r, layer_height_um);
    const Occupancy occ = denote(p, r);

    // Bound the result before building it: the union holds at least the largest layer's
    // voxels and at most the sum over layers.
    u128 total = 0, largest = 0;
    std::size_t largest_layer = 0;
    std::size_t cells = 0;
    bool any = false;
    int64_t imin = kI64Max, imax = kI64Min, jmin = kI64Max, jmax = kI64Min;
    for (std::size_t l = 0; l < occ.size(); ++l) {
        const CellSet& cs = occ[l].cells;
        if (cs.empty() || spans[l].empty()) continue;
        const u128 n = u128{cs.size()} * spans[l].size();
        total += n;
        if (n > largest) {
            largest = n;
            largest_layer = l;
        }
        cells += cs.size();
        any = true;
        imin = std::min(imin, cs.front().i);
        imax = std::max(imax, cs.back().i);
        for (const Cell& c : cs) {
            jmin = std::min(jmin, c.j);
            jmax = std::max(jmax, c.j);
        }
    }
    if (!any) return VoxelSet{};
    budget::Subject layer;
    layer.what = "voxelizing layer";
    layer.index = static_cast<int64_t>(largest_layer);
    layer.has_z = true;
    layer.z_um = p.layers[largest_layer].z_um;
    layer.resolution_um = r;
    budget::admit(layer, saturated(largest * sizeof(Voxel)));
    budget::Subject build;
    build.what = "voxelize";
    build.resolution_um = r;
    return budget::run_unit(build, [&] { return build_voxels(occ, spans, total, largest, cells, imin, imax, jmin, jmax); });
}

namespace {

VoxelSet build_voxels(const Occupancy& occ, const std::vector<KSpan>& spans, u128 total, u128 largest,
                      std::size_t cells, int64_t imin, int64_t imax, int64_t jmin, int64_t jmax) {
    VoxelSet out;
    // Room for the sum over layers when the budget has it (the union may be smaller when
    // layers overlap), else for the largest layer (the union holds at least that), so
    // that the set does not grow by doubling through copies of itself.
    const uint64_t free = budget::available();
    if (total * sizeof(Voxel) <= free) out.reserve(static_cast<std::size_t>(total));
    else if (largest * sizeof(Voxel) <= free) out.reserve(static_cast<std::size_t>(largest));

    Counted<KSpan> scratch;
    const u128 ispan = static_cast<u128>(static_cast<i128>(imax) - imin) + 1;
    const u128 jspan = static_cast<u128>(static_cast<i128>(jmax) - jmin) + 1;
    const u128 buckets = ispan * jspan;
    if (buckets <= std::max<u128>(u128{4} * cells, u128{1} << 16) && buckets < (u128{1} << 31) &&
        cells < (std::size_t{1} << 32)) {
        // Counting sort of the cells by (i, j) over the plan's box, keeping layer order within
        // a column: a layer's span then meets the column in order of height.
        const std::size_t nb = static_cast<std::size_t>(buckets), js = static_cast<std::size_t>(jspan);
        Counted<uint32_t> start(nb + 1, 0);
        for (std::size_t l = 0; l < occ.size(); ++l) {
            if (spans[l].empty()) continue;
            for (const Cell& c : occ[l].cells)
                ++start[static_cast<std::size_t>(c.i - imin) * js + static_cast<std::size_t>(c.j - jmin) + 1];
        }
        for (std::size_t b = 0; b < nb; ++b) start[b + 1] += start[b];
        Counted<uint32_t> fill(start.begin(), start.end() - 1);
        Counted<uint32_t> layer_of(cells);
        for (std::size_t l = 0; l < occ.size(); ++l) {
            if (spans[l].empty()) continue;
            for (const Cell& c : occ[l].cells)
                layer_of[fill[static_cast<std::size_t>(c.i - imin) * js + static_cast<std::size_t>(c.j - jmin)]++] =
                    static_cast<uint32_t>(l);
        }
        Counted<uint32_t>().swap(fill);
        std::size_t b = 0;
        for (std::size_t di = 0; di < static_cast<std::size_t>(ispan); ++di) {
            const int64_t i = imin + static_cast<int64_t>(di);
            for (std::size_t dj = 0; dj < js; ++dj, ++b) {
                const uint32_t s0 = start[b], s1 = start[b + 1];
                if (s0 == s1) continue;
                const int64_t j = jmin + static_cast<int64_t>(dj);
                scratch.clear();
                for (uint32_t q = s0; q < s1; ++q) scratch.push_back(spans[layer_of[q]]);
                emit_column(out, i, j, scratch.data(), scratch.size());
            }
        }
        return out;
    }

    // Sparse plans (cells spread over a box far larger than their number): sort instead.
    struct Entry {
        int64_t i, j;
        std::size_t layer;
    };
    Counted<Entry> entries;
    entries.reserve(cells);
    for (std::size_t l = 0; l < occ.size(); ++l) {
        if (spans[l].empty()) continue;
        for (const Cell& c : occ[l].cells) entries.push_back({c.i, c.j, l});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.i != b.i ? a.i < b.i : a.j < b.j; });
    for (std::size_t q = 0; q < entries.size();) {
        std::size_t e = q;
        scratch.clear();
        while (e < entries.size() && entries[e].i == entries[q].i && entries[e].j == entries[q].j)
            scratch.push_back(spans[entries[e++].layer]);
        emit_column(out, entries[q].i, entries[q].j, scratch.data(), scratch.size());
        q = e;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Quarter turns

namespace {

// Stable sort of [b, e), each voxel mapped by `map`, by one index of the mapped voxel into
// o (room for e - b voxels): a counting sort when that index spans a compact range, else a
// merge sort. Mapping while sorting spares a pass over (and the fresh pages of) a copy.
template <class Map, class Key>
void stable_sort_by(const Voxel* b, const Voxel* e, Voxel* o, Map map, Key key, std::vector<std::size_t>& count) {
    const std::size_t n = static_cast<std::size_t>(e - b);
    if (n == 0) return;
    int64_t lo = kI64Max, hi = kI64Min;
    for (const Voxel* v = b; v != e; ++v) {
        const int64_t x = key(map(*v));
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    const u128 span = static_cast<u128>(static_cast<i128>(hi) - lo) + 1;
    if (span <= 2 * u128{n} + 1024) {
        count.assign(static_cast<std::size_t>(span) + 1, 0);
        for (const Voxel* v = b; v != e; ++v) ++count[static_cast<std::size_t>(key(map(*v)) - lo) + 1];
        for (std::size_t q = 1; q < count.size(); ++q) count[q] += count[q - 1];
        for (const Voxel* v = b; v != e; ++v) {
            const Voxel m = map(*v);
            o[count[static_cast<std::size_t>(key(m) - lo)]++] = m;
        }
        return;
    }
    std::transform(b, e, o, map);
    std::stable_sort(o, o + n, [&](const Voxel& x, const Voxel& y) { return key(x) < key(y); });
}

constexpr auto kSame = [](const Voxel& v) { return v; };

// Ends of the runs of equal i.
std::vector<std::size_t> i_runs(const VoxelSet& s) {
    std::vector<std::size_t> ends;
    for (std::size_t q = 0; q < s.size();) {
        std::size_t e = q + 1;
        while (e < s.size() && s[e].i == s[q].i) ++e;
        ends.push_back(e);
        q = e;
    }
    return ends;
}

}  // namespace

// Each turn maps the voxels in input order and restores set order with stable sorts by one
// index, least significant first, reusing the order the input already has.

VoxelSet rot_x90(const VoxelSet& s) {
    // i is kept, so every run of equal i stays in place; within it the input is in (j, k)
    // order, i.e. by the new k then ~new j: a stable sort by the new j finishes it. Runs
    // are independent: batches of them go to the pool.
    VoxelSet out;
    memory::resize_prefaulted(out, s.size());
    const std::vector<std::size_t> ends = i_runs(s);
    constexpr std::size_t kBatch = std::size_t{1} << 16;
    std::vector<std::size_t> cut{0};  // batches [cut[b], cut[b + 1]) of runs
    for (std::size_t r = 0, since = 0; r < ends.size(); ++r)
        if (ends[r] - since >= kBatch || r + 1 == ends.size()) {
            cut.push_back(r + 1);
            since = ends[r];
        }
    pool::for_each_index(cut.size() - 1, [&](std::size_t b) {
        std::vector<std::size_t> count;
        std::size_t q = cut[b] ? ends[cut[b] - 1] : 0;
        for (std::size_t r = cut[b]; r < cut[b + 1]; ++r) {
            stable_sort_by(
                s.data() + q, s.data() + ends[r], out.data() + q,
                [](const Voxel& v) { return Voxel{v.i, ~v.k, v.j}; }, [](const Voxel& v) { return v.j; }, count);
            q = ends[r];
        }
    });
    return out;
}

VoxelSet rot_y90(const VoxelSet& s) {
    // New (k, j, ~i). Taking the runs of equal i in reverse gives order by the new k (then
    // new j, new i); stable sorts by the new j and then the new i complete the order.
    VoxelSet m(s.size()), t(s.size());
    const std::vector<std::size_t> ends = i_runs(s);
    std::size_t w = 0;
    for (std::size_t r = ends.size(); r-- > 0;) {
        const std::size_t b = r ? ends[r - 1] : 0;
        for (std::size_t q = b; q < ends[r]; ++q) m[w++] = {s[q].k, s[q].j, ~s[q].i};
    }
    std::vector<std::size_t> count;
    stable_sort_by(m.data(), m.data() + m.size(), t.data(), kSame, [](const Voxel& v) { return v.j; }, count);
    stable_sort_by(t.data(), t.data() + t.size(), m.data(), kSame, [](const Voxel& v) { return v.i; }, count);
    return m;
}

VoxelSet rot_z90(const VoxelSet& s) {
    // New (~j, i, k): the input's (i, k) order within each j is the new order already, so
    // one stable sort by the new i suffices.
    VoxelSet out(s.size());
    std::vector<std::size_t> count;
    stable_sort_by(
        s.data(), s.data() + s.size(), out.data(), [](const Voxel& v) { return Voxel{~v.j, v.i, v.k}; },
        [](const Voxel& v) { return v.i; }, count);
    return out;
}

// ---------------------------------------------------------------------------------------
// Rotation bounds
//
// One kernel rotates about X. A rotation about Y is the same computation on the permuted
// coordinates (y, z, x): about X that permutation maps (x, y, z) -> (c*x + s*z, y, -s*x + c*z)
// term for term (floating-point addition commutes), so its bounds are exactly the Y bounds.
// Into and out of the permuted order are stable counting sorts by one index on the pool
// (the sets are in a related order already), not comparison sorts.
//
// About X, x is not rotated: the candidates of a voxel have an X range that depends on its i
// alone, and their (Y, Z) part on its (j, k). A's voxels are therefore handled per run of
// equal i (a slice); a candidate's preimage box reaches only the slices of its X range
// (normally X and X + 1), where lookups are binary searches over a few thousand voxels.

namespace detail {

namespace {

struct Slice {
    int64_t i;
    std::size_t begin, end;  // positions in A
};

std::vector<Slice> slices_of(const VoxelSet& a) {
    std::vector<Slice> out;
    for (std::size_t q = 0; q < a.size();) {
        std::size_t e = q + 1;
        while (e < a.size() && a[e].i == a[q].i) ++e;
        out.push_back({a[q].i, q, e});
        q = e;
    }
    return out;
}

inline double lower_corner(int64_t v) { return static_cast<double>(v); }
inline double upper_corner(int64_t v) { return v == kI64Max ? kTwo63 : static_cast<double>(v + 1); }

// Per-axis range of a rotated cube; NaN coordinates are ignored.
struct Extent {
    double mn = std::numeric_limits<double>::max();
    double mx = -std::numeric_limits<double>::max();
    void add(double v) {
        if (v < mn) mn = v;
        if (v > mx) mx = v;
    }
};

// [lo, hi): floor of the minimum up to the ceiling of the maximum.
struct HalfOpen {
    int64_t lo, hi;
};
inline HalfOpen candidate_range(const Extent& e) {
    return {numeric::saturating_i64(std::floor(e.mn)), numeric::saturating_i64(std::ceil(e.mx))};
}
// [lo, hi] inclusive: floors at both ends.
struct Closed {
    int64_t lo, hi;
};
inline Closed preimage_range(const Extent& e) {
    return {numeric::saturating_i64(std::floor(e.mn)), numeric::saturating_i64(std::floor(e.mx))};
}

// The (y, z) extents of the square [y0, y1] x [z0, z1] under
//   forward: (c*y - s*z, s*y + c*z)     inverse: (c*y + s*z, c*z - s*y)
inline void rotate_square(double c, double s, bool inverse, int64_t y, int64_t z, Extent& ey, Extent& ez) {
    const double ys[2] = {lower_corner(y), upper_corner(y)};
    const double zs[2] = {lower_corner(z), upper_corner(z)};
    for (double yy : ys)
        for (double zz : zs) {
            if (!inverse) {
                ey.add(c * yy - s * zz);
                ez.add(s * yy + c * zz);
            } else {
                ey.add(c * yy + s * zz);
                ez.add(c * zz - s * yy);
            }
        }
}

inline Extent x_extent(int64_t i) {
    Extent e;
    e.add(lower_corner(i));
    e.add(upper_corner(i));
    return e;
}

// Inclusive loop that cannot overflow at the top of the range.
template <class F>
inline bool for_closed(int64_t lo, int64_t hi, F&& f) {
    if (lo > hi) return true;
    for (int64_t v = lo;; ++v) {
        if (!f(v)) return false;
        if (v == hi) return true;
    }
}

// One slice of A (the voxels of one i) as maximal runs of consecutive k per row j, in
// (j, k) order, so that "some / every voxel of row y with z0 <= k <= z1 is in A" is one
// binary search over a row's few runs. Rows are found through a dense index over the
// slice's j range when that is compact, else by binary search.
class SliceRuns {
public:
    void build(const Voxel* b, const Voxel* e) {
        runs_.clear();
        row_.clear();
        for (const Voxel* v = b; v != e; ++v) {
            if (!runs_.empty() && runs_.back().j == v->j && runs_.back().k1 != kI64Max && runs_.back().k1 + 1 == v->k)
                runs_.back().k1 = v->k;
            else
                runs_.push_back({v->j, v->k, v->k});
        }
        if (runs_.empty()) return;
        j0_ = runs_.front().j;
        const u128 span = static_cast<u128>(static_cast<i128>(runs_.back().j) - j0_) + 1;
        if (span <= 4 * u128{runs_.size()} + 64 && runs_.size() < (std::size_t{1} << 32)) {
            const std::size_t n = static_cast<std::size_t>(span);
            row_.assign(n + 1, 0);
            for (const Run& r : runs_) ++row_[static_cast<std::size_t>(r.j - j0_) + 1];
            for (std::size_t q = 0; q < n; ++q) row_[q + 1] += row_[q];
        }
    }

    void probe(int64_t y, int64_t z0, int64_t z1, bool& any, bool& all) const {
        const Run *rb, *re;
        if (runs_.empty()) {
            all = false;
            return;
        }
        if (!row_.empty()) {
            if (y < j0_ || static_cast<u128>(static_cast<i128>(y) - j0_) + 1 >= row_.size()) {
                all = false;
                return;
            }
            const std::size_t q = static_cast<std::size_t>(y - j0_);
            rb = runs_.data() + row_[q];
            re = runs_.data() + row_[q + 1];
        } else {
            auto range = std::equal_range(runs_.begin(), runs_.end(), Run{y, 0, 0},
                                          [](const Run& a, const Run& b) { return a.j < b.j; });
            rb = runs_.data() + (range.first - runs_.begin());
            re = runs_.data() + (range.second - runs_.begin());
        }
        // First run of the row that ends at or after z0.
        const Run* r = std::partition_point(rb, re, [&](const Run& x) { return x.k1 < z0; });
        if (r == re || r->k0 > z1) {
            all = false;
            return;
        }
        any = true;
        all &= r->k0 <= z0 && r->k1 >= z1;
    }

private:
    struct Run {
        int64_t j, k0, k1;  // k0..k1 inclusive
    };
    std::vector<Run> runs_;
    std::vector<uint32_t> row_;  // runs of row j: row_[j - j0_] .. row_[j - j0_ + 1]
    int64_t j0_ = 0;
};

// The run forms of the slices the current preimage boxes reach, kept while consecutive
// candidate columns reach the same slices.
class SliceCache {
public:
    SliceCache(const VoxelSet& a, const std::vector<Slice>& slices) : a_(a), slices_(slices) {}

    // The slices for xp in [lo, hi], in order; valid until the next call.
    const std::vector<SliceRuns*>& reach(int64_t lo, int64_t hi) {
        std::vector<std::pair<int64_t, SliceRuns>> next;
        for_closed(lo, hi, [&](int64_t xp) {
            auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == xp; });
            if (it != entries_.end()) {
                next.emplace_back(xp, std::move(it->second));
                entries_.erase(it);
            } else {
                next.emplace_back(xp, SliceRuns{});
                auto sl = std::lower_bound(slices_.begin(), slices_.end(), xp,
                                           [](const Slice& s, int64_t v) { return s.i < v; });
                if (sl != slices_.end() && sl->i == xp)
                    next.back().second.build(a_.data() + sl->begin, a_.data() + sl->end);
            }
            return true;
        });
        entries_ = std::move(next);
        ptrs_.clear();
        for (auto& e : entries_) ptrs_.push_back(&e.second);
        return ptrs_;
    }

private:
    const VoxelSet& a_;
    const std::vector<Slice>& slices_;
    std::vector<std::pair<int64_t, SliceRuns>> entries_;
    std::vector<SliceRuns*> ptrs_;
};

// Open-addressing hash set of A, for comparison in the benchmarks.
class HashLookup {
public:
    explicit HashLookup(const VoxelSet& a) {
        std::size_t cap = 16;
        while (cap < a.size() * 2) cap <<= 1;
        mask_ = cap - 1;
        table_.assign(cap, Slot{});
        for (const Voxel& v : a) {
            std::size_t h = hash(v) & mask_;
            while (table_[h].used) h = (h + 1) & mask_;
            table_[h] = {v, true};
        }
    }
    bool contains(const Voxel& v) const {
        std::size_t h = hash(v) & mask_;
        while (table_[h].used) {
            if (table_[h].v == v) return true;
            h = (h + 1) & mask_;
        }
        return false;
    }

private:
    struct Slot {
        Voxel v;
        bool used = false;
    };
    static std::size_t hash(const Voxel& v) {
        uint64_t h = static_cast<uint64_t>(v.i) * 0x9E3779B97F4A7C15ULL;
        h ^= static_cast<uint64_t>(v.j) + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
        h *= 0xBF58476D1CE4E5B9ULL;
        h ^= static_cast<uint64_t>(v.k) + (h >> 29);
        h *= 0x94D049BB133111EBULL;
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
    std::vector<Slot> table_;
    std::size_t mask_ = 0;
};

// Scratch for the candidates of one slice: a bitmap over their (Y, Z) box when it is dense
// enough, else a list that is sorted.
struct CandidateScratch {
    std::vector<uint64_t> bits;
    std::vector<std::pair<int64_t, int64_t>> list;
    struct Box {
        HalfOpen y, z;
    };
    std::vector<Box> boxes;
};

template <class Visit>
void for_each_candidate_yz(const VoxelSet& a, const Slice& sl, double c, double s, CandidateScratch& cs,
                           Visit&& visit) {
    cs.boxes.clear();
    int64_t y0 = kI64Max, y1 = kI64Min, z0 = kI64Max, z1 = kI64Min;
    u128 count = 0;
    for (std::size_t q = sl.begin; q < sl.end; ++q) {
        Extent ey, ez;
        rotate_square(c, s, false, a[q].j, a[q].k, ey, ez);
        const HalfOpen ry = candidate_range(ey), rz = candidate_range(ez);
        if (ry.lo >= ry.hi || rz.lo >= rz.hi) continue;
        cs.boxes.push_back({ry, rz});
        y0 = std::min(y0, ry.lo);
        y1 = std::max(y1, ry.hi);
        z0 = std::min(z0, rz.lo);
        z1 = std::max(z1, rz.hi);
        count += u128(static_cast<uint64_t>(ry.hi) - static_cast<uint64_t>(ry.lo)) *
                 (static_cast<uint64_t>(rz.hi) - static_cast<uint64_t>(rz.lo));
    }
    if (cs.boxes.empty()) return;
    const u128 ny = static_cast<u128>(static_cast<i128>(y1) - y0), nz = static_cast<u128>(static_cast<i128>(z1) - z0);
    const u128 area = ny * nz;
    // A bit per box cell against the sort of 16 bytes per candidate: the bitmap wins until
    // the box is very sparse.
    if (area <= 64 * count + (u128{1} << 20) && area <= (u128{1} << 32)) {
        const std::size_t words = static_cast<std::size_t>((nz + 63) / 64);
        const std::size_t rows = static_cast<std::size_t>(ny);
        cs.bits.assign(rows * words, 0);
        for (const auto& b : cs.boxes)
            for (int64_t y = b.y.lo; y < b.y.hi; ++y) {
                uint64_t* row = cs.bits.data() + static_cast<std::size_t>(y - y0) * words;
                for (int64_t z = b.z.lo; z < b.z.hi; ++z) {
                    const uint64_t dz = static_cast<uint64_t>(z - z0);
                    row[dz >> 6] |= uint64_t{1} << (dz & 63);
                }
            }
        for (std::size_t dy = 0; dy < rows; ++dy) {
            const uint64_t* row = cs.bits.data() + dy * words;
            for (std::size_t w = 0; w < words; ++w)
                for (uint64_t m = row[w]; m; m &= m - 1)
                    visit(y0 + static_cast<int64_t>(dy),
                          z0 + static_cast<int64_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(m))));
        }
        return;
    }
    cs.list.clear();
    for (const auto& b : cs.boxes)
        for (int64_t y = b.y.lo; y < b.y.hi; ++y)
            for (int64_t z = b.z.lo; z < b.z.hi; ++z) cs.list.emplace_back(y, z);
    std::sort(cs.list.begin(), cs.list.end());
    cs.list.erase(std::unique(cs.list.begin(), cs.list.end()), cs.list.end());
    for (const auto& [y, z] : cs.list) visit(y, z);
}

struct Classified {
    bool any = false;
    bool all = true;
};

// Bounds about X of the slices [s0, s1) of A: sink(x, y, z, inner) for every outer voxel,
// in candidate order.
template <Lookup L, class Sink>
void bounds_x_range(const VoxelSet& a, const std::vector<Slice>& slices, std::size_t s0, std::size_t s1, double c,
                    double s, const HashLookup* hashed, Sink& sink) {
    CandidateScratch cs;
    SliceCache cache(a, slices);
    for (std::size_t si = s0; si < s1; ++si) {
        const Slice& sl = slices[si];
        const HalfOpen rx = candidate_range(x_extent(sl.i));
        for (int64_t x = rx.lo; x < rx.hi; ++x) {
            const Closed px = preimage_range(x_extent(x));
            const std::vector<SliceRuns*>* reach = nullptr;
            if constexpr (L == Lookup::SortedSlices) reach = &cache.reach(px.lo, px.hi);
            for_each_candidate_yz(a, sl, c, s, cs, [&](int64_t y, int64_t z) {
                Extent ey, ez;
                rotate_square(c, s, true, y, z, ey, ez);
                const Closed py = preimage_range(ey), pz = preimage_range(ez);
                Classified k;
                if (py.lo > py.hi || pz.lo > pz.hi || px.lo > px.hi) {
                    k.all = true;  // empty box: nothing found
                } else if constexpr (L == Lookup::SortedSlices) {
                    for (const SliceRuns* runs : *reach) {
                        const bool go = for_closed(py.lo, py.hi, [&](int64_t yp) {
                            runs->probe(yp, pz.lo, pz.hi, k.any, k.all);
                            return !(k.any && !k.all);
                        });
                        if (!go) break;
                    }
                } else {
                    for_closed(px.lo, px.hi, [&](int64_t xp) {
                        return for_closed(py.lo, py.hi, [&](int64_t yp) {
                            return for_closed(pz.lo, pz.hi, [&](int64_t zp) {
                                const bool in = hashed->contains({xp, yp, zp});
                                k.any |= in;
                                k.all &= in;
                                return !(k.any && !k.all);
                            });
                        });
                    });
                }
                if (k.any) sink(x, y, z, k.all);
            });
        }
    }
}

// The bounds of one chunk while the chunks are joined: the outer voxels in order, each
// flagged when it is inner too (inner is a subset of outer, in the same order), so the
// inner set is not stored twice. A voxel takes 8 bytes: its (y, z) as offsets from the
// chunk's first voxel plus the flag, its x as runs. Offsets that do not fit (indices far
// apart) switch the chunk to plain voxel sets.
class ChunkBounds {
public:
    void operator()(int64_t x, int64_t y, int64_t z, bool inner) {
        const Voxel v{x, y, z};
        if (outer_ && !(last_ < v)) ordered_ = false;
        if (!outer_) first_ = v;
        last_ = v;
        if (inner) {
            if (inner_ && !(last_inner_ < v)) ordered_ = false;
            if (!inner_) first_inner_ = v;
            last_inner_ = v;
        }
        ++outer_;
        inner_ += inner;
        if (wide_) {
            wide_push(v, inner);
            return;
        }
        if (packed_.empty()) y0_ = y, z0_ = z;
        const i128 dy = i128{y} - y0_, dz = i128{z} - z0_;
        if (dy < INT32_MIN || dy > INT32_MAX || dz < -(i128{1} << 30) || dz >= (i128{1} << 30)) {
            widen();
            wide_push(v, inner);
            return;
        }
        if (xs_.empty() || xs_.back().x != x) xs_.push_back({x, packed_.size()});
        packed_.push_back(uint64_t{static_cast<uint32_t>(static_cast<int32_t>(dy))} << 32 |
                          static_cast<uint32_t>(static_cast<int32_t>(dz)) << 1 | uint32_t{inner});
    }

    // Made into two sets when the candidates came out of order (slices far out in the
    // 64-bit range can share candidate X values: their corners collapse in double precision).
    void finish() {
        if (ordered_) return;
        widen();
        normalize(wide_->inner);
        normalize(wide_->outer);
        outer_ = wide_->outer.size();
        inner_ = wide_->inner.size();
        if (outer_) first_ = wide_->outer.front(), last_ = wide_->outer.back();
        if (inner_) first_inner_ = wide_->inner.front(), last_inner_ = wide_->inner.back();
        ordered_ = true;
    }

    std::size_t size(bool inner) const { return inner ? inner_ : outer_; }
    const Voxel& front(bool inner) const { return inner ? first_inner_ : first_; }
    const Voxel& back(bool inner) const { return inner ? last_inner_ : last_; }

    // f(voxel) for the inner or the outer voxels, in order.
    template <class F>
    void visit(bool inner, F&& f) const {
        if (wide_) {
            for (const Voxel& v : inner ? wide_->inner : wide_->outer) f(v);
            return;
        }
        for (std::size_t r = 0; r < xs_.size(); ++r) {
            const std::size_t end = r + 1 < xs_.size() ? xs_[r + 1].begin : packed_.size();
            const int64_t x = xs_[r].x;
            for (std::size_t q = xs_[r].begin; q < end; ++q) {
                const uint64_t w = packed_[q];
                if (inner && !(w & 1)) continue;
                f(Voxel{x, y0_ + static_cast<int32_t>(static_cast<uint32_t>(w >> 32)),
                        z0_ + (static_cast<int32_t>(static_cast<uint32_t>(w)) >> 1)});
            }
        }
    }

    void clear() { *this = ChunkBounds{}; }

private:
    void wide_push(const Voxel& v, bool inner) {
        wide_->outer.push_back(v);
        if (inner) wide_->inner.push_back(v);
    }
    void widen() {
        if (wide_) return;
        RotationBounds w;
        visit(false, [&](const Voxel& v) { w.outer.push_back(v); });
        visit(true, [&](const Voxel& v) { w.inner.push_back(v); });
        wide_ = std::move(w);
        std::vector<uint64_t>().swap(packed_);
        std::vector<XRun>().swap(xs_);
    }

    struct XRun {
        int64_t x;
        std::size_t begin;
    };
    std::vector<uint64_t> packed_;
    std::vector<XRun> xs_;
    int64_t y0_ = 0, z0_ = 0;
    std::optional<RotationBounds> wide_;
    std::size_t outer_ = 0, inner_ = 0;
    Voxel first_, last_, first_inner_, last_inner_;
    bool ordered_ = true;
};

// Stable counting sort by key(v) of the concatenation of `chunks` sequences of n voxels in
// all, into o, on the pool: each chunk counts its keys, then writes its voxels at its own
// positions. visit(q, f) calls f(v) for the voxels of chunk q in order. Returns false,
// having written nothing, when the keys span too wide a range for counting.
template <class Visit, class Key>
bool parallel_counting_sort(std::size_t chunks, std::size_t n, Visit visit, Key key, Voxel* o) {
    if (n == 0) return true;
    std::vector<std::pair<int64_t, int64_t>> range(chunks, {kI64Max, kI64Min});
    pool::for_each_index(chunks, [&](std::size_t q) {
        // Plain references, not a structured binding: clang 14 refuses to let the inner
        // lambda capture a binding.
        int64_t& lo = range[q].first;
        int64_t& hi = range[q].second;
        visit(q, [&](const Voxel& v) {
            const int64_t x = key(v);
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        });
    });
    int64_t lo = kI64Max, hi = kI64Min;
    for (const auto& r : range) lo = std::min(lo, r.first), hi = std::max(hi, r.second);
    const u128 span = static_cast<u128>(static_cast<i128>(hi) - lo) + 1;
    // One counter per key and chunk: at most a few bytes per voxel.
    if (span > 2 * u128{n} + 1024 || span * chunks > u128{n} / 2 + (u128{1} << 16)) return false;
    const std::size_t w = static_cast<std::size_t>(span);
    std::vector<std::size_t> at(chunks * w, 0);
    pool::for_each_index(chunks, [&](std::size_t q) {
        std::size_t* row = at.data() + q * w;
        visit(q, [&](const Voxel& v) { ++row[static_cast<std::size_t>(key(v) - lo)]; });
    });
    std::size_t pos = 0;
    for (std::size_t b = 0; b < w; ++b)
        for (std::size_t q = 0; q < chunks; ++q) {
            const std::size_t c = at[q * w + b];
            at[q * w + b] = pos;
            pos += c;
        }
    pool::for_each_index(chunks, [&](std::size_t q) {
        std::size_t* row = at.data() + q * w;
        visit(q, [&](const Voxel& v) { o[row[static_cast<std::size_t>(key(v) - lo)]++] = v; });
    });
    return true;
}

// A set in (j, k, i) order holding (j, k, i) triples, back to (i, j, k) triples in set
// order: one stable sort by the new i finishes it.
constexpr auto kFromPermuted = [](const Voxel& v) { return Voxel{v.k, v.i, v.j}; };
constexpr auto kKeyI = [](const Voxel& v) { return v.i; };

VoxelSet from_permuted(const VoxelSet& p) {
    VoxelSet out(p.size());
    std::vector<std::size_t> count;
    stable_sort_by(p.data(), p.data() + p.size(), out.data(), kFromPermuted, kKeyI, count);
    return out;
}

// A as (j, k, i) triples in set order: the input order by (i, j, k), stably sorted by k
// and then by j. Both passes count on the pool over blocks of the input.
VoxelSet to_permuted(const VoxelSet& a) {
    const std::size_t n = a.size();
    const std::size_t blocks = std::clamp<std::size_t>(n / 65536, 1, 256);
    auto block = [&](std::size_t q) { return std::pair{n * q / blocks, n * (q + 1) / blocks}; };
    VoxelSet t(n), p(n);
    constexpr auto perm = [](const Voxel& v) { return Voxel{v.j, v.k, v.i}; };
    const auto by_k = [](const Voxel& v) { return v.j; };  // k of A is the permuted j
    const bool counted =
        parallel_counting_sort(
            blocks, n,
            [&](std::size_t q, auto&& f) {
                const auto [b, e] = block(q);
                for (std::size_t x = b; x < e; ++x) f(perm(a[x]));
            },
            by_k, t.data()) &&
        parallel_counting_sort(
            blocks, n,
            [&](std::size_t q, auto&& f) {
                const auto [b, e] = block(q);
                for (std::size_t x = b; x < e; ++x) f(t[x]);
            },
            [](const Voxel& v) { return v.i; }, p.data());
    if (!counted) {
        std::vector<std::size_t> count;
        stable_sort_by(a.data(), a.data() + n, t.data(), perm, by_k, count);
        stable_sort_by(t.data(), t.data() + n, p.data(), kSame, [](const Voxel& v) { return v.i; }, count);
    }
    return p;
}

// Bounds about X of A. With `permuted`, A holds the (j, k, i) triples of the caller's set
// and the bounds are returned as (i, j, k) triples: the bounds about Y.
//
// `release`, when given, is A itself: freed once the chunks are classified, before the
// results are joined.
template <Lookup L>
RotationBounds bounds_x(const VoxelSet& a, double radians, bool permuted, VoxelSet* release = nullptr) {
    RotationBounds out;
    if (a.empty()) return out;
    const double s = std::sin(radians), c = std::cos(radians);
    const std::vector<Slice> slices = slices_of(a);
    std::optional<HashLookup> hashed;
    if constexpr (L == Lookup::HashSet) hashed.emplace(a);

    // Chunks of whole slices, about 32k voxels each, in parallel; results in chunk order.
    constexpr std::size_t kChunkVoxels = 32768;
    std::vector<std::size_t> cut{0};
    for (std::size_t si = 0, acc = 0; si < slices.size(); ++si) {
        acc += slices[si].end - slices[si].begin;
        if (acc >= kChunkVoxels && si + 1 < slices.size()) {
            cut.push_back(si + 1);
            acc = 0;
        }
    }
    cut.push_back(slices.size());
    const std::size_t chunks = cut.size() - 1;
    const HashLookup* h = hashed ? &*hashed : nullptr;
    if (chunks == 1) {
        auto sink = [&](int64_t x, int64_t y, int64_t z, bool inner) {
            out.outer.push_back({x, y, z});
            if (inner) out.inner.push_back({x, y, z});
        };
        bounds_x_range<L>(a, slices, 0, slices.size(), c, s, h, sink);
        if (release) VoxelSet().swap(*release);
        normalize(out.inner);
        normalize(out.outer);
        if (permuted) out = {from_permuted(out.inner), from_permuted(out.outer)};
        return out;
    }

    std::vector<ChunkBounds> parts = pool::map<ChunkBounds>(chunks, [&](std::size_t q) {
        ChunkBounds part;
        bounds_x_range<L>(a, slices, cut[q], cut[q + 1], c, s, h, part);
        part.finish();
        return part;
    });
    if (release) VoxelSet().swap(*release);
    for (bool inner : {true, false}) {
        VoxelSet& dst = inner ? out.inner : out.outer;
        std::vector<std::size_t> at(chunks + 1, 0);
        for (std::size_t q = 0; q < chunks; ++q) at[q + 1] = at[q] + parts[q].size(inner);
        // Each part is a set; their concatenation is one when every join is increasing.
        bool ordered = true;
        const ChunkBounds* prev = nullptr;
        for (const ChunkBounds& p : parts) {
            if (!p.size(inner)) continue;
            if (prev && !(prev->back(inner) < p.front(inner))) ordered = false;
            prev = &p;
        }
        memory::resize_prefaulted(dst, at[chunks]);
        if (ordered && permuted) {
            // Straight from the parts into set order: a stable count by the new i.
            auto mapped = [&](std::size_t q, auto&& f) {
                parts[q].visit(inner, [&](const Voxel& v) { f(kFromPermuted(v)); });
            };
            if (parallel_counting_sort(chunks, dst.size(), mapped, kKeyI, dst.data())) continue;
        }
        pool::for_each_index(chunks, [&](std::size_t q) {
            Voxel* o = dst.data() + at[q];
            parts[q].visit(inner, [&](const Voxel& v) { *o++ = v; });
        });
        if (!ordered) normalize(dst);
        if (permuted) dst = from_permuted(dst);
    }
    return out;
}

}  // namespace

RotationBounds rotate_bounds_with(const VoxelSet& a, double radians, bool axis_x, Lookup lookup) {
    // About Y: the same computation on the triples (j, k, i), mapped back.
    auto run = [&](const VoxelSet& s, VoxelSet* release) {
        return lookup == Lookup::HashSet ? bounds_x<Lookup::HashSet>(s, radians, !axis_x, release)
                                         : bounds_x<Lookup::SortedSlices>(s, radians, !axis_x, release);
    };
    if (axis_x) return run(a, nullptr);
    VoxelSet p = to_permuted(a);
    return run(p, &p);
}

}  // namespace detail

std::optional<std::string> unboundable_voxel(const VoxelSet& a) {
    auto out = [](int64_t v) { return v < -kRotationIndexLimit || v >= kRotationIndexLimit; };
    auto far = [&](const Voxel& v) { return out(v.i) || out(v.j) || out(v.k); };
    // The first such voxel in set order: each slice finds its first, the lowest slice wins.
    constexpr std::size_t kSlice = std::size_t{1} << 18;
    const std::size_t slices = (a.size() + kSlice - 1) / kSlice;
    std::vector<std::size_t> first(slices, a.size());
    pool::for_each_index(slices, [&](std::size_t q) {
        const std::size_t lo = q * kSlice, hi = std::min(a.size(), lo + kSlice);
        for (std::size_t n = lo; n < hi; ++n)
            if (far(a[n])) {
                first[q] = n;
                return;
            }
    });
    for (std::size_t n : first) {
        if (n == a.size()) continue;
        const Voxel& v = a[n];
        char buf[320];
        std::snprintf(buf, sizeof buf,
                      "voxel [%lld, %lld, %lld] is too far from the origin to bound its rotation: indices must lie "
                      "from %lld to %lld (within 2^40), beyond which the corners of its cube cannot be rotated to "
                      "within a voxel in double precision",
                      static_cast<long long>(v.i), static_cast<long long>(v.j), static_cast<long long>(v.k),
                      static_cast<long long>(-kRotationIndexLimit), static_cast<long long>(kRotationIndexLimit - 1));
        return std::string(buf);
    }
    return std::nullopt;
}

RotationBounds rotate_bounds(const VoxelSet& a, double radians, bool axis_x) {
    if (std::isfinite(radians)) {
        if (auto why = unboundable_voxel(a)) throw std::invalid_argument(*why);
    }
    return detail::rotate_bounds_with(a, radians, axis_x, detail::Lookup::SortedSlices);
}

std::string_view rotation_verdict_name(RotationVerdict v) {
    return v == RotationVerdict::SameWithinGrid ? "SameWithinGrid" : "DefinitelyDiffer";
}

RotationVerdict compare_rotated(const VoxelSet& a, const VoxelSet& b, double radians, bool axis_x) {
    const RotationBounds r = rotate_bounds(a, radians, axis_x);
    if (!std::includes(r.outer.begin(), r.outer.end(), b.begin(), b.end())) return RotationVerdict::DefinitelyDiffer;
    if (!std::includes(b.begin(), b.end(), r.inner.begin(), r.inner.end())) return RotationVerdict::DefinitelyDiffer;
    return RotationVerdict::SameWithinGrid;
}

}  // namespace vesk
