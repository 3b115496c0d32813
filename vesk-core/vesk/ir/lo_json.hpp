// JSON form of the low-level move plan.
#pragma once
#include <string>
#include <string_view>

#include "vesk/ir/lo.hpp"
#include "vesk/json/reader.hpp"
#include "vesk/json/writer.hpp"
#include "vesk/support/result.hpp"

namespace vesk {

// The whole text must hold exactly one plan (trailing whitespace allowed).
Result<lo::Program> lo_program_from_json(std::string_view text);
std::string lo_program_to_json(const lo::Program& p);
// The same text written into the memory of `storage` (its contents dropped).
std::string lo_program_to_json(const lo::Program& p, std::string&& storage);

// For embedding in larger documents.
bool read_lo_program(json::Reader& r, lo::Program& out);
void write_lo_program(json::Writer& w, const lo::Program& p);

namespace detail {
// For tests: whether reading the plan of `text` takes its layers array in parallel chunks
// (the first "layers" member, or the array form's first element).
bool lo_layers_read_in_chunks(std::string_view text);
}  // namespace detail

}  // namespace vesk
