/*
 * Reads the status report's outside sources: the profile's live record, the OS service's state and
 * linger warning, and the service's agent list for this device.
 */
#include "status/sources.hpp"

#include "agents.hpp"
#include "service/service.hpp"
#include "status/readers.hpp"

namespace deza_vezi::status::sources {

std::optional<Live> live_record() { return status::read(); }

std::string service_state() { return service::platform::state(); }

std::optional<std::string> service_warning() { return service::platform::linger_warning(); }

// A failed list call becomes the unreachable state with the call's error text, so the report still
// completes. A list that was read is reduced by checked_agents to this device's first usable text
// and transcription records.
snapshot::Agents agents(std::string_view api_url, std::string_view token, std::string_view device_id) {
  auto list = reda_vovu_zira::agents::list(api_url, token);
  if (!list.ok()) {
    snapshot::Agents a;
    a.state = snapshot::Agents::State::unreachable;
    a.error = list.error();
    return a;
  }
  return snapshot::checked_agents(*list, device_id);
}

}  // namespace deza_vezi::status::sources
