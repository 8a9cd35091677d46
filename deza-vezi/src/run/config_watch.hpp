// How the main loop follows config.toml without ever waiting on it. Each look
// compares the file's size and modification time with those of the last
// reconciliation, taken before that reconciliation read the file. A change is
// noted and acted on only once a later look finds the file as it was noted,
// at least `still` later, so a file rewritten in place (truncated, then
// written) is never read half-written, and a file that keeps changing holds
// up nothing else the loop does.
#pragma once

#include <chrono>
#include <optional>

#include "run/mtime.hpp"

namespace deza_vezi::run {

class ConfigWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // The file's shape (nothing for a missing or unreadable file) as a
  // reconciliation is about to read it: later looks compare with it.
  void acted_on(std::optional<FileShape> shape) {
    acted_ = shape;
    noted_.reset();
  }

  enum class Look {
    same,      // as last acted on
    changing,  // changed, and not yet seen to hold still for long enough
    due,       // changed and held still: reconcile, after acted_on(shape)
  };
  // One look at the file, whose shape is `shape` at `now`.
  Look look(std::optional<FileShape> shape, Clock::time_point now, Clock::duration still);

  // When a look can next find a noted change due; nothing when none is noted.
  [[nodiscard]] std::optional<Clock::time_point> recheck_at(Clock::duration still) const {
    if (!noted_) return std::nullopt;
    return noted_->since + still;
  }

 private:
  struct Noted {
    std::optional<FileShape> shape;
    Clock::time_point since;
  };
  std::optional<FileShape> acted_;
  std::optional<Noted> noted_;
};

}  // namespace deza_vezi::run
