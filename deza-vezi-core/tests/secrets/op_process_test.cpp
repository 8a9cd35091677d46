// The 1Password command runner against the stand-in `op`: exact argument
// lists, fixed streams and environment, output limits, failures with fixed
// texts, and no process left behind after a time-out or an overflow.
#include "secrets/op_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "proc/env.hpp"
#include "proc/path.hpp"
#include "secrets_testing.hpp"

namespace op_process_test {

namespace op = reda_vovu_zira::secrets::op_process;
namespace env = reda_vovu_zira::proc::env;
using reda_vovu_zira::Result;
using reda_vovu_zira::json::Json;
using secrets_testing::drive;
using secrets_testing::OpStandin;
using namespace std::chrono_literals;

namespace {

// drive() runs the asynchronous op::run to completion; limit is the largest output accepted, in
// bytes.
Result<std::string> run_op(std::optional<std::string> account, std::vector<std::string> args, std::size_t limit,
                        op::Limits limits = {}) {
  return drive(op::run(std::move(account), std::move(args), limit, limits));
}

// kill with signal 0 sends nothing and only checks the pid. ESRCH means no such process, and an
// unreaped zombie still counts as existing, so true means the child was also reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

TEST(OpRunner, SelectorRule) {
  struct Case {
    std::string text;
    bool ok;
  };
  // An empty text, a leading '-', more than 1024 bytes, a tab or the other control sequence are
  // refused. 1024 bytes, spaces and '/' are accepted.
  const Case cases[] = {
      {"", false},
      {"-team", false},
      {std::string(1025, 'a'), false},
      {"te\tam", false},
      {"te\xc2\x85" "am", false},
      {std::string(1024, 'a'), true},
      {"my team \xc3\xa9quipe/x", true},
  };
  for (const auto& c : cases) {
    auto r = op::selector(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 40);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "invalid 1Password account, vault or item selector");
    }
  }
  // "--account" and its value go before the command only when an account is given.
  EXPECT_EQ(op::arguments(std::string("team"), {"read", "x"}), (std::vector<std::string>{"--account", "team", "read", "x"}));
  EXPECT_EQ(op::arguments(std::nullopt, {"read", "x"}), (std::vector<std::string>{"read", "x"}));
}

TEST(OpRunner, RefusedAccountStartsNothing) {
  OpStandin standin;
  // Every refused account fails before a process starts, so the tool records no calls.
  for (const std::string& bad : std::vector<std::string>{"", "-x", std::string(1025, 'a'), "a\tb"}) {
    auto r = run_op(bad, {"--version"}, 1024);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid 1Password account, vault or item selector");
  }
  EXPECT_TRUE(standin.calls().empty());
}

TEST(OpRunner, ArgumentsStreamsAndEnvironment) {
  OpStandin standin;
  // The token is set in this process. The tool reports none and shows null stdin and stderr, so
  // the child gets neither the token nor those streams.
  env::set(env::token_var, "token-must-not-reach-op");
  standin.on("--account team account list --format json", {{"stdout", "[]\n"}});
  standin.on("--version", {{"stdout", ""}});
  auto with_account = run_op("team", {"account", "list", "--format", "json"}, 100);
  auto without = run_op(std::nullopt, {"--version"}, 100);
  env::revert(env::token_var);
  ASSERT_TRUE(with_account.ok()) << with_account.error();
  EXPECT_EQ(*with_account, "[]\n");  // bytes exactly as written, newline kept
  ASSERT_TRUE(without.ok()) << without.error();
  EXPECT_EQ(*without, "");  // empty output is a success
  auto calls = standin.call_records();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["args"], Json({"--account", "team", "account", "list", "--format", "json"}));
  EXPECT_EQ(calls[1]["args"], Json({"--version"}));
  for (const auto& c : calls) {
    EXPECT_EQ(c["stdin_null"], true);
    EXPECT_EQ(c["stderr_null"], true);
    EXPECT_EQ(c["token"], false);
  }
}

