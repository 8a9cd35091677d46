/*
 * Exercises the codex status parsers and then the whole probe. account_status maps an account
 * reply to a state with optional email and plan, or to nothing when the reply does not fit.
 * public_text cleans a string for display. quota_of turns a rateLimits reply into ordered limit
 * windows and credits, stamped with the observation time it is given. The CodexProbe fixture then
 * runs check() against a program installed as `codex` and reads that program's JSON log to see
 * which requests arrived, in what order, and how floods, slow answers and a missing program end up
 * as the state "unknown".
 */
#include "acp/profile/codex/status.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "probe_standin.hpp"
#include "acp/profile/profile.hpp"
#include "host/paths.hpp"
#include "json.hpp"
#include "proc/env.hpp"
#include "testkit/testkit.hpp"

namespace codex_status_test {

namespace fs = std::filesystem;
namespace profile = reda_vovu_zira::acp::profile;
namespace status = profile::codex::status;
namespace probe = profile::probe;
namespace quota = profile::quota;
namespace env = reda_vovu_zira::proc::env;
using quota::WindowState;
using reda_vovu_zira::json::Json;
using Clock = std::chrono::steady_clock;

TEST(CodexAccountStatus, Table) {
  // One reply and its expected result; an empty state means account_status must return nothing,
  // and the optional fields are compared only when a status comes back.
  struct Case {
    std::string text;
    std::string state;  // "" : no account status
    std::optional<std::string> email;
    std::optional<std::string> plan;
  };
  // A login demand with a null account gives "login_required". An apiKey account counts as signed
  // in, but its email is not kept. A chatgpt account without an email key is refused, while
  // explicit nulls are accepted, and a non-string email or type refuses the whole reply. Spaces
  // around the email are trimmed, and an email holding a tab is dropped. Known plan codes get
  // display names, the code "unknown" gives no plan, and an unrecognised code such as
  // team_plus_max is shown with its underscores turned into spaces.
  const Case cases[] = {
      {R"({"requiresOpenaiAuth":true,"account":null})", "login_required", {}, {}},
      {R"({"requiresOpenaiAuth":false,"account":{"type":"apiKey"}})", "", {}, {}},
      {R"({"account":{"type":"apiKey"}})", "", {}, {}},
      {R"({"requiresOpenaiAuth":true})", "", {}, {}},
      {R"({"requiresOpenaiAuth":true,"account":{"type":"apiKey","email":"x@y"}})", "authenticated", {}, {}},
      {R"({"requiresOpenaiAuth":true,"account":{"type":"chatgpt","planType":"plus"}})", "", {}, {}},
      {R"({"requiresOpenaiAuth":true,"account":{"type":"chatgpt","email":null,"planType":null}})", "authenticated", {}, {}},
      {R"({"requiresOpenaiAuth":true,"account":{"type":"chatgpt","email":5,"planType":null}})", "", {}, {}},
      {R"({"requiresOpenaiAuth":true,"account":{"type":"chatgpt","email":"  a@b.c ","planType":"prolite"}})", "authenticated", "a@b.c", "Pro Lite"},
      {R"({"requiresOpenaiAuth":true,"account":{"type":"chatgpt","email":"a\tb","planType":"self_serve_business_prolite"}})", "authenticated", {}, "Business Premium"},
      {R"({"requiresOpenaiAuth":true,"account":{"type":"chatgpt","email":"","planType":"unknown"}})", "authenticated", {}, {}},
      {R"({"requiresOpenaiAuth":true,"account":{"type":"chatgpt","email":"a@b","planType":"team_plus_max"}})", "authenticated", "a@b", "team plus max"},
      {R"({"requiresOpenaiAuth":true,"account":{"type":"enterprise"}})", "", {}, {}},
      {R"({"requiresOpenaiAuth":true,"account":{"type":7}})", "", {}, {}},
  };
  for (const Case& c : cases) {
    auto s = status::account_status(Json::parse(c.text));
    if (c.state.empty()) {
      EXPECT_FALSE(s) << c.text;
      continue;
    }
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->state, c.state) << c.text;
    EXPECT_EQ(s->email, c.email) << c.text;
    EXPECT_EQ(s->plan, c.plan) << c.text;
    // None of these replies ever yields an organization.
    EXPECT_FALSE(s->organization);
  }
  // 512 characters pass unchanged, while 513 between spaces is refused outright rather than cut,
  // so the bound lies at 512.
  EXPECT_EQ(status::public_text(Json(std::string(512, 'a'))).value_or("").size(), 512u);
  EXPECT_FALSE(status::public_text(Json(" " + std::string(513, 'a') + " ")));
  // Non-ASCII spaces at both ends are trimmed like ASCII ones.
  EXPECT_EQ(status::public_text(Json("\u3000 x\u00a0")), "x");
  // A control character inside the text refuses it, and text made only of spaces gives nothing.
  EXPECT_FALSE(status::public_text(Json("x\u0085y")));
  EXPECT_FALSE(status::public_text(Json("   ")));
}

