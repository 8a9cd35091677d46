// The recognition engine on the real toolkit with a tiny generated model:
// loading, deterministic decoding of espeak-ng speech, and the families whose
// refusal of a generated model ends the process (tried in a child first).
#include "audio.hpp"
#include "engine.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "testkit/testkit.hpp"

namespace engine_real_test {

namespace engine = deza_vezi_stt::engine;
using engine::SttEngine;

class SttEngineReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    const auto script = testkit::source_dir() / "testing/fixtures/stt/make_transducer.py";
    auto made = testkit::run({"/usr/bin/python3", "-I", script.string(), (dir_->path() / "model").string()});
    made_ = made.status == 0;
    why_ = made.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "python3-onnx is needed to generate the model (scripts/deps): " << why_;
  }

  static engine::ModelFiles files(SttEngine e) {
    const auto m = dir_->path() / "model";
    return {m / "encoder.onnx", m / "decoder.onnx", m / "tokens.txt", m / "joiner.onnx", false, e};
  }

  // Runs `body` in a child with standard error captured; the exit status
  // (or 128 + signal) and what it wrote.
  template <typename F>
  static std::pair<int, std::string> in_child(F body) {
    const auto log = dir_->path() / "child-stderr.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(fd, 2);
      ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, testkit::read_file(log)};
  }

  static std::vector<float> speech(const std::string& text) {
    const auto wav = dir_->path() / "speech.wav";
    if (testkit::run({"espeak-ng", "-w", wav.string(), text}).status != 0) return {};
    std::ifstream in(wav, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto r = deza_vezi_stt::audio::decode_to_mono_16k(bytes, std::string("wav"));
    return r.ok() ? *r : std::vector<float>{};
  }

  static testkit::TempDir* dir_;
  static bool made_;
  static std::string why_;
};
testkit::TempDir* SttEngineReal::dir_ = nullptr;
bool SttEngineReal::made_ = false;
std::string SttEngineReal::why_;

TEST_F(SttEngineReal, GeneratedTransducerDecodesDeterministically) {
  // First in a child: a model fault would end this process.
  auto [code, err] = in_child([] {
    auto t = engine::Transcriber::load(files(SttEngine::ParakeetTransducer), engine::EngineOpts::create(1, {}));
    return t.ok() && t->transcribe(std::vector<float>(16000, 0.0f)).ok();
  });
  ASSERT_EQ(code, 0) << err;

  auto t = engine::Transcriber::load(files(SttEngine::ParakeetTransducer), engine::EngineOpts::create(2, {}));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->language(), "auto");
  const auto signal = speech("hello world, this is a test of the speech engine");
  ASSERT_GT(signal.size(), 16000u);
  auto a = t->transcribe(signal);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_FALSE(a->tokens.empty());
  EXPECT_FALSE(a->text.empty());
  ASSERT_EQ(a->timestamps.size(), a->tokens.size());
  const float length = static_cast<float>(signal.size()) / 16000.0f;
  for (std::size_t i = 0; i < a->timestamps.size(); ++i) {
    EXPECT_GE(a->timestamps[i], 0.0f);
    EXPECT_LE(a->timestamps[i], length);
    if (i > 0) {
      EXPECT_GE(a->timestamps[i], a->timestamps[i - 1]);
    }
  }
  // A fresh stream per chunk: the same chunk gives the same result again,
  // also through a second holder of the recognizer.
  const auto again = t->with_language("en").transcribe(signal);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->text, a->text);
  EXPECT_EQ(again->tokens, a->tokens);
  EXPECT_EQ(again->timestamps, a->timestamps);
  // Silence scores the blank everywhere.
  auto quiet = t->transcribe(std::vector<float>(32000, 0.0f));
  ASSERT_TRUE(quiet.ok());
  EXPECT_TRUE(quiet->tokens.empty());
}

TEST_F(SttEngineReal, ToolkitRefusals) {
  // A configuration the toolkit refuses without ending the process.
  auto empty_dir = dir_->path() / "empty";
  std::filesystem::create_directories(empty_dir);
  for (const char* f : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"}) testkit::write_file(empty_dir / f, "");
  engine::ModelFiles hollow{empty_dir / "encoder.onnx", empty_dir / "decoder.onnx", empty_dir / "tokens.txt",
                            empty_dir / "joiner.onnx", false, SttEngine::ParakeetTransducer};
  auto [code, err] = in_child([&] {
    auto t = engine::Transcriber::load(hollow, engine::EngineOpts::create(1, {}));
    return !t.ok() && t.error() == "sherpa-onnx failed to create the recognizer";
  });
  EXPECT_EQ(code, 0) << err;

  // The generated transducer is no Canary, Cohere or streaming model: the
  // toolkit names what is missing and ends the process with status 255.
  struct Case {
    SttEngine engine;
    const char* named;
  };
  for (const Case& c : {Case{SttEngine::Canary, "'model_type' does not exist in the metadata"},
                        Case{SttEngine::Cohere, "Expect model type 'cohere-transcribe-03-2026'"},
                        Case{SttEngine::NemotronStreaming, "'window_size' does not exist in the metadata"}}) {
    auto [status, text] = in_child([&] {
      auto t = engine::Transcriber::load(files(c.engine), engine::EngineOpts::create(1, {}));
      return t.ok();
    });
    EXPECT_EQ(status, 255) << engine::engine_name(c.engine) << ": " << text;
    EXPECT_NE(text.find(c.named), std::string::npos) << text;
  }
}

}  // namespace engine_real_test
