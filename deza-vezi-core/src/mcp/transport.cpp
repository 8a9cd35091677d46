#include "mcp/transport.hpp"

#include <csignal>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include "log.hpp"

namespace reda_vovu_zira::mcp {

namespace {

auto transport_log() { return log::get("reda_vovu_zira::mcp::transport"); }

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

ChildTransport::ChildTransport(proc::Child child, TransportLimits limits)
    : limits_(limits), pid_(child.pid()), write_failed_(std::make_shared<std::atomic<bool>>(false)) {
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
        // Each message is written with its newline in one write call sequence.
        while (auto line = co_await queue->recv()) {
          line->push_back('\n');
          boost::system::error_code ec;
          co_await asio::async_write(*pipe, asio::buffer(*line), asio::redirect_error(asio::use_awaitable, ec));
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

asio::awaitable<std::optional<std::string>> ChildTransport::receive() {
  if (!out_) co_return std::nullopt;
  for (;;) {
    std::size_t nl = buf_.find('\n', start_ + scanned_);
    if (nl != std::string::npos) {
      std::size_t len = nl - start_ + 1;  // newline included
      bool keep = !discarding_ && len <= limits_.max_line;
      if (!keep) transport_log()->warn("mcp: discarded an incoming line over {} bytes", limits_.max_line);
      std::string line;
      if (keep) {
        std::size_t end = nl;
        if (end > start_ && buf_[end - 1] == '\r') --end;
        line.assign(buf_, start_, end - start_);
      }
      start_ = nl + 1;
      scanned_ = 0;
      discarding_ = false;
      if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
      }
      if (keep) co_return line;
      continue;
    }
    scanned_ = buf_.size() - start_;
    if (discarding_ || scanned_ >= limits_.max_line) {
      // Even a newline right away would make this line too long: drop what is held.
      discarding_ = true;
      buf_.clear();
      start_ = 0;
      scanned_ = 0;
    } else if (start_ > 0 && start_ >= buf_.size() / 2) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    std::size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    boost::system::error_code ec;
    std::size_t n = co_await out_->async_read_some(asio::buffer(buf_.data() + old, kReadChunk),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    buf_.resize(old + n);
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
