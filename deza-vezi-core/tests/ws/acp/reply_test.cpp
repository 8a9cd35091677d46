// The failure frames every ACP handler sends, the code a failure text
// carries, and the field readers of the agent management frames.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <vector>

#include "json.hpp"
#include "testkit/testkit.hpp"
#include "ws/acp/manage.hpp"
#include "ws/acp/reply.hpp"

namespace reply_test {

namespace {
namespace acp_reply_test {

namespace acp = reda_vovu_zira::ws::acp;
namespace manage = reda_vovu_zira::ws::acp::manage;
using reda_vovu_zira::json::Json;

// A code is taken only from the text before the first colon, and only when that text starts with
// "acp_" or "auth_profile_". So "auth_profile:" yields none, uppercase yields none, and "spawn
// 'x': acp_agent_missing" yields none even though a code follows later. With no code, the frame
// has only action, request_id and error, with no error_code key.
TEST(AcpReply, TheCodeComesFromTheTextBeforeItsFirstColon) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"acp_turn_uncertain: execution owner stopped", "acp_turn_uncertain"},
      {"acp_: nothing after", "acp_"},
      {"auth_profile_busy: disable the agent", "auth_profile_busy"},
      {"auth_profile: no underscore", ""},
      {"spawn 'x': acp_agent_missing: late", ""},
      {"profile operation failed", ""},
      {"ACP_upper: no", ""},
  };
  for (const auto& [text, code] : cases) {
    Json f = acp::failure_frame("acp_x", "r", text);
    if (code.empty()) {
      EXPECT_EQ(f.dump(), Json({{"action", "acp_x"}, {"request_id", "r"}, {"error", text}}).dump()) << text;
    } else {
      EXPECT_EQ(f["error_code"], code) << text;
    }
  }
  // An explicit code wins over the text's.
  EXPECT_EQ(acp::failure_frame("a", "r", "acp_turn_uncertain: x", std::string("acp_agent_missing")).dump(),
            R"({"action":"a","request_id":"r","error":"acp_turn_uncertain: x","error_code":"acp_agent_missing"})");
  // These expectations compare dumped text, so they also fix the key order: action, request_id,
  // then the builder's own fields.
  EXPECT_EQ(acp::reply("acp_session", "r", "a", "c").dump(),
            R"({"action":"acp_session","request_id":"r","agent":"a","conversation_id":"c"})");
  // field returns text only for a string value, the empty string included. A non-string value, or
  // a frame that isn't an object, gives nullopt.
  EXPECT_EQ(acp::field(Json{{"k", ""}}, "k"), "");
  EXPECT_EQ(acp::field(Json{{"k", 1}}, "k"), std::nullopt);
  EXPECT_EQ(acp::field(Json::array(), "k"), std::nullopt);
}

// Each reader's answer for one frame: "none", "keep", "clear", "set:V", or the refusal text.
template <typename R>
std::string shown(const R& r) {
  // A refusal comes back as its own text, so one expected column can hold either an answer or an
  // error.
  if (!r.ok()) return r.error();
  using V = std::decay_t<decltype(r.value())>;
  // There are two result shapes. Plain optionals come from turn_cap, project_dir and
  // optional_profile_id. Edit values with unchanged, cleared or set come from edited_cap and
  // edited_dir.
  if constexpr (std::is_same_v<V, std::optional<std::uint32_t>> || std::is_same_v<V, std::optional<std::string>>) {
    if (!r.value()) return "none";
    return "set:" + fmt::format("{}", *r.value());
  } else {
    using K = typename V::Kind;
    if (r.value().kind == K::unchanged) return "keep";
    if (r.value().kind == K::cleared) return "clear";
    return "set:" + fmt::format("{}", r.value().value);
  }
}

