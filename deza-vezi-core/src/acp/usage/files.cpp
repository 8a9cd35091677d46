#include "acp/usage/files.hpp"

#include <boost/asio/this_coro.hpp>
#include <thread>

#include "acp/types.hpp"
#include "acp/usage/files/formats.hpp"
#include "log.hpp"
#include "proc/child.hpp"
#include "proc/env.hpp"
#include "rt/blocking.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"

namespace reda_vovu_zira::acp::usage::files {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using profile::provider::Provider;

namespace {

const std::shared_ptr<spdlog::logger>& files_log() {
  static const auto l = log::get("reda_vovu_zira::acp::usage::files");
  return l;
}

// The transcript readers at work at once.
const rt::Semaphore& readers() {
  static const rt::Semaphore s(4);
  return s;
}

// A variable as the agent will see it: a prepared environment is the
// child's whole environment (an absent name is removed); an empty one means
// the command inherits the node's.
std::optional<std::string> as_agent_sees(const proc::Command& command, std::string_view name) {
  if (command.env.empty()) return proc::env::get(name);
  auto it = command.env.find(name);
  if (it == command.env.end()) return std::nullopt;
  return it->second;
}

// One reader's work on the blocking pool: up to three attempts, then the
// permit goes with the job. A plain type rather than a lambda with moved
// captures: what it owns is named and goes with it to the pool.
struct ReadJob {
  rt::Permit permit;
  Files files;
  std::string session;
  fs::path cwd;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  FallbackLimits limits;

  std::optional<json::Json> operator()() const {
    for (int attempt = 0; attempt < limits.attempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(limits.pause);
      if (auto u = files.read(session, cwd, start_ms, end_ms, limits.locate)) return u;
    }
    return std::nullopt;
  }
};

}  // namespace

bool valid_session(std::string_view session) {
  if (session.empty() || session.size() > 256) return false;
  for (char c : session)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::optional<Files> Files::for_command(const types::AcpAgentConfig& agent, const proc::Command& command) {
  for (Provider p : profile::provider::kAll) {
    if (!profile::provider::compatible(p, agent)) continue;
    const std::string_view var = p == Provider::claude ? "CLAUDE_CONFIG_DIR" : p == Provider::codex ? "CODEX_HOME" : "KIMI_CODE_HOME";
    const std::string_view dot = p == Provider::claude ? ".claude" : p == Provider::codex ? ".codex" : ".kimi-code";
    fs::path dir;
    if (auto v = as_agent_sees(command, var)) {
      if (v->empty()) return std::nullopt;
      dir = *v;
    } else {
      auto home = as_agent_sees(command, "HOME");
      if (!home) return std::nullopt;
      dir = fs::path(*home) / dot;
    }
    if (!dir.is_absolute()) return std::nullopt;
    return Files{std::move(dir), p};
  }
  return std::nullopt;
}

std::optional<json::Json> Files::read(std::string_view session, const fs::path& cwd, std::uint64_t start_ms,
                                      std::uint64_t end_ms, const locate::Limits& limits) const {
  if (!valid_session(session) || end_ms < start_ms) return std::nullopt;
  auto path = locate::transcript(*this, session, cwd, limits);
  if (!path) return std::nullopt;
  auto text = locate::read(*path, limits.transcript_bytes);
  if (!text) return std::nullopt;
  return formats::parse(provider, *text, session, cwd, start_ms, end_ms);
}

asio::awaitable<std::optional<json::Json>> fallback(Files files, std::string session, fs::path cwd,
                                                    std::uint64_t start_ms, std::uint64_t end_ms,
                                                    FallbackLimits limits) {
  std::optional<rt::Permit> permit = readers().try_acquire();
  if (!permit) {
    files_log()->debug("acp: native usage reader capacity reached");
    co_return std::nullopt;
  }
  const auto ex = co_await asio::this_coro::executor;
  ReadJob job{std::move(*permit), std::move(files), std::move(session), std::move(cwd), start_ms, end_ms, limits};
  auto task = rt::spawn_blocking(ex, std::move(job));
  auto got = co_await rt::with_timeout(task.join(), limits.wait);
  if (got && got->ok() && got->value()) co_return std::move(*got->value());
  files_log()->debug("acp: no unambiguous native turn usage in the session window");
  co_return std::nullopt;
}

}  // namespace reda_vovu_zira::acp::usage::files
