/*
 * Runs the `acp chat` command. `chat` calls `checked_run`, which checks the flags and the
 * configuration, finds the agent's entry, picks the event sink and blocks on `talk` on a runtime
 * of its own. `talk` runs `started_run` (reconciliation, `start`, `converse`) and then shuts every
 * agent down. `converse` runs either one turn or a loop over standard-input lines. `chat` then
 * turns the `RunResult` into a JSON line or an error message and returns its ending code as the
 * exit status; the `Reply` is shared between the `--json` sink and `chat`.
 */
#include "agent/chat.hpp"

#include <fmt/format.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <utility>

#include "acp/open_session.hpp"
#include "acp/prompt_recorded.hpp"
#include "acp/reconcile/agents.hpp"
#include "acp/reconcile/stop.hpp"
#include "acp/reconcile/sync.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "host/text.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"

namespace deza_vezi::acp::chat {
namespace {

namespace rvz = reda_vovu_zira;
namespace types = rvz::acp::types;
using ending::EndingCode;
using ending::Failure;
using ending::RunResult;

// The program name the node's own reconciliation passes.
constexpr std::string_view kService = "deza-vezi";

// A run that ended before any agent work.
RunResult refused(EndingCode code, std::string message) { return Failure{std::move(message), code}; }

// Steps of `chat` up to the end of the conversation: the checks in their
// order, then `talk` on a multi-threaded runtime of its own.
RunResult checked_run(std::string_view id, std::optional<std::string> prompt, std::optional<std::string> instructions,
                      bool json, const std::shared_ptr<Reply>& reply) {
  // This check runs before the configuration is read, so `--json` without a prompt exits with
  // invalid_input (2) even when the configuration would not load.
  if (json && !prompt)
    return refused(EndingCode::invalid_input, "--json needs a prompt: an interactive session has no single result");
  std::optional<types::AcpAgentConfig> entry;
  std::vector<rvz::acp::profile::Profile> profiles;
  {
    auto loaded = config::load();
    if (!loaded) return refused(EndingCode::failed, loaded.error());
    if (!loaded->acp_enabled)
      return refused(EndingCode::invalid_input, "ACP is off — turn it on with `deza-vezi acp on`");
    // The first entry whose id matches wins; any later entry with the same id is ignored.
    for (auto& agent : loaded->acp_agents) {
      if (agent.id == id) {
        entry = std::move(agent);
        break;
      }
    }
    if (!entry)
      return refused(EndingCode::invalid_input,
                     fmt::format("no ACP agent with id '{}' (see `deza-vezi acp list`)", id));
    if (!entry->enabled)
      return refused(EndingCode::invalid_input,
                     fmt::format("agent '{}' is disabled — enable it with `deza-vezi acp enable {}`", id, id));
    // The profiles come from the same reading as the entry; the rest of the
    // configuration is released here.
    profiles = std::move(loaded->acp_profiles);
  }
  auto dir = config::config_dir();
  if (!dir) return refused(EndingCode::failed, dir.error());

  // Under `--json` the sink appends the agent's text to `reply`; otherwise every event goes to
  // `print_event` through a shared const function.
  rvz::acp::client::EventSink events =
      json ? sink(reply) : std::make_shared<const std::function<void(rvz::acp::client::AcpEvent)>>(print_event);

  // The runtime sits in an optional so that a constructor that throws becomes a failed result
  // instead of escaping `chat`.
  std::optional<rvz::rt::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    return refused(EndingCode::failed, fmt::format("start the async runtime: {}", e.what()));
  }
  RunResult result;
  try {
    // The command's own conversation record stays in memory: nothing of it
    // outlives the run, and a node running on the same profile is not disturbed.
    rvz::host::Paths paths = rvz::host::Paths(std::move(*dir)).with_memory_only_turns();
    // Whatever `talk` returns becomes the result; a `std::exception` that escapes it is folded
    // into a failed result with the "acp chat task failed" text.
    result = runtime->block_on(talk(std::move(*entry), std::move(profiles), std::move(paths), std::string(id),
                                    std::move(prompt), std::move(instructions), std::move(events), json));
  } catch (const std::exception& e) {
    result = Failure{fmt::format("acp chat task failed: {}", e.what()), EndingCode::failed};
  }
  // The runtime is destroyed here, before the result goes back to `chat` for printing.
  runtime.reset();
  return result;
}

// The reconciliation, the connection and the conversation.
boost::asio::awaitable<RunResult> started_run(std::vector<types::AcpAgentConfig> agents,
                                              std::vector<rvz::acp::profile::Profile> profiles,
                                              rvz::host::Paths paths, std::string id,
                                              std::optional<std::string> prompt,
                                              std::optional<std::string> instructions,
                                              rvz::acp::client::EventSink events, bool json) {
  // The reconciliation gets a vector holding only this agent; its own outcome is not checked, and
  // `start` reads the agent's status afterwards.
  co_await rvz::acp::reconcile::sync_agents_with_profiles(std::move(agents), std::move(profiles),
                                                          std::string(kService), std::move(paths));
  // A failure from `start` ends the run here, so `converse` is never reached; `nullopt` means the
  // session is open.
  if (auto failed = co_await start(id, std::move(instructions), json)) co_return std::move(*failed);
  co_return co_await converse(std::move(id), std::move(prompt), std::move(events), json);
}

}  // namespace

