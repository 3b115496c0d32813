#include "vesk/passes/edit_batch.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "vesk/passes/apply_marked.hpp"
#include "vesk/support/pool.hpp"

namespace vesk {

namespace {

// A layer a candidate has edited: its own copy (as a one-layer plan, so that the plan-level
// enumeration and application serve it unchanged) and its current action count.
struct TouchedLayer {
    std::size_t layer = 0;
    lo::Program copy;
    uint64_t actions = 0;
    bool may_differ = false;  // some edit could have changed its cells
};

// Working state of one candidate. Kept between candidates and calls, so that a steady batch
// copies layers into storage it already holds instead of allocating (and, under a low
// trimming threshold, faulting in) fresh pages per candidate.
struct Scratch {
    std::vector<TouchedLayer> touched;
    std::size_t used = 0;
};

// Larger copies are released after use rather than kept warm.
constexpr std::size_t kKeepPoints = std::size_t{1} << 22;
constexpr std::size_t kKeepLayers = 16;

// A free list rather than per-thread state: a task that waits inside the pool may run
// another candidate on the same thread.
class ScratchPool {
public:
    std::unique_ptr<Scratch> take() {
        {
            std::lock_guard lock(mu_);
            if (!free_.empty()) {
                auto s = std::move(free_.back());
                free_.pop_back();
                return s;
            }
        }
        return std::make_unique<Scratch>();
    }
    void give(std::unique_ptr<Scratch> s) {
        trim(*s);
        std::lock_guard lock(mu_);
        free_.push_back(std::move(s));
    }

private:
    static void trim(Scratch& s) {
        s.used = 0;
        if (s.touched.size() > kKeepLayers) s.touched.resize(kKeepLayers);
        for (auto& t : s.touched) {
            std::size_t points = 0;
            for (const auto& layer : t.copy.layers)
                for (const auto& tp : layer.toolpaths) points += tp.path.points.capacity();
            if (points > kKeepPoints) t.copy = lo::Program{};
        }
    }
    std::mutex mu_;
    std::vector<std::unique_ptr<Scratch>> free_;
};

ScratchPool& scratch_pool() {
    static ScratchPool* pool = new ScratchPool;  // never destroyed: used until exit
    return *pool;
}

struct ScratchLease {
    std::unique_ptr<Scratch> s = scratch_pool().take();
    ~ScratchLease() { scratch_pool().give(std::move(s)); }
};

Action with_layer(Action a, uint64_t layer) {
    std::visit([layer](auto& v) { v.layer = layer; }, a);
    return a;
}

class Candidate {
public:
    Candidate(const EditReference& ref, const std::vector<uint64_t>& prefix, Scratch& s)
        : ref_(ref), prefix_(prefix), s_(s) {
        s_.used = 0;
    }

    // Applies one edit; an error when it fails (the candidate is then left as it was).
    ApplyResult apply(const EditStep& step) {
        if (const auto* seed = std::get_if<uint64_t>(&step)) return apply_seed(*seed);
        const Action& a = std::get<Action>(step);
        const uint64_t L = action_layer(a);
        if (L >= ref_.plan.layers.size()) return ActionError::InvalidLayer;
        return apply_to(touch(static_cast<std::size_t>(L)), a);
    }

    bool same_cells() const {
        for (std::size_t k = 0; k < s_.used; ++k) {
            const TouchedLayer& t = s_.touched[k];
            if (t.may_differ && !layer_matches(t)) return false;
        }
        return true;
    }

private:
    ApplyResult apply_seed(uint64_t seed) {
        const uint64_t total = count_before(prefix_.size() - 1);
        if (total == 0) return ApplyResult::touched_layer(0);  // nothing to apply, nothing changes
        const uint64_t i = seed % total;
        // The layer holding action i: the last L whose actions before it are <= i.
        std::size_t lo = 0, hi = prefix_.size() - 1;  // count_before(lo) <= i < count_before(hi)
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (count_before(mid) <= i) lo = mid;
            else hi = mid;
        }
        TouchedLayer& t = touch(lo);
        Action a;
        if (!nth_action(t.copy, i - count_before(lo), a))
            throw std::logic_error("edited layer's action count is out of step with its actions");
        return apply_to(t, with_layer(std::move(a), lo));
    }

