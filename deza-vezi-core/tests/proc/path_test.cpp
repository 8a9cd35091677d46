/*
 * Checks how the PATH for child processes is built: compose_path merges own PATH, login-shell
 * pieces and home tool directories with the fixed list, nvm_bin_dirs orders node version
 * directories, probe_shell_dirs runs a shell in two forms and parses what it prints, and
 * augmented_path reads the environment overrides on each call. Shell tests write /bin/sh scripts
 * into a temporary directory, and each run leaves files named with its pid that are read back to
 * see how it was started and whether its descendants survived.
 */
#include "proc/path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "proc/env.hpp"
#include "proc_testing.hpp"
#include "testkit/testkit.hpp"

namespace path_test {

namespace proc = reda_vovu_zira::proc;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Directories added after own PATH and the shell pieces, in this order; one already listed earlier
// is skipped.
const std::string fixed = "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin";

fs::path script(const testkit::TempDir& dir, const std::string& name, const std::string& body) {
  auto p = dir / name;
  testkit::write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// rfind(prefix, 0) == 0 tests for a prefix; results come in directory_iterator order, which is
// unsorted, so callers sort or only count them.
std::vector<std::string> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(testkit::read_file(e.path()));
  return out;
}

}  // namespace

// Each case is (own PATH, shell pieces, home): empty pieces vanish and only the first copy stays,
// so "/a::/b:/a" gives "/a:/b:" before the fixed list; directories compare as text, so "/usr/bin/"
// does not match "/usr/bin".
TEST(ProcPath, ComposesInOrderWithoutRepeats) {
  struct Case {
    const char* name;
    proc::PathSources src;
    std::string want;
  };
  const Case cases[] = {
      {"own PATH with an empty piece and a repeat, silent shell, no HOME",
       {"/a::/b:/a", {}, std::nullopt},
       "/a:/b:" + fixed},
      {"a fixed directory keeps its own position", {"/usr/bin:/x", {}, std::nullopt}, "/usr/bin:/x:/usr/local/bin:/opt/homebrew/bin:/bin"},
      {"a trailing slash is another text", {"/usr/bin/", {}, std::nullopt}, "/usr/bin/:" + fixed},
      {"no PATH: shell directories come first", {std::nullopt, {"/s1", "", "/s2", "/s1"}, std::nullopt}, "/s1:/s2:" + fixed},
      {"shell pieces follow own PATH and may repeat it", {"/a", {"/a", "/s"}, std::nullopt}, "/a:/s:" + fixed},
      {"text before the PATH stays part of a piece", {std::nullopt, {"Welcome\n/x", "/y"}, std::nullopt}, "Welcome\n/x:/y:" + fixed},
      {"HOME without nvm", {"/a", {}, fs::path("/nonexistent/home")},
       "/a:" + fixed + ":/nonexistent/home/.local/bin:/nonexistent/home/.cargo/bin"},
  };
  for (const Case& k : cases) EXPECT_EQ(proc::compose_path(k.src), k.want) << k.name;
}

