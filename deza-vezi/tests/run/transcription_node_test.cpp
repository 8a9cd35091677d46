// Realtime transcription frames through a real `deza-vezi run` (the test
// build, with a short session idle limit) and the local test service: the
// service streams audio over the presence link, the commit leaves a "ws_" job
// in the profile's transcribe directory, refused commits come back as error
// frames, and with the generated model the job's progress and done frames
// come back to the service.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "node_support.hpp"
#include "speech_support.hpp"
#include "testkit/base64.hpp"

namespace {
namespace transcription_node_test {

using namespace node_test;
using testkit::Service;

constexpr const char* kToken = "test-token";

// The test build of the program sits beside the program under test and is run by that path.
std::string test_program() { return (fs::path(testkit::program_path()).parent_path() / "deza-vezi-test").string(); }

std::string b64(std::string_view bytes) { return testkit::base64(bytes); }

// Every session frame carries a type and a request_id; the request_id ties a session's update,
// appends and commit to the replies the node sends back.
json::Json frame(std::string type, std::string id) { return {{"type", std::move(type)}, {"request_id", std::move(id)}}; }

// The error_code overload yields an empty list when the transcribe directory does not exist yet,
// instead of throwing; entries come in directory order, so callers index only when there is
// exactly one.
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
  // Idle sessions are dropped after 2 s: long enough that a loaded machine
  // never drops the first session between its frames, short enough for the
  // idle case below.
  Node node(profile, {"DEZA_VEZI_TEST_TRANSCRIBE_IDLE_MS=2000"}, true, test_program());
  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node.log();

  // Settings, then three chunks of PCM (one of them odd-sized), then the commit.
  json::Json update = frame("transcription_session.update", "rt-1");
  update["session"] = {{"input_sample_rate", 8000}, {"num_speakers", 2},
                       {"input_audio_transcription", {{"language", "en"}}}};
  ASSERT_TRUE(service.send_json(conn->id, update));
  // Holds exactly the bytes sent, in order, for comparison with the data section of the job's
  // audio.wav.
  std::string pcm;
  for (int part = 0; part < 3; ++part) {
    // Parts of 6000, 4001 and 6000 bytes make 16001 in all; the odd middle part splits a 16-bit
    // sample across two appends, so only byte-for-byte joining matches.
    std::string chunk(part == 1 ? 4001 : 6000, '\0');
    // The pattern varies with position and part, so chunks joined out of order or cut short would
    // not compare equal below.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 7 + part) & 0xff);
    pcm += chunk;
    json::Json append = frame("input_audio_buffer.append", "rt-1");
    append["audio"] = b64(chunk);
    ASSERT_TRUE(service.send_json(conn->id, append));
  }
  ASSERT_TRUE(service.send_json(conn->id, frame("input_audio_buffer.commit", "rt-1")));
  // The log line marks the commit as handled, so the job directory can be listed after it.
  ASSERT_TRUE(node.wait_log("transcribe: ws job ws_")) << node.log();

  const auto dirs = job_dirs(profile / "transcribe");
  ASSERT_EQ(dirs.size(), 1u);
  const std::string id = dirs[0].filename().string();
  EXPECT_TRUE(std::regex_match(id, std::regex("ws_[0-9a-f]{32}"))) << id;
  EXPECT_NE(node.log().find("transcribe: ws job " + id + " queued"), std::string::npos);
  const std::string wav = testkit::read_file(dirs[0] / "audio.wav");
  // A 44-byte header precedes the data: 44 + 16001 = 16045 bytes expected.
  ASSERT_EQ(wav.size(), 44 + pcm.size());
  EXPECT_EQ(wav.substr(44), pcm) << "the chunks in the order they were sent";
  // Bytes 24 to 27 hold the sample rate, little-endian; the low two bytes suffice for 8000
  // (0x1F40).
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
  // Three characters cannot be base64, which the error text below reports by its length.
  bad["audio"] = "AAA";
  ASSERT_TRUE(service.send_json(conn->id, bad));
  ASSERT_TRUE(service.send_json(conn->id, frame("input_audio_buffer.commit", "rt-2")));
  json::Json idle = frame("input_audio_buffer.append", "rt-3");
  // A valid four-character chunk, so this session is refused only for going idle.
  idle["audio"] = "AAAA";
  ASSERT_TRUE(service.send_json(conn->id, idle));
  // Four seconds is twice the 2000 ms idle limit given to the node, so the rt-3 session is dropped
  // before its commit arrives.
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(service.send_json(conn->id, frame("input_audio_buffer.commit", "rt-3")));

