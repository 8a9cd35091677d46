// What reconciliation decides from the settings alone: the tools
// capability, the idle-release time, the engine environment, the link line,
// and how a model warm-up is reported.
#include "run/reconcile.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "json.hpp"
#include "log.hpp"
#include "proc/env.hpp"
#include "rt/runtime.hpp"
#include "testkit/testkit.hpp"

namespace run_reconcile_test {

namespace {

namespace run = deza_vezi::run;
namespace env = reda_vovu_zira::proc::env;
using deza_vezi::config::Config;
using deza_vezi::config::McpServerEntry;

TEST(Reconcile, ToolsCapability) {
  struct Case {
    std::string name;
    bool tools_enabled;
    bool secret;
    std::vector<bool> servers;  // enabled flags
    bool want;
  };
  const std::vector<Case> cases = {
      {"nothing configured", true, false, {}, false},
      {"only disabled servers", true, false, {false, false}, false},
      {"one enabled server", true, false, {false, true}, true},
      {"a secret alone", true, true, {}, true},
      {"tools off despite servers and secrets", false, true, {true}, false},
  };
  for (const auto& c : cases) {
    Config config;
    config.tools_enabled = c.tools_enabled;
    if (c.secret) {
      reda_vovu_zira::secrets::SecretAlias alias;
      alias.alias = "gh";
      alias.locator = "op://vault/item";
      alias.fields = {"token"};
      config.secrets.push_back(std::move(alias));
    }
    for (bool on : c.servers) {
      McpServerEntry server;
      server.id = "id";
      server.name = "n";
      server.command = "cmd";
      server.enabled = on;
      config.mcp_servers.push_back(std::move(server));
    }
    EXPECT_EQ(run::tools_capability(config), c.want) << c.name;
  }
}

TEST(Reconcile, IdleReleaseTime) {
  using std::chrono::seconds;
  EXPECT_EQ(run::idle_release(std::nullopt), seconds{600});
  EXPECT_EQ(run::idle_release(5), seconds{300});
  EXPECT_EQ(run::idle_release(0), seconds{0});
  EXPECT_EQ(run::idle_release(UINT64_MAX), seconds::max()) << "saturates instead of overflowing";
}

TEST(Reconcile, EngineEnvironmentFollowsTheSettings) {
  constexpr std::string_view var = "DEZA_VEZI_LLAMA_SERVER";
  run::ReconcileState state;
  Config config;
  // At start a value the environment already holds wins over the file.
  env::set(var, "/from/environment");
  config.llama_server = "/from/file";
  EXPECT_FALSE(run::apply_engine(config, state));
  EXPECT_EQ(env::get(var), "/from/environment");
  // The same settings again change nothing.
  EXPECT_FALSE(run::apply_engine(config, state));
  // A changed setting replaces the variable and restarts the servers.
  config.llama_server = "/other";
  EXPECT_TRUE(run::apply_engine(config, state));
  EXPECT_EQ(env::get(var), "/other");
  // Removing it from the file removes the variable, whatever the environment held.
  config.llama_server.reset();
  EXPECT_TRUE(run::apply_engine(config, state));
  EXPECT_EQ(env::get(var), std::nullopt);
  // A change of `llama_libs` alone is a change too.
  config.llama_libs = "/libs";
  EXPECT_TRUE(run::apply_engine(config, state));
  env::revert(var);

  // First call without an inherited value: the file's value is exported.
  run::ReconcileState fresh;
  env::unset(var);
  config.llama_server = "/from/file";
  EXPECT_FALSE(run::apply_engine(config, fresh));
  EXPECT_EQ(env::get(var), "/from/file");
  env::revert(var);
}

TEST(Reconcile, ConnectingLineNamesEveryCapability) {
  run::Caps caps;
  caps.inference = run::InferenceCap{"m", 4096};
  caps.acp_manageable = true;
  EXPECT_EQ(run::connecting_line(caps),
            "ws: connecting (tools=false, inference=true, decision=false, transcribe=false, acp=false, "
            "acp_manageable=true)");
}

TEST(Reconcile, WarmUpOutcomesReachTheLogAndTheStatusFile) {
  static std::ostringstream out;  // the sink keeps writing here after the test
  reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  testkit::TempDir dir;
  auto status = deza_vezi::status::Writer::start_at(dir / "status.json", "");
  reda_vovu_zira::rt::Runtime rt({.worker_threads = 2});

  struct Case {
    std::string name;
    run::WarmTarget target;
    run::WarmWork work;
    std::string state;  // the status text afterwards
    std::string line;   // a fragment of the log line
  };
  const std::vector<Case> cases = {
      {"ready", run::WarmTarget::chat, [] { return reda_vovu_zira::Result<std::string>(std::string()); },
       "✓ loaded (m1)", "model 'm1' ready ("},
      {"ready with a note", run::WarmTarget::decision,
       [] { return reda_vovu_zira::Result<std::string>(std::string(", on the CPU: no room left on the GPU")); },
       "✓ loaded (m1, on the CPU: no room left on the GPU)", "ready, on the CPU: no room left on the GPU ("},
      {"failed", run::WarmTarget::chat,
       [] { return reda_vovu_zira::Result<std::string>(reda_vovu_zira::fail("server exited")); },
       "✗ failed: server exited", "model 'm1' warmup failed: server exited"},
      {"crashed", run::WarmTarget::decision,
       []() -> reda_vovu_zira::Result<std::string> { throw std::runtime_error("boom"); },
       "✗ failed: task threw an exception: boom", "warmup task panicked: task threw an exception: boom"},
  };
  for (const auto& c : cases) {
    out.str("");
    rt.block_on(run::warm_and_report(c.target == run::WarmTarget::chat ? "model" : "decision model", "m1", c.work,
                                     c.target, status));
    auto live = status.snapshot();
    EXPECT_EQ(c.target == run::WarmTarget::chat ? live.model_state : live.decision_model_state, c.state) << c.name;
    EXPECT_NE(out.str().find(c.line), std::string::npos) << c.name << ": " << out.str();
  }
}

TEST(Reconcile, TheSpeechStepReloadsOnlyOnAChangedModel) {
  reda_vovu_zira::rt::Runtime rt({.worker_threads = 1});
  testkit::TempDir dir;
  const reda_vovu_zira::host::Paths paths(dir.path());
  std::vector<std::string> reloads;
  const run::Reload reload = [&](std::string id) { reloads.push_back(std::move(id)); };
  run::ReconcileState state;
  Config config;
  config.transcribe_model = "parakeet-tdt-0.6b-v3";
  // The first pass hands the id over; the model is not downloaded, so nothing is announced.
  EXPECT_EQ(rt.block_on(run::sync_speech(config, paths, reload, state)), std::nullopt);
  EXPECT_EQ(reloads, (std::vector<std::string>{"parakeet-tdt-0.6b-v3"}));
  // The same id again: no reload.
  (void)rt.block_on(run::sync_speech(config, paths, reload, state));
  EXPECT_EQ(reloads.size(), 1u);
  // Another id reloads, also while transcription is off, which announces nothing.
  config.transcribe_model = "canary-180m-flash";
  config.transcribe_enabled = false;
  EXPECT_EQ(rt.block_on(run::sync_speech(config, paths, reload, state)), std::nullopt);
  EXPECT_EQ(reloads, (std::vector<std::string>{"parakeet-tdt-0.6b-v3", "canary-180m-flash"}));
  EXPECT_EQ(state.speech_model, "canary-180m-flash");
  // Without a callback nothing is saved.
  run::ReconcileState other;
  (void)rt.block_on(run::sync_speech(config, paths, run::Reload{}, other));
  EXPECT_EQ(other.speech_model, std::nullopt);
}

}  // namespace

}  // namespace run_reconcile_test
