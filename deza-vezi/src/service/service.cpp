#include "service/service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "build_settings.hpp"
#include "config/paths.hpp"
#include "config/token.hpp"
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
  if (auto xdg = proc::env::get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') return fs::path(*xdg);
  if (auto home = proc::env::get("HOME"); home && !home->empty()) return fs::path(*home) / ".config";
  return std::nullopt;
}

bool unit_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Lossy UTF-8: invalid bytes become U+FFFD.
std::string lossy(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = 1;
    const auto b = static_cast<unsigned char>(bytes[i]);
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
  if (scope == Scope::user) args.insert(args.begin(), "--user");
  return args;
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
  return s == "active" || s == "loaded";
}

bool serves_this_profile() {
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
  for (std::size_t i = 0; i < value.size() && !bad; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F) bad = true;
    // U+0080..U+009F arrive as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(value[i + 1]) >= 0x80)
      bad = true;
  }
  if (bad) return fail("{} is empty or holds a control character — refusing to write it into a service definition", name);
  return std::string(value);
}

Status status() {
  fmt::print("service: {}\n", reda_vovu_zira::host::visible_if(reda_vovu_zira::host::is_terminal(1), platform::state()));
  if (auto unit = platform::installed_unit()) fmt::print("unit:    {}\n", *unit);
  return {};
}

namespace platform {

std::optional<Scope> installed() {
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
  return std::string(trim_space(lossy(ran->out.bytes)));
}

Linger linger() {
  auto ran = query(command("loginctl", {"show-user", std::to_string(::getuid()), "-p", "Linger"}));
  if (!ran.ok() || ran->timed_out || !ran->status.success()) return Linger::unknown;
  std::istringstream lines(ran->out.bytes);
  std::string line;
  while (std::getline(lines, line)) {
    const auto t = trim_space(line);
    if (t == "Linger=yes") return Linger::on;
    if (t == "Linger=no") return Linger::off;
  }
  return Linger::unknown;
}

std::string enable_linger_hint() {
  return fmt::format("loginctl enable-linger   (or: sudo loginctl enable-linger {})", ::getuid());
}

std::optional<std::string> linger_warning() {
  if (installed() != Scope::user) return std::nullopt;
  if (linger() != Linger::off) return std::nullopt;
  return fmt::format("linger off: {}. Enable it: {}", LINGER_REASON, enable_linger_hint());
}

Status systemctl(Scope scope, const std::vector<std::string>& args) {
  auto cmd = command("systemctl", scoped(scope, args));
  proc::RunOptions opts;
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

Status restart() {
  const auto scope = installed();
  if (!scope) return fail("service not installed — run `deza-vezi service install`");
  DV_TRY(systemctl(*scope, {"restart", std::string(UNIT)}));
  fmt::print("Restarted {} {}.\n", label(*scope), UNIT);
  std::fflush(stdout);
  return {};
}

}  // namespace platform
}  // namespace deza_vezi::service
