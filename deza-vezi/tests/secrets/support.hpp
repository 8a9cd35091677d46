// A profile for the `secrets` command tests: the program run with the
// profile directory, extra environment and standard input, and the native
// identifiers of a file replaced by a placeholder for golden comparisons.
#pragma once

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

#include "edit/support.hpp"
#include "host/paths.hpp"
#include "testkit/secret_service.hpp"
#include "testkit/testkit.hpp"

namespace secrets_support {

inline std::string golden(const std::string& name) {
  return testkit::read_file(testkit::source_dir() / "deza-vezi" / "tests" / "secrets" / "golden" / name);
}

inline testkit::RunResult run_in(const edit_test::Profile& p, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env = {}, const std::string& stdin_text = "",
                                 const std::string& program = testkit::program_path()) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  testkit::RunOptions opts;
  opts.env = env;
  opts.env.push_back("DEZA_VEZI_DIR=" + p.dir().string());
  opts.stdin_text = stdin_text;
  return testkit::run(argv, opts);
}

// Every "native://<32 hex>" of `text` as "native://ID".
inline std::string without_ids(const std::string& text) {
  static const std::regex id("native://[0-9a-f]{32}");
  return std::regex_replace(text, id, "native://ID");
}

// The native identifiers of `text`, in order.
inline std::vector<std::string> ids(const std::string& text) {
  static const std::regex id("native://([0-9a-f]{32})");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

// The stand-in as `op` in a private bin directory, answering from a fixture.
class OpTool {
 public:
  OpTool() {
    std::filesystem::create_directories(bin());
    std::filesystem::copy_file(testkit::build_dir() / "testing" / "programs" / "op-standin" / "op", bin() / "op");
  }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  void answer(const nlohmann::json& responses) const {
    testkit::write_file(dir_.path() / "responses.json", responses.dump());
  }
  std::vector<std::string> env() const {
    return {"PATH=" + bin().string() + ":/usr/bin:/bin", "OP_STANDIN_DIR=" + dir_.path().string(),
            "HOME=" + dir_.path().string()};
  }
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir_.path() / "calls.jsonl", ec)) return out;
    std::string text = testkit::read_file(dir_.path() / "calls.jsonl");
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      out.push_back(nlohmann::json::parse(text.substr(at, nl - at)));
      at = nl + 1;
    }
    return out;
  }

 private:
  testkit::TempDir dir_;
};

// A suite with the real Secret Service on a private bus, started once for
// the suite (skipped by hand where its programs are missing).
class WithKeyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testkit::SecretServiceBus::missing_program()) bus_ = std::make_unique<testkit::SecretServiceBus>();
  }
  static void TearDownTestSuite() { bus_.reset(); }
  void SetUp() override {
    if (auto missing = testkit::SecretServiceBus::missing_program()) GTEST_SKIP() << *missing << " is not installed";
  }
  // The keychain entry of a native id of profile `p`, read with secret-tool.
  static std::optional<std::string> entry_of(const edit_test::Profile& p, const std::string& id,
                                             const testkit::SecretServiceBus* bus = nullptr) {
    return (bus ? bus : bus_.get())
        ->lookup(*reda_vovu_zira::host::Paths(p.dir()).native_secrets_scope(), "native_secret." + id);
  }

  inline static std::unique_ptr<testkit::SecretServiceBus> bus_;
};

}  // namespace secrets_support
