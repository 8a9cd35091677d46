// What `acp chat` shows while a turn runs and when it ends: the terminal sink,
// the `--json` sink, the ending line and the progress lines.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "acp/client/event.hpp"
#include "agent/chat.hpp"
#include "host/text.hpp"
#include "logs/view.hpp"

namespace deza_vezi::acp::chat {
namespace {

namespace client = reda_vovu_zira::acp::client;
namespace types = reda_vovu_zira::acp::types;
using reda_vovu_zira::host::visible_if;
using reda_vovu_zira::json::Json;

// kDim opens the dimmed style used for thought text and token counts, and kPlain closes it, so
// every dimmed piece is written as kDim, then the text, then kPlain.
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kPlain = "\x1b[0m";

// The string at `key` of an object; none when absent or not a string.
const std::string* chat_string_at(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  // The pointer refers into `value`, so it stays valid only while that Json lives unchanged.
  return &it->get_ref<const std::string&>();
}

// The text of a chunk update ("content" then "text").
const std::string* chunk_text(const Json& update) {
  // A chunk without "content", or whose content is not an object with a string "text", yields
  // none.
  auto content = update.find("content");
  if (content == update.end()) return nullptr;
  return chat_string_at(*content, "text");
}

// The tool call's title, or "a tool call".
std::string title_of(const Json& tool_call) {
  const std::string* title = chat_string_at(tool_call, "title");
  return title != nullptr ? *title : std::string("a tool call");
}

// "waiting for a Zolt thread to answer {}" / "permission {} for {} ({})"
// without a line end; none for an update.
std::optional<std::string> permission_line(const client::AcpEvent& event, bool terminal) {
  // Only the two permission events give a line: a request still waiting and a decision. Titles and
  // reasons are outside text, so they go through visible_if.
  if (const auto* waiting = std::get_if<client::AcpEvent::PermissionRequest>(&event.event))
    return fmt::format("waiting for a Zolt thread to answer {}", visible_if(terminal, title_of(waiting->tool_call)));
  if (const auto* decided = std::get_if<client::AcpEvent::PermissionDecision>(&event.event))
    return fmt::format("permission {} for {} ({})", client::status_word(decided->status),
                       visible_if(terminal, title_of(decided->tool_call)), visible_if(terminal, decided->reason));
  return std::nullopt;
}

// Whether the terminal sink's last text left its line open (streamed text
// without a line end).
std::atomic<bool> chat_line_open{false};

void write_out(std::FILE* stream, std::string_view text) {
  // Flushes even when there is nothing to write, so each call leaves all buffered text shown.
  if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fflush(stream);
}

}  // namespace

std::string event_text(const client::AcpEvent& event, bool terminal) {
  // A permission line is set apart on a line of its own, with a leading newline and the ⚠ mark,
  // whatever text came before it.
  if (auto line = permission_line(event, terminal)) return fmt::format("\n  ⚠ {}\n", *line);
  const Json& update = std::get<client::AcpEvent::Update>(event.event).update;
  const std::string* kind = chat_string_at(update, "sessionUpdate");
  // An update without a string sessionUpdate, or with a kind not handled below, prints nothing.
  if (kind == nullptr) return {};
  if (*kind == "agent_message_chunk") {
    const std::string* text = chunk_text(update);
    return text != nullptr ? visible_if(terminal, *text) : std::string();
  }
  if (*kind == "agent_thought_chunk") {
    const std::string* text = chunk_text(update);
    // Thought text is always wrapped in kDim and kPlain, so this result is never empty, even when
    // the chunk has no text.
    return fmt::format("{}{}{}", kDim, text != nullptr ? visible_if(terminal, *text) : std::string(), kPlain);
  }
  if (*kind == "tool_call" || *kind == "tool_call_update") {
    const std::string* title = chat_string_at(update, "title");
    if (title == nullptr) return {};
    const std::string* status = chat_string_at(update, "status");
    // For example, title "Read file" with status "pending" gives "\n  → Read file [pending]\n". An
    // empty or missing status drops the bracket, and an update without a title prints nothing.
    const std::string suffix =
        status != nullptr && !status->empty() ? fmt::format(" [{}]", visible_if(terminal, *status)) : std::string();
    return fmt::format("\n  → {}{}\n", visible_if(terminal, *title), suffix);
  }
  return {};
}

void print_event(const client::AcpEvent& event) {
  // Whether stdout is a terminal is checked once per process and then reused.
  static const bool terminal = reda_vovu_zira::host::is_terminal(1);
  const std::string text = event_text(event, terminal);
  // The open-line flag changes only when something is written: a chunk "Hel" sets it, and a tool
  // line ending in a newline clears it.
  if (!text.empty()) chat_line_open.store(text.back() != '\n');
  write_out(stdout, text);
}

void end_open_line() {
  // exchange reads the flag and clears it in one step, so repeated calls write at most one
  // newline.
  if (chat_line_open.exchange(false)) write_out(stdout, "\n");
}

// Only agent message text is gathered, into reply->text under reply->mu. Thoughts and tool calls
// are dropped, and permission lines go to stderr. The lambda holds its own copy of the shared
// pointer, which keeps the Reply alive as long as the sink.
client::EventSink sink(std::shared_ptr<Reply> reply) {
  return std::make_shared<const std::function<void(client::AcpEvent)>>([reply](client::AcpEvent event) {
    static const bool terminal = reda_vovu_zira::host::is_terminal(2);
    if (auto line = permission_line(event, terminal)) {
      write_out(stderr, *line + "\n");
      return;
    }
    const Json& update = std::get<client::AcpEvent::Update>(event.event).update;
    const std::string* kind = chat_string_at(update, "sessionUpdate");
    if (kind == nullptr || *kind != "agent_message_chunk") return;
    const std::string* text = chunk_text(update);
    if (text == nullptr) return;
    std::lock_guard lock(reply->mu);
    reply->text += *text;
  });
}

std::string ending_text(const types::PromptOutcome& outcome, bool terminal) {
  // A normal end_turn writes only the newline that closes the streamed text. Any other reason is
  // shown, e.g. "\n[stopped: max_tokens]\n".
  std::string out = outcome.stop_reason == "end_turn"
                        ? std::string("\n")
                        : fmt::format("\n[stopped: {}]\n", visible_if(terminal, outcome.stop_reason));
  // The dimmed token line appears only when the outcome has extra data and logs::acp_tokens finds
  // a count in it.
  if (outcome.extra)
    if (auto tokens = logs::acp_tokens(*outcome.extra)) out += fmt::format("{}[{}]{}\n", kDim, *tokens, kPlain);
  return out;
}

void print_ending(const types::PromptOutcome& outcome) {
  static const bool terminal = reda_vovu_zira::host::is_terminal(1);
  // The ending text starts with its own newline, so the flag is cleared here instead of adding a
  // second newline through end_open_line.
  chat_line_open.store(false);
  write_out(stdout, ending_text(outcome, terminal));
}

void say(bool json, std::string_view text) {
  std::string line(text);
  line += '\n';
  // Each message gets exactly one newline. With json set it goes to stderr instead of stdout.
  write_out(json ? stderr : stdout, line);
}

}  // namespace deza_vezi::acp::chat
