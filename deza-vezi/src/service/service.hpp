// The node as a systemd unit ("deza-vezi.service", user or system scope):
// where its unit file is, whether it is installed and serves this profile,
// its state, linger, and restarting it. Talks to systemd only through the
// `systemctl` and `loginctl` programs, found on PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace deza_vezi::service {

using reda_vovu_zira::Result;
using reda_vovu_zira::Status;

inline constexpr std::string_view UNIT = "deza-vezi.service";
inline constexpr std::string_view LINGER_REASON =
    "the service stops at logout and does not start at boot until someone logs in";

enum class Scope { user, system };

// "systemd --user service" / "systemd system service".
std::string_view label(Scope scope);
// The unit file's path in a scope; the user scope fails with "no config dir".
Result<std::filesystem::path> unit_path(Scope scope);

// True when `state` is exactly "active" or "loaded".
bool is_active();
// Whether the installed unit serves the profile directory of this process.
bool serves_this_profile();
// `value`, or "{name} is empty or holds a control character — refusing to
// write it into a service definition", or, for white space, "%", "$", a quote
// or a backslash, "{name} holds white space, %, $, a quote or a backslash,
// which systemd would reinterpret — refusing to write it into a service
// definition".
Result<std::string> unit_safe(std::string_view value, std::string_view name);
// `service install [--system]`: checks everything, then writes the unit,
// enables and starts it, and reports linger for the user scope.
Status install(bool system);
// The unit file's text for `scope`.
std::string unit_text(Scope scope, std::string_view program, const std::optional<std::string>& pinned,
                      std::string_view user);
// `service status`: "service: {state}", then "unit:    {path}" when installed.
Status status();

namespace platform {

enum class Linger { on, off, unknown };

// What the installed unit pins as its profile directory.
struct InstalledDir {
  bool installed = false;             // a unit is installed and its file reads
  std::optional<std::string> pinned;  // the DEZA_VEZI_DIR it sets
};

// The user unit when its file exists, else the system unit, else none.
std::optional<Scope> installed();
std::optional<std::string> installed_unit();
InstalledDir installed_dir();
// "not installed", the trimmed answer of `systemctl [--user] is-active`, or
// "unknown" when systemctl cannot be started.
std::string state();
Linger linger();
// "loginctl enable-linger   (or: sudo loginctl enable-linger {uid})".
std::string enable_linger_hint();
// "linger off: {reason}. Enable it: {hint}" when the user unit is installed
// and linger is off; none otherwise.
std::optional<std::string> linger_warning();
// Runs `systemctl [--user] {args}` with the terminal's streams and waits.
Status systemctl(Scope scope, const std::vector<std::string>& args);
// `service uninstall`: stops, disables and removes the installed unit.
Status uninstall();
// Restarts the installed unit and says so.
Status restart();

}  // namespace platform
}  // namespace deza_vezi::service
