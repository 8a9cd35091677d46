/*
 * Keeps at most one protected browser session in a process-wide slot. An operation takes the
 * session out with `take_session` and returns it with `keep`, which then runs `invalidate` to end
 * it if its alias no longer appears unchanged in the catalog. `expire` polls the slot and ends a
 * session idle too long, recognising it by its liveness token. Ending a session runs `cleanup`,
 * which asks the driver to close, stops the driver when the close is not confirmed, and releases
 * the write guard last. The slot lock is always taken before the catalog lock.
 */
#include "secrets/browser_session.hpp"

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <utility>

#include "rt/task.hpp"
#include "rt/time.hpp"
#include "secrets/catalog.hpp"

namespace reda_vovu_zira::secrets::browser_session {

using json::Json;

namespace {

// A plain mutex, since the limits are read from coroutines and replaced by tests and no await
// happens while it is held.
std::mutex& limits_mutex() {
  static std::mutex m;
  return m;
}
Limits& limits_cell() {
  static Limits l;
  return l;
}

// Status texts longer than this are refused before JSON parsing.
constexpr std::size_t kMaxStatusText = 1024;

// Spawns the clean-up of a session's channel and guard; the task owns both.
rt::Task spawn_cleanup(const asio::any_io_executor& ex, mcp::execution::ProtectedBrowserPeer channel,
                       rt::WriteGuard guard) {
  // The shared `Held` keeps the channel and guard alive inside the coroutine until `cleanup` has
  // finished, independent of the caller's frame.
  struct Held {
    mcp::execution::ProtectedBrowserPeer channel;
    rt::WriteGuard guard;
  };
  auto held = std::make_shared<Held>(Held{std::move(channel), std::move(guard)});
  return rt::spawn(
      ex, [held]() -> asio::awaitable<void> { co_await cleanup(held->channel, std::move(held->guard)); },
      "protected browser cleanup");
}

// `eq` compares whole aliases, so an alias changed in any way counts as no longer listed.
bool alias_listed(const std::vector<SecretAlias>& aliases, const SecretAlias& alias) {
  for (const SecretAlias& a : aliases)
    if (eq(a, alias)) return true;
  return false;
}

}  // namespace

// Returns a copy, so a caller is unaffected by a later `set_limits`.
Limits limits() {
  std::lock_guard lock(limits_mutex());
  return limits_cell();
}

void set_limits(Limits l) {
  std::lock_guard lock(limits_mutex());
  limits_cell() = l;
}

Session::Session(asio::any_io_executor ex, std::string reference_, SecretAlias alias_,
                 browser_policy::BrowserGrant grant_, mcp::execution::ProtectedBrowserPeer channel_,
                 rt::WriteGuard guard_)
    : reference(std::move(reference_)),
      alias(std::move(alias_)),
      grant(std::move(grant_)),
      channel(std::move(channel_)),
      last_use(std::chrono::steady_clock::now()),
      liveness_token(std::make_shared<const int>(0)),
      guard(std::move(guard_)),
      ex_(std::move(ex)) {}

// An empty guard means `close` already ran the clean-up, so nothing is left to do.
Session::~Session() {
  if (!guard) return;
  rt::WriteGuard held = std::move(*guard);
  // A moved-from optional stays engaged, so it is reset explicitly; otherwise `close` or a second
  // path could see a guard still present.
  guard.reset();
  try {
    // If spawning throws, `held` is destroyed at the end of the scope, which releases the guard
    // without any driver close.
    spawn_cleanup(ex_, channel, std::move(held));
  } catch (...) {
    // Nothing can be reported from here; the guard is released with `held`.
  }
}

// Clears `guard` before spawning, so the destructor run by `session.reset()` finds nothing and
// starts no second clean-up.
asio::awaitable<void> Session::close(std::unique_ptr<Session> session) {
  if (!session) co_return;
  if (session->guard) {
    rt::WriteGuard held = std::move(*session->guard);
    session->guard.reset();
    rt::Task task = spawn_cleanup(session->ex_, session->channel, std::move(held));
    (void)co_await task.join();
  }
  session.reset();
}

Slot& active() {
  // Allocated on the heap and never freed, so it outlives static destruction.
  static Slot* slot = new Slot();  // never destroyed: sessions may outlive static destruction order
  return *slot;
}

// A reply is accepted only as an object whose `isError` is absent or exactly false and whose
// `content` holds exactly one object with a string `text` of at most 1024 bytes that parses as
// JSON. For example, `"isError": null` fails with `kFailed`.
asio::awaitable<Result<Json>> call(mcp::execution::ProtectedBrowserPeer channel, std::string tool, Json arguments) {
  if (!arguments.is_object()) co_return fail(std::string(kBadArguments));
  Json params = Json::object();
  params["name"] = std::move(tool);
  params["arguments"] = std::move(arguments);
  const mcp::Peer& peer = channel.peer();
  auto requesting = peer.request("tools/call", std::move(params));
  // The timeout covers the whole request and answer; an empty result means it ran out.
  auto bounded = rt::with_timeout(std::move(requesting), limits().call);
  auto answered = co_await std::move(bounded);
  if (!answered) co_return fail(std::string(kTimedOut));
  if (!answered->ok()) co_return fail(std::string(kTransport));
  const Json& result = answered->value();
  if (!result.is_object()) co_return fail(std::string(kFailed));
  if (auto flag = result.find("isError"); flag != result.end() && !(flag->is_boolean() && !flag->get<bool>()))
    co_return fail(std::string(kFailed));
  auto content = result.find("content");
  if (content == result.end() || !content->is_array() || content->size() != 1) co_return fail(std::string(kFailed));
  const Json& block = content->front();
  if (!block.is_object()) co_return fail(std::string(kBadStatus));
  auto text = block.find("text");
  if (text == block.end() || !text->is_string()) co_return fail(std::string(kBadStatus));
  const std::string& body = text->get_ref<const std::string&>();
  if (body.size() > kMaxStatusText) co_return fail(std::string(kBadStatus));
  auto parsed = json::parse(body);
  if (!parsed.ok()) co_return fail(std::string(kBadStatus));
  co_return std::move(parsed).value();
}

// Moving the session out leaves the slot empty during an operation, so expiry and catalog checks
// pass it over until `keep` returns it.
asio::awaitable<Result<std::unique_ptr<Session>>> take_session(std::string reference) {
  auto& slot = active();
  auto guard = co_await slot.mutex.lock();
  if (!slot.session || slot.session->reference != reference) co_return fail(std::string(kNoSession));
  co_return std::move(slot.session);
}

asio::awaitable<void> keep(std::unique_ptr<Session> session, bool fresh_use) {
  if (fresh_use) session->last_use = std::chrono::steady_clock::now();
  std::unique_ptr<Session> previous;
  {
    auto& slot = active();
    auto guard = co_await slot.mutex.lock();
    // The displaced session is destroyed only after the lock is released, so its clean-up is
    // spawned outside the slot lock.
    previous = std::exchange(slot.session, std::move(session));
  }
  previous.reset();  // a session already stored ends here
  // The session just stored may be ended at once if its alias left the catalog while it was out of
  // the slot.
  co_await invalidate();
}

asio::awaitable<void> invalidate() {
  std::unique_ptr<Session> ended;
  {
    auto& slot = active();
    // Slot before catalog, the same order `set_catalog` uses, so the two cannot deadlock.
    auto slot_guard = co_await slot.mutex.lock();
    auto& cat = catalog();
    auto catalog_guard = co_await cat.mutex.lock();
    if (slot.session && !alias_listed(cat.aliases, slot.session->alias)) ended = std::move(slot.session);
    catalog_guard.unlock();
    slot_guard.unlock();
  }
  // Destroyed only after both locks are released; the destructor spawns its clean-up.
  ended.reset();
}

void expire(const asio::any_io_executor& ex, std::weak_ptr<const int> token) {
  rt::spawn(
      ex,
      [token = std::move(token)]() -> asio::awaitable<void> {
        for (;;) {
          // With the defaults (idle 300000 ms, tick 30000 ms), a session is ended between 300 and
          // 330 seconds after its last use.
          co_await rt::sleep(limits().tick);
          // An expired token means the session was already destroyed elsewhere.
          if (token.expired()) co_return;
          std::unique_ptr<Session> ended;
          {
            auto& slot = active();
            auto guard = co_await slot.mutex.lock();
            // `continue` leaves the block and releases the lock before the next sleep.
            if (!slot.session) continue;  // none, or out for an operation
            auto mine = token.lock();
            // A different session now holds the slot, so this task's session has ended and the
            // task stops.
            if (!mine || slot.session->liveness_token != mine) co_return;
            if (std::chrono::steady_clock::now() - slot.session->last_use < limits().idle) continue;
            ended = std::move(slot.session);
          }
          ended.reset();
          co_return;
        }
      },
      "protected browser expiry");
}

// Unlike the destructor path, this waits until the driver close or stop and the guard release have
// finished.
asio::awaitable<void> close_all() {
  std::unique_ptr<Session> taken;
  {
    auto& slot = active();
    auto guard = co_await slot.mutex.lock();
    taken = std::move(slot.session);
  }
  if (taken) co_await Session::close(std::move(taken));
}

asio::awaitable<void> cleanup(mcp::execution::ProtectedBrowserPeer channel, rt::WriteGuard guard) {
  auto closing = call(channel, "__radi_browser_close", Json::object());
  Result<Json> closed = co_await std::move(closing);
  // Only exactly {"closed":true} counts as confirmed; extra members or a failed call lead to
  // stopping the driver.
  const bool confirmed = closed.ok() && closed->is_object() && closed->size() == 1 && closed->contains("closed") &&
                         closed->at("closed").is_boolean() && closed->at("closed").get<bool>();
  if (!confirmed) co_await channel.stop();
  // Released last, so the output gate reopens only after the browser is closed or the driver is
  // stopped.
  guard.unlock();
}

}  // namespace reda_vovu_zira::secrets::browser_session
