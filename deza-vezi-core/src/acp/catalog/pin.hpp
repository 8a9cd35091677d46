// What an update of a catalog agent's adapter pin did, for the reply.
// Placeholder with the answer record only; the ACP catalog module replaces
// this file with the pins themselves.
#pragma once

#include <optional>
#include <string>

namespace reda_vovu_zira::acp::catalog::pin {

struct Repinned {
  std::string version;                  // the version in effect afterwards
  std::optional<std::string> previous;  // the version before, only when the pin moved
};

}  // namespace reda_vovu_zira::acp::catalog::pin
