// The one runner of `tar` for unpacking downloaded archives (program updates,
// model archives): found on PATH, with the terminal's streams, never keeping
// the archive's owners (--no-same-owner), and bounded in time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "proc/child.hpp"
#include "result.hpp"

namespace reda_vovu_zira::proc::tar {

struct Limits {
  std::chrono::milliseconds bound{std::chrono::minutes(10)};
};

struct Ran {
  std::optional<ExitStatus> status;  // none when the bound passed and tar was killed
  bool ok() const { return status && status->success(); }
};

// Runs `tar {args} --no-same-owner` and waits for it. An error only when tar
// could not be started (the system's reason).
Result<Ran> run(std::vector<std::string> args, const Limits& limits = {});

}  // namespace reda_vovu_zira::proc::tar