int chat(std::string_view id, std::optional<std::string> prompt, std::optional<std::string> instructions, bool json) {
  auto reply = std::make_shared<Reply>();
  // `reply` is filled by the `--json` sink during the run and read below once the run has
  // returned.
  const RunResult result = checked_run(id, std::move(prompt), std::move(instructions), json, reply);
  if (json) {
    std::string line;
    {
      // The text is read under the Reply's mutex, the one it declares for this text.
      std::lock_guard lock(reply->mu);
      // Under `--json` every ending, failures included, goes into this one record on standard
      // output; nothing is written to standard error here.
      line = rvz::json::compact(ending::record(id, reply->text, result));
    }
    line += '\n';
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
  } else if (const auto* failure = std::get_if<Failure>(&result)) {
    (void)std::fflush(stdout);
    // The message is made visible only when standard error is a terminal.
    const std::string text = rvz::host::visible_if(rvz::host::is_terminal(2), failure->message);
    std::fprintf(stderr, "error: %s\n", text.c_str());
  }
  (void)std::fflush(stdout);
  // The exit status is the numeric value of the ending code, 0 to 7.
  return static_cast<int>(ending::ending(result));
}

boost::asio::awaitable<RunResult> talk(types::AcpAgentConfig agent, std::vector<rvz::acp::profile::Profile> profiles,
                                       rvz::host::Paths paths, std::string id, std::optional<std::string> prompt,
                                       std::optional<std::string> instructions, rvz::acp::client::EventSink sink,
                                       bool json) {
  say(json, fmt::format("Starting '{}'…", agent.name));
  std::vector<types::AcpAgentConfig> agents;
  agents.push_back(std::move(agent));
  // Once a start is attempted, whatever follows, every agent is stopped.
  RunResult result;
  // `shutdown_all` below runs whether `started_run` returns normally or throws a `std::exception`,
  // which is caught here.
  try {
    result = co_await started_run(std::move(agents), std::move(profiles), std::move(paths), std::move(id),
                                  std::move(prompt), std::move(instructions), std::move(sink), json);
  } catch (const std::exception& e) {
    result = Failure{fmt::format("acp chat task failed: {}", e.what()), EndingCode::failed};
  }
  // Every agent of the process is stopped before the result is returned.
  co_await rvz::acp::reconcile::shutdown_all();
  co_return result;
}

boost::asio::awaitable<std::optional<Failure>> start(std::string id, std::optional<std::string> instructions,
                                                     bool json) {
  const std::vector<types::AcpAgentStatus> rows = co_await rvz::acp::reconcile::agents();
  // Only the row whose id matches is looked at. If no row matches, the session is still opened.
  for (const auto& row : rows) {
    if (row.id != id) continue;
    // A row error becomes login_required or agent_failed through `Failure::agent`, and no session
    // is opened.
    if (row.error) co_return Failure::agent(*row.error);
    if (row.agent_info)
      say(json, fmt::format("Connected to {}.", rvz::host::visible_if(rvz::host::is_terminal(json ? 2 : 1),
                                                                     *row.agent_info)));
    break;
  }
  types::OpenOptions options;
  options.instructions = std::move(instructions);
  // Every session of the command is opened in the conversation `kConversation` ("cli").
  auto opened = co_await rvz::acp::open_session(std::move(id), std::string(kConversation), std::move(options));
  if (!opened) co_return Failure::agent(opened.error());
  co_return std::nullopt;
}

boost::asio::awaitable<RunResult> converse(std::string id, std::optional<std::string> prompt,
                                           rvz::acp::client::EventSink sink, bool json) {
  if (prompt) {
    // One-shot mode: the single turn's failure or its `PromptOutcome` becomes the run's result.
    TurnOutcome one = co_await turn(std::move(id), std::move(*prompt), std::move(sink), json);
    if (auto* failure = std::get_if<Failure>(&one)) co_return std::move(*failure);
    co_return std::get<types::PromptOutcome>(std::move(one));
  }
  std::fputs("Type a message and press enter (empty line or Ctrl-D to quit).\n", stdout);
  while (true) {
    std::fputs("\n> ", stdout);
    (void)std::fflush(stdout);
    std::optional<std::string> line = co_await read_line();
    // End of input, a read error, or a line of only spaces ends the conversation with `monostate`,
    // which gives exit 0.
    if (!line || rvz::host::trim_space(*line).empty()) co_return std::monostate{};
    // Interactive turns pass `json` as false so that each ending line is printed; the id and the
    // sink are copied for every turn.
    TurnOutcome one = co_await turn(id, std::move(*line), sink, false);
    // A failed turn ends the whole conversation with that failure.
    if (auto* failure = std::get_if<Failure>(&one)) co_return std::move(*failure);
  }
}

boost::asio::awaitable<TurnOutcome> turn(std::string id, std::string prompt, rvz::acp::client::EventSink sink,
                                         bool json) {
  auto ended = co_await rvz::acp::prompt_local(std::move(id), std::string(kConversation), std::move(prompt),
                                               std::move(sink));
  if (!ended) {
    if (!json) end_open_line();
    co_return Failure::agent(ended.error());
  }
  if (!json) print_ending(*ended);
  co_return std::move(ended).value();
}

boost::asio::awaitable<std::optional<std::string>> read_line() {
  auto read = []() -> std::optional<std::string> {
    char* buffer = nullptr;
    std::size_t size = 0;
    // A positive count includes the line end. At end of input or on an error getline returns -1,
    // and the line stays empty.
    const ssize_t n = ::getline(&buffer, &size, stdin);
    std::optional<std::string> line;
    if (n > 0) line.emplace(buffer, static_cast<std::size_t>(n));
    // The buffer is freed on every path, including a failed read that may still have allocated it.
    std::free(buffer);  // NOLINT(cppcoreguidelines-no-malloc): getline allocates with malloc
    return line;
  };
  try {
    // The read runs on the blocking pool so that a wait on standard input does not hold a runtime
    // thread.
    co_return co_await rvz::rt::blocking(read);
  } catch (const std::exception&) {
    // A reading task that failed counts as the end of input.
    co_return std::nullopt;
  }
}

}  // namespace deza_vezi::acp::chat
