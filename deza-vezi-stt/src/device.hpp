// The execution device of a recognizer: the CPU, CoreML or an NVIDIA GPU
// through CUDA. The configuration may pin one; an automatic choice takes the
// GPU only when a driver is present, the model is not int8-quantised, the GPU
// has the memory for it and a real CUDA session runs. Any doubt ends on the
// CPU with a short reason.
#pragma once

#include "engine.hpp"
#include "result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace deza_vezi_stt::device {

using engine::Provider;

// Automatic, or one provider pinned by the configuration.
struct Preference {
  std::optional<Provider> pinned;  // none: automatic

  static Preference automatic() { return {}; }
  static Preference pin(Provider p) { return {p}; }
  // "Auto" or "Pinned(Cuda)".
  std::string debug() const;

  friend bool operator==(const Preference& a, const Preference& b) { return a.pinned == b.pinned; }
};

struct Choice {
  Provider provider;
  std::optional<std::string> reason;  // only on a CPU choice that replaced a wanted or possible GPU

  // "CPU", "CPU — {reason}", "CoreML", "GPU (CUDA)".
  std::string label() const;

  friend bool operator==(const Choice&, const Choice&) = default;
};

inline constexpr const char* kInt8Reason =
    "int8 model, no gain on the GPU (use a non-quantized one, e.g. nemotron-3.5-streaming-0.6b-fp32)";

struct Limits {
  // The NVIDIA driver's version file: present only with the driver loaded.
  std::filesystem::path driver_file = "/proc/driver/nvidia/version";
  // How long `nvidia-smi` may take to answer.
  std::chrono::milliseconds smi_timeout{20000};
};

// The session test on the GPU: succeeds, or fails with onnxruntime's error
// text. The default creates a CUDA session on the embedded probe model.
using Probe = std::function<reda_vovu_zira::Result<void>()>;

struct Checks {
  Limits limits;
  Probe probe;  // empty: the real probe
};

Choice choose(const Preference& preference, const reda_vovu_zira::stt_model::catalog::ModelFiles& files,
              const Checks& checks = {});

// Whether the model whose encoder is at `encoder` can run on the GPU:
// nothing, or the reason it cannot.
reda_vovu_zira::Result<void> cuda_usable(const std::filesystem::path& encoder, const Checks& checks = {});

// The process-wide flag set by the first probe that succeeds.
bool cuda_passed();
// Tests only: clears the flag.
void reset_cuda_passed_for_test();

// Pieces of the checks, for tests.
// The sum of the sizes of the entries of the directory holding `encoder`.
std::uint64_t model_bytes(const std::filesystem::path& encoder);
// nvidia-smi's output read as MiB: one unsigned decimal number, a leading "+" allowed.
std::optional<std::uint64_t> parse_free_mib(const std::string& output);
// "{free} free on the GPU, the model needs {needed}" when free < needed.
std::optional<std::string> memory_shortfall(std::uint64_t free_bytes, std::uint64_t model_bytes);
// A reason short enough to show, from onnxruntime's error text.
std::string shorten(std::string_view error);
// The embedded probe model.
std::span<const std::uint8_t> probe_model();
// The real probe: a CUDA session on the probe model, run once.
reda_vovu_zira::Result<void> cuda_probe();

}  // namespace deza_vezi_stt::device
