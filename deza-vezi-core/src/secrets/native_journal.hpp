// The native vault's recovery journal: `pending.json` records the one
// unfinished change (the entry a store created, the entry the change makes
// unused), and `writer.lock` lets one writer at a time change the vault.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "host/paths.hpp"
#include "journal_lock.hpp"
#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::secrets::native_journal {

inline constexpr std::size_t kJournalLimit = 4096;

struct Pending {
  std::optional<std::string> created;
  std::optional<std::string> obsolete;
  bool operator==(const Pending&) const = default;
};

// The journal's record: none when the file is missing or holds "null".
Result<std::optional<Pending>> read_pending(const std::filesystem::path& path);

// {"created":…,"obsolete":…} or "null", compact.
std::string encode(const std::optional<Pending>& pending);

class Journal {
 public:
  // Creates `native-secrets` in the profile directory, flushes the profile
  // directory, and takes `writer.lock`.
  static Result<Journal> open(const host::Paths& paths, const journal_lock::Limits& limits = {});
  // Reads the journal of the profile without the lock.
  static Result<std::optional<Pending>> peek(const host::Paths& paths);
  static std::filesystem::path directory(const host::Paths& paths) { return paths.dir() / "native-secrets"; }

  Result<std::optional<Pending>> read() const { return read_pending(path_); }
  // Replaces `pending.json` whole, durably, mode 0600.
  Status write(const std::optional<Pending>& pending) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  Journal(std::filesystem::path path, journal_lock::LockFile lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  journal_lock::LockFile lock_;
};

}  // namespace reda_vovu_zira::secrets::native_journal
