// Background reaping of children whose handle was dropped before they were
// reaped: one lazily started thread waits on their pidfds and reaps each one
// (waitpid on its own pid only), so a dropped child never stays a zombie.
// Internal to the child-process layer.
#pragma once

#include <sys/types.h>

#include "proc/fd.hpp"

namespace reda_vovu_zira::proc::detail {

// Takes over reaping `pid` (our own child, not yet reaped). `pidfd` may be invalid.
void adopt_orphan(pid_t pid, Fd pidfd) noexcept;

// How many adopted children are not reaped yet (for tests).
std::size_t orphans_pending();

}  // namespace reda_vovu_zira::proc::detail
