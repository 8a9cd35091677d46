/*
 * Tests how the profile directory is resolved and created, which files sit inside it, and how the
 * device id is generated, read and shared. Each test points the code at a temporary directory
 * through environment variables, so the order of env.set and env.unset calls inside a test decides
 * which resolution rule is exercised. The device-id tests move from an absent file, to blank or
 * damaged files, to several forked processes asking at once. They check both the returned value
 * and the exact bytes left on disk.
 */
#include "config/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>

#include <regex>
#include <set>

#include "testkit/host_support.hpp"
#include "hw.hpp"
#include "testkit/testkit.hpp"

namespace paths_test {

namespace config = deza_vezi::config;

namespace {

// A profile under a temporary directory, selected through DEZA_VEZI_DIR.
struct Profile {
  testkit::TempDir tmp;
  testkit::EnvGuard env;
  std::filesystem::path dir;
  // dir is built from tmp in the initializer list; this works because tmp is declared first and so
  // is constructed first. Members are destroyed in reverse order, so env is torn down before the
  // temporary directory is removed.
  explicit Profile(const std::string& sub = "profile") : dir(tmp / sub) { env.set("DEZA_VEZI_DIR", dir.string()); }
  std::filesystem::path id_file() const { return dir / "device-id"; }
};

// Lower-case canonical form, 8-4-4-4-12 hex digits (36 characters). The third group must start
// with 4 (the version), and the fourth group must start with 8, 9, a or b (the variant bits).
const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

}  // namespace

TEST(ConfigPaths, ProfileDirectoryResolution) {
  testkit::TempDir tmp;
  testkit::EnvGuard env;
  host_test::UmaskGuard mask(0022);

  // DEZA_VEZI_DIR is taken as it stands and created with its parents.
  env.set("DEZA_VEZI_DIR", (tmp / "a" / "b").string());
  auto dir = config::config_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, tmp / "a" / "b");
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  EXPECT_EQ(host_test::mode_of(*dir), 0755u);
  EXPECT_EQ(*config::config_path(), tmp / "a" / "b" / "config.toml");
  EXPECT_EQ(*config::config_lock_path(), tmp / "a" / "b" / "config.lock");
  EXPECT_EQ(*config::run_lock_path(), tmp / "a" / "b" / "run.lock");
  EXPECT_EQ(*config::token_stamp_path(), tmp / "a" / "b" / "token-stamp");

  // config_dir_path does not create; a value with blanks is not trimmed.
  env.set("DEZA_VEZI_DIR", (tmp / " spaced ").string());
  EXPECT_EQ(*config::config_dir_path(), tmp / " spaced ");
  EXPECT_FALSE(std::filesystem::exists(tmp / " spaced "));
  // An empty DEZA_VEZI_DIR still counts as set: the result is ok and holds an empty path, with no
  // fallback to XDG_CONFIG_HOME or HOME.
  env.set("DEZA_VEZI_DIR", "");
  ASSERT_TRUE(config::config_dir_path().ok());
  EXPECT_EQ(*config::config_dir_path(), std::filesystem::path());

  // Without it: XDG_CONFIG_HOME only when absolute, else HOME/.config.
  env.unset("DEZA_VEZI_DIR");
  env.set("HOME", (tmp / "home").string());
  env.set("XDG_CONFIG_HOME", (tmp / "xdg").string());
  EXPECT_EQ(*config::config_dir_path(), tmp / "xdg" / "deza-vezi");
  // A relative XDG_CONFIG_HOME is ignored as if unset, and so is an empty one two lines below;
  // both fall back to HOME/.config.
  env.set("XDG_CONFIG_HOME", "relative/xdg");
  EXPECT_EQ(*config::config_dir_path(), tmp / "home" / ".config" / "deza-vezi");
  env.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(*config::config_dir_path(), tmp / "home" / ".config" / "deza-vezi");

