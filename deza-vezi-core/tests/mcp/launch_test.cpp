// The launch command: keychain references in env values (refusals without a
// read, and real reads from a private keyring), the shared working directory
// and its safety checks, PATH choice, and the protected browser driver's
// command line, environment and private pipe.
#include "mcp/launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mcp/protected_browser.hpp"
#include "mcp/registry.hpp"
#include "mcp_testing.hpp"
#include "proc/capture.hpp"
#include "proc/env.hpp"
#include "testkit/secret_service.hpp"

namespace launch_test {

using namespace mcp_testing;
namespace pb = reda_vovu_zira::mcp::protected_browser;
namespace env = reda_vovu_zira::proc::env;
namespace proc = reda_vovu_zira::proc;

TEST(McpLaunch, EnvValuesPassOrAreRefusedWithoutAKeychainRead) {
  struct Case {
    std::string value;
    std::string result;  // the value for the child, or the error
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {"plain", "plain", true},
      {"keyring:/", "keyring:/", true},               // shorter than the prefix
      {"KEYRING://tool_secret.x", "KEYRING://tool_secret.x", true},  // other letter case
      {"keyring://", "refusing to read non-tool keychain key: ", false},
      {"keyring://other", "refusing to read non-tool keychain key: other", false},
      {"keyring://Tool_secret.x", "refusing to read non-tool keychain key: Tool_secret.x", false},
      {"keyring://tool_secret", "refusing to read non-tool keychain key: tool_secret", false},
  };
  for (const Case& c : cases) {
    auto r = mcp::resolve_env_value(c.value, "deza-vezi-test");
    ASSERT_EQ(r.ok(), c.ok) << c.value;
    // A passing value is compared with what the child gets, and a refusal with the error text.
    // Both go through the one `result` column.
    EXPECT_EQ(r.ok() ? *r : r.error(), c.result) << c.value;
  }
}

TEST(McpLaunch, ToolSecretsAreReadFromTheKeychain) {
  // Skips rather than fails on a machine without the program the private secret service bus needs.
  if (auto missing = testkit::SecretServiceBus::missing_program()) GTEST_SKIP() << *missing << " is not installed";
  testkit::SecretServiceBus bus;
  testkit::EnvGuard guard;
  // Points the keychain client at the private bus for this test's lifetime, so every store and
  // read stays off the user's own keyring.
  guard.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  const std::string service = "deza-vezi-mcp-test";
  ASSERT_EQ(bus.secret_tool({"store", "--label=t", "service", service, "username", "tool_secret.api"}, "s3cret").status, 0);
  // A key of exactly "tool_secret." with an empty suffix is stored to show that it is still an
  // accepted tool key.
  ASSERT_EQ(bus.secret_tool({"store", "--label=t", "service", service, "username", "tool_secret."}, "bare").status, 0);
  EXPECT_EQ(*mcp::resolve_env_value("keyring://tool_secret.api", service), "s3cret");
  EXPECT_EQ(*mcp::resolve_env_value("keyring://tool_secret.", service), "bare");
  auto absent = mcp::resolve_env_value("keyring://tool_secret.none", service);
  ASSERT_FALSE(absent.ok());
  // A tool key that passes the name check but is not stored fails with its own error, distinct
  // from the refusal.
  EXPECT_EQ(absent.error(), "secret not in keychain: tool_secret.none");
}

// The resolved values go into the command record, and are wiped from it (and
// from the spawn's environment block) once the child is started.
TEST(McpLaunch, ResolvedValuesAreAppliedThenWipedFromTheRecord) {
  if (auto missing = testkit::SecretServiceBus::missing_program()) GTEST_SKIP() << *missing << " is not installed";
  testkit::SecretServiceBus bus;
  testkit::EnvGuard guard;
  guard.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  const std::string service = "deza-vezi-mcp-test";
  // Long enough to exceed the string's small-buffer capacity, so the value sits in a heap buffer
  // whose bytes can be inspected after the wipe.
  const std::string long_secret = "a-long-secret-value-kept-on-the-heap-0123456789";
  ASSERT_EQ(bus.secret_tool({"store", "--label=t", "service", service, "username", "tool_secret.long"}, long_secret).status, 0);
  ASSERT_EQ(bus.secret_tool({"store", "--label=t", "service", service, "username", "tool_secret.short"}, "pw").status, 0);

  mcp::McpServerConfig entry;
  entry.command = "/bin/sh";
  entry.env = {{"LONG", "keyring://tool_secret.long"}, {"SHORT", "keyring://tool_secret.short"}, {"PLAIN", "v"}};
  proc::Command cmd("/bin/sh", {"-c", "printf '%s|%s|%s' \"$LONG\" \"$SHORT\" \"$PLAIN\""});
  // Starts from an empty variable set with the inherited PATH, so the child sees only the resolved
  // entries and PATH.
  cmd.env = env::for_child({}, env::PathChoice::inherited);
  cmd.out = proc::Stdio::pipe();
  {
    // The wipe guard is set up on `cmd` before any secret is resolved into it.
    mcp::EnvWipe wipe(cmd);
    auto resolved = mcp::resolve_env(entry.env, service);
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    mcp::apply_env(cmd, std::move(*resolved));
    EXPECT_EQ(cmd.env["LONG"], long_secret);
    EXPECT_EQ(cmd.env["SHORT"], "pw");
    // The long value's buffer address and capacity are taken before the run and the wipe. They are
    // used to check afterwards that those exact bytes were zeroed, not just that the string was
    // emptied.
    const char* heap = cmd.env["LONG"].data();
    const std::size_t capacity = cmd.env["LONG"].capacity();
    auto r = proc::run_capture(cmd);
    ASSERT_TRUE(r.ok()) << r.error();
    // The shell prints the three variables joined by '|', proving the child received the keychain
    // values and the plain one.
    EXPECT_EQ(r->out.bytes, long_secret + "|pw|v");
    mcp::wipe_env(cmd);
    for (const auto& [name, value] : cmd.env) EXPECT_TRUE(value.empty()) << name;
    // The buffer the long value lived in is zeros now.
    EXPECT_EQ(std::string(heap, capacity).find_first_not_of('\0'), std::string::npos);
  }
  // A failed resolution stops at the first error.
  mcp::McpServerConfig refused = entry;
  // A single refused reference is enough to make the whole resolution fail with that entry's
  // error.
  refused.env = {{"A", "keyring://other"}};
  EXPECT_EQ(mcp::resolve_env(refused.env, service).error(), "refusing to read non-tool keychain key: other");
}

TEST(McpLaunch, WorkDirIsSharedPrivateAndChecked) {
  testkit::TempDir tmp;
  // TMPDIR is redirected so the shared working directory lands inside the temporary directory.
  // `Revert` restores it however the test exits.
  env::set("TMPDIR", tmp.path().string());
  struct Revert {
    ~Revert() { env::revert("TMPDIR"); }
  } revert;
  auto entry = node_entry("w", {"-e", "0"});
  auto cmd = mcp::build_command(entry);
  ASSERT_TRUE(cmd.cwd);
  // The working directory is the fixed name "davu-ruv" under TMPDIR, shared by all ordinary
  // entries.
  EXPECT_EQ(*cmd.cwd, tmp.path() / "davu-ruv");
  EXPECT_EQ(cmd.program, "node");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-e", "0"}));
  // No API token variable is passed to an ordinary server's command unless the entry sets one.
  EXPECT_FALSE(cmd.env.contains("DEZA_VEZI_TOKEN"));

  ASSERT_TRUE(mcp::prepare_work_dir(*cmd.cwd).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(cmd.cwd->c_str(), &st), 0);
  // Masking with 07777 also covers the setuid, setgid and sticky bits, so the directory must be
  // exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(mcp::prepare_work_dir(*cmd.cwd).ok());  // reused

  // Group-writable, a symbolic link, or a file in its place: refused.
  ::chmod(cmd.cwd->c_str(), 0770);
  // After a chmod to 0770 the directory is group-writable and must be refused.
  EXPECT_FALSE(mcp::prepare_work_dir(*cmd.cwd).ok());
  std::filesystem::remove(*cmd.cwd);
  std::filesystem::create_directory(tmp / "elsewhere");
  // A symbolic link is refused even though its target is a real directory.
  std::filesystem::create_directory_symlink(tmp / "elsewhere", *cmd.cwd);
  EXPECT_FALSE(mcp::prepare_work_dir(*cmd.cwd).ok());
  std::filesystem::remove(*cmd.cwd);
  // A regular file at the path gives the "not a directory" error checked below.
  testkit::write_file(*cmd.cwd, "x");
  auto refused = mcp::prepare_work_dir(*cmd.cwd);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "unsafe MCP working directory " + cmd.cwd->string() + ": not a directory");

