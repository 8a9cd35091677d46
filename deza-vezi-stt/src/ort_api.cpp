/*
 * Loads the ONNX Runtime shared library once per process, fetches its C function table, and calls
 * each function by its fixed place in that table, cast to the signature the caller names.
 * `process` builds the shared `Process` (table, environment, CPU memory info, version) on first
 * use and keeps either it or the failure for good. `ensure` hands that result to callers, and
 * `live` assumes it succeeded. Tensor and Session hold library handles whose destructors release
 * them through `live`, so a non-null handle presumes the runtime loaded. Every library call yields
 * a status pointer, and `check` turns a non-null one into an error with the library's text.
 */
#include "ort_api.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>

#include "toolkit/library.hpp"
#include "utf8.hpp"

namespace deza_vezi_stt::ort_api {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;

namespace {

// The library's C interface as far as the node uses it: an API base with two
// functions, and the API table, a record of function pointers whose places
// are fixed by the library (new versions only add places at the end).
struct ApiBase {
  // Returns the function table for the version asked, or null when the library does not serve it;
  // `initialise` treats null as failure.
  const void* (*get_api)(std::uint32_t version);
  const char* (*get_version_string)();
};

// Opaque handle types: only pointers to them pass through the table, so they are declared but
// never defined.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

// The places of the table's functions.
enum Slot : std::size_t {
  // Each value indexes the table returned by `get_api`, and `slot` reads the pointer there. A
  // wrong value calls another function through a mismatched signature.
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kCreateSessionFromArray = 8,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetIntraOpNumThreads = 24,
  kSessionGetOutputCount = 31,
  kSessionGetOutputName = 37,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
  kSessionOptionsAppendExecutionProviderCuda = 152,
};

// Plain int arguments the C functions take: a logging level, an allocator kind, a memory type, and
// the element-type codes `read_floats` checks against.
constexpr int kLoggingWarning = 2;
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;
constexpr int kElementFloat = 1;
constexpr int kElementInt64 = 7;

// The CUDA provider's first options record with its default values (device
// 0, exhaustive convolution search, no memory limit, copies in the default
// stream). Spare room at the end keeps a newer library from reading past it.
struct CudaOptions {
  int device_id = 0;
  int cudnn_conv_algo_search = 0;
  std::size_t gpu_mem_limit = SIZE_MAX;
  int arena_extend_strategy = 0;
  int do_copy_in_default_stream = 1;
  int has_user_compute_stream = 0;
  void* user_compute_stream = nullptr;
  void* default_memory_arena_cfg = nullptr;
  int tunable_op_enable = 0;
  int tunable_op_tuning_enable = 0;
  int tunable_op_max_tuning_duration_ms = 0;
  int spare[16] = {};
};

// All that `initialise` sets up, read-only afterwards and shared by every call through `process`.
// `table` points into the library, which is never closed.
struct Process {
  const void* const* table = nullptr;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* cpu = nullptr;
  Runtime runtime;
};

template <typename Fn>
Fn slot(const Process& p, Slot s) {
  return reinterpret_cast<Fn>(const_cast<void*>(p.table[s]));
}

// Function-local statics, so the mutex and the list exist whenever `set_library_dirs_for_test` or
// `search_dirs` first touches them. The mutex guards the copy against a concurrent set.
std::mutex& dirs_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::filesystem::path>& test_dirs() {
  static std::vector<std::filesystem::path> d;
  return d;
}

// Where the library is looked for: the test's directories, then the
// directory of the speech toolkit's library (so the process holds the one
// onnxruntime the toolkit runs on), then the program's own directories.
std::vector<std::filesystem::path> search_dirs() {
  std::vector<std::filesystem::path> dirs;
  {
    std::lock_guard lock(dirs_mutex());
    dirs = test_dirs();
  }
  // Directories set by a test replace the toolkit lookup entirely; the program's own directories
  // are still appended after either.
  if (dirs.empty()) {
    if (auto api = toolkit::api(); api.ok()) {
      Dl_info info{};
      // The pointer serves only to let `dladdr` name the file that holds it, and that file's
      // directory is then searched.
      const void* fn = reinterpret_cast<const void*>((*api)->create_linear_resampler);
      if (fn && ::dladdr(fn, &info) && info.dli_fname) {
        std::filesystem::path lib(info.dli_fname);
        if (lib.has_parent_path()) dirs.push_back(lib.parent_path());
      }
    }
  }
  for (auto& d : toolkit::library_dirs()) dirs.push_back(std::move(d));
  return dirs;
}

// The message is copied before the status is released, because the text belongs to the status. A
// null message gets a fixed fallback.
std::string status_text(const Process& p, OrtStatus* st) {
  const char* msg = slot<const char* (*)(const OrtStatus*)>(p, kGetErrorMessage)(st);
  std::string out = reda_vovu_zira::utf8::lossy(msg ? msg : "unknown onnxruntime error");
  slot<void (*)(OrtStatus*)>(p, kReleaseStatus)(st);
  return out;
}

Result<Process> initialise() {
  DV_TRY_ASSIGN(void* handle, toolkit::open_library("libonnxruntime.so", search_dirs()));
  // The only symbol looked up by name; every other function is reached through the base and then
  // the table.
  auto get_base = reinterpret_cast<const ApiBase* (*)()>(::dlsym(handle, "OrtGetApiBase"));
  const ApiBase* base = get_base ? get_base() : nullptr;
  if (base == nullptr) return fail("ONNX Runtime returned no API base");
  const char* version = base->get_version_string ? base->get_version_string() : nullptr;
  Process p;
  p.runtime.version = reda_vovu_zira::utf8::lossy(version ? version : "");
  // A library that does not serve `kApiVersion` returns null here, giving the error below with
  // both versions in it.
  const void* table = base->get_api ? base->get_api(kApiVersion) : nullptr;
  if (table == nullptr) return fail("ONNX Runtime {} does not serve API version {}", p.runtime.version, kApiVersion);
  p.table = static_cast<const void* const*>(table);
  if (OrtStatus* st = slot<OrtStatus* (*)(int, const char*, OrtEnv**)>(p, kCreateEnv)(kLoggingWarning, "deza-vezi",
                                                                                       &p.env))
    return fail("ONNX Runtime {}: no environment: {}", p.runtime.version, status_text(p, st));
  // This CPU memory info describes every tensor `make_tensor` builds over caller memory.
  if (OrtStatus* st =
          slot<OrtStatus* (*)(int, int, OrtMemoryInfo**)>(p, kCreateCpuMemoryInfo)(kArenaAllocator, kMemTypeDefault,
                                                                                   &p.cpu))
    return fail("ONNX Runtime {}: no environment: {}", p.runtime.version, status_text(p, st));
  // The environment and the library stay for the life of the process.
  return p;
}

const Result<Process>& process() {
  // Runs `initialise` exactly once, even with concurrent callers, under the language's rule for
  // local statics. A failure is cached too, so a failed load is never retried.
  static const Result<Process> once = initialise();
  return once;
}

// The process for a caller that already succeeded with `ensure`.
const Process& live() { return process().value(); }

// Null means success. A non-null status is released inside `status_text`. Uses `live`, so it is
// only valid after a successful `ensure`.
Result<void> check(OrtStatus* st) {
  if (st == nullptr) return {};
  return fail(status_text(live(), st));
}

}  // namespace

Result<const Runtime*> ensure() {
  const auto& p = process();
  if (!p.ok()) return fail(p.error());
  return &p.value().runtime;
}

// Only `search_dirs` reads these, and it runs inside the single `initialise`, so a call after the
// first `ensure` changes nothing.
void set_library_dirs_for_test(std::vector<std::filesystem::path> dirs) {
  std::lock_guard lock(dirs_mutex());
  test_dirs() = std::move(dirs);
}

// ---- tensors ----------------------------------------------------------------

Tensor::~Tensor() {
  if (value_) slot<void (*)(OrtValue*)>(live(), kReleaseValue)(static_cast<OrtValue*>(value_));
}

Tensor::Tensor(Tensor&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}

// Moving the old value into `gone` releases it at the end of the block, after `other`'s is taken.
// The self-check keeps a self-move from releasing its own value.
Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this != &other) {
    Tensor gone(std::move(*this));
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

namespace {

// Checks the shape against the value count before the library sees the memory: each dimension must
// be non-negative, and their product must equal `count`. For example, shape {2, 3} needs 6 values.
// The library wraps the caller's memory without copying it.
Result<Tensor> make_tensor(const void* data, std::size_t bytes, std::size_t count, std::span<const std::int64_t> shape,
                           int element) {
  DV_TRY(ensure());
  std::size_t product = 1;
  for (std::int64_t d : shape) {
    if (d < 0) return fail("negative tensor dimension {}", d);
    product *= static_cast<std::size_t>(d);
  }
  if (product != count) return fail("a tensor of {} values cannot have {} by its shape", count, product);
  const Process& p = live();
  OrtValue* v = nullptr;
  // An empty tensor still needs an address; the library reads nothing there.
  static float empty_place = 0.0f;
  void* place = data ? const_cast<void*>(data) : &empty_place;
  DV_TRY(check(slot<OrtStatus* (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*, std::size_t, int,
                                   OrtValue**)>(p, kCreateTensorWithDataAsOrtValue)(p.cpu, place, bytes, shape.data(),
                                                                                    shape.size(), element, &v)));
  return Tensor(v);
}

}  // namespace

Result<Tensor> Tensor::floats(std::span<const float> data, std::span<const std::int64_t> shape) {
  return make_tensor(data.data(), data.size_bytes(), data.size(), shape, kElementFloat);
}

Result<Tensor> Tensor::int64s(std::span<const std::int64_t> data, std::span<const std::int64_t> shape) {
  return make_tensor(data.data(), data.size_bytes(), data.size(), shape, kElementInt64);
}

// Takes the element type and count from the library's type-and-shape info, refuses anything but
// floats, and returns a span into the tensor's own buffer.
Result<std::span<const float>> Tensor::read_floats() const {
  if (value_ == nullptr) return fail("no tensor");
  const Process& p = live();
  auto* v = static_cast<OrtValue*>(value_);
  OrtTensorTypeAndShapeInfo* info = nullptr;
  DV_TRY(check(slot<OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>(p, kGetTensorTypeAndShape)(v, &info)));
  // Releases the info on every return after it was obtained, including the early returns of the
  // `DV_TRY` checks below.
  struct InfoGone {
    const Process& p;
    OrtTensorTypeAndShapeInfo* info;
    ~InfoGone() { slot<void (*)(OrtTensorTypeAndShapeInfo*)>(p, kReleaseTensorTypeAndShapeInfo)(info); }
  } info_gone{p, info};
  int element = 0;
  DV_TRY(check(slot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*)>(p, kGetTensorElementType)(info, &element)));
  if (element != kElementFloat) return fail("the tensor holds elements of type {}, not 32-bit floats", element);
  std::size_t count = 0;
  DV_TRY(check(
      slot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(p, kGetTensorShapeElementCount)(info, &count)));
  // A zero count returns an empty span without asking for the data pointer.
  if (count == 0) return std::span<const float>{};
  void* data = nullptr;
  DV_TRY(check(slot<OrtStatus* (*)(OrtValue*, void**)>(p, kGetTensorMutableData)(v, &data)));
  return std::span<const float>(static_cast<const float*>(data), count);
}

