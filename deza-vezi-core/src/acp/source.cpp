/*
 * One process-wide flag decides both source() and audience(). It is set by serve_for_zolt and
 * never cleared, and release/acquire ordering lets readers on other threads see it once set.
 */
#include "acp/source.hpp"

#include <atomic>

#include "acp/proto/errors.hpp"

namespace reda_vovu_zira::acp {

namespace {
std::atomic<bool> g_serving_zolt{false};
}

void serve_for_zolt() { g_serving_zolt.store(true, std::memory_order_release); }

std::string_view source() { return g_serving_zolt.load(std::memory_order_acquire) ? "zolt" : "cli"; }

bool audience() { return !g_serving_zolt.load(std::memory_order_acquire); }

bool login_required(std::string_view error) { return proto::is_auth_required(error); }

}  // namespace reda_vovu_zira::acp
