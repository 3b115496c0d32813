/*
 * Checks that DenoteCache, which keeps the cells and a hash for each layer of a plan, agrees with
 * computing everything afresh. A refresh recomputes the layers marked dirty, or all of them when
 * the layer count has changed or rekey has emptied the cache; a change that nobody marks stays
 * unseen. fingerprint refreshes first and then sums up the whole plan. The tests edit a plan, mark
 * or do not mark the layers, and compare with denote and material_fingerprint, which use no cache.
 */
#include "vesk/denote/cache.hpp"
#include "tests/support/toolpaths.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace vesk {
namespace {

using test_support::extrude;
using test_support::travel;

// Layers at z 200, 400, ... each holding a short bead starting at a different x.
lo::Program stacked(std::size_t n) {
    // Layer k sits at 200 * (k + 1) and its bead runs from x = 1000k to 1000k + 2000. Layer 2, for
    // example, is at 600 with a bead from 2000 to 4000, so no two layers hold the same cells.
    lo::Program p;
    for (std::size_t k = 0; k < n; ++k) {
        const auto x = static_cast<int64_t>(k) * 1000;
        p.layers.push_back({200 * static_cast<int64_t>(k + 1), {extrude({{x, 0}, {x + 2000, 0}}, 400)}});
    }
    return p;
}

// The invariant every refresh must leave behind.
void expect_current(const DenoteCache& c, const lo::Program& p) {
    // Both sizes are checked fatally before the loop indexes the lists.
    ASSERT_EQ(c.size(), p.layers.size());
    ASSERT_EQ(c.hashes().size(), p.layers.size());
    EXPECT_EQ(c.dirty_count(), 0u);
    for (std::size_t i = 0; i < c.size(); ++i) {
        EXPECT_FALSE(c.is_dirty(i));
        // The hash is recomputed from the cached cells, so this catches cells that were rewritten
        // without their hash. It does not show that the cells match the plan; tests that need that
        // compare with denote.
        EXPECT_EQ(c.hashes()[i], layer_hash(c.layers()[i])) << i;
    }
}

// Literal values guard against a change in hashing or cell layout that would alter fingerprints
// while cached and uncached results still agree.
TEST(DenoteCache, KnownFingerprints) {
    lo::Program empty_layer;
    empty_layer.layers.push_back({200, {travel({{0, 0}, {5000, 0}})}});
    lo::Program dot;
    dot.layers.push_back({200, {extrude({{0, 0}}, 0)}});
    struct Case {
        const lo::Program* plan;
        const char* fingerprint;
    };
    const lo::Program none;
    const Case cases[] = {
        {&none, "6c62272e07bb014262b821756295c58d"},
        {&empty_layer, "cf9beef0c31a8cb670bf284cfb020dc0"},
        {&dot, "137b7a8a4f1a8d6b9d3d39d10bc7fd04"},
    };
    for (const Case& c : cases) {
        DenoteCache cache(200);
        EXPECT_EQ(cache.fingerprint_hex(*c.plan), c.fingerprint);
        // No refresh is called before this, so asking for the fingerprint must itself have brought
        // the cache up to date.
        expect_current(cache, *c.plan);
        EXPECT_EQ(to_hex(material_fingerprint(*c.plan, 200)), c.fingerprint);
    }
    DenoteCache cache(200);
    cache.refresh(dot);
    EXPECT_EQ(cache.hashes().at(0), 0x99275ac3d7d12341ULL);
    // A single point of width 0 still marks material: at the origin it touches the four cells that
    // meet there.
    EXPECT_EQ(cache.layers().at(0).cells, (CellSet{{-1, -1}, {-1, 0}, {0, -1}, {0, 0}}));
}

TEST(DenoteCache, ResolutionIsClamped) {
    for (int64_t r : {int64_t{0}, int64_t{-5}, INT64_MIN}) {
        // The constructor and rekey clamp separately, so both are tried with zero, a negative
        // value and the smallest int64.
        EXPECT_EQ(DenoteCache(r).resolution_um(), 1);
        DenoteCache c(300);
        c.rekey(r);
        EXPECT_EQ(c.resolution_um(), 1);
    }
    lo::Program p;
    p.layers.push_back({200, {extrude({{0, 0}, {30, 7}}, 10)}});
    p.layers.push_back({400, {extrude({{5, 5}}, 0)}});
    DenoteCache zero(0);
    EXPECT_EQ(zero.fingerprint(p), material_fingerprint(p, 1));
    EXPECT_EQ(material_fingerprint(p, -7), material_fingerprint(p, 1));
    // The layers exist by now because the fingerprint call above filled the cache.
    EXPECT_EQ(zero.layers().at(0).resolution_um, 1);
}

TEST(DenoteCache, UnmarkedChangeKeepsOldCellsUntilMarked) {
    lo::Program p = stacked(3);
    DenoteCache c(200);
    c.refresh(p);
    // Copies, because a later refresh rewrites the cached layer in place.
    const LayerOccupancy old_layer = c.layers()[1];
    const uint64_t old_hash = c.hashes()[1];
    const U128 old_fp = c.fingerprint(p);

    p.layers[1].toolpaths[0].path.points[1].y = 3000;
    // The layer count is still 3 and nothing is marked, so this refresh has nothing to do and the
    // old cells, hash and fingerprint stay.
    c.refresh(p);
    EXPECT_EQ(c.layers()[1], old_layer);
    EXPECT_EQ(c.hashes()[1], old_hash);
    EXPECT_EQ(c.fingerprint(p), old_fp);

    c.mark_dirty(1);
    EXPECT_TRUE(c.is_dirty(1));
    c.refresh(p);
    expect_current(c, p);
    EXPECT_EQ(c.layers()[1], denote_layer(p.layers[1], 200));
    EXPECT_NE(c.hashes()[1], old_hash);
    EXPECT_NE(c.fingerprint(p), old_fp);
    EXPECT_EQ(c.fingerprint(p), material_fingerprint(p, 200));
}

TEST(DenoteCache, SeveralDirtyLayersMarkedOutOfOrder) {
    lo::Program p = stacked(6);
    DenoteCache c(100);
    c.refresh(p);
    // Each of these layers gains a dot 800 wide at (-3000, -3000), well away from its bead, so its
    // cells must change.
    for (std::size_t i : {4u, 0u, 5u}) p.layers[i].toolpaths.push_back(extrude({{-3000, -3000}}, 800));
    // Layers 0 and 5 are marked twice and the order differs from the edits. Repeats count once,
    // which leaves 3 dirty layers.
    for (uint64_t i : {5u, 0u, 4u, 0u, 5u}) c.mark_dirty(i);
    EXPECT_EQ(c.dirty_count(), 3u);
    c.refresh(p);
    expect_current(c, p);
    EXPECT_EQ(c.layers(), denote(p, 100));
    EXPECT_EQ(c.fingerprint(p), material_fingerprint(p, 100));
}

TEST(DenoteCache, MarkBeyondCacheIsIgnored) {
    const lo::Program p = stacked(3);
    DenoteCache c(200);
    c.mark_dirty(0);  // nothing cached yet
    c.mark_dirty(UINT64_MAX);
    EXPECT_EQ(c.dirty_count(), 0u);
    c.refresh(p);
    // With three layers cached, index 3 is the first one out of range.
    c.mark_dirty(3);
    c.mark_dirty(UINT64_MAX);
    EXPECT_EQ(c.dirty_count(), 0u);
    expect_current(c, p);
}

TEST(DenoteCache, LayerCountChangeRebuildsEverything) {
    lo::Program p = stacked(3);
    DenoteCache c(200);
    c.refresh(p);
    // An unmarked change to layer 0 shows up too, because the count changed.
    p.layers[0].toolpaths[0].width_um = 1200;
    // The plan grows from 3 layers to 4, and the new layer has no toolpaths.
    p.layers.push_back({1000, {}});
    c.refresh(p);
    expect_current(c, p);
    EXPECT_EQ(c.layers(), denote(p, 200));

    // Back from 4 layers to 3, this time by removing one from the middle, which shifts the later
    // layers to new indices.
    p.layers.erase(p.layers.begin() + 1);
    EXPECT_EQ(c.fingerprint(p), material_fingerprint(p, 200));
    expect_current(c, p);

    p.layers.clear();
    // An empty plan has the same fingerprint whether the cache started empty, as in
    // KnownFingerprints, or held layers before.
    EXPECT_EQ(to_hex(c.fingerprint(p)), "6c62272e07bb014262b821756295c58d");
    EXPECT_TRUE(c.empty());
}

TEST(DenoteCache, RekeyEmptiesAndUsesNewResolution) {
    const lo::Program p = stacked(2);
    DenoteCache c(200);
    const U128 at200 = c.fingerprint(p);
    c.rekey(100);
    EXPECT_TRUE(c.empty());
    // The hashes must go together with the cells, or they would describe layers of the old grid.
    EXPECT_EQ(c.hashes().size(), 0u);
    const U128 at100 = c.fingerprint(p);
    EXPECT_NE(at100, at200);
    EXPECT_EQ(at100, material_fingerprint(p, 100));
    EXPECT_EQ(c.layers().at(0).resolution_um, 100);
    // Re-keying to the same resolution still starts over.
    c.rekey(100);
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(c.fingerprint(p), at100);
}

TEST(DenoteCache, ReusedStorageNeverLeaksOldCells) {
    // Re-keying keeps the old cells' storage for the next rebuild, and a dirty layer is
    // rewritten in place: whether a layer's new cells are fewer or more than the old
    // ones, at a coarser or finer grid, with more or fewer layers, nothing of the old
    // contents may survive.
    lo::Program p = stacked(4);
    // This long, wide path makes layer 2 much bigger than the others, so it leaves the most old
    // cells to overwrite.
    p.layers[2].toolpaths.push_back(extrude({{0, 3000}, {9000, 3000}, {9000, 9000}}, 1500));
    DenoteCache c(200);
    // The sizes go finer, stay, go coarser, go much finer and return, so a rebuild meets storage
    // that is too small, too large and just right.
    for (const int64_t r : {200, 50, 50, 400, 7, 7, 200}) {
        c.rekey(r);
        c.refresh(p);
        expect_current(c, p);
        ASSERT_EQ(c.layers(), denote(p, r)) << r;
        EXPECT_EQ(c.fingerprint(p), material_fingerprint(p, r)) << r;
    }
    // In place: a layer that loses most of its cells, then one that gains many.
    p.layers[2].toolpaths.pop_back();
    // Layer 2 has just lost its big path, so fewer cells replace more. Layer 1 below goes the
    // other way with its bead ten times as wide.
    c.mark_dirty(2);
    p.layers[1].toolpaths[0].width_um = 4000;
    p.layers[1].z_um = 5000;
    c.mark_dirty(1);
    EXPECT_EQ(c.fingerprint(p), material_fingerprint(p, 200));
    expect_current(c, p);
    EXPECT_EQ(c.layers(), denote(p, 200));
    // Fewer layers after a re-key than the storage kept from before.
    c.rekey(50);
    // The cache has been emptied but may still hold storage for four layers; the two that are left
    // must be the only ones to appear.
    p.layers.resize(2);
    EXPECT_EQ(c.fingerprint(p), material_fingerprint(p, 50));
    EXPECT_EQ(c.layers(), denote(p, 50));
}

TEST(DenoteCache, FingerprintSeesOrderHeightsAndEmptyLayers) {
    const lo::Program base = stacked(3);
    lo::Program swapped = base;
    std::swap(swapped.layers[0], swapped.layers[1]);
    lo::Program moved = base;
    moved.layers[2].z_um += 1;
    lo::Program extra = base;
    // The added layer holds just a travel move and so no material, yet it must still change the
    // fingerprint.
    extra.layers.push_back({5000, {travel({{0, 0}, {1, 1}})}});
    const U128 f = material_fingerprint(base, 200);
    for (const lo::Program* other : {&swapped, &moved, &extra}) EXPECT_NE(material_fingerprint(*other, 200), f);

    // Toolpath order and travels within a layer do not matter.
    lo::Program shuffled = base;
    shuffled.layers[0].toolpaths.insert(shuffled.layers[0].toolpaths.begin(), travel({{9, 9}, {-9000, 7}}));
    shuffled.layers[0].toolpaths.push_back(extrude({{0, 0}}, 0));
    lo::Program shuffled2 = shuffled;
    // Both plans hold the same toolpaths, a travel, a bead and a dot, in opposite orders.
    std::reverse(shuffled2.layers[0].toolpaths.begin(), shuffled2.layers[0].toolpaths.end());
    EXPECT_EQ(material_fingerprint(shuffled, 200), material_fingerprint(shuffled2, 200));
}

}  // namespace
}  // namespace vesk
