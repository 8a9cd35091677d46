// The briefing's exact texts, the spelled idle limit, the system prompt
// member, and whom this process serves.
#include "acp/briefing.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "acp/source.hpp"

namespace {
namespace briefing_test {

namespace br = reda_vovu_zira::acp::briefing;

// The first placeholder takes the description of the run and the second takes the spelled idle
// limit.
constexpr const char* kAutomated =
    "You are running under Zolt. Your owner started you through their deza-vezi node for {}, not a conversation "
    "thread: no one is at the keyboard and no one replies while you work. Apart from a tool permission you ask for, "
    "a person's answer reaches you only through a Zolt human task, which resumes this run with a new message. "
    "Waiting inside a turn (sleeping, polling, waiting for CI) keeps this agent busy, and a turn with no activity "
    "for {} is ended.";

// fmt::runtime is needed because the template is a plain pointer, not a compile-time format
// string.
std::string automated(const std::string& run, const std::string& idle) {
  return fmt::format(fmt::runtime(kAutomated), run, idle);
}

TEST(AcpBriefing, SpelledSeconds) {
  // Whole minutes are spelled in minutes and anything else in seconds, 0 counting as whole
  // minutes: 120 gives "2 minutes", 90 gives "90 seconds", and 1 is expected as "1 seconds".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {60, "1 minute"}, {90, "90 seconds"}, {1, "1 seconds"}, {120, "2 minutes"}, {0, "0 minutes"}, {900, "15 minutes"}};
  for (auto [s, text] : cases) EXPECT_EQ(br::spelled(s), text) << s;
}

TEST(AcpBriefing, ComposeForTheServiceAndTheCommandLine) {
  // The 900 s webhook run, without and with instructions.
  EXPECT_EQ(br::compose(false, "webhook", std::nullopt, 900),
            "[Zolt]\n" + automated("an automated run (a webhook)", "15 minutes"));
  // The instructions are trimmed and appended after a blank line, under their own header.
  EXPECT_EQ(br::compose(false, "webhook", "  Keep commits small.\n", 900),
            "[Zolt]\n" + automated("an automated run (a webhook)", "15 minutes") +
                "\n\n[Instructions from your owner]\nKeep commits small.");
  EXPECT_EQ(br::compose(false, "workflow", std::nullopt, 90),
            "[Zolt]\n" + automated("an automated run (a workflow step)", "90 seconds"));
  // Instructions made only of whitespace add nothing to the briefing.
  EXPECT_EQ(br::compose(false, "scheduled", "   ", 60),
            "[Zolt]\n" + automated("an automated run (a scheduled task)", "1 minute"));
  // Run kinds match case-sensitively, so "Webhook" gets the generic "an automated run" with no
  // kind in parentheses.
  EXPECT_EQ(br::compose(false, "Webhook", std::nullopt, 60), "[Zolt]\n" + automated("an automated run", "1 minute"));

  // With no run kind, the briefing describes a conversation thread instead of an automated run.
  EXPECT_EQ(br::compose(false, std::nullopt, std::nullopt, 900),
            "[Zolt]\nYou are running under Zolt. Your owner started you through their deza-vezi node, and this "
            "exchange is a Zolt conversation thread rather than a terminal session: no one is at the keyboard while "
            "you work, so a question asked mid-turn reaches nobody until the turn ends. Apart from a tool permission "
            "you ask for, a person's answer reaches you only as their next message in this thread. Waiting inside a "
            "turn (sleeping, polling, waiting for CI) holds back the thread's next messages, and a turn with no "
            "activity for 15 minutes is ended.");

  // When the first argument is true, the briefing is left out and only the trimmed instructions
  // remain.
  EXPECT_EQ(br::compose(true, "webhook", "  be brief  ", 900), "[Instructions from your owner]\nbe brief");
  EXPECT_FALSE(br::compose(true, std::nullopt, std::nullopt, 900));
  // Trimmed instructions that come out empty leave nothing, so the result is an empty optional.
  EXPECT_FALSE(br::compose(true, "webhook", " \n ", 900));
}

TEST(AcpBriefing, SystemPromptMeta) {
  // The text goes under systemPrompt.append, and its quote is escaped in the compact JSON.
  EXPECT_EQ(reda_vovu_zira::json::compact(br::system_prompt_meta("x\"y")), R"({"systemPrompt":{"append":"x\"y"}})");
}

TEST(AcpBriefing, SourceFollowsServingTheService) {
  // Once set the flag stays for the process: check the command-line state first.
  EXPECT_EQ(reda_vovu_zira::acp::source(), "cli");
  // audience() is true in the command-line state and false once serve_for_zolt has run.
  EXPECT_TRUE(reda_vovu_zira::acp::audience());
  reda_vovu_zira::acp::serve_for_zolt();
  EXPECT_EQ(reda_vovu_zira::acp::source(), "zolt");
  EXPECT_FALSE(reda_vovu_zira::acp::audience());
  // login_required recognizes the error text carrying code -32000 but not the internal error
  // carrying -32603.
  EXPECT_TRUE(reda_vovu_zira::acp::login_required("Authentication required (code -32000)"));
  EXPECT_FALSE(reda_vovu_zira::acp::login_required("Internal error (code -32603)"));
}

}  // namespace briefing_test
}  // namespace
