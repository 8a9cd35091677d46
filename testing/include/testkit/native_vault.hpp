// Stand-ins for the native vault's two stores, for tests: keychain entries
// as files in a directory, and the catalog as a JSON file. Both can refuse on
// request, and both can kill the process at named points (the crash rows).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/native.hpp"

namespace testkit {

// SIGKILLs the process when the environment variable NATIVE_CRASH_AT names `point`.
void crash_point(std::string_view point);

// Entries as files named by identifier. Points: "storage.write.before",
// "storage.write.after", "storage.delete.before".
class FileStorage : public reda_vovu_zira::secrets::native_backend::Storage {
 public:
  explicit FileStorage(std::filesystem::path dir);
  reda_vovu_zira::Status write(std::string_view id, std::string_view value) override;
  reda_vovu_zira::Status delete_entry(std::string_view id) override;

  std::optional<std::string> read(std::string_view id) const;
  std::vector<std::string> ids() const;  // sorted

  bool fail_writes = false;
  bool fail_deletes = false;
  bool keep_on_delete = false;  // the delete "succeeds" but the entry stays

 private:
  std::filesystem::path dir_;
};

// The catalog as a JSON array in one file. Points: "publish.before", "publish.after".
class FileCatalog : public reda_vovu_zira::secrets::native::NativeCatalog {
 public:
  explicit FileCatalog(std::filesystem::path file);
  reda_vovu_zira::Result<std::vector<reda_vovu_zira::secrets::SecretAlias>> load() override;
  reda_vovu_zira::Status publish(const std::vector<reda_vovu_zira::secrets::SecretAlias>& aliases) override;

  bool fail_load = false;
  bool fail_publish = false;

 private:
  std::filesystem::path file_;
};

}  // namespace testkit
