// Writing and reading a conversation's dossier through the conversation
// record, under the generation's identity binding; and where a briefing goes.
#include "acp/agent/agent.hpp"
#include "acp/agent/identity.hpp"
#include "acp/agent/restore.hpp"
#include "acp/agent/session.hpp"
#include "acp/agent/sessions.hpp"
#include "acp/client/handler.hpp"
#include "acp/record/records.hpp"
#include "acp/session/sessions.hpp"
#include "version.hpp"

namespace reda_vovu_zira::acp::agent {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kProbeKey = "deza-vezi:config-probe";
constexpr std::string_view kOneOffPrefix = "request:";
constexpr std::string_view kClaudeAdapter = "@agentclientprotocol/claude-agent-acp";

// Probe and one-off conversations keep no dossier.
bool keeps_no_dossier(std::string_view conversation) {
  return conversation == kProbeKey || (conversation.size() >= kOneOffPrefix.size() && conversation.starts_with(kOneOffPrefix));
}

}  // namespace

// The narrow binding of this generation's spec and adapter text; every dossier this generation
// reads or writes goes under it.
std::string Agent::binding() const { return identity::binding_of(spec, adapter); }

asio::awaitable<Status> Agent::save_context(std::string conversation, std::shared_ptr<Session> session) {
  // Nothing is written for these, and the session's briefing is not even read.
  if (keeps_no_dossier(conversation)) co_return Status{};
  auto briefing = co_await session->briefing();
  // Checked after the briefing is awaited; without a recorded process id the dossier could not
  // name its process, so nothing is stored.
  if (!process_id) co_return fail("acp_session_context_invalid: missing agent process id");
  restore::Dossier d;
  d.id = session->id;
  d.process_id = *process_id;
  d.opened = session->opened;
  d.roots = session->roots;
  d.briefing = std::move(briefing);
  {
    // The applied settings, the session table's config and the other fields are copied while
    // applied_mu is held, so they agree with each other as seen by any writer that takes the same
    // lock; the write happens after the lock is released.
    auto guard = co_await session->applied_mu.lock();
    d.applied = session->applied_settings;
    d.config = handler->sessions().config(session->id);
    d.instance = instance;
    if (auto v = adapter_version()) d.adapter_version = std::string(*v);
    d.system_prompt = session->system_prompt;
  }
  co_return write_dossier(conversation, d);
}

Status Agent::write_dossier(std::string_view conversation, const restore::Dossier& dossier) {
  auto value = dossier.encode();
  if (!value.ok()) return fail("acp_session_context_encode: {}", value.error());
  // Stored under the agent id, the conversation and the current binding; an encoding failure
  // stores nothing.
  return records->save_context(id, conversation, binding(), std::move(value).value());
}

Result<std::optional<restore::Dossier>> Agent::retained_dossier(std::string_view conversation, bool discard_stale) {
  DV_TRY_ASSIGN(auto stored, records->context(id, conversation, binding(), discard_stale));
  // No stored dossier is not an error: the caller gets an empty optional.
  if (!stored) return std::optional<restore::Dossier>{};
  auto decoded = restore::Dossier::decode(*stored);
  if (!decoded.ok()) return fail("acp_session_context_invalid: {}", decoded.error());
  auto current = adapter_version();
  // Only a stored adapter version newer than the running one counts as stale; when either version
  // is unknown the dossier is kept.
  if (current && decoded->adapter_version && version::is_newer(*decoded->adapter_version, *current)) {
    if (discard_stale) {
      DV_TRY(records->remove_context(id, conversation));
      return std::optional<restore::Dossier>{};
    }
    return fail(
        "acp_session_identity_changed: the adapter was downgraded from {} to {}; reopen this conversation to start a "
        "new session",
        *decoded->adapter_version, *current);
  }
  return std::optional<restore::Dossier>(std::move(decoded).value());
}

Status Agent::require_dossier(std::string_view conversation) {
  // Without discard_stale a downgrade surfaces as the identity error rather than as kContextLost.
  DV_TRY_ASSIGN(auto dossier, retained_dossier(conversation, false));
  if (!dossier) return fail(std::string(kContextLost));
  return {};
}

std::pair<std::optional<std::string>, std::optional<std::string>> Agent::deliver(
    std::optional<std::string> briefing) const {
  if (!briefing) return {};
  std::string_view package;
  if (adapter) {
    package = *adapter;
    // The package is the adapter text before its last space, or the whole text when it has none;
    // without an adapter it stays empty and the claude check below fails.
    if (auto space = package.rfind(' '); space != std::string_view::npos) package = package.substr(0, space);
  }
  if (adapter && package == kClaudeAdapter) return {std::move(briefing), std::nullopt};
  return {std::nullopt, std::move(briefing)};
}

}  // namespace reda_vovu_zira::acp::agent
