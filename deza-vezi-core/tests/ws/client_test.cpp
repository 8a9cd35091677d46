// The presence client against the local test service: handshake, heartbeat,
// back-off, close codes, refusals, oversize frames, TLS and routing to the host.
#include "ws/client/run.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "testkit/service.hpp"
#include "testkit/testkit.hpp"
#include "ws/client/options.hpp"
#include "ws/client/refusal.hpp"
#include "ws/client/router.hpp"
#include "ws/slot.hpp"
#include "ws/ws_test_support.hpp"

namespace client_test {

namespace {

using namespace ws_test;
namespace ws = reda_vovu_zira::ws;
namespace client = ws::client;
using testkit::Service;
using testkit::ServiceOptions;
using testkit::Step;
using Clock = std::chrono::steady_clock;

// A WebSocket peer on a raw socket (plain, or TLS with a certificate of a
// fresh test CA) that answers the opening handshake (selecting "zolt-token")
// and then does one of three things:
//  - stall: never reads, with a tiny receive buffer, so what the client
//    writes soon stops leaving its socket;
//  - flood: reads whatever the client sends (noting a closing frame) and
//    sends a text message that never ends, empty non-final frames as fast as
//    the client takes them: no payload piles up, nothing counts as traffic,
//    and the client's socket always has more to read, so its reads complete
//    at once. It floods until the client's side of the connection ends (for
//    20 s at most), then stays quiet with the connection open;
//  - send_and_hold: once the client's first frame (its first ping) has
//    arrived, sends one frame (a closing frame with code 1000 unless the
//    peer is given other bytes), reads whatever the client sends, and never
//    ends the TCP connection itself.
// A connection counts as ended by the client once its TCP connection ends
// (over TLS too: the client's close_notify alone does not end it).
class RawPeer {
 public:
  enum class Mode { stall, flood, send_and_hold };

  // An unmasked closing frame with the given payload (at most 125 bytes).
  static std::string close_frame(const std::string& payload) {
    return "\x88" + std::string(1, static_cast<char>(payload.size())) + payload;
  }

  explicit RawPeer(Mode mode, bool tls = false, std::string frame = close_frame(std::string("\x03\xE8", 2)))
      : mode_(mode), frame_(std::move(frame)) {
    if (tls && !set_up_tls()) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mode_ == Mode::stall) {
      const int small = 4096;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const auto& c : conns_) {
      if (c.ssl != nullptr) SSL_free(c.ssl);
      ::close(c.fd);
    }
    if (fd_ >= 0) ::close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool listening() const { return port_ != 0; }
  std::string url() const {
    return std::string(ctx_ != nullptr ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/ws?client_type=radi";
  }
  // The test CA, for the client to trust (TLS only).
  std::filesystem::path ca_pem_path() const { return certs_ / "ca.pem"; }
  // Connections whose handshake was answered.
  bool wait_accepted(int n, std::chrono::milliseconds limit) { return wait([&] { return accepted_.load() >= n; }, limit); }
  // Connections the client ended (end of stream, reset, or a refused send), not stalled ones.
  bool wait_ended(int n, std::chrono::milliseconds limit) { return wait([&] { return ended_.load() >= n; }, limit); }
  // Bytes of the endless message the client took, over all connections.
  std::size_t flooded() const { return flooded_.load(); }
  bool wait_flooded(std::size_t bytes, std::chrono::milliseconds limit) {
    return wait([&] { return flooded_.load() >= bytes; }, limit);
  }
  // Frames that arrived from the client, over all connections.
  bool wait_frames(int n, std::chrono::milliseconds limit) { return wait([&] { return frames_.load() >= n; }, limit); }
  // A closing frame arrived from the client.
  bool saw_close() const { return saw_close_.load(); }
  bool wait_close(std::chrono::milliseconds limit) { return wait([&] { return saw_close_.load(); }, limit); }
  // Each answered connection: when TCP was accepted, when the send_and_hold
  // frame had been sent, and when the client's end of the connection was noticed.
  struct Times {
    Clock::time_point connected;
    std::optional<Clock::time_point> sent;
    std::optional<Clock::time_point> ended;
  };
  std::vector<Times> times() const {
    std::lock_guard lk(times_mu_);
    return times_;
  }

 private:
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    bool live = true;  // polled: neither ended nor given up
    bool flooding = true;
    Clock::time_point until;
    std::string in;  // the client's bytes not yet parsed into frames
    bool tls_closed = false;  // the client's close_notify arrived: TCP's end is still to come
    bool sent = false;        // send_and_hold: the frame went out
    int frames = 0;           // frames of the client's that arrived
    std::size_t index = static_cast<std::size_t>(-1);  // in times_, once answered
  };

