// `deza-vezi logs`: the node's diagnostics journal (`logs.jsonl`) shown as one
// compact line per record, optionally one kind only, and followed as the
// running node appends to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

namespace deza_vezi::logs {

struct Limits {
  std::chrono::milliseconds poll_interval{800};  // follow mode: time between reads of the journal
};

// Prints the last `lines` records (of `kind` when given), then with `follow`
// keeps printing new ones until the standard output is closed. A closed
// standard output ends it quietly with success.
reda_vovu_zira::Status show(std::uint64_t lines, std::optional<std::string_view> kind, bool follow,
                            const Limits& limits = {});

// The display line of one record; none when the record is not shown. With
// `visible` the record's texts have their control characters made visible
// (for a terminal) before they are padded.
std::optional<std::string> fmt(const reda_vovu_zira::json::Json& record, bool visible = false);

// True without a kind; otherwise only when the record's "kind" is that text.
bool matches_kind(const reda_vovu_zira::json::Json& record, std::optional<std::string_view> kind);

// "{in}+{out} tok", and " ({total} total)" when the total is larger than their sum.
std::optional<std::string> acp_tokens(const reda_vovu_zira::json::Json& usage);

// "{}+{} tok".
std::string tok_pair(std::uint64_t a, std::uint64_t b);

// The "no logs yet" line (without its newline).
inline constexpr std::string_view NO_LOGS_YET = "no logs yet — run the node and let an agent use it";

}  // namespace deza_vezi::logs
