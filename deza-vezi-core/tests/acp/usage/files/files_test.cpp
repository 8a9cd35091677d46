/*
 * Tests for finding a session's transcript under a provider data directory and reading one turn's
 * usage from it. `Files::for_command` works out the data directory from a command's environment.
 * The `UsageLocate` fixture then lays out transcripts on disk in each provider's layout and reads
 * them through `Files::read`, `locate::transcript`, `locate::read` and the retrying
 * `files::fallback`. Each test checks a found total and also the cases where lookup must give
 * nothing: duplicates, links, a FIFO, too many entries, oversized or non-UTF-8 files, and an
 * unfinished last line.
 */
#include "acp/usage/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "../../../proc/proc_testing.hpp"
#include "acp/types.hpp"
#include "proc/child.hpp"
#include "testkit/testkit.hpp"

namespace usage_files_test {

namespace fs = std::filesystem;
namespace files = reda_vovu_zira::acp::usage::files;
namespace locate = files::locate;
using reda_vovu_zira::acp::profile::provider::Provider;
using reda_vovu_zira::acp::types::AcpAgentConfig;
using reda_vovu_zira::proc::Command;

// These are the same window bounds the format tests use, and the transcript lines below fall
// inside them, so only the lookup decides each outcome.
constexpr std::uint64_t kStart = 1'767'225'610'000;
constexpr std::uint64_t kEnd = 1'767'225'660'000;

// A claude transcript for session s1 with one assistant message of 3 input and 4 output tokens,
// then the turn_duration marker that closes the turn, so a read gives totalTokens 3 + 4 = 7.
std::string claude_transcript(const fs::path& cwd) {
  return R"({"type":"assistant","sessionId":"s1","cwd":")" + cwd.string() +
         R"(","timestamp":"2026-01-01T00:00:20Z","message":{"id":"m1","usage":{"input_tokens":3,"output_tokens":4}}})"
         "\n"
         R"({"type":"system","subtype":"turn_duration","sessionId":"s1","cwd":")" +
         cwd.string() + R"(","timestamp":"2026-01-01T00:00:30Z","durationMs":5})" "\n";
}

// Only the claude adapter command is recognised. Its data directory is CLAUDE_CONFIG_DIR when that
// is set, else HOME plus .claude. An empty or relative CLAUDE_CONFIG_DIR, or neither variable,
// gives nothing instead of a guess.
TEST(UsageFiles, ForCommand) {
  AcpAgentConfig claude;
  claude.command = "/usr/local/bin/claude-agent-acp";
  AcpAgentConfig other;
  other.command = "my-agent";
  Command cmd;
  cmd.env = {{"HOME", "/home/u"}, {"PATH", "/bin"}};
  EXPECT_FALSE(files::Files::for_command(other, cmd));
  auto f = files::Files::for_command(claude, cmd);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data_directory, "/home/u/.claude");
  EXPECT_EQ(f->provider, Provider::claude);
  cmd.env["CLAUDE_CONFIG_DIR"] = "/p/d";
  EXPECT_EQ(files::Files::for_command(claude, cmd)->data_directory, "/p/d");
  cmd.env["CLAUDE_CONFIG_DIR"] = "";
  EXPECT_FALSE(files::Files::for_command(claude, cmd));
  cmd.env["CLAUDE_CONFIG_DIR"] = "rel/dir";
  EXPECT_FALSE(files::Files::for_command(claude, cmd));
  cmd.env.erase("CLAUDE_CONFIG_DIR");
  cmd.env.erase("HOME");
  EXPECT_FALSE(files::Files::for_command(claude, cmd));
}

// Members are initialised in declaration order, so tmp must stay above data and cwd, which are
// built from it.
class UsageLocate : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  fs::path data = tmp / "data";
  fs::path cwd = tmp / "work";
  files::Files claude{data, Provider::claude};
  void SetUp() override {
    fs::create_directories(data / "projects" / "p1");
    fs::create_directories(cwd);
  }
  std::optional<reda_vovu_zira::json::Json> read(const files::Files& f, std::string session = "s1") {
    return f.read(session, cwd, kStart, kEnd);
  }
};

