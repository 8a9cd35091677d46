/*
 * Tests record::shared, which hands out one Records per profile directory. Spellings that differ
 * only by extra separators or "." components map to the same object. A different path to the same
 * place, through a symlink, opens the directory again and fails on its journal lock. A failed open
 * registers nothing, and at most 32 directories are held at once, with a vanished directory
 * freeing its place.
 */
#include "acp/record/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "fixtures.hpp"
#include "journal_lock.hpp"

namespace record_registry_test {

namespace {

using namespace record_test;
namespace fs = std::filesystem;

TEST(RecordRegistry, OneRecordPerDirectoryWhateverTheSeparators) {
  testkit::TempDir tmp;
  fs::path dir = tmp / "acp-turns";
  auto first = record::shared(dir);
  ASSERT_TRUE(first.ok()) << first.error();
  // Trailing slashes, doubled separators and "." components must all reach the same registered
  // Records.
  for (const std::string& spelling :
       {dir.string() + "/", dir.string() + "//", tmp.path().string() + "//acp-turns", tmp.path().string() + "/./acp-turns"}) {
    auto again = record::shared(spelling);
    ASSERT_TRUE(again.ok()) << spelling << ": " << again.error();
    EXPECT_EQ(again->get(), first->get()) << spelling;
  }
  // The same record for every caller: a change through one is seen by the other.
  ASSERT_TRUE((*first)->save_context("a", "c", hex64(), Json::object()).ok());
  EXPECT_EQ((*record::shared(dir))->state().contexts.size(), 1u);
}

TEST(RecordRegistry, AnotherSpellingOpensAgainAndFindsTheDirectoryBusy) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "real");
  // The alias is a symlink, so its path differs from the real one; the registry treats it as a new
  // directory and meets the lock already held.
  fs::create_directory_symlink(tmp / "real", tmp / "alias");
  ASSERT_TRUE(record::shared(tmp / "real" / "acp-turns").ok());
  auto t0 = std::chrono::steady_clock::now();
  auto second = record::shared(tmp / "alias" / "acp-turns");
  // The busy lock is retried for at least 450 ms before shared gives up.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(),
            "acp_journal_busy: another node owns this profile, or locking is unavailable: lock acquisition failed "
            "because the operation would block");
}

TEST(RecordRegistry, FailedOpenRegistersNothing) {
  testkit::TempDir tmp;
  fs::path dir = tmp / "acp-turns";
  fs::create_directories(dir);
  {
    // The journal lock is taken from outside so shared finds the directory busy; once the scope
    // ends and the lock is released, the next shared succeeds, showing the failure was not kept.
    auto held = reda_vovu_zira::journal_lock::take(dir / "journal.lock");
    ASSERT_TRUE(held.ok());
    auto busy = record::shared(dir);
    ASSERT_FALSE(busy.ok());
    EXPECT_TRUE(busy.error().starts_with("acp_journal_busy: ")) << busy.error();
  }
  auto opened = record::shared(dir);
  ASSERT_TRUE(opened.ok()) << opened.error();
}

TEST(RecordRegistry, AtMostThirtyTwoRecordsWhileTheirDirectoriesExist) {
  testkit::TempDir tmp;
  std::vector<std::shared_ptr<record::Records>> held;
  // 32 distinct directories fill the registry while held keeps them alive.
  for (int i = 0; i < 32; ++i) {
    auto r = record::shared(tmp / ("p" + std::to_string(i)) / "acp-turns");
    ASSERT_TRUE(r.ok()) << i << ": " << r.error();
    held.push_back(*r);
  }
  auto refused = record::shared(tmp / "p32" / "acp-turns");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "acp_record_capacity: too many profiles");
  // The 33rd is refused before its directory is created.
  EXPECT_FALSE(fs::exists(tmp / "p32"));
  // Known directories are still answered at capacity.
  EXPECT_TRUE(record::shared(tmp / "p3" / "acp-turns").ok());

  // A vanished directory makes room.
  fs::remove_all(tmp / "p7");
  auto admitted = record::shared(tmp / "p32" / "acp-turns");
  ASSERT_TRUE(admitted.ok()) << admitted.error();
}

}  // namespace

}  // namespace record_registry_test
