// `deza-vezi acp chat ID PROMPT --json` as a whole process, side by side in
// one loop with a bare script on the protocol SDK's own client
// (bench/acp_chat_bare.mjs) that starts the same test agent, initializes it,
// opens a session and sends the same prompt. Both are run alternately so they
// see the same load; the counters give each one's median wall time and their
// ratio, and the children's median CPU time.
//
// The program asks the user's login shell for its PATH once per process (up
// to 2 s; the bare script does not). Argument 0 runs both sides with
// SHELL=/bin/sh, so that probe costs what a plain shell costs; argument 1
// keeps the inherited SHELL, whatever its start-up files cost on this machine.
//
// The program is found through DEZA_VEZI_BIN, else next to this benchmark in
// the build tree; the source tree through DEZA_VEZI_SOURCE_DIR, else above it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "program.hpp"
#include "side_by_side.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A profile directory holding one configured test agent, removed at the end.
class ChatProfile {
 public:
  ChatProfile() {
    char tmpl[] = "/tmp/dv-bench-chat-XXXXXX";
    dir_ = ::mkdtemp(tmpl) != nullptr ? fs::path(tmpl) : fs::path();
    const fs::path agent = bench_support::source_dir() / "testing" / "acp-agents" / "sdk-agent.mjs";
    std::ofstream(dir_ / "config.toml") << "[[acp_agents]]\nid = \"bench\"\nname = \"Bench\"\ncommand = \"node\"\n"
                                        << "args = [\"" << agent.string() << "\"]\ncwd = \"/tmp\"\nenabled = true\n";
  }
  ChatProfile(const ChatProfile&) = delete;
  ChatProfile& operator=(const ChatProfile&) = delete;
  ~ChatProfile() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Runs argv with `extra` added to the environment and both output streams on
// /dev/null; its exit status, and its CPU time (user + system of the child
// and its reaped children, ms) in *cpu_ms.
int run_chat_side(const std::vector<std::string>& argv, const std::vector<std::string>& extra, double* cpu_ms) {
  std::vector<std::string> env_text(extra);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
    if (!replaced) env_text.push_back(entry);
  }
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_text(argv);
  std::vector<char*> args;
  for (auto& a : argv_text) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  *cpu_ms = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void BM_ChatJsonVsSdkClient(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  ChatProfile profile;
  const std::vector<std::string> bare = {"node", (bench_support::source_dir() / "bench" / "acp_chat_bare.mjs").string(),
                                         "hello"};
  const std::vector<std::string> ours = {bench_support::program(), "acp", "chat", "bench", "hello", "--json"};
  std::vector<std::string> ours_env = {"DEZA_VEZI_DIR=" + profile.dir().string(), "SPDLOG_LEVEL=warn"};
  std::vector<std::string> bare_env;
  if (state.range(0) == 0) {
    ours_env.emplace_back("SHELL=/bin/sh");
    bare_env.emplace_back("SHELL=/bin/sh");
  }
  bench_support::SideBySide samples;
  for (auto _ : state) {
    double ca = 0;
    double cb = 0;
    const auto t0 = clock::now();
    const int a = run_chat_side(bare, bare_env, &ca);
    const auto t1 = clock::now();
    const int b = run_chat_side(ours, ours_env, &cb);
    const auto t2 = clock::now();
    if (a != 0 || b != 0) {
      const std::string why = "unexpected exit status: sdk " + std::to_string(a) + ", program " + std::to_string(b);
      state.SkipWithError(why.c_str());
      break;
    }
    samples.add(std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(t2 - t1).count(), ca, cb);
  }
  samples.report(state, "sdk");
}

}  // namespace

BENCHMARK(BM_ChatJsonVsSdkClient)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(21);

BENCHMARK_MAIN();
