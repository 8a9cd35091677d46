// The speech-to-text runtime the node starts: a manager task that loads the
// configured model into a worker, hands it every pending job it finds in the
// job store (one scan a second), reloads on request and when the diarization
// models change; and per loaded model a mirror task that turns the worker's
// updates into "transcription_result" frames, "transcribe" records and host
// events.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "device.hpp"
#include "engine.hpp"
#include "host/paths.hpp"
#include "json.hpp"
#include "result.hpp"
#include "rt/channel.hpp"
#include "store.hpp"
#include "worker.hpp"

namespace reda_vovu_zira::host {
class RadiEvents;
}
namespace reda_vovu_zira::stt_model {
struct DiarizationModels;
}

namespace deza_vezi_stt::runtime {

// The node's handle on the runtime: asks it to switch models. Copies share
// the queue; the manager ends when the last handle is dropped.
class SttHandle {
 public:
  SttHandle() = default;
  explicit SttHandle(reda_vovu_zira::rt::ChannelSender<std::string> reloads) : reloads_(std::move(reloads)) {}

  // Queues the model id and returns at once; dropped when the manager ended.
  void reload(std::string model_id) const;

 private:
  std::optional<reda_vovu_zira::rt::ChannelSender<std::string>> reloads_;
};

// The manager's scan of the job store: the jobs to hand over, pending or
// running and not handed over yet, in directory order. A job.json that does
// not read is skipped for this pass. Finished jobs are read again only when
// their job.json is another file than at the last pass.
class JobScan {
 public:
  explicit JobScan(store::Store store);
  ~JobScan();
  JobScan(const JobScan&) = delete;
  JobScan& operator=(const JobScan&) = delete;

  std::vector<std::string> due(const std::unordered_set<std::string>& handed);

 private:
  struct Finished;
  store::Store store_;
  std::unique_ptr<Finished> finished_;
};

// The recognizer thread count: min(available parallelism, 8), 4 when unknown.
std::int32_t worker_threads();

struct Limits {
  std::chrono::milliseconds scan{1000};  // the period of the job scan and the diarization watch
};

// The installed files a warm-up needs.
struct Installed {
  engine::ModelFiles files;
  std::filesystem::path vad_model;
};

// The steps the manager takes from the outside world; each empty one is the
// real thing. Tests hand in their own.
struct Seams {
  // The model's files and the voice activity model; none when either is missing.
  std::function<std::optional<Installed>(const std::string& model_id)> installed;
  // The present diarization model set.
  std::function<std::optional<reda_vovu_zira::stt_model::DiarizationModels>()> diarization;
  // The device choice for a model.
  std::function<device::Choice(const device::Preference&, const engine::ModelFiles&)> choose;
  // Loads the model on a provider (blocking).
  std::function<reda_vovu_zira::Result<std::shared_ptr<worker::Model>>(
      const Installed&, engine::Provider, const std::optional<reda_vovu_zira::stt_model::DiarizationModels>&)>
      load;
  // Sends one frame on the current presence link.
  std::function<bool(const reda_vovu_zira::json::Json&)> send;
};

struct Options {
  Limits limits;
  Seams seams;
};

// Starts the manager on `ex` and returns at once; the model loads in the
// background.
SttHandle start(const boost::asio::any_io_executor& ex, reda_vovu_zira::host::Paths paths,
                std::shared_ptr<reda_vovu_zira::host::RadiEvents> events, std::string model_id,
                device::Preference preference, Options options = {});

// "nemotron, pyannote past 8 speakers", "nemotron", "pyannote" or "none".
std::string describe(const std::optional<reda_vovu_zira::stt_model::DiarizationModels>& sets);

// The frames and records of the mirror.
reda_vovu_zira::json::Json progress_frame(const std::string& request_id, const std::string& transcript,
                                          std::uint64_t chunk, std::uint64_t total, float seconds);
reda_vovu_zira::json::Json done_frame(const std::string& request_id, const result::VerboseJson& result);
reda_vovu_zira::json::Json success_record(const std::string& model, const std::string& file,
                                          const std::optional<result::VerboseJson>& result,
                                          std::uint64_t duration_ms);
reda_vovu_zira::json::Json failure_record(const std::string& model, const std::string& file,
                                          const std::string& error);

}  // namespace deza_vezi_stt::runtime
