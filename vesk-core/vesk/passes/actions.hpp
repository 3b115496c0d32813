// Edit actions: a closed set of small, checkable edits of a low-level plan, their
// enumeration in a fixed order (so that an integer names an action), their application in
// place with typed failures, and an index that keeps the hot loop from rescanning the plan.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/ir/lo.hpp"
#include "vesk/json/reader.hpp"
#include "vesk/json/writer.hpp"
#include "vesk/support/result.hpp"

namespace vesk {

// All indices are zero-based positions in the plan.
struct ReversePath {
    uint64_t layer = 0;
    uint64_t toolpath = 0;
    friend bool operator==(const ReversePath&, const ReversePath&) = default;
};

struct SwapToolpaths {
    uint64_t layer = 0;
    uint64_t a = 0;
    uint64_t b = 0;
    friend bool operator==(const SwapToolpaths&, const SwapToolpaths&) = default;
};

// New position i receives the toolpath that was at perm[i]. Never enumerated.
struct PermuteToolpaths {
    uint64_t layer = 0;
    std::vector<uint64_t> perm;
    friend bool operator==(const PermuteToolpaths&, const PermuteToolpaths&) = default;
};

// New point on the segment from point `segment` to `segment`+1, t_permille/1000 along it.
struct SplitSegment {
    uint64_t layer = 0;
    uint64_t toolpath = 0;
    uint64_t segment = 0;
    uint16_t t_permille = 0;
    friend bool operator==(const SplitSegment&, const SplitSegment&) = default;
};

struct MergeCollinear {
    uint64_t layer = 0;
    uint64_t toolpath = 0;
    friend bool operator==(const MergeCollinear&, const MergeCollinear&) = default;
};

// Rotate a closed toolpath so that it starts and ends at point `vertex`.
struct RelocateSeam {
    uint64_t layer = 0;
    uint64_t toolpath = 0;
    uint64_t vertex = 0;
    friend bool operator==(const RelocateSeam&, const RelocateSeam&) = default;
};

using Action = std::variant<ReversePath, SwapToolpaths, PermuteToolpaths, SplitSegment,
                            MergeCollinear, RelocateSeam>;

// Variant name as written in JSON ("ReversePath", ...).
std::string_view action_name(const Action& a);
uint64_t action_layer(const Action& a);

enum class ActionError : uint8_t {
    InvalidLayer,
    InvalidToolpath,
    InvalidSegment,
    InvalidVertex,
    NotApplicable,
};

// The kind's name, also the text of messages ("NotApplicable").
std::string_view action_error_name(ActionError e);

// Outcome of an application: the touched layers, or the failure. Every action touches
// exactly its own layer, so the list is held inline and success costs no allocation.
class [[nodiscard]] ApplyResult {
public:
    ApplyResult(ActionError e) : ok_(false), error_(e) {}
    static ApplyResult touched_layer(uint64_t layer) { return ApplyResult(layer); }

    bool ok() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    // Only meaningful when !ok().
    ActionError error() const noexcept { return error_; }
    // Empty on failure.
    std::span<const uint64_t> touched() const noexcept {
        return ok_ ? std::span<const uint64_t>(&layer_, 1) : std::span<const uint64_t>();
    }
    std::vector<uint64_t> touched_vector() const {
        auto t = touched();
        return std::vector<uint64_t>(t.begin(), t.end());
    }

private:
    explicit ApplyResult(uint64_t layer) : ok_(true), layer_(layer) {}
    bool ok_;
    ActionError error_ = ActionError::NotApplicable;
    uint64_t layer_ = 0;
};

// Point q lies on the straight run from a to b: inside their bounding box and exactly
// collinear (evaluated without overflow for any 64-bit coordinates).
bool removable(Point a, Point q, Point b);

// Every legal action over the plan, in enumeration order: per layer, first the order phase
// (Reverse i, then Swap i,i+1, interleaved), then per toolpath its splits at 500 permille,
// one MergeCollinear when some interior point is removable, and the seam relocations of a
// closed toolpath (vertices 1..m-2).
std::vector<Action> legal_actions(const lo::Program& p);
// Number of legal actions, without building the list (one pass over the points).
uint64_t count_actions(const lo::Program& p);
uint64_t count_layer_actions(const lo::Layer& layer);
// The action at position i of a fresh enumeration, built alone; false when i >= the count.
bool nth_action(const lo::Program& p, uint64_t i, Action& out);

// Applies one action in place. On failure the plan is left exactly as it was.
ApplyResult apply_action(lo::Program& p, const Action& a);

// Per-layer action counts with prefix sums, so that counting, locating and building one
// action by index cost O(log layers) plus a walk of one layer instead of a scan of the plan.
//
// The index only describes the plan it was built from. After an edit the caller refreshes
// the touched layers (apply/apply_at do it themselves); after any other change it calls
// invalidate(), and ensure() rebuilds before the next use. A default-constructed index is
// invalid.
class ActionIndex {
public:
    struct Location {
        std::size_t layer = 0;
        uint64_t local = 0;  // position within that layer's actions
        friend bool operator==(const Location&, const Location&) = default;
    };

    void rebuild(const lo::Program& p);
    void invalidate() noexcept { valid_ = false; }
    bool valid() const noexcept { return valid_; }
    // Rebuilds when invalid.
    void ensure(const lo::Program& p) {
        if (!valid_) rebuild(p);
    }
    // Recount one layer after an edit of it. A layer beyond the index invalidates it.
    void refresh_layer(const lo::Program& p, std::size_t layer);

    // Valid index only.
    uint64_t count() const noexcept { return total_; }
    std::size_t layer_count() const noexcept { return counts_.size(); }
    uint64_t layer_actions(std::size_t layer) const { return counts_.at(layer); }
    // Precondition: i < count() (throws std::out_of_range otherwise).
    Location locate(uint64_t i) const;
    // The action at position i, equal to legal_actions(p)[i]; walks only its layer.
    // Precondition: i < count() and the index describes p (a detected mismatch throws).
    Action action_at(const lo::Program& p, uint64_t i) const;

    // Apply and refresh the touched layer. A failure leaves plan and index unchanged.
    ApplyResult apply(lo::Program& p, const Action& a);
    // apply(p, action_at(p, i)); precondition i < count().
    ApplyResult apply_at(lo::Program& p, uint64_t i);

private:
    void fenwick_add(std::size_t layer, uint64_t delta);

    std::vector<uint64_t> counts_;   // actions per layer
    std::vector<uint64_t> tree_;     // Fenwick tree over counts_, 1-based
    std::size_t top_bit_ = 0;        // highest power of two <= layers
    uint64_t total_ = 0;
    bool valid_ = false;
};

// JSON form: {"Variant": {fields...}} or {"Variant": [values in field order]}.
bool read_action(json::Reader& r, Action& out);
// The whole text must hold exactly one action (trailing whitespace allowed).
Result<Action> action_from_json(std::string_view text);
void write_action(json::Writer& w, const Action& a);
std::string action_to_json(const Action& a);
std::string actions_to_json(const std::vector<Action>& actions);
// Same text as actions_to_json(legal_actions(p)), written while enumerating.
std::string legal_actions_json(const lo::Program& p);

}  // namespace vesk
