#include "mcp/transport.hpp"

#include <csignal>
#include <string>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include "log.hpp"

namespace reda_vovu_zira::mcp {

namespace {

auto transport_log() { return log::get("reda_vovu_zira::mcp::transport"); }

constexpr std::size_t kReadChunk = 64 * 1024;
// One gathered write to the child takes at most this many queued messages
// (a writev takes at most 1024 buffers) or about this many bytes.
constexpr std::size_t kWriteBatchLines = 256;
constexpr std::size_t kWriteBatchBytes = 256 * 1024;
// How many times the writer lets other work run while a burst's lines keep
// arriving, before it writes what it has. Few: the server starts on the
// first lines while the rest are still being admitted, and a server that
// answers a batch's requests together answers in smaller bursts that the
// node passes on while the server works. Waiting for a whole burst of 32
// left the server idle for a sixth of each round.
constexpr std::size_t kBurstYields = 4;

}  // namespace

ChildTransport::ChildTransport(proc::Child child, TransportLimits limits)
    : limits_(limits),
      pid_(child.pid()),
      write_failed_(std::make_shared<std::atomic<bool>>(false)),
      incoming_(limits.max_line) {
  // A transport dropped without close() still leaves no child behind.
  child.set_kill_on_drop(proc::KillOnDrop::child);
  out_ = child.take_stdout();
  std::optional<proc::Pipe> in = child.take_stdin();
  auto ex = child.get_executor();
  child_.emplace(std::move(child));
  auto [tx, rx] = rt::Channel<std::string>::unbounded();
  lines_.emplace(std::move(tx));
  if (!in) {
    write_failed_->store(true);
    return;
  }
  auto pipe = std::make_shared<proc::Pipe>(std::move(*in));
  auto queue = std::make_shared<rt::ChannelReceiver<std::string>>(std::move(rx));
  writer_ = rt::spawn(
      ex,
      [pipe, queue, failed = write_failed_]() -> asio::awaitable<void> {
        // Each message is written whole with its newline, in the order sent.
        // What queued up while the previous write ran goes out in one
        // gathered write: a server reading its standard input then finds a
        // burst of requests in one read instead of waking for each.
        std::vector<std::string> batch;
        std::vector<asio::const_buffer> buffers;
        while (auto first = co_await queue->recv()) {
          batch.clear();
          batch.push_back(std::move(*first));
          // Whatever is ready to run goes first (a burst of requests being
          // admitted adds its lines meanwhile), again while that adds lines:
          // a burst's requests take several steps each before their lines
          // are sent. With nothing else ready the write follows at once,
          // without waking a thread.
          for (std::size_t waited = 0, seen = 0; waited < kBurstYields; ++waited) {
            const std::size_t now = queue->size();
            if (waited > 0 && now == seen) break;
            if (now + 1 >= kWriteBatchLines) break;
            seen = now;
            co_await asio::defer(asio::use_awaitable);
          }
          std::size_t bytes = batch.back().size();
          while (batch.size() < kWriteBatchLines && bytes < kWriteBatchBytes) {
            auto more = queue->try_recv();
            if (!more) break;
            bytes += more->size();
            batch.push_back(std::move(*more));
          }
          buffers.clear();
          for (std::string& line : batch) {
            line.push_back('\n');
            buffers.emplace_back(asio::buffer(line));
          }
          boost::system::error_code ec;
          co_await asio::async_write(*pipe, buffers, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            failed->store(true);
            break;
          }
        }
        queue->close();
        pipe->close();
      },
      "mcp writer");
}

ChildTransport::~ChildTransport() {
  if (writer_) writer_.abort();
}

Status ChildTransport::send(std::string message) {
  if (!lines_ || write_failed_->load()) return fail("transport closed");
  if (lines_->try_send(std::move(message)) != rt::TrySend::sent) return fail("transport closed");
  return {};
}

std::optional<std::string> ChildTransport::buffered() {
  if (!out_) return std::nullopt;
  const std::size_t dropped = incoming_.dropped();
  std::optional<std::string> line = incoming_.next();
  for (std::size_t i = dropped; i < incoming_.dropped(); ++i)
    transport_log()->warn("mcp: discarded an incoming line over {} bytes", limits_.max_line);
  return line;
}

asio::awaitable<std::optional<std::string>> ChildTransport::receive() {
  if (!out_) co_return std::nullopt;
  for (;;) {
    std::optional<std::string> line = buffered();
    if (line) co_return line;
    std::span<char> room = incoming_.prepare(kReadChunk);
    boost::system::error_code ec;
    std::size_t n = co_await out_->async_read_some(asio::buffer(room.data(), room.size()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    incoming_.commit(n);
    if (ec) {
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      out_.reset();
      co_return std::nullopt;
    }
  }
}

asio::awaitable<Status> ChildTransport::close() {
  if (!child_) co_return Status{};
  lines_.reset();
  // Closes the child's standard input (the writer's pipe goes with its frame).
  if (writer_) {
    writer_.abort();
    co_await writer_.join();
  }
  out_.reset();
  proc::Child& child = *child_;
  auto exited = co_await child.wait_for(limits_.close_wait);
  if (!exited.ok()) co_return std::move(exited).take_error();
  if (!exited->has_value()) {
    auto killed = child.kill(SIGKILL);
    if (!killed.ok()) co_return std::move(killed).take_error();
    auto reaped = co_await child.wait();
    if (!reaped.ok()) co_return std::move(reaped).take_error();
  }
  child_.reset();
  co_return Status{};
}

asio::awaitable<Status> ObservedTransport::close() {
  Status st = co_await inner_->close();
  if (st.ok()) child_closed_->store(true);
  co_return st;
}

}  // namespace reda_vovu_zira::mcp
