#include "acp/idle_release.hpp"

#include <atomic>

namespace reda_vovu_zira::acp {

namespace {
std::atomic<std::uint64_t> g_idle_release_secs{kDefaultIdleReleaseSecs};
}

void set_idle_release(std::uint64_t secs) { g_idle_release_secs.store(secs, std::memory_order_relaxed); }

std::uint64_t idle_release_secs() { return g_idle_release_secs.load(std::memory_order_relaxed); }

}  // namespace reda_vovu_zira::acp
