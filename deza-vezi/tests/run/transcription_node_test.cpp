// Realtime transcription frames through a real `deza-vezi run` (the test
// build, with a short session idle limit) and the local test service: the
// service streams audio over the presence link, the commit leaves a "ws_" job
// in the profile's transcribe directory, and refused commits come back as
// error frames.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "node_support.hpp"

namespace {
namespace transcription_node_test {

using namespace node_test;
using testkit::Service;

constexpr const char* kToken = "test-token";

std::string test_program() { return (fs::path(testkit::program_path()).parent_path() / "deza-vezi-test").string(); }

std::string b64(std::string_view bytes) {
  constexpr std::string_view a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (bytes.size() - i == 1) {
    const unsigned v = (unsigned char)bytes[i] << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

json::Json frame(std::string type, std::string id) { return {{"type", std::move(type)}, {"request_id", std::move(id)}}; }

std::vector<fs::path> job_dirs(const fs::path& root) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) dirs.push_back(e.path());
  return dirs;
}

TEST(NodeTranscriptionSessions, StreamedAudioBecomesAQueuedJobAndRefusalsComeBack) {
  Service service;
  Profile profile(service);
  profile.store_token(kToken, "stamp-1");
  Node node(profile, {"DEZA_VEZI_TEST_TRANSCRIBE_IDLE_MS=300"}, true, test_program());
  auto conn = service.wait_connection(0, 30s);
  ASSERT_TRUE(conn) << node.log();

  // Settings, then three chunks of PCM (one of them odd-sized), then the commit.
  json::Json update = frame("transcription_session.update", "rt-1");
  update["session"] = {{"input_sample_rate", 8000}, {"num_speakers", 2},
                       {"input_audio_transcription", {{"language", "en"}}}};
  ASSERT_TRUE(service.send_json(conn->id, update));
  std::string pcm;
  for (int part = 0; part < 3; ++part) {
    std::string chunk(part == 1 ? 4001 : 6000, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 7 + part) & 0xff);
    pcm += chunk;
    json::Json append = frame("input_audio_buffer.append", "rt-1");
    append["audio"] = b64(chunk);
    ASSERT_TRUE(service.send_json(conn->id, append));
  }
  ASSERT_TRUE(service.send_json(conn->id, frame("input_audio_buffer.commit", "rt-1")));
  ASSERT_TRUE(node.wait_log("transcribe: ws job ws_")) << node.log();

  const auto dirs = job_dirs(profile / "transcribe");
  ASSERT_EQ(dirs.size(), 1u);
  const std::string id = dirs[0].filename().string();
  EXPECT_TRUE(std::regex_match(id, std::regex("ws_[0-9a-f]{32}"))) << id;
  EXPECT_NE(node.log().find("transcribe: ws job " + id + " queued"), std::string::npos);
  const std::string wav = testkit::read_file(dirs[0] / "audio.wav");
  ASSERT_EQ(wav.size(), 44 + pcm.size());
  EXPECT_EQ(wav.substr(44), pcm) << "the chunks in the order they were sent";
  EXPECT_EQ(static_cast<unsigned char>(wav[24]) | static_cast<unsigned char>(wav[25]) << 8, 8000);
  auto job = json::parse(testkit::read_file(dirs[0] / "job.json"));
  ASSERT_TRUE(job.ok());
  EXPECT_EQ((*job)["id"], id);
  EXPECT_EQ((*job)["ws_request_id"], "rt-1");
  EXPECT_EQ((*job)["audio_file"], "audio.wav");
  EXPECT_EQ((*job)["params"]["language"], "en");
  EXPECT_EQ((*job)["params"]["num_speakers"], 2);

  // Refusals: a commit nobody opened, a chunk that is not base64, a session left idle.
  const std::size_t from = service.frames().size();
  ASSERT_TRUE(service.send_json(conn->id, frame("input_audio_buffer.commit", "nobody")));
  json::Json bad = frame("input_audio_buffer.append", "rt-2");
  bad["audio"] = "AAA";
  ASSERT_TRUE(service.send_json(conn->id, bad));
  ASSERT_TRUE(service.send_json(conn->id, frame("input_audio_buffer.commit", "rt-2")));
  json::Json idle = frame("input_audio_buffer.append", "rt-3");
  idle["audio"] = "AAAA";
  ASSERT_TRUE(service.send_json(conn->id, idle));
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(service.send_json(conn->id, frame("input_audio_buffer.commit", "rt-3")));

  std::vector<std::string> answers;
  std::size_t next = from;
  for (int i = 0; i < 3; ++i) {
    auto f = service.wait_action(conn->id, "transcription_result", next, 10s);
    ASSERT_TRUE(f) << node.log();
    next = f->seq + 1;
    answers.push_back(f->data);
  }
  EXPECT_EQ(answers[0],
            R"j({"action":"transcription_result","request_id":"nobody","error":"no audio held for this request: )j"
            R"j(none was appended, or it was dropped (idle over 0 s, or 32 sessions already in flight)"})j");
  EXPECT_EQ(answers[1], R"j({"action":"transcription_result","request_id":"rt-2","error":"an audio chunk is not )j"
                        R"j(valid base64 (its length 3 is not a multiple of 4)"})j");
  EXPECT_EQ(answers[2], R"j({"action":"transcription_result","request_id":"rt-3","error":"no audio held for this )j"
                        R"j(request: none was appended, or it was dropped (idle over 0 s, or 32 sessions already in )j"
                        R"j(flight)"})j");
  EXPECT_TRUE(node.wait_log("transcribe: rt-2 answered with an error — an audio chunk is not valid base64"));
  EXPECT_EQ(job_dirs(profile / "transcribe").size(), 1u);

  node.signal(SIGINT);
  auto status = node.wait_exit(20s);
  ASSERT_TRUE(status) << node.log();
  EXPECT_EQ(*status, 0) << node.log();
}

}  // namespace transcription_node_test
}  // namespace