TEST(ProcPath, NodeVersionsNewestFirst) {
  testkit::TempDir home;
  auto base = home / ".nvm/versions/node";
  for (const char* v : {"v18.20.4", "v20.11.1", "v20.9.0", "22.3.0", "garbage", "vv9.0.0", "v1.2.3", "1.2.3"})
    fs::create_directories(base / v / "bin");
  auto dirs = proc::nvm_bin_dirs(home.path());
  auto bin = [&](const char* v) { return (base / v / "bin").string(); };
  ASSERT_EQ(dirs.size(), 8u);
  // Components compare as numbers, so v20.11.1 precedes v20.9.0; a leading v is optional and
  // "vv9.0.0" still sorts as 9.0.0, between 18 and the 1.2.3 pair.
  EXPECT_EQ(std::vector<std::string>(dirs.begin(), dirs.begin() + 5),
            (std::vector<std::string>{bin("22.3.0"), bin("v20.11.1"), bin("v20.9.0"), bin("v18.20.4"), bin("vv9.0.0")}));
  // Equal versions keep the listing order.
  std::vector<std::string> listed;
  // The two equal versions keep listing order, which the filesystem decides, so the expected order
  // is read from a fresh listing.
  for (const auto& e : fs::directory_iterator(base)) {
    auto n = e.path().filename().string();
    if (n == "v1.2.3" || n == "1.2.3") listed.push_back((e.path() / "bin").string());
  }
  EXPECT_EQ(std::vector<std::string>(dirs.begin() + 5, dirs.begin() + 7), listed);
  EXPECT_EQ(dirs[7], bin("garbage"));

  // In the whole PATH they follow the home tool directories.
  auto path = proc::compose_path({"/a", {}, home.path()});
  // Only the prefix is compared, since the older nvm directories follow it.
  const std::string head = "/a:" + fixed + ":" + (home / ".local/bin").string() + ":" +
                           (home / ".cargo/bin").string() + ":" + bin("22.3.0") + ":";
  EXPECT_EQ(path.substr(0, head.size()), head);

  // An unreadable version directory only shortens the result.
  EXPECT_TRUE(proc::nvm_bin_dirs(home / "nowhere").empty());
}

TEST(ProcPath, ShellProbesNoisySilentAndSessionOfTheirOwn) {
  testkit::TempDir dir;
  const std::string d = dir.path().string();
  // Each run logs its arguments, field 6 of /proc/<pid>/stat (the session id), its pid, where
  // stdin and stderr point and the token it inherited, then prints a greeting and a PATH that
  // differs between the -l and plain forms.
  auto noisy = script(dir, "noisy",
                      "f=\"" + d + "/call.$$\"\n"
                      "echo \"$*\" > \"$f\"\n"
                      "cut -d' ' -f6 /proc/$$/stat >> \"$f\"\n"
                      "echo $$ >> \"$f\"\n"
                      "readlink /proc/$$/fd/0 >> \"$f\"\n"
                      "readlink /proc/$$/fd/2 >> \"$f\"\n"
                      "echo \"token=${DEZA_VEZI_TOKEN:-}\" >> \"$f\"\n"
                      "echo 'Welcome to the machine'\n"
                      "if [ \"$1\" = -l ]; then echo '  /login/a:/login/b  '; else echo '/plain/c'; fi\n");
  // The token is set through the override to show the probe withholds it; the destructor reverts
  // it even if an ASSERT ends the test.
  struct TokenOverride {
    TokenOverride() { proc::env::set(proc::env::token_var, "must-not-leak"); }
    ~TokenOverride() { proc::env::revert(proc::env::token_var); }
  } token;

  // The login form's pieces come before the plain form's, each output split on ':'.
  auto dirs = proc::probe_shell_dirs(noisy.string());
  // Only the text around the whole output is trimmed.
  EXPECT_EQ(dirs, (std::vector<std::string>{"Welcome to the machine\n  /login/a", "/login/b",
                                            "Welcome to the machine\n/plain/c"}));
  auto calls = files_starting(dir.path(), "call.");
  ASSERT_EQ(calls.size(), 2u);
  std::sort(calls.begin(), calls.end());
  for (const auto& c : calls) {
    std::istringstream in(c);
    std::string args, sid, pid, fd0, fd2, tok;
    std::getline(in, args);
    std::getline(in, sid);
    std::getline(in, pid);
    std::getline(in, fd0);
    std::getline(in, fd2);
    std::getline(in, tok);
    EXPECT_TRUE(args == "-i -c printenv PATH" || args == "-l -i -c printenv PATH") << args;
    EXPECT_EQ(sid, pid) << "the shell leads a session of its own";
    EXPECT_EQ(fd0, "/dev/null");
    EXPECT_EQ(fd2, "/dev/null");
    EXPECT_EQ(tok, "token=");
  }
  // Each file starts with "-i" or "-l", so different prefixes mean each form ran once.
  EXPECT_NE(calls[0].substr(0, 2), calls[1].substr(0, 2));  // both forms ran

  auto silent = script(dir, "silent", "echo '   '\n");
  EXPECT_TRUE(proc::probe_shell_dirs(silent.string()).empty());
  // A shell that cannot be started also yields an empty list, not an error.
  EXPECT_TRUE(proc::probe_shell_dirs((dir / "missing-shell").string()).empty());
  EXPECT_TRUE(proc_testing::our_zombies().empty());
}

