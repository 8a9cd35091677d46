// The execution device choice over the nvidia-smi stand-in, model directory
// fixtures and the real onnxruntime (a CPU build, so registering the CUDA
// provider fails for real); a succeeding probe is handed in by the test.
#include "device.hpp"
#include "ort_api.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "log.hpp"
#include "proc/env.hpp"
#include "testkit/testkit.hpp"

namespace device_test {

namespace device = deza_vezi_stt::device;
using deza_vezi_stt::engine::Provider;
using reda_vovu_zira::stt_model::catalog::ModelFiles;

// Each test gets its own temporary directory: the scripts in testing/standins come first on PATH,
// so the nvidia-smi found by name is the one there, and it appends every call to calls.log. The
// driver file and the model directory live in the temporary directory too, and the probe is a
// counter that fails with "boom" unless probe_ok_ is set.
class SttDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace env = reda_vovu_zira::proc::env;
    const auto standins = testkit::source_dir() / "testing/standins";
    // The fallback keeps the usual system directories searchable when PATH is not set at all.
    env::set("PATH", standins.string() + ":" + env::get("PATH").value_or("/usr/bin:/bin"));
    env::set("DV_STANDIN_LOG", (dir_.path() / "calls.log").string());
    // Clearing these keeps output, status or a hang set by an earlier test from reaching this one.
    for (const char* v : {"DV_NVIDIA_SMI_OUT", "DV_NVIDIA_SMI_STATUS", "DV_NVIDIA_SMI_HANG"}) env::unset(v);
    std::filesystem::create_directories(model_dir());
    // This file exists only after driver() writes it, so by default an automatic choice sees no
    // driver and stays on the CPU.
    checks_.limits.driver_file = dir_.path() / "nvidia-version";
    checks_.limits.smi_timeout = std::chrono::milliseconds(2000);
    // Every "CUDA unavailable: boom" label in the cases comes from this failure; probes_ shows
    // whether the choice reached the probe at all.
    checks_.probe = [this]() -> reda_vovu_zira::Result<void> {
      ++probes_;
      if (probe_ok_) return {};
      return reda_vovu_zira::fail("boom");
    };
    // cuda_passed is process-wide and a passed probe is not repeated, so it is cleared here and in
    // TearDown; otherwise one test's success would skip the probe in the next.
    device::reset_cuda_passed_for_test();
  }
  void TearDown() override {
    namespace env = reda_vovu_zira::proc::env;
    for (const char* v : {"PATH", "DV_STANDIN_LOG", "DV_NVIDIA_SMI_OUT", "DV_NVIDIA_SMI_STATUS", "DV_NVIDIA_SMI_HANG"})
      env::revert(v);
    device::reset_cuda_passed_for_test();
  }

  std::filesystem::path model_dir() const { return dir_.path() / "model"; }
  // Only the encoder path and the int8 flag are filled in; model_bytes sizes the directory that
  // holds the encoder, so the encoder file need not exist under its int8 name.
  ModelFiles files(bool int8 = false) const {
    ModelFiles f;
    f.encoder = model_dir() / (int8 ? "encoder.int8.onnx" : "encoder.onnx");
    f.int8 = int8;
    return f;
  }
  // Sparse files whose sizes add up to `bytes`.
  void model_of(std::uint64_t bytes) {
    // The two halves always add up to exactly `bytes`: 1288490189 gives 644245094 for the encoder
    // and 644245095 for the decoder.
    testkit::write_file(model_dir() / "encoder.onnx", "");
    std::filesystem::resize_file(model_dir() / "encoder.onnx", bytes / 2);
    testkit::write_file(model_dir() / "decoder.onnx", "");
    std::filesystem::resize_file(model_dir() / "decoder.onnx", bytes - bytes / 2);
  }
  void driver() { testkit::write_file(checks_.limits.driver_file, "NVRM version: test\n"); }
  // Sets what the nvidia-smi on PATH prints and the status it exits with.
  void smi(const std::string& out, int status = 0) {
    reda_vovu_zira::proc::env::set("DV_NVIDIA_SMI_OUT", out);
    reda_vovu_zira::proc::env::set("DV_NVIDIA_SMI_STATUS", std::to_string(status));
  }
  // Each call is logged with a "nvidia-smi" line, so the count is the number of runs; with no log
  // yet nothing has run.
  int smi_calls() const {
    const auto log = dir_.path() / "calls.log";
    if (!std::filesystem::exists(log)) return 0;
    const std::string text = testkit::read_file(log);
    int n = 0;
    // Searching again from at + 1 counts each occurrence once and always moves forward.
    for (std::size_t at = text.find("nvidia-smi\n"); at != std::string::npos; at = text.find("nvidia-smi\n", at + 1))
      ++n;
    return n;
  }

  testkit::TempDir dir_;
  device::Checks checks_;
  int probes_ = 0;
  bool probe_ok_ = false;
};

