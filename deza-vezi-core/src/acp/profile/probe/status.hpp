// What a status check says of one auth profile: signed in or not, as whom,
// on which plan, and how much of its rate limits is used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "acp/profile/quota/quota.hpp"
#include "json.hpp"

namespace reda_vovu_zira::acp::profile::probe {

inline constexpr std::string_view kAuthenticated = "authenticated";
inline constexpr std::string_view kLoginRequired = "login_required";
inline constexpr std::string_view kUnknown = "unknown";

struct ProfileStatus {
  std::string state{kUnknown};
  std::optional<std::string> email;
  std::optional<std::string> organization;
  std::optional<std::string> plan;
  std::optional<quota::Quota> quota;

  static ProfileStatus unknown() { return {}; }
  static ProfileStatus login_required() { return ProfileStatus{std::string(kLoginRequired), {}, {}, {}, {}}; }
  bool operator==(const ProfileStatus&) const = default;
};

// The member `key` of an object, or null (also for a value that is no object).
const json::Json* member(const json::Json& v, std::string_view key);

// "state", "email", "organization", "plan" (null when absent), then the
// quota's keys at the same level when there is a quota.
json::Json to_json(const ProfileStatus& s);

}  // namespace reda_vovu_zira::acp::profile::probe
