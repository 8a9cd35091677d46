#include "mcp/registry.hpp"

#include <atomic>

#include "log.hpp"
#include "mcp/launch.hpp"
#include "mcp/limits.hpp"
#include "mcp/protected_browser.hpp"
#include "mcp/transport.hpp"
#include "proc/path.hpp"
#include "rt/blocking.hpp"
#include "rt/cancel.hpp"
#include "rt/time.hpp"

namespace reda_vovu_zira::mcp {

namespace {

auto registry_log() { return log::get("reda_vovu_zira::mcp"); }

// What abandon_starts cancels; lowered again by resume_starts.
rt::CancelGate& start_gate() {
  static auto* gate = new rt::CancelGate;
  return *gate;
}

rt::CancelToken abandon_token() { return start_gate().token(); }

// Passes everything through and records, once the close has returned or the
// transport is dropped without one, that the child is gone (or its close
// failed): an abandoned start waits for it.
class CloseSignal final : public Transport {
 public:
  CloseSignal(std::unique_ptr<Transport> inner, std::shared_ptr<std::atomic<bool>> done)
      : inner_(std::move(inner)), done_(std::move(done)) {}
  ~CloseSignal() override {
    inner_.reset();
    done_->store(true);
  }

  Status send(std::string message) override { return inner_->send(std::move(message)); }
  asio::awaitable<std::optional<std::string>> receive() override { return inner_->receive(); }
  std::optional<std::string> buffered() override { return inner_->buffered(); }
  asio::awaitable<Status> close() override {
    Status st = co_await inner_->close();
    done_->store(true);
    co_return st;
  }

