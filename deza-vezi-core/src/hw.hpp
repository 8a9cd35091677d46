// Facts about the machine for the status report (processor, memory, GPU)
// and the host name the default device name is made from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "json.hpp"

namespace reda_vovu_zira::hw {

struct Hardware {
  std::string cpu_brand;
  std::uint64_t cpu_cores = 0;
  std::uint64_t ram_total_bytes = 0;
  std::uint64_t ram_available_bytes = 0;
  std::optional<std::string> gpu_name;
  std::optional<std::uint64_t> gpu_budget_bytes;
  bool operator==(const Hardware&) const = default;
};

// JSON object with the keys in declaration order; absent GPU facts are null.
void to_json(json::Json& j, const Hardware& h);
void from_json(const json::Json& j, Hardware& h);

// The GPU as the local inference server lists it.
struct Gpu {
  std::string name;
  std::optional<std::uint64_t> budget_bytes;
};

// Where `hardware` takes its GPU facts from. The local model services install
// their device listing here (it computes once per process and keeps the
// answer); until one is installed the GPU facts are null.
using GpuSource = std::function<std::optional<Gpu>()>;
void set_gpu_source(GpuSource source);

// Never fails: unreadable figures are 0.
Hardware hardware();

// The system's host name, trimmed, without trailing ".local" and outer dots; none when empty.
std::optional<std::string> host_name();
// The same clean-up applied to a given name (exposed for tests).
std::optional<std::string> clean_host_name(std::string_view raw);

}  // namespace reda_vovu_zira::hw
