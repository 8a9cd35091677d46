// The quota report file of an auth profile: the rate-limit windows a running
// agent reported inside its turns, kept beside the profile's storage
// directory so that a status check can show them when the provider's live
// usage probe gives none. Advisory: nothing here fails towards its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "acp/profile/quota/quota.hpp"

namespace reda_vovu_zira::acp::profile::quota::reports {

// One stored window and when it was reported.
struct Observed {
  Window window;
  std::uint64_t observed_at_ms = 0;
  bool operator==(const Observed&) const = default;
};

using WindowOf = std::optional<Window> (*)(const Json& update);

struct Limits {
  std::uint64_t max_file_bytes = 65536;
  std::chrono::milliseconds lock_wait{500};
};

// The quota report store of one running agent.
struct TurnReports {
  std::filesystem::path path;  // the report file
  WindowOf window_of = nullptr;
  Limits limits{};

  // The store of the profile whose canonical storage directory is `directory`.
  static TurnReports of(const std::filesystem::path& directory, WindowOf window_of);

  // Keeps the window `update` reports (a "usage_update" session update), if
  // any, observed at `now_ms`; drops the stored windows that have expired.
  void observe(const Json& update, std::uint64_t now_ms) const;
};

// `<directory>.quota.json` and `<directory>.quota.lock`.
std::filesystem::path report_path(const std::filesystem::path& directory);
std::filesystem::path lock_path(const std::filesystem::path& directory);

// When a window observed at `observed_at_ms` stops being current.
std::uint64_t expiry(const Window& w, std::uint64_t observed_at_ms);
inline bool current(const Observed& o, std::uint64_t now_ms) { return now_ms < expiry(o.window, o.observed_at_ms); }

// The stored windows still current at `now_ms`, as a quota from "turn"; none
// when no window is left.
std::optional<Quota> stored(const std::filesystem::path& directory, std::uint64_t now_ms, const Limits& limits = {});

// Removes the profile's report file (the lock file stays).
void forget(const std::filesystem::path& directory, const Limits& limits = {});

// The stored windows by id; an unreadable file reads as empty and is logged.
std::map<std::string, Observed> read(const std::filesystem::path& path, const Limits& limits = {});

// The compact report object, ids in byte order.
std::string write_text(const std::map<std::string, Observed>& windows);

}  // namespace reda_vovu_zira::acp::profile::quota::reports
