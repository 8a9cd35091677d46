/*
 * Fakes the desktop pairing and agent HTTP API on top of a Service for tests. The constructor
 * registers routes whose handlers call Impl members through a weak pointer, so a request that
 * arrives after the ServiceApi is gone gets a 404. Pairings with their start times, the
 * token-to-account map, per-account agent lists and queued fault answers all sit under one mutex.
 * Each handler first pops a queued fault for its route before doing real work. Test-side methods
 * such as approve, deny, expire, fault and wait_pairing change or watch that same state, and init
 * and claim notify `changed` so wait_pairing can wake.
 */
#include "testkit/service_api.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>

namespace testkit {

using reda_vovu_zira::json::Json;

struct ServiceApi::Impl {
  Service* service = nullptr;
  ApiOptions options;
  std::string base_url;

  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<Pairing> pairings;
  // Parallel to `pairings` by index: claim finds a pairing's start time from its offset in
  // `pairings`, so both vectors must be pushed together and never reordered.
  std::vector<Clock::time_point> started;
  std::map<std::string, std::string> accounts;  // token -> account
  std::map<std::string, std::vector<Json>> agents;
  // A FIFO of canned answers per route; each request on that route consumes one before any normal
  // handling, so queuing two makes the next two requests fail.
  std::map<ApiRoute, std::deque<HttpResponse>> faults;
  // Shared by all accounts, so agent ids are unique across accounts; the first agent created is
  // "agt-1".
  std::size_t next_agent = 1;
  std::mt19937_64 rng{std::random_device{}()};

  // Each character comes from the low 4 bits of one 64-bit draw, so n = 4 gives four hex
  // characters.
  std::string random_hex(std::size_t n) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(hex[rng() & 0xF]);
    return out;
  }

  std::optional<HttpResponse> take_fault(ApiRoute route) {
    // operator[] inserts an empty queue for a route that was never faulted, which then simply
    // reports no fault.
    auto& q = faults[route];
    if (q.empty()) return std::nullopt;
    auto answer = std::move(q.front());
    q.pop_front();
    return answer;
  }

  // The returned pointer points into `pairings` and is invalidated by the push_back in init, so
  // callers use it only while holding mu within one call.
  Pairing* find(const std::string& pair_token) {
    for (auto& p : pairings)
      if (p.pair_token == pair_token) return &p;
    return nullptr;
  }

  // Under mu. Issues a token for `account` and lets the presence socket accept it.
  std::string issue(const std::string& account) {
    // The token is the configured key_prefix followed by 32 random hex characters.
    std::string token = options.key_prefix + random_hex(32);
    accounts[token] = account;
    service->add_token(token);
    return token;
  }

  std::optional<std::string> account_of(const HttpRequest& req) {
    const auto auth = req.header("Authorization");
    // Only the exact, case-sensitive "Bearer " prefix is accepted; substr(7) skips those 7
    // characters, so "Bearer abc" looks up "abc".
    if (!auth || auth->rfind("Bearer ", 0) != 0) return std::nullopt;
    const auto it = accounts.find(auth->substr(7));
    if (it == accounts.end()) return std::nullopt;
    return it->second;
  }

