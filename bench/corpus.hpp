// Input files for the benchmarks: the shared slicer corpus beside the checkout
// ($VESK_CORPUS overrides it), else the bundled sample.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vesk::bench {

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The file an environment variable names; std::runtime_error when it is unset or unreadable.
inline std::string read_env_file(const char* env) {
    const char* path = std::getenv(env);
    if (!path) throw std::runtime_error(std::string(env) + " is not set");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::filesystem::path source_root() {
    // <root>/bench/corpus.hpp; normalised, as an includer may spell the path with "..".
    return std::filesystem::path(__FILE__).lexically_normal().parent_path().parent_path();
}

// The corpus folder: $VESK_CORPUS, else shared/corpus/gcode beside the checkout or one
// folder further up (a worktree under a sibling folder). May not exist.
inline std::filesystem::path corpus_dir() {
    namespace fs = std::filesystem;
    if (const char* env = std::getenv("VESK_CORPUS")) return env;
    std::error_code ec;
    for (const fs::path& base : {source_root().parent_path(), source_root().parent_path().parent_path()}) {
        fs::path dir = base / "shared" / "corpus" / "gcode";
        if (fs::is_directory(dir, ec)) return dir;
    }
    return source_root().parent_path() / "shared" / "corpus" / "gcode";
}

// The largest corpus file, or the bundled sample when the corpus is absent.
inline std::filesystem::path largest_input() {
    namespace fs = std::filesystem;
    const fs::path dir = corpus_dir();
    std::error_code ec;
    fs::path best;
    if (fs::is_directory(dir, ec))
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (e.path().extension() != ".gcode") continue;
            if (best.empty() || fs::file_size(e.path()) > fs::file_size(best)) best = e.path();
        }
    return best.empty() ? source_root() / "tests" / "data" / "cura-2.3-puzzle.gcode" : best;
}

}  // namespace vesk::bench
