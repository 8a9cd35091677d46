// The job record's text form: golden texts, the reader's rules and errors,
// and write-read-write stability.
#include "job.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace job_test {

namespace {
namespace stt_job_test {

using deza_vezi_stt::job::Chunk;
using deza_vezi_stt::job::Job;
using deza_vezi_stt::job::JobParams;
using deza_vezi_stt::job::JobStatus;
using deza_vezi_stt::result::Segment;
using deza_vezi_stt::result::Word;
namespace job = deza_vezi_stt::job;

Job fresh() {
  Job j;
  j.id = "job_0123456789abcdef01234567";
  j.audio_file = "talk.mp3";
  j.created_at = 1700000000000;
  j.updated_at = 1700000000123;
  return j;
}

constexpr const char* kFresh = R"({
  "id": "job_0123456789abcdef01234567",
  "status": "pending",
  "params": {
    "language": null,
    "diarize": false,
    "num_speakers": null
  },
  "audio_file": "talk.mp3",
  "created_at": 1700000000000,
  "updated_at": 1700000000123,
  "detected_language": null,
  "audio_duration_s": null,
  "transcript_text": null,
  "chunks": [],
  "diarization": [],
  "error": null,
  "ws_request_id": null
})";

Job full() {
  Job j = fresh();
  j.status = JobStatus::Completed;
  j.params = JobParams{"fr", true, 3};
  j.detected_language = "fr";
  j.audio_duration_s = 3.0f;
  j.transcript_text = "Été \"déjà\".\tNon";
  Chunk c;
  c.index = 0;
  c.start_s = 0.0f;
  c.end_s = 12.5f;
  c.done = true;
  Segment s;
  s.id = 0;
  s.start = 0.1f;
  s.end = 1.2f;
  s.text = "Été \"déjà\".";
  s.words = {Word{"Été", 0.1f, 0.5f}, Word{"\"déjà\".", 0.5f, 1.2f}};
  c.segments.push_back(s);
  Segment t;
  t.id = 1;
  t.start = 1.5f;
  t.end = std::numeric_limits<float>::quiet_NaN();
  t.text = "Non";
  t.speaker = "SPEAKER_01";
  c.segments.push_back(t);
  j.chunks.push_back(c);
  Chunk pending;
  pending.index = 1;
  pending.start_s = 12.5f;
  pending.end_s = 1e-7f;
  j.chunks.push_back(pending);
  j.diarization = {{0.0f, 1.25f, "SPEAKER_00"}};
  j.ws_request_id = "req\x01";
  return j;
}

constexpr const char* kFull = R"({
  "id": "job_0123456789abcdef01234567",
  "status": "completed",
  "params": {
    "language": "fr",
    "diarize": true,
    "num_speakers": 3
  },
  "audio_file": "talk.mp3",
  "created_at": 1700000000000,
  "updated_at": 1700000000123,
  "detected_language": "fr",
  "audio_duration_s": 3.0,
  "transcript_text": "Été \"déjà\".\tNon",
  "chunks": [
    {
      "index": 0,
      "start_s": 0.0,
      "end_s": 12.5,
      "done": true,
      "segments": [
        {
          "id": 0,
          "start": 0.1,
          "end": 1.2,
          "text": "Été \"déjà\".",
          "words": [
            {
              "text": "Été",
              "start": 0.1,
              "end": 0.5
            },
            {
              "text": "\"déjà\".",
              "start": 0.5,
              "end": 1.2
            }
          ]
        },
        {
          "id": 1,
          "start": 1.5,
          "end": null,
          "text": "Non",
          "speaker": "SPEAKER_01"
        }
      ]
    },
    {
      "index": 1,
      "start_s": 12.5,
      "end_s": 1e-7,
      "done": false,
      "segments": []
    }
  ],
  "diarization": [
    [
      0.0,
      1.25,
      "SPEAKER_00"
    ]
  ],
  "error": null,
  "ws_request_id": "req\u0001"
})";

