// Browser grants: the usage rule that lets a secret field log in to one site
// in the protected browser and click a fixed set of named elements there.
// The records, the selector rule, the login preflight's HTTP grant, the
// acceptance rules, and the stored forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"
#include "secrets/http_policy.hpp"

namespace reda_vovu_zira::secrets::browser_policy {

struct BrowserBinding {
  std::string field;
  std::string selector;
  bool operator==(const BrowserBinding&) const = default;
};

struct BrowserAction {
  std::string name;
  std::string selector;
  bool operator==(const BrowserAction&) const = default;
};

struct BrowserGrant {
  std::string server;
  std::string field;
  std::string origin;
  std::string page_url;
  std::string submit_url;
  std::string form_selector;
  std::vector<BrowserBinding> bindings;
  std::vector<BrowserAction> actions;
  bool allow_private = false;
  std::optional<std::string> ca_pem;

  // The HTTP grant of the login page's HEAD preflight; the destination rule's
  // texts when `page_url` is not an HTTPS URL.
  Result<http_policy::HttpGrant> preflight_grant() const;
  // The acceptance rules against the alias's field names (without the
  // one-grant-per-field rule, which spans the alias's usages).
  Status validate(const std::vector<std::string>& alias_fields) const;

  bool operator==(const BrowserGrant&) const = default;
};

// At most 512 bytes, not blank once Unicode white space is trimmed, no control character.
bool selector(std::string_view text);

void write_json(json::Json& obj, const BrowserGrant& grant, bool with_ca_pem = true);
json::Json to_json(const BrowserGrant& grant);
Result<BrowserGrant> from_json(const json::Json& v);
// The standalone form that the command line reads.
Result<BrowserGrant> from_json_text(std::string_view text);

}  // namespace reda_vovu_zira::secrets::browser_policy
