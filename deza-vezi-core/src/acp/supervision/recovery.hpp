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

  // Copies of both, started now, no failures.
  static Recovery make(const types::AcpAgentConfig& config, std::string_view service) {
    return Recovery(config, std::string(service), std::chrono::steady_clock::now(), 0);
  }
};

}  // namespace reda_vovu_zira::acp::supervision
