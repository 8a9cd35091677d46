/*
 * Installs, inspects, restarts and removes a systemd unit that runs this program's `run` command,
 * either for the user or system-wide. install checks every value it writes into the unit through
 * unit_safe and checks the preconditions of the chosen scope. Only then does it write the file
 * atomically through write_unit and enable it with systemctl. The platform helpers find the
 * installed unit by trying the user path before the system path. They read its state, its pinned
 * DEZA_VEZI_DIR line and the login's linger flag by running systemctl or loginctl through query,
 * with a time limit and captured output.
 */
#include "service/service.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "build_settings.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "config/token.hpp"
#include "host/fs.hpp"
#include "host/text.hpp"
#include "proc/capture.hpp"
#include "proc/env.hpp"

namespace deza_vezi::service {
namespace {

namespace fs = std::filesystem;
namespace proc = reda_vovu_zira::proc;
using reda_vovu_zira::fail;
using reda_vovu_zira::host::trim_space;

constexpr std::string_view DIR_PREFIX = "Environment=DEZA_VEZI_DIR=";

// The per-user configuration directory: XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<fs::path> user_config_dir() {
  // A relative XDG_CONFIG_HOME is ignored. Example: "cfg" falls back to $HOME/.config. With
  // neither set, the result is nullopt, and unit_path fails for the user scope.
  if (auto xdg = proc::env::get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') return fs::path(*xdg);
  if (auto home = proc::env::get("HOME"); home && !home->empty()) return fs::path(*home) / ".config";
  return std::nullopt;
}

bool unit_exists(const fs::path& p) {
  struct stat st {};
  // stat follows links, so any failure, including a dangling link or denied access, counts as no
  // unit.
  return ::stat(p.c_str(), &st) == 0;
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  // Falls back to the path as given when it cannot be resolved (for example, it does not exist),
  // so the comparison still works on raw paths.
  return ec ? p : c;
}

// Lossy UTF-8: invalid bytes become U+FFFD.
std::string lossy(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = 1;
    const auto b = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the sequence length, and valid_utf8 checks the whole sequence. Bytes
    // 80–C1 and F5–FF get length 0 and are always replaced. A failed check emits one U+FFFD and
    // advances a single byte. Example: "a\xC3" at the end becomes "a" plus U+FFFD, because the
    // two-byte sequence runs past the end.
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b >= 0xE0 && b <= 0xEF) n = 3;
    else if (b >= 0xF0 && b <= 0xF4) n = 4;
    else if (b >= 0x80) n = 0;
    if (n > 0 && i + n <= bytes.size() && reda_vovu_zira::host::valid_utf8(bytes.substr(i, n))) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += 1;
    }
  }
  return out;
}

proc::Command command(std::string program, std::vector<std::string> args) {
  proc::Command cmd(std::move(program), std::move(args));
  // The child's environment comes from for_child, with PATH inherited from this process.
  cmd.env = proc::env::for_child({}, proc::env::PathChoice::inherited);
  return cmd;
}

// A query of systemctl or loginctl: no input, its answer captured (64 KiB at
// most), its complaints dropped, 30 s at most.
Result<proc::Output> query(proc::Command cmd) {
  cmd.in = proc::Stdio::null();
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::null();
  proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  opts.max_bytes = 64 * 1024;
  return proc::run_capture(std::move(cmd), opts);
}

std::vector<std::string> scoped(Scope scope, std::vector<std::string> args) {
  // Example: scoped(user, {"is-active", UNIT}) gives {"--user", "is-active", UNIT}. The system
  // scope leaves the arguments unchanged.
  if (scope == Scope::user) args.insert(args.begin(), "--user");
  return args;
}

constexpr std::string_view NO_USER_MANAGER =
    "no `systemd --user` manager here (a container, or a login without logind). Keep the node up another way: "
    "`deza-vezi run --daemon` (detached; `deza-vezi stop` ends it), or a system unit that runs as you: `sudo -E "
    "deza-vezi service install --system` — pair with `--token-store file` first, a system unit has no session keychain";

