// Reconciliation: brings the running node in line with config.toml. Each call
// re-reads the whole configuration and applies it, in a fixed order, to every
// capability of the node; then it works out what the node advertises (Caps)
// and either tells the live link that the tools changed (same capabilities)
// or replaces the link with one whose address advertises the new ones.
//
// Only the run loop calls it, one call at a time, on its own task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "host/events.hpp"
#include "host/paths.hpp"
#include "result.hpp"
#include "rt/task.hpp"
#include "run/caps.hpp"
#include "status/writer.hpp"

namespace deza_vezi::run {

namespace asio = boost::asio;
using reda_vovu_zira::Result;
using reda_vovu_zira::Status;

// The `llama_server` and `llama_libs` settings applied last.
using EngineSettings = std::pair<std::optional<std::string>, std::optional<std::string>>;

// What one reconciliation leaves for the next. One per run, owned by the run loop.
struct ReconcileState {
  std::optional<std::string> speech_model;  // the transcription model last handed to the reload callback
  std::optional<Caps> caps;                 // the capabilities of the link opened last; none forces a new link
  std::optional<EngineSettings> engine;     // none until the first reconciliation
  // The first reconciliation's ACP agent launches, going on in the background
  // with the configuration the link was then opened with; a later
  // reconciliation waits for them.
  reda_vovu_zira::rt::Task launches;
  std::optional<config::Config> launched_with;
  std::optional<config::Config> last_read;  // the configuration the last call read
};

// Asks the running speech service to switch to a model; returns at once.
using Reload = std::function<void(std::string model_id)>;

// What a reconciliation borrows from the run loop.
struct ReconcileInputs {
  const Reload& reload;  // may be empty (no speech service)
  std::string_view device_id;
  std::string_view token;
  const reda_vovu_zira::host::Paths& paths;
  reda_vovu_zira::host::RadiEventsHandle events;
  status::Writer& status;
};

// Applies config.toml. The error text is the first failing step's, unchanged;
// the steps before it stay applied and the link is left alone.
//
// The first call of a run does not wait for the ACP agents to start: their
// launches go on in the background (their rows read "starting" meanwhile, and
// an agent that is starting counts for the `acp` capability), and the link
// opens once the other steps are done. A later call first waits for them.
asio::awaitable<Status> reconcile(ReconcileInputs in, ReconcileState& state);

// Replaces the link with one that carries `in.token`, for the configuration
// the last call read and the capabilities of the link opened last. Reads
// nothing and changes nothing else. False, doing nothing, before any link.
asio::awaitable<bool> relink(ReconcileInputs in, ReconcileState& state);

// Once the first call's agent launches have ended: their rows reach the status
// file, and when no agent runs after all (or one runs that the link was not
// told of) the link is replaced with one that says so. Nothing while they go on.
asio::awaitable<void> settle_launches(ReconcileInputs in, ReconcileState& state);

// The agents the first call is to launch (of the enabled `acp_agents` while
// ACP is on) read "starting" in the status rows from now on, and those whose
// entry it will refuse read their misconfiguration. The node calls it before
// it first publishes its agents' states; the first call marks again with the
// configuration it reads, which replaces these marks.
asio::awaitable<void> mark_first_launches(const config::Config& config, const reda_vovu_zira::host::Paths& paths);

// ---- helpers of the steps, exposed for tests ----

// The `tools` capability: tools are on and there is something to serve
// (curated secrets, or at least one enabled local MCP server).
bool tools_capability(const config::Config& config);

// The idle-release time of ACP sessions: the configured minutes × 60 s,
// saturating; 600 s when the key is absent; 0 turns the release off.
std::chrono::seconds idle_release(const std::optional<std::uint64_t>& minutes);

// The engine settings step: exports DEZA_VEZI_LLAMA_SERVER at the first call
// (only when the environment has none), and on a later change sets or removes
// it. True when the settings changed since the last call (the model servers
// must then be restarted).
bool apply_engine(const config::Config& config, ReconcileState& state);

// The speech step: the reload callback hears of every change of the
// transcription model id (also while transcription is off); gives the
// `transcribe` capability, the id while transcription is on and the model present.
asio::awaitable<std::optional<std::string>> sync_speech(const config::Config& config,
                                                        const reda_vovu_zira::host::Paths& paths, const Reload& reload,
                                                        ReconcileState& state);

// Which model a warm-up is for: its state text goes to model_state or decision_model_state.
enum class WarmTarget { chat, decision };

// Blocking work that loads a model: the note to show after "ready" on success.
using WarmWork = std::function<Result<std::string>()>;

// Loads a model on the blocking pool and reports progress and outcome in the
// log and the status file. Never fails: a failed or crashed warm-up is reported.
asio::awaitable<void> warm_and_report(std::string label, std::string model_id, WarmWork work, WarmTarget target,
                                      status::Writer& status);

// The log line that announces a new link.
std::string connecting_line(const Caps& caps);

}  // namespace deza_vezi::run
