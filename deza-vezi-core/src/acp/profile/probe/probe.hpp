// The status check of an auth profile: the refusals of an agent launch, the
// provider's own status command under a fixed deadline, and for a signed-in
// profile without quota data the provider's live quota probe, falling back
// to the windows the profile's agents reported in their turns. A missing,
// slow or unreadable tool gives the state "unknown", never an error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acp/profile/probe/process.hpp"
#include "acp/profile/probe/status.hpp"
#include "acp/profile/provider.hpp"
#include "acp/profile/quota/quota.hpp"
#include "result.hpp"

namespace reda_vovu_zira::host {
class Paths;
}
namespace reda_vovu_zira::acp::profile {
struct Profile;
}

namespace reda_vovu_zira::acp::profile::probe {

struct Limits {
  std::chrono::milliseconds status{10000};          // the whole status probe, and the end of the quota probe
  std::chrono::milliseconds quota_budget{5000};     // the quota probe, within the status deadline
  std::chrono::milliseconds quota_threshold{1500};  // no quota probe with less time than this left
  std::chrono::milliseconds stop_grace{500};        // after SIGTERM to a probe's group
  std::size_t output_bound = kOutputBound;          // per output stream
};

}  // namespace reda_vovu_zira::acp::profile::probe

namespace reda_vovu_zira::acp::profile::provider {

// How a provider's tool tells whether it is signed in.
struct StatusProbe {
  std::string_view program;
  std::span<const std::string_view> args;
  // Output form: reads the finished program's output; none means "unknown".
  std::optional<probe::ProfileStatus> (*interpret)(const probe::Captured& output) = nullptr;
  // Driven form: starts and drives the program itself.
  boost::asio::awaitable<probe::ProfileStatus> (*drive)(proc::Command command, const probe::Limits& limits) = nullptr;
};

// How a provider's tool tells the account's rate limits.
struct QuotaProbe {
  std::string_view program;
  std::span<const std::string_view> args;
  boost::asio::awaitable<std::optional<quota::Quota>> (*read)(proc::Command command, const probe::Limits& limits) =
      nullptr;
  // Reads the window an agent reports inside a turn; set when the provider's
  // turns report windows, which the node then keeps.
  std::optional<quota::Window> (*turn_window)(const json::Json& update) = nullptr;
};

}  // namespace reda_vovu_zira::acp::profile::provider

namespace reda_vovu_zira::acp::profile::probe {

// The status of `profile`. Errors only for a conflicting environment or
// settings, an invalid profile or an unusable storage directory.
boost::asio::awaitable<Result<ProfileStatus>> check(const Profile& profile, const host::Paths& paths,
                                                    Limits limits = {});

// `program` with `args` under the profile: its home variables and region
// pointing at `directory`, which is also the working directory, the node's
// environment without the API token, PATH augmented, killed when dropped.
Result<proc::Command> native_command(const Profile& profile, const std::filesystem::path& directory,
                                     std::string_view program, std::span<const std::string_view> args);

// Runs the status probe in its form; any failure is "unknown".
boost::asio::awaitable<ProfileStatus> identity(proc::Command command, const provider::StatusProbe& probe,
                                               const Limits& limits);

// The stored turn reports of the profile when its provider keeps them.
std::optional<quota::Quota> reported(provider::Provider p, const std::filesystem::path& directory);

}  // namespace reda_vovu_zira::acp::profile::probe