  static bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  bool set_up_tls() {
    const testkit::TestPki pki = testkit::make_test_pki();
    std::ofstream(ca_pem_path(), std::ios::binary) << pki.ca_cert_pem;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr) return false;
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    BIO* cert = BIO_new_mem_buf(pki.server_cert_pem.data(), static_cast<int>(pki.server_cert_pem.size()));
    BIO* key = BIO_new_mem_buf(pki.server_key_pem.data(), static_cast<int>(pki.server_key_pem.size()));
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    const bool ok = x != nullptr && k != nullptr && SSL_CTX_use_certificate(ctx_, x) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx_, k) == 1;
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cert);
    BIO_free(key);
    return ok;
  }

  // What one call moved: bytes (> 0), 0 when the socket can take or give
  // nothing now, -1 once the connection is over.
  static ssize_t put(const Conn& c, const char* p, std::size_t n) {
    if (c.ssl == nullptr) {
      const ssize_t r = ::send(c.fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      return r >= 0 ? r : errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    const int r = SSL_write(c.ssl, p, static_cast<int>(n));
    if (r > 0) return r;
    const int e = SSL_get_error(c.ssl, r);
    return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ ? 0 : -1;
  }
  static ssize_t get(Conn& c, char* p, std::size_t n) {
    if (c.ssl == nullptr || c.tls_closed) {
      const ssize_t r = ::recv(c.fd, p, n, MSG_DONTWAIT);
      return r > 0 ? r : r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
    const int r = SSL_read(c.ssl, p, static_cast<int>(n));
    if (r > 0) return r;
    const int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) {
      // Whatever follows the close_notify is TCP's end (or stray bytes to drop).
      c.tls_closed = true;
      return 0;
    }
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }

  void serve() {
    // A TLS write to a connection the client closed raises SIGPIPE in the writing thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const std::string zeros(std::size_t{64} << 10, '\0');  // empty continuation frames, two bytes each
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (const auto& c : conns_)
        if (c.live) fds.push_back({c.fd, static_cast<short>(POLLIN | (c.flooding ? POLLOUT : 0)), 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::size_t at = 1;
      for (auto& c : conns_) {
        if (!c.live) continue;
        const short ev = fds[at++].revents;
        if (ev & (POLLIN | POLLHUP | POLLERR)) read_from(c);
        if (c.live && c.flooding && (ev & POLLOUT)) {
          const ssize_t n = put(c, zeros.data(), zeros.size());
          if (n > 0) flooded_.fetch_add(static_cast<std::size_t>(n));
          if (n < 0) end(c);
          if (Clock::now() > c.until) c.flooding = false;
        }
      }
      if (!(fds[0].revents & POLLIN)) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) continue;
      const auto connected = Clock::now();
      conns_.push_back(Conn{c, nullptr, mode_ != Mode::stall, mode_ == Mode::flood, Clock::now() + 20s, {}});
      Conn& conn = conns_.back();
      // The first frame: a flood's empty non-final text frame.
      const std::string first = mode_ == Mode::flood ? std::string("\x01\x00", 2) : std::string();
      if (!answer(conn) || !put_all(conn, first)) {
        conn.live = false;
        continue;
      }
      {
        std::lock_guard lk(times_mu_);
        conn.index = times_.size();
        times_.push_back(Times{connected, std::nullopt, std::nullopt});
      }
      accepted_.fetch_add(1);
    }
  }

  // Waits (50 ms at a time, 10 s at most) until the connection is ready for `events`.
  bool ready(const Conn& c, short events, Clock::time_point until) const {
    pollfd p{c.fd, events, 0};
    return !stop_ && Clock::now() < until && ::poll(&p, 1, 50) >= 0;
  }

  bool put_all(const Conn& c, const std::string& bytes) {
    const auto until = Clock::now() + 10s;
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = put(c, bytes.data() + at, bytes.size() - at);
      if (n < 0 || (n == 0 && !ready(c, POLLOUT, until))) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  void read_from(Conn& c) {
    char buf[4096];
    for (;;) {
      const ssize_t n = get(c, buf, sizeof buf);
      if (n < 0) end(c);
      if (n <= 0) return;
      c.in.append(buf, static_cast<std::size_t>(n));
      // The client's frames are masked: a header, the mask key, the payload.
      while (c.in.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(c.in[0]);
        const auto len7 = static_cast<unsigned char>(c.in[1]) & 0x7Fu;
        const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        if (c.in.size() < 2 + extra) break;
        std::uint64_t len = len7;
        if (extra != 0) {
          len = 0;
          for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | static_cast<unsigned char>(c.in[2 + i]);
        }
        const std::size_t whole = 2 + extra + 4 + static_cast<std::size_t>(len);
        if (c.in.size() < whole) break;
        frames_.fetch_add(1);
        ++c.frames;
        if ((b0 & 0x0Fu) == 0x8u) saw_close_ = true;
        c.in.erase(0, whole);
      }
      if (mode_ == Mode::send_and_hold && !c.sent && c.frames > 0) {
        c.sent = true;
        const auto sending = Clock::now();  // the frame cannot leave before this
        if (!put_all(c, frame_)) return;
        std::lock_guard lk(times_mu_);
        if (c.index < times_.size()) times_[c.index].sent = sending;
      }
    }
  }

  void end(Conn& c) {
    c.live = false;
    {
      std::lock_guard lk(times_mu_);
      if (c.index < times_.size()) times_[c.index].ended = Clock::now();
    }
    ended_.fetch_add(1);
  }

  bool answer(Conn& c) {
    const auto until = Clock::now() + 10s;
    if (ctx_ != nullptr) {
      c.ssl = SSL_new(ctx_);
      if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1) return false;
      for (int r; (r = SSL_accept(c.ssl)) != 1;) {
        const int e = SSL_get_error(c.ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
        if (!ready(c, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until)) return false;
      }
    }
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = get(c, buf, sizeof buf);
      if (n < 0 || (n == 0 && !ready(c, POLLIN, until))) return false;
      if (n > 0) head.append(buf, static_cast<std::size_t>(n));
    }
    std::string lower = head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto at = lower.find("sec-websocket-key:");
    if (at == std::string::npos) return false;
    std::string key = head.substr(at + 18, head.find("\r\n", at) - at - 18);
    key.erase(0, key.find_first_not_of(' '));
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char accept[64] = {};
    ::EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    return put_all(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + std::string(reinterpret_cast<const char*>(accept)) +
                      "\r\nSec-WebSocket-Protocol: zolt-token\r\n\r\n");
  }

  Mode mode_;
  std::string frame_;  // what a send_and_hold peer sends
  testkit::TempDir certs_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
  std::atomic<std::size_t> flooded_{0};
  std::atomic<int> frames_{0};
  std::atomic<bool> saw_close_{false};
  mutable std::mutex times_mu_;
  std::vector<Times> times_;
  std::vector<Conn> conns_;  // the serving thread's until it ends
  std::thread thread_;
};

class Presence : public ::testing::Test {
 protected:
  Presence() {
    opts.limits.backoff_first = 100ms;
    opts.limits.backoff_max = 400ms;
    opts.limits.ping_every = 200ms;
    opts.limits.silence = 2s;
    // As generous as the node's own: a TLS handshake on a loaded machine
    // (or under ThreadSanitizer) can outlast a few seconds, and an attempt
    // cut short shows as an extra "connecting" in the tests below.
    opts.limits.connect = 30s;
    apply();
  }
  ~Presence() override {
    stop();
    client::set_options({});
    client::set_refusal_hooks({});
    client::handlers::clear_all();
  }

  void apply() { client::set_options(opts); }

  Service& serve(ServiceOptions so = {}) {
    svc.emplace(std::move(so));
    return *svc;
  }
  std::string url(const std::string& query = "client_type=radi") const { return svc->ws_url() + "?" + query; }

  rt::Task start(const std::string& link_url, std::string token = "test-token") {
    task = ws::connect(runtime.executor(), ws::Ctx{dv::host::Paths("/profile"), events}, link_url, std::move(token));
    return task;
  }
  // True when `t` ends within `limit`.
  bool ends(const rt::Task& t, std::chrono::milliseconds limit = 120s) {
    return runtime.block_on(rt::with_timeout(t.join(), limit)).has_value();
  }
  void stop() {
    (void)ws::close();
    if (task && !ends(task)) {
      std::string said;
      for (const auto& line : logs.lines()) said += line + "\n";
      ADD_FAILURE() << "the link task did not end after close; the client logged:\n" << said;
    }
    task = {};
  }

  // One row of a table against a peer that sends `frame` after each
  // handshake and keeps TCP open (a close limit of 300 ms, no heartbeat
  // within reach): the first two connections end soon after their frames,
  // each with the client's closing frame, and the next attempts follow after
  // `waits` (ms); the first statuses are `statuses`. `lines` gets what the
  // client logged meanwhile.
  void hold_twice(const std::string& frame, bool tls, const std::vector<long>& waits,
                  const std::vector<std::string>& statuses, std::vector<std::string>& lines);

  // Milliseconds between consecutive handshakes.
  std::vector<long> gaps(std::size_t handshakes) {
    for (std::size_t i = 0; i < handshakes; ++i)
      if (!svc->wait_handshake({}, i, 120s)) ADD_FAILURE() << "no handshake " << i;
    auto hs = svc->handshakes();
    std::vector<long> out;
    for (std::size_t i = 1; i < handshakes && i < hs.size(); ++i)
      out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(hs[i].at - hs[i - 1].at).count()));
    return out;
  }

  LogCapture logs;
  client::Options opts;
  std::optional<Service> svc;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  rt::Runtime runtime{small_runtime()};
  rt::Task task;
};

