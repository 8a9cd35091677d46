// A turn carried through the record: admission and its checks, the snapshot
// of each state, the recording of output, tool calls and events, the terminal
// result, and the failures that must leave the record as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "acp/client/event.hpp"
#include "acp/record/admission.hpp"
#include "acp/record/context.hpp"
#include "acp/record/projection.hpp"
#include "acp/record/recording.hpp"
#include "acp/record/writer.hpp"
#include "fixtures.hpp"

namespace acp_record_turn_test {

namespace {
namespace record_turn_test {

using namespace record_test;
namespace fs = std::filesystem;
namespace admission = record::admission;
using reda_vovu_zira::acp::usage::SessionUsage;

// Fixed epoch in milliseconds; default requests are issued 1000 ms earlier, the 1699999999000 seen
// on disk.
constexpr std::uint64_t kT0 = 1700000000000;

// Pins the record clock for one test.
struct PinnedClock {
  // pin_now_ms fixes the record clock; the destructor passes nullopt so later tests run on the
  // real clock.
  explicit PinnedClock(std::uint64_t at) { record::pin_now_ms(at); }
  void set(std::uint64_t at) { record::pin_now_ms(at); }
  ~PinnedClock() { record::pin_now_ms(std::nullopt); }
};

// Default request: agent claude, conversation conv-1, generation 2, issued a second before kT0;
// each test changes only what it needs.
admission::Request request(std::string_view turn, std::string_view prompt = "hello",
                           std::optional<std::uint64_t> issued = kT0 - 1000) {
  admission::Request r;
  r.issued_at_ms = issued;
  r.agent = "claude";
  r.conversation = "conv-1";
  r.turn = turn;
  r.prompt = prompt;
  r.generation = 2;
  return r;
}

// admit answers either a Recording for a new turn or a Json snapshot of a retained one; the helper
// throws unless a new turn was admitted.
record::Recording admitted(record::Records& records, const admission::Request& r) {
  auto a = records.admit(r);
  if (!a.ok()) throw std::runtime_error("admit: " + a.error());
  if (!std::holds_alternative<record::Recording>(*a))
    throw std::runtime_error("retained: " + std::get<Json>(*a).dump());
  return std::move(std::get<record::Recording>(*a));
}

// Replaces every occurrence; the search resumes after the inserted text, so a replacement that
// contains what is not rescanned.
std::string replaced(std::string text, const std::string& what, const std::string& by) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + by.size()))
    text.replace(at, what.size(), by);
  return text;
}

// The compact text with the result id written as <rid>.
std::string golden_text(const Json& v, const std::string& rid) {
  return replaced(record::writer::compact(v), rid, "<rid>");
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// Built by hand with fixed values so the golden texts below can spell out session_id,
// session_epoch and adapter_info.
SessionUsage fixed_account() {
  SessionUsage u;
  u.session_id = "sess-1";
  u.session_epoch = std::string(32, 'e');
  u.adapter_info = "adapter 1.0";
  return u;
}

// Decodes state.json as a reader would and re-parses the encoded entry at index at, so tests check
// the file rather than memory.
Json one_entry_on_disk(const fs::path& dir, std::size_t at) {
  auto loaded = record::journal::decode(testkit::read_file(dir / "state.json"));
  if (!loaded.ok()) throw std::runtime_error(loaded.error());
  return Json::parse((*loaded).entries.at(at)->encoded());
}

// waiting_for_ms 250 is clock kT0 + 250 less creation at kT0.
constexpr const char* kQueued =
    R"({"agent":"claude","conversation_id":"conv-1","turn_id":"turn-1","result_id":"<rid>","generation":2,)"
    R"("replay_protocol":1,"last_sequence":0,"result_protocol":1,"retention_secs":86400,)"
    R"("tool_checkpoint":{"observed":true,"truncated":false,"calls":{}},"state":"queued","waiting_for_ms":250})";
// last_sequence 1 counts the single event sent; running_for_ms 300 is the read at kT0 + 800 less
// the start at kT0 + 500; the session fields come from fixed_account.
constexpr const char* kRunning =
    R"({"agent":"claude","conversation_id":"conv-1","turn_id":"turn-1","result_id":"<rid>","generation":2,)"
    R"("replay_protocol":1,"last_sequence":1,"result_protocol":1,"retention_secs":86400,"usage_protocol":1,)"
    R"("session_id":"sess-1","session_epoch":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","adapter_info":"adapter 1.0",)"
    R"("tool_checkpoint":{"observed":true,"truncated":false,"calls":{}},"state":"running","running_for_ms":300})";
// ended_ago_ms 500 is kT0 + 1500 less the end at kT0 + 1000; the outcome's session id sess-9
// appears nowhere, since the entry has an account.
constexpr const char* kFinished =
    R"({"agent":"claude","conversation_id":"conv-1","turn_id":"turn-1","result_id":"<rid>","generation":2,)"
    R"("replay_protocol":1,"last_sequence":1,"result_protocol":1,"retention_secs":86400,"usage_protocol":1,)"
    R"("session_id":"sess-1","session_epoch":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","adapter_info":"adapter 1.0",)"
    R"("tool_checkpoint":{"observed":true,"truncated":false,"calls":{}},"text":"hi there","text_truncated":false,)"
    R"("stop_reason":"end_turn","usage":{"out":5},"state":"finished","ended_ago_ms":500})";
// An acknowledged snapshot drops the session fields, tool checkpoint and result members.
constexpr const char* kAcknowledged =
    R"({"agent":"claude","conversation_id":"conv-1","turn_id":"turn-1","result_id":"<rid>","generation":2,)"
    R"("replay_protocol":1,"last_sequence":1,"result_protocol":1,"retention_secs":86400,"state":"acknowledged"})";

