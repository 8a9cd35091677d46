/*
 * after_failure turns a recovery's failure count into a scheduled restart and stops at
 * kFailureLimit. Otherwise it draws a random number, falling back to GENERATION when the source
 * fails, and adds backoff_wait to now. failure_notice words either outcome for the failure record.
 */
#include "acp/supervision/backoff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "acp/supervision/generation.hpp"
#include "host/random.hpp"

namespace reda_vovu_zira::acp::supervision {

std::optional<std::uint64_t> system_random() {
  unsigned char bytes[8];
  if (!host::random_bytes(bytes, sizeof bytes).ok()) return std::nullopt;
  std::uint64_t r = 0;
  std::memcpy(&r, bytes, sizeof r);
  return r;
}

std::chrono::milliseconds backoff_wait(std::uint32_t failures, std::uint64_t r) {
  // Failures 0 and 1 both give k = 0. Example: failures 3 gives k 2, delay 8000 and jitter r mod
  // 2001, so the wait is 8000 to 10000 ms. Failures 6 gives 64000, capped to 60000, and the total
  // stays capped at 60000.
  const std::uint32_t k = failures == 0 ? 0 : failures - 1;
  // 2000 * 2^k, without overflowing the shift for large counts.
  const std::uint64_t delay = k >= 32 ? kDelayCapMs : std::min<std::uint64_t>(kBaseDelayMs << k, kDelayCapMs);
  const std::uint64_t jitter = r % (delay / 4 + 1);
  return std::chrono::milliseconds(std::min(delay + jitter, kWaitCapMs));
}

std::optional<Retry> after_failure(Recovery recovery, std::chrono::steady_clock::time_point now,
                                   const RandomSource& random) {
  const std::uint32_t n = recovery.failures.load();
  if (n >= kFailureLimit) return std::nullopt;
  std::optional<std::uint64_t> r;
  if (random) r = random();
  if (!r) r = GENERATION.load(std::memory_order_relaxed);
  const auto due = now + backoff_wait(n, *r);
  return Retry{std::move(recovery), due};
}

std::string failure_notice(std::string_view text, const std::optional<Retry>& retry) {
  if (retry) return fmt::format("{}; restart scheduled after failure {}/{}", text, retry->recovery.failures.load(),
                                kFailureLimit);
  return fmt::format("{}; automatic restart stopped; correct the configuration or disable/enable the agent", text);
}

}  // namespace reda_vovu_zira::acp::supervision
