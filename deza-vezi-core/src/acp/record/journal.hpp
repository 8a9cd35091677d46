// The journal of a conversation record: owns the record directory through its
// `journal.lock`, reads and checks `state.json`, finishes the turns a previous
// process left running, and replaces `state.json` whole after every change.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <utility>

#include "acp/record/state.hpp"
#include "host/fs.hpp"
#include "journal_lock.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::record::journal {

inline constexpr std::size_t kMaxSnapshotBytes = 41943040;
inline constexpr std::string_view kRestarted =
    "acp_turn_uncertain: node restarted before recording a terminal result; work was not rerun";

class Journal {
 public:
  Journal(Journal&&) noexcept = default;
  Journal& operator=(Journal&&) noexcept = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal() = default;

  // Creates or opens the record directory, takes its lock, loads and checks
  // the state, finishes unfinished turns as uncertain, writes the state and
  // marks the lock file initialised. Closing the journal releases the lock.
  static Result<std::pair<Journal, State>> open(const std::filesystem::path& dir);
  static Result<std::pair<Journal, State>> open(const std::filesystem::path& dir, const journal_lock::Limits& limits);

  // The state stored in the directory, after every check.
  Result<State> read() const;

  // Replaces `state.json` with `state` (0600, file and directory flushed).
  Status write(const State& state);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  Journal(std::filesystem::path dir, host::UniqueFd dirfd, journal_lock::LockFile lock)
      : dir_(std::move(dir)), dirfd_(std::move(dirfd)), lock_(std::move(lock)) {}

  std::filesystem::path dir_;
  host::UniqueFd dirfd_;
  journal_lock::LockFile lock_;
  // The state file this journal wrote last, held open: a write that replaces
  // it leaves freeing the old file to the closer thread instead of paying for
  // it inside the rename.
  host::UniqueFd written_;
};

// Parses the text of `state.json` and applies every check of a stored state.
Result<State> decode(std::string_view text);

// Crash tests stop a process between the steps of a write or an open. The
// hook, when set, is called with the name of each step just completed:
// "tmp_created", "tmp_written", "tmp_synced", "renamed", "dir_synced",
// "lock_initialized".
using StepHook = void (*)(std::string_view step);
void set_step_hook(StepHook hook);

}  // namespace reda_vovu_zira::acp::record::journal
