/*
 * LimitedReader counts a byte budget down across reads of another reader; `pipe_reader` wraps an
 * agent pipe in StreamReader.
 */
#include "acp/proto/io.hpp"

#include <algorithm>

namespace reda_vovu_zira::acp::proto {

namespace {

class LimitedReader final : public ByteReader {
 public:
  LimitedReader(std::unique_ptr<ByteReader> inner, std::size_t budget) : inner_(std::move(inner)), left_(budget) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) override {
    // Once the budget is spent the inner reader is released, and every later call reports the end
    // of the stream.
    if (left_ == 0 || !inner_) {
      inner_.reset();
      co_return std::size_t{0};
    }
    // The read is clipped to what is left: with 10 bytes left and an 8192-byte buffer, at most 10
    // are asked for; a failed read leaves the budget unchanged.
    auto n = co_await inner_->read_some(buf.first(std::min(buf.size(), left_)));
    if (n.ok()) left_ -= *n;
    co_return n;
  }

 private:
  std::unique_ptr<ByteReader> inner_;
  std::size_t left_;
};

}  // namespace

std::unique_ptr<ByteReader> pipe_reader(proc::Pipe pipe) {
  return std::make_unique<StreamReader<proc::Pipe>>(std::move(pipe));
}

std::unique_ptr<ByteReader> limited_reader(std::unique_ptr<ByteReader> inner, std::size_t budget) {
  return std::make_unique<LimitedReader>(std::move(inner), budget);
}

}  // namespace reda_vovu_zira::acp::proto