TEST(CodexQuota, Table) {
  // A 300-minute window is named five_hour and a 10080-minute one seven_day. 100 percent used
  // marks a window blocked, while 99.5 stays ok. resetsAt in seconds becomes milliseconds, so
  // 1700000000 becomes 1700000000000, and the second argument, 7, becomes observed_at_ms.
  auto q = status::quota_of(Json::parse(R"({"rateLimits":{"primary":{"usedPercent":100,"windowDurationMins":300,"resetsAt":1700000000},
      "secondary":{"usedPercent":99.5,"windowDurationMins":10080}}})"),
                            7);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->limits.size(), 2u);
  EXPECT_EQ(q->limits[0].id, "five_hour");
  EXPECT_EQ(q->limits[0].label, "5-hour");
  EXPECT_EQ(q->limits[0].state, WindowState::blocked);
  EXPECT_EQ(q->limits[0].resets_at_ms, 1700000000000u);
  EXPECT_EQ(q->limits[1].id, "seven_day");
  EXPECT_EQ(q->limits[1].state, WindowState::ok);
  EXPECT_EQ(q->observed_at_ms, 7u);
  EXPECT_EQ(q->limits_source, "probe");

  // Other window lengths keep their slot names, primary and secondary, though 60 minutes still
  // gets the label "1-hour". A duration written as 300.0 is dropped. A resetsAt of
  // 18446744073709552 seconds, whose milliseconds exceed 2^64 - 1, is clamped to UINT64_MAX
  // instead of wrapping.
  q = status::quota_of(Json::parse(R"({"rateLimits":{"primary":{"usedPercent":1,"windowDurationMins":60},
      "secondary":{"usedPercent":2,"windowDurationMins":300.0,"resetsAt":18446744073709552}}})"), 0);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->limits[0].id, "primary");
  EXPECT_EQ(q->limits[0].label, "1-hour");
  EXPECT_EQ(q->limits[1].id, "secondary");
  EXPECT_FALSE(q->limits[1].duration_mins);
  EXPECT_EQ(q->limits[1].resets_at_ms, UINT64_MAX);

  // A negative percentage refuses the whole reply, and a reply with no rateLimits object gives
  // nothing even when ordinary use is disallowed.
  EXPECT_FALSE(status::quota_of(Json::parse(R"({"rateLimits":{"primary":{"usedPercent":-1},"secondary":{}}})"), 0));
  EXPECT_FALSE(status::quota_of(Json::parse(R"({"ordinaryUsageAllowed":false})"), 0));

  // When use is disallowed, or a reached type is named, but no window is at 100 percent, exactly
  // one window is marked blocked: at 40 and 40 the secondary, at 60 and 40 the primary.
  q = status::quota_of(Json::parse(R"({"ordinaryUsageAllowed":false,"rateLimits":{"primary":{"usedPercent":40},"secondary":{"usedPercent":40}}})"), 0);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->limits[0].state, WindowState::ok);
  EXPECT_EQ(q->limits[1].state, WindowState::blocked);
  q = status::quota_of(Json::parse(R"({"rateLimits":{"rateLimitReachedType":"x","primary":{"usedPercent":60},"secondary":{"usedPercent":40}}})"), 0);
  EXPECT_EQ(q->limits[0].state, WindowState::blocked);
  EXPECT_EQ(q->limits[1].state, WindowState::ok);
  // With rateLimits present but empty, a disallowed account yields a single window whose id and
  // label are both "account"; a null reached type counts as no signal, so that reply gives
  // nothing.
  q = status::quota_of(Json::parse(R"({"ordinaryUsageAllowed":false,"rateLimits":{}})"), 0);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->limits.size(), 1u);
  EXPECT_EQ(q->limits[0].id, "account");
  EXPECT_EQ(q->limits[0].label, "account");
  EXPECT_EQ(q->limits[0].state, WindowState::blocked);
  EXPECT_FALSE(status::quota_of(Json::parse(R"({"rateLimits":{"rateLimitReachedType":null}})"), 0));

  // Credits alone make a quota with no windows; balance is optional and trimmed, but a credits
  // object without unlimited refuses the whole reply.
  q = status::quota_of(Json::parse(R"({"rateLimits":{"credits":{"hasCredits":true,"unlimited":false}}})"), 0);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->limits.empty());
  EXPECT_EQ(q->credits, (quota::Credits{true, false, std::nullopt}));
  q = status::quota_of(Json::parse(R"({"rateLimits":{"credits":{"hasCredits":true,"unlimited":true,"balance":" 12 "}}})"), 0);
  EXPECT_EQ(q->credits->balance, "12");
  EXPECT_FALSE(status::quota_of(Json::parse(R"({"rateLimits":{"credits":{"hasCredits":true}}})"), 0));
}

