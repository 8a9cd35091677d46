// Login instructions: the one line of shell text that signs a provider's tool
// in with its home pointed at a profile's storage directory. The node never
// signs in by itself; the user pastes the line into a terminal.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "acp/profile/profile.hpp"
#include "host/paths.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::profile::login {

inline constexpr std::size_t kMaxCommand = 8192;

// The shell dialect of a login command. This platform writes "posix" only.
class LoginShell {
 public:
  enum Kind : std::uint8_t { posix, powershell };
  constexpr LoginShell(Kind k = posix) : kind_(k) {}  // NOLINT(google-explicit-constructor)
  constexpr Kind kind() const { return kind_; }
  // "posix" or "powershell".
  std::string_view text() const;

  // The login command for the provider with its home variables set to
  // `directory` and the region's assignments, each value single-quoted; the
  // posix form on this platform. An unknown region fails with the region
  // error, a command over 8192 bytes with "profile login command is too long".
  static Result<std::string> command(Provider provider, std::string_view directory,
                                     const std::optional<std::string>& region);

  constexpr bool operator==(const LoginShell&) const = default;

 private:
  Kind kind_;
};

struct LoginInstructions {
  std::string profile_id;
  Provider provider = Provider::claude;
  LoginShell shell;
  std::string command;

  // {"profile_id", "provider", "shell", "command"}, always all four.
  nlohmann::ordered_json json() const;
  bool operator==(const LoginInstructions&) const = default;
};

// `value` in single quotes for a POSIX shell, every single quote inside
// written as '"'"'.
std::string posix_quote(std::string_view value);

// Validates the profile, checks (never creates) "acp-profiles" and the
// storage directory, and builds the command from the canonical directory,
// which must be UTF-8 without control characters.
Result<LoginInstructions> login_instructions(const Profile& profile, const host::Paths& paths);

}  // namespace reda_vovu_zira::acp::profile::login
