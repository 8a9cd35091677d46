// One walk over the process table (/proc): the numeric entries, each handed
// to a visitor with a descriptor of its directory, under a limit of entries
// and a deadline. The group scan of a stop and the orphan sweep both use it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace reda_vovu_zira::proc::table {

struct WalkLimits {
  std::size_t max_entries = 65536;           // /proc entries looked at
  std::chrono::milliseconds deadline{3000};  // for the whole walk
};

// How a walk ended early.
struct WalkFailure {
  enum class Kind { open_proc, limit, entry };
  Kind kind = Kind::limit;
  std::string detail;  // the system's text for open_proc and entry
};

enum class Visit { next, stop };

// Calls `visit(pid)` for every process entry of /proc in directory order.
// The directory descriptor of /proc is `proc_fd` during the walk (for
// openat). None when the walk ran to its end or a visitor stopped it.
std::optional<WalkFailure> walk(const std::function<Visit(pid_t pid, int proc_fd)>& visit,
                                const WalkLimits& limits = {});

// A /proc entry name that reads as a process id (signed 32-bit decimal).
std::optional<std::int32_t> read_pid(std::string_view name);

// An unsigned 32-bit decimal with an optional leading "+", nothing else.
std::optional<std::uint32_t> read_u32(std::string_view s);

// Reads a whole file under /proc/<pid> (opened relative to `proc_fd`), at most
// `max` bytes; none when it cannot be opened or read. A short read ends it
// (the process files fill every read as far as they reach).
std::optional<std::string> read_entry(int proc_fd, pid_t pid, const char* name, std::size_t max);

}  // namespace reda_vovu_zira::proc::table
