// Native secrets over config.toml: the native vault's catalog is the
// `secrets` array of the configuration, read from and published into the
// document held under config.lock; and the three vault operations the
// `secrets` commands run with config.lock, then the vault's writer lock, held
// for the whole operation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edit/doc.hpp"
#include "result.hpp"
#include "secrets/native.hpp"

namespace deza_vezi::edit::native_secrets {

using reda_vovu_zira::Result;
using reda_vovu_zira::Status;
using reda_vovu_zira::secrets::SecretAlias;

// The published aliases, and whether the keychain clean-up is still pending.
using NativeOutcome = reda_vovu_zira::secrets::native::Change;

// The vault's catalog over a held document. `load` reads the document as the
// node would; `publish` rewrites the whole `secrets` array in its uniform
// form where the old one stood and saves the file durably (lock kept).
class Catalog final : public reda_vovu_zira::secrets::native::NativeCatalog {
 public:
  explicit Catalog(doc::Doc& held) : doc_(held) {}
  Result<std::vector<SecretAlias>> load() override;
  Status publish(const std::vector<SecretAlias>& aliases) override;

 private:
  doc::Doc& doc_;
};

// The written form of one alias after a publish: plain keys only, grants as
// one inline array at the end (`usages = []` after `fields` when none).
reda_vovu_zira::toml::Value entry_table(const SecretAlias& alias);

// Stores `values` (field -> value) under the alias.
Result<NativeOutcome> native_store(std::string_view alias, const std::optional<std::string>& label,
                                   const reda_vovu_zira::secrets::native::Values& values);
// Finishes an interrupted store or removal.
Result<NativeOutcome> native_recover();
// Removes a native alias from the caller's document (taken over with its lock).
Status native_remove(doc::Doc held, std::string_view alias);

}  // namespace deza_vezi::edit::native_secrets
