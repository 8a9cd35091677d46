// The small reports on a running generation: whether it is still usable, the
// generation suffix of its errors, the login hint, the profile's settings
// check, the adapter's version and a session's configuration.
#include "acp/agent/agent.hpp"
#include "acp/client/handler.hpp"
#include "acp/profile/provider.hpp"
#include "acp/proto/errors.hpp"
#include "acp/proto/peer.hpp"
#include "acp/session/sessions.hpp"

namespace reda_vovu_zira::acp::agent {

namespace {

// The child's exit status, noticed without reaping it (the stop reaps).
Result<std::optional<proc::ExitStatus>> peek_exit(proc::Child& child) {
  if (child.reaped()) return child.status();
  return process::exit_unreaped(child.pid());
}

}  // namespace

std::optional<std::string> Agent::failure() {
  if (!peer->ended()) {
    if (auto guard = child_mu.try_lock(); guard && child) {
      std::optional<std::string> text;
      auto status = peek_exit(*child);
      if (!status.ok()) {
        text = "ACP agent process status failed: " + status.error();
      } else if (*status) {
        text = "ACP agent process exited: " + (*status)->to_string();
      }
      if (text) peer->fail(std::move(*text));
    }
  }
  auto ended = peer->failure();
  if (!ended) return std::nullopt;
  return generation_error(std::move(*ended));
}

std::string Agent::generation_error(std::string text) const { return with_generation(std::move(text), generation); }

std::string Agent::explain_auth(std::string text) const {
  if (!proto::is_auth_required(text) || auth_methods.empty()) return text;
  std::string methods;
  for (std::size_t i = 0; i < auth_methods.size(); ++i) {
    if (i > 0) methods += ", ";
    methods += auth_methods[i];
  }
  return fmt::format("{} — log in with the agent's own CLI first; it accepts: {}", text, methods);
}

Status Agent::check_profile_settings(const std::filesystem::path& directory) const {
  if (!spec.profile) return {};
  return profile::provider::check_settings(spec.profile->provider, spec.profile->directory, directory);
}

std::optional<std::string_view> Agent::adapter_version() const {
  if (!adapter) return std::nullopt;
  auto space = adapter->rfind(' ');
  if (space == std::string::npos) return std::nullopt;
  return std::string_view(*adapter).substr(space + 1);
}

std::pair<std::string, session::SessionConfig> Agent::info(const std::string& session_id) const {
  return {session_id, handler->sessions().config(session_id)};
}

}  // namespace reda_vovu_zira::acp::agent
