// The cookbook store: receipts read with the staleness rule (which never
// touches the file), refusals of links, directories and oversized or broken
// receipts, private directories, and the admission lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/testkit.hpp"
#include "ws/cookbook/store.hpp"

namespace cookbook_store_test {

namespace fs = std::filesystem;
namespace json = reda_vovu_zira::json;
namespace store = reda_vovu_zira::ws::cookbook::store;

json::Json receipt(const std::string& state, json::Json updated_at) {
  return json::Json{{"protocol", 1}, {"execution_id", "e1"}, {"state", state}, {"fingerprint", "f"},
                    {"updated_at", std::move(updated_at)}, {"steps", json::Json::array()}};
}

TEST(CookbookStore, StalenessDecidesOnEveryReadAndNeverWrites) {
  testkit::TempDir tmp;
  const fs::path dir = tmp.path();
  // Ages are counted in whole seconds against the clock at each read, and a
  // receipt only grows older while the cases run: a fresh one sits ten
  // seconds under the 91 s limit, so a second ticking over cannot flip it.
  const auto now = store::now();
  struct Case {
    std::string state;
    json::Json updated_at;
    bool uncertain;
  };
  const std::vector<Case> cases = {
      {"preparing", now - 81, false}, {"preparing", now - 91, true},  {"running", now - 91, true},
      {"running", nullptr, true},     {"running", -5, true},          {"running", 1.5, true},
      {"running", now + 1000, false}, {"failed", now - 1000, false},  {"completed", 0, false},
  };
  for (const auto& c : cases) {
    const json::Json r = receipt(c.state, c.updated_at);
    ASSERT_TRUE(store::write(dir / "receipt.json", r).ok());
    auto got = store::read(dir);
    ASSERT_TRUE(got.ok()) << c.state;
    EXPECT_EQ(got.value()["state"], c.uncertain ? "uncertain" : c.state) << c.state << " " << c.updated_at;
    if (c.uncertain) {
      EXPECT_EQ(got.value()["error"], "process_interrupted");
    }
    // The file still holds what was written.
    EXPECT_EQ(json::parse(testkit::read_file(dir / "receipt.json")).value(), r);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "receipt.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The limit is the caller's to shorten.
  ASSERT_TRUE(store::write(dir / "receipt.json", receipt("running", now - 2)).ok());
  EXPECT_EQ(store::read(dir, store::Limits{std::chrono::milliseconds(1000)}).value()["state"], "uncertain");
}

TEST(CookbookStore, RefusesWhatIsNotAReceipt) {
  testkit::TempDir tmp;
  const fs::path dir = tmp.path();
  EXPECT_EQ(store::read(dir).error(), "unknown_execution");
  EXPECT_EQ(store::read(dir / "missing").error(), "unknown_execution");
  testkit::write_file(dir / "real.json", receipt("failed", 1).dump());
  fs::create_symlink(dir / "real.json", dir / "receipt.json");
  EXPECT_EQ(store::read(dir).error(), "receipt_unavailable");
  fs::remove(dir / "receipt.json");
  fs::create_directory(dir / "receipt.json");
  EXPECT_EQ(store::read(dir).error(), "receipt_unavailable");
  fs::remove(dir / "receipt.json");
  testkit::write_file(dir / "receipt.json", "{not json");
  EXPECT_EQ(store::read(dir).error(), "receipt_unavailable");
  // Exactly 4 MiB is read; one byte more is not.
  std::string big = R"({"state":"failed","pad":")";
  big += std::string((std::size_t{4} << 20) - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), std::size_t{4} << 20);
  testkit::write_file(dir / "receipt.json", big);
  EXPECT_TRUE(store::read(dir).ok());
  testkit::write_file(dir / "receipt.json", big + " ");
  EXPECT_EQ(store::read(dir).error(), "receipt_unavailable");
}

TEST(CookbookStore, PrivateDirectoriesAndTheAdmissionLock) {
  testkit::TempDir tmp;
  const fs::path root = tmp.path() / "cookbooks";
  ASSERT_TRUE(store::private_dir(root / "a" / "b").ok());
  for (const fs::path& p : {root, root / "a", root / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  ::chmod((root / "a").c_str(), 0755);
  ASSERT_TRUE(store::private_dir(root / "a").ok());
  fs::create_symlink(root / "a", tmp.path() / "link");
  EXPECT_EQ(store::private_dir(tmp.path() / "link").error(), "storage_unavailable");
  testkit::write_file(tmp.path() / "file", "x");
  EXPECT_EQ(store::private_dir(tmp.path() / "file").error(), "storage_unavailable");

  {
    auto held = store::lock(root);
    ASSERT_TRUE(held.ok());
    // A second open description of the file is refused while the first holds it.
    const auto t0 = std::chrono::steady_clock::now();
    auto second = store::lock(root);
    EXPECT_EQ(second.error(), "admission_busy");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
  }
  EXPECT_TRUE(store::lock(root).ok());
  fs::remove(root / "admission.lock");
  fs::create_symlink(tmp.path() / "file", root / "admission.lock");
  EXPECT_EQ(store::lock(root).error(), "storage_unavailable");
}

TEST(CookbookStore, FailKeepsKeyOrderAndAppendsTheError) {
  testkit::TempDir tmp;
  json::Json r = receipt("preparing", 5);
  auto failed = store::fail(tmp.path(), r, "checksum_mismatch");
  ASSERT_TRUE(failed.ok());
  std::vector<std::string> keys;
  for (auto it = failed.value().begin(); it != failed.value().end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "execution_id", "state", "fingerprint", "updated_at", "steps", "error"}));
  EXPECT_EQ(failed.value()["state"], "failed");
  EXPECT_EQ(json::parse(testkit::read_file(tmp.path() / "receipt.json")).value(), failed.value());
  EXPECT_EQ(store::fail(tmp.path() / "gone", r, "x").error(), "storage_unavailable");
}

}  // namespace cookbook_store_test