TEST(RecordTurn, AdmittedTurnThroughEveryState) {
  PinnedClock clock(kT0);
  testkit::TempDir tmp;
  fs::path dir = tmp / "acp-turns";
  auto records = open_records(dir);
  auto r = request("turn-1");
  // existing succeeds with no value before the turn is admitted.
  ASSERT_FALSE(records->existing(r)->has_value());
  auto rec = admitted(*records, r);
  const std::string rid = rec.result_id();

  // Written before admit returned, field for field.
  EXPECT_EQ(golden_text(one_entry_on_disk(dir, 0), rid),
            R"({"agent":"claude","conversation":"conv-1","turn":"turn-1","result_id":"<rid>","generation":2,)"
            R"("last_sequence":0,"payload_hash":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",)"
            R"("prompt":"hello","issued_at_ms":1699999999000,"created":1700000000000,"started":null,"ended":null,)"
            R"("terminal":null,"tools":{"observed":true,"truncated":false,"calls":{}},"continued_from":null,)"
            R"("session_binding":null,"released":null,"conversation_claimed":false})");

  clock.set(kT0 + 250);
  EXPECT_EQ(golden_text(**records->existing(r), rid), kQueued);
  // A repeated admission answers the same snapshot and enters nothing.
  auto again = records->admit(r);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(std::holds_alternative<Json>(*again));
  EXPECT_EQ(golden_text(std::get<Json>(*again), rid), kQueued);
  EXPECT_EQ(records->state().entries.size(), 1u);

  clock.set(kT0 + 500);
  ASSERT_TRUE(records->start_session(rid, fixed_account()).ok());
  records->chunk(rid, "hi ");
  records->chunk(rid, "there");
  // Stamped as sequence 1, which the running snapshot reports as last_sequence.
  auto sent = records->event("claude", "conv-1", "turn-1", Json{{"type", "acp_result"}});
  ASSERT_TRUE(sent);
  clock.set(kT0 + 800);
  // A claiming read of a running turn reports it without claiming it.
  EXPECT_EQ(golden_text(*records->read("claude", "conv-1", "turn-1", true), rid), kRunning);

  clock.set(kT0 + 1000);
  // finish answers the finished snapshot at its own time, hence ended_ago_ms 0.
  auto done = rec.finish(record::Completed{"sess-9", "end_turn", Json{{"out", 5}}});
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["ended_ago_ms"], 0);
  EXPECT_FALSE(rec.finish(record::Failed{"late"}));  // a second finish changes nothing
  // The terminal write carried the event's sequence along.
  EXPECT_EQ(one_entry_on_disk(dir, 0)["last_sequence"], 1);

  clock.set(kT0 + 1500);
  EXPECT_EQ(golden_text(*records->read("claude", "conv-1", "turn-1", false), rid), kFinished);
  // An ack with the matching result id and generation 2 releases the turn; repeating it returns
  // the same snapshot without writing.
  auto acked = records->ack("claude", "conv-1", "turn-1", rid, 2);
  ASSERT_TRUE(acked.ok()) << acked.error();
  EXPECT_EQ(golden_text(*acked, rid), kAcknowledged);
  auto ino = inode_of(dir / "state.json");
  auto second = records->ack("claude", "conv-1", "turn-1", rid, 2);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *acked);
  EXPECT_EQ(inode_of(dir / "state.json"), ino);  // nothing written
  // After release the window floor and through_sequence both sit at last_sequence 1, and no events
  // remain.
  auto page = (*records->replay("claude", "conv-1", "turn-1", 0, std::nullopt))["replay"];
  EXPECT_EQ(page["events"], Json::array());
  EXPECT_EQ(page["floor_sequence"], 1);
  EXPECT_EQ(page["through_sequence"], 1);
}

TEST(RecordTurn, ExpiredAndInterruptedSnapshots) {
  PinnedClock clock(kT0);
  testkit::TempDir tmp;
  auto records = open_records(tmp / "acp-turns");
  const std::string binding = hex64('c');
  // The dossier carries a briefing; the binding session_binding derives from this context is what
  // the continuation must carry.
  ASSERT_TRUE(records->save_context("claude", "conv-1", binding, Json{{"id", "s1"}, {"briefing", "read me"}}).ok());
  const std::string session = record::context::session_binding(*records->state().contexts[0]);

  std::string dropped_id;
  {
    auto rec = admitted(*records, request("turn-1"));
    dropped_id = rec.result_id();
    ASSERT_TRUE(records->start_session(dropped_id, fixed_account()).ok());
    ASSERT_TRUE(records->observe_tool(dropped_id, Json{{"toolCallId", "edit-1"}, {"status", "in_progress"}}).ok());
  }  // the owner went away without an outcome
  clock.set(kT0 + 10);
  auto s = *records->read("claude", "conv-1", "turn-1", false);
  EXPECT_EQ(s["state"], "finished");
  EXPECT_EQ(s["interrupted"], true);
  EXPECT_EQ(s["error_reason"], std::string(record::kOwnerStopped));
  EXPECT_EQ(s["continuation"], (Json{{"binding", session}, {"turn_id", "turn-1"}, {"result_id", dropped_id},
                                     {"generation", 2}}));
  // An error outcome does not spend the briefing.
  EXPECT_EQ(records->state().contexts[0]->dossier()["briefing"], "read me");

  // The continuation is claimed by the next turn, which inherits the binding
  // and claims the earlier turn for the conversation.
  Json parent = s["continuation"];
  // Issued at kT0 + 5 while the clock reads kT0 + 10; the continuation points at parent, which
  // must outlive admit.
  auto next = request("turn-2", "go on", kT0 + 5);
  next.continuation = &parent;
  auto rec = admitted(*records, next);
  auto state = records->state();
  ASSERT_EQ(state.entries.size(), 2u);
  EXPECT_TRUE(state.entries[0]->conversation_claimed);
  EXPECT_EQ(state.entries[1]->session_binding, session);
  EXPECT_EQ(*state.entries[1]->continued_from, parent);
  // It carries on the interrupted turn's tool calls, under that turn's id.
  EXPECT_EQ(state.entries[1]->tools->calls.count(dropped_id + "/edit-1"), 1u);
  // Admission touches the context at the clock time kT0 + 10.
  EXPECT_EQ(state.contexts[0]->touched_ms, kT0 + 10);
  ASSERT_TRUE(records->start_session(rec.result_id(), fixed_account()).ok());
  ASSERT_TRUE(rec.finish(record::Completed{"s", "end_turn", std::nullopt}));
  // A completed started turn spends the briefing.
  EXPECT_TRUE(records->state().contexts[0]->dossier()["briefing"].is_null());

  // Nobody acknowledges it: a day after its end it reads as expired and
  // cannot be acknowledged any more.
  clock.set(kT0 + 10 + 86400000);
  auto refused = records->ack("claude", "conv-1", "turn-2", rec.result_id(), 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "acp_result_expired: cannot acknowledge an expired result");
  auto expired = *records->read("claude", "conv-1", "turn-2", false);
  // The expired snapshot keeps continued_from; last_sequence is 0 since turn-2 sent no events.
  EXPECT_EQ(golden_text(expired, rec.result_id()),
            R"({"agent":"claude","conversation_id":"conv-1","turn_id":"turn-2","result_id":"<rid>","generation":2,)"
            R"("replay_protocol":1,"last_sequence":0,"result_protocol":1,"retention_secs":86400,"continued_from":)" +
                record::writer::compact(parent) +
                R"(,"state":"expired","error_reason":"acp_result_expired: retained result expired"})");
}

