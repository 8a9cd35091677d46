// The "acp_list" frame: one row per agent the node runs or failed to run,
// then one per configured agent that is switched off, with its settings, its
// adapter pin and the registry's latest version of that adapter.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "acp/registry.hpp"
#include "acp/types.hpp"
#include "json.hpp"
#include "ws/ctx.hpp"
#include "ws/outbox.hpp"

namespace reda_vovu_zira::ws::acp::turn {

namespace types = reda_vovu_zira::acp::types;
namespace registry = reda_vovu_zira::acp::registry;

// The status rows of the running and failed agents, in ascending id order.
using StatusRows = std::function<boost::asio::awaitable<std::vector<types::AcpAgentStatus>>()>;

// One listing row without the configuration fill-in; `status` is "ready",
// "error" or "disabled".
json::Json listed(const types::AcpAgentStatus& row, std::string_view status,
                  const std::vector<registry::Agent>* registry);
// Fills the configured permission and profile into a row whose own are null,
// and appends "auth_profile_supported" and "auth_profile_provider".
void fill_in(json::Json& row, const types::AcpAgentConfig& configured);
// {"action":"acp_list","agents":rows,"request_id"?}.
json::Json list_frame(json::Json rows, const std::optional<std::string>& request_id);

boost::asio::awaitable<void> list(Ctx ctx, outbox::Sender sender, json::Json frame, StatusRows rows);

}  // namespace reda_vovu_zira::ws::acp::turn
