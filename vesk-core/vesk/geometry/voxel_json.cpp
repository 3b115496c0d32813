// Voxel-set JSON: the strict reader and the pretty writer. Large texts are read and
// written in chunks on the pool (json/chunked.hpp); the serial reader stays the one that
// decides what is accepted and words every error.
#include "vesk/geometry/voxel.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "vesk/json/chunked.hpp"
#include "vesk/json/number.hpp"
#include "vesk/json/reader_impl.hpp"
#include "vesk/support/pool.hpp"
#include "vesk/support/prefault.hpp"

namespace vesk {

namespace {

using json::Reader;

constexpr std::string_view kVoxel = "a voxel [i, j, k]";
constexpr std::string_view kVoxelLen = "a voxel [i, j, k] with 3 elements";

bool read_voxel(Reader& r, Voxel& out) {
    if (!r.begin_array(kVoxel)) return false;
    int64_t* fields[3] = {&out.i, &out.j, &out.k};
    for (std::size_t n = 0; n < 3; ++n) {
        if (!r.next_element()) {
            if (!r.failed()) r.fail_invalid_length(n, kVoxelLen);
            return false;
        }
        if (!r.read_i64(*fields[n])) return false;
    }
    if (r.next_element()) {
        // Count the surplus for the message.
        std::size_t n = 4;
        if (!r.skip_value()) return false;
        while (r.next_element()) {
            if (!r.skip_value()) return false;
            ++n;
        }
        if (r.failed()) return false;
        r.fail_invalid_length(n, kVoxelLen);
        return false;
    }
    return !r.failed();
}

// [I, J, K] of plain integer literals straight off the cursor; anything else rewinds and
// takes the general path, which also produces the messages.
inline bool fast_voxel(json::ReaderAccess::Cursor& I, Voxel& out) {
    const char* const save = I.p;
    auto lit = [&](char ch) {
        I.ws();
        if (I.p == I.end || *I.p != ch) return false;
        ++I.p;
        return true;
    };
    auto num = [&](int64_t& v) {
        I.ws();
        return I.try_fast_i64(v);
    };
    if (lit('[') && num(out.i) && lit(',') && num(out.j) && lit(',') && num(out.k) && lit(']')) return true;
    I.p = save;
    return false;
}

// [I, J, K] of plain integer literals starting at the bracket at p: the grammar of
// fast_voxel on a bare pointer, for the chunked reader.
inline bool strict_voxel(const char*& p, const char* end, Voxel& out) {
    using json::detail::fast_i64;
    using json::detail::skip_ws;
    const char* q = p + 1;  // past '['
    auto lit = [&](char ch) {
        q = skip_ws(q, end);
        if (q == end || *q != ch) return false;
        ++q;
        return true;
    };
    auto num = [&](int64_t& v) {
        q = skip_ws(q, end);
        return fast_i64(q, end, v);
    };
    if (!(num(out.i) && lit(',') && num(out.j) && lit(',') && num(out.k) && lit(']'))) return false;
    p = q;
    return true;
}

// A set read in chunks: whether it is in set order already (each chunk, and across
// neighbouring chunks), and the chunks joined into one set on the pool.
VoxelSet join_chunks(std::vector<VoxelSet>& chunks) {
    const std::size_t n = chunks.size();
    std::vector<std::size_t> at(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k) at[k + 1] = at[k] + chunks[k].size();
    std::vector<unsigned char> ordered(n, 1);
    VoxelSet out;
    memory::resize_prefaulted(out, at[n]);
    pool::for_each_index(n, [&](std::size_t k) {
        const VoxelSet& c = chunks[k];
        if (!is_voxel_set(c)) ordered[k] = 0;
        // The next nonempty chunk must start above this one's last voxel.
        if (!c.empty()) {
            for (std::size_t m = k + 1; m < n; ++m) {
                if (chunks[m].empty()) continue;
                if (!(c.back() < chunks[m].front())) ordered[k] = 0;
                break;
            }
        }
        if (!c.empty()) std::memcpy(out.data() + at[k], c.data(), c.size() * sizeof(Voxel));
        VoxelSet().swap(chunks[k]);
    });
    bool all = true;
    for (unsigned char o : ordered) all = all && o;
    if (!all) normalize(out);
    return out;
}

}  // namespace

bool read_voxel_set(Reader& r, VoxelSet& out) {
    out.clear();
    if (!r.begin_array("a sequence of voxels [i, j, k]")) return false;
    json::ReaderAccess::Cursor& I = json::ReaderAccess::cursor(r);
    while (r.next_element()) {
        Voxel v;
        if (!fast_voxel(I, v) && !read_voxel(r, v)) return false;
        out.push_back(v);
    }
    if (r.failed()) return false;
    normalize(out);
    return true;
}

Result<VoxelSet> voxel_set_from_json(std::string_view text) {
    {
        std::vector<VoxelSet> chunks;
        // About 35 bytes a voxel in pretty text; the reservation only needs to be close.
        if (json::chunked::read_array(text, '[', 32, chunks, [](const char*& p, const char* end, Voxel& v) { return strict_voxel(p, end, v); })) return join_chunks(chunks);
    }
    Reader r(text);
    VoxelSet s;
    if (read_voxel_set(r, s) && r.finish()) return s;
    return r.take_error();
}

void write_voxel_set(json::Writer& w, const VoxelSet& s) {
    w.begin_array();
    for (const Voxel& v : s) {
        w.begin_array();
        w.i64(v.i);
        w.i64(v.j);
        w.i64(v.k);
        w.end_array();
    }
    w.end_array();
}

std::string voxel_set_to_json(const VoxelSet& s) {
    using json::decimal_digits;
    using json::magnitude;
    if (s.empty()) return "[]";
    // Each voxel: 24 bytes of fixed text and its digits; 2 per separator; "[\n" ... "\n]".
    auto len = [](int64_t v) { return std::size_t{decimal_digits(magnitude(v))} + (v < 0); };
    auto put = [](char* o, const char* t, std::size_t n) {
        std::memcpy(o, t, n);
        return o + n;
    };
    return json::chunked::write_array(
        s.size(), "[\n", ",\n", "\n]",
        [&](std::size_t q) { return 24 + len(s[q].i) + len(s[q].j) + len(s[q].k); },
        [&](std::size_t q, char* o) {
            o = put(o, "  [\n    ", 8);
            o = json::write_i64(o, s[q].i);
            o = put(o, ",\n    ", 6);
            o = json::write_i64(o, s[q].j);
            o = put(o, ",\n    ", 6);
            o = json::write_i64(o, s[q].k);
            return put(o, "\n  ]", 4);
        });
}

}  // namespace vesk
