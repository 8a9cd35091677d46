/*
 * Builds the briefing text from up to two sections: a situation section and the owner's trimmed
 * instructions. The situation section uses either the conversation-thread template or the
 * automated-run template. system_prompt_meta wraps that text in the "systemPrompt" object. compose
 * returns nothing when both sections come out empty.
 */
#include "acp/briefing.hpp"

#include <fmt/format.h>

#include "host/text.hpp"

namespace reda_vovu_zira::acp::briefing {

namespace {

constexpr std::string_view kThread =
    "You are running under Zolt. Your owner started you through their deza-vezi node, and this exchange is a Zolt "
    "conversation thread rather than a terminal session: no one is at the keyboard while you work, so a question "
    "asked mid-turn reaches nobody until the turn ends. Apart from a tool permission you ask for, a person's answer "
    "reaches you only as their next message in this thread. Waiting inside a turn (sleeping, polling, waiting for "
    "CI) holds back the thread's next messages, and a turn with no activity for {} is ended.";

constexpr std::string_view kAutomated =
    "You are running under Zolt. Your owner started you through their deza-vezi node for {}, not a conversation "
    "thread: no one is at the keyboard and no one replies while you work. Apart from a tool permission you ask for, "
    "a person's answer reaches you only through a Zolt human task, which resumes this run with a new message. "
    "Waiting inside a turn (sleeping, polling, waiting for CI) keeps this agent busy, and a turn with no activity "
    "for {} is ended.";

// Any other trigger, including an unknown one, gets the generic phrase.
std::string_view run_description(std::string_view trigger) {
  if (trigger == "webhook") return "an automated run (a webhook)";
  if (trigger == "workflow") return "an automated run (a workflow step)";
  if (trigger == "scheduled") return "an automated run (a scheduled task)";
  return "an automated run";
}

}  // namespace

// For example, 60 gives "1 minute", 120 gives "2 minutes", 90 gives "90 seconds", and 0 gives "0
// minutes" because 0 % 60 is 0.
std::string spelled(std::uint64_t seconds) {
  if (seconds == 60) return "1 minute";
  if (seconds % 60 == 0) return fmt::format("{} minutes", seconds / 60);
  return fmt::format("{} seconds", seconds);
}

std::optional<std::string> compose(bool audience, std::optional<std::string_view> trigger,
                                   std::optional<std::string_view> instructions, std::uint64_t idle_timeout_secs) {
  std::string out;
  // When audience is true, the whole situation section is skipped, including the idle-timeout
  // text.
  if (!audience) {
    const std::string idle = spelled(idle_timeout_secs);
    out = "[Zolt]\n";
    // fmt::runtime is needed because the templates are string_view constants. kAutomated takes the
    // run description and then the idle time; kThread takes only the idle time.
    if (trigger) out += fmt::format(fmt::runtime(kAutomated), run_description(*trigger), idle);
    else out += fmt::format(fmt::runtime(kThread), idle);
  }
  // Instructions that are only whitespace trim to empty and add no section.
  const std::string_view trimmed = instructions ? host::trim_space(*instructions) : std::string_view{};
  if (!trimmed.empty()) {
    // The blank-line separator appears only when both sections are present.
    if (!out.empty()) out += "\n\n";
    out += "[Instructions from your owner]\n";
    out += trimmed;
  }
  // Reached when audience is true and there are no usable instructions.
  if (out.empty()) return std::nullopt;
  return out;
}

json::Json system_prompt_meta(std::string_view text) {
  json::Json append = json::Json::object();
  append["append"] = text;
  json::Json out = json::Json::object();
  out["systemPrompt"] = std::move(append);
  return out;
}

}  // namespace reda_vovu_zira::acp::briefing
