// How long an ACP session may stay idle before the housekeeping releases it:
// 600 s until the node's first reconciliation sets it, 0 turns release off.
#pragma once

#include <cstdint>

namespace reda_vovu_zira::acp {

inline constexpr std::uint64_t kDefaultIdleReleaseSecs = 600;

void set_idle_release(std::uint64_t secs);
std::uint64_t idle_release_secs();

}  // namespace reda_vovu_zira::acp
