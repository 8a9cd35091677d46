/*
 * Runs transcription in the background. A manager coroutine loads the chosen model, falling back
 * to CPU when another provider fails, then starts a worker and a mirror task, and on each scan
 * interval hands the store's due jobs to the worker's queue. The mirror turns the worker's updates
 * into log records, events and websocket frames. A reload with a new model id, or a change in the
 * diarization set, shuts the worker down and warms up again. JobScan avoids re-reading finished
 * jobs by remembering the stamp of their job.json.
 */
#include "runtime.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "host/events.hpp"
#include "log.hpp"
#include "logs.hpp"
#include "pipeline.hpp"
#include "result/value.hpp"
#include "rt/blocking.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "session/frames.hpp"
#include "stt_model/installed.hpp"
#include "ws/slot.hpp"

namespace deza_vezi_stt::runtime {

namespace asio = boost::asio;
namespace rt = reda_vovu_zira::rt;
using reda_vovu_zira::Result;
using reda_vovu_zira::json::Json;
using reda_vovu_zira::stt_model::DiarizationModels;
using worker::JobUpdate;

namespace {

auto runtime_log() { return reda_vovu_zira::log::get("deza_vezi_stt::runtime"); }

using Events = std::shared_ptr<reda_vovu_zira::host::RadiEvents>;
using Clock = std::chrono::steady_clock;

// The seams with every empty one filled by the real step.
Seams complete(Seams s, const reda_vovu_zira::host::Paths& paths) {
  // installed yields a value only when both the model files and the silero detector are present.
  // The paths are captured by value so the lambdas stay valid after this call returns.
  if (!s.installed)
    s.installed = [paths](const std::string& id) -> std::optional<Installed> {
      auto files = reda_vovu_zira::stt_model::model_files(paths, id);
      auto vad = reda_vovu_zira::stt_model::silero_if_present(paths);
      if (!files || !vad) return std::nullopt;
      return Installed{std::move(*files), std::move(*vad)};
    };
  if (!s.diarization)
    s.diarization = [paths] { return reda_vovu_zira::stt_model::diarization_if_present(paths); };
  if (!s.choose)
    s.choose = [](const device::Preference& p, const engine::ModelFiles& f) { return device::choose(p, f); };
  if (!s.load)
    s.load = [](const Installed& in, engine::Provider provider, const std::optional<DiarizationModels>& sets) {
      return worker::load_model(in.files, engine::EngineOpts::create(worker_threads(), provider), in.vad_model, sets);
    };
  if (!s.send) s.send = [](const Json& frame) { return reda_vovu_zira::ws::send(frame); };
  return s;
}

// The loaded model: its diarization set, the worker's job queue and task.
struct Active {
  std::optional<DiarizationModels> diarization;
  worker::JobSender jobs;
  rt::Task worker;
};

// Whether two diarization sets differ in presence or paths.
bool same_sets(const std::optional<DiarizationModels>& a, const std::optional<DiarizationModels>& b) {
  // An absent set compares as a default DiarizationModels, so an absent set equals a present empty
  // one.
  const DiarizationModels none;
  return a.value_or(none) == b.value_or(none);
}

bool any_set(const std::optional<DiarizationModels>& s) { return s && (s->nemotron || s->pyannote); }

}  // namespace

// Which file a path names and when it last changed.
struct JobFileStamp {
  // Device and inode identify the file; size and the nanosecond mtime and ctime show whether it
  // changed. Equality compares all five fields.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const JobFileStamp&) const = default;
};

// Returns none when stat fails or the path is not a regular file. Example of the time conversion:
// 2 s and 5 ns become 2000000005 ns, held in 64 bits.
static std::optional<JobFileStamp> stamp_of(const std::filesystem::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return JobFileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

struct JobScan::Finished : std::unordered_map<std::string, JobFileStamp> {};

namespace {

// started holds each job's start time for the Done duration; entries are erased on Done or Failed.
struct Mirror {
  std::string model_id;
  store::Store store;
  reda_vovu_zira::host::Paths paths;
  Events events;
  std::function<bool(const Json&)> send;
  std::unordered_map<std::string, Clock::time_point> started;

  // One update, on a blocking thread (it reads job.json and appends to logs.jsonl).
  void handle(JobUpdate& u) {
    // When job.json cannot be read, the file name falls back to the job id and there is no request
    // id. The log record is still written, but no frame is sent.
    auto read = store.read_job(u.id);
    const job::Job* job = read.ok() ? &read.value() : nullptr;
    const std::string file = job ? job->audio_file : u.id;
    const std::optional<std::string> request = job ? job->ws_request_id : std::nullopt;
    switch (u.kind) {
      case JobUpdate::Kind::Started:
        started[u.id] = Clock::now();
        events->transcribe_start();
        break;
      case JobUpdate::Kind::Progress:
        if (request && job)
          (void)send(progress_frame(*request, pipeline::partial_transcript(*job), u.chunk + 1, job->chunks.size(),
                                    u.end));
        break;
      case JobUpdate::Kind::Done: {
        // ms stays 0 when no Started update was seen for this job.
        std::uint64_t ms = 0;
        if (auto it = started.find(u.id); it != started.end()) {
          ms = static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - it->second).count());
          started.erase(it);
        }
        Json record = success_record(model_id, file, u.result, ms);
        reda_vovu_zira::logs::record_transcribe(paths, record);
        events->transcribe_log(std::move(record));
        if (request && u.result) (void)send(done_frame(*request, *u.result));
        break;
      }
      case JobUpdate::Kind::Failed: {
        started.erase(u.id);
        Json record = failure_record(model_id, file, u.error);
        reda_vovu_zira::logs::record_transcribe(paths, record);
        events->transcribe_log(std::move(record));
        if (request) (void)send(session::error_frame(*request, u.error));
        break;
      }
    }
  }
};

// Each update is handled to completion before the next is received, so handle calls on one Mirror
// never overlap. The loop ends when recv yields nothing.
asio::awaitable<void> mirror(std::shared_ptr<Mirror> m, worker::UpdateReceiver updates) {
  while (auto u = co_await updates.recv()) {
    // The blocking work owns what it uses: an aborted mirror leaves it running.
    auto one = [m, update = std::move(*u)]() mutable { m->handle(update); };
    co_await rt::blocking(one);
  }
}

// The blocking work it starts holds the manager, so an aborted manager task
// (the runtime going down) never leaves that work with a dangling pointer.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Initialization follows declaration order: paths_ is set before store_ and seams_ use it, and
  // scan_ is built from store_.
  Manager(reda_vovu_zira::host::Paths paths, Events events, std::string model_id, device::Preference preference,
          Options options)
      : paths_(std::move(paths)),
        events_(std::move(events)),
        store_(paths_.transcribe_dir()),
        model_id_(std::move(model_id)),
        preference_(preference),
        limits_(options.limits),
        seams_(complete(std::move(options.seams), paths_)) {}