// Linear search that pairs names and values by index and stops at the shorter list.
const Tensor* Outputs::find(std::string_view name) const {
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
    if (names[i] == name) return &values[i];
  return nullptr;
}

// ---- sessions ---------------------------------------------------------------

Session::~Session() {
  if (session_) slot<void (*)(OrtSession*)>(live(), kReleaseSession)(static_cast<OrtSession*>(session_));
}

Session::Session(Session&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)), outputs_(std::move(other.outputs_)) {}

// Same pattern as `Tensor`: `gone` releases the old session after `other`'s is taken.
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    Session gone(std::move(*this));
    session_ = std::exchange(other.session_, nullptr);
    outputs_ = std::move(other.outputs_);
  }
  return *this;
}

namespace {

// Releases the options when `from_file` or `from_bytes` returns, whatever the outcome, after the
// session was made from them.
struct OptionsOwner {
  OrtSessionOptions* options = nullptr;
  ~OptionsOwner() {
    if (options) slot<void (*)(OrtSessionOptions*)>(live(), kReleaseSessionOptions)(options);
  }
};

// A thread count below 1 is raised to 1, so 0 or -3 both become 1. The CUDA options live in a
// static, so their address stays valid. A failure to add the provider is returned as an error,
// with no fallback to CPU only.
Result<void> prepare(OptionsOwner& o, const SessionOptions& opts) {
  const Process& p = live();
  DV_TRY(check(slot<OrtStatus* (*)(OrtSessionOptions**)>(p, kCreateSessionOptions)(&o.options)));
  DV_TRY(check(
      slot<OrtStatus* (*)(OrtSessionOptions*, int)>(p, kSetIntraOpNumThreads)(o.options, std::max(1, opts.threads))));
  if (opts.cuda) {
    static const CudaOptions cuda{};
    DV_TRY(check(slot<OrtStatus* (*)(OrtSessionOptions*, const CudaOptions*)>(
        p, kSessionOptionsAppendExecutionProviderCuda)(o.options, &cuda)));
  }
  return {};
}

// Copies each name into a `std::string`, then frees the library's copy with the same allocator.
// These names, in this order, are what `run` fetches.
Result<std::vector<std::string>> output_names_of(OrtSession* s) {
  const Process& p = live();
  std::size_t n = 0;
  DV_TRY(check(slot<OrtStatus* (*)(const OrtSession*, std::size_t*)>(p, kSessionGetOutputCount)(s, &n)));
  OrtAllocator* alloc = nullptr;
  DV_TRY(check(slot<OrtStatus* (*)(OrtAllocator**)>(p, kGetAllocatorWithDefaultOptions)(&alloc)));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) {
    char* name = nullptr;
    DV_TRY(check(slot<OrtStatus* (*)(const OrtSession*, std::size_t, OrtAllocator*, char**)>(
        p, kSessionGetOutputName)(s, i, alloc, &name)));
    names.emplace_back(name ? name : "");
    // A failed free only has its status released; the name already copied is kept.
    if (name) (void)check(slot<OrtStatus* (*)(OrtAllocator*, void*)>(p, kAllocatorFree)(alloc, name));
  }
  return names;
}

}  // namespace

