// Helpers for the secret tests: drive a coroutine on a small runtime, a
// fixture folder for the stand-in `op` with its call log, and grant builders.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json.hpp"
#include "proc/env.hpp"
#include "proc/path.hpp"
#include "rt/runtime.hpp"
#include "secrets/alias.hpp"
#include "testkit/testkit.hpp"

namespace secrets_testing {

namespace rvz = reda_vovu_zira;
namespace sec = reda_vovu_zira::secrets;

// Runs one awaitable to its end on a runtime with two workers.
template <typename T>
T drive(boost::asio::awaitable<T> task) {
  rvz::rt::Runtime runtime(rvz::rt::RuntimeOptions{.worker_threads = 2});
  return runtime.block_on(std::move(task));
}

// The stand-in `op` on the front of PATH, answering from a fresh fixture folder.
class OpStandin {
 public:
  OpStandin() {
    // The login shell's directories are probed once per process: probe them
    // before PATH points at the stand-in, so they never include it.
    rvz::proc::login_shell_dirs();
    auto bin = testkit::build_dir() / "testing" / "programs" / "op-standin";
    old_path_ = rvz::proc::env::get("PATH").value_or("/usr/bin:/bin");
    rvz::proc::env::set("PATH", bin.string() + ":" + old_path_);
    rvz::proc::env::set("OP_STANDIN_DIR", dir_.path().string());
    respond_ = rvz::json::Json::object();
    save();
  }
  ~OpStandin() {
    rvz::proc::env::revert("PATH");
    rvz::proc::env::revert("OP_STANDIN_DIR");
  }
  OpStandin(const OpStandin&) = delete;
  OpStandin& operator=(const OpStandin&) = delete;

  // Answers the argument list `args` (joined with spaces) with `reply`.
  void on(const std::string& args, rvz::json::Json reply) {
    respond_[args] = std::move(reply);
    save();
  }
  // Every argument list the stand-in received, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : call_records()) out.push_back(c["args"].get<std::vector<std::string>>());
    return out;
  }
  std::vector<rvz::json::Json> call_records() const {
    std::vector<rvz::json::Json> out;
    std::ifstream in(dir_ / "calls.jsonl");
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(rvz::json::Json::parse(line));
    return out;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  void save() { testkit::write_file(dir_ / "responses.json", respond_.dump()); }
  testkit::TempDir dir_;
  std::string old_path_;
  rvz::json::Json respond_;
};

inline sec::http_policy::HttpGrant http_grant(std::string field = "token") {
  sec::http_policy::HttpGrant g;
  g.origin = "https://api.example.com";
  g.methods = {"GET"};
  g.paths = {"/v1/items"};
  g.auth = sec::http_policy::HttpAuth::bearer(std::move(field));
  return g;
}

inline sec::browser_policy::BrowserGrant browser_grant() {
  sec::browser_policy::BrowserGrant g;
  g.server = "browser";
  g.field = "password";
  g.origin = "https://login.example.com";
  g.page_url = "https://login.example.com/signin";
  g.submit_url = "https://login.example.com/session";
  g.form_selector = "form#login";
  g.bindings = {{"username", "#user"}, {"password", "#pass"}};
  g.actions = {{"logout", "a.logout"}};
  return g;
}

inline sec::SecretAlias alias(std::string name, std::vector<std::string> fields = {"username", "password"}) {
  sec::SecretAlias a;
  a.alias = std::move(name);
  a.provider = sec::provider::ProviderKind::one_password;
  a.locator = "op://Vault/Item";
  a.fields = std::move(fields);
  return a;
}

}  // namespace secrets_testing
