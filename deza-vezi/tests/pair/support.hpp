// The test build of the program run on a private profile against the local
// test service and its pairing and agents API, with the systemctl and
// loginctl stand-ins first on PATH and the unit directories in the profile.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"
#include "testkit/service.hpp"
#include "testkit/service_api.hpp"
#include "testkit/testkit.hpp"

namespace pair_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test build is expected next to testkit's program, under the name deza-vezi-test.
inline std::string test_program() {
  return (fs::path(testkit::program_path()).parent_path() / "deza-vezi-test").string();
}

// Any read failure turns into "<missing>", so tests can compare a file that is not there as a
// plain string.
inline std::string slurp(const fs::path& p) {
  try {
    return testkit::read_file(p);
  } catch (...) {
    return "<missing>";
  }
}

class Bench {
 public:
  testkit::Service service;
  // Declared after `service` so it is built on a service that already exists.
  testkit::ServiceApi api{service};
  testkit::TempDir home;
  // The profile directory lives inside the temporary home and is created by the constructor.
  fs::path dir = home / "profile";
  std::vector<std::string> extra_env;

  explicit Bench(testkit::ServiceOptions options = {}) : service(std::move(options)) { fs::create_directories(dir); }

  std::string api_url() const { return service.api_url(); }
  fs::path log() const { return home / "standins.log"; }
  fs::path user_unit() const { return home / "xdg" / "systemd" / "user" / "deza-vezi.service"; }
  fs::path system_unit() const { return home / "system-units" / "deza-vezi.service"; }

  // The default extra selects the file store; passing "" leaves token_store out, which the tests
  // use for the keychain.
  void write_config(const std::string& extra = "token_store = \"file\"\n") const {
    testkit::write_file(dir / "config.toml",
                        "api_url = \"" + service.api_url() + "\"\ndevice_name = \"test node\"\n" + extra);
  }
  // Written with a trailing newline and mode 600, the form pair itself leaves a stored token in.
  void store_token(const std::string& token) const {
    testkit::write_file(dir / "token", token + "\n");
    fs::permissions(dir / "token", fs::perms::owner_read | fs::perms::owner_write);
  }

  std::vector<std::string> env() const {
    std::vector<std::string> e = {
        "DEZA_VEZI_DIR=" + dir.string(),
        "HOME=" + home.path().string(),
        "XDG_CONFIG_HOME=" + (home / "xdg").string(),
        "PATH=" + (testkit::source_dir() / "testing" / "standins").string() + ":/usr/bin:/bin",
        "DV_STANDIN_LOG=" + log().string(),
        "DEZA_VEZI_TEST_SYSTEM_UNIT_DIR=" + (home / "system-units").string(),
        "DEZA_VEZI_TEST_PAIR_POLL_MS=50",
        "DEZA_VEZI_TEST_PAIR_HOLD_MS=3000",
        "SPDLOG_LEVEL=warn",
    };
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    return e;
  }

  testkit::RunResult run(const std::vector<std::string>& args, const std::string& stdin_text = {},
                         int timeout_ms = 60000) const {
    std::vector<std::string> argv{test_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::RunOptions o;
    o.env = env();
    // These three are removed from the inherited environment so a token, CA file or bus of the
    // machine running the tests cannot leak in.
    o.unset_env = {"DEZA_VEZI_TOKEN", "SSL_CERT_FILE", "DBUS_SESSION_BUS_ADDRESS"};
    // A name is kept when extra_env sets it, so for example "SSL_CERT_FILE=/ca.pem" takes
    // SSL_CERT_FILE out of the unset list.
    for (const auto& e : extra_env)
      if (e.rfind("DEZA_VEZI_TOKEN=", 0) == 0 || e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 ||
          e.rfind("SSL_CERT_FILE=", 0) == 0)
        o.unset_env.erase(std::find(o.unset_env.begin(), o.unset_env.end(), e.substr(0, e.find('='))));
    o.stdin_text = stdin_text;
    o.timeout_ms = timeout_ms;
    return testkit::run(argv, o);
  }

  // Does `act` with the first pairing once it began, on a thread of its own.
  std::thread on_pairing(std::function<void(const testkit::Pairing&)> act) {
    // The thread captures `this`, so the bench must outlive it and it must be joined before the
    // bench goes away; if no pairing shows up within 120 s, `act` is never called.
    return std::thread([this, act = std::move(act)] {
      if (auto p = api.wait_pairing(0, 120s)) act(*p);
    });
  }
};

extern "C" char** environ;

// A program started with the bench's environment, its output in a file.
class Spawned {
 public:
  // The inherited environment is copied without any variable the bench controls, then the bench's
  // own environment is added, with info-level logs and no log styling for reading the log file.
  Spawned(const Bench& b, std::vector<std::string> argv, const fs::path& log) : log_(log) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name.rfind("DEZA_VEZI_", 0) == 0 || name == "HOME" || name == "XDG_CONFIG_HOME" || name == "PATH" ||
          name.rfind("SPDLOG_", 0) == 0 || name == "SSL_CERT_FILE" || name == "DBUS_SESSION_BUS_ADDRESS")
        continue;
      env.push_back(std::move(entry));
    }
    for (auto& e : b.env()) env.push_back(e);
    env.push_back("SPDLOG_LEVEL=info");
    env.push_back("SPDLOG_STYLE=never");
    pid_ = testkit::spawn_logged(std::move(argv), std::move(env), log_);
  }
  ~Spawned() {
    // A child not yet reaped by wait_exit is killed and reaped here, so a failing test leaves no
    // process behind.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  std::string log() const { return slurp(log_); }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Polls with WNOHANG every 20 ms until the child exits or the limit passes; a signal death
  // counts as 128 plus the signal, so SIGKILL gives 137. Returns nothing if the limit passed
  // first.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Checks `ready` first, then every 20 ms until the deadline; the final result is false only if it
// never held.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// status.json of the bench's profile, parsed; an empty object when absent or torn.
inline reda_vovu_zira::json::Json live_status(const Bench& b) {
  // An unreadable file becomes "<missing>", which does not parse, so it ends as an empty object
  // like a torn write.
  auto v = reda_vovu_zira::json::parse(slurp(b.dir / "status.json"));
  return v.ok() && v->is_object() ? *v : reda_vovu_zira::json::Json::object();
}

// The stdout of a device-code pairing up to "Waiting for approval…".
inline std::string pairing_banner(const std::string& name, const std::string& url, const testkit::Pairing& p) {
  // Must match the program's stdout byte for byte, blank lines included, with the code and link
  // taken from the service's pairing.
  return "Pairing '" + name + "' with " + url + "\n\n  Pairing code:  " + p.pair_code +
         "\n\nEnter it in Zolt → Onboarding (or Settings → Devices), on any device\nwhere you're signed in to Zolt "
         "(e.g. your laptop).\n\nPrefer a link? Open this instead and approve:\n  " +
         p.pair_url + "\n\nWaiting for approval…  (fully headless? rerun `deza-vezi pair --token <api-key>`)\n";
}

}  // namespace pair_test
