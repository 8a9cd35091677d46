/*
 * Tests how a profile request is read from JSON and how each reply is written back. Request::read
 * accepts either an object tagged by its operation member or a positional array whose first
 * element names the operation, and results are compared through Request's equality. Every reply
 * case serializes to an object with a single member named after the reply kind.
 */
#include "acp/profile/request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json.hpp"

namespace profile_request_test {

namespace profile = reda_vovu_zira::acp::profile;
namespace request = profile::request;
using profile::provider::Provider;
using reda_vovu_zira::json::Json;
using request::Request;

// Object members may come in any order, and a null region counts as absent. The array form maps
// operation, id, name, provider and an optional region by position.
TEST(ProfileRequestRead, ReadableForms) {
  struct Case {
    std::string text;
    Request want;
  };
  const Case cases[] = {
      {R"({"operation":"list"})", {request::List{}}},
      {R"({"operation":"list","anything":[1,2]})", {request::List{}}},
      {R"({"operation":"add","id":"w","name":"Work","provider":"codex"})", {request::Add{"w", "Work", Provider::codex, {}}}},
      {R"({"operation":"add","id":"w","name":"Work","provider":"kimi","region":null})", {request::Add{"w", "Work", Provider::kimi, {}}}},
      {R"({"region":"cn","operation":"add","id":"w","name":"W","provider":"kimi"})", {request::Add{"w", "W", Provider::kimi, "cn"}}},
      {R"({"operation":"rename","id":"w","name":"New"})", {request::Rename{"w", "New"}}},
      {R"({"operation":"remove","id":"w"})", {request::Remove{"w"}}},
      {R"({"operation":"check","id":"w"})", {request::Check{"w"}}},
      {R"({"operation":"login_instructions","id":"w"})", {request::LoginInstructions{"w"}}},
      {R"({"operation":"check","id":""})", {request::Check{""}}},  // values are checked later
      {R"(["check","w"])", {request::Check{"w"}}},
      {R"(["list"])", {request::List{}}},
      {R"(["rename","w","New"])", {request::Rename{"w", "New"}}},
      {R"(["add","w","W","claude"])", {request::Add{"w", "W", Provider::claude, {}}}},
      {R"(["add","w","W","kimi","global"])", {request::Add{"w", "W", Provider::kimi, "global"}}},
  };
  for (const Case& c : cases) {
    auto r = Request::read(Json::parse(c.text));
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_TRUE(*r == c.want) << c.text;
  }
}

// Refused: operation names with the wrong case or a hyphen, a member that belongs to another
// operation, missing or mistyped ids, unknown or miscased providers, a non-string region, arrays
// whose length does not fit the operation, and anything that is neither an object nor an array.
TEST(ProfileRequestRead, UnreadableForms) {
  for (const char* text : {
           R"({"operation":"List"})",
           R"({"operation":"login-instructions","id":"w"})",
           R"({"operation":"remove","id":"w","name":"x"})",
           R"({"operation":"check"})",
           R"({"operation":"check","id":5})",
           R"({"operation":"add","id":"w","name":"W","provider":"gemini"})",
           R"({"operation":"add","id":"w","name":"W","provider":"Claude"})",
           R"({"operation":"add","id":"w","name":"W","provider":"claude","region":3})",
           R"({"operation":"add","id":"w","name":"W"})",
           R"({"id":"w"})",
           R"({"operation":null})",
           R"(["check"])",
           R"(["check","w","extra"])",
           R"(["list","extra"])",
           R"([])",
           R"([5])",
           R"("list")",
           R"(null)",
       }) {
    EXPECT_FALSE(Request::read(Json::parse(text)).ok()) << text;
  }
}

// A profile list, a single profile, a removal, a status and login instructions each serialize
// under their own key. An absent region is omitted from a profile, while an unknown status writes
// its email, organization and plan as null.
TEST(ProfileRequestReply, OneMemberEach) {
  profile::ProfileInfo info{"w", "Work", Provider::claude, std::nullopt, {"a1"}};
  struct Case {
    request::Reply reply;
    std::string want;
  };
  profile::login::LoginInstructions li{"w", Provider::claude, {}, "CLAUDE_CONFIG_DIR='/d' claude auth login"};
  const Case cases[] = {
      {{std::vector<profile::ProfileInfo>{info}}, R"({"profiles":[{"id":"w","name":"Work","provider":"claude","agents":["a1"]}]})"},
      {{std::vector<profile::ProfileInfo>{}}, R"({"profiles":[]})"},
      {{info}, R"({"profile":{"id":"w","name":"Work","provider":"claude","agents":["a1"]}})"},
      {{request::Reply::Removed{}}, R"({"removed":true})"},
      {{profile::probe::ProfileStatus::unknown()},
       R"({"status":{"state":"unknown","email":null,"organization":null,"plan":null}})"},
      {{li}, R"({"instructions":{"profile_id":"w","provider":"claude","shell":"posix","command":"CLAUDE_CONFIG_DIR='/d' claude auth login"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(reda_vovu_zira::json::compact(c.reply.json()), c.want);
}

}  // namespace profile_request_test
