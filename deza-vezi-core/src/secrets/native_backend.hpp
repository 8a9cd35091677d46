// The keychain side of the native vault: identifiers of entries, the entry
// of an identifier under the profile's scope, the storage interface through
// which the vault writes and deletes entries, and the read of one field with
// a process-wide limit of concurrent reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/paths.hpp"
#include "keychain.hpp"
#include "result.hpp"
#include "rt/semaphore.hpp"

namespace reda_vovu_zira::secrets::native_backend {

inline constexpr std::string_view kLocatorPrefix = "native://";
inline constexpr std::size_t kEntryLimit = 524288;

// 32 lower-case hexadecimal digits from 16 random bytes, or
// "native secret identifier could not be generated".
Result<std::string> new_id();
bool valid_id(std::string_view text);
// The identifier of a "native://" locator, none when it is not one.
std::optional<std::string_view> locator_id(std::string_view locator);

// How the vault changes entries; another storage can stand in for the keychain.
class Storage {
 public:
  virtual ~Storage() = default;
  // Creates or replaces the entry of `id`.
  virtual Status write(std::string_view id, std::string_view value) = 0;
  // Removes the entry and confirms it is gone; a missing entry counts as deleted.
  virtual Status delete_entry(std::string_view id) = 0;
};

// Entries in the OS keychain: service = the scope, account = "native_secret." + id.
class OsStorage final : public Storage {
 public:
  explicit OsStorage(std::string scope, keychain::Limits limits = {})
      : scope_(std::move(scope)), limits_(limits) {}

  Result<std::string> read(std::string_view id) const;
  Status write(std::string_view id, std::string_view value) override;
  Status delete_entry(std::string_view id) override;
  const std::string& scope() const { return scope_; }

 private:
  std::string scope_;
  keychain::Limits limits_;
};

// The process-wide read slots: 4 permits, taken without waiting.
const rt::Semaphore& read_permits();

// The value of `field` in the entry of `locator` (a "native://" locator).
boost::asio::awaitable<Result<std::string>> read_field(host::Paths paths, std::string locator, std::string field,
                                                       keychain::Limits limits = {});

}  // namespace reda_vovu_zira::secrets::native_backend
