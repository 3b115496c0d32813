#include "vesk/denote/accumulator.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>

#include "vesk/support/hash.hpp"

namespace vesk {

namespace {

// 64x64 bit-matrix transpose: bit c of a[r] moves to bit r of a[c].
void transpose64(uint64_t* a) {
    uint64_t m = 0x00000000FFFFFFFFull;
    for (int j = 32; j != 0; j >>= 1, m ^= (m << j)) {
        for (int k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            const uint64_t t = ((a[k] >> j) ^ a[k | j]) & m;
            a[k | j] ^= t;
            a[k] ^= t << j;
        }
    }
}

std::size_t popcount_words(const uint64_t* w, uint64_t n) {
    std::size_t count = 0;
    for (uint64_t k = 0; k < n; ++k) count += static_cast<std::size_t>(std::popcount(w[k]));
    return count;
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("popcnt")]] std::size_t popcount_words_hw(const uint64_t* w, uint64_t n) {
    std::size_t count = 0;
    for (uint64_t k = 0; k < n; ++k) count += static_cast<std::size_t>(__builtin_popcountll(w[k]));
    return count;
}
const bool kHavePopcnt = __builtin_cpu_supports("popcnt");
#endif

std::size_t count_bits(const uint64_t* w, uint64_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (kHavePopcnt) return popcount_words_hw(w, n);
#endif
    return popcount_words(w, n);
}

// Tiles of 64 x 64 cells over the box (columns x rows), saturated.
void tile_grid(const CellBox& box, uint64_t& cols, uint64_t& rows) {
    cols = index_span(box.i0, box.i1);
    rows = index_span(box.j0, box.j1);
    cols = cols / 64 + (cols % 64 != 0);
    rows = rows / 64 + (rows % 64 != 0);
}

// The tiled bitmap pays unless its directory (4 bytes per 4096 cells of the box, walked
// once when the cells are handed out) is large next to the cell tests: far-apart beads
// on a fine grid. Beyond kMaxTiles (a directory of 1 GiB, charged to the memory budget
// like the rest) the list is used whatever the work; below, a directory that is small
// next to the tests costs far less than the list's 16 bytes a tested cell.
constexpr uint64_t kMaxTiles = uint64_t{1} << 28;
bool want_tiles(const CellBox& box, double candidates) {
    if (box.empty()) return false;
    uint64_t cols, rows;
    tile_grid(box, cols, rows);
    if (cols > kMaxTiles || rows > kMaxTiles || cols * rows > kMaxTiles) return false;
    return cols * rows <= 4096 || static_cast<double>(cols * rows) <= candidates / 16.0;
}

// Lists start at this many cells reserved, from the estimate of the cell tests: most
// lists are smaller, and a larger one grows from there.
constexpr double kListReserve = double(uint64_t{1} << 20);

}  // namespace

void CellAccumulator::setup_tiles(const CellBox& box) {
    box_ = box;
    tile_grid(box, tile_cols_, tile_rows_);
    const std::size_t slots = static_cast<std::size_t>(tile_cols_ * tile_rows_);
    // dir_ is all zero between uses (drain_tiles clears what it reads).
    if (dir_.size() < slots) dir_.resize(slots);
}

void CellAccumulator::expect(const CoverageExtent& extent) {
    if (prepared_) return;
    prepared_ = true;
    if (want_tiles(extent.box, extent.candidates)) {
        setup_tiles(extent.box);
        return;
    }
    // A list: room for the estimate up front, so that it is not grown by doubling
    // through copies of itself (the estimate counts cell tests, which bound the appends).
    const double want = std::min(extent.candidates, kListReserve);
    if (want > static_cast<double>(list_.capacity())) list_.reserve(static_cast<std::size_t>(want));
}

uint32_t CellAccumulator::new_tile(std::size_t slot) {
    if ((tiles_used_ + 1) * 64 > tiles_.size()) {
        // Zero-filled growth; tiles handed back are zeroed by drain_tiles.
        tiles_.resize(std::max<std::size_t>(tiles_.size() * 2, 64 * 8));
    }
    if (tiles_used_ >= foresee_at_) foresee_output();
    const uint32_t t = static_cast<uint32_t>(++tiles_used_);
    dir_[slot] = t;
    return t;
}

void CellAccumulator::foresee_output() {
    // Counted at every doubling of the tiles: the bits cost no more than draining them.
    foresee_at_ *= 2;
    budget::stop_if_abandoned();
    if (stream_) return;
    foreseen_.resize(count_bits(tiles_.data(), tiles_used_ * 64) * sizeof(Cell));
}

