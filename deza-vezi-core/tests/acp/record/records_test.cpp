/*
 * Tests Records, the store of record State, which writes state.json before a changing call returns
 * when it is opened on a directory. start_session and observe attach a session usage account to a
 * queued turn. A failed write keeps the last good file and leaves its error on every later call
 * until the node restarts. A version 1 state is written as version 3 once a session joins it. An
 * in-memory Records answers the same calls without any file. A change replaces only the entry it
 * touches, so every other entry stays shared.
 */
#include "acp/record/records.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures.hpp"

namespace records_test {

namespace {

using namespace record_test;
namespace fs = std::filesystem;
using reda_vovu_zira::acp::usage::SessionUsage;

// The tests read an unchanged inode of state.json as proof that nothing was written, since each
// write goes through state.tmp.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// An account for the given session id with adapter info; create's result is taken as valid without
// a check.
SessionUsage account(const std::string& session_id = "sess-1") { return *SessionUsage::create(session_id, "adapter 1.0"); }

TEST(Records, StartSessionAndObserveReachTheFileBeforeTheyReturn) {
  testkit::TempDir tmp;
  fs::path dir = tmp / "acp-turns";
  auto records = open_records(dir);
  auto queued = entry("a", "c", "t1");
  auto done = finished("a", "c", "t0");
  std::string id = queued.result_id;
  std::string done_id = done.result_id;
  // done sits at index 0 and queued at index 1, hence entries[1] below.
  ASSERT_TRUE(records->install(state_with({std::move(done), std::move(queued)})).ok());

  auto usage = account();
  auto before = record::now_ms();
  // The time is read before the call, so the started stamp written by it must be at or after it.
  ASSERT_TRUE(records->start_session(id, usage).ok());
  {
    // Decoding the file itself, not memory, shows the write finished before start_session
    // returned.
    auto loaded = record::journal::decode(testkit::read_file(dir / "state.json"));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const auto& e = *loaded->entries[1];
    ASSERT_TRUE(e.started);
    EXPECT_GE(*e.started, before);
    ASSERT_TRUE(e.session);
    EXPECT_EQ(*e.session, usage);
  }

  // Observing a usage_update changes the account, so the next records->observe has something new
  // to write.
  ASSERT_TRUE(usage.observe(Json{{"sessionUpdate", "usage_update"}, {"used", 10}, {"size", 100}}, id).ok());
  ASSERT_TRUE(records->observe(id, usage).ok());
  auto ino = inode_of(dir / "state.json");
  // The same account again changes nothing and writes nothing.
  ASSERT_TRUE(records->observe(id, usage).ok());
  EXPECT_EQ(inode_of(dir / "state.json"), ino);
  auto loaded = record::journal::decode(testkit::read_file(dir / "state.json"));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded->entries[1]->session, usage);

  // A finished or unknown turn: start_session refuses, observe does nothing.
  auto gone = records->start_session(done_id, usage);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "acp_journal_failed: turn disappeared before dispatch");
  EXPECT_TRUE(records->observe(done_id, usage).ok());
  EXPECT_TRUE(records->observe("ffffffffffffffffffffffffffffffff", usage).ok());
  EXPECT_EQ(inode_of(dir / "state.json"), ino);

  // An account that is not valid is refused before anything is looked at.
  SessionUsage bad = usage;
  // An empty model makes the account invalid; both calls reject it before they look up the turn.
  bad.model = "";
  auto refused = records->observe(id, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "acp_usage_invalid: invalid session metadata");
  EXPECT_EQ(records->start_session(id, bad).error(), "acp_usage_invalid: invalid session metadata");
}

TEST(Records, ChangesShareEveryUntouchedRecord) {
  auto records = record::Records::in_memory();
  std::vector<record::Entry> entries;
  // 64 entries in distinct conversations and 8 contexts, so sharing can be checked across many
  // untouched records.
  for (int i = 0; i < 64; ++i) entries.push_back(entry("a", "c" + std::to_string(i), "t"));
  std::string id = entries[5].result_id;
  record::State s = state_with(std::move(entries));
  for (int i = 0; i < 8; ++i)
    s.contexts.emplace_back(record::context::Context("a", "c" + std::to_string(i), hex64(), Json::object(), 1));
  ASSERT_TRUE(records->install(std::move(s)).ok());

  auto before = records->state();
  ASSERT_TRUE(records->start_session(id, account()).ok());
  auto after = records->state();
  for (std::size_t i = 0; i < after.entries.size(); ++i)
    EXPECT_EQ(after.entries[i].shares(before.entries[i]), i != 5) << i;
  for (std::size_t i = 0; i < after.contexts.size(); ++i) EXPECT_TRUE(after.contexts[i].shares(before.contexts[i]));
}

