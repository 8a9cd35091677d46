// `service install` and `service uninstall` through the real program with the
// systemctl and loginctl stand-ins: unit files byte for byte, every call the
// stand-ins saw, and refusals that write nothing and call nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <sstream>

#include "pair/support.hpp"

namespace service_install_test {

namespace fs = std::filesystem;
using pair_test::Bench;

// The stand-ins' calls, one line each: the program and its arguments.
std::vector<std::string> calls(const Bench& b) {
  // The log holds one line naming the program, then "arg:" lines, then "env:" lines, which are
  // skipped, and a "--" line that ends the call. For example, "systemctl", "arg:--user",
  // "arg:daemon-reload", "--" gives "systemctl --user daemon-reload".
  std::vector<std::string> out;
  std::string current;
  std::istringstream log(pair_test::slurp(b.log()) == "<missing>" ? "" : pair_test::slurp(b.log()));
  for (std::string line; std::getline(log, line);) {
    if (line == "--") {
      out.push_back(current);
      current.clear();
    } else if (line.rfind("arg:", 0) == 0) {
      current += " " + line.substr(4);
    } else if (line.rfind("env:", 0) != 0) {
      current = line;
    }
  }
  return out;
}

// Runs the test build with the bench's environment changed by `set` and `unset`.
testkit::RunResult run(const Bench& b, const std::vector<std::string>& args, const std::vector<std::string>& set = {},
                       const std::vector<std::string>& unset = {}, const std::vector<std::string>& prefix = {}) {
  // `prefix` goes before the program, for instance setpriv and its options, so the program runs
  // under that account.
  std::vector<std::string> argv = prefix;
  argv.push_back(pair_test::test_program());
  argv.insert(argv.end(), args.begin(), args.end());
  testkit::RunOptions o;
  o.env = b.env();
  o.env.insert(o.env.end(), set.begin(), set.end());
  // A later entry for the same name wins; names in `unset` go.
  std::map<std::string, std::string> last;
  // The key is the text before the first '=', so "PATH=/a" followed later by "PATH=/b" keeps "/b".
  // Iterating the map then orders the entries by name.
  for (const auto& e : o.env) last[e.substr(0, e.find('='))] = e;
  o.env.clear();
  for (auto& [name, entry] : last)
    if (std::find(unset.begin(), unset.end(), name) == unset.end()) o.env.push_back(entry);
  // Names in `unset` are handed to the run as well as being dropped from the list above.
  o.unset_env = unset;
  // These two names are removed from the child's environment unless a test sets them, so the
  // environment the tests run in does not reach the program.
  for (const char* name : {"DEZA_VEZI_TOKEN", "SUDO_USER"})
    if (!last.count(name)) o.unset_env.push_back(name);
  return testkit::run(argv, o);
}

// Resolved through symlinks so that it compares equal to the ExecStart path the program writes.
std::string program_path() { return fs::canonical(pair_test::test_program()).string(); }

// The exact expected user unit; the profile directory goes in unquoted, which is why the refusal
// cases below reject characters systemd would reinterpret.
std::string user_unit_text(const std::string& dir) {
  return "[Unit]\nDescription=Zolt radi node\n\n[Service]\nExecStart=" + program_path() +
         " run\nRestart=always\nRestartSec=5\nEnvironment=DEZA_VEZI_DIR=" + dir + "\n\n[Install]\nWantedBy=default.target\n";
}

std::string installed_lines(const Bench& b) {
  return "Installed systemd --user service deza-vezi.service — starts at login, restarts on crash.\n  unit: " +
         b.user_unit().string() + "\n  logs: journalctl --user -u deza-vezi.service -f\n";
}

// Shared by the "OFF" report and the "unknown" report, so both describe the consequence in the
// same words.
constexpr const char* REASON = "the service stops at logout and does not start at boot until someone logs in";

TEST(ServiceInstall, UserUnitLineForLineWithEachLingerReport) {
  const std::string uid = std::to_string(::getuid());
  struct Case {
    std::vector<std::string> env;
    std::string report;
    bool enables;
  } cases[] = {
      {{"DV_LOGINCTL_LINGER=yes"}, "  linger: on — survives logout, starts at boot.\n", false},
      {{"DV_LOGINCTL_LINGER=no"}, "  linger: enabled — survives logout, starts at boot.\n", true},
      {{"DV_LOGINCTL_LINGER=no", "DV_LOGINCTL_ENABLE_FAIL=1"},
       std::string("  linger: OFF — ") + REASON + "\n          Enable it: loginctl enable-linger   (or: sudo loginctl enable-linger " +
           uid + ")\n",
       true},
      {{"DV_LOGINCTL_LINGER=maybe"},
       "  linger: unknown — `loginctl show-user " + uid + " -p Linger` answers it; `no` means " + REASON + "\n", false},
      {{"DV_LOGINCTL_FAIL=1"},
       "  linger: unknown — `loginctl show-user " + uid + " -p Linger` answers it; `no` means " + REASON + "\n", false},
  };
  for (const auto& c : cases) {
    Bench b;
    // The old mask is restored right after the run so that the rest of the loop and later tests
    // see it unchanged.
    const mode_t old = ::umask(0);  // the unit is 0644 whatever the umask
    auto r = run(b, {"service", "install"}, c.env);
    ::umask(old);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, installed_lines(b) + c.report);
    EXPECT_EQ(testkit::read_file(b.user_unit()), user_unit_text(b.dir.string()));
    struct stat st {};
    ASSERT_EQ(::lstat(b.user_unit().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The expected order: the manager check, a reload, enable and start, then the linger query. A
    // "no" answer adds an enable-linger attempt, which still appears in the log when it fails.
    std::vector<std::string> want{"systemctl --user is-system-running", "systemctl --user daemon-reload",
                                  "systemctl --user enable --now deza-vezi.service",
                                  "loginctl show-user " + uid + " -p Linger"};
    if (c.enables) want.push_back("loginctl --no-ask-password enable-linger");
    EXPECT_EQ(calls(b), want) << c.report;
    // Nothing but the unit in its directory (no temporary sibling left).
    EXPECT_EQ(std::distance(fs::directory_iterator(b.user_unit().parent_path()), fs::directory_iterator()), 1);
  }
}

// A failed enable exits 1 but leaves the unit file in place; a second install rewrites even
// corrupted content, and the log then holds two reloads and two enables.
TEST(ServiceInstall, EnableFailureKeepsTheUnitAndASecondInstallRepairs) {
  Bench b;
  auto r = run(b, {"service", "install"}, {"DV_SYSTEMCTL_FAIL=enable"});
  EXPECT_EQ(r.status, 1);
  // systemctl's own complaint comes first, on the inherited stream.
  EXPECT_EQ(r.err, "Failed to enable deza-vezi.service: stand-in failure\n"
                   "error: systemctl --user enable --now deza-vezi.service failed\n");
  EXPECT_EQ(testkit::read_file(b.user_unit()), user_unit_text(b.dir.string()));
  // Overwriting the unit proves that the second install writes it again instead of keeping
  // whatever is already there.
  testkit::write_file(b.user_unit(), "stale");
  auto again = run(b, {"service", "install"}, {"DV_LOGINCTL_LINGER=yes"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(testkit::read_file(b.user_unit()), user_unit_text(b.dir.string()));
  const auto seen = calls(b);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "systemctl --user enable --now deza-vezi.service"), 2);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "systemctl --user daemon-reload"), 2);
}

