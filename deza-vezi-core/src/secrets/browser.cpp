/*
 * Carries out the four protected browser operations dispatched by execute. login authorizes the
 * reference against the catalog and refuses while a session is stored. It then takes the output
 * gate's write side and checks the login page with a HEAD request to resolved, checked addresses.
 * Next it builds a Session and drives the driver's channel through prepare, value feeding and
 * submit, then stores the session with keep and schedules its expiry. perform and status take the
 * stored session out, confirm its grant against the catalog again, call the driver, and store the
 * session again only when the call succeeds; close takes the session and closes it. The file also
 * parses requests from JSON and holds the process-wide limits and the single-permit semaphore.
 */
#include "secrets/browser.hpp"

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <utility>
#include <vector>

#include "rt/time.hpp"
#include "secrets/catalog.hpp"
#include "secrets/output_gate.hpp"
#include "secrets/policy.hpp"
#include "secrets/provider.hpp"
#include "secrets/resolution.hpp"
#include "secrets/wipe.hpp"

namespace reda_vovu_zira::secrets::browser {

using json::Json;
using browser_policy::BrowserGrant;
using browser_session::Session;

namespace {

// Function-local statics. The limits are read and replaced only under this mutex, through limits()
// and set_limits().
std::mutex& browser_limits_mutex() {
  static std::mutex m;
  return m;
}
Limits& browser_limits_cell() {
  static Limits l;
  return l;
}

// Indexes match the BrowserOperation enumerators in order; operation_of casts an index to the enum
// and operation_name indexes by the enum, so both tables must stay in the same order.
constexpr std::string_view kOperationNames[] = {"login", "action", "status", "close"};

std::optional<BrowserOperation> operation_of(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kOperationNames); ++i)
    if (kOperationNames[i] == name) return static_cast<BrowserOperation>(i);
  return std::nullopt;
}

Result<BrowserOperation> decode_operation(const Json& v) {
  // A null value selects login, as does omitting the element.
  if (v.is_null()) return BrowserOperation::login;
  if (v.is_string()) {
    if (auto op = operation_of(v.get_ref<const std::string&>())) return *op;
    return fail("unknown browser operation");
  }
  // Also accepts an object with one key whose value is null: {"status":null} decodes to status.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    if (auto op = operation_of(v.begin().key())) return *op;
  }
  return fail("unknown browser operation");
}

Result<std::optional<std::string>> decode_action(const Json& v) {
  // Null means no action name.
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return fail("browser action must be a string");
}

// The secret values of one login: wiped however the login ends.
struct LoginValues {
  Json values = Json::object();
  LoginValues() = default;
  LoginValues(const LoginValues&) = delete;
  LoginValues& operator=(const LoginValues&) = delete;
  // Each string value is wiped when this goes out of scope, on every co_return path of login.
  ~LoginValues() {
    // A moved-from value that is no longer an object holds nothing to wipe.
    if (!values.is_object()) return;
    for (auto& item : values.items())
      if (item.value().is_string()) wipe(item.value().get_ref<std::string&>());
  }
};

bool alias_listed(const std::vector<SecretAlias>& aliases, const SecretAlias& alias) {
  for (const SecretAlias& a : aliases)
    if (eq(a, alias)) return true;
  return false;
}

// A reply that is exactly {"<key>":true}.
bool exactly_true(const Json& reply, std::string_view key) {
  // {"performed":true} passes; {"performed":1}, {"performed":false} or any extra key fails.
  return reply.is_object() && reply.size() == 1 && reply.contains(key) && reply.at(std::string(key)).is_boolean() &&
         reply.at(std::string(key)).get<bool>();
}

asio::awaitable<Result<BrowserGrant>> confirmed_grant(const Session& session) {
  auto checking = authorization(session.reference);
  auto fresh = co_await std::move(checking);
  if (!fresh.ok()) co_return std::move(fresh).take_error();
  // Fails when the catalog now gives a different alias entry or grant than the session was opened
  // with.
  if (!eq(fresh->first, session.alias) || !(fresh->second == session.grant)) co_return fail(std::string(kPolicyChanged));
  co_return std::move(fresh->second);
}

// The stored session for `reference`, taken out, with its grant confirmed
// against the catalog; on a refusal after the take the session is dropped.
struct Taken {
  std::unique_ptr<Session> session;
  BrowserGrant grant;
};

// take_session removes the session from storage; if confirmation fails, the unique_ptr is released
// here, which drops the session.
asio::awaitable<Result<Taken>> take_confirmed(std::string reference) {
  auto taking = browser_session::take_session(std::move(reference));
  auto taken = co_await std::move(taking);
  if (!taken.ok()) co_return std::move(taken).take_error();
  std::unique_ptr<Session> session = std::move(taken).value();
  auto confirming = confirmed_grant(*session);
  auto grant = co_await std::move(confirming);
  if (!grant.ok()) co_return std::move(grant).take_error();
  co_return Taken{std::move(session), std::move(grant).value()};
}

