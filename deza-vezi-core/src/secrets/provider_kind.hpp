// Which provider holds the item of a secret alias: the 1Password
// command-line tool or the node's own OS-keychain vault.
#pragma once

#include <optional>
#include <string_view>

namespace reda_vovu_zira::secrets::provider {

enum class ProviderKind { one_password, native };

// "one_password" or "native", the same in TOML and JSON.
constexpr std::string_view name(ProviderKind kind) {
  return kind == ProviderKind::native ? "native" : "one_password";
}
constexpr std::optional<ProviderKind> parse_kind(std::string_view text) {
  if (text == "one_password") return ProviderKind::one_password;
  if (text == "native") return ProviderKind::native;
  return std::nullopt;
}

}  // namespace reda_vovu_zira::secrets::provider