TEST(ProcPath, HangingShellIsKilledWithItsGroup) {
  testkit::TempDir dir;
  const std::string d = dir.path().string();
  // Prints a PATH but never ends, ignores SIGTERM, and keeps a background
  // process that holds the output pipe.
  auto hang = script(dir, "hang",
                     "trap '' TERM\n"
                     "date +%s%N > \"" + d + "/start.$$\"\n"
                     "sleep 30 & echo $! > \"" + d + "/bg.$$\"\n"
                     "echo /hang/bin\n"
                     "exec sleep 30\n");
  // SIGTERM is ignored, so the probe must outlast the 300 ms timeout and its 50 ms grace before
  // the group ends; the /hang/bin line already printed is discarded.
  proc::ShellProbeLimits limits;
  limits.timeout = 300ms;
  limits.term_grace = 50ms;
  auto t0 = std::chrono::steady_clock::now();
  auto dirs = proc::probe_shell_dirs(hang.string(), limits);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(dirs.empty());
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  // The two probes ran at the same time: the second started before the first was killed.
  auto starts = files_starting(dir.path(), "start.");
  ASSERT_EQ(starts.size(), 2u);
  // Stamps are nanoseconds from date +%N; a gap under the timeout means the two runs overlapped.
  auto gap_ns = std::llabs(std::stoll(starts[0]) - std::stoll(starts[1]));
  EXPECT_LT(gap_ns, 300'000'000);
  auto bgs = files_starting(dir.path(), "bg.");
  ASSERT_EQ(bgs.size(), 2u);
  // Each background sleep shares the shell's group and holds the pipe, so its death shows the
  // group was signalled, not just the shell.
  for (const auto& b : bgs) {
    pid_t bg = std::stoi(b);
    EXPECT_TRUE(proc_testing::eventually([&] { return !proc_testing::alive(bg); })) << bg;
  }
  EXPECT_TRUE(proc_testing::our_zombies().empty());
}

TEST(ProcPath, AugmentedPathReadsTheEnvironmentEachTime) {
  // The login shell here is the silent fake (see fake_login_shell.cpp).
  EXPECT_TRUE(proc::login_shell_dirs().empty());
  testkit::TempDir home;
  // Only the version directory exists, yet v20.0.0/bin is expected below, so the bin path is
  // formed without checking that it exists.
  fs::create_directories(home / ".nvm/versions/node/v20.0.0");
  struct Overrides {
    ~Overrides() {
      proc::env::revert("PATH");
      proc::env::revert("HOME");
    }
  } restore;
  proc::env::set("PATH", "/first:/usr/bin");
  proc::env::set("HOME", home.path().string());
  // /usr/bin keeps its place from own PATH and is dropped from the fixed part; the home and node
  // directories follow.
  EXPECT_EQ(proc::augmented_path(), "/first:/usr/bin:/usr/local/bin:/opt/homebrew/bin:/bin:" +
                                        (home / ".local/bin").string() + ":" + (home / ".cargo/bin").string() + ":" +
                                        (home / ".nvm/versions/node/v20.0.0/bin").string());
  proc::env::unset("HOME");
  proc::env::set("PATH", std::string("/ok:/bad\xff"));  // not valid UTF-8: ignored
  EXPECT_EQ(proc::augmented_path(), fixed);
  // An empty HOME adds no home directories, like an unset one.
  proc::env::set("HOME", "");
  proc::env::set("PATH", "/p");
  EXPECT_EQ(proc::augmented_path(), "/p:" + fixed);
}

}  // namespace path_test
