// The staging of kit executions: its removal never reaches through a
// symbolic link, and the node-start sweep removes it only from executions
// whose start was never finished, leaving every receipt as it was.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "testkit/testkit.hpp"
#include "ws/cookbook/staging.hpp"
#include "ws/cookbook/store.hpp"

namespace cookbook_staging_test {

namespace fs = std::filesystem;
namespace json = reda_vovu_zira::json;
namespace store = reda_vovu_zira::ws::cookbook::store;
namespace staging = reda_vovu_zira::ws::cookbook::staging;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// What a start leaves staged, as a crash in the middle of extracting it would.
void stage(const fs::path& dir) {
  testkit::write_file(dir / "archive.zip", "zip");
  fs::create_directories(dir / "package" / "kit-1.0" / "scripts");
  testkit::write_file(dir / "package" / "kit-1.0" / "scripts" / "install.py", "pass\n");
}

TEST(CookbookStaging, RemovalNeverReachesThroughALink) {
  testkit::TempDir tmp;
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside / "sub");
  testkit::write_file(outside / "keep", "keep");
  testkit::write_file(outside / "sub" / "keep", "keep");
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> arrange;
  };
  const std::vector<Case> cases = {
      {"download arriving", [](const fs::path& d) { testkit::write_file(d / "archive.tmp", "part"); }},
      {"extracted kit", [](const fs::path& d) { stage(d); }},
      {"links inside the kit",
       [&](const fs::path& d) {
         stage(d);
         fs::create_directory_symlink(outside, d / "package" / "kit-1.0" / "out");
         fs::create_symlink(outside / "keep", d / "package" / "kit-1.0" / "keep");
       }},
      {"links in place of the staging",
       [&](const fs::path& d) {
         fs::create_directory_symlink(outside, d / "package");
         fs::create_symlink(outside / "keep", d / "archive.zip");
         fs::create_symlink(outside / "sub", d / "archive.tmp");
       }},
      {"a directory in place of the download", [](const fs::path& d) { fs::create_directories(d / "archive.tmp" / "x"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = tmp / ("e" + std::to_string(++n));
    fs::create_directories(dir);
    testkit::write_file(dir / "receipt.json", "{}");
    testkit::write_file(dir / "runner.py", "pass\n");
    c.arrange(dir);
    EXPECT_EQ(staging::remove(dir), "") << c.what;
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"receipt.json", "runner.py"})) << c.what;
    EXPECT_EQ(names_in(outside), (std::set<std::string>{"keep", "sub"})) << c.what;
    EXPECT_EQ(testkit::read_file(outside / "sub" / "keep"), "keep") << c.what;
  }
  // An execution directory that is itself a link is not entered.
  fs::create_directories(tmp / "real");
  stage(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "linked");
  EXPECT_NE(staging::remove(tmp / "linked"), "");
  EXPECT_EQ(names_in(tmp / "real"), (std::set<std::string>{"archive.zip", "package"}));
  // Nothing there is nothing to do.
  EXPECT_EQ(staging::remove(tmp / "missing"), "");
}

json::Json receipt(const std::string& state, std::int64_t updated_at) {
  return json::Json{{"protocol", 1}, {"execution_id", "x"}, {"state", state}, {"fingerprint", "f"},
                    {"updated_at", updated_at}, {"steps", json::Json::array()}};
}

TEST(CookbookStaging, SweepRemovesOnlyWhatNoStartOrSupervisorOwns) {
  testkit::TempDir profile;
  const fs::path root = profile / "cookbooks";
  const fs::path scope = root / std::string(64, 'a');
  const auto now = store::now();
  struct Case {
    std::string execution;
    json::Json receipt;
    bool handed_over;  // the start had written "runner.py"
    bool removed;
  };
  const std::vector<Case> cases = {
      {"fresh-preparing", receipt("preparing", now), false, true},
      {"stale-preparing", receipt("preparing", now - 1000), false, true},
      {"handed-over", receipt("preparing", now), true, true},
      {"running", receipt("running", now - 1000), true, false},
      {"failed", receipt("failed", now), false, false},
      {"completed", receipt("completed", now), true, false},
      {"claimed", receipt("preparing", now - 1000), false, false},
  };
  for (const auto& c : cases) {
    const fs::path dir = scope / c.execution;
    fs::create_directories(dir);
    ASSERT_TRUE(store::write(dir / "receipt.json", c.receipt).ok());
    stage(dir);
    testkit::write_file(dir / "archive.tmp", "part");
    if (c.handed_over) testkit::write_file(dir / "runner.py", "pass\n");
  }
  // Without a receipt nothing says the start was unfinished.
  fs::create_directories(scope / "no-receipt");
  stage(scope / "no-receipt");
  // A scope that is a link leads out of the store: not entered.
  testkit::TempDir elsewhere;
  fs::create_directories(elsewhere / "e");
  ASSERT_TRUE(store::write(elsewhere / "e" / "receipt.json", receipt("preparing", now)).ok());
  stage(elsewhere / "e");
  fs::create_directory_symlink(elsewhere.path(), root / std::string(64, 'b'));

  const std::set<std::string> staged{"archive.tmp", "archive.zip", "package", "receipt.json"};
  auto expect_after_sweep = [&](const std::set<std::string>& still_staged) {
    for (const auto& c : cases) {
      const fs::path dir = fs::canonical(scope / c.execution);
      std::set<std::string> want{"receipt.json"};
      if (!c.removed || still_staged.contains(c.execution)) want = staged;
      if (c.handed_over) want.insert("runner.py");
      EXPECT_EQ(names_in(dir), want) << c.execution;
      EXPECT_EQ(json::parse(testkit::read_file(dir / "receipt.json")).value(), c.receipt) << c.execution;
    }
    EXPECT_EQ(names_in(scope / "no-receipt"), (std::set<std::string>{"archive.zip", "package"}));
    EXPECT_EQ(names_in(elsewhere / "e"), (std::set<std::string>{"archive.zip", "package", "receipt.json"}));
  };

  // The claimed one is a start of this node in progress. While the
  // installer lock is held, a supervisor may be taking over the one that
  // was handed over.
  const staging::Claim claim(fs::canonical(scope / "claimed"));
  {
    const int held = ::open((root / "installer.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    staging::sweep(profile.path());
    expect_after_sweep({"handed-over"});
    ::close(held);
  }
  staging::sweep(profile.path());
  expect_after_sweep({});
}

}  // namespace cookbook_staging_test
