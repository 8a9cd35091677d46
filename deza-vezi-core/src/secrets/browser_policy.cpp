/*
 * Reads, checks and writes browser grants. `from_json_text` parses text with duplicate keys
 * refused, and `from_json` builds a `BrowserGrant` whose nested bindings and actions each pass the
 * same unknown-key check. `validate` then checks the grant against the alias's field names,
 * including the HEAD preflight grant that `preflight_grant` derives from the page address.
 * `write_json` and `to_json` produce the stored form, with `ca_pem` optionally left out.
 */
#include "secrets/browser_policy.hpp"

#include <algorithm>

#include "secrets/policy.hpp"
#include "secrets/record_reader.hpp"
#include "secrets/text_rules.hpp"

namespace reda_vovu_zira::secrets::browser_policy {

namespace {

// Linear search by exact byte equality; the lists here are short alias field lists.
bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A page or submit address: an HTTPS URL already in normal form, on the
// granted origin, without query or fragment, with an exact path.
Status exact_page(std::string_view text, const url::Url& origin) {
  // A text that is not an HTTPS URL fails here with the URL rule's own message, before the checks
  // below run.
  DV_TRY_ASSIGN(auto u, policy::https_url(text));
  // Comparing the parsed URL's `href()` with the input refuses any text the parser would rewrite,
  // so each page has exactly one accepted spelling; query, fragment and a path that `valid_path`
  // rejects are also refused.
  bool ok = text.size() <= 8192 && text.find('\\') == std::string_view::npos && !text::has_control(text) &&
            u.href() == text && u.same_origin(origin) && !u.query() && !u.fragment() &&
            http_policy::valid_path(u.path());
  // Every failed condition above gives this one message, so the caller cannot tell which rule
  // failed.
  if (!ok) return fail("browser pages require exact HTTPS URLs on the granted origin");
  return {};
}

// `only_keys` refuses members other than the two named ones, and both must be present as text.
Result<BrowserBinding> binding_from_json(const json::Json& v) {
  using namespace reader;
  DV_TRY(object(v, "struct BrowserBinding"));
  DV_TRY(only_keys(v, {"field", "selector"}));
  BrowserBinding b;
  DV_TRY_ASSIGN(b.field, required_text(v, "field"));
  DV_TRY_ASSIGN(b.selector, required_text(v, "selector"));
  return b;
}

// Same shape as a binding: exactly `name` and `selector`, both required text.
Result<BrowserAction> action_from_json(const json::Json& v) {
  using namespace reader;
  DV_TRY(object(v, "struct BrowserAction"));
  DV_TRY(only_keys(v, {"name", "selector"}));
  BrowserAction a;
  DV_TRY_ASSIGN(a.name, required_text(v, "name"));
  DV_TRY_ASSIGN(a.selector, required_text(v, "selector"));
  return a;
}

}  // namespace

// Trimming is used only to test for blankness; the selector is accepted and kept as written,
// surrounding spaces included.
bool selector(std::string_view text) {
  return text.size() <= 512 && !text::trim_unicode_space(text).empty() && !text::has_control(text);
}

// Limits the login preflight to HEAD on the page's own path under the granted origin,
// authenticated as bearer with the reference field; a `page_url` that is not HTTPS returns that
// parse error instead.
Result<http_policy::HttpGrant> BrowserGrant::preflight_grant() const {
  DV_TRY_ASSIGN(auto page, policy::https_url(page_url));
  http_policy::HttpGrant g;
  g.origin = origin;
  g.methods = {"HEAD"};
  g.paths = {page.path()};
  g.auth = http_policy::HttpAuth::bearer(field);
  g.allow_private = allow_private;
  g.ca_pem = ca_pem;
  return g;
}

Status BrowserGrant::validate(const std::vector<std::string>& alias_fields) const {
  // Needs 1 to 4 bindings and allows 0 to 16 actions; the reference field must be one of the
  // alias's fields.
  if (!policy::identifier(server) || !contains(alias_fields, field) || bindings.empty() || bindings.size() > 4 ||
      actions.size() > 16 || !selector(form_selector))
    return fail("invalid protected browser policy");
  // The derived preflight grant must pass the HTTP grant rules too, so origin, auth field and TLS
  // settings are checked before the page addresses.
  DV_TRY_ASSIGN(auto preflight, preflight_grant());
  DV_TRY(preflight.validate(alias_fields));
  DV_TRY_ASSIGN(auto granted, policy::https_url(origin));
  DV_TRY(exact_page(page_url, granted));
  DV_TRY(exact_page(submit_url, granted));
  // Pairwise check over at most 4 bindings. For example, {user,#u} followed by {pass,#u} fails at
  // i=1 because the selectors match, even though the fields differ.
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const auto& b = bindings[i];
    bool ok = contains(alias_fields, b.field) && selector(b.selector);
    for (std::size_t j = 0; ok && j < i; ++j) ok = bindings[j].field != b.field && bindings[j].selector != b.selector;
    if (!ok) return fail("browser bindings require distinct selected fields and selectors");
  }
  // Without this the reference field could be missing from the form while other fields are filled.
  if (std::none_of(bindings.begin(), bindings.end(), [&](const auto& b) { return b.field == field; }))
    return fail("browser reference field must be bound to the form");
  // Action names must be identifiers and unique; two actions may share a selector.
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto& a = actions[i];
    bool ok = policy::identifier(a.name) && selector(a.selector);
    for (std::size_t j = 0; ok && j < i; ++j) ok = actions[j].name != a.name;
    if (!ok) return fail("browser actions require unique names and local selectors");
  }
  return {};
}

