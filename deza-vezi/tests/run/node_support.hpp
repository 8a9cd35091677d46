// A real `deza-vezi run` for tests: a private profile directory wired to the
// local test service, the node started as a child process with its log in a
// file, and bounded waits on the log and on status.json.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"
#include "testkit/service.hpp"
#include "testkit/testkit.hpp"

extern char** environ;

namespace node_test {

namespace fs = std::filesystem;
namespace json = reda_vovu_zira::json;
using namespace std::chrono_literals;

// The bound of a wait for a state the node reaches by real work (a start, a
// model load, a job, an exit): long enough for a loaded two-core machine; a
// wait ends as soon as the state holds, so only a failing test pays it.
inline constexpr std::chrono::milliseconds kStateLimit = 120s;

// Polls `ready` every 20 ms until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = kStateLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A profile directory whose config.toml points at `service` and keeps the
// token in the profile's file.
class Profile {
 public:
  explicit Profile(const testkit::Service& service, std::string extra_config = {})
      : api_url_(service.api_url()) {
    write_config(std::move(extra_config));
  }

  const fs::path& dir() const { return tmp_.path(); }
  fs::path operator/(const std::string& name) const { return tmp_.path() / name; }

  void write_config(const std::string& extra) const {
    testkit::write_file(*this / "config.toml", "api_url = \"" + api_url_ +
                                                   "\"\ndevice_name = \"test node\"\ntoken_store = \"file\"\n" +
                                                   extra);
  }
  // Stores a token the way `pair` does: the token file, then a new stamp.
  void store_token(const std::string& token, const std::string& stamp) const {
    testkit::write_file(*this / "token", token + "\n");
    ::chmod((*this / "token").c_str(), 0600);
    testkit::write_file(*this / "token-stamp", stamp + "\n");
  }
  // Replaces config.toml in one step with a file of the given modification time.
  void replace_config(const std::string& extra, std::time_t seconds) const {
    replace_config_text("api_url = \"" + api_url_ + "\"\ndevice_name = \"test node\"\ntoken_store = \"file\"\n" + extra,
                        seconds);
  }
  void replace_config_text(const std::string& text, std::time_t seconds) const {
    testkit::write_file(*this / "config.next", text);
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, (*this / "config.next").c_str(), times, 0);
    fs::rename(*this / "config.next", *this / "config.toml");
  }
  // Moves config.toml's modification time to a given second, content unchanged.
  void set_config_mtime(std::time_t seconds) const {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, (*this / "config.toml").c_str(), times, 0);
  }

  std::optional<json::Json> status() const {
    std::string text;
    try {
      text = testkit::read_file(*this / "status.json");
    } catch (...) {
      return std::nullopt;
    }
    auto v = json::parse(text);
    if (!v.ok()) return std::nullopt;
    return *v;
  }
  bool status_is(const std::function<bool(const json::Json&)>& pred) const {
    auto s = status();
    return s && pred(*s);
  }

 private:
  testkit::TempDir tmp_;
  std::string api_url_;
};

// Live (not zombie) processes of a process group.
inline std::vector<pid_t> live_members(pid_t pgid) { return testkit::live_group_members(pgid); }

// Whether `pid` names a process that has not ended (a zombie has).
inline bool process_alive(pid_t pid) {
  std::string record;
  try {
    record = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return false;
  }
  auto close = record.rfind(')');
  return close != std::string::npos && record[close + 2] != 'Z' && record[close + 2] != 'X';
}

// Live processes that carry `node` as their launcher's mark: the ACP agents
// the node started, wherever their groups went.
inline std::vector<pid_t> agents_launched_by(pid_t node) {
  std::vector<pid_t> out;
  const std::string mark = "DEZA_VEZI_ACP_NODE_PID=" + std::to_string(node) + '\0';
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env;
    try {
      env = testkit::read_file(e.path() / "environ");
    } catch (...) {
      continue;
    }
    if (env.find(mark) != std::string::npos && process_alive(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

// One `deza-vezi run` on a profile; its standard streams go to `node-<n>.log`.
// With `own_group` the node leads a process group of its own, which its local
// MCP servers share, so a test can see that none of them outlives it.
class Node {
 public:
  // The test build by default: it differs from the release program only in
  // the DEZA_VEZI_TEST_* settings it reads, and its start-up sweep leaves alone
  // the left-behind agents that other tests make on purpose.
  explicit Node(const Profile& profile, std::vector<std::string> extra_env = {}, bool own_group = false,
                std::string program = (std::filesystem::path(testkit::program_path()).parent_path() / "deza-vezi-test")
                                          .string())
      : own_group_(own_group) {
    static int count = 0;
    log_ = profile / ("node-" + std::to_string(++count) + ".log");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name.rfind("DEZA_VEZI_", 0) == 0 || name == "XDG_CONFIG_HOME" || name == "HOME" ||
          name.rfind("SPDLOG_", 0) == 0)
        continue;
      env.push_back(std::move(entry));
    }
    env.push_back("DEZA_VEZI_DIR=" + profile.dir().string());
    env.push_back("HOME=" + profile.dir().string());
    env.push_back("SPDLOG_LEVEL=info");
    env.push_back("SPDLOG_STYLE=never");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> argv{std::move(program), "run"};
    pid_ = testkit::spawn_logged(std::move(argv), std::move(env), log_, own_group);
  }
  ~Node() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (pid_ > 0 && own_group_) ::kill(-pid_, SIGKILL);  // whatever a failed test left running
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  pid_t pid() const { return pid_; }
  std::string log() const {
    try {
      return testkit::read_file(log_);
    } catch (...) {
      return {};
    }
  }
  bool wait_log(const std::string& needle, std::size_t times = 1, std::chrono::milliseconds limit = kStateLimit) const {
    return eventually([&] { return count_of(log(), needle) >= times; }, limit);
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The live processes of the node's group besides the node itself (own_group only).
  std::vector<pid_t> children_alive() const {
    std::vector<pid_t> out;
    for (pid_t p : live_members(pid_))
      if (p != pid_) out.push_back(p);
    return out;
  }

  // The exit status (128 + signal when killed), or none when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kStateLimit) {
    if (status_) return status_;
    eventually(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        },
        limit);
    return status_;
  }

 private:
  fs::path log_;
  bool own_group_ = false;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The `op` stand-in first on PATH for a node started after it, answering
// each argument list in `replies` ({"read --no-newline -- op://…": {"stdout": …}}).
class OpOnPath {
 public:
  explicit OpOnPath(const json::Json& replies) {
    const char* path = std::getenv("PATH");
    env_.set("PATH", (testkit::build_dir() / "testing" / "programs" / "op-standin").string() + ":" +
                         (path ? path : "/usr/bin:/bin"));
    env_.set("OP_STANDIN_DIR", dir_.path().string());
    testkit::write_file(dir_ / "responses.json", replies.dump());
  }
  // Every argument list the stand-in received, one JSON line each.
  std::string calls() const {
    try {
      return testkit::read_file(dir_ / "calls.jsonl");
    } catch (...) {
      return {};
    }
  }

 private:
  testkit::TempDir dir_;
  testkit::EnvGuard env_;
};

}  // namespace node_test