TEST_F(UsageLocate, FindsTheOneTranscriptOnly) {
  testkit::write_file(data / "projects" / "p1" / "s1.jsonl", claude_transcript(cwd));
  auto u = read(claude);
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)["totalTokens"], 7);
  // A session id holding a path separator or a dot is refused, and so is a window whose start lies
  // after its end.
  EXPECT_FALSE(read(claude, "s/1"));
  EXPECT_FALSE(read(claude, "s.1"));
  EXPECT_FALSE(claude.read("s1", cwd, kEnd, kStart));
  // Found twice: nothing.
  fs::create_directories(data / "projects" / "p2");
  // A second s1.jsonl in another project directory makes the match ambiguous, so the read gives
  // nothing instead of picking one.
  testkit::write_file(data / "projects" / "p2" / "s1.jsonl", claude_transcript(cwd));
  EXPECT_FALSE(read(claude));
  fs::remove(data / "projects" / "p2" / "s1.jsonl");
  // A link to the transcript, or a directory reached through a link, is not followed.
  fs::rename(data / "projects" / "p1" / "s1.jsonl", tmp / "elsewhere.jsonl");
  fs::create_symlink(tmp / "elsewhere.jsonl", data / "projects" / "p1" / "s1.jsonl");
  EXPECT_FALSE(read(claude));
  fs::remove(data / "projects" / "p1" / "s1.jsonl");
  fs::create_directories(tmp / "other");
  fs::rename(tmp / "elsewhere.jsonl", tmp / "other" / "s1.jsonl");
  fs::create_directory_symlink(tmp / "other", data / "projects" / "p3");
  EXPECT_FALSE(read(claude));
  // A FIFO under the transcript's name is never opened.
  ASSERT_EQ(::mkfifo((data / "projects" / "p1" / "s1.jsonl").c_str(), 0600), 0);
  EXPECT_FALSE(read(claude));
}

TEST_F(UsageLocate, EntryBoundAndSizeBound) {
  testkit::write_file(data / "projects" / "p1" / "s1.jsonl", claude_transcript(cwd));
  // projects holds p1; p1 holds the transcript and the fillers.
  for (int i = 0; i < 8189; ++i) testkit::write_file(data / "projects" / "p1" / ("f" + std::to_string(i)), "");
  // The entry bound alone: a search time a busy machine cannot outrun.
  locate::Limits limits;
  limits.search = std::chrono::seconds(60);
  const auto found = [&] { return locate::transcript(claude, "s1", cwd, limits).has_value(); };
  EXPECT_TRUE(found());  // 1 + 1 + 8189 + ... = exactly 8,191 entries
  testkit::write_file(data / "projects" / "p1" / "g0", "");
  EXPECT_TRUE(found());  // 8,192
  // The counted entries are p1, the transcript and the fillers. 8,192 entries still pass, and the
  // 8,193rd makes the search give up, so the bound includes 8,192.
  testkit::write_file(data / "projects" / "p1" / "g1", "");
  EXPECT_FALSE(found());  // 8,193

  const fs::path big = tmp / "big";
  // A file of exactly the byte limit is read, and one byte more is refused.
  std::string text(33'554'432, 'a');
  testkit::write_file(big, text);
  EXPECT_TRUE(locate::read(big, 33'554'432));
  testkit::write_file(big, text + "a");
  EXPECT_FALSE(locate::read(big, 33'554'432));
  // A byte that is never valid in UTF-8 makes the read fail even far under the size limit.
  testkit::write_file(big, "\xff\n");
  EXPECT_FALSE(locate::read(big, 100));
}

// `under` compares whole path components. A trailing slash on the root is ignored, while a sibling
// sharing a name prefix, or a parent of the root, is not under it.
TEST_F(UsageLocate, RootsCompareByComponents) {
  EXPECT_TRUE(locate::under("/a/b/c", "/a/b"));
  EXPECT_TRUE(locate::under("/a/b/c", "/a/b/"));
  EXPECT_FALSE(locate::under("/a/bc", "/a/b"));
  EXPECT_FALSE(locate::under("/a", "/a/b"));
}

