// Client of the service's "My Agents" API: list, create, update and delete
// the account's agents, find the agent of a kind pinned to this device, and
// test whether an API token still works. Every call is one or two blocking
// HTTP requests with a client of its own; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace reda_vovu_zira::agents {

struct AgentInfo {
  std::string id;
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> radi_device_id;
  std::optional<std::string> channel_type;
  std::optional<std::string> acp_agent_id;

  bool operator==(const AgentInfo&) const = default;
};

enum class TokenStatus { valid, rejected };

struct Created {
  AgentInfo agent;
  bool created = false;  // false: an agent of the kind was already pinned here
};

// A token or key that may be stored or sent: no white space or control
// character inside, at most 4096 bytes, not empty.
bool usable_token(std::string_view token);

// The kind an agent counts as ("text" when `channel_type` is absent).
std::string_view kind_of(const AgentInfo& agent);
// Whether the agent is this device's agent of that kind.
bool pinned_here(const AgentInfo& agent, std::string_view device_id, std::string_view kind);
// The first agent pinned to this device for the kind, in list order.
std::optional<AgentInfo> find_pinned(const std::vector<AgentInfo>& agents, std::string_view device_id,
                                     std::string_view kind);
// This device's transcription agent, else the first any-device one.
std::optional<AgentInfo> find_transcription(const std::vector<AgentInfo>& agents, std::string_view device_id);

// Decoding of the service's answers ("decode agents: {}" / "decode agent: {}").
Result<std::vector<AgentInfo>> decode_list(std::string_view body);
Result<AgentInfo> decode_agent(std::string_view body);

// The text of a failed request: no answer, or an answer of status 400 or above.
std::string map_err(std::optional<long> status, std::string_view detail_or_body);

Result<std::vector<AgentInfo>> list(std::string_view api_url, std::string_view token);
Result<TokenStatus> token_status(std::string_view api_url, std::string_view token);
Result<std::optional<AgentInfo>> pinned_kind(std::string_view api_url, std::string_view token,
                                             std::string_view device_id, std::string_view kind);
Result<std::optional<AgentInfo>> pinned(std::string_view api_url, std::string_view token, std::string_view device_id);
Result<std::optional<AgentInfo>> pinned_transcription(std::string_view api_url, std::string_view token,
                                                      std::string_view device_id);
Result<Created> create(std::string_view api_url, std::string_view token, std::string_view device_id,
                       std::string_view name, std::string_view description, std::string_view model,
                       std::string_view thinking_effort);
Result<Created> create_transcription(std::string_view api_url, std::string_view token, std::string_view device_id,
                                     std::string_view name, std::string_view description,
                                     const std::optional<std::string>& language);
Result<AgentInfo> update(std::string_view api_url, std::string_view token, std::string_view agent_id,
                         const std::optional<std::string>& name, const std::optional<std::string>& thinking_effort);
Result<AgentInfo> update_transcription(std::string_view api_url, std::string_view token, std::string_view agent_id,
                                       const std::optional<std::string>& name,
                                       const std::optional<std::string>& language);
Status delete_agent(std::string_view api_url, std::string_view token, std::string_view agent_id);

}  // namespace reda_vovu_zira::agents
