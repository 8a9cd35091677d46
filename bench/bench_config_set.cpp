// One `config set` on a 100 KB config.toml as a whole process, side by side
// with `python3 -c` parsing the same file with tomllib: the floor for a
// process that reads the file once. Target: within 2x of the floor. The
// start of a bare `python3 -c pass` is reported beside it.
//
// The program is found through DEZA_VEZI_BIN, else next to this benchmark in
// the build tree (../deza-vezi/deza-vezi).
#include "program.hpp"
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

using bench_support::program;

// A profile directory holding a commented config.toml of about 100 KB.
struct Profile {
  Profile() {
    std::string tmpl = (fs::temp_directory_path() / "bench-config-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::string text =
        "# deza-vezi config\napi_url = \"https://api.example.test\"\ndevice_name = \"bench\"\n"
        "model = \"m\"\nctx_size = 4096\n";
    for (int i = 0; text.size() < 100 * 1024; ++i) {
      text += "\n# server number " + std::to_string(i) + ", kept by hand\n[[mcp_servers]]\n";
      text += "id = \"server-" + std::to_string(i) + "\"\nname = \"Server " + std::to_string(i) + "\"\n";
      text += "command = \"npx\"\nargs = [\"-y\", \"@example/server\", \"/tmp/" + std::to_string(i) + "\"]\n";
      text += "env = { TOKEN_REF = \"op://vault/item-" + std::to_string(i) + "/field\", MODE = \"fast\" }\n";
      text += "enabled = " + std::string(i % 2 == 0 ? "true" : "false") + "\n";
    }
    std::ofstream(dir / "config.toml", std::ios::binary) << text;
  }
  ~Profile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

// Runs argv with both output streams on /dev/null and `extra` added to the environment.
int run_quietly(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The added entries go first: the first of a name is the one a program reads.
  std::vector<char*> env;
  for (const auto& e : extra) env.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Alternates the two processes in one loop so both see the same load.
void BM_ConfigSetVsTomllib(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  Profile p;
  const std::string file = (p.dir / "config.toml").string();
  const std::string dir_env = "DEZA_VEZI_DIR=" + p.dir.string();
  const std::vector<std::string> python = {"python3", "-c",
                                           "import sys, tomllib\nwith open(sys.argv[1], 'rb') as f: tomllib.load(f)",
                                           file};
  std::vector<double> ours, floor, startup;
  int n = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    int a = run_quietly({program(), "config", "set", "ctx-size", std::to_string(4096 + (n++ % 2))}, {dir_env});
    auto t1 = clock::now();
    int b = run_quietly(python);
    auto t2 = clock::now();
    int c = run_quietly({"python3", "-c", "pass"});
    auto t3 = clock::now();
    if (a != 0 || b != 0 || c != 0) {
      state.SkipWithError(a != 0 ? "config set failed" : "python3 with tomllib failed");
      break;
    }
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    floor.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    startup.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  if (ours.empty()) return;
  state.counters["config_set_ms"] = median(ours);
  state.counters["tomllib_ms"] = median(floor);
  state.counters["ratio"] = median(ours) / median(floor);
  // The interpreter's own start, for reading the floor on machines where it dominates.
  state.counters["python_startup_ms"] = median(startup);
  state.counters["file_kb"] = static_cast<double>(fs::file_size(file)) / 1024.0;
}

}  // namespace

BENCHMARK(BM_ConfigSetVsTomllib)->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
