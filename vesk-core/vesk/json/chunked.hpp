// Large arrays of small records read and written in chunks on the worker pool, joined in
// order, so that a text of hundreds of megabytes is not read or written by one thread.
//
// Reading is a fast path beside a strict serial reader, never a second reader: the text is
// cut at guessed element starts, each chunk is parsed with the caller's strict element
// grammar, and the chunks count only when they chain exactly (each ends where the next
// begins, the last at the closing bracket and trailing whitespace). The first chunk starts
// at a verified element, so by induction the result is what one pass from the start would
// give. Anything else (an error, an element the grammar does not take, a cut that lands
// inside an element) reports "not taken", and the caller reads the text serially as before:
// accepted input, values and error messages do not depend on this path.
//
// Writing computes every item's length first, so each chunk writes straight into its own
// place in one buffer: the same bytes as writing the items one after another, and each
// chunk faults in its own pages.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/json/reader_impl.hpp"
#include "vesk/support/pool.hpp"
#include "vesk/support/prefault.hpp"

namespace vesk::json::chunked {

// Texts and outputs below this stay on the calling thread.
inline constexpr std::size_t kParallelBytes = std::size_t{4} << 20;
// Chunks of about this size; at least a few per thread for balance.
inline constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// One chunk when the pool has a single thread: chunking would only add a copy.
inline std::size_t chunk_count(std::size_t bytes) {
    if (pool::concurrency() < 2) return 1;
    const std::size_t by_size = (bytes + kChunkBytes - 1) / kChunkBytes;
    const std::size_t cap = pool::concurrency() * 8;
    return by_size < cap ? by_size : cap;
}

namespace detail {

// Whether the last non-whitespace byte before p, down to floor, is `c`.
inline bool after(const char* floor, const char* p, char c) {
    while (p > floor && json::detail::is_ws(static_cast<unsigned char>(p[-1]))) --p;
    return p > floor && p[-1] == c;
}

// First position at or after g holding `first` whose previous non-whitespace byte is a
// comma: where an element after the first may begin. `end` when there is none.
inline const char* guess_element_start(const char* floor, const char* g, const char* end, char first) {
    for (const char* q = g; q < end; ++q) {
        q = static_cast<const char*>(std::memchr(q, first, static_cast<std::size_t>(end - q)));
        if (!q) return end;
        if (after(floor, q, ',')) return q;
    }
    return end;
}

}  // namespace detail

// Reads the elements of an array from `first`, its first element, to its closing bracket,
// in parallel chunks: `out` gets one container per chunk in text order. guess(g) returns a
// position at or after g where an element may begin (or `end`). make_element() is called
// once per chunk and gives the chunk's parser: element(p, end, value) parses one element
// starting exactly at p, moves p past it and returns true, false for anything it does not
// take (a parser may keep state across the elements of its chunk). Chunk is a container
// with push_back and reserve;
// `bytes_per_element` sizes its first reservation. Returns the closing bracket when every
// chunk chained, nullptr otherwise (`out` then unspecified). Texts below kParallelBytes,
// and any text when the pool has one thread, are not taken.
template <class Chunk, class Guess, class MakeElement>
const char* read_elements(const char* first, const char* end, std::size_t bytes_per_element, std::vector<Chunk>& out,
                          Guess guess, MakeElement make_element) {
    using json::detail::skip_ws;
    const std::size_t span = static_cast<std::size_t>(end - first);
    if (span < kParallelBytes) return nullptr;
    const std::size_t n = chunk_count(span);
    if (n < 2) return nullptr;
    std::vector<const char*> starts(n + 1);
    starts[0] = first;
    starts[n] = end;
    pool::for_each_index(n - 1, [&](std::size_t k) { starts[k + 1] = guess(first + span / n * (k + 1)); });
    for (std::size_t k = 1; k < n; ++k)
        if (starts[k] < starts[k - 1]) starts[k] = starts[k - 1];

    out.clear();
    out.resize(n);
    const char* close = nullptr;  // met only by the last nonempty chunk
    std::atomic<bool> taken{true};
    pool::for_each_index(n, [&](std::size_t k) {
        const char* q = starts[k];
        const char* const stop = starts[k + 1];
        if (q == stop) return;  // an empty chunk chains trivially
        Chunk& c = out[k];
        c.reserve(static_cast<std::size_t>(stop - q) / bytes_per_element + 1);
        auto element = make_element();
        for (;;) {
            if (!taken.load(std::memory_order_relaxed)) return;
            typename Chunk::value_type v;
            if (!element(q, end, v)) break;
            c.push_back(std::move(v));
            q = skip_ws(q, end);
            if (q == end) break;
            // The chunk that runs to the end of the text (the last nonempty one) must meet
            // the closing bracket; every other one must stop where the next begins.
            if (*q == ',') {
                q = skip_ws(q + 1, end);
                if (q < stop) continue;
                if (q == stop && stop != end) return;  // chained: the next chunk starts here
                break;
            }
            if (*q == ']' && stop == end) {
                close = q;
                return;
            }
            break;
        }
        taken.store(false, std::memory_order_relaxed);
    });
    return taken.load() ? close : nullptr;
}

// Reads the top-level array of `text` into `out`, one container per chunk in text order,
// when the whole text is taken (see above): read_elements over the array, with cuts guessed
// at `first` after a comma, and only whitespace after its closing bracket. False otherwise,
// `out` then unspecified. element(p, end, value) sees p at a `first` character.
template <class Chunk, class Element>
bool read_array(std::string_view text, char first, std::size_t bytes_per_element, std::vector<Chunk>& out,
                Element element) {
    using json::detail::skip_ws;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = skip_ws(begin, end);
    if (p == end || *p != '[') return false;
    p = skip_ws(p + 1, end);
    if (p == end || *p != first) return false;
    const char* const first_element = p;
    const char* close = read_elements(
        first_element, end, bytes_per_element, out,
        [&](const char* g) { return detail::guess_element_start(first_element, g, end, first); },
        [&] {
            return [&](const char*& q, const char* e, typename Chunk::value_type& v) {
                return q < e && *q == first && element(q, e, v);
            };
        });
    return close != nullptr && skip_ws(close + 1, end) == end;
}

// Writes open, the n items separated by sep, and close into one string, in parallel chunks
// when the result is large. len(i) is item i's exact length in bytes; put(i, o) writes it
// at o and returns the end. Throws std::logic_error when an item's length was wrong.
template <class Len, class Put>
std::string write_array(std::size_t n, std::string_view open, std::string_view sep, std::string_view close,
                        Len len, Put put) {
    std::string out;
    const std::size_t chunks = n == 0 ? 1 : chunk_count(n * 32);
    const std::size_t per = n / chunks + (n % chunks != 0);
    // Bytes of chunk k: its items, and a separator before each but the array's first.
    std::vector<std::size_t> at(chunks + 1, 0);
    pool::for_each_index(chunks, [&](std::size_t k) {
        const std::size_t lo = k * per < n ? k * per : n, hi = lo + per < n ? lo + per : n;
        std::size_t bytes = 0;
        for (std::size_t i = lo; i < hi; ++i) bytes += len(i) + (i ? sep.size() : 0);
        at[k + 1] = bytes;
    });
    at[0] = open.size();
    for (std::size_t k = 0; k < chunks; ++k) at[k + 1] += at[k];
    const std::size_t total = at[chunks] + close.size();
    out.reserve(total);
    // Faulted in on the pool first: sizing the string zero-fills it on this thread.
    if (total >= memory::kPrefaultBytes) memory::prefault(out.data(), total);
    out.resize(total);
    char* const base = out.data();
    std::memcpy(base, open.data(), open.size());
    std::atomic<bool> exact{true};
    pool::for_each_index(chunks, [&](std::size_t k) {
        const std::size_t lo = k * per < n ? k * per : n, hi = lo + per < n ? lo + per : n;
        char* o = base + at[k];
        for (std::size_t i = lo; i < hi; ++i) {
            if (i) {
                std::memcpy(o, sep.data(), sep.size());
                o += sep.size();
            }
            o = put(i, o);
        }
        if (o != base + at[k + 1]) exact.store(false, std::memory_order_relaxed);
    });
    if (!exact.load()) throw std::logic_error("array text length");
    std::memcpy(base + at[chunks], close.data(), close.size());
    return out;
}

}  // namespace vesk::json::chunked
