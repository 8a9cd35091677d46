/*
 * Implements `acp options`. run forces the configured entry on and runs read on a runtime of its
 * own, with paths that keep turns in memory. read wraps launch_and_read in then_stop_agents so the
 * agents it started are stopped. launch_and_read first launches the agent. read_settings then
 * finds the live agent, bounds its management requests, fetches its configuration options and
 * prints render's text. render pads every id to the widest one and the type to a fixed width, puts
 * choices on a second aligned line, then adds the modes and how the values were read.
 */
#include "agent/options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "acp/agent/agent.hpp"
#include "acp/reconcile/tables.hpp"
#include "acp/session_calls.hpp"
#include "agent/commands.hpp"
#include "agent/inspect.hpp"
#include "agent/launch.hpp"
#include "build_settings.hpp"
#include "config/paths.hpp"
#include "host/text.hpp"

namespace deza_vezi::acp::options {
namespace {

namespace rvz = reda_vovu_zira;
namespace types = rvz::acp::types;
using rvz::fail;
using rvz::Status;
using rvz::json::Json;

// The type column's width; option_lines uses it both to pad the type and to indent the choices
// line under the value column.
constexpr std::size_t kTypeWidth = 9;
constexpr std::string_view kDot = " · ";

// A current value as shown: a string as its text, anything else as compact JSON.
std::string value_text(const Json& option) {
  if (!option.is_object()) return {};
  auto it = option.find("currentValue");
  if (it == option.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Non-string values are dumped compact (indent -1), and invalid UTF-8 is replaced instead of
  // throwing; for example true prints as true and {"a":1} as {"a":1}.
  return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The choice values of an option: groups opened one level deep.
std::vector<std::string> choices(const Json& option) {
  std::vector<std::string> out;
  if (!option.is_object()) return out;
  auto list = option.find("options");
  if (list == option.end() || !list->is_array()) return out;
  // Only object entries with a string "value" count; anything else is skipped without error.
  auto take = [&out](const Json& choice) {
    if (!choice.is_object()) return;
    auto value = choice.find("value");
    if (value != choice.end() && value->is_string()) out.push_back(value->get<std::string>());
  };
  for (const Json& element : *list) {
    // An element holding an "options" array is a group whose members are flattened. For example
    // [{"value":"a"},{"options":[{"value":"b"},{"value":"c"}]}] gives a, b, c. A group nested
    // inside a group adds only its own string "value", if it has one.
    auto group = element.is_object() ? element.find("options") : element.end();
    if (element.is_object() && group != element.end() && group->is_array()) {
      for (const Json& member : *group) take(member);
    } else {
      take(element);
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    // The separator goes only between parts, so an empty list gives "" and one part gives that
    // part alone.
    if (!out.empty()) out += kDot;
    out += p;
  }
  return out;
}

boost::asio::awaitable<Status> read_settings(const std::string& id) {
  // Fails when the reconciler has no agent under this id; that error is passed up unchanged.
  auto found = co_await rvz::acp::reconcile::lookup(id);
  if (!found) co_return std::move(found).take_error();
  // Nothing else talks to the agent yet: the limit is set before any request.
  (*found)->session_limits.management = build_settings::acp_management_limit();
  auto settings = co_await rvz::acp::agent_config_options(id);
  if (!settings) co_return std::move(settings).take_error();
  // is_terminal(1) asks about standard output and decides whether visible_if makes the agent's
  // text visible.
  fmt::print("{}", render(*settings, rvz::host::is_terminal(1)));
  std::fflush(stdout);
  co_return Status{};
}

boost::asio::awaitable<Status> launch_and_read(std::string id, types::AcpAgentConfig agent, rvz::host::Paths paths) {
  auto launched = co_await launch(std::move(agent), id, paths);
  if (!launched) co_return std::move(launched).take_error();
  // Settings are read only after a successful launch; the display name launch returns is not used.
  co_return co_await read_settings(id);
}

}  // namespace

std::string text(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string describe_modes(const Json& modes) {
  std::string current = "?";
  if (modes.is_object()) {
    auto it = modes.find("currentModeId");
    // A missing or non-string current mode keeps "?".
    if (it != modes.end() && it->is_string()) current = it->get<std::string>();
  }
  std::vector<std::string> ids;
  if (modes.is_object()) {
    auto available = modes.find("availableModes");
    if (available != modes.end() && available->is_array())
      for (const Json& mode : *available) {
        auto mode_id = mode.is_object() ? mode.find("id") : mode.end();
        // Modes that are not objects, or whose id is not a string, are left out.
        if (mode.is_object() && mode_id != mode.end() && mode_id->is_string())
          ids.push_back(mode_id->get<std::string>());
      }
  }
  // For example current "ask" with ids ask and code gives "ask (ask · code)"; with no ids it gives
  // just "ask".
  if (ids.empty()) return current;
  return fmt::format("{} ({})", current, joined(ids));
}

std::string option_lines(const Json& option, std::size_t width, bool terminal) {
  using rvz::host::visible_if;
  std::string out = fmt::format("{} {} {}\n", agent::pad(visible_if(terminal, text(option, "id")), width),
                                agent::pad(visible_if(terminal, text(option, "type")), kTypeWidth),
                                visible_if(terminal, value_text(option)));
  const auto values = choices(option);
  // The second line starts with width + 9 blanks plus the two separating blanks, so the choices
  // sit under the value.
  if (!values.empty())
    out += fmt::format("{} {} {}\n", std::string(width, ' '), std::string(kTypeWidth, ' '),
                       visible_if(terminal, joined(values)));
  return out;
}

void print_option(const Json& option, std::size_t width) {
  fmt::print("{}", option_lines(option, width, rvz::host::is_terminal(1)));
}

std::string render(const types::AgentConfigOptions& settings, bool terminal) {
  std::string out = "\n";
  // An absent or non-array config_options is handled the same as an empty list.
  const Json* list = settings.config_options && settings.config_options->is_array() ? &*settings.config_options
                                                                                    : nullptr;
  if (list != nullptr && !list->empty()) {
    std::size_t width = 0;
    // A first pass finds the longest id (missing ids count as 0) so every row shares one id
    // column.
    for (const Json& option : *list) width = std::max(width, text(option, "id").size());
    for (const Json& option : *list) out += option_lines(option, width, terminal);
  } else {
    out += "this agent exposes no configuration options\n";
  }
  if (settings.modes)
    out += fmt::format("\nmodes: {}\n", rvz::host::visible_if(terminal, describe_modes(*settings.modes)));
  out += fmt::format("\n({} — no Zolt conversation involved)\n",
                     settings.probed ? "read by opening a probe session, then giving it back"
                                     : "read from what a session already reported");
  return out;
}

boost::asio::awaitable<Status> read(std::string id, types::AcpAgentConfig agent, rvz::host::Paths paths) {
  // "acp options" labels the wrapped run.
  return then_stop_agents(launch_and_read(std::move(id), std::move(agent), std::move(paths)), "acp options");
}

Status run(std::string_view id) {
  DV_TRY_ASSIGN(auto agent, configured(id));
  // launch starts an agent only when its enabled flag is set, so this in-memory copy is switched
  // on.
  agent.enabled = true;
  // No profile directory means the command fails before any runtime starts.
  DV_TRY_ASSIGN(std::filesystem::path dir, config::config_dir());
  // Reading the options leaves no conversation record in the profile.
  return on_own_runtime(read(std::string(id), std::move(agent), rvz::host::Paths(dir).with_memory_only_turns()),
                        "acp options");
}

}  // namespace deza_vezi::acp::options
