/*
 * Parses the public ACP agent registry document into Agent records, downloads it over HTTP and
 * caches the outcome for the whole process. decode calls read_agent, which calls
 * read_distribution; each rejects a wrong kind with invalid_type and ignores keys it does not
 * read. download joins the base with the document path and accepts only a 2xx answer. Cache::get
 * holds its mutex across the fetch, so concurrent callers wait and then reuse the stored result.
 * bases and use_test_base share g_bases_mu.
 */
#include "acp/registry.hpp"

#include <utility>

#include "acp/record/reader.hpp"
#include "json.hpp"

namespace reda_vovu_zira::acp::registry {

namespace {

using json::Json;
using record::reader::invalid_type;

constexpr std::string_view kPublicAcp = "https://cdn.agentclientprotocol.com";
constexpr std::string_view kPublicNpm = "https://registry.npmjs.org";
constexpr std::string_view kPublicPypi = "https://pypi.org";

// g_bases_mu guards g_test_base. Once a base is set, bases() returns it for all three registries.
std::mutex g_bases_mu;
std::optional<std::string> g_test_base;

Result<std::string> text_of(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

// A missing key and a JSON null both give none. Any other non-string fails.
Result<std::optional<std::string>> optional_text(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  DV_TRY_ASSIGN(auto s, text_of(*it));
  return std::optional<std::string>(std::move(s));
}

Result<Distribution> read_distribution(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "struct Distribution");
  Distribution d;
  DV_TRY_ASSIGN(d.package, optional_text(v, "package"));
  // Missing or null args leave an empty vector. One non-string element fails the whole document.
  if (auto it = v.find("args"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return invalid_type(*it, "a sequence");
    for (const Json& a : *it) {
      DV_TRY_ASSIGN(auto s, text_of(a));
      d.args.push_back(std::move(s));
    }
  }
  return d;
}

Result<Agent> read_agent(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "struct Agent");
  Agent a;
  auto id = v.find("id");
  if (id == v.end()) return fail("missing field `id`");
  DV_TRY_ASSIGN(a.id, text_of(*id));
  DV_TRY_ASSIGN(auto name, optional_text(v, "name"));
  // A missing or null name becomes an empty string, not an error.
  a.name = std::move(name).value_or(std::string());
  DV_TRY_ASSIGN(a.version, optional_text(v, "version"));
  DV_TRY_ASSIGN(a.description, optional_text(v, "description"));
  DV_TRY_ASSIGN(a.icon, optional_text(v, "icon"));
  if (auto it = v.find("distribution"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return invalid_type(*it, "a map");
    for (const auto& [kind, dist] : it->items()) {
      DV_TRY_ASSIGN(auto d, read_distribution(dist));
      a.distribution.emplace(kind, std::move(d));
    }
  }
  return a;
}

// All trailing slashes of the base are removed, so base "x//" with path "/p" gives "x/p". The path
// must supply its own leading slash.
std::string joined(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

}  // namespace

// "==" is checked first, so "x==1@2" gives "x". Otherwise the last "@" is cut unless it is the
// first character, so "b@2" gives "b" and "@s/a" stays whole.
std::optional<std::string> Agent::package_name(std::string_view kind) const {
  auto it = distribution.find(std::string(kind));
  if (it == distribution.end() || !it->second.package) return std::nullopt;
  std::string_view p = *it->second.package;
  if (auto eq = p.find("=="); eq != std::string_view::npos) return std::string(p.substr(0, eq));
  if (auto at = p.rfind('@'); at != std::string_view::npos && at != 0) return std::string(p.substr(0, at));
  return std::string(p);
}

// A distribution that exists but has no args gives an empty vector, not none.
std::optional<std::vector<std::string>> Agent::args(std::string_view kind) const {
  auto it = distribution.find(std::string(kind));
  if (it == distribution.end()) return std::nullopt;
  return it->second.args;
}

const Agent* find(const std::vector<Agent>& agents, std::string_view id) {
  for (const Agent& a : agents)
    if (a.id == id) return &a;
  return nullptr;
}

Bases bases() {
  std::lock_guard lk(g_bases_mu);
  if (g_test_base) return Bases{*g_test_base, *g_test_base, *g_test_base};
  return Bases{std::string(kPublicAcp), std::string(kPublicNpm), std::string(kPublicPypi)};
}

void use_test_base(std::string base) {
  std::lock_guard lk(g_bases_mu);
  g_test_base = std::move(base);
}

// A missing or null "agents" gives an empty list, not an error. Any agent that fails to read fails
// the whole document.
Result<std::vector<Agent>> decode(std::string_view body) {
  DV_TRY_ASSIGN(Json doc, record::reader::parse(body));
  if (!doc.is_object()) return invalid_type(doc, "struct Registry");
  std::vector<Agent> agents;
  auto it = doc.find("agents");
  if (it == doc.end() || it->is_null()) return agents;
  if (!it->is_array()) return invalid_type(*it, "a sequence");
  agents.reserve(it->size());
  for (const Json& a : *it) {
    DV_TRY_ASSIGN(auto agent, read_agent(a));
    agents.push_back(std::move(agent));
  }
  return agents;
}

// Any status outside 200 to 299, such as 304, fails before the body is decoded.
Result<std::vector<Agent>> download(std::string_view acp_base, const http::Limits& limits) {
  http::Request req;
  req.url = joined(acp_base, kDocumentPath);
  req.headers.emplace_back("Accept", "application/json");
  DV_TRY_ASSIGN(auto resp, http::send(req, limits));
  if (resp.status < 200 || resp.status > 299) return fail("the ACP registry answered {}", resp.status);
  auto agents = decode(resp.body);
  if (!agents) return fail("decode the ACP registry: {}", agents.error());
  return agents;
}

// With no clock given, the steady clock is used.
Cache::Cache(Clock now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

// start is read before waiting for the lock. A fetch that finished after this caller arrived
// therefore counts as age zero. A success at time T is reused until T+3600s, and a failure until
// T+300s; both are stored.
Result<std::vector<Agent>> Cache::get(const Fetch& fetch) {
  const auto start = now_();
  std::lock_guard lk(mu_);
  if (slot_) {
    // A caller that waited behind a fetch sees that fetch as fresh.
    const auto age = slot_->started > start ? std::chrono::steady_clock::duration::zero() : start - slot_->started;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(age);
    if (secs < (slot_->result.ok() ? kSuccessFor : kFailureFor)) return slot_->result;
  }
  // fetch runs with mu_ held, so it must not call back into this cache: a plain std::mutex cannot
  // be locked twice by one thread.
  auto result = fetch();
  slot_.emplace(Slot{start, result});
  return result;
}

// The function-local cache is created once. bases() is read on each real download, so
// use_test_base affects only downloads after it.
Result<std::vector<Agent>> fetch() {
  static Cache cache;
  return cache.get([] { return download(bases().acp); });
}

// The error text is discarded; only success or none remains.
std::optional<std::vector<Agent>> fetch_or_none() {
  auto r = fetch();
  if (!r) return std::nullopt;
  return std::move(r).value();
}

}  // namespace reda_vovu_zira::acp::registry
