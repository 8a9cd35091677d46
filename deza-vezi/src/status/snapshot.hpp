// The status report's snapshot: one record of everything `deza-vezi status`
// tells about a profile (configuration, pairing, models, tools, ACP agents,
// OS service, the service's agent records, hardware, the running node), and
// its `status --json` document. Plain data: gathering lives in report.cpp,
// the text for people in human.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hw.hpp"
#include "json.hpp"

namespace deza_vezi::status::snapshot {

struct Update {
  enum class State { latest, available, unchecked };
  State state = State::unchecked;
  std::string version;  // available
  bool operator==(const Update&) const = default;
};

struct Pairing {
  enum class State { unpaired, paired, feature_off, rejected, unreadable };
  State state = State::unpaired;
  std::string error;  // unreadable
  bool operator==(const Pairing&) const = default;
};

struct Keychain {
  std::string store;  // "env", "file", "keychain" or "unknown"
  std::string entry;
  bool operator==(const Keychain&) const = default;
};

// A chat or decision model. not_built: the model services are not part of
// this build, so nothing beyond the settings can be said.
struct ModelState {
  enum class State { disabled, unconfigured, unknown_model, not_downloaded, ready, no_server, not_built };
  State state = State::unconfigured;
  std::string model;  // every state but disabled and unconfigured
  std::string error;  // no_server
  bool operator==(const ModelState&) const = default;
};

struct Transcribe {
  enum class State { disabled, ready, not_downloaded, not_built };
  State state = State::disabled;
  std::string model;  // in every state
  bool operator==(const Transcribe&) const = default;
};

struct Diarization {
  bool on = false;
  std::string model = "nemotron-diarization";
  // False while the speech models are not part of this build; not in the
  // JSON document (which then reads off), only in the text.
  bool available = true;
  bool operator==(const Diarization&) const = default;
};

struct Tools {
  bool enabled = false;
  std::uint64_t servers = 0;
  std::uint64_t servers_enabled = 0;
  bool operator==(const Tools&) const = default;
};

struct AcpAgent {
  std::string id;
  std::optional<std::uint64_t> generation;
  std::string name;
  bool enabled = false;
  std::string permission = "deny";
  std::optional<std::uint32_t> parallelism;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<std::string> state;  // "ready", "starting", "error", "not started"
  std::optional<std::string> error;
  std::optional<std::string> agent_info;
  bool operator==(const AcpAgent&) const = default;
};

struct Acp {
  bool enabled = false;
  std::vector<AcpAgent> agents;
  bool operator==(const Acp&) const = default;
};

struct Service {
  std::string state;
  std::optional<std::string> warning;
  bool operator==(const Service&) const = default;
};

enum class Scope { this_device, any_device };

struct Agent {
  std::string name;
  std::optional<std::string> model;
  Scope scope = Scope::any_device;
  bool operator==(const Agent&) const = default;
};

struct Agents {
  enum class State { unpaired, unreachable, checked };
  State state = State::unpaired;
  std::string error;  // unreachable
  std::optional<Agent> inference;
  std::optional<Agent> transcribe;
  bool operator==(const Agents&) const = default;
};

enum class RunState { running, stale, stopped };

struct Runtime {
  RunState state = RunState::stopped;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> ws;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> updated_at;
  std::optional<std::string> model;
  std::optional<std::string> decision;
  std::optional<std::string> transcribe;
  std::optional<std::string> last_tool;
  std::optional<std::uint64_t> last_tool_at;
  std::uint32_t inference_in_flight = 0;
  std::optional<std::uint64_t> last_inference_at;
  std::uint32_t transcribe_in_flight = 0;
  std::optional<std::uint64_t> last_transcribe_at;
  std::uint32_t acp_in_flight = 0;
  std::optional<std::uint64_t> last_acp_at;
  bool operator==(const Runtime&) const = default;
};

struct Snapshot {
  std::uint64_t taken_at = 0;
  std::string version;
  Update update;
  std::string api_url;
  std::string device_name;
  std::string device_id;
  bool paired = false;
  Pairing pairing;
  Keychain keychain;
  ModelState inference;
  ModelState decision;
  Transcribe transcribe;
  Diarization diarization;
  Tools tools;
  Acp acp;
  std::uint64_t secrets = 0;
  Service service;
  Agents agents;
  reda_vovu_zira::hw::Hardware hardware;
  Runtime runtime;
  bool operator==(const Snapshot&) const = default;
};

// The JSON value of the snapshot: every key, in the document's order, absent
// values as null, a tagged part's "state" first.
reda_vovu_zira::json::Json to_json(const Snapshot& s);
// The `status --json` document: two-space pretty JSON and one newline.
std::string document(const Snapshot& s);

// "paired" of the document: paired or feature_off.
bool is_paired(const Pairing& p);

// An agent record of the service as the report shows it: scope this_device
// only when it is pinned to `device_id`.
template <class Info>
Agent agent(const Info& info, std::string_view device_id) {
  Agent a;
  a.name = info.name;
  a.model = info.model;
  a.scope = info.radi_device_id && *info.radi_device_id == device_id ? Scope::this_device : Scope::any_device;
  return a;
}

// The device's inference and transcription agents in the service's list: the
// first record, in list order, of the kind that fronts no ACP agent and is
// unpinned or pinned to this device. A record pinned elsewhere never counts.
template <class Info>
Agents checked_agents(const std::vector<Info>& list, std::string_view device_id) {
  Agents out;
  out.state = Agents::State::checked;
  auto usable = [&](const Info& i) {
    return (!i.acp_agent_id || i.acp_agent_id->empty()) && (!i.radi_device_id || *i.radi_device_id == device_id);
  };
  for (const auto& i : list) {
    if (!usable(i)) continue;
    const bool text = !i.channel_type || *i.channel_type == "text";
    const bool transcription = i.channel_type && *i.channel_type == "transcription";
    if (text && !out.inference) out.inference = agent(i, device_id);
    if (transcription && !out.transcribe) out.transcribe = agent(i, device_id);
  }
  return out;
}

// One configured ACP agent as the configuration gives it.
struct ConfiguredAcpAgent {
  std::string id;
  std::string name;
  bool enabled = false;
  std::optional<std::string> permission;
  std::optional<std::uint32_t> parallelism;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
};

// One agent as the running node reports it.
struct LiveAcpAgent {
  std::string id;
  std::optional<std::uint64_t> generation;
  bool running = false;
  std::optional<std::string> error;
  std::optional<std::string> agent_info;
};

// The "agents" list of the ACP section, in configuration order. `live` is the
// running node's list when it may be used (a fresh record that carries one),
// none otherwise: then every state and every node fact is null.
std::vector<AcpAgent> acp_agents(const std::vector<ConfiguredAcpAgent>& configured,
                                 const std::optional<std::vector<LiveAcpAgent>>& live);

}  // namespace deza_vezi::status::snapshot
