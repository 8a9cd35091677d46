// Opening a new named conversation through Agent::session_for (session/new,
// the session table, the durable dossier) side by side, in one run and on one
// generation of the SDK test agent, with the bare steps: the same session/new
// sent through the agent's peer, plus a bare write, fsync and rename of the
// same dossier bytes. Each iteration runs ours, then the bare one; the
// counters give the medians and 99th percentiles and the median ratio
// (target: at most 1.2). The record also flushes its directory after the
// rename, so that the new file survives a crash; the bare figure leaves that
// out, and bare_dir_* adds it (timed after the bare figure is taken). The
// files the record hands to its closer thread are closed between the steps,
// outside both windows, so neither side pays for the other's (or the
// unmeasured close's) leftovers.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "acp/agent/agent.hpp"
#include "acp/agent/restore.hpp"
#include "acp/agent/session.hpp"
#include "acp/proto/peer.hpp"
#include "acp/types.hpp"
#include "bench_files.hpp"
#include "host/closer.hpp"
#include "json.hpp"
#include "proc/path.hpp"
#include "rt/rt.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = reda_vovu_zira::rt;
namespace acp = reda_vovu_zira::acp;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using reda_vovu_zira::json::Json;

fs::path agent_script() { return testkit::source_dir() / "testing" / "acp-agents" / "sdk-agent.mjs"; }

// The bare dossier write: a temporary sibling written and synced, renamed.
void bare_write(const fs::path& dir, const std::string& bytes) {
  const auto tmp = dir / "dossier.json.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open");
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("write");
  if (::fsync(fd) != 0) throw std::runtime_error("fsync");
  ::close(fd);
  fs::rename(tmp, dir / "dossier.json");
}

using bench_support::percentile;

// The directory held open, as the record holds its own.
struct BareDir {
  explicit BareDir(const fs::path& dir) : fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd < 0) throw std::runtime_error("open directory");
  }
  BareDir(const BareDir&) = delete;
  BareDir& operator=(const BareDir&) = delete;
  ~BareDir() { ::close(fd); }
  void sync() const {
    if (::fsync(fd) != 0) throw std::runtime_error("fsync directory");
  }
  int fd;
};

void BM_OpenNamedConversation(benchmark::State& state) {
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  rt::Runtime runtime(o);
  (void)reda_vovu_zira::proc::augmented_path();
  const auto root = fs::temp_directory_path() / ("dv-bench-sessions-" + std::to_string(::getpid()));
  fs::create_directories(root);
  acp::types::AcpAgentConfig config;
  config.id = "bench";
  config.name = "Bench";
  config.command = "node";
  config.args = {agent_script().string()};
  acp::ProcSpec spec;
  spec.ephemeral = false;
  spec.turns_dir = root / "acp-turns";
  spec.command = config.command;
  spec.args = config.args;
  spec.cwd = root;
  spec.parallelism = 1;
  std::vector<double> ours, bare, bare_dir;
  try {
    auto agent = runtime.block_on(acp::agent::Agent::start(config, spec, "deza-vezi"));
    if (!agent.ok()) throw std::runtime_error(agent.error());
    auto a = *agent;
    acp::types::OpenOptions options;
    options.cwd = root;
    auto bare_dir_fd = std::make_shared<BareDir>(root);
    std::size_t n = 0;
    for (auto _ : state) {
      const auto key = "conv-" + std::to_string(n++);
      auto round = [](std::shared_ptr<acp::agent::Agent> ag, std::string k, acp::types::OpenOptions opts,
                      fs::path dir, std::shared_ptr<BareDir> held) -> asio::awaitable<std::array<double, 3>> {
        const auto t0 = Clock::now();
        auto s = co_await ag->session_for(k, opts);
        const auto t1 = Clock::now();
        if (!s.ok()) throw std::runtime_error(s.error());
        // The record frees the state file it replaced on its closer thread;
        // that work is ours, so it is not left to run in the bare window.
        reda_vovu_zira::host::wait_closed();
        // The same dossier bytes the record stored, for the bare write.
        auto dossier = ag->retained_dossier(k, false);
        if (!dossier.ok() || !*dossier) throw std::runtime_error("no dossier");
        const auto bytes = reda_vovu_zira::json::compact(*(*dossier)->encode());
        Json params = Json::object();
        params["cwd"] = dir.string();
        params["mcpServers"] = Json::array();
        const auto t2 = Clock::now();
        auto answer = co_await ag->peer->request("session/new", std::move(params));
        if (!answer.ok()) throw std::runtime_error(answer.error());
        bare_write(dir, bytes);
        const auto t3 = Clock::now();
        held->sync();
        const auto t4 = Clock::now();
        // Keep the table small: the close is not measured.
        (void)co_await ag->close_session(k);
        reda_vovu_zira::host::wait_closed();
        co_return std::array<double, 3>{std::chrono::duration<double>(t1 - t0).count(),
                                        std::chrono::duration<double>(t3 - t2).count(),
                                        std::chrono::duration<double>(t4 - t2).count()};
      };
      auto times = runtime.block_on(round(a, key, options, root, bare_dir_fd));
      ours.push_back(times[0]);
      bare.push_back(times[1]);
      bare_dir.push_back(times[2]);
    }
    (void)runtime.block_on(acp::agent::Agent::stop(a, "bench"));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    fs::remove_all(root);
    return;
  }
  fs::remove_all(root);
  state.counters["ours_p50_ms"] = percentile(ours, 0.5) * 1e3;
  state.counters["ours_p99_ms"] = percentile(ours, 0.99) * 1e3;
  state.counters["bare_p50_ms"] = percentile(bare, 0.5) * 1e3;
  state.counters["bare_p99_ms"] = percentile(bare, 0.99) * 1e3;
  state.counters["p50_ratio"] = percentile(ours, 0.5) / percentile(bare, 0.5);
  state.counters["bare_dir_p50_ms"] = percentile(bare_dir, 0.5) * 1e3;
  state.counters["p50_ratio_dir"] = percentile(ours, 0.5) / percentile(bare_dir, 0.5);
}
BENCHMARK(BM_OpenNamedConversation)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
