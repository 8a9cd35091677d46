// The dispatcher: conversions for the handlers, and the handler table.
#include <gtest/gtest.h>

#include "support.hpp"

namespace deza_vezi {
namespace {

using cli_test::joined;
using cli_test::parse_ok;

// With no flag set there is no change at all.
TEST(Dispatch, PermissionFromFlags) {
  EXPECT_EQ(permission_change(false, false, false), std::nullopt);
  EXPECT_EQ(permission_change(true, false, false), "allow");
  EXPECT_EQ(permission_change(false, true, false), "deny");
  EXPECT_EQ(permission_change(false, false, true), "ask");
  // Precedence, should the grammar ever let two through.
  EXPECT_EQ(permission_change(true, true, true), "allow");
  EXPECT_EQ(permission_change(false, true, true), "ask");

  // A new agent gets deny unless a flag says otherwise.
  EXPECT_EQ(new_agent_permission(false, false), "deny");
  EXPECT_EQ(new_agent_permission(true, false), "allow");
  EXPECT_EQ(new_agent_permission(false, true), "ask");
}

TEST(Dispatch, LogsKindFollowsTheFirstFlag) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string_view> kind;
  };
  // The kind follows a fixed order, not the typed one: --acp with --transcribe gives transcribe,
  // so acp counts only alone.
  const std::vector<Case> cases = {
      {{"logs"}, std::nullopt},
      {{"logs", "--tools", "--acp"}, "tool"},
      {{"logs", "--inference", "--transcribe"}, "inference"},
      {{"logs", "--acp", "--transcribe"}, "transcribe"},
      {{"logs", "--acp"}, "acp"},
  };
  for (const auto& c : cases) {
    auto cmd = parse_ok(c.words);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(logs_kind(std::get<Command::Logs>(cmd->value)), c.kind) << joined(c.words);
  }
}

TEST(Dispatch, TranscriptionDiarizationChoices) {
  auto submit = [](std::vector<std::string> extra) {
    std::vector<std::string> w{"transcribe", "submit", "a.wav"};
    w.insert(w.end(), extra.begin(), extra.end());
    auto cmd = parse_ok(w);
    return std::get<TranscribeCmd::Submit>(std::get<Command::Transcribe>(cmd->value).cmd.value);
  };
  // Diarization is on when either --speakers or --diarize is given.
  EXPECT_FALSE(submit_diarize(submit({})));
  EXPECT_TRUE(submit_diarize(submit({"--speakers", "3"})));
  EXPECT_TRUE(submit_diarize(submit({"--diarize"})));

  auto bench = [](std::vector<std::string> extra) {
    std::vector<std::string> w{"transcribe", "bench", "clips"};
    w.insert(w.end(), extra.begin(), extra.end());
    auto cmd = parse_ok(w);
    return std::get<TranscribeCmd::Bench>(std::get<Command::Transcribe>(cmd->value).cmd.value);
  };
  EXPECT_EQ(bench_diarizer(bench({})), std::nullopt);
  // --diarize alone picks auto, and a named --diarizer wins over it.
  EXPECT_EQ(bench_diarizer(bench({"--diarize"})), "auto");
  EXPECT_EQ(bench_diarizer(bench({"--diarizer", "nemotron"})), "nemotron");
  EXPECT_EQ(bench_diarizer(bench({"--diarize", "--diarizer", "pyannote"})), "pyannote");
}

// `acp chat` ends the process with its own status: the dispatcher hands it
// on as the outcome's value, never as a failure of its own. `--json` without
// a prompt is refused before the configuration is read.
TEST(Dispatch, AcpChatStatusIsTheOutcome) {
  auto cmd = parse_ok({"acp", "chat", "a", "--json"});
  ASSERT_TRUE(cmd);
  ::testing::internal::CaptureStdout();
  auto outcome = execute(*cmd);
  // Flushing pushes buffered output into the capture before it is read.
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(outcome.ok());
  // The refusal's status 2 comes back as the value of a successful outcome.
  EXPECT_EQ(outcome.value(), 2);
  EXPECT_TRUE(out.starts_with(R"({"version":1,"agent":"a","session_id":null,)")) << out;
}

TEST(Dispatch, VersionSucceeds) {
  auto cmd = parse_ok({"version"});
  ASSERT_TRUE(cmd);
  ::testing::internal::CaptureStdout();
  auto outcome = execute(*cmd);
  std::fflush(stdout);
  // The whole stdout is exactly the program name and its version line.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "deza-vezi 0.30.1\n");
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value(), 0);
}

}  // namespace
}  // namespace deza_vezi