Json session_arguments(const Session& session) {
  Json args = Json::object();
  args["session"] = session.driver_session_id;
  return args;
}

}  // namespace

std::string_view operation_name(BrowserOperation operation) {
  // Indexes kOperationNames directly, so it needs an operation within the enum's range.
  return kOperationNames[static_cast<std::size_t>(operation)];
}

Result<BrowserRequest> from_json(const Json& value) {
  BrowserRequest out;
  if (value.is_array()) {
    // The array form holds the reference, then an optional operation, then an optional action; a
    // one-element array means login with no action.
    if (value.empty() || value.size() > 3) return fail("a browser request holds one to three elements");
    if (!value[0].is_string()) return fail("browser reference must be a string");
    out.reference = value[0].get<std::string>();
    if (value.size() > 1) {
      DV_TRY_ASSIGN(out.operation, decode_operation(value[1]));
    }
    if (value.size() > 2) {
      DV_TRY_ASSIGN(out.action, decode_action(value[2]));
    }
    return out;
  }
  if (!value.is_object()) return fail("a browser request is an object or an array");
  bool have_reference = false;
  for (const auto& [key, v] : value.items()) {
    if (key == "reference") {
      if (!v.is_string()) return fail("browser reference must be a string");
      out.reference = v.get<std::string>();
      have_reference = true;
    } else if (key == "operation") {
      DV_TRY_ASSIGN(out.operation, decode_operation(v));
    } else if (key == "action") {
      DV_TRY_ASSIGN(out.action, decode_action(v));
    } else {
      // Any key other than the three known ones rejects the whole request.
      return fail("unknown field `{}`", key);
    }
  }
  if (!have_reference) return fail("missing field `reference`");
  return out;
}

Limits limits() {
  std::lock_guard lock(browser_limits_mutex());
  return browser_limits_cell();
}

void set_limits(Limits l) {
  std::lock_guard lock(browser_limits_mutex());
  browser_limits_cell() = std::move(l);
}

rt::Semaphore& slot() {
  // Allocated once and never deleted, so it is never destroyed; it holds one permit, so one
  // browser operation runs at a time.
  static auto* permits = new rt::Semaphore(1);
  return *permits;
}

bool driver_session_id(const Json& value) {
  if (!value.is_string()) return false;
  const auto& id = value.get_ref<const std::string&>();
  // The length must be exactly 36 and every character a hex digit or '-'; the positions of the
  // dashes are not checked.
  if (id.size() != 36) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

bool submission_status(const Json& value) {
  // Both integer kinds are checked; a float such as 200.0, a string or a negative number fails.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    return n >= 100 && n <= 599;
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    return n >= 100 && n <= 599;
  }
  return false;
}

asio::awaitable<Result<std::pair<SecretAlias, BrowserGrant>>> authorization(std::string reference) {
  auto parsed = resolution::parse_reference(reference);
  if (!parsed.ok()) co_return std::move(parsed).take_error();
  auto& cat = catalog();
  auto guard = co_await cat.mutex.lock();
  const SecretAlias* entry = nullptr;
  for (const SecretAlias& a : cat.aliases)
    if (a.alias == parsed->alias) {
      entry = &a;
      break;
    }
  if (entry == nullptr) co_return fail(std::string(kAliasMissing));
  const BrowserGrant* found = nullptr;
  for (const auto& usage : entry->usages) {
    const auto* grant = std::get_if<BrowserGrant>(&usage);
    if (grant == nullptr || grant->field != parsed->field) continue;
    // Two browser grants for the same field are refused instead of picking the first one.
    if (found != nullptr) co_return fail(std::string(kTwoPolicies));
    found = grant;
  }
  if (found == nullptr) co_return fail(std::string(kNotAllowed));
  // The entry and grant are copied out so they outlive the catalog lock released on return.
  co_return std::make_pair(*entry, *found);
}

