// The speech-to-text runtime with scripted loads and a short scan: the
// warm-up's states and CPU retry, the scan and its handed-over set, reloads
// that drain the old worker, the diarization watch, and what the mirror
// sends, records and reports.
#include "runtime.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "acp/catalog/pin.hpp"
#include "acp/profile/request.hpp"
#include "acp/types.hpp"
#include "host/events.hpp"
#include "logs.hpp"
#include "rt/runtime.hpp"
#include "session/frames.hpp"
#include "stt_model/installed.hpp"
#include "testkit/testkit.hpp"

namespace runtime_test {

namespace rn = deza_vezi_stt::runtime;
namespace wk = deza_vezi_stt::worker;
namespace pl = deza_vezi_stt::pipeline;
namespace rt = reda_vovu_zira::rt;
using deza_vezi_stt::job::Job;
using deza_vezi_stt::job::JobStatus;
using deza_vezi_stt::store::Store;
using reda_vovu_zira::json::Json;
using reda_vovu_zira::stt_model::DiarizationModels;
using Engine = reda_vovu_zira::stt_model::catalog::SttEngine;
using namespace std::chrono_literals;

// Everything the runtime did, in order, under one lock.
struct Seen {
  // Guards every field below; Events callbacks and NamedModel::run write through add, and the
  // fixture's readers lock it directly before copying.
  std::mutex mu;
  // Notified after each add, so a pending wait re-checks its predicate against the new state.
  std::condition_variable cv;
  // Model-state strings in arrival order, for example "⟳ warming (m1)" then "✓ loaded (m1, CPU)";
  // the empty string stands for the idle state of a model not yet downloaded.
  std::vector<std::string> states;
  // Counts transcribe_start calls; the tests expect one per job the runtime runs.
  int starts = 0;
  std::vector<Json> logs;
  std::vector<Json> frames;
  std::vector<std::string> ran;  // "job@model"
  std::vector<std::string> loads;  // "model/provider"
  // How long each NamedModel::run sleeps before touching its job. It is read under mu, and 60 ms
  // in the drain test keeps the old worker busy while the reload arrives.
  std::chrono::milliseconds run_time{0};

  // Runs f under the lock, then notifies outside it so woken waiters need not block again on mu.
  void add(const std::function<void()>& f) {
    {
      std::lock_guard lk(mu);
      f();
    }
    cv.notify_all();
  }
  // Returns false if pred is still false after limit. pred runs with mu held, so it may read the
  // fields directly but must not call the locking accessors.
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 120s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
};

// Host event sink that keeps only the transcription start, state and log callbacks in Seen. Every
// other callback does nothing, returns an empty list or fails with "no".
class Events final : public reda_vovu_zira::host::RadiEvents {
 public:
  explicit Events(std::shared_ptr<Seen> s) : s_(std::move(s)) {}
  void ws_status(std::string_view) override {}
  void ws_event(Json) override {}
  void tool_call(Json) override {}
  void inference_log(Json) override {}
  void acp_start() override {}
  void acp_log(Json) override {}
  void inference_start() override {}
  void transcribe_start() override {
    // The by-reference capture is used only inside add, which runs the lambda before this call
    // returns.
    s_->add([&] { ++s_->starts; });
  }
  void transcribe_model_state(std::string_view state) override {
    s_->add([&] { s_->states.emplace_back(state); });
  }
  void transcribe_log(Json record) override {
    // The record is moved into logs under the lock; the first test reads its keys in order.
    s_->add([&] { s_->logs.push_back(std::move(record)); });
  }
  void transcription_event(Json) override {}
  reda_vovu_zira::Result<reda_vovu_zira::acp::profile::request::Reply> acp_profile_request(
      reda_vovu_zira::acp::profile::request::Request) override {
    return reda_vovu_zira::fail("no");
  }
  std::vector<reda_vovu_zira::acp::types::AcpAgentConfig> acp_configured() override { return {}; }
  std::vector<std::string> acp_installed() override { return {}; }
  reda_vovu_zira::Result<reda_vovu_zira::acp::types::Installed> acp_install(
      const reda_vovu_zira::acp::types::AcpAgentConfig&) override {
    return reda_vovu_zira::fail("no");
  }
  reda_vovu_zira::Result<bool> acp_uninstall(std::string_view) override { return reda_vovu_zira::fail("no"); }
  reda_vovu_zira::Status acp_set_enabled(std::string_view, bool) override { return reda_vovu_zira::fail("no"); }
  reda_vovu_zira::Result<reda_vovu_zira::acp::types::AcpAgentConfig> acp_edit(
      std::string_view, const reda_vovu_zira::acp::types::AcpEdit&) override {
    return reda_vovu_zira::fail("no");
  }
  reda_vovu_zira::Result<reda_vovu_zira::acp::catalog::pin::Repinned> acp_update(std::string_view) override {
    return reda_vovu_zira::fail("no");
  }
  reda_vovu_zira::Result<std::vector<std::uint8_t>> capture_screen() override { return reda_vovu_zira::fail("no"); }

