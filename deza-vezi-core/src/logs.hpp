// The diagnostics journal `logs.jsonl`: one compact JSON record a line
// {"ts","kind","entry"}, appended by the socket and model handlers and read
// back by the `logs` command. Bounded: past 4 MiB it is cut to its newest lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "host/paths.hpp"
#include "json.hpp"

namespace reda_vovu_zira::logs {

struct Limits {
  std::uint64_t trim_above_bytes = 4194304;  // cut only when the file is larger than this
  std::size_t keep_lines = 4000;             // a cut keeps at most this many lines
  std::uint64_t keep_bytes = 2097152;        // ... and at most this much text (line + "\n")
  std::chrono::milliseconds trim_wait{250};  // how long an append waits for a running cut
};

// Appends one record; never fails towards the caller (a failed write only costs the record).
void append(const host::Paths& paths, std::string_view kind, json::Json entry);
void append(const host::Paths& paths, std::string_view kind, json::Json entry, const Limits& limits);

// `append` with the kind "transcribe".
void record_transcribe(const host::Paths& paths, json::Json entry);

// The newest `count` records (of `kind` when given), oldest first; lines that
// do not parse are skipped; a missing or unreadable file gives an empty list.
std::vector<json::Json> recent(const host::Paths& paths, std::size_t count,
                               std::optional<std::string_view> kind = std::nullopt);

}  // namespace reda_vovu_zira::logs
