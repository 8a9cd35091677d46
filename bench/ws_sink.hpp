// A minimal WebSocket server for benchmarks that measure what the node sends
// on its presence link: one loopback connection, one thread, plain POSIX
// sockets, no per-frame parsing beyond the frame header. It answers the
// opening handshake (selecting the first offered subprotocol), unmasks
// messages, answers pings and closes, and counts text messages; a waiter is
// woken only for messages it asked to be told of. Being this small, it stays
// far from being the limit even when built without optimisation.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace bench_ws_sink {

using Clock = std::chrono::steady_clock;

class WsSink {
 public:
  // Called on the sink's thread for every text message; true wakes waiters.
  using Watch = std::function<bool(std::string_view message, Clock::time_point at)>;

  WsSink() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 4) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~WsSink() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (conn_fd_ >= 0) ::close(conn_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  WsSink(const WsSink&) = delete;
  WsSink& operator=(const WsSink&) = delete;

  // Keeps the sink's thread on one CPU (off the ones being measured).
  bool pin(int cpu) {
    if (!thread_.joinable() || cpu < 0) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::pthread_setaffinity_np(thread_.native_handle(), sizeof set, &set) == 0;
  }

  [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

  // Replaces the watch (under the sink's lock, so never mid-message).
  void watch(Watch w) {
    std::lock_guard lk(mu_);
    watch_ = std::move(w);
  }

  // Waits until `ready` holds (checked under the lock, after every wake).
  bool wait(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, ready);
  }
  bool connected() {
    return wait([this] { return open_; }, std::chrono::milliseconds(10'000));
  }
  [[nodiscard]] std::uint64_t texts() const { return texts_.load(std::memory_order_relaxed); }

  // Sends one unmasked text message to the client.
  bool send_text(std::string_view payload) { return send_texts({payload}); }

  // Sends several unmasked text messages in one write, back to back.
  bool send_texts(std::initializer_list<std::string_view> payloads) {
    return send_texts(payloads.begin(), payloads.end());
  }
  template <class It>
  bool send_texts(It first, It last) {
    std::string out;
    for (It it = first; it != last; ++it) {
      const std::string_view payload = *it;
      out.push_back(static_cast<char>(0x81));
      header_length(out, payload.size());
      out.append(payload);
    }
    std::lock_guard lk(write_mu_);
    return write_all(out);
  }

 private:
  static void header_length(std::string& out, std::size_t n) {
    if (n < 126) {
      out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
      out.push_back(126);
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xFF));
    } else {
      out.push_back(127);
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
    }
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads more bytes into in_; false on end, error or stop.
  bool fill() {
    char chunk[1 << 16];
    for (;;) {
      if (stop_.load()) return false;
      pollfd p{conn_fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (r == 0) continue;
      if (r < 0) return false;
      const ssize_t n = ::recv(conn_fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      in_.erase(0, pos_);  // what was read before goes at most once per fill
      pos_ = 0;
      in_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  static std::string header_value(std::string_view head, std::string_view name) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("\r\n" + std::string(name) + ":");
    if (at == std::string::npos) return {};
    auto from = at + 3 + name.size();
    const auto end = head.find("\r\n", from);
    std::string v(head.substr(from, end - from));
    const auto b = v.find_first_not_of(" \t");
    const auto e = v.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
  }

  bool handshake() {
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    const std::string head = in_.substr(0, end + 2);
    in_.erase(0, end + 4);
    const std::string key = header_value(head, "sec-websocket-key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char accept[64] = {};
    ::EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    std::string protocol = header_value(head, "sec-websocket-protocol");
    protocol = protocol.substr(0, protocol.find(','));
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                        std::string(reinterpret_cast<const char*>(accept)) + "\r\n";
    if (!protocol.empty()) reply += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
    reply += "\r\n";
    std::lock_guard lk(write_mu_);
    return write_all(reply);
  }

  void serve() {
    while (!stop_.load()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      break;
    }
    if (conn_fd_ < 0) return;
    const int one = 1;
    ::setsockopt(conn_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!handshake()) return;
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
    std::string message;
    for (;;) {
      // One frame: the header, the mask, the payload (read from pos_ on).
      while (in_.size() - pos_ < 2)
        if (!fill()) return;
      const auto b0 = static_cast<unsigned char>(in_[pos_]);
      const auto b1 = static_cast<unsigned char>(in_[pos_ + 1]);
      std::size_t need = 2;
      std::uint64_t len = b1 & 0x7F;
      if (len == 126) need += 2;
      if (len == 127) need += 8;
      const bool masked = (b1 & 0x80) != 0;
      if (masked) need += 4;
      while (in_.size() - pos_ < need)
        if (!fill()) return;
      std::size_t at = pos_ + 2;
      if (len == 126) {
        len = (static_cast<unsigned char>(in_[pos_ + 2]) << 8) | static_cast<unsigned char>(in_[pos_ + 3]);
        at = pos_ + 4;
      } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(in_[pos_ + 2 + i]);
        at = pos_ + 10;
      }
      unsigned char mask[4] = {0, 0, 0, 0};
      if (masked) {
        std::memcpy(mask, in_.data() + at, 4);
        at += 4;
      }
      while (in_.size() < at + len) {
        const std::size_t offset = at - pos_;
        if (!fill()) return;
        at = pos_ + offset;
      }
      const std::size_t from = message.size();
      const unsigned opcode = b0 & 0x0F;
      const bool control = (opcode & 0x08) != 0;
      std::string control_payload;
      std::string& into = control ? control_payload : message;
      into.append(in_, at, len);
      for (std::size_t i = 0; i < len; ++i) into[(control ? 0 : from) + i] ^= static_cast<char>(mask[i & 3]);
      pos_ = at + len;
      if (opcode == 0x8) {  // close: answer it and end
        std::string out;
        out.push_back(static_cast<char>(0x88));
        header_length(out, std::min<std::size_t>(control_payload.size(), 2));
        out.append(control_payload.substr(0, 2));
        std::lock_guard lk(write_mu_);
        (void)write_all(out);
        return;
      }
      if (opcode == 0x9) {  // ping: pong with its payload
        std::string out;
        out.push_back(static_cast<char>(0x8A));
        header_length(out, control_payload.size());
        out.append(control_payload);
        std::lock_guard lk(write_mu_);
        (void)write_all(out);
        continue;
      }
      if (control) continue;
      if (opcode != 0) text_ = opcode == 0x1;
      if ((b0 & 0x80) == 0) continue;  // more fragments follow
      if (text_) {
        texts_.fetch_add(1, std::memory_order_relaxed);
        bool wake = false;
        {
          std::lock_guard lk(mu_);
          if (watch_) wake = watch_(message, Clock::now());
        }
        if (wake) cv_.notify_all();
      }
      message.clear();
    }
  }

  int listen_fd_ = -1;
  int conn_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::string in_;
  std::size_t pos_ = 0;  // the first byte of in_ not yet read
  bool text_ = true;
  std::atomic<std::uint64_t> texts_{0};
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  Watch watch_;
};

}  // namespace bench_ws_sink
