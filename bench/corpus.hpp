// Input files for the benchmarks: the shared slicer corpus beside the checkout
// ($VESK_CORPUS overrides it), else the bundled sample.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace vesk::bench {

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::filesystem::path source_root() {
    return std::filesystem::path(__FILE__).parent_path().parent_path();  // <root>/bench/corpus.hpp
}

// The largest corpus file, or the bundled sample when the corpus is absent.
inline std::filesystem::path largest_input() {
    namespace fs = std::filesystem;
    fs::path dir = source_root().parent_path() / "shared" / "corpus" / "gcode";
    if (const char* env = std::getenv("VESK_CORPUS")) dir = env;
    fs::path best;
    std::error_code ec;
    if (fs::is_directory(dir, ec))
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (e.path().extension() != ".gcode") continue;
            if (best.empty() || fs::file_size(e.path()) > fs::file_size(best)) best = e.path();
        }
    return best.empty() ? source_root() / "tests" / "data" / "cura-2.3-puzzle.gcode" : best;
}

}  // namespace vesk::bench
