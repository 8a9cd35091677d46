/*
 * Edits the `secrets` array of config.toml: adding a 1Password alias, adding or clearing an
 * alias's usage grants, and removing an alias. Each public edit loads the document with
 * doc::load_doc, changes it in memory, runs check_document on the resulting text, and saves only
 * if every step succeeded; any early return drops the Doc unsaved. usage_table orders one grant's
 * keys, and edit_usages encodes that table to text and parses it back before appending it. Aliases
 * whose provider is "native" are passed, with the loaded Doc, to native_secrets::native_remove.
 */
#include "edit/secrets.hpp"

#include <algorithm>
#include <cstddef>

#include "config/config.hpp"
#include "edit/doc.hpp"
#include "edit/native_secrets.hpp"
#include "secrets/catalog.hpp"
#include "toml/document.hpp"
#include "toml/write.hpp"

namespace deza_vezi::edit::secrets {
namespace {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;
using reda_vovu_zira::toml::ItemKind;
using reda_vovu_zira::toml::Path;
using reda_vovu_zira::toml::Value;
namespace toml = reda_vovu_zira::toml;

constexpr std::string_view kArray = "secrets";
constexpr std::string_view kUsages = "usages";
constexpr std::string_view kNotConfigured = "secret alias is not configured";

// A value a TOML writer puts under a header of its own: a table, or a
// non-empty list whose elements are all tables.
bool nested(const Value& v) {
  // A table always counts as nested, but an empty array does not, so `[]` stays among the plain
  // keys.
  if (v.is_table()) return true;
  if (!v.is_array() || v.items().empty()) return false;
  return std::all_of(v.items().begin(), v.items().end(), [](const Value& i) { return i.is_table(); });
}

// Also true for an empty list; edit_usages reaches it only with a non-empty array, because empty
// inline arrays are removed first.
bool all_inline_tables(const Value& v) {
  return std::all_of(v.items().begin(), v.items().end(), [](const Value& i) { return i.is_table() && i.is_inline(); });
}

}  // namespace

// Two passes over the grant's members: plain values first, then tables and lists of tables, each
// pass in usage_to_toml's member order. For example, members kind, a table t and a list x give
// kind, x, t.
Value usage_table(const reda_vovu_zira::secrets::policy::SecretUsage& usage) {
  Value grant = reda_vovu_zira::secrets::policy::usage_to_toml(usage);
  Value out = Value::table();
  for (const auto& m : grant.members())
    if (!nested(m.value)) out.set(m.key, m.value);
  for (const auto& m : grant.members())
    if (nested(m.value)) out.set(m.key, m.value);
  return out;
}

// The whole text is read as config; any read failure becomes one fixed message, without the
// reader's own error. Only then are the secrets checked against the catalog rules.
Status check_document(const doc::Doc& d) {
  auto config = config::read_text(std::string(d.doc.text()));
  if (!config) return fail("invalid secret configuration");
  return reda_vovu_zira::secrets::validate_catalog(config->secrets);
}

Status secrets_add(std::string_view alias, std::string_view locator, const std::vector<std::string>& fields,
                   const std::optional<std::string>& url, const std::optional<std::string>& account,
                   const std::optional<std::string>& label) {
  // Both checks run before loading, so a bad locator or an empty field list never touches the
  // file.
  if (!locator.starts_with("op://")) return fail("locator must be an op:// path (e.g. op://Vault/Item)");
  if (fields.empty()) return fail("at least one --fields entry is required (e.g. username,password)");
  DV_TRY_ASSIGN(doc::Doc d, doc::load_doc());
  ItemKind kind = d.doc.item_kind({}, kArray);
  // An absent key is accepted and left to append_table; any other shape, such as an inline array
  // or a string, is refused.
  if (kind != ItemKind::absent && kind != ItemKind::array_of_tables) return fail("`secrets` is not an array of tables");
  // An alias may appear only once; a duplicate is refused before anything is appended.
  if (d.doc.find_table({}, kArray, "alias", alias)) return fail("a secret with alias '{}' already exists", alias);

  Value entry = Value::table();
  entry.set("alias", Value(alias));
  // Always "one_password" here; native aliases are not created by this function.
  entry.set("provider", Value("one_password"));
  entry.set("locator", Value(locator));
  Value names = Value::array();
  for (const std::string& f : fields) names.push_back(Value(f));
  entry.set("fields", std::move(names));
  if (url) entry.set("url", Value(*url));
  if (account) entry.set("account", Value(*account));
  if (label) entry.set("label", Value(*label));

  DV_TRY(d.doc.append_table({}, kArray, entry));
  // Checked after the append, so a failing catalog rule returns before save and the file stays as
  // it was.
  DV_TRY(check_document(d));
  return std::move(d).save();
}

Status edit_usages(std::string_view alias, const std::optional<reda_vovu_zira::secrets::policy::SecretUsage>& usage) {
  DV_TRY_ASSIGN(doc::Doc d, doc::load_doc());
  // find_table runs only when `secrets` is an array of tables; any other shape gives the same "not
  // configured" error as a missing alias.
  auto index =
      d.doc.item_kind({}, kArray) == ItemKind::array_of_tables ? d.doc.find_table({}, kArray, "alias", alias) : std::nullopt;
  if (!index) return fail(std::string(kNotConfigured));
  const Path entry = toml::entry(std::string(kArray), *index);

  if (!usage) {
    // Removes the whole `usages` key, so every grant of the alias goes at once.
    DV_TRY(d.doc.remove(entry, kUsages));
  } else {
    // The grant alone as a document, read back: what is appended is what a reader finds.
    std::string text;
    try {
      // Any exception while encoding becomes an error result rather than leaving this function.
      text = toml::lines_text(usage_table(*usage), d.doc.newline());
    } catch (...) {
      return fail("could not encode usage grant");
    }
    // The encoded grant is parsed back, so what is appended is the value that reading the text
    // gives.
    auto parsed = toml::Document::parse(std::move(text));
    if (!parsed) return fail("invalid usage grant");
    Value grant = parsed->root();

    const Value* current = d.doc.get(entry, kUsages);
    // An empty inline `usages = []` is dropped, so the new grant starts a fresh array of tables.
    if (current && current->is_array() && !current->is_array_of_tables() && current->items().empty()) {
      DV_TRY(d.doc.remove(entry, kUsages));
      current = nullptr;
    }
    // An inline array of inline tables is converted: its grants are copied out, the key removed,
    // and each re-appended as a table in the same order, so the new grant lands after them. Any
    // other shape is refused without writing.
    if (current && !current->is_array_of_tables()) {
      if (!current->is_array() || !current->is_inline() || !all_inline_tables(*current))
        return fail("usages must be an array of tables");
      // Copied before the remove, because `current` points into the document and is not used once
      // the key is gone.
      std::vector<Value> earlier(current->items().begin(), current->items().end());
      DV_TRY(d.doc.remove(entry, kUsages));
      for (const Value& g : earlier) DV_TRY(d.doc.append_table(entry, kUsages, g));
    }
    DV_TRY(d.doc.append_table(entry, kUsages, grant));
  }
  DV_TRY(check_document(d));
  return std::move(d).save();
}

Status secrets_remove(std::string_view alias) {
  DV_TRY_ASSIGN(doc::Doc d, doc::load_doc());
  if (d.doc.item_kind({}, kArray) != ItemKind::array_of_tables) return fail("no secrets configured");
  auto index = d.doc.find_table({}, kArray, "alias", alias);
  if (!index) return fail("no secret with alias '{}'", alias);
  // The entry's `provider` decides the path; a missing or non-"native" provider is removed here.
  const Value* provider = d.doc.get(toml::entry(std::string(kArray), *index), "provider");
  // The loaded Doc moves to native_remove, which then owns both the vault removal and the save.
  if (provider && provider->as_string() == "native") return native_secrets::native_remove(std::move(d), alias);
  // Removes the alias's table together with any grant tables under it.
  DV_TRY(d.doc.remove_table({}, kArray, *index));
  return std::move(d).save();
}

}  // namespace deza_vezi::edit::secrets
