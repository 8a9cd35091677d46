// The ACP registry's document and the agent catalog's reading of it. A
// document that reads is written back (members reordered, unknown members
// added) and reads again to the same agents; a refused document gets the
// reader's error. A package name is its package without the version; the
// catalog's drift names each of its rows at most once and in table order,
// its unlisted agents are the document's own, in document order and each id
// once, and a row's listing shows the registry agent's description and icon.
#include <string>

#include "acp/catalog/catalog.hpp"
#include "acp/registry.hpp"
#include "check.hpp"
#include "json.hpp"

namespace json = reda_vovu_zira::json;
namespace registry = reda_vovu_zira::acp::registry;
namespace catalog = reda_vovu_zira::acp::catalog;

namespace {

json::Json opt(const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); }

// The document of `agents`, each agent's members in reverse order and with
// members the reader skips.
std::string document_of(const std::vector<registry::Agent>& agents) {
  json::Json list = json::Json::array();
  for (const registry::Agent& a : agents) {
    json::Json dist = json::Json::object();
    for (const auto& [kind, d] : a.distribution) {
      json::Json entry = {{"env", json::Json::object()}, {"args", d.args}};
      if (d.package) entry["package"] = *d.package;
      dist[kind] = std::move(entry);
    }
    list.push_back({{"distribution", std::move(dist)},
                    {"icon", opt(a.icon)},
                    {"description", opt(a.description)},
                    {"authors", json::Json::array({"someone"})},
                    {"version", opt(a.version)},
                    {"name", a.name},
                    {"id", a.id}});
  }
  return json::compact(json::Json{{"version", "1.0.0"}, {"agents", std::move(list)}});
}

void check_catalog(const std::vector<registry::Agent>& agents) {
  catalog::Lookup lookup;
  lookup.registry = [&agents]() -> reda_vovu_zira::Result<std::vector<registry::Agent>> { return agents; };
  const auto rows = catalog::entries();

  auto drift = catalog::drift(lookup);
  FUZZ_CHECK(drift.ok());
  std::size_t row = 0;
  for (const catalog::Drift& d : *drift) {
    FUZZ_CHECK(!d.message.empty());
    while (row < rows.size() && rows[row].id != d.id) ++row;
    FUZZ_CHECK(row < rows.size() && rows[row].registry_id);
    ++row;  // at most one finding per row
  }

  auto unlisted = catalog::unlisted(lookup);
  FUZZ_CHECK(unlisted.ok());
  // Each id at most once, as its first entry (the one every other reading
  // finds), in document order.
  std::size_t at = 0;
  for (const auto& [id, name] : *unlisted) {
    const registry::Agent* a = registry::find(agents, id);
    FUZZ_CHECK(a && a->name == name);
    const auto index = static_cast<std::size_t>(a - agents.data());
    FUZZ_CHECK(index >= at);
    FUZZ_CHECK(a->package_name("npx") || a->package_name("uvx"));
    FUZZ_CHECK(!catalog::left_out(id));
    for (const catalog::Entry& e : rows) FUZZ_CHECK(e.registry_id != id);
    at = index + 1;
  }

  for (const catalog::Entry& e : rows) {
    if (!e.registry_id) continue;
    const json::Json listed = e.describe(&agents);
    const registry::Agent* a = registry::find(agents, *e.registry_id);
    FUZZ_CHECK(listed.contains("description") == (a && a->description));
    FUZZ_CHECK(listed.contains("icon") == (a && a->icon));
    if (a && a->description) FUZZ_CHECK(listed["description"] == *a->description);
    if (a && a->version && catalog::pinnable(*a->version))
      FUZZ_CHECK(a->version->find_first_of(" \t\n\"'$`;&|<>\\") == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto agents = registry::decode(text);
  if (!agents.ok()) {
    FUZZ_CHECK(!agents.error().empty());
    return 0;
  }
  const std::string back = document_of(*agents);
  auto again = registry::decode(back);
  FUZZ_CHECK(again.ok() && *again == *agents);
  FUZZ_CHECK(document_of(*again) == back);

  for (const registry::Agent& a : *agents) {
    for (const auto& [kind, d] : a.distribution) {
      const auto name = a.package_name(kind);
      FUZZ_CHECK(name.has_value() == d.package.has_value());
      if (name) FUZZ_CHECK(d.package->starts_with(*name));
      FUZZ_CHECK(a.args(kind) == d.args);
    }
  }
  check_catalog(*agents);
  return 0;
}
