// A profile of the test build for the commands that run their own inference
// server (`chat`, `decide`): settings, models installed as a finished
// download leaves them, the server stand-in, and runs of the program with
// its streams captured or on a pseudo-terminal.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../cli/pty_support.hpp"
#include "models/install.hpp"
#include "testkit/llama_standin.hpp"
#include "testkit/testkit.hpp"

extern char** environ;

namespace local_model_support {

namespace fs = std::filesystem;
using Json = reda_vovu_zira::json::Json;

inline std::string test_program() {
  return (fs::path(testkit::program_path()).parent_path() / "deza-vezi-test").string();
}

// Polls `ready` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class ModelProfile {
 public:
  explicit ModelProfile(const std::string& config = {}) { testkit::write_file(dir() / "config.toml", config); }

  const fs::path& dir() const { return tmp_.path(); }
  const testkit::LlamaStandin& standin() const { return standin_; }

  // A chat or decision model file of `size` bytes with its marker.
  void install(const std::string& file, std::uint64_t size) const {
    fs::create_directories(dir() / "models");
    const fs::path p = dir() / "models" / file;
    { std::ofstream out(p); }
    fs::resize_file(p, size);
    testkit::write_file(dir() / "models" / (file + ".verified"), std::string(deza_vezi::models::kTestDigest));
  }
  void install_chat() const { install("Qwen3.5-4B-Q4_K_M.gguf", 2740937888ULL); }
  void install_decision() const { install("d1-3B-Q4_K_M.gguf", 1674456672ULL); }

  // The program's environment: this profile, the stand-in as the server program.
  std::vector<std::string> env(const std::string& server = testkit::LlamaStandin::program().string()) const {
    return {"DEZA_VEZI_DIR=" + dir().string(), "DEZA_VEZI_LLAMA_SERVER=" + server, standin_.env_entry(),
            "HOME=" + dir().string()};
  }

  testkit::RunResult run(const std::vector<std::string>& words, const std::string& stdin_text = {},
                         const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> argv{test_program()};
    argv.insert(argv.end(), words.begin(), words.end());
    testkit::RunOptions opts;
    opts.env = env();
    opts.env.insert(opts.env.end(), extra_env.begin(), extra_env.end());
    opts.unset_env = {"DEZA_VEZI_LLAMA_LIBS", "SPDLOG_LEVEL"};
    opts.stdin_text = stdin_text;
    opts.cwd = dir();
    opts.timeout_ms = 120000;
    return testkit::run(argv, opts);
  }

  // The program on a pseudo-terminal that behaves as a person's does.
  std::unique_ptr<pty_test::OnPty> on_terminal(const std::vector<std::string>& words) const {
    std::vector<std::string> argv{test_program()};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name.rfind("DEZA_VEZI_", 0) == 0 || name == "HOME" || name.rfind("SPDLOG_", 0) == 0) continue;
      envs.push_back(std::move(entry));
    }
    for (auto& e : env()) envs.push_back(e);
    // Built before the fork: the child only calls execve.
    auto args = testkit::c_array(argv);
    auto envp = testkit::c_array(envs);
    return std::make_unique<pty_test::OnPty>(
        [&args, &envp] {
          ::execve(args[0], args.data(), envp.data());
          return 127;
        },
        false);
  }

 private:
  testkit::TempDir tmp_;
  testkit::LlamaStandin standin_;
};

// One streamed content piece as the server sends it.
inline std::string content_line(const std::string& text) {
  return "data: " + Json{{"choices", Json::array({Json{{"delta", Json{{"content", text}}}}})}}.dump() + "\n";
}
inline std::string reasoning_line(const std::string& text) {
  return "data: " + Json{{"choices", Json::array({Json{{"delta", Json{{"reasoning_content", text}}}}})}}.dump() + "\n";
}
inline std::string usage_line(int completion) {
  return "data: " + Json{{"choices", Json::array()}, {"usage", Json{{"prompt_tokens", 5}, {"completion_tokens", completion}}}}.dump() + "\n";
}

}  // namespace local_model_support
