/*
 * Picks the execution provider for a recognizer and checks that CUDA can really run. choose reads
 * the driver file and the preference. A GPU candidate goes through cuda_usable. That first
 * compares the free GPU memory from nvidia-smi with twice the size of the model directory. It then
 * runs a one-thread CUDA session on the embedded probe model, unless an earlier probe already
 * passed. The g_cuda_passed flag is the only shared state: it is set when a probe succeeds and is
 * cleared only by the test hook.
 */
#include "device.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <limits>
#include <system_error>

#include "decimal.hpp"
#include "log.hpp"
#include "ort_api.hpp"
#include "proc/capture.hpp"
#include "proc/env.hpp"
#include "utf8.hpp"

namespace deza_vezi_stt::device {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;

namespace {

auto device_log() { return reda_vovu_zira::log::get("deza_vezi_stt::device"); }

// Stored with release only after a probe succeeds and read with acquire, so later checks skip the
// probe. The memory check in cuda_usable still runs on every call because it comes first.
std::atomic<bool> g_cuda_passed{false};

// Gives an empty view for all-white-space input; otherwise the span from the first to the last
// non-white-space character.
std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string gib(std::uint64_t bytes) {
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(1ULL << 30));
}

// A Conv of "x" [1,1,8] with "w" [1,1,3] (all ones) into "c" [1,1,6], then
// MatMul with "m" [6,2] (all ones) into "y" [1,1,2]; IR 8, opset 13,
// producer "deza-vezi", graph "cuda_probe".
constexpr std::array<std::uint8_t, 208> kProbeModel{
    0x08, 0x08, 0x12, 0x09, 0x64, 0x65, 0x7a, 0x61, 0x2d, 0x76, 0x65, 0x7a, 0x69, 0x3a, 0xba, 0x01, 0x0a, 0x0f, 0x0a,
    0x01, 0x78, 0x0a, 0x01, 0x77, 0x12, 0x01, 0x63, 0x22, 0x04, 0x43, 0x6f, 0x6e, 0x76, 0x0a, 0x11, 0x0a, 0x01, 0x63,
    0x0a, 0x01, 0x6d, 0x12, 0x01, 0x79, 0x22, 0x06, 0x4d, 0x61, 0x74, 0x4d, 0x75, 0x6c, 0x12, 0x0a, 0x63, 0x75, 0x64,
    0x61, 0x5f, 0x70, 0x72, 0x6f, 0x62, 0x65, 0x2a, 0x19, 0x08, 0x01, 0x08, 0x01, 0x08, 0x03, 0x10, 0x01, 0x42, 0x01,
    0x77, 0x4a, 0x0c, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x2a, 0x3b, 0x08, 0x06,
    0x08, 0x02, 0x10, 0x01, 0x42, 0x01, 0x6d, 0x4a, 0x30, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00,
    0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00,
    0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f,
    0x5a, 0x17, 0x0a, 0x01, 0x78, 0x12, 0x12, 0x0a, 0x10, 0x08, 0x01, 0x12, 0x0c, 0x0a, 0x02, 0x08, 0x01, 0x0a, 0x02,
    0x08, 0x01, 0x0a, 0x02, 0x08, 0x08, 0x62, 0x17, 0x0a, 0x01, 0x79, 0x12, 0x12, 0x0a, 0x10, 0x08, 0x01, 0x12, 0x0c,
    0x0a, 0x02, 0x08, 0x01, 0x0a, 0x02, 0x08, 0x01, 0x0a, 0x02, 0x08, 0x02, 0x42, 0x04, 0x0a, 0x00, 0x10, 0x0d};

// Asks nvidia-smi for the free memory of GPU 0, with stdin closed, the inherited PATH, the
// configured timeout and output capped at 64 KiB. A failed start, a timeout, a non-zero exit or
// output that is not one number all give nullopt, which cuda_usable treats as no memory check at
// all.
std::optional<std::uint64_t> free_gpu_bytes(const Limits& limits) {
  namespace proc = reda_vovu_zira::proc;
  proc::Command cmd("nvidia-smi", {"--query-gpu=memory.free", "--format=csv,noheader,nounits", "-i", "0"});
  cmd.env = proc::env::for_child({}, proc::env::PathChoice::inherited);
  cmd.in = proc::Stdio::null();
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::pipe();
  proc::RunOptions opts;
  opts.timeout = limits.smi_timeout;
  opts.max_bytes = 64 * 1024;
  auto ran = proc::run_capture(std::move(cmd), opts);
  if (!ran.ok() || ran->timed_out || !ran->status.success()) return std::nullopt;
  auto mib = parse_free_mib(reda_vovu_zira::utf8::lossy(ran->out.bytes));
  if (!mib) return std::nullopt;
  // MiB are shifted into bytes; a count above max >> 20 would overflow the shift, so it saturates
  // to the maximum.
  if (*mib > std::numeric_limits<std::uint64_t>::max() >> 20) return std::numeric_limits<std::uint64_t>::max();
  return *mib << 20;
}

}  // namespace

std::string Preference::debug() const {
  if (!pinned) return "Auto";
  return fmt::format("Pinned({})", pinned->debug_name());
}

std::string Choice::label() const {
  switch (provider.kind) {
    case Provider::CoreMl: return "CoreML";
    case Provider::Cuda: return "GPU (CUDA)";
    case Provider::Cpu: break;
  }
  if (reason) return fmt::format("CPU — {}", *reason);
  return "CPU";
}

bool cuda_passed() { return g_cuda_passed.load(std::memory_order_acquire); }
void reset_cuda_passed_for_test() { g_cuda_passed.store(false); }

