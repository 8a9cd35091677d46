/*
 * Loads the wanted diarization engines and routes each request to one of them. load tries the
 * streaming and clustering engines that the Engine value and the installed sets allow, keeping
 * whichever ones load. diarize asks engine_choice which engine to use and turns the EngineTurn
 * indices into SPEAKER_ labels. A failed streaming run falls back to the clustering engine when
 * that engine is loaded.
 */
#include "diarize/diarizer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log.hpp"
#include "stt_model/installed.hpp"

namespace deza_vezi_stt::diarize {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;

namespace {

auto diarizer_log() { return reda_vovu_zira::log::get("deza_vezi_stt::diarize"); }

// The largest announced speaker count still sent to the streaming engine when the clustering one
// is also loaded.
constexpr std::int32_t kStreamingSpeakers = 8;

}  // namespace

Result<Engine> Engine::from_str(std::string_view text) {
  if (text == "auto") return Engine(Auto);
  if (text == "nemotron") return Engine(Nemotron);
  if (text == "pyannote") return Engine(Pyannote);
  return fail("unknown diarizer `{}` (auto, nemotron, pyannote)", text);
}

const char* Engine::text() const {
  switch (kind) {
    case Nemotron: return "nemotron";
    case Pyannote: return "pyannote";
    case Auto: break;
  }
  return "auto";
}

// Zero-padded to two digits: 3 gives "SPEAKER_03" and 123 gives "SPEAKER_123".
std::string speaker_label(std::size_t index) { return fmt::format("SPEAKER_{:02}", index); }

Diarizer::Diarizer(std::optional<nemotron::Nemotron> streaming, std::optional<pyannote::Pyannote> clustering)
    : nemotron_(std::move(streaming)), pyannote_(std::move(clustering)) {}

// Auto loads both present sets. A failed load is logged and only matters when nothing else loaded.
// One engine up gives a Diarizer, and none wanted or present gives an empty optional. If every
// wanted engine fails, the result is the joined errors, as in "nemotron: ...; pyannote: ...".
Result<std::optional<Diarizer>> Diarizer::load(const reda_vovu_zira::stt_model::DiarizationModels& sets, Engine engine,
                                               std::int32_t threads) {
  std::vector<std::string> errors;
  std::optional<nemotron::Nemotron> streaming;
  std::optional<pyannote::Pyannote> clustering;
  if (engine != Engine::Pyannote && sets.nemotron) {
    auto n = nemotron::Nemotron::load(*sets.nemotron, threads);
    if (n.ok()) {
      streaming = std::move(*n);
    } else {
      diarizer_log()->warn("diarization: {} failed to load ({})", "nemotron", n.error());
      errors.push_back(fmt::format("{}: {}", "nemotron", n.error()));
    }
  }
  if (engine != Engine::Nemotron && sets.pyannote) {
    auto p = pyannote::Pyannote::load(sets.pyannote->first, sets.pyannote->second, threads);
    if (p.ok()) {
      clustering = std::move(*p);
    } else {
      diarizer_log()->warn("diarization: {} failed to load ({})", "pyannote", p.error());
      errors.push_back(fmt::format("{}: {}", "pyannote", p.error()));
    }
  }
  if (streaming || clustering) return std::optional<Diarizer>(Diarizer(std::move(streaming), std::move(clustering)));
  if (errors.empty()) return std::optional<Diarizer>();
  return fail("{}", fmt::join(errors, "; "));
}

// With both engines loaded, 8 speakers or no count go to nemotron and 9 go to pyannote. Without
// the clustering engine, every count goes to nemotron.
const char* engine_choice(bool streaming, bool clustering, std::optional<std::int32_t> speakers) {
  if (!streaming) return "pyannote";
  if (!speakers || *speakers <= kStreamingSpeakers || !clustering) return "nemotron";
  return "pyannote";
}

const char* Diarizer::engine_for(std::optional<std::int32_t> speakers) const {
  return engine_choice(nemotron_.has_value(), pyannote_.has_value(), speakers);
}

namespace {

std::vector<Turn> labelled(const std::vector<EngineTurn>& turns) {
  std::vector<Turn> out;
  out.reserve(turns.size());
  for (const auto& t : turns) out.push_back({t.start, t.end, speaker_label(t.speaker)});
  return out;
}

}  // namespace

// A streaming failure with no clustering engine ends in an empty turn list, not an error.
// Otherwise the clustering engine gets the same samples and count, and its error is returned as
// is.
Result<std::vector<Turn>> Diarizer::diarize(std::span<const float> samples, std::optional<std::int32_t> speakers) const {
  if (std::string_view(engine_for(speakers)) == "nemotron") {
    auto turns = nemotron_->diarize(samples);
    if (turns.ok()) return labelled(*turns);
    diarizer_log()->warn("diarization: Nemotron failed ({})", turns.error());
    if (!pyannote_) return std::vector<Turn>{};
  }
  DV_TRY_ASSIGN(auto turns, pyannote_->diarize(samples, speakers));
  return labelled(turns);
}

}  // namespace deza_vezi_stt::diarize
