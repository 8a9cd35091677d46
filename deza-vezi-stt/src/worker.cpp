/*
 * Runs transcription jobs taken by id from a queue, one at a time. For each job, run_one reads it
 * from the store and counts the pick-up on a blocking thread. It refuses a job picked up too often
 * without progress and switches the model's language when the job needs another. It then runs the
 * pipeline on a blocking thread: Save writes checkpoints and Report turns notices into updates.
 * Every path ends in a Done update or in fail, each of which removes the pick-up record.
 * ToolkitModel bundles the recognizer with a detector and a diarizer that are shared by its
 * language copies.
 */
#include "worker.hpp"

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <utility>

#include "atomic.hpp"
#include "diarize/diarizer.hpp"
#include "log.hpp"
#include "rt/blocking.hpp"
#include "stt_model/installed.hpp"
#include "vad.hpp"

namespace deza_vezi_stt::worker {

namespace asio = boost::asio;
namespace rt = reda_vovu_zira::rt;
using reda_vovu_zira::fail;
using reda_vovu_zira::Result;
using reda_vovu_zira::Status;
using engine::SttEngine;

namespace {

auto worker_log() { return reda_vovu_zira::log::get("deza_vezi_stt::worker"); }

// The toolkit's recognizer with its detector and diarizer. Copies made for
// another language share the detector and the diarizer.
class ToolkitModel final : public Model {
 public:
  ToolkitModel(engine::ModelFiles files, engine::EngineOpts opts, engine::Transcriber recognizer,
               std::shared_ptr<vad::Detector> detector, std::shared_ptr<const diarize::Diarizer> diarizer)
      : files_(std::move(files)),
        opts_(std::move(opts)),
        recognizer_(std::move(recognizer)),
        detector_(std::move(detector)),
        diarizer_(std::move(diarizer)) {}

  SttEngine engine() const override { return recognizer_.engine(); }
  const std::string& language() const override { return recognizer_.language(); }

  // An online recognizer is re-targeted through with_language and shared. Any other engine loads a
  // fresh Transcriber from a copy of opts_ with the language set, while the stored opts_ keeps no
  // language for the next rebuild. A load failure is returned as the error.
  Result<std::shared_ptr<Model>> with_language(const std::string& language) const override {
    if (recognizer_.recognizer()->online())
      return std::shared_ptr<Model>(
          std::make_shared<ToolkitModel>(files_, opts_, recognizer_.with_language(language), detector_, diarizer_));
    engine::EngineOpts opts = opts_;
    opts.language = language;
    auto loaded = engine::Transcriber::load(files_, opts);
    if (!loaded.ok()) return std::move(loaded).take_error();
    return std::shared_ptr<Model>(
        std::make_shared<ToolkitModel>(files_, opts_, std::move(loaded).value(), detector_, diarizer_));
  }

  Result<result::VerboseJson> run(job::Job& job, std::string_view audio, const pipeline::Save& save,
                                  const pipeline::Report& report) const override {
    // Copied out before the job goes to run_job by mutable reference.
    const std::string id = job.id;
    return pipeline::run_job(job, audio, recognizer_, *detector_, diarizer_.get(), save, report, id);
  }

