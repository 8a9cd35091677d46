/*
 * Keeps the values of native aliases in keychain entries and the alias list in a `NativeCatalog`.
 * Each `write` or `remove` starts with `load`, which validates the catalog and finishes any
 * pending journal entry. It then records the created and obsolete entry ids in the journal before
 * touching the keychain, and publishes the catalog. Finally `cleanup` deletes each recorded entry
 * that no native alias still points at, and clears the journal only when every needed deletion
 * succeeded.
 */
#include "secrets/native.hpp"

#include <algorithm>

#include "json.hpp"
#include "secrets/catalog.hpp"
#include "secrets/text_rules.hpp"
#include "secrets/wipe.hpp"

namespace reda_vovu_zira::secrets::native {

using native_journal::Pending;

Status validate_values(const std::vector<std::string>& alias_fields, const Values& values) {
  // `values` is a map, so each count is 0 or 1. Matching sizes plus every field present means the
  // two sets are equal, and an extra or missing field fails.
  bool same = values.size() == alias_fields.size() &&
              std::all_of(alias_fields.begin(), alias_fields.end(), [&](const auto& f) { return values.count(f) == 1; });
  if (!same) return fail("provide exactly the alias's selected fields to replace its provider or values");
  auto limits = [] {
    return fail("native values require 1-64 fields, 1-65536 bytes each and at most 262144 bytes total");
  };
  if (values.empty() || values.size() > 64) return limits();
  std::size_t total = 0;
  // For example, five 60000-byte values pass the per-field limit but total 300000 bytes, which is
  // over 262144.
  for (const auto& [name, value] : values) {
    if (!text::valid_field(name) || value.empty() || value.size() > 65536) return limits();
    total += value.size();
  }
  if (total > 262144) return limits();
  return {};
}

Result<std::optional<std::string>> native_id(const SecretAlias& alias) {
  // An alias of another provider, or one with an empty locator, gives no id rather than an error.
  if (alias.provider != provider::ProviderKind::native || alias.locator.empty()) return std::optional<std::string>();
  auto id = native_backend::locator_id(alias.locator);
  if (!id) return fail("invalid native secret locator");
  return std::optional<std::string>(std::string(*id));
}

Result<NativeVault> NativeVault::open(const host::Paths& paths) {
  DV_TRY_ASSIGN(auto journal, native_journal::Journal::open(paths));
  DV_TRY_ASSIGN(auto scope, paths.native_secrets_scope());
  return NativeVault(std::move(journal), std::make_unique<native_backend::OsStorage>(std::move(scope)));
}

Result<bool> NativeVault::pending_cleanup(const host::Paths& paths) {
  DV_TRY_ASSIGN(auto pending, native_journal::Journal::peek(paths));
  return pending.has_value();
}

Status NativeVault::cleanup(const std::vector<SecretAlias>& aliases) {
  DV_TRY_ASSIGN(auto pending, journal_.read());
  if (!pending) return {};
  std::vector<std::string_view> in_use;
  for (const auto& a : aliases)
    if (a.provider == provider::ProviderKind::native) in_use.push_back(a.locator);
  // This is how an interrupted change is settled. After a completed write, the created id is in
  // use and the obsolete id is not, so the old entry is deleted. If the catalog was never
  // published, the created entry is unused and deleted, while the obsolete one is still referenced
  // and kept.
  for (const auto* id : {&pending->created, &pending->obsolete}) {
    if (!*id) continue;
    std::string locator = std::string(native_backend::kLocatorPrefix) + **id;
    if (std::find(in_use.begin(), in_use.end(), locator) != in_use.end()) continue;
    if (!storage_->delete_entry(**id)) return fail("native vault cleanup pending; unlock the OS keychain and retry recovery");
  }
  // The journal is cleared only after every needed deletion succeeded. Any failure returns early
  // and leaves it pending.
  return journal_.write(std::nullopt);
}

Result<std::vector<SecretAlias>> NativeVault::load(NativeCatalog& catalog) {
  auto aliases = catalog.load();
  if (!aliases) return fail("native vault catalog could not be loaded");
  DV_TRY(validate_catalog(*aliases));
  // Every load finishes a pending change before handing out aliases.
  DV_TRY(cleanup(*aliases));
  return std::move(*aliases);
}

Result<Change> NativeVault::publish(NativeCatalog& catalog, std::vector<SecretAlias> aliases) {
  if (!catalog.publish(aliases)) return fail("native vault catalog could not be saved; retry recovery");
  // A cleanup failure after a successful publish is not an error. It is reported as
  // `cleanup_pending`, and the journal stays for the next load.
  bool pending = !cleanup(aliases).ok();
  return Change{std::move(aliases), pending};
}

Result<Change> NativeVault::write(NativeCatalog& catalog, std::string_view name, const std::optional<std::string>& label,
                                  const Values& values) {
  DV_TRY_ASSIGN(auto aliases, load(catalog));
  auto found = std::find_if(aliases.begin(), aliases.end(), [&](const SecretAlias& a) { return a.alias == name; });
  SecretAlias copy;
  if (found != aliases.end()) {
    copy = *found;
  } else {
    copy.alias = std::string(name);
    copy.provider = provider::ProviderKind::native;
    // A new alias takes its fields from the values' keys, in the map's order, so for it
    // `validate_values` only enforces the limits.
    for (const auto& [field, _] : values) copy.fields.push_back(field);
  }
  DV_TRY(validate_values(copy.fields, values));
  DV_TRY_ASSIGN(auto obsolete, native_id(copy));
  DV_TRY_ASSIGN(auto created, native_backend::new_id());
  copy.provider = provider::ProviderKind::native;
  copy.locator = std::string(native_backend::kLocatorPrefix) + created;
  copy.account.reset();
  if (label) copy.label = *label;
  if (found != aliases.end())
    *found = std::move(copy);
  else
    aliases.push_back(std::move(copy));
  // The whole catalog is validated before anything is written to the journal or the keychain.
  DV_TRY(validate_catalog(aliases));

  json::Json object = json::Json::object();
  for (const auto& [field, value] : values) object[field] = value;
  WipedString encoded;
  try {
    // The strict handler throws on invalid UTF-8. The catch leaves `encoded` empty, which is
    // refused below. Valid input never dumps empty, since it is at least "{}".
    encoded = WipedString(object.dump(-1, ' ', false, json::Json::error_handler_t::strict));
  } catch (...) {
    encoded = WipedString();
  }
  // This wipes the JSON object's copies of the secret values.
  for (auto& [_, v] : object.items()) wipe(v.get_ref<std::string&>());
  if (encoded.get().empty()) return fail("native secret could not be encoded");
  // JSON escaping can make the encoded text longer than the raw 262144-byte total, so it gets its
  // own limit.
  if (encoded.get().size() > kEncodedLimit) return fail("encoded native secret exceeds 524288 bytes");

  // The journal is written before the keychain. If the process stops after the keychain write, the
  // created id is already recorded, and the next load's cleanup removes the orphan entry.
  DV_TRY(journal_.write(Pending{created, obsolete}));
  if (!storage_->write(created, encoded.get()))
    return fail("native vault write failed; check OS keychain access and entry size limits");
  return publish(catalog, std::move(aliases));
}

Result<Change> NativeVault::remove(NativeCatalog& catalog, std::string_view name) {
  DV_TRY_ASSIGN(auto aliases, load(catalog));
  auto found = std::find_if(aliases.begin(), aliases.end(), [&](const SecretAlias& a) { return a.alias == name; });
  if (found == aliases.end()) return fail("secret alias is not configured");
  SecretAlias removed = std::move(*found);
  aliases.erase(found);
  DV_TRY_ASSIGN(auto obsolete, native_id(removed));
  // Only the obsolete id is recorded. Once the alias is gone from the published catalog, `cleanup`
  // deletes its entry.
  DV_TRY(journal_.write(Pending{std::nullopt, obsolete}));
  return publish(catalog, std::move(aliases));
}

}  // namespace reda_vovu_zira::secrets::native
