// The node's status file as the writer keeps it: the starting record, every
// change rewriting the whole file, dropped write failures and shared copies.
#include "status/writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "json.hpp"
#include "status/live.hpp"
#include "testkit/testkit.hpp"

namespace status_writer_test {

namespace fs = std::filesystem;
namespace json = reda_vovu_zira::json;
using deza_vezi::status::AcpAgentLive;
using deza_vezi::status::Live;
using deza_vezi::status::Writer;

namespace {

// Parses the file with duplicate keys refused, so a key written twice fails the test. On a parse
// error it records a failure carrying the error text and returns a default Json, so the caller's
// lookups still run and report their own mismatches.
json::Json file_json(const fs::path& p) {
  auto v = json::parse(testkit::read_file(p), {.refuse_duplicate_keys = true});
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error());
  return v.ok() ? *v : json::Json();
}

TEST(StatusWriter, StartWritesTheStartingRecordWithEveryKeyInOrder) {
  testkit::TempDir dir;
  auto w = Writer::start_at(dir / "status.json", "stamp-1");
  const std::string text = testkit::read_file(dir / "status.json");
  ASSERT_FALSE(text.empty());
  // rfind with position 0 only matches at the start, so this checks a prefix: an opening brace, a
  // newline, then the pid key indented by two spaces.
  EXPECT_EQ(text.rfind("{\n  \"pid\": ", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');

  auto v = file_json(dir / "status.json");
  std::vector<std::string> keys;
  // The comparison with expected relies on the parsed object iterating in the order the keys
  // appear in the text, so it checks the order the writer emits.
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "pid", "running", "started_at", "updated_at", "ws", "last_tool", "last_tool_at", "last_inference_at",
      "inference_in_flight", "model_state", "decision_model_state", "transcribe_in_flight", "last_transcribe_at",
      "transcribe_model_state", "acp_in_flight", "last_acp_at", "acp_agents", "token_stamp"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(v["pid"], static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(v["running"], true);
  EXPECT_EQ(v["ws"], "connecting");
  EXPECT_EQ(v["started_at"], v["updated_at"]);
  // A value above 1.6e12 is far too large for seconds since the epoch, so the stamps are in
  // milliseconds.
  EXPECT_GT(v["started_at"].get<std::uint64_t>(), 1'600'000'000'000u);
  for (const char* k : {"inference_in_flight", "transcribe_in_flight", "acp_in_flight"}) EXPECT_EQ(v[k], 0) << k;
  // State strings start as empty strings, while every last-time field, last_tool and acp_agents
  // start as null; the two loops keep that difference apart.
  for (const char* k : {"model_state", "decision_model_state", "transcribe_model_state"}) EXPECT_EQ(v[k], "") << k;
  for (const char* k : {"last_tool", "last_tool_at", "last_inference_at", "last_transcribe_at", "last_acp_at", "acp_agents"})
    EXPECT_TRUE(v[k].is_null()) << k;
  EXPECT_EQ(v["token_stamp"], "stamp-1");

  struct stat st {};
  ASSERT_EQ(::stat((dir / "status.json").c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits, leaving the permission, setuid, setgid and sticky
  // bits, which must be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // status.tmp is where each write goes first, so after a finished write it must no longer exist.
  EXPECT_FALSE(fs::exists(dir / "status.tmp"));
}

// Writer::start takes its directory from DEZA_VEZI_DIR, creating the missing nested levels, and an
// empty stamp is written as an empty string, not null.
TEST(StatusWriter, StartUsesTheProfileDirectoryAndFailsWithoutOne) {
  testkit::TempDir dir;
  {
    testkit::EnvGuard env;
    env.set("DEZA_VEZI_DIR", (dir / "nested" / "profile").string());
    auto w = Writer::start("");
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(w->path(), dir.path() / "nested" / "profile" / "status.json");
    EXPECT_EQ(file_json(w->path())["token_stamp"], "");
  }
  // A regular file inside the path makes creating the profile directory impossible, which start
  // must report as an error rather than throw.
  testkit::write_file(dir / "plain-file", "x");
  testkit::EnvGuard env;
  env.set("DEZA_VEZI_DIR", (dir / "plain-file" / "profile").string());
  auto w = Writer::start("s");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().rfind("create config dir: ", 0), 0u) << w.error();
}

TEST(StatusWriter, CountersRiseAndFallButNeverBelowZero) {
  testkit::TempDir dir;
  auto w = Writer::start_at(dir / "status.json", "");
  struct Kind {
    const char* counter;
    const char* last;
    // Pointers to member functions let one loop run the same checks over all three counters.
    void (Writer::*start)();
    void (Writer::*record)();
  };
  const Kind kinds[] = {
      {"inference_in_flight", "last_inference_at", &Writer::inference_start, &Writer::record_inference},
      {"transcribe_in_flight", "last_transcribe_at", &Writer::transcribe_start, &Writer::record_transcribe},
      {"acp_in_flight", "last_acp_at", &Writer::acp_start, &Writer::record_acp},
  };
  for (const auto& k : kinds) {
    // A record with no matching start leaves 0 and still sets the time.
    (w.*k.record)();
    auto v = file_json(w.path());
    EXPECT_EQ(v[k.counter], 0) << k.counter;
    ASSERT_FALSE(v[k.last].is_null()) << k.last;
    EXPECT_EQ(v[k.last], v["updated_at"]) << k.last;

    (w.*k.start)();
    (w.*k.start)();
    // Each start adds one and each record takes one: 0, 2, 1, then two records give 0 and not a
    // negative count.
    EXPECT_EQ(file_json(w.path())[k.counter], 2) << k.counter;
    (w.*k.record)();
    EXPECT_EQ(file_json(w.path())[k.counter], 1) << k.counter;
    (w.*k.record)();
    (w.*k.record)();
    EXPECT_EQ(file_json(w.path())[k.counter], 0) << k.counter;
  }
  // No counter moves on a tool call.
  w.record_tool("search");
  auto v = file_json(w.path());
  EXPECT_EQ(v["last_tool"], "search");
  EXPECT_EQ(v["last_tool_at"], v["updated_at"]);
  for (const auto& k : kinds) EXPECT_EQ(v[k.counter], 0);
}

TEST(StatusWriter, TextFieldsAndAgentStates) {
  testkit::TempDir dir;
  auto w = Writer::start_at(dir / "status.json", "old");
  w.set_ws("open");
  w.set_model_state("ready: chat.gguf");
  w.set_decision_state("loading");
  w.set_transcribe_model_state("failed: missing");
  w.set_token_stamp("new");
  auto v = file_json(w.path());
  EXPECT_EQ(v["ws"], "open");
  EXPECT_EQ(w.ws(), "open");
  EXPECT_EQ(v["model_state"], "ready: chat.gguf");
  EXPECT_EQ(v["decision_model_state"], "loading");
  EXPECT_EQ(v["transcribe_model_state"], "failed: missing");
  EXPECT_EQ(v["token_stamp"], "new");

  // An empty list is written as an empty array, not null, and printed as [] on the key's own line.
  w.set_acp_agents(std::vector<AcpAgentLive>{});
  EXPECT_EQ(file_json(w.path())["acp_agents"], json::Json::array());
  EXPECT_NE(testkit::read_file(w.path()).find("\"acp_agents\": []"), std::string::npos);

  // The fields go in the order id, generation, running, error, agent_info; each nullopt is written
  // as null.
  w.set_acp_agents({AcpAgentLive{"alpha", 3, true, std::nullopt, "Alpha 1.2"},
                    AcpAgentLive{"beta", std::nullopt, false, "exited with status 1", std::nullopt}});
  auto agents = file_json(w.path())["acp_agents"];
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(json::compact(agents[0]), R"({"id":"alpha","generation":3,"running":true,"error":null,"agent_info":"Alpha 1.2"})");
  EXPECT_EQ(json::compact(agents[1]), R"({"id":"beta","generation":null,"running":false,"error":"exited with status 1","agent_info":null})");
}

TEST(StatusWriter, AgentRowsAreCopiedInTheirOrder) {
  testkit::TempDir dir;
  auto w = Writer::start_at(dir / "status.json", "");
  // The agent status type has a name field that never reaches the file: only id, generation,
  // running, error and agent_info are written.
  reda_vovu_zira::acp::types::AcpAgentStatus a, b;
  a.id = "zeta";
  a.name = "Zeta";
  a.generation = 9;
  a.running = true;
  a.agent_info = "zeta-acp 0.4";
  b.id = "alpha";
  b.error = "auth_profile_unknown: no ACP profile 'p'";
  // Rows keep the order given ("zeta" before "alpha"); fields left at their defaults in b come out
  // as null generation, running false and null agent_info.
  w.set_acp_agents(std::vector{a, b});
  EXPECT_EQ(json::compact(file_json(w.path())["acp_agents"]),
            R"([{"id":"zeta","generation":9,"running":true,"error":null,"agent_info":"zeta-acp 0.4"},)"
            R"({"id":"alpha","generation":null,"running":false,"error":"auth_profile_unknown: no ACP profile 'p'","agent_info":null}])");
  w.set_acp_agents(std::vector<reda_vovu_zira::acp::types::AcpAgentStatus>{});
  EXPECT_EQ(file_json(w.path())["acp_agents"], json::Json::array());
}

TEST(StatusWriter, StopKeepsTheFileAndTheIdentity) {
  testkit::TempDir dir;
  auto w = Writer::start_at(dir / "status.json", "");
  auto before = file_json(w.path());
  w.set_ws("open");
  w.stop();
  auto after = file_json(w.path());
  EXPECT_EQ(after["running"], false);
  EXPECT_EQ(after["ws"], "closed");
  EXPECT_EQ(after["pid"], before["pid"]);
  EXPECT_EQ(after["started_at"], before["started_at"]);
  // GE rather than GT because the clock can return the same millisecond for both writes.
  EXPECT_GE(after["updated_at"].get<std::uint64_t>(), before["updated_at"].get<std::uint64_t>());
}

TEST(StatusWriter, CopiesShareOneRecord) {
  testkit::TempDir dir;
  auto a = Writer::start_at(dir / "status.json", "");
  // The copy shares the record with a, so a change made through either is seen through the other.
  Writer b = a;
  b.set_ws("unauthorized");
  EXPECT_EQ(a.ws(), "unauthorized");
  a.acp_start();
  EXPECT_EQ(b.snapshot().acp_in_flight, 1u);
}

// A write that fails is dropped: the change stays in memory, the file keeps
// its last content, and the next change writes everything.
TEST(StatusWriter, WriteFailuresAreDroppedAndRecovered) {
  testkit::TempDir dir;
  auto w = Writer::start_at(dir / "status.json", "");
  w.set_ws("open");
  const std::string last = testkit::read_file(w.path());
  // A directory where the temporary must go makes every write fail (this
  // holds for root as well, unlike a read-only directory).
  fs::create_directories(dir / "status.tmp" / "blocker");
  // Each of these writes fails; none may throw, or the test itself fails here.
  w.record_tool("one");
  w.inference_start();
  w.set_ws("closed");
  EXPECT_EQ(testkit::read_file(w.path()), last);
  EXPECT_EQ(w.snapshot().last_tool, "one");
  EXPECT_EQ(w.snapshot().inference_in_flight, 1u);

  fs::remove_all(dir / "status.tmp");
  // Once the blocker is gone, one heartbeat writes the whole record, carrying all three changes
  // whose own writes were dropped.
  w.heartbeat();
  auto v = file_json(w.path());
  EXPECT_EQ(v["last_tool"], "one");
  EXPECT_EQ(v["inference_in_flight"], 1);
  EXPECT_EQ(v["ws"], "closed");
}

// Many threads change the record while a reader keeps reading the file:
// every read sees a whole record, and the counters end balanced.
TEST(StatusWriter, ConcurrentChangesAlwaysLeaveAWholeFile) {
  testkit::TempDir dir;
  auto w = Writer::start_at(dir / "status.json", "");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  // status::read fails on a file cut off in the middle of a write, so each failed read is counted
  // as torn.
  std::thread reader([&] {
    while (!done.load()) {
      auto live = deza_vezi::status::read(w.path());
      if (!live.ok()) ++torn;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy of the writer, and all of them share one record; mutable
    // is needed because the changing methods are not const.
    writers.emplace_back([w, t]() mutable {
      for (int i = 0; i < 15; ++i) {
        // Every start is matched by a record within the same iteration, so inference_in_flight
        // must end at 0 whatever the interleaving.
        w.inference_start();
        w.record_tool("tool-" + std::to_string(t));
        w.record_inference();
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // The reader can see done set before its first pass, so this check keeps the torn count from
  // passing with no reads at all.
  EXPECT_GT(reads.load(), 0);
  auto v = file_json(w.path());
  EXPECT_EQ(v["inference_in_flight"], 0);
  // The last write to finish must be the one holding the newest state, so the file's updated_at
  // equals the one in memory.
  EXPECT_EQ(deza_vezi::status::read(w.path())->updated_at, w.snapshot().updated_at);
}

}  // namespace

namespace {

// A link task that reports after the shutdown stopped the writer does not
// bring a stopped node's link back to life in the file.
TEST(StatusWriter, AStoppedNodesLinkStaysClosed) {
  testkit::TempDir dir;
  auto w = Writer::start_at(dir / "status.json", "");
  w.set_ws("open");
  w.stop();
  // After stop, set_ws is ignored both in the file and in memory, so ws stays closed.
  w.set_ws("open");
  auto v = file_json(w.path());
  EXPECT_EQ(v["running"], false);
  EXPECT_EQ(v["ws"], "closed");
  EXPECT_EQ(w.ws(), "closed");
}

}  // namespace

}  // namespace status_writer_test