// A gap of about `want` ms: never shorter, and on a busy machine still well
// short of the next doubling (the ceiling's 400 ms must never become 800).
void expect_gap(long got, long want, const std::string& what) {
  EXPECT_GE(got, want - 5) << what;
  EXPECT_LE(got, want + 350) << what;
}

// Failed attempts report "connecting" and "closed" in turn.
void expect_attempts(const std::vector<std::string>& statuses) {
  ASSERT_GE(statuses.size(), 2u);
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], i % 2 == 0 ? "connecting" : "closed") << i;
}

TEST_F(Presence, HandshakeCarriesTheExactUrlAndTheTokenOffer) {
  auto& s = serve();
  const std::string query = "client_type=radi&device_name=my%20box%C3%A9&os=linux%20%28x86_64%29&tools_capable=true";
  start(url(query));
  auto h = s.wait_handshake();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->accepted());
  EXPECT_EQ(h->method, "GET");
  EXPECT_EQ(h->target, "/ws?" + query);
  EXPECT_EQ(h->header("Sec-WebSocket-Protocol"), "zolt-token, test-token");
  EXPECT_EQ(h->header("Host"), "127.0.0.1:" + std::to_string(s.port()));
  EXPECT_EQ(h->header("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(h->offered_protocols, (std::vector<std::string>{"zolt-token", "test-token"}));
  EXPECT_EQ(h->query_param("device_name"), "my box\xC3\xA9");
  EXPECT_TRUE(events->wait_status("open"));
  EXPECT_EQ(events->statuses(), (std::vector<std::string>{"connecting", "open"}));
  // The token never reaches a log line.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("test-token"), std::string::npos) << line;
}

TEST_F(Presence, FirstFrameIsAnImmediatePingThenOneEachPeriod) {
  auto& s = serve();
  start(url());
  auto conn = s.wait_connection(0);
  ASSERT_TRUE(conn);
  auto first = s.wait_frame([&](const testkit::Frame& f) { return f.conn == conn->id; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, testkit::FrameKind::text);
  EXPECT_EQ(first->data, R"({"action":"ping"})");
  // Sent at once, not after the first period.
  EXPECT_LT(first->at - conn->opened_at, 200ms);
  // Four more pings, 200 ms apart.
  std::vector<testkit::Frame> pings;
  const auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline) {
    pings.clear();
    for (const auto& f : s.frames())
      if (f.conn == conn->id && f.is_action("ping")) pings.push_back(f);
    if (pings.size() >= 5) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(pings.size(), 5u);
  // Ticks keep their schedule: one late write does not move the next ones.
  auto ms = [](Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  // A late tick shortens the next gap rather than moving the rest, so only the
  // whole stretch is bounded from above (with room for a busy machine).
  // Times are taken where the service reads, so a busy machine blurs each one.
  for (std::size_t i = 1; i < 5; ++i) EXPECT_GE(ms(pings[i].at - pings[i - 1].at), 100) << "ping " << i;
  EXPECT_GE(ms(pings[4].at - pings[1].at), 550);
  EXPECT_LE(ms(pings[4].at - pings[1].at), 1000);
  EXPECT_EQ(s.connections().size(), 1u) << "answered pings keep the socket";
}

TEST_F(Presence, FailedConnectsBackOffDoublingToTheCeiling) {
  ServiceOptions so;
  so.tokens = {"test-token"};
  auto& s = serve(so);
  s.refuse(500);
  start(url());
  auto g = gaps(6);
  ASSERT_EQ(g.size(), 5u);
  expect_gap(g[0], 100, "first wait");
  expect_gap(g[1], 200, "second wait");
  expect_gap(g[2], 400, "third wait");
  expect_gap(g[3], 400, "at the ceiling");
  expect_gap(g[4], 400, "at the ceiling");
  EXPECT_TRUE(logs.wait_for("zolt ws: connect failed: HTTP error: 500 Internal Server Error"));
  expect_attempts(events->statuses());
}

TEST_F(Presence, CloseCodesDecideTheNextWait) {
  struct Case {
    std::uint16_t code;
    std::vector<long> waits;  // between the first handshakes
    std::vector<std::string> statuses;
    const char* line;
  };
  const Case cases[] = {
      {1000, {100, 100, 100}, {"connecting", "open", "closed", "connecting", "open", "closed"}, nullptr},
      {1011, {100, 100, 100}, {"connecting", "open", "closed", "connecting", "open", "closed"}, nullptr},
      {1008,
       {100, 200, 400},
       {"connecting", "open", "closed", "connecting", "open", "closed"},
       "zolt ws: closed 1008 (policy) — reconnecting; only a refused handshake (401/403) settles it"},
      {4404,
       {400, 400, 400},
       {"connecting", "open", "unavailable"},
       "zolt ws: closed 4404 (not provisioned) — feature off for this principal; retrying at the ceiling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    events = std::make_shared<RecordingEvents>();
    ServiceOptions so;
    so.on_accept = {Step::close(c.code, "bye")};
    auto& s = serve(so);
    start(url());
    auto g = gaps(4);
    ASSERT_EQ(g.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) expect_gap(g[i], c.waits[i], "wait " + std::to_string(i));
    stop();
    auto st = events->statuses();
    ASSERT_GE(st.size(), c.statuses.size());
    st.resize(c.statuses.size());
    EXPECT_EQ(st, c.statuses);
    if (c.line) {
      EXPECT_GE(logs.count(c.line), 1u);
    }
    (void)s;
  }
}

TEST_F(Presence, NotProvisionedStaysUnavailableUntilAFrameArrives) {
  ServiceOptions so;
  so.on_accept = {Step::close(4404)};
  auto& s = serve(so);
  start(url());
  ASSERT_TRUE(s.wait_handshake({}, 2, 120s));  // three attempts, every one closed with 4404
  EXPECT_EQ(events->statuses(), (std::vector<std::string>{"connecting", "open", "unavailable"}));
  // The service lets the node in again and says hello: the first frame reports "open".
  s.set_on_accept({Step::json(Json{{"type", "hello"}})});
  EXPECT_TRUE(events->wait_status("open", 2));
  EXPECT_EQ(events->statuses(), (std::vector<std::string>{"connecting", "open", "unavailable", "open"}));
  EXPECT_TRUE(events->wait_events(1));
}

TEST_F(Presence, SilenceCyclesTheSocketAndAnyFrameCountsAsTraffic) {
  // A second of silence: a busy machine's stalls stay well below it.
  opts.limits.ping_every = 200ms;
  opts.limits.silence = 1000ms;
  apply();
  {
    ServiceOptions so;
    so.answer_pings = false;
    auto& s = serve(so);
    start(url());
    auto first = s.wait_connection(0);
    ASSERT_TRUE(first);
    auto closed = s.wait_closed(first->id, 120s);
    ASSERT_TRUE(closed);
    const auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(*closed->ended_at - closed->opened_at);
    // The service notes the link's opening a moment after the node starts
    // counting its silence.
    EXPECT_GE(lived.count(), 1000 - 50);
    EXPECT_LE(lived.count(), 1000 + 200 + 1000);
    EXPECT_TRUE(logs.wait_for("zolt ws: heartbeat timeout; cycling socket"));
    EXPECT_TRUE(s.wait_connection(1, 120s)) << "a new socket follows";
    stop();
  }
  // Binary frames and pings from the service are traffic too.
  for (auto kind : {Step::Kind::binary, Step::Kind::ping}) {
    SCOPED_TRACE(kind == Step::Kind::binary ? "binary" : "ping");
    ServiceOptions so;
    so.answer_pings = false;
    for (int i = 0; i < 40; ++i) {
      so.on_accept.push_back(kind == Step::Kind::binary ? Step::binary("\x01\x02") : Step::ping("hb"));
      so.on_accept.push_back(Step::pause(100ms));
    }
    auto& s = serve(so);
    start(url());
    ASSERT_TRUE(s.wait_connection(0));
    std::this_thread::sleep_for(3s);  // three silences' worth of frames
    EXPECT_EQ(s.connections().size(), 1u);
    EXPECT_TRUE(s.connections().front().open);
    stop();
  }
}

TEST_F(Presence, RefusedTokenEndsTheLinkUntilANewTokenArrives) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    events = std::make_shared<RecordingEvents>();
    auto abandoned = std::make_shared<std::atomic<int>>(0);
    auto stopped = std::make_shared<std::atomic<int>>(0);
    client::set_refusal_hooks({[abandoned] { abandoned->fetch_add(1); },
                               [stopped]() -> boost::asio::awaitable<void> {
                                 stopped->fetch_add(1);
                                 co_return;
                               }});
    ServiceOptions so;
    so.tokens = {"good-token"};
    so.unknown_token_status = status;
    auto& s = serve(so);
    auto refused = start(url(), "old-token");
    ASSERT_TRUE(ends(refused)) << "a refused link ends for good";
    EXPECT_EQ(events->statuses(), (std::vector<std::string>{"connecting", "unauthorized"}));
    EXPECT_TRUE(logs.wait_for("zolt ws: auth rejected (401/403) — the token is no longer accepted"));
    EXPECT_EQ(abandoned->load(), 1);
    EXPECT_EQ(stopped->load(), 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.handshakes().size(), 1u) << "no retries with a refused token";
    EXPECT_EQ(s.handshakes()[0].status, status);

    // A new token: the run loop replaces the link.
    start(url(), "good-token");
    EXPECT_TRUE(events->wait_status("open"));
    EXPECT_EQ(events->statuses(),
              (std::vector<std::string>{"connecting", "unauthorized", "connecting", "open"}));
    EXPECT_EQ(s.handshakes().back().token, "good-token");
    stop();
  }
}

TEST_F(Presence, OversizeFrameIsRefusedAndTheLinkReconnects) {
  opts.limits.outbox.max_frame_bytes = 1024;
  apply();
  auto& s = serve();
  start(url());
  auto conn = s.wait_connection(0);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(events->wait_status("open"));
  ASSERT_TRUE(s.wait_action(conn->id, "ping"));
  Json exact{{"action", "x"}, {"data", ""}};
  exact["data"] = std::string(1024 - ws_test::json::compact(exact).size(), 'a');
  ASSERT_EQ(ws_test::json::compact(exact).size(), 1024u);
  EXPECT_TRUE(ws::send(exact)) << "exactly the frame limit passes";
  ASSERT_TRUE(s.wait_action(conn->id, "x"));

  Json big{{"action", "big"}, {"data", std::string(1024, 'b')}};
  EXPECT_FALSE(ws::send(big));
  EXPECT_FALSE(ws::send(Json{{"action", "after"}})) << "the failed outbox refuses everything";
  auto closed = s.wait_closed(conn->id, 120s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->end, "peer_close") << "the writer sends the closing handshake";
  auto next = s.wait_connection(1, 120s);
  ASSERT_TRUE(next);
  ASSERT_TRUE(s.wait_action(next->id, "ping"));
  EXPECT_TRUE(ws::send(Json{{"action", "again"}}));
  EXPECT_TRUE(s.wait_action(next->id, "again"));
  for (const auto& f : s.frames()) EXPECT_FALSE(f.is_action("big") || f.is_action("after"));
  EXPECT_EQ(events->statuses(), (std::vector<std::string>{"connecting", "open", "closed", "connecting", "open"}));
}

TEST_F(Presence, UnknownFrameTypesReachTheHostInOrder) {
  auto& s = serve();
  start(url());
  auto conn = s.wait_connection(0);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(s.wait_action(conn->id, "ping"));  // the pong comes back and is ignored
  const std::vector<Json> frames{Json{{"type", "hello"}, {"n", 1}}, Json{{"type", "acp_unknown"}, {"n", 2}},
                                 Json{{"type", "input_audio_buffer.append"}, {"audio", "AAAA"}},
                                 Json{{"type", "init"}}, Json{{"type", "mcp"}, {"payload", {{"id", 1}}}}};
  for (const auto& f : frames) ASSERT_TRUE(s.send_json(conn->id, f));
  ASSERT_TRUE(s.send_text(conn->id, "not json at all"));
  ASSERT_TRUE(events->wait_events(3));
  ASSERT_TRUE(events->wait_transcription(1));
  std::this_thread::sleep_for(50ms);
  auto got = events->events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], frames[0]);
  EXPECT_EQ(got[1], frames[1]);
  EXPECT_EQ(got[2], frames[4]) << "no MCP table in this build: the host hears of it";
  EXPECT_EQ(events->transcription().front(), frames[2]);
}