 private:
  std::unique_ptr<Transport> inner_;
  std::shared_ptr<std::atomic<bool>> done_;
};

}  // namespace

void abandon_starts() { start_gate().cancel(); }

void resume_starts() { start_gate().reset(); }

bool starts_abandoned() { return start_gate().cancelled(); }

ProcSpec ProcSpec::of(const McpServerConfig& entry) {
  return ProcSpec{entry.command, entry.args, entry.env, entry.protected_browser};
}

Running& Running::operator=(Running&& o) noexcept {
  if (this != &o) {
    if (generation) generation->begin_stop();
    name = std::move(o.name);
    spec = std::move(o.spec);
    generation = std::move(o.generation);
    peer = std::move(o.peer);
    pipe = std::move(o.pipe);
  }
  return *this;
}

Running::~Running() {
  if (generation) generation->begin_stop();
}

// Both tables live until the process ends: an entry dropped during exit would
// begin a stop on a runtime that is already gone.
Table<Running>& clients() {
  static auto* table = new Table<Running>;
  return *table;
}

Table<Curation>& curation_cell() {
  static auto* table = new Table<Curation>;
  return *table;
}

asio::awaitable<Result<Running>> start(const McpServerConfig& entry, std::string_view keychain_service) {
  const rt::CancelToken abandon = abandon_token();
  if (abandon.is_cancelled()) co_return fail("init MCP server '{}': {}", entry.name, kStartAbandoned);
  proc::Command cmd;
  EnvWipe wipe_on_return(cmd);  // resolved keychain values never outlive the start
  std::shared_ptr<PrivatePipe> pipe;
  proc::Fd driver_end;  // the driver's descriptor 2, closed here once it is spawned
  std::string program = entry.command;
  if (entry.protected_browser) {
    program = "node";
    DV_CO_TRY_ASSIGN(protected_browser::DriverCommand driver, protected_browser::command(*entry.protected_browser));
    cmd = std::move(driver.command);
    pipe = std::make_shared<PrivatePipe>();
    pipe->fd = std::move(driver.write_end);
    driver_end = std::move(driver.read_end);
    cmd.in = proc::Stdio::pipe();
    cmd.out = proc::Stdio::pipe();
    cmd.err = proc::Stdio::from_fd(driver_end.get());
  } else {
    cmd = build_command(entry);
    // A keychain that takes its time holds this start, not the thread.
    auto resolving = resolve_env_apart(entry.env, std::string(keychain_service), abandon);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return fail("init MCP server '{}': {}", entry.name, kStartAbandoned);
    DV_CO_TRY_ASSIGN(ResolvedEnv values, std::move(*resolved));
    apply_env(cmd, std::move(values));
  }
  // The first PATH made in the process asks the login shell (up to about
  // 2 s): that runs off this thread, which serves the link meanwhile.
  if (entry.protected_browser || !entry.env.contains("PATH")) {
    auto ask_shell = [] { (void)proc::login_shell_dirs(); };
    co_await rt::blocking(std::move(ask_shell));
  }
  cmd = with_augmented_path(std::move(cmd), entry);
  if (cmd.cwd) {
    Status safe = prepare_work_dir(*cmd.cwd);
    if (!safe.ok()) co_return fail("spawn '{}': {}", program, safe.error());
  }

  auto ex = co_await asio::this_coro::executor;
  Result<proc::Child> child = proc::spawn(ex, cmd);
  wipe_env(cmd);
  driver_end.reset();
  if (!child.ok()) co_return fail("spawn '{}': {}", program, child.error());

  const Limits bounds = limits();
  auto child_closed = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto transport = std::make_unique<CloseSignal>(
      std::make_unique<ObservedTransport>(std::make_unique<ChildTransport>(std::move(*child), bounds.transport),
                                          child_closed),
      done);
  auto starting = start_client(std::move(transport), rt::CancelToken(), bounds.client);
  auto outcome = co_await rt::with_cancel(std::move(starting), abandon);
  if (!outcome) {
    // Cut short, the start-up dropped its client service, whose end closes the
    // transport: stdin closed, up to close_wait for the exit, then SIGKILL and
    // reap. The start returns once that is done, so nothing outlives the stop.
    const auto deadline = rt::Clock::now() + bounds.transport.close_wait + bounds.stop_wait;
    while (!done->load() && rt::Clock::now() < deadline) co_await rt::sleep(std::chrono::milliseconds(20));
    co_return fail("init MCP server '{}': {}", entry.name, kStartAbandoned);
  }
  Result<RunningService>& started = *outcome;
  if (!started.ok()) co_return fail("init MCP server '{}': {}", entry.name, started.error());
  Peer peer = started->peer();
  auto gen = generation::Generation::make(ex, std::move(*started), child_closed);
  co_return Running(entry.name, ProcSpec::of(entry), std::move(gen), std::move(peer), std::move(pipe));
}

asio::awaitable<void> stop_running(std::string id, std::string reason) {
  std::optional<Running> running;
  {
    auto lock = co_await clients().mu.lock();
    auto node = clients().map.extract(id);
    if (node.empty()) co_return;
    running.emplace(std::move(node.mapped()));
  }
  auto gen = running->generation;
  auto stopping = gen->stop();
  bool done = co_await rt::with_timeout(std::move(stopping), limits().stop_wait);
  if (!done) registry_log()->warn("mcp: cancel '{}' on {} timed out: {}", id, reason, "deadline has elapsed");
  running.reset();
}

asio::awaitable<void> shutdown_all() {
  auto lock = co_await clients().mu.lock();
  auto taken = std::move(clients().map);
  clients().map.clear();
  for (auto& [id, running] : taken) {
    auto gen = running.generation;
    auto stopping = gen->stop();
    (void)co_await rt::with_timeout(std::move(stopping), limits().stop_wait);
  }
  taken.clear();
}

asio::awaitable<Status> sync_servers(std::vector<McpServerConfig> entries, std::string keychain_service) {
  std::unordered_map<std::string, McpServerConfig> wanted;
  for (McpServerConfig& e : entries) {
    if (e.enabled) wanted.insert_or_assign(e.id, std::move(e));
  }

  {
    std::unordered_map<std::string, Curation> curation;
    for (const auto& [id, e] : wanted) curation.emplace(id, Curation{e.tags.value_or(std::vector<std::string>{}), e.tools});
    auto lock = co_await curation_cell().mu.lock();
    curation_cell().map = std::move(curation);
  }

  std::vector<std::string> running_ids;
  {
    auto lock = co_await clients().mu.lock();
    for (const auto& [id, r] : clients().map) running_ids.push_back(id);
  }
  for (const std::string& id : running_ids) {
    if (!wanted.contains(id)) co_await stop_running(id, "remove");
  }

  for (const auto& [id, entry] : wanted) {
    bool same = false;
    {
      auto lock = co_await clients().mu.lock();
      auto it = clients().map.find(id);
      same = it != clients().map.end() && it->second.spec == ProcSpec::of(entry);
    }
    if (same) continue;
    if (starts_abandoned()) break;  // the node is stopping: the rest stay unstarted
    co_await stop_running(id, "restart");
    auto started = co_await start(entry, keychain_service);
    if (started.ok()) {
      std::optional<Running> replaced;
      {
        auto lock = co_await clients().mu.lock();
        auto it = clients().map.find(id);
        if (it != clients().map.end()) {
          replaced.emplace(std::move(it->second));
          it->second = std::move(*started);
        } else {
          clients().map.emplace(id, std::move(*started));
        }
      }
      replaced.reset();
      registry_log()->info("mcp: started server '{}'", entry.name);
    } else if (starts_abandoned()) {
      registry_log()->info("mcp: start of server '{}' abandoned — the node is stopping", entry.name);
      break;
    } else {
      registry_log()->warn("mcp: server '{}' failed to start: {}", entry.name, started.error());
    }
  }
  co_return Status{};
}

}  // namespace reda_vovu_zira::mcp
