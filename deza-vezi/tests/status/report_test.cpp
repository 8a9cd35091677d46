// `deza-vezi status` through the built program: what it gathers from a
// profile, a token and a live record, and how it stays a report (never an
// error) when those are missing, damaged or hostile.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "json.hpp"
#include "status/report.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = reda_vovu_zira::json;
namespace st = deza_vezi::status;
namespace sn = deza_vezi::status::snapshot;

struct Profile {
  testkit::TempDir dir;
  std::vector<std::string> env_extra;

  explicit Profile(const std::string& extra_config = {}) {
    testkit::write_file(dir / "config.toml", "api_url = \"http://127.0.0.1:9/api\"\ndevice_name = \"test node\"\n"
                                             "token_store = \"file\"\n" + extra_config);
  }
  fs::path operator/(const std::string& name) const { return dir / name; }
  void token(const std::string& t) const {
    testkit::write_file(dir / "token", t + "\n");
    ::chmod((dir / "token").c_str(), 0600);
  }
  void live(std::uint64_t age_ms, bool running, const std::string& ws, const std::string& extra = {}) const {
    const auto now = json::now_ms();
    testkit::write_file(dir / "status.json",
                        "{\"pid\": 4242, \"running\": " + std::string(running ? "true" : "false") +
                            ", \"started_at\": " + std::to_string(now - age_ms - 5000) +
                            ", \"updated_at\": " + std::to_string(now - age_ms) + ", \"ws\": \"" + ws + "\"" + extra +
                            "}");
  }
  testkit::RunResult run(std::vector<std::string> words) const {
    std::vector<std::string> argv{testkit::program_path()};
    argv.insert(argv.end(), words.begin(), words.end());
    testkit::RunOptions o;
    o.env = {"DEZA_VEZI_DIR=" + dir.path().string(), "HOME=" + dir.path().string(), "TZ=UTC"};
    o.env.insert(o.env.end(), env_extra.begin(), env_extra.end());
    o.unset_env = {"DEZA_VEZI_TOKEN", "XDG_CONFIG_HOME"};
    o.timeout_ms = 30000;
    return testkit::run(argv, o);
  }
  json::Json status_json() const {
    auto r = run({"status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("}\n") && !r.out.ends_with("\n\n")) << r.out;
    auto v = json::parse(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    return v.ok() ? *v : json::Json();
  }
};

TEST(StatusReport, FreshProfile) {
  Profile p;
  auto s = p.status_json();
  const std::vector<std::string> keys = {"taken_at", "version",  "update",   "api_url",     "device_name",
                                         "device_id", "paired",  "pairing",  "keychain",    "inference",
                                         "decision",  "transcribe", "diarization", "tools", "acp",
                                         "secrets",   "service", "agents",   "hardware",    "runtime"};
  std::vector<std::string> got;
  for (auto it = s.begin(); it != s.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(s["version"], "0.30.1");
  EXPECT_EQ(s["update"], json::Json::parse(R"({"state":"unchecked"})"));
  EXPECT_EQ(s["api_url"], "http://127.0.0.1:9/api");
  EXPECT_EQ(s["device_name"], "test node");
  EXPECT_EQ(s["device_id"], testkit::read_file(p / "device-id").substr(0, 36));
  EXPECT_EQ(s["paired"], false);
  EXPECT_EQ(s["pairing"], json::Json::parse(R"({"state":"unpaired"})"));
  EXPECT_EQ(s["keychain"]["store"], "file");
  EXPECT_EQ(fs::path(s["keychain"]["entry"].get<std::string>()).filename(), "token");
  EXPECT_EQ(s["inference"], json::Json::parse(R"({"state":"unconfigured"})"));
  EXPECT_EQ(s["decision"], json::Json::parse(R"({"state":"unconfigured"})"));
  EXPECT_EQ(s["diarization"], json::Json::parse(R"({"on":false,"model":"nemotron-diarization"})"));
  EXPECT_EQ(s["agents"], json::Json::parse(R"({"state":"unpaired"})"));
  EXPECT_EQ(s["acp"], json::Json::parse(R"({"enabled":true,"agents":[]})"));
  EXPECT_EQ(s["runtime"]["state"], "stopped");
  for (const char* k : {"pid", "ws", "started_at", "updated_at", "model", "last_tool", "last_acp_at"})
    EXPECT_TRUE(s["runtime"][k].is_null()) << k;
  EXPECT_EQ(s["runtime"]["inference_in_flight"], 0);
  const auto taken = s["taken_at"].get<std::uint64_t>();
  EXPECT_LE(taken, json::now_ms());
  EXPECT_GT(taken + 60000, json::now_ms());

  // The same snapshot as text: sections in order, a problem line names its fix.
  auto text = p.run({"status"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_TRUE(text.out.starts_with("Config\n  version       0.30.1\n  api url       http://127.0.0.1:9/api\n"))
      << text.out;
  EXPECT_NE(text.out.find("\n  paired        no — run `deza-vezi pair`\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n  transcribe    not available in this build yet\n"), std::string::npos);
  EXPECT_NE(text.out.find("\n  diarization   not available in this build yet\n"), std::string::npos);
  EXPECT_NE(text.out.find("\n\nAgents\n  inference     — (run `deza-vezi pair` first)\n"), std::string::npos);
  EXPECT_TRUE(text.out.ends_with("\nRuntime\n  ○ not running — start with `deza-vezi run`\n")) << text.out;
}

TEST(StatusReport, SettingsDecideWhatNeedsNoCatalog) {
  Profile p(R"(inference_enabled = false
transcribe_enabled = false
transcribe_model = "parakeet-x"
tools_enabled = false
decision_model = "judge"

[[mcp_servers]]
id = "a"
name = "A"
command = "x"
enabled = true

[[mcp_servers]]
id = "b"
name = "B"
command = "y"
enabled = false
)");
  auto s = p.status_json();
  EXPECT_EQ(s["inference"], json::Json::parse(R"({"state":"disabled"})"));
  EXPECT_EQ(s["decision"], json::Json::parse(R"({"state":"not_built","model":"judge"})"));
  EXPECT_EQ(s["transcribe"], json::Json::parse(R"({"state":"disabled","model":"parakeet-x"})"));
  EXPECT_EQ(s["tools"], json::Json::parse(R"({"enabled":false,"servers":2,"servers_enabled":1})"));

  Profile q("model = \"qwen\"\n");
  auto t = q.status_json();
  EXPECT_EQ(t["inference"], json::Json::parse(R"({"state":"not_built","model":"qwen"})"));
  EXPECT_EQ(t["transcribe"]["state"], "not_built");
}

// A token with the live record a node would write: the pairing state follows
// the record only while it is fresh.
TEST(StatusReport, PairingFollowsAFreshRecordOnly) {
  struct Case {
    std::uint64_t age;
    bool running;
    std::string ws;
    std::string pairing;
    bool paired;
    std::string run_state;
  } cases[] = {
      {1000, true, "open", "paired", true, "running"},
      {1000, true, "unauthorized", "rejected", false, "running"},
      {1000, true, "unavailable", "feature_off", true, "running"},
      {61000, true, "unauthorized", "paired", true, "stale"},
      {1000, false, "unauthorized", "paired", true, "stopped"},
  };
  for (const auto& c : cases) {
    Profile p;
    p.token("tok-123");
    p.live(c.age, c.running, c.ws);
    auto s = p.status_json();
    EXPECT_EQ(s["pairing"]["state"], c.pairing) << c.ws << " " << c.age;
    EXPECT_EQ(s["paired"], c.paired) << c.ws << " " << c.age;
    EXPECT_EQ(s["runtime"]["state"], c.run_state) << c.ws << " " << c.age;
    EXPECT_EQ(s["runtime"]["pid"], 4242);
    EXPECT_EQ(s["runtime"]["ws"], c.ws);
  }
}

TEST(StatusReport, AcpRowsFromTheConfigurationAndAFreshNode) {
  const std::string agents = R"(
[[acp_agents]]
id = "claude"
name = "Claude"
command = "claude-acp"
args = ["--x", "y"]
cwd = "/work"
permission = "allow"
parallelism = 2
enabled = true

[[acp_agents]]
id = "kimi"
name = "Kimi"
command = "kimi"
enabled = true

[[acp_agents]]
id = "off"
name = "Off"
command = "off"
enabled = false
)";
  Profile p(agents);
  p.token("tok");
  const std::string node_agents =
      R"(, "acp_in_flight": 1, "acp_agents": [{"id": "claude", "generation": 3, "running": true, "agent_info": "c 1.0"},
          {"id": "off", "generation": 9, "running": false, "error": "stopped"}])";
  p.live(1000, true, "open", node_agents);
  auto s = p.status_json();
  const auto& rows = s["acp"]["agents"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(json::compact(rows[0]),
            R"({"id":"claude","generation":3,"name":"Claude","enabled":true,"permission":"allow","parallelism":2,"command":"claude-acp","args":["--x","y"],"cwd":"/work","state":"ready","error":null,"agent_info":"c 1.0"})");
  EXPECT_EQ(json::compact(rows[1]),
            R"({"id":"kimi","generation":null,"name":"Kimi","enabled":true,"permission":"deny","parallelism":null,"command":"kimi","args":[],"cwd":null,"state":"not started","error":null,"agent_info":null})");
  EXPECT_EQ(rows[2]["state"], nullptr);
  EXPECT_EQ(rows[2]["error"], "stopped");
  EXPECT_EQ(s["runtime"]["acp_in_flight"], 1);

  // The same node 60 s later: its view of the agents is no longer used.
  p.live(60000, true, "open", node_agents);
  auto stale = p.status_json();
  for (const auto& row : stale["acp"]["agents"]) {
    EXPECT_TRUE(row["state"].is_null());
    EXPECT_TRUE(row["generation"].is_null());
    EXPECT_TRUE(row["agent_info"].is_null());
  }
  auto text = p.run({"status"});
  EXPECT_NE(text.out.find("\n  acp agents    3 agent(s), 2 enabled\n                tool calls allowed for: claude\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\n  ○ stale — last update 1m 0s ago (the run process may have crashed)\n"),
            std::string::npos)
      << text.out;
}

// Whatever lies in place of status.json, the report says "stopped", at once.
TEST(StatusReport, DamagedOrHostileLiveRecords) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"torn", [](const fs::path& f) { testkit::write_file(f, R"({"pid": 1, "running": true, "started_at)"); }},
      {"not the record", [](const fs::path& f) { testkit::write_file(f, R"({"hello": "world"})"); }},
      {"an array", [](const fs::path& f) { testkit::write_file(f, "[1,2,3]"); }},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a directory", [](const fs::path& f) { fs::create_directory(f); }},
      {"1 GB", [](const fs::path& f) {
         testkit::write_file(f, "{");
         ASSERT_EQ(::truncate(f.c_str(), 1ll << 30), 0);
       }},
      {"nested a million deep", [](const fs::path& f) {
         testkit::write_file(f, std::string(1000000, '[') + std::string(1000000, ']'));
       }},
      {"nested inside the record", [](const fs::path& f) {
         testkit::write_file(f, R"({"pid": 1, "running": true, "started_at": 1, "updated_at": 1, "ws": "open", "x": )" +
                                    std::string(1000000, '[') + std::string(1000000, ']') + "}");
       }},
  };
  for (const auto& [what, make] : cases) {
    Profile p;
    p.token("tok");
    make(p / "status.json");
    auto start = std::chrono::steady_clock::now();
    auto r = p.run({"status", "--json"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << what;
    EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
    auto v = json::parse(r.out);
    ASSERT_TRUE(v.ok()) << what << "\n" << r.out;
    EXPECT_EQ((*v)["runtime"]["state"], "stopped") << what;
    EXPECT_EQ((*v)["pairing"]["state"], "paired") << what;
  }
}

TEST(StatusReport, OnlyConfigurationAndDeviceIdErrorsEndIt) {
  {
    Profile p("tools_enabled = \"yes\"\n");
    auto r = p.run({"status", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: parse ")) << r.err;
  }
  {
    Profile p;
    fs::create_directory(p / "device-id");
    auto r = p.run({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  }
  {
    // A token that cannot be read: pairing unreadable with its text, agents unpaired.
    Profile p;
    fs::create_directory(p / "token");
    auto s = p.status_json();
    EXPECT_EQ(s["pairing"]["state"], "unreadable");
    EXPECT_FALSE(s["pairing"]["error"].get<std::string>().empty());
    EXPECT_EQ(s["paired"], false);
    EXPECT_EQ(s["agents"], json::Json::parse(R"({"state":"unpaired"})"));
  }
}

// On a terminal, outside text has its control characters made visible; JSON
// and piped text keep it raw.
TEST(StatusReport, ControlCharactersOnATerminalOnly) {
  Profile p;
  p.token("tok");
  p.live(1000, true, "op\\u001b]0;x\\u0007en", R"(, "last_tool": "t\u009b1", "last_tool_at": 1)");
  auto piped = p.run({"status"});
  EXPECT_NE(piped.out.find("  ws            op\x1b]0;x\x07" "en\n"), std::string::npos) << piped.out;
  auto js = p.status_json();
  EXPECT_EQ(js["runtime"]["ws"], "op\x1b]0;x\x07" "en");

  // The program on a pseudo-terminal.
  auto r = testkit::run({"python3", "-c", R"(
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "status"])
out = b""
while True:
    try:
        chunk = os.read(fd, 65536)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
os.waitpid(pid, 0)
sys.stdout.buffer.write(out)
)", testkit::program_path()},
                        [&] {
                          testkit::RunOptions o;
                          o.env = {"DEZA_VEZI_DIR=" + p.dir.path().string(), "HOME=" + p.dir.path().string()};
                          o.unset_env = {"DEZA_VEZI_TOKEN", "XDG_CONFIG_HOME"};
                          return o;
                        }());
  EXPECT_NE(r.out.find("  ws            op\\x1b]0;x\\x07en\r\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("  last tool     t\\u009b1 ("), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// The deciding steps on their own.
TEST(StatusReport, PairingAndRuntimeRules) {
  const std::uint64_t now = 1'000'000'000;
  st::Live live;
  live.running = true;
  live.updated_at = now - 59'999;
  live.ws = "unauthorized";
  reda_vovu_zira::Result<std::optional<std::string>> tok = std::optional<std::string>("t");
  EXPECT_EQ(st::pairing_of(tok, live, now).state, sn::Pairing::State::rejected);
  EXPECT_EQ(st::runtime_of(live, now).state, sn::RunState::running);
  live.updated_at = now - 60'000;
  EXPECT_EQ(st::pairing_of(tok, live, now).state, sn::Pairing::State::paired);
  EXPECT_EQ(st::runtime_of(live, now).state, sn::RunState::stale);
  live.updated_at = now + 100'000;  // ahead of the clock: fresh
  EXPECT_EQ(st::runtime_of(live, now).state, sn::RunState::running);
  live.running = false;
  EXPECT_EQ(st::runtime_of(live, now).state, sn::RunState::stopped);
  EXPECT_EQ(st::runtime_of(live, now).pid, 0u);
  EXPECT_EQ(st::runtime_of(std::nullopt, now).pid, std::nullopt);
  reda_vovu_zira::Result<std::optional<std::string>> none = std::optional<std::string>();
  EXPECT_EQ(st::pairing_of(none, live, now).state, sn::Pairing::State::unpaired);
  reda_vovu_zira::Result<std::optional<std::string>> bad = reda_vovu_zira::fail("read token: denied");
  EXPECT_EQ(st::pairing_of(bad, live, now), (sn::Pairing{sn::Pairing::State::unreadable, "read token: denied"}));

  st::Live fresh;
  fresh.running = true;
  fresh.updated_at = now;
  EXPECT_EQ(st::usable_acp_states(fresh, now), std::nullopt);  // no list: absent, not empty
  fresh.acp_agents = std::vector<st::AcpAgentLive>{};
  ASSERT_TRUE(st::usable_acp_states(fresh, now));
  EXPECT_TRUE(st::usable_acp_states(fresh, now)->empty());
}

}  // namespace