TEST_F(Presence, IncomingMessagesOverTheLimitAreReadErrors) {
  opts.limits.max_incoming_bytes = 4096;
  apply();
  auto& s = serve();
  start(url());
  auto conn = s.wait_connection(0);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(s.wait_action(conn->id, "ping"));
  ASSERT_TRUE(s.send_text(conn->id, Service::padded_frame(4096)));
  ASSERT_TRUE(events->wait_events(1)) << "exactly the limit is read";
  ASSERT_TRUE(s.send_text(conn->id, Service::padded_frame(4097)));
  EXPECT_TRUE(logs.wait_for("zolt ws: read error: "));
  EXPECT_TRUE(s.wait_closed(conn->id, 120s));
  EXPECT_TRUE(s.wait_connection(1, 120s));
  EXPECT_EQ(events->events().size(), 1u);
}

TEST_F(Presence, StaleLinkEndsAfterItsHandshakeWithoutTouchingTheSlot) {
  auto& s = serve();
  s.set_handshake_delay(300ms);
  auto t = start(url());
  ASSERT_TRUE(events->wait_status("connecting"));
  {
    // A newer generation appears without waking this link's stop signal.
    auto slot = ws::ws();
    ++slot->generation;
  }
  ASSERT_TRUE(ends(t));
  auto conn = s.wait_connection(0, 120s);
  ASSERT_TRUE(conn) << "the handshake completed";
  EXPECT_TRUE(s.wait_closed(conn->id, 120s));
  for (const auto& f : s.frames()) EXPECT_NE(f.kind, testkit::FrameKind::text) << f.data;
  EXPECT_EQ(events->statuses(), (std::vector<std::string>{"connecting"}));
  EXPECT_FALSE(ws::send(Json{{"action", "ping"}}));
}