TEST_F(SttDevice, PreferenceAndLabels) {
  EXPECT_EQ(device::Preference::automatic().debug(), "Auto");
  EXPECT_EQ(device::Preference::pin(Provider::Cuda).debug(), "Pinned(Cuda)");
  EXPECT_EQ(device::Preference::pin(Provider::CoreMl).debug(), "Pinned(CoreMl)");
  EXPECT_EQ(device::Preference::pin(Provider::Cpu).debug(), "Pinned(Cpu)");
  EXPECT_EQ((device::Choice{Provider::Cpu, std::nullopt}).label(), "CPU");
  EXPECT_EQ((device::Choice{Provider::Cpu, "why"}).label(), "CPU — why");
  EXPECT_EQ((device::Choice{Provider::CoreMl, std::nullopt}).label(), "CoreML");
  EXPECT_EQ((device::Choice{Provider::Cuda, std::nullopt}).label(), "GPU (CUDA)");
}

// The printed 100000 MiB would be plenty, yet smi_calls and probes_ stay at zero: a missing
// driver, a pinned CPU or CoreML provider and an int8 model are all decided before any GPU check.
TEST_F(SttDevice, ChoicesWithoutTheGpuChecks) {
  model_of(1000);
  smi("100000");
  // Automatic without a driver: the CPU, nothing run.
  EXPECT_EQ(device::choose(device::Preference::automatic(), files(), checks_).label(), "CPU");
  // Pinned CPU and CoreML: at once.
  EXPECT_EQ(device::choose(device::Preference::pin(Provider::Cpu), files(), checks_).label(), "CPU");
  EXPECT_EQ(device::choose(device::Preference::pin(Provider::CoreMl), files(), checks_).label(), "CoreML");
  driver();
  EXPECT_EQ(device::choose(device::Preference::automatic(), files(true), checks_).label(),
            "CPU — int8 model, no gain on the GPU (use a non-quantized one, e.g. nemotron-3.5-streaming-0.6b-fp32)");
  EXPECT_EQ(smi_calls(), 0);
  EXPECT_EQ(probes_, 0);
}

