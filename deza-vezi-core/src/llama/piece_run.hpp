// When a reader that passes streamed pieces on (to a terminal, to the
// presence link) hands over what it holds. Pieces that arrive back to back
// go on together; what is held goes on as soon as nothing more of the stream
// is waiting to be read, so no piece ever waits for bytes the server has not
// sent yet. The first run goes at once (the time to the first piece stays
// the server's), and a run is cut at kMaxBytes or kMaxAge, so a server that
// never pauses is still shown as it goes; a holder that hands pieces to a
// bounded queue also cuts runs at a number of pieces.
#pragma once

#include <chrono>
#include <cstddef>

namespace reda_vovu_zira::llama {

class PieceRun {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxBytes = std::size_t{32} << 10;
  static constexpr std::chrono::milliseconds kMaxAge{5};

  PieceRun() = default;
  // Runs of at most `max_pieces` pieces.
  explicit PieceRun(std::size_t max_pieces) : max_pieces_(max_pieces) {}

  // A piece of `bytes` more is held (an empty piece counts too).
  void held(std::size_t bytes) {
    if (pieces_ == 0) since_ = Clock::now();
    add(bytes);
  }
  void held_at(std::size_t bytes, Clock::time_point now) {
    if (pieces_ == 0) since_ = now;
    add(bytes);
  }

  // After the pieces of one read: whether what is held goes on now.
  [[nodiscard]] bool due(bool more_waiting) const {
    if (pieces_ == 0) return false;
    if (!more_waiting || full()) return true;
    return Clock::now() - since_ >= kMaxAge;
  }
  [[nodiscard]] bool due_at(bool more_waiting, Clock::time_point now) const {
    if (pieces_ == 0) return false;
    return !more_waiting || full() || now - since_ >= kMaxAge;
  }
  // Whether the run goes on now whatever follows: the first run, or one at a bound.
  [[nodiscard]] bool full() const {
    return pieces_ > 0 && (!passed_ || bytes_ >= kMaxBytes || pieces_ >= max_pieces_);
  }

  // What was held has gone on.
  void passed() {
    bytes_ = 0;
    pieces_ = 0;
    passed_ = true;
  }
  [[nodiscard]] bool empty() const { return pieces_ == 0; }

 private:
  void add(std::size_t bytes) {
    bytes_ += bytes;
    ++pieces_;
  }

  std::size_t max_pieces_ = static_cast<std::size_t>(-1);
  std::size_t pieces_ = 0;
  std::size_t bytes_ = 0;
  Clock::time_point since_{};
  bool passed_ = false;
};

}  // namespace reda_vovu_zira::llama