 private:
  engine::ModelFiles files_;
  engine::EngineOpts opts_;  // without a language: the kept options of a rebuild
  engine::Transcriber recognizer_;
  std::shared_ptr<vad::Detector> detector_;
  std::shared_ptr<const diarize::Diarizer> diarizer_;
};

// The send result is discarded, so a refused or closed update queue never stops a job.
void send(const UpdateSender& updates, JobUpdate update) { (void)updates.try_send(std::move(update)); }

JobUpdate failed_update(std::string id, std::string error) {
  JobUpdate u;
  u.id = std::move(id);
  u.kind = JobUpdate::Kind::Failed;
  u.error = std::move(error);
  return u;
}

std::filesystem::path attempts_path(const store::Store& store, std::string_view id) {
  return store.job_dir(id) / "attempts";
}

// The measure of progress that note_pickup compares between pick-ups.
std::uint64_t chunks_done(const job::Job& job) {
  std::uint64_t n = 0;
  for (const auto& c : job.chunks) n += c.done ? 1 : 0;
  return n;
}

// "DONE COUNT": two decimal numbers.
std::optional<std::pair<std::uint64_t, std::uint32_t>> read_attempts(const std::filesystem::path& file) {
  // Any read failure counts as no record.
  auto text = store::read_regular(file, 64);
  if (!text.ok()) return std::nullopt;
  const std::string& s = text.value();
  std::uint64_t done = 0;
  std::uint32_t count = 0;
  const char* p = s.data();
  const char* end = s.data() + s.size();
  auto a = std::from_chars(p, end, done);
  // Example: "4 2\n" gives {4, 2}. A first number that fails to parse or is not followed by a
  // space gives nullopt. Text after the count is ignored, and a count that overflows 32 bits gives
  // nullopt.
  if (a.ec != std::errc() || a.ptr == end || *a.ptr != ' ') return std::nullopt;
  auto b = std::from_chars(a.ptr + 1, end, count);
  if (b.ec != std::errc()) return std::nullopt;
  return std::pair{done, count};
}

}  // namespace

// The recognizer is loaded first and then the detector; a failure of either is returned. A
// diarizer failure is only logged, and a load that succeeds with an empty value leaves the model
// without a diarizer, with no warning.
Result<std::shared_ptr<Model>> load_model(const engine::ModelFiles& files, const engine::EngineOpts& opts,
                                          const std::filesystem::path& vad_model,
                                          const std::optional<reda_vovu_zira::stt_model::DiarizationModels>& diarization) {
  auto recognizer = engine::Transcriber::load(files, opts);
  if (!recognizer.ok()) return std::move(recognizer).take_error();
  auto detector = vad::build_vad(vad_model.string());
  if (!detector.ok()) return std::move(detector).take_error();
  std::shared_ptr<const diarize::Diarizer> diarizer;
  if (diarization) {
    auto loaded = diarize::Diarizer::load(*diarization, diarize::Engine::Auto, opts.threads);
    if (!loaded.ok())
      worker_log()->warn("transcribe: diarization unavailable ({})", loaded.error());
    else if (loaded.value())
      diarizer = std::make_shared<const diarize::Diarizer>(std::move(*loaded.value()));
  }
  return std::shared_ptr<Model>(std::make_shared<ToolkitModel>(
      files, opts, std::move(recognizer).value(), std::make_shared<vad::Detector>(std::move(detector).value()),
      std::move(diarizer)));
}

Result<Worker::Loaded> Worker::load(const store::Store& store, const engine::ModelFiles& files,
                                    const engine::EngineOpts& opts, const std::filesystem::path& vad_model,
                                    const std::optional<reda_vovu_zira::stt_model::DiarizationModels>& diarization) {
  auto model = load_model(files, opts, vad_model, diarization);
  if (!model.ok()) return std::move(model).take_error();
  return with_model(store, std::move(model).value());
}

// Both channels are unbounded. The worker keeps the job receiver and the update sender, and the
// caller gets the other two ends.
Worker::Loaded Worker::with_model(store::Store store, std::shared_ptr<Model> model) {
  auto [job_tx, job_rx] = rt::Channel<std::string>::unbounded();
  auto [update_tx, update_rx] = rt::Channel<JobUpdate>::unbounded();
  return Loaded{Worker(std::move(store), std::move(model), std::move(job_rx), std::move(update_tx)), std::move(job_tx),
                std::move(update_rx)};
}

// Example: NemotronStreaming with no request gives "auto", any other engine except the transducer
// gives "fr", and the transducer gives nothing even when a language is requested.
std::optional<std::string> wanted_language(SttEngine engine, const std::optional<std::string>& requested) {
  if (engine == SttEngine::ParakeetTransducer) return std::nullopt;
  if (requested) return requested;
  return std::string(engine == SttEngine::NemotronStreaming ? "auto" : "fr");
}

asio::awaitable<Status> Worker::ensure_language(const job::Job& job) {
  const auto wanted = wanted_language(model_->engine(), job.params.language);
  if (!wanted || *wanted == model_->language()) co_return Status{};
  const auto ex = co_await asio::this_coro::executor;
  // Captures its own shared_ptr, so the current model stays alive while it is rebuilt off the
  // coroutine's thread.
  auto rebuild = [model = model_, language = *wanted] { return model->with_language(language); };
  auto task = rt::spawn_blocking(ex, std::move(rebuild));
  auto joined = co_await task.join();
  // A join error means the task itself failed; an inner error means the rebuild failed. In either
  // case model_ is left unchanged.
  if (!joined.ok()) co_return fail("re-warm task panicked: {}", joined.error());
  if (!joined->ok()) co_return std::move(joined.value()).take_error();
  worker_log()->info("transcribe: recognizer now forces '{}'", *wanted);
  model_ = std::move(joined.value()).value();
  co_return Status{};
}

asio::awaitable<void> Worker::run_one(const std::string& id) {
  const auto ex = co_await asio::this_coro::executor;
  // The job as it is now, and the pick-up counted.
  struct Picked {
    Result<job::Job> job;
    std::uint32_t pickups = 0;
  };
  // A job that cannot be read counts 0 pick-ups and writes no record.
  auto pick = [store = store_, id]() -> Picked {
    auto job = store.read_job(id);
    if (!job.ok()) return {std::move(job), 0};
    const auto n = note_pickup(store, job.value());
    return {std::move(job), n};
  };
  auto picking = rt::spawn_blocking(ex, std::move(pick));
  auto picked = co_await picking.join();
  if (!picked.ok()) {
    send(updates_, failed_update(id, picked.error()));
    co_return;
  }
  if (!picked->job.ok()) {
    send(updates_, failed_update(id, picked->job.error()));
    co_return;
  }
  job::Job job = std::move(picked->job).value();

  std::optional<std::string> refusal;
  // Counts 1 to 3 run and a fourth pick-up without progress is refused. No language switch is
  // attempted for a refused job.
  if (picked->pickups > kMaxAttemptsWithoutProgress) {
    refusal = kNoProgressText;
  } else {
    auto language = co_await ensure_language(job);
    if (!language.ok()) refusal = language.error();
  }
  if (refusal) {
    // Run on a blocking thread because fail writes to the store.
    auto failing = [store = store_, updates = updates_, job = std::move(job), text = std::move(*refusal)]() mutable {
      fail(store, updates, std::move(job), std::move(text));
    };
    auto task = rt::spawn_blocking(ex, std::move(failing));
    (void)co_await task.join();
    co_return;
  }

  // The job is captured by copy, so this coroutine keeps no usable job after the task starts.
  auto work = [store = store_, model = model_, updates = updates_, job]() mutable {
    auto audio = store.read_audio(job);
    if (!audio.ok()) {
      fail(store, updates, std::move(job), audio.error());
      return;
    }
    // Each checkpoint rewrites the record; the chunks finished before it are copied, not encoded again.
    // A failed write is passed over (the next one may work), but a record
    // refused as too large never fits again: the job fails with that.
    job::ChunkTexts texts;
    Status refused;
    // Only a too-large refusal is kept, and a later refused write overwrites it; other write
    // failures are dropped.
    pipeline::Save save = [&store, &texts, &refused](const job::Job& j) {
      auto written = store.write_job(j, texts);
      if (store::refused_as_too_large(written)) refused = std::move(written);
    };
    pipeline::Report report = [&updates](const pipeline::Notice& n) {
      JobUpdate u;
      u.id = std::string(n.job_id);
      if (n.kind == pipeline::Notice::Kind::Start) {
        u.kind = JobUpdate::Kind::Started;
      } else {
        u.kind = JobUpdate::Kind::Progress;
        u.chunk = n.index;
        u.start = n.start;
        u.end = n.end;
      }
      send(updates, std::move(u));
    };
    auto result = model->run(job, audio.value(), save, report);
    // A too-large refusal fails the job even when recognition succeeded.
    if (!refused.ok()) result = std::move(refused).take_error();
    if (!result.ok()) {
      fail(store, updates, std::move(job), result.error());
      return;
    }
    forget_pickups(store, job.id);
    JobUpdate done;
    done.id = job.id;
    done.kind = JobUpdate::Kind::Done;
    done.result = std::move(result).value();
    send(updates, std::move(done));
  };
  auto running = rt::spawn_blocking(ex, std::move(work));
  auto ran = co_await running.join();
  // An ok join means the task returned, and it has already sent Done or a failure itself.
  if (ran.ok()) co_return;

  // An unexpected fault escaped the pipeline.
  std::string text = fmt::format("transcription pipeline panicked: {}", ran.error());
  // The job is read from the store again, because the copy went into the failed task. If it cannot
  // be read, only a Failed update is sent and nothing is written.
  auto failing = [store = store_, updates = updates_, id, text = std::move(text)]() mutable {
    auto again = store.read_job(id);
    if (again.ok())
      fail(store, updates, std::move(again).value(), std::move(text));
    else
      send(updates, failed_update(id, std::move(text)));
  };
  auto task = rt::spawn_blocking(ex, std::move(failing));
  (void)co_await task.join();
}

// recv gives nothing once the queue is closed and drained. Awaiting each run_one keeps the jobs
// sequential.
asio::awaitable<void> Worker::run(Worker worker) {
  while (auto id = co_await worker.jobs_.recv()) co_await worker.run_one(*id);
}

// error is copied into the record so the original can still move into the update. Only a too-large
// refusal leads to a second write, without transcript, chunks or diarization, and that write's
// result is ignored.
void fail(const store::Store& store, const UpdateSender& updates, job::Job job, std::string error) {
  job.status = job::JobStatus::Failed;
  job.error = error;
  job.updated_at = job::now_ms();
  if (store::refused_as_too_large(store.write_job(job))) {
    // A failed job's record need not keep what was recognised; without it, it fits.
    job.transcript_text.reset();
    job.chunks.clear();
    job.diarization.clear();
    (void)store.write_job(job);
  }
  forget_pickups(store, job.id);
  send(updates, failed_update(std::move(job.id), std::move(error)));
}

// The count restarts at 1 when there is no readable record, when more chunks are done than
// recorded, or when the stored count has reached 1000. Example: record "5 2" with 5 chunks done
// writes "5 3" and returns 3; with 6 done it writes "6 1". A failed write is ignored and the count
// is still returned.
std::uint32_t note_pickup(const store::Store& store, const job::Job& job) {
  const auto file = attempts_path(store, job.id);
  const std::uint64_t done = chunks_done(job);
  std::uint32_t count = 1;
  if (auto before = read_attempts(file); before && done <= before->first && before->second < 1000)
    count = before->second + 1;
  (void)reda_vovu_zira::atomic::write(file, fmt::format("{} {}\n", done, count), 0600);
  return count;
}

void forget_pickups(const store::Store& store, std::string_view id) {
  std::error_code ec;
  // The error_code overload reports a missing file through ec instead of throwing.
  std::filesystem::remove(attempts_path(store, id), ec);
}

}  // namespace deza_vezi_stt::worker