// The app-server stand-in as `codex`, first on PATH, under a codex profile.
class CodexProbe : public probe_standin::StandinProfile {
 protected:
  CodexProbe() : StandinProfile(profile::provider::Provider::codex, "codex") {}
  // Collects, in log order, the method of every message the program logged as received, so
  // requests and notifications both appear.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const Json& j : log())
      if (j.contains("got") && j["got"].contains("method")) out.push_back(j["got"]["method"]);
    return out;
  }
};

TEST_F(CodexProbe, SignedInAccountWithRatesAndTheRefusedRequest) {
  testkit::write_file(dir / "auth.json", "{}");
  // The scenario fixes the account and the rateLimits answer the program gives, so the expected
  // email, plan and two windows come straight from it.
  scenario({{"email", "c@example.com"}, {"plan", "pro"},
            {"rates", {{"rateLimits", {{"primary", {{"usedPercent", 60}, {"windowDurationMins", 300}}}, {"secondary", {{"usedPercent", 15}, {"windowDurationMins", 10080}}}}}}}});
  auto s = check();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->state, "authenticated");
  EXPECT_EQ(s->email, "c@example.com");
  EXPECT_EQ(s->plan, "pro");
  ASSERT_TRUE(s->quota);
  EXPECT_EQ(s->quota->limits.size(), 2u);
  // The handshake request, the initialized notification and account/read come first, and the
  // rate-limit request follows the account reply.
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "initialized", "account/read", "account/rateLimits/read"}));
  bool asked = false;
  for (const Json& j : log()) {
    if (j.contains("got") && j["got"].value("method", "") == "initialize") {
      // The initialize request must identify the client with this name, this title and the build's
      // version macro.
      EXPECT_EQ(j["got"]["params"]["clientInfo"]["name"], "deza_vezi");
      EXPECT_EQ(j["got"]["params"]["clientInfo"]["title"], "Zolt Radi");
      EXPECT_EQ(j["got"]["params"]["clientInfo"]["version"], DEZA_VEZI_VERSION);
    }
    if (j.contains("got") && j["got"].value("method", "") == "initialized") {
      // The notification is compared as exact serialized text, so params must be an empty object
      // rather than absent.
      EXPECT_EQ(j["got"].dump(), R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
    }
    // Entries under "asked" log a request the program made to the client and the reply it got; the
    // probe must answer with the JSON-RPC method-not-found code rather than leave it unanswered.
    if (j.contains("asked")) {
      asked = true;
      EXPECT_EQ(j["asked"]["error"]["code"], -32601);
    }
  }
  EXPECT_TRUE(asked);
}

TEST_F(CodexProbe, LoggedOutAndApiKeyAccountsAskNoRates) {
  // With no scenario and no auth.json the account reads as logged out, and no rate request
  // follows.
  auto s = check();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->state, "login_required");
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "initialized", "account/read"}));
  // Removing the log lets methods() see only the second check's requests.
  fs::remove(dir / "standin.log");
  scenario({{"account", {{"requiresOpenaiAuth", true}, {"account", {{"type", "apiKey"}}}}}});
  s = check();
  EXPECT_EQ(s->state, "authenticated");
  // An apiKey account is authenticated but carries no quota, because its rates are never asked
  // for.
  EXPECT_FALSE(s->quota);
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "initialized", "account/read"}));
}

TEST_F(CodexProbe, FloodAndLateRatesAndMissingTool) {
  testkit::write_file(dir / "auth.json", "{}");
  // A burst of 70000 bytes from the program yields "unknown" inside an ok result, not an error.
  scenario({{"flood_bytes", 70000}});
  auto s = check();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->state, "unknown");

  // A rate-limit answer after 9 s is not waited for: the account stays.
  scenario({{"rates_delay_ms", 9000}, {"rates", {{"rateLimits", {{"primary", {{"usedPercent", 1}}}}}}}});
  const auto t0 = Clock::now();
  s = check();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->state, "authenticated");
  EXPECT_FALSE(s->quota);
  // Finishing well under 9.5 s shows the check stopped waiting for the late answer rather than
  // sitting through the 9 s delay.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(9500));

  // A missing program is also reported as the state "unknown", not as a failed check.
  fs::remove(bin / "codex");
  s = check();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->state, "unknown");
}

}  // namespace codex_status_test
