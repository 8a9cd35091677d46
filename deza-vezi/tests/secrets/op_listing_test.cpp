// The 1Password inspection commands through the program with the `op`
// stand-in: the exact lines of every listing and of `status`, empty
// listings, a failing tool, and outside text made visible on a terminal only.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/pty_support.hpp"
#include "secrets/support.hpp"

namespace secrets_op_listing_test {

using edit_test::Profile;
using secrets_support::golden;
using secrets_support::OpTool;
using secrets_support::run_in;

// Two accounts, the second without a user_uuid; the `accounts` case expects each as uuid, email
// and url, separated by two spaces.
const std::string kAccounts =
    R"([{"url":"my.1password.com","email":"me@example.com","account_uuid":"ACC1","user_uuid":"U"},)"
    R"({"url":"team.1password.com","email":"team@example.com","account_uuid":"ACC2"}])";
const std::string kItems =
    R"([{"id":"it1","title":"Mail","category":"LOGIN","urls":[{"href":"https://mail.example/login","primary":true}]},)"
    R"({"id":"it2","title":"A title longer than twenty-eight chars","category":"API_CREDENTIAL"},)"
    R"({"id":"it3","title":"Bad\u001b]0;x\u0007","category":"LOGIN"}])";
// Both values contain "SECRET", which the loop below must never find in output; the field with a
// section prints as "sec/otp" and gains a column with the section label "Extra".
const std::string kFields =
    R"({"id":"it1","fields":[{"id":"username","type":"STRING","label":"user name","value":"SECRET-VALUE"},)"
    R"({"id":"otp","type":"OTP","label":"one-time","section":{"id":"sec","label":"Extra"},"value":"SECRET-2"}]})";

