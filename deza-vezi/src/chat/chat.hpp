// Terminal chat: talks to a local chat model on this process's own inference
// server, along the path the node's inference takes. The answer streams to
// standard output; reasoning, loading and timing go to standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "llama/types.hpp"
#include "result.hpp"

namespace deza_vezi::chat {

// The generated-token limit of one answer.
inline constexpr std::uint32_t kMaxTokens = 4096;

// One conversation's model and server.
struct Session {
  std::string model_id;
  std::string model_path;
  reda_vovu_zira::llama::server::ServerOpts opts;
  bool think = false;

  // One exchange: the user's message joins `history`, the answer streams,
  // the assistant's message joins `history`, the timing line follows. A
  // failed stream keeps the user's message and adds no answer.
  reda_vovu_zira::Status turn(std::vector<reda_vovu_zira::json::Json>& history, std::string_view text) const;
};

// The `chat` command: one answer to `prompt`, or a conversation read from
// standard input line by line.
reda_vovu_zira::Status run(const std::optional<std::string>& prompt, const std::optional<std::string>& model,
                           bool think);

// Writes `text` to standard output and flushes it (write errors are ignored).
void show(std::string_view text);

// The timing line after an answer (without its newline): seconds to the
// first piece (none: nothing arrived), total seconds, completion tokens.
std::string timing_line(std::optional<double> first, double total, std::optional<std::uint32_t> tokens);

}  // namespace deza_vezi::chat
