// The recognition engine: builds one toolkit recognizer for a downloaded
// transcription model on a chosen execution provider, and turns one chunk of
// 16 kHz mono audio into text with token times.
#pragma once

#include "engine/recognized.hpp"
#include "result.hpp"
#include "stt_model/catalog/model_files.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace deza_vezi_stt::toolkit {
struct Api;
struct OfflineRecognizer;
struct OnlineRecognizer;
struct OfflineRecognizerConfig;
struct OnlineRecognizerConfig;
}  // namespace deza_vezi_stt::toolkit

namespace deza_vezi_stt::engine {

using reda_vovu_zira::stt_model::catalog::ModelFiles;
using reda_vovu_zira::stt_model::catalog::SttEngine;

// The execution provider a recognizer runs on.
struct Provider {
  enum Kind { Cpu, CoreMl, Cuda };
  Kind kind = Cpu;

  constexpr Provider() = default;
  constexpr Provider(Kind k) : kind(k) {}  // NOLINT(google-explicit-constructor)

  // "cpu", "coreml" or "cuda" after trimming white space and lower-casing
  // ASCII letters; else "unknown provider '{}' (cpu|coreml|cuda)".
  static reda_vovu_zira::Result<Provider> parse(std::string_view text);
  // The toolkit's name: "cpu", "coreml", "cuda".
  const char* text() const;
  // The name in log lines: "Cpu", "CoreMl", "Cuda".
  const char* debug_name() const;

  friend constexpr bool operator==(Provider a, Provider b) { return a.kind == b.kind; }
};

// The options of one load.
struct EngineOpts {
  std::optional<std::string> language;  // none: the engine's default
  std::int32_t threads = 1;
  Provider provider;

  // No language; a thread count below 2 becomes 1.
  static EngineOpts create(std::int32_t threads, Provider provider);
};

// The engine's name in messages: "ParakeetTransducer", "Canary", ...
const char* engine_name(SttEngine e);
// The longest chunk the engine takes, in seconds: 300 or 30.
float chunk_cap(SttEngine e);
// The language used when the options carry none.
const char* default_language(SttEngine e);

// A loaded toolkit recognizer, offline or online; the last holder of the
// shared pointer destroys it.
class Recognizer {
 public:
  Recognizer(const toolkit::Api* api, const toolkit::OfflineRecognizer* offline,
             const toolkit::OnlineRecognizer* online)
      : api_(api), offline_(offline), online_(online) {}
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;
  ~Recognizer();

  const toolkit::Api& api() const { return *api_; }
  const toolkit::OfflineRecognizer* offline() const { return offline_; }
  const toolkit::OnlineRecognizer* online() const { return online_; }

 private:
  const toolkit::Api* api_;
  const toolkit::OfflineRecognizer* offline_;
  const toolkit::OnlineRecognizer* online_;
};

class Transcriber {
 public:
  // Blocking: checks the model's files, fills the toolkit configuration for
  // the model's family and creates the recognizer.
  static reda_vovu_zira::Result<Transcriber> load(const ModelFiles& files, const EngineOpts& opts);

  // Blocking: recognizes one chunk of 16 kHz mono samples.
  reda_vovu_zira::Result<Recognized> transcribe(std::span<const float> samples) const;

  // The same recognizer under another language (the streaming engine takes
  // its language per chunk).
  Transcriber with_language(std::string language) const;

  const std::string& language() const { return language_; }
  SttEngine engine() const { return engine_; }
  const std::shared_ptr<Recognizer>& recognizer() const { return recognizer_; }

 private:
  Transcriber(std::string language, std::shared_ptr<Recognizer> r, SttEngine e)
      : language_(std::move(language)), recognizer_(std::move(r)), engine_(e) {}

  std::string language_;
  std::shared_ptr<Recognizer> recognizer_;
  SttEngine engine_;
};

// The configurations `load` hands the toolkit; the strings they point to live
// in `keep`, which must outlive them.
struct ConfigStrings {
  std::string encoder, decoder, joiner, tokens, language;
};
toolkit::OfflineRecognizerConfig offline_config(const ModelFiles& files, const EngineOpts& opts,
                                                const std::string& language, ConfigStrings& keep);
toolkit::OnlineRecognizerConfig online_config(const ModelFiles& files, const EngineOpts& opts, ConfigStrings& keep);

// Reads the toolkit's JSON result; `offline` also reads "durations".
// A null or unreadable text is "no recognition result".
reda_vovu_zira::Result<Recognized> read_result(const char* json, bool offline);

}  // namespace deza_vezi_stt::engine
