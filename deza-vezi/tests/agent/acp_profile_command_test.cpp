// `acp profile …` through the program: the pretty JSON records, the login
// command of `show`, the refusals that leave config.toml byte for byte, and
// a check whose provider tool cannot be found.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "acp/profile/login.hpp"
#include "acp/profile/provider.hpp"
#include "edit/support.hpp"

namespace acp_profile_command_test {

using edit_test::Profile;
namespace login = reda_vovu_zira::acp::profile::login;

constexpr std::string_view kClaudeWork =
    "{\n  \"id\": \"work\",\n  \"name\": \"Work\",\n  \"provider\": \"claude\",\n  \"agents\": []\n}\n";

// One Profile carries through every step, so each step depends on the config.toml left by the one
// before: the rename needs the agent written after the adds, and the removals need both profiles.
TEST(AcpProfileCommand, ListAddRenameRemove) {
  Profile p;
  auto r = p.run({"acp", "profile", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no config.toml yet, `list` succeeds and prints an empty JSON array.
  EXPECT_EQ(r.out, "[]\n");

  // The first edit creates config.toml and says so on standard error, so
  // standard output holds the record alone.
  r = p.run({"acp", "profile", "add", "work", "Work", "claude"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kClaudeWork);
  EXPECT_EQ(r.err, "Created " + p.file().string() + ".\n");

  // kimi without a region takes its first one; the key is printed.
  r = p.run({"acp", "profile", "add", "moon", "Moon", "kimi"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The region key sits between provider and agents, and a kimi profile added without a region
  // gets "global".
  EXPECT_EQ(r.out,
            "{\n  \"id\": \"moon\",\n  \"name\": \"Moon\",\n  \"provider\": \"kimi\",\n  \"region\": \"global\",\n"
            "  \"agents\": []\n}\n");

  // An agent that uses the profile shows under `agents` and blocks removal.
  p.write(p.read() + "\n[[acp_agents]]\nid = \"a\"\nname = \"A\"\ncommand = \"x\"\nauth_profile_id = \"work\"\n");
  // The rename keeps the id and changes only the name; agents now lists "a" because the agent
  // written above has auth_profile_id = "work", and a non-empty array is printed one element per
  // line.
  r = p.run({"acp", "profile", "rename", "work", "Job"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"work\",\n  \"name\": \"Job\",\n  \"provider\": \"claude\",\n  \"agents\": [\n"
                   "    \"a\"\n  ]\n}\n");

  r = p.run({"acp", "profile", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the opening of the pretty array and the presence of "moon" are checked, so the order of
  // the profiles is not fixed here.
  EXPECT_EQ(r.out.substr(0, 4), "[\n  ");
  EXPECT_NE(r.out.find("\"moon\""), std::string::npos);

  // Snapshot taken so the refused removal can be shown to leave config.toml byte for byte.
  const std::string before = p.read();
  r = p.run({"acp", "profile", "remove", "work"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: auth_profile_in_use: detach all agents before removing the profile\n");
  EXPECT_EQ(p.read(), before);

  // Counts the entries under acp-profiles before removing moon; the equal count afterwards shows
  // the removal keeps the provider files, as its message says.
  const auto dirs = std::distance(std::filesystem::directory_iterator(p.dir() / "acp-profiles"),
                                  std::filesystem::directory_iterator());
  r = p.run({"acp", "profile", "remove", "moon"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed profile 'moon'; provider files retained (this does not log out).\n");
  EXPECT_EQ(p.read().find("moon"), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(p.dir() / "acp-profiles"),
                          std::filesystem::directory_iterator()),
            dirs);
}

TEST(AcpProfileCommand, RefusalsPrintNothingAndWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // whole standard error, or a part of it for parser refusals
  };
  // Status 1 cases are refusals of the command itself and carry the whole standard error; status 2
  // cases are parser refusals, where only the rejected word must appear. The duplicate case has
  // status 1 but a text without "error: ", so it is matched as a part.
  const std::vector<Case> cases = {
      {{"acp", "profile", "add", "w", "W", "claude", "global"},
       1,
       "error: auth_profile_invalid: unsupported region for this provider\n"},
      {{"acp", "profile", "add", "w", "W", "gemini"}, 2, "gemini"},
      {{"acp", "profile", "add", "w", "W", "kimi", "mars"}, 2, "mars"},
      {{"acp", "profile", "show", "nope"}, 1, "error: auth_profile_unknown: no ACP profile 'nope'\n"},
      {{"acp", "profile", "check", "nope"}, 1, "error: auth_profile_unknown: no ACP profile 'nope'\n"},
      {{"acp", "profile", "rename", "nope", "N"}, 1, "error: auth_profile_unknown: no ACP profile 'nope'\n"},
      {{"acp", "profile", "remove", "nope"}, 1, "error: auth_profile_unknown: no ACP profile 'nope'\n"},
      {{"acp", "profile", "add", "work", "Again", "codex"}, 1, "duplicate ACP profile id"},
  };
  Profile p;
  ASSERT_EQ(p.run({"acp", "profile", "add", "work", "Work", "claude"}).status, 0);
  const std::string before = p.read();
  for (const Case& c : cases) {
    auto r = p.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[2] << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args[2];
    // The whole standard error is compared only when the status is 1 and the expected text begins
    // with "error: "; otherwise, as for "gemini" or "duplicate ACP profile id", a substring
    // search.
    if (c.status == 1 && c.err.starts_with("error: "))
      EXPECT_EQ(r.err, c.err);
    else
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Each refusal must leave config.toml as it was after the single add.
    EXPECT_EQ(p.read(), before) << c.args[2];
  }
}

TEST(AcpProfileCommand, ShowPrintsTheRecordAndTheLoginCommand) {
  Profile p;
  ASSERT_EQ(p.run({"acp", "profile", "add", "work", "Work", "claude"}).status, 0);
  auto r = p.run({"acp", "profile", "show", "work"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The storage directory is the only one under acp-profiles.
  std::filesystem::path storage;
  // The loop keeps the last entry it sees; the add created a single storage directory, so that is
  // the one, and the ASSERT below catches none.
  for (const auto& e : std::filesystem::directory_iterator(p.dir() / "acp-profiles")) storage = e.path();
  ASSERT_FALSE(storage.empty());
  // The expected login command is built by the same library function from the canonical storage
  // path, so the test checks that `show` prints that string rather than a fixed text.
  auto command = login::LoginShell::command(reda_vovu_zira::acp::profile::provider::Provider::claude,
                                            std::filesystem::canonical(storage).string(), std::nullopt);
  ASSERT_TRUE(command.ok()) << command.error();
  EXPECT_EQ(r.out, std::string(kClaudeWork) + "\nLogin locally (POSIX shell):\n" + *command + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(AcpProfileCommand, CheckWithoutTheProviderToolSaysUnknown) {
  Profile p;
  ASSERT_EQ(p.run({"acp", "profile", "add", "work", "Work", "claude"}).status, 0);
  // With PATH pointing at a missing directory the provider tool cannot be found; the check still
  // succeeds and reports "unknown" with null fields.
  auto r = p.run({"acp", "profile", "check", "work"}, {"PATH=/nonexistent-dir"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"state\": \"unknown\",\n  \"email\": null,\n  \"organization\": null,\n  \"plan\": null\n}\n");
}

}  // namespace acp_profile_command_test
