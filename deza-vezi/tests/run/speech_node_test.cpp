// Speech-to-text through a real `deza-vezi run` (the test build, whose speech
// catalog lists the transducer generated at build time) against the local
// test service: the model announced and loaded on the real toolkit, a
// submitted job transcribed with its live status and records, a job that
// cannot be decoded, and a model the toolkit refuses.
#include <gtest/gtest.h>

#include <fstream>

#include "audio.hpp"
#include "job.hpp"
#include "node_support.hpp"
#include "speech_support.hpp"
#include "store.hpp"
#include "stt_model/catalog/catalog.hpp"

namespace {
namespace speech_node_test {

using namespace node_test;
using testkit::Service;

constexpr const char* kToken = "test-token";

std::string test_program() { return (fs::path(testkit::program_path()).parent_path() / "deza-vezi-test").string(); }

using speech_support::install_test_model;

std::vector<std::string> node_env() {
  return {"DEZA_VEZI_TOKEN=" + std::string(kToken), "DEZA_VEZI_TEST_STT_SCAN_MS=100"};
}

testkit::RunResult cli(const Profile& profile, std::vector<std::string> args) {
  args.insert(args.begin(), test_program());
  testkit::RunOptions o;
  o.env = {"DEZA_VEZI_DIR=" + profile.dir().string(), "HOME=" + profile.dir().string()};
  o.timeout_ms = 120000;
  return testkit::run(args, o);
}

TEST(NodeSpeech, LoadsTheModelAnnouncesItAndTranscribesASubmittedFile) {
  Service service;
  Profile profile(service, "transcribe_model = \"test-transducer\"\n");
  profile.store_token(kToken, "stamp-1");
  if (!install_test_model(profile)) GTEST_SKIP() << "python3-onnx and scripts/deps make the test model";
  const fs::path wav = profile / "speech.wav";
  ASSERT_EQ(testkit::run({"espeak-ng", "-w", wav.string(), "one two three four"}).status, 0);

  Node node(profile, node_env(), true, test_program());
  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node.log();
  auto hs = service.handshakes().at(conn->handshake_seq);
  EXPECT_EQ(hs.query_param("transcribe_capable"), "true");
  EXPECT_EQ(hs.query_param("transcribe_model"), "test-transducer");
  EXPECT_TRUE(node.wait_log("transcribe: execution provider Auto")) << node.log();
  ASSERT_TRUE(node.wait_log("transcription model 'test-transducer' ready on CPU")) << node.log();
  EXPECT_TRUE(eventually([&] {
    return profile.status_is([](const json::Json& s) {
      return s.value("transcribe_model_state", "") == "✓ loaded (test-transducer, CPU)";
    });
  })) << node.log();

  // The command waits for the running node to do the work.
  auto submitted = cli(profile, {"transcribe", "submit", wav.string(), "--wait", "--json"});
  ASSERT_EQ(submitted.status, 0) << submitted.err << node.log();
  auto result = json::parse(submitted.out);
  ASSERT_TRUE(result.ok()) << submitted.out;
  EXPECT_TRUE(result->contains("text"));
  EXPECT_GT(result->value("duration", 0.0), 0.5);
  EXPECT_TRUE(node.wait_log("transcribe: started")) << node.log();
  EXPECT_TRUE(node.wait_log("transcribe: speech.wav [ok]")) << node.log();
  EXPECT_TRUE(eventually([&] {
    return profile.status_is([](const json::Json& s) {
      return s.value("transcribe_in_flight", 1) == 0 && s.contains("last_transcribe_at") &&
             s["last_transcribe_at"].is_number();
    });
  }));
  const std::string logs = testkit::read_file(profile / "logs.jsonl");
  EXPECT_NE(logs.find(R"("kind":"transcribe","entry":{"model":"test-transducer","file":"speech.wav","status":"ok")"),
            std::string::npos)
      << logs;

  // Audio that is no audio fails with the decoder's text, and the node goes on.
  testkit::write_file(profile / "notes.wav", "this is not audio");
  auto bad = cli(profile, {"transcribe", "submit", (profile / "notes.wav").string(), "--wait"});
  EXPECT_EQ(bad.status, 1) << bad.out;
  EXPECT_NE(bad.err.find("error: "), std::string::npos) << bad.err;
  EXPECT_TRUE(node.wait_log("transcribe: notes.wav [error]")) << node.log();

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

TEST(NodeSpeech, AJobLeftRunningResumesFromItsCheckpointsAndAnUnreadableOneBlocksNothing) {
  // What a node killed after its only chunk leaves: the chunk checkpointed,
  // the job still running. The next node recognises nothing again.
  Service service;
  Profile profile(service, "transcribe_model = \"test-transducer\"\n");
  profile.store_token(kToken, "stamp-1");
  if (!install_test_model(profile)) GTEST_SKIP() << "python3-onnx and scripts/deps make the test model";
  const fs::path wav = profile / "speech.wav";
  ASSERT_EQ(testkit::run({"espeak-ng", "-w", wav.string(), "resume me"}).status, 0);
  const std::string bytes = testkit::read_file(wav);
  auto signal = deza_vezi_stt::audio::decode_to_mono_16k(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      std::string("wav"));
  ASSERT_TRUE(signal.ok()) << signal.error();
  const float duration = static_cast<float>(signal->size()) / 16000.0f;

  deza_vezi_stt::store::Store store(profile / "transcribe");
  ASSERT_TRUE(store.put_audio("resumed", bytes, "speech.wav").ok());
  auto job = deza_vezi_stt::job::Job::create("resumed", "speech.wav", {});
  job.status = deza_vezi_stt::job::JobStatus::Running;
  deza_vezi_stt::job::Chunk chunk;
  chunk.start_s = 0.0f;
  chunk.end_s = duration;
  chunk.done = true;
  deza_vezi_stt::result::Segment seg;
  seg.end = duration;
  seg.text = "checkpointed before the stop";
  chunk.segments.push_back(seg);
  job.chunks.push_back(chunk);
  ASSERT_TRUE(store.write_job(job).ok());
  // A job directory whose job.json does not read.
  fs::create_directories(profile / "transcribe" / "broken");
  testkit::write_file(profile / "transcribe" / "broken" / "job.json", "{not json");

  Node node(profile, node_env(), true, test_program());
  ASSERT_TRUE(node.wait_log("transcribe: speech.wav [ok]")) << node.log();
  auto done = store.read_job("resumed");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->status, deza_vezi_stt::job::JobStatus::Completed);
  EXPECT_EQ(done->transcript_text, "checkpointed before the stop");
  EXPECT_FALSE(fs::exists(profile / "transcribe" / "resumed" / "attempts"));
  EXPECT_EQ(testkit::read_file(profile / "transcribe" / "broken" / "job.json"), "{not json");
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

TEST(NodeSpeech, ASigtermDuringAJobEndsTheNodeAndTheJobResumesAtTheNextStart) {
  Service service;
  Profile profile(service, "transcribe_model = \"test-transducer\"\n");
  profile.store_token(kToken, "stamp-1");
  if (!install_test_model(profile)) GTEST_SKIP() << "python3-onnx and scripts/deps make the test model";
  // Ten minutes of speech: two chunks of up to 300 s.
  const fs::path phrase = profile / "phrase.wav", spoken = profile / "spoken.wav", wav = profile / "long.wav";
  ASSERT_EQ(testkit::run({"espeak-ng", "-w", spoken.string(), "The quick brown fox jumps over the lazy dog."}).status, 0);
  ASSERT_EQ(testkit::run({"sox", spoken.string(), "-r", "16000", "-c", "1", "-b", "16", phrase.string(), "pad", "0",
                          "1.2"})
                .status,
            0);
  ASSERT_EQ(testkit::run({"sox", phrase.string(), wav.string(), "repeat", "199", "trim", "0", "600"}).status, 0);

  std::string id;
  std::string stopped_log;
  {
    Node node(profile, node_env(), true, test_program());
    ASSERT_TRUE(node.wait_log("transcription model 'test-transducer' ready on CPU")) << node.log();
    auto submitted = cli(profile, {"transcribe", "submit", wav.string()});
    ASSERT_EQ(submitted.status, 0) << submitted.err;
    id = submitted.out.substr(0, submitted.out.find('\n'));
    // The job starts once its ten minutes are decoded and split into chunks.
    ASSERT_TRUE(node.wait_log("transcribe: started", 1, 10min)) << node.log();
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait_exit(), 0) << node.log();
    stopped_log = node.log();
  }
  deza_vezi_stt::store::Store store(profile / "transcribe");
  auto left = store.read_job(id);
  ASSERT_TRUE(left.ok()) << left.error();
  // The shutdown does not wait for the chunk past its grace; a machine fast
  // enough to finish the job within it leaves nothing to resume.
  if (left->status == deza_vezi_stt::job::JobStatus::Completed) return;
  EXPECT_EQ(left->status, deza_vezi_stt::job::JobStatus::Running);
  // The node ended with the chunk still being recognised: it left it busy.
  EXPECT_NE(stopped_log.find("thread(s) still busy at shutdown; they finish on their own"), std::string::npos)
      << stopped_log;

  // The next node takes the job up again and keeps its plan. Ten minutes of
  // audio on a loaded two-core machine can take well over a minute.
  Node again(profile, node_env(), true, test_program());
  ASSERT_TRUE(again.wait_log("transcribe: long.wav [ok]", 1, 10min)) << again.log();
  EXPECT_EQ(again.log().find("no longer matches"), std::string::npos) << again.log();
  auto done = store.read_job(id);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->status, deza_vezi_stt::job::JobStatus::Completed);
  EXPECT_EQ(done->chunks.size(), left->chunks.size());
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0) << again.log();
}

