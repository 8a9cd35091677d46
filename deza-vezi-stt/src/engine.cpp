/*
 * Turns a downloaded model and its options into one shared toolkit recognizer, then runs single
 * chunks of 16 kHz audio through it. Transcriber::load first checks that each model file can be
 * stat'ed. It then picks the streaming (online) recognizer for NemotronStreaming and the offline
 * one for every other engine, and builds that recognizer's configuration with online_config or
 * offline_config. The configuration's string pointers aim into a ConfigStrings that stays alive
 * across the create call. Copies of a Transcriber, including those from with_language, share one
 * Recognizer. transcribe checks the chunk against the engine's cap, feeds a fresh stream, decodes
 * it and reads the toolkit's JSON back through read_result.
 */
#include "engine.hpp"

#include "host/text.hpp"
#include "json.hpp"
#include "toolkit/library.hpp"
#include "utf8.hpp"

#include <sys/stat.h>

#include <cmath>
#include <vector>

namespace deza_vezi_stt::engine {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;

namespace {
// Every configuration and every accept call uses this rate; the limit in transcribe and its error
// message also assume 16000 samples per second.
constexpr std::int32_t kRate = 16000;
constexpr std::size_t kStreamingTail = 25600;  // 1.6 s of silence
// One message covers every way a result can be absent or malformed, so callers cannot tell a null
// result from unreadable JSON.
constexpr char kNoResult[] = "no recognition result";

}  // namespace

// Only ASCII letters are lowered, so "  CUDA " parses as Cuda; the error quotes the word after
// trimming and lowering.
Result<Provider> Provider::parse(std::string_view text) {
  std::string word(reda_vovu_zira::host::trim_space(text));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (word == "cpu") return Provider(Cpu);
  if (word == "coreml") return Provider(CoreMl);
  if (word == "cuda") return Provider(Cuda);
  return fail("unknown provider '{}' (cpu|coreml|cuda)", word);
}

// Cpu falls through to the final return, so a kind outside the three cases also yields "cpu";
// debug_name below does the same with "Cpu".
const char* Provider::text() const {
  switch (kind) {
    case CoreMl: return "coreml";
    case Cuda: return "cuda";
    case Cpu: break;
  }
  return "cpu";
}

const char* Provider::debug_name() const {
  switch (kind) {
    case CoreMl: return "CoreMl";
    case Cuda: return "Cuda";
    case Cpu: break;
  }
  return "Cpu";
}

// A thread count of 0, a negative count or 1 all become 1, and 8 stays 8; the language is left
// unset, so load falls back to default_language.
EngineOpts EngineOpts::create(std::int32_t threads, Provider provider) {
  EngineOpts o;
  o.threads = threads < 2 ? 1 : threads;
  o.provider = provider;
  return o;
}

const char* engine_name(SttEngine e) {
  switch (e) {
    case SttEngine::Canary: return "Canary";
    case SttEngine::Cohere: return "Cohere";
    case SttEngine::NemotronStreaming: return "NemotronStreaming";
    case SttEngine::ParakeetTransducer: break;
  }
  return "ParakeetTransducer";
}

// Canary and Cohere take 30 s; every other engine, the streaming one included, takes 300 s.
// transcribe adds 512 samples of slack to this cap.
float chunk_cap(SttEngine e) {
  return e == SttEngine::Canary || e == SttEngine::Cohere ? 30.0f : 300.0f;
}

const char* default_language(SttEngine e) {
  return e == SttEngine::Canary || e == SttEngine::Cohere ? "fr" : "auto";
}

// load sets only one of the two pointers, so at most one destroy call runs, through the same api
// table that created it.
Recognizer::~Recognizer() {
  if (offline_) api_->destroy_offline_recognizer(offline_);
  if (online_) api_->destroy_online_recognizer(online_);
}

namespace {

std::string path_text(const std::filesystem::path& p) { return reda_vovu_zira::utf8::lossy(p.native()); }

// This only asks whether stat succeeds: an existing path of any type passes, and readability is
// not checked.
bool queryable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A model without a joiner gets an empty string, so keep.joiner is always assigned before a
// configuration takes its c_str().
void fill_strings(const ModelFiles& files, ConfigStrings& keep) {
  keep.encoder = path_text(files.encoder);
  keep.decoder = path_text(files.decoder);
  keep.tokens = path_text(files.tokens);
  keep.joiner = files.joiner ? path_text(*files.joiner) : std::string();
}

// Our record followed by zeroed room, for a toolkit that reads past the
// fields we declare.
template <typename Config>
struct Padded {
  Config config;
  char room[512];
};

}  // namespace

toolkit::OfflineRecognizerConfig offline_config(const ModelFiles& files, const EngineOpts& opts,
                                                const std::string& language, ConfigStrings& keep) {
  fill_strings(files, keep);
  keep.language = language;
  // Zero-initialized, so every field the switch below does not set stays zero or null for the
  // toolkit.
  toolkit::OfflineRecognizerConfig c{};
  c.feat_config.sample_rate = kRate;
  c.feat_config.feature_dim = 80;
  toolkit::OfflineModelConfig& m = c.model_config;
  switch (files.engine) {
    case SttEngine::Canary:
      m.canary.encoder = keep.encoder.c_str();
      m.canary.decoder = keep.decoder.c_str();
      // The same language is given as both source and target.
      m.canary.src_lang = keep.language.c_str();
      m.canary.tgt_lang = keep.language.c_str();
      m.canary.use_pnc = 1;
      break;
    case SttEngine::Cohere:
      m.cohere_transcribe.encoder = keep.encoder.c_str();
      m.cohere_transcribe.decoder = keep.decoder.c_str();
      m.cohere_transcribe.language = keep.language.c_str();
      m.cohere_transcribe.use_punct = 1;
      m.cohere_transcribe.use_itn = 1;
      break;
    case SttEngine::ParakeetTransducer:
    case SttEngine::NemotronStreaming:
      m.transducer.encoder = keep.encoder.c_str();
      m.transducer.decoder = keep.decoder.c_str();
      m.transducer.joiner = keep.joiner.c_str();
      // Only the transducer families set model_type; Canary and Cohere leave it null.
      m.model_type = "nemo_transducer";
      break;
  }
  m.tokens = keep.tokens.c_str();
  m.provider = opts.provider.text();
  // Clamped again because EngineOpts can be built without create, with any thread count.
  m.num_threads = opts.threads < 1 ? 1 : opts.threads;
  m.debug = toolkit::toolkit_debug() ? 1 : 0;
  return c;
}

toolkit::OnlineRecognizerConfig online_config(const ModelFiles& files, const EngineOpts& opts, ConfigStrings& keep) {
  fill_strings(files, keep);
  // This configuration has no language; the streaming engine receives its language on each stream
  // in transcribe.
  toolkit::OnlineRecognizerConfig c{};
  c.feat_config.sample_rate = kRate;
  c.feat_config.feature_dim = 80;
  c.model_config.transducer.encoder = keep.encoder.c_str();
  c.model_config.transducer.decoder = keep.decoder.c_str();
  c.model_config.transducer.joiner = keep.joiner.c_str();
  c.model_config.tokens = keep.tokens.c_str();
  c.model_config.provider = opts.provider.text();
  c.model_config.num_threads = opts.threads < 1 ? 1 : opts.threads;
  c.model_config.debug = toolkit::toolkit_debug() ? 1 : 0;
  c.decoding_method = "greedy_search";
  // Endpoint detection is off; transcribe marks the end of input itself with input_finished.
  c.enable_endpoint = 0;
  return c;
}

Result<Transcriber> Transcriber::load(const ModelFiles& files, const EngineOpts& opts) {
  if (!queryable(files.encoder) || !queryable(files.decoder) || !queryable(files.tokens) ||
      (files.joiner && !queryable(*files.joiner)))
    return fail("missing one or more transcription model files");
  // An empty language counts as none, so the transcriber's is never empty.
  std::string language =
      opts.language && !opts.language->empty() ? *opts.language : std::string(default_language(files.engine));
  auto table = toolkit::api();
  if (!table) return fail(table.error());
  const toolkit::Api* api = *table;
  ConfigStrings keep;
  if (files.engine == SttEngine::NemotronStreaming) {
    // Value-initialized, so `room` is all zeros before the configuration is copied into the front;
    // `keep` and `p` both live until create returns.
    Padded<toolkit::OnlineRecognizerConfig> p{};
    p.config = online_config(files, opts, keep);
    const toolkit::OnlineRecognizer* r = api->create_online_recognizer(&p.config);
    if (!r) return fail("sherpa-onnx failed to create the online recognizer");
    return Transcriber(std::move(language), std::make_shared<Recognizer>(api, nullptr, r), files.engine);
  }
  Padded<toolkit::OfflineRecognizerConfig> p{};
  // Here the language is fixed inside the recognizer, so a later with_language changes only
  // language_, which the offline path of transcribe never reads.
  p.config = offline_config(files, opts, language, keep);
  const toolkit::OfflineRecognizer* r = api->create_offline_recognizer(&p.config);
  if (!r) return fail("sherpa-onnx failed to create the recognizer");
  return Transcriber(std::move(language), std::make_shared<Recognizer>(api, r, nullptr), files.engine);
}

// Shares the recognizer instead of loading another; only the online path of transcribe passes
// language_ to the toolkit.
Transcriber Transcriber::with_language(std::string language) const {
  return Transcriber(std::move(language), recognizer_, engine_);
}

namespace {

// Any non-number element fails the whole array; `out` may then hold a partial prefix, which
// read_result discards by failing.
bool read_floats(const reda_vovu_zira::json::Json& v, std::vector<float>& out) {
  if (!v.is_array()) return false;
  out.reserve(v.size());
  for (const auto& x : v) {
    if (!x.is_number()) return false;
    out.push_back(x.get<float>());
  }
  return true;
}

}  // namespace

// The text passes through a lossy UTF-8 conversion before parsing, so bad bytes alone do not fail
// it. "text" and "tokens" are required, and a missing or null "timestamps" leaves the vector
// empty.
Result<Recognized> read_result(const char* json, bool offline) {
  if (!json) return fail(kNoResult);
  auto doc = reda_vovu_zira::json::read(reda_vovu_zira::utf8::lossy(json));
  if (!doc || !doc->is_object()) return fail(kNoResult);
  const auto text = doc->find("text");
  const auto tokens = doc->find("tokens");
  if (text == doc->end() || !text->is_string() || tokens == doc->end() || !tokens->is_array())
    return fail(kNoResult);
  Recognized r;
  r.text = text->get<std::string>();
  r.tokens.reserve(tokens->size());
  for (const auto& t : *tokens) {
    if (!t.is_string()) return fail(kNoResult);
    r.tokens.push_back(t.get<std::string>());
  }
  if (auto ts = doc->find("timestamps"); ts != doc->end() && !ts->is_null())
    if (!read_floats(*ts, r.timestamps)) return fail(kNoResult);
  // Durations are read only on the offline path; an online result always leaves them empty.
  if (offline)
    if (auto ds = doc->find("durations"); ds != doc->end() && !ds->is_null())
      if (!read_floats(*ds, r.durations)) return fail(kNoResult);
  return r;
}

Result<Recognized> Transcriber::transcribe(std::span<const float> samples) const {
  const float cap = chunk_cap(engine_);
  // For a 30 s cap: lround(480000) + 512 = 480512 samples, so a chunk of up to about 30.03 s
  // passes.
  const auto limit = static_cast<std::size_t>(std::lround(cap * 16000.0f)) + 512;
  if (samples.size() > limit)
    return fail("{}: a {:.1f} s chunk exceeds the engine's {} s cap", engine_name(engine_),
                static_cast<float>(samples.size()) / 16000.0f, cap);
  const toolkit::Api& api = recognizer_->api();
  // This fits in 32 bits, because the limit above is at most 4800512 samples.
  const auto n = static_cast<std::int32_t>(samples.size());
  if (const toolkit::OnlineRecognizer* rec = recognizer_->online()) {
    const toolkit::OnlineStream* s = api.create_online_stream(rec);
    if (!s) return fail(kNoResult);
    api.online_stream_set_option(s, "language", language_.c_str());
    api.online_stream_accept_waveform(s, kRate, samples.data(), n);
    // After the chunk come 25600 zero samples, 1.6 s at 16 kHz, and only then input_finished;
    // decoding then runs until the stream reports nothing ready.
    const std::vector<float> tail(kStreamingTail, 0.0f);
    api.online_stream_accept_waveform(s, kRate, tail.data(), static_cast<std::int32_t>(tail.size()));
    api.online_stream_input_finished(s);
    while (api.is_online_stream_ready(rec, s)) api.decode_online_stream(rec, s);
    // The JSON is parsed into owned strings before both it and the stream are freed.
    const char* json = api.get_online_stream_result_as_json(rec, s);
    Result<Recognized> r = read_result(json, false);
    if (json) api.destroy_online_stream_result_json(json);
    api.destroy_online_stream(s);
    return r;
  }
  const toolkit::OfflineRecognizer* rec = recognizer_->offline();
  const toolkit::OfflineStream* s = api.create_offline_stream(rec);
  if (!s) return fail(kNoResult);
  // No language is sent on this path: it was fixed in the configuration at load.
  api.accept_waveform_offline(s, kRate, samples.data(), n);
  api.decode_offline_stream(rec, s);
  const char* json = api.get_offline_stream_result_as_json(s);
  Result<Recognized> r = read_result(json, true);
  if (json) api.destroy_offline_stream_result_json(json);
  api.destroy_offline_stream(s);
  return r;
}

}  // namespace deza_vezi_stt::engine
