// The built-in secret tools' handlers in-process: the listing answer's exact
// text, and arguments of either request that do not decode refused before
// anything is audited.
#include "ws/radi_mcp/secret_tools.hpp"

#include <gtest/gtest.h>

#include "logs.hpp"
#include "secrets/catalog.hpp"
#include "secrets/secrets_testing.hpp"
#include "ws/radi_mcp/tools_call.hpp"

namespace {
namespace secret_tools_test {

namespace rvz = reda_vovu_zira;
namespace radi = reda_vovu_zira::ws::radi_mcp;
using rvz::json::Json;
using secrets_testing::drive;

}  // namespace secret_tools_test
}  // namespace

using namespace secret_tools_test;

TEST(SecretToolHandlers, ListingAndDecoding) {
  // An empty catalog makes the listing's aliases an empty array, so the whole answer can be
  // compared as exact text.
  ASSERT_TRUE(drive(rvz::secrets::set_catalog({})).ok());
  EXPECT_EQ(drive(radi::secrets_list_result()).dump(),
            R"({"content":[{"type":"text","text":"{\"aliases\":[],\"usage\":\"Use secret://<alias>/<field> only with )"
            R"(its configured executor, destination and operation. secret_http_request returns numeric HTTP status )"
            R"(only.\"}"}],"isError":false})");

  // A fresh profile directory, so the secret logs read below hold only what this test produced.
  testkit::TempDir profile;
  rvz::ws::Ctx ctx{rvz::host::Paths(profile.path()), nullptr};
  // A reference alone, extra fields, and a bare number must each fail to decode with
  // kInvalidHttpRequest.
  for (const char* args : {R"({"reference":"secret://a/b"})", R"({"reference":"r","url":"u","x":1})", R"(7)"}) {
    auto r = drive(radi::http_result(ctx, Json::parse(args)));
    ASSERT_FALSE(r.ok()) << args;
    EXPECT_EQ(r.error(), radi::kInvalidHttpRequest);
  }
  // An empty secret log shows the refusal happened before any audit entry was written.
  EXPECT_TRUE(rvz::logs::recent(ctx.paths, 10, "secret").empty()) << "nothing reached the executor";

  // Missing fields, wrong field types, an operation differing only in case, an array, and an
  // object operation must each be refused with kInvalidBrowserRequest.
  for (const char* args : {R"({})", R"({"reference":"secret://a/b","actions":"x"})", R"({"reference":7})",
                           R"({"reference":"secret://a/b","operation":"Login"})", R"(["secret://a/b","login",null,1])",
                           R"({"reference":"secret://a/b","operation":{"login":null,"close":null}})"}) {
    auto browser = drive(radi::browser_result(ctx, Json::parse(args)));
    ASSERT_FALSE(browser.ok()) << args;
    EXPECT_EQ(browser.error(), radi::kInvalidBrowserRequest) << args;
  }
  EXPECT_TRUE(rvz::logs::recent(ctx.paths, 10, "secret").empty()) << "nothing reached the browser executor";

  // Installed, the three names reach the handlers through the tool call.
  radi::install_secret_tools();
  EXPECT_TRUE(radi::secret_tools_installed());
  // secrets_list reached through tools_call must answer without isError.
  auto listed = drive(radi::tools_call(ctx, Json{{"name", "secrets_list"}, {"arguments", Json::object()}}));
  EXPECT_EQ(listed["isError"], false);
  // Resets the installed secret tools to null once the test is done.
  radi::set_secret_tools(nullptr);
}
