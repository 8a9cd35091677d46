// The file work of installing an update: the staging directory beside the
// program, what an unpacked archive may hold, and the swaps into place.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "journal_lock.hpp"
#include "result.hpp"

namespace deza_vezi::update {

// ".deza-vezi-update" in the program's directory.
inline constexpr std::string_view STAGING = ".deza-vezi-update";

// The name of the private file an archive is downloaded into, beside the
// program: this prefix and six letters or digits.
inline constexpr std::string_view DOWNLOAD_PREFIX = ".deza-vezi-download-";

// ".deza-vezi-update.lock" in the program's directory: an update holds it
// for its whole run.
inline constexpr std::string_view LOCK = ".deza-vezi-update.lock";

// The update lock of a program's directory, held as long as this lives. The
// lock file goes when it is let go, so nothing stays beside the program.
class UpdateLock {
 public:
  UpdateLock(std::filesystem::path file, reda_vovu_zira::journal_lock::LockFile held)
      : file_(std::move(file)), held_(std::move(held)) {}
  UpdateLock(UpdateLock&&) noexcept = default;
  UpdateLock& operator=(UpdateLock&&) = delete;
  ~UpdateLock();

 private:
  std::filesystem::path file_;
  reda_vovu_zira::journal_lock::LockFile held_;
};

// Takes the update lock of `dir` without waiting: "another update of
// {dir/deza-vezi} is in progress" while another update holds it. The file is
// created 0600 and a symbolic link in its place is refused. None when `dir`
// is not writable: then this update can change nothing there, and what it
// would have written fails with its own error.
reda_vovu_zira::Result<std::optional<UpdateLock>> lock_updates(const std::filesystem::path& dir);

// Removes from `dir` the partial downloads an interrupted update left there
// (regular files named as above); anything else is left alone, and a file
// that cannot be removed stays.
void remove_leftover_downloads(const std::filesystem::path& dir);

// Removes what is at `staging` (a link in its place is removed, never
// followed), then creates it afresh, 0700, failing when something appeared
// there meanwhile: "staging dir: {}".
reda_vovu_zira::Status fresh_staging(const std::filesystem::path& staging);

// The unpacked items must be what they claim: "deza-vezi" and
// "llama-server" regular files, "llama-libs" a real directory whose links are
// relative and stay inside it. Otherwise "unsafe {name} in the update archive
// — refusing to install".
reda_vovu_zira::Status check_staged(const std::filesystem::path& staging);

// Puts the directory `staged` at `target`: the old one is renamed aside
// first, put back when the new one cannot take its place ("replace {name}:
// {}"), and removed once it has.
reda_vovu_zira::Status swap_dir(const std::filesystem::path& staged, const std::filesystem::path& target,
                                std::string_view name);

}  // namespace deza_vezi::update
