// Local inference through a real `deza-vezi run` (the test build, whose chat
// rows carry a test digest) against the local test service, with the
// inference server stand-in as the node's model server.
#include <gtest/gtest.h>

#include <fstream>

#include "models/install.hpp"
#include "node_support.hpp"
#include "testkit/llama_standin.hpp"

namespace {
namespace inference_node_test {

using namespace node_test;
using testkit::Service;

constexpr const char* kToken = "test-token";

std::string test_program() { return (fs::path(testkit::program_path()).parent_path() / "deza-vezi-test").string(); }

// A model as a finished download leaves it: a sparse file of the row's size beside its marker.
void install_model(const Profile& profile) {
  fs::create_directories(profile / "models");
  const fs::path file = profile / "models" / "Qwen3.5-4B-Q4_K_M.gguf";
  { std::ofstream out(file); }
  fs::resize_file(file, 2740937888ULL);
  testkit::write_file(profile / "models" / "Qwen3.5-4B-Q4_K_M.gguf.verified", std::string(deza_vezi::models::kTestDigest));
}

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

  auto conn = service.wait_connection(0, 30s);
  ASSERT_TRUE(conn) << node.log();
  auto hs = service.handshakes().at(conn->handshake_seq);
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
  while (replies.empty() || !replies.back().contains("done")) {
    auto f = service.wait_action(conn->id, "inference_result", from, 15s);
    ASSERT_TRUE(f) << node.log();
    from = f->seq + 1;
    replies.push_back(*f->json());
  }
  EXPECT_EQ(replies, (std::vector<json::Json>{
                         {{"action", "inference_result"}, {"request_id", "q1"}, {"delta", "Hello"}},
                         {{"action", "inference_result"}, {"request_id", "q1"}, {"delta", " there"}},
                         {{"action", "inference_result"}, {"request_id", "q1"}, {"done", true}},
                     }));
  EXPECT_EQ(standin.runs().size(), 1u) << "the warmed server served the request";
  ASSERT_TRUE(node.wait_log("inference: qwen3.5-4b-q4 [ok]")) << node.log();
  const std::string log_text = testkit::read_file(profile / "logs.jsonl");
  EXPECT_NE(log_text.find(R"("conversationId":"conv-1","status":"ok")"), std::string::npos) << log_text;

  node.signal(SIGINT);
  auto status = node.wait_exit(20s);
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
  standin.script(json::Json{{"start", {{"health", "never"}}}});
  Node node(profile, {"DEZA_VEZI_LLAMA_SERVER=" + testkit::LlamaStandin::program().string(), standin.env_entry()},
            true, test_program());
  ASSERT_TRUE(eventually([&] { return !standin.runs().empty(); }, 30s)) << node.log();
  const auto t0 = std::chrono::steady_clock::now();
  node.signal(SIGINT);
  auto status = node.wait_exit(20s);
  ASSERT_TRUE(status) << node.log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(standin.servers_alive(), 0u);
}

TEST(NodeInference, AModelThatIsNotInstalledIsNotAnnounced) {
  Service service;
  Profile profile(service, "model = \"qwen3.5-4b-q4\"\n");
  profile.store_token(kToken, "stamp-1");
  testkit::LlamaStandin standin;
  Node node(profile, {"DEZA_VEZI_LLAMA_SERVER=" + testkit::LlamaStandin::program().string(), standin.env_entry()},
            false, test_program());
  auto conn = service.wait_connection(0, 30s);
  ASSERT_TRUE(conn) << node.log();
  EXPECT_EQ(service.handshakes().at(conn->handshake_seq).query_param("inference_capable"), "false");
  EXPECT_TRUE(node.wait_log("inference off: model 'qwen3.5-4b-q4' is not downloaded — run `deza-vezi model download qwen3.5-4b-q4`"))
      << node.log();
  node.signal(SIGINT);
  EXPECT_TRUE(node.wait_exit(20s));
  EXPECT_TRUE(standin.runs().empty());
}

}  // namespace inference_node_test
}  // namespace