// With neither content hash nor continuation the hash covers the bare prompt; otherwise it covers
// the compact array of prompt, content hash if any, and continuation or null.
TEST(RecordTurn, PayloadHashForms) {
  auto r = request("t", "hi");
  EXPECT_EQ(r.payload_hash(), record::context::sha256_hex("hi"));
  Json parent{{"turn_id", "t0"}};
  r.continuation = &parent;
  EXPECT_EQ(r.payload_hash(), record::context::sha256_hex(R"(["hi",{"turn_id":"t0"}])"));
  std::string content(64, 'd');
  r.content_hash = content;
  EXPECT_EQ(r.payload_hash(), record::context::sha256_hex(R"(["hi",")" + content + R"(",{"turn_id":"t0"}])"));
  r.continuation = nullptr;
  EXPECT_EQ(r.payload_hash(), record::context::sha256_hex(R"(["hi",")" + content + R"(",null])"));
  // Neither the issue time nor the identifiers count.
  auto other = request("u", "hi", std::nullopt);
  other.content_hash = content;
  EXPECT_EQ(other.payload_hash(), r.payload_hash());
}

TEST(RecordTurn, AdmissionChecksInOrder) {
  PinnedClock clock(kT0);
  constexpr const char* kIdentity = "acp_turn_identity_invalid: identifiers must be 1..256 bytes";
  constexpr const char* kPrompt = "acp_prompt_context_capacity: the prompt exceeds the durable restoration budget";
  constexpr const char* kConflict = "acp_turn_conflict: retained admission has different content or timestamp";
  constexpr const char* kExpired =
      "acp_admission_expired: request is outside this profile's retained admission window";
  constexpr const char* kRequired =
      "acp_admission_required: compacted history requires a stable original admission timestamp";
  // The floor is 100 s before kT0, below the default issue time kT0 - 1000.
  constexpr std::uint64_t kFloor = kT0 - 100000;
  const std::uint64_t floor = kFloor;
  // A quotation mark and a line feed are written as two bytes each: 65535 of
  // them fill the budget with the two quotes around them.
  const std::string at_budget = std::string(32767, '"') + std::string(32768, '\n');
  const std::string over_budget = at_budget + "\"";
  const std::string long_id(257, 'x');
  const std::string content(64, 'd');
  Json parent{{"turn_id", "t0"}};

  // floor defaults to kFloor; the window cases set 0 so only the time window decides.
  struct Case {
    const char* name;
    std::function<void(admission::Request&)> change;
    const char* error;  // nullptr: admitted
    std::uint64_t floor = kFloor;
  };
  // Cases run in check order: identifiers, prompt size, conflict with a retained turn, window and
  // floor, then the issue-time requirement. The window admits issue times from kT0 - 604799999
  // through kT0 + 300000 and strictly above the floor.
  const std::vector<Case> cases{
      {"empty agent", [](auto& r) { r.agent = ""; }, kIdentity},
      {"long turn", [&](auto& r) { r.turn = long_id; }, kIdentity},
      {"identity before prompt", [&](auto& r) { r.conversation = ""; r.prompt = over_budget; }, kIdentity},
      {"256-byte ids", [&](auto& r) { r.agent = r.conversation = r.turn = std::string_view(long_id).substr(1); }, nullptr},
      {"prompt at budget", [&](auto& r) { r.prompt = at_budget; }, nullptr},
      {"prompt over budget", [&](auto& r) { r.prompt = over_budget; }, kPrompt},
      {"prompt before window", [&](auto& r) { r.prompt = over_budget; r.issued_at_ms = 1; }, kPrompt},
      {"other prompt", [](auto& r) { r.turn = "kept"; r.prompt = "other"; }, kConflict},
      {"other content", [&](auto& r) { r.turn = "kept"; r.content_hash = content; }, kConflict},
      {"other continuation", [&](auto& r) { r.turn = "kept"; r.continuation = &parent; }, kConflict},
      {"other issue time", [](auto& r) { r.turn = "kept"; r.issued_at_ms = kT0 - 999; }, kConflict},
      {"no issue time", [](auto& r) { r.turn = "kept"; r.issued_at_ms.reset(); }, kConflict},
      // A retained turn answers its snapshot before the window is looked at.
      {"retained outside the window", [](auto& r) { r.turn = "old"; r.issued_at_ms = 1; }, nullptr},
      {"oldest in the window", [](auto& r) { r.issued_at_ms = kT0 - 604799999; }, nullptr, 0},
      {"just outside the window", [](auto& r) { r.issued_at_ms = kT0 - 604800000; }, kExpired, 0},
      {"just above the floor", [&](auto& r) { r.issued_at_ms = floor + 1; }, nullptr},
      {"at the floor", [&](auto& r) { r.issued_at_ms = floor; }, kExpired},
      {"latest ahead", [](auto& r) { r.issued_at_ms = kT0 + 300000; }, nullptr},
      {"too far ahead", [](auto& r) { r.issued_at_ms = kT0 + 300001; }, kExpired},
      {"no issue time after the floor", [](auto& r) { r.issued_at_ms.reset(); }, kRequired},
  };
  // Each case starts from a fresh directory holding kept (issued kT0 - 1000) and old (issued 1),
  // both hashing hello, so the retained and conflict cases have something to match.
  for (const auto& c : cases) {
    testkit::TempDir tmp;
    fs::path dir = tmp / "acp-turns";
    auto records = open_records(dir);
    auto kept = entry("claude", "conv-1", "kept");
    kept.issued_at_ms = kT0 - 1000;
    kept.payload_hash = record::context::sha256_hex("hello");
    auto old = entry("claude", "conv-1", "old");
    old.issued_at_ms = 1;
    old.payload_hash = record::context::sha256_hex("hello");
    auto state = state_with({std::move(old), std::move(kept)});
    state.admission_floor_ms = c.floor;
    ASSERT_TRUE(records->install(std::move(state)).ok());
    const std::string before = testkit::read_file(dir / "state.json");

    // turn_id holds the text so it outlives the request, whose turn field is then pointed at it.
    auto r = request(std::string("t-") + c.name);
    std::string turn_id = std::string("t-") + c.name;
    r.turn = turn_id;
    c.change(r);
    auto a = records->admit(r);
    if (c.error == nullptr) {
      ASSERT_TRUE(a.ok()) << c.name << ": " << a.error();
      continue;
    }
    ASSERT_FALSE(a.ok()) << c.name;
    EXPECT_EQ(a.error(), c.error) << c.name;
    // A refused admission must leave both the file and the entries as they were.
    EXPECT_EQ(testkit::read_file(dir / "state.json"), before) << c.name;
    EXPECT_EQ(records->state().entries.size(), 2u) << c.name;
    // For a conflict, existing reports the same conflict instead of a snapshot.
    if (std::string_view(c.error) == kConflict) {
      auto e = records->existing(r);
      ASSERT_FALSE(e.ok()) << c.name;
      EXPECT_EQ(e.error(), kConflict) << c.name;
    }
  }

  // A record kept in memory only needs no issue time, even past a floor.
  auto memory = record::Records::in_memory();
  auto state = memory->state();
  state.admission_floor_ms = floor;
  ASSERT_TRUE(memory->install(std::move(state)).ok());
  EXPECT_TRUE(memory->admit(request("t", "hello", std::nullopt)).ok());
}