TEST_F(SttDevice, MemoryTestAndTheProbe) {
  struct Case {
    const char* what;
    std::uint64_t model_bytes;
    std::string out;
    int status;
    bool hang;
    std::string label;
    int probes;
  };
  // The GPU must have twice the model size free: 2 × 1288490189 = 2576980378 bytes, shown as 2.4
  // GiB. 2000 MiB is 2097152000 bytes, shown as 2.0 GiB, which is too little. 2500 MiB is
  // 2621440000 bytes, which is enough, so the probe runs.
  const std::uint64_t big = 1288490189;  // 1.2 GiB
  const std::string probe_failed = "CPU — CUDA unavailable: boom";
  // When the output cannot be read as one number, or nvidia-smi exits non-zero or hangs, free
  // memory is unknown; the choice does not stop there but leaves the decision to the probe, which
  // runs once.
  const std::vector<Case> cases = {
      {"too little memory", big, "2000\n", 0, false, "CPU — CUDA unavailable: 2.0 GiB free on the GPU, the model needs 2.4 GiB", 0},
      {"a plus sign", big, "+2000", 0, false, "CPU — CUDA unavailable: 2.0 GiB free on the GPU, the model needs 2.4 GiB", 0},
      {"enough memory", big, "  2500 \n", 0, false, probe_failed, 1},
      {"two lines", big, "2000\n2000\n", 0, false, probe_failed, 1},
      {"a text", big, "No devices were found\n", 0, false, probe_failed, 1},
      {"exit status 1", big, "10\n", 1, false, probe_failed, 1},
      {"hangs", big, "", 0, true, probe_failed, 1},
  };
  driver();
  for (const auto& c : cases) {
    probes_ = 0;
    model_of(c.model_bytes);
    smi(c.out, c.status);
    if (c.hang) {
      reda_vovu_zira::proc::env::set("DV_NVIDIA_SMI_HANG", "1");
      // The short timeout abandons the hung call; the 15-second bound checks that choose never
      // waits it out. The hang case is last, so no later case runs with this timeout.
      checks_.limits.smi_timeout = std::chrono::milliseconds(300);
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(device::choose(device::Preference::automatic(), files(), checks_).label(), c.label) << c.what;
    EXPECT_EQ(probes_, c.probes) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << c.what;
  }
  // One run per case, including the case that hung.
  EXPECT_EQ(smi_calls(), static_cast<int>(cases.size()));
  const std::string log = testkit::read_file(dir_.path() / "calls.log");
  // The query asks GPU 0 for its free memory as CSV with no header and no units, which is why a
  // bare number of MiB is parsed.
  EXPECT_NE(log.find("nvidia-smi\narg:--query-gpu=memory.free\narg:--format=csv,noheader,nounits\narg:-i\narg:0\n--"),
            std::string::npos)
      << log;
}

// The first choice probes once and sets cuda_passed. The pinned CUDA choice after it skips the
// probe, but the memory test still runs: the 1.2 GiB model later falls back to the CPU, and the
// probe count stays at 1.
TEST_F(SttDevice, APassedProbeIsNotRepeatedButMemoryIsStillChecked) {
  driver();
  model_of(1000);
  smi("2000");
  probe_ok_ = true;
  EXPECT_EQ(device::choose(device::Preference::automatic(), files(), checks_).label(), "GPU (CUDA)");
  EXPECT_TRUE(device::cuda_passed());
  EXPECT_EQ(device::choose(device::Preference::pin(Provider::Cuda), files(), checks_).provider, Provider::Cuda);
  EXPECT_EQ(probes_, 1);
  model_of(1288490189);
  EXPECT_EQ(device::choose(device::Preference::automatic(), files(), checks_).label(),
            "CPU — CUDA unavailable: 2.0 GiB free on the GPU, the model needs 2.4 GiB");
  EXPECT_EQ(probes_, 1);
}

// With no probe handed in, the real one runs even though there is no driver file. Log output goes
// to a stream so the logged error can be compared with the reason, and stderr is restored
// afterwards.
TEST_F(SttDevice, PinnedCudaRunsTheRealProbeWithoutADriver) {
  model_of(1000);
  smi("");
  device::Checks real = checks_;
  real.probe = nullptr;
  std::ostringstream logged;
  reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  const auto choice = device::choose(device::Preference::pin(Provider::Cuda), files(), real);
  reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  EXPECT_EQ(choice.provider, Provider::Cpu);
  EXPECT_TRUE(choice.label().starts_with("CPU — CUDA unavailable: ")) << choice.label();
  EXPECT_NE(logged.str().find("transcribe: CUDA probe failed: "), std::string::npos) << logged.str();
  EXPECT_FALSE(device::cuda_passed());
  // The reason is the shortened form of the logged error.
  const auto at = logged.str().find("CUDA probe failed: ");
  // 19 is the length of "CUDA probe failed: "; the error runs from there to the end of its line.
  const std::string full = logged.str().substr(at + 19, logged.str().find('\n', at) - at - 19);
  EXPECT_EQ(choice.reason, "CUDA unavailable: " + device::shorten(full));
}

// Entries in the model directory are counted without descending: the two files give 3000, the link
// to the decoder adds 1500, and the dangling link adds 0. The subdirectory's own size depends on
// the filesystem, hence a range whose top excludes the 5000-byte inner file.
TEST_F(SttDevice, ModelSizes) {
  model_of(3000);
  std::filesystem::create_directories(model_dir() / "sub");
  testkit::write_file(model_dir() / "sub" / "inner", std::string(5000, 'x'));  // not descended
  std::filesystem::create_symlink(model_dir() / "decoder.onnx", model_dir() / "link");  // followed
  std::filesystem::create_symlink(model_dir() / "absent", model_dir() / "dangling");   // counts 0
  const std::uint64_t bytes = device::model_bytes(files().encoder);
  // The files, the link's target and the subdirectory's own size.
  EXPECT_GE(bytes, 3000u + 1500u);
  EXPECT_LT(bytes, 3000u + 1500u + 5000u);
  EXPECT_EQ(device::model_bytes(dir_.path() / "no-such-dir" / "encoder.onnx"), 0u);
  // A missing directory and a bare file name both give 0.
  EXPECT_EQ(device::model_bytes("encoder.onnx"), 0u);
}

TEST(SttDeviceText, ParsingAndShortening) {
  struct Mib {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  // Surrounding whitespace and a leading plus are accepted. More than one line, a minus sign, a
  // bare sign, empty text, units and values past 64 bits are all rejected.
  for (const auto& c : std::vector<Mib>{{"2000", 2000},
                                        {" +2000\n", 2000},
                                        {"2000\n3000", std::nullopt},
                                        {"-5", std::nullopt},
                                        {"+", std::nullopt},
                                        {"", std::nullopt},
                                        {"12 MiB", std::nullopt},
                                        {"99999999999999999999999", std::nullopt}})
    EXPECT_EQ(device::parse_free_mib(c.text), c.want) << c.text;

  EXPECT_EQ(device::memory_shortfall(1610612736, 1288490189), "1.5 GiB free on the GPU, the model needs 2.4 GiB");
  EXPECT_EQ(device::memory_shortfall(2576980378, 1288490189), std::nullopt);
  EXPECT_EQ(device::memory_shortfall(0, UINT64_MAX), "0.0 GiB free on the GPU, the model needs 17179869184.0 GiB");

  struct Short {
    std::string error;
    std::string want;
  };
  // shorten trims spaces, keeps the "CUDA failure N: message" part up to the first " ;", or takes
  // the text after the last "with error:" without its directory path.
  for (const auto& c : std::vector<Short>{
           {"  CUDA failure 100: no CUDA-capable device is detected ; GPU=0 ; hostname=x ; file=y ",
            "CUDA failure 100: no CUDA-capable device is detected"},
           {"prefix CUDA failure 35: driver too old", "CUDA failure 35: driver too old"},
           {"Failed to load library /usr/lib/x/libonnxruntime_providers_cuda.so with error: "
            "/usr/lib/x/libfoo.so: cannot open shared object file",
            "libfoo.so: cannot open shared object file"},
           {"a with error: b with error:  no device here ", "no device here"},
           {"OrtSessionOptionsAppendExecutionProvider_Cuda: Failed to load shared library \n",
            "OrtSessionOptionsAppendExecutionProvider_Cuda: Failed to load shared library"},
       })
    EXPECT_EQ(device::shorten(c.error), c.want) << c.error;
}

TEST(SttDeviceProbeModel, RunsOnTheCpu) {
  // The built-in probe model is pinned at 208 bytes. Run on the CPU with eight ones shaped 1×1×8,
  // its output y must be exactly two values of 18.
  ASSERT_EQ(device::probe_model().size(), 208u);
  auto s = deza_vezi_stt::ort_api::Session::from_bytes(device::probe_model(), {.threads = 1, .cuda = false});
  ASSERT_TRUE(s.ok()) << s.error();
  const std::array<float, 8> ones{1, 1, 1, 1, 1, 1, 1, 1};
  const std::array<std::int64_t, 3> shape{1, 1, 8};
  auto x = deza_vezi_stt::ort_api::Tensor::floats(ones, shape);
  ASSERT_TRUE(x.ok());
  const std::array<const char*, 1> names{"x"};
  const std::array<const deza_vezi_stt::ort_api::Tensor*, 1> values{&*x};
  auto out = s->run(names, values);
  ASSERT_TRUE(out.ok()) << out.error();
  auto y = out->find("y")->read_floats();
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(std::vector<float>(y->begin(), y->end()), (std::vector<float>{18.0f, 18.0f}));
}

}  // namespace device_test
