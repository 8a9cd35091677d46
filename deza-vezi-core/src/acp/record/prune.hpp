// Pruning of retained turns: results are released as expired 24 hours after
// they ended, and finished turns are dropped 7 days after admission, raising
// the admission floor so a dropped turn cannot be admitted again as new.
#pragma once

#include <cstdint>

#include "acp/record/state.hpp"

namespace reda_vovu_zira::acp::record {

inline constexpr std::uint64_t kResultRetentionMs = 86400000;
inline constexpr std::uint64_t kAdmissionRetentionMs = 604800000;

// Prunes `state` in place at the record time now.
void prune(State& state);
// Prunes `state` in place as if the record time were `now`.
void prune(State& state, std::uint64_t now);

}  // namespace reda_vovu_zira::acp::record
