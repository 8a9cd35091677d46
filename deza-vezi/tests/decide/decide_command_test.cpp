// `decide` through the test build with the inference server stand-in: every
// check before a model loads, the timing line with and without the CPU note,
// `--json`, and the answer lines with their rounding and "?" rules.
#include <gtest/gtest.h>

#include <regex>

#include "../models/local_model_support.hpp"
#include "decide/decide.hpp"

namespace {
namespace decide_command_test {

using namespace local_model_support;

// Names the decision model every test here uses unless --model overrides it.
const std::string kConfig = "decision_model = \"d1-3b-q4\"\n";
// A minimal valid request: a string state and one score question.
const std::string kRequest = R"({"state":"a kitchen","questions":{"clean":{"type":"score"}}})";

Json parse(const std::string& text) { return *reda_vovu_zira::json::read(text); }

// Numbers print with two decimals, and a non-number prints "?". A score's legend label uses the
// score rounded half away from zero: 2.5 gives key "3" and -2.5 gives "-3", while -0.4 rounds to
// key "0" and not "-0". A legend value that is not a string is dropped. A choice shows the
// probability of the chosen option, and "?" when it is missing. Unknown types and non-object
// answers print as compact JSON. Ids are padded by character count to the longest id plus two
// spaces; "été" counts as 3 characters, not 5 bytes.
TEST(DecideAnswers, LinesWithRoundingAndQuestionMarks) {
  using deza_vezi::decide::answer_lines;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"q":{"type":"noul","noul":3}})", "q  3.00\n"},
      {R"({"q":{"type":"noul","noul":"3"}})", "q  ?\n"},
      {R"({"q":{"type":"noul"}})", "q  ?\n"},
      {R"({"q":{"type":"score","score":2.5,"legend":{"2":"meh","3":"good"}}})", "q  2.50 — good\n"},
      {R"({"q":{"type":"score","score":-2.5,"legend":{"-3":"bad"}}})", "q  -2.50 — bad\n"},
      {R"({"q":{"type":"score","score":-0.4,"legend":{"0":"none","-0":"minus"}}})", "q  -0.40 — none\n"},
      {R"({"q":{"type":"score","legend":{"0":"none"}}})", "q  ? — none\n"},
      {R"({"q":{"type":"score","score":4.2,"legend":{"4":5}}})", "q  4.20\n"},
      {R"({"q":{"type":"score","score":1}})", "q  1.00\n"},
      {R"({"q":{"type":"choice","choice":"red","probabilities":{"red":0.875,"blue":0.125}}})", "q  red (p 0.88)\n"},
      {R"({"q":{"type":"choice","choice":"red","probabilities":{"blue":1}}})", "q  red (p ?)\n"},
      {R"({"q":{"type":"choice","probabilities":{"?":0.5}}})", "q  ? (p 0.50)\n"},
      {R"({"q":{"type":"choice","choice":7}})", "q  ? (p ?)\n"},
      {R"({"q":{"type":"tally","n":[1,2]}})", "q  {\"type\":\"tally\",\"n\":[1,2]}\n"},
      {R"({"q":"yes"})", "q  \"yes\"\n"},
      {R"({"q":{"type":"noul","noul":1.005,"confidence":0.9}})", "q  1.00, confidence 0.90\n"},
      {R"({"q":{"type":"noul","noul":2,"confidence":"high"}})", "q  2.00, confidence ?\n"},
      {R"({"q":{"confidence":1}})", "q  {\"confidence\":1}, confidence 1.00\n"},
      {R"({"a":{"type":"noul","noul":1},"longer_id":{"type":"noul","noul":2},"été":{"type":"noul","noul":3}})",
       "a          1.00\nlonger_id  2.00\nété        3.00\n"},
      {R"({})", ""},
      {R"([1])", ""},
      {R"("x")", ""},
  };
  // A top-level value that is not an object gives no lines at all.
  for (const auto& [answers, lines] : cases) EXPECT_EQ(answer_lines(parse(answers)), lines) << answers;
}

