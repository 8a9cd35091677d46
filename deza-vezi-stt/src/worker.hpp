// The speech worker: owns one loaded speech model (recognizer, voice
// activity detector, optional diarizer) and runs the transcription jobs
// handed to it one at a time, reporting every start, checkpoint, result and
// failure as a JobUpdate on a queue the runtime's mirror reads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine.hpp"
#include "job.hpp"
#include "pipeline.hpp"
#include "result.hpp"
#include "result/record.hpp"
#include "rt/channel.hpp"
#include "store.hpp"

namespace reda_vovu_zira::stt_model {
struct DiarizationModels;
}

namespace deza_vezi_stt::worker {

// One message about one job.
struct JobUpdate {
  enum class Kind { Started, Progress, Done, Failed };
  std::string id;
  std::optional<result::VerboseJson> result;  // done updates only
  Kind kind = Kind::Started;
  std::uint64_t chunk = 0;  // progress: the chunk's index from 0 and its bounds in seconds
  float start = 0.0f;
  float end = 0.0f;
  std::string error;  // failed updates
};

using UpdateSender = reda_vovu_zira::rt::ChannelSender<JobUpdate>;
using UpdateReceiver = reda_vovu_zira::rt::ChannelReceiver<JobUpdate>;
using JobSender = reda_vovu_zira::rt::ChannelSender<std::string>;
using JobReceiver = reda_vovu_zira::rt::ChannelReceiver<std::string>;

// A loaded model as the worker uses it. The real one holds the toolkit's
// recognizer, detector and diarizer; tests hand in their own.
class Model {
 public:
  virtual ~Model() = default;
  virtual engine::SttEngine engine() const = 0;
  // The resolved language of the loaded recognizer.
  virtual const std::string& language() const = 0;
  // The same model forcing `language`: the streaming engine shares its
  // recognizer; an offline engine loads a new one (blocking).
  virtual reda_vovu_zira::Result<std::shared_ptr<Model>> with_language(const std::string& language) const = 0;
  // Runs one job's pipeline (blocking).
  virtual reda_vovu_zira::Result<result::VerboseJson> run(job::Job& job, std::string_view audio,
                                                          const pipeline::Save& save,
                                                          const pipeline::Report& report) const = 0;
};

// The real model: loads the recognizer, the detector and, when a set is
// given, the diarizer (a diarizer that fails to load is logged and left out).
reda_vovu_zira::Result<std::shared_ptr<Model>> load_model(
    const engine::ModelFiles& files, const engine::EngineOpts& opts, const std::filesystem::path& vad_model,
    const std::optional<reda_vovu_zira::stt_model::DiarizationModels>& diarization);

// How many pick-ups in a row without progress a job gets.
inline constexpr std::uint32_t kMaxAttemptsWithoutProgress = 3;
inline constexpr const char* kNoProgressText =
    "transcription was interrupted 3 times in a row without progress; not trying again";

class Worker {
 public:
  struct Loaded;

  // Loads the model (blocking) and makes the worker with its two queues.
  static reda_vovu_zira::Result<Loaded> load(const store::Store& store, const engine::ModelFiles& files,
                                             const engine::EngineOpts& opts, const std::filesystem::path& vad_model,
                                             const std::optional<reda_vovu_zira::stt_model::DiarizationModels>& diarization);
  // A worker over a model already loaded.
  static Loaded with_model(store::Store store, std::shared_ptr<Model> model);

  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&&) noexcept = default;

  // Runs the queued jobs one at a time, until the job queue is closed and
  // every id already queued has run. Consumes the worker.
  static boost::asio::awaitable<void> run(Worker worker);

  const Model& model() const { return *model_; }

 private:
  Worker(store::Store store, std::shared_ptr<Model> model, JobReceiver jobs, UpdateSender updates)
      : store_(std::move(store)), model_(std::move(model)), jobs_(std::move(jobs)), updates_(std::move(updates)) {}

  boost::asio::awaitable<reda_vovu_zira::Status> ensure_language(const job::Job& job);
  boost::asio::awaitable<void> run_one(const std::string& id);

  store::Store store_;
  std::shared_ptr<Model> model_;
  JobReceiver jobs_;
  UpdateSender updates_;
};

struct Worker::Loaded {
  Worker worker;
  JobSender jobs;
  UpdateReceiver updates;
};

// The language a job wants of the engine: none for the transducer (it has
// one); else the job's language, or "auto" (streaming) / "fr" (Canary, Cohere).
std::optional<std::string> wanted_language(engine::SttEngine engine, const std::optional<std::string>& requested);

// Marks the job failed on disk and reports it. A record too large to keep
// is written without what was recognised; any other write error is ignored.
void fail(const store::Store& store, const UpdateSender& updates, job::Job job, std::string error);

// The pick-up record kept as "attempts" beside a job's job.json while it
// runs: counts pick-ups in a row without a chunk finishing in between.
// Gives the new count (1 after progress); a record that cannot be read
// counts as none, and one that cannot be written is not kept.
std::uint32_t note_pickup(const store::Store& store, const job::Job& job);
// Removes the record when the job completes or fails.
void forget_pickups(const store::Store& store, std::string_view id);

}  // namespace deza_vezi_stt::worker
