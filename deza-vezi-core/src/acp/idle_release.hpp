// How long an ACP session may stay idle before the housekeeping releases it
// (600 s until the node's first reconciliation sets it, 0 turns release off),
// and the release pass over every running agent generation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <utility>

namespace reda_vovu_zira::acp {

inline constexpr std::uint64_t kDefaultIdleReleaseSecs = 600;

void set_idle_release(std::uint64_t secs);
std::uint64_t idle_release_secs();

// One pass over the running generations, one after the other: (released,
// forgotten) summed. A pass that finds another still running answers (0, 0)
// at once, as does an idle time of 0.
boost::asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> release_idle_sessions();

}  // namespace reda_vovu_zira::acp
