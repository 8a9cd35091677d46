// Whether an agent's answer to "session/set_config_option" confirms the
// requested value: equal values, or one of the two adapter rules (Kimi's
// "thinking" on → "high"; claude's model ids with a "[1m]" suffix).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::agent::config {

// The option's current value as the agent reports it, or
// "acp_session_config_unconfirmed: agent did not confirm {config_id}".
// Only the first element of "configOptions" with that id is judged.
Result<json::Json> confirmed_value(const std::optional<std::string>& adapter, std::string_view config_id,
                                   const json::Json& requested, const json::Json& answer);

// A select option of `category` whose current value is `value`, listed among
// its "options" (nested groups are not searched).
bool confirms_select(const json::Json& option, std::string_view category, std::string_view value);

}  // namespace reda_vovu_zira::acp::agent::config