void CellAccumulator::checkpoint() {
    until_check_ = kCheckEvery;
    // Only a large bitmap is worth it: one whose tiles stopped multiplying still gains
    // cells. Counting them is paced by time, at most a tenth of it.
    if (tiles_used_ < kForeseeFrom) return;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (now < next_check_ns_) return;
    budget::stop_if_abandoned();
    if (!stream_) foreseen_.resize(count_bits(tiles_.data(), tiles_used_ * 64) * sizeof(Cell));
    const int64_t after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    next_check_ns_ = after + std::max<int64_t>(20'000'000, 10 * (after - now));
}

bool CellAccumulator::empty() const noexcept {
    if (!list_.empty()) return false;
    for (std::size_t w = 0; w < tiles_used_ * 64; ++w)
        if (tiles_[w]) return false;
    return true;
}

void CellAccumulator::add_all(const CellSet& s) {
    for (const Cell& c : s) add(c);
}

// Appends the bitmap's cells in cell order (i, then j) and leaves every tile and
// directory entry zero. Per tile column, each tile is transposed so that a word holds the
// 64 rows of one column.
template <class Out>
void CellAccumulator::drain_tiles(Out& sink) {
    sink.reserve(count_bits(tiles_.data(), tiles_used_ * 64));
    // A local copy, so that its write pointer and hash state live in registers: stores of
    // cells could otherwise alias them and put a memory round trip into the hash chain.
    Out out = sink;
    const uint64_t cols = index_span(box_.i0, box_.i1);
    const bool large = tiles_used_ >= kForeseeFrom;
    for (uint64_t tc = 0; tc < tile_cols_; ++tc) {
        if (large && (tc & 15) == 0) budget::stop_if_abandoned();
        column_.clear();
        uint32_t* dir = dir_.data() + tc * tile_rows_;
        for (uint64_t tr = 0; tr < tile_rows_; ++tr) {
            if (dir[tr] == 0) continue;
            uint64_t* t = tiles_.data() + (static_cast<std::size_t>(dir[tr] - 1) << 6);
            transpose64(t);
            column_.push_back(static_cast<uint32_t>(tr));
        }
        if (column_.empty()) continue;
        const uint64_t width = std::min<uint64_t>(64, cols - tc * 64);
        for (uint64_t c = 0; c < width; ++c) {
            const int64_t i = box_.i0 + static_cast<int64_t>(tc * 64 + c);
            for (const uint32_t tr : column_) {
                uint64_t x = tiles_[(static_cast<std::size_t>(dir[tr] - 1) << 6) + c];
                const int64_t jbase = box_.j0 + static_cast<int64_t>(tr * 64);
                while (x) {
                    out.put(i, jbase + std::countr_zero(x));
                    x &= x - 1;
                }
            }
        }
        for (const uint32_t tr : column_) {
            std::memset(tiles_.data() + (static_cast<std::size_t>(dir[tr] - 1) << 6), 0, 64 * sizeof(uint64_t));
            dir[tr] = 0;
        }
    }
    tiles_used_ = 0;
    sink.absorb(out);
}

CellSet CellAccumulator::take() {
    CellSet out;
    take_into(out);
    return out;
}

namespace {

// Writes the drained cells over the vector's existing elements: a vector reused for a
// layer of at least the same size (the cache's layers across re-keying) is rewritten in
// place, not cleared and refilled.
struct OverwriteOut {
    CellSet& v;
    Cell* p = nullptr;
    void reserve(std::size_t n) {
        v.resize(n);  // never grows: chosen only when v holds at least n cells
        p = v.data();
    }
    void put(int64_t i, int64_t j) {
        p->i = i;
        p->j = j;
        ++p;
    }
    void absorb(const OverwriteOut& o) { p = o.p; }
};

// Appends to the vector (emptied first, so that growing copies nothing).
struct AppendOut {
    CellSet& v;
    void reserve(std::size_t n) {
        v.clear();
        v.reserve(n);
    }
    void put(int64_t i, int64_t j) { v.push_back(Cell{i, j}); }
    void absorb(const AppendOut&) {}
};

// Either of the above, optionally folding every cell into a layer hash as it is written:
// the hash is one long chain of dependent multiplies, which then runs beside the drain
// instead of after it.
template <class Writer, bool Hash>
struct DrainOut {
    Writer w;
    uint64_t h = 0;
    void reserve(std::size_t n) { w.reserve(n); }
    void put(int64_t i, int64_t j) {
        w.put(i, j);
        if constexpr (Hash) h = fnv64_fold(fnv64_fold(h, static_cast<uint64_t>(i)), static_cast<uint64_t>(j));
    }
    void absorb(const DrainOut& o) {
        w.absorb(o.w);
        h = o.h;
    }
};

// Fills a fixed chunk and hands it on whenever it is full.
struct ChunkOut {
    budget::Vector<Cell>& chunk;
    const std::function<void(const Cell*, std::size_t)>& sink;
    static constexpr std::size_t kSize = 4096;
    void reserve(std::size_t) {
        if (chunk.capacity() < kSize) chunk.reserve(kSize);
    }
    void put(int64_t i, int64_t j) {
        chunk.push_back(Cell{i, j});
        if (chunk.size() == kSize) flush();
    }
    void absorb(const ChunkOut&) {}
    void flush() {
        if (!chunk.empty()) sink(chunk.data(), chunk.size());
        chunk.clear();
    }
};

}  // namespace

