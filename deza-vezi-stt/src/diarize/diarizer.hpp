// The diarizer: who spoke when in a whole recording. It owns up to two
// engines, the streaming one (preferred, at most 8 speakers) and the
// clustering one, and picks one per request, falling back to the clustering
// engine when the streaming one fails.
#pragma once

#include "diarize/nemotron.hpp"
#include "diarize/pyannote.hpp"
#include "diarize/turn.hpp"
#include "result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace reda_vovu_zira::stt_model {
struct DiarizationModels;
}

namespace deza_vezi_stt::diarize {

// Which engines to load.
struct Engine {
  enum Kind { Auto, Nemotron, Pyannote };
  Kind kind = Auto;

  constexpr Engine() = default;
  constexpr Engine(Kind k) : kind(k) {}  // NOLINT(google-explicit-constructor)

  // "auto", "nemotron" or "pyannote", exactly.
  static reda_vovu_zira::Result<Engine> from_str(std::string_view text);
  const char* text() const;

  friend constexpr bool operator==(Engine a, Engine b) { return a.kind == b.kind; }
};

// The engine a request goes to, by the engines loaded and the announced
// number of speakers: "nemotron" or "pyannote".
const char* engine_choice(bool streaming, bool clustering, std::optional<std::int32_t> speakers);

// "SPEAKER_" and the index, at least two digits.
std::string speaker_label(std::size_t index);

class Diarizer {
 public:
  // The engines of the present sets that `engine` wants. Nothing when no
  // engine is wanted or present; the joined load errors when none loaded.
  static reda_vovu_zira::Result<std::optional<Diarizer>> load(const reda_vovu_zira::stt_model::DiarizationModels& sets,
                                                              Engine engine, std::int32_t threads);

  // "nemotron" or "pyannote": the engine `diarize` uses for this count.
  const char* engine_for(std::optional<std::int32_t> speakers) const;

  // The labelled turns of 16 kHz mono samples. Fails only for a recording
  // longer than the clustering engine can take.
  reda_vovu_zira::Result<std::vector<Turn>> diarize(std::span<const float> samples,
                                                    std::optional<std::int32_t> speakers) const;

  const std::optional<nemotron::Nemotron>& streaming() const { return nemotron_; }
  const std::optional<pyannote::Pyannote>& clustering() const { return pyannote_; }

  // Built from engines already loaded (at least one).
  Diarizer(std::optional<nemotron::Nemotron> streaming, std::optional<pyannote::Pyannote> clustering);

 private:
  std::optional<nemotron::Nemotron> nemotron_;
  std::optional<pyannote::Pyannote> pyannote_;
};

}  // namespace deza_vezi_stt::diarize
