#include "run/reconcile.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "acp/idle_release.hpp"
#include "acp/reconcile/agents.hpp"
#include "acp/reconcile/sync.hpp"
#include "decision_model/catalog.hpp"
#include "llama/decision.hpp"
#include "llama/discovery.hpp"
#include "llama/runtime.hpp"
#include "log.hpp"
#include "model/catalog.hpp"
#include "models/install.hpp"
#include "stt_model/installed.hpp"
#include "mcp/registry.hpp"
#include "proc/env.hpp"
#include "rt/blocking.hpp"
#include "run/announce.hpp"
#include "run/ws_url.hpp"
#include "secrets/catalog.hpp"
#include "ws/ctx.hpp"
#include "utf8.hpp"
#include "ws/slot.hpp"

namespace deza_vezi::run {

namespace rt = reda_vovu_zira::rt;
namespace ws = reda_vovu_zira::ws;
namespace env = reda_vovu_zira::proc::env;
namespace llama = reda_vovu_zira::llama;
using config::Config;
using reda_vovu_zira::host::Paths;

namespace {

auto reconcile_log() { return reda_vovu_zira::log::get("deza_vezi::run"); }

constexpr std::string_view kLlamaServerVar = "DEZA_VEZI_LLAMA_SERVER";

// ---- the steps, in the order they run ----
//
// Each capability of the node has one step function below. A capability that
// this build does not have yet keeps its step as a marked place ("ADD:"),
// where its own synchronisation call goes when it lands; until then the step
// changes nothing and reports nothing.

// 1. The configuration, read afresh.
Result<Config> load_config() { return config::load(); }

// 2. The local inference engine's settings and the chat server's options.
asio::awaitable<config::ServerOpts> sync_engine(const Config& c, ReconcileState& state) {
  if (apply_engine(c, state)) {
    // Both servers keep their models and start again at the warm-ups below
    // or at the next request. A stop waits for a start in progress.
    auto stop = [] {
      llama::runtime::shutdown_server();
      llama::decision::shutdown_decision_server();
    };
    co_await rt::blocking(stop);
  }
  llama::discovery::set_backend_lib_dir(
      config::llama_libs_choice(c, env::get("DEZA_VEZI_LLAMA_LIBS"), config::program_path()));
  co_return c.server_opts();
}

// 3. The secret catalog (first half of the tools): a copy of `secrets` when
// tools are on, otherwise an empty catalog. Gives the `tools` capability.
asio::awaitable<Result<bool>> sync_secret_catalog(const Config& c) {
  const bool tools = tools_capability(c);
  auto catalog = c.tools_enabled ? c.secrets : decltype(c.secrets){};
  auto setting = reda_vovu_zira::secrets::set_catalog(std::move(catalog));
  auto set = co_await std::move(setting);
  if (!set.ok()) co_return std::move(set).take_error();
  co_return tools;
}

// 4. The local MCP servers (second half of the tools): `mcp_servers` when tools
// are on, otherwise none (which stops every running server).
asio::awaitable<Status> sync_mcp_servers(const Config& c) {
  auto servers = c.tools_enabled ? c.mcp_servers : decltype(c.mcp_servers){};
  auto syncing = reda_vovu_zira::mcp::sync_servers(std::move(servers), "deza-vezi");
  auto synced = co_await std::move(syncing);
  if (!synced.ok()) co_return std::move(synced).take_error();
  co_return Status{};
}

// The ACP agents a pass brings in line: `acp_agents` when ACP is on, otherwise none.
std::vector<config::AcpAgentEntry> acp_agents_of(const Config& c) {
  return c.acp_enabled ? c.acp_agents : decltype(c.acp_agents){};
}

// 5. The ACP agents, and always the auth profiles. The first reconciliation
// hands the pass to the background (an agent may take minutes to answer, or
// never do): the agents it will launch read "starting" until it has launched
// them, and those it refuses read their misconfiguration (marked as soon as
// the configuration was read); their rows are published when it ends.
asio::awaitable<Status> sync_acp_agents(const Config& c, const Paths& paths, bool first, status::Writer& status,
                                        ReconcileState& state) {
  namespace acp = reda_vovu_zira::acp::reconcile;
  auto agents = acp_agents_of(c);
  if (!first) {
    // A later pass launches in the foreground; what it has yet to bring up
    // (an agent newly enabled, one restarted with new settings, one that had
    // failed) reads "starting" meanwhile, what it refuses reads why, and
    // each row moves on as the pass handles it.
    co_await acp::mark_starting(agents, c.acp_profiles, paths);
    status.set_acp_agents(co_await acp::agents());
    co_await acp::sync_agents_with_profiles(std::move(agents), c.acp_profiles, "deza-vezi", paths);
    co_return Status{};
  }
  const auto ex = co_await asio::this_coro::executor;
  state.launched_with = c;
  state.launches = rt::spawn(
      ex,
      [agents = std::move(agents), profiles = c.acp_profiles, paths, status]() mutable -> asio::awaitable<void> {
        co_await acp::sync_agents_with_profiles(std::move(agents), std::move(profiles), "deza-vezi", paths);
        status.set_acp_agents(co_await acp::agents());
      },
      "acp launches");
  co_return Status{};
}

// 6. The idle release of ACP sessions.
void sync_idle_release(const Config& c) {
  const auto release = idle_release(c.acp_session_idle_minutes);
  // A saturated time (minutes too many to count in seconds) stays the largest value.
  reda_vovu_zira::acp::set_idle_release(release == std::chrono::seconds::max()
                                            ? std::numeric_limits<std::uint64_t>::max()
                                            : static_cast<std::uint64_t>(release.count()));
}

// 7. The agents' states in the status file.
asio::awaitable<void> publish_agent_states(status::Writer& status) {
  status.set_acp_agents(co_await reda_vovu_zira::acp::reconcile::agents());
}

// 8. The `acp` capability: at least one running agent reports no failure, or
// an agent is still starting. (Starting is looked at first: a launch that ends
// is in the running-agent table before it stops counting as starting.)
asio::awaitable<bool> acp_capability() {
  if (reda_vovu_zira::acp::reconcile::any_starting()) co_return true;
  co_return co_await reda_vovu_zira::acp::reconcile::any_running();
}

// 9. The chat model: the announced one is made active and warmed up; none unloads it.
asio::awaitable<std::optional<InferenceCap>> apply_inference(const Config& c, const Paths& paths,
                                                             const config::ServerOpts& opts,
                                                             status::Writer& status) {
  auto id = inference_model(c, paths);
  if (!id) {
    auto unload = [] { llama::runtime::unload(); };
    co_await rt::blocking(unload);
    status.set_model_state("");
    co_return std::nullopt;
  }
  const llama::server::ServerOpts server_opts{opts.flash_attn, opts.kv_cache_type, opts.ctx_size};
  llama::runtime::set_active_config(llama::runtime::ActiveConfig{*id, server_opts});
  auto look = [paths, model_id = *id] { return reda_vovu_zira::model::path_if_present(paths, model_id); };
  if (auto file = co_await rt::blocking(look)) {
    reconcile_log()->info("loading model '{}' into memory (first inference will be instant)…", *id);
    WarmWork work = [path = reda_vovu_zira::utf8::lossy(file->native()), server_opts]() -> Result<std::string> {
      auto warmed = llama::runtime::warm(path, server_opts);
      if (!warmed.ok()) return std::move(warmed).take_error();
      return std::string();
    };
    co_await warm_and_report("model", *id, std::move(work), WarmTarget::chat, status);
  }
  co_return InferenceCap{*id, opts.ctx_size};
}

// 10. The decision model: always handed on (none clears it); warmed when its file is present.
asio::awaitable<std::optional<std::string>> sync_decision(const Config& c, const Paths& paths,
                                                          status::Writer& status) {
  auto id = decision_model(c, paths);
  llama::decision::set_decision_model(id);
  std::optional<std::filesystem::path> file;
  if (id) {
    auto look = [paths, model_id = *id] { return reda_vovu_zira::decision_model::path_if_present(paths, model_id); };
    file = co_await rt::blocking(look);
  }
  if (file) {
    WarmWork work = [path = reda_vovu_zira::utf8::lossy(file->native())]() -> Result<std::string> {
      auto warmed = llama::decision::warm_decision(path);
      if (!warmed.ok()) return std::move(warmed).take_error();
      return std::string(warmed.value() ? ", on the CPU: no room left on the GPU" : "");
    };
    co_await warm_and_report("decision model", *id, std::move(work), WarmTarget::decision, status);
  } else {
    auto stop = [] { llama::decision::shutdown_decision_server(); };
    co_await rt::blocking(stop);
    status.set_decision_state("");
  }
  co_return id;
}

// 13. Tells the open link that the tools changed, or replaces the link.
asio::awaitable<void> advertise(const Config& c, Caps caps, const ReconcileInputs& in, ReconcileState& state) {
  if (state.caps && *state.caps == caps) {
    // The link stays; a closed one hears nothing.
    (void)ws::send(reda_vovu_zira::json::Json{{"action", "tools_changed"}});
    co_return;
  }
  auto url = ws_url(c, in.device_id, caps);
  reconcile_log()->info("{}", connecting_line(caps));
  in.status.set_ws("connecting");
  ws::Ctx ctx{in.paths, in.events};
  const auto ex = co_await asio::this_coro::executor;
  (void)ws::connect(ex, std::move(ctx), std::move(url), std::string(in.token));
  state.caps = std::move(caps);
}

}  // namespace

// 11. The speech model: the reload callback hears of every change of the
// transcription model id, whether or not transcription is on. Gives the
// `transcribe` capability: the id while transcription is on and the model
// is present.
asio::awaitable<std::optional<std::string>> sync_speech(const Config& c, const reda_vovu_zira::host::Paths& paths,
                                                        const Reload& reload, ReconcileState& state) {
  std::string id = config::transcribe_model_id(c, models::speech_catalog());
  if (reload && state.speech_model != id) {
    reload(id);
    state.speech_model = id;
  }
  if (!c.transcribe_enabled) co_return std::nullopt;
  auto look = [paths, id] { return reda_vovu_zira::stt_model::path_if_present(paths, id).has_value(); };
  const bool present = co_await rt::blocking(look);
  if (!present) co_return std::nullopt;
  co_return id;
}

asio::awaitable<void> mark_first_launches(const Config& config, const Paths& paths) {
  co_await reda_vovu_zira::acp::reconcile::mark_starting(acp_agents_of(config), config.acp_profiles, paths);
}

bool tools_capability(const Config& config) {
  if (!config.tools_enabled) return false;
  if (!config.secrets.empty()) return true;
  for (const auto& s : config.mcp_servers)
    if (s.enabled) return true;
  return false;
}

std::chrono::seconds idle_release(const std::optional<std::uint64_t>& minutes) {
  if (!minutes) return std::chrono::seconds{600};
  using Rep = std::chrono::seconds::rep;
  constexpr std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  const std::uint64_t secs = *minutes > cap / 60 ? cap : *minutes * 60;
  return std::chrono::seconds{static_cast<Rep>(secs)};
}

bool apply_engine(const Config& config, ReconcileState& state) {
  EngineSettings now{config.llama_server, config.llama_libs};
  bool changed = false;
  if (!state.engine) {
    if (auto v = config::llama_server_export(config, env::get(kLlamaServerVar))) env::set(kLlamaServerVar, *v);
  } else if (*state.engine != now) {
    reconcile_log()->info("llama engine changed — reloading");
    if (config.llama_server)
      env::set(kLlamaServerVar, *config.llama_server);
    else
      env::unset(kLlamaServerVar);
    changed = true;
  }
  state.engine = std::move(now);
  return changed;
}

std::string connecting_line(const Caps& caps) {
  return fmt::format("ws: connecting (tools={}, inference={}, decision={}, transcribe={}, acp={}, acp_manageable={})",
                     flag(caps.tools), flag(caps.inference.has_value()), flag(caps.decision.has_value()),
                     flag(caps.transcribe.has_value()), flag(caps.acp), flag(caps.acp_manageable));
}

asio::awaitable<void> warm_and_report(std::string label, std::string model_id, WarmWork work, WarmTarget target,
                                      status::Writer& status) {
  auto set_state = [&](std::string_view text) {
    if (target == WarmTarget::chat)
      status.set_model_state(text);
    else
      status.set_decision_state(text);
  };
  set_state(fmt::format("⟳ warming ({})", model_id));
  const auto started = std::chrono::steady_clock::now();
  const auto ex = co_await asio::this_coro::executor;
  auto task = rt::spawn_blocking(ex, std::move(work));
  auto outcome = co_await task.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!outcome.ok()) {
    reconcile_log()->warn("{} '{}' warmup task panicked: {}", label, model_id, outcome.error());
    set_state(fmt::format("✗ failed: {}", outcome.error()));
  } else if (!outcome.value().ok()) {
    reconcile_log()->warn("{} '{}' warmup failed: {}", label, model_id, outcome.value().error());
    set_state(fmt::format("✗ failed: {}", outcome.value().error()));
  } else {
    const std::string& note = outcome.value().value();
    reconcile_log()->info("{} '{}' ready{} ({:.1f}s)", label, model_id, note, secs);
    set_state(fmt::format("✓ loaded ({}{})", model_id, note));
  }
}