  // A reload with the current id is ignored while a model is active, but retries the warm-up when
  // none is. On a deadline, next advances by one interval; if it has fallen behind, for example
  // after a long tick, it restarts from now, so missed ticks never run in a burst. No tick runs
  // without an active model.
  asio::awaitable<void> run(reda_vovu_zira::rt::ChannelReceiver<std::string> reloads) {
    active_ = co_await warm_up();
    auto next = Clock::now();
    for (;;) {
      auto got = co_await rt::with_deadline(reloads.recv(), next);
      if (got) {
        if (!*got) break;  // every handle dropped
        std::string id = std::move(**got);
        if (id == model_id_ && active_) continue;
        model_id_ = std::move(id);
        co_await shut_down();
        active_ = co_await warm_up();
        continue;
      }
      next += limits_.scan;
      if (const auto now = Clock::now(); next < now) next = now + limits_.scan;
      if (!active_) continue;
      co_await tick();
    }
    // Ends without waiting for the worker.
    active_.reset();
  }

 private:
  // A diarization change triggers a re-warm. If that warm-up fails, ticks stop until a reload
  // succeeds. Each due id is offered with try_send and recorded in handed_, so later scans skip
  // it.
  asio::awaitable<void> tick() {
    auto look = [self = shared_from_this()] { return self->seams_.diarization(); };
    auto sets = co_await rt::blocking(look);
    if (!same_sets(sets, active_->diarization)) {
      runtime_log()->info("transcribe: diarization models changed ({}) — re-warming '{}'", describe(sets), model_id_);
      co_await shut_down();
      active_ = co_await warm_up();
      if (!active_) co_return;
    }
    // The scan runs off the network threads.
    auto scan = [self = shared_from_this()] { return self->scan_.due(self->handed_); };
    auto due = co_await rt::blocking(scan);
    for (auto& id : due) {
      (void)active_->jobs.try_send(std::string(id));
      handed_.insert(std::move(id));
    }
  }

