// The "inference_request" handler with the inference server stand-in as a
// real child: reading the frame, the reply frames, the log record and host
// events, and the failures that answer before streaming.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "../llama/llama_support.hpp"
#include "llama/runtime.hpp"
#include "download/verify.hpp"
#include "logs.hpp"
#include "model/catalog.hpp"
#include "rt/runtime.hpp"
#include "ws/frame.hpp"
#include "ws/inference.hpp"
#include "ws/outbox.hpp"
#include "ws_test_support.hpp"

namespace inference_test {

namespace {
namespace ws_inference_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace dv = reda_vovu_zira;
namespace inference = reda_vovu_zira::ws::inference;
namespace runtime = reda_vovu_zira::llama::runtime;
namespace model = reda_vovu_zira::model;
using dv::json::Json;

// The same value goes into the sha256 of every chat row set by use_test_rows and into the verified
// marker that install writes next to each model file.
constexpr std::string_view kDigest = "7e57d16e57000000000000000000000000000000000000000000000000000002";
// This id is installed and made active in SetUp; the log record's "model" field repeats it.
constexpr const char* kModel = "qwen3.5-4b-q4";

// The built-in chat rows with a test digest, installed once for this program.
void use_test_rows() {
  // The initialiser runs once: it copies each built-in chat row and replaces only its sha256.
  static const auto rows = [] {
    std::vector<model::ModelSpec> out;
    for (auto row : model::built_in_chat_rows()) {
      row.sha256 = kDigest;
      out.push_back(row);
    }
    return out;
  }();
  // A function-local static is initialised only once, so the comma expression calls use_chat_rows
  // a single time however many tests call use_test_rows.
  static const bool once = (model::use_chat_rows(rows), true);
  (void)once;
}

// The streamed pieces' frames are built as text; they must read exactly as
// the frames built from a JSON tree, whatever the id and the piece hold.
TEST(InferencePieceFrames, SameTextAsTheTreeFrames) {
  // The ids include a quote and a backslash that need escaping, multi-byte UTF-8 and the empty
  // string. The pieces add an embedded NUL (the length 5 keeps it), control bytes, a byte that is
  // not valid UTF-8 and script-like text.
  const std::vector<std::string> ids = {"r1", "quote\"back\\slash", "\xc3\xa9t\xc3\xa9", ""};
  const std::vector<std::string> pieces = {"token", "",           "say \"hi\"\n\ttab", std::string("nul\0x", 5),
                                           "\x01\x1f\x7f", "\xe2\x82\xac \xf0\x9f\x98\x80", "\xff bad byte", "</script>"};
  for (const auto& id : ids) {
    // One PieceFrames per id serves every piece and both names.
    const inference::PieceFrames frames(id);
    for (const auto& piece : pieces) {
      for (const char* name : {"delta", "thinking_delta"}) {
        SCOPED_TRACE(id + " / " + name + " / " + piece);
        // The whole frame text is compared, so each piece must be escaped byte for byte as the
        // tree serialiser escapes it.
        EXPECT_EQ(frames.make(name, piece), dv::ws::frame(inference::result_frame(id, name, piece)));
      }
    }
  }
}

// A request_id that is not a string, or none at all, makes read_request give nothing.
TEST(InferenceRequestFrame, MembersAndTheirFallbacks) {
  EXPECT_FALSE(inference::read_request(Json{{"request_id", 5}}));
  EXPECT_FALSE(inference::read_request(Json{{"messages", Json::array()}}));
  struct Case {
    Json max_tokens;
    std::uint32_t expected;
  };
  // 0 and 100 are kept. A negative number or a string falls back to 512, which is also what 512.0
  // gives. Both 2^32 and the largest 64-bit value clamp to 4294967295.
  for (const auto& c : {Case{0, 0}, Case{512.0, 512}, Case{-1, 512}, Case{"100", 512}, Case{100, 100},
                        Case{4294967296ULL, 4294967295U}, Case{18446744073709551615ULL, 4294967295U}}) {
    SCOPED_TRACE(c.max_tokens.dump());
    auto r = inference::read_request(Json{{"request_id", "r"}, {"max_tokens", c.max_tokens}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->max_tokens, c.expected);
  }
  // Each member here has the wrong type and falls back: an object gives no tools, the string
  // "true" leaves thinking off, a non-list gives no messages, and a number gives no
  // conversation_id.
  auto r = inference::read_request(Json{{"request_id", "r"},
                                        {"tools", Json::object()},
                                        {"enable_thinking", "true"},
                                        {"messages", "not a list"},
                                        {"conversation_id", 7}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->tools);
  EXPECT_FALSE(r->enable_thinking);
  EXPECT_TRUE(r->messages.empty());
  EXPECT_FALSE(r->conversation_id);
  EXPECT_EQ(r->max_tokens, 512u);
  // Unlike the object above, an empty array keeps tools present, so absent and empty stay
  // distinct.
  auto empty_tools = inference::read_request(Json{{"request_id", "r"}, {"tools", Json::array()}});
  ASSERT_TRUE(empty_tools && empty_tools->tools);
  EXPECT_EQ(*empty_tools->tools, Json::array());
}

class InferenceHandler : public ::testing::Test {
 protected:
  // The rows are set before install looks up kModel's file name and size.
  void SetUp() override {
    use_test_rows();
    // The context size of 2048 reappears as "ctxSize" in the log record.
    runtime::set_active_config(runtime::ActiveConfig{kModel, dv::llama::server::ServerOpts{"auto", "f16", 2048}});
    fs::create_directories(profile / "models");
    install(kModel);
    // The handler gets the sender; frames() drains the receiver.
    auto [s, r] = dv::ws::outbox::make(rt.executor());
    sender.emplace(std::move(s));
    receiver.emplace(std::move(r));
  }
  void TearDown() override { runtime::unload(); }

  // A model as a finished download leaves it: a sparse file of the row's size and its marker.
  void install(const std::string& id) {
    const auto row = model::chat().spec(id).value();
    const fs::path file = profile / "models" / std::string(row.file);
    { std::ofstream out(file); }
    fs::resize_file(file, row.size);
    testkit::write_file(dv::download::verified_marker(file), std::string(kDigest));
  }

  void run(Json frame) {
    dv::ws::Ctx ctx{dv::host::Paths(profile.path()), events};
    // block_on returns once the handler has finished, so frames() and records() see everything it
    // sent or logged.
    rt.block_on(inference::handle(std::move(frame), ctx, *sender));
  }
  std::vector<Json> frames() {
    std::vector<Json> out;
    while (auto m = receiver->try_recv()) out.push_back(dv::json::read(m->data).value());
    return out;
  }
  std::vector<Json> records() {
    std::vector<Json> out;
    // Each line of the profile's logs.jsonl is one JSON record.
    std::ifstream in(profile / "logs.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(dv::json::read(line).value());
    return out;
  }

  // As the first member, env is constructed before the others and destroyed after them.
  llama_support::StandinEnv env;
  testkit::TempDir profile;
  std::shared_ptr<ws_test::RecordingEvents> events = std::make_shared<ws_test::RecordingEvents>();
  dv::rt::Runtime rt{ws_test::small_runtime()};
  std::optional<dv::ws::outbox::Sender> sender;
  std::optional<dv::ws::outbox::Receiver> receiver;
};

TEST_F(InferenceHandler, StreamsFramesThenLogsOneRecord) {
  // max_tokens 0 must pass through as 0, not the 512 fallback, both to the server body and to the
  // record's "maxTokens".
  run(Json{{"type", "inference_request"},
           {"request_id", "r1"},
           {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
           {"tools", Json::array()},
           {"max_tokens", 0},
           {"enable_thinking", true},
           {"conversation_id", "c9"}});
  EXPECT_EQ(frames(), (std::vector<Json>{
                          Json{{"action", "inference_result"}, {"request_id", "r1"}, {"delta", "Hello"}},
                          Json{{"action", "inference_result"}, {"request_id", "r1"}, {"delta", " there"}},
                          Json{{"action", "inference_result"}, {"request_id", "r1"}, {"done", true}},
                      }));
  auto body = env.standin.chat_bodies().at(0);
  EXPECT_EQ(body["max_tokens"], 0);
  EXPECT_EQ(body["tools"], Json::array());
  // Thinking enabled shows in the body as reasoning_format "deepseek".
  EXPECT_EQ(body["reasoning_format"], "deepseek");
  EXPECT_EQ(env.standin.runs().at(0)["args"][1], (profile / "models" / "Qwen3.5-4B-Q4_K_M.gguf").string());

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["kind"], "inference");
  Json entry = recs[0]["entry"];
  ASSERT_TRUE(entry["durationMs"].is_number_unsigned());
  // The duration varies between runs, so it is zeroed before the dump is compared; the text
  // comparison also pins the key order.
  entry["durationMs"] = 0;
  EXPECT_EQ(entry.dump(),
            R"({"source":"backend","model":"qwen3.5-4b-q4","messageCount":1,"toolCount":0,"maxTokens":0,)"
            R"("ctxSize":2048,"durationMs":0,"conversationId":"c9","status":"ok","toolsCalled":0,)"
            R"("promptTokens":7,"completionTokens":2})");
  EXPECT_EQ(events->inference_starts(), 1u);
  ASSERT_EQ(events->inference_logs().size(), 1u);
  EXPECT_EQ(events->inference_logs()[0]["status"], "ok");
}

TEST_F(InferenceHandler, ToolCallsArriveWithTheCompletionFrame) {
  // The tool call with index 1 arrives first, yet the completion frame lists the calls by index,
  // "a" then "b". The reasoning content goes out at once as a thinking_delta.
  env.standin.script(Json{
      {"chat",
       {{"lines",
         {R"(data: {"choices":[{"delta":{"reasoning_content":"hmm","tool_calls":[{"index":1,"id":"b","function":{"name":"two","arguments":"{}"}}]}}]})",
          R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"one","arguments":"{\"x\":1}"}}]}}]})"}}}}});
  run(Json{{"request_id", "r2"}});
  EXPECT_EQ(frames(),
            (std::vector<Json>{
                Json{{"action", "inference_result"}, {"request_id", "r2"}, {"thinking_delta", "hmm"}},
                Json{{"action", "inference_result"},
                     {"request_id", "r2"},
                     {"done", true},
                     {"tool_calls", Json::array({Json{{"id", "a"}, {"name", "one"}, {"arguments", "{\"x\":1}"}},
                                                 Json{{"id", "b"}, {"name", "two"}, {"arguments", "{}"}}})}},
            }));
  // The request has no messages, no max_tokens and no conversation_id, so the record shows 0, the
  // 512 fallback and no conversationId. These lines carry no token counts, so promptTokens is left
  // out.
  Json entry = records().at(0)["entry"];
  EXPECT_EQ(entry["toolsCalled"], 2);
  EXPECT_FALSE(entry.contains("promptTokens"));
  EXPECT_FALSE(entry.contains("conversationId"));
  EXPECT_EQ(entry["messageCount"], 0);
  EXPECT_EQ(entry["maxTokens"], 512);
}

TEST_F(InferenceHandler, ServerErrorsReachTheServiceWithTheirCode) {
  const std::string body = R"({"error":{"type":"exceed_context_size_error"}})";
  // The frame carries the server's text and a derived error_code; the record keeps the text, has
  // no code and has no toolsCalled.
  env.standin.script(Json{{"chat", {{"status", 400}, {"body", body}}}});
  run(Json{{"request_id", "r3"}});
  EXPECT_EQ(frames(), (std::vector<Json>{Json{{"action", "inference_result"},
                                              {"request_id", "r3"},
                                              {"error", "llama-server returned 400: " + body},
                                              {"error_code", "context_overflow"}}}));
  Json entry = records().at(0)["entry"];
  EXPECT_EQ(entry["status"], "error");
  EXPECT_EQ(entry["error"], "llama-server returned 400: " + body);
  EXPECT_FALSE(entry.contains("toolsCalled"));
  EXPECT_FALSE(entry.contains("error_code"));
}

TEST_F(InferenceHandler, RefusalsBeforeStreamingLeaveNoTrace) {
  // A request_id that is not a string leaves no id to answer to, so not even an error frame is
  // sent.
  run(Json{{"request_id", 12}});
  EXPECT_TRUE(frames().empty());

  // No active config, a catalogue model that SetUp did not install, and an id the catalogue lacks:
  // each gets an error frame and nothing else.
  runtime::set_active_config(std::nullopt);
  run(Json{{"request_id", "a"}});
  runtime::set_active_config(runtime::ActiveConfig{"gemma-4-e2b-q4", dv::llama::server::ServerOpts{}});
  run(Json{{"request_id", "b"}});
  runtime::set_active_config(runtime::ActiveConfig{"not-a-model", dv::llama::server::ServerOpts{}});
  run(Json{{"request_id", "c"}});
  EXPECT_EQ(frames(), (std::vector<Json>{
                          Json{{"action", "inference_result"}, {"request_id", "a"}, {"error", "radi inference not configured"}},
                          Json{{"action", "inference_result"}, {"request_id", "b"}, {"error", "radi model not downloaded"}},
                          Json{{"action", "inference_result"}, {"request_id", "c"}, {"error", "radi model not downloaded"}},
                      }));
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(events->inference_starts(), 0u);
  EXPECT_TRUE(env.standin.runs().empty());
}

TEST_F(InferenceHandler, AFailedLinkDoesNotStopTheCompletion) {
  env.standin.script(Json{{"chat", {{"repeat", 200}, {"piece", "x"}}}});
  // With the sender failed, all 200 pieces are dropped, yet the completion still runs to the end
  // and is logged as ok.
  sender->fail();
  run(Json{{"request_id", "r4"}});
  EXPECT_TRUE(frames().empty());
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["entry"]["status"], "ok");
}

// The frames of the pieces before a pause reach the outbox while the stream
// is paused, and a stream that fails after its pieces sends their frames
// before its failure frame. The server is killed once both frames are queued
// (or after 10 s, which fails the test).
TEST_F(InferenceHandler, PieceFramesNeverWaitOutAPause) {
  llama_support::two_pieces_then_a_pause(env);
  std::atomic<bool> queued_during_pause{false};
  // The thread polls every 5 ms for up to 10 s. It records whether both piece frames were queued
  // while the stream paused, then abandons starts, which ends the paused stream with a failure.
  std::thread stopper([&] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until && sender->queued_frames() < 2)
      std::this_thread::sleep_for(5ms);
    queued_during_pause = sender->queued_frames() >= 2;
    dv::llama::server::abandon_starts();
  });
  run(Json{{"request_id", "r5"}});
  stopper.join();
  // Starts are allowed again so that later tests can launch the server.
  dv::llama::server::allow_starts();
  EXPECT_TRUE(queued_during_pause);
  const auto got = frames();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Json{{"action", "inference_result"}, {"request_id", "r5"}, {"delta", "a"}}));
  EXPECT_EQ(got[1], (Json{{"action", "inference_result"}, {"request_id", "r5"}, {"delta", "b"}}));
  // The third frame is the failure caused by the abandoned start; only the presence of its error
  // is checked.
  EXPECT_TRUE(got[2].contains("error")) << got[2].dump();
}

TEST_F(InferenceHandler, AFailureFollowsThePiecesBeforeIt) {
  // The third line is an error event that arrives after two content pieces.
  env.standin.script(Json{{"chat",
                           {{"lines",
                             {R"(data: {"choices":[{"delta":{"content":"a"}}]})",
                              R"(data: {"choices":[{"delta":{"content":"b"}}]})",
                              R"(data: {"error":{"code":500,"message":"boom"}})"}}}}});
  run(Json{{"request_id", "r6"}});
  const auto got = frames();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["delta"], "a");
  EXPECT_EQ(got[1]["delta"], "b");
  // The event's error object follows "llama-server error: " as compact JSON, and its frame comes
  // after both delta frames.
  EXPECT_EQ(got[2]["error"], R"(llama-server error: {"code":500,"message":"boom"})");
}

}  // namespace ws_inference_test
}  // namespace

}  // namespace inference_test