TEST_F(Presence, StopAbandonsAConnectAttemptAndAttemptsAreBounded) {
  auto& s = serve();
  s.set_handshake_delay(5s);
  auto t = start(url());
  std::this_thread::sleep_for(150ms);  // the handshake is held by the service
  const auto asked = Clock::now();
  (void)ws::close();
  ASSERT_TRUE(ends(t, 120s));
  EXPECT_LT(Clock::now() - asked, 1s) << "the attempt is abandoned, not awaited";
  EXPECT_EQ(events->statuses(), (std::vector<std::string>{"connecting"}));
  task = {};

  opts.limits.connect = 200ms;
  apply();
  events = std::make_shared<RecordingEvents>();
  start(url());
  EXPECT_TRUE(logs.wait_for("zolt ws: connect failed: connection attempt timed out after 200 ms", 120s));
  EXPECT_TRUE(events->wait_status("closed"));
}

TEST_F(Presence, ConnectFailuresAreRetriedWithTheirText) {
  struct Case {
    const char* name;
    std::function<void(Service&)> set_up;
    std::string token;
    const char* line;
    bool reaches_service;
  };
  const Case cases[] = {
      {"no subprotocol selected", [](Service& s) { s.set_subprotocol_reply(std::nullopt); }, "test-token",
       "zolt ws: connect failed: the service selected no subprotocol", true},
      {"another subprotocol", [](Service& s) { s.set_subprotocol_reply("chat"); }, "test-token",
       "zolt ws: connect failed: the service selected a subprotocol that was not offered", true},
      {"not found", [](Service& s) { s.refuse(404); }, "test-token", "zolt ws: connect failed: HTTP error: 404 Not Found",
       true},
      {"control character in the token", [](Service&) {}, "bad\ntoken",
       "zolt ws: connect failed: bad token header: failed to parse header value", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events = std::make_shared<RecordingEvents>();
    auto& s = serve();
    c.set_up(s);
    const auto before = logs.count(c.line);
    start(url(), c.token);
    // Retried: the failure is logged again after the back-off.
    const auto deadline = Clock::now() + 3s;
    while (logs.count(c.line) < before + 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GE(logs.count(c.line), before + 2);
    EXPECT_EQ(s.handshakes().empty(), !c.reaches_service);
    stop();
    expect_attempts(events->statuses());
  }
}

// Frames queued behind one another leave in runs written at once: over ws
// and wss every frame arrives whole and in order, large ones (past the
// WebSocket layer's write buffer and a run's size) included, and a ping the
// service sends meanwhile is answered.
TEST_F(Presence, QueuedFramesArriveWholeAndInOrder) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    ServiceOptions so;
    so.tls = tls;
    auto& s = serve(so);
    opts.extra_ca_file.reset();
    if (tls) opts.extra_ca_file = s.ca_pem_path();
    apply();
    start(url());
    auto conn = s.wait_connection(0);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(s.wait_action(conn->id, "ping"));
    const std::size_t from = s.frames().size();
    std::vector<std::string> sent;
    for (int burst = 0; burst < 6; ++burst) {
      for (int i = 0; i < 40; ++i) {
        const std::size_t size = i % 13 == 5 ? 100'000 + static_cast<std::size_t>(i) : 30 + static_cast<std::size_t>(i);
        Json f{{"action", "run"}, {"n", burst * 40 + i}, {"data", std::string(size, static_cast<char>('a' + i % 26))}};
        ASSERT_TRUE(ws::send(f)) << burst << "/" << i;
        sent.push_back(ws_test::json::compact(f));
      }
      if (burst == 2) {
        ASSERT_TRUE(s.send_ping(conn->id, "mid-run"));
      }
      const std::string last = sent.back();
      ASSERT_TRUE(s.wait_frame([&](const testkit::Frame& f) { return f.is_text() && f.data == last; }, from, 120s));
    }
    std::vector<std::string> got;
    bool pong = false;
    for (const auto& f : s.frames()) {
      if (f.seq < from || f.conn != conn->id) continue;
      if (f.kind == testkit::FrameKind::pong && f.data == "mid-run") pong = true;
      if (f.is_text() && f.data.find(R"("action":"run")") != std::string::npos) got.push_back(f.data);
    }
    EXPECT_TRUE(pong) << "the service's ping was answered";
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << "frame " << i;
    EXPECT_EQ(s.connections().size(), 1u) << "no frame cost a reconnect";
    stop();
  }
}