// Writes `text` to `path` through a private sibling renamed over it, 0644
// whatever the umask. An existing link at `path` has been refused before.
Status write_unit(const fs::path& path, const std::string& text) {
  // The temporary file is a sibling in the same directory, so the final rename replaces the unit
  // in one step and readers never see a partly written file.
  std::string tmp = (path.parent_path() / ".deza-vezi.service.XXXXXX").string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail("write unit: {}", reda_vovu_zira::host::error_text(errno));
  // Unlinks the temporary file on every early return. It is disarmed only after the rename
  // succeeds.
  struct Remove {
    std::string path;
    bool armed = true;
    ~Remove() {
      if (armed) ::unlink(path.c_str());
    }
  } remove{tmp};
  std::string_view rest(text);
  int err = 0;
  // Loops over short writes and retries EINTR. The first error stops the loop and makes each later
  // step skip.
  while (!rest.empty() && err == 0) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // mkostemp creates the file 0600, so the mode is set explicitly to 0644 before the file takes
  // the unit's name.
  if (err == 0 && ::fchmod(fd, 0644) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // close runs even after an earlier error, but only the first error is reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) return fail("write unit: {}", reda_vovu_zira::host::error_text(err));
  remove.armed = false;
  return {};
}

// The account `SUDO_USER` names, checked as a unit's User= value.
Result<std::string> sudo_user() {
  const auto user = proc::env::get("SUDO_USER");
  // Missing, non-UTF-8 and empty values are refused, as is "root". A name must then pass unit_safe
  // and consist only of ASCII letters, digits, '.', '_' and '-'. Example: "ops_1" passes and "ops
  // 1" fails.
  if (!user || !reda_vovu_zira::host::valid_utf8(*user) || user->empty() || *user == "root")
    return fail(
        "run it through `sudo` from the account that will run the node — the unit runs as that account (SUDO_USER), "
        "never as root");
  bool plain = unit_safe(*user, "SUDO_USER").ok();
  for (const char c : *user) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    plain = plain && ok;
  }
  if (!plain)
    return fail("SUDO_USER '{}' is not a user name this build writes into a unit",
                reda_vovu_zira::host::visible(*user));
  return *user;
}

// The profile a system unit serves: the pinned one, else the account's default.
Result<fs::path> system_profile(const std::string& user, const std::optional<std::string>& pinned) {
  // A pinned directory is used exactly as given. Otherwise the default is
  // <home>/.config/deza-vezi, with home taken from the account's passwd entry, independent of the
  // caller's XDG_CONFIG_HOME.
  if (pinned) return fs::path(*pinned);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return fail("no account named '{}' on this machine", user);
  return fs::path(found->pw_dir) / ".config" / "deza-vezi";
}

void linger_report() {
  const auto uid = ::getuid();
  switch (platform::linger()) {
    case platform::Linger::on:
      fmt::print("  linger: on — survives logout, starts at boot.\n");
      break;
    // Tries `loginctl enable-linger` without a password prompt. Only a clean exit within the
    // query's time limit counts as enabled; otherwise the reason and the manual hint are printed.
    case platform::Linger::off: {
      auto cmd = command("loginctl", {"--no-ask-password", "enable-linger"});
      auto ran = query(std::move(cmd));
      if (ran.ok() && !ran->timed_out && ran->status.success()) {
        fmt::print("  linger: enabled — survives logout, starts at boot.\n");
      } else {
        fmt::print("  linger: OFF — {}\n", LINGER_REASON);
        fmt::print("          Enable it: {}\n", platform::enable_linger_hint());
      }
      break;
    }
    case platform::Linger::unknown:
      fmt::print("  linger: unknown — `loginctl show-user {} -p Linger` answers it; `no` means {}\n", uid,
                 LINGER_REASON);
      break;
  }
}

}  // namespace

std::string_view label(Scope scope) {
  return scope == Scope::user ? "systemd --user service" : "systemd system service";
}

Result<fs::path> unit_path(Scope scope) {
  if (scope == Scope::system) return build_settings::system_unit_dir() / UNIT;
  auto dir = user_config_dir();
  if (!dir) return fail("no config dir");
  return *dir / "systemd" / "user" / UNIT;
}