TEST(SttJobText, GoldenTexts) {
  EXPECT_EQ(job::encode(fresh()), kFresh);
  EXPECT_EQ(job::encode(full()), kFull);
}

// Decoding each golden text and encoding it again must give back the same bytes, so the writer's
// layout is a fixed point of read-then-write.
TEST(SttJobText, WriteReadWriteKeepsTheBytes) {
  for (const char* text : {kFresh, kFull}) {
    auto j = job::decode(text);
    ASSERT_TRUE(j.ok()) << j.error();
    EXPECT_EQ(job::encode(*j), text);
  }
  // The NaN end was written as null and reads back as a value that is not a number.
  auto j = job::decode(kFull);
  ASSERT_TRUE(j.ok());
  EXPECT_TRUE(std::isnan(j->chunks[0].segments[1].end));
  EXPECT_EQ(j->chunks[0].segments[0].words.size(), 2u);
  EXPECT_EQ(*j->params.num_speakers, 3);
  EXPECT_EQ(j->ws_request_id, "req\x01");
}

// The text with kept chunk texts: handed over in pieces (piece 1 drains after
// every chunk), built in one string, or gathered as views to write in one call.
enum class Kept { Whole, Drained, Gathered };
// The suffix is added to failure messages so a mismatch names the mode that produced it.
const char* kept_name(Kept how) {
  return how == Kept::Whole ? "" : how == Kept::Drained ? " (drained)" : " (gathered)";
}

// Builds the whole text through one of three paths, all of which share the same ChunkTexts cache.
// In the drained path, text handed to the callback comes before whatever is left in out, so the
// result is handed + out. In the gathered path, the returned views are simply concatenated in
// order.
std::string encode_kept(const Job& j, job::ChunkTexts& texts, Kept how) {
  std::string out;
  std::string handed;
  if (how == Kept::Drained) {
    job::encode_into(
        out, j, [](void* ctx, std::string_view t) { *static_cast<std::string*>(ctx) += t; }, &handed, 1, &texts);
  } else if (how == Kept::Whole) {
    // There is no sink here, so the whole text stays in out and handed stays empty. The last
    // argument is 1 << 18, which is 262144.
    job::encode_into(out, j, nullptr, nullptr, 1 << 18, &texts);
  } else {
    // Left-over storage is replaced, not written.
    out = "stale";
    // Every view handed back must be non-empty. The concatenation of the views is the text, and
    // out's earlier "stale" content must not appear in it.
    for (std::string_view piece : job::encode_gathered(out, j, texts)) {
      EXPECT_FALSE(piece.empty());
      handed += piece;
    }
    return handed;
  }
  return handed + out;
}

