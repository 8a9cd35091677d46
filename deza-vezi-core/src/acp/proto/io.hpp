// The byte source a protocol peer reads: any asynchronous reader (an agent's
// standard output pipe, or a reader that stops after a byte budget).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "proc/child.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::proto {

namespace asio = boost::asio;

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads some bytes into `buf` (at least one, unless the stream ended) and
  // tells how many; 0 means the end of the stream. Error: the system's text.
  // A cancelled read throws operation_aborted (it is not a read failure).
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) = 0;
};

// Any Asio stream with async_read_some (a pipe, a socket) as a ByteReader.
template <typename Stream>
class StreamReader final : public ByteReader {
 public:
  explicit StreamReader(Stream s) : s_(std::move(s)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(ec.message());
    co_return n;
  }
  Stream& stream() { return s_; }

 private:
  Stream s_;
};

// The agent's standard output.
std::unique_ptr<ByteReader> pipe_reader(proc::Pipe pipe);

// A reader that reports the end of the stream once `budget` bytes were read
// through it (and closes `inner` then).
std::unique_ptr<ByteReader> limited_reader(std::unique_ptr<ByteReader> inner, std::size_t budget);

}  // namespace reda_vovu_zira::acp::proto