  std::vector<std::string> answers;
  std::size_t next = from;
  // Each search starts just past the reply found before it, so the three answers come back in the
  // order of the three commits.
  for (int i = 0; i < 3; ++i) {
    auto f = service.wait_action(conn->id, "transcription_result", next, kStateLimit);
    ASSERT_TRUE(f) << node.log();
    next = f->seq + 1;
    answers.push_back(f->data);
  }
  EXPECT_EQ(answers[0],
            R"j({"action":"transcription_result","request_id":"nobody","error":"no audio held for this request: )j"
            R"j(none was appended, or it was dropped (idle over 2 s, or 32 sessions already in flight)"})j");
  EXPECT_EQ(answers[1], R"j({"action":"transcription_result","request_id":"rt-2","error":"an audio chunk is not )j"
                        R"j(valid base64 (its length 3 is not a multiple of 4)"})j");
  EXPECT_EQ(answers[2], R"j({"action":"transcription_result","request_id":"rt-3","error":"no audio held for this )j"
                        R"j(request: none was appended, or it was dropped (idle over 2 s, or 32 sessions already in )j"
                        R"j(flight)"})j");
  EXPECT_TRUE(node.wait_log("transcribe: rt-2 answered with an error — an audio chunk is not valid base64"));
  // None of the three refusals left a job directory behind.
  EXPECT_EQ(job_dirs(profile / "transcribe").size(), 1u);

  // SIGINT here and SIGTERM in the other test both must end the node with status 0.
  node.signal(SIGINT);
  auto status = node.wait_exit();
  ASSERT_TRUE(status) << node.log();
  EXPECT_EQ(*status, 0) << node.log();
}


// Keys come in the object's iteration order; the checks below compare whole sequences, so both
// order and any extra key count.
std::vector<std::string> keys_of(const json::Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The PCM of a 16-bit mono WAV file as espeak-ng writes it, and its rate.
std::pair<std::string, std::uint32_t> wav_pcm(const std::string& wav) {
  // Reads a little-endian 32-bit value; the top byte is widened to 32 bits before its shift by 24,
  // so the shift stays within an unsigned type.
  auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at]) | static_cast<unsigned char>(wav[at + 1]) << 8 |
                                      static_cast<unsigned char>(wav[at + 2]) << 16 |
                                      static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 3])) << 24);
  };
  std::uint32_t rate = 0;
  // Chunks start at offset 12, past the RIFF id, its size and the WAVE id; each step needs at
  // least an 8-byte chunk header.
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::string id = wav.substr(at, 4);
    const std::uint32_t size = le32(at + 4);
    // The rate sits 4 bytes into the fmt body, which itself starts 8 bytes after the chunk's id.
    if (id == "fmt ") rate = le32(at + 12);
    // The data is clipped to the bytes the file actually holds, so a size larger than the file
    // cannot read past its end.
    if (id == "data") return {wav.substr(at + 8, std::min<std::size_t>(size, wav.size() - at - 8)), rate};
    // Chunks are padded to an even length: a chunk of size 17 advances 8 + 17 + 1 = 26 bytes.
    at += 8 + size + (size & 1);
  }
  // Without a data chunk the PCM is empty, which the size assertion in the test then rejects.
  return {{}, rate};
}