// The cache is filled from one job and then reused for a changed job. The output must still equal
// an encode without a cache, so a kept chunk text is reused only when nothing in that chunk
// differs.
TEST(SttJobText, KeptChunkTextsNeverChangeTheBytes) {
  // Every change a kept chunk can see, down to the sign of a zero and a NaN's bits.
  const std::vector<std::pair<const char*, void (*)(Job&)>> changes = {
      {"nothing", [](Job&) {}},
      {"word text", [](Job& j) { j.chunks[0].segments[0].words[1].text = "deja"; }},
      {"word start", [](Job& j) { j.chunks[0].segments[0].words[0].start = 0.100001f; }},
      {"word end -0", [](Job& j) { j.chunks[0].segments[0].words[0].end = -0.0f; }},
      {"word end +0", [](Job& j) { j.chunks[0].segments[0].words[0].end = 0.0f; }},
      {"word added", [](Job& j) { j.chunks[0].segments[0].words.push_back(Word{"x", 1.0f, 1.1f}); }},
      {"words dropped", [](Job& j) { j.chunks[0].segments[0].words.clear(); }},
      {"segment id", [](Job& j) { j.chunks[0].segments[1].id = 7; }},
      {"segment text", [](Job& j) { j.chunks[0].segments[1].text = "Oui"; }},
      {"speaker gone", [](Job& j) { j.chunks[0].segments[1].speaker.reset(); }},
      {"speaker set", [](Job& j) { j.chunks[0].segments[0].speaker = "SPEAKER_02"; }},
      {"NaN end becomes inf", [](Job& j) { j.chunks[0].segments[1].end = std::numeric_limits<float>::infinity(); }},
      {"segment dropped", [](Job& j) { j.chunks[0].segments.pop_back(); }},
      {"chunk bounds", [](Job& j) { j.chunks[0].end_s = 12.25f; }},
      {"chunk index", [](Job& j) { j.chunks[0].index = 4; }},
      {"chunk not done", [](Job& j) { j.chunks[0].done = false; }},
      {"second chunk done", [](Job& j) { j.chunks[1].done = true; }},
      {"chunks swapped", [](Job& j) { std::swap(j.chunks[0], j.chunks[1]); j.chunks[1].done = true; }},
      {"plan replaced", [](Job& j) { j.chunks.erase(j.chunks.begin()); j.chunks[0].done = true; }},
      {"no chunks", [](Job& j) { j.chunks.clear(); }},
      {"plan grown", [](Job& j) {
         // Finished chunks after one not done, more than were ever kept.
         for (std::uint64_t i = 2; i < 40; ++i) {
           // The copy is of chunk 0, which is done and has segments. Indices 2 to 39 add 38
           // chunks, and each copy's first word start is set to its own index so that no two chunk
           // texts match.
           Chunk c = j.chunks[0];
           c.index = i;
           c.segments[0].words[0].start = static_cast<float>(i);
           j.chunks.push_back(c);
         }
       }},
  };
  // Each mode gets a new cache, and that cache then lives through every change in the list.
  // Entries left from the previous change are therefore present when the next one is encoded.
  for (Kept how : {Kept::Whole, Kept::Drained, Kept::Gathered}) {
    job::ChunkTexts texts;
    const Job base = full();
    // This first encode of the unchanged job fills the cache with its finished chunk.
    ASSERT_EQ(encode_kept(base, texts, how), kFull);
    for (const auto& [name, change] : changes) {
      Job j = full();
      change(j);
      // job::encode(j), which takes no cache, is the reference the cached output must equal.
      EXPECT_EQ(encode_kept(j, texts, how), job::encode(j)) << name << kept_name(how);
      // Twice: the second time every finished chunk is kept.
      EXPECT_EQ(encode_kept(j, texts, how), job::encode(j)) << name << kept_name(how);
      // And back: what was kept for the changed job never leaks into the original.
      EXPECT_EQ(encode_kept(base, texts, how), kFull) << name << kept_name(how);
    }
  }
}

// Checks which keys may be left out and what they read as when absent.
TEST(SttJobText, ReaderDefaultsAndLeniency) {
  // Only the required keys, in another order, with unknown keys anywhere and trailing white space.
  const char* text = R"(  {"updated_at": 2, "extra": {"deep": [1, {"x": null}]}, "audio_file": "a", "created_at": 1,
    "params": {}, "status": "running", "id": "x",
    "chunks": [{"end_s": 2, "start_s": 1, "index": 7, "unknown": "y"}]}
  )";
  auto j = job::decode(text);
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_EQ(j->status, JobStatus::Running);
  EXPECT_FALSE(j->params.language);
  EXPECT_FALSE(j->params.diarize);
  EXPECT_FALSE(j->params.num_speakers);
  // Every optional job field that is absent reads as empty.
  EXPECT_FALSE(j->detected_language || j->audio_duration_s || j->transcript_text || j->error || j->ws_request_id);
  EXPECT_TRUE(j->diarization.empty());
  ASSERT_EQ(j->chunks.size(), 1u);
  // Chunk keys are matched by name, so index 7 is read even though it comes after start_s and
  // end_s.
  EXPECT_EQ(j->chunks[0].index, 7u);
  EXPECT_EQ(j->chunks[0].start_s, 1.0f);
  EXPECT_FALSE(j->chunks[0].done);
  EXPECT_TRUE(j->chunks[0].segments.empty());
  // Unknown keys are dropped by the next write.
  EXPECT_EQ(job::encode(*j).find("extra"), std::string::npos);
  // A float field takes any JSON number; escapes are decoded.
  auto k = job::decode(
      R"({"id":"\u00e9\ud83d\ude00\/","status":"failed","params":{"num_speakers":-4},"audio_file":"a",)"
      R"("created_at":0,"updated_at":18446744073709551615,"audio_duration_s":-1.5E+2})");
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(k->id, "é\xF0\x9F\x98\x80/");
  EXPECT_EQ(k->audio_duration_s, -150.0f);
  // created_at and updated_at accept the full unsigned 64-bit range. The refusal cases below show
  // that one more than this value is rejected.
  EXPECT_EQ(k->updated_at, 18446744073709551615ull);
  // num_speakers is signed, so the negative value -4 is accepted.
  EXPECT_EQ(k->params.num_speakers, -4);
}

