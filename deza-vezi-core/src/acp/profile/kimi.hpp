// The kimi provider: its Backend record with its two regions, its credential
// variables, the refusal of adapter arguments that choose another login,
// settings file or region, and the check of the profile's Kimi settings.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "acp/profile/provider.hpp"
#include "result.hpp"
#include "toml/value.hpp"

namespace reda_vovu_zira::acp::profile::kimi {

extern const provider::Backend BACKEND;

// The sign-in host and coding API base of each region. The region records
// and the settings checks both read them from here.
struct Endpoints {
  std::string_view region;
  std::string_view oauth_host;  // KIMI_CODE_OAUTH_HOST
  std::string_view base_url;    // KIMI_CODE_BASE_URL
};
inline constexpr Endpoints kEndpoints[] = {
    {"global", "https://auth.kimi.ai", "https://api.kimi.ai/coding/v1"},
    {"mainland-cn", "https://auth.kimi.com", "https://api.kimi.com/coding/v1"},
};

// The only provider entry a profile's settings may use.
inline constexpr std::string_view kManagedProvider = "managed:kimi-code";

bool credential_key(std::string_view name) noexcept;

Status check_args(std::span<const std::string> args);

// D/"config.json" must not exist; D/"config.toml", when there, may use only
// the managed provider with the profile's own credential store. `cwd` is not used.
Status check_settings(const std::filesystem::path& directory, const std::filesystem::path& cwd);

// The rules of one provider, model or service entry.
Status check_auth(const toml::Value& entry);

}  // namespace reda_vovu_zira::acp::profile::kimi