asio::awaitable<Result<Json>> login(std::string reference, host::Paths paths) {
  // A single snapshot, so a set_limits call during this login does not change the limits it uses.
  const Limits bounds = limits();
  // 1. What the catalog grants.
  auto authorizing = authorization(reference);
  auto authorized = co_await std::move(authorizing);
  if (!authorized.ok()) co_return std::move(authorized).take_error();
  auto [alias, grant] = std::move(authorized).value();

  // 2. One session at a time.
  {
    auto& held = browser_session::active();
    auto guard = co_await held.mutex.lock();
    // The check holds the session mutex only for this block.
    if (held.session) co_return fail(std::string(kSessionOpen));
  }

  // 3. The driver and its private channel.
  auto looking = mcp::execution::ProtectedBrowserPeer::lookup(grant.server);
  auto channel = co_await std::move(looking);
  if (!channel.ok()) co_return std::move(channel).take_error();

  // 4. The output gate's write side: ordinary local tools stop starting now.
  std::optional<rt::WriteGuard> gate;
  {
    auto writing = output_gate::gate().write();
    auto waited = rt::with_timeout(std::move(writing), bounds.gate_wait);
    auto got = co_await std::move(waited);
    // with_timeout gives an empty result when gate_wait elapses before the write side is granted.
    if (!got) co_return fail(std::string(kGateBusy));
    gate.emplace(std::move(*got));
  }

  // 5 to 10. The login page answers with a success over the checked addresses.
  auto page = policy::https_url(grant.page_url);
  if (!page.ok()) co_return std::move(page).take_error();
  auto preflight_grant = grant.preflight_grant();
  if (!preflight_grant.ok()) co_return std::move(preflight_grant).take_error();
  auto resolving = http_network::addresses(*page, grant.allow_private, bounds.resolver);
  auto checked = co_await std::move(resolving);
  if (!checked.ok()) co_return std::move(checked).take_error();
  auto client = http_network::client_pinned(*page, *preflight_grant, *checked, bounds.preflight);
  if (!client.ok()) co_return std::move(client).take_error();
  http_network::PinnedRequest head;
  head.method = "HEAD";
  auto sending = client->send(std::move(head));
  auto answered = co_await std::move(sending);
  if (!answered.ok()) {
    // A redirect is reported as a status failure; every other send error is reported as a general
    // preflight failure.
    if (answered.error() == http_network::kRedirect) co_return fail(std::string(kPreflightStatus));
    co_return fail(std::string(kPreflightFailed));
  }
  // Only a 2xx answer passes: 301 or 404 fails here.
  if (answered->status < 200 || answered->status > 299) co_return fail(std::string(kPreflightStatus));

  // 11. From here on a failure drops the session, whose clean-up closes the driver's.
  auto ex = co_await asio::this_coro::executor;
  // The session takes over the gate and channel, so any co_return from here on destroys it and
  // lets it clean up.
  auto session = std::make_unique<Session>(ex, reference, std::move(alias), std::move(grant), std::move(*channel),
                                           std::move(*gate));
  gate.reset();

  // 12 to 14. The grant as the driver reads it, pinned to the address just checked.
  Json policy;
  try {
    policy = browser_policy::to_json(session->grant);
    (void)policy.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    co_return fail(std::string(kInvalidPolicy));
  }
  const http_network::SocketAddress remote = answered->remote;
  bool confirmed = false;
  for (const auto& a : *checked)
    if (a == remote) confirmed = true;
  // The answering address must be one of those resolved and checked, with a non-zero port; its IP
  // is then pinned into the policy sent to the driver.
  if (!confirmed || remote.port == 0) co_return fail(std::string(kUncheckedAddress));
  policy["address"] = remote.ip.text();

  // 15 to 17. The driver opens the page and checks the form.
  auto preparing = browser_session::call(session->channel, "__radi_browser_prepare", std::move(policy));
  auto prepared = co_await std::move(preparing);
  if (!prepared.ok()) co_return std::move(prepared).take_error();
  // The reply must carry a valid session id, e.g. {"session":"<36-char id>","ready":true}.
  if (!prepared->is_object() || !prepared->contains("session") || !driver_session_id(prepared->at("session")))
    co_return fail(std::string(kInvalidSession));
  // The id is stored before the ready check, so a session dropped on a form failure already
  // carries it.
  session->driver_session_id = prepared->at("session").get<std::string>();
  // Exactly two keys are accepted, "session" and "ready", and "ready" must be true.
  if (prepared->size() != 2 || !prepared->contains("ready") || !(prepared->at("ready") == Json(true)))
    co_return fail(std::string(kFormNotConfirmed));

  // 18. The values, read only now that the driver waits for them.
  LoginValues values;
  for (const auto& binding : session->grant.bindings) {
    auto reading = provider::resolve(paths, session->alias, binding.field);
    auto read = co_await std::move(reading);
    if (!read.ok()) co_return std::move(read).take_error();
    // The value is copied into values, which wipes its copy on exit, and the read copy is wiped at
    // once.
    values.values[binding.field] = read.value();
    wipe(read.value());
  }

  // 19. The alias must still be the one authorized.
  {
    auto& cat = catalog();
    auto guard = co_await cat.mutex.lock();
    // The catalog is checked again after the values are read; an alias removed or edited meanwhile
    // stops the login before anything is sent.
    if (!alias_listed(cat.aliases, session->alias)) co_return fail(std::string(kChangedBeforeSubmit));
  }

  // 20. The values leave on the private channel only.
  {
    Json sent = std::move(values.values);
    // values now holds an empty object, so its destructor wipes nothing further.
    values.values = Json::object();
    auto feeding = session->channel.feed(session->driver_session_id, std::move(sent));
    auto fed = co_await std::move(feeding);
    if (!fed.ok()) co_return std::move(fed).take_error();
  }

  // 21 to 23. The driver fills the form and submits it.
  auto submitting = browser_session::call(session->channel, "__radi_browser_submit", session_arguments(*session));
  auto submitted = co_await std::move(submitting);
  if (!submitted.ok()) co_return std::move(submitted).take_error();
  if (!submitted->is_object() || !submitted->contains("status") || !submission_status(submitted->at("status")))
    co_return fail(std::string(kInvalidSubmission));
  // The reply must have exactly "status" and "submitted", with "submitted" true.
  if (submitted->size() != 2 || !submitted->contains("submitted") || !(submitted->at("submitted") == Json(true)))
    co_return fail(std::string(kInvalidSubmission));
  const Json status_code = submitted->at("status");

  // 24 to 26. Stored, checked against the catalog once more, and left to expire.
  std::weak_ptr<const int> token = session->liveness_token;
  co_await browser_session::keep(std::move(session), false);
  browser_session::expire(ex, std::move(token));

  Json out = Json::object();
  out["submitted"] = true;
  out["status"] = status_code;
  co_return out;
}

