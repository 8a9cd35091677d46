// `deza-vezi status` for people: the snapshot as a fixed-layout text with a
// sixteen-column label gutter, and on every line that describes a problem the
// command that fixes it. Pure: the same snapshot always gives the same text.
#pragma once

#include <cstdint>
#include <string>

#include "status/snapshot.hpp"

namespace deza_vezi::status::human {

// The whole report, lines joined with "\n" and one final "\n".
std::string render(const snapshot::Snapshot& s);

// The text after the label of the inference (and decision) line.
std::string model_line(const snapshot::ModelState& m);

// "59s", "1m 0s", "25h 1m".
std::string fmt_ago(std::uint64_t ms);

// Bytes as "{:.1} GB" with a GB of 2^30 bytes.
std::string gb(std::uint64_t bytes);

// The line of a section whose service this build does not have.
inline constexpr std::string_view NOT_BUILT = "not available in this build yet";

}  // namespace deza_vezi::status::human