TEST(OpRunner, OutputLimitAndFailures) {
  OpStandin standin;
  // Exactly 64 bytes at a 64-byte limit is accepted. Sixty-five bytes fails at once even though
  // that child hangs afterwards. A failing exit gives the fixed text without the tool's stderr,
  // and so does an unregistered command.
  standin.on("exact", {{"repeat", {{"text", "v"}, {"count", 64}}}});
  standin.on("over", {{"repeat", {{"text", "v"}, {"count", 65}}}, {"hang", true}});
  standin.on("flood", {{"flood", true}});
  standin.on("fails", {{"stdout", "partial"}, {"stderr", "[ERROR] account team-secret is locked"}, {"exit", 1}});
  auto exact = run_op(std::nullopt, {"exact"}, 64);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->size(), 64u);
  struct Case {
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"over", "1Password output exceeds the allowed size"},
      {"flood", "1Password output exceeds the allowed size"},
      {"fails", "1Password request failed; check the account, vault unlock and selected field"},
      {"unknown", "1Password request failed; check the account, vault unlock and selected field"},
  };
  for (const auto& c : cases) {
    auto r = run_op(std::nullopt, {c.args}, 64);
    ASSERT_FALSE(r.ok()) << c.args;
    EXPECT_EQ(r.error(), c.error) << c.args;
  }
  // Every child of those runs is gone, including the one that would have hung.
  for (const auto& call : standin.call_records()) EXPECT_TRUE(gone(call["pid"].get<pid_t>())) << call.dump();
}

TEST(OpRunner, TimeOutKillsTheChild) {
  OpStandin standin;
  // Both responses write some output and then do not finish; each run ends with the time-out error
  // rather than the output.
  standin.on("hang", {{"stdout", "some"}, {"hang", true}});
  standin.on("close_hang", {{"stdout", "all of it"}, {"close_hang", true}});
  for (const char* args : {"hang", "close_hang"}) {
    auto r = run_op(std::nullopt, {args}, 1024, op::Limits{.timeout = 300ms});
    ASSERT_FALSE(r.ok()) << args;
    EXPECT_EQ(r.error(), "1Password request timed out") << args;
  }
  auto calls = standin.call_records();
  ASSERT_EQ(calls.size(), 2u);
  // Both timed-out children are gone and reaped.
  for (const auto& call : calls) EXPECT_TRUE(gone(call["pid"].get<pid_t>())) << call.dump();
}

TEST(OpRunner, MissingToolAndToolFoundOnlyOnTheAugmentedPath) {
  reda_vovu_zira::proc::login_shell_dirs();  // probed with the real PATH, before it changes
  testkit::TempDir home;
  env::set("HOME", home.path().string());
  env::set("PATH", "/nonexistent-dir");
  // With no tool on PATH or in the searched dirs, the run fails with the fixed unavailability
  // text.
  auto missing = run_op(std::nullopt, {"--version"}, 1024);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "1Password CLI unavailable; check its installation");

  // HOME/.local/bin is not on PATH, but it is on the augmented path.
  auto bin = home.path() / ".local" / "bin";
  std::filesystem::create_directories(bin);
  // The tool is copied into HOME/.local/bin, and OP_STANDIN_DIR points it at the fixture
  // responses. The environment is reverted before the assertions.
  std::filesystem::copy_file(testkit::build_dir() / "testing" / "programs" / "op-standin" / "op", bin / "op");
  testkit::TempDir fixtures;
  env::set("OP_STANDIN_DIR", fixtures.path().string());
  testkit::write_file(fixtures / "responses.json", R"({"--version": {"stdout": "2.30.0\n"}})");
  auto found = run_op(std::nullopt, {"--version"}, 1024);
  env::revert("OP_STANDIN_DIR");
  env::revert("PATH");
  env::revert("HOME");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, "2.30.0\n");
}

}  // namespace op_process_test