TEST(NodeSpeech, OffStopsOnlyTheAnnouncement) {
  Service service;
  Profile profile(service, "transcribe_model = \"test-transducer\"\ntranscribe_enabled = false\n");
  profile.store_token(kToken, "stamp-1");
  if (!install_test_model(profile)) GTEST_SKIP() << "python3-onnx and scripts/deps make the test model";
  Node node(profile, node_env(), true, test_program());
  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node.log();
  EXPECT_EQ(service.handshakes().at(conn->handshake_seq).query_param("transcribe_capable"), "false");
  // The service still runs the node's own jobs.
  EXPECT_TRUE(node.wait_log("transcription model 'test-transducer' ready on CPU")) << node.log();
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

TEST(NodeSpeech, ACatalogModelOfSparseFilesReachesTheToolkitsRefusal) {
  Service service;
  Profile profile(service, "transcribe_model = \"parakeet-tdt-0.6b-v3\"\n");
  profile.store_token(kToken, "stamp-1");
  if (!install_test_model(profile)) GTEST_SKIP() << "python3-onnx and scripts/deps make the test model";
  // The catalog's files as finished downloads leave them: the sizes and markers, no content.
  ASSERT_TRUE(speech_support::place_sparse(profile.dir(), "parakeet-tdt-0.6b-v3"));
  Node node(profile, node_env(), true, test_program());
  ASSERT_TRUE(service.wait_connection(0, kStateLimit)) << node.log();
  ASSERT_TRUE(node.wait_log("transcription model 'parakeet-tdt-0.6b-v3' warmup failed: ")) << node.log();
  EXPECT_TRUE(eventually([&] {
    return profile.status_is([](const json::Json& s) {
      return s.value("transcribe_model_state", "").rfind("✗ failed: sherpa-onnx", 0) == 0;
    });
  })) << node.log();
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

TEST(NodeSpeech, WithoutTheToolkitTheNodeRunsWithSpeechOff) {
  // The program alone in a directory: no toolkit beside it, none on the system.
  Service service;
  Profile profile(service, "transcribe_model = \"test-transducer\"\n");
  profile.store_token(kToken, "stamp-1");
  if (!install_test_model(profile)) GTEST_SKIP() << "python3-onnx and scripts/deps make the test model";
  const fs::path lone = profile / "bin" / "deza-vezi-test";
  fs::create_directories(lone.parent_path());
  fs::copy_file(test_program(), lone);
  Node node(profile, node_env(), true, lone.string());
  ASSERT_TRUE(service.wait_connection(0, kStateLimit)) << node.log();
  ASSERT_TRUE(node.wait_log("transcription model 'test-transducer' warmup failed: ")) << node.log();
  EXPECT_TRUE(eventually([&] {
    return profile.status_is([](const json::Json& s) {
      const std::string state = s.value("transcribe_model_state", "");
      return state.rfind("✗ failed: ", 0) == 0 && state.find("libsherpa-onnx-c-api.so") != std::string::npos;
    });
  })) << node.log();
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

}  // namespace speech_node_test
}  // namespace
