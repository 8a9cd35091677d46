// Auth profile resolution of a claude agent whose working directory is twelve
// levels deep, beside its raw peer: the same file probes (an open of each
// settings file the walk looks at, none of which exists) made directly.
#include "scratch.hpp"
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "acp/profile/resolve.hpp"
#include "acp/types.hpp"

namespace {

namespace fs = std::filesystem;
namespace profile = reda_vovu_zira::acp::profile;

using bench_support::Scratch;

// Appends level1 through level12 under root/work and creates every directory on the way, so the
// agent's cwd exists before any walk over it.
fs::path deep_dir(const fs::path& root) {
  fs::path d = root / "work";
  for (int i = 1; i <= 12; ++i) d /= "level" + std::to_string(i);
  fs::create_directories(d);
  return d;
}

void BM_ResolveClaudeTwelveLevels(benchmark::State& state) {
  Scratch s;
  fs::create_directories(s.dir / "node");
  reda_vovu_zira::host::Paths paths(s.dir / "node");
  // Built once, outside the timed loop, so each iteration times only profile::resolve on the same
  // agent, profiles and paths.
  const std::vector<profile::Profile> profiles = {
      {"work", "Work", profile::Provider::claude, std::nullopt, "0123456789abcdef0123456789abcdef"}};
  reda_vovu_zira::acp::types::AcpAgentConfig agent;
  agent.id = "claude";
  agent.command = "npx";
  agent.args = {"-y", "@agentclientprotocol/claude-agent-acp@0.4.1"};
  agent.auth_profile_id = "work";
  agent.cwd = deep_dir(s.dir).string();
  for (auto _ : state) {
    auto r = profile::resolve(agent, profiles, paths);
    // A failed resolution marks the run as errored rather than timing error paths.
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveClaudeTwelveLevels);

void BM_RawSettingsProbes(benchmark::State& state) {
  Scratch s;
  const fs::path cwd = deep_dir(s.dir);
  std::vector<std::string> files = {(s.dir / "settings.json").string()};
  // Collects the probe list before timing: the scratch root's settings.json, then two .claude
  // files for each directory from cwd up to the filesystem root, then one fixed managed path.
  for (fs::path d = cwd;; d = d.parent_path()) {
    files.push_back((d / ".claude" / "settings.json").string());
    files.push_back((d / ".claude" / "settings.local.json").string());
    // parent_path of the root is the root itself, which ends the upward walk after the root's own
    // pair is added.
    if (d == d.parent_path()) break;
  }
  files.push_back("/etc/claude-code/managed-settings.json");
  for (auto _ : state) {
    for (const std::string& f : files) {
      int fd = ::open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      // Only a successful open is closed; a failed probe leaves fd at -1.
      if (fd >= 0) ::close(fd);
      benchmark::DoNotOptimize(fd);
    }
  }
}
BENCHMARK(BM_RawSettingsProbes);

}  // namespace

BENCHMARK_MAIN();
