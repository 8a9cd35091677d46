// Local inference and typed decisions through a real `deza-vezi run` (the
// test build, whose chat and decision rows carry a test digest) against the
// local test service, with the inference server stand-in as the node's model
// servers.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <tuple>

#include "models/install.hpp"
#include "node_support.hpp"
#include "testkit/llama_standin.hpp"

namespace {
namespace inference_node_test {

using namespace node_test;
using testkit::Service;

constexpr const char* kToken = "test-token";

// The test program sits in the same directory as the main program.
std::string test_program() { return (fs::path(testkit::program_path()).parent_path() / "deza-vezi-test").string(); }

// A model as a finished download leaves it: a sparse file of the row's size beside its marker.
void install_file(const Profile& profile, const std::string& name, std::uint64_t size) {
  // Creates the file empty, then resize_file sets its size without writing data. Beside it goes a
  // `.verified` marker holding the test digest.
  fs::create_directories(profile / "models");
  const fs::path file = profile / "models" / name;
  { std::ofstream out(file); }
  fs::resize_file(file, size);
  testkit::write_file(profile / "models" / (name + ".verified"), std::string(deza_vezi::models::kTestDigest));
}
void install_model(const Profile& profile) { install_file(profile, "Qwen3.5-4B-Q4_K_M.gguf", 2740937888ULL); }

// Skips "--port" and its value, which change between runs, and returns the arguments after them.
// The `i + 1 < size` bound makes sure a value follows, and the result is empty when there is no
// "--port".
std::vector<std::string> args_after_port(const json::Json& run) {
  auto args = run["args"].get<std::vector<std::string>>();
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--port") return {args.begin() + static_cast<long>(i) + 2, args.end()};
  return {};
}

TEST(NodeInference, AnnouncesWarmsStreamsAndLeavesNoServerBehind) {
  Service service;
  Profile profile(service, "model = \"qwen3.5-4b-q4\"\nctx_size = 4096\nkv_cache_type = \"q8_0\"\n");
  profile.store_token(kToken, "stamp-1");
  install_model(profile);
  testkit::LlamaStandin standin;
  Node node(profile,
            {"DEZA_VEZI_LLAMA_SERVER=" + testkit::LlamaStandin::program().string(), standin.env_entry(),
             "DEZA_VEZI_TOKEN=" + std::string(kToken)},
            true, test_program());

  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node.log();
  auto hs = service.handshakes().at(conn->handshake_seq);
  // The handshake's query announces the configured model and context size.
  EXPECT_EQ(hs.query_param("inference_capable"), "true");
  EXPECT_EQ(hs.query_param("inference_model"), "qwen3.5-4b-q4");
  EXPECT_EQ(hs.query_param("inference_ctx_size"), "4096");
  ASSERT_TRUE(node.wait_log("model 'qwen3.5-4b-q4' ready")) << node.log();
  EXPECT_TRUE(node.wait_log("loading model 'qwen3.5-4b-q4' into memory (first inference will be instant)…"));
  ASSERT_TRUE(eventually([&] {
    return profile.status_is([](const json::Json& s) { return s.value("model_state", "") == "✓ loaded (qwen3.5-4b-q4)"; });
  })) << node.log();

  // The warm-up's exact command line; the node's token stays out of its environment.
  auto runs = standin.runs();
  // Exactly one server start: the warm-up.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(args_after_port(runs[0]),
            (std::vector<std::string>{"--ctx-size", "4096", "--flash-attn", "on", "--jinja", "--context-shift",
                                      "--cache-type-k", "q8_0", "--cache-type-v", "q8_0", "-lv", "1"}));
  EXPECT_FALSE(runs[0]["env"].contains("DEZA_VEZI_TOKEN"));

