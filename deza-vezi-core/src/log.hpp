// Process-wide logging: one line per record on stderr,
// "[%Y-%m-%d %H:%M:%S LEVEL target] message", filtered by SPDLOG_LEVEL.
// When stderr is a terminal, control characters in the message (text from
// servers, agents and the service) are made visible (host::visible); a file
// or a pipe gets the message unchanged.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace reda_vovu_zira::log {

enum class Style { automatic, always, never };

struct Settings {
  // Filter directives: "info", "debug", "deza_vezi::run=debug,info", ...
  // The longest matching module prefix decides a target's level.
  std::string filter = "info";
  Style style = Style::automatic;
};

// Reads SPDLOG_LEVEL (filter) and SPDLOG_STYLE ("always", "never", "auto").
Settings settings_from_env();

// Installs the process-wide sink and format. Later calls replace the settings.
void install(const Settings& settings);

// The logger for a module target such as "deza_vezi::run". Cheap after the
// first call; safe from any thread. Works before install() (defaults apply).
std::shared_ptr<spdlog::logger> get(std::string_view target);

// The level a target gets under a filter text (exposed for tests).
spdlog::level::level_enum level_for(std::string_view filter, std::string_view target);

// Redirects every logger to a sink of the caller's (tests capture lines this way).
void set_sink_for_testing(std::shared_ptr<spdlog::sinks::sink> sink);

}  // namespace reda_vovu_zira::log
