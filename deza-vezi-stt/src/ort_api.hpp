// The process's one onnxruntime: opened from beside the speech toolkit (the
// same library the toolkit runs on), initialised once, and a few small owners
// of its sessions and tensors for the code that runs graphs directly (the
// streaming diarizer and the GPU probe).
#pragma once

#include "result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace deza_vezi_stt::ort_api {

// The API version the node asks of the library.
inline constexpr std::uint32_t kApiVersion = 24;

// The initialised onnxruntime of the process.
struct Runtime {
  std::string version;  // as the library reports it, invalid UTF-8 replaced
};

// The process-wide runtime: initialised by the first call, whose result (the
// runtime or its error text) every later call returns without retrying.
reda_vovu_zira::Result<const Runtime*> ensure();

// Tests only: the directories searched for the library before the toolkit's
// own directory and the program's ones. Takes effect only before the first
// `ensure` of the process.
void set_library_dirs_for_test(std::vector<std::filesystem::path> dirs);

// One tensor, either made by us over memory the caller keeps alive, or an
// output of a run.
class Tensor {
 public:
  Tensor() = default;
  ~Tensor();
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  // A 32-bit float tensor over `data` (not copied: it must outlive the
  // tensor). The shape's product must equal the value count.
  static reda_vovu_zira::Result<Tensor> floats(std::span<const float> data, std::span<const std::int64_t> shape);
  // A 64-bit integer tensor over `data`, likewise.
  static reda_vovu_zira::Result<Tensor> int64s(std::span<const std::int64_t> data,
                                               std::span<const std::int64_t> shape);

  // The values of a 32-bit float tensor (an output of a run): valid while the
  // tensor lives. A tensor of another element type is an error.
  reda_vovu_zira::Result<std::span<const float>> read_floats() const;

  void* raw() const { return value_; }
  explicit Tensor(void* value) : value_(value) {}

 private:
  void* value_ = nullptr;
};

// The outputs of one run, by the graph's output names.
struct Outputs {
  std::vector<std::string> names;
  std::vector<Tensor> values;
  // The output called `name`, or null.
  const Tensor* find(std::string_view name) const;
};

struct SessionOptions {
  int threads = 1;      // intra-operation threads (at least 1)
  bool cuda = false;    // register the CUDA provider first (its failure is an error)
};

// An onnxruntime session. Errors are the library's own texts.
class Session {
 public:
  Session() = default;
  ~Session();
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // From a model file; a missing file gives "File at `{}` does not exist".
  static reda_vovu_zira::Result<Session> from_file(const std::filesystem::path& path, const SessionOptions& opts);
  // From a model held in memory.
  static reda_vovu_zira::Result<Session> from_bytes(std::span<const std::uint8_t> model, const SessionOptions& opts);

  // Runs with the named inputs and fetches every output of the graph.
  reda_vovu_zira::Result<Outputs> run(std::span<const char* const> input_names,
                                      std::span<const Tensor* const> inputs) const;

  const std::vector<std::string>& output_names() const { return outputs_; }

 private:
  void* session_ = nullptr;
  std::vector<std::string> outputs_;
};

}  // namespace deza_vezi_stt::ort_api