 private:
  std::shared_ptr<Seen> s_;
};

// A model named after its load that runs a one-chunk job.
class NamedModel final : public wk::Model {
 public:
  NamedModel(std::shared_ptr<Seen> s, std::string name) : s_(std::move(s)), name_(std::move(name)) {}
  Engine engine() const override { return Engine::ParakeetTransducer; }
  const std::string& language() const override { return lang_; }
  // Fails, since these tests never switch a model's language.
  reda_vovu_zira::Result<std::shared_ptr<wk::Model>> with_language(const std::string&) const override {
    return reda_vovu_zira::fail("not asked");
  }
  // Sleeps run_time, then drives the job through its steps: Running with two chunks, then the
  // first chunk done with one "hello" segment, then Completed. It saves after each step and
  // reports Start and then Chunk in between. "job@model" goes into ran only after the final save,
  // so a wait on ran sees a completed job.
  reda_vovu_zira::Result<deza_vezi_stt::result::VerboseJson> run(Job& job, std::string_view, const pl::Save& save,
                                                                 const pl::Report& report) const override {
    std::chrono::milliseconds pause{0};
    {
      std::lock_guard lk(s_->mu);
      pause = s_->run_time;
    }
    std::this_thread::sleep_for(pause);
    job.status = JobStatus::Running;
    // Two chunks, with only the first ever marked done, so the mirror's progress frame reads chunk
    // 1 of total 2.
    job.chunks.resize(2);
    job.chunks[1].start_s = 1.0f;
    job.chunks[1].end_s = 2.0f;
    save(job);
    report(pl::Notice{pl::Notice::Kind::Start, job.id});
    job.chunks[0].done = true;
    job.chunks[0].end_s = 1.0f;
    deza_vezi_stt::result::Segment g;
    g.text = "hello";
    g.end = 1.0f;
    job.chunks[0].segments.push_back(g);
    save(job);
    // The first test sees this as "progress":{"chunk":1,"total":2,"seconds":12.34000015258789}:
    // index 0 shows as chunk 1, and the float 12.34 is widened to double.
    report(pl::Notice{pl::Notice::Kind::Chunk, job.id, 0, 0.0f, 12.34f});
    job.status = JobStatus::Completed;
    save(job);
    s_->add([&] { s_->ran.push_back(job.id + "@" + name_); });
    deza_vezi_stt::result::VerboseJson v;
    v.text = "hello";
    // This duration becomes the records' audioSecs and the done frame's result duration.
    v.duration = 12.34f;
    v.segments.push_back(g);
    return v;
  }

 private:
  std::shared_ptr<Seen> s_;
  std::string name_;
  std::string lang_ = "en";
};

class SttRuntime : public ::testing::Test {
 protected:
  // The store sits at paths_.transcribe_dir(), so jobs written by put are the ones the runtime
  // scans. The runtime gets two worker threads.
  SttRuntime()
      : paths_(dir_.path()), store_(paths_.transcribe_dir()), runtime_(rt::RuntimeOptions{.worker_threads = 2}) {}