  // HOME empty or unset: the password database's home.
  env.unset("XDG_CONFIG_HOME");
  // When HOME is empty or unset, the expected directory comes from the password entry of the
  // current user. The loop checks both cases against that entry.
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  for (bool empty : {true, false}) {
    if (empty) env.set("HOME", "");
    else env.unset("HOME");
    EXPECT_EQ(*config::config_dir_path(), std::filesystem::path(pw->pw_dir) / ".config" / "deza-vezi");
  }
}

TEST(ConfigPaths, CreationFailureAndSymlinkedProfile) {
  testkit::TempDir tmp;
  testkit::EnvGuard env;
  testkit::write_file(tmp / "file", "x");
  // The parent path element is a regular file, so creating the directory fails with ENOTDIR.
  env.set("DEZA_VEZI_DIR", (tmp / "file" / "p").string());
  auto dir = config::config_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "create config dir: Not a directory");
  // run_lock_path and device_id both return the same creation error unchanged, not an error of
  // their own.
  EXPECT_EQ(config::run_lock_path().error(), "create config dir: Not a directory");
  EXPECT_EQ(config::device_id().error(), "create config dir: Not a directory");

  // A link to a directory is followed, and an existing mode is left alone.
  std::filesystem::create_directory(tmp / "real");
  std::filesystem::permissions(tmp / "real", std::filesystem::perms(0700));
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  env.set("DEZA_VEZI_DIR", (tmp / "link").string());
  ASSERT_TRUE(config::config_dir().ok());
  EXPECT_EQ(host_test::mode_of(tmp / "real"), 0700u);
  auto id = config::device_id();
  ASSERT_TRUE(id.ok()) << id.error();
  // The id is written through the link, so it lands in the real directory.
  EXPECT_EQ(testkit::read_file(tmp / "real" / "device-id"), *id);
}

TEST(ConfigPaths, UuidsAreVersion4InCanonicalForm) {
  std::set<std::string> seen;
  // 200 draws must all match kUuid and must all differ. The set only reaches size 200 if no value
  // repeats.
  for (int i = 0; i < 200; ++i) {
    auto u = config::new_uuid();
    ASSERT_TRUE(u.ok()) << u.error();
    ASSERT_EQ(u->size(), 36u);
    EXPECT_TRUE(std::regex_match(*u, kUuid)) << *u;
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ConfigPaths, DeviceIdIsCreatedOnceWithoutALineBreak) {
  Profile p;
  host_test::UmaskGuard mask(0027);
  // Probing must neither fail nor create anything when the file is missing.
  auto none = config::device_id_if_present();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(std::filesystem::exists(p.id_file()));

  auto id = config::device_id();
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_TRUE(std::regex_match(*id, kUuid));
  EXPECT_EQ(testkit::read_file(p.id_file()), *id);
  EXPECT_EQ(host_test::mode_of(p.id_file()), 0640u);
  // A second call returns the stored id instead of generating a new one.
  EXPECT_EQ(*config::device_id(), *id);
  EXPECT_EQ(**config::device_id_if_present(), *id);
  // No temporary is left beside it.
  int entries = 0;
  // The comparison adds 1 for each entry not named device-id, so any file left behind by the write
  // makes the count non-zero.
  for (auto& e : std::filesystem::directory_iterator(p.dir)) entries += e.path().filename() != "device-id";
  EXPECT_EQ(entries, 0);
}

TEST(ConfigPaths, DeviceIdFileContents) {
  Profile p;
  std::filesystem::create_directories(p.dir);
  // Surrounding whitespace, including the non-ASCII bytes around "id" in the third case, is
  // trimmed. Any non-blank text is accepted even if it is not a UUID. Empty or whitespace-only
  // content reads as absent.
  struct Case {
    std::string content;
    std::optional<std::string> want;
  } cases[] = {
      {"  abc\n", "abc"},
      {"not-a-uuid-at-all", "not-a-uuid-at-all"},
      {"\xc2\xa0id\xc2\xa0", "id"},
      {"", std::nullopt},
      {" \t\r\n ", std::nullopt},
  };
  for (auto& c : cases) {
    testkit::write_file(p.id_file(), c.content);
    auto r = config::device_id_if_present();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.want) << "'" << c.content << "'";
    EXPECT_EQ(testkit::read_file(p.id_file()), c.content);  // reading never writes
  }
  // A blank file is replaced by a fresh id on the next device_id.
  auto id = config::device_id();
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_TRUE(std::regex_match(*id, kUuid));
  EXPECT_EQ(testkit::read_file(p.id_file()), *id);
}

