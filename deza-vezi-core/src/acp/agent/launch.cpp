// The launch of a generation: record, runtime choice, command, spawn, pipes,
// standard error capture, client handler, peer and the "initialize" handshake.
#include <boost/asio/this_coro.hpp>

#include <cerrno>

#include "acp/agent/agent.hpp"
#include "acp/agent/identity.hpp"
#include "acp/client/handler.hpp"
#include "acp/proto/pending.hpp"
#include "acp/proto/peer.hpp"
#include "acp/record/clock.hpp"
#include "acp/record/records.hpp"
#include "acp/record/registry.hpp"
#include "acp/source.hpp"
#include "acp/stderr/capture.hpp"
#include "acp/supervision/generation.hpp"
#include "acp/types.hpp"
#include "log.hpp"
#include "mcp/launch.hpp"
#include "proc/contain.hpp"
#include "proc/fd.hpp"
#include "rt/blocking.hpp"
#include "rt/cancel.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::acp::agent {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> identity_log() {
  static auto l = log::get("reda_vovu_zira::acp::agent::identity");
  return l;
}

// Where the peer of a launch is, once it exists: the agent's output reader
// ends the peer with the exit status when the output ends with the process.
struct PeerSlot {
  std::mutex mu;
  std::shared_ptr<proto::PendingState> pending;
};

// The agent's standard output. At its end it waits briefly for the process
// to exit and, when it did, ends the peer with "ACP agent process exited: {}"
// so that waiting requests learn how it ended.
class ExitAwareReader final : public proto::ByteReader {
 public:
  ExitAwareReader(std::unique_ptr<proto::ByteReader> inner, pid_t pid, std::shared_ptr<PeerSlot> slot,
                  std::chrono::milliseconds notice)
      : inner_(std::move(inner)), pid_(pid), slot_(std::move(slot)), notice_(notice) {}

  asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) override {
    auto n = co_await inner_->read_some(buf);
    if (!n.ok() || *n != 0) co_return n;
    const auto deadline = std::chrono::steady_clock::now() + notice_;
    for (;;) {
      if (auto status = process::exit_unreaped(pid_); status.ok() && *status) {
        std::shared_ptr<proto::PendingState> pending;
        {
          std::lock_guard lk(slot_->mu);
          pending = slot_->pending;
        }
        if (pending) proto::terminate_with(*pending, "ACP agent process exited: " + (*status)->to_string());
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      co_await rt::sleep(std::chrono::milliseconds(2));
    }
    co_return std::size_t{0};
  }

 private:
  std::unique_ptr<proto::ByteReader> inner_;
  pid_t pid_;
  std::shared_ptr<PeerSlot> slot_;
  std::chrono::milliseconds notice_;
};

// Ends a launch that will not become a generation: the peer fails with the
// text, the whole group is retired and the child reaped, and the text is
// explained by what the agent wrote to its standard error and by the runtime
// choice.
asio::awaitable<std::string> abandon(std::string text, const std::shared_ptr<proto::Peer>& peer,
                                     proc::Child& child, const std::string& id,
                                     const std::shared_ptr<stderr::Stderr>& capture, const node::Launch& launch,
                                     const process::Limits& limits) {
  if (peer) peer->fail(text);
  auto stopped = co_await process::stop_child(child.pgid(), child, id, limits);
  if (!stopped.ok()) text = fmt::format("{}; {}", text, stopped.error());
  if (capture) text = stderr::explain(std::move(text), *capture);
  co_return launch.explain(std::move(text));
}

Status utf8_paths(const ProcSpec& spec) {
  if (!utf8::valid(spec.cwd.native()))
    return fail("working directory {} is not valid UTF-8", utf8::lossy(spec.cwd.native()));
  if (spec.profile && !utf8::valid(spec.profile->directory.native()))
    return fail("profile directory {} is not valid UTF-8", utf8::lossy(spec.profile->directory.native()));
  return {};
}

}  // namespace

std::string generation_suffix(std::uint64_t generation) { return fmt::format("[ACP generation {}]", generation); }

std::string with_generation(std::string text, std::uint64_t generation) {
  const auto suffix = generation_suffix(generation);
  // Once in any text: an explained error may carry it before the agent's
  // standard-error lines.
  if (text.find(suffix) != std::string::npos) return text;
  text += ' ';
  text += suffix;
  return text;
}

asio::awaitable<Result<std::shared_ptr<Agent>>> Agent::start(types::AcpAgentConfig config, ProcSpec spec,
                                                             std::string service, LaunchLimits limits) {
  const auto generation = supervision::next_generation();
  auto started = co_await start_process(std::move(config), std::move(spec), std::move(service), generation, limits);
  if (!started.ok()) co_return fail(with_generation(started.error(), generation));
  co_return std::move(started).value();
}

