/*
 * Collects a Hardware description: the CPU brand and count from /proc/cpuinfo, memory from
 * /proc/meminfo, and the GPU from a pluggable source set by set_gpu_source. The JSON conversions
 * carry the same fields, with absent GPU values as null. Host names are read from the system and
 * tidied by clean_host_name.
 */
#include "hw.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <mutex>

#include "host/fs.hpp"
#include "host/text.hpp"

namespace reda_vovu_zira::hw {
namespace {

// Guards g_gpu_source. hardware copies the source under the lock and calls it outside, so a slow
// source never holds up set_gpu_source.
std::mutex g_gpu_mu;
GpuSource g_gpu_source;

std::string read_proc(const char* path) {
  std::string out;
  // A failed open leaves out empty, and callers then find no fields.
  host::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  // A kernel table; the bound is far past the largest machine's, and what
  // was read before it is still used.
  if (fd) (void)host::read_all(fd.get(), out, std::size_t{16} << 20);
  return out;
}

// Calls fn(key, value) for each "key : value" line, keys and values trimmed.
template <typename Fn>
void for_each_field(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      // Lines without a colon, such as the blank ones between processor blocks, still reach fn
      // with an empty value.
      fn(host::trim_space(line), std::string_view{});
      continue;
    }
    fn(host::trim_space(line.substr(0, colon)), host::trim_space(line.substr(colon + 1)));
  }
}

// "16318580 kB" -> bytes.
std::uint64_t meminfo_bytes(std::string_view v) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc()) return 0;
  // What follows the number decides the scale: "16318580 kB" gives 16318580*1024, while a
  // unit-less count is kept as is. Text with no leading number gives 0.
  std::string_view unit = host::trim_space(std::string_view(p, static_cast<std::size_t>(v.data() + v.size() - p)));
  return unit == "kB" ? n * 1024 : n;
}

std::string arch_name() {
  struct utsname u {};
  if (::uname(&u) == 0) return u.machine;
  return "unknown";
}

}  // namespace

void to_json(json::Json& j, const Hardware& h) {
  j = json::Json::object();
  j["cpu_brand"] = h.cpu_brand;
  j["cpu_cores"] = h.cpu_cores;
  j["ram_total_bytes"] = h.ram_total_bytes;
  j["ram_available_bytes"] = h.ram_available_bytes;
  j["gpu_name"] = h.gpu_name ? json::Json(*h.gpu_name) : json::Json(nullptr);
  j["gpu_budget_bytes"] = h.gpu_budget_bytes ? json::Json(*h.gpu_budget_bytes) : json::Json(nullptr);
}

void from_json(const json::Json& j, Hardware& h) {
  // Reset first, so a missing or wrongly typed field leaves its default (empty, 0 or none) instead
  // of an old value.
  h = Hardware{};
  if (!j.is_object()) return;
  auto str = [&](const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end()) return std::nullopt;
    auto s = json::as_str(*it);
    return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
  };
  auto u64 = [&](const char* k) -> std::optional<std::uint64_t> {
    auto it = j.find(k);
    return it == j.end() ? std::nullopt : json::as_u64(*it);
  };
  h.cpu_brand = str("cpu_brand").value_or("");
  h.cpu_cores = u64("cpu_cores").value_or(0);
  h.ram_total_bytes = u64("ram_total_bytes").value_or(0);
  h.ram_available_bytes = u64("ram_available_bytes").value_or(0);
  h.gpu_name = str("gpu_name");
  h.gpu_budget_bytes = u64("gpu_budget_bytes");
}

void set_gpu_source(GpuSource source) {
  std::lock_guard lk(g_gpu_mu);
  g_gpu_source = std::move(source);
}

Hardware hardware() {
  Hardware h;
  // Processors: the first listed one's brand, and how many are listed.
  bool brand_seen = false;
  std::uint64_t listed = 0;
  for_each_field(read_proc("/proc/cpuinfo"), [&](std::string_view k, std::string_view v) {
    if (k == "processor") ++listed;
    // listed <= 1 limits the brand to the first processor's block, and brand_seen keeps the first
    // "model name" line found there.
    if (!brand_seen && listed <= 1 && k == "model name") {
      h.cpu_brand = std::string(v);
      brand_seen = true;
    }
  });
  // Some kernels list no "model name"; the machine type from uname stands in.
  if (h.cpu_brand.empty()) h.cpu_brand = arch_name();
  // No "processor" lines (or an unreadable file) falls back to the configured processor count, or
  // 0 when that fails too.
  if (listed == 0) {
    long n = ::sysconf(_SC_NPROCESSORS_CONF);
    listed = n > 0 ? static_cast<std::uint64_t>(n) : 0;
  }
  h.cpu_cores = listed;

  for_each_field(read_proc("/proc/meminfo"), [&](std::string_view k, std::string_view v) {
    if (k == "MemTotal") h.ram_total_bytes = meminfo_bytes(v);
    else if (k == "MemAvailable") h.ram_available_bytes = meminfo_bytes(v);
  });

  GpuSource source;
  {
    std::lock_guard lk(g_gpu_mu);
    source = g_gpu_source;
  }
  if (source) {
    // A source that returns none leaves both GPU fields empty.
    if (auto gpu = source()) {
      h.gpu_name = gpu->name;
      h.gpu_budget_bytes = gpu->budget_bytes;
    }
  }
  return h;
}

std::optional<std::string> clean_host_name(std::string_view raw) {
  std::string_view s = host::trim_space(raw);
  constexpr std::string_view suffix = ".local";
  while (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) s.remove_suffix(suffix.size());
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  s = host::trim_space(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::optional<std::string> host_name() {
  // Two bytes beyond HOST_NAME_MAX, with one held back from gethostname, keep a final NUL even if
  // the name is cut short.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return clean_host_name(buf);
}

}  // namespace reda_vovu_zira::hw