TEST(DecideProgram, ChecksBeforeAModelLoads) {
  struct Case {
    std::string config;
    std::vector<std::string> words;
    std::string stdin_text;
    // A value ending in ": " is compared as a prefix, because the text of the JSON parse error
    // that follows it can vary.
    std::string err;  // exact, or a prefix when it ends with ": "
  };
  const std::vector<Case> cases = {
      // The model is checked before the request is read.
      {"", {"decide", "-"}, "not json",
       "error: no decision model — `deza-vezi config set decision-model <id>`, or pass --model <id>\n"},
      {kConfig, {"decide", "-", "--model", "vllm-d3-nano-q8"}, kRequest,
       "error: model 'vllm-d3-nano-q8' is not downloaded — run `deza-vezi model download vllm-d3-nano-q8`\n"},
      {kConfig, {"decide", "-", "--model", "qwen3.5-4b-q4"}, kRequest,
       "error: model 'qwen3.5-4b-q4' is not in the catalog — pick one from `deza-vezi model list`\n"},
      {kConfig, {"decide", "-"}, "", "error: -: not a JSON decision request: invalid JSON: "},
      {kConfig, {"decide", "-"}, "{\"state\":", "error: -: not a JSON decision request: invalid JSON: "},
      {kConfig, {"decide", "missing.json"}, "", "error: read missing.json: No such file or directory\n"},
      {kConfig, {"decide", "-"}, R"({"state":"s","questions":{}})", "error: `questions` must be a non-empty object\n"},
      {kConfig, {"decide", "-"}, R"({"state":0,"questions":{"q":{}}})",
       "error: `state` must be a string, an object or an array\n"},
      {kConfig, {"decide", "-"}, R"({"state":"s","questions":{"q":{}},"images":["x.png"]})",
       "error: this node's decision model reads text only\n"},
  };
  for (const auto& c : cases) {
    ModelProfile profile(c.config);
    profile.install_decision();
    auto r = profile.run(c.words, c.stdin_text);
    // Each check fails with status 1, prints nothing on stdout, and never starts a server.
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    if (c.err.ends_with(": "))
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(profile.standin().runs().empty()) << c.err;
  }
}

TEST(DecideProgram, AnswersLinesOrJson) {
  const std::string answer =
      R"({"answers":{"clean":{"type":"score","score":2.5,"legend":{"3":"tidy"}},"room":{"type":"choice","choice":"kitchen","probabilities":{"kitchen":0.9}}},"usage":{"input_tokens":42,"output_tokens":7}})";
  ModelProfile profile(kConfig);
  profile.install_decision();
  profile.standin().script(Json{{"systemone", Json{{"body", answer}}}});
  testkit::write_file(profile.dir() / "request.json", kRequest);

  auto r = profile.run({"decide", "request.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "room" is padded to the width of "clean". The timing line reports the load time in tenths of a
  // second, the answer time in milliseconds, and the input tokens from usage.
  EXPECT_EQ(r.out, "clean  2.50 — tidy\nroom   kitchen (p 0.90)\n");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("loading d1-3b-q4…\nd1-3b-q4: loaded in [0-9]+\\.[0-9] s, answered in [0-9]+ ms \\(42 input tokens\\)\n")))
      << r.err;
  const auto bodies = profile.standin().systemone_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The request's state is forwarded to the server unchanged.
  EXPECT_EQ(bodies[0].at("state"), "a kitchen");
  // The server is stopped once the answer arrives.
  EXPECT_EQ(profile.standin().servers_alive(), 0u);

  r = profile.run({"decide", "-", "--json"}, kRequest);
  ASSERT_EQ(r.status, 0) << r.err;
  Json expected = Json::object();
  expected["provider"] = "radi";
  expected["model"] = "d1-3b-q4";
  expected["answers"] = parse(answer)["answers"];
  expected["usage"] = parse(answer)["usage"];
  expected["raw"] = parse(answer);
  // --json prints one pretty document: provider, model, answers, usage, and the whole server reply
  // as raw.
  EXPECT_EQ(r.out, reda_vovu_zira::json::pretty(expected) + "\n");
  EXPECT_EQ(profile.standin().servers_alive(), 0u);
}

TEST(DecideProgram, CpuFallbackAndMissingUsageAndFailures) {
  ModelProfile profile(kConfig);
  profile.install_decision();
  // No room on the GPU: the server refuses to start with GPU layers.
  profile.standin().script(Json{{"start", Json{{"exit_on_gpu_layers", 3}}},
                                {"systemone", Json{{"body", R"({"answers":{"q":{"type":"noul","noul":1}}})"}}}});
  auto r = profile.run({"decide", "-"}, kRequest);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "q  1.00\n");
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("\nd1-3b-q4: loaded in [0-9.]+ s on the CPU \\(no room left on the GPU\\), answered in [0-9]+ ms "
                        "\\(0 input tokens\\)\n$")))
      << r.err;
  EXPECT_EQ(profile.standin().servers_alive(), 0u);

  // The server's failure is the command's, and the server goes with it.
  profile.standin().script(Json{{"systemone", Json{{"status", 500}, {"body", "overloaded"}}}});
  r = profile.run({"decide", "-"}, kRequest);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("error: llama-server returned 500: overloaded\n")) << r.err;
  EXPECT_EQ(profile.standin().servers_alive(), 0u);
}

}  // namespace decide_command_test
}  // namespace
