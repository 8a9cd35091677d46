// The admission request of a prompt turn: what the session host asks the
// record to enter before it dispatches the turn, and its payload digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace reda_vovu_zira::acp::record::admission {

// A view built by the caller for one call; admission copies what it keeps.
struct Request {
  std::optional<std::uint64_t> issued_at_ms;  // absent for turns started on the node
  std::string_view agent;
  std::string_view conversation;  // conversation id, or "request:{request id}"
  std::string_view turn;
  std::string_view prompt;  // the prompt's text checkpoint
  std::uint64_t generation = 1;
  std::optional<std::string_view> content_hash;  // present when a block is not text
  const json::Json* continuation = nullptr;      // the parent identity, when continuing

  // 64 lower-case hexadecimal digits: SHA-256 of the prompt, or of
  // [prompt, content_hash, continuation|null] / [prompt, continuation].
  std::string payload_hash() const;
};

// Admission window: how far back and ahead of the record time an issue time may lie.
inline constexpr std::uint64_t kWindowBackMs = 604799999;
inline constexpr std::uint64_t kWindowAheadMs = 300000;

}  // namespace reda_vovu_zira::acp::record::admission
