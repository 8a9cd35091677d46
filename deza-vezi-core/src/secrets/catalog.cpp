/*
 * Validates, installs and lists the secret catalog. `set_catalog` checks the whole new catalog
 * before touching anything, swaps it in under the catalog lock, then takes the session slot lock
 * and the catalog lock in that order to end a browser session whose alias no longer matches.
 * `listing` copies the aliases under the catalog lock and removes `ca_pem` from every grant.
 */
#include "secrets/catalog.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "secrets/browser_session.hpp"
#include "secrets/policy.hpp"
#include "secrets/provider.hpp"
#include "secrets/text_rules.hpp"

namespace reda_vovu_zira::secrets {

namespace {

// Needs 1 to 64 fields and at most 64 usages, unique valid fields, the provider's own rules, valid
// grants, and at most one browser grant per field.
Status validate_alias(const SecretAlias& a) {
  if (a.fields.empty() || a.fields.size() > 64 || a.usages.size() > 64)
    return fail("secret alias needs 1-64 fields and at most 64 usage rules");
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    // Each field is searched for among the fields before it. For example, {user, pass, user} fails
    // at i=2.
    bool ok = text::valid_field(a.fields[i]) &&
              std::find(a.fields.begin(), a.fields.begin() + static_cast<std::ptrdiff_t>(i), a.fields[i]) ==
                  a.fields.begin() + static_cast<std::ptrdiff_t>(i);
    if (!ok) return fail("secret fields must be valid and unique");
  }
  if (a.provider == provider::ProviderKind::one_password)
    DV_TRY(provider::validate_onepassword(a));
  else
    DV_TRY(provider::validate_native(a));
  std::vector<std::string_view> browser_fields;
  for (const auto& u : a.usages) {
    // A usage that is not an HTTP grant is read as a browser grant.
    if (const auto* h = std::get_if<http_policy::HttpGrant>(&u)) {
      DV_TRY(h->validate(a.fields));
      continue;
    }
    const auto& b = std::get<browser_policy::BrowserGrant>(u);
    DV_TRY(b.validate(a.fields));
    // Several HTTP grants may share a field; browser grants may not.
    if (std::find(browser_fields.begin(), browser_fields.end(), b.field) != browser_fields.end())
      return fail("configure exactly one browser policy per reference field");
    browser_fields.push_back(b.field);
  }
  return {};
}

// Does nothing when the usage holds the other grant type.
template <typename Grant>
void drop_ca(policy::SecretUsage& u) {
  if (auto* g = std::get_if<Grant>(&u)) g->ca_pem.reset();
}

}  // namespace

Status validate_catalog(const std::vector<SecretAlias>& aliases) {
  // The name set holds views into `aliases`, which stay valid for this call.
  if (aliases.size() > 256) return fail("secret catalog exceeds 256 aliases");
  std::set<std::string_view> names;
  for (const auto& a : aliases) {
    if (!policy::identifier(a.alias) || !names.insert(a.alias).second)
      return fail("secret aliases must have unique, valid names");
    DV_TRY(validate_alias(a));
  }
  return {};
}

CatalogSlot& catalog() {
  static CatalogSlot* slot = new CatalogSlot();  // never destroyed: readers may run during exit
  return *slot;
}

boost::asio::awaitable<Status> set_catalog(std::vector<SecretAlias> aliases) {
  // Runs before any lock is taken, so a refused catalog leaves the live catalog and the session
  // unchanged.
  if (auto checked = validate_catalog(aliases); !checked) co_return checked;
  auto& slot = catalog();
  {
    auto guard = co_await slot.mutex.lock();
    slot.aliases = std::move(aliases);
  }
  // The catalog lock is released before the session lock is taken, so the locks are taken slot
  // first, then catalog, as in `invalidate`.
  auto& session = browser_session::active();
  auto session_guard = co_await session.mutex.lock();
  auto catalog_guard = co_await slot.mutex.lock();
  if (session.session) {
    const SecretAlias& opened = session.session->alias;
    // Whole-alias equality: any change to the session's alias, including to its grants, ends the
    // session.
    bool kept = std::any_of(slot.aliases.begin(), slot.aliases.end(), [&](const SecretAlias& a) { return eq(a, opened); });
    // Reset under both locks; the clean-up runs later and does not delay the return.
    if (!kept) session.session.reset();  // its destructor hands the clean-up to a task of its own
  }
  catalog_guard.unlock();
  session_guard.unlock();
  co_return Status{};
}

json::Json to_json(const SecretListingEntry& e) {
  json::Json o = json::Json::object();
  o["usages"] = policy::usages_to_json(e.usages, false);
  o["needs_configuration"] = e.needs_configuration;
  o["alias"] = e.alias;
  o["fields"] = e.fields;
  // An absent url or label is written as JSON null rather than left out.
  o["url"] = e.url ? json::Json(*e.url) : json::Json(nullptr);
  o["label"] = e.label ? json::Json(*e.label) : json::Json(nullptr);
  return o;
}

json::Json to_json(const std::vector<SecretListingEntry>& entries) {
  json::Json a = json::Json::array();
  for (const auto& e : entries) a.push_back(to_json(e));
  return a;
}

boost::asio::awaitable<std::vector<SecretListingEntry>> listing() {
  auto& slot = catalog();
  auto guard = co_await slot.mutex.lock();
  std::vector<SecretListingEntry> out;
  out.reserve(slot.aliases.size());
  for (const auto& a : slot.aliases) {
    SecretListingEntry e;
    e.usages = a.usages;
    for (auto& u : e.usages) {
      drop_ca<http_policy::HttpGrant>(u);
      drop_ca<browser_policy::BrowserGrant>(u);
    }
    // True exactly when the alias has no usage rules yet.
    e.needs_configuration = a.usages.empty();
    e.alias = a.alias;
    e.fields = a.fields;
    e.url = a.url;
    e.label = a.label;
    out.push_back(std::move(e));
  }
  co_return out;
}

}  // namespace reda_vovu_zira::secrets