TEST(ConfigPaths, UnreadableDeviceIdIsAnErrorAndIsLeftAlone) {
  Profile p;
  std::filesystem::create_directories(p.id_file());  // a directory in its place
  auto r = config::device_id();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "read " + p.id_file().string() + ": Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(p.id_file()));

  std::filesystem::remove(p.id_file());
  // Bytes that are not valid UTF-8 are also a read error rather than a blank file, and the file is
  // left unchanged.
  testkit::write_file(p.id_file(), "\xff\xfe id");
  r = config::device_id();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "read " + p.id_file().string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(testkit::read_file(p.id_file()), "\xff\xfe id");
}

// Processes that need the id at the same moment agree on one, whether the
// file is missing or blank.
TEST(ConfigPaths, RacingProcessesAgreeOnOneDeviceId) {
  // Each pass uses a fresh Profile: first with no file at all, then with a file holding only a
  // newline.
  for (bool blank : {false, true}) {
    Profile p;
    std::filesystem::create_directories(p.dir);
    if (blank) testkit::write_file(p.id_file(), "\n");
    constexpr int kProcs = 6;
    int fds[2];
    // fds carries one line from each child back to the parent. go is a start barrier: every child
    // blocks reading it until the parent closes the last write end, which makes all of those reads
    // return at end-of-file at once.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        // Each child first closes its inherited copy of go's write end, since any open copy would
        // keep the barrier read from ever ending. The child ends with _exit, so Profile's
        // destructors and the test framework's exit handlers never run in it, and the shared
        // temporary directory stays in place for the other processes.
        char c;
        (void)::read(go[0], &c, 1);  // start together
        auto id = config::device_id();
        // A failing call is written as an "ERR" line, which then counts as a second distinct entry
        // and fails the assertion below.
        std::string line = (id.ok() ? *id : "ERR " + id.error()) + "\n";
        (void)::write(fds[1], line.data(), line.size());
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    ::close(fds[1]);
    ::close(go[0]);
    ::close(go[1]);  // releases every child at once
    // The read loop only reaches end-of-file because the parent closed its own fds[1] above and
    // each child's copy closes when that child exits.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
    std::set<std::string> ids;
    std::size_t pos = 0;
    // Every child's line ends in '\n', so find never returns npos here. If any child wrote
    // nothing, the set stays smaller than expected only when the others agree; six matching ids
    // collapse to one entry.
    while (pos < out.size()) {
      auto nl = out.find('\n', pos);
      ids.insert(out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    ASSERT_EQ(ids.size(), 1u) << (blank ? "blank: " : "missing: ") << out;
    EXPECT_TRUE(std::regex_match(*ids.begin(), kUuid)) << *ids.begin();
    // The file on disk holds exactly the agreed id, with no line break.
    EXPECT_EQ(testkit::read_file(p.id_file()), *ids.begin());
  }
}

TEST(ConfigPaths, DefaultDeviceNameIsTheHostName) {
  auto h = reda_vovu_zira::hw::host_name();
  // When host_name yields no value, the fallback name "deza-vezi-node" is expected.
  EXPECT_EQ(config::default_device_name(), h.value_or("deza-vezi-node"));
}

}  // namespace paths_test
