/*
 * Connects the native vault to config.toml. Each operation loads the document under config.lock,
 * sending any creation notice to stderr, opens the vault on the configuration directory and hands
 * it a Catalog over the held Doc. The vault calls load to read the aliases and publish to write
 * them. publish builds a copy, checks that the copy parses back to exactly the list given, and
 * only then swaps it in and saves durably, keeping the lock so the vault can publish again in the
 * same operation.
 */
#include "edit/native_secrets.hpp"

#include <cstdio>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "edit/secrets.hpp"
#include "host/paths.hpp"
#include "secrets/provider_kind.hpp"
#include "toml/document.hpp"

namespace deza_vezi::edit::native_secrets {
namespace {

using reda_vovu_zira::fail;
using reda_vovu_zira::toml::Value;
namespace native = reda_vovu_zira::secrets::native;

constexpr std::string_view kArray = "secrets";
// The single refusal for any publish step that fails.
constexpr std::string_view kEncode = "secret catalog could not be encoded";

Value texts(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const std::string& s : items) out.push_back(Value(s));
  return out;
}

Result<native::NativeVault> open_vault() {
  DV_TRY_ASSIGN(std::filesystem::path dir, config::config_dir());
  return native::NativeVault::open(reda_vovu_zira::host::Paths(std::move(dir)));
}

}  // namespace

// url, label and account are written only when set; fields and locator always.
Value entry_table(const SecretAlias& alias) {
  Value t = Value::table();
  t.set("alias", Value(alias.alias));
  t.set("provider", Value(reda_vovu_zira::secrets::provider::name(alias.provider)));
  t.set("locator", Value(alias.locator));
  t.set("fields", texts(alias.fields));
  if (alias.usages.empty()) t.set("usages", Value::array());
  if (alias.url) t.set("url", Value(*alias.url));
  if (alias.label) t.set("label", Value(*alias.label));
  if (alias.account) t.set("account", Value(*alias.account));
  if (!alias.usages.empty()) {
    Value grants = Value::array();
    for (const auto& u : alias.usages) grants.push_back(secrets::usage_table(u));
    t.set("usages", std::move(grants));
  }
  return t;
}

Result<std::vector<SecretAlias>> Catalog::load() {
  // The whole document is parsed as the node parses it, so an error anywhere in the file, not only
  // in `secrets`, fails the load.
  auto config = config::read_text(std::string(doc_.doc.text()));
  if (!config) return fail("secret catalog could not be parsed");
  return std::move(config->secrets);
}

Status Catalog::publish(const std::vector<SecretAlias>& aliases) {
  // A copy, so a failed publish leaves the held document untouched.
  reda_vovu_zira::toml::Document next = doc_.doc;
  if (aliases.empty()) {
    // An empty list removes the `secrets` key rather than writing an empty array.
    if (!next.remove({}, kArray)) return fail(std::string(kEncode));
  } else {
    std::vector<Value> entries;
    entries.reserve(aliases.size());
    for (const SecretAlias& a : aliases) entries.push_back(entry_table(a));
    if (!next.replace_tables({}, kArray, entries)) return fail(std::string(kEncode));
  }
  // What is saved must read back as exactly the list that was published.
  auto config = config::read_text(std::string(next.text()));
  // The round trip compares the parsed aliases with the published ones; any difference refuses the
  // publish before anything is saved.
  if (!config || config->secrets != aliases) return fail(std::string(kEncode));
  doc_.doc = std::move(next);
  // save_durable leaves the Doc and its lock with the caller.
  return doc_.save_durable();
}

Result<NativeOutcome> native_store(std::string_view alias, const std::optional<std::string>& label,
                                   const native::Values& values) {
  // config.lock is taken before the vault is opened. stderr keeps standard output free for the
  // command's record.
  DV_TRY_ASSIGN(doc::Doc held, doc::load_doc(stderr));
  DV_TRY_ASSIGN(native::NativeVault vault, open_vault());
  // The Catalog refers to `held`, which lives until the end of this call and so outlasts every
  // vault call made through it.
  Catalog catalog(held);
  return vault.write(catalog, alias, label, values);
}

Result<NativeOutcome> native_recover() {
  DV_TRY_ASSIGN(doc::Doc held, doc::load_doc(stderr));
  DV_TRY_ASSIGN(native::NativeVault vault, open_vault());
  Catalog catalog(held);
  DV_TRY_ASSIGN(auto aliases, vault.load(catalog));
  // The aliases the vault loads are reported with the pending flag false.
  return NativeOutcome{std::move(aliases), false};
}

// The document arrives by value, so its lock is released when this function returns.
Status native_remove(doc::Doc held, std::string_view alias) {
  DV_TRY_ASSIGN(native::NativeVault vault, open_vault());
  Catalog catalog(held);
  DV_TRY_ASSIGN(NativeOutcome outcome, vault.remove(catalog, alias));
  // The alias is already gone from the catalog; the call still fails so the caller knows a recover
  // is needed.
  if (outcome.cleanup_pending) return fail("alias removed; native cleanup remains pending, run secrets recover");
  return {};
}

}  // namespace deza_vezi::edit::native_secrets
