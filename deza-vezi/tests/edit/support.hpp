// A temporary profile directory for the configuration editing tests, with
// the program run against it and the golden before/after files at hand.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json.hpp"
#include "status/live.hpp"
#include "testkit/testkit.hpp"

namespace edit_test {

class Profile {
 public:
  Profile() { std::filesystem::create_directories(dir_); }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path file() const { return dir_ / "config.toml"; }
  std::filesystem::path lock() const { return dir_ / "config.lock"; }

  void write(const std::string& text) const { testkit::write_file(file(), text); }
  std::string read() const { return testkit::read_file(file()); }

  // Runs `deza-vezi ARGS...` with this profile directory.
  testkit::RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
    return run_program(testkit::program_path(), args, env);
  }
  // The same with the test build, which also reads DEZA_VEZI_TEST_* settings.
  testkit::RunResult run_test_build(const std::vector<std::string>& args, const std::vector<std::string>& env) const {
    return run_program((std::filesystem::path(testkit::program_path()).parent_path() / "deza-vezi-test").string(),
                       args, env);
  }

 private:
  testkit::RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env) const {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::RunOptions opts;
    opts.env = env;
    opts.env.push_back("DEZA_VEZI_DIR=" + dir_.string());
    return testkit::run(argv, opts);
  }

  testkit::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path() / "profile";
};

inline std::string golden(const std::string& name) {
  return testkit::read_file(testkit::source_dir() / "deza-vezi" / "tests" / "edit" / "golden" / name);
}

// A status.json in `dir` of a node that runs now, reporting these agents.
inline void write_live(const std::filesystem::path& dir, std::vector<deza_vezi::status::AcpAgentLive> agents) {
  deza_vezi::status::Live live;
  live.pid = 4242;
  live.running = true;
  live.started_at = live.updated_at = reda_vovu_zira::json::now_ms();
  live.ws = "open";
  live.acp_agents = std::move(agents);
  testkit::write_file(dir / "status.json", deza_vezi::status::to_text(live));
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

}  // namespace edit_test
