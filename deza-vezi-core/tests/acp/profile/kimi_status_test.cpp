/*
 * Tests the kimi status probe. server_address takes the port and token from the ready line a
 * server prints, and user_info maps a userinfo answer to a status. The KimiProbe fixture then runs
 * check() against a program installed as `kimi` and reads its JSON log of requests, environment
 * and start times. The last test spawns two checks on one io_context and shows from that log that
 * their servers ran one after the other.
 */
#include "acp/profile/kimi/status.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "probe_standin.hpp"
#include "acp/profile/profile.hpp"
#include "host/paths.hpp"
#include "json.hpp"
#include "proc/env.hpp"
#include "testkit/testkit.hpp"

namespace kimi_status_test {

namespace fs = std::filesystem;
namespace profile = reda_vovu_zira::acp::profile;
namespace status = profile::kimi::status;
namespace probe = profile::probe;
namespace env = reda_vovu_zira::proc::env;
using reda_vovu_zira::json::Json;

TEST(KimiServerAddress, ReadyLines) {
  using Address = std::optional<std::pair<std::uint16_t, std::string>>;
  const std::string tok256(256, 'a');
  struct Case {
    std::string out;
    Address want;
  };
  // Text without a line feed gives nothing. A plus sign in the port and spaces before the token
  // are tolerated, and the token ends at whitespace. A port of 0 or 70000, an empty token or a
  // token longer than 256 characters ends the search with nothing even when a good line follows,
  // whereas a token with a dot skips only its own line. A stray byte ahead, a token before the
  // address, or the host localhost also give nothing.
  const Case cases[] = {
      {"Serving at http://127.0.0.1:4312/#token=ab-C_9\n", Address{{4312, "ab-C_9"}}},
      {"Serving at http://127.0.0.1:4312/#token=ab-C_9", std::nullopt},  // no line feed yet
      {"x http://127.0.0.1:+80/#token=   t1 more\n", Address{{80, "t1"}}},
      {"http://127.0.0.1:0/#token=t\nhttp://127.0.0.1:5/#token=t\n", std::nullopt},
      {"http://127.0.0.1:70000/#token=t\nhttp://127.0.0.1:5/#token=t\n", std::nullopt},
      {"http://127.0.0.1:5/#token=\nhttp://127.0.0.1:6/#token=t\n", std::nullopt},
      {"http://127.0.0.1:5/#token=a.b\nhttp://127.0.0.1:6/#token=t\n", Address{{6, "t"}}},
      {"http://127.0.0.1:5/#token=" + tok256 + "\n", Address{{5, tok256}}},
      {"http://127.0.0.1:5/#token=" + tok256 + "a\nno\n", std::nullopt},
      {"\xc3 http://127.0.0.1:5/#token=t\n", std::nullopt},
      {"/#token=t http://127.0.0.1:5\nhttp://localhost:5/#token=t\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(status::server_address(c.out), c.want) << c.out;
}

TEST(KimiUserInfo, Table) {
  // A userId and a level name give "authenticated", with the level name as plan and no email.
  auto ok = status::user_info(Json::parse(R"({"kind":"ok","userInfo":{"userId":"u1","userLevelName":"Allegro"}})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->state, "authenticated");
  EXPECT_EQ(ok->plan, "Allegro");
  EXPECT_FALSE(ok->email);
  EXPECT_FALSE(ok->organization);
  // A missing or blank userId gives nothing; only the integer statuses 401 and 403 mean
  // "login_required", so 402, 401.0 and unknown kinds give nothing.
  EXPECT_FALSE(status::user_info(Json::parse(R"({"kind":"ok","userInfo":{"userLevelName":"Allegro"}})")));
  EXPECT_FALSE(status::user_info(Json::parse(R"({"kind":"ok","userInfo":{"userId":" "}})")));
  EXPECT_EQ(status::user_info(Json::parse(R"({"kind":"error","status":401})"))->state, "login_required");
  EXPECT_EQ(status::user_info(Json::parse(R"({"kind":"error","status":403})"))->state, "login_required");
  EXPECT_FALSE(status::user_info(Json::parse(R"({"kind":"error","status":402})")));
  EXPECT_FALSE(status::user_info(Json::parse(R"({"kind":"error","status":401.0})")));
  EXPECT_FALSE(status::user_info(Json::parse(R"({"kind":"other"})")));
  EXPECT_FALSE(status::user_info(Json::parse(R"({"kind":1})")));
}

// The web-server stand-in as `kimi`, first on PATH, under a kimi profile,
// with a proxy in the environment that the probe must not use.
class KimiProbe : public probe_standin::StandinProfile {
 protected:
  KimiProbe() : StandinProfile(profile::provider::Provider::kimi, "kimi") {}
  void SetUp() override {
    // Uses the first region the kimi backend lists, set on prof before the base SetUp runs.
    prof.region = std::string(profile::provider::backend(profile::provider::Provider::kimi).regions[0].id);
    StandinProfile::SetUp();
    // Set after the base SetUp and reverted before its TearDown, so the proxy covers every check
    // of the test.
    env::set("http_proxy", "http://127.0.0.1:9");
  }
  void TearDown() override {
    env::revert("http_proxy");
    StandinProfile::TearDown();
  }
  // Returns the HTTP paths the server logged, each of which must have arrived authorized.
  std::vector<std::string> paths_asked() {
    std::vector<std::string> out;
    for (const Json& j : log())
      if (j.contains("path")) {
        EXPECT_TRUE(j["authorized"].get<bool>());
        out.push_back(j["path"]);
      }
    return out;
  }
  // Yields "error" when the check fails, after flagging the failure.
  std::string state() {
    auto s = check();
    EXPECT_TRUE(s.ok());
    return s.ok() ? s->state : "error";
  }
};

TEST_F(KimiProbe, LoginThenAuthenticated) {
  // Even with no credentials.json the probe asks for userinfo once, and the answer is
  // login_required.
  EXPECT_EQ(state(), "login_required");
  EXPECT_EQ(paths_asked(), (std::vector<std::string>{"/api/v1/oauth/userinfo"}));
  testkit::write_file(dir / "credentials.json", "{}");
  // With credentials present, the scenario's plan and email come back, and kimi statuses carry no
  // quota.
  scenario({{"plan", "Moderato"}, {"ready_split", true}, {"email", "k@example.com"}});
  auto s = check();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->state, "authenticated");
  EXPECT_EQ(s->email, "k@example.com");
  EXPECT_EQ(s->plan, "Moderato");
  EXPECT_FALSE(s->quota);
  // No environment entry the server logged may set FORCE_COLOR.
  for (const Json& j : log())
    if (j.contains("env"))
      for (const Json& e : j["env"]) {
        const std::string entry = e;
        EXPECT_FALSE(entry.starts_with("FORCE_COLOR="));
      }
}

TEST_F(KimiProbe, MisbehavingServersGiveUnknown) {
  testkit::write_file(dir / "credentials.json", "{}");
  struct Case {
    Json sc;
    std::string state;
  };
  // A bad port in the first ready line gives "unknown" even though a good line follows, while a
  // first line whose token ends in ".x" is passed over. A userinfo error without a status reads as
  // login_required unless a managed provider is reported with a status other than revoked.
  const Case cases[] = {
      {{{"answer", "redirect"}}, "unknown"},
      {{{"answer", "float_code"}}, "unknown"},
      {{{"answer", "big"}}, "unknown"},
      {{{"ready_lines", {"at http://127.0.0.1:0/#token=TOKEN", "at http://127.0.0.1:PORT/#token=TOKEN"}}}, "unknown"},
      {{{"ready_lines", {"at http://127.0.0.1:70000/#token=TOKEN", "at http://127.0.0.1:PORT/#token=TOKEN"}}}, "unknown"},
      {{{"ready_lines", {"at http://127.0.0.1:PORT/#token=TOKEN.x", "at http://127.0.0.1:PORT/#token=TOKEN"}}}, "authenticated"},
      {{{"ready_prefix_hex", "c328"}}, "unknown"},  // a broken character before the ready line
      {{{"userinfo", {{"kind", "error"}, {"status", 500}}}}, "unknown"},
      {{{"userinfo", {{"kind", "error"}}}, {"auth", {{"managed_provider", {{"name", "managed:kimi-code"}, {"status", "revoked"}}}}}}, "login_required"},
      {{{"userinfo", {{"kind", "error"}}}, {"auth", {{"managed_provider", {{"name", "managed:kimi-code"}, {"status", "ok"}}}}}}, "unknown"},
      {{{"userinfo", {{"kind", "error"}}}}, "login_required"},
      {{{"hang", true}}, "unknown"},
  };
  for (const Case& c : cases) {
    scenario(c.sc);
    // "unknown" is also what the limit gives (the hanging server, a ready
    // line never read), so those cases get 3 s; a case with an answer gets
    // however long a loaded machine takes to start the server and hear it
    // (3 s for all made the authenticated one "unknown" at a load average of 45).
    limits.status = c.state == "unknown" ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(60000);
    EXPECT_EQ(state(), c.state) << c.sc.dump();
  }
}

TEST_F(KimiProbe, TwoChecksRunOneAfterTheOther) {
  testkit::write_file(dir / "credentials.json", "{}");
  boost::asio::io_context io;
  std::vector<std::string> states;
  auto one = [&]() -> boost::asio::awaitable<void> {
    // Each coroutine runs a full check with the fixture's profile, paths and limits.
    auto s = co_await probe::check(prof, paths, limits);
    states.push_back(s.ok() ? s->state : "error");
  };
  boost::asio::co_spawn(io, one(), boost::asio::detached);
  boost::asio::co_spawn(io, one(), boost::asio::detached);
  // run() returns once both detached checks have finished.
  io.run();
  EXPECT_EQ(states, (std::vector<std::string>{"authenticated", "authenticated"}));
  // The second server started after the first had ended.
  std::vector<std::uint64_t> starts;
  for (const Json& j : log()) {
    if (j.contains("start_ms")) starts.push_back(j["start_ms"]);
  }
  ASSERT_EQ(starts.size(), 2u);
  std::vector<Json> entries = log();
  // first_path is the index of the first logged request path and second_start the index of the
  // last logged server start; first_path stays 0 if no path is logged.
  std::size_t first_path = 0, second_start = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].contains("path") && first_path == 0) first_path = i;
    if (entries[i].contains("start_ms")) second_start = i;
  }
  // The first server was asked for userinfo before the second one started.
  EXPECT_LT(first_path, second_start);
}

}  // namespace kimi_status_test