bool is_active() {
  const auto s = platform::state();
  // "loaded" counts as running alongside "active". "not installed", "unknown" and any other answer
  // count as inactive.
  return s == "active" || s == "loaded";
}

bool serves_this_profile() {
  // Compares the unit's pinned directory, or the per-user default <config>/deza-vezi when none is
  // pinned, with this process's profile. Both sides are canonicalized where possible. Any failed
  // step answers false.
  const auto unit = platform::installed_dir();
  if (!unit.installed) return false;
  auto here = config::config_dir();
  if (!here.ok()) return false;
  fs::path served;
  if (unit.pinned) {
    served = *unit.pinned;
  } else {
    auto dir = user_config_dir();
    if (!dir) return false;
    served = *dir / "deza-vezi";
  }
  return canonical_or_same(served) == canonical_or_same(*here);
}

Result<std::string> unit_safe(std::string_view value, std::string_view name) {
  bool bad = value.empty();
  // Rejects C0 controls and DEL. The encoded C1 range is checked on the lead byte together with
  // the byte after it. Example: "a\tb" fails on the tab.
  for (std::size_t i = 0; i < value.size() && !bad; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F) bad = true;
    // U+0080..U+009F arrive as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(value[i + 1]) >= 0x80)
      bad = true;
  }
  if (bad) return fail("{} is empty or holds a control character — refusing to write it into a service definition", name);
  // systemd splits on blanks and expands %, $ and escapes: none may reach a unit line.
  if (value.find_first_of(" %$\"'\\") != std::string_view::npos)
    return fail(
        "{} holds white space, %, $, a quote or a backslash, which systemd would reinterpret — refusing to write it "
        "into a service definition",
        name);
  return std::string(value);
}

std::string unit_text(Scope scope, std::string_view program, const std::optional<std::string>& pinned,
                      std::string_view user) {
  // Only system units wait for network-online and carry User=, so user is ignored for the user
  // scope. The pinned directory becomes the DIR_PREFIX line that installed_dir reads back. Values
  // are written unquoted, so callers pass them through unit_safe first.
  std::string t = "[Unit]\nDescription=Zolt radi node\n";
  if (scope == Scope::system) t += "After=network-online.target\nWants=network-online.target\n";
  t += "\n[Service]\n";
  if (scope == Scope::system) t += fmt::format("User={}\n", user);
  t += fmt::format("ExecStart={} run\nRestart=always\nRestartSec=5\n", program);
  if (pinned) t += fmt::format("{}{}\n", DIR_PREFIX, *pinned);
  t += fmt::format("\n[Install]\nWantedBy={}\n", scope == Scope::system ? "multi-user.target" : "default.target");
  return t;
}

