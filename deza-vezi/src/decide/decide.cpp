/*
 * Answers one typed decision request on the terminal. `run` sets up stop-signal handling around
 * `decide_answer`. That function loads the config and picks the decision model, then reads the
 * request (capped at kMaxRequestBytes), parses it and builds the request body. Only after that
 * does it warm the model, ask it, and report load and answer times on standard error. The result
 * goes to standard output, either as pretty JSON or through `answer_lines` as one padded line per
 * question id, where each answer's "type" member chooses how it is printed.
 */
#include "decide/decide.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "config/llama_engine.hpp"
#include "decision/decision.hpp"
#include "host/fs.hpp"
#include "host/text.hpp"
#include "llama/decision.hpp"
#include "llama/stop_servers.hpp"
#include "models/install.hpp"
#include "models/output.hpp"
#include "models/readiness.hpp"
#include "models/stop_signals.hpp"

namespace deza_vezi::decide {

namespace llama = reda_vovu_zira::llama;
namespace json = reda_vovu_zira::json;
namespace host = reda_vovu_zira::host;
using json::Json;
using reda_vovu_zira::fail;
using reda_vovu_zira::Result;
using reda_vovu_zira::Status;
using Clock = std::chrono::steady_clock;

namespace {

// Reads descriptor `fd` to its end, at most kMaxRequestBytes.
Result<std::string> decide_read_bounded(int fd, std::string_view name) {
  // Grows across reads until end of input, so a request may arrive in many pieces from a pipe.
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read {}: {}", name, host::error_text(errno));
    if (n == 0) return text;
    // The cap is checked before appending, so `text` never exceeds kMaxRequestBytes and a request
    // of exactly that size is accepted; the message reports the cap in MiB (64 << 20 shifted back
    // gives 64).
    if (text.size() + static_cast<std::size_t>(n) > kMaxRequestBytes)
      return fail("read {}: larger than {} MiB", name, kMaxRequestBytes >> 20);
    text.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> decide_read_request(std::string_view file) {
  // "-" reads descriptor 0 directly without opening anything, and errors name it "stdin".
  if (file == "-") return decide_read_bounded(0, "stdin");
  const std::string path(file);
  // O_CLOEXEC keeps the descriptor out of child processes, and O_NOCTTY stops a terminal device
  // from becoming the controlling terminal; the descriptor is owned by the UniqueFd.
  host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail("read {}: {}", path, host::error_text(errno));
  return decide_read_bounded(fd.get(), path);
}

// A number of any JSON form as floating point, or none.
std::optional<double> answer_number(const Json& answer, std::string_view key) {
  // None for a non-object, a missing key or a non-number; integer and floating JSON numbers alike
  // come back as double.
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find(std::string(key));
  if (it == answer.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Two decimals, or "?" when there is no value: 0.5 gives "0.50".
std::string answer_decimals(std::optional<double> v) { return v ? fmt::format("{:.2f}", *v) : std::string("?"); }

// Points into `object`, so the pointer is only usable while `object` lives; null for a non-object
// or a missing key.
const Json* answer_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Example: score 3.6 rounds to 4, key "4", and legend {"4": "good"} gives "3.60 — good". A missing
// score looks up key "0" and prints "?" with that label if one exists.
std::string answer_score_text(const Json& answer) {
  const auto score = answer_number(answer, "score");
  // The legend is keyed by whole numbers; +0.0 keeps -0.4 from reading "-0".
  const std::string key = fmt::format("{:.0f}", std::round(score.value_or(0.0)) + 0.0);
  if (const Json* legend = answer_member(answer, "legend"))
    if (const Json* label = answer_member(*legend, key); label && label->is_string())
      return fmt::format("{} — {}", answer_decimals(score), label->get<std::string>());
  return answer_decimals(score);
}

std::string answer_choice_text(const Json& answer) {
  const Json* chosen = answer_member(answer, "choice");
  // The option falls back to "?" when "choice" is missing or not a string, and the probability is
  // then looked up under that name. Example: choice "yes" with probabilities {"yes": 0.8} gives
  // "yes (p 0.80)".
  const std::string option = chosen && chosen->is_string() ? chosen->get<std::string>() : std::string("?");
  std::optional<double> p;
  if (const Json* probabilities = answer_member(answer, "probabilities")) p = answer_number(*probabilities, option);
  return fmt::format("{} (p {})", option, answer_decimals(p));
}

std::string answer_text_of(const Json& answer) {
  const Json* type = answer_member(answer, "type");
  // A missing or non-string "type" leaves `kind` empty, which falls to the compact-JSON branch.
  const std::string kind = type && type->is_string() ? type->get<std::string>() : std::string();
  std::string text;
  if (kind == "noul")
    text = answer_decimals(answer_number(answer, "noul"));
  else if (kind == "score")
    text = answer_score_text(answer);
  else if (kind == "choice")
    text = answer_choice_text(answer);
  else
    text = json::compact(answer);
  // Confidence is appended whenever the member exists, even if it is not a number, in which case
  // it reads "?".
  if (answer_member(answer, "confidence")) text += ", confidence " + answer_decimals(answer_number(answer, "confidence"));
  return text;
}

// Characters, not bytes, so ids in any script line up.
std::size_t answer_char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "é" is two bytes but
  // counts as one.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

Status decide_answer(std::string_view file, const std::optional<std::string>& model, bool as_json) {
  DV_TRY_ASSIGN(const auto config, config::load_with_engine());
  // --model wins over the configured decision model; with neither, the quoted advice becomes the
  // error.
  DV_TRY_ASSIGN(const auto chosen,
                models::choose(model, config.decision_model,
                               "no decision model — `deza-vezi config set decision-model <id>`, or pass --model <id>",
                               models::decision_catalog()));
  const std::string& id = chosen.id;
  const std::string model_path = chosen.file.string();

  // The request is read, parsed and validated before any model is loaded, so bad input fails
  // cheaply; a Refusal's message becomes the error.
  DV_TRY_ASSIGN(const std::string text, decide_read_request(file));
  auto parsed = json::parse(text);
  if (!parsed.ok()) return fail("{}: not a JSON decision request: {}", file, parsed.error());
  auto built = reda_vovu_zira::decision::request(*parsed);
  if (auto* refused = std::get_if<reda_vovu_zira::decision::Refusal>(&built)) return fail(std::move(refused->message));
  const Json& body = std::get<Json>(built);

  // Progress goes to standard error so standard output carries only the answers.
  models::to_stderr(fmt::format("loading {}…\n", id));
  Json result;
  {
    const llama::StopServersOnDrop stop_servers;
    const auto warm_start = Clock::now();
    // `on_cpu` only changes the timing line. Load time is measured apart from answer time, so the
    // figures do not mix.
    DV_TRY_ASSIGN(const bool on_cpu, llama::decision::warm_decision(model_path));
    const double loaded = std::chrono::duration<double>(Clock::now() - warm_start).count();
    const auto ask_start = Clock::now();
    auto decided = reda_vovu_zira::decision::decide(id, model_path, body);
    if (auto* refused = std::get_if<reda_vovu_zira::decision::Refusal>(&decided))
      return fail(std::move(refused->message));
    result = std::move(std::get<Json>(decided));
    const auto answered =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ask_start).count();
    // The input token count is printed as compact JSON, or "null" when usage or input_tokens is
    // absent.
    const Json* usage = answer_member(result, "usage");
    const Json* input = usage ? answer_member(*usage, "input_tokens") : nullptr;
    models::to_stderr(fmt::format("{}: loaded in {:.1f} s{}, answered in {} ms ({} input tokens)\n", id, loaded,
                    on_cpu ? " on the CPU (no room left on the GPU)" : "", answered,
                    input ? json::compact(*input) : std::string("null")));
  }
  if (as_json) {
    models::to_stdout(json::pretty(result) + "\n");
    return {};
  }
  // A non-object result or one without "answers" passes an empty Json, for which answer_lines
  // yields nothing.
  print_answers(result.is_object() && result.contains("answers") ? result["answers"] : Json());
  return {};
}

}  // namespace

std::string answer_lines(const Json& answers) {
  // Two passes over the items: the first finds the widest id so the second can pad every id to
  // that width.
  if (!answers.is_object() || answers.empty()) return {};
  std::size_t width = 0;
  for (const auto& [qid, value] : answers.items()) width = std::max(width, answer_char_count(qid));
  std::string lines;
  for (const auto& [qid, value] : answers.items()) {
    lines += qid;
    // Cannot underflow: `width` is at least every id's count. Example: ids "q1" and "quality" pad
    // "q1" with five spaces.
    lines.append(width - answer_char_count(qid), ' ');
    lines += "  " + answer_text_of(value) + "\n";
  }
  return lines;
}

void print_answers(const Json& answers) {
  // Ids, labels and options come from the model: shown safely on a terminal.
  models::to_stdout(host::visible_if(host::is_terminal(1), answer_lines(answers)));
}

Status run(std::string_view file, const std::optional<std::string>& model, bool json) {
  // The StopSignals guard covers the whole answer, and settle runs after it whether or not it
  // failed.
  const models::StopSignals signals;
  auto outcome = decide_answer(file, model, json);
  models::StopSignals::settle();
  return outcome;
}

}  // namespace deza_vezi::decide
