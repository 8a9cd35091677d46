// The pairing and "My Agents" HTTP API of the local test service, mounted on
// a Service under "/api". Pairings stay pending until the test approves,
// denies or expires them (or, with `approve_after`, until that much time has
// passed since the pairing began); the tokens and keys it issues are accepted
// by the service's presence socket; agents are kept per account behind Bearer
// checks; scripted faults replace the next answers of a route. Every request
// is recorded by the Service (Service::http_requests()).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "testkit/service.hpp"

namespace testkit {

struct ApiOptions {
  std::string key_prefix = "zolt_";  // what the service puts before its API keys
  // Approve every pairing this long after its start, at the next claim.
  std::optional<std::chrono::milliseconds> approve_after;
};

struct Pairing {
  std::string pair_token;
  std::string pair_code;
  std::string pair_url;
  reda_vovu_zira::json::Json request;  // the init body as received
  std::string state = "pending";       // "pending", "approved", "denied", "expired"
  std::optional<std::string> token;    // issued on approval
  std::size_t claims = 0;
};

// Which answers a fault replaces.
enum class ApiRoute { init, claim, agents };

class ServiceApi {
 public:
  ServiceApi(Service& service, ApiOptions options = {});
  ~ServiceApi();
  ServiceApi(const ServiceApi&) = delete;
  ServiceApi& operator=(const ServiceApi&) = delete;

  const std::string& key_prefix() const;

  // Pairings in the order they began.
  std::vector<Pairing> pairings() const;
  // The index-th pairing, waiting up to `timeout` for it to begin.
  std::optional<Pairing> wait_pairing(std::size_t index = 0, std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // Approves with a fresh token of `account` (accepted by the presence socket); the token.
  std::string approve(const std::string& pair_token, const std::string& account = "user");
  // Approves with the given answer member instead ("approved" without a token, an odd token, …).
  void approve_with(const std::string& pair_token, std::optional<std::string> token);
  void deny(const std::string& pair_token);
  void expire(const std::string& pair_token);

  // A new API key of `account`, with the service's prefix, accepted everywhere.
  std::string issue_key(const std::string& account = "user");
  // Accepts `token` as a credential of `account` (API and presence socket).
  void accept_token(const std::string& token, const std::string& account = "user");

  // The agents of an account, in the service's order; replace them for a test.
  std::vector<reda_vovu_zira::json::Json> agents(const std::string& account = "user") const;
  void set_agents(std::vector<reda_vovu_zira::json::Json> agents, const std::string& account = "user");

  // The next `times` answers of `route` are `answer` instead of the real ones.
  void fault(ApiRoute route, HttpResponse answer, std::size_t times = 1);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testkit
