// What an agent reported about one session's configuration: its config
// options and its modes, kept as the agent sent them (except the current mode
// id, which the session table rewrites), and the JSON form stored in a
// conversation's dossier.
#pragma once

#include <optional>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::session {

struct SessionConfig {
  std::optional<json::Json> config_options;  // "configOptions", normally an array
  std::optional<json::Json> modes;           // "modes", normally an object

  // {"config_options": value or null, "modes": value or null}: both keys,
  // always, in that order.
  [[nodiscard]] json::Json to_json() const;

  // Reads the object form (a missing or null key is absent, unknown keys are
  // skipped) or the two-element array form (config options, then modes).
  // Anything else fails with an "invalid type: ..." or "invalid length ..."
  // text.
  static Result<SessionConfig> from_json(const json::Json& v);
  // Reads a JSON text; a key given twice fails with "duplicate field `{}`".
  static Result<SessionConfig> parse(std::string_view text);

  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

}  // namespace reda_vovu_zira::acp::session
