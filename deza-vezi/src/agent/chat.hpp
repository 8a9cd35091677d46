// `acp chat`: talks to one configured ACP agent from the terminal, inside the
// command's own process and without a node. The agent is started by the
// node's own reconciliation, a session is opened for the conversation "cli",
// and each prompt runs as a recorded turn whose result is acknowledged at
// once. One prompt on the command line gives one turn and an exit status
// that says how it ended; without one, lines are read from the standard
// input until an empty line or the end of input.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/client/event.hpp"
#include "acp/profile/profile.hpp"
#include "acp/types.hpp"
#include "host/paths.hpp"
#include "json.hpp"

namespace deza_vezi::acp::chat {

// The conversation every turn of the command runs in.
inline constexpr std::string_view kConversation = "cli";

namespace ending {

// How a run ended: at once its exit status and the index of its code text.
enum class EndingCode : std::uint8_t {
  answered = 0,
  failed = 1,
  invalid_input = 2,
  agent_failed = 3,
  login_required = 4,
  refusal = 5,
  truncated = 6,
  cancelled = 7,
};

// "answered", "failed", ..., "cancelled".
std::string_view code_text(EndingCode code);

// A run that failed; made with the codes failed to login_required only.
struct Failure {
  std::string message;
  EndingCode code = EndingCode::failed;

  // An agent-side error: login_required when the text says that the agent
  // needs a login, agent_failed otherwise; the message is the text unchanged.
  static Failure agent(std::string message);
};

// The result of a run: nothing (an interactive conversation the user ended),
// the outcome of the one-shot turn, or a failure.
using RunResult = std::variant<std::monostate, reda_vovu_zira::acp::types::PromptOutcome, Failure>;

// The exit status: 0 for nothing, the failure's code, or the stop reason's
// status ("end_turn" 0, "refusal" 5, "max_tokens" and "max_turn_requests" 6,
// "cancelled" 7, anything else 1; compared exactly).
EndingCode ending(const RunResult& result);

// The one-line record of `acp chat --json`: version, agent, session_id,
// stop_reason, text, usage and error, in that order.
reda_vovu_zira::json::Json record(std::string_view agent, std::string_view text, const RunResult& result);

}  // namespace ending

// The agent's message text of a `--json` run, appended by its sink.
struct Reply {
  std::mutex mu;
  std::string text;
};

// The outcome of one turn, or why it failed.
using TurnOutcome = std::variant<reda_vovu_zira::acp::types::PromptOutcome, ending::Failure>;

// The whole command; never fails: every failure is reported here and folded
// into the exit status (0 to 7).
int chat(std::string_view id, std::optional<std::string> prompt, std::optional<std::string> instructions, bool json);

// Starts the agent through the reconciliation, connects, converses, and
// stops every agent of the process once a start was attempted.
boost::asio::awaitable<ending::RunResult> talk(reda_vovu_zira::acp::types::AcpAgentConfig agent,
                                               std::vector<reda_vovu_zira::acp::profile::Profile> profiles,
                                               reda_vovu_zira::host::Paths paths, std::string id,
                                               std::optional<std::string> prompt,
                                               std::optional<std::string> instructions,
                                               reda_vovu_zira::acp::client::EventSink sink, bool json);
// The agent's status row checked, "Connected to {}.", and the session opened.
boost::asio::awaitable<std::optional<ending::Failure>> start(std::string id, std::optional<std::string> instructions,
                                                             bool json);
// The one-shot turn, or the interactive loop.
boost::asio::awaitable<ending::RunResult> converse(std::string id, std::optional<std::string> prompt,
                                                   reda_vovu_zira::acp::client::EventSink sink, bool json);

// One turn in the conversation; its ending line is printed unless `json`.
boost::asio::awaitable<TurnOutcome> turn(std::string id, std::string prompt,
                                         reda_vovu_zira::acp::client::EventSink sink, bool json);

// One line of the standard input with its line end, read on the blocking
// pool; none at the end of input or on a read error.
boost::asio::awaitable<std::optional<std::string>> read_line();

// What the terminal sink prints for one event; `terminal` makes the agent's
// text visible (the program's own dim codes stay).
std::string event_text(const reda_vovu_zira::acp::client::AcpEvent& event, bool terminal);
// The terminal sink: event_text on the standard output, flushed.
void print_event(const reda_vovu_zira::acp::client::AcpEvent& event);
// Ends the line that the terminal sink's streamed text left open, so that a
// failure is reported on a line of its own.
void end_open_line();
// The `--json` sink: message text appended to `reply`, permission notes on
// the standard error stream.
reda_vovu_zira::acp::client::EventSink sink(std::shared_ptr<Reply> reply);

// The end-of-turn line and the dim token line.
std::string ending_text(const reda_vovu_zira::acp::types::PromptOutcome& outcome, bool terminal);
void print_ending(const reda_vovu_zira::acp::types::PromptOutcome& outcome);

// `text` and a line end on the standard error stream under `--json`, on the
// standard output otherwise.
void say(bool json, std::string_view text);

}  // namespace deza_vezi::acp::chat