  // ... so every ordinary start fails as a spawn error.
  rt::Runtime runtime(small_runtime());
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto started = co_await mcp::start(entry, "deza-vezi-test");
    EXPECT_FALSE(started.ok());
    if (!started.ok()) {
      // `start` reports the work-directory refusal as a spawn error prefixed with the program
      // name, for example "spawn 'node': unsafe MCP working directory …: not a directory".
      EXPECT_EQ(started.error(), "spawn 'node': " + refused.error());
    }
  }());
}

TEST(McpLaunch, OwnPathWinsOverTheAugmentedOne) {
  auto entry = node_entry("p", {});
  // The augmented PATH is built when the entry sets none, and it is not empty.
  auto augmented = mcp::with_augmented_path(mcp::build_command(entry), entry);
  EXPECT_FALSE(augmented.env["PATH"].empty());
  entry.env["PATH"] = "/opt/own/bin";
  auto cmd = mcp::build_command(entry);
  // The entry's own PATH is copied into the command the way `start` applies the entry's variables.
  cmd.env["PATH"] = entry.env["PATH"];  // as start applies the entry's env
  // An ordinary entry's own PATH is left as it is.
  EXPECT_EQ(mcp::with_augmented_path(cmd, entry).env["PATH"], "/opt/own/bin");
  // The driver always gets the augmented PATH.
  entry.protected_browser = pb::ProtectedBrowserConfig{"/pw", true, {}};
  // Once the entry is a protected browser driver, its own PATH is replaced by the same augmented
  // PATH as before.
  EXPECT_EQ(mcp::with_augmented_path(cmd, entry).env["PATH"], augmented.env["PATH"]);
}

