// Incremental denotation cache: per-layer occupancy, dirty flags and layer hashes, so that
// after a small edit only the touched layers are rasterised and hashed again.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vesk/denote/denote.hpp"
#include "vesk/support/defaults.hpp"
#include "vesk/support/hash.hpp"
#include "vesk/ir/lo.hpp"

namespace vesk {

class DenoteCache {
public:
    // Empty cache keyed by max(resolution_um, 1).
    explicit DenoteCache(int64_t resolution_um = kDefaultResolutionUm);

    int64_t resolution_um() const noexcept { return resolution_um_; }

    // Invalidates cached layer i; an index beyond the cache has nothing to invalidate.
    void mark_dirty(uint64_t i);
    // New resolution; drops everything, so the next refresh rasterises the whole plan.
    void rekey(int64_t resolution_um);

    // Brings the cache up to date for `p`. With the same layer count only the layers marked
    // dirty are rasterised again: an unmarked layer keeps its cells even if it changed.
    const Occupancy& refresh(const lo::Program& p);

    // refresh, then the 128-bit material fingerprint of the cached layers.
    U128 fingerprint(const lo::Program& p);
    std::string fingerprint_hex(const lo::Program& p) { return to_hex(fingerprint(p)); }

    // Read access to the state as of the last refresh.
    const Occupancy& layers() const noexcept { return layers_; }
    const std::vector<uint64_t>& hashes() const noexcept { return hashes_; }
    std::size_t size() const noexcept { return layers_.size(); }
    bool empty() const noexcept { return layers_.empty(); }
    bool is_dirty(std::size_t i) const noexcept { return i < dirty_.size() && dirty_[i] != 0; }
    std::size_t dirty_count() const noexcept { return dirty_list_.size(); }

private:
    void rebuild(const lo::Program& p);

    int64_t resolution_um_;
    Occupancy layers_;
    // Layers dropped by the last re-key, kept only as storage for the next rebuild.
    Occupancy spare_;
    std::vector<uint8_t> dirty_;
    std::vector<uint64_t> hashes_;
    // Indices whose flag is 1, in marking order, each once: refresh costs O(dirty) and
    // never scans every flag.
    std::vector<std::size_t> dirty_list_;
    // Fold of hashes_; valid until hashes_ changes.
    U128 fingerprint_{};
    bool fingerprint_valid_ = false;
};

// The fingerprint of `p` computed from scratch at max(resolution_um, 1): the same value
// as a current cache's fingerprint of the same plan at the same resolution.
U128 material_fingerprint(const lo::Program& p, int64_t resolution_um);

}  // namespace vesk