    ApplyResult apply_to(TouchedLayer& t, const Action& a) {
        const Action local = with_layer(a, 0);
        lo::Layer& layer = t.copy.layers[0];
        // Most edits provably keep the cells, checked on the segments they replace; only a
        // layer where that fails is rasterised whole at the end.
        const ShapeProbe probe = t.may_differ ? ShapeProbe{} : probe_shape_edit(layer, local);
        ApplyResult r = apply_action(t.copy, local);
        if (!r) return r;
        t.actions = count_layer_actions(layer);
        if (!t.may_differ) {
            try {
                t.may_differ = !edit_keeps_cells(layer, ref_.occupancy[t.layer].resolution_um, local, probe);
            } catch (const std::exception&) {
                t.may_differ = true;  // not proven: the whole layer decides
            }
        }
        return ApplyResult::touched_layer(t.layer);
    }

    // Actions of layers 0..L-1 of the candidate as it is now.
    uint64_t count_before(std::size_t L) const {
        uint64_t c = prefix_[L];
        for (std::size_t k = 0; k < s_.used; ++k) {
            const TouchedLayer& t = s_.touched[k];
            // Unsigned wrap-around makes a shrunk layer's negative delta work.
            if (t.layer < L) c += t.actions - ref_.index.layer_actions(t.layer);
        }
        return c;
    }

    TouchedLayer& touch(std::size_t L) {
        for (std::size_t k = 0; k < s_.used; ++k)
            if (s_.touched[k].layer == L) return s_.touched[k];
        if (s_.used == s_.touched.size()) s_.touched.emplace_back();
        TouchedLayer& t = s_.touched[s_.used];
        t.layer = L;
        t.copy.layers.resize(1);
        t.copy.layers[0] = ref_.plan.layers[L];  // copy-assignment reuses the storage held
        t.actions = ref_.index.layer_actions(L);
        t.may_differ = false;
        ++s_.used;
        return t;
    }

    // The edited layer's cells, streamed from the rasteriser, against the reference's.
    bool layer_matches(const TouchedLayer& t) const {
        const LayerOccupancy& want = ref_.occupancy[t.layer];
        return denote_layer_equals(t.copy.layers[0], want.resolution_um, want.cells, t.layer);
    }

    const EditReference& ref_;
    const std::vector<uint64_t>& prefix_;
    Scratch& s_;
};

}  // namespace

std::vector<EditVerdict> check_edit_batch(const EditReference& ref,
                                          std::span<const std::vector<EditStep>> candidates) {
    const std::size_t n = ref.plan.layers.size();
    if (!ref.index.valid() || ref.index.layer_count() != n || ref.occupancy.size() != n)
        throw std::logic_error("edit batch reference: index or occupancy does not describe the plan");
    std::vector<uint64_t> prefix(n + 1, 0);
    for (std::size_t L = 0; L < n; ++L) prefix[L + 1] = prefix[L] + ref.index.layer_actions(L);

    std::vector<EditVerdict> out(candidates.size());
    pool::for_each_index(candidates.size(), [&](std::size_t c) {
        ScratchLease lease;
        Candidate cand(ref, prefix, *lease.s);
        const auto& steps = candidates[c];
        EditVerdict& v = out[c];
        for (std::size_t k = 0; k < steps.size(); ++k) {
            const ApplyResult r = cand.apply(steps[k]);
            if (!r) {
                v.applied = false;
                v.failed_edit = k;
                v.error = r.error();
                return;
            }
        }
        v.same = cand.same_cells();
    });
    return out;
}

}  // namespace vesk