  ASSERT_TRUE(service.send_json(conn->id, json::Json{{"type", "inference_request"},
                                                     {"request_id", "q1"},
                                                     {"messages", json::Json::array({{{"role", "user"}, {"content", "hi"}}})},
                                                     {"conversation_id", "conv-1"}}));
  std::vector<json::Json> replies;
  std::size_t from = 0;
  // Collects frames until the last one carries "done". Moving `from` past each seq keeps the next
  // wait from matching a frame already seen.
  while (replies.empty() || !replies.back().contains("done")) {
    auto f = service.wait_action(conn->id, "inference_result", from, kStateLimit);
    ASSERT_TRUE(f) << node.log();
    from = f->seq + 1;
    replies.push_back(*f->json());
  }
  EXPECT_EQ(replies, (std::vector<json::Json>{
                         {{"action", "inference_result"}, {"request_id", "q1"}, {"delta", "Hello"}},
                         {{"action", "inference_result"}, {"request_id", "q1"}, {"delta", " there"}},
                         {{"action", "inference_result"}, {"request_id", "q1"}, {"done", true}},
                     }));
  // Still one run after the request, so the request went to the warmed server and did not start
  // another.
  EXPECT_EQ(standin.runs().size(), 1u) << "the warmed server served the request";
  ASSERT_TRUE(node.wait_log("inference: qwen3.5-4b-q4 [ok]")) << node.log();
  const std::string log_text = testkit::read_file(profile / "logs.jsonl");
  // The request is also written to logs.jsonl with its conversation id and status.
  EXPECT_NE(log_text.find(R"("conversationId":"conv-1","status":"ok")"), std::string::npos) << log_text;

  // A clean SIGINT must end with status 0 and no server still alive.
  node.signal(SIGINT);
  auto status = node.wait_exit();
  ASSERT_TRUE(status) << node.log();
  EXPECT_EQ(*status, 0) << node.log();
  EXPECT_EQ(standin.servers_alive(), 0u);
}

TEST(NodeInference, CtrlCDuringAServerStartEndsPromptly) {
  Service service;
  Profile profile(service, "model = \"qwen3.5-4b-q4\"\n");
  profile.store_token(kToken, "stamp-1");
  install_model(profile);
  testkit::LlamaStandin standin;
  // "never" keeps the server's health check from passing, so the node is stuck in a server start.
  standin.script(json::Json{{"start", {{"health", "never"}}}});
  Node node(profile, {"DEZA_VEZI_LLAMA_SERVER=" + testkit::LlamaStandin::program().string(), standin.env_entry()},
            true, test_program());
  // Waits until the start is under way before sending SIGINT.
  ASSERT_TRUE(eventually([&] { return !standin.runs().empty(); })) << node.log();
  const auto t0 = std::chrono::steady_clock::now();
  node.signal(SIGINT);
  auto status = node.wait_exit();
  ASSERT_TRUE(status) << node.log();
  // Half the start's 180 s health deadline: the stop did not wait it out. (A
  // quiet machine ends in a second or two; a loaded one took 36 s.)
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 90s) << node.log();
  // The half-started server was ended along with the node.
  EXPECT_EQ(standin.servers_alive(), 0u);
}

TEST(NodeInference, AModelThatIsNotInstalledIsNotAnnounced) {
  Service service;
  Profile profile(service, "model = \"qwen3.5-4b-q4\"\n");
  profile.store_token(kToken, "stamp-1");
  testkit::LlamaStandin standin;
  Node node(profile, {"DEZA_VEZI_LLAMA_SERVER=" + testkit::LlamaStandin::program().string(), standin.env_entry()},
            false, test_program());
  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node.log();
  EXPECT_EQ(service.handshakes().at(conn->handshake_seq).query_param("inference_capable"), "false");
  EXPECT_TRUE(node.wait_log("inference off: model 'qwen3.5-4b-q4' is not downloaded — run `deza-vezi model download qwen3.5-4b-q4`"))
      << node.log();
  node.signal(SIGINT);
  EXPECT_TRUE(node.wait_exit());
  EXPECT_TRUE(standin.runs().empty());
}

}  // namespace inference_node_test
}  // namespace

