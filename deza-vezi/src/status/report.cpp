/*
 * Gathers what `deza-vezi status` shows into a Snapshot and prints it. take_snapshot reads
 * settings, device id and profile directory first, failing the command on their errors. It then
 * queries the token, live record, update manifest, models, service and agents, turning their
 * failures into states. pairing_of, runtime_of and usable_acp_states trust the live record only
 * while is_live holds. show renders the snapshot as a JSON document or, through human::render, as
 * text, and writes it to standard output.
 */
#include "status/report.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "config/paths.hpp"
#include "config/token.hpp"
#include "host/fs.hpp"
#include "host/paths.hpp"
#include "host/text.hpp"
#include "hw.hpp"
#include "json.hpp"
#include "models/install.hpp"
#include "run/announce.hpp"
#include "stt_model/installed.hpp"
#include "status/human.hpp"
#include "status/sources.hpp"
#include "update/update.hpp"

namespace deza_vezi::status {
namespace {

using namespace snapshot;
using reda_vovu_zira::Result;

// One freshness rule for every part of the report, the same is_live the readers use.
bool fresh(const Live& live, std::uint64_t now_ms) { return is_live(live, now_ms); }

Keychain keychain_of(const Result<config::token::TokenPlace>& place) {
  // A failed lookup becomes kind "unknown" with the error text in place of a location.
  if (!place.ok()) return {"unknown", place.error()};
  return {place->kind, place->location};
}

// A chat or decision model through the same sources as the node's announcement.
ModelState model_state(const std::optional<std::string>& id, const run::ModelCatalog* catalog,
                       const run::ModelSources& sources, const reda_vovu_zira::host::Paths& paths) {
  ModelState m;
  // No id: unconfigured, and model stays empty.
  if (!id) {
    m.state = ModelState::State::unconfigured;
    return m;
  }
  m.model = *id;
  // Readiness is decided in one place, with the node's announcement.
  auto ready = run::readiness(catalog, sources, paths, *id);
  // Each readiness maps to one state; only server_unavailable carries an error text.
  switch (ready.state) {
    case run::Readiness::State::no_catalog: m.state = ModelState::State::not_built; break;
    case run::Readiness::State::not_in_catalog: m.state = ModelState::State::unknown_model; break;
    case run::Readiness::State::not_downloaded: m.state = ModelState::State::not_downloaded; break;
    case run::Readiness::State::server_unavailable:
      m.state = ModelState::State::no_server;
      m.error = ready.server_error;
      break;
    case run::Readiness::State::ready: m.state = ModelState::State::ready; break;
  }
  return m;
}

std::optional<std::string> non_empty(const std::string& s) {
  // Empty becomes none, so a record that omitted a model state shows none.
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

Pairing pairing_of(const Result<std::optional<std::string>>& token, const std::optional<Live>& live,
                   std::uint64_t now_ms) {
  // Order matters: an unreadable token wins, no token keeps the default, and a token gives paired.
  // Only a fresh running record refines it, with ws "unavailable" or "unauthorized"; other ws
  // values stay paired.
  Pairing p;
  if (!token.ok()) {
    p.state = Pairing::State::unreadable;
    p.error = token.error();
    return p;
  }
  if (!token.value()) return p;  // unpaired
  p.state = Pairing::State::paired;
  if (!live || !live->running || !fresh(*live, now_ms)) return p;
  if (live->ws == "unavailable") p.state = Pairing::State::feature_off;
  if (live->ws == "unauthorized") p.state = Pairing::State::rejected;
  return p;
}

Runtime runtime_of(const std::optional<Live>& live, std::uint64_t now_ms) {
  Runtime r;
  if (!live) return r;
  const Live& l = *live;
  // Not running: stopped; running and fresh: running; running but old: stale. Example: updated
  // 1000, now 70000, 69000 ms old, stale.
  r.state = !l.running ? RunState::stopped : fresh(l, now_ms) ? RunState::running : RunState::stale;
  r.pid = l.pid;
  r.ws = l.ws;
  r.started_at = l.started_at;
  r.updated_at = l.updated_at;
  r.model = non_empty(l.model_state);
  r.decision = non_empty(l.decision_model_state);
  r.transcribe = non_empty(l.transcribe_model_state);
  r.last_tool = l.last_tool;
  r.last_tool_at = l.last_tool_at;
  r.inference_in_flight = l.inference_in_flight;
  r.last_inference_at = l.last_inference_at;
  r.transcribe_in_flight = l.transcribe_in_flight;
  r.last_transcribe_at = l.last_transcribe_at;
  r.acp_in_flight = l.acp_in_flight;
  r.last_acp_at = l.last_acp_at;
  return r;
}

std::optional<std::vector<LiveAcpAgent>> usable_acp_states(const std::optional<Live>& live, std::uint64_t now_ms) {
  // None, rather than an empty list, when there is no usable view, so it differs from a node that
  // reports no agents.
  if (!live || !live->running || !fresh(*live, now_ms) || !live->acp_agents) return std::nullopt;
  std::vector<LiveAcpAgent> out;
  for (const auto& a : *live->acp_agents) out.push_back({a.id, a.generation, a.running, a.error, a.agent_info});
  return out;
}

ConfiguredAcpAgent configured_acp_agent(const config::AcpAgentEntry& entry) {
  ConfiguredAcpAgent c;
  c.id = entry.id;
  c.name = entry.name;
  c.enabled = entry.enabled;
  c.command = entry.command;
  c.permission = entry.permission;
  c.parallelism = entry.parallelism;
  c.args = entry.args;
  c.cwd = entry.cwd;
  return c;
}

Result<Snapshot> take_snapshot() {
  // 1-2: the settings and the device id; their errors end the command.
  DV_TRY_ASSIGN(auto cfg, config::load());
  DV_TRY_ASSIGN(auto device_id, config::device_id());
  DV_TRY_ASSIGN(auto dir, config::config_dir());
  const reda_vovu_zira::host::Paths paths(dir);

  Snapshot s;
  s.version = DEZA_VEZI_VERSION;
  s.api_url = cfg.api_url;
  s.device_name = cfg.device_name;
  s.device_id = device_id;

  // 3-5: the token, where it lives, the live record.
  const auto token = config::token::token();
  s.keychain = keychain_of(config::token::token_place());
  const std::optional<Live> live = sources::live_record();

  // 6: the update manifest; a failed check stays "unchecked".
  if (auto newer = update::check(); !newer.ok()) {
    s.update.state = Update::State::unchecked;
  } else if (*newer) {
    s.update.state = Update::State::available;
    s.update.version = **newer;
  } else {
    s.update.state = Update::State::latest;
  }

  // 7: transcription, through the speech catalog.
  s.transcribe.model = config::transcribe_model_id(cfg, models::speech_catalog());
  // Disabled wins over whether the model file is present.
  if (!cfg.transcribe_enabled)
    s.transcribe.state = Transcribe::State::disabled;
  else
    s.transcribe.state = reda_vovu_zira::stt_model::path_if_present(paths, s.transcribe.model)
                             ? Transcribe::State::ready
                             : Transcribe::State::not_downloaded;
  // 8: diarization.
  {
    const auto sets = reda_vovu_zira::stt_model::diarization_if_present(paths);
    s.diarization.on = sets.has_value();
    // "speaker-diarization" only when pyannote is present without nemotron; otherwise, including
    // no sets at all, "nemotron-diarization".
    s.diarization.model = sets && !sets->nemotron && sets->pyannote ? "speaker-diarization" : "nemotron-diarization";
  }

  // 9: tools.
  s.tools.enabled = cfg.tools_enabled;
  s.tools.servers = cfg.mcp_servers.size();
  for (const auto& m : cfg.mcp_servers) s.tools.servers_enabled += m.enabled ? 1 : 0;

  // 10: ACP, with the running node's view only from a fresh record.
  s.acp.enabled = cfg.acp_enabled;
  std::vector<ConfiguredAcpAgent> configured;
  for (const auto& e : cfg.acp_agents) configured.push_back(configured_acp_agent(e));
  s.acp.agents = acp_agents(configured, usable_acp_states(live, reda_vovu_zira::json::now_ms()));

  s.secrets = cfg.secrets.size();

  // 11: the OS service.
  s.service.state = sources::service_state();
  s.service.warning = sources::service_warning();

  // 12: the service's agents, only with a token.
  if (token.ok() && token.value())
    s.agents = sources::agents(cfg.api_url, *token.value(), device_id);

  // 13-14: models, through the sources the node announces with.
  const auto models = run::model_sources();
  if (!cfg.inference_enabled)
    s.inference.state = ModelState::State::disabled;
  else
    s.inference = model_state(cfg.model, models.chat.get(), models, paths);
  // The decision model is checked even when inference is disabled.
  s.decision = model_state(cfg.decision_model, models.decision.get(), models, paths);

  // 15-18.
  s.taken_at = reda_vovu_zira::json::now_ms();
  s.pairing = pairing_of(token, live, s.taken_at);
  s.paired = is_paired(s.pairing);
  s.hardware = reda_vovu_zira::hw::hardware();
  s.runtime = runtime_of(live, s.taken_at);
  return s;
}

reda_vovu_zira::Status show(bool json) {
  DV_TRY_ASSIGN(auto snap, take_snapshot());
  std::string text;
  if (json) {
    try {
      // An exception while building the JSON becomes a returned error.
      text = document(snap);
    } catch (const std::exception& e) {
      return reda_vovu_zira::fail("render status as json: {}", e.what());
    }
  } else {
    // Texts from outside (the node's states, service answers, unit states)
    // are made harmless on a terminal.
    text = reda_vovu_zira::host::visible_if(reda_vovu_zira::host::is_terminal(STDOUT_FILENO),
                                            human::render(snap));
  }
  int err = reda_vovu_zira::host::write_all(STDOUT_FILENO, text);
  // EPIPE is ignored, so a reader that closes the pipe early, such as head, is not an error.
  if (err != 0 && err != EPIPE)
    return reda_vovu_zira::fail("write to standard output: {}", reda_vovu_zira::host::error_text(err));
  return {};
}

}  // namespace deza_vezi::status