TEST(NodeTranscriptionSessions, AStreamedRecordingComesBackAsProgressAndDoneFrames) {
  Service service;
  Profile profile(service, "transcribe_model = \"test-transducer\"\n");
  profile.store_token(kToken, "stamp-1");
  if (!speech_support::install_test_model(profile)) GTEST_SKIP() << "python3-onnx and scripts/deps make the test model";
  const fs::path wav = profile / "speech.wav";
  ASSERT_EQ(testkit::run({"espeak-ng", "-w", wav.string(), "one two three. four five six. seven eight nine"}).status, 0);
  const auto [pcm, rate] = wav_pcm(testkit::read_file(wav));
  ASSERT_GT(pcm.size(), 10000u);
  ASSERT_GT(rate, 0u);

  Node node(profile, {"DEZA_VEZI_TEST_STT_SCAN_MS=100"}, true, test_program());
  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node.log();
  ASSERT_TRUE(node.wait_log("transcription model 'test-transducer' ready on CPU")) << node.log();

  const std::size_t from = service.frames().size();
  json::Json update = frame("transcription_session.update", "live-1");
  // The file's own rate is sent, so the node gets the audio as espeak-ng recorded it, without
  // resampling here.
  update["session"] = {{"input_sample_rate", rate}};
  ASSERT_TRUE(service.send_json(conn->id, update));
  // Appends of 32000 bytes; substr clips the last one to what remains.
  for (std::size_t at = 0; at < pcm.size(); at += 32000) {
    json::Json append = frame("input_audio_buffer.append", "live-1");
    append["audio"] = b64(std::string_view(pcm).substr(at, 32000));
    ASSERT_TRUE(service.send_json(conn->id, append));
  }
  ASSERT_TRUE(service.send_json(conn->id, frame("input_audio_buffer.commit", "live-1")));

  std::vector<json::Json> replies;
  std::size_t next = from;
  // Replies are collected until one has done set to true; an error reply fails the test at once
  // instead of waiting on.
  while (replies.empty() || !(replies.back().contains("done") && replies.back()["done"] == true)) {
    auto f = service.wait_action(conn->id, "transcription_result", next, kStateLimit);
    ASSERT_TRUE(f) << node.log();
    next = f->seq + 1;
    replies.push_back(*f->json());
    ASSERT_FALSE(replies.back().contains("error")) << f->data;
  }
  // At least one progress frame must precede the done frame.
  ASSERT_GE(replies.size(), 2u);
  const json::Json& done = replies.back();
  EXPECT_EQ(keys_of(done), (std::vector<std::string>{"action", "request_id", "done", "transcript", "result"}));
  EXPECT_EQ(done["request_id"], "live-1");
  ASSERT_TRUE(done["result"].is_object());
  EXPECT_EQ(done["transcript"], done["result"]["text"]);
  // Two bytes per 16-bit mono sample: for example 96000 bytes at 22050 Hz are 48000 samples, about
  // 2.18 s.
  const double duration = static_cast<double>(pcm.size() / 2) / rate;
  EXPECT_NEAR(done["result"]["duration"].get<double>(), duration, 0.05);

  // One progress frame per chunk of the plan, in order.
  const std::size_t total = replies.size() - 1;
  // Chunk end times must rise strictly from zero and end no later than the audio does.
  double last_end = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const json::Json& p = replies[i];
    SCOPED_TRACE(p.dump());
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{"action", "request_id", "done", "transcript", "progress"}));
    EXPECT_EQ(p["request_id"], "live-1");
    EXPECT_EQ(p["done"], false);
    EXPECT_EQ(keys_of(p["progress"]), (std::vector<std::string>{"chunk", "total", "seconds"}));
    // Chunks are numbered from 1, and each progress frame's total equals the number of progress
    // frames received.
    EXPECT_EQ(p["progress"]["chunk"], i + 1);
    EXPECT_EQ(p["progress"]["total"], total);
    ASSERT_TRUE(p["progress"]["seconds"].is_number_float());
    EXPECT_GT(p["progress"]["seconds"].get<double>(), last_end);
    last_end = p["progress"]["seconds"].get<double>();
  }
  EXPECT_LE(last_end, duration + 0.05);

  // The job stays in the store, completed and marked with the request.
  ASSERT_TRUE(node.wait_log("transcribe: audio.wav [ok]")) << node.log();
  // The streamed commit is the only job in this profile, so its directory is the single entry.
  const auto dirs = job_dirs(profile / "transcribe");
  ASSERT_EQ(dirs.size(), 1u);
  auto job = json::parse(testkit::read_file(dirs[0] / "job.json"));
  ASSERT_TRUE(job.ok());
  EXPECT_EQ((*job)["status"], "completed");
  EXPECT_EQ((*job)["ws_request_id"], "live-1");
  EXPECT_EQ((*job)["transcript_text"], done["transcript"]);

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

}  // namespace transcription_node_test
}  // namespace
