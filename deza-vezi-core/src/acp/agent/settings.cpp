// The resumed configuration of a loaded session.
#include "acp/agent/settings.hpp"

#include "acp/session/helpers.hpp"

namespace reda_vovu_zira::acp::agent::settings {

session::SessionConfig resumed_config(const json::Json& answer, const session::SessionConfig& stored) {
  session::SessionConfig out;
  auto options = session::present(answer, "configOptions");
  out.config_options = options ? std::move(options) : stored.config_options;
  auto modes = session::present(answer, "modes");
  out.modes = modes ? std::move(modes) : stored.modes;
  return out;
}

}  // namespace reda_vovu_zira::acp::agent::settings
