// The speech worker over a scripted model and a real job store: the
// language rules, failures on the way to a job and inside it, the drain of
// a closed queue, and the give-up after pick-ups without progress.
#include "worker.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "rt/runtime.hpp"
#include "testkit/testkit.hpp"

namespace worker_test {

namespace wk = deza_vezi_stt::worker;
namespace pl = deza_vezi_stt::pipeline;
using deza_vezi_stt::job::Job;
using deza_vezi_stt::job::JobStatus;
using deza_vezi_stt::store::Store;
using Engine = reda_vovu_zira::stt_model::catalog::SttEngine;
namespace rt = reda_vovu_zira::rt;

// What the scripted models did, shared by every copy.
struct Script {
  std::mutex mu;
  std::vector<std::string> rebuilds;  // languages asked of with_language
  std::vector<std::string> ran;       // "job-id@language"
  bool rebuild_fails = false;
  bool run_throws = false;
  std::string transcript;  // the completed record's, when not empty
};

class ScriptedModel final : public wk::Model {
 public:
  ScriptedModel(std::shared_ptr<Script> s, Engine e, std::string lang)
      : s_(std::move(s)), engine_(e), language_(std::move(lang)) {}
  Engine engine() const override { return engine_; }
  const std::string& language() const override { return language_; }
  reda_vovu_zira::Result<std::shared_ptr<wk::Model>> with_language(const std::string& language) const override {
    std::lock_guard lk(s_->mu);
    s_->rebuilds.push_back(language);
    if (s_->rebuild_fails) return reda_vovu_zira::fail("cannot load for '{}'", language);
    return std::shared_ptr<wk::Model>(std::make_shared<ScriptedModel>(s_, engine_, language));
  }
  reda_vovu_zira::Result<deza_vezi_stt::result::VerboseJson> run(Job& job, std::string_view, const pl::Save& save,
                                                                 const pl::Report& report) const override {
    std::string transcript;
    {
      std::lock_guard lk(s_->mu);
      s_->ran.push_back(job.id + "@" + language_);
      if (s_->run_throws) throw std::runtime_error("boom in the pipeline");
      transcript = s_->transcript;
    }
    job.status = JobStatus::Running;
    save(job);
    report(pl::Notice{pl::Notice::Kind::Start, job.id});
    report(pl::Notice{pl::Notice::Kind::Chunk, job.id, 0, 0.0f, 1.5f});
    job.status = JobStatus::Completed;
    if (!transcript.empty()) job.transcript_text = transcript;
    save(job);
    deza_vezi_stt::result::VerboseJson v;
    v.text = "done " + job.id;
    return v;
  }

 private:
  std::shared_ptr<Script> s_;
  Engine engine_;
  std::string language_;
};

class SttWorker : public ::testing::Test {
 protected:
  SttWorker() : store_(dir_.path() / "transcribe"), runtime_(rt::RuntimeOptions{.worker_threads = 2}) {}

  void put(const std::string& id, std::optional<std::string> language = std::nullopt) {
    deza_vezi_stt::job::JobParams p;
    p.language = std::move(language);
    Job job = Job::create(id, "audio.wav", p);
    auto path = store_.put_audio(id, "RIFF....", "audio.wav");
    ASSERT_TRUE(path.ok()) << path.error();
    ASSERT_TRUE(store_.write_job(job).ok());
  }

  // Runs `ids` through a worker on a model of `engine` and gives every update.
  std::vector<wk::JobUpdate> run(Engine engine, std::string language, const std::vector<std::string>& ids) {
    auto loaded = wk::Worker::with_model(store_, std::make_shared<ScriptedModel>(script_, engine, language));
    for (const auto& id : ids) EXPECT_EQ(loaded.jobs.try_send(std::string(id)), rt::TrySend::sent);
    loaded.jobs.close();  // the worker still runs what is queued
    { auto drop = std::move(loaded.jobs); }
    runtime_.block_on(wk::Worker::run(std::move(loaded.worker)));
    std::vector<wk::JobUpdate> out;
    while (auto u = loaded.updates.try_recv()) out.push_back(std::move(*u));
    return out;
  }

  static std::vector<std::string> kinds(const std::vector<wk::JobUpdate>& us) {
    std::vector<std::string> out;
    for (const auto& u : us) {
      static const char* names[] = {"started", "progress", "done", "failed"};
      out.push_back(u.id + " " + names[static_cast<int>(u.kind)]);
    }
    return out;
  }

