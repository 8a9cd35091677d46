// The reading side of the live record for other invocations of the program:
// one capped reader of `status.json`, one freshness rule (`is_live`), and the
// small queries built on them. They never write, lock or print; finding no
// live node is an ordinary answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "status/live.hpp"

namespace deza_vezi::status {

// A larger status file counts as no record.
inline constexpr std::size_t MAX_STATUS_BYTES = std::size_t{16} << 20;

// The record in the profile's `status.json` (resolving the profile directory
// creates it); none on any failure: no directory, no file, not a regular
// file, larger than MAX_STATUS_BYTES, or text that is not the record.
std::optional<Live> read();
// The same for the file at `path`.
std::optional<Live> read_file(const std::filesystem::path& path);

// The pid of the node that serves this profile now (a fresh record).
std::optional<std::uint32_t> live_pid();
// The fresh record's ACP agents; none without a fresh record or without the list.
std::optional<std::vector<AcpAgentLive>> live_acp_agents();
// The fresh record's count of ACP turns in flight.
std::optional<std::uint32_t> live_acp_in_flight();

struct WaitLimits {
  std::chrono::milliseconds poll{500};
};
// Polls until a fresh record shows the link "open" with the token that
// carries `stamp`; false when `timeout` passes first. The first read is at
// once and a read always comes before the deadline test.
bool wait_for_token(std::string_view stamp, std::chrono::milliseconds timeout, const WaitLimits& limits = {});

}  // namespace deza_vezi::status
