// Two profile paths, each beside its raw peer in the same run:
//  - the usage of one turn read from a 32 MiB claude transcript
//    (`Files::read`: search, bounded read, format rules) beside a bare
//    whole-file read and line-by-line parse of the same file with the same
//    JSON reader;
//  - `probe::check` of a claude profile (the provider tool stand-in first on
//    PATH) beside running the stand-in's commands directly with
//    posix_spawn, pipes and waitpid: `auth status --json` for a signed-out
//    profile, and that plus the usage probe's two control lines for a
//    signed-in one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "acp/profile/claude/usage.hpp"
#include "acp/profile/probe/probe.hpp"
#include "acp/profile/profile.hpp"
#include "acp/usage/files.hpp"
#include "host/paths.hpp"
#include "json.hpp"
#include "proc/env.hpp"
#include "scratch.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace profile = reda_vovu_zira::acp::profile;
namespace files = reda_vovu_zira::acp::usage::files;
namespace json = reda_vovu_zira::json;
using bench_support::Scratch;

// ---- transcript ---------------------------------------------------------

constexpr std::uint64_t kTurnStart = 1'797'000'000'000;  // the window of the last turn
constexpr std::uint64_t kTurnEnd = kTurnStart + 60'000;
constexpr std::size_t kTranscriptBytes = 32u * 1024 * 1024;
const char* const kSession = "0b8f2c1e-5d7a-4c39-9e61-2f4a7b3c8d10";

std::string stamp(std::uint64_t ms) {
  const std::time_t s = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(ms % 1000));
  return buf;
}

// A claude transcript of just under 32 MiB: many earlier turns (user and
// assistant lines with text, turn markers), the last turn inside the window.
struct Transcript {
  Scratch s;
  fs::path home = s.dir / "claude";
  fs::path cwd = s.dir / "work";
  fs::path file;
  std::optional<files::Files> f;

  Transcript() {
    fs::create_directories(cwd);
    const fs::path project = home / "projects" / "-work";
    fs::create_directories(project);
    file = project / (std::string(kSession) + ".jsonl");
    const std::string base = std::string(R"("sessionId":")") + kSession + R"(","cwd":")" + cwd.string() + "\"";
    const std::string filler(700, 'w');
    auto turn = [&](std::uint64_t t, int n) {
      std::string out;
      out += "{\"type\":\"user\"," + base + ",\"timestamp\":\"" + stamp(t) +
             "\",\"message\":{\"role\":\"user\",\"content\":\"question " + std::to_string(n) + " " + filler + "\"}}\n";
      const std::string msg = "{\"type\":\"assistant\"," + base + ",\"timestamp\":\"" + stamp(t + 5) +
                              "\",\"message\":{\"id\":\"msg_" + std::to_string(n) +
                              "\",\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"" + filler +
                              "\"}],\"usage\":{\"input_tokens\":120,\"output_tokens\":45,"
                              "\"cache_read_input_tokens\":30,\"cache_creation_input_tokens\":8}}}\n";
      out += msg + msg;
      out += "{\"type\":\"system\",\"subtype\":\"turn_duration\"," + base + ",\"timestamp\":\"" + stamp(t + 9) +
             "\",\"durationMs\":9}\n";
      return out;
    };
    const std::string last = turn(kTurnStart + 10, 999999);
    std::string text;
    text.reserve(kTranscriptBytes);
    int n = 0;
    for (;;) {
      std::string t = turn(kTurnStart - 10'000'000 + static_cast<std::uint64_t>(n) * 10, n);
      if (text.size() + t.size() + last.size() > kTranscriptBytes) break;
      text += t;
      ++n;
    }
    text += last;
    std::ofstream(file, std::ios::binary) << text;
    f = files::Files{fs::canonical(home), profile::provider::Provider::claude};
  }
};

Transcript& transcript() {
  static Transcript t;
  return t;
}

