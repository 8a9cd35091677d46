// What a running generation carries so that it can be started again after a
// crash: the configuration it was launched from, the keychain service its
// environment is resolved under, its start instant and the count of quick
// failures before it (set once by the sync that restarted it, hence atomic).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "acp/types.hpp"

namespace reda_vovu_zira::acp::supervision {

// A generation that dies within this many seconds of its start adds to the
// count of quick failures; a later death starts a new count.
inline constexpr long long kQuickCrashSecs = 120;

struct Recovery {
  types::AcpAgentConfig config;
  std::string service;
  std::chrono::steady_clock::time_point started{};
  std::atomic<std::uint32_t> failures{0};

  Recovery() = default;
  Recovery(types::AcpAgentConfig c, std::string s, std::chrono::steady_clock::time_point at, std::uint32_t n)
      : config(std::move(c)), service(std::move(s)), started(at), failures(n) {}
  Recovery(const Recovery& o)
      : config(o.config), service(o.service), started(o.started), failures(o.failures.load()) {}
  Recovery& operator=(const Recovery& o) {
    if (this != &o) {
      config = o.config;
      service = o.service;
      started = o.started;
      failures.store(o.failures.load());
    }
    return *this;
  }

  // A copy with the crash counted: one more failure when the generation died
  // within 120 whole seconds of its start, else a new count of 1.
  [[nodiscard]] Recovery crashed(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const {
    Recovery out(*this);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
    out.failures.store(elapsed < kQuickCrashSecs ? failures.load() + 1 : 1);
    return out;
  }

  // Copies of both, started now, no failures.
  static Recovery make(const types::AcpAgentConfig& config, std::string_view service) {
    return Recovery(config, std::string(service), std::chrono::steady_clock::now(), 0);
  }
};

}  // namespace reda_vovu_zira::acp::supervision