// A codex rollout sits under sessions with the session id ending its file name. The turn's usage
// is how much the cumulative totals grew: input 80 less 20 cached is 60, plus 15 output and 20
// cached read, which makes 95.
TEST_F(UsageLocate, CodexAndKimiLayouts) {
  files::Files codex{data, Provider::codex};
  fs::create_directories(data / "sessions" / "2026" / "01" / "01");
  const std::string rollout =
      R"({"type":"session_meta","timestamp":"2026-01-01T00:00:01Z","payload":{"id":"s1","cwd":")" + cwd.string() + R"("}})" "\n"
      R"({"type":"event_msg","timestamp":"2026-01-01T00:00:05Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":100,"cached_input_tokens":40,"output_tokens":10}}}})" "\n"
      R"({"type":"event_msg","timestamp":"2026-01-01T00:00:11Z","payload":{"type":"task_started","turn_id":"T"}})" "\n"
      R"({"type":"event_msg","timestamp":"2026-01-01T00:00:20Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":180,"cached_input_tokens":60,"output_tokens":25}}}})" "\n"
      R"({"type":"event_msg","timestamp":"2026-01-01T00:00:30Z","payload":{"type":"task_complete","turn_id":"T"}})" "\n";
  testkit::write_file(data / "sessions" / "2026" / "01" / "01" / "rollout-2026-01-01T00-00-01-s1.jsonl", rollout);
  auto u = read(codex);
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)["totalTokens"], 95);

  // A kimi session directory holds agents/main/wire.jsonl and a state.json whose cwd must match
  // the read's cwd. With another directory recorded the read gives nothing, and with the right one
  // the turn's 1 + 2 tokens give 3.
  files::Files kimi{data, Provider::kimi};
  const fs::path session = data / "sessions" / "h" / "s1";
  fs::create_directories(session / "agents" / "main");
  testkit::write_file(session / "agents" / "main" / "wire.jsonl",
                      R"({"agentId":"main","type":"turn.prompt","time":)" + std::to_string(kStart + 1) + "}\n" +
                          R"({"agentId":"main","type":"usage.record","usageScope":"turn","time":)" + std::to_string(kStart + 2) +
                          R"(,"usage":{"inputOther":1,"output":2}})" "\n" +
                          R"({"agentId":"main","type":"turn.ended","time":)" + std::to_string(kStart + 3) + "}\n");
  testkit::write_file(session / "state.json", R"({"id":"s1","cwd":")" + (tmp / "another").string() + R"("})");
  EXPECT_FALSE(read(kimi));
  testkit::write_file(session / "state.json", R"({"id":"s1","cwd":")" + cwd.string() + R"("})");
  u = read(kimi);
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)["totalTokens"], 3);
}

// The first attempt sees a last line without its line feed. The finisher completes the file after
// 30 ms, and the 60 ms pause between attempts lets a later attempt read the whole turn. Once the
// file is removed, fallback gives nothing.
TEST_F(UsageLocate, FallbackRetriesAnUnfinishedTranscript) {
  const fs::path t = data / "projects" / "p1" / "s1.jsonl";
  std::string text = claude_transcript(cwd);
  testkit::write_file(t, text.substr(0, text.size() - 1));  // the last line feed not written yet
  boost::asio::io_context io;
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    testkit::write_file(t, text);
  });
  files::FallbackLimits limits;
  limits.pause = std::chrono::milliseconds(60);
  auto u = proc_testing::drive(io, [&] { return files::fallback(claude, "s1", cwd, kStart, kEnd, limits); });
  finisher.join();
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)["totalTokens"], 7);
  fs::remove(t);
  u = proc_testing::drive(io, [&] { return files::fallback(claude, "s1", cwd, kStart, kEnd, limits); });
  EXPECT_FALSE(u);
}

}  // namespace usage_files_test
