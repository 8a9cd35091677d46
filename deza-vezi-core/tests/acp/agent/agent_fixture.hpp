// Generations of the SDK test agent for the turn and idle-release tests: the
// configuration, a launch with short limits, the stop, and the requests the
// agent logged.
#pragma once

#include "acp/agent/agent.hpp"
#include "acp/types.hpp"

#include "../acp_test.hpp"

namespace acp_agent_fixture {

using namespace acp_test;
namespace acp = reda_vovu_zira::acp;
namespace agent = reda_vovu_zira::acp::agent;
using AgentPtr = std::shared_ptr<agent::Agent>;

inline acp::types::AcpAgentConfig sdk_config(std::string id, std::string name, std::map<std::string, std::string> env) {
  acp::types::AcpAgentConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.command = "node";
  c.args = {(agents_dir() / "sdk-agent.mjs").string()};
  c.env = std::move(env);
  return c;
}

// The agent's turn limits, in whole seconds, and its parallelism.
struct TurnLimits {
  std::uint64_t idle = 30;
  std::uint64_t hard = 60;
  std::uint64_t grace = 2;
  std::uint32_t parallelism = 2;
};

// A generation whose record lives in `turns` (in memory when empty), with
// session requests limited to `management`.
inline asio::awaitable<AgentPtr> launch(acp::types::AcpAgentConfig c, std::filesystem::path cwd, TurnLimits limits,
                                        std::filesystem::path turns, std::chrono::milliseconds management) {
  acp::ProcSpec s;
  s.ephemeral = turns.empty();
  s.turns_dir = turns.empty() ? cwd / "acp-turns" : turns;
  s.command = c.command;
  s.args = c.args;
  s.env = c.env;
  s.cwd = cwd;
  s.parallelism = limits.parallelism;
  s.timeouts.idle_timeout_secs = limits.idle;
  s.timeouts.hard_timeout_secs = limits.hard;
  s.timeouts.cancel_grace_secs = limits.grace;
  agent::LaunchLimits l;
  l.handshake.initialize = 20s;
  l.stop.exit_wait = 300ms;
  l.stop.group_wait = 1s;
  l.stop.poll = 10ms;
  auto started = co_await agent::Agent::start(c, s, "deza-vezi", l);
  if (!started.ok()) throw std::runtime_error(started.error());
  auto a = *started;
  a->session_limits.management = management;
  a->session_limits.open = 5s;
  a->session_limits.load = 5s;
  a->session_limits.inspection = 2s;
  co_return a;
}

inline asio::awaitable<void> stop(AgentPtr a) { (void)co_await agent::Agent::stop(a, a->id); }

// The parameters of the requests of one method the agent logged, in order.
inline std::vector<Json> requests(const std::filesystem::path& log, const std::string& method) {
  std::vector<Json> out;
  for (auto& line : json_lines(log))
    if (line.value("method", "") == method) out.push_back(line["params"]);
  return out;
}

// The methods the agent logged, in order.
inline std::vector<std::string> methods(const std::filesystem::path& log) {
  std::vector<std::string> out;
  for (auto& line : json_lines(log))
    if (line.contains("method")) out.push_back(line["method"]);
  return out;
}

inline acp::types::OpenOptions in_dir(const std::filesystem::path& cwd) {
  acp::types::OpenOptions o;
  o.cwd = cwd;
  return o;
}

}  // namespace acp_agent_fixture