// Each row is one frame read by all five readers. An absent key reads as "none" or "keep", while
// null reads as "none" or "clear", so the edit readers tell "not given" from "cleared". A
// whitespace-only cwd counts as null. parallelism must be a whole number that fits 32 bits; 2.0,
// "4", -1, true and 4294967296 get the whole-number refusal. Only after that is it checked against
// 1..32, which is why 4294967295 is reported as out of range.
TEST(AcpFieldReaders, OneTableOfFrames) {
  // A real folder and a real file let the directory check both pass and fail.
  testkit::TempDir tmp;
  testkit::write_file(tmp / "file", "x");
  const std::string dir = tmp.path().string();
  const std::string file = (tmp / "file").string();
  const std::string whole = "parallelism must be a whole number";
  struct Case {
    Json frame;
    std::string cap, edited_cap, dir, edited_dir, profile;
  };
  const std::vector<Case> cases = {
      {Json::object(), "none", "keep", "none", "keep", "none"},
      {Json{{"parallelism", nullptr}, {"cwd", nullptr}, {"instance_id", nullptr}}, "none", "clear", "none", "clear",
       "none"},
      {Json{{"parallelism", 1}, {"cwd", dir}, {"instance_id", "a-1_B"}}, "set:1", "set:1", "set:" + dir,
       "set:" + dir, "set:a-1_B"},
      {Json{{"parallelism", 32}, {"cwd", " \t"}, {"instance_id", ""}}, "set:32", "set:32", "none", "clear",
       "profile id must be 1-64 letters, digits, '-' or '_', starting with a letter or digit"},
      {Json{{"parallelism", 0}, {"cwd", " " + dir}, {"instance_id", "_a"}},
       "parallelism must be between 1 and 32, got 0", "parallelism must be between 1 and 32, got 0",
       "cwd must be an absolute path, got ' " + dir + "'", "cwd must be an absolute path, got ' " + dir + "'",
       "profile id must be 1-64 letters, digits, '-' or '_', starting with a letter or digit"},
      {Json{{"parallelism", 33}, {"cwd", file}, {"instance_id", std::string(65, 'a')}},
       "parallelism must be between 1 and 32, got 33", "parallelism must be between 1 and 32, got 33",
       "cwd '" + file + "' is not a directory on this machine", "cwd '" + file + "' is not a directory on this machine",
       "profile id must be 1-64 letters, digits, '-' or '_', starting with a letter or digit"},
      {Json{{"parallelism", 4294967295ull}, {"cwd", 5}, {"instance_id", 5}},
       "parallelism must be between 1 and 32, got 4294967295", "parallelism must be between 1 and 32, got 4294967295",
       "cwd must be a path", "cwd must be a path", "invalid instance_id"},
      {Json{{"parallelism", 4294967296ull}, {"cwd", Json::array()}, {"instance_id", true}}, whole, whole,
       "cwd must be a path", "cwd must be a path", "invalid instance_id"},
      {Json{{"parallelism", 2.0}, {"cwd", dir + "/nothing"}}, whole, whole,
       "cwd '" + dir + "/nothing' is not a directory on this machine",
       "cwd '" + dir + "/nothing' is not a directory on this machine", "none"},
      {Json{{"parallelism", "4"}}, whole, whole, "none", "keep", "none"},
      {Json{{"parallelism", -1}}, whole, whole, "none", "keep", "none"},
      {Json{{"parallelism", true}}, whole, whole, "none", "keep", "none"},
  };
  // Every reader runs on every frame, so each row checks all five answers at once.
  for (const Case& c : cases) {
    EXPECT_EQ(shown(manage::turn_cap(c.frame)), c.cap) << c.frame.dump();
    EXPECT_EQ(shown(manage::edited_cap(c.frame)), c.edited_cap) << c.frame.dump();
    EXPECT_EQ(shown(manage::project_dir(c.frame)), c.dir) << c.frame.dump();
    EXPECT_EQ(shown(manage::edited_dir(c.frame)), c.edited_dir) << c.frame.dump();
    EXPECT_EQ(shown(manage::optional_profile_id(c.frame, "instance_id")), c.profile) << c.frame.dump();
  }
}

}  // namespace acp_reply_test
}  // namespace

}  // namespace reply_test