// The service ending the connection while a run is being written: the
// frames it read before are whole and in order (a 3 MB message among them),
// nothing it read is out of place, and the link comes back and works.
TEST_F(Presence, AServiceEndingTheLinkMidRunSeesOnlyWholeFrames) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "closed");
    auto& s = serve();
    constexpr int kCut = 25;
    const std::string cut_tag = "\"n\":" + std::to_string(kCut) + ",";
    s.set_responder([drop, cut_tag](const testkit::Frame& f) -> std::vector<Step> {
      if (!f.is_text() || f.data.find(cut_tag) == std::string::npos) return {};
      return {drop ? Step::drop(true) : Step::close(1001, "going away")};
    });
    start(url());
    auto conn = s.wait_connection(0);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(s.wait_action(conn->id, "ping"));
    std::vector<std::string> sent;
    for (int i = 0; i < 48; ++i) {
      const std::size_t size = i == 10 ? std::size_t{3} << 20 : 40 + static_cast<std::size_t>(i) * 97;
      Json f{{"action", "run"}, {"n", i}, {"data", std::string(size, static_cast<char>('a' + i % 26))}};
      sent.push_back(ws_test::json::compact(f));
      (void)ws::send(f);  // refused once the link is gone
    }
    ASSERT_TRUE(s.wait_closed(conn->id, 120s));
    auto next = s.wait_connection(1, 120s);
    ASSERT_TRUE(next) << "the link reconnects";
    std::vector<std::string> got;
    for (const auto& f : s.frames())
      if (f.conn == conn->id && f.is_text() && f.data.find(R"("action":"run")") != std::string::npos)
        got.push_back(f.data);
    ASSERT_GE(got.size(), static_cast<std::size_t>(kCut + 1));
    ASSERT_LE(got.size(), sent.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == sent[i]) << "frame " << i;
    EXPECT_EQ(s.connection(conn->id)->end.rfind("read_error", 0), std::string::npos)
        << "the service never read a broken frame: " << s.connection(conn->id)->end;
    ASSERT_TRUE(s.wait_action(next->id, "ping"));
    ASSERT_TRUE(ws::send(Json{{"action", "again"}}));
    EXPECT_TRUE(s.wait_action(next->id, "again"));
    stop();
    s.set_responder({});
  }
}

// A service that completes the handshake and then never reads: the run that
// fills the socket's buffers is cut off at the write limit, the link task
// gets out of the stalled write and reconnects, and close still ends it.
TEST_F(Presence, AStalledWriteIsCutOffAtTheWriteLimit) {
  opts.limits.write = 400ms;
  opts.limits.silence = 20s;
  opts.limits.ping_every = 10s;
  opts.limits.close = 300ms;
  apply();
  RawPeer peer(RawPeer::Mode::stall);
  ASSERT_TRUE(peer.listening());
  start(peer.url());
  ASSERT_TRUE(peer.wait_accepted(1, 5s));
  ASSERT_TRUE(events->wait_status("open"));
  // 12 MB: far past what the socket buffers hold. The last offers may
  // already find the stalled connection gone.
  const Json big{{"action", "big"}, {"data", std::string(std::size_t{2} << 20, 'x')}};
  EXPECT_TRUE(ws::send(big));
  for (int i = 1; i < 6; ++i) (void)ws::send(big);
  EXPECT_TRUE(logs.wait_for("zolt ws: write timed out; cycling socket"));
  EXPECT_TRUE(peer.wait_accepted(2, 5s)) << "a new socket follows";
  stop();
}

