// The realtime session table in-process: the frames it takes, the settings an
// update resets, the limits (audio cap, table size, idle sweep) with a clock
// of the test's own, the commit into a stored "ws_" job, the error frames
// byte for byte, and the strict base64 reader.
#include "session.hpp"

#include <sys/mman.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <regex>
#include <sstream>
#include <vector>

#include "log.hpp"
#include "testkit/base64.hpp"
#include "testkit/testkit.hpp"

namespace session_test {

namespace {
namespace stt_session_test {

namespace fs = std::filesystem;
namespace json = reda_vovu_zira::json;
namespace session = deza_vezi_stt::session;
using deza_vezi_stt::store::Store;
using namespace std::chrono_literals;

// The exact error for a commit with no held session; the first refused-commit frame spells it out
// byte for byte.
constexpr std::string_view kNoSession =
    "no audio held for this request: none was appended, or it was dropped (idle over 600 s, or 32 sessions already "
    "in flight)";

std::string b64(std::string_view bytes) { return testkit::base64(bytes); }

json::Json append_frame(std::string id, std::string audio) {
  return {{"type", "input_audio_buffer.append"}, {"request_id", std::move(id)}, {"audio", std::move(audio)}};
}
json::Json commit_frame(std::string id) { return {{"type", "input_audio_buffer.commit"}, {"request_id", std::move(id)}}; }
json::Json clear_frame(std::string id) { return {{"type", "input_audio_buffer.clear"}, {"request_id", std::move(id)}}; }
json::Json update_frame(std::string id, json::Json settings) {
  return {{"type", "transcription_session.update"}, {"request_id", std::move(id)}, {"session", std::move(settings)}};
}

// Reads a little-endian 32-bit value at the given offset. The top byte is widened before its
// 24-bit shift, so it never lands in a signed int's sign bit. At offset 24 of the 44-byte WAV
// header this is the sample rate.
std::uint32_t le32(const std::string& s, std::size_t at) {
  return (unsigned char)s[at] | (unsigned char)s[at + 1] << 8 | (unsigned char)s[at + 2] << 16 |
         std::uint32_t((unsigned char)s[at + 3]) << 24;
}

// A table over a temporary store, a clock the test moves and the frames it sent.
struct World {
  testkit::TempDir dir;
  Store store{dir / "transcribe"};
  std::vector<std::string> sent;  // compact frames
  // The test's clock; the table reads it through a lambda, and tests move it forward by hand.
  session::Clock::time_point t = session::Clock::time_point{} + 1h;
  // When this is not ok, the random source returns it. Otherwise it fills byte i with 0xa0 + i, so
  // a 16-byte draw gives the id "ws_a0a1…af".
  reda_vovu_zira::Status random_status;
  session::Sessions table;

  // A root lets a test aim the store at a path that is not a directory; otherwise it goes under
  // the temporary directory.
  explicit World(session::Limits limits = {}, fs::path root = {})
      : store(root.empty() ? dir / "transcribe" : root),
        table(store, [this](const json::Json& f) { sent.push_back(json::compact(f)); }, limits,
              [this] { return t; },
              [this](unsigned char* buf, std::size_t len) -> reda_vovu_zira::Status {
                if (!random_status.ok()) return random_status;
                for (std::size_t i = 0; i < len; ++i) buf[i] = static_cast<unsigned char>(0xa0 + i);
                return {};
              }) {}

