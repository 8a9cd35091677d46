// The conversation slot table of a generation and the session management
// requests: one opening per new conversation shared by its waiters, the
// capacity limits, giving up a released session's place, closing and retiring.
#include "acp/agent/sessions.hpp"

#include <boost/asio/this_coro.hpp>

#include "acp/agent/agent.hpp"
#include "acp/agent/opening.hpp"
#include "acp/agent/restore.hpp"
#include "acp/client/handler.hpp"
#include "acp/proto/peer.hpp"
#include "acp/record/records.hpp"
#include "acp/session/sessions.hpp"
#include "acp/stderr/capture.hpp"
#include "log.hpp"
#include "rt/task.hpp"

namespace reda_vovu_zira::acp::agent {

namespace asio = boost::asio;

namespace {

// The logger is looked up once, on the first call, through a function-local static; every later
// call returns that same shared logger.
std::shared_ptr<spdlog::logger> sessions_log() {
  static auto l = log::get("reda_vovu_zira::acp::agent::sessions");
  return l;
}

// This is a separate logger for the restore side. evicted_here uses it to warn when a
// conversation's dossier cannot be read.
std::shared_ptr<spdlog::logger> restore_log() {
  static auto l = log::get("reda_vovu_zira::acp::agent::restore");
  return l;
}

}  // namespace

// --- the slot -----------------------------------------------------------------

SessionSlot::SessionSlot() : cell(rt::watch<std::optional<SlotResult>>(std::nullopt).first) {}

// Reads the cell without waiting. It returns the session only when one was published; an empty
// cell (still opening) and an error text both give nullptr, so a caller cannot tell those two
// cases apart from this result.
std::shared_ptr<Session> SessionSlot::ready() const {
  auto v = cell.borrow();
  if (!v) return nullptr;
  if (auto* s = std::get_if<std::shared_ptr<Session>>(&*v)) return *s;
  return nullptr;
}

// The assignment happens only while the cell is empty. Of the opening task, OpeningGuard and
// close_session's kClosedWhileOpening, whichever publishes first is kept and the rest are dropped.
void SessionSlot::complete(SlotResult result) const {
  cell.send_modify([&](std::optional<SlotResult>& v) {
    if (!v) v = std::move(result);
  });
}

// Subscribes, then loops: a present value returns the session or fails with the published text; an
// empty value waits for the next change.
asio::awaitable<Result<std::shared_ptr<Session>>> SessionSlot::wait() const {
  auto rx = cell.subscribe();
  for (;;) {
    auto v = rx.borrow_and_update();
    if (v) {
      if (auto* s = std::get_if<std::shared_ptr<Session>>(&*v)) co_return *s;
      co_return fail(std::get<std::string>(*v));
    }
    // changed() gives false when the cell can no longer change. That is reported with the same
    // text OpeningGuard publishes.
    if (!co_await rx.changed()) co_return fail("session opener stopped before completion");
  }
}

// Because complete keeps only the first result, this text reaches waiters only when the opening
// ended without publishing anything, for example when its task is dropped part-way.
OpeningGuard::~OpeningGuard() {
  if (slot_) slot_->complete(std::string("session opener stopped before completion"));
}

// --- management requests -------------------------------------------------------

asio::awaitable<Result<json::Json>> Agent::session_call(std::string method, json::Json params) {
  // The expiry text is also the marker given to request_within. An error equal to it is a timeout
  // and is returned unchanged; any other error is explained against the captured stderr tail. For
  // method "session/close" the marker is "session/close timed out".
  auto expiry = fmt::format("{} timed out", method);
  auto answer = co_await peer->request_within(method, std::move(params), session_limits.management, expiry);
  if (answer.ok()) co_return std::move(answer).value();
  if (answer.error() == expiry) co_return std::move(answer).take_error();
  co_return fail(stderr::explain(answer.error(), *stderr_tail));
}

// Sends session/close with only the sessionId. The answer's content is discarded; only success or
// the error is kept.
asio::awaitable<Status> Agent::close_on_agent(std::string session_id) {
  json::Json params = json::Json::object();
  params["sessionId"] = std::move(session_id);
  auto answer = co_await session_call("session/close", std::move(params));
  if (!answer.ok()) co_return std::move(answer).take_error();
  co_return Status{};
}

// --- the slot table -------------------------------------------------------------

namespace sessions {

// Skips slots that are still opening or failed, slots or sessions someone else references, and
// sessions not in the released state. Among the rest it keeps the smallest last_use, returned with
// its key so the caller can erase that slot.
asio::awaitable<std::optional<std::tuple<Clock::time_point, std::string, std::shared_ptr<Session>>>>
least_recent_released(const SlotMap& slots) {
  std::optional<std::tuple<Clock::time_point, std::string, std::shared_ptr<Session>>> best;
  for (const auto& entry : slots) {
    const std::string& key = entry.first;
    const std::shared_ptr<SessionSlot>& slot = entry.second;
    auto session = slot->ready();
    if (!session) continue;
    // Only the map holds the slot; only the slot and this walk hold the session.
    if (slot.use_count() != 1 || session.use_count() != 2) continue;
    if (!(co_await session->life()).is_released()) continue;
    auto used = co_await session->last_use();
    // The comparison is strict, so on equal times the first key in the map's sorted order is kept.
    if (!best || used < std::get<0>(*best)) best.emplace(used, key, std::move(session));
  }
  co_return best;
}

}  // namespace sessions

namespace {

// Gives the place of the least recently used released session up (the
// slot-map lock is held).
asio::awaitable<Status> make_room(Agent& agent) {
  // With no released, unreferenced session, the new opening fails with the capacity text and
  // nothing is removed.
  auto candidate = co_await sessions::least_recent_released(agent.slots);
  if (!candidate) co_return fail("ACP session capacity exceeded; close an idle conversation");
  const std::string key = std::get<1>(*candidate);
  const std::shared_ptr<Session> session = std::get<2>(*candidate);
  // Drops the tuple, so only the local key and session copies remain from the walk.
  candidate.reset();
  // The dossier is saved before the slot is erased. If saving fails, the released conversation
  // keeps its place and the new opening fails with the save error.
  auto saved = co_await agent.save_context(key, session);
  if (!saved.ok()) co_return saved;
  agent.slots.erase(key);
  // The session is dropped from the slot map and from the handler's session table only; the agent
  // is not sent session/close here.
  agent.handler->sessions().forget(session->id);
  sessions_log()->info(
      "acp: '{}' gave the place of released session {} up to a new conversation (it will be restored from its "
      "dossier on its next turn)",
      agent.name, session->id);
  co_return Status{};
}

}  // namespace

// This is the explicit-open path, so no retained dossier is required.
asio::awaitable<Result<std::shared_ptr<Session>>> Agent::session_for(std::string key, types::OpenOptions options) {
  co_return co_await session_for_known(std::move(key), std::move(options), true);
}

// Under slots_mu, a caller either joins the key's existing slot or creates one and spawns its
// opening, so concurrent callers for one key share a single opening. The wait happens after the
// lock is released, so openings of other keys are not held up.
asio::awaitable<Result<std::shared_ptr<Session>>> Agent::session_for_known(std::string key, types::OpenOptions options,
                                                                          bool explicit_open) {
  std::shared_ptr<SessionSlot> slot;
  {
    auto ex = co_await asio::this_coro::executor;
    auto guard = co_await slots_mu.lock();
    if (auto it = slots.find(key); it != slots.end()) {
      slot = it->second;
    } else {
      // Implicit opens, which come from known_session, need a retained dossier. This is checked
      // before a permit or a place is taken.
      if (!explicit_open) DV_CO_TRY(require_dossier(key));
      // The permit is taken without waiting and moved into the opening task.
      auto permit = openings.try_acquire();
      if (!permit) co_return fail("ACP opening capacity exceeded");
      // At kSlots slots, one released conversation must give up its place first; if that fails, no
      // slot is added.
      if (slots.size() >= kSlots) DV_CO_TRY(co_await make_room(*this));
      slot = std::make_shared<SessionSlot>();
      slots.emplace(key, slot);
      opening::spawn(ex, shared_from_this(), slot, key, std::move(options), explicit_open, std::move(*permit));
    }
  }
  auto result = co_await slot->wait();
  if (result.ok()) co_return result;
  {
    auto guard = co_await slots_mu.lock();
    // Every waiter of a failed slot tries this, but it erases only while the map still holds this
    // very slot. A slot that close_session already removed, or a newer slot for the key, is left
    // alone.
    if (auto it = slots.find(key); it != slots.end() && it->second == slot) slots.erase(it);
  }
  co_return result;
}

// A management permit is held for the whole call. The hold returned by live_session is kept while
// info is read and dropped before returning.
asio::awaitable<Result<types::SessionInfo>> Agent::open_session(std::string key, types::OpenOptions options) {
  auto permit = management_calls.try_acquire();
  if (!permit) co_return fail("ACP management call capacity exceeded");
  DV_CO_TRY_ASSIGN(auto session, co_await session_for(std::move(key), std::move(options)));
  DV_CO_TRY_ASSIGN(auto held, co_await live_session(session));
  auto out = info(session->id);
  held.reset();
  co_return out;
}

// Never waits for an opening: an existing slot yields its ready session, or nullptr while opening
// or after failure. With no slot, the conversation is reopened only when evicted_here holds;
// otherwise the result is an empty pointer.
asio::awaitable<Result<std::shared_ptr<Session>>> Agent::known_session(std::string key) {
  std::shared_ptr<SessionSlot> slot;
  {
    auto guard = co_await slots_mu.lock();
    if (auto it = slots.find(key); it != slots.end()) slot = it->second;
  }
  if (slot) co_return slot->ready();
  if (!evicted_here(key)) co_return std::shared_ptr<Session>{};
  co_return co_await session_for_known(std::move(key), types::OpenOptions{}, false);
}

// True only when the agent supports loading and the retained dossier names this same instance. A
// dossier read error is logged and counts as false.
bool Agent::evicted_here(std::string_view key) {
  auto dossier = retained_dossier(key, false);
  if (!dossier.ok()) {
    restore_log()->warn("acp[{}]: conversation {}: {}", id, key, dossier.error());
    return false;
  }
  if (!*dossier) return false;
  return supports_load && (*dossier)->instance && *(*dossier)->instance == instance;
}

// The dossier is removed before the slot is looked up, so a removal error leaves the slot in
// place. With no slot, the result says whether a dossier existed; once a slot is removed, the
// result is true.
asio::awaitable<Result<bool>> Agent::close_session(std::string key) {
  std::shared_ptr<SessionSlot> removed_slot;
  bool removed_context = false;
  {
    auto guard = co_await slots_mu.lock();
    DV_CO_TRY_ASSIGN(removed_context, records->remove_context(id, key));
    auto it = slots.find(key);
    if (it == slots.end()) co_return removed_context;
    removed_slot = std::move(it->second);
    slots.erase(it);
  }
  if (auto session = removed_slot->ready()) {
    DV_CO_TRY(co_await retire_session(std::move(session)));
    co_return true;
  }
  // A slot still opening gets kClosedWhileOpening, which reaches its waiters unless the opening
  // had already published.
  removed_slot->complete(std::string(kClosedWhileOpening));
  co_return true;
}

// The session is forgotten locally before claim_for_close. A session that was already released
// needs no remote close. Without session/close support, only the local forget happens.
asio::awaitable<Status> Agent::retire_session(std::shared_ptr<Session> session) {
  handler->sessions().forget(session->id);
  auto before = co_await session->claim_for_close();
  if (before.is_released()) co_return Status{};
  if (supports_close) co_return co_await close_on_agent(session->id);
  sessions_log()->debug("acp: '{}' has no session/close — forgot {} locally", name, session->id);
  co_return Status{};
}

// Fire-and-forget close on a spawned task. The captured shared_from_this keeps the agent alive
// until the task ends, and a failure is only logged.
void Agent::give_back(const asio::any_io_executor& ex, std::string key) {
  auto self = shared_from_this();
  rt::spawn(
      ex,
      [self, key = std::move(key)]() -> asio::awaitable<void> {
        auto closed = co_await self->close_session(key);
        if (!closed.ok())
          sessions_log()->warn("acp: '{}' could not close the session of {}: {}", self->name, key, closed.error());
      },
      "acp give back");
}

}  // namespace reda_vovu_zira::acp::agent
