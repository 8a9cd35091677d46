// The recognition engine: provider names, options, the result reader over
// canned texts, what `load` and `transcribe` hand the toolkit (through a
// recording table), and the configurations as the real toolkit prints them.
#include "engine.hpp"
#include "toolkit/library.hpp"
#include "vad.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "testkit/testkit.hpp"

namespace engine_test {

namespace engine = deza_vezi_stt::engine;
namespace toolkit = deza_vezi_stt::toolkit;
using engine::Provider;
using engine::SttEngine;

// parse trims surrounding whitespace, tabs included, and lower-cases before matching. The error
// shows the trimmed, lowered text, for example 'metal' from " Metal\t".
TEST(SttEngineProvider, ParseTrimsAndLowerCases) {
  struct Case {
    const char* text;
    std::optional<Provider> want;
    const char* error;
  };
  const std::vector<Case> cases = {
      {" CUDA ", Provider::Cuda, ""},  {"cpu", Provider::Cpu, ""},
      {"CoreML", Provider::CoreMl, ""}, {"", std::nullopt, "unknown provider '' (cpu|coreml|cuda)"},
      {"gpu", std::nullopt, "unknown provider 'gpu' (cpu|coreml|cuda)"},
      {" Metal\t", std::nullopt, "unknown provider 'metal' (cpu|coreml|cuda)"},
  };
  for (const auto& c : cases) {
    auto p = Provider::parse(c.text);
    if (c.want) {
      ASSERT_TRUE(p.ok()) << c.text;
      EXPECT_EQ(*p, *c.want) << c.text;
    } else {
      ASSERT_FALSE(p.ok()) << c.text;
      EXPECT_EQ(p.error(), c.error);
    }
  }
  // text() gives the lower-case spelling used by parse, while debug_name() gives the enumerator's
  // own spelling.
  EXPECT_STREQ(Provider(Provider::CoreMl).text(), "coreml");
  EXPECT_STREQ(Provider(Provider::CoreMl).debug_name(), "CoreMl");
  EXPECT_STREQ(Provider(Provider::Cuda).text(), "cuda");
}

TEST(SttEngineProvider, OptsClampThreads) {
  // Any thread count of 0 or below becomes 1, and no language is set by default.
  for (int t : {0, -3, 1}) EXPECT_EQ(engine::EngineOpts::create(t, Provider::Cpu).threads, 1) << t;
  const auto o = engine::EngineOpts::create(4, Provider::Cuda);
  EXPECT_EQ(o.threads, 4);
  EXPECT_EQ(o.provider, Provider::Cuda);
  EXPECT_FALSE(o.language.has_value());
}

// The second argument says whether durations are read. Offline results pass true and keep them,
// and streaming results pass false.
TEST(SttEngineResult, ReadsTheKeysAsStated) {
  auto full = engine::read_result(
      R"({"lang":"","text":" hi there","tokens":[" hi"," there"],"timestamps":[0.08,0.4],"durations":[0.1,0.2],"words":[]})",
      true);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->text, " hi there");
  EXPECT_EQ(full->tokens, (std::vector<std::string>{" hi", " there"}));
  EXPECT_EQ(full->timestamps, (std::vector<float>{0.08f, 0.4f}));
  EXPECT_EQ(full->durations, (std::vector<float>{0.1f, 0.2f}));
  // The streaming result: no durations even when present, extra keys ignored.
  auto online = engine::read_result(
      R"({"text":"a","tokens":["a"],"timestamps":[1.5],"durations":[9],"segment":0,"start_time":0,"is_final":false})",
      false);
  ASSERT_TRUE(online.ok()) << online.error();
  EXPECT_TRUE(online->durations.empty());
  auto bare = engine::read_result(R"({"text":"","tokens":[]})", false);
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->timestamps.empty());
  // Each malformed input is refused with one and the same message: empty text, non-JSON, a
  // non-object, a missing text or tokens key, or a wrongly typed value.
  for (const char* bad : {"", "not json", "[]", R"({"tokens":[]})", R"({"text":"x"})", R"({"text":1,"tokens":[]})",
                          R"({"text":"x","tokens":[1]})", R"({"text":"x","tokens":[],"timestamps":["a"]})"}) {
    auto r = engine::read_result(bad, true);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "no recognition result") << bad;
  }
  auto null = engine::read_result(nullptr, true);
  ASSERT_FALSE(null.ok());
  EXPECT_EQ(null.error(), "no recognition result");
  // Invalid UTF-8 inside a token does not lose the result.
  auto lossy = engine::read_result("{\"text\":\"a\xff\",\"tokens\":[\"a\xff\"]}", true);
  ASSERT_TRUE(lossy.ok());
  EXPECT_EQ(lossy->tokens.size(), 1u);
}

