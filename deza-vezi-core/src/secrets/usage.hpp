// One usage grant of a secret alias: an HTTP or a browser grant, stored as
// one flat table or object tagged by "kind" beside the grant's own keys.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "json.hpp"
#include "result.hpp"
#include "secrets/browser_policy.hpp"
#include "secrets/http_policy.hpp"
#include "toml/value.hpp"

namespace reda_vovu_zira::secrets::policy {

// Index 0: kind "http"; index 1: kind "browser". Equality: same kind, equal grants.
using SecretUsage = std::variant<http_policy::HttpGrant, browser_policy::BrowserGrant>;

std::string_view kind_name(const SecretUsage& usage);

// {"kind": ..., the grant's keys}; `ca_pem` left out when absent or not wanted.
json::Json usage_to_json(const SecretUsage& usage, bool with_ca_pem = true);
json::Json usages_to_json(const std::vector<SecretUsage>& usages, bool with_ca_pem = true);
// The usage table: "kind" first, then the grant's keys (`auth`, bindings and
// actions as nested tables).
toml::Value usage_to_toml(const SecretUsage& usage);
// The usage alone as a TOML document text, its table at the top level.
std::string usage_toml_text(const SecretUsage& usage);

// "kind" is taken out first ("http" or "browser"), the rest is the grant's body.
Result<SecretUsage> usage_from_json(const json::Json& v);

}  // namespace reda_vovu_zira::secrets::policy
