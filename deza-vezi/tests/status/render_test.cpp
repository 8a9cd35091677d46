// The status report as text and as JSON from fixed snapshots: one full golden
// text and document, then a table that reaches every state of every section.
#include <gtest/gtest.h>

#include <functional>

#include "status/human.hpp"
#include "status/snapshot.hpp"

namespace render_test {

namespace {

namespace sn = deza_vezi::status::snapshot;
namespace human = deza_vezi::status::human;

// A fixed clock: every time in the base snapshot is an offset from it, so the "ago" and "up" texts
// come out exact.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// A node running for 2h 5m with something in every runtime field.
sn::Snapshot base() {
  sn::Snapshot s;
  // The rendered ages are measured from taken_at. For example, last_tool_at at kNow - 59,999
  // renders as "59s ago".
  s.taken_at = kNow;
  s.version = "0.30.1";
  s.update.state = sn::Update::State::latest;
  s.api_url = "https://api.example.test";
  s.device_name = "bench box";
  s.device_id = "6f1c1c3e-0000-4000-8000-000000000001";
  s.paired = true;
  s.pairing.state = sn::Pairing::State::paired;
  // The store and its entry: a "file" store renders as "file (entry)", while the cases below show
  // "keychain" printing the entry alone.
  s.keychain = {"file", "/home/u/.config/deza-vezi/token"};
  // The state, the model id and an error text, which only the no_server state shows.
  s.inference = {sn::ModelState::State::ready, "qwen3-4b", ""};
  s.decision = {sn::ModelState::State::not_downloaded, "judge-1b", ""};
  s.transcribe = {sn::Transcribe::State::ready, "parakeet-v3"};
  // Whether diarization is on, its model, and whether this build has it. With on false, the third
  // value picks between "off — download" and "not available in this build yet".
  s.diarization = {true, "nemotron-diarization", true};
  // Enabled, the count of servers, and the count of enabled servers.
  s.tools = {true, 3, 2};
  s.acp.enabled = true;
  // Claude is enabled with permission "allow"; codex is disabled; kimi is enabled but in an error
  // state. That gives "3 agent(s), 2 enabled", and only claude and kimi appear under tool calls
  // allowed, because codex is disabled.
  sn::AcpAgent a;
  a.id = "claude";
  a.generation = 4;
  a.name = "Claude";
  a.enabled = true;
  a.permission = "allow";
  a.parallelism = 2;
  a.command = "claude-acp";
  a.args = {"--x", "y"};
  a.cwd = "/work";
  a.state = "ready";
  a.agent_info = "claude 1.0";
  sn::AcpAgent b;
  b.id = "codex";
  b.name = "Codex";
  b.enabled = false;
  b.permission = "allow";
  b.command = "codex-acp";
  sn::AcpAgent c;
  c.id = "kimi";
  c.name = "Kimi";
  c.enabled = true;
  c.permission = "allow";
  c.command = "kimi";
  c.state = "error";
  c.error = "exited with status 1";
  s.acp.agents = {a, b, c};
  s.secrets = 2;
  s.service = {"active", std::nullopt};
  s.agents.state = sn::Agents::State::checked;
  s.agents.inference = sn::Agent{"My node", "qwen3-4b", sn::Scope::this_device};
  s.agents.transcribe = sn::Agent{"Meetings", std::nullopt, sn::Scope::any_device};
  // The byte counts are whole multiples of 2^30: 34359738368 is 32 × 2^30 and renders as "32.0
  // GB", 12884901888 is 12 × 2^30, and 11811160064 is 11 × 2^30.
  s.hardware = {"AMD Ryzen 7", 16, 34359738368ull, 12884901888ull, std::string("RTX 4070"), 11811160064ull};
  auto& r = s.runtime;
  r.state = sn::RunState::running;
  r.pid = 4242;
  r.ws = "open";
  // 7,500,000 ms is 2 h (7,200,000) plus 5 min (300,000), so the text reads "up 2h 5m".
  r.started_at = kNow - 7'500'000;
  r.updated_at = kNow - 3'000;
  r.model = "ready";
  r.decision = "loading";
  r.transcribe = "idle";
  r.last_tool = "echo";
  // These times sit on the edges of the ago format. 59,999 ms is "59s" and 60,000 is "1m 0s";
  // 3,599,999 is "59m 59s" and 3,600,000 is "1h 0m".
  r.last_tool_at = kNow - 59'999;
  r.inference_in_flight = 1;
  r.last_inference_at = kNow - 60'000;
  r.transcribe_in_flight = 2;
  r.last_transcribe_at = kNow - 3'599'999;
  r.acp_in_flight = 3;
  r.last_acp_at = kNow - 3'600'000;
  return s;
}

// The golden text for base(). The case table below derives each expected text from it by swapping
// lines.
const std::string kBaseText =
    "Config\n"
    "  version       0.30.1  (latest)\n"
    "  api url       https://api.example.test\n"
    "  device name   bench box\n"
    "  device id     6f1c1c3e-0000-4000-8000-000000000001\n"
    "  paired        yes\n"
    "  keychain      file (/home/u/.config/deza-vezi/token)\n"
    "  inference     ready (qwen3-4b)\n"
    "  decision      model 'judge-1b' NOT downloaded — `deza-vezi model download judge-1b`\n"
    "  transcribe    ready (parakeet-v3)\n"
    "  diarization   on (nemotron-diarization)\n"
    "  tools         3 server(s), 2 enabled\n"
    "  acp agents    3 agent(s), 2 enabled\n"
    "                tool calls allowed for: claude, kimi\n"
    "  secrets       2 alias(es)\n"
    "  service       active\n"
    "\n"
    "Agents\n"
    "  inference     created: My node (qwen3-4b, this device)\n"
    "  transcribe    created: Meetings (any device)\n"
    "\n"
    "Hardware\n"
    "  cpu           AMD Ryzen 7 (16 cores)\n"
    "  memory        32.0 GB total · 12.0 GB available\n"
    "  gpu           RTX 4070 — 11.0 GB\n"
    "\n"
    "Runtime\n"
    "  ● running (pid 4242), up 2h 5m\n"
    "  ws            open\n"
    "  model         ready\n"
    "  decision      loading\n"
    "  transcribe    idle\n"
    "  last tool     echo (59s ago)\n"
    "  inference     ⟳ 1 in progress\n"
    "  last infer.   1m 0s ago\n"
    "  transcribe    ⟳ 2 in progress\n"
    "  last transcr. 59m 59s ago\n"
    "  acp           ⟳ 3 turn(s) in progress\n"
    "  last acp turn 1h 0m ago\n";

// The base text with the lines starting with `from` replaced by `to` (which may be several lines or none).
std::string with(std::string text, const std::string& from, const std::string& to) {
  // Only the first occurrence of `from` is used, so each `from` must be unique in the text. That
  // is why the inference cases match on "  inference     ready" or "  inference     created"
  // rather than the bare label.
  auto at = text.find(from);
  // A missing `from` records a failure and returns the text unchanged, so that case fails instead
  // of replacing at npos.
  EXPECT_NE(at, std::string::npos) << from;
  if (at == std::string::npos) return text;
  auto end = text.find('\n', at);
  // end + 1 - at spans the newline too, so an empty `to` deletes the line outright rather than
  // leaving an empty one.
  text.replace(at, end + 1 - at, to);
  return text;
}

// The whole report for base() must match the golden text byte for byte.
TEST(StatusRender, BaseSnapshotGolden) { EXPECT_EQ(human::render(base()), kBaseText); }

// Each case changes one part of base() and expects the golden text with one line, or two when
// from2 is given, swapped for its `to`.
TEST(StatusRender, EveryStateOfEverySection) {
  using M = sn::ModelState::State;
  struct Case {
    const char* what;
    std::function<void(sn::Snapshot&)> change;
    std::string from, to;  // the line replaced in the base text
    // Used where a change removes a second line. For example, turning acp off or leaving no agents
    // drops the "tool calls allowed for" line.
    std::string from2 = {}, to2 = {};  // a second one, when given
  };
  // Both agent lines are replaced at once. The match on the inference line swaps in both, and the
  // transcribe line is then deleted separately.
  const std::string agents_unpaired =
      "  inference     — (run `deza-vezi pair` first)\n  transcribe    — (run `deza-vezi pair` first)\n";
  const std::vector<Case> cases = {
      {"update available", [](auto& s) { s.update = {sn::Update::State::available, "0.31.0"}; }, "  version",
       "  version       0.30.1  ↑ 0.31.0 available — `deza-vezi update`\n"},
      {"update unchecked", [](auto& s) { s.update = {sn::Update::State::unchecked, ""}; }, "  version",
       "  version       0.30.1\n"},
      {"unpaired", [](auto& s) { s.pairing = {sn::Pairing::State::unpaired, ""}; }, "  paired",
       "  paired        no — run `deza-vezi pair`\n"},
      {"feature off", [](auto& s) { s.pairing = {sn::Pairing::State::feature_off, ""}; }, "  paired",
       "  paired        yes — but this account has the feature off, so nothing is served\n"},
      {"rejected", [](auto& s) { s.pairing = {sn::Pairing::State::rejected, ""}; }, "  paired",
       "  paired        token rejected — re-pair with `deza-vezi pair`\n"},
      {"unreadable", [](auto& s) { s.pairing = {sn::Pairing::State::unreadable, "read token: Permission denied"}; },
       "  paired", "  paired        unknown — read token: Permission denied\n"},
      {"keychain store", [](auto& s) { s.keychain = {"keychain", "deza-vezi / zolt_api_token"}; }, "  keychain",
       "  keychain      deza-vezi / zolt_api_token\n"},
      {"env store", [](auto& s) { s.keychain = {"env", "DEZA_VEZI_TOKEN"}; }, "  keychain",
       "  keychain      env (DEZA_VEZI_TOKEN)\n"},
      {"unknown store", [](auto& s) { s.keychain = {"unknown", "no keychain"}; }, "  keychain",
       "  keychain      unknown (no keychain)\n"},
      {"inference disabled", [](auto& s) { s.inference = {M::disabled, "", ""}; }, "  inference     ready",
       "  inference     disabled (`deza-vezi inference on`)\n"},
      {"inference unconfigured", [](auto& s) { s.inference = {M::unconfigured, "", ""}; }, "  inference     ready",
       "  inference     off (no model configured)\n"},
      {"inference unknown", [](auto& s) { s.inference = {M::unknown_model, "nope", ""}; }, "  inference     ready",
       "  inference     model 'nope' is not in the catalog — pick one from `deza-vezi model list`\n"},
      {"inference not downloaded", [](auto& s) { s.inference = {M::not_downloaded, "q", ""}; },
       "  inference     ready", "  inference     model 'q' NOT downloaded — `deza-vezi model download q`\n"},
      {"inference no server", [](auto& s) { s.inference = {M::no_server, "q", "llama-server not found"}; },
       "  inference     ready", "  inference     model 'q' ready, but llama-server missing — llama-server not found\n"},
      {"inference not built", [](auto& s) { s.inference = {M::not_built, "q", ""}; }, "  inference     ready",
       "  inference     not available in this build yet\n"},
      {"decision unconfigured", [](auto& s) { s.decision = {M::unconfigured, "", ""}; }, "  decision",
       "  decision      off — `deza-vezi config set decision-model <id>` (Decision in `deza-vezi model list`)\n"},
      {"decision ready", [](auto& s) { s.decision = {M::ready, "judge-1b", ""}; }, "  decision",
       "  decision      ready (judge-1b)\n"},
      {"decision not built", [](auto& s) { s.decision = {M::not_built, "judge-1b", ""}; }, "  decision",
       "  decision      not available in this build yet\n"},
      {"transcribe disabled", [](auto& s) { s.transcribe = {sn::Transcribe::State::disabled, "p"}; },
       "  transcribe    ready", "  transcribe    disabled (`deza-vezi transcribe on`)\n"},
      {"transcribe missing", [](auto& s) { s.transcribe = {sn::Transcribe::State::not_downloaded, "p"}; },
       "  transcribe    ready", "  transcribe    model 'p' NOT downloaded — `deza-vezi model download p`\n"},
      {"transcribe not built", [](auto& s) { s.transcribe = {sn::Transcribe::State::not_built, "p"}; },
       "  transcribe    ready", "  transcribe    not available in this build yet\n"},
      {"diarization pyannote", [](auto& s) { s.diarization = {true, "speaker-diarization", true}; },
       "  diarization", "  diarization   on (speaker-diarization)\n"},
      {"diarization off", [](auto& s) { s.diarization = {false, "nemotron-diarization", true}; }, "  diarization",
       "  diarization   off — `deza-vezi model download nemotron-diarization`\n"},
      {"diarization not built", [](auto& s) { s.diarization = {false, "nemotron-diarization", false}; },
       "  diarization", "  diarization   not available in this build yet\n"},
      {"tools off", [](auto& s) { s.tools = {false, 3, 2}; }, "  tools",
       "  tools         disabled (`deza-vezi tools on`)\n"},
      {"acp off", [](auto& s) { s.acp.enabled = false; }, "  acp agents",
       "  acp agents    disabled (`deza-vezi acp on`)\n", "                tool calls", ""},
      {"acp none", [](auto& s) { s.acp.agents.clear(); }, "  acp agents",
       "  acp agents    0 agent(s), 0 enabled\n"
       "                none yet — add one from Zolt (Connected devices) or `deza-vezi acp install <id>`\n",
       "                tool calls", ""},
      {"acp none allowed", [](auto& s) { s.acp.agents[0].permission = "ask"; s.acp.agents[2].permission = "Allow"; },
       "                tool calls", ""},
      {"service warning",
       [](auto& s) { s.service = {"inactive", std::string("linger off: the service stops at logout")}; },
       "  service", "  service       inactive\n                linger off: the service stops at logout\n"},
      {"agents unpaired", [](auto& s) { s.agents = {}; }, "  inference     created", agents_unpaired},
      {"agents unreachable",
       [](auto& s) {
         // The agents part is reset to its defaults, then marked unreachable. The same error text
         // then appears on both agent lines.
         s.agents = {};
         s.agents.state = sn::Agents::State::unreachable;
         s.agents.error = "agent request failed: connection refused";
       },
       "  inference     created",
       "  inference     (couldn't check: agent request failed: connection refused)\n"
       "  transcribe    (couldn't check: agent request failed: connection refused)\n"},
      {"agents none",
       [](auto& s) {
         // Both agents are cleared while the state stays checked, which gives the "not created"
         // hints instead of the unpaired text.
         s.agents.inference.reset();
         s.agents.transcribe.reset();
       },
       "  inference     created",
       "  inference     not created — `deza-vezi agent create -i`\n"
       "  transcribe    not created — `deza-vezi agent create -t`\n"},
      {"without model", [](auto& s) { s.agents.inference->model.reset(); }, "  inference     created",
       "  inference     created: My node (-, this device)\n"},
      {"gpu without budget", [](auto& s) { s.hardware.gpu_budget_bytes.reset(); }, "  gpu",
       "  gpu           none (CPU only)\n"},
      {"no gpu", [](auto& s) { s.hardware.gpu_name.reset(); s.hardware.gpu_budget_bytes.reset(); }, "  gpu",
       "  gpu           none (CPU only)\n"},
      {"memory rounding", [](auto& s) { s.hardware.ram_total_bytes = 1234567890; s.hardware.ram_available_bytes = 0; },
       "  memory", "  memory        1.1 GB total · 0.0 GB available\n"},
  };
  // base() is rebuilt for each case, so no change leaks into the next one.
  for (const auto& c : cases) {
    auto s = base();
    c.change(s);
    // A case whose name starts with "agent" already carries both agent lines in its `to`, so the
    // old transcribe line is deleted on top. "acp ..." cases do not match this prefix.
    auto want = with(kBaseText, c.from, c.to);
    if (!c.from2.empty()) want = with(want, c.from2, c.to2);
    // The agents cases replace both agent lines.
    if (std::string(c.what).rfind("agent", 0) == 0) want = with(want, "  transcribe    created", "");
    EXPECT_EQ(human::render(s), want) << c.what;
  }
}

TEST(StatusRender, RuntimeStates) {
  // The + 8 is the length of "Runtime\n". The head keeps every line up to and including the
  // Runtime heading.
  const std::string head = kBaseText.substr(0, kBaseText.find("Runtime\n") + 8);
  auto s = base();
  // A default runtime renders as stopped, with the start hint and nothing else.
  s.runtime = {};
  EXPECT_EQ(human::render(s), head + "  ○ not running — start with `deza-vezi run`\n");

  s = base();
  s.runtime.state = sn::RunState::stale;
  // 90,061,000 ms is 25 h, 1 min and 1 s. Once hours show, the seconds are dropped, so it reads
  // "25h 1m".
  s.runtime.updated_at = kNow - 90'061'000;
  EXPECT_EQ(human::render(s), head + "  ○ stale — last update 25h 1m ago (the run process may have crashed)\n");

  // Running with nothing in flight and no history: the pid line and the ws line only.
  s = base();
  // A fresh runtime marked running prints pid 0 and an empty ws value. With no in-flight counts
  // and no times, it prints no other lines.
  s.runtime = {};
  s.runtime.state = sn::RunState::running;
  // A start later than taken_at clamps the uptime to zero instead of wrapping around.
  s.runtime.started_at = kNow + 5'000;  // ahead of the clock: up 0s
  EXPECT_EQ(human::render(s), head + "  ● running (pid 0), up 0s\n  ws            \n");
  // The tool line needs both the tool and its time.
  s.runtime.last_tool = "echo";
  // last_tool without last_tool_at prints no tool line, so the text is unchanged.
  EXPECT_EQ(human::render(s), head + "  ● running (pid 0), up 0s\n  ws            \n");
}

TEST(StatusRender, AgoBounds) {
  // The last entry is the largest uint64 millisecond count. It formats as hours and minutes
  // without wrapping.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0s"},         {999, "0s"},          {59'999, "59s"},       {60'000, "1m 0s"},
      {61'500, "1m 1s"}, {3'599'999, "59m 59s"}, {3'600'000, "1h 0m"}, {90'061'000, "25h 1m"},
      {18446744073709551615ull, "5124095576030h 25m"}};
  for (auto [ms, text] : cases) EXPECT_EQ(human::fmt_ago(ms), text) << ms;
}

// The expected document for base(): two-space indent and times as absolute milliseconds
// (started_at is kNow - 7,500,000). Absent agent and runtime optionals print as null. The tagged
// parts (update, pairing, inference, decision) carry only the keys their state uses.
const std::string kBaseJson = R"({
  "taken_at": 1700000000000,
  "version": "0.30.1",
  "update": {
    "state": "latest"
  },
  "api_url": "https://api.example.test",
  "device_name": "bench box",
  "device_id": "6f1c1c3e-0000-4000-8000-000000000001",
  "paired": true,
  "pairing": {
    "state": "paired"
  },
  "keychain": {
    "store": "file",
    "entry": "/home/u/.config/deza-vezi/token"
  },
  "inference": {
    "state": "ready",
    "model": "qwen3-4b"
  },
  "decision": {
    "state": "not_downloaded",
    "model": "judge-1b"
  },
  "transcribe": {
    "state": "ready",
    "model": "parakeet-v3"
  },
  "diarization": {
    "on": true,
    "model": "nemotron-diarization"
  },
  "tools": {
    "enabled": true,
    "servers": 3,
    "servers_enabled": 2
  },
  "acp": {
    "enabled": true,
    "agents": [
      {
        "id": "claude",
        "generation": 4,
        "name": "Claude",
        "enabled": true,
        "permission": "allow",
        "parallelism": 2,
        "command": "claude-acp",
        "args": [
          "--x",
          "y"
        ],
        "cwd": "/work",
        "state": "ready",
        "error": null,
        "agent_info": "claude 1.0"
      },
      {
        "id": "codex",
        "generation": null,
        "name": "Codex",
        "enabled": false,
        "permission": "allow",
        "parallelism": null,
        "command": "codex-acp",
        "args": [],
        "cwd": null,
        "state": null,
        "error": null,
        "agent_info": null
      },
      {
        "id": "kimi",
        "generation": null,
        "name": "Kimi",
        "enabled": true,
        "permission": "allow",
        "parallelism": null,
        "command": "kimi",
        "args": [],
        "cwd": null,
        "state": "error",
        "error": "exited with status 1",
        "agent_info": null
      }
    ]
  },
  "secrets": 2,
  "service": {
    "state": "active",
    "warning": null
  },
  "agents": {
    "state": "checked",
    "inference": {
      "name": "My node",
      "model": "qwen3-4b",
      "scope": "this_device"
    },
    "transcribe": {
      "name": "Meetings",
      "model": null,
      "scope": "any_device"
    }
  },
  "hardware": {
    "cpu_brand": "AMD Ryzen 7",
    "cpu_cores": 16,
    "ram_total_bytes": 34359738368,
    "ram_available_bytes": 12884901888,
    "gpu_name": "RTX 4070",
    "gpu_budget_bytes": 11811160064
  },
  "runtime": {
    "state": "running",
    "pid": 4242,
    "ws": "open",
    "started_at": 1699992500000,
    "updated_at": 1699999997000,
    "model": "ready",
    "decision": "loading",
    "transcribe": "idle",
    "last_tool": "echo",
    "last_tool_at": 1699999940001,
    "inference_in_flight": 1,
    "last_inference_at": 1699999940000,
    "transcribe_in_flight": 2,
    "last_transcribe_at": 1699996400001,
    "acp_in_flight": 3,
    "last_acp_at": 1699996400000
  }
}
)";

