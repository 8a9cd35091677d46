// The record clock and identifier generator: every timestamp the conversation
// record takes itself, and every result id, session epoch and report id.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"

namespace reda_vovu_zira::acp::record {

// Milliseconds since the Unix epoch by the system clock; 0 before the epoch.
std::uint64_t now_ms();

// Pins the record clock at `at` (tests and benchmarks step through the
// admission window, expiry and pruning this way); none returns it to the
// system clock.
void pin_now_ms(std::optional<std::uint64_t> at);

// The record time of a system clock reading: whole seconds times 1000 plus the
// whole milliseconds of the sub-second part; 0 for a time before the epoch.
std::uint64_t to_record_ms(std::chrono::system_clock::time_point t);

// Milliseconds from record time `then` to `now`; 0 when the clock went back.
inline std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// 32 lower-case hexadecimal characters from 16 bytes of the kernel's random
// source, or "ACP result identity: {}" when no random bytes can be had.
Result<std::string> new_id();

// Whether `s` is exactly `n` hexadecimal digits (either case).
bool is_hex(std::string_view s, std::size_t n);

}  // namespace reda_vovu_zira::acp::record
