// Finding the local inference server program and the directory of its
// backend libraries, and the one-time GPU listing the server program gives.
// Every call here may block; the GPU probe runs the program once per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "result.hpp"

namespace reda_vovu_zira::proc {
struct Command;
}

namespace reda_vovu_zira::llama::discovery {

// The environment variable naming the server program (read through the
// node's environment override, never getenv).
inline constexpr std::string_view kServerVar = "DEZA_VEZI_LLAMA_SERVER";

// The server program: DEZA_VEZI_LLAMA_SERVER when set (it must exist), else
// "llama-server" or "llama-server-x86_64-unknown-linux-gnu" beside this
// program. Stateless: reads the environment on every call.
Result<std::filesystem::path> resolve_server_path();
// The same search beside a given program path (`exe` as the system reported
// it); exposed so tests can place copies.
Result<std::filesystem::path> resolve_beside(const std::filesystem::path& exe);

// Keeps `dir` as the backend library directory when it names an existing
// directory; otherwise (and for none) clears the setting.
void set_backend_lib_dir(const std::optional<std::filesystem::path>& dir);
std::optional<std::filesystem::path> backend_lib_dir();

// Prepares a command that runs the server program for the backend libraries:
// working directory and LD_LIBRARY_PATH (the directory first). Nothing when
// no directory is set.
void apply_backend_env(proc::Command& cmd);

// A GPU as the server program lists it: name and total memory in bytes.
using GpuInfo = std::pair<std::string, std::uint64_t>;

struct ProbeLimits {
  // The listing gets this long; a program that hangs is killed with its group.
  std::chrono::milliseconds timeout{20'000};
};

// The first usable device line of a "--list-devices" listing (exposed for tests).
std::optional<GpuInfo> parse_devices(std::string_view text);

// Runs "<server> --list-devices" (bounded by `limits`) and parses it. Never fails.
std::optional<GpuInfo> gpu_device_info_uncached(const ProbeLimits& limits = {});
// The first call's answer of gpu_device_info_uncached, for the life of the
// process; concurrent first callers wait for the one probe.
std::optional<GpuInfo> gpu_device_info();

}  // namespace reda_vovu_zira::llama::discovery

namespace reda_vovu_zira::llama {
// Whether a model could be served: the server program's path, or why not.
Result<std::filesystem::path> server_check();
}  // namespace reda_vovu_zira::llama