// A service flooding the link with a message that never ends keeps the
// WebSocket layer's read busy without ever completing it: each socket read
// finds more waiting. Over ws and wss, every way a connection ends still
// ends all of it, and the service sees the connection go: the silence limit
// (the flood is no traffic), the writer's closing handshake that the service
// never answers (after the outbox failed), and the stop signal.
TEST_F(Presence, AFloodedConnectionStillEndsEveryWay) {
  enum class End { silence, unanswered_close, stop };
  for (const bool tls : {false, true}) {
    for (const End end : {End::silence, End::unanswered_close, End::stop}) {
      SCOPED_TRACE(std::string(tls ? "wss, " : "ws, ") +
                   (end == End::silence ? "silence" : end == End::unanswered_close ? "unanswered close" : "stop"));
      RawPeer peer(RawPeer::Mode::flood, tls);
      ASSERT_TRUE(peer.listening());
      opts.limits.ping_every = 50ms;
      opts.limits.silence = end == End::silence ? 300ms : 20s;
      opts.limits.close = 300ms;
      opts.limits.outbox.max_frame_bytes = 1024;
      opts.extra_ca_file.reset();
      if (tls) opts.extra_ca_file = peer.ca_pem_path();
      apply();
      start(peer.url());
      ASSERT_TRUE(peer.wait_accepted(1, 120s));
      ASSERT_TRUE(peer.wait_frames(1, 120s)) << "the link's first ping: its outbox is in place";
      const std::size_t before = peer.flooded();
      ASSERT_TRUE(peer.wait_flooded(before + (std::size_t{256} << 10), 120s)) << "the client reads the flood";
      switch (end) {
        case End::silence:
          EXPECT_TRUE(logs.wait_for("zolt ws: heartbeat timeout; cycling socket"));
          break;
        case End::unanswered_close:
          EXPECT_FALSE(ws::send(Json{{"action", "big"}, {"data", std::string(2048, 'b')}}));
          break;
        case End::stop:
          (void)ws::close();
          EXPECT_TRUE(ends(task)) << "the link task ends";
          break;
      }
      EXPECT_TRUE(peer.wait_ended(1, 120s)) << "the connection is closed";
      if (end == End::unanswered_close) {
        EXPECT_TRUE(peer.saw_close()) << "the closing handshake was started";
      }
      if (end != End::stop) {
        EXPECT_TRUE(peer.wait_accepted(2, 120s)) << "a new socket follows";
      }
      stop();
    }
  }
}

// The first two connections of a send_and_hold peer whose frame ends them:
// each ended between the close limit (300 ms) and 5 s after the peer's
// frame, and the next attempt followed after the given wait (ms).
void expect_held_then_retried(const RawPeer& peer, const std::vector<long>& waits) {
  const auto times = peer.times();
  ASSERT_GE(times.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(times[i].sent && times[i].ended) << "connection " << i;
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(*times[i].ended - *times[i].sent);
    EXPECT_GE(held.count(), 300) << "connection " << i << ": the service had the close limit to end TCP";
    EXPECT_LE(held.count(), 5000) << "connection " << i << ": ended soon after the close limit";
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1].connected - *times[i].ended);
    EXPECT_GE(wait.count(), waits[i] - 30) << "wait " << i;
    EXPECT_LE(wait.count(), waits[i] + 350) << "wait " << i;
  }
}

void Presence::hold_twice(const std::string& frame, bool tls, const std::vector<long>& waits,
                          const std::vector<std::string>& statuses, std::vector<std::string>& lines) {
  opts.limits.ping_every = 60s;
  opts.limits.silence = 120s;
  opts.limits.close = 300ms;
  events = std::make_shared<RecordingEvents>();
  const std::size_t lines_before = logs.lines().size();
  RawPeer peer(RawPeer::Mode::send_and_hold, tls, frame);
  ASSERT_TRUE(peer.listening());
  opts.extra_ca_file.reset();
  if (tls) opts.extra_ca_file = peer.ca_pem_path();
  apply();
  start(peer.url());
  ASSERT_TRUE(peer.wait_ended(2, 20s)) << "the connections end soon after the service's frames";
  ASSERT_TRUE(peer.wait_accepted(3, 20s));
  expect_held_then_retried(peer, waits);
  EXPECT_TRUE(peer.saw_close()) << "the client sent its closing frame";
  auto st = events->statuses();
  ASSERT_GE(st.size(), statuses.size());
  st.resize(statuses.size());
  EXPECT_EQ(st, statuses);
  stop();
  const auto all = logs.lines();
  lines.assign(all.begin() + static_cast<std::ptrdiff_t>(lines_before), all.end());
}