asio::awaitable<Status> reconcile(ReconcileInputs in, ReconcileState& state) {
  // The first reconciliation's agent launches end before anything else is
  // applied; a stop signal cuts them short.
  if (state.launches) {
    (void)co_await state.launches.join();
    state.launches = {};
    state.launched_with.reset();
  }
  auto loaded = load_config();
  if (!loaded.ok()) co_return std::move(loaded).take_error();
  const Config config = std::move(loaded).value();
  state.last_read = config;

  const bool first = !state.engine;
  // What this first pass launches reads "starting" before its slower steps
  // (a local MCP server's start) run.
  if (first) co_await mark_first_launches(config, in.paths);
  const config::ServerOpts opts = co_await sync_engine(config, state);

  auto tools = co_await sync_secret_catalog(config);
  if (!tools.ok()) co_return std::move(tools).take_error();

  auto mcp = co_await sync_mcp_servers(config);
  if (!mcp.ok()) co_return mcp;

  auto acp = co_await sync_acp_agents(config, in.paths, first, in.status, state);
  if (!acp.ok()) co_return acp;

  sync_idle_release(config);
  co_await publish_agent_states(in.status);
  const bool acp_running = co_await acp_capability();

  auto inference = co_await apply_inference(config, in.paths, opts, in.status);
  auto decision = co_await sync_decision(config, in.paths, in.status);
  auto transcribe = co_await sync_speech(config, in.paths, in.reload, state);

  Caps caps{std::move(inference), std::move(decision), std::move(transcribe),
            tools.value(),        acp_running,         config.acp_enabled};
  co_await advertise(config, std::move(caps), in, state);
  co_return Status{};
}

asio::awaitable<bool> relink(ReconcileInputs in, ReconcileState& state) {
  if (!state.last_read || !state.caps) co_return false;
  Caps caps = *std::exchange(state.caps, std::nullopt);
  co_await advertise(*state.last_read, std::move(caps), in, state);
  co_return true;
}

asio::awaitable<void> settle_launches(ReconcileInputs in, ReconcileState& state) {
  if (!state.launches || !state.launches.finished()) co_return;
  state.launches = {};
  auto config = std::move(state.launched_with);
  state.launched_with.reset();
  in.status.set_acp_agents(co_await reda_vovu_zira::acp::reconcile::agents());
  if (!config || !state.caps) co_return;
  const bool acp = co_await acp_capability();
  if (acp == state.caps->acp) co_return;
  Caps caps = *state.caps;
  caps.acp = acp;
  co_await advertise(*config, std::move(caps), in, state);
}

}  // namespace deza_vezi::run