  // Closes the worker's queue and waits until it has run what was queued.
  asio::awaitable<void> shut_down() {
    // Clearing handed_ lets a later worker be offered the jobs that are still pending or running.
    handed_.clear();
    if (!active_) co_return;
    Active old = std::move(*active_);
    active_.reset();
    // Closing and dropping the sender lets the worker end after the jobs already queued, and join
    // waits for that.
    old.jobs.close();
    { auto drop = std::move(old.jobs); }
    (void)co_await old.worker.join();
  }

  asio::awaitable<std::optional<Active>> warm_up() {
    // The id is copied so the whole warm-up uses one model even if model_id_ changes later.
    // Diarization is looked up only when the model is installed.
    const std::string id = model_id_;
    auto look = [self = shared_from_this(), id] {
      std::pair<std::optional<Installed>, std::optional<DiarizationModels>> found{self->seams_.installed(id),
                                                                                  std::nullopt};
      if (found.first) found.second = self->seams_.diarization();
      return found;
    };
    auto found = co_await rt::blocking(look);
    const std::optional<Installed> installed = std::move(found.first);
    const std::optional<DiarizationModels> sets = std::move(found.second);
    if (!installed) {
      runtime_log()->info("transcribe: model '{}' not downloaded — STT off (`deza-vezi model download {}`)", id, id);
      events_->transcribe_model_state("");
      co_return std::nullopt;
    }
    runtime_log()->info("loading transcription model '{}' into memory…", id);
    events_->transcribe_model_state(fmt::format("⟳ warming ({})", id));
    const auto began = Clock::now();

    struct Warmed {
      Result<std::shared_ptr<worker::Model>> model;
      device::Choice choice;
    };
    // When a load on a provider other than CPU fails, it is retried on CPU, and the choice's label
    // records why.
    auto load = [self = shared_from_this(), in = *installed, sets]() -> Warmed {
      device::Choice choice = self->seams_.choose(self->preference_, in.files);
      auto model = self->seams_.load(in, choice.provider, sets);
      if (!model.ok() && choice.provider != engine::Provider::Cpu) {
        runtime_log()->warn("transcribe: {} provider load failed ({}) — retrying on CPU", choice.provider.debug_name(),
                            model.error());
        choice = device::Choice{engine::Provider::Cpu, fmt::format("{} load failed: {}", choice.label(), model.error())};
        model = self->seams_.load(in, engine::Provider::Cpu, sets);
      }
      return Warmed{std::move(model), std::move(choice)};
    };
    const auto ex = co_await asio::this_coro::executor;
    auto loading = rt::spawn_blocking(ex, std::move(load));
    auto joined = co_await loading.join();
    // A failed join means the blocking task itself failed, which is separate from the load
    // returning an error.
    if (!joined.ok()) {
      events_->transcribe_model_state(fmt::format("✗ failed: {}", joined.error()));
      runtime_log()->warn("transcription model '{}' warmup task panicked: {}", id, joined.error());
      co_return std::nullopt;
    }
    if (!joined->model.ok()) {
      events_->transcribe_model_state(fmt::format("✗ failed: {}", joined->model.error()));
      runtime_log()->warn("transcription model '{}' warmup failed: {}", id, joined->model.error());
      co_return std::nullopt;
    }
    const std::string label = joined->choice.label();
    events_->transcribe_model_state(fmt::format("✓ loaded ({}, {})", id, label));
    const double secs = std::chrono::duration<double>(Clock::now() - began).count();
    const std::string suffix = any_set(sets) ? fmt::format(" + diarization ({})", describe(sets)) : std::string();
    runtime_log()->info("transcription model '{}' ready on {} ({:.1f}s){}", id, label, secs, suffix);

    // The mirror task's handle is discarded; only the worker task is kept in Active, so shut_down
    // can join it.
    auto loaded = worker::Worker::with_model(store_, std::move(joined->model).value());
    auto m = std::make_shared<Mirror>(Mirror{id, store_, paths_, events_, seams_.send, {}});
    (void)rt::spawn(ex, mirror(std::move(m), std::move(loaded.updates)), "transcribe mirror");
    auto task = rt::spawn(ex, worker::Worker::run(std::move(loaded.worker)), "transcribe worker");
    co_return Active{sets, std::move(loaded.jobs), std::move(task)};
  }

  reda_vovu_zira::host::Paths paths_;
  Events events_;
  store::Store store_;
  std::string model_id_;
  device::Preference preference_;
  Limits limits_;
  Seams seams_;
  std::optional<Active> active_;
  std::unordered_set<std::string> handed_;
  JobScan scan_{store_};
};

}  // namespace

JobScan::JobScan(store::Store store) : store_(std::move(store)) {}
JobScan::~JobScan() = default;