TEST(ServiceInstall, UnsafeProfileDirectoryIsRefusedBeforeAnything) {
  // Two refusal texts: one for an empty value or a control character, and a wider one for
  // characters that systemd would reinterpret inside a unit line.
  const std::string control =
      "DEZA_VEZI_DIR is empty or holds a control character — refusing to write it into a service definition";
  const std::string wider =
      "DEZA_VEZI_DIR holds white space, %, $, a quote or a backslash, which systemd would reinterpret — refusing to "
      "write it into a service definition";
  struct Case {
    std::string name;  // appended to the profile path
    std::string error;
  } cases[] = {
      {"\ttab", control}, {"\nnewline", control}, {" space", wider}, {"%i", wider}, {"$HOME", wider},
      {"\"quote", wider}, {"'quote", wider},      {"\\back", wider},
  };
  for (const auto& c : cases) {
    Bench b;
    // Each name follows a literal "p", for example "<home>/p%i" or "<home>/p$HOME".
    auto r = run(b, {"service", "install"}, {"DEZA_VEZI_DIR=" + (b.home / ("p" + c.name)).string()});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "error: " + c.error + "\n") << c.name;
    EXPECT_FALSE(fs::exists(b.home / "xdg" / "systemd")) << c.name;
    EXPECT_TRUE(calls(b).empty()) << c.name;
  }
  Bench b;
  // An empty DEZA_VEZI_DIR gets the control-character refusal.
  auto r = run(b, {"service", "install"}, {"DEZA_VEZI_DIR="});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: " + control + "\n");
  EXPECT_FALSE(fs::exists(b.home / "xdg" / "systemd"));
}

