// The native vault: values of `native` aliases live in keychain entries,
// the aliases in the durable catalog; every change goes through the recovery
// journal so that an interrupted change is finished or undone at the next load.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/paths.hpp"
#include "result.hpp"
#include "secrets/alias.hpp"
#include "secrets/native_backend.hpp"
#include "secrets/native_journal.hpp"

namespace reda_vovu_zira::secrets::native {

inline constexpr std::size_t kEncodedLimit = 524288;

// The durable catalog the vault publishes into (config.toml in practice).
class NativeCatalog {
 public:
  virtual ~NativeCatalog() = default;
  virtual Result<std::vector<SecretAlias>> load() = 0;
  // Replaces the catalog's aliases durably before it returns.
  virtual Status publish(const std::vector<SecretAlias>& aliases) = 0;
};

// Field name -> value, in byte order of the names.
using Values = std::map<std::string, std::string>;

// The published list, and whether the clean-up after publishing failed (the
// journal then stays pending until a later load finishes it).
struct Change {
  std::vector<SecretAlias> aliases;
  bool cleanup_pending = false;
};

// The values name exactly the alias's fields and keep the size limits.
Status validate_values(const std::vector<std::string>& alias_fields, const Values& values);

// The alias's native identifier: none for another provider or an empty
// locator; "invalid native secret locator" for a malformed native one.
Result<std::optional<std::string>> native_id(const SecretAlias& alias);

class NativeVault {
 public:
  // Takes the journal's lock and builds the keychain storage of the profile's scope.
  static Result<NativeVault> open(const host::Paths& paths);
  NativeVault(native_journal::Journal journal, std::unique_ptr<native_backend::Storage> storage)
      : journal_(std::move(journal)), storage_(std::move(storage)) {}

  // The journal holds an unfinished change (read without the lock).
  static Result<bool> pending_cleanup(const host::Paths& paths);

  Result<std::vector<SecretAlias>> load(NativeCatalog& catalog);
  Result<Change> write(NativeCatalog& catalog, std::string_view alias, const std::optional<std::string>& label,
                       const Values& values);
  Result<Change> remove(NativeCatalog& catalog, std::string_view alias);
  Result<Change> publish(NativeCatalog& catalog, std::vector<SecretAlias> aliases);
  Status cleanup(const std::vector<SecretAlias>& aliases);

 private:
  native_journal::Journal journal_;
  std::unique_ptr<native_backend::Storage> storage_;
};

}  // namespace reda_vovu_zira::secrets::native
