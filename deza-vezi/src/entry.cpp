#include "entry.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <utility>

#include "acp/registry.hpp"
#include "build_settings.hpp"
#include "dispatch.hpp"
#include "host/text.hpp"
#include "log.hpp"
#include "models/install.hpp"
#include "proc/env.hpp"
#include "secrets/browser_session.hpp"

namespace deza_vezi {

int main(int argc, char** argv) {
  // Writes to a closed pipe or socket come back as errors, never as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Child environments start from this snapshot; nothing calls setenv after it.
  reda_vovu_zira::proc::env::capture();
  reda_vovu_zira::log::install(reda_vovu_zira::log::settings_from_env());
  // The test build reaches the registries on a local test service.
  if (auto base = build_settings::registry_base()) reda_vovu_zira::acp::registry::use_test_base(std::move(*base));
  if (auto call = build_settings::browser_call_limit()) {
    namespace session = reda_vovu_zira::secrets::browser_session;
    auto limits = session::limits();
    limits.call = *call;
    session::set_limits(limits);
  }
  models::install();
  auto outcome = dispatch(argc, argv);
  if (!outcome.ok()) {
    std::fflush(stdout);
    // The error may quote a server, the service or a file: on a terminal its
    // control characters are shown, not acted on.
    const std::string text = reda_vovu_zira::host::visible_if(reda_vovu_zira::host::is_terminal(2), outcome.error());
    std::fprintf(stderr, "error: %s\n", text.c_str());
    return 1;
  }
  return outcome.value();
}

}  // namespace deza_vezi