  // Scans every 20 ms, so a 100 ms sleep spans several scans. Each seam reads a fixture flag, so a
  // test can change what the runtime sees while it runs.
  rn::Options options() {
    rn::Options o;
    o.limits.scan = 20ms;
    // Returns nothing while downloaded_ is false. Otherwise the id becomes the encoder's parent
    // directory, which load reads back as the model name: "m1" gives "/models/m1/encoder.onnx" and
    // then the name "m1".
    o.seams.installed = [this](const std::string& id) -> std::optional<rn::Installed> {
      if (!downloaded_.load()) return std::nullopt;
      rn::Installed in;
      in.files.encoder = "/models/" + id + "/encoder.onnx";
      in.vad_model = "/models/silero_vad.onnx";
      return in;
    };
    // A diarization set exists only while nemotron_ is true; flipping it is what the diarization
    // test watches for.
    o.seams.diarization = [this]() -> std::optional<DiarizationModels> {
      if (!nemotron_.load()) return std::nullopt;
      DiarizationModels d;
      d.nemotron = "/models/nemotron-diarization";
      return d;
    };
    // Ignores the preference and the files and returns choice_.
    o.seams.choose = [this](const deza_vezi_stt::device::Preference&, const deza_vezi_stt::engine::ModelFiles&) {
      return deza_vezi_stt::device::Choice{choice_};
    };
    // Records "name/provider", plus "+d" when a diarization set is passed, before any failure, so
    // failed loads still appear in loads. Then it throws if asked, always fails on CoreML, and
    // fails when load_fails_ is set. With choice_ CoreMl this gives "m1/coreml" and then the CPU
    // retry "m1/cpu".
    o.seams.load = [this](const rn::Installed& in, deza_vezi_stt::engine::Provider p,
                          const std::optional<DiarizationModels>& sets)
        -> reda_vovu_zira::Result<std::shared_ptr<wk::Model>> {
      const std::string name = in.files.encoder.parent_path().filename().string();
      seen_->add([&] { seen_->loads.push_back(name + "/" + p.text() + (sets ? "+d" : "")); });
      // A plain bool, set only before start and never changed while the runtime runs.
      if (load_throws_) throw std::runtime_error("load blew up");
      if (p == deza_vezi_stt::engine::Provider::CoreMl) return reda_vovu_zira::fail("no coreml here");
      if (load_fails_.load()) return reda_vovu_zira::fail("broken model");
      return std::shared_ptr<wk::Model>(std::make_shared<NamedModel>(seen_, name));
    };
    // Keeps every frame the mirror sends and reports each as sent.
    o.seams.send = [this](const Json& f) {
      seen_->add([&] { seen_->frames.push_back(f); });
      return true;
    };
    return o;
  }

  // Each call gets a fresh Events sharing seen_ and the automatic device preference.
  rn::SttHandle start(const std::string& model) {
    return rn::start(runtime_.executor(), paths_, std::make_shared<Events>(seen_), model,
                     deza_vezi_stt::device::Preference::automatic(), options());
  }

  // Writes the audio bytes "RIFF" and a pending job. A request id marks a socket job, the only
  // kind whose frames go through send.
  void put(const std::string& id, std::optional<std::string> request = std::nullopt) {
    Job job = Job::create(id, id + ".wav", {});
    job.ws_request_id = std::move(request);
    ASSERT_TRUE(store_.put_audio(id, "RIFF", id + ".wav").ok());
    ASSERT_TRUE(store_.write_job(job).ok());
  }

  // Copies under the lock so the test compares without holding mu.
  std::vector<std::string> states() {
    std::lock_guard lk(seen_->mu);
    return seen_->states;
  }
  std::vector<std::string> ran() {
    std::lock_guard lk(seen_->mu);
    return seen_->ran;
  }
  std::vector<std::string> loads() {
    std::lock_guard lk(seen_->mu);
    return seen_->loads;
  }

