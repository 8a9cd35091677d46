/*
 * Prepares an agent child process and its first exchange. build_command layers the environment as
 * the node's environment without the token, then the resolved env, the auth profile's
 * configuration, the three marks and PATH, while a guard wipes the environment if any check
 * returns early. auth_method_names turns the announced login methods into display names. handshake
 * sends initialize under a deadline and accepts only the exact protocol version this client
 * requests.
 */
#include "acp/agent/spawn.hpp"

#include <unistd.h>

#include "acp/proc_spec.hpp"
#include "acp/profile/environment.hpp"
#include "acp/profile/provider.hpp"
#include "acp/proto/peer.hpp"
#include "acp/types.hpp"
#include "mcp/launch.hpp"
#include "proc/env.hpp"
#include "proc/path.hpp"

namespace reda_vovu_zira::acp::agent::spawn {

namespace asio = boost::asio;

namespace {

// Runs `cmd`'s environment wipe unless released: a build that fails part-way
// leaves no resolved secret behind.
class WipeUnlessKept {
 public:
  // Holds a reference, so the command must outlive the guard.
  explicit WipeUnlessKept(proc::Command& cmd) : cmd_(cmd) {}
  WipeUnlessKept(const WipeUnlessKept&) = delete;
  WipeUnlessKept& operator=(const WipeUnlessKept&) = delete;
  // Wipes unless keep() was called, so every early DV_TRY return discards the resolved values.
  ~WipeUnlessKept() {
    if (!kept_) mcp::wipe_env(cmd_);
  }
  void keep() { kept_ = true; }

 private:
  proc::Command& cmd_;
  bool kept_ = false;
};

}  // namespace

Result<proc::Command> build_command(const types::AcpAgentConfig& config, const ProcSpec& spec, mcp::ResolvedEnv env,
                                    std::string_view source, const std::optional<std::string>& path) {
  proc::Command cmd(config.command, config.args);
  cmd.cwd = spec.cwd;
  // The node's environment without the API token; what follows goes on top.
  cmd.env = proc::env::for_child({}, proc::env::PathChoice::inherited);
  // Declared after cmd, so it is destroyed first while the command it refers to still exists.
  WipeUnlessKept wipe(cmd);

  mcp::apply_env(cmd, std::move(env));

  if (spec.profile) {
    const auto provider = spec.profile->provider;
    // These checks run only when the spec has a profile. The first failing check returns its text
    // unchanged.
    DV_TRY(profile::environment::check_environment(provider, config.env,
                                                   profile::environment::inherited_environment()));
    const auto& backend = profile::provider::backend(provider);
    if (backend.check_args != nullptr) DV_TRY(backend.check_args(config.args));
    DV_TRY(profile::provider::check_settings(provider, spec.profile->directory, spec.cwd));
    DV_TRY(profile::provider::configure_command(provider, cmd, spec.profile->directory, spec.profile->region));
  }

  // The marks are written after the profile configuration, so they replace any same-named variable
  // set earlier.
  cmd.env[std::string(kAgentMark)] = config.id;
  cmd.env[std::string(kNodePidMark)] = std::to_string(static_cast<unsigned long>(::getpid()));
  cmd.env[std::string(kSourceMark)] = std::string(source);

  // PATH is set only when the agent's configured env lacks it. The path argument, when given, is
  // preferred over the augmented PATH.
  if (!config.env.contains("PATH")) cmd.env["PATH"] = path ? *path : proc::augmented_path();

  cmd.in = proc::Stdio::pipe();
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::pipe();
  cmd.kill_on_drop = proc::KillOnDrop::child;
  // Released just before returning, so the returned command keeps its environment.
  wipe.keep();
  return cmd;
}

// A non-array gives an empty list and non-object entries are skipped. A "name" that is present but
// not a string gives "unnamed" without trying "id". Example: [{"id":"x"}, 3, {"name":5}] gives
// ["x", "unnamed"].
std::vector<std::string> auth_method_names(const json::Json& methods) {
  std::vector<std::string> out;
  if (!methods.is_array()) return out;
  for (const auto& m : methods) {
    if (!m.is_object()) continue;
    auto it = m.find("name");
    if (it == m.end()) it = m.find("id");
    out.push_back(it != m.end() && it->is_string() ? it->get<std::string>() : std::string("unnamed"));
  }
  return out;
}

asio::awaitable<Result<proto::InitializeResponse>> handshake(proto::Peer& peer, HandshakeLimits limits) {
  // This marker is compared with the error text to recognise a timeout, which is then reported as
  // plain "initialize timed out".
  constexpr std::string_view kTimedOut = "\x01initialize timed out";
  auto answer = co_await peer.request_within("initialize", proto::initialize_params(kClientName, kClientVersion),
                                             limits.initialize, std::string(kTimedOut));
  if (!answer.ok()) {
    if (answer.error() == kTimedOut) co_return fail("initialize timed out");
    co_return fail("initialize: {}", answer.error());
  }
  auto decoded = proto::InitializeResponse::decode(*answer);
  if (!decoded.ok()) co_return fail("initialize: decode initialize response: {}", decoded.error());
  // Any version other than the requested one fails, whether older or newer.
  if (decoded->protocol_version != proto::kProtocolVersion)
    co_return fail("initialize: unsupported ACP protocol version {}; requested {}", decoded->protocol_version,
                   proto::kProtocolVersion);
  co_return std::move(decoded).value();
}

}  // namespace reda_vovu_zira::acp::agent::spawn
