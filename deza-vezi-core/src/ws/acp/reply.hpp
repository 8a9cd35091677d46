// How every ACP frame handler answers: one reply or one failure frame on the
// outbox of the connection that carried the request. A failure frame carries
// "error_code" when the caller names one, or when the error text begins with
// a code of the acp_ or auth_profile_ family followed by a colon.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "ws/outbox.hpp"

namespace reda_vovu_zira::ws::acp {

// Hands the value to the outbox as one text frame; a refusal is not retried.
void send(const outbox::Sender& sender, const json::Json& value);

// The code a failure text carries: its prefix before the first ":" when that
// prefix begins with "acp_" or "auth_profile_"; none otherwise.
std::optional<std::string> code_of(std::string_view error);

// {"action", "request_id", "error", "error_code" (explicit, else from the text, else absent)}.
json::Json failure_frame(std::string_view action, std::string_view request_id, std::string_view error,
                         const std::optional<std::string>& code = std::nullopt);
void fail(const outbox::Sender& sender, std::string_view action, std::string_view request_id, std::string_view error,
          const std::optional<std::string>& code = std::nullopt);

// {"action", "request_id", "agent", "conversation_id"}.
json::Json reply(std::string_view action, std::string_view request_id, std::string_view agent,
                 std::string_view conversation_id);

// The member's text when `value` is an object whose `key` is a JSON string.
std::optional<std::string> field(const json::Json& value, std::string_view key);

}  // namespace reda_vovu_zira::ws::acp
