// Copy-on-write holder for the records of the state: copying a state copies
// pointers, and a member is cloned only when an operation changes it, so the
// cost of copying and comparing a state does not grow with untouched records.
#pragma once

#include <memory>
#include <utility>

namespace reda_vovu_zira::acp::record {

// A shared, read-only value that can be changed only through `edit`, which
// first clones it when anyone else still shares it. All holders live under the
// record's lock, so the share count is exact.
template <typename T>
class Cow {
 public:
  Cow() : p_(std::make_shared<T>()) {}
  explicit Cow(T value) : p_(std::make_shared<T>(std::move(value))) {}

  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }

  // The value, to change. A stored record forgets its cached text.
  T& edit() {
    T& v = edit_memory();
    if constexpr (requires { v.stored_changed(); }) v.stored_changed();
    return v;
  }
  // The value, to change members that are never written to the state file.
  T& edit_memory() {
    if (p_.use_count() != 1) p_ = std::make_shared<T>(std::as_const(*p_));
    return *p_;
  }

  // Whether both hold the very same value (then they are equal without looking).
  bool shares(const Cow& other) const { return p_ == other.p_; }

 private:
  std::shared_ptr<T> p_;
};

// Equal when shared, else equal by value.
template <typename T>
bool same_value(const Cow<T>& a, const Cow<T>& b) {
  return a.shares(b) || *a == *b;
}

}  // namespace reda_vovu_zira::acp::record