TEST(ServiceInstall, NoUserManagerIsRefused) {
  const std::string refusal =
      "error: no `systemd --user` manager here (a container, or a login without logind). Keep the node up another "
      "way: `deza-vezi run --daemon` (detached; `deza-vezi stop` ends it), or a system unit that runs as you: `sudo "
      "-E deza-vezi service install --system` — pair with `--token-store file` first, a system unit has no session "
      "keychain\n";
  // An empty answer, "offline" and blanks all mean there is no user manager. Only the running
  // check is made, and no unit is written.
  for (const char* answer : {"", "offline", "  "}) {
    Bench b;
    auto r = run(b, {"service", "install"}, {std::string("DV_SYSTEMCTL_RUNNING=") + answer});
    EXPECT_EQ(r.status, 1) << answer;
    EXPECT_EQ(r.err, refusal) << answer;
    EXPECT_FALSE(fs::exists(b.user_unit()));
    EXPECT_EQ(calls(b), std::vector<std::string>{"systemctl --user is-system-running"});
  }
  {
    Bench b;  // a degraded manager is still a manager
    auto r = run(b, {"service", "install"}, {"DV_SYSTEMCTL_RUNNING=degraded", "DV_LOGINCTL_LINGER=yes"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  if (::access("/usr/bin/systemctl", X_OK) == 0 && testkit::run({"/usr/bin/systemctl", "--user", "is-system-running"}).out == "offline\n") {
    Bench b;  // this machine's own systemctl, where no user manager runs
    auto r = run(b, {"service", "install"}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal);
    EXPECT_FALSE(fs::exists(b.user_unit()));
  }
}

TEST(ServiceInstall, OtherScopeAndLinkedUnitsAreRefused) {
  {
    Bench b;
    // An existing system unit blocks a user install, and the error names that file.
    fs::create_directories(b.system_unit().parent_path());
    testkit::write_file(b.system_unit(), "system");
    auto r = run(b, {"service", "install"});
    EXPECT_EQ(r.err, "error: a systemd system service is already installed (" + b.system_unit().string() +
                         ") — `deza-vezi service uninstall` first\n");
    // Both files: the user unit is the installed one.
    fs::create_directories(b.user_unit().parent_path());
    testkit::write_file(b.user_unit(), "user");
    r = run(b, {"service", "install", "--system"}, {"SUDO_USER=nobody"});
    EXPECT_EQ(r.err, "error: a systemd --user service is already installed (" + b.user_unit().string() +
                         ") — `deza-vezi service uninstall` first\n");
    EXPECT_EQ(testkit::read_file(b.system_unit()), "system");
    EXPECT_EQ(testkit::read_file(b.user_unit()), "user");
    EXPECT_TRUE(calls(b).empty());
  }
  // A symlink at the unit path, whether masked to /dev/null or linked elsewhere, is refused. Its
  // target's content and the link itself stay as they were.
  for (const bool masked : {false, true}) {
    Bench b;
    testkit::write_file(b.home / "elsewhere", "keep");
    fs::create_directories(b.user_unit().parent_path());
    fs::create_symlink(masked ? fs::path("/dev/null") : b.home / "elsewhere", b.user_unit());
    auto r = run(b, {"service", "install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + b.user_unit().string() +
                         " is a symbolic link (a linked or masked unit) — refusing to write through it; remove it first\n");
    EXPECT_EQ(testkit::read_file(b.home / "elsewhere"), "keep");
    EXPECT_TRUE(fs::is_symlink(b.user_unit()));
  }
}

TEST(ServiceInstall, RelativeConfigHomeFallsBackToHome) {
  Bench b;
  // A relative XDG_CONFIG_HOME is ignored, and the unit goes under ~/.config instead.
  auto r = run(b, {"service", "install"}, {"XDG_CONFIG_HOME=relative/dir", "DV_LOGINCTL_LINGER=yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path unit = b.home / ".config" / "systemd" / "user" / "deza-vezi.service";
  EXPECT_EQ(testkit::read_file(unit), user_unit_text(b.dir.string()));
}

TEST(ServiceInstall, SystemUnitRunsAsTheSudoUser) {
  // The system scope needs root to write /etc/systemd/system, so this test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string sudo =
      "error: run it through `sudo` from the account that will run the node — the unit runs as that account "
      "(SUDO_USER), never as root\n";
  struct Case {
    std::vector<std::string> set;
    std::vector<std::string> unset;
    std::string err;
  } cases[] = {
      {{}, {}, sudo},
      {{"SUDO_USER=root"}, {}, sudo},
      {{"SUDO_USER="}, {}, sudo},
      {{"SUDO_USER=a b"}, {}, "error: SUDO_USER 'a b' is not a user name this build writes into a unit\n"},
      {{"SUDO_USER=jos\xc3\xa9"}, {}, "error: SUDO_USER 'jos\xc3\xa9' is not a user name this build writes into a unit\n"},
      {{"SUDO_USER=no-such-user-42"}, {"DEZA_VEZI_DIR"}, "error: no account named 'no-such-user-42' on this machine\n"},
  };
  for (const auto& c : cases) {
    Bench b;
    // The block that calls `write_config("")` expects the keychain refusal, so the default config
    // written here gets past that check to the SUDO_USER checks.
    b.write_config();
    auto r = run(b, {"service", "install", "--system"}, c.set, c.unset);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(b.system_unit()));
    EXPECT_TRUE(calls(b).empty());
  }
  {
    Bench b;  // the keychain store (also the default) has no session for a system unit
    b.write_config("");
    auto r = run(b, {"service", "install", "--system"}, {"SUDO_USER=nobody"});
    EXPECT_EQ(r.err, "error: a system unit has no session keychain to read the token from: pair the profile at " +
                         b.dir.string() + " with `deza-vezi pair --token-store file` first\n");
    EXPECT_FALSE(fs::exists(b.system_unit()));
  }
  {
    Bench b;  // the profile is only resolved, never created, by a system install
    const fs::path absent = b.home / "never-made";
    auto r = run(b, {"service", "install", "--system"}, {"SUDO_USER=nobody", "DEZA_VEZI_DIR=" + absent.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(absent));
  }
  // The success path: the unit runs as SUDO_USER, waits for network-online, targets multi-user,
  // and systemctl is called without --user.
  Bench b;
  b.write_config();
  auto r = run(b, {"service", "install", "--system"}, {"SUDO_USER=nobody"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Installed systemd system service deza-vezi.service — starts at boot, restarts on crash.\n  unit: " +
                       b.system_unit().string() + "\n  logs: journalctl -u deza-vezi.service -f\n");
  EXPECT_EQ(testkit::read_file(b.system_unit()),
            "[Unit]\nDescription=Zolt radi node\nAfter=network-online.target\nWants=network-online.target\n\n[Service]\n"
            "User=nobody\nExecStart=" +
                program_path() + " run\nRestart=always\nRestartSec=5\nEnvironment=DEZA_VEZI_DIR=" + b.dir.string() +
                "\n\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(calls(b), (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable --now deza-vezi.service"}));

  // Removed again, without --user.
  auto u = run(b, {"service", "uninstall"});
  EXPECT_EQ(u.out, "Removed systemd system service deza-vezi.service.\n");
  EXPECT_FALSE(fs::exists(b.system_unit()));
  // Only the last two calls are compared, because the log still holds the calls from the install.
  auto seen = calls(b);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
            (std::vector<std::string>{"systemctl disable --now deza-vezi.service", "systemctl daemon-reload"}));
}

TEST(ServiceInstall, NotRootIsRefusedForTheSystemScope) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  Bench b;
  // The unprivileged account must reach the program and the unit directory.
  fs::permissions(b.home.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  // setpriv drops to uid and gid 65534 with no supplementary groups, so the program runs without
  // root.
  const std::vector<std::string> as_nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto r = run(b, {"service", "install", "--system"}, {"SUDO_USER=nobody"}, {}, as_nobody);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err,
            "error: a system unit is written under /etc/systemd/system, which needs root: `sudo -E deza-vezi service "
            "install --system` (-E keeps DEZA_VEZI_DIR)\n");
  fs::create_directories(b.system_unit().parent_path());
  testkit::write_file(b.system_unit(), "system");
  // The unit directory and file can be read by others but not written, so an unprivileged
  // uninstall can see the unit yet must refuse to remove it, leaving the content unchanged.
  fs::permissions(b.system_unit().parent_path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(b.system_unit(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  auto u = run(b, {"service", "uninstall"}, {}, {}, as_nobody);
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.err, "error: the system unit needs root to remove: `sudo deza-vezi service uninstall`\n");
  EXPECT_EQ(testkit::read_file(b.system_unit()), "system");
}

TEST(ServiceUninstall, RemovesWhatIsThereAndGoesPastSystemdsComplaints) {
  Bench b;
  // A successful install comes first, so that uninstall has a unit to remove.
  ASSERT_EQ(run(b, {"service", "install"}, {"DV_LOGINCTL_LINGER=yes"}).status, 0);
  // systemd no longer knows the unit: the failed disable is ignored.
  auto r = run(b, {"service", "uninstall"}, {"DV_SYSTEMCTL_FAIL=disable"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed systemd --user service deza-vezi.service.\n");
  EXPECT_FALSE(fs::exists(b.user_unit()));
  auto seen = calls(b);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
            (std::vector<std::string>{"systemctl --user disable --now deza-vezi.service", "systemctl --user daemon-reload"}));
  // Removed by hand: nothing installed, nothing asked of systemd.
  const auto before = calls(b).size();
  r = run(b, {"service", "uninstall"});
  EXPECT_EQ(r.out, "No systemd service installed.\n");
  EXPECT_EQ(calls(b).size(), before);
}

}  // namespace service_install_test