  HttpResponse init(const HttpRequest& req) {
    std::lock_guard lk(mu);
    if (auto f = take_fault(ApiRoute::init)) return *f;
    auto body = req.json();
    if (!body || !body->is_object()) return HttpResponse::json(400, {{"error", "body is not a JSON object"}});
    // The first missing or non-string field is the one reported, in this fixed order.
    for (const char* key : {"device_name", "os", "app_version", "device_id"})
      if (!body->contains(key) || !(*body)[key].is_string())
        return HttpResponse::json(400, {{"error", std::string("missing ") + key}});
    Pairing p;
    p.pair_token = "pt-" + random_hex(24);
    p.pair_code = random_hex(4) + "-" + random_hex(4);
    // Upper-cases the hex letters, giving codes such as "3F9A-0B1C".
    for (auto& c : p.pair_code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    p.pair_url = base_url + "/pair?code=" + p.pair_code;
    p.request = *body;
    pairings.push_back(p);
    started.push_back(Clock::now());
    changed.notify_all();
    Json answer = Json::object();
    answer["pair_token"] = p.pair_token;
    answer["pair_code"] = p.pair_code;
    answer["pair_url"] = p.pair_url;
    return HttpResponse::json(200, answer);
  }

  HttpResponse claim(const HttpRequest& req) {
    std::lock_guard lk(mu);
    if (auto f = take_fault(ApiRoute::claim)) return *f;
    const auto it = req.params.find("token");
    Pairing* p = it == req.params.end() ? nullptr : find(it->second);
    if (p == nullptr) return HttpResponse::json(404, {{"error", "unknown pairing"}});
    ++p->claims;
    // The pairing's offset in `pairings` doubles as its index into `started`.
    const auto index = static_cast<std::size_t>(p - pairings.data());
    // Auto-approval happens only for a pairing whose state is "pending" and only when
    // approve_after is set. With approve_after = 2s, a claim at 1s stays pending, while one at
    // 2.5s approves and issues a token for account "user". Claims are counted either way.
    if (p->state == "pending" && options.approve_after && Clock::now() - started[index] >= *options.approve_after) {
      p->state = "approved";
      p->token = issue("user");
    }
    changed.notify_all();
    Json answer = Json::object();
    answer["status"] = p->state;
    // The token appears only once set; approve_with can leave it empty, giving "approved" with no
    // token.
    if (p->token) answer["token"] = *p->token;
    return HttpResponse::json(200, answer);
  }

  HttpResponse agents_route(const HttpRequest& req) {
    std::lock_guard lk(mu);
    if (auto f = take_fault(ApiRoute::agents)) return *f;
    const auto account = account_of(req);
    if (!account) return HttpResponse::json(401, {{"error", "unauthorized"}});
    // operator[] creates an empty list for an authorized account on first use, so its first GET
    // returns an empty "agents" array.
    auto& list = agents[*account];
    const auto id_it = req.params.find("id");
    if (id_it == req.params.end()) {
      if (req.method == "GET") return HttpResponse::json(200, {{"agents", list}});
      if (req.method != "POST") return HttpResponse::json(405, {{"error", "method not allowed"}});
      auto body = req.json();
      if (!body || !body->is_object() || !body->contains("name"))
        return HttpResponse::json(400, {{"error", "bad agent"}});
      Json agent = Json::object();
      // The id is set before the body is copied in, so a body carrying its own "id" replaces the
      // generated one.
      agent["id"] = "agt-" + std::to_string(next_agent++);
      for (auto& [k, v] : body->items()) agent[k] = v;
      list.push_back(agent);
      return HttpResponse::json(201, agent);
    }
    for (auto a = list.begin(); a != list.end(); ++a) {
      if ((*a)["id"] != id_it->second) continue;
      if (req.method == "DELETE") {
        // Returns right after erase, so the invalidated iterator is never advanced.
        list.erase(a);
        return HttpResponse::json(200, {{"deleted", true}});
      }
      if (req.method != "PUT") return HttpResponse::json(405, {{"error", "method not allowed"}});
      auto body = req.json();
      if (!body || !body->is_object()) return HttpResponse::json(400, {{"error", "bad agent"}});
      // PUT merges shallowly: keys absent from the body keep their old values.
      for (auto& [k, v] : body->items()) (*a)[k] = v;
      return HttpResponse::json(200, *a);
    }
    // Any method on an unknown id lands here, so a missing agent gives 404 before 405 is
    // considered.
    return HttpResponse::json(404, {{"error", "no such agent"}});
  }
};

ServiceApi::ServiceApi(Service& service, ApiOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->service = &service;
  impl_->options = std::move(options);
  impl_->base_url = service.base_url();
  // Handlers hold only a weak pointer, so routes kept by the service do not keep Impl alive; once
  // it is destroyed, lock() fails and they answer 404.
  std::weak_ptr<Impl> weak = impl_;
  auto bind = [weak](HttpResponse (Impl::*member)(const HttpRequest&)) {
    return [weak, member](const HttpRequest& req) {
      if (auto impl = weak.lock()) return ((*impl).*member)(req);
      return HttpResponse::json(404, {{"error", "not found"}});
    };
  };
  service.route("POST", "/api/auth/desktop/pair/init", bind(&Impl::init));
  service.route("POST", "/api/auth/desktop/pair/{token}/claim", bind(&Impl::claim));
  // "*" sends every method to one handler for both paths; the handler tells them apart by whether
  // an "id" parameter is present.
  service.route("*", "/api/me/agents", bind(&Impl::agents_route));
  service.route("*", "/api/me/agents/{id}", bind(&Impl::agents_route));
}

ServiceApi::~ServiceApi() = default;

const std::string& ServiceApi::key_prefix() const { return impl_->options.key_prefix; }

std::vector<Pairing> ServiceApi::pairings() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pairings;
}