// A recording stand-in for the toolkit: what it was given and what it freed.
namespace fake {
struct Seen {
  std::vector<std::string> offline_languages;  // canary src/tgt or cohere language
  // The created and destroyed counters let tests check that each handle is released exactly once.
  int offline_created = 0, online_created = 0, offline_destroyed = 0, online_destroyed = 0;
  int streams = 0, streams_destroyed = 0, json_freed = 0;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::size_t> fed;
  // ready_left is set to 3 by each new online stream and drops by one per online decode. on_ready
  // uses it to end the decoding loop.
  int finished = 0, ready_left = 0, decodes = 0;
  bool refuse = false;
  // This default is what every transcribe call receives unless a test swaps it.
  const char* result = R"({"text":"x","tokens":["x"],"timestamps":[0.5],"durations":[0.1]})";
  // The configurations as given, and copies of the texts they pointed to
  // (which live only for the call).
  toolkit::OfflineRecognizerConfig offline{};
  toolkit::OnlineRecognizerConfig online{};
  std::map<std::string, std::string> text;
};
// A null pointer becomes "<null>", which keeps an absent text distinct from an empty one.
std::string copy(const char* s) { return s ? std::string(s) : std::string("<null>"); }
Seen seen;
int token;
// The address of `token` serves as a non-null opaque handle. It is only compared and passed back,
// never read through.
auto* handle() { return reinterpret_cast<const toolkit::OfflineRecognizer*>(&token); }

const toolkit::OfflineRecognizer* create_off(const toolkit::OfflineRecognizerConfig* c) {
  // The configuration is copied whole, and its strings are copied into `text`, since the memory
  // they point to lives only for the call.
  seen.offline = *c;
  const auto& m = c->model_config;
  seen.text = {{"src_lang", copy(m.canary.src_lang)},       {"tgt_lang", copy(m.canary.tgt_lang)},
               {"cohere_language", copy(m.cohere_transcribe.language)}, {"joiner", copy(m.transducer.joiner)},
               {"model_type", copy(m.model_type)},           {"provider", copy(m.provider)},
               {"decoding_method", copy(c->decoding_method)}};
  ++seen.offline_created;
  // With refuse set, the creation counter still rises but no recognizer is returned.
  return seen.refuse ? nullptr : handle();
}
const toolkit::OnlineRecognizer* create_on(const toolkit::OnlineRecognizerConfig* c) {
  seen.online = *c;
  seen.text = {{"joiner", copy(c->model_config.transducer.joiner)},
               {"decoding_method", copy(c->decoding_method)},
               {"provider", copy(c->model_config.provider)}};
  ++seen.online_created;
  return seen.refuse ? nullptr : reinterpret_cast<const toolkit::OnlineRecognizer*>(&token);
}
void destroy_off(const toolkit::OfflineRecognizer*) { ++seen.offline_destroyed; }
void destroy_on(const toolkit::OnlineRecognizer*) { ++seen.online_destroyed; }
const toolkit::OfflineStream* off_stream(const toolkit::OfflineRecognizer*) {
  ++seen.streams;
  return reinterpret_cast<const toolkit::OfflineStream*>(&token);
}
const toolkit::OnlineStream* on_stream(const toolkit::OnlineRecognizer*) {
  ++seen.streams;
  seen.ready_left = 3;
  return reinterpret_cast<const toolkit::OnlineStream*>(&token);
}
void off_destroy_stream(const toolkit::OfflineStream*) { ++seen.streams_destroyed; }
void on_destroy_stream(const toolkit::OnlineStream*) { ++seen.streams_destroyed; }
void off_accept(const toolkit::OfflineStream*, std::int32_t rate, const float*, std::int32_t n) {
  EXPECT_EQ(rate, 16000);
  seen.fed.push_back(static_cast<std::size_t>(n));
}
void on_accept(const toolkit::OnlineStream*, std::int32_t rate, const float* s, std::int32_t n) {
  EXPECT_EQ(rate, 16000);
  seen.fed.push_back(static_cast<std::size_t>(n));
  // The second feed, 25,600 samples long, must be entirely silence. A nonzero sample there fails
  // the test.
  if (n == 25600) {
    for (std::int32_t i = 0; i < n; ++i) {
      EXPECT_EQ(s[i], 0.0f);
    }
  }
}
void off_decode(const toolkit::OfflineRecognizer*, const toolkit::OfflineStream*) { ++seen.decodes; }
void on_decode(const toolkit::OnlineRecognizer*, const toolkit::OnlineStream*) {
  ++seen.decodes;
  --seen.ready_left;
}
std::int32_t on_ready(const toolkit::OnlineRecognizer*, const toolkit::OnlineStream*) {
  // Ready only after input_finished and while decodes remain. So a finished stream is decoded
  // exactly 3 times, as the streaming test expects.
  return seen.finished && seen.ready_left > 0 ? 1 : 0;
}
void on_finished(const toolkit::OnlineStream*) { ++seen.finished; }
void on_option(const toolkit::OnlineStream*, const char* k, const char* v) { seen.options.emplace_back(k, v); }
const char* off_json(const toolkit::OfflineStream*) { return seen.result; }
const char* on_json(const toolkit::OnlineRecognizer*, const toolkit::OnlineStream*) { return seen.result; }
// One function serves both result kinds, so json_freed counts offline and online frees together.
void free_json(const char*) { ++seen.json_freed; }

// Every entry a test reaches is set. Entries not listed stay null from the value-initialised
// table.
toolkit::Api table() {
  toolkit::Api a{};
  a.create_offline_recognizer = &create_off;
  a.create_online_recognizer = &create_on;
  a.destroy_offline_recognizer = &destroy_off;
  a.destroy_online_recognizer = &destroy_on;
  a.create_offline_stream = &off_stream;
  a.create_online_stream = &on_stream;
  a.destroy_offline_stream = &off_destroy_stream;
  a.destroy_online_stream = &on_destroy_stream;
  a.accept_waveform_offline = &off_accept;
  a.online_stream_accept_waveform = &on_accept;
  a.decode_offline_stream = &off_decode;
  a.decode_online_stream = &on_decode;
  a.is_online_stream_ready = &on_ready;
  a.online_stream_input_finished = &on_finished;
  a.online_stream_set_option = &on_option;
  a.get_offline_stream_result_as_json = &off_json;
  a.get_online_stream_result_as_json = &on_json;
  a.destroy_offline_stream_result_json = &free_json;
  a.destroy_online_stream_result_json = &free_json;
  return a;
}
}  // namespace fake