  testkit::TempDir dir_;
  Store store_;
  rt::Runtime runtime_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

TEST_F(SttWorker, LanguageRulesByEngine) {
  struct Case {
    Engine engine;
    std::string loaded;
    std::vector<std::optional<std::string>> asked;
    std::vector<std::string> rebuilds;
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases{
      // Canary: "en", "en", "fr" rebuild for the first and the third only.
      {Engine::Canary, "fr", {"en", "en", "fr"}, {"en", "fr"}, {"a@en", "b@en", "c@fr"}},
      // Canary without a language wants "fr".
      {Engine::Cohere, "en", {std::nullopt}, {"fr"}, {"a@fr"}},
      // Streaming: "fr" after none, then back to "auto".
      {Engine::NemotronStreaming, "auto", {std::nullopt, "fr", std::nullopt}, {"fr", "auto"}, {"a@auto", "b@fr", "c@auto"}},
      // The transducer never rebuilds.
      {Engine::ParakeetTransducer, "en", {"de"}, {}, {"a@en"}},
  };
  for (const auto& c : cases) {
    script_ = std::make_shared<Script>();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.asked.size(); ++i) {
      ids.push_back(std::string(1, static_cast<char>('a' + i)));
      put(ids.back(), c.asked[i]);
    }
    auto updates = run(c.engine, c.loaded, ids);
    EXPECT_EQ(script_->rebuilds, c.rebuilds) << static_cast<int>(c.engine);
    EXPECT_EQ(script_->ran, c.ran) << static_cast<int>(c.engine);
    for (const auto& id : ids) {
      auto job = store_.read_job(id);
      ASSERT_TRUE(job.ok());
      EXPECT_EQ(job->status, JobStatus::Completed);
      EXPECT_FALSE(std::filesystem::exists(store_.job_dir(id) / "attempts"));
      std::filesystem::remove_all(store_.job_dir(id));
    }
  }
}

TEST_F(SttWorker, UpdatesOfOneJobAndTheDrainOfAClosedQueue) {
  put("a");
  put("b");
  auto updates = run(Engine::ParakeetTransducer, "en", {"a", "b"});
  EXPECT_EQ(kinds(updates), (std::vector<std::string>{"a started", "a progress", "a done", "b started", "b progress",
                                                       "b done"}));
  EXPECT_EQ(updates[1].chunk, 0u);
  EXPECT_EQ(updates[1].end, 1.5f);
  ASSERT_TRUE(updates[2].result);
  EXPECT_EQ(updates[2].result->text, "done a");
}

TEST_F(SttWorker, FailuresOnTheWayToAndInsideAJob) {
  // A removed job directory: a failed update with the read error, nothing written.
  put("gone");
  std::filesystem::remove_all(store_.job_dir("gone"));
  auto updates = run(Engine::ParakeetTransducer, "en", {"gone"});
  ASSERT_EQ(kinds(updates), (std::vector<std::string>{"gone failed"}));
  EXPECT_FALSE(updates[0].error.empty());
  EXPECT_FALSE(std::filesystem::exists(store_.job_dir("gone")));

  // An offline rebuild that fails: the job fails with the load's text, the
  // worker keeps its recognizer for the next job.
  script_->rebuild_fails = true;
  put("x", "en");
  put("y");
  updates = run(Engine::Canary, "fr", {"x", "y"});
  EXPECT_EQ(kinds(updates), (std::vector<std::string>{"x failed", "y started", "y progress", "y done"}));
  EXPECT_EQ(updates[0].error, "cannot load for 'en'");
  EXPECT_EQ(store_.read_job("x")->status, JobStatus::Failed);
  EXPECT_EQ(store_.read_job("x")->error, "cannot load for 'en'");
  EXPECT_EQ(script_->ran, (std::vector<std::string>{"y@fr"}));

  // Missing audio: failed with the read error.
  script_->rebuild_fails = false;
  put("mute");
  std::filesystem::remove(store_.job_dir("mute") / "audio.wav");
  updates = run(Engine::ParakeetTransducer, "en", {"mute"});
  ASSERT_EQ(kinds(updates), (std::vector<std::string>{"mute failed"}));
  EXPECT_EQ(store_.read_job("mute")->status, JobStatus::Failed);

  // Audio that memory cannot hold (a sparse 1 TiB file): failed with the read's text.
  put("huge");
  const std::filesystem::path huge = store_.job_dir("huge") / "audio.wav";
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 40), 0);
  updates = run(Engine::ParakeetTransducer, "en", {"huge"});
  ASSERT_EQ(kinds(updates), (std::vector<std::string>{"huge failed"}));
  EXPECT_EQ(updates[0].error, "read " + huge.string() + ": not enough memory to hold 1099511627776 bytes");
  EXPECT_EQ(store_.read_job("huge")->error, updates[0].error);
  EXPECT_EQ(script_->ran, (std::vector<std::string>{"y@fr"}));  // never run