std::optional<Pairing> ServiceApi::wait_pairing(std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  // Blocks until at least index + 1 pairings exist, so index 0 waits for the first init; on
  // timeout it returns nullopt, otherwise a copy of that pairing.
  if (!impl_->changed.wait_for(lk, timeout, [&] { return impl_->pairings.size() > index; })) return std::nullopt;
  return impl_->pairings[index];
}

// Throws for an unknown pair token, unlike deny and expire. The issued key is registered with the
// service and mapped to `account`.
std::string ServiceApi::approve(const std::string& pair_token, const std::string& account) {
  std::lock_guard lk(impl_->mu);
  Pairing* p = impl_->find(pair_token);
  if (p == nullptr) throw std::runtime_error("no pairing " + pair_token);
  p->state = "approved";
  p->token = impl_->issue(account);
  return *p->token;
}

void ServiceApi::approve_with(const std::string& pair_token, std::optional<std::string> token) {
  std::lock_guard lk(impl_->mu);
  Pairing* p = impl_->find(pair_token);
  if (p == nullptr) throw std::runtime_error("no pairing " + pair_token);
  p->state = "approved";
  // The token is stored as given and is not added to `accounts` or the service, so it may be one
  // the API will reject.
  p->token = std::move(token);
}

void ServiceApi::deny(const std::string& pair_token) {
  std::lock_guard lk(impl_->mu);
  // Unknown pair tokens are silently ignored.
  if (Pairing* p = impl_->find(pair_token)) p->state = "denied";
}

void ServiceApi::expire(const std::string& pair_token) {
  std::lock_guard lk(impl_->mu);
  if (Pairing* p = impl_->find(pair_token)) p->state = "expired";
}

std::string ServiceApi::issue_key(const std::string& account) {
  std::lock_guard lk(impl_->mu);
  return impl_->issue(account);
}

void ServiceApi::accept_token(const std::string& token, const std::string& account) {
  std::lock_guard lk(impl_->mu);
  // Overwrites the account if the token is already mapped.
  impl_->accounts[token] = account;
  impl_->service->add_token(token);
}

std::vector<Json> ServiceApi::agents(const std::string& account) const {
  std::lock_guard lk(impl_->mu);
  const auto it = impl_->agents.find(account);
  // Returns a copy, and an unknown account gets an empty vector without creating an entry.
  return it == impl_->agents.end() ? std::vector<Json>{} : it->second;
}

void ServiceApi::set_agents(std::vector<Json> agents, const std::string& account) {
  std::lock_guard lk(impl_->mu);
  // Replaces the whole list; ids in the given agents are not checked against next_agent.
  impl_->agents[account] = std::move(agents);
}

void ServiceApi::fault(ApiRoute route, HttpResponse answer, std::size_t times) {
  std::lock_guard lk(impl_->mu);
  // Appends after any answers already queued; times = 0 queues nothing.
  for (std::size_t i = 0; i < times; ++i) impl_->faults[route].push_back(answer);
}

}  // namespace testkit
