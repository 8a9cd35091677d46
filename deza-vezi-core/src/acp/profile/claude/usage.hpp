// The live quota of a Claude account: the tool started in its streaming JSON
// mode is asked for the account's usage with two control requests, and its
// reply becomes the profile's rate-limit windows.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "acp/profile/probe/probe.hpp"
#include "acp/profile/quota/quota.hpp"
#include "json.hpp"

namespace reda_vovu_zira::acp::profile::claude::usage {

// The two lines written to the tool, in order.
inline constexpr std::string_view kInitializeLine =
    R"({"type":"control_request","request_id":"zolt-initialize","request":{"subtype":"initialize"}})"
    "\n";
inline constexpr std::string_view kUsageLine =
    R"({"type":"control_request","request_id":"zolt-usage","request":{"subtype":"get_usage","skip_behaviors":true}})"
    "\n";

// Runs the prepared command and reads the quota from its usage reply; none
// when it does not start, gives no reply or a reply without windows.
boost::asio::awaitable<std::optional<quota::Quota>> read(proc::Command command, const probe::Limits& limits);

std::optional<quota::Quota> quota_of(const json::Json& reply, std::uint64_t now_ms);

std::optional<quota::Window> window(std::string_view id, const json::Json& entry, std::uint64_t now_ms);

// "seven_day_" and the display name folded to lower-case ASCII and "_".
std::optional<std::string> model_window(std::string_view display_name);

}  // namespace reda_vovu_zira::acp::profile::claude::usage
