// The public ACP registry's document: the coding agents it lists, their
// current versions and how each is distributed. Read over HTTP and kept in
// one process-wide cache (a success for an hour, a failure for five
// minutes), so however many listings and installs ask, at most one request
// goes out per period.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::registry {

struct Distribution {
  std::optional<std::string> package;  // possibly with a version after "@" or "=="
  std::vector<std::string> args;

  bool operator==(const Distribution&) const = default;
};

struct Agent {
  std::string id;
  std::string name;  // empty when absent
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::map<std::string, Distribution> distribution;  // by kind: "npx", "uvx", ...

  // The package of that distribution without any version ("a==1" → "a",
  // "@s/a@1" → "@s/a"); none without such a distribution or package.
  std::optional<std::string> package_name(std::string_view kind) const;
  // That distribution's arguments; none without such a distribution.
  std::optional<std::vector<std::string>> args(std::string_view kind) const;

  bool operator==(const Agent&) const = default;
};

// The first agent with that id.
const Agent* find(const std::vector<Agent>& agents, std::string_view id);

// Where the registries live: the ACP registry, npm and PyPI.
struct Bases {
  std::string acp;
  std::string npm;
  std::string pypi;
};
// The public addresses, or the one base the test build set for all three.
Bases bases();
// Replaces all three bases by one (the test build of the program calls this
// once at start, from DEZA_VEZI_TEST_REGISTRY_BASE; nothing else does).
void use_test_base(std::string base);

// The document's path on the ACP registry.
inline constexpr std::string_view kDocumentPath = "/registry/v1/latest/registry.json";

// The agents of a document; "decode the ACP registry: {}" is the caller's
// wrapping. Keys given twice fail with "duplicate field `{}`", an agent
// without "id" with "missing field `id`", a wrong kind with an
// "invalid type: ..." text; unknown keys are skipped at every level.
Result<std::vector<Agent>> decode(std::string_view body);

// One GET of the document from `acp_base`, uncached: "the ACP registry
// answered {status}", the HTTP client's failure, or "decode the ACP registry: {}".
Result<std::vector<Agent>> download(std::string_view acp_base, const http::Limits& limits = {});

// One cache slot: the start time of the last fetch and its result.
class Cache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Fetch = std::function<Result<std::vector<Agent>>()>;

  static constexpr std::chrono::seconds kSuccessFor{3600};
  static constexpr std::chrono::seconds kFailureFor{300};

  explicit Cache(Clock now = {});

  // The cached result while it is fresh, else `fetch`'s (stored). The lock
  // is held across the request, so concurrent callers share one request.
  Result<std::vector<Agent>> get(const Fetch& fetch);

 private:
  Clock now_;
  std::mutex mu_;
  struct Slot {
    std::chrono::steady_clock::time_point started;
    Result<std::vector<Agent>> result;
  };
  std::optional<Slot> slot_;
};

// The registry's agents through the process-wide cache. Blocking.
Result<std::vector<Agent>> fetch();
// The same with any failure turned into none.
std::optional<std::vector<Agent>> fetch_or_none();

}  // namespace reda_vovu_zira::acp::registry
