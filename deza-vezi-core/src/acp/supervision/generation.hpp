// The process-wide generation counter: every launch attempt of any agent
// takes the next number (the first is 1), failed attempts included.
#pragma once

#include <atomic>
#include <cstdint>

namespace reda_vovu_zira::acp::supervision {

inline std::atomic<std::uint64_t> GENERATION{0};

// Adds 1 to GENERATION and returns the new value.
inline std::uint64_t next_generation() { return GENERATION.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace reda_vovu_zira::acp::supervision
