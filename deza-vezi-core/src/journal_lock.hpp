// Exclusive advisory lock files (flock) with a short bounded wait, for stores
// that several processes of one profile may touch at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <variant>

namespace reda_vovu_zira::journal_lock {

struct Limits {
  std::chrono::milliseconds deadline{500};  // give up on a held lock after this long
  std::chrono::milliseconds step{20};       // pause between attempts
};

// An open lock file holding the exclusive lock; destroying it releases the lock.
class LockFile {
 public:
  explicit LockFile(int fd) noexcept : fd_(fd) {}
  LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

struct TakeError {
  enum class Kind {
    Open,  // opening or creating the lock file failed; `error` holds why
    Busy,  // not obtained: no `error` when another holder kept it past the deadline,
           // else the lock call's own failure
  } kind;
  std::optional<std::error_code> error;
};

// Either the held lock or why it was not obtained.
class TakeResult {
 public:
  TakeResult(LockFile f) : v_(std::move(f)) {}    // NOLINT(google-explicit-constructor)
  TakeResult(TakeError e) : v_(std::move(e)) {}   // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  LockFile& value() & { return std::get<0>(v_); }
  LockFile&& value() && { return std::get<0>(std::move(v_)); }
  const TakeError& error() const { return std::get<1>(v_); }

 private:
  std::variant<LockFile, TakeError> v_;
};

// Opens (creating with mode 0600, never truncating, refusing a symbolic link)
// and locks `path`; a lock held elsewhere is retried every `step` until `deadline`.
TakeResult take(const std::filesystem::path& path);
TakeResult take(const std::filesystem::path& path, const Limits& limits);

}  // namespace reda_vovu_zira::journal_lock