Result<Session> Session::from_file(const std::filesystem::path& path, const SessionOptions& opts) {
  DV_TRY(ensure());
  std::error_code ec;
  // Runs before any library call, so a missing model gives this fixed text. With the `error_code`
  // overload, a filesystem error also counts as missing.
  if (!std::filesystem::exists(path, ec)) return fail("File at `{}` does not exist", path.string());
  OptionsOwner o;
  DV_TRY(prepare(o, opts));
  OrtSession* s = nullptr;
  DV_TRY(check(slot<OrtStatus* (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)>(
      live(), kCreateSession)(live().env, path.c_str(), o.options, &s)));
  Session out;
  // Stored before the names are read, so if reading them fails, `out`'s destructor releases the
  // session.
  out.session_ = s;
  DV_TRY_ASSIGN(out.outputs_, output_names_of(s));
  return out;
}

Result<Session> Session::from_bytes(std::span<const std::uint8_t> model, const SessionOptions& opts) {
  DV_TRY(ensure());
  OptionsOwner o;
  DV_TRY(prepare(o, opts));
  OrtSession* s = nullptr;
  DV_TRY(check(slot<OrtStatus* (*)(const OrtEnv*, const void*, std::size_t, const OrtSessionOptions*, OrtSession**)>(
      live(), kCreateSessionFromArray)(live().env, model.data(), model.size(), o.options, &s)));
  Session out;
  out.session_ = s;
  DV_TRY_ASSIGN(out.outputs_, output_names_of(s));
  return out;
}

