/*
 * Converts SecretAlias catalog entries between the struct, JSON and TOML, and picks the HTTP grant
 * that admits a request. TOML reading turns the table into JSON with reader::from_toml and runs
 * the JSON reader, so both forms share one set of checks and error texts. Writing differs: JSON
 * always emits url, label and account, as null when absent, while TOML leaves absent ones out. A
 * list of aliases is read in order and stops at the first bad entry.
 */
#include "secrets/alias.hpp"

#include "secrets/record_reader.hpp"

namespace reda_vovu_zira::secrets {

namespace {

// Folds only ASCII A-Z; every other byte is compared as it is, so "Authorization" equals
// "authorization" but non-ASCII letters of different case differ.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

json::Json optional_text(const std::optional<std::string>& s) { return s ? json::Json(*s) : json::Json(nullptr); }

// A missing key and a JSON null both give an empty optional; any other non-text value fails
// through as_text.
Result<std::optional<std::string>> nullable_text(const json::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  DV_TRY_ASSIGN(auto s, reader::as_text(*it));
  return std::optional<std::string>(std::move(s));
}

}  // namespace

json::Json to_json(const SecretAlias& a) {
  json::Json o = json::Json::object();
  o["alias"] = a.alias;
  o["provider"] = provider::name(a.provider);
  o["locator"] = a.locator;
  o["fields"] = a.fields;
  o["usages"] = policy::usages_to_json(a.usages);
  o["url"] = optional_text(a.url);
  o["label"] = optional_text(a.label);
  o["account"] = optional_text(a.account);
  return o;
}

json::Json to_json(const std::vector<SecretAlias>& aliases) {
  json::Json arr = json::Json::array();
  for (const auto& a : aliases) arr.push_back(to_json(a));
  return arr;
}

Result<SecretAlias> alias_from_json(const json::Json& v) {
  using namespace reader;
  DV_TRY(object(v, "struct SecretAlias"));
  SecretAlias a;
  DV_TRY_ASSIGN(a.alias, required_text(v, "alias"));
  // Provider is read by hand so that a name parse_kind does not accept gets the expected-variants
  // message, while a missing key gets the plain missing-key error.
  auto provider = v.find("provider");
  if (provider == v.end()) return missing("provider");
  DV_TRY_ASSIGN(auto provider_name, as_text(*provider));
  auto kind = provider::parse_kind(provider_name);
  if (!kind) return fail("unknown variant `{}`, expected `one_password` or `native`", provider_name);
  a.provider = *kind;
  DV_TRY_ASSIGN(a.locator, required_text(v, "locator"));
  DV_TRY_ASSIGN(a.fields, required_texts(v, "fields"));
  // The usages key is optional: absent leaves the list empty, a non-array is refused, and the
  // first usage that fails to parse fails the whole alias.
  if (auto usages = v.find("usages"); usages != v.end()) {
    if (!usages->is_array()) return wrong_type(*usages, "a sequence");
    for (const auto& u : *usages) {
      DV_TRY_ASSIGN(auto usage, policy::usage_from_json(u));
      a.usages.push_back(std::move(usage));
    }
  }
  DV_TRY_ASSIGN(a.url, nullable_text(v, "url"));
  DV_TRY_ASSIGN(a.label, nullable_text(v, "label"));
  DV_TRY_ASSIGN(a.account, nullable_text(v, "account"));
  return a;
}

toml::Value to_toml(const SecretAlias& a) {
  auto t = toml::Value::table();
  t.set("alias", toml::Value(a.alias));
  t.set("provider", toml::Value(provider::name(a.provider)));
  t.set("locator", toml::Value(a.locator));
  std::vector<toml::Value> fields;
  for (const auto& f : a.fields) fields.emplace_back(f);
  t.set("fields", toml::Value::array(std::move(fields)));
  std::vector<toml::Value> usages;
  for (const auto& u : a.usages) usages.push_back(policy::usage_to_toml(u));
  t.set("usages", toml::Value::array(std::move(usages)));
  if (a.url) t.set("url", toml::Value(*a.url));
  if (a.label) t.set("label", toml::Value(*a.label));
  if (a.account) t.set("account", toml::Value(*a.account));
  return t;
}

std::vector<toml::Value> to_toml(const std::vector<SecretAlias>& aliases) {
  std::vector<toml::Value> out;
  out.reserve(aliases.size());
  for (const auto& a : aliases) out.push_back(to_toml(a));
  return out;
}

Result<SecretAlias> alias_from_toml(const toml::Value& table) {
  if (!table.is_table()) return reader::wrong_type(reader::from_toml(table), "struct SecretAlias");
  // Null does not exist in TOML, so the JSON reader's null handling never applies.
  return alias_from_json(reader::from_toml(table));
}

Result<std::vector<SecretAlias>> aliases_from_toml(const toml::Value* secrets) {
  std::vector<SecretAlias> out;
  if (!secrets) return out;
  // A null pointer has already given the empty list above; any present value that is not an array
  // is refused with the "secrets: " prefix.
  if (!secrets->is_array()) return fail("secrets: {}", reader::wrong_type(reader::from_toml(*secrets), "a sequence").text);
  std::size_t i = 0;
  for (const auto& item : secrets->items()) {
    auto a = alias_from_toml(item);
    // The index counts from zero, so a failing third table gives "secrets[2]: " followed by the
    // alias error.
    if (!a) return fail("secrets[{}]: {}", i, a.error());
    out.push_back(std::move(*a));
    ++i;
  }
  return out;
}

const http_policy::HttpGrant* find_http_grant(const std::vector<policy::SecretUsage>& usages, std::string_view field,
                                              const RequestView& request, const url::Url& target) {
  for (const auto& u : usages) {
    const auto* g = std::get_if<http_policy::HttpGrant>(&u);
    if (!g || !g->allows(field, request.method, target)) continue;
    std::string injected = g->auth.credential_header();
    bool admitted = true;
    // One caller header that the grant does not allow, or that matches its credential header
    // ignoring ASCII case, rejects this grant only; later grants are still tried. With no headers,
    // `allows` alone decides.
    for (auto name : request.header_names) {
      if (iequal(name, injected) || !g->allows_header(name)) {
        admitted = false;
        break;
      }
    }
    if (admitted) return g;
  }
  return nullptr;
}

}  // namespace reda_vovu_zira::secrets