TEST(McpLaunch, DriverCommandLineEnvironmentAndPipe) {
  // "PLAYWRIGHT_MCP_" and "PLAYWRIGHT_MCP_X" share the stripped prefix and must be gone.
  // "PLAYWRIGHT_MC" is one letter short of the prefix and must be kept.
  env::set("PLAYWRIGHT_MCP_", "a");
  env::set("PLAYWRIGHT_MCP_X", "b");
  env::set("PLAYWRIGHT_MC", "kept");
  env::set("NODE_OPTIONS", "--inspect");
  env::set("DEBUG", "*");
  env::set("DEZA_VEZI_TOKEN", "t");
  // The module path is absolute here. The relative one below is refused.
  auto driver = pb::command({"/pw/index.mjs", true, {}});
  ASSERT_TRUE(driver.ok()) << driver.error();
  const auto& cmd = driver->command;
  EXPECT_EQ(cmd.program, "node");
  ASSERT_EQ(cmd.args.size(), 4u);
  EXPECT_EQ(cmd.args[0], "-e");
  EXPECT_EQ(cmd.args[1], pb::driver_script());
  EXPECT_EQ(cmd.args[2], "--");
  // The whole driver configuration goes to the script as one JSON argument after "--", with an
  // empty SPKI list.
  EXPECT_EQ(cmd.args[3], R"({"playwright_module":"/pw/index.mjs","headless":true,"certificate_spki":[]})");
  // Unlike ordinary servers, the driver gets no working directory.
  EXPECT_FALSE(cmd.cwd);
  for (const char* gone : {"PLAYWRIGHT_MCP_", "PLAYWRIGHT_MCP_X", "NODE_OPTIONS", "DEBUG", "DEZA_VEZI_TOKEN"})
    EXPECT_FALSE(cmd.env.contains(gone)) << gone;
  EXPECT_EQ(cmd.env.at("PLAYWRIGHT_MC"), "kept");
  // Both ends of the private pipe are close-on-exec, so no other child inherits them.
  for (int fd : {driver->read_end.get(), driver->write_end.get()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  auto invalid = pb::command({"relative", true, {}});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "invalid protected browser configuration");
  // Every variable set above is reverted, including the kept one.
  for (const char* name : {"PLAYWRIGHT_MCP_", "PLAYWRIGHT_MCP_X", "PLAYWRIGHT_MC", "NODE_OPTIONS", "DEBUG", "DEZA_VEZI_TOKEN"})
    env::revert(name);
}

}  // namespace launch_test