  // A pipeline that throws: "transcription pipeline panicked: …" on disk and in the update.
  script_->run_throws = true;
  put("p");
  updates = run(Engine::ParakeetTransducer, "en", {"p"});
  ASSERT_EQ(kinds(updates), (std::vector<std::string>{"p failed"}));
  EXPECT_EQ(updates[0].error.rfind("transcription pipeline panicked: ", 0), 0u) << updates[0].error;
  EXPECT_NE(updates[0].error.find("boom in the pipeline"), std::string::npos);
  auto failed = store_.read_job("p");
  EXPECT_EQ(failed->status, JobStatus::Failed);
  EXPECT_EQ(failed->error, updates[0].error);
}

// A record that grows past what the store keeps fails its job with the
// store's text, through the same path as any failed run: no result goes out,
// and the failed record, without the transcript, still reads with the
// request that asked for it (so its requester hears of the failure).
TEST_F(SttWorker, RecordTooLargeToKeepFailsTheJob) {
  constexpr std::size_t kBound = 4096;
  store_ = Store(dir_.path() / "transcribe", kBound);
  put("big");
  Job asked = *store_.read_job("big");
  asked.ws_request_id = "req_1";
  ASSERT_TRUE(store_.write_job(asked).ok());
  script_->transcript = std::string(2 * kBound, 'a');

  auto updates = run(Engine::ParakeetTransducer, "en", {"big"});
  ASSERT_EQ(kinds(updates), (std::vector<std::string>{"big started", "big progress", "big failed"}));
  auto failed = store_.read_job("big");
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_EQ(failed->status, JobStatus::Failed);
  EXPECT_EQ(failed->error, updates[2].error);
  EXPECT_FALSE(failed->transcript_text);
  EXPECT_EQ(failed->ws_request_id, "req_1");
  EXPECT_FALSE(std::filesystem::exists(store_.job_dir("big") / "attempts"));
  // The size given is the completed record's (its times have as many digits).
  Job completed = *failed;
  completed.status = JobStatus::Completed;
  completed.error.reset();
  completed.transcript_text = script_->transcript;
  EXPECT_EQ(updates[2].error, "the transcript is too large to record (" +
                                  std::to_string(deza_vezi_stt::job::encode(completed).size()) + " bytes)");
}

TEST_F(SttWorker, PickupsWithoutProgressEndInAFailure) {
  put("j");
  Job job = *store_.read_job("j");
  // Three pick-ups in a row without a chunk finishing; progress resets the count.
  EXPECT_EQ(wk::note_pickup(store_, job), 1u);
  EXPECT_EQ(wk::note_pickup(store_, job), 2u);
  job.chunks.resize(1);
  job.chunks[0].done = true;
  EXPECT_EQ(wk::note_pickup(store_, job), 1u);
  EXPECT_EQ(wk::note_pickup(store_, job), 2u);
  EXPECT_EQ(wk::note_pickup(store_, job), 3u);
  // A fourth pick-up of the job as it is on disk (no chunk done) after three without progress.
  testkit::write_file(store_.job_dir("j") / "attempts", "0 3\n");
  auto updates = run(Engine::ParakeetTransducer, "en", {"j"});
  ASSERT_EQ(kinds(updates), (std::vector<std::string>{"j failed"}));
  EXPECT_EQ(updates[0].error, wk::kNoProgressText);
  EXPECT_TRUE(script_->ran.empty());
  EXPECT_EQ(store_.read_job("j")->status, JobStatus::Failed);
  EXPECT_FALSE(std::filesystem::exists(store_.job_dir("j") / "attempts"));
  // A record that does not read counts as none.
  put("k");
  testkit::write_file(store_.job_dir("k") / "attempts", "garbage");
  EXPECT_EQ(wk::note_pickup(store_, *store_.read_job("k")), 1u);
}

}  // namespace worker_test
