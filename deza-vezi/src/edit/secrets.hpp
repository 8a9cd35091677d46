// The `secrets` tables of config.toml: curated aliases of 1Password items and
// the usage grants that say where their values may go. Each edit holds
// config.lock from load to save, checks the edited text the way the node will
// read it, and writes nothing when any step fails. Aliases whose values live
// in the OS keychain are removed through the native vault.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "secrets/usage.hpp"
#include "toml/value.hpp"

namespace deza_vezi::edit::doc {
struct Doc;
}

namespace deza_vezi::edit::secrets {

using reda_vovu_zira::Status;

// Appends a [[secrets]] table for a 1Password alias: alias, provider,
// locator, fields, then url, account and label when given.
Status secrets_add(std::string_view alias, std::string_view locator, const std::vector<std::string>& fields,
                   const std::optional<std::string>& url, const std::optional<std::string>& account,
                   const std::optional<std::string>& label);

// With a grant: appends it as a [[secrets.usages]] table of the alias (an
// inline `usages` array is turned into tables first). Without: removes every
// grant of the alias.
Status edit_usages(std::string_view alias, const std::optional<reda_vovu_zira::secrets::policy::SecretUsage>& usage);

// Removes the alias with its grant tables; a native alias goes through the vault.
Status secrets_remove(std::string_view alias);

// One grant as it is written: `kind`, the grant's plain keys in order (an
// empty list stays among them as []), then its tables and lists of tables as
// inline values.
reda_vovu_zira::toml::Value usage_table(const reda_vovu_zira::secrets::policy::SecretUsage& usage);

// The check every secret edit passes before saving: the document's text read
// as the node reads it ("invalid secret configuration"), then the catalog rules.
Status check_document(const doc::Doc& d);

}  // namespace deza_vezi::edit::secrets
