/*
 * Turns a status snapshot into the plain-text report, in four sections: Config, Agents, Hardware
 * and Runtime. render pushes each line into a vector through two lambdas, one for bare lines and
 * one for a label and its value, then joins them at the end. Each enum state in the snapshot picks
 * a fixed phrase, most naming the command that would change it. Durations come from fmt_ago, sizes
 * from gb and model readiness from model_line, which sit outside the anonymous namespace, so other
 * files can link to them.
 */
#include "status/human.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

namespace deza_vezi::status::human {
namespace {

using namespace snapshot;

// Time from `at` to the snapshot time `taken_at`, clamped to 0 when `at` is later, so a later
// stamp prints "0s" instead of wrapping the unsigned subtraction.
std::string age(std::uint64_t taken_at, std::uint64_t at) { return fmt_ago(taken_at > at ? taken_at - at : 0); }

std::string_view scope_text(Scope s) { return s == Scope::this_device ? "this device" : "any device"; }

}  // namespace

// Picks a unit by size and truncates: under a minute, whole seconds; under an hour, minutes and
// leftover seconds; otherwise hours and leftover minutes. For example 125000 ms gives secs 125 and
// "2m 5s"; 3725000 ms gives "1h 2m", since 3725 % 3600 = 125 and 125 / 60 = 2.
std::string fmt_ago(std::uint64_t ms) {
  const std::uint64_t secs = ms / 1000;
  if (ms < 60'000) return fmt::format("{}s", secs);
  if (ms < 3'600'000) return fmt::format("{}m {}s", ms / 60'000, secs % 60);
  return fmt::format("{}h {}m", ms / 3'600'000, (secs % 3600) / 60);
}

// Divides by 2^30, so these are binary gigabytes, printed with one decimal: 1610612736 bytes gives
// "1.5 GB". The 64-byte buffer holds even the largest 64-bit count formatted this way.
std::string gb(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1073741824.0);
  return buf;
}

// One phrase per readiness state, naming the model and the command that would move it on.
// not_built leaves the switch, as would a value outside the enum, and gets the shared NOT_BUILT
// text.
std::string model_line(const ModelState& m) {
  switch (m.state) {
    case ModelState::State::disabled: return "disabled (`deza-vezi inference on`)";
    case ModelState::State::unconfigured: return "off (no model configured)";
    case ModelState::State::unknown_model:
      return fmt::format("model '{}' is not in the catalog — pick one from `deza-vezi model list`", m.model);
    case ModelState::State::not_downloaded:
      return fmt::format("model '{}' NOT downloaded — `deza-vezi model download {}`", m.model, m.model);
    case ModelState::State::ready: return fmt::format("ready ({})", m.model);
    case ModelState::State::no_server:
      return fmt::format("model '{}' ready, but llama-server missing — {}", m.model, m.error);
    case ModelState::State::not_built: break;
  }
  return std::string(NOT_BUILT);
}

std::string render(const Snapshot& s) {
  std::vector<std::string> out;
  auto line = [&](std::string text) { out.push_back(std::move(text)); };
  // Two spaces, then the label padded to 14 columns, so every value starts at column 16; the
  // 16-space gutter below lines up follow-on lines under the values.
  auto labelled = [&](std::string_view label, std::string_view text) {
    line(fmt::format("  {:<14}{}", label, text));
  };
  const std::string gutter(16, ' ');

  line("Config");
  std::string suffix;
  if (s.update.state == Update::State::latest) suffix = "  (latest)";
  if (s.update.state == Update::State::available)
    suffix = fmt::format("  ↑ {} available — `deza-vezi update`", s.update.version);
  labelled("version", s.version + suffix);
  labelled("api url", s.api_url);
  labelled("device name", s.device_name);
  labelled("device id", s.device_id);
  switch (s.pairing.state) {
    case Pairing::State::unpaired: labelled("paired", "no — run `deza-vezi pair`"); break;
    case Pairing::State::paired: labelled("paired", "yes"); break;
    case Pairing::State::feature_off:
      labelled("paired", "yes — but this account has the feature off, so nothing is served");
      break;
    case Pairing::State::rejected: labelled("paired", "token rejected — re-pair with `deza-vezi pair`"); break;
    case Pairing::State::unreadable: labelled("paired", "unknown — " + s.pairing.error); break;
  }
  // The keychain store shows only its entry; any other store is named with its entry in
  // parentheses.
  labelled("keychain", s.keychain.store == "keychain" ? s.keychain.entry
                                                      : fmt::format("{} ({})", s.keychain.store, s.keychain.entry));
  labelled("inference", model_line(s.inference));
  // An unconfigured decision model gets its own hint naming the decision-model key, in place of
  // model_line's generic off text.
  labelled("decision", s.decision.state == ModelState::State::unconfigured
                           ? "off — `deza-vezi config set decision-model <id>` (Decision in `deza-vezi model list`)"
                           : model_line(s.decision));
  switch (s.transcribe.state) {
    case Transcribe::State::disabled: labelled("transcribe", "disabled (`deza-vezi transcribe on`)"); break;
    case Transcribe::State::ready: labelled("transcribe", fmt::format("ready ({})", s.transcribe.model)); break;
    case Transcribe::State::not_downloaded:
      labelled("transcribe", fmt::format("model '{}' NOT downloaded — `deza-vezi model download {}`",
                                         s.transcribe.model, s.transcribe.model));
      break;
    case Transcribe::State::not_built: labelled("transcribe", NOT_BUILT); break;
  }
  if (!s.diarization.available)
    labelled("diarization", NOT_BUILT);
  else if (s.diarization.on)
    labelled("diarization", fmt::format("on ({})", s.diarization.model));
  else
    labelled("diarization", fmt::format("off — `deza-vezi model download {}`", s.diarization.model));
  if (s.tools.enabled)
    labelled("tools", fmt::format("{} server(s), {} enabled", s.tools.servers, s.tools.servers_enabled));
  else
    labelled("tools", "disabled (`deza-vezi tools on`)");
  // One pass counts the enabled agents and collects, comma-separated, the ids of enabled agents
  // whose permission is "allow"; a disabled agent never appears in that list, whatever its
  // permission.
  if (s.acp.enabled) {
    std::size_t enabled = 0;
    std::string allowed;
    for (const auto& a : s.acp.agents) {
      if (!a.enabled) continue;
      ++enabled;
      if (a.permission == "allow") allowed += (allowed.empty() ? "" : ", ") + a.id;
    }
    labelled("acp agents", fmt::format("{} agent(s), {} enabled", s.acp.agents.size(), enabled));
    if (s.acp.agents.empty())
      line(gutter + "none yet — add one from Zolt (Connected devices) or `deza-vezi acp install <id>`");
    if (!allowed.empty()) line(gutter + "tool calls allowed for: " + allowed);
  } else {
    labelled("acp agents", "disabled (`deza-vezi acp on`)");
  }
  labelled("secrets", fmt::format("{} alias(es)", s.secrets));
  labelled("service", s.service.state);
  if (s.service.warning) line(gutter + *s.service.warning);

  line("");
  line("Agents");
  // The agent rows depend on pairing: unpaired and unreachable print the same note on both rows,
  // and only checked tells whether each agent exists.
  switch (s.agents.state) {
    case Agents::State::unpaired:
      labelled("inference", "— (run `deza-vezi pair` first)");
      labelled("transcribe", "— (run `deza-vezi pair` first)");
      break;
    case Agents::State::unreachable:
      labelled("inference", fmt::format("(couldn't check: {})", s.agents.error));
      labelled("transcribe", fmt::format("(couldn't check: {})", s.agents.error));
      break;
    case Agents::State::checked:
      if (const auto& a = s.agents.inference)
        labelled("inference",
                 fmt::format("created: {} ({}, {})", a->name, a->model.value_or("-"), scope_text(a->scope)));
      else
        labelled("inference", "not created — `deza-vezi agent create -i`");
      if (const auto& a = s.agents.transcribe)
        labelled("transcribe", fmt::format("created: {} ({})", a->name, scope_text(a->scope)));
      else
        labelled("transcribe", "not created — `deza-vezi agent create -t`");
      break;
  }

  line("");
  line("Hardware");
  labelled("cpu", fmt::format("{} ({} cores)", s.hardware.cpu_brand, s.hardware.cpu_cores));
  labelled("memory", fmt::format("{} total · {} available", gb(s.hardware.ram_total_bytes),
                                 gb(s.hardware.ram_available_bytes)));
  // A GPU line needs both the name and the budget; if either is missing, the line reports CPU
  // only.
  if (s.hardware.gpu_name && s.hardware.gpu_budget_bytes)
    labelled("gpu", fmt::format("{} — {}", *s.hardware.gpu_name, gb(*s.hardware.gpu_budget_bytes)));
  else
    labelled("gpu", "none (CPU only)");

  line("");
  line("Runtime");
  const Runtime& r = s.runtime;
  switch (r.state) {
    case RunState::stopped: line("  ○ not running — start with `deza-vezi run`"); break;
    case RunState::stale:
      // Ages are measured from the snapshot's own taken_at, not the current clock, so the report
      // agrees with the snapshot it was built from.
      line(fmt::format("  ○ stale — last update {} ago (the run process may have crashed)",
                       age(s.taken_at, r.updated_at.value_or(0))));
      break;
    case RunState::running:
      line(fmt::format("  ● running (pid {}), up {}", r.pid.value_or(0), age(s.taken_at, r.started_at.value_or(0))));
      labelled("ws", r.ws.value_or(""));
      if (r.model) labelled("model", *r.model);
      if (r.decision) labelled("decision", *r.decision);
      if (r.transcribe) labelled("transcribe", *r.transcribe);
      if (r.last_tool && r.last_tool_at)
        labelled("last tool", fmt::format("{} ({} ago)", *r.last_tool, age(s.taken_at, *r.last_tool_at)));
      if (r.inference_in_flight > 0) labelled("inference", fmt::format("⟳ {} in progress", r.inference_in_flight));
      if (r.last_inference_at) labelled("last infer.", age(s.taken_at, *r.last_inference_at) + " ago");
      if (r.transcribe_in_flight > 0)
        labelled("transcribe", fmt::format("⟳ {} in progress", r.transcribe_in_flight));
      if (r.last_transcribe_at) labelled("last transcr.", age(s.taken_at, *r.last_transcribe_at) + " ago");
      if (r.acp_in_flight > 0) labelled("acp", fmt::format("⟳ {} turn(s) in progress", r.acp_in_flight));
      if (r.last_acp_at) labelled("last acp turn", age(s.taken_at, *r.last_acp_at) + " ago");
      break;
  }

  // Each line, the empty separators included, ends with a newline, so blank lines part the
  // sections and the text ends in exactly one newline.
  std::string text;
  for (const auto& l : out) {
    text += l;
    text += '\n';
  }
  return text;
}

}  // namespace deza_vezi::status::human