TEST(SecretsOpListings, ExactLines) {
  OpTool op;
  // Keys are the argument strings `op` receives. ACC2 has no vaults, so that listing is empty, and
  // the "Empty" vault fails with exit 1 and "boom" on stderr for the check after the loop.
  op.answer({{"account list --format json", {{"stdout", kAccounts}}},
             {"--version", {{"stdout", "2.30.0\n"}}},
             {"vault list --format json", {{"stdout", R"([{"id":"v1","name":"Private"},{"id":"v2","name":"Work"}])"}}},
             {"--account ACC2 vault list --format json", {{"stdout", "[]"}}},
             {"item list --vault Work --format json", {{"stdout", kItems}}},
             {"item get --vault Work --format json -- it1", {{"stdout", kFields}}},
             {"item list --vault Empty --format json", {{"stderr", "boom"}, {"exit", 1}}}});
  Profile p;
  // This catalog is where `status` finds its three 1Password aliases and no OS keychain ones.
  p.write(golden("catalog.toml"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // An empty listing is not an error: "vaults --account ACC2" exits 0 and prints nothing at all,
  // not even a header.
  const std::vector<Case> cases = {
      {{"accounts"}, 0, "ACC1  me@example.com  my.1password.com\nACC2  team@example.com  team.1password.com\n"},
      {{"vaults"}, 0, "v1  Private\nv2  Work\n"},
      {{"vaults", "--account", "ACC2"}, 0, ""},
      {{"items", "Work"},
       0,
       "it1  Mail                         LOGIN                      https://mail.example\n"
       "it2  A title longer than twenty-eight chars API_CREDENTIAL             \n"
       "it3  Bad\x1b]0;x\x07                    LOGIN                      \n"},
      {{"fields", "Work", "it1"}, 0, "username  STRING    user name\nsec/otp  OTP  Extra  one-time\n"},
      {{"status"},
       0,
       "configured aliases: 0 OS keychain, 3 1Password (metadata only)\nnative cleanup pending: false\n"
       "1Password CLI (op): installed\naccounts signed in:\n  ● me@example.com  (ACC1)\n"
       "  ● team@example.com  (ACC2)\n"},
  };
  for (const Case& c : cases) {
    // Every case runs as "secrets <args>", so `c.args` holds only the subcommand and its operands.
    std::vector<std::string> args{"secrets"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_in(p, args, op.env());
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    // Field values stay out of every listing; only metadata such as ids, types and labels is
    // printed.
    EXPECT_EQ(r.out.find("SECRET"), std::string::npos);
  }
  // The tool's failure becomes status 1 with empty stdout and an "error: " line that does not pass
  // on the tool's own stderr text.
  auto failed = run_in(p, {"secrets", "items", "Empty"}, op.env());
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.starts_with("error: ")) << failed.err;
  EXPECT_EQ(failed.err.find("boom"), std::string::npos) << failed.err;
}

TEST(SecretsOpListings, StatusWithoutToolOrAccounts) {
  OpTool op;
  Profile p;
  p.write(golden("no-secrets.toml"));
  // No fixture for --version: the tool counts as not installed.
  op.answer(nlohmann::json::object());
  auto r = run_in(p, {"secrets", "status"}, op.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "configured aliases: 0 OS keychain, 0 1Password (metadata only)\nnative cleanup pending: false\n"
            "1Password CLI (op): NOT installed\n  install: https://developer.1password.com/docs/cli/get-started/\n");

  // With a version answer but an empty account list, `status` reports the tool as installed and
  // ends with the sign-in hint.
  op.answer({{"--version", {{"stdout", "2.30.0\n"}}}, {"account list --format json", {{"stdout", "[]"}}}});
  r = run_in(p, {"secrets", "status"}, op.env());
  EXPECT_TRUE(r.out.ends_with("1Password CLI (op): installed\naccounts: none signed in — run `op signin`\n")) << r.out;

  // Only native aliases: `op` is never asked.
  p.write("[[secrets]]\nalias = \"k\"\nprovider = \"native\"\nlocator = \"native://" + std::string(32, 'a') +
          "\"\nfields = [\"v\"]\n");
  // The call count taken first shows that `status`, with only native aliases, runs no `op` command
  // and prints no 1Password CLI lines.
  const auto before = op.calls().size();
  r = run_in(p, {"secrets", "status"}, op.env());
  EXPECT_EQ(r.out, "configured aliases: 1 OS keychain, 0 1Password (metadata only)\nnative cleanup pending: false\n");
  EXPECT_EQ(op.calls().size(), before);
}

TEST(SecretsOpListings, OutsideTextIsMadeVisibleOnATerminal) {
  OpTool op;
  op.answer({{"item list --vault Work --format json", {{"stdout", kItems}}}});
  Profile p;
  p.write(golden("catalog.toml"));
  // The program is run on a pseudo-terminal here instead of through `run_in`, so the profile
  // directory is added to the environment by hand.
  std::vector<std::string> argv{testkit::program_path(), "secrets", "items", "Work"};
  std::vector<std::string> env = op.env();
  env.push_back("DEZA_VEZI_DIR=" + p.dir().string());
  // `putenv` keeps the pointer it is given rather than a copy, so the strings in `env`, captured
  // by reference, must stay alive until `execv`.
  pty_test::OnPty child([&] {
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::execv(argv[0].c_str(), testkit::c_array(argv).data());
    // Reached only when `execv` fails, and 127 then stands as the child's result.
    return 127;
  });
  ASSERT_TRUE(child.started());
  // Waiting for the third row's id before waiting for exit ensures the row is in the captured
  // text.
  ASSERT_TRUE(child.wait_text("it3  "));
  EXPECT_EQ(child.wait_exit(), 0);
  // On a terminal the escape and BEL bytes appear as the visible text "\x1b" and "\x07", and the
  // raw sequence checked next never appears.
  EXPECT_NE(child.text().find("it3  Bad\\x1b]0;x\\x07"), std::string::npos) << child.text();
  EXPECT_EQ(child.text().find("\x1b]0;"), std::string::npos);
}

}  // namespace secrets_op_listing_test