Status install(bool system) {
  const Scope scope = system ? Scope::system : Scope::user;
  // 1: this program, written unquoted into ExecStart=.
  std::error_code ec;
  // The /proc/self/exe link resolves to the running binary. Its bytes are made lossy UTF-8 before
  // unit_safe checks them.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("locate current exe: {}", ec.message());
  DV_TRY_ASSIGN(auto program, unit_safe(lossy(exe.native()), "the path of this program"));

  // 2: the profile (a system install only resolves it: root must not create it).
  if (system) {
    DV_TRY(config::config_dir_path());
  } else {
    DV_TRY(config::config_dir());
  }

  // 3: the pinned profile directory.
  std::optional<std::string> pinned;
  // A DEZA_VEZI_DIR that is not valid UTF-8 is not pinned. A valid one must pass unit_safe, or
  // install fails.
  if (auto dir = proc::env::get("DEZA_VEZI_DIR"); dir && reda_vovu_zira::host::valid_utf8(*dir)) {
    DV_TRY_ASSIGN(auto safe, unit_safe(*dir, "DEZA_VEZI_DIR"));
    pinned = std::move(safe);
  }

  // 4: one scope at a time.
  if (const auto other = platform::installed(); other && *other != scope) {
    auto path = unit_path(*other);
    return fail("a {} is already installed ({}) — `deza-vezi service uninstall` first", label(*other),
                path.ok() ? path->string() : std::string());
  }

  // 5: a system unit runs as the account that invoked sudo, from a file token.
  std::string user;
  if (system) {
    if (::geteuid() != 0)
      return fail(
          "a system unit is written under /etc/systemd/system, which needs root: `sudo -E deza-vezi service install "
          "--system` (-E keeps DEZA_VEZI_DIR)");
    // Order matters: the invoking account decides the profile, and the profile's configuration
    // must name a file token store, else install is refused.
    DV_TRY_ASSIGN(user, sudo_user());
    DV_TRY_ASSIGN(auto profile, system_profile(user, pinned));
    DV_TRY_ASSIGN(auto cfg, config::load_at(profile));
    DV_TRY_ASSIGN(auto store, config::token_store(cfg));
    if (store != config::token::TokenStore::file)
      return fail(
          "a system unit has no session keychain to read the token from: pair the profile at {} with `deza-vezi pair "
          "--token-store file` first",
          profile.string());
  } else {
    // 6: a user unit needs a user manager that answers.
    auto ran = query(command("systemctl", {"--user", "is-system-running"}));
    // A failed or timed-out query gives an empty answer, which counts like "offline". Other
    // states, such as "degraded", are accepted.
    const std::string answer = ran.ok() && !ran->timed_out ? std::string(trim_space(lossy(ran->out.bytes))) : "";
    if (answer.empty() || answer == "offline") return fail(std::string(NO_USER_MANAGER));
  }

  // The unit's path; a link there (a linked or masked unit) is never written through.
  DV_TRY_ASSIGN(auto path, unit_path(scope));
  struct stat st {};
  // lstat looks at a link itself instead of following it. A missing file passes this check.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail("{} is a symbolic link (a linked or masked unit) — refusing to write through it; remove it first",
                path.string());

  // 7-9: only now is anything written.
  const std::string text = unit_text(scope, program, pinned, user);
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("create systemd unit dir: {}", ec.message());
  DV_TRY(write_unit(path, text));

  // 10.
  DV_TRY(platform::systemctl(scope, {"daemon-reload"}));
  // daemon-reload runs first, so systemd has read the new file before `enable --now` starts the
  // unit.
  DV_TRY(platform::systemctl(scope, {"enable", "--now", std::string(UNIT)}));

  // 11.
  if (system) {
    fmt::print("Installed systemd system service {} — starts at boot, restarts on crash.\n", UNIT);
    fmt::print("  unit: {}\n  logs: journalctl -u {} -f\n", path.string(), UNIT);
  } else {
    fmt::print("Installed systemd --user service {} — starts at login, restarts on crash.\n", UNIT);
    fmt::print("  unit: {}\n  logs: journalctl --user -u {} -f\n", path.string(), UNIT);
    // Flushed before linger_report, which may run loginctl, so the install lines come out first.
    std::fflush(stdout);
    linger_report();
  }
  std::fflush(stdout);
  return {};
}

Status status() {
  // The state is systemctl's text, made visible when standard output is a terminal.
  fmt::print("service: {}\n", reda_vovu_zira::host::visible_if(reda_vovu_zira::host::is_terminal(1), platform::state()));
  if (auto unit = platform::installed_unit()) fmt::print("unit:    {}\n", *unit);
  return {};
}

