// Typed decisions: which requests are refused before the model is asked, and
// how the decision server's answers become results or refusals (against the
// inference server stand-in).
#include <gtest/gtest.h>

#include "../llama/llama_support.hpp"
#include "decision/decision.hpp"
#include "llama/decision.hpp"
#include "ws/decision.hpp"

namespace {
namespace decision_test {

using reda_vovu_zira::json::Json;
using reda_vovu_zira::decision::Refusal;
namespace decision = reda_vovu_zira::decision;

// Wraps Json::parse so the case tables can hold raw JSON text.
Json parse(const char* text) { return Json::parse(text); }

// The cases follow the order in which the checks fire. A files or images key refuses the frame as
// text-only even when its value is null or the other fields are also bad. Then state must be a
// string, object or array, so a missing, null, boolean or number state is refused. Last, questions
// must be a non-empty object.
TEST(DecisionRequest, ValidationInOrder) {
  const Refusal text_only{"this node's decision model reads text only", "unsupported"};
  const Refusal bad_state{"`state` must be a string, an object or an array", "invalid_request"};
  const Refusal bad_questions{"`questions` must be a non-empty object", "invalid_request"};
  struct Case {
    const char* frame;
    std::optional<Refusal> refusal;
  };
  const std::vector<Case> cases{
      {R"({"state":"x","questions":{"q":{}},"files":null})", text_only},
      {R"({"state":0,"questions":{},"images":[]})", text_only},
      {R"({"questions":{"q":{}}})", bad_state},
      {R"({"state":null,"questions":{"q":{}}})", bad_state},
      {R"({"state":true,"questions":{"q":{}}})", bad_state},
      {R"({"state":0,"questions":{"q":{}}})", bad_state},
      {R"({"state":"x","questions":{}})", bad_questions},
      {R"({"state":"x","questions":["a"]})", bad_questions},
      {R"({"state":"x"})", bad_questions},
      {R"({"state":"","questions":{"q":1}})", std::nullopt},
      {R"({"state":[],"questions":{"q":1}})", std::nullopt},
      {R"({"questions":{"b":1,"a":2},"state":{"k":"v"},"request_id":"r","other":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto got = decision::request(parse(c.frame));
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<Refusal>(got));
      EXPECT_EQ(std::get<Refusal>(got), *c.refusal);
    } else {
      // An accepted frame yields a body with only state and then questions, whatever their order
      // in the input. Extra keys such as request_id are dropped, and the question values are not
      // inspected.
      ASSERT_TRUE(std::holds_alternative<Json>(got));
      const Json& body = std::get<Json>(got);
      const Json in = parse(c.frame);
      Json expected = Json::object();
      expected["state"] = in["state"];
      expected["questions"] = in["questions"];
      EXPECT_EQ(body.dump(), expected.dump()) << "state then questions, copied as they came";
    }
  }
}

// result_frame appends action and request_id after the result's own members, while refusal_frame
// puts them first, followed by error and error_code. The expected frame shows Refusal::make taking
// the code first and the message second.
TEST(DecisionRequest, FramesKeepTheirMemberOrder) {
  namespace frames = reda_vovu_zira::ws::decision;
  Json result = Json::object();
  result["provider"] = "radi";
  result["model"] = "m";
  result["answers"] = Json::object();
  result["usage"] = Json::object();
  result["raw"] = Json::object();
  EXPECT_EQ(frames::result_frame("r1", result).dump(),
            R"({"provider":"radi","model":"m","answers":{},"usage":{},"raw":{},"action":"decision_result","request_id":"r1"})");
  EXPECT_EQ(frames::refusal_frame("r2", Refusal::make("busy", "radi busy: decision queue full")).dump(),
            R"({"action":"decision_result","request_id":"r2","error":"radi busy: decision queue full","error_code":"busy"})");
}

class DecisionDecide : public ::testing::Test {
 protected:
  // Unloading the decision model after each test makes every test start its own server.
  void TearDown() override { reda_vovu_zira::llama::decision::unload_decision(); }
  llama_support::StandinEnv env;
};

TEST_F(DecisionDecide, AnswersAndRefusals) {
  const Json body = parse(R"({"state":"s","questions":{"q1":{},"q2":{}}})");
  struct Case {
    const char* what;
    Json systemone;
    std::optional<std::string> code;      // a refusal's code, or none for a result
    std::optional<std::string> message;   // its message, when fixed
  };
  const std::vector<Case> cases{
      {"answers and usage", {{"body", R"({"answers":{"q1":{"value":true}},"usage":{"input_tokens":7}})"}}, {}, {}},
      {"no usage", {{"body", R"({"answers":{"q1":1},"usage":[1]})"}}, {}, {}},
      {"no answers", {{"body", R"({"answer":"yes"})"}}, "failed",
       std::string(R"(llama-server answered without answers: {"answer":"yes"})")},
      {"answers not an object", {{"body", R"({"answers":[1]})"}}, "failed",
       std::string(R"(llama-server answered without answers: {"answers":[1]})")},
      {"400", {{"status", 400}, {"body", R"({"error":{"message":"bad questions"}})"}}, "invalid_request", {}},
      {"501", {{"status", 501}, {"body", R"({"error":{"message":"no images"}})"}}, "unsupported", {}},
      {"not JSON", {{"body", "<html>"}}, "failed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env.standin.script(Json{{"systemone", c.systemone}});
    auto got = decision::decide("judge-1", env.model.string(), body);
    if (c.code) {
      ASSERT_TRUE(std::holds_alternative<Refusal>(got));
      EXPECT_EQ(std::get<Refusal>(got).code, *c.code);
      if (c.message) {
        EXPECT_EQ(std::get<Refusal>(got).message, *c.message);
      }
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Json>(got)) << std::get<Refusal>(got).message;
    const Json& r = std::get<Json>(got);
    const Json raw = Json::parse(c.systemone["body"].get<std::string>());
    Json expected = Json::object();
    expected["provider"] = "radi";
    expected["model"] = "judge-1";
    expected["answers"] = raw["answers"];
    expected["usage"] = raw["usage"].is_object() ? raw["usage"] : Json{{"input_tokens", 0}, {"output_tokens", 0}};
    expected["raw"] = raw;
    EXPECT_EQ(r.dump(), expected.dump());
  }
  // The server got the body as built, every time, on one warm server.
  const auto bodies = env.standin.systemone_bodies();
  // One body is recorded per case, and a single run means the server started once and served all
  // seven requests.
  ASSERT_EQ(bodies.size(), cases.size());
  EXPECT_EQ(bodies[0].dump(), body.dump());
  EXPECT_EQ(env.standin.runs().size(), 1u);
}

// The scripted start exits with 3, so decide refuses with code failed. The message quotes an
// earlier attempt with the GPU, which shows that attempt is made before the one whose failure ends
// the call.
TEST_F(DecisionDecide, AServerThatCannotStartIsAFailure) {
  env.standin.script(Json{{"start", {{"exit", 3}}}});
  auto got = decision::decide("judge-1", env.model.string(), parse(R"({"state":"s","questions":{"q":{}}})"));
  ASSERT_TRUE(std::holds_alternative<Refusal>(got));
  EXPECT_EQ(std::get<Refusal>(got).code, "failed");
  EXPECT_NE(std::get<Refusal>(got).message.find("(and before that, with the GPU: "), std::string::npos)
      << std::get<Refusal>(got).message;
}

}  // namespace decision_test
}  // namespace