  // Members are built in order and destroyed in reverse, so runtime_, declared last, goes away
  // before the store, paths and temporary directory it uses.
  testkit::TempDir dir_;
  reda_vovu_zira::host::Paths paths_;
  Store store_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  // Atomics because the seams read them on runtime threads while the test writes them.
  std::atomic<bool> downloaded_{true};
  std::atomic<bool> nemotron_{false};
  std::atomic<bool> load_fails_{false};
  bool load_throws_ = false;
  deza_vezi_stt::engine::Provider choice_ = deza_vezi_stt::engine::Provider::Cpu;
  rt::Runtime runtime_;
};

TEST_F(SttRuntime, JobsRunOnceAndTheMirrorSendsRecordsAndReports) {
  put("ws1", "req-1");
  put("file1");
  put("old");
  {
    Job done = *store_.read_job("old");
    done.status = JobStatus::Completed;
    ASSERT_TRUE(store_.write_job(done).ok());
  }
  auto handle = start("m1");
  // Two records: ws1 and file1. "old" is already Completed, so it never runs.
  ASSERT_TRUE(seen_->wait([&] { return seen_->logs.size() == 2; }));
  // A few more scans: nothing is handed over twice, finished jobs never.
  std::this_thread::sleep_for(100ms);
  // Sorted because the two worker threads may finish in either order.
  auto r = ran();
  std::sort(r.begin(), r.end());
  EXPECT_EQ(r, (std::vector<std::string>{"file1@m1", "ws1@m1"}));
  EXPECT_EQ(states(), (std::vector<std::string>{"⟳ warming (m1)", "✓ loaded (m1, CPU)"}));

  std::lock_guard lk(seen_->mu);
  EXPECT_EQ(seen_->starts, 2);
  // Frames only for the socket job: progress, then done.
  ASSERT_EQ(seen_->frames.size(), 2u);
  // The exact dump checks the key order and the float-to-double widening of seconds.
  EXPECT_EQ(seen_->frames[0].dump(),
            R"({"action":"transcription_result","request_id":"req-1","done":false,"transcript":"hello",)"
            R"("progress":{"chunk":1,"total":2,"seconds":12.34000015258789}})");
  const Json& done = seen_->frames[1];
  EXPECT_EQ(done["action"], "transcription_result");
  EXPECT_EQ(done["request_id"], "req-1");
  EXPECT_EQ(done["done"], true);
  EXPECT_EQ(done["transcript"], "hello");
  EXPECT_EQ(done["result"]["duration"].get<double>(), static_cast<double>(12.34f));
  std::vector<std::string> keys;
  for (auto it = done.begin(); it != done.end(); ++it) keys.push_back(it.key());
  // The done frame's keys come in this order, with result last.
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "request_id", "done", "transcript", "result"}));
  // Records: in logs.jsonl and to the host, keys in order.
  for (const Json& rec : seen_->logs) {
    std::vector<std::string> k;
    for (auto it = rec.begin(); it != rec.end(); ++it) k.push_back(it.key());
    EXPECT_EQ(k, (std::vector<std::string>{"model", "file", "status", "segments", "audioSecs", "durationMs"}));
    EXPECT_EQ(rec["model"], "m1");
    EXPECT_EQ(rec["status"], "ok");
    EXPECT_EQ(rec["segments"], 1);
    EXPECT_EQ(rec["audioSecs"].get<double>(), static_cast<double>(12.34f));
  }
  // Both records also reach the journal. Their order depends on the workers, so either file may
  // come first.
  const auto journal = reda_vovu_zira::logs::recent(paths_, 10, "transcribe");
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_TRUE(journal[0]["entry"]["file"] == "ws1.wav" || journal[0]["entry"]["file"] == "file1.wav");
}

