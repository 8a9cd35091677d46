// ACP auth profiles: one sign-in identity of a hosted agent tool, declared in
// config.toml's `acp_profiles`, with a private storage directory under the
// node's profile directory ("acp-profiles/<storage_id>") that the tool uses
// as its home. The record, its rules, its listing form and its directories.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acp/profile/provider.hpp"
#include "host/paths.hpp"
#include "result.hpp"
#include "toml/value.hpp"

namespace reda_vovu_zira::acp::profile {

using provider::Provider;

// A profile as listings show it (no storage identity).
struct ProfileInfo {
  std::string id;
  std::string name;
  Provider provider = Provider::claude;
  std::optional<std::string> region;
  std::vector<std::string> agents;  // ids of the agents that use the profile

  // {"id", "name", "provider", "region" (only when there is one), "agents"}.
  nlohmann::ordered_json json() const;
  bool operator==(const ProfileInfo&) const = default;
};

struct Profile {
  std::string id;
  std::string name;
  Provider provider = Provider::claude;
  std::optional<std::string> region;
  std::string storage_id;

  // A new profile: a fresh storage identity (16 random bytes as lower-case
  // hex), the provider's first region when it has regions, validated.
  static Result<Profile> create(std::string id, std::string name, Provider provider);

  // The record's rules in order: id, name, region, storage identity.
  Status validate() const;

  ProfileInfo info(std::vector<std::string> agents) const;

  // Validates, creates or checks "acp-profiles" and the storage directory
  // (0700, never repaired), canonicalizes it and runs the provider's
  // directory preparation on it. Gives the canonical storage directory.
  Result<std::filesystem::path> directory(const host::Paths& paths) const;

  bool operator==(const Profile&) const = default;
};

inline constexpr std::string_view kProfilesDir = "acp-profiles";

Status validate_id(std::string_view id);
// Whether UTF-8 text holds a C0 control, DEL or a C1 control (U+0080..U+009F).
bool has_control(std::string_view text);
Status validate_name(std::string_view name);
// Every profile's rules in order, then unique ids and unique storage
// identities (both compared exactly).
Status validate_all(std::span<const Profile> profiles);

// Creates one directory level with mode 0700 when missing (an existing one is
// left as it is), then check_private_dir.
Status private_dir(const std::filesystem::path& path);
// An existing real directory (not a link) without group or other permission bits.
Status check_private_dir(const std::filesystem::path& path);

// ---- config.toml ----

// Turns a message about a value at a span into the error the caller reports
// (the settings reader quotes the offending line); empty: the message alone.
using Report = std::function<Error(toml::Span, std::string_view)>;

// One `acp_profiles` entry: a table with the five keys (no others), or an
// array of the values in field order. Only the form is checked here.
Result<Profile> read_profile(const toml::Value& value, const Report& report = {});
// The value of `acp_profiles`: every entry in order.
Result<std::vector<Profile>> read_profiles(const toml::Value& value, const Report& report = {});
// The table written back: "id", "name", "provider", "region" (when there is
// one), "storage_id".
toml::Value to_toml(const Profile& profile);

}  // namespace reda_vovu_zira::acp::profile
