/*
 * Tests the login command a profile hands to its user. LoginShell::command builds one POSIX shell
 * line that sets the provider's variables to the storage directory and runs its login, with each
 * path single-quoted and the whole line capped at 8192 bytes. Each expected line is also run by
 * /bin/sh against scripts that print the variables, so a real shell confirms the quoting.
 * login_instructions resolves the storage directory to its canonical path and refuses one that is
 * missing, not private, or unfit for a shell line, creating nothing when it does.
 */
#include "acp/profile/login.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "acp/profile/kimi.hpp"
#include "json.hpp"
#include "testkit/testkit.hpp"

namespace login_test {

namespace {
namespace profile_login_test {

namespace fs = std::filesystem;
namespace profile = reda_vovu_zira::acp::profile;
namespace login = profile::login;
using login::LoginShell;
using profile::Profile;
using profile::provider::Provider;

// Passed as the last Profile field, it becomes the directory name under acp-profiles.
const std::string kS1 = "0123456789abcdef0123456789abcdef";

// Runs `command` in a POSIX shell with the login program replaced by one
// that prints the named variables, one per line.
std::string shell_sees(const std::string& command, const std::vector<std::string>& vars, const fs::path& bin) {
  // The same script is installed under all three login program names, so whichever provider's
  // command runs, it prints the values that command set.
  std::string printer = "#!/bin/sh\n";
  for (const auto& v : vars) printer += "printf '%s\\n' \"$" + v + "\"\n";
  for (const char* tool : {"claude", "codex", "kimi"}) {
    testkit::write_file(bin / tool, printer);
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  // bin comes first on PATH, so the login program found is the printing script.
  auto r = testkit::run({"/bin/sh", "-c", command}, {.env = {"PATH=" + bin.string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A node directory with the profile's storage directory made private.
struct Node {
  testkit::TempDir dir;
  reda_vovu_zira::host::Paths paths{dir.path()};
  // Reports a failure to resolve and returns an empty path.
  fs::path storage(const Profile& p) const {
    auto d = p.directory(paths);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error());
    return d.ok() ? *d : fs::path();
  }
};

}  // namespace profile_login_test
}  // namespace

using namespace profile_login_test;

TEST(AcpProfileLogin, CommandsPerProviderAndRegion) {
  const std::string d = "/p/acp-profiles/x";
  // The first two kimi endpoints are the ones the global and mainland-cn regions use below.
  const auto& g = profile::kimi::kEndpoints[0];
  const auto& cn = profile::kimi::kEndpoints[1];
  struct Case {
    Provider p;
    std::optional<std::string> region;
    std::string command;
  };
  // Values are single-quoted. codex also forces file storage of credentials, and kimi sets its
  // home and share directory to the same path, adding its OAuth host, base URL and --region only
  // when a region is given.
  const std::vector<Case> cases = {
      {Provider::claude, std::nullopt, "CLAUDE_CONFIG_DIR='/p/acp-profiles/x' claude auth login"},
      {Provider::codex, std::nullopt, "CODEX_HOME='/p/acp-profiles/x' codex -c 'cli_auth_credentials_store=\"file\"' login"},
      {Provider::kimi, std::nullopt, "KIMI_CODE_HOME='/p/acp-profiles/x' KIMI_SHARE_DIR='/p/acp-profiles/x' kimi login"},
      {Provider::kimi, std::string("global"),
       "KIMI_CODE_HOME='/p/acp-profiles/x' KIMI_SHARE_DIR='/p/acp-profiles/x' KIMI_CODE_OAUTH_HOST='" + std::string(g.oauth_host) +
           "' KIMI_CODE_BASE_URL='" + std::string(g.base_url) + "' kimi login --region global"},
      {Provider::kimi, std::string("mainland-cn"),
       "KIMI_CODE_HOME='/p/acp-profiles/x' KIMI_SHARE_DIR='/p/acp-profiles/x' KIMI_CODE_OAUTH_HOST='" + std::string(cn.oauth_host) +
           "' KIMI_CODE_BASE_URL='" + std::string(cn.base_url) + "' kimi login --region mainland-cn"},
  };
  testkit::TempDir bin;
  for (const Case& c : cases) {
    auto cmd = LoginShell::command(c.p, d, c.region);
    ASSERT_TRUE(cmd.ok()) << cmd.error();
    EXPECT_EQ(*cmd, c.command);
    // A POSIX shell sets exactly these values.
    std::string want = d + "\n";
    // One directory variable per provider, plus the base URL when a region is set, each expected
    // on its own line.
    std::vector<std::string> vars = {c.p == Provider::claude ? "CLAUDE_CONFIG_DIR" : c.p == Provider::codex ? "CODEX_HOME" : "KIMI_SHARE_DIR"};
    if (c.region) {
      vars.push_back("KIMI_CODE_BASE_URL");
      want += std::string(c.region == "global" ? g.base_url : cn.base_url) + "\n";
    }
    EXPECT_EQ(shell_sees(*cmd, vars, bin.path()), want) << *cmd;
  }
  // A region on claude or codex is refused, and region names are case-sensitive.
  for (Provider p : {Provider::claude, Provider::codex})
    EXPECT_EQ(LoginShell::command(p, d, std::string("global")).error(), "auth_profile_invalid: unsupported region for this provider");
  EXPECT_EQ(LoginShell::command(Provider::kimi, d, std::string("Global")).error(),
            "auth_profile_invalid: unsupported region for this provider");
}

TEST(AcpProfileLogin, QuotingAndTheLengthBound) {
  testkit::TempDir bin;
  const std::string odd = "/tmp/it's a \"dir\" $HOME `x` \\ ü";
  auto cmd = LoginShell::command(Provider::claude, odd, std::nullopt);
  ASSERT_TRUE(cmd.ok());
  // Each single quote becomes '"'"', which closes the quote, adds a double-quoted quote and
  // reopens; $, backticks and backslashes stay literal inside single quotes.
  EXPECT_EQ(*cmd, "CLAUDE_CONFIG_DIR='/tmp/it'\"'\"'s a \"dir\" $HOME `x` \\ ü' claude auth login");
  EXPECT_EQ(shell_sees(*cmd, {"CLAUDE_CONFIG_DIR"}, bin.path()), odd + "\n");
  // Two quotes give 2 wrapping quotes plus 5 bytes each, 12 bytes in all.
  EXPECT_EQ(login::posix_quote("''"), "''\"'\"''\"'\"''");

  // "CLAUDE_CONFIG_DIR=''" (20) + " claude auth login" (18): 38 bytes around the path.
  const std::string fits(8192 - 38, 'a'), over(8192 - 37, 'a');
  // 8154 path bytes plus 38 is exactly 8192 and passes; one more byte is refused.
  EXPECT_EQ(LoginShell::command(Provider::claude, fits, std::nullopt)->size(), 8192u);
  EXPECT_EQ(LoginShell::command(Provider::claude, over, std::nullopt).error(), "profile login command is too long");
  // text() names the shell, and a default LoginShell is posix.
  EXPECT_EQ(LoginShell(LoginShell::powershell).text(), "powershell");
  EXPECT_EQ(LoginShell().text(), "posix");
}

TEST(AcpProfileLogin, InstructionsFromTheCanonicalStorageDirectory) {
  testkit::TempDir base;
  fs::create_directories(base / "real");
  // The base path reaches real through a symlink.
  fs::create_symlink(base / "real", base / "via-link");
  reda_vovu_zira::host::Paths paths(base / "via-link");
  const Profile p{"home", "Home", Provider::kimi, std::string("global"), kS1};
  ASSERT_TRUE(p.directory(paths).ok());
  auto got = login::login_instructions(p, paths);
  ASSERT_TRUE(got.ok()) << got.error();
  // The expected directory is the canonical real path, so the link's name must not appear in the
  // command.
  const std::string dir = (fs::canonical(base / "real") / "acp-profiles" / kS1).string();
  EXPECT_EQ(got->profile_id, "home");
  EXPECT_EQ(got->shell, LoginShell::posix);
  EXPECT_TRUE(got->command.starts_with("KIMI_CODE_HOME='" + dir + "' KIMI_SHARE_DIR='" + dir + "' KIMI_CODE_OAUTH_HOST="));
  EXPECT_TRUE(got->command.ends_with(" kimi login --region global"));
  EXPECT_EQ(got->command.find("via-link"), std::string::npos);
  // Compact JSON keeps the key order profile_id, provider, shell, command, which the prefix check
  // pins.
  const std::string json = reda_vovu_zira::json::compact(got->json());
  EXPECT_EQ(json, reda_vovu_zira::json::compact(reda_vovu_zira::json::Json{
                      {"profile_id", "home"}, {"provider", "kimi"}, {"shell", "posix"}, {"command", got->command}}));
  EXPECT_TRUE(json.starts_with(R"({"profile_id":"home","provider":"kimi","shell":"posix","command":")"));
}

TEST(AcpProfileLogin, RefusalsCreateNothing) {
  const Profile p{"w", "W", Provider::claude, std::nullopt, kS1};
  {
    // With no directory nothing is created, neither acp-profiles nor the storage directory.
    Node n;  // no storage directory yet
    EXPECT_EQ(login::login_instructions(p, n.paths).error(), "read profile directory: No such file or directory");
    EXPECT_TRUE(fs::is_empty(n.dir.path()));
    ASSERT_EQ(::mkdir((n.dir / "acp-profiles").c_str(), 0700), 0);
    EXPECT_EQ(login::login_instructions(p, n.paths).error(), "read profile directory: No such file or directory");
    EXPECT_TRUE(fs::is_empty(n.dir / "acp-profiles"));
    // The umask can mask mkdir's mode, so chmod sets 0755 exactly; its group and other bits make
    // the directory non-private.
    ASSERT_EQ(::mkdir((n.dir / "acp-profiles" / kS1).c_str(), 0755), 0);
    ASSERT_EQ(::chmod((n.dir / "acp-profiles" / kS1).c_str(), 0755), 0);
    EXPECT_EQ(login::login_instructions(p, n.paths).error(), "profile directory must be private (chmod 700)");
  }
  {
    Node n;
    Profile bad = p;
    bad.region = "global";
    // The region refusal wins over the missing directory, since this Node has none.
    EXPECT_EQ(login::login_instructions(bad, n.paths).error(), "auth_profile_invalid: unsupported region for this provider");
  }
  // Paths a shell line cannot carry safely.
  for (const std::string& name : {std::string("new\nline"), std::string("nel\xC2\x85"), std::string("tab\there")}) {
    testkit::TempDir base;
    fs::create_directories(base / name);
    reda_vovu_zira::host::Paths paths(base / name);
    // The directory resolves, so the refusal comes from login_instructions judging the text of the
    // path.
    ASSERT_TRUE(p.directory(paths).ok());
    EXPECT_EQ(login::login_instructions(p, paths).error(), "profile directory contains control characters") << name;
  }
  {
    testkit::TempDir base;
    fs::create_directories(base / "bad\xFF");
    reda_vovu_zira::host::Paths paths(base / "bad\xFF");
    ASSERT_TRUE(p.directory(paths).ok());
    EXPECT_EQ(login::login_instructions(p, paths).error(), "profile directory is not valid UTF-8");
  }
  {
    // Past 8192 bytes once quoted: every single quote takes five bytes.
    testkit::TempDir base;
    fs::path deep = base.path();
    // Seven components of 250 quotes make 1750 quotes, 8750 bytes once quoted, past 8192.
    for (int i = 0; i < 7; ++i) deep /= std::string(250, '\'');
    fs::create_directories(deep);
    reda_vovu_zira::host::Paths paths(deep);
    ASSERT_TRUE(p.directory(paths).ok());
    EXPECT_EQ(login::login_instructions(p, paths).error(), "profile login command is too long");
  }
  {
    // Other non-ASCII letters pass unchanged.
    testkit::TempDir base;
    fs::create_directories(base / "Zürich-東京");
    reda_vovu_zira::host::Paths paths(base / "Zürich-東京");
    ASSERT_TRUE(p.directory(paths).ok());
    auto ok = login::login_instructions(p, paths);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_NE(ok->command.find("Zürich-東京"), std::string::npos);
  }
}

}  // namespace login_test
