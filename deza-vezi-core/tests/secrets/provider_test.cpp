// Provider resolution with 1Password: the field must be selected, the exact
// command line, the value byte for byte, and the texts for odd output.
#include "secrets/provider.hpp"

#include <gtest/gtest.h>

#include "secrets_testing.hpp"

namespace secrets_provider_test {

namespace sec = reda_vovu_zira::secrets;
namespace provider = reda_vovu_zira::secrets::provider;
using reda_vovu_zira::json::Json;
using secrets_testing::alias;
using secrets_testing::drive;
using secrets_testing::OpStandin;

namespace {

const std::string kReadPrefix = "read --no-newline -- op://Vault/Item/";

auto resolve(const sec::SecretAlias& a, const std::string& field) {
  testkit::TempDir profile;
  return drive(provider::resolve(reda_vovu_zira::host::Paths(profile.path()), a, field));
}

}  // namespace

TEST(Resolve, OnePasswordFieldReads) {
  OpStandin standin;
  auto a = alias("mail", {"username", "password", "login/otp", "empty", "binary", "big", "bigger"});
  a.account = "team";
  standin.on("--account team " + kReadPrefix + "password", {{"stdout", "s3cret value \n"}});
  standin.on("--account team " + kReadPrefix + "login/otp", {{"stdout", "123456"}});
  standin.on("--account team " + kReadPrefix + "empty", {{"stdout", ""}});
  standin.on("--account team " + kReadPrefix + "binary", {{"stdout_hex", "61ff62"}});
  standin.on("--account team " + kReadPrefix + "big", {{"repeat", {{"text", "b"}, {"count", 65536}}}});
  standin.on("--account team " + kReadPrefix + "bigger", {{"repeat", {{"text", "b"}, {"count", 65537}}}});

  auto value = resolve(a, "password");
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_TRUE(*value == "s3cret value \n") << "the value differs (not shown)";
  EXPECT_EQ(standin.calls().back(),
            (std::vector<std::string>{"--account", "team", "read", "--no-newline", "--", "op://Vault/Item/password"}));
  EXPECT_TRUE(resolve(a, "login/otp").ok());
  EXPECT_EQ(resolve(a, "big")->size(), 65536u);

  struct Case {
    const char* field;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "the selected 1Password field is empty"},
      {"binary", "1Password returned a non-text secret"},
      {"bigger", "1Password output exceeds the allowed size"},
  };
  for (const auto& c : cases) {
    auto r = resolve(a, c.field);
    ASSERT_FALSE(r.ok()) << c.field;
    EXPECT_EQ(r.error(), c.error) << c.field;
  }

  // Fields the alias does not select never reach the tool.
  auto before = standin.calls().size();
  for (const char* field : {"Password", "otp"}) EXPECT_EQ(resolve(a, field).error(), "secret field is not selected");
  EXPECT_EQ(standin.calls().size(), before);
}

TEST(Resolve, NativeAliasNeverReachesTheTool) {
  OpStandin standin;
  auto a = alias("vaulted", {"password"});
  a.provider = sec::provider::ProviderKind::native;
  a.locator = "op://Vault/Item";  // looks like 1Password, but the provider decides
  auto r = resolve(a, "password");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid native secret locator");
  EXPECT_TRUE(standin.calls().empty());
}

}  // namespace secrets_provider_test
