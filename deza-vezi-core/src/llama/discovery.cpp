/*
 * Locates the llama-server binary: the DEZA_VEZI_LLAMA_SERVER setting when present, otherwise
 * beside the running executable. A process-wide backend library directory, guarded by a mutex,
 * becomes the working directory and the front of LD_LIBRARY_PATH for each child given to
 * apply_backend_env. The GPU probe runs the server with --list-devices under that environment,
 * scans the captured output for the first usable device line, and is cached once per process.
 */
#include "llama/discovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <mutex>

#include "log.hpp"
#include "proc/capture.hpp"
#include "proc/child.hpp"
#include "proc/env.hpp"
#include "proc/fd.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::llama::discovery {

namespace fs = std::filesystem;

namespace {

std::mutex g_lib_mu;
std::optional<fs::path> g_lib_dir;

// True only when stat succeeds; a dangling link or a permission failure counts as absent.
bool exists_no_follow_errors(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Digits only after an optional '+': "+8192" gives 8192, while "8192MiB" or an empty word gives
// none because from_chars must consume the whole word.
std::optional<std::uint64_t> parse_mib(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<fs::path> resolve_beside(const fs::path& exe) {
  std::error_code ec;
  // When the path cannot be canonicalised the raw path is used as given.
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) resolved = exe;
  // A root path is its own parent, so it is refused here.
  if (!resolved.has_parent_path() || resolved.parent_path() == resolved) return fail("main binary has no parent dir");
  const fs::path dir = resolved.parent_path();
  const fs::path first = dir / "llama-server";
  const fs::path second = dir / "llama-server-x86_64-unknown-linux-gnu";
  // The plain name wins when both exist.
  if (exists_no_follow_errors(first)) return first;
  if (exists_no_follow_errors(second)) return second;
  return fail("llama-server binary not found next to {} \u2014 looked for {} and {}", exe.string(), first.string(),
              second.string());
}

Result<fs::path> resolve_server_path() {
  // A set variable always decides: an empty value or a missing file is an error and never falls
  // back to the executable's directory.
  if (auto set = proc::env::get(kServerVar)) {
    fs::path p(*set);
    if (!set->empty() && exists_no_follow_errors(p)) return p;
    return fail("DEZA_VEZI_LLAMA_SERVER points at a missing file: {}", *set);
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("locate current exe: {}", ec.message());
  return resolve_beside(exe);
}

void set_backend_lib_dir(const std::optional<fs::path>& dir) {
  // A value that is not an existing directory clears the stored directory rather than keeping the
  // old one.
  std::optional<fs::path> keep;
  std::error_code ec;
  if (dir && fs::is_directory(*dir, ec)) keep = *dir;
  std::lock_guard lk(g_lib_mu);
  g_lib_dir = std::move(keep);
}

std::optional<fs::path> backend_lib_dir() {
  std::lock_guard lk(g_lib_mu);
  return g_lib_dir;
}

void apply_backend_env(proc::Command& cmd) {
  auto dir = backend_lib_dir();
  if (!dir) return;
  cmd.cwd = *dir;
  auto own = proc::env::get("LD_LIBRARY_PATH");
  // The inherited value is appended after the backend directory only when non-empty and valid
  // UTF-8: "/opt/b" with "/usr/lib" gives "/opt/b:/usr/lib"; otherwise it is replaced.
  if (!own || own->empty() || !utf8::valid(*own))
    cmd.env["LD_LIBRARY_PATH"] = dir->string();
  else
    cmd.env["LD_LIBRARY_PATH"] = dir->string() + ":" + *own;
}

std::optional<GpuInfo> parse_devices(std::string_view text) {
  static constexpr std::string_view kinds[] = {"MTL", "CUDA", "Vulkan", "ROCm", "SYCL"};
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    // Lines shorter than three bytes cannot start with any kind name.
    if (line.size() < 3) continue;
    bool device = false;
    for (auto k : kinds) device = device || line.starts_with(k);
    if (!device) continue;
    // A line such as "CUDA0: Name (8192 MiB, free)" gives the name "Name" and the word "8192", so
    // 8192 * 1048576 = 8589934592 bytes.
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    std::string_view rest = line.substr(colon + 2);
    const auto paren = rest.find(" (");
    if (paren == std::string_view::npos) continue;
    const std::string_view name = trim(rest.substr(0, paren));
    std::string_view after = rest.substr(paren + 2);
    while (!after.empty() && std::isspace(static_cast<unsigned char>(after.front()))) after.remove_prefix(1);
    std::size_t end = 0;
    while (end < after.size() && !std::isspace(static_cast<unsigned char>(after[end]))) ++end;
    auto mib = parse_mib(after.substr(0, end));
    // An unreadable or zero size skips this line; the first line passing every test is the answer.
    if (!mib || *mib == 0) continue;
    // Sizes whose byte count would overflow 64 bits are skipped.
    if (*mib > UINT64_MAX / 1048576) continue;
    return GpuInfo{std::string(name), *mib * 1048576};
  }
  return std::nullopt;
}

std::optional<GpuInfo> gpu_device_info_uncached(const ProbeLimits& limits) {
  auto server = resolve_server_path();
  if (!server.ok()) return std::nullopt;
  proc::Command cmd(server.value().string(), {"--list-devices"});
  cmd.env = proc::env::for_child({}, proc::env::PathChoice::inherited);
  apply_backend_env(cmd);
  cmd.in = proc::Stdio::null();
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::pipe();
  proc::RunOptions opts;
  opts.timeout = limits.timeout;
  // Output is capped at 1 MiB.
  opts.max_bytes = 1 << 20;
  auto ran = proc::run_capture(std::move(cmd), opts);
  if (!ran.ok()) {
    log::get("reda_vovu_zira::llama::discovery")->debug("llama --list-devices probe failed to run: {}", ran.error());
    return std::nullopt;
  }
  if (ran.value().timed_out) {
    log::get("reda_vovu_zira::llama::discovery")
        ->debug("llama --list-devices probe gave no answer within {} s", limits.timeout.count() / 1000);
    return std::nullopt;
  }
  // Standard output and standard error are joined and scanned together.
  return parse_devices(utf8::lossy(ran.value().out.bytes) + utf8::lossy(ran.value().err.bytes));
}

std::optional<GpuInfo> gpu_device_info() {
  static std::once_flag once;
  static std::optional<GpuInfo> info;
  // The probe runs at most once; an empty answer is cached for the life of the process as well.
  std::call_once(once, [] { info = gpu_device_info_uncached(); });
  return info;
}

}  // namespace reda_vovu_zira::llama::discovery

namespace reda_vovu_zira::llama {
// Reports the same path or error as resolve_server_path.
Result<std::filesystem::path> server_check() { return discovery::resolve_server_path(); }
}  // namespace reda_vovu_zira::llama
