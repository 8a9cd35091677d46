// Exclusive advisory locks on the profile's lock files: `run.lock` (one node
// per profile, taken at once) and `config.lock` (writers of config.toml, waited for).
#pragma once

#include <chrono>
#include <filesystem>

#include "result.hpp"

namespace deza_vezi::lock {

using reda_vovu_zira::Result;

// How long `wait` keeps trying by default, and the pause between attempts.
struct Limits {
  std::chrono::milliseconds config_wait{10000};
  std::chrono::milliseconds step{20};
};

// The open lock file; the lock lasts as long as this object.
class Held {
 public:
  explicit Held(int fd) noexcept : fd_(fd) {}
  Held(Held&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Held& operator=(Held&& other) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// One attempt; a lock held elsewhere is refused with the "already serving" text.
Result<Held> acquire(const std::filesystem::path& path);
// Attempts about every 20 ms until `limit` has passed.
Result<Held> wait(const std::filesystem::path& path, std::chrono::milliseconds limit = Limits{}.config_wait);

}  // namespace deza_vezi::lock
