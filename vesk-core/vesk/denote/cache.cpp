#include "vesk/denote/cache.hpp"

#include <algorithm>
#include <utility>

#include "vesk/support/pool.hpp"

namespace vesk {

DenoteCache::DenoteCache(int64_t resolution_um) : resolution_um_(effective_resolution(resolution_um)) {}

void DenoteCache::mark_dirty(uint64_t i) {
    if (i >= dirty_.size()) return;
    uint8_t& flag = dirty_[static_cast<std::size_t>(i)];
    if (flag != 0) return;
    dirty_list_.push_back(static_cast<std::size_t>(i));
    flag = 1;
}

void DenoteCache::rekey(int64_t resolution_um) {
    resolution_um_ = effective_resolution(resolution_um);
    // The cells' storage is kept for the next rebuild, which overwrites it: a steady loop of
    // re-keying and refreshing then touches no fresh memory.
    if (spare_.size() < layers_.size()) spare_.swap(layers_);
    layers_.clear();
    dirty_.clear();
    hashes_.clear();
    dirty_list_.clear();
    fingerprint_valid_ = false;
}

void DenoteCache::rebuild(const lo::Program& p) {
    const std::size_t n = p.layers.size();
    // The new layers are built aside (in the storage kept from before the last re-key), so
    // a failure leaves the current state intact.
    Occupancy occ = std::move(spare_);
    spare_ = Occupancy{};
    occ.resize(n);
    std::vector<uint64_t> hashes(n);
    pool::for_each_index(n, [&](std::size_t i) { hashes[i] = denote_layer_hashed(p.layers[i], resolution_um_, occ[i], i); });
    std::vector<uint8_t> dirty(n, 0);
    layers_ = std::move(occ);
    hashes_ = std::move(hashes);
    dirty_ = std::move(dirty);
    dirty_list_.clear();
    fingerprint_valid_ = false;
}

const Occupancy& DenoteCache::refresh(const lo::Program& p) {
    if (layers_.size() != p.layers.size()) {
        rebuild(p);
        return layers_;
    }
    if (dirty_list_.empty()) return layers_;

    std::sort(dirty_list_.begin(), dirty_list_.end());
    // Each task replaces its own entry in place (reusing its storage) and its hash. Should
    // one fail, the flags are still set and the next refresh redoes every marked layer, so
    // a partial replacement is never trusted.
    if (dirty_list_.size() == 1) {
        const std::size_t i = dirty_list_.front();
        hashes_[i] = denote_layer_hashed(p.layers[i], resolution_um_, layers_[i], i);
    } else {
        pool::for_each_index(dirty_list_.size(), [this, &p](std::size_t k) {
            const std::size_t i = dirty_list_[k];
            hashes_[i] = denote_layer_hashed(p.layers[i], resolution_um_, layers_[i], i);
        });
    }
    for (std::size_t i : dirty_list_) dirty_[i] = 0;
    dirty_list_.clear();
    fingerprint_valid_ = false;
    return layers_;
}

U128 DenoteCache::fingerprint(const lo::Program& p) {
    refresh(p);
    if (!fingerprint_valid_) {
        fingerprint_ = fingerprint_fold(hashes_);
        fingerprint_valid_ = true;
    }
    return fingerprint_;
}

U128 material_fingerprint(const lo::Program& p, int64_t resolution_um) {
    const int64_t r = effective_resolution(resolution_um);
    // Each layer is hashed as its cells come out of the rasteriser, so that neither the
    // occupancy nor even one layer's cell set is ever built.
    const std::vector<uint64_t> hashes = pool::map<uint64_t>(p.layers.size(), [&](std::size_t i) {
        uint64_t h = fnv64_fold(fnv64_fold(kFnv64Offset, static_cast<uint64_t>(p.layers[i].z_um)),
                                static_cast<uint64_t>(r));
        denote_layer_chunks(p.layers[i], r, [&h](const Cell* cells, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k)
                h = fnv64_fold(fnv64_fold(h, static_cast<uint64_t>(cells[k].i)), static_cast<uint64_t>(cells[k].j));
        }, i);
        return h;
    });
    return fingerprint_fold(hashes);
}

}  // namespace vesk
