/*
 * Runs the chat command. `run` holds a `models::StopSignals` for the whole conversation and calls
 * `settle` afterwards. In between, `chat_converse` loads the config, picks a model and warms the
 * local runtime. It then answers one prompt, or loops over lines read from standard input. Each
 * exchange goes through `Session::turn`. That method adds the user message to `history` and feeds
 * the events of `run_streaming` into `PendingPieces`, which sends answer text to stdout and
 * reasoning to stderr. On a terminal, each piece passes through `TerminalText` first. Finally the
 * turn adds the assistant message and prints a timing line.
 */
#include "chat/chat.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chat/terminal_text.hpp"
#include "config/llama_engine.hpp"
#include "host/text.hpp"
#include "llama/piece_run.hpp"
#include "llama/runtime.hpp"
#include "llama/stop_servers.hpp"
#include "models/install.hpp"
#include "models/output.hpp"
#include "models/readiness.hpp"
#include "models/stop_signals.hpp"
#include "status/readers.hpp"

namespace deza_vezi::chat {

namespace llama = reda_vovu_zira::llama;
namespace json = reda_vovu_zira::json;
namespace host = reda_vovu_zira::host;
using reda_vovu_zira::fail;
using reda_vovu_zira::Result;
using reda_vovu_zira::Status;
using Clock = std::chrono::steady_clock;

namespace {

// The default `end` is evaluated at each call, so a one-argument call measures from `start` up to
// the moment of the call.
double chat_seconds_since(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double>(end - start).count();
}

// One line of standard input without its line feed; none at the end of input.
Result<std::optional<std::string>> chat_read_line() {
  // The bytes are built up one `fgetc` at a time. A last line without a line feed is still
  // returned whole.
  std::string line;
  for (;;) {
    const int c = std::fgetc(stdin);
    if (c == EOF) {
      if (std::ferror(stdin)) {
        // `errno` is read at once, before `clearerr` or `strerror` run. Clearing the error flag
        // keeps a later read from finding the stream still marked failed.
        const int e = errno;
        std::clearerr(stdin);
        return fail("read stdin: {}", std::strerror(e));
      }
      // End of input with nothing read is the only case that yields no line. A bare line feed
      // yields an empty string instead.
      if (line.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::move(line));
    }
    if (c == '\n') return std::optional<std::string>(std::move(line));
    line.push_back(static_cast<char>(c));
  }
}

Status chat_converse(const std::optional<std::string>& prompt, const std::optional<std::string>& model, bool think) {
  DV_TRY_ASSIGN(const auto config, config::load_with_engine());
  DV_TRY_ASSIGN(auto chosen,
                models::choose(model, config.model,
                               "no chat model — `deza-vezi config set model <id>`, or pass --model <id>",
                               models::chat_catalog()));
  // The session keeps the model file as a plain string path, plus the engine options and the
  // thinking switch used by every turn.
  const Session session{std::move(chosen.id), chosen.file.string(), config::engine_opts(config), think};

  if (status::live_pid())
    models::to_stderr("note: a running node holds its own copy of its model; on a GPU too small for both, this one runs partly "
        "on the CPU and answers slower than the node does\n");
  models::to_stderr(fmt::format("loading {}…\n", session.model_id));
  const auto start = Clock::now();
  // Declared before `warm`, so it lives through loading and every turn. It is destroyed at every
  // return from this function, including the early returns of `DV_TRY` and `DV_TRY_ASSIGN`.
  const llama::StopServersOnDrop stop_servers;
  DV_TRY(llama::runtime::warm(session.model_path, session.opts));
  models::to_stderr(fmt::format("{}: loaded in {:.1f} s\n", session.model_id, chat_seconds_since(start)));

  std::vector<json::Json> history;
  // One-shot mode: a single turn on an empty history, and its status is the command's status.
  if (prompt) return session.turn(history, *prompt);

  models::to_stderr("Type a message and press enter (empty line or Ctrl-D to quit).\n");
  for (;;) {
    models::to_stderr("\n> ");
    DV_TRY_ASSIGN(const auto line, chat_read_line());
    // End of input ends the conversation successfully.
    if (!line) return {};
    const std::string_view text = host::trim_space(*line);
    // A line of only spaces trims to empty and quits like an empty line. For example, "   " ends
    // the loop.
    if (text.empty()) return {};
    // A failed turn ends the whole conversation with that turn's error.
    DV_TRY(session.turn(history, text));
  }
}

// The pieces read from the server, written out in their order in runs (see
// PieceRun): pieces that arrive back to back go out in one write, and every
// pause in the stream finds them written.
class PendingPieces {
 public:
  // Empty text is dropped before the stream check, so it can neither force a flush nor count
  // toward the run. Switching between stdout and stderr flushes the other stream's text first,
  // which keeps the two in arrival order.
  void add(std::FILE* stream, std::string_view text) {
    if (text.empty()) return;
    if (stream != stream_) flush();
    stream_ = stream;
    text_.append(text);
    run_.held(text.size());
  }
  // After the pieces of one read.
  void received(bool more_waiting) {
    // Called once after each read. `PieceRun` decides from `more_waiting` whether the held run is
    // written now or grows with the next read.
    if (run_.due(more_waiting)) flush();
  }
  void flush() {
    if (text_.empty()) return;
    models::write_flushed(stream_, text_);
    text_.clear();
    run_.passed();
  }

