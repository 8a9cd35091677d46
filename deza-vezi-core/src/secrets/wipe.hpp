// Wiping buffers that held a secret value before their memory is released.
#pragma once

#include <string>

namespace reda_vovu_zira::secrets {

// Overwrites the whole capacity of `s` with zeros (in a way the compiler
// keeps) and empties it.
void wipe(std::string& s) noexcept;

// A text that wipes itself when destroyed.
class WipedString {
 public:
  WipedString() = default;
  explicit WipedString(std::string s) : s_(std::move(s)) {}
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  WipedString(WipedString&& o) noexcept : s_(std::move(o.s_)) { wipe(o.s_); }
  WipedString& operator=(WipedString&& o) noexcept {
    wipe(s_);
    s_ = std::move(o.s_);
    wipe(o.s_);
    return *this;
  }
  ~WipedString() { wipe(s_); }
  std::string& get() { return s_; }
  const std::string& get() const { return s_; }

 private:
  std::string s_;
};

}  // namespace reda_vovu_zira::secrets