namespace platform {

std::optional<Scope> installed() {
  // The user scope is tried first, so when both unit files exist the user unit is the one
  // reported.
  for (const Scope s : {Scope::user, Scope::system}) {
    auto p = unit_path(s);
    if (p.ok() && unit_exists(*p)) return s;
  }
  return std::nullopt;
}

std::optional<std::string> installed_unit() {
  const auto scope = installed();
  if (!scope) return std::nullopt;
  auto p = unit_path(*scope);
  if (!p.ok()) return std::nullopt;
  return p->string();
}

InstalledDir installed_dir() {
  InstalledDir out;
  const auto unit = installed_unit();
  if (!unit) return out;
  std::ifstream in(*unit, std::ios::binary);
  if (!in) return out;
  // installed becomes true as soon as the file opens. Only the first trimmed line starting with
  // DIR_PREFIX is used, and an empty value after it leaves pinned unset.
  out.installed = true;
  std::string line;
  while (std::getline(in, line)) {
    const auto t = trim_space(line);
    if (t.size() > DIR_PREFIX.size() && t.substr(0, DIR_PREFIX.size()) == DIR_PREFIX) {
      const auto dir = trim_space(t.substr(DIR_PREFIX.size()));
      if (!dir.empty()) out.pinned = std::string(dir);
      break;
    }
  }
  return out;
}

std::string state() {
  const auto scope = installed();
  if (!scope) return "not installed";
  auto ran = query(command("systemctl", scoped(*scope, {"is-active", std::string(UNIT)})));
  if (!ran.ok() || ran->timed_out) return "unknown";
  // The trimmed answer is returned whatever the exit status, since `systemctl is-active` exits
  // non-zero for inactive units while still printing their state.
  return std::string(trim_space(lossy(ran->out.bytes)));
}

Linger linger() {
  auto ran = query(command("loginctl", {"show-user", std::to_string(::getuid()), "-p", "Linger"}));
  if (!ran.ok() || ran->timed_out || !ran->status.success()) return Linger::unknown;
  std::istringstream lines(ran->out.bytes);
  std::string line;
  while (std::getline(lines, line)) {
    const auto t = trim_space(line);
    // Only these exact trimmed lines decide. Anything else, or a failed or timed-out query, gives
    // unknown.
    if (t == "Linger=yes") return Linger::on;
    if (t == "Linger=no") return Linger::off;
  }
  return Linger::unknown;
}

std::string enable_linger_hint() {
  return fmt::format("loginctl enable-linger   (or: sudo loginctl enable-linger {})", ::getuid());
}

std::optional<std::string> linger_warning() {
  // A warning appears only for a user-scope unit whose linger is confirmed off. Unknown linger
  // gives no warning.
  if (installed() != Scope::user) return std::nullopt;
  if (linger() != Linger::off) return std::nullopt;
  return fmt::format("linger off: {}. Enable it: {}", LINGER_REASON, enable_linger_hint());
}

Status systemctl(Scope scope, const std::vector<std::string>& args) {
  auto cmd = command("systemctl", scoped(scope, args));
  proc::RunOptions opts;
  // The failure message names the arguments, but none of systemctl's output.
  opts.timeout = std::chrono::minutes(5);  // a unit's stop may take its own time-outs
  auto ran = proc::run_capture(std::move(cmd), opts);
  if (!ran.ok()) return fail("systemctl: {}", ran.error());
  if (ran->timed_out || !ran->status.success()) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    return fail("systemctl {} {} failed", scope == Scope::user ? "--user" : "", joined);
  }
  return {};
}

Status uninstall() {
  // 1.
  const auto scope = installed();
  if (!scope) {
    fmt::print("No systemd service installed.\n");
    std::fflush(stdout);
    return {};
  }
  // 2.
  if (*scope == Scope::system && ::geteuid() != 0)
    return fail("the system unit needs root to remove: `sudo deza-vezi service uninstall`");
  // 3-5: systemd may no longer know the unit; only the file's removal counts.
  (void)systemctl(*scope, {"disable", "--now", std::string(UNIT)});
  DV_TRY_ASSIGN(auto path, unit_path(*scope));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0)
    return fail("remove unit: {}", reda_vovu_zira::host::error_text(errno));
  (void)systemctl(*scope, {"daemon-reload"});
  // 6.
  fmt::print("Removed {} {}.\n", label(*scope), UNIT);
  std::fflush(stdout);
  return {};
}

Status restart() {
  const auto scope = installed();
  // Acts on whichever scope installed() finds. Without a unit file, nothing is run.
  if (!scope) return fail("service not installed — run `deza-vezi service install`");
  DV_TRY(systemctl(*scope, {"restart", std::string(UNIT)}));
  fmt::print("Restarted {} {}.\n", label(*scope), UNIT);
  std::fflush(stdout);
  return {};
}

}  // namespace platform
}  // namespace deza_vezi::service
