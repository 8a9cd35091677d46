// config.toml under config.lock: creation from the starter text, modes and
// symbolic links kept, a held lock waited for, concurrent writers serialized,
// and a file that does not parse left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/init.hpp"
#include "edit/doc.hpp"
#include "lock.hpp"
#include "edit/support.hpp"
#include "testkit/host_support.hpp"

namespace doc_test {

namespace {

using edit_test::golden;
using edit_test::mode_of;
using edit_test::Profile;

// A comment line and a trailing comment. kSmallWithCtx shows that setting ctx-size keeps both and
// appends the new key at the end.
constexpr const char* kSmall = "# mine\nmodel = \"m\"   # keep\n";
constexpr const char* kSmallWithCtx = "# mine\nmodel = \"m\"   # keep\nctx_size = 8192\n";

TEST(ConfigDocument, FirstEditWritesTheStarterThenAppliesTheEdit) {
  Profile p;
  // With no config file, the first edit creates it: it prints "Created", uses mode 0600, and
  // writes the starter text with the new table appended.
  auto r = p.run({"mcp", "add", "--id", "fs", "--name", "Filesystem", "--command", "npx"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Created " + p.file().string() + ".\n");
  EXPECT_EQ(mode_of(p.file()), 0600u);
  EXPECT_EQ(p.read(), deza_vezi::config::starter_toml() +
                          "\n[[mcp_servers]]\nid = \"fs\"\nname = \"Filesystem\"\ncommand = \"npx\"\nargs = []\n"
                          "enabled = true\n");
  // The temporary sibling is gone after the rename.
  EXPECT_FALSE(std::filesystem::exists(p.dir() / "config.tmp"));

  // The second edit finds the file and says nothing.
  auto again = p.run({"config", "set", "ctx-size", "2048"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "");
}

TEST(ConfigDocument, KeepsPermissionBitsWithoutSpecialBits) {
  // Permission bits survive a rewrite, but setuid and setgid are dropped: 04755 becomes 0755 and
  // 02644 becomes 0644.
  const std::vector<std::pair<unsigned, unsigned>> cases = {{0640, 0640}, {0600, 0600}, {04755, 0755}, {02644, 0644}};
  for (auto [before, after] : cases) {
    Profile p;
    p.write(kSmall);
    ASSERT_EQ(::chmod(p.file().c_str(), before), 0);
    auto r = p.run({"config", "set", "ctx-size", "8192"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(p.file()), after) << std::oct << before;
    EXPECT_EQ(p.read(), kSmallWithCtx);
  }
}

// The link stays a link to the same target. The target's contents are replaced and its mode is
// kept.
TEST(ConfigDocument, ASymbolicLinkStaysAndItsTargetIsReplaced) {
  Profile p;
  auto real_dir = p.dir().parent_path() / "elsewhere";
  std::filesystem::create_directories(real_dir);
  auto target = real_dir / "settings.toml";
  testkit::write_file(target, kSmall);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  std::filesystem::create_symlink(target, p.file());

  auto r = p.run({"config", "set", "ctx-size", "8192"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(p.file()));
  EXPECT_EQ(std::filesystem::read_symlink(p.file()), target);
  EXPECT_EQ(testkit::read_file(target), kSmallWithCtx);
  EXPECT_EQ(mode_of(target), 0640u);
  // The temporary sibling was the target's, next to it.
  EXPECT_FALSE(std::filesystem::exists(real_dir / "settings.tmp"));
}

// A link to a missing file is a read error. The starter is not written through the link.
TEST(ConfigDocument, ADanglingLinkIsNotReplacedByTheStarter) {
  Profile p;
  std::filesystem::create_symlink(p.dir() / "missing.toml", p.file());
  auto r = p.run({"tools", "off"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: read " + p.file().string() + ": No such file or directory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::filesystem::is_symlink(p.file()));
  EXPECT_FALSE(std::filesystem::exists(p.dir() / "missing.toml"));
}

TEST(ConfigDocument, AFileThatDoesNotParseIsLeftAlone) {
  const std::vector<std::vector<std::string>> edits = {
      {"config", "set", "ctx-size", "1"},  {"config", "unset", "model"},          {"tools", "on"},
      {"acp", "off"},                      {"mcp", "add", "--id", "a", "--name", "b", "--command", "c"},
      {"mcp", "rm", "a"},                  {"mcp", "enable", "a"},
  };
  Profile p;
  const std::string broken = "# mine\nmodel = \"m\"\nctx_size = = 3\n";
  p.write(broken);
  ASSERT_EQ(::chmod(p.file().c_str(), 0640), 0);
  for (const auto& args : edits) {
    auto r = p.run(args);
    EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
    EXPECT_EQ(r.err.rfind("error: parse " + p.file().string() + ": TOML parse error at line 3", 0), 0u) << r.err;
    EXPECT_EQ(p.read(), broken);
    EXPECT_EQ(mode_of(p.file()), 0640u);
  }
}

TEST(ConfigDocument, AWriterHoldingTheLockBrieflyIsWaitedFor) {
  Profile p;
  p.write(kSmall);
  // Taken before the holder starts, which lets go 3 s after it took the lock.
  auto started = std::chrono::steady_clock::now();
  // The clock starts before the holder takes the lock. The holder releases it 3 s after taking it,
  // so an edit that waited cannot finish in under 3 s.
  host_test::LockHolder holder(p.lock(), std::chrono::seconds(3));
  ASSERT_TRUE(holder.locked());
  auto r = p.run({"config", "set", "ctx-size", "8192"});
  ASSERT_EQ(r.status, 0) << r.err;
  // It went ahead only once the other writer let go.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(p.read(), kSmallWithCtx);
}

TEST(ConfigDocument, AWriterHoldingTheLockTooLongFailsTheEdit) {
  Profile p;
  p.write(kSmall);
  // The holder keeps the lock for 15 s, well past the 1.5 s wait set below, so the edit must give
  // up.
  host_test::LockHolder holder(p.lock(), std::chrono::seconds(15));
  ASSERT_TRUE(holder.locked());
  // The test build waits 1.5 s where a user's edit waits 10 s.
  auto r = p.run_test_build({"mcp", "add", "--id", "a", "--name", "b", "--command", "c"},
                            {"DEZA_VEZI_TEST_CONFIG_LOCK_MS=1500"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: waited 1.5s for the lock on " + p.lock().string() + " and another writer still holds it\n");
  EXPECT_EQ(p.read(), kSmall);
}

TEST(ConfigDocument, ConcurrentAddsAllLandAndOneCreatesTheFile) {
  // Sixteen processes add at once to a profile with no file. Every add must succeed, and exactly
  // one of them creates the file.
  constexpr int kWriters = 16;
  Profile p;
  std::vector<testkit::RunResult> results(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      std::string id = "s" + std::to_string(i);
      results[i] = p.run({"mcp", "add", "--id", id, "--name", "Server " + id, "--command", "cmd-" + id});
    });
  for (auto& t : writers) t.join();

  int created = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.out == "Created " + p.file().string() + ".\n") ++created;
    else EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(created, 1);

  auto list = p.run({"mcp", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  for (int i = 0; i < kWriters; ++i) {
    std::string id = "s" + std::to_string(i);
    // Each id is padded to 18 columns, e.g. "s3" gets 16 spaces.
    EXPECT_NE(list.out.find("[on ] " + id + std::string(18 - id.size(), ' ') + " cmd-" + id + " \n"),
              std::string::npos)
        << list.out;
  }
  // One line per server: no add was lost or written twice.
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), kWriters);
  EXPECT_EQ(p.read().rfind(deza_vezi::config::starter_toml(), 0), 0u);
}

TEST(ConfigDocument, FileModeOfTheSavedFile) {
  Profile p;
  p.write(kSmall);
  ASSERT_EQ(::chmod(p.file().c_str(), 04751), 0);
  // The special bits are dropped: 04751 gives 0751. An absent file gets 0600.
  EXPECT_EQ(deza_vezi::edit::doc::file_mode(p.file()).value_or(0), 0751u);
  EXPECT_EQ(deza_vezi::edit::doc::file_mode(p.dir() / "absent.toml").value_or(0), 0600u);
  auto under_file = deza_vezi::edit::doc::file_mode(p.file() / "x");
  ASSERT_FALSE(under_file.ok());
  // A path under a regular file is a stat error, not the default mode.
  EXPECT_EQ(under_file.error(), "stat " + (p.file() / "x").string() + ": Not a directory");
}

TEST(ConfigDocument, DurableSaveKeepsTheLockUntilTheDocumentGoes) {
  Profile p;
  p.write(kSmall);
  testkit::EnvGuard env;
  env.set("DEZA_VEZI_DIR", p.dir().string());
  // A zero-length wait only succeeds when no one holds the lock.
  auto lock_free = [&] { return deza_vezi::lock::wait(p.lock(), std::chrono::milliseconds(0)).ok(); };
  {
    auto d = deza_vezi::edit::doc::load_doc();
    ASSERT_TRUE(d.ok()) << d.error();
    // load_doc resolves config.toml to its canonical path.
    EXPECT_EQ(d->path, std::filesystem::canonical(p.file()));
    ASSERT_TRUE(d->doc.set({}, "ctx_size", reda_vovu_zira::toml::Value(8192)).ok());
    auto saved = d->save_durable();
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(p.read(), kSmallWithCtx);
    // After save_durable, the document still holds the lock.
    EXPECT_FALSE(lock_free());
  }
  // The lock is released only when the document goes out of scope.
  EXPECT_TRUE(lock_free());
}

}  // namespace

}  // namespace doc_test