// document() must match kBaseJson exactly, including indentation and the closing newline.
TEST(StatusJson, BaseDocumentGolden) { EXPECT_EQ(sn::document(base()), kBaseJson); }

// Each case changes one part and compares that key alone, compacted, so a case does not depend on
// the rest of the document.
TEST(StatusJson, TaggedPartsInEveryState) {
  namespace json = reda_vovu_zira::json;
  using M = sn::ModelState::State;
  struct Case {
    std::function<void(sn::Snapshot&)> change;
    const char* key;
    const char* want;  // compact
  };
  const std::vector<Case> cases = {
      {[](auto& s) { s.update = {sn::Update::State::available, "0.31.0"}; }, "update",
       R"({"state":"available","version":"0.31.0"})"},
      {[](auto& s) { s.update = {sn::Update::State::unchecked, "x"}; }, "update", R"({"state":"unchecked"})"},
      {[](auto& s) { s.pairing = {sn::Pairing::State::unpaired, ""}; }, "pairing", R"({"state":"unpaired"})"},
      {[](auto& s) { s.pairing = {sn::Pairing::State::feature_off, ""}; }, "pairing", R"({"state":"feature_off"})"},
      {[](auto& s) { s.pairing = {sn::Pairing::State::rejected, ""}; }, "pairing", R"({"state":"rejected"})"},
      {[](auto& s) { s.pairing = {sn::Pairing::State::unreadable, "e\u001b"}; }, "pairing",
       "{\"state\":\"unreadable\",\"error\":\"e\\u001b\"}"},
      {[](auto& s) { s.inference = {M::disabled, "x", ""}; }, "inference", R"({"state":"disabled"})"},
      {[](auto& s) { s.inference = {M::unconfigured, "", ""}; }, "inference", R"({"state":"unconfigured"})"},
      {[](auto& s) { s.inference = {M::unknown_model, "q", ""}; }, "inference",
       R"({"state":"unknown_model","model":"q"})"},
      {[](auto& s) { s.inference = {M::no_server, "q", "why"}; }, "inference",
       R"({"state":"no_server","model":"q","error":"why"})"},
      {[](auto& s) { s.decision = {M::not_built, "d", ""}; }, "decision", R"({"state":"not_built","model":"d"})"},
      {[](auto& s) { s.transcribe = {sn::Transcribe::State::disabled, "p"}; }, "transcribe",
       R"({"state":"disabled","model":"p"})"},
      {[](auto& s) { s.transcribe = {sn::Transcribe::State::not_downloaded, "p"}; }, "transcribe",
       R"({"state":"not_downloaded","model":"p"})"},
      {[](auto& s) { s.transcribe = {sn::Transcribe::State::not_built, "p"}; }, "transcribe",
       R"({"state":"not_built","model":"p"})"},
      {[](auto& s) { s.diarization = {false, "nemotron-diarization", false}; }, "diarization",
       R"({"on":false,"model":"nemotron-diarization"})"},
      {[](auto& s) { s.agents = {}; }, "agents", R"({"state":"unpaired"})"},
      {[](auto& s) {
         s.agents = {};
         s.agents.state = sn::Agents::State::unreachable;
         s.agents.error = "refused";
       },
       "agents", R"({"state":"unreachable","error":"refused"})"},
      {[](auto& s) { s.agents.inference.reset(); }, "agents",
       R"({"state":"checked","inference":null,"transcribe":{"name":"Meetings","model":null,"scope":"any_device"}})"},
      {[](auto& s) { s.runtime = {}; }, "runtime",
       R"({"state":"stopped","pid":null,"ws":null,"started_at":null,"updated_at":null,"model":null,"decision":null,"transcribe":null,"last_tool":null,"last_tool_at":null,"inference_in_flight":0,"last_inference_at":null,"transcribe_in_flight":0,"last_transcribe_at":null,"acp_in_flight":0,"last_acp_at":null})"},
      {[](auto& s) { s.hardware.gpu_name.reset(); s.hardware.gpu_budget_bytes.reset(); }, "hardware",
       R"({"cpu_brand":"AMD Ryzen 7","cpu_cores":16,"ram_total_bytes":34359738368,"ram_available_bytes":12884901888,"gpu_name":null,"gpu_budget_bytes":null})"},
  };
  for (const auto& c : cases) {
    auto s = base();
    c.change(s);
    auto doc = sn::to_json(s);
    // to_json gives a document that can be indexed by key; compact prints one part with no
    // whitespace.
    EXPECT_EQ(json::compact(doc[c.key]), c.want) << c.key;
  }
  // The pretty document ends with exactly one newline: the last character is one, and the one
  // before it is not.
  auto text = sn::document(base());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
}