// Returns 0 when encoder has no parent or the directory cannot be opened. An iteration error stops
// the walk with the partial total, an entry that stat cannot read is skipped, and the sum
// saturates instead of wrapping.
std::uint64_t model_bytes(const std::filesystem::path& encoder) {
  namespace fs = std::filesystem;
  if (!encoder.has_parent_path()) return 0;
  std::error_code ec;
  fs::directory_iterator it(encoder.parent_path(), ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // An entry's own size as its metadata gives it (links followed; a
    // subdirectory counts its own size, not its contents).
    struct ::stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + size;
  }
  return total;
}

std::optional<std::uint64_t> parse_free_mib(const std::string& output) { return unsigned_decimal(trim(output)); }

// The GPU needs twice the model's bytes, saturating for huge sizes. A 700 MiB model needs 1400
// MiB, so with 1 GiB free this gives "1.0 GiB free on the GPU, the model needs 1.4 GiB". Once free
// reaches the need it gives nullopt.
std::optional<std::string> memory_shortfall(std::uint64_t free_bytes, std::uint64_t bytes) {
  const std::uint64_t needed =
      bytes > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : bytes * 2;
  if (free_bytes >= needed) return std::nullopt;
  return fmt::format("{} free on the GPU, the model needs {}", gib(free_bytes), gib(needed));
}

// Tries three forms in order. Text containing "CUDA failure" keeps that phrase up to the next "
// ;". Otherwise it keeps what follows the last "with error: ", cutting a library path before ".so:
// " to its file name, so "/usr/lib/libx.so: not found" becomes "libx.so: not found". Anything else
// is only trimmed.
std::string shorten(std::string_view error) {
  const std::string_view t = trim(error);
  if (const auto at = t.find("CUDA failure"); at != std::string_view::npos) {
    std::string_view rest = t.substr(at);
    return std::string(trim(rest.substr(0, rest.find(" ;"))));
  }
  constexpr std::string_view marker = "with error: ";
  if (const auto at = t.rfind(marker); at != std::string_view::npos) {
    const std::string_view after = trim(t.substr(at + marker.size()));
    constexpr std::string_view so = ".so: ";
    if (const auto cut = after.find(so); cut != std::string_view::npos) {
      std::string_view lib = after.substr(0, cut);
      if (const auto slash = lib.rfind('/'); slash != std::string_view::npos) lib = lib.substr(slash + 1);
      return fmt::format("{}{}{}", lib, so, after.substr(cut + so.size()));
    }
    return std::string(after);
  }
  return std::string(t);
}

std::span<const std::uint8_t> probe_model() { return kProbeModel; }

// Makes sure the runtime is loaded, opens a one-thread CUDA session on the embedded model and runs
// it once with eight ones shaped [1,1,8] as input "x". The outputs are dropped, and any step's
// error text is returned unchanged.
Result<void> cuda_probe() {
  DV_TRY(ort_api::ensure());
  DV_TRY_ASSIGN(ort_api::Session s, ort_api::Session::from_bytes(kProbeModel, {.threads = 1, .cuda = true}));
  static const std::array<float, 8> ones{1, 1, 1, 1, 1, 1, 1, 1};
  static const std::array<std::int64_t, 3> shape{1, 1, 8};
  DV_TRY_ASSIGN(ort_api::Tensor x, ort_api::Tensor::floats(ones, shape));
  const std::array<const char*, 1> names{"x"};
  const std::array<const ort_api::Tensor*, 1> values{&x};
  DV_TRY(s.run(names, values));
  return {};
}

Result<void> cuda_usable(const std::filesystem::path& encoder, const Checks& checks) {
  const std::uint64_t bytes = model_bytes(encoder);
  // Memory is checked first so that an earlier passed probe never hides a GPU that is now too
  // full. When nvidia-smi gives nothing, this check is skipped rather than failed.
  if (auto free = free_gpu_bytes(checks.limits))
    if (auto short_of = memory_shortfall(*free, bytes)) return fail(*short_of);
  if (cuda_passed()) return {};
  // A probe set in checks replaces the real one, so tests can pass or fail without a GPU.
  Result<void> probed = checks.probe ? checks.probe() : cuda_probe();
  if (probed.ok()) {
    g_cuda_passed.store(true, std::memory_order_release);
    return {};
  }
  device_log()->warn("transcribe: CUDA probe failed: {}", probed.error());
  return fail(shorten(probed.error()));
}

Choice choose(const Preference& preference, const reda_vovu_zira::stt_model::catalog::ModelFiles& files,
              const Checks& checks) {
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable file from throwing; either case counts
  // as no driver.
  const auto driver_status = std::filesystem::status(checks.limits.driver_file, ec);
  const bool driver = !ec && std::filesystem::exists(driver_status);
  auto gpu_or_cpu = [&]() -> Choice {
    auto usable = cuda_usable(files.encoder, checks);
    if (usable.ok()) return {Provider::Cuda, std::nullopt};
    return {Provider::Cpu, fmt::format("CUDA unavailable: {}", usable.error())};
  };
  // A pinned CUDA still goes through the checks and may fall back to the CPU with a reason. Any
  // other pin is returned unchecked, and pins never consult the driver file.
  if (preference.pinned) {
    if (*preference.pinned == Provider::Cuda) return gpu_or_cpu();
    return {*preference.pinned, std::nullopt};
  }
  // Automatic choice: no driver means the CPU with no reason, and an int8 model means the CPU with
  // kInt8Reason; only otherwise do the GPU checks run.
  if (!driver) return {Provider::Cpu, std::nullopt};
  if (files.int8) return {Provider::Cpu, std::string(kInt8Reason)};
  return gpu_or_cpu();
}

}  // namespace deza_vezi_stt::device
