// What the status report reads beyond the configuration and the profile's
// files: the live record, the OS service and the service's agents API.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "status/live.hpp"
#include "status/snapshot.hpp"

namespace deza_vezi::status::sources {

// `status.json` of the profile; none when there is no usable record.
std::optional<Live> live_record();

// The OS service's state and its linger warning.
std::string service_state();
std::optional<std::string> service_warning();

// The agents section for a paired device: the service's agent list read
// with the token, or why it could not be read.
snapshot::Agents agents(std::string_view api_url, std::string_view token, std::string_view device_id);

}  // namespace deza_vezi::status::sources
