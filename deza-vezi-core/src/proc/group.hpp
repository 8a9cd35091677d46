// Process groups: signalling a group and telling whether any live member is
// left, read from /proc. Signal a group only while its leader is known to be
// unreaped (Child::signal_group does that check), or its id may be reused.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "result.hpp"

namespace reda_vovu_zira::proc {

// killpg: true when delivered, false when no such group (ESRCH); other errors as text.
Result<bool> signal_group(pid_t pgid, int sig);

struct GroupScanLimits {
  std::size_t max_entries = 65536;                    // /proc entries looked at
  std::chrono::milliseconds deadline{3000};           // for the whole scan
};

// True while a member of the group is alive (zombies do not count). Scans
// /proc; bounded by `limits`, which end the scan with an error text.
Result<bool> group_has_live_members(pid_t pgid, const GroupScanLimits& limits = {});

}  // namespace reda_vovu_zira::proc
