/*
 * Converts a secret usage grant between its variant form and a flat JSON object tagged by "kind",
 * and produces TOML from that same JSON. usage_to_json writes "kind" and then has the matching
 * grant writer add its keys to the same object. The TOML forms are built from that JSON by
 * json_to_toml, so both output formats carry the same keys. usage_from_json reads "kind", removes
 * it from a copy, and passes the rest to that grant's reader.
 */
#include "secrets/usage.hpp"

#include "secrets/record_reader.hpp"
#include "toml/write.hpp"

namespace reda_vovu_zira::secrets::policy {

namespace {

// Walks the JSON tree recursively, mapping each value to its TOML counterpart; nulls and
// floating-point numbers fall to the default branch.
toml::Value json_to_toml(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::string: return toml::Value(v.get<std::string>());
    case json::Json::value_t::boolean: return toml::Value(v.get<bool>());
    case json::Json::value_t::number_integer: return toml::Value(v.get<std::int64_t>());
    case json::Json::value_t::number_unsigned: return toml::Value(static_cast<std::int64_t>(v.get<std::uint64_t>()));
    case json::Json::value_t::array: {
      std::vector<toml::Value> items;
      for (const auto& item : v) items.push_back(json_to_toml(item));
      return toml::Value::array(std::move(items));
    }
    case json::Json::value_t::object: {
      auto t = toml::Value::table();
      for (const auto& [k, item] : v.items()) t.set(k, json_to_toml(item));
      return t;
    }
    default: return toml::Value(std::string());  // not produced by the writers
  }
}

}  // namespace

// Index 0 is the HttpGrant alternative, so any other index is named "browser".
std::string_view kind_name(const SecretUsage& usage) { return usage.index() == 0 ? "http" : "browser"; }

json::Json usage_to_json(const SecretUsage& usage, bool with_ca_pem) {
  json::Json obj = json::Json::object();
  // "kind" is set before the grant writer runs, so the writer's keys end up beside it in the same
  // object.
  obj["kind"] = kind_name(usage);
  if (const auto* h = std::get_if<http_policy::HttpGrant>(&usage))
    http_policy::write_json(obj, *h, with_ca_pem);
  else
    browser_policy::write_json(obj, std::get<browser_policy::BrowserGrant>(usage), with_ca_pem);
  return obj;
}

json::Json usages_to_json(const std::vector<SecretUsage>& usages, bool with_ca_pem) {
  json::Json a = json::Json::array();
  for (const auto& u : usages) a.push_back(usage_to_json(u, with_ca_pem));
  return a;
}

// with_ca_pem takes its default of true here, so the TOML table carries ca_pem whenever the JSON
// form would.
toml::Value usage_to_toml(const SecretUsage& usage) { return json_to_toml(usage_to_json(usage)); }

std::string usage_toml_text(const SecretUsage& usage) { return toml::lines_text(usage_to_toml(usage)); }

Result<SecretUsage> usage_from_json(const json::Json& v) {
  // Non-objects are refused before find and erase are used on the value.
  DV_TRY(reader::object(v, "internally tagged enum SecretUsage"));
  auto kind = v.find("kind");
  if (kind == v.end()) return reader::missing("kind");
  DV_TRY_ASSIGN(auto name, reader::as_text(*kind));
  // body is a copy, so the caller's value keeps its "kind", and the grant readers see only their
  // own keys.
  json::Json body = v;
  body.erase("kind");
  if (name == "http") {
    DV_TRY_ASSIGN(auto g, http_policy::from_json(body));
    // in_place_index builds the alternative by position, matching the 0 = http, 1 = browser order
    // that kind_name relies on.
    return SecretUsage(std::in_place_index<0>, std::move(g));
  }
  if (name == "browser") {
    DV_TRY_ASSIGN(auto g, browser_policy::from_json(body));
    return SecretUsage(std::in_place_index<1>, std::move(g));
  }
  // Any other text ends here, including a differently cased one such as "HTTP".
  return fail("unknown variant `{}`, expected `http` or `browser`", name);
}

}  // namespace reda_vovu_zira::secrets::policy