  // Builds the compact error frame the table should have sent, for comparing with sent.
  std::string error_of(const std::string& id, std::string_view error) {
    return json::compact(session::error_frame(id, std::string(error)));
  }
};

TEST(SttSession, CommitStoresTheAudioAsAWavJobMarkedWithTheRequest) {
  World w;
  // "AAAA" decodes to three zero bytes; appends answer with no job id.
  EXPECT_FALSE(w.table.on_event(append_frame("r1", "AAAA")));
  EXPECT_FALSE(w.table.on_event(append_frame("r1", b64("\x01\x02\x03\x04"))));
  const auto id = w.table.on_event(commit_frame("r1"));
  ASSERT_TRUE(id);
  // "ws_" followed by the 16 fixed random bytes in hex.
  EXPECT_EQ(*id, "ws_a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_TRUE(w.sent.empty()) << "a queued commit answers nothing at once";
  // A commit takes the session out of the table.
  EXPECT_EQ(w.table.size(), 0u);

  const std::string wav = testkit::read_file(w.store.job_dir(*id) / "audio.wav");
  // 44 header bytes plus 3 + 4 decoded bytes.
  ASSERT_EQ(wav.size(), 44u + 7u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // Without an update the sample rate is 16000.
  EXPECT_EQ(le32(wav, 24), 16000u);
  EXPECT_EQ(wav.substr(44), std::string("\0\0\0\x01\x02\x03\x04", 7)) << "chunks in arrival order";

  auto job = w.store.read_job(*id);
  ASSERT_TRUE(job.ok()) << job.error();
  EXPECT_EQ(job->status, deza_vezi_stt::job::JobStatus::Pending);
  EXPECT_EQ(job->audio_file, "audio.wav");
  EXPECT_EQ(job->ws_request_id, "r1");
  EXPECT_EQ(job->params.language, std::nullopt);
  EXPECT_FALSE(job->params.diarize);
  EXPECT_EQ(job->params.num_speakers, std::nullopt);

  // A new append for the same request after its commit starts afresh.
  w.table.on_event(append_frame("r1", "AAAA"));
  // Only the new three bytes are held: the committed audio is gone.
  EXPECT_EQ(w.table.peek("r1")->audio.size(), 3u);
}

TEST(SttSession, TheUpdateSettingsReachTheJobAndTheWavHeader) {
  World w;
  w.table.on_event(update_frame(
      "r", {{"input_sample_rate", 48000}, {"diarize", true}, {"num_speakers", 3},
            {"input_audio_transcription", {{"language", "pt_BR"}}}}));
  w.table.on_event(append_frame("r", "AAAA"));
  const auto id = w.table.on_event(commit_frame("r"));
  ASSERT_TRUE(id);
  EXPECT_EQ(le32(testkit::read_file(w.store.job_dir(*id) / "audio.wav"), 24), 48000u);
  auto job = w.store.read_job(*id);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->params.language, "pt_BR");
  EXPECT_TRUE(job->params.diarize);
  EXPECT_EQ(job->params.num_speakers, 3);
}

// A sample rate is taken only as an integer from 8000 to 48000. num_speakers is taken only as an
// integer within int32, negatives and zero included. A language tag is taken only at 1 to 16 bytes
// with no space or non-ASCII byte. Anything refused or left out goes back to its default: 16000,
// false, none.
TEST(SttSession, UpdateValuesAreReadStrictlyAndOmittedOnesReset) {
  struct Case {
    json::Json settings;
    std::uint32_t rate;
    bool diarize;
    std::optional<std::int32_t> speakers;
    std::optional<std::string> language;
  };
  const std::vector<Case> cases = {
      {{{"input_sample_rate", 8000}}, 8000, false, {}, {}},
      {{{"input_sample_rate", 48000}}, 48000, false, {}, {}},
      {{{"input_sample_rate", 7999}}, 16000, false, {}, {}},
      {{{"input_sample_rate", 48001}}, 16000, false, {}, {}},
      {{{"input_sample_rate", 16000.5}}, 16000, false, {}, {}},
      {{{"input_sample_rate", 8000.0}}, 16000, false, {}, {}},
      {{{"input_sample_rate", "8000"}}, 16000, false, {}, {}},
      {{{"input_sample_rate", -8000}}, 16000, false, {}, {}},
      {{{"diarize", true}}, 16000, true, {}, {}},
      {{{"diarize", "true"}}, 16000, false, {}, {}},
      {{{"num_speakers", 2}}, 16000, false, 2, {}},
      {{{"num_speakers", 2.0}}, 16000, false, {}, {}},
      {{{"num_speakers", -1}}, 16000, false, -1, {}},
      {{{"num_speakers", 0}}, 16000, false, 0, {}},
      {{{"num_speakers", 2147483647}}, 16000, false, 2147483647, {}},
      {{{"num_speakers", -2147483648LL}}, 16000, false, INT32_MIN, {}},
      {{{"num_speakers", 2147483648LL}}, 16000, false, {}, {}},
      {{{"num_speakers", 4294967298LL}}, 16000, false, {}, {}},
      {{{"num_speakers", 18446744073709551615ULL}}, 16000, false, {}, {}},
      {{{"num_speakers", "2"}}, 16000, false, {}, {}},
      {{{"input_audio_transcription", {{"language", "en-US"}}}}, 16000, false, {}, "en-US"},
      {{{"input_audio_transcription", {{"language", "abcdefghij012345"}}}}, 16000, false, {}, "abcdefghij012345"},
      {{{"input_audio_transcription", {{"language", "abcdefghij0123456"}}}}, 16000, false, {}, {}},
      {{{"input_audio_transcription", {{"language", ""}}}}, 16000, false, {}, {}},
      {{{"input_audio_transcription", {{"language", "en US"}}}}, 16000, false, {}, {}},
      {{{"input_audio_transcription", {{"language", "fr\xc3\xa9"}}}}, 16000, false, {}, {}},
      {{{"input_audio_transcription", {{"language", 7}}}}, 16000, false, {}, {}},
      {json::Json::object(), 16000, false, {}, {}},
  };
  World w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    // A session with every setting changed, then the update under test.
    w.table.on_event(update_frame("r", {{"input_sample_rate", 22050}, {"diarize", true}, {"num_speakers", 5},
                                        {"input_audio_transcription", {{"language", "de"}}}}));
    w.table.on_event(append_frame("r", "AAAA"));
    w.table.on_event(update_frame("r", c.settings));
    const auto buf = w.table.peek("r");
    ASSERT_TRUE(buf);
    EXPECT_EQ(buf->sample_rate, c.rate);
    EXPECT_EQ(buf->diarize, c.diarize);
    EXPECT_EQ(buf->num_speakers, c.speakers);
    EXPECT_EQ(buf->language, c.language);
    EXPECT_EQ(buf->audio.size(), 3u) << "an update leaves the audio alone";
    // Clearing drops the session; the next iteration's update opens it again.
    w.table.on_event(clear_frame("r"));
  }
  // An update without a "session" object resets everything too.
  w.table.on_event(update_frame("s", {{"input_sample_rate", 8000}}));
  // A frame with no "session" object still resets the settings, and answers nothing.
  w.table.on_event(json::Json{{"type", "transcription_session.update"}, {"request_id", "s"}});
  EXPECT_EQ(w.table.peek("s")->sample_rate, 16000u);
  EXPECT_TRUE(w.sent.empty());
}

TEST(SttSession, AMalformedLanguageTagIsLoggedByItsLengthOnly) {
  std::ostringstream logged;
  reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  World w;
  w.table.on_event(update_frame("r", {{"input_audio_transcription", {{"language", "en US; rm -rf"}}}}));
  // Restores a stderr sink so later tests do not write into the local stream.
  reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // 13 is the byte length of the refused tag; the tag text itself never reaches the log.
  EXPECT_NE(logged.str().find("transcribe: ignoring a malformed language tag (13 bytes)"), std::string::npos)
      << logged.str();
  EXPECT_EQ(logged.str().find("rm -rf"), std::string::npos);
  ASSERT_TRUE(w.table.peek("r"));
}

TEST(SttSession, RefusedCommitsAnswerWithTheirErrorFrame) {
  World w;
  // Never opened.
  EXPECT_FALSE(w.table.on_event(commit_frame("unknown")));
  // Cleared before the commit.
  w.table.on_event(append_frame("c", "AAAA"));
  w.table.on_event(clear_frame("c"));
  EXPECT_FALSE(w.table.on_event(commit_frame("c")));
  // Opened by an update only.
  w.table.on_event(update_frame("u", {{"diarize", true}}));
  EXPECT_FALSE(w.table.on_event(commit_frame("u")));
  // Committed twice.
  w.table.on_event(append_frame("d", "AAAA"));
  EXPECT_TRUE(w.table.on_event(commit_frame("d")));
  EXPECT_FALSE(w.table.on_event(commit_frame("d")));

  ASSERT_EQ(w.sent.size(), 4u);
  EXPECT_EQ(w.sent[0],
            R"j({"action":"transcription_result","request_id":"unknown","error":"no audio held for this request: none )j"
            R"j(was appended, or it was dropped (idle over 600 s, or 32 sessions already in flight)"})j");
  EXPECT_EQ(w.sent[1], w.error_of("c", kNoSession));
  // A session opened only by an update gets its own message, not the no-session text.
  EXPECT_EQ(w.sent[2], w.error_of("u", "no audio was appended to this request"));
  EXPECT_EQ(w.sent[3], w.error_of("d", kNoSession));
}

TEST(SttSession, AnInvalidChunkRefusesTheSessionUntilItsCommit) {
  World w;
  w.table.on_event(append_frame("r", "AAAA"));
  // '*' at offset 2 refuses the session: the held audio is dropped, and the third append is not
  // added.
  w.table.on_event(append_frame("r", "AA*A"));
  w.table.on_event(append_frame("r", "AAAA"));
  const auto buf = w.table.peek("r");
  ASSERT_TRUE(buf);
  EXPECT_TRUE(buf->audio.empty()) << "the held audio is dropped at the refusal";
  EXPECT_FALSE(w.table.on_event(commit_frame("r")));
  ASSERT_EQ(w.sent.size(), 1u);
  EXPECT_EQ(w.sent[0], w.error_of("r", "an audio chunk is not valid base64 ('*' at offset 2 is not a base64 digit)"));
  // A refused session stores nothing, and the store's root directory is never even created.
  EXPECT_FALSE(fs::exists(w.store.root())) << "nothing was stored";
}

TEST(SttSession, TheAudioCapCountsDecodedBytesAndJudgesLongTextsByLength) {
  session::Limits limits;
  limits.audio_cap = 12;
  // 0 s because the 12-byte cap is under a second. The large-text test gives the rule: 134217728 /
  // (16000 × 2) ≈ 4194.3 rounds to 4194 s.
  const std::string too_long =
      "the audio is longer than this node takes in one session (0 s at 16000 Hz); none of it was transcribed";
  {
    SCOPED_TRACE("chunks adding up to the cap exactly");
    World w(limits);
    w.table.on_event(append_frame("r", b64("123456")));
    w.table.on_event(append_frame("r", b64("789012")));
    EXPECT_EQ(w.table.peek("r")->audio, "123456789012");
    EXPECT_TRUE(w.table.on_event(commit_frame("r")));
  }
  {
    SCOPED_TRACE("one byte over the cap");
    World w(limits);
    w.table.on_event(append_frame("r", b64("123456")));
    w.table.on_event(append_frame("r", b64("7890123")));
    EXPECT_FALSE(w.table.on_event(commit_frame("r")));
    EXPECT_EQ(w.sent, std::vector<std::string>{w.error_of("r", too_long)});
  }
  {
    SCOPED_TRACE("a text too long to fit is refused before it is decoded");
    World w(limits);
    // Twenty characters estimate to 20 / 4 × 3 = 15 bytes, over 12, so the text is refused without
    // decoding.
    w.table.on_event(append_frame("r", "********************"));  // 20 bytes: 15 > 12
    EXPECT_FALSE(w.table.on_event(commit_frame("r")));
    EXPECT_EQ(w.sent, std::vector<std::string>{w.error_of("r", too_long)});
  }
  {
    SCOPED_TRACE("the estimate allows 12, the text decodes to 11");
    World w(limits);
    // Eleven bytes encode to sixteen characters ending in "="; the estimate of 12 fits, and
    // decoding yields 11.
    w.table.on_event(append_frame("r", b64("12345678901")));
    EXPECT_EQ(w.table.peek("r")->audio.size(), 11u);
  }
}

TEST(SttSession, ASingleChunkOfTheWholeCapIsRefusedByItsLength) {
  // 134217728 bytes encode to 178956972 characters ending in one "=": the
  // estimate from the length comes out one byte above the cap. The text lies
  // in untouched anonymous memory (read as zero bytes): judged by its length
  // alone, it is never read, so it costs no memory either.
  const std::size_t text_len = (134217728 + 2) / 3 * 4;
  // MAP_NORESERVE and a mapping that is never written let the 178956972-byte text exist without
  // real memory behind it.
  void* mem = ::mmap(nullptr, text_len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  const std::string_view text(static_cast<const char*>(mem), text_len);
  World w;
  w.table.append("big", text);
  EXPECT_EQ(w.table.peek("big")->error,
            "the audio is longer than this node takes in one session (4194 s at 16000 Hz); none of it was transcribed");
  // At 8000 Hz the text names 8388 s.
  w.table.on_event(update_frame("slow", {{"input_sample_rate", 8000}}));
  // 134217728 / (8000 × 2) ≈ 8388.6 rounds to 8388 s.
  w.table.append("slow", text);
  EXPECT_EQ(w.table.peek("slow")->error,
            "the audio is longer than this node takes in one session (8388 s at 8000 Hz); none of it was transcribed");
  ::munmap(mem, text_len);
}

// A table full at 32 drops a 33rd request, whether it comes by append or by update, and logs its
// id.
TEST(SttSession, AtMostThirtyTwoSessionsAndTheThirtyThirdIsDropped) {
  std::ostringstream logged;
  reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  World w;
  for (int i = 0; i < 32; ++i) w.table.on_event(append_frame("r" + std::to_string(i), "AAAA"));
  w.table.on_event(append_frame("r32", "AAAA"));
  w.table.on_event(update_frame("r33", {{"diarize", true}}));
  reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  EXPECT_EQ(w.table.size(), 32u);
  EXPECT_FALSE(w.table.peek("r32"));
  EXPECT_NE(logged.str().find("transcribe: 32 sessions in flight — dropping r32"), std::string::npos) << logged.str();
  EXPECT_NE(logged.str().find("transcribe: 32 sessions in flight — dropping r33"), std::string::npos);
  // The held sessions still take audio.
  w.table.on_event(append_frame("r5", "AAAA"));
  // 3 earlier bytes plus 3 new ones.
  EXPECT_EQ(w.table.peek("r5")->audio.size(), 6u);

  EXPECT_FALSE(w.table.on_event(commit_frame("r32")));
  EXPECT_EQ(w.sent, std::vector<std::string>{w.error_of("r32", kNoSession)});
  // Committing r0 frees a slot, so r32 can then open and commit.
  EXPECT_TRUE(w.table.on_event(commit_frame("r0")));
  w.table.on_event(append_frame("r32", "AAAA"));
  EXPECT_TRUE(w.table.on_event(commit_frame("r32")));
}

// A session idle for the limit or longer is dropped by the next append, update or commit; a clear
// never sweeps.
TEST(SttSession, IdleSessionsAreSweptByAppendUpdateAndCommitButNotByClear) {
  World w;
  const auto idle = session::Limits{}.idle;
  w.table.on_event(append_frame("old", "AAAA"));
  // One nanosecond short of the limit, so the update's sweep keeps "old".
  w.t += idle - 1ns;
  w.table.on_event(update_frame("other", {}));
  EXPECT_TRUE(w.table.peek("old")) << "just under the limit";
  w.t += 1ns;
  w.table.on_event(clear_frame("nobody"));
  EXPECT_TRUE(w.table.peek("old")) << "a clear does not sweep";
  w.table.on_event(append_frame("third", "AAAA"));
  // Exactly at the limit: the append's sweep drops "old".
  EXPECT_FALSE(w.table.peek("old"));
  EXPECT_TRUE(w.table.peek("other"));

  // An append or update refreshes a session.
  w.t += idle - 1s;
  w.table.on_event(append_frame("other", "AAAA"));
  w.t += idle - 1s;
  EXPECT_TRUE(w.table.on_event(commit_frame("other")));
  // "third" was last touched two steps ago, 2·idle − 2 s, past the limit, so the commit's sweep
  // dropped it first.
  EXPECT_FALSE(w.table.on_event(commit_frame("third")));
  EXPECT_EQ(w.sent, std::vector<std::string>{w.error_of("third", kNoSession)});
}

TEST(SttSession, AFailingRandomSourceOrStoreAnswersCouldNotBeQueued) {
  {
    World w;
    w.random_status = reda_vovu_zira::fail("Function not implemented");
    w.table.on_event(append_frame("r", "AAAA"));
    // The failing random source is reported inside "could not be queued".
    EXPECT_FALSE(w.table.on_event(commit_frame("r")));
    EXPECT_EQ(w.sent, std::vector<std::string>{
                          w.error_of("r", "the transcription could not be queued: Function not implemented")});
  }
  {
    // The transcribe directory's place is taken by a file.
    testkit::TempDir other;
    testkit::write_file(other / "transcribe", "not a directory");
    // The store root points at a file, so writing the job fails; the session is still removed from
    // the table.
    World w({}, other / "transcribe");
    w.table.on_event(append_frame("r", "AAAA"));
    EXPECT_FALSE(w.table.on_event(commit_frame("r")));
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_TRUE(w.sent[0].starts_with(
        R"j({"action":"transcription_result","request_id":"r","error":"the transcription could not be queued: )j"))
        << w.sent[0];
    EXPECT_EQ(w.table.size(), 0u);
  }
}

// Frames missing a string type, a string request id or string audio, or with an unknown type,
// change nothing and answer nothing.
TEST(SttSession, FramesThatAreNotRealtimeRequestsAreIgnored) {
  World w;
  const std::vector<json::Json> frames = {
      json::Json::array(),
      {{"type", "input_audio_buffer.append"}, {"audio", "AAAA"}},
      {{"type", "input_audio_buffer.append"}, {"request_id", 7}, {"audio", "AAAA"}},
      {{"type", "input_audio_buffer.append"}, {"request_id", "r"}},
      {{"type", "input_audio_buffer.append"}, {"request_id", "r"}, {"audio", 1}},
      {{"type", "input_audio_buffer.flush"}, {"request_id", "r"}, {"audio", "AAAA"}},
      {{"type", 1}, {"request_id", "r"}},
      {{"request_id", "r"}, {"audio", "AAAA"}},
      {{"type", "input_audio_buffer.commit"}},
  };
  for (const auto& f : frames) EXPECT_FALSE(w.table.on_event(f)) << f.dump();
  EXPECT_EQ(w.table.size(), 0u);
  EXPECT_TRUE(w.sent.empty());
}

TEST(SttSessionBase64, DecodesWhatTheStandardEncodingWrites) {
  std::string bytes;
  // Lengths 0 to 63 cover all three padding forms against the standard encoder.
  for (int i = 0; i < 64; ++i) {
    std::string out;
    ASSERT_TRUE(session::decode_base64_into(b64(bytes), out).ok()) << i;
    EXPECT_EQ(out, bytes) << i;
    bytes += static_cast<char>(i * 37 + 250);
  }
  std::string out = "kept";
  // "+/8=" decodes to 0xfb 0xff, appended after the bytes already in out.
  ASSERT_TRUE(session::decode_base64_into("+/8=", out).ok());
  EXPECT_EQ(out, std::string("kept\xfb\xff", 6)) << "decoded bytes are appended";
}

// Each refusal names the first offending offset and leaves out as it was.
TEST(SttSessionBase64, RefusesEverythingOutsideTheStrictForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AAA", "its length 3 is not a multiple of 4"},
      {"AAAAA", "its length 5 is not a multiple of 4"},
      {"AA=A", "padding at offset 2 before the end"},
      {"A===", "padding at offset 1 before the end"},
      {"====", "padding at offset 0 before the end"},
      {"AA==AAAA", "padding at offset 2 before the end"},
      {"AAAA-_AA", "'-' at offset 4 is not a base64 digit"},
      {"AAA\n", "byte 0x0a at offset 3 is not a base64 digit"},
      {"AA A", "byte 0x20 at offset 2 is not a base64 digit"},
      {std::string("AA\0A", 4), "byte 0x00 at offset 2 is not a base64 digit"},
      {"AAA\xc3", "byte 0xc3 at offset 3 is not a base64 digit"},
      {"AB==", "the last digit at offset 1 carries bits past the end of the data"},
      {"AAB=", "the last digit at offset 2 carries bits past the end of the data"},
  };
  for (const auto& [text, reason] : cases) {
    std::string out = "x";
    const auto got = session::decode_base64_into(text, out);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error(), reason) << text;
    EXPECT_EQ(out, "x") << "a refusal appends nothing";
  }
}

}  // namespace stt_session_test
}  // namespace

}  // namespace session_test
