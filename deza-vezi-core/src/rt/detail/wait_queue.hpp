// Internals shared by the async primitives: a FIFO of parked completion
// handlers that a waiter's cancellation can remove, and completions that are
// always posted to the waiter's own executor, never run inline.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace reda_vovu_zira::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// A parked coroutine: its completion handler and the executor it resumes on.
template <typename Signature>
struct Waiter {
  asio::any_io_executor ex;
  asio::any_completion_handler<Signature> handler;

  Waiter() = default;
  template <typename Handler>
  explicit Waiter(Handler&& h) : ex(asio::get_associated_executor(h)), handler(std::forward<Handler>(h)) {}

  [[nodiscard]] asio::cancellation_slot slot() const { return handler.get_cancellation_slot(); }
};

// Completions gathered under a primitive's lock and posted after it is released
// (posting can destroy a handler at once when its executor is shut down, and a
// destroyed handler may give back a guard that needs the same lock). A
// completion is always posted to the waiter's executor, never run inline.
class Pending {
 public:
  template <typename Signature, typename... Args>
  void add(Waiter<Signature>&& w, Args&&... args) {
    Item item{std::move(w.ex), Ready([h = std::move(w.handler), ... a = std::forward<Args>(args)]() mutable {
                std::move(h)(std::move(a)...);
              })};
    if (!first_)
      first_.emplace(std::move(item));
    else
      more_.push_back(std::move(item));
  }
  [[nodiscard]] bool empty() const noexcept { return !first_; }

  void post() {
    if (first_) {
      Item item = std::move(*first_);
      first_.reset();
      post_one(std::move(item));
    }
    for (auto& item : more_) post_one(std::move(item));
    more_.clear();
  }
  ~Pending() { post(); }

  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

 private:
  using Ready = asio::any_completion_handler<void()>;
  struct Item {
    asio::any_io_executor ex;
    Ready ready;
  };
  // A plain function object, so post() does not hop through the handler's own
  // (type-erased) executor: the target executor is the coroutine's.
  struct Run {
    Ready ready;
    void operator()() { std::move(ready)(); }
  };
  // Posts `item.ready` to `item.ex` (wait_queue.cpp).
  static void post_one(Item&& item);

  std::optional<Item> first_;
  std::vector<Item> more_;
};

// FIFO of parked handlers keyed by an increasing id (so a cancelled waiter is
// found by id, never through a pointer that may be stale). Not synchronised:
// the owning primitive guards it with its mutex.
template <typename Signature, typename Extra = std::monostate>
class WaitQueue {
 public:
  struct Entry {
    Waiter<Signature> waiter;
    Extra extra;
  };

  std::uint64_t push(Waiter<Signature> w, Extra extra = {}) {
    auto id = next_++;
    map_.emplace(id, Entry{std::move(w), std::move(extra)});
    return id;
  }
  [[nodiscard]] bool empty() const noexcept { return map_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }
  Entry& front() { return map_.begin()->second; }
  Entry pop_front() {
    auto it = map_.begin();
    Entry e = std::move(it->second);
    map_.erase(it);
    return e;
  }
  std::optional<Entry> remove(std::uint64_t id) {
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    Entry e = std::move(it->second);
    map_.erase(it);
    return e;
  }
  // Moves every entry out (in FIFO order).
  std::vector<Entry> take_all() {
    std::vector<Entry> out;
    out.reserve(map_.size());
    for (auto& [_, e] : map_) out.push_back(std::move(e));
    map_.clear();
    return out;
  }
  // Iteration in FIFO order (for scans such as "is a writer waiting").
  auto begin() { return map_.begin(); }
  auto end() { return map_.end(); }

 private:
  std::map<std::uint64_t, Entry> map_;
  std::uint64_t next_ = 1;
};

// Installed in a parked handler's cancellation slot: asks the owning state
// (through a weak reference) to remove waiter `id`.
template <typename State>
struct CancelHook {
  std::weak_ptr<State> state;
  void (State::*cancel)(std::uint64_t);
  std::uint64_t id;
  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto s = state.lock()) ((*s).*cancel)(id);
  }
};

// Connects a cancel hook to the handler's slot. Call while holding the state's
// lock, right after parking the handler, so a grant cannot race the emplace.
template <typename State>
void on_cancel(asio::cancellation_slot slot, const std::shared_ptr<State>& state, void (State::*cancel)(std::uint64_t),
               std::uint64_t id) {
  if (slot.is_connected()) slot.template emplace<CancelHook<State>>(CancelHook<State>{state, cancel, id});
}

// Parks the current coroutine: `init(handler)` runs at once and must park or
// complete the handler (wrap it in a Waiter<Signature>). Build the awaitable
// in its own statement and co_await it after:
//   auto parked = park<Sig>([st](auto h) { ... });
//   co_await std::move(parked);
// What the lambda captures (here `st`) is then owned by a named local for
// the whole wait, not by a temporary of the awaiting expression.
template <typename Signature, typename Init>
auto park(Init&& init) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(std::forward<Init>(init), asio::use_awaitable);
}

inline bool is_cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

[[noreturn]] inline void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

}  // namespace reda_vovu_zira::rt::detail