TEST(RecordTurn, RoomAndCapacity) {
  PinnedClock clock(kT0);
  constexpr const char* kCapacity = "acp_record_capacity: acknowledge retained results before another turn";
  // Builds count finished entries in distinct conversations issued at kT0 - 5000 + i, the first
  // released of them acknowledged.
  auto full = [](std::size_t count, std::size_t released) {
    std::vector<record::Entry> list;
    for (std::size_t i = 0; i < count; ++i) {
      auto e = finished("claude", "c" + std::to_string(i), "t");
      e.issued_at_ms = kT0 - 5000 + i;
      if (i < released) e.release("acknowledged");
      list.push_back(std::move(e));
    }
    return state_with(std::move(list));
  };

  // 1024 entries, none released.
  auto records = record::Records::in_memory();
  ASSERT_TRUE(records->install(full(1024, 0)).ok());
  // 1024 entries with none released: no room can be made, so admission is refused and nothing
  // changes.
  auto refused = records->admit(request("t"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kCapacity);
  EXPECT_EQ(records->state().entries.size(), 1024u);

  // Room is made from the oldest released entries, raising the floor.
  records = record::Records::in_memory();
  // With 900 released, the oldest c0 is dropped: the front becomes c1 and the floor rises to c0's
  // issue time kT0 - 5000.
  ASSERT_TRUE(records->install(full(1024, 900)).ok());
  auto rec = admitted(*records, request("t"));
  auto state = records->state();
  EXPECT_EQ(state.entries.size(), 1024u);
  EXPECT_EQ(state.entries.front()->conversation, "c1");
  EXPECT_EQ(state.admission_floor_ms, kT0 - 5000);
  EXPECT_EQ(state.entries.back()->result_id, rec.result_id());

  // 256 turns not released, whatever their agent and conversation.
  records = record::Records::in_memory();
  // 300 entries with 44 released leave 256 unreleased and are refused; with 45 released, 255
  // remain and admission succeeds.
  ASSERT_TRUE(records->install(full(300, 44)).ok());
  refused = records->admit(request("t"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kCapacity);
  records = record::Records::in_memory();
  ASSERT_TRUE(records->install(full(300, 45)).ok());
  EXPECT_TRUE(records->admit(request("t")).ok());
}

TEST(RecordTurn, ReplyTailReachesTheResult) {
  auto records = record::Records::in_memory();
  auto rec = admitted(*records, request("t", "hello", std::nullopt));
  // A two-byte character at the front of a full tail: one more byte cuts
  // into it, and the whole character goes.
  records->chunk(rec.result_id(), "\xC3\xA9");
  records->chunk(rec.result_id(), std::string(65534, 'a'));
  records->chunk(rec.result_id(), "z");
  EXPECT_EQ(records->state().entries[0]->tail->text.size(), 65535u);
  records->chunk("ffffffffffffffffffffffffffffffff", "nobody");  // an unknown turn: nothing happens
  // The 65535-byte tail is over the result budget, so the terminal keeps 65530 a's and the z.
  auto done = rec.finish(record::Failed{"acp_turn_failed: x"});
  ASSERT_TRUE(done);
  std::string text = (*done)["text"];
  EXPECT_EQ((*done)["text_truncated"], true);
  // The result keeps the last 65531 bytes behind the marker.
  EXPECT_TRUE(text == std::string(record::projection::kCutMarker) + std::string(65530, 'a') + "z") << text.size();
  EXPECT_EQ((*done)["error_reason"], "acp_turn_failed: x");
}

TEST(RecordTurn, ChunksOfInterleavedTurnsKeepToTheirOwnTurn) {
  auto records = record::Records::in_memory();
  auto a = admitted(*records, request("a", "hello", std::nullopt));
  auto other = request("b", "hello", std::nullopt);
  other.conversation = "conv-2";
  auto b = admitted(*records, other);
  for (int i = 0; i < 3; ++i) {
    records->chunk(a.result_id(), "a");
    records->chunk(b.result_id(), "b");
  }
  records->chunk(b.result_id(), "B");
  // The entries change places (as when older turns are dropped): every chunk
  // still reaches its own turn.
  auto moved = records->state();
  // Swapping the installed entries moves both turns; chunks find their turn by result id, not
  // position.
  std::swap(moved.entries[0], moved.entries[1]);
  ASSERT_TRUE(records->install(std::move(moved)).ok());
  records->chunk(b.result_id(), "!");
  records->chunk(a.result_id(), ".");
  auto done_a = a.finish(record::Completed{"s", "end_turn", std::nullopt});
  // An ended turn takes no more text, even right after its last chunk.
  records->chunk(a.result_id(), "late");
  records->chunk(b.result_id(), "?");
  auto done_b = b.finish(record::Completed{"s", "end_turn", std::nullopt});
  ASSERT_TRUE(done_a && done_b);
  EXPECT_EQ((*done_a)["text"], "aaa.");
  EXPECT_EQ((*done_b)["text"], "bbbB!?");
}

TEST(RecordTurn, ToolCheckpoint) {
  testkit::TempDir tmp;
  fs::path dir = tmp / "acp-turns";
  auto records = open_records(dir);
  auto rec = admitted(*records, request("t", "hello", std::nullopt));
  const std::string rid = rec.result_id();
  auto tools = [&] { return records->state().entries[0]->tools->to_json(); };

  // The first update keeps toolCallId, status and title and drops other; the second adds kind and
  // replaces status, keeping first-seen key order.
  ASSERT_TRUE(records->observe_tool(rid, Json{{"sessionUpdate", "tool_call"}, {"toolCallId", "c0"},
                                              {"status", "pending"}, {"title", "Read"}, {"other", 1}})
                  .ok());
  ASSERT_TRUE(records->observe_tool(rid, Json{{"toolCallId", "c0"}, {"kind", "read"}, {"status", "done"}}).ok());
  // Kept on disk before it returned, keys in first-seen order.
  EXPECT_EQ(one_entry_on_disk(dir, 0)["tools"]["calls"][rid + "/c0"],
            (Json{{"toolCallId", "c0"}, {"title", "Read"}, {"status", "done"}, {"kind", "read"}}));
  EXPECT_EQ(tools()["truncated"], false);

  // Each bad update (no id, an id of 257 bytes, an empty id, a numeric id, a non-object) is
  // ignored but marks the checkpoint truncated, and truncated stays true.
  for (const Json& bad : {Json{{"status", "x"}}, Json{{"toolCallId", std::string(257, 'i')}}, Json{{"toolCallId", ""}},
                          Json{{"toolCallId", 7}}, Json("c0")}) {
    auto before = tools()["calls"];
    ASSERT_TRUE(records->observe_tool(rid, bad).ok());
    EXPECT_EQ(tools()["calls"], before) << bad.dump();
    EXPECT_EQ(tools()["truncated"], true) << bad.dump();
  }

  // c0 plus c1 through c31 make the 32 calls allowed; c32 is not kept.
  for (int i = 1; i < 33; ++i)
    ASSERT_TRUE(records->observe_tool(rid, Json{{"toolCallId", "c" + std::to_string(i)}}).ok());
  EXPECT_EQ(tools()["calls"].size(), 32u);  // the 33rd was not kept
  EXPECT_FALSE(tools()["calls"].contains(rid + "/c32"));
  // At the cap, updates to a call already kept are still applied.
  ASSERT_TRUE(records->observe_tool(rid, Json{{"toolCallId", "c5"}, {"status", "done"}}).ok());
  EXPECT_EQ(tools()["calls"][rid + "/c5"]["status"], "done");
  // Too large for the 32 KiB checkpoint: dropped, the call keeps its value.
  ASSERT_TRUE(records->observe_tool(rid, Json{{"toolCallId", "c5"}, {"rawOutput", std::string(40000, 'o')}}).ok());
  EXPECT_FALSE(tools()["calls"][rid + "/c5"].contains("rawOutput"));
  // Nested too deep for the state file to be read back: dropped as well.
  Json deep = Json::array();
  // Wrapping kMaxCallDepth - 1 times gives arrays kMaxCallDepth deep, refused; one level
  // shallower, after deep[0], is kept.
  for (std::size_t d = 1; d < record::tools::kMaxCallDepth; ++d) deep = Json::array({std::move(deep)});
  ASSERT_TRUE(records->observe_tool(rid, Json{{"toolCallId", "c6"}, {"rawInput", deep}}).ok());
  EXPECT_FALSE(tools()["calls"][rid + "/c6"].contains("rawInput"));
  deep = deep[0];
  ASSERT_TRUE(records->observe_tool(rid, Json{{"toolCallId", "c6"}, {"rawInput", deep}}).ok());
  EXPECT_TRUE(tools()["calls"][rid + "/c6"].contains("rawInput"));
  // ...and what was kept reads back.
  EXPECT_TRUE(record::journal::decode(testkit::read_file(dir / "state.json")).ok());

  // After finish, further tool updates are refused with an error, not ignored.
  ASSERT_TRUE(rec.finish(record::Failed{"x"}));
  auto after = records->observe_tool(rid, Json{{"toolCallId", "c1"}});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "acp_turn_finished: cannot extend a terminal tool checkpoint");
}

TEST(RecordTurn, EventsAreStampedAndBounded) {
  testkit::TempDir tmp;
  fs::path dir = tmp / "acp-turns";
  auto records = open_records(dir);
  auto rec = admitted(*records, request("t", "hello", std::nullopt));
  const std::string rid = rec.result_id();
  ASSERT_TRUE(records->start_session(rid, fixed_account()).ok());
  auto ino = inode_of(dir / "state.json");

  // The stale turn_id in the event is overwritten with the real turn, and the stamp adds sequence,
  // replay_protocol, result_id, generation and the account fields.
  auto first = records->event("claude", "conv-1", "t", Json{{"type", "acp_result"}, {"turn_id", "stale"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(golden_text(*first, rid),
            R"({"type":"acp_result","turn_id":"t","sequence":1,"replay_protocol":1,"result_id":"<rid>",)"
            R"("generation":2,"usage_protocol":1,"session_id":"sess-1",)"
            R"("session_epoch":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","adapter_info":"adapter 1.0"})");
  EXPECT_EQ((*records->event("claude", "conv-1", "t", Json::object()))["sequence"], 2);
  // An unknown turn gives no stamped event.
  EXPECT_FALSE(records->event("claude", "conv-1", "other", Json::object()));
  EXPECT_EQ(inode_of(dir / "state.json"), ino);  // events stay in memory

  auto window = [&] { return *records->state().entries[0]->window; };
  // Events 3 to 129 make 129 in all; the window holds 128, so event 1 goes, the floor becomes 1
  // and the front is 2.
  for (int i = 3; i <= 129; ++i) ASSERT_TRUE(records->event("claude", "conv-1", "t", Json::object()));
  EXPECT_EQ(window().events.size(), 128u);
  EXPECT_EQ(window().floor, 1u);
  EXPECT_EQ(window().events.front().sequence, 2u);
  // An event larger than the window budget is still stamped and returned, but it empties the
  // window: floor 130, no bytes.
  auto huge = records->event("claude", "conv-1", "t", Json{{"pad", std::string(200000, 'p')}});
  ASSERT_TRUE(huge);  // still sent
  EXPECT_EQ((*huge)["sequence"], 130);
  EXPECT_TRUE(window().events.empty());
  EXPECT_EQ(window().floor, 130u);
  EXPECT_EQ(window().bytes, 0u);

  ASSERT_TRUE(rec.finish(record::Completed{"s", "end_turn", std::nullopt}));
  EXPECT_FALSE(records->event("claude", "conv-1", "t", Json::object()));  // finished: not stamped, not sent
  // The terminal write carried last_sequence 130 even though events themselves are not written.
  EXPECT_EQ(one_entry_on_disk(dir, 0)["last_sequence"], 130);

  // A sequence that cannot grow drops the event.
  auto full = entry("claude", "conv-1", "max");
  // At UINT64_MAX the next sequence would overflow, so events are refused, an array one as well.
  full.last_sequence = UINT64_MAX;
  auto memory = record::Records::in_memory();
  ASSERT_TRUE(memory->install(state_with({std::move(full)})).ok());
  EXPECT_FALSE(memory->event("claude", "conv-1", "max", Json::object()));
  EXPECT_FALSE(memory->event("claude", "conv-1", "max", Json::array()));
}

// The text of a stamped event is the compact text of the stamped event, for
// events with and without members of a stamp's name, while the turn's
// session account comes, changes and gains a report.
TEST(RecordTurn, EventTextIsTheStampedEventsText) {
  auto records = record::Records::in_memory();
  auto rec = admitted(*records, request("t", "hello", std::nullopt));
  const std::string rid = rec.result_id();
  const std::vector<Json> events = {
      Json{{"action", "acp_result"},
           {"request_id", "r-1"},
           {"session_update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "hi"}}}}}},
      Json::object(),
      Json{{"text", "quote \" slash \\ line\n tab\t nul" + std::string(1, '\0') + " é 𝄞"}},
      Json{{"turn_id", "stale"}, {"a", 1}},
      Json{{"a", 1}, {"sequence", 99}},
      Json{{"model", "mine"}},
      Json{{"usage_report", nullptr}, {"b", Json::array({1, 2})}},
      Json{{"n", -3}, {"big", UINT64_MAX}, {"f", 0.5}, {"t", true}},
  };
  SessionUsage with_model = fixed_account();
  with_model.model = "model-2";
  ASSERT_TRUE(with_model.observe(Json{{"sessionUpdate", "usage_update"}, {"used", 7}, {"size", 100}}, rid).ok());
  // Three stages applied before each pass over the events: no account, the fixed account, then an
  // account with model and usage.
  const std::vector<std::function<void()>> sessions = {
      [] {},
      [&] { ASSERT_TRUE(records->start_session(rid, fixed_account()).ok()); },
      [&] { ASSERT_TRUE(records->observe(rid, with_model).ok()); },
  };
  std::uint64_t sequence = 0;
  for (const auto& session : sessions) {
    session();
    for (const Json& event : events) {
      auto stamped = records->event("claude", "conv-1", "t", event);
      ASSERT_TRUE(stamped);
      ASSERT_EQ((*stamped)["sequence"], ++sequence);
      // event_text stamps the next sequence too, so the expected sequence advances again, and its
      // text is what the window keeps.
      auto text = records->event_text("claude", "conv-1", "t", event);
      ASSERT_TRUE(text);
      Json expected = *stamped;
      expected["sequence"] = ++sequence;
      EXPECT_EQ(*text, reda_vovu_zira::json::compact(expected)) << event.dump();
      EXPECT_EQ(records->state().entries[0]->window->events.back().text, *text);
    }
  }
  // Once the account has a model, the stamped text carries it.
  EXPECT_NE(records->event_text("claude", "conv-1", "t", Json::object())->find(R"("model":"model-2")"),
            std::string::npos);
  EXPECT_FALSE(records->event_text("claude", "conv-1", "other", Json::object()));
  // An unknown turn or a non-object event gives no text.
  EXPECT_FALSE(records->event_text("claude", "conv-1", "t", Json::array()));
}

TEST(RecordTurn, RecordBudgetDropsTheOldestTurnsEventsFirst) {
  auto records = record::Records::in_memory();
  std::vector<record::Recording> turns;
  // 20 turns in one conversation with no issue time, kept in memory.
  for (int i = 0; i < 20; ++i) turns.push_back(admitted(*records, request("t" + std::to_string(i), "p", std::nullopt)));
  // 20 turns of 500 KiB each: 10 MB in all, over the 8 MiB budget.
  const Json event{{"pad", std::string(100000, 'x')}};
  // 5 rounds of 100000-byte events on each of the 20 turns.
  for (int round = 0; round < 5; ++round)
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(records->event("claude", "conv-1", "t" + std::to_string(i), event));
  auto state = records->state();
  std::size_t total = 0;
  std::vector<std::size_t> kept;
  for (const auto& e : state.entries) {
    total += e->window->bytes;
    kept.push_back(e->window->events.size());
    if (!e->window->events.empty()) {
      // Within each turn the kept events run on directly from the floor.
      EXPECT_EQ(e->window->floor + 1, e->window->events.front().sequence);
    }
  }
  EXPECT_LE(total, record::kRecordWindowBytes);
  // Less than about one event beyond the need was dropped: the total ends within 100200 bytes of
  // the budget.
  EXPECT_GT(total, record::kRecordWindowBytes - 100200);
  // The first turns lost everything, a middle one part, the newest nothing.
  EXPECT_EQ(kept.front(), 0u);
  EXPECT_EQ(kept.back(), 5u);
  // Counts never fall from older to newer turns, so the oldest turns lose their events first.
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
}

TEST(RecordTurn, WriteFailureIsStickyAndFinishAnswersUnpersisted) {
  using Op = std::function<std::string(record::Records&, const std::string& rid)>;
  // Three ways to meet the write failure: admitting a second turn, observing a tool call, or
  // finishing alone, whose empty string means there is no earlier error to compare.
  const std::vector<std::pair<const char*, Op>> ops{
      {"admit",
       [](record::Records& r, const std::string&) {
         auto a = r.admit(request("t2", "hello", std::nullopt));
         return a.ok() ? std::string("admitted") : a.error();
       }},
      {"observe_tool",
       [](record::Records& r, const std::string& rid) {
         auto a = r.observe_tool(rid, Json{{"toolCallId", "c"}});
         return a.ok() ? std::string("kept") : a.error();
       }},
      {"finish", [](record::Records&, const std::string&) { return std::string(); }},
  };
  for (const auto& [name, op] : ops) {
    testkit::TempDir tmp;
    fs::path dir = tmp / "acp-turns";
    auto records = open_records(dir);
    auto rec = admitted(*records, request("t", "hello", std::nullopt));
    records->chunk(rec.result_id(), "partial");
    // A blocker inside state.tmp makes every write fail.
    fs::create_directories(dir / "state.tmp" / "blocker");
    const std::string before = testkit::read_file(dir / "state.json");

    std::string error = op(*records, rec.result_id());
    // finish still answers, with only state unpersisted and the sticky error_reason.
    auto finished_answer = rec.finish(record::Completed{"s", "end_turn", std::nullopt});
    ASSERT_TRUE(finished_answer) << name;
    EXPECT_EQ((*finished_answer)["state"], "unpersisted") << name;
    std::string sticky = (*finished_answer)["error_reason"];
    EXPECT_TRUE(sticky.starts_with("acp_journal_failed: ")) << sticky;
    EXPECT_TRUE(sticky.ends_with("; restart the node after restoring storage")) << sticky;
    if (!error.empty()) {
      EXPECT_EQ(error, sticky) << name;
    }
    EXPECT_EQ(finished_answer->size(), 2u);
    // Nothing adopted, nothing on disk, and every later call gets the same text.
    EXPECT_TRUE(records->state().entries.size() == 1 && !records->state().entries[0]->ended) << name;
    EXPECT_EQ(records->state().entries[0]->tools->calls.size(), 0u) << name;
    EXPECT_EQ(testkit::read_file(dir / "state.json"), before) << name;
    // read answers the same sticky text, and event refuses to stamp.
    EXPECT_EQ(records->read("claude", "conv-1", "t", false).error(), sticky) << name;
    EXPECT_FALSE(records->event("claude", "conv-1", "t", Json::object())) << name;
    // The reply tail still takes text; memory only.
    records->chunk(records->state().entries[0]->result_id, " more");
    EXPECT_EQ(records->state().entries[0]->tail->text, "partial more") << name;
  }
}

TEST(RecordTurn, ReplayPagesAndCursors) {
  testkit::TempDir tmp;
  fs::path dir = tmp / "acp-turns";
  auto records = open_records(dir);
  auto rec = admitted(*records, request("t", "hello", std::nullopt));
  const std::string rid = rec.result_id();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(records->event("claude", "conv-1", "t", Json{{"n", i}}));
  // Returns the error text as a Json string on failure, and checks that replay is the last member
  // of the answer.
  auto page = [&](std::uint64_t cursor, std::optional<record::ResultIdentity> who = std::nullopt) {
    auto r = records->replay("claude", "conv-1", "t", cursor, who);
    if (!r.ok()) return Json(r.error());
    EXPECT_EQ(std::prev(r->end()).key(), "replay");
    return (*r)["replay"];
  };
  auto sequences = [](const Json& p) {
    std::vector<std::uint64_t> out;
    for (const auto& e : p["events"]) out.push_back(e["sequence"]);
    return out;
  };

  // 40 events served in pages of 32: the first page ends at 32 with more true.
  auto p = page(0);
  EXPECT_EQ(sequences(p).size(), 32u);
  EXPECT_EQ(p["through_sequence"], 32);
  EXPECT_EQ(p["more"], true);
  EXPECT_EQ(p["gap"], false);
  p = page(32);
  EXPECT_EQ(sequences(p), (std::vector<std::uint64_t>{33, 34, 35, 36, 37, 38, 39, 40}));
  EXPECT_EQ(p["more"], false);
  p = page(40);
  EXPECT_EQ(p, (Json{{"events", Json::array()}, {"through_sequence", 40}, {"gap", false}, {"unavailable", false},
                     {"more", false}, {"floor_sequence", 0}}));
  // Cursor 41 is past last_sequence 40 and is refused.
  EXPECT_EQ(page(41), "acp_replay_cursor_invalid: cursor is beyond this turn");

  // A wrong generation or a wrong result id each give the identity mismatch.
  EXPECT_EQ(page(0, record::ResultIdentity{rid, 3}), "acp_result_identity_mismatch: replay belongs to another result");
  EXPECT_EQ(page(0, record::ResultIdentity{"ffffffffffffffffffffffffffffffff", 2}),
            "acp_result_identity_mismatch: replay belongs to another result");
  EXPECT_EQ(sequences(page(0, record::ResultIdentity{rid, 2})).size(), 32u);
  EXPECT_EQ(records->replay("claude", "conv-1", "nope", 0, std::nullopt).error(),
            "acp_result_unavailable: replay identity is not retained");

  // 98 more: 138 in all, the window holds 11 to 138 and its floor is 10.
  for (int i = 40; i < 138; ++i) ASSERT_TRUE(records->event("claude", "conv-1", "t", Json{{"n", i}}));
  // Cursor 4 lies below the floor 10: gap is true, and the page starts at 11 and runs 32 events to
  // 42.
  p = page(4);
  EXPECT_EQ(sequences(p).front(), 11u);
  EXPECT_EQ(p["gap"], true);
  EXPECT_EQ(p["floor_sequence"], 10);
  EXPECT_EQ(p["through_sequence"], 42);

  // After a restart the events are gone: empty page, any cursor.
  ASSERT_TRUE(rec.finish(record::Completed{"s", "end_turn", std::nullopt}));
  { auto gone = std::move(rec); }  // it holds the record open too
  // After reopening, the events are gone but through_sequence is the 138 written at finish;
  // unavailable is true and the floor reads 0.
  records.reset();
  records = open_records(dir);
  for (std::uint64_t cursor : {0ULL, 138ULL, 1000ULL}) {
    EXPECT_EQ(page(cursor), (Json{{"events", Json::array()}, {"through_sequence", 138}, {"gap", true},
                                  {"unavailable", true}, {"more", false}, {"floor_sequence", 0}}))
        << cursor;
  }
}

TEST(RecordTurn, ReadClaimAndAck) {
  auto records = record::Records::in_memory();
  // t1 is finished before t2 is admitted, so t2 is the latest turn of conv-1.
  auto older = admitted(*records, request("t1", "hello", std::nullopt));
  ASSERT_TRUE(older.finish(record::Completed{"s", "end_turn", std::nullopt}));
  auto rec = admitted(*records, request("t2", "hello", std::nullopt));
  const std::string rid = rec.result_id();
  // Returns the state text, or the error text when read fails.
  auto status = [&](std::optional<std::string_view> turn, bool claim) {
    auto r = records->read("claude", "conv-1", turn, claim);
    return r.ok() ? (*r)["state"].get<std::string>() : r.error();
  };
  // The answer for a conversation with nothing to report.
  const Json idle{{"state", "idle"}, {"result_protocol", 1}, {"retention_secs", 86400}};

  // A running turn is reported but not claimed.
  EXPECT_EQ(status(std::nullopt, true), "queued");
  EXPECT_EQ(status(std::nullopt, false), "queued");
  // A running turn, a wrong generation and an unknown turn each give their own ack error.
  EXPECT_EQ(records->ack("claude", "conv-1", "t2", rid, 2).error(),
            "acp_result_not_finished: cannot acknowledge a running turn");
  EXPECT_EQ(records->ack("claude", "conv-1", "t2", rid, 1).error(),
            "acp_result_identity_mismatch: ACK belongs to another result");
  EXPECT_EQ(records->ack("claude", "conv-1", "t9", rid, 2).error(),
            "acp_result_unavailable: ACK identity is not retained");
  EXPECT_EQ(status("t9", false), "acp_result_unavailable: unknown turn or retention window elapsed");
  EXPECT_EQ(*records->read("claude", "conv-2", std::nullopt, false), idle);

  ASSERT_TRUE(rec.finish(record::Completed{"s", "end_turn", std::nullopt}));
  // A claiming read of the finished latest turn claims it, after which the conversation reads as
  // idle while the turn itself still reads as finished.
  EXPECT_EQ(status(std::nullopt, true), "finished");  // claims it
  EXPECT_EQ(*records->read("claude", "conv-1", std::nullopt, false), idle);
  EXPECT_EQ(status("t2", false), "finished");

  // After the latest turn is acknowledged the conversation is idle, even with
  // an older turn unclaimed; the turn itself reads as acknowledged.
  auto third = admitted(*records, request("t3", "hello", std::nullopt));
  ASSERT_TRUE(third.finish(record::Completed{"s", "end_turn", std::nullopt}));
  auto s = records->state();
  // t2 is unclaimed again by editing the installed state; acknowledging t3, the latest, still
  // leaves the conversation idle.
  s.entries[1].edit().conversation_claimed = false;
  ASSERT_TRUE(records->install(std::move(s)).ok());
  ASSERT_TRUE(records->ack("claude", "conv-1", "t3", third.result_id(), 2).ok());
  EXPECT_EQ(*records->read("claude", "conv-1", std::nullopt, false), idle);
  EXPECT_EQ(status("t3", false), "acknowledged");
}

TEST(RecordTurn, MessageChunkText) {
  using reda_vovu_zira::acp::client::AcpEvent;
  auto update = [](Json u) { return AcpEvent{AcpEvent::Update{std::move(u)}}; };
  // Only an agent_message_chunk with text content whose text is a string yields that text; every
  // other update, and a non-update event, yields nothing.
  EXPECT_EQ(record::message_chunk(update(Json{{"sessionUpdate", "agent_message_chunk"},
                                              {"content", {{"type", "text"}, {"text", "hi"}}}})),
            "hi");
  for (const Json& other : {Json{{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"text", "hm"}}}},
                            Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "image"}}}},
                            Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", 3}}}},
                            Json{{"sessionUpdate", "agent_message_chunk"}}, Json("agent_message_chunk")})
    EXPECT_FALSE(record::message_chunk(update(other))) << other.dump();
  EXPECT_FALSE(record::message_chunk(AcpEvent{AcpEvent::PermissionRequest{}}));
}

TEST(RecordTurn, VersionOneStateGainsVersionThreeOnlyWhenItMust) {
  testkit::TempDir tmp;
  fs::path dir = tmp / "acp-turns";
  auto records = open_records(dir);
  record::State legacy;
  legacy.version = 1;
  ASSERT_TRUE(records->install(std::move(legacy)).ok());
  auto version = [&] { return Json::parse(testkit::read_file(dir / "state.json"))["version"]; };
  auto rec = admitted(*records, request("t", "hello", std::nullopt));
  // Admission alone writes nothing version 1 cannot hold, so the version stays 1.
  EXPECT_EQ(version(), 1);
  // A terminal "session_id" is a member version 1 cannot hold.
  ASSERT_TRUE(rec.finish(record::Completed{"sess-1", "end_turn", std::nullopt}));
  EXPECT_EQ(version(), 3);
}

}  // namespace record_turn_test
}  // namespace

}  // namespace acp_record_turn_test