void CellAccumulator::take_chunks(const std::function<void(const Cell*, std::size_t)>& sink) {
    if (!list_.empty()) {
        // Cells outside the announced box (or no box): sorted as a whole set first.
        CellSet all;
        take_into(all);
        for (std::size_t k = 0; k < all.size(); k += ChunkOut::kSize)
            sink(all.data() + k, std::min(ChunkOut::kSize, all.size() - k));
        return;
    }
    if (tile_rows_ != 0) {
        chunk_.clear();
        ChunkOut out{chunk_, sink};
        drain_tiles(out);
        out.flush();
    }
    reset_after_take();
}

template <bool Hash>
uint64_t CellAccumulator::take_with(CellSet& out, uint64_t h) {
    if (!list_.empty() && tile_rows_ == 0) {
        CellBox lb{list_[0].i, list_[0].i, list_[0].j, list_[0].j};
        if (list_.size() >= 4096) {
            for (const Cell& c : list_) {
                lb.i0 = std::min(lb.i0, c.i);
                lb.i1 = std::max(lb.i1, c.i);
                lb.j0 = std::min(lb.j0, c.j);
                lb.j1 = std::max(lb.j1, c.j);
            }
            // Dense enough: the tiles sort and de-duplicate in linear time.
            if (want_tiles(lb, static_cast<double>(list_.size()))) {
                foresee_at_ = std::numeric_limits<std::size_t>::max();  // the list holds them already
                setup_tiles(lb);
                for (const Cell& c : list_) add(c);
                list_.clear();
            }
        }
    }
    // The set is charged for itself from here on.
    foreseen_.reset();
    if (!list_.empty()) {
        std::sort(list_.begin(), list_.end());
        list_.erase(std::unique(list_.begin(), list_.end()), list_.end());
        if (tile_rows_ == 0) {
            out.assign(list_.begin(), list_.end());
        } else {
            // Cells outside the announced box: merge them with the bitmap's.
            out.clear();
            CellSet from_tiles;
            DrainOut<AppendOut, false> tout{AppendOut{from_tiles}};
            drain_tiles(tout);
            out.reserve(list_.size() + from_tiles.size());
            std::set_union(list_.begin(), list_.end(), from_tiles.begin(), from_tiles.end(),
                           std::back_inserter(out));
        }
        if constexpr (Hash)
            for (const Cell& c : out) h = fnv64_fold(fnv64_fold(h, static_cast<uint64_t>(c.i)), static_cast<uint64_t>(c.j));
    } else if (tile_rows_ != 0) {
        if (out.size() >= count_bits(tiles_.data(), tiles_used_ * 64)) {
            DrainOut<OverwriteOut, Hash> vout{OverwriteOut{out}, h};
            drain_tiles(vout);
            h = vout.h;
        } else {
            DrainOut<AppendOut, Hash> vout{AppendOut{out}, h};
            drain_tiles(vout);
            h = vout.h;
        }
    } else {
        out.clear();
    }
    list_.clear();
    reset_after_take();
    return h;
}

void CellAccumulator::reset_after_take() noexcept {
    prepared_ = false;
    tile_cols_ = tile_rows_ = 0;
    box_ = CellBox{};
    foreseen_.reset();
    foresee_at_ = kForeseeFrom;
    stream_ = false;
}

void CellAccumulator::take_into(CellSet& out) { take_with<false>(out, 0); }

uint64_t CellAccumulator::take_into_hashed(CellSet& out, uint64_t h) { return take_with<true>(out, h); }

void CellAccumulator::release() noexcept {
    *this = CellAccumulator{};
}

std::size_t CellAccumulator::retained_bytes() const noexcept {
    return dir_.capacity() * sizeof(uint32_t) + tiles_.capacity() * sizeof(uint64_t) +
           list_.capacity() * sizeof(Cell) + column_.capacity() * sizeof(uint32_t) +
           chunk_.capacity() * sizeof(Cell);
}

}  // namespace vesk