namespace {
namespace decision_node_test {

using namespace node_test;
using testkit::Service;

using inference_node_test::kToken;
using inference_node_test::test_program;
constexpr const char* kModel = "d1-3b-q4";

// The decision model as a finished download leaves it.
void install_model(const Profile& profile) {
  // The decision model's file name and size.
  inference_node_test::install_file(profile, "d1-3B-Q4_K_M.gguf", 1674456672ULL);
}

std::vector<std::string> env_of(const testkit::LlamaStandin& standin) {
  return {"DEZA_VEZI_LLAMA_SERVER=" + testkit::LlamaStandin::program().string(), standin.env_entry(),
          "DEZA_VEZI_TOKEN=" + std::string(kToken)};
}

// The "decision_result" answers to the request ids, in arrival order.
std::vector<json::Json> results(Service& service, std::uint64_t conn, std::size_t count, const Node& node) {
  // On a timeout it records a failure and returns what it has, so the caller's size assertion
  // reports the shortfall.
  std::vector<json::Json> out;
  std::size_t from = 0;
  while (out.size() < count) {
    auto f = service.wait_action(conn, "decision_result", from, kStateLimit);
    if (!f) {
      ADD_FAILURE() << "no decision_result; " << node.log();
      break;
    }
    from = f->seq + 1;
    out.push_back(*f->json());
  }
  return out;
}

// The default request. Entries in `extra` replace keys or add new ones: {"state", 0} replaces the
// state, and {"files", nullptr} adds a null "files".
json::Json request(const std::string& id, json::Json extra = json::Json::object()) {
  json::Json f{{"type", "decision_request"}, {"request_id", id}, {"state", "the door is open"},
               {"questions", {{"close_it", {{"type", "bool"}}}, {"why", {{"type", "option"}}}}}};
  for (auto& [k, v] : extra.items()) f[k] = v;
  return f;
}

TEST(NodeDecision, AnnouncesWarmsOnTheCpuAndAnswers) {
  Service service;
  Profile profile(service, std::string("decision_model = \"") + kModel + "\"\n");
  profile.store_token(kToken, "stamp-1");
  install_model(profile);
  testkit::LlamaStandin standin;
  // The GPU start fails; the CPU start works.
  standin.script(json::Json{{"start", {{"exit_on_gpu_layers", 1}}},
                            {"systemone", {{"body", R"({"answers":{"close_it":{"value":true,"p":0.9}}})"}}}});
  // The script makes the start fail when GPU layers are asked for and succeed otherwise, and gives
  // the answer body the server returns.
  Node node(profile, env_of(standin), true, test_program());

  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node.log();
  auto hs = service.handshakes().at(conn->handshake_seq);
  EXPECT_EQ(hs.query_param("decision_capable"), "true");
  EXPECT_EQ(hs.query_param("decision_model"), kModel);
  ASSERT_TRUE(node.wait_log(std::string("decision model '") + kModel + "' ready, on the CPU: no room left on the GPU"))
      << node.log();
  EXPECT_TRUE(node.wait_log("decision model did not start on the GPU ("));
  ASSERT_TRUE(eventually([&] {
    return profile.status_is([](const json::Json& s) {
      return s.value("decision_model_state", "") == "✓ loaded (d1-3b-q4, on the CPU: no room left on the GPU)";
    });
  })) << node.log();

  // A good request, then the refusals that come before the slot, and one without an id.
  ASSERT_TRUE(service.send_json(conn->id, request("ok-1")));
  ASSERT_TRUE(service.send_json(conn->id, request("no-files", {{"files", nullptr}})));
  ASSERT_TRUE(service.send_json(conn->id, request("bad-state", {{"state", 0}})));
  ASSERT_TRUE(service.send_json(conn->id, json::Json{{"type", "decision_request"}, {"state", 1}}));
  ASSERT_TRUE(service.send_json(conn->id, request("bad-questions", {{"questions", json::Json::array()}})));
  auto replies = results(service, conn->id, 4, node);
  ASSERT_EQ(replies.size(), 4u);
  std::map<std::string, std::string> by_id;
  // Keyed by request id, because the four results may arrive in any order.
  for (const auto& r : replies) by_id[r["request_id"].get<std::string>()] = r.dump();
  EXPECT_EQ(by_id["ok-1"],
            R"({"provider":"radi","model":"d1-3b-q4","answers":{"close_it":{"value":true,"p":0.9}},)"
            R"("usage":{"input_tokens":0,"output_tokens":0},"raw":{"answers":{"close_it":{"value":true,"p":0.9}}},)"
            R"("action":"decision_result","request_id":"ok-1"})");
  EXPECT_EQ(by_id["no-files"],
            R"({"action":"decision_result","request_id":"no-files","error":"this node's decision model reads text only","error_code":"unsupported"})");
  EXPECT_EQ(by_id["bad-state"],
            R"({"action":"decision_result","request_id":"bad-state","error":"`state` must be a string, an object or an array","error_code":"invalid_request"})");
  EXPECT_EQ(by_id["bad-questions"],
            R"({"action":"decision_result","request_id":"bad-questions","error":"`questions` must be a non-empty object","error_code":"invalid_request"})");
  EXPECT_TRUE(node.wait_log("decision: d1-3b-q4 answered 2 question(s) in ")) << node.log();
  // The body the server got: state, then questions.
  auto bodies = standin.systemone_bodies();
  // Only ok-1 reached the server. The refusals were answered before the slot.
  ASSERT_EQ(bodies.size(), 1u);
  // The expected body is {"state":…,"questions":…}, built from the dumps of a default request's
  // two fields in that order.
  EXPECT_EQ(bodies[0].dump(), request("x")["state"].dump().insert(0, R"({"state":)") + R"(,"questions":)" +
                                  request("x")["questions"].dump() + "}");

  // The server answers 400, then 501, then without answers: each a logged refusal.
  const std::vector<std::tuple<int, std::string, std::string>> failures{
      {400, R"({"error":{"message":"bad"}})", "invalid_request"},
      {501, R"({"error":{"message":"no"}})", "unsupported"},
      {200, R"({"nothing":1})", "failed"}};
  // Starts after all frames seen so far, so earlier results cannot match.
  std::size_t from = service.frames().size();
  for (const auto& [status, body, code] : failures) {
    // Each pass rescripts the server's answer and keeps the same start behaviour.
    standin.script(json::Json{{"start", {{"exit_on_gpu_layers", 1}}}, {"systemone", {{"status", status}, {"body", body}}}});
    ASSERT_TRUE(service.send_json(conn->id, request("f")));
    auto f = service.wait_action(conn->id, "decision_result", from, kStateLimit);
    ASSERT_TRUE(f) << node.log();
    from = f->seq + 1;
    auto r = *f->json();
    EXPECT_EQ(r["error_code"], code) << r.dump();
    // Even error results put "action" first.
    EXPECT_EQ(r.begin().key(), "action");
  }
  EXPECT_TRUE(node.wait_log(R"(decision: d1-3b-q4 failed after )")) << node.log();
  EXPECT_TRUE(node.wait_log(R"(ms: llama-server answered without answers: {"nothing":1})")) << node.log();

  node.signal(SIGINT);
  auto status = node.wait_exit();
  ASSERT_TRUE(status) << node.log();
  EXPECT_EQ(standin.servers_alive(), 0u);
}

TEST(NodeDecision, EightWaitAtMost) {
  Service service;
  Profile profile(service, std::string("decision_model = \"") + kModel + "\"\n");
  profile.store_token(kToken, "stamp-1");
  install_model(profile);
  testkit::LlamaStandin standin;
  // Each answer takes 700 ms, so ten requests sent at once pile up.
  standin.script(json::Json{{"systemone", {{"body", R"({"answers":{}})"}, {"delay_ms", 700}}}});
  Node node(profile, env_of(standin), true, test_program());
  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node.log();
  ASSERT_TRUE(node.wait_log("decision model 'd1-3b-q4' ready")) << node.log();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(service.send_json(conn->id, request("q" + std::to_string(i))));
  auto replies = results(service, conn->id, 10, node);
  // Counts busy refusals and clean answers. Any other error counts as neither.
  std::size_t full = 0, answered = 0;
  for (const auto& r : replies) {
    if (r.value("error", "") == "radi busy: decision queue full") {
      EXPECT_EQ(r["error_code"], "busy");
      ++full;
    } else if (!r.contains("error")) {
      ++answered;
    }
  }
  // One runs, eight wait, and the tenth is refused as busy.
  EXPECT_EQ(full, 1u) << "one request beyond the running one and eight waiting";
  EXPECT_GE(answered, 1u);
  node.signal(SIGINT);
  EXPECT_TRUE(node.wait_exit());
}

TEST(NodeDecision, NotConfiguredNotDownloadedAndNoServerStart) {
  Service service;
  Profile profile(service, "");
  profile.store_token(kToken, "stamp-1");
  testkit::LlamaStandin standin;
  // Any server start would fail, but the runs check at the end shows none was tried.
  standin.script(json::Json{{"start", {{"exit", 1}}}});
  Node node(profile, env_of(standin), true, test_program());
  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node.log();
  EXPECT_EQ(service.handshakes().at(conn->handshake_seq).query_param("decision_capable"), "false");
  ASSERT_TRUE(service.send_json(conn->id, request("n1")));
  auto r = results(service, conn->id, 1, node);
  ASSERT_EQ(r.size(), 1u);
  // Without a configured model the request is refused as not configured.
  EXPECT_EQ(r[0].dump(),
            R"({"action":"decision_result","request_id":"n1","error":"radi decisions not configured","error_code":"not_configured"})");

  // Configured but not downloaded: not announced, no server, and refused.
  profile.replace_config(std::string("decision_model = \"") + kModel + "\"\n", std::time(nullptr) + 5);
  ASSERT_TRUE(node.wait_log("decisions off: model 'd1-3b-q4' is not downloaded — run `deza-vezi model download d1-3b-q4`"))
      << node.log();
  ASSERT_TRUE(service.send_json(conn->id, request("n2")));
  // Skips results for other ids until n2's result arrives.
  std::size_t from = 0;
  std::optional<json::Json> got;
  while (!got) {
    auto f = service.wait_action(conn->id, "decision_result", from, kStateLimit);
    ASSERT_TRUE(f) << node.log();
    from = f->seq + 1;
    if ((*f->json())["request_id"] == "n2") got = *f->json();
  }
  EXPECT_EQ(got->value("error", ""), "radi decisions not configured")
      << "a model that is not announced is not handed on: " << got->dump();
  node.signal(SIGINT);
  EXPECT_TRUE(node.wait_exit());
  // Neither state started a server.
  EXPECT_TRUE(standin.runs().empty());
}

TEST(NodeDecision, BothStartsFailing) {
  Service service;
  Profile profile(service, std::string("decision_model = \"") + kModel + "\"\n");
  profile.store_token(kToken, "stamp-1");
  install_model(profile);
  testkit::LlamaStandin standin;
  // Every start exits with 1, so both the GPU start and the CPU start fail.
  standin.script(json::Json{{"start", {{"exit", 1}}}});
  Node node(profile, env_of(standin), true, test_program());
  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node.log();
  ASSERT_TRUE(node.wait_log("decision model 'd1-3b-q4' warmup failed: ")) << node.log();
  ASSERT_TRUE(service.send_json(conn->id, request("b1")));
  auto r = results(service, conn->id, 1, node);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["error_code"], "failed");
  // The error also carries the earlier GPU failure.
  EXPECT_NE(r[0].value("error", "").find("(and before that, with the GPU: "), std::string::npos) << r[0].dump();

  // The file goes away while the model stays configured.
  fs::remove(profile / "models" / "d1-3B-Q4_K_M.gguf");
  // With the file removed, the refusal says the model is not downloaded, even though it is still
  // configured.
  ASSERT_TRUE(service.send_json(conn->id, request("b2")));
  std::size_t from = 0;
  std::optional<json::Json> got;
  while (!got) {
    auto f = service.wait_action(conn->id, "decision_result", from, kStateLimit);
    ASSERT_TRUE(f) << node.log();
    from = f->seq + 1;
    if ((*f->json())["request_id"] == "b2") got = *f->json();
  }
  EXPECT_EQ(got->dump(),
            R"({"action":"decision_result","request_id":"b2","error":"radi decision model not downloaded","error_code":"not_configured"})");
  node.signal(SIGINT);
  EXPECT_TRUE(node.wait_exit());
  // The failed starts leave no server alive.
  EXPECT_EQ(standin.servers_alive(), 0u);
}

}  // namespace decision_node_test
}  // namespace