// A fresh finished map is built on each scan, so ids no longer listed drop out of it. A job that
// cannot be read is skipped without being remembered, so it is read again on the next scan. Only
// Pending and Running jobs are returned.
std::vector<std::string> JobScan::due(const std::unordered_set<std::string>& handed) {
  std::vector<std::string> out;
  auto finished = std::make_unique<Finished>();
  for (auto& id : store_.list_job_ids()) {
    if (handed.contains(id)) continue;
    // A finished job whose job.json is the file read before stays finished:
    // job.json is only ever replaced whole, so new content is a new file.
    const auto stamp = stamp_of(store_.job_dir(id) / "job.json");
    if (finished_)
      if (auto it = finished_->find(id); stamp && it != finished_->end() && it->second == *stamp) {
        finished->emplace(std::move(id), *stamp);
        continue;
      }
    auto job = store_.read_job(id);
    if (!job.ok()) continue;
    if (job->status == job::JobStatus::Pending || job->status == job::JobStatus::Running)
      out.push_back(std::move(id));
    else if (stamp)
      finished->emplace(std::move(id), *stamp);
  }
  finished_ = std::move(finished);
  return out;
}

void SttHandle::reload(std::string model_id) const {
  // Does nothing without a channel; a failed send is ignored.
  if (reloads_) (void)reloads_->try_send(std::move(model_id));
}

std::int32_t worker_threads() {
  // hardware_concurrency returns 0 when the count is unknown, which gives 4 threads. Otherwise the
  // count is capped at 8: 16 cores give 8 and 2 cores give 2.
  const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 4;
  return static_cast<std::int32_t>(std::min(n, 8u));
}

SttHandle start(const asio::any_io_executor& ex, reda_vovu_zira::host::Paths paths, Events events,
                std::string model_id, device::Preference preference, Options options) {
  auto [tx, rx] = rt::Channel<std::string>::unbounded();
  // The body holds the manager by shared pointer, so the manager lives as long as the task runs.
  auto manager = std::make_shared<Manager>(std::move(paths), std::move(events), std::move(model_id), preference,
                                           std::move(options));
  auto body = [manager, receiver = std::make_shared<rt::ChannelReceiver<std::string>>(std::move(rx))]() {
    return manager->run(std::move(*receiver));
  };
  (void)rt::spawn(ex, std::move(body), "transcribe manager");
  return SttHandle(std::move(tx));
}

std::string describe(const std::optional<DiarizationModels>& sets) {
  const bool nemotron = sets && sets->nemotron;
  const bool pyannote = sets && sets->pyannote;
  // Both sets present give the combined description; no set, or neither model, gives "none".
  if (nemotron && pyannote) return "nemotron, pyannote past 8 speakers";
  if (nemotron) return "nemotron";
  if (pyannote) return "pyannote";
  return "none";
}

// A progress frame always has done set to false, and seconds is widened to double.
Json progress_frame(const std::string& request_id, const std::string& transcript, std::uint64_t chunk,
                    std::uint64_t total, float seconds) {
  Json f = Json::object();
  f["action"] = "transcription_result";
  f["request_id"] = request_id;
  f["done"] = false;
  f["transcript"] = transcript;
  Json p = Json::object();
  p["chunk"] = chunk;
  p["total"] = total;
  p["seconds"] = static_cast<double>(seconds);
  f["progress"] = std::move(p);
  return f;
}

Json done_frame(const std::string& request_id, const result::VerboseJson& result) {
  Json f = Json::object();
  f["action"] = "transcription_result";
  f["request_id"] = request_id;
  f["done"] = true;
  f["transcript"] = result.text;
  f["result"] = result::to_value(result);
  return f;
}

// With no result, or no duration, segments is 0 and audioSecs is 0.0.
Json success_record(const std::string& model, const std::string& file, const std::optional<result::VerboseJson>& result,
                    std::uint64_t duration_ms) {
  Json r = Json::object();
  r["model"] = model;
  r["file"] = file;
  r["status"] = "ok";
  r["segments"] = result ? result->segments.size() : 0;
  r["audioSecs"] = result && result->duration ? static_cast<double>(*result->duration) : 0.0;
  r["durationMs"] = duration_ms;
  return r;
}

Json failure_record(const std::string& model, const std::string& file, const std::string& error) {
  Json r = Json::object();
  r["model"] = model;
  r["file"] = file;
  r["status"] = "error";
  r["error"] = error;
  return r;
}

}  // namespace deza_vezi_stt::runtime
