// The running node side by side with the local test service it talks to:
// the resident memory of an idle `deza-vezi run` connected to the service,
// next to the service program's own, measured in the same run; and the time
// from an edit of config.toml to the tools_changed frame on the link.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"
#include "testkit/service.hpp"
#include "testkit/testkit.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

fs::path node_program() {
  if (const char* p = std::getenv("DEZA_VEZI_BIN")) return p;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "deza-vezi" / "deza-vezi";
}

// A child with its output in `log`, killed when dropped.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> extra_env, const fs::path& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("DEZA_VEZI_", 0) == 0) continue;
      env.push_back(std::move(entry));
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// VmRSS of a process in KiB (0 when unreadable).
double rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string read(const fs::path& p) {
  try {
    return testkit::read_file(p);
  } catch (...) {
    return {};
  }
}

void write_profile(const fs::path& dir, const std::string& api_url) {
  testkit::write_file(dir / "config.toml",
                      "api_url = \"" + api_url + "\"\ndevice_name = \"bench\"\ntoken_store = \"file\"\n");
  testkit::write_file(dir / "token", "test-token\n");
  ::chmod((dir / "token").c_str(), 0600);
}

std::vector<std::string> node_env(const fs::path& dir) {
  return {"DEZA_VEZI_DIR=" + dir.string(), "HOME=" + dir.string(), "SPDLOG_STYLE=never"};
}

// The node connected and idle, and the service program it is connected to.
void BM_IdleNodeResidentMemory(benchmark::State& state) {
  testkit::TempDir dir;
  Child service({testkit::test_service_program().string()}, {}, dir / "service.log");
  std::string api_url;
  if (!eventually(
          [&] {
            auto text = read(dir / "service.log");
            auto nl = text.find('\n');
            if (nl == std::string::npos) return false;
            auto ev = reda_vovu_zira::json::parse(text.substr(0, nl));
            if (!ev.ok()) return false;
            api_url = (*ev)["api_url"].get<std::string>();
            return true;
          },
          10s)) {
    state.SkipWithError("the test service did not start");
    return;
  }
  write_profile(dir.path(), api_url);
  Child node({node_program().string(), "run"}, node_env(dir.path()), dir / "node.log");
  if (!eventually([&] { return read(dir / "status.json").find("\"ws\": \"open\"") != std::string::npos; }, 20s)) {
    state.SkipWithError("the node did not connect");
    return;
  }
  std::this_thread::sleep_for(1s);  // let start-up settle into the idle loop
  double node_kib = 0, service_kib = 0;
  for (auto _ : state) {
    node_kib = rss_kib(node.pid());
    service_kib = rss_kib(service.pid());
  }
  state.counters["node_rss_MiB"] = node_kib / 1024.0;
  state.counters["service_rss_MiB"] = service_kib / 1024.0;
  state.counters["node_over_service"] = service_kib > 0 ? node_kib / service_kib : 0;
}
BENCHMARK(BM_IdleNodeResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// From a change of config.toml's modification time to the tools_changed frame
// the service receives. The watch polls every 2 s; the edits are spread over
// the phases of that tick (an edit right after a tick waits for the next one),
// so the mean is about 1 s plus the reconciliation and the frame's trip.
void BM_ConfigEditToToolsChanged(benchmark::State& state) {
  testkit::TempDir dir;
  testkit::Service service;
  write_profile(dir.path(), service.api_url());
  Child node({node_program().string(), "run"}, node_env(dir.path()), dir / "node.log");
  auto conn = service.wait_connection(0, 20s);
  if (!conn || !service.wait_action(conn->id, "ping", 0, 20s)) {
    state.SkipWithError("the node did not connect");
    return;
  }
  std::time_t stamp = std::time(nullptr) - 100000;
  int round = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2000 * (round++ % 6) / 6));  // not timed
    const std::size_t from = service.frames().size();
    const auto t0 = Clock::now();
    struct timespec times[2] = {{++stamp, 0}, {stamp, 0}};
    ::utimensat(AT_FDCWD, (dir / "config.toml").c_str(), times, 0);
    auto f = service.wait_action(conn->id, "tools_changed", from, 10s);
    if (!f) {
      state.SkipWithError("no tools_changed frame");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(f->at - t0).count());
  }
}
BENCHMARK(BM_ConfigEditToToolsChanged)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
