// The agent's answer to "session/prompt": its stop reason (one of the five
// the protocol defines) and its usage object, with only the members the
// protocol names kept.
#pragma once

#include <optional>
#include <string>

#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::agent {

struct PromptAnswer {
  std::string stop_reason;
  // The usage object written back: "totalTokens", "inputTokens",
  // "outputTokens", then the optional counts and "_meta" when present.
  std::optional<json::Json> usage;
};

// Reads the answer object. "stopReason" is required; a "usage" or "_meta"
// that cannot be read counts as absent. Error: the reader's text.
Result<PromptAnswer> read_prompt_answer(const json::Json& answer);

// The usage object, or none when `value` is not one.
std::optional<json::Json> read_usage(const json::Json& value);

}  // namespace reda_vovu_zira::acp::agent
