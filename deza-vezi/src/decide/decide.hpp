// Terminal decisions: one typed decision request from a file or standard
// input, answered by this process's own decision server along the path the
// node's decision requests take, printed as one line per question or as the
// whole result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

namespace deza_vezi::decide {

// The largest request read.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{64} << 20;

// The `decide` command: `file` is a path, or "-" for standard input.
reda_vovu_zira::Status run(std::string_view file, const std::optional<std::string>& model, bool json);

// The answers as "{question id padded}  {answer}" lines (nothing for a value
// that is not an object, or an empty one).
std::string answer_lines(const reda_vovu_zira::json::Json& answers);
// answer_lines on standard output.
void print_answers(const reda_vovu_zira::json::Json& answers);

}  // namespace deza_vezi::decide