// A service that sends its closing frame and then keeps TCP open: the client
// answers at once, gives the service the close limit to end TCP, then ends
// it itself, well before the next heartbeat would wake anything. The frame's
// code decides what follows: the wait before the next attempt, the status
// and the log line.
TEST_F(Presence, AClosingFrameDecidesWhatFollowsWhenTheServiceKeepsTcpOpen) {
  const std::string not_provisioned =
      "zolt ws: closed 4404 (not provisioned) — feature off for this principal; retrying at the ceiling";
  const std::string policy =
      "zolt ws: closed 1008 (policy) — reconnecting; only a refused handshake (401/403) settles it";
  const std::vector<std::string> closed{"connecting", "open", "closed", "connecting", "open", "closed"};
  struct Case {
    const char* what;
    std::string payload;  // of the service's closing frame
    bool tls;
    std::vector<long> waits;  // before the second and the third attempt
    std::vector<std::string> statuses;
    const std::string* line;  // logged once per close, or nothing about either code
  };
  const Case cases[] = {
      {"4404", std::string("\x11\x34", 2), false, {400, 400}, {"connecting", "open", "unavailable"}, &not_provisioned},
      {"4404 over wss", std::string("\x11\x34", 2), true, {400, 400}, {"connecting", "open", "unavailable"}, &not_provisioned},
      {"1008", std::string("\x03\xF0", 2), false, {100, 200}, closed, &policy},
      {"1000", std::string("\x03\xE8", 2), false, {100, 100}, closed, nullptr},
      {"no code", std::string(), false, {100, 100}, closed, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    ASSERT_NO_FATAL_FAILURE(hold_twice(RawPeer::close_frame(c.payload), c.tls, c.waits, c.statuses, lines));
    std::size_t codes = 0;
    for (const auto& l : lines) {
      if (l == policy || l == not_provisioned) {
        ++codes;
        if (c.line) EXPECT_EQ(l, *c.line);
      }
      for (const char* other : {"heartbeat timeout", "read error", "write timed out"})
        EXPECT_EQ(l.find(other), std::string::npos) << l;
    }
    if (c.line) {
      EXPECT_GE(codes, 2u);
    } else {
      EXPECT_EQ(codes, 0u);
    }
  }
}

// A frame the WebSocket layer refuses, from a service that then keeps TCP
// open: the client fails the connection with its own closing frame at once,
// gives the service the close limit to end TCP, then ends it itself, warns
// with the protocol error and tries again after the first back-off step,
// well before the next heartbeat would wake anything.
TEST_F(Presence, AFrameTheClientRefusesEndsTheLinkWithinTheCloseLimitWhenTheServiceKeepsTcpOpen) {
  struct Case {
    const char* what;
    std::string frame;
    bool tls;
    std::string error;  // of the warning
  };
  const Case cases[] = {
      {"close code 1005", RawPeer::close_frame(std::string("\x03\xED", 2)), false,
       "The WebSocket close frame reason code was invalid"},
      {"close with a 1-byte body", RawPeer::close_frame(std::string("\x03", 1)), false,
       "The WebSocket close frame payload size was invalid"},
      {"reserved opcode 3", std::string("\x83\x00", 2), false, "The WebSocket frame contained an illegal opcode"},
      {"reserved opcode 3 over wss", std::string("\x83\x00", 2), true,
       "The WebSocket frame contained an illegal opcode"},
      {"masked text frame", std::string("\x81\x80\x01\x02\x03\x04", 6), false, "The WebSocket frame was masked"},
  };
  const std::vector<std::string> closed{"connecting", "open", "closed", "connecting", "open", "closed"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    ASSERT_NO_FATAL_FAILURE(hold_twice(c.frame, c.tls, {100, 100}, closed, lines));
    const std::string warning = "zolt ws: read error: " + c.error;
    std::size_t warned = 0;
    for (const auto& l : lines) {
      if (l.find("read error") != std::string::npos) {
        EXPECT_EQ(l, warning);
        ++warned;
      }
      for (const char* other : {"heartbeat timeout", "write timed out", "closed 1008", "closed 4404"})
        EXPECT_EQ(l.find(other), std::string::npos) << l;
    }
    EXPECT_GE(warned, 2u) << "one warning for each refused frame";
  }
}

// A service that sends its closing frame and keeps TCP open, with the stop
// signal arriving while the client waits for it to end TCP (a close limit
// far away): the link task ends at once.
TEST_F(Presence, AStopEndsAClosingHandshakeTheServiceNeverFinishes) {
  RawPeer peer(RawPeer::Mode::send_and_hold);
  ASSERT_TRUE(peer.listening());
  opts.limits.ping_every = 50ms;
  opts.limits.close = 60s;
  apply();
  start(peer.url());
  ASSERT_TRUE(peer.wait_close(120s)) << "the client answers the closing frame";
  (void)ws::close();
  EXPECT_TRUE(ends(task, 10s)) << "the link task ends";
  EXPECT_TRUE(peer.wait_ended(1, 120s)) << "the connection is closed";
  stop();
}

TEST_F(Presence, WssVerifiesTheCertificateAndItsHostName) {
  {
    ServiceOptions so;
    so.tls = true;
    auto& s = serve(so);
    opts.extra_ca_file = s.ca_pem_path();
    apply();
    start(url());
    EXPECT_TRUE(events->wait_status("open"));
    auto conn = s.wait_connection(0);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(s.wait_action(conn->id, "ping"));
    stop();
  }
  {
    // Not trusted: the system store does not know the test CA.
    events = std::make_shared<RecordingEvents>();
    ServiceOptions so;
    so.tls = true;
    auto& s = serve(so);
    opts.extra_ca_file.reset();
    apply();
    start(url());
    EXPECT_TRUE(logs.wait_for("certificate verify failed"));
    EXPECT_TRUE(s.connections().empty());
    stop();
  }
  {
    // Trusted CA, but the certificate names another host.
    events = std::make_shared<RecordingEvents>();
    ServiceOptions so;
    so.tls = true;
    so.cert_names = {"zolt.example"};
    auto& s = serve(so);
    opts.extra_ca_file = s.ca_pem_path();
    apply();
    const auto before = logs.count("certificate verify failed");
    start(url());
    const auto deadline = Clock::now() + 3s;
    while (logs.count("certificate verify failed") <= before && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GT(logs.count("certificate verify failed"), before);
    EXPECT_TRUE(s.connections().empty());
    stop();
  }
}

}  // namespace

namespace {

TEST_F(Presence, RapidReplacementsLeaveOneWorkingLink) {
  auto& s = serve();
  std::atomic<bool> producing{true};
  std::atomic<int> accepted{0};
  std::thread producer([&] {
    while (producing.load()) {
      if (ws::send(Json{{"action", "noise"}})) accepted.fetch_add(1);
      std::this_thread::sleep_for(200us);
    }
  });
  std::vector<rt::Task> tasks;
  for (int i = 0; i < 20; ++i) {
    tasks.push_back(start(url()));
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 4 * 5));
  }
  for (std::size_t i = 0; i + 1 < tasks.size(); ++i) EXPECT_TRUE(ends(tasks[i])) << "replaced link " << i;
  ASSERT_TRUE(events->wait_status("open"));
  const auto deadline = Clock::now() + 3s;
  auto open_connections = [&] {
    std::size_t n = 0;
    for (const auto& c : s.connections()) n += c.open ? 1 : 0;
    return n;
  };
  while (open_connections() != 1 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(open_connections(), 1u);
  // The producer's frames are taken once a link is installed; a slow machine
  // may not have sent one yet.
  const auto taken_by = Clock::now() + 3s;
  while (accepted.load() == 0 && Clock::now() < taken_by) std::this_thread::sleep_for(5ms);
  producing = false;
  producer.join();
  EXPECT_GT(accepted.load(), 0);
  EXPECT_TRUE(ws::send(Json{{"action", "last"}}));
  std::uint64_t live = 0;
  for (const auto& c : s.connections())
    if (c.open) live = c.id;
  EXPECT_TRUE(s.wait_action(live, "last"));
}

}  // namespace

}  // namespace client_test