class SttEngineFake : public ::testing::Test {
 protected:
  // Each test starts from fresh counters and routes the engine through this recording table. The
  // model files are written non-empty so the existence check passes.
  void SetUp() override {
    fake::seen = fake::Seen{};
    table_ = fake::table();
    toolkit::replace_api_for_test(&table_);
    for (const char* f : {"enc.onnx", "dec.onnx", "joi.onnx", "tokens.txt"}) testkit::write_file(dir_ / f, "x");
  }
  // Passing null removes the override, so later tests use the real toolkit again.
  void TearDown() override { toolkit::replace_api_for_test(nullptr); }
  engine::ModelFiles files(SttEngine e, bool joiner) {
    engine::ModelFiles f;
    f.encoder = dir_ / "enc.onnx";
    f.decoder = dir_ / "dec.onnx";
    f.tokens = dir_ / "tokens.txt";
    // Without a joiner the field stays unset, and the engine then passes an empty joiner path.
    if (joiner) f.joiner = dir_ / "joi.onnx";
    f.engine = e;
    return f;
  }
  toolkit::Api table_{};
  testkit::TempDir dir_;
};

TEST_F(SttEngineFake, LanguagesAndFieldsByFamily) {
  // 0 threads is raised to 1, as the num_threads check below shows.
  auto opts = engine::EngineOpts::create(0, Provider::Cuda);
  auto canary = engine::Transcriber::load(files(SttEngine::Canary, false), opts);
  ASSERT_TRUE(canary.ok()) << canary.error();
  // With no language given, Canary reports "fr" and passes it as both source and target.
  EXPECT_EQ(canary->language(), "fr");
  EXPECT_EQ(fake::seen.text["src_lang"], "fr");
  EXPECT_EQ(fake::seen.text["tgt_lang"], "fr");
  EXPECT_EQ(fake::seen.offline.model_config.canary.use_pnc, 1);
  EXPECT_EQ(fake::seen.text["provider"], "cuda");
  EXPECT_EQ(fake::seen.offline.model_config.num_threads, 1);
  EXPECT_EQ(fake::seen.offline.feat_config.sample_rate, 16000);
  EXPECT_EQ(fake::seen.offline.feat_config.feature_dim, 80);
  // An unset decoding method reaches the toolkit as a null pointer.
  EXPECT_EQ(fake::seen.text["decoding_method"], "<null>");  // the toolkit's default

  opts.language = "de";
  auto cohere = engine::Transcriber::load(files(SttEngine::Cohere, false), opts);
  ASSERT_TRUE(cohere.ok());
  EXPECT_EQ(cohere->language(), "de");
  EXPECT_EQ(fake::seen.text["cohere_language"], "de");
  EXPECT_EQ(fake::seen.offline.model_config.cohere_transcribe.use_punct, 1);
  EXPECT_EQ(fake::seen.offline.model_config.cohere_transcribe.use_itn, 1);

  opts.language = "";
  auto unnamed = engine::Transcriber::load(files(SttEngine::Cohere, false), opts);
  ASSERT_TRUE(unnamed.ok());
  // An empty language string behaves like none and falls back to "fr".
  EXPECT_EQ(unnamed->language(), "fr");

  auto parakeet = engine::Transcriber::load(files(SttEngine::ParakeetTransducer, false),
                                            engine::EngineOpts::create(6, Provider::Cpu));
  ASSERT_TRUE(parakeet.ok());
  EXPECT_EQ(parakeet->language(), "auto");
  EXPECT_EQ(fake::seen.text["model_type"], "nemo_transducer");
  // An absent joiner is passed as an empty string, not as null.
  EXPECT_EQ(fake::seen.text["joiner"], "");  // no joiner: left empty
  EXPECT_EQ(fake::seen.offline.model_config.num_threads, 6);

  auto streaming = engine::Transcriber::load(files(SttEngine::NemotronStreaming, true),
                                             engine::EngineOpts::create(2, Provider::Cpu));
  ASSERT_TRUE(streaming.ok());
  EXPECT_EQ(fake::seen.text["decoding_method"], "greedy_search");
  // The streaming recognizer is created with endpointing off and greedy search.
  EXPECT_EQ(fake::seen.online.enable_endpoint, 0);
  EXPECT_EQ(fake::seen.online.feat_config.feature_dim, 80);
  EXPECT_EQ(fake::seen.text["joiner"], (dir_ / "joi.onnx").string());
}