void BM_FilesReadClaude32MiB(benchmark::State& state) {
  auto& t = transcript();
  for (auto _ : state) {
    auto usage = t.f->read(kSession, t.cwd, kTurnStart, kTurnEnd);
    if (!usage || (*usage)["totalTokens"] != 203) {
      state.SkipWithError("no usage read");
      break;
    }
    benchmark::DoNotOptimize(usage);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(t.file)));
}
BENCHMARK(BM_FilesReadClaude32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare peer: the file read whole, split at line feeds, every line parsed.
void BM_BareReadParse32MiB(benchmark::State& state) {
  auto& t = transcript();
  for (auto _ : state) {
    std::string text;
    const int fd = ::open(t.file.c_str(), O_RDONLY | O_CLOEXEC);
    text.resize(fs::file_size(t.file));
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t r = ::read(fd, text.data() + at, text.size() - at);
      if (r <= 0) break;
      at += static_cast<std::size_t>(r);
    }
    ::close(fd);
    std::size_t records = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t nl = text.find('\n', start);
      auto v = json::read(std::string_view(text).substr(start, nl - start));
      records += v ? 1 : 0;
      start = nl + 1;
    }
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(t.file)));
}
BENCHMARK(BM_BareReadParse32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- status check -------------------------------------------------------

fs::path standin() {
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "testing" / "programs" / "provider-standin" / "provider-standin";
}

// A node directory with one claude profile, the stand-in first on PATH.
struct ClaudeProfile {
  Scratch s;
  fs::path bin = s.dir / "bin";
  reda_vovu_zira::host::Paths paths{s.dir / "node"};
  profile::Profile prof{"p", "Profile", profile::provider::Provider::claude, std::nullopt,
                        "0123456789abcdef0123456789abcdef"};
  fs::path dir;

  explicit ClaudeProfile(bool signed_in) {
    namespace env = reda_vovu_zira::proc::env;
    fs::create_directories(s.dir / "node");
    fs::create_directories(bin);
    fs::create_symlink(standin(), bin / "claude");
    env::set("PATH", bin.string() + ":" + env::get("PATH").value_or("/usr/bin:/bin"));
    dir = prof.directory(paths).value();
    std::ofstream(dir / "standin.json")
        << R"({"email":"dev@example.com","plan":"max","usage":{"rate_limits_available":true,)"
           R"("rate_limits":{"five_hour":{"utilization":25},"seven_day":{"utilization":60.5}}}})";
    if (signed_in) std::ofstream(dir / ".credentials.json") << R"({"claudeAiOauth":{"accessToken":"x"}})";
  }
  ~ClaudeProfile() { reda_vovu_zira::proc::env::revert("PATH"); }
};

bool check_once(const ClaudeProfile& p, bool signed_in) {
  asio::io_context io;
  std::optional<reda_vovu_zira::Result<profile::probe::ProfileStatus>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await profile::probe::check(p.prof, p.paths)); },
      [](std::exception_ptr) {});
  io.run();
  const std::string want = signed_in ? "authenticated" : "login_required";
  return out && out->ok() && (*out)->state == want && (!signed_in || (*out)->quota);
}

void check_profile(benchmark::State& state, bool signed_in) {
  ClaudeProfile p(signed_in);
  // The first check of a process asks the login shell for its PATH once
  // (the probes' augmented PATH); that start-up cost is not the check's.
  if (!check_once(p, signed_in)) state.SkipWithError("unexpected status");
  for (auto _ : state) {
    if (!check_once(p, signed_in)) {
      state.SkipWithError("unexpected status");
      break;
    }
  }
}

// A bare run of the stand-in under the profile's home: `args` on its command
// line, `input` written to it (then its input closed), its output read until
// `until` is seen or it ends, and it is waited for.
void run_direct(const ClaudeProfile& p, const std::vector<std::string>& args, const std::string& input,
                const std::string& until) {
  int out_pipe[2];
  int in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  ::posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("CLAUDE_CONFIG_DIR=" + p.dir.string());
  env_text.push_back("PATH=" + p.bin.string() + ":/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{"claude"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const std::string prog = (p.bin / "claude").string();
  if (::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  if (!input.empty() && ::write(in_pipe[1], input.data(), input.size()) < 0) std::abort();
  std::string got;
  char buf[8192];
  for (;;) {
    if (!until.empty() && got.find(until) != std::string::npos) break;
    const ssize_t r = ::read(out_pipe[0], buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  ::close(in_pipe[1]);
  ::close(out_pipe[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  benchmark::DoNotOptimize(got);
}

void BM_ProbeCheckClaudeSignedOut(benchmark::State& state) { check_profile(state, false); }
BENCHMARK(BM_ProbeCheckClaudeSignedOut)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectClaudeAuthStatus(benchmark::State& state) {
  ClaudeProfile p(false);
  for (auto _ : state) run_direct(p, {"auth", "status", "--json"}, "", "");
}
BENCHMARK(BM_DirectClaudeAuthStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProbeCheckClaudeSignedIn(benchmark::State& state) { check_profile(state, true); }
BENCHMARK(BM_ProbeCheckClaudeSignedIn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectClaudeAuthStatusAndUsage(benchmark::State& state) {
  ClaudeProfile p(true);
  const std::string lines = std::string(profile::claude::usage::kInitializeLine) + std::string(profile::claude::usage::kUsageLine);
  for (auto _ : state) {
    run_direct(p, {"auth", "status", "--json"}, "", "");
    run_direct(p,
               {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                "--strict-mcp-config", "--no-session-persistence", "--settings", R"({"disableAllHooks":true})"},
               lines, "\"zolt-usage\"");
  }
}
BENCHMARK(BM_DirectClaudeAuthStatusAndUsage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