// While the model is not installed the runtime reports the single empty state, does not warm up,
// and leaves the job Pending.
TEST_F(SttRuntime, NotDownloadedStaysIdleUntilAReload) {
  downloaded_ = false;
  put("waiting");
  auto handle = start("m1");
  ASSERT_TRUE(seen_->wait([&] { return seen_->states.size() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(states(), (std::vector<std::string>{""}));
  EXPECT_EQ(store_.read_job("waiting")->status, JobStatus::Pending);
  // The same id again after the download: a new warm-up, and the job runs.
  downloaded_ = true;
  // Reloading the same id after the download warms up again, so a reload of the current id is not
  // always ignored.
  handle.reload("m1");
  ASSERT_TRUE(seen_->wait([&] { return seen_->ran.size() == 1; }));
  EXPECT_EQ(states(), (std::vector<std::string>{"", "⟳ warming (m1)", "✓ loaded (m1, CPU)"}));
}

TEST_F(SttRuntime, WarmUpFailuresAndTheCpuRetry) {
  // CoreML fails; the CPU load carries the reason.
  choice_ = deza_vezi_stt::engine::Provider::CoreMl;
  auto handle = start("m1");
  ASSERT_TRUE(seen_->wait([&] { return seen_->states.size() == 2; }));
  // The CPU fallback's state text carries the CoreML failure reason after the provider.
  EXPECT_EQ(states()[1], "✓ loaded (m1, CPU — CoreML load failed: no coreml here)");
  EXPECT_EQ(loads(), (std::vector<std::string>{"m1/coreml", "m1/cpu"}));
  // The same id while loaded: nothing.
  handle.reload("m1");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(loads().size(), 2u);

  // A failing load, then the same id again warms up again.
  choice_ = deza_vezi_stt::engine::Provider::Cpu;
  load_fails_ = true;
  // States three and four are this warm-up's warming and its failure.
  handle.reload("m2");
  ASSERT_TRUE(seen_->wait([&] { return seen_->states.size() == 4; }));
  EXPECT_EQ(states()[3], "✗ failed: broken model");
  load_fails_ = false;
  // After a failure the same id warms up again, giving states five and six.
  handle.reload("m2");
  ASSERT_TRUE(seen_->wait([&] { return seen_->states.size() == 6; }));
  EXPECT_EQ(states()[5], "✓ loaded (m2, CPU)");
}

TEST_F(SttRuntime, ALoadThatThrowsFailsTheWarmUp) {
  load_throws_ = true;
  auto handle = start("m1");
  ASSERT_TRUE(seen_->wait([&] { return seen_->states.size() == 2; }));
  // A thrown exception fails the warm-up, with its message prefixed by "task threw an exception:
  // ".
  EXPECT_EQ(states()[1], "✗ failed: task threw an exception: load blew up");
}

TEST_F(SttRuntime, AReloadDrainsTheOldWorkerFirst) {
  seen_->run_time = 60ms;
  put("a");
  put("b");
  put("c");
  auto handle = start("m1");
  // Waits for the first job to start, so the reload lands while the old worker is busy (each run
  // takes 60 ms).
  ASSERT_TRUE(seen_->wait([&] { return seen_->starts >= 1; }));
  handle.reload("m2");
  // Four states: m1's warming and loaded, then m2's.
  ASSERT_TRUE(seen_->wait([&] { return seen_->states.size() == 4; }));
  // All three ran on the old model before the new one loaded.
  auto r = ran();
  std::sort(r.begin(), r.end());
  EXPECT_EQ(r, (std::vector<std::string>{"a@m1", "b@m1", "c@m1"}));
  put("d");
  ASSERT_TRUE(seen_->wait([&] { return seen_->ran.size() == 4; }));
  // A job put after the reload runs on the new model.
  EXPECT_EQ(ran().back(), "d@m2");
}

// The set appearing rewarms with "+d" and vanishing rewarms without it. Each rewarm adds a warming
// state and a loaded state, hence two, four, then six.
TEST_F(SttRuntime, TheDiarizationSetAppearingAndVanishingRewarms) {
  auto handle = start("m1");
  ASSERT_TRUE(seen_->wait([&] { return seen_->states.size() == 2; }));
  nemotron_ = true;
  ASSERT_TRUE(seen_->wait([&] { return seen_->states.size() == 4; }));
  nemotron_ = false;
  ASSERT_TRUE(seen_->wait([&] { return seen_->states.size() == 6; }));
  EXPECT_EQ(loads(), (std::vector<std::string>{"m1/cpu", "m1/cpu+d", "m1/cpu"}));
  // The scan of the new worker runs jobs.
  put("after");
  ASSERT_TRUE(seen_->wait([&] { return seen_->ran.size() == 1; }));
}

TEST(SttRuntimeText, SetsFramesAndRecords) {
  DiarizationModels both;
  both.nemotron = "/n";
  both.pyannote = std::pair{std::filesystem::path("/s"), std::filesystem::path("/e")};
  DiarizationModels py;
  py.pyannote = both.pyannote;
  DiarizationModels nem;
  nem.nemotron = "/n";
  // pyannote is named "past 8 speakers" only when nemotron is present too; alone it is just
  // "pyannote".
  EXPECT_EQ(rn::describe(both), "nemotron, pyannote past 8 speakers");
  EXPECT_EQ(rn::describe(nem), "nemotron");
  EXPECT_EQ(rn::describe(py), "pyannote");
  EXPECT_EQ(rn::describe(std::nullopt), "none");
  EXPECT_EQ(rn::failure_record("m", "f.wav", "bad").dump(),
            R"({"model":"m","file":"f.wav","status":"error","error":"bad"})");
  // With no result, the success record has zero segments and 0.0 audio seconds.
  EXPECT_EQ(rn::success_record("m", "id1", std::nullopt, 0).dump(),
            R"({"model":"m","file":"id1","status":"ok","segments":0,"audioSecs":0.0,"durationMs":0})");
  EXPECT_EQ(deza_vezi_stt::session::error_frame("r", "oops").dump(),
            R"({"action":"transcription_result","request_id":"r","error":"oops"})");
  // The default worker count lies between one and eight.
  const auto n = rn::worker_threads();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 8);
}

// Only Pending and Running jobs are due, and never ones in the handed-over set. An unreadable
// job.json is skipped. A job rewritten as a new file is looked at again.
TEST(SttRuntimeScan, PendingAndRunningJobsAreDueAndAFinishedOneOnlyWhenItsFileChanges) {
  testkit::TempDir dir;
  Store store(dir.path() / "transcribe");
  auto put = [&](const std::string& id, JobStatus status) {
    Job job = Job::create(id, "a.wav", {});
    job.status = status;
    ASSERT_TRUE(store.write_job(job).ok());
  };
  put("p", JobStatus::Pending);
  put("r", JobStatus::Running);
  put("c", JobStatus::Completed);
  put("f", JobStatus::Failed);
  std::filesystem::create_directories(store.job_dir("bad"));
  testkit::write_file(store.job_dir("bad") / "job.json", "{");
  rn::JobScan scan(store);
  // An empty handed-over set: every due job is returned.
  auto due = scan.due({});
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<std::string>{"p", "r"}));
  // Both due ids are already handed over, so nothing comes back.
  EXPECT_EQ(scan.due({"p", "r"}), std::vector<std::string>{});
  // A finished job written again as pending (a new file) is due again; one
  // that becomes readable is read.
  put("c", JobStatus::Pending);
  put("bad", JobStatus::Pending);
  due = scan.due({"p", "r"});
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<std::string>{"bad", "c"}));
}

// A pending job whose job.json is a link or larger than a record may be (a
// sparse file) is skipped on every scan, never read; the others are due.
TEST(SttRuntimeScan, LinkedAndOversizedJobFilesAreSkipped) {
  testkit::TempDir dir;
  Store store(dir.path() / "transcribe");
  for (const char* id : {"linked", "sparse", "pending"}) ASSERT_TRUE(store.write_job(Job::create(id, "a.wav", {})).ok());
  const auto linked = store.job_dir("linked") / "job.json";
  std::filesystem::rename(linked, dir.path() / "elsewhere.json");
  std::filesystem::create_symlink(dir.path() / "elsewhere.json", linked);
  // 64 shifted by 30 is 68719476736 bytes (64 GiB). truncate grows the file to that size without
  // writing data, so it is sparse.
  ASSERT_EQ(::truncate((store.job_dir("sparse") / "job.json").c_str(), off_t{64} << 30), 0);
  rn::JobScan scan(store);
  // A second pass shows the skip holds on every scan, not only the first.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(scan.due({}), std::vector<std::string>{"pending"}) << pass;
  }
}

}  // namespace runtime_test
