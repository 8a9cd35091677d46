// The service's frames about one conversation of a running agent: opening and
// closing its session, reading and changing the session's settings, learning
// what an agent offers, and reading back, replaying and acknowledging the
// durable result of a turn. Each frame is one task that answers once (or not
// at all when its "request_id" is not a string) on the outbox of the
// connection that carried it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "acp/types.hpp"
#include "json.hpp"
#include "result.hpp"
#include "ws/ctx.hpp"
#include "ws/outbox.hpp"

namespace reda_vovu_zira::ws::acp::session {

namespace types = reda_vovu_zira::acp::types;

// The code of every refusal of a request's session or settings keys.
inline constexpr std::string_view kConfigInvalid = "acp_config_invalid";

// The three ids that address a conversation.
struct Addressed {
  std::string request_id;
  std::string agent;
  std::string conversation_id;
};

// The addressed request, or none once the frame has been dealt with: silence
// for a "request_id" that is not a string, a failure frame with `action` for a
// missing "agent" ("acp_agent_missing") or "conversation_id"
// ("acp_conversation_missing").
std::optional<Addressed> addressed(const outbox::Sender& sender, std::string_view action, const json::Json& frame);

// The refusal of a conversation id the node keeps for itself (its config
// probe); none for any other id.
std::optional<std::string> reserved_conversation(std::string_view conversation_id);

// A JSON integer that is not negative; none for anything else (floats too).
std::optional<std::uint64_t> whole_number(const json::Json& frame, std::string_view key);

// ---- 'acp_session_open' and 'acp_config_set' readers ----

// "cwd", "additional_directories", "mcp_servers", "instructions", "purpose",
// in that order; the first problem's text. Servers that would run a command
// on this machine are refused; only http and sse servers pass.
Result<types::OpenOptions> open_options(const json::Json& frame);
// A mode change when "mode_id" is a string, else an option change of
// "config_id" with the value object built from "value".
Result<types::ConfigChange> config_change(const json::Json& frame);

// The five protocol levels, "session_id", then "config_options" and "modes"
// when the session table knows them, appended to `reply`.
json::Json with_config(json::Json reply, const types::SessionInfo& info);
// The answer of both "acp_config" frames: the settings, "acp_session_missing"
// without a session, or the failure text.
void answer_with_config(const outbox::Sender& sender, const Addressed& request,
                        const Result<std::optional<types::SessionInfo>>& result);
// {"action","request_id","agent","config_options"?,"modes"?,"probed"}.
json::Json options_frame(std::string_view action, std::string_view request_id, std::string_view agent,
                         const types::AgentConfigOptions& options);

// ---- turn state readers ----

// The legacy claim: "claim" is true and "result_protocol" is not the integer 1.
bool legacy_claim(const json::Json& frame);
// A replay's cursor and optional identity.
struct Replay {
  std::string turn_id;
  std::uint64_t after_sequence = 0;
  std::optional<std::pair<std::string, std::uint64_t>> identity;  // result id, generation
};
// None when the frame asks for a state read ("replay_protocol" is not the
// integer 1); else the replay, or its "acp_replay_invalid: …" refusal.
Result<std::optional<Replay>> replay_request(const json::Json& frame, const std::optional<std::string>& turn_id);
// The identity an acknowledgement names.
struct AckIdentity {
  std::string turn_id;
  std::string result_id;
  std::uint64_t generation = 0;
};
// "acp_turn_identity_invalid: ACK needs …" for the first key missing.
Result<AckIdentity> ack_identity(const json::Json& frame);

// ---- handlers ----

boost::asio::awaitable<void> open(outbox::Sender sender, json::Json frame);
boost::asio::awaitable<void> close(outbox::Sender sender, json::Json frame);
boost::asio::awaitable<void> config_get(outbox::Sender sender, json::Json frame);
boost::asio::awaitable<void> config_set(outbox::Sender sender, json::Json frame);
boost::asio::awaitable<void> config_options(outbox::Sender sender, json::Json frame);
boost::asio::awaitable<void> turn_state(Ctx ctx, outbox::Sender sender, json::Json frame);
boost::asio::awaitable<void> turn_ack(Ctx ctx, outbox::Sender sender, json::Json frame);

}  // namespace reda_vovu_zira::ws::acp::session