// `allow_private` is always written; `ca_pem` is written only when it is set and `with_ca_pem` is
// true.
void write_json(json::Json& obj, const BrowserGrant& g, bool with_ca_pem) {
  obj["server"] = g.server;
  obj["field"] = g.field;
  obj["origin"] = g.origin;
  obj["page_url"] = g.page_url;
  obj["submit_url"] = g.submit_url;
  obj["form_selector"] = g.form_selector;
  json::Json bindings = json::Json::array();
  for (const auto& b : g.bindings) {
    json::Json o = json::Json::object();
    o["field"] = b.field;
    o["selector"] = b.selector;
    bindings.push_back(std::move(o));
  }
  obj["bindings"] = std::move(bindings);
  json::Json actions = json::Json::array();
  for (const auto& a : g.actions) {
    json::Json o = json::Json::object();
    o["name"] = a.name;
    o["selector"] = a.selector;
    actions.push_back(std::move(o));
  }
  obj["actions"] = std::move(actions);
  obj["allow_private"] = g.allow_private;
  if (with_ca_pem && g.ca_pem) obj["ca_pem"] = *g.ca_pem;
}

json::Json to_json(const BrowserGrant& grant) {
  json::Json obj = json::Json::object();
  write_json(obj, grant);
  return obj;
}

// `bindings` is required but may be an empty array here (`validate` refuses that later); `actions`
// may be absent; `allow_private` defaults to false; a null `ca_pem` counts as absent.
Result<BrowserGrant> from_json(const json::Json& v) {
  using namespace reader;
  DV_TRY(object(v, "struct BrowserGrant"));
  DV_TRY(only_keys(v, {"server", "field", "origin", "page_url", "submit_url", "form_selector", "bindings", "actions",
                       "allow_private", "ca_pem"}));
  BrowserGrant g;
  DV_TRY_ASSIGN(g.server, required_text(v, "server"));
  DV_TRY_ASSIGN(g.field, required_text(v, "field"));
  DV_TRY_ASSIGN(g.origin, required_text(v, "origin"));
  DV_TRY_ASSIGN(g.page_url, required_text(v, "page_url"));
  DV_TRY_ASSIGN(g.submit_url, required_text(v, "submit_url"));
  DV_TRY_ASSIGN(g.form_selector, required_text(v, "form_selector"));
  auto bindings = v.find("bindings");
  if (bindings == v.end()) return missing("bindings");
  if (!bindings->is_array()) return wrong_type(*bindings, "a sequence");
  for (const auto& b : *bindings) {
    DV_TRY_ASSIGN(auto binding, binding_from_json(b));
    g.bindings.push_back(std::move(binding));
  }
  if (auto actions = v.find("actions"); actions != v.end()) {
    if (!actions->is_array()) return wrong_type(*actions, "a sequence");
    for (const auto& a : *actions) {
      DV_TRY_ASSIGN(auto action, action_from_json(a));
      g.actions.push_back(std::move(action));
    }
  }
  // `flag` yields an empty optional when the member is absent.
  DV_TRY_ASSIGN(auto allow_private, flag(v, "allow_private"));
  g.allow_private = allow_private.value_or(false);
  if (auto ca = v.find("ca_pem"); ca != v.end() && !ca->is_null()) { DV_TRY_ASSIGN(g.ca_pem, as_text(*ca)); }
  return g;
}

Result<BrowserGrant> from_json_text(std::string_view text) {
  // Duplicate keys are refused during parsing, because in the parsed object a repeated key would
  // already have collapsed to one value.
  DV_TRY_ASSIGN(auto v, json::parse(text, {.refuse_duplicate_keys = true}));
  return from_json(v);
}

}  // namespace reda_vovu_zira::secrets::browser_policy
