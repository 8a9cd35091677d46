// The readers and reply builders of the conversation frames: pure functions
// of the frame, so their rules are checked without a link.
#include <utility>

#include "acp/agent/settings.hpp"
#include "secrets/text_rules.hpp"
#include "ws/acp/reply.hpp"
#include "ws/acp/session.hpp"

namespace reda_vovu_zira::ws::acp::session {

namespace {

// The member, or none when it is missing or JSON null.
const json::Json* given(const json::Json& frame, std::string_view key) {
  // A frame that is not an object has no members, so every key reads as absent and the caller
  // treats the setting as not given rather than malformed.
  if (!frame.is_object()) return nullptr;
  auto it = frame.find(key);
  // An explicit null counts as absent, so {"cwd": null} keeps the default instead of failing the
  // string check below.
  if (it == frame.end() || it->is_null()) return nullptr;
  return &*it;
}

// Only servers reached over the network may be handed to an agent: an entry
// of any other kind would have the agent start a program on this machine.
bool network_server(const json::Json& entry) {
  // An entry carrying "command" is refused even when its type says http, so a mixed entry cannot
  // bring in a local program.
  if (!entry.is_object() || entry.contains("command")) return false;
  auto type = entry.find("type");
  // The type must be exactly the string "http" or "sse"; a missing type, a number or "stdio" all
  // fail.
  return type != entry.end() && type->is_string() && (*type == "http" || *type == "sse");
}

}  // namespace

std::optional<Addressed> addressed(const outbox::Sender& sender, std::string_view action, const json::Json& frame) {
  auto request_id = field(frame, "request_id");
  // Without a request id nothing is sent at all, since a failure frame needs that id to be matched
  // to its request.
  if (!request_id) return std::nullopt;
  auto agent = field(frame, "agent");
  // The agent is checked before the conversation, so a frame missing both is refused only as
  // acp_agent_missing.
  if (!agent) {
    fail(sender, action, *request_id, "no agent id in the request", std::string("acp_agent_missing"));
    return std::nullopt;
  }
  auto conversation = field(frame, "conversation_id");
  if (!conversation) {
    fail(sender, action, *request_id, "no conversation id in the request", std::string("acp_conversation_missing"));
    return std::nullopt;
  }
  return Addressed{std::move(*request_id), std::move(*agent), std::move(*conversation)};
}

std::optional<std::string> reserved_conversation(std::string_view conversation_id) {
  // Only the node's probe key is reserved; any other id passes with no refusal.
  if (conversation_id != reda_vovu_zira::acp::agent::settings::kProbeKey) return std::nullopt;
  return "conversation id '" + std::string(conversation_id) + "' is reserved for the node";
}

std::optional<std::uint64_t> whole_number(const json::Json& frame, std::string_view key) {
  if (!frame.is_object()) return std::nullopt;
  auto it = frame.find(key);
  if (it == frame.end()) return std::nullopt;
  // is_number_integer is also true for unsigned values, so the unsigned branch comes first and a
  // value above the int64 range, such as 2^64-1, is never read as negative; -1 fails the sign
  // check and 3.0 matches neither branch.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Keys are checked in the header's order and the first bad one returns its text, so later keys are
// never examined; absent or null keys keep OpenOptions' defaults.
Result<types::OpenOptions> open_options(const json::Json& frame) {
  types::OpenOptions out;
  if (const json::Json* cwd = given(frame, "cwd")) {
    if (!cwd->is_string()) return reda_vovu_zira::fail("cwd must be a path");
    out.cwd = std::filesystem::path(cwd->get<std::string>());
  }
  if (const json::Json* dirs = given(frame, "additional_directories")) {
    if (!dirs->is_array()) return reda_vovu_zira::fail("additional_directories must be an array of paths");
    // One non-string entry fails the whole list, and the entries gathered before it are discarded
    // with out.
    for (const auto& d : *dirs) {
      if (!d.is_string()) return reda_vovu_zira::fail("additional_directories must be paths");
      out.additional.emplace_back(d.get<std::string>());
    }
  }
  if (const json::Json* servers = given(frame, "mcp_servers")) {
    if (!servers->is_array()) return reda_vovu_zira::fail("mcp_servers must be an array");
    // The index counts from zero, so a refused second server reads "mcp server 1 …"; an entry that
    // passes is kept whole, as given.
    for (std::size_t i = 0; i < servers->size(); ++i) {
      if (!network_server((*servers)[i]))
        return reda_vovu_zira::fail("mcp server {} runs a command on this machine; only http and sse servers can be given", i);
      out.mcp_servers.push_back((*servers)[i]);
    }
  }
  // The reader shared by the two optional text keys: absent or null gives an empty optional, a
  // string gives its value, and anything else fails with the key's name.
  auto text = [&frame](std::string_view key) -> Result<std::optional<std::string>> {
    const json::Json* v = given(frame, key);
    if (!v) return std::optional<std::string>{};
    if (!v->is_string()) return reda_vovu_zira::fail("{} must be text", key);
    return std::optional<std::string>(v->get<std::string>());
  };
  DV_TRY_ASSIGN(out.instructions, text("instructions"));
  DV_TRY_ASSIGN(out.purpose, text("purpose"));
  // A purpose made only of whitespace, such as " \t", is dropped so it counts as not given; a kept
  // purpose is not trimmed.
  if (out.purpose && secrets::text::trim_unicode_space(*out.purpose).empty()) out.purpose.reset();
  return out;
}

Result<types::ConfigChange> config_change(const json::Json& frame) {
  // A mode id takes precedence: once field yields one, config_id and value are not read.
  if (auto mode = field(frame, "mode_id")) return types::ConfigChange::set_mode(std::move(*mode));
  auto config_id = field(frame, "config_id");
  if (!config_id) return reda_vovu_zira::fail("neither config_id nor mode_id in the request");
  // A null value matches none of the three shapes below and is refused like a missing one.
  const json::Json* value = frame.is_object() && frame.contains("value") ? &frame["value"] : nullptr;
  json::Json object;
  // A boolean true becomes {"type":"boolean","value":true}; a string "x" becomes {"value":"x"}
  // with no type; an object passes whole only when it has its own "value" member.
  if (value && value->is_boolean()) {
    object = json::Json::object();
    object["type"] = "boolean";
    object["value"] = *value;
  } else if (value && value->is_string()) {
    object = json::Json::object();
    object["value"] = *value;
  } else if (value && value->is_object() && value->contains("value")) {
    // The value object's members go into the agent's request beside the
    // session and option ids, which it must not replace.
    if (value->contains("sessionId") || value->contains("configId"))
      return reda_vovu_zira::fail("the value of config option '{}' may not carry sessionId or configId", *config_id);
    object = *value;
  } else {
    // Numbers, arrays, null and objects without a "value" member all end here.
    return reda_vovu_zira::fail("no usable value for config option '{}'", *config_id);
  }
  return types::ConfigChange::set_option(std::move(*config_id), std::move(object));
}

json::Json with_config(json::Json reply, const types::SessionInfo& info) {
  // All five protocol levels are stamped as 1, whatever the session reports.
  for (const char* level :
       {"result_protocol", "usage_protocol", "admission_protocol", "attachment_protocol", "replay_protocol"})
    reply[level] = 1;
  reply["session_id"] = info.first;
  // Either optional key is left out, not sent as null, when the session table does not know it.
  if (info.second.config_options) reply["config_options"] = *info.second.config_options;
  if (info.second.modes) reply["modes"] = *info.second.modes;
  return reply;
}

void answer_with_config(const outbox::Sender& sender, const Addressed& request,
                        const Result<std::optional<types::SessionInfo>>& result) {
  constexpr std::string_view action = "acp_config";
  // A failed lookup passes on its own text with no code; a lookup that finds no session gets
  // acp_session_missing; otherwise the reply carries the request's ids plus the session's
  // settings.
  if (!result.ok()) {
    fail(sender, action, request.request_id, result.error());
  } else if (!result.value()) {
    fail(sender, action, request.request_id, "no session is open for this conversation",
         std::string("acp_session_missing"));
  } else {
    send(sender, with_config(reply(action, request.request_id, request.agent, request.conversation_id),
                             *result.value()));
  }
}

json::Json options_frame(std::string_view action, std::string_view request_id, std::string_view agent,
                         const types::AgentConfigOptions& options) {
  json::Json out = json::Json::object();
  out["action"] = std::string(action);
  out["request_id"] = std::string(request_id);
  out["agent"] = std::string(agent);
  if (options.config_options) out["config_options"] = *options.config_options;
  if (options.modes) out["modes"] = *options.modes;
  // "probed" is always present, unlike the two optional keys above it.
  out["probed"] = options.probed;
  return out;
}

bool legacy_claim(const json::Json& frame) {
  if (!frame.is_object()) return false;
  auto claim = frame.find("claim");
  // Only a literal JSON true claims; the string "true" or the number 1 does not.
  if (claim == frame.end() || !claim->is_boolean() || !claim->get<bool>()) return false;
  auto protocol = frame.find("result_protocol");
  // Only the integer 1 counts, so a missing result_protocol, 1.0 or "1" leave the claim legacy.
  const bool speaks_one = protocol != frame.end() && protocol->is_number_integer() && *protocol == 1;
  return !speaks_one;
}

Result<std::optional<Replay>> replay_request(const json::Json& frame, const std::optional<std::string>& turn_id) {
  using Answer = std::optional<Replay>;
  // For a frame that is not an object, the lookup yields the frame's own end(), so the check below
  // treats the protocol as absent and answers with a plain state read.
  auto protocol = frame.is_object() ? frame.find("replay_protocol") : frame.end();
  if (protocol == frame.end() || !protocol->is_number_integer() || *protocol != 1) return Answer{};
  // Checks run turn id, then cursor, then the identity pair; the first gap found is the refusal.
  if (!turn_id) return reda_vovu_zira::fail("acp_replay_invalid: turn_id required");
  auto cursor = whole_number(frame, "after_sequence");
  if (!cursor) return reda_vovu_zira::fail("acp_replay_invalid: after_sequence required");
  Replay out{*turn_id, *cursor, std::nullopt};
  auto result_id = field(frame, "result_id");
  auto generation = whole_number(frame, "generation");
  // result_id and generation go together: both give an identity, neither gives a cursor-only
  // replay, and one alone is refused; a generation of 0 counts as given.
  if (result_id && generation) {
    out.identity.emplace(std::move(*result_id), *generation);
  } else if (result_id || generation) {
    return reda_vovu_zira::fail("acp_replay_invalid: result_id and generation required together");
  }
  return Answer(std::move(out));
}

Result<AckIdentity> ack_identity(const json::Json& frame) {
  auto turn_id = field(frame, "turn_id");
  // Keys are checked as turn_id, result_id, generation, so the error names only the first one
  // missing; a generation of 0 is accepted.
  if (!turn_id) return reda_vovu_zira::fail("acp_turn_identity_invalid: ACK needs turn_id");
  auto result_id = field(frame, "result_id");
  if (!result_id) return reda_vovu_zira::fail("acp_turn_identity_invalid: ACK needs result_id");
  auto generation = whole_number(frame, "generation");
  if (!generation) return reda_vovu_zira::fail("acp_turn_identity_invalid: ACK needs generation");
  return AckIdentity{std::move(*turn_id), std::move(*result_id), *generation};
}

}  // namespace reda_vovu_zira::ws::acp::session