asio::awaitable<Result<Json>> perform(std::string reference, std::optional<std::string> action) {
  auto taking = take_confirmed(std::move(reference));
  auto taken = co_await std::move(taking);
  if (!taken.ok()) co_return std::move(taken).take_error();
  std::unique_ptr<Session> session = std::move(taken->session);
  const BrowserGrant* grant = &taken->grant;
  // Checked after the take, so a request without an action drops the stored session.
  if (!action) co_return fail(std::string(kActionNameMissing));
  bool allowed = false;
  for (const auto& a : grant->actions)
    if (a.name == *action) allowed = true;
  if (!allowed) co_return fail(std::string(kActionNotAllowed));
  Json args = session_arguments(*session);
  args["action"] = *action;
  auto acting = browser_session::call(session->channel, "__radi_browser_action", std::move(args));
  auto acted = co_await std::move(acting);
  if (!acted.ok()) co_return std::move(acted).take_error();
  if (!exactly_true(*acted, "performed")) co_return fail(std::string(kInvalidAction));
  // Stored again only after a confirmed action; every earlier failure drops the session.
  co_await browser_session::keep(std::move(session));
  co_return Json{{"performed", true}};
}

asio::awaitable<Result<Json>> status(std::string reference) {
  auto taking = take_confirmed(std::move(reference));
  auto taken = co_await std::move(taking);
  if (!taken.ok()) co_return std::move(taken).take_error();
  std::unique_ptr<Session> session = std::move(taken->session);
  auto asking = browser_session::call(session->channel, "__radi_browser_status", session_arguments(*session));
  auto answer = co_await std::move(asking);
  if (!answer.ok()) co_return std::move(answer).take_error();
  const Json expected = Json{{"active", true}, {"submitted", true}};
  // Only exactly {"active":true,"submitted":true} keeps the session; any other answer drops it.
  const bool alive = answer->is_object() && answer->size() == 2 && answer->contains("active") &&
                     answer->contains("submitted") && answer->at("active") == Json(true) &&
                     answer->at("submitted") == Json(true);
  if (!alive) co_return fail(std::string(kSessionEnded));
  co_await browser_session::keep(std::move(session));
  co_return expected;
}

asio::awaitable<Result<Json>> close(std::string reference) {
  auto taking = browser_session::take_session(std::move(reference));
  auto taken = co_await std::move(taking);
  if (!taken.ok()) co_return std::move(taken).take_error();
  // Unlike perform and status, close does not confirm the grant again, so a session whose policy
  // has changed can still be closed.
  co_await Session::close(std::move(taken).value());
  co_return Json{{"closed", true}};
}

asio::awaitable<Result<Json>> execute(BrowserRequest request, host::Paths paths) {
  switch (request.operation) {
    case BrowserOperation::login: {
      auto running = login(std::move(request.reference), std::move(paths));
      co_return co_await std::move(running);
    }
    case BrowserOperation::action: {
      auto running = perform(std::move(request.reference), std::move(request.action));
      co_return co_await std::move(running);
    }
    case BrowserOperation::status: {
      auto running = status(std::move(request.reference));
      co_return co_await std::move(running);
    }
    case BrowserOperation::close: {
      auto running = close(std::move(request.reference));
      co_return co_await std::move(running);
    }
  }
  // Reached only by a value outside the four enumerators.
  co_return fail("unknown browser operation");
}

}  // namespace reda_vovu_zira::secrets::browser