// Inputs pair with `input_names` by position. The outputs fetched are all the names recorded when
// the session was made.
Result<Outputs> Session::run(std::span<const char* const> input_names, std::span<const Tensor* const> inputs) const {
  if (session_ == nullptr) return fail("no session");
  if (input_names.size() != inputs.size()) return fail("{} input names for {} inputs", input_names.size(), inputs.size());
  std::vector<const OrtValue*> in;
  in.reserve(inputs.size());
  for (const Tensor* t : inputs) in.push_back(static_cast<const OrtValue*>(t->raw()));
  std::vector<const char*> out_names;
  out_names.reserve(outputs_.size());
  for (const auto& n : outputs_) out_names.push_back(n.c_str());
  std::vector<OrtValue*> out(outputs_.size(), nullptr);
  // The second argument is the run options, passed as null.
  OrtStatus* st = slot<OrtStatus* (*)(OrtSession*, const void*, const char* const*, const OrtValue* const*, std::size_t,
                                      const char* const*, std::size_t, OrtValue**)>(live(), kRun)(
      static_cast<OrtSession*>(session_), nullptr, input_names.data(), in.data(), in.size(), out_names.data(),
      out_names.size(), out.data());
  Outputs result;
  result.names = outputs_;
  // Outputs are wrapped before the status is checked, so any value the library did fill in is
  // released when `result` is dropped on the error path. Null entries become empty Tensors.
  for (OrtValue* v : out) result.values.emplace_back(v);
  DV_TRY(check(st));
  return result;
}

}  // namespace deza_vezi_stt::ort_api
