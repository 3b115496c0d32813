// libFuzzer target: a large plan text with the input's edits applied reads the same whether
// its layers are taken in parallel chunks or in one pass: the same plan, or the same message.
// The edits overwrite, insert, delete or copy pieces of the text elsewhere (which puts whole
// layers and toolpaths where the chunk guesses may land on them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "vesk/ir/lo_json.hpp"
#include "vesk/support/pool.hpp"

namespace {

using namespace vesk;

// About 5 MB of pretty text: over the size where the layers are read in chunks.
const std::string& base() {
    static const std::string text = [] {
        uint64_t s = 7;
        auto next = [&] { return (s = s * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
        lo::Program p;
        for (int z = 0; z < 40; ++z) {
            lo::Layer l;
            l.z_um = 200 * (z + 1);
            for (int t = 0; t < 300; ++t) {
                lo::Toolpath tp;
                const uint64_t k = next() % 5;
                tp.kind = k == 4 ? SegmentKind::travel() : SegmentKind::extrude(static_cast<RegionKind>(k));
                tp.width_um = 400;
                if (next() % 3 == 0) tp.flow_e = static_cast<double>(next() % 1000) / 8.0;
                for (int i = 0; i < 5; ++i)
                    tp.path.points.push_back({static_cast<int64_t>(next() % 100000), static_cast<int64_t>(next() % 100000)});
                l.toolpaths.push_back(std::move(tp));
            }
            p.layers.push_back(std::move(l));
        }
        return lo_program_to_json(p);
    }();
    return text;
}

struct Outcome {
    bool ok = false;
    lo::Program plan;
    std::string message;
    bool operator==(const Outcome&) const = default;
};

Outcome read(const std::string& text) {
    auto r = lo_program_from_json(text);
    if (!r) return {false, {}, r.error().message};
    return {true, std::move(r).value(), {}};
}

constexpr std::string_view kAlphabet = "[]{},:\" \n0123456789-.eE\\\"z_um\"toolpaths";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::Bytes in(data, size);
    std::string t = base();
    const uint64_t edits = 1 + in.below(6);
    for (uint64_t e = 0; e < edits && !in.done(); ++e) {
        const std::size_t at = in.below(t.size() + 1);
        switch (in.u8() % 4) {
            case 0: {  // overwrite a few bytes from the grammar's alphabet
                for (uint64_t i = 1 + in.below(4); i > 0 && at + i <= t.size(); --i)
                    t[at + i - 1] = kAlphabet[in.below(kAlphabet.size())];
                break;
            }
            case 1: {  // insert a few such bytes
                std::string piece;
                for (uint64_t i = 1 + in.below(8); i > 0; --i) piece += kAlphabet[in.below(kAlphabet.size())];
                t.insert(at, piece);
                break;
            }
            case 2:  // delete a run
                t.erase(at, in.below(256));
                break;
            default: {  // copy a piece of the text (up to 256 KB) elsewhere
                const std::size_t from = in.below(t.size() + 1);
                const std::size_t len = in.below(std::size_t{1} << 18);
                const std::string piece = t.substr(from, len);
                t.insert(at, piece);
                break;
            }
        }
    }
    const Outcome chunked = read(t);
    // Read inside a task of a parallel loop, a plan stays on its thread: the one-pass reading.
    Outcome serial;
    pool::for_each_index(2, [&](std::size_t i) {
        if (i == 0) serial = read(t);
    });
    if (!(chunked == serial)) std::abort();
    return 0;
}
