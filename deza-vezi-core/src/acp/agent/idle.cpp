// The idle release of one generation: sessions nobody used for the limit are
// closed on the agent; they are loaded back on their next turn when the agent
// can load sessions, and forgotten with their slot otherwise.
#include <chrono>
#include <tuple>
#include <vector>

#include "acp/agent/agent.hpp"
#include "acp/agent/session.hpp"
#include "acp/agent/sessions.hpp"
#include "acp/client/handler.hpp"
#include "acp/session/sessions.hpp"
#include "log.hpp"

namespace reda_vovu_zira::acp::agent {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> idle_log() {
  static auto l = log::get("reda_vovu_zira::acp::agent::sessions");
  return l;
}

// Without session loading, a released session is forgotten rather than reloaded, so a fixed
// one-day limit replaces `seconds` in that case.
constexpr std::uint64_t kNoLoadLimitSecs = 86400;

}  // namespace

// Returns the pair (released, forgotten). Counts grow only for sessions whose release claim
// succeeds. When the agent can load, a released session is only counted. Otherwise it is also
// dropped from the handler's table and its slot.
asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> Agent::release_idle(std::uint64_t seconds) {
  std::uint64_t released = 0;
  std::uint64_t forgotten = 0;
  // An agent that cannot close sessions gets nothing released: the result is (0, 0).
  if (!supports_close) co_return std::make_pair(released, forgotten);
  const std::uint64_t secs = supports_load ? seconds : kNoLoadLimitSecs;
  const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs));

  // Ready sessions are copied out under `slots_mu`, so the lock is not held across the claim and
  // close awaits below.
  std::vector<std::pair<std::string, std::shared_ptr<Session>>> opened;
  {
    auto guard = co_await slots_mu.lock();
    for (const auto& entry : slots)
      if (auto session = entry.second->ready()) opened.emplace_back(entry.first, std::move(session));
  }

  for (auto& entry : opened) {
    const std::string& key = entry.first;
    const std::shared_ptr<Session>& session = entry.second;
    auto claimed = co_await session->claim_for_release(limit);
    // A session whose claim comes back empty is skipped untouched.
    if (!claimed) continue;
    auto closed = co_await close_on_agent(session->id);
    // A failed close is only logged. The session is still counted and, without load support, still
    // forgotten.
    if (!closed.ok())
      idle_log()->warn("acp: '{}' would not close idle session {}: {}", name, session->id, closed.error());
    if (supports_load) {
      ++released;
      idle_log()->info("acp: '{}' released idle session {} (it will be loaded back on the next turn)", name,
                       session->id);
    } else {
      handler->sessions().forget(session->id);
      {
        auto guard = co_await slots_mu.lock();
        // The slot is erased only if it still holds this very session. A slot reopened under the
        // same key meanwhile is left alone.
        if (auto it = slots.find(key); it != slots.end() && it->second->ready() == session) slots.erase(it);
      }
      ++forgotten;
      idle_log()->info(
          "acp: '{}' closed idle session {} — it cannot be loaded back, so the conversation requires an explicit "
          "reopen",
          name, session->id);
    }
    // The claim is dropped only after the bookkeeping above.
    claimed.reset();
  }
  co_return std::make_pair(released, forgotten);
}

}  // namespace reda_vovu_zira::acp::agent