// The ACP rows: node facts only from usable states, state by enabled and presence.
TEST(StatusSnapshot, AcpAgentsFromConfigurationAndNode) {
  // The members are id, name, enabled, permission, parallelism, command, args and cwd. Agent b has
  // no permission, which must read as "deny".
  std::vector<sn::ConfiguredAcpAgent> configured = {
      {"a", "A", true, std::string("allow"), 3u, "cmd", {"x"}, std::string("/w")},
      {"b", "B", true, std::nullopt, std::nullopt, "cmd", {}, std::nullopt},
      {"c", "C", false, std::string("ask"), std::nullopt, "cmd", {}, std::nullopt},
      {"d", "D", true, std::nullopt, std::nullopt, "cmd", {}, std::nullopt},
      {"e", "E", true, std::nullopt, std::nullopt, "cmd", {}, std::nullopt},
  };
  // Each entry holds an id, a generation, a flag, an error text and agent info. Agent d has no
  // entry, so it tests an enabled agent the node has not reported.
  std::vector<sn::LiveAcpAgent> live = {{"a", 7, true, std::nullopt, std::string("info")},
                                        {"b", 8, false, std::string("crashed"), std::nullopt},
                                        {"c", 9, true, std::nullopt, std::nullopt},
                                        {"e", std::nullopt, false, std::string("starting"), std::nullopt}};
  // Rows follow the configured order: a is ready, b failed, c is disabled, d is missing from the
  // node, and e is still launching.
  auto rows = sn::acp_agents(configured, live);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].state, "ready");
  EXPECT_EQ(rows[0].generation, 7u);
  EXPECT_EQ(rows[0].agent_info, "info");
  EXPECT_EQ(rows[0].permission, "allow");
  EXPECT_EQ(rows[0].parallelism, 3u);
  EXPECT_EQ(rows[1].state, "error");
  EXPECT_EQ(rows[1].error, "crashed");
  EXPECT_EQ(rows[1].permission, "deny");
  EXPECT_EQ(rows[2].state, std::nullopt);  // disabled: no state, node facts still shown
  EXPECT_EQ(rows[2].generation, 9u);
  EXPECT_EQ(rows[3].state, "not started");
  EXPECT_EQ(rows[3].generation, std::nullopt);
  EXPECT_EQ(rows[4].state, "starting");  // its launch is in progress, which is no error
  EXPECT_EQ(rows[4].error, std::nullopt);

  // With no node record at all, every row loses state, generation, error and info; only the
  // configured facts remain.
  auto stale = sn::acp_agents(configured, std::nullopt);
  for (const auto& r : stale) {
    EXPECT_EQ(r.state, std::nullopt);
    EXPECT_EQ(r.generation, std::nullopt);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.agent_info, std::nullopt);
  }
}