TEST(SttJobText, ReaderRefusals) {
  // The text in head holds every required job key except id. Cases put id before it, duplicate a
  // key, or drop a key.
  const std::string head = R"("status":"pending","params":{},"audio_file":"a","created_at":1,"updated_at":2)";
  // The baseline is asserted to decode first, so each refusal below comes from its own edit alone.
  const std::string ok = "{\"id\":\"x\"," + head + "}";
  ASSERT_TRUE(job::decode(ok).ok());
  // The reason only has to be contained in the error, not equal to it, because errors go on to
  // name a position.
  struct Case {
    std::string text;
    std::string reason;  // a part of the error
  } cases[] = {
      {"", "EOF while parsing a value"},
      {ok.substr(0, ok.size() / 2), "EOF"},
      {"{\"id\":\"x\",\"id\":\"y\"," + head + "}", "duplicate field `id`"},
      {"{\"id\":\"x\"," + head + ",\"chunks\":[],\"chunks\":[]}", "duplicate field `chunks`"},
      {"{\"id\":\"x\",\"status\":\"pending\",\"params\":{\"diarize\":true,\"diarize\":false},\"audio_file\":\"a\","
       "\"created_at\":1,\"updated_at\":2}",
       "duplicate field `diarize`"},
      {"{" + head + "}", "missing field `id`"},
      {R"({"id":"x","params":{},"audio_file":"a","created_at":1,"updated_at":2})", "missing field `status`"},
      {R"({"id":"x","status":"pending","audio_file":"a","created_at":1,"updated_at":2})", "missing field `params`"},
      {R"({"id":"x","status":"pending","params":{},"created_at":1,"updated_at":2})", "missing field `audio_file`"},
      {R"({"id":"x","status":"pending","params":{},"audio_file":"a","updated_at":2})", "missing field `created_at`"},
      {R"({"id":"x","status":"pending","params":{},"audio_file":"a","created_at":1})", "missing field `updated_at`"},
      {"{\"id\":\"x\"," + head + ",\"chunks\":[{\"start_s\":0,\"end_s\":1}]}", "missing field `index`"},
      {"{\"id\":\"x\"," + head + ",\"chunks\":[{\"index\":0,\"end_s\":1}]}", "missing field `start_s`"},
      {"{\"id\":\"x\"," + head + ",\"chunks\":[{\"index\":0,\"start_s\":1}]}", "missing field `end_s`"},
      {"{\"id\":\"x\"," + head +
           ",\"chunks\":[{\"index\":0,\"start_s\":0,\"end_s\":1,\"segments\":[{\"id\":0,\"start\":0,\"end\":1}]}]}",
       "missing field `text`"},
      {"{\"id\":\"x\"," + head +
           ",\"chunks\":[{\"index\":0,\"start_s\":0,\"end_s\":1,\"segments\":[{\"id\":0,\"start\":0,\"end\":1,"
           "\"text\":\"t\",\"words\":[{\"text\":\"t\",\"start\":0}]}]}]}",
       "missing field `end`"},
      {R"({"id":"x","status":"Completed","params":{},"audio_file":"a","created_at":1,"updated_at":2})",
       "unknown variant `Completed`"},
      {R"({"id":"x","status":"done","params":{},"audio_file":"a","created_at":1,"updated_at":2})",
       "unknown variant `done`"},
      {R"({"id":"x","status":"pending","params":{},"audio_file":"a","created_at":-1,"updated_at":2})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"x","status":"pending","params":{},"audio_file":"a","created_at":1.5,"updated_at":2})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"x","status":"pending","params":{},"audio_file":"a","created_at":1e3,"updated_at":2})",
       "expected u64"},
      {R"({"id":"x","status":"pending","params":{},"audio_file":"a","created_at":18446744073709551616,"updated_at":2})",
       "expected u64"},
      {R"({"id":"x","status":"pending","params":{"num_speakers":2.0},"audio_file":"a","created_at":1,"updated_at":2})",
       "invalid type: floating point `2.0`, expected i32"},
      {R"({"id":"x","status":"pending","params":{"num_speakers":2147483648},"audio_file":"a","created_at":1,"updated_at":2})",
       "expected i32"},
      {R"({"id":"x","status":"pending","params":{"diarize":"yes"},"audio_file":"a","created_at":1,"updated_at":2})",
       "invalid type: string, expected a boolean"},
      {R"({"id":7,"status":"pending","params":{},"audio_file":"a","created_at":1,"updated_at":2})",
       "invalid type: integer `7`, expected a string"},
      {R"({"id":"x","status":"pending","params":null,"audio_file":"a","created_at":1,"updated_at":2})",
       "invalid type: null"},
      {"{\"id\":\"x\"," + head + ",\"diarization\":[[0,1]]}", "invalid length 2"},
      {"{\"id\":\"x\"," + head + ",\"diarization\":[[0,1,\"A\",\"B\"]]}", "trailing characters"},
      {"\xEF\xBB\xBF" + ok, "expected value at line 1 column 1"},
      {ok + " x", "trailing characters"},
      {ok + "{}", "trailing characters"},
      {"{\"id\":\"x\xFF\"," + head + "}", "invalid unicode code point"},
      {"{\"id\":\"x\ny\"," + head + "}", "control character"},
      {"{\"id\":\"\\ud800\"," + head + "}", "surrogate"},
      {"{\"id\":\"x\"," + head + ",}", "trailing comma"},
      {"{\"id\":\"x\"," + head + ",\"zzz\":01}", "invalid number"},
      {"{\"id\":\"x\"," + head + ",\"zzz\":" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded"},
      {"[]", "invalid type: sequence, expected struct Job"},
      {"nul", "EOF while parsing a value"},
  };
  // Every refusal must fail, mention its reason, and carry " at line " somewhere in the error.
  for (const Case& c : cases) {
    auto j = job::decode(c.text);
    ASSERT_FALSE(j.ok()) << c.text;
    EXPECT_NE(j.error().find(c.reason), std::string::npos) << c.text << "\n  -> " << j.error();
    EXPECT_NE(j.error().find(" at line "), std::string::npos) << j.error();
  }
}

TEST(SttJobText, ErrorsNameTheLineAndColumn) {
  auto j = job::decode("{\n  \"id\": \"x\",\n  \"id\": \"y\"\n}");
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error(), "duplicate field `id` at line 3 column 7");
}

TEST(SttJobText, CreateAndTouch) {
  // This is taken before the create call, so a timestamp set inside create can be no smaller than
  // it.
  const auto before = job::now_ms();
  Job j = Job::create("job_1", "a.wav", JobParams{std::nullopt, true, 2});
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_EQ(j.created_at, j.updated_at);
  EXPECT_GE(j.created_at, before);
  EXPECT_TRUE(j.chunks.empty() && j.diarization.empty());
  EXPECT_TRUE(j.params.diarize);
  // Zeroing updated_at makes touch's new value visible through the EXPECT_GE below.
  j.updated_at = 0;
  j.touch();
  EXPECT_GE(j.updated_at, before);
}

}  // namespace stt_job_test
}  // namespace

}  // namespace job_test
