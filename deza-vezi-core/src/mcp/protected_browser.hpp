// Settings of the protected browser driver (the `protected_browser` table of an
// `mcp_servers` entry): reading them from TOML and JSON, writing them back, the
// one check of them, and the driver's launch command with its private pipe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "proc/child.hpp"
#include "proc/fd.hpp"
#include "result.hpp"
#include "toml/value.hpp"

namespace reda_vovu_zira::mcp {

// Turns a message about a value at a span into the error the caller reports
// (the configuration reader quotes the offending line). Empty: the message alone.
using Report = std::function<Error(toml::Span, std::string_view)>;

}  // namespace reda_vovu_zira::mcp

namespace reda_vovu_zira::mcp::protected_browser {

struct ProtectedBrowserConfig {
  std::string playwright_module;
  bool headless = true;
  std::vector<std::string> certificate_spki;

  bool operator==(const ProtectedBrowserConfig&) const = default;

  // "invalid protected browser configuration" unless the module path is
  // absolute and at most 4096 bytes, and there are at most 8 pins, each the
  // canonical standard base64 text of 32 bytes.
  Status validate() const;
};

inline constexpr std::string_view kInvalid = "invalid protected browser configuration";

// A table (inline or a sub-table) of the three keys; unknown keys are refused.
Result<ProtectedBrowserConfig> read_toml(const toml::Value& value, const Report& report = {});
// One JSON object with the same keys and rules; a duplicate key or trailing
// text refuses the document.
Result<ProtectedBrowserConfig> from_json(std::string_view text);

// The inline table the editor writes: all three keys in declaration order.
// Checks the settings first ("invalid protected browser configuration").
Result<toml::Value> to_toml(const ProtectedBrowserConfig& config);
// The compact JSON object handed to the driver: all three keys in order.
// "invalid protected browser metadata" when a text is not valid UTF-8.
Result<std::string> to_json(const ProtectedBrowserConfig& config);

// The driver's command with both ends of its private pipe (close-on-exec).
// The reading end becomes the child's descriptor 2 at the spawn.
struct DriverCommand {
  proc::Command command;
  proc::Fd read_end;
  proc::Fd write_end;
};

// The script the driver runs under `node -e` (browser_driver.cpp).
std::string_view driver_script();

// Validates, writes the JSON settings, creates the private pipe and builds
// `node -e <script> -- <json>` with the node's environment less the variables
// that could alter the driver (PLAYWRIGHT_MCP_*, DEBUG, PWDEBUG, NODE_OPTIONS,
// SSLKEYLOGFILE). Errors: "invalid protected browser configuration",
// "invalid protected browser metadata", "could not create the private browser channel".
Result<DriverCommand> command(const ProtectedBrowserConfig& config);

}  // namespace reda_vovu_zira::mcp::protected_browser
