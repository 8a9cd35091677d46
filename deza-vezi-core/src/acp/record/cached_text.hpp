// A text derived from a shared, read-only record (its compact JSON form),
// computed on first use and kept until the record changes. Copies of a state
// may be encoded on other threads than the record's, so the first computed
// text wins and is never replaced while anyone can still read it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

namespace reda_vovu_zira::acp::record {

class CachedText {
 public:
  CachedText() = default;
  CachedText(const CachedText& other) : p_(other.p_.load()) {}
  CachedText& operator=(const CachedText& other) {
    p_.store(other.p_.load());
    return *this;
  }

  // The kept text, computing it with `make` when there is none yet.
  template <typename Make>
  const std::string& get(Make&& make) const {
    if (auto held = p_.load()) return *held;
    auto made = std::make_shared<const std::string>(std::forward<Make>(make)());
    std::shared_ptr<const std::string> expected;
    if (p_.compare_exchange_strong(expected, made)) return *made;
    return *expected;  // another thread won; its text stays until the record changes
  }

  // Forgets the text; only for a record nobody else shares.
  void reset() { p_.store(nullptr); }

 private:
  mutable std::atomic<std::shared_ptr<const std::string>> p_;
};

}  // namespace reda_vovu_zira::acp::record