 private:
  // Starts on stdout. The first `add` sets it anyway, and `flush` returns early while `text_` is
  // empty.
  std::FILE* stream_ = stdout;
  std::string text_;
  llama::PieceRun run_;
};

}  // namespace

void show(std::string_view text) { models::to_stdout(text); }

// Example: `first` 0.5, `total` 2.5, `tokens` 40 gives `generating` 2.0, so the line reads "40
// tokens at 20 tokens/s". With no token count, or no time left after the first piece, the line
// shows the total seconds instead.
std::string timing_line(std::optional<double> first, double total, std::optional<std::uint32_t> tokens) {
  if (!first) return fmt::format("[nothing generated after {:.1f} s]", total);
  const double generating = total - *first;
  if (tokens && generating > 0)
    return fmt::format("[first token after {:.1f} s · {} tokens at {:.0f} tokens/s]", *first, *tokens,
                       static_cast<double>(*tokens) / generating);
  return fmt::format("[first token after {:.1f} s · done in {:.1f} s]", *first, total);
}

Status Session::turn(std::vector<json::Json>& history, std::string_view text) const {
  json::Json user = json::Json::object();
  user["role"] = "user";
  user["content"] = std::string(text);
  history.push_back(std::move(user));

  // Piped pieces go out as they came; on a terminal they are made safe first.
  const bool answer_tty = host::is_terminal(1);
  const bool reasoning_tty = host::is_terminal(2);
  TerminalText answer_out(answer_tty);
  TerminalText reasoning_out(reasoning_tty);
  std::string answer;
  std::optional<Clock::time_point> first;
  std::optional<std::uint32_t> tokens;
  const auto start = Clock::now();
  PendingPieces pending;
  auto failed = llama::runtime::run_streaming(
      model_path, opts, history, std::nullopt, kMaxTokens, think,
      [&](llama::runtime::InferenceEvent event) {
        if (auto* piece = std::get_if<llama::runtime::Content>(&event)) {
          // `first` is stamped by whichever arrives first, an answer piece or a reasoning piece.
          if (!first) first = Clock::now();
          if (answer_tty)
            pending.add(stdout, answer_out.feed(piece->text));
          else
            pending.add(stdout, piece->text);
          // The history gets the raw model text, not the escaped text that was shown on the
          // terminal.
          answer += piece->text;
        } else if (auto* thought = std::get_if<llama::runtime::Reasoning>(&event)) {
          if (!first) first = Clock::now();
          if (reasoning_tty)
            pending.add(stderr, reasoning_out.feed(thought->text));
          else
            pending.add(stderr, thought->text);
        } else if (auto* done = std::get_if<llama::runtime::Done>(&event)) {
          tokens = done->completion_tokens;
        }
      },
      [&](bool more_waiting) { pending.received(more_waiting); });
  // Any bytes of an unfinished character still held are written now, reasoning before the answer.
  // The `flush` after them puts every piece out before the closing newline or the error.
  pending.add(stderr, reasoning_out.finish());
  pending.add(stdout, answer_out.finish());
  pending.flush();
  if (failed) {
    // The part of the answer already shown keeps its line; the error follows on its own.
    if (!answer.empty()) show("\n");
    // Returning here adds no assistant message, so `history` ends with the user's message.
    return fail(std::move(failed->message));
  }

  show("\n");
  const auto end = Clock::now();
  std::optional<double> to_first;
  // Both times count from `start`, which is taken after the user message was added and just before
  // streaming begins.
  if (first) to_first = chat_seconds_since(start, *first);
  models::to_stderr(timing_line(to_first, chat_seconds_since(start, end), tokens) + "\n");

  json::Json assistant = json::Json::object();
  assistant["role"] = "assistant";
  assistant["content"] = std::move(answer);
  history.push_back(std::move(assistant));
  return {};
}

// The signal object is built before any loading and `settle` runs after the conversation returns.
// `outcome` passes through unchanged.
Status run(const std::optional<std::string>& prompt, const std::optional<std::string>& model, bool think) {
  const models::StopSignals signals;
  auto outcome = chat_converse(prompt, model, think);
  models::StopSignals::settle();
  return outcome;
}

}  // namespace deza_vezi::chat
