#include "run/node.hpp"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "acp/approval/approvals.hpp"
#include "build_settings.hpp"
#include "config/paths.hpp"
#include "config/token.hpp"
#include "events/cli_events.hpp"
#include "lock.hpp"
#include "llama/decision.hpp"
#include "llama/runtime.hpp"
#include "llama/server.hpp"
#include "log.hpp"
#include "mcp/registry.hpp"
#include "models/install.hpp"
#include "runtime.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "service/service.hpp"
#include "session.hpp"
#include "status/quiet_thread.hpp"
#include "ws/acp/frames.hpp"
#include "ws/client/refusal.hpp"
#include "acp/reconcile/agents.hpp"
#include "acp/reconcile/stop.hpp"
#include "acp/reconcile/sync.hpp"
#include "acp/source.hpp"
#include "acp/sweep.hpp"
#include "ws/cookbook/handler.hpp"
#include "ws/cookbook/staging.hpp"
#include "ws/decision.hpp"
#include "ws/inference.hpp"
#include "ws/mcp_requests.hpp"
#include "ws/radi_mcp/secret_tools.hpp"
#include "ws/slot.hpp"

namespace deza_vezi::run {

namespace asio = boost::asio;
namespace rt = reda_vovu_zira::rt;
namespace ws = reda_vovu_zira::ws;
using reda_vovu_zira::fail;
using reda_vovu_zira::Status;

namespace {

auto node_log() { return reda_vovu_zira::log::get("deza_vezi::run"); }

// Takes down what the run started, in order. No step reports a failure or
// stops the sequence. Also runs when start-up fails after the SIGTERM watch.
asio::awaitable<void> take_down(status::Writer& status) {
  status.stop();
  auto events = ws::close();
  // Permission requests waiting for the service fall back to the local policy.
  reda_vovu_zira::acp::abandon_permissions();
  if (events) events->ws_status("closed");
  co_await reda_vovu_zira::mcp::shutdown_all();
  co_await reda_vovu_zira::acp::reconcile::shutdown_all();
  // The local model servers last; an abandoned start ends within one health check.
  auto unload = [] {
    reda_vovu_zira::llama::runtime::unload();
    reda_vovu_zira::llama::decision::unload_decision();
  };
  co_await rt::blocking(unload);
}

// The speech model and device the configuration asks for, logged, and the
// speech runtime started on them.
deza_vezi_stt::runtime::SttHandle start_speech(const asio::any_io_executor& ex, const reda_vovu_zira::host::Paths& paths,
                                               std::shared_ptr<reda_vovu_zira::host::RadiEvents> events) {
  const auto catalog = models::speech_catalog();
  std::string model_id;
  deza_vezi_stt::device::Preference preference;
  if (auto config = config::load(); config.ok()) {
    model_id = config::transcribe_model_id(config.value(), catalog);
    if (config->transcribe_model && *config->transcribe_model != model_id)
      node_log()->warn("transcribe: '{}' (config transcribe-model) is not a model this node transcribes with — using {}",
                       *config->transcribe_model, model_id);
    preference = config::transcribe_provider(config.value());
  } else {
    model_id = config::default_transcribe_model_id(catalog);
  }
  node_log()->info("transcribe: execution provider {}", preference.debug());
  deza_vezi_stt::runtime::Options options;
  options.limits.scan = build_settings::speech_scan_period();
  return deza_vezi_stt::runtime::start(ex, paths, std::move(events), std::move(model_id), preference,
                                       std::move(options));
}

}  // namespace

asio::awaitable<Status> run(RunLimits limits) {
  // 1. The stamp of the stored token (none is fine).
  auto stamp = config::token::token_stamp();
  if (!stamp.ok()) co_return std::move(stamp).take_error();
  std::string last_stamp = stamp.value().value_or("");

  // 2. The effective token.
  auto token = config::token::token();
  if (!token.ok()) co_return std::move(token).take_error();
  if (!token.value()) co_return fail("not paired — run `deza-vezi pair` first");

  // 3. The profile directory, 4. the device id.
  auto dir = config::config_dir();
  if (!dir.ok()) co_return std::move(dir).take_error();
  reda_vovu_zira::host::Paths paths(dir.value());
  auto device_id = config::device_id();
  if (!device_id.ok()) co_return std::move(device_id).take_error();

  // 5. One node per profile. Nothing has been started yet.
  auto held = lock::acquire(dir.value() / "run.lock");
  if (!held.ok()) co_return std::move(held).take_error();

  // 6. The live status file (the lock is released when this fails).
  auto started = status::Writer::start(last_stamp);
  if (!started.ok()) co_return std::move(started).take_error();
  status::Writer status = std::move(started).value();

  const auto ex = co_await asio::this_coro::executor;
  // Changes reach the file from a thread of its own at a lower priority, so
  // a network thread never waits for a rewrite of it and a busy machine
  // serves first; the writes of a burst are coalesced. Without that thread
  // the blocking pool writes.
  status::QuietThread status_thread;
  if (status_thread.valid())
    status.write_in_background(status_thread.runner());
  else
    status.write_in_background(
        [ex](std::function<void()> job) { (void)rt::spawn_blocking(ex, std::move(job)); });
  // Whatever way the run ends, its last state is on disk when it returns.
  struct LastWrite {
    status::Writer& status;
    ~LastWrite() {
      status.write_in_background(nullptr);
      status.flush();
    }
  } last_write{status};

  // The agents the first reconciliation is to launch read "starting" from the
  // first states housekeeping publishes on, never "not started", and those it
  // refuses read why. A configuration that does not load marks none; that
  // reconciliation reports it.
  if (auto config = config::load(); config.ok()) co_await mark_first_launches(config.value(), paths);

  // 7. Housekeeping, never awaited; it ends with the runtime.
  (void)rt::spawn(
      ex, [status, every = limits.housekeeping]() { return housekeeping(status, every); }, "housekeeping");

  // 8. The host event sink.
  // The realtime transcription sessions over the profile's transcribe
  // directory live as long as the sink that hands them the frames.
  deza_vezi_stt::session::Limits session_limits;
  session_limits.idle = build_settings::transcribe_session_idle();
  auto sessions =
      deza_vezi_stt::session::Sessions::create(deza_vezi_stt::store::Store(paths.transcribe_dir()), session_limits);
  auto events = std::make_shared<events::CliEvents>(
      status, [sessions](reda_vovu_zira::json::Json frame) { return sessions->on_event(frame); });

  // A refused token ends the permission requests waiting for the service.
  {
    auto hooks = ws::client::refusal_hooks();
    hooks.abandon_permissions = [] { reda_vovu_zira::acp::abandon_permissions(); };
    hooks.shutdown_agents = []() -> asio::awaitable<void> { co_await reda_vovu_zira::acp::reconcile::shutdown_all(); };
    ws::client::set_refusal_hooks(std::move(hooks));
  }

  // The "mcp" frames of every presence connection: the socket MCP server.
  ws::mcp_requests::install(ex);
  // The "inference_request" frames: streamed completions on the local chat model.
  ws::inference::install();
  // The "cookbook_request" frames: kit runs under the profile's "cookbooks".
  // Kit starts an earlier node did not live to finish leave no staging
  // behind; none of this node's own has begun yet.
  {
    co_await rt::blocking([profile = paths.dir()] { ws::cookbook::staging::sweep(profile); });
    ws::cookbook::Limits cookbook;
    cookbook.store.stale = build_settings::cookbook_stale();
    cookbook.download = build_settings::cookbook_download_limit();
    cookbook.extraction = build_settings::cookbook_extraction_limit();
    cookbook.extra_ca_pem = build_settings::cookbook_extra_ca();
    cookbook.python_path = build_settings::cookbook_python_path();
    ws::cookbook::install(std::move(cookbook));
  }
  // The "decision_request" frames: typed answers from the local decision model.
  ws::decision::install(ex);
  // The ACP frames: agents, catalog, profiles, turns, sessions and results.
  ws::acp::install_config_frames(&reda_vovu_zira::acp::reconcile::agents);
  // Its built-in secret tools, offered whenever the catalog holds an alias.
  ws::radi_mcp::install_secret_tools();

  // 9. The one-shot update check.
  (void)rt::spawn(ex, [] { return update_check(); }, "update check");

  // 10, 11. Speech settings and service. A configuration that does not load
  // counts as none here; the first reconciliation reports it.
  auto speech = start_speech(ex, paths, events);
  Reload reload = [speech](std::string id) { speech.reload(std::move(id)); };

  // 12. The stop signals: Ctrl-C, SIGTERM and SIGHUP, watched until the run
  // returns. The first one also abandons at once the waits of a
  // reconciliation that can last (a local MCP server's or an ACP agent's
  // `initialize`, also of agent launches going on in the background or of a
  // supervision restart), so a reconciliation in progress ends within seconds
  // and the shutdown follows. A model server start in progress is abandoned
  // the same way, and running model servers are killed, so a completion that
  // streams ends at once.
  auto signals = StopSignals::watch(ex, [] {
    reda_vovu_zira::mcp::abandon_starts();
    reda_vovu_zira::acp::reconcile::abandon_starts();
    reda_vovu_zira::llama::server::abandon_starts();
  });
  if (!signals.ok()) co_return std::move(signals).take_error();

  // 13. Agents left behind by an earlier node are killed (a failed sweep
  // counts as none found), 14. then this process serves the service.
  {
    reda_vovu_zira::acp::sweep::set_scope(build_settings::acp_sweep_scope());
    auto sweep = [] { return reda_vovu_zira::acp::sweep::reap_orphans().size(); };
    auto swept = co_await rt::spawn_blocking(ex, sweep).join();
    if (swept.ok() && *swept > 0) node_log()->info("acp: stopped {} orphaned agent(s) from a previous run", *swept);
  }
  reda_vovu_zira::acp::serve_for_zolt();

  // 15, 16. The first reconciliation. From here on a failure takes down what
  // was started before it returns the same text. The configuration's size
  // and modification time are taken before it reads the file, so an edit
  // made while it runs (it can wait on a slow server) is reconciled after it.
  auto config_file = config::config_path();
  if (!config_file.ok()) {
    co_await take_down(status);
    co_return std::move(config_file).take_error();
  }
  LoopState loop{std::move(reload),
                 std::move(device_id).value(),
                 std::move(*token.value()),
                 std::move(last_stamp),
                 paths,
                 events,
                 status,
                 ReconcileState{},
                 std::move(config_file).value(),
                 {},
                 {},
                 {},
                 std::nullopt,
                 std::nullopt};
  loop.config_watch.acted_on(shape(loop.config_file));
  auto first = co_await reconcile(inputs_of(loop, loop.token), loop.reconcile);
  if (!first.ok()) {
    co_await take_down(status);
    co_return first;
  }
  if (signals.value().arrived()) {
    // Stopped while starting: straight to the shutdown, without the banner.
    node_log()->info("shutting down…");
    co_await take_down(status);
    co_return Status{};
  }

  // 17. Banner, 18. service warning.
  node_log()->info("deza-vezi running. Ctrl-C to stop. (edits to config.toml apply live)");
  // Asking logind (through loginctl) can take as long as its bus lets it:
  // the node serves meanwhile, and the answer is logged whenever it comes,
  // unless the node stopped first.
  auto linger = []() -> asio::awaitable<void> {
    auto ask = [] { return service::platform::linger_warning(); };
    if (auto warning = co_await rt::blocking(ask)) node_log()->warn("service: {}", *warning);
  };
  (void)rt::spawn(ex, std::move(linger), "linger check");

  // 19, 20. Serve.
  (void)co_await main_loop(loop, signals.value(), limits.loop);

  node_log()->info("shutting down…");
  co_await take_down(status);
  // What the run holds goes now: the loop's state, the signal watchers (a
  // signal from here on takes its default action), the event sink and the
  // status writer; the lock file last.
  co_return Status{};
}

Status run_blocking(RunLimits limits) {
  std::optional<rt::Runtime> runtime;
  try {
    rt::RuntimeOptions options;
    options.worker_threads = std::clamp<std::size_t>(limits.worker_threads, 1, rt::default_worker_threads());
    runtime.emplace(std::move(options));
  } catch (const std::exception& e) {
    return fail("start the async runtime: {}", e.what());
  }
  Status outcome;
  try {
    outcome = runtime->block_on(run(limits));
  } catch (const std::exception& e) {
    outcome = fail("run failed: {}", e.what());
  }
  runtime.reset();
  return outcome;
}

}  // namespace deza_vezi::run
