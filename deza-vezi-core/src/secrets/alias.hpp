// Secret aliases: one catalog entry names an item of a provider, the fields
// of it that references may use, and the grants that say where their values
// may go. Never a value. Reading from config.toml, the TOML and JSON forms,
// equality, and the lookup of the HTTP grant that admits one request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"
#include "result.hpp"
#include "secrets/provider_kind.hpp"
#include "secrets/url.hpp"
#include "secrets/usage.hpp"
#include "toml/value.hpp"

namespace reda_vovu_zira::secrets {

struct SecretAlias {
  std::string alias;
  provider::ProviderKind provider = provider::ProviderKind::one_password;
  std::string locator;
  std::vector<std::string> fields;
  std::vector<policy::SecretUsage> usages;
  std::optional<std::string> url;
  std::optional<std::string> label;
  std::optional<std::string> account;

  bool operator==(const SecretAlias&) const = default;
};

// Every member equal: texts byte for byte, lists in order, absent != empty.
inline bool eq(const SecretAlias& a, const SecretAlias& b) { return a == b; }
inline bool eq(const std::vector<policy::SecretUsage>& a, const std::vector<policy::SecretUsage>& b) { return a == b; }

// ---- JSON ----
// All eight keys in declaration order; absent url, label, account as null.
json::Json to_json(const SecretAlias& alias);
json::Json to_json(const std::vector<SecretAlias>& aliases);
// The same shapes back (null url, label or account is absent).
Result<SecretAlias> alias_from_json(const json::Json& v);

// ---- TOML ----
// The alias table: alias, provider, locator, fields, usages (always written),
// then url, label, account only when present.
toml::Value to_toml(const SecretAlias& alias);
std::vector<toml::Value> to_toml(const std::vector<SecretAlias>& aliases);
// One table of the `secrets` array. Unknown alias keys are ignored; unknown
// keys inside a usage are refused. The refusal names the key or value.
Result<SecretAlias> alias_from_toml(const toml::Value& table);
// The `secrets` value (an array of tables, written either way); none gives
// the empty list. The refusal is prefixed with the entry's position.
Result<std::vector<SecretAlias>> aliases_from_toml(const toml::Value* secrets);

// ---- grant lookup ----

// What the grant lookup reads of a protected request.
struct RequestView {
  std::string_view method;
  std::vector<std::string_view> header_names;  // in the request's order
};

// The first HTTP grant of `usages` that allows the request: `allows` holds
// and every caller header is admitted and is not the injected header.
const http_policy::HttpGrant* find_http_grant(const std::vector<policy::SecretUsage>& usages, std::string_view field,
                                              const RequestView& request, const url::Url& target);

}  // namespace reda_vovu_zira::secrets
