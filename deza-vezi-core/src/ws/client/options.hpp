// How the presence client is set up: its time limits and sizes (the defaults
// are the production values; tests shorten them) and the trust it adds for
// wss beyond the system's certificate store.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

#include "ws/outbox.hpp"

namespace reda_vovu_zira::ws::client {

struct Limits {
  std::chrono::milliseconds backoff_first{1'000};   // first wait after a failed connection
  std::chrono::milliseconds backoff_max{30'000};    // the ceiling of the doubling wait
  std::chrono::milliseconds ping_every{15'000};     // heartbeat period; the first tick is immediate
  std::chrono::milliseconds silence{25'000};        // no incoming frame for longer: cycle the socket
  std::chrono::milliseconds connect{30'000};        // one attempt: resolve, TCP, TLS, handshake
  std::chrono::milliseconds write{30'000};          // one frame written to the socket
  std::chrono::milliseconds close{3'000};           // a closing handshake, the node's or the service's
  std::size_t max_incoming_bytes = std::size_t{64} << 20;  // a larger message is a read error
  outbox::Limits outbox{};
};

struct Options {
  Limits limits{};
  // A PEM file of certificate authorities trusted in addition to the system
  // store (the test service's CA). Verification and host-name checks stay on.
  std::optional<std::filesystem::path> extra_ca_file;
};

// The options new link tasks start with (each task keeps the copy it started with).
Options options();
void set_options(Options options);

}  // namespace reda_vovu_zira::ws::client
