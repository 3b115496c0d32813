// The distance field alone, on a mask read from a file, for bench/distance_vs_peers.py.
//
//     distance_field MASK W H REPS [OUT]
//
// MASK holds W * H bytes, row by row; a non-zero byte is a cell of the set. The field is
// computed once to warm up, then REPS times, each timed; the times (ms) are printed one
// per line. OUT, when given, receives the squared distances as W * H little-endian int64.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "vesk/denote/distance.hpp"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s MASK W H REPS [OUT]\n", argv[0]);
        return 2;
    }
    const int64_t w = std::atoll(argv[2]), h = std::atoll(argv[3]);
    const int reps = std::atoi(argv[4]);
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> mask((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (static_cast<int64_t>(mask.size()) != w * h) {
        std::fprintf(stderr, "mask holds %zu bytes, expected %lld\n", mask.size(), static_cast<long long>(w * h));
        return 2;
    }
    // Cells in cell order (by i, then j): column i is x, row j is y.
    vesk::CellSet cells;
    for (int64_t i = 0; i < w; ++i)
        for (int64_t j = 0; j < h; ++j)
            if (mask[static_cast<std::size_t>(i + j * w)]) cells.push_back({i, j});
    const vesk::CellBox box{0, w - 1, 0, h - 1};
    vesk::DistanceField field;
    field.compute(cells, box);
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        field.compute(cells, box);
        const auto t1 = std::chrono::steady_clock::now();
        std::printf("%.4f\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    if (argc > 5) {
        std::vector<int64_t> out(static_cast<std::size_t>(w * h));
        for (int64_t j = 0; j < h; ++j)
            for (int64_t i = 0; i < w; ++i) out[static_cast<std::size_t>(i + j * w)] = field.at({i, j});
        std::ofstream o(argv[5], std::ios::binary);
        o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(int64_t)));
    }
    std::fprintf(stderr, "cells %zu, bytes per box cell %zu, held %zu\n", cells.size(), field.bytes_per_cell(),
                 field.bytes_held());
    return 0;
}