// The entry shape fed to checked_agents, with the members the picking rule reads.
struct Info {
  std::string id, name;
  std::optional<std::string> model, radi_device_id, channel_type, acp_agent_id;
};

// Entries pinned to another device, and those with a non-empty ACP agent id, are passed over; an
// empty id counts as none. The inference pick is "first text", which comes before "mine text" even
// though "mine text" is pinned here. "voice" is pinned to this device, so its scope is
// this_device, while "first text" is unpinned and gets any_device.
TEST(StatusSnapshot, AgentsPickedFromTheServiceList) {
  const std::string me = "dev-1";
  auto o = [](const char* s) { return std::optional<std::string>(s); };
  const std::optional<std::string> none;
  std::vector<Info> list = {
      {"1", "elsewhere", o("m"), o("dev-2"), none, none},       // pinned to another device
      {"2", "acp front", o("m"), none, none, o("claude")},       // fronts an ACP agent
      {"3", "first text", none, none, o("text"), o("")},         // unpinned, empty acp id
      {"4", "mine text", o("m"), o(me.c_str()), none, none},    // pinned here but later
      {"5", "voice", none, o(me.c_str()), o("transcription"), none},
      {"6", "voice 2", none, none, o("transcription"), none},
      {"7", "other kind", none, none, o("video"), none},
  };
  auto got = sn::checked_agents(list, me);
  EXPECT_EQ(got.state, sn::Agents::State::checked);
  EXPECT_EQ(got.inference, (sn::Agent{"first text", std::nullopt, sn::Scope::any_device}));
  EXPECT_EQ(got.transcribe, (sn::Agent{"voice", std::nullopt, sn::Scope::this_device}));

  // A list holding only an entry pinned elsewhere yields no agent of either kind.
  auto only_elsewhere = sn::checked_agents(std::vector<Info>{list[0]}, me);
  EXPECT_EQ(only_elsewhere.inference, std::nullopt);
  EXPECT_EQ(only_elsewhere.transcribe, std::nullopt);
}

}  // namespace

}  // namespace render_test