TEST_F(SttEngineFake, RefusalsBeforeAndByTheToolkit) {
  auto missing = engine::Transcriber::load(files(SttEngine::ParakeetTransducer, true),
                                           engine::EngineOpts::create(1, Provider::Cpu));
  ASSERT_TRUE(missing.ok());
  std::filesystem::remove(dir_ / "joi.onnx");
  const int before = fake::seen.offline_created;
  auto gone = engine::Transcriber::load(files(SttEngine::ParakeetTransducer, true),
                                        engine::EngineOpts::create(1, Provider::Cpu));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "missing one or more transcription model files");
  // The file check runs before the toolkit. A missing joiner is refused without creating a
  // recognizer.
  EXPECT_EQ(fake::seen.offline_created, before);  // the toolkit was never asked

  fake::seen.refuse = true;
  auto off = engine::Transcriber::load(files(SttEngine::Canary, false), engine::EngineOpts::create(1, Provider::Cpu));
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error(), "sherpa-onnx failed to create the recognizer");
  auto on = engine::Transcriber::load(files(SttEngine::NemotronStreaming, false),
                                      engine::EngineOpts::create(1, Provider::Cpu));
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error(), "sherpa-onnx failed to create the online recognizer");
}

TEST_F(SttEngineFake, CapCheckAndOfflineRun) {
  auto canary = engine::Transcriber::load(files(SttEngine::Canary, false), engine::EngineOpts::create(1, Provider::Cpu));
  ASSERT_TRUE(canary.ok());
  // 480,512 samples is the longest Canary chunk accepted. One more sample is refused, and its
  // duration is printed to one decimal as 30.0.
  std::vector<float> chunk(480'512, 0.0f);
  auto ok = canary->transcribe(chunk);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->durations, (std::vector<float>{0.1f}));
  EXPECT_EQ(fake::seen.fed, (std::vector<std::size_t>{480'512}));
  EXPECT_EQ(fake::seen.decodes, 1);
  chunk.push_back(0.0f);
  auto over = canary->transcribe(chunk);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Canary: a 30.0 s chunk exceeds the engine's 30 s cap");
  auto parakeet = engine::Transcriber::load(files(SttEngine::ParakeetTransducer, false),
                                            engine::EngineOpts::create(1, Provider::Cpu));
  // Parakeet's cap is checked the same way. 4,800,513 samples is refused against 300 s.
  std::vector<float> long_chunk(4'800'513, 0.0f);
  EXPECT_EQ(parakeet->transcribe(long_chunk).error(),
            "ParakeetTransducer: a 300.0 s chunk exceeds the engine's 300 s cap");
  // A null result frees nothing it was not given and still frees the stream.
  fake::seen.result = nullptr;
  auto none = canary->transcribe(std::vector<float>(100));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no recognition result");
  fake::seen.result = "{oops";
  EXPECT_EQ(canary->transcribe(std::vector<float>(100)).error(), "no recognition result");
  // Every stream created is destroyed, including on the failing paths.
  EXPECT_EQ(fake::seen.streams, fake::seen.streams_destroyed);
  EXPECT_EQ(fake::seen.json_freed, 2);  // the two results that were not null
}

TEST_F(SttEngineFake, StreamingTailLanguageAndSharedRecognizer) {
  auto t = engine::Transcriber::load(files(SttEngine::NemotronStreaming, true),
                                     engine::EngineOpts::create(1, Provider::Cpu));
  ASSERT_TRUE(t.ok());
  auto r = t->transcribe(std::vector<float>(1000, 0.1f));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->durations.empty());
  EXPECT_EQ(r->timestamps, (std::vector<float>{0.5f}));
  // The 1,000 samples are followed by a 25,600-sample silent tail before input is marked finished.
  // Then three decodes run while the stream reports ready.
  EXPECT_EQ(fake::seen.fed, (std::vector<std::size_t>{1000, 25600}));
  EXPECT_EQ(fake::seen.finished, 1);
  EXPECT_EQ(fake::seen.decodes, 3);
  // with_language yields a second holder of the same recognizer. Each stream gets a language
  // option: "auto" first, then "de".
  std::optional<engine::Transcriber> german = t->with_language("de");
  ASSERT_TRUE(german->transcribe(std::vector<float>(10)).ok());
  EXPECT_EQ(fake::seen.options, (std::vector<std::pair<std::string, std::string>>{{"language", "auto"},
                                                                                 {"language", "de"}}));
  // The recognizer goes with its last holder, once.
  std::optional<engine::Transcriber> first(std::move(*t));
  first.reset();
  EXPECT_EQ(fake::seen.online_destroyed, 0);
  german.reset();
  EXPECT_EQ(fake::seen.online_destroyed, 1);
}

// The layout of our records against the toolkit's own printout of the
// configuration it received, with its debug switch on, in a child process
// (the toolkit writes to standard error and may end the process on a fault).
TEST(SttToolkitLayout, ToolkitPrintsWhatWeFilled) {
  // This loads the real toolkit, and the test fails if it cannot be found.
  auto api = toolkit::api();
  ASSERT_TRUE(api.ok()) << api.error();
  testkit::TempDir dir;
  // Each file name carries a distinct marker so that every path can be found in the printout. The
  // files are empty, so each load fails after the configuration is printed.
  for (const char* f : {"ENC-1.onnx", "DEC-2.onnx", "JOI-3.onnx", "TOK-4.txt"}) testkit::write_file(dir / f, "");
  const auto log = dir / "stderr.txt";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    // With debug on, the toolkit prints each configuration it receives to the redirected standard
    // error.
    toolkit::set_toolkit_debug(true);
    engine::ModelFiles f{dir / "ENC-1.onnx", dir / "DEC-2.onnx", dir / "TOK-4.txt", dir / "JOI-3.onnx", false,
                         SttEngine::ParakeetTransducer};
    auto opts = engine::EngineOpts::create(3, Provider::Cpu);
    (void)engine::Transcriber::load(f, opts);
    f.engine = SttEngine::NemotronStreaming;
    (void)engine::Transcriber::load(f, opts);
    // Canary and Cohere run without a joiner and with "de" as the language.
    f.joiner.reset();
    opts.language = "de";
    f.engine = SttEngine::Canary;
    (void)engine::Transcriber::load(f, opts);
    f.engine = SttEngine::Cohere;
    (void)engine::Transcriber::load(f, opts);
    (void)deza_vezi_stt::vad::build_vad((dir / "VAD-5.onnx").string());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child must end by exiting, not by a signal. Otherwise the printout may be incomplete.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  const std::string out = testkit::read_file(log);
  const std::string d = dir.path().string();
  const std::vector<std::string> expected = {
      // the offline transducer
      "transducer=OfflineTransducerModelConfig(encoder_filename=\"" + d + "/ENC-1.onnx\", decoder_filename=\"" + d +
          "/DEC-2.onnx\", joiner_filename=\"" + d + "/JOI-3.onnx\")",
      "tokens=\"" + d + "/TOK-4.txt\", num_threads=3, debug=True, provider=\"cpu\", model_type=\"nemo_transducer\"",
      "sampling_rate=16000, feature_dim=80",
      // the online transducer
      "model_config=OnlineModelConfig(transducer=OnlineTransducerModelConfig(encoder=\"" + d +
          "/ENC-1.onnx\", decoder=\"" + d + "/DEC-2.onnx\", joiner=\"" + d + "/JOI-3.onnx\")",
      "provider=\"cpu\", cuda_config", "tokens=\"" + d + "/TOK-4.txt\", num_threads=3, warm_up=0, debug=True",
      "enable_endpoint=False", "decoding_method=\"greedy_search\"",
      // Canary and Cohere
      "canary=OfflineCanaryModelConfig(encoder=\"" + d + "/ENC-1.onnx\", decoder=\"" + d +
          "/DEC-2.onnx\", src_lang=\"de\", tgt_lang=\"de\", use_pnc=True)",
      "cohere_transcribe=OfflineCohereTranscribeModelConfig(encoder=\"" + d + "/ENC-1.onnx\", decoder=\"" + d +
          "/DEC-2.onnx\", language=\"de\", use_punct=True, use_itn=True)",
      // the voice activity detector
      "SileroVadModelConfig(model=\"" + d +
          "/VAD-5.onnx\", threshold=0.5, min_silence_duration=0.1, min_speech_duration=0.25, "
          "max_speech_duration=30, window_size=512",
      "sample_rate=16000, num_threads=1, provider=\"cpu\", debug=True)",
  };
  // Each expected fragment is searched for anywhere in the output, and the whole printout is shown
  // on a miss.
  for (const auto& e : expected) EXPECT_NE(out.find(e), std::string::npos) << e << "\n--- printed:\n" << out;
}

}  // namespace engine_test