TEST(Records, FailedWriteIsStickyAndKeepsTheLastGoodFile) {
  testkit::TempDir tmp;
  fs::path dir = tmp / "acp-turns";
  auto records = open_records(dir);
  auto queued = entry("a", "c", "t1");
  std::string id = queued.result_id;
  ASSERT_TRUE(records->install(state_with({std::move(queued)})).ok());
  ASSERT_TRUE(records->save_context("a", "c1", hex64(), Json{{"id", "s"}}).ok());
  const std::string good = testkit::read_file(dir / "state.json");

  // A non-empty directory where the temporary file goes: the write cannot start.
  fs::create_directories(dir / "state.tmp" / "inside");
  const std::string expected = "acp_journal_failed: remove " + (dir / "state.tmp").string() +
                               ": Is a directory; restart the node after restoring storage";
  auto saved = records->save_context("a", "c2", hex64(), Json{{"id", "s"}});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), expected);
  EXPECT_EQ(testkit::read_file(dir / "state.json"), good);
  // The failed change was not adopted in memory: only the first context remains, and failure holds
  // the error text.
  auto kept = records->state();
  EXPECT_EQ(kept.contexts.size(), 1u);
  EXPECT_EQ(kept.failure, expected);

  // Every later operation answers the same text, even once storage is back.
  fs::remove_all(dir / "state.tmp");
  EXPECT_EQ(records->save_context("a", "c3", hex64(), Json::object()).error(), expected);
  EXPECT_EQ(records->remove_context("a", "c1").error(), expected);
  EXPECT_EQ(records->context("a", "c1", hex64(), false).error(), expected);
  EXPECT_EQ(records->continuation("a", "c1").error(), expected);
  EXPECT_EQ(records->rebind_all("a", hex64(), hex64('b'), std::nullopt).error(), expected);
  EXPECT_EQ(records->start_session(id, account()).error(), expected);
  EXPECT_EQ(records->observe(id, account()).error(), expected);
  // Equal bindings answer 0 without looking at the record.
  auto none = records->rebind_all("a", hex64(), hex64(), std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(testkit::read_file(dir / "state.json"), good);

  // A restart opens the record from the last state written.
  records.reset();
  auto reopened = open_records(dir);
  auto state = reopened->state();
  // A fresh open starts without the earlier failure.
  EXPECT_FALSE(state.failure);
  ASSERT_EQ(state.contexts.size(), 1u);
  EXPECT_EQ(state.contexts[0]->conversation, "c1");
}

TEST(Records, VersionOneStateGainingASessionIsWrittenAsVersionThree) {
  testkit::TempDir tmp;
  fs::path dir = tmp / "acp-turns";
  auto records = open_records(dir);
  auto queued = entry("a", "c", "t1");
  std::string id = queued.result_id;
  record::State s = state_with({std::move(queued)});
  s.version = 1;
  ASSERT_TRUE(records->install(std::move(s)).ok());
  // Installing a version 1 state writes version 1; only the session makes the writer raise it.
  EXPECT_TRUE(testkit::read_file(dir / "state.json").starts_with("{\"version\":1,"));
  ASSERT_TRUE(records->start_session(id, account()).ok());
  EXPECT_TRUE(testkit::read_file(dir / "state.json").starts_with("{\"version\":3,"));
  EXPECT_EQ(records->state().version, 3u);
  records.reset();
  // What the node wrote, its own reader accepts.
  auto reopened = open_records(dir);
  // The version 3 file reads back with its session account.
  EXPECT_TRUE(reopened->state().entries[0]->session);
}

TEST(Records, MemoryOnlyRecordAnswersEverythingAndWritesNothing) {
  auto records = record::Records::in_memory();
  // durable() is false for a Records kept only in memory, yet every call below succeeds and the
  // dossier reads back.
  EXPECT_FALSE(records->durable());
  auto queued = entry("a", "c", "t1");
  std::string id = queued.result_id;
  ASSERT_TRUE(records->install(state_with({std::move(queued)})).ok());
  ASSERT_TRUE(records->start_session(id, account()).ok());
  ASSERT_TRUE(records->save_context("a", "c", hex64(), Json{{"id", "x"}}).ok());
  auto dossier = records->context("a", "c", hex64(), false);
  ASSERT_TRUE(dossier.ok());
  EXPECT_EQ(**dossier, (Json{{"id", "x"}}));
  // remove_context answers true for a context that existed.
  EXPECT_TRUE(*records->remove_context("a", "c"));
  EXPECT_EQ(records->state().entries[0]->session->session_id, "sess-1");
}

}  // namespace

}  // namespace records_test
