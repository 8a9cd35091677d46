// The cookbook store: one private directory per identity scope and execution
// under the profile's "cookbooks" directory, the admission lock that makes
// "does this execution exist, else create it" one step, and the node's side
// of the receipt (create, read with the staleness rule, mark failed, write).
// Every failure is one of the fixed codes the service understands.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "journal_lock.hpp"
#include "json.hpp"
#include "ws/cookbook/request.hpp"

namespace reda_vovu_zira::ws::cookbook::store {

struct Limits {
  // A "preparing" or "running" receipt not refreshed for this long reads as
  // "uncertain" ("process_interrupted").
  std::chrono::milliseconds stale{91'000};
  journal_lock::Limits admission{};  // 500 ms in 20 ms steps
};

// A value or one of the store's codes.
template <typename T>
struct Coded {
  std::variant<T, std::string> v;
  Coded(T value) : v(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  static Coded code(std::string c) {
    Coded out{T{}};
    out.v.template emplace<1>(std::move(c));
    return out;
  }
  [[nodiscard]] bool ok() const { return v.index() == 0; }
  T& value() { return std::get<0>(v); }
  [[nodiscard]] const std::string& error() const { return std::get<1>(v); }
};

struct Unit {};

// Creates the directory with missing parents (0700), refuses a symbolic link
// or a non-directory, and sets it to 0700.
Coded<Unit> private_dir(const std::filesystem::path& path);
// The admission lock ("admission.lock" in the root).
Coded<journal_lock::LockFile> lock(const std::filesystem::path& root, const Limits& limits = {});
// root/scope/execution_id.
std::filesystem::path path(const std::filesystem::path& root, const request::Request& request);
// The new receipt: "preparing", empty "steps".
json::Json initial(const request::Request& request);
// The receipt of an execution directory, with the staleness rule applied.
Coded<json::Json> read(const std::filesystem::path& execution_dir, const Limits& limits = {});
// Compact JSON, atomic replace, 0600, parent directory synced.
Coded<Unit> write(const std::filesystem::path& file, const json::Json& value);
// Marks the receipt failed with `code` and writes it.
Coded<json::Json> fail(const std::filesystem::path& execution_dir, json::Json receipt, const std::string& code);
// Unix time in whole seconds; 0 before 1970.
std::int64_t now();

}  // namespace reda_vovu_zira::ws::cookbook::store