asio::awaitable<Result<std::shared_ptr<Agent>>> Agent::start_process(types::AcpAgentConfig config, ProcSpec spec,
                                                                     std::string service, std::uint64_t generation,
                                                                     LaunchLimits limits, rt::CancelToken abandoned) {
  auto ex = co_await asio::this_coro::executor;
  if (abandoned.is_cancelled()) co_return fail(std::string(kLaunchAbandoned));
  DV_CO_TRY(utf8_paths(spec));

  // 1. The conversation record. The first opening of a profile's journal
  // makes its directory, takes its lock (retried for up to half a second) and
  // syncs it to disk: that runs off this thread, which serves the link.
  std::shared_ptr<record::Records> records;
  if (spec.ephemeral) {
    records = record::Records::in_memory();
  } else {
    auto open = [dir = spec.turns_dir] { return record::shared(dir); };
    auto opening = rt::blocking(std::move(open));
    auto opened = co_await rt::with_cancel(std::move(opening), abandoned);
    if (!opened) co_return fail(std::string(kLaunchAbandoned));
    DV_CO_TRY_ASSIGN(records, std::move(*opened));
  }

  // 2. The Node runtime; 3. the command; 4. where its transcripts are.
  auto launch = co_await node::launch(config, spec.cwd, limits.node);
  // The keychain's values are read off this thread: a Secret Service that
  // takes its time holds this launch alone, and the node's stop ends the wait.
  auto resolving = mcp::resolve_env_apart(config.env, service, abandoned);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return fail(std::string(kLaunchAbandoned));
  DV_CO_TRY_ASSIGN(auto env, std::move(*resolved));
  DV_CO_TRY_ASSIGN(auto cmd, spawn::build_command(config, spec, std::move(env), acp::source(), launch.path));
  mcp::EnvWipe wipe(cmd);
  auto usage_files = usage::files::Files::for_command(config, cmd);

  // 5. The child, leader of its own group.
  auto spawned = proc::contain::spawn(ex, cmd);
  mcp::wipe_env(cmd);
  if (!spawned.ok()) co_return fail("spawn '{}': {}", config.command, spawned.error());
  proc::Child child = std::move(spawned).value();
  auto recovery = supervision::Recovery::make(config, service);
  const auto pid = child.pid();

  std::shared_ptr<stderr::Stderr> capture;
  std::shared_ptr<proto::Peer> peer;

  // 6. The pipes.
  auto in = child.take_stdin();
  auto out = child.take_stdout();
  if (!in || !out) {
    std::string text = !in ? "agent stdin unavailable" : "agent stdout unavailable";
    co_return fail(co_await abandon(std::move(text), peer, child, config.id, capture, launch, limits.stop));
  }

  // 7. Standard error, drained for the life of the process.
  capture = std::make_shared<stderr::Stderr>();
  if (auto err = child.take_stderr())
    rt::spawn(ex, stderr::drain(std::move(*err), config.id, capture), "acp stderr drain");

  // 8. The client handler; 9. the peer.
  auto handler = spawn::client_handler(spec);
  auto slot = std::make_shared<PeerSlot>();
  auto reader = std::make_unique<ExitAwareReader>(proto::pipe_reader(std::move(*out)), pid, slot, limits.exit_notice);
  peer = proto::Peer::with_write_timeout(std::move(reader), std::move(*in), handler, spec.timeouts.write_timeout());
  {
    std::lock_guard lk(slot->mu);
    slot->pending = peer->pending();
  }

  // 10. The handshake; 11. a failed one abandons the child, and so does the
  // node's stop while the agent has yet to answer.
  auto handshake = spawn::handshake(*peer, limits.handshake);
  auto answered = co_await rt::with_cancel(std::move(handshake), abandoned);
  if (!answered)
    co_return fail(
        co_await abandon(std::string(kLaunchAbandoned), peer, child, config.id, capture, launch, limits.stop));
  auto& answer = *answered;
  if (!answer.ok())
    co_return fail(co_await abandon(answer.error(), peer, child, config.id, capture, launch, limits.stop));

  // 12. The generation.
  auto instance = record::new_id();
  if (!instance.ok())
    co_return fail(co_await abandon(instance.error(), peer, child, config.id, capture, launch, limits.stop));

  auto [watch, first_receiver] = rt::watch<StopCell>(std::nullopt);
  auto agent = std::make_shared<Agent>(spec.parallelism, std::move(watch));
  agent->id = config.id;
  agent->name = config.name;
  agent->generation = generation;
  agent->instance = std::move(instance).value();
  agent->spec = std::move(spec);
  agent->recovery = std::move(recovery);
  agent->records = std::move(records);
  agent->peer = std::move(peer);
  agent->handler = std::move(handler);
  agent->stderr_tail = std::move(capture);
  agent->process_id = static_cast<std::uint32_t>(pid);
  agent->child.emplace(std::move(child));
  agent->auth_methods = spawn::auth_method_names(answer->auth_methods);
  if (answer->agent_name || answer->agent_version)
    agent->adapter = fmt::format("{} {}", answer->agent_name.value_or(""), answer->agent_version.value_or(""));
  agent->prompt_capabilities = std::move(answer->prompt_capabilities);
  agent->supports_load = answer->load_session;
  agent->supports_close = answer->supports_close;
  agent->usage_files = std::move(usage_files);
  agent->runtime_note = launch.note;
  agent->stop_limits = limits.stop;

  // 13. Dossiers of earlier launches under the wide binding.
  agent->adopt_wide_dossiers();
  co_return agent;
}

void Agent::adopt_wide_dossiers() const {
  const auto from = identity::wide_binding_of(spec, adapter);
  const auto to = identity::binding_of(spec, adapter);
  std::optional<std::string_view> version;
  if (adapter)
    if (auto space = adapter->rfind(' '); space != std::string::npos)
      version = std::string_view(*adapter).substr(space + 1);
  auto moved = records->rebind_all(id, from, to, version);
  if (!moved.ok()) {
    identity_log()->warn("acp: '{}' could not adopt its dossiers: {}", name, moved.error());
  } else if (*moved > 0) {
    identity_log()->info("acp: '{}' adopted {} dossiers under its identity", name, *moved);
  }
}

}  // namespace reda_vovu_zira::acp::agent
