// The local test service: a stand-in for the hosted service on 127.0.0.1.
// It serves the presence WebSocket ("/ws", token in the subprotocol header),
// records every handshake and every incoming frame byte for byte, sends
// scripted frames, closes or drops links on demand, and answers HTTP routes
// that tests register. Plain or TLS with a CA it generates at start.
//
// Everything runs on one thread of its own with its own io_context. The
// record accessors and waits are safe from any thread; waits are bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"

namespace testkit {

using Clock = std::chrono::steady_clock;

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first header of that name (compared without regard to case).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// Percent-decodes a query component ("+" stays "+").
std::string percent_decode(std::string_view text);

// The "key=value" pairs of a query, percent-decoded, in their order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// One WebSocket upgrade request as received, accepted or refused.
struct Handshake {
  std::size_t seq = 0;     // position among all handshakes
  std::uint64_t conn = 0;  // the TCP connection it came on
  Clock::time_point at;    // when the request had been read
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;    // target up to the first "?"
  std::string query;   // target after the first "?", raw
  Headers headers;     // in arrival order, values untouched
  // The offered subprotocol names, split at commas and trimmed.
  std::vector<std::string> offered_protocols;
  // The token when the offer reads "zolt-token, <token>".
  std::optional<std::string> token;
  int status = 0;  // 101 when accepted, else the HTTP status of the refusal

  bool accepted() const { return status == 101; }
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  std::vector<std::pair<std::string, std::string>> query_pairs() const { return testkit::query_pairs(query); }
  std::optional<std::string> query_param(std::string_view key) const;
};

enum class FrameKind { text, binary, ping, pong, close };
std::string_view to_string(FrameKind kind);

// One incoming WebSocket frame (a whole message for text and binary).
struct Frame {
  std::size_t seq = 0;  // position among all frames of the service
  std::uint64_t conn = 0;
  Clock::time_point at;  // arrival, steady clock
  FrameKind kind = FrameKind::text;
  std::string data;  // payload exactly as received; for close, the reason
  std::optional<std::uint16_t> close_code;  // for close frames

  bool is_text() const { return kind == FrameKind::text; }
  // The parsed JSON of a text frame; none when it is not valid JSON.
  std::optional<reda_vovu_zira::json::Json> json() const;
  // A text frame holding a JSON object whose "action" is that string.
  bool is_action(std::string_view action) const;
};

// One accepted WebSocket connection and how it ended.
struct Connection {
  std::uint64_t id = 0;
  std::size_t handshake_seq = 0;
  std::string target;  // the handshake's request target
  Clock::time_point opened_at;
  bool open = true;
  std::optional<Clock::time_point> ended_at;
  // How it ended: "peer_close" (the client's close frame), "service_close"
  // (close() or a close step), "dropped" (drop()), "read_error: <text>",
  // "stopped" (the service stopped). Empty while open.
  std::string end;
  std::optional<std::uint16_t> peer_close_code;
  std::string peer_close_reason;
};

// One plain HTTP request (not an upgrade) and the status it was answered with.
struct HttpRequest {
  std::size_t seq = 0;
  std::uint64_t conn = 0;
  Clock::time_point at;
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  Headers headers;
  std::string body;
  std::map<std::string, std::string> params;  // "{name}" segments of the matched route
  int status = 0;                             // the answer's status

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  std::optional<reda_vovu_zira::json::Json> json() const;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Headers headers;
  // Held this long before it is sent (a peer that stalls); the service
  // stays responsive on its other connections meanwhile.
  std::chrono::milliseconds delay{0};
  // Misbehaving answers: a Content-Length other than the body's (the body is
  // then written as is and the connection closed), and a body written
  // `drip_bytes` at a time with `drip_every` between the pieces.
  std::optional<std::uint64_t> declared_length;
  std::chrono::milliseconds drip_every{0};
  std::size_t drip_bytes = 1;
  // A body made piece by piece as it is sent, never held whole (large
  // downloads): `fill` writes bytes [offset, offset + n) into `out`. It runs
  // on the service thread and must be cheap. Replaces `body`.
  struct Generated {
    std::uint64_t size = 0;
    std::function<void(std::uint64_t offset, char* out, std::size_t n)> fill;
  };
  std::optional<Generated> generated;
  // The connection is closed after this many bytes of the body (a body cut
  // short; the head still declares the whole length).
  std::optional<std::uint64_t> drop_after;

  static HttpResponse json(int status, const reda_vovu_zira::json::Json& body);
  static HttpResponse text(int status, std::string body);
};

// A generated body of `size` bytes whose byte i is generated_byte(seed, i).
HttpResponse::Generated generated_body(std::uint64_t size, std::uint64_t seed = 1);
char generated_byte(std::uint64_t seed, std::uint64_t offset);

// Runs on the service thread; must not block for long.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// One thing the service does on a connection, in order with the others.
struct Step {
  enum class Kind { text, binary, ping, close, drop, pause };
  Kind kind = Kind::text;
  std::string data;              // text or binary payload, ping payload, close reason
  std::uint16_t code = 1000;     // close code
  bool reset = false;            // drop with a TCP reset instead of a plain close
  std::chrono::milliseconds wait{0};  // pause

  static Step text(std::string text);
  static Step json(const reda_vovu_zira::json::Json& value);
  static Step binary(std::string bytes);
  static Step ping(std::string payload = {});
  static Step close(std::uint16_t code, std::string reason = {});
  static Step drop(bool reset = false);
  static Step pause(std::chrono::milliseconds wait);
};

struct ServiceOptions {
  bool tls = false;
  std::uint16_t port = 0;  // 0: an ephemeral port
  std::string bind_address = "127.0.0.1";  // an IPv4 loopback address
  std::vector<std::string> tokens{"test-token"};  // accepted tokens
  int unknown_token_status = 401;                 // answer to a missing or unknown token
  bool answer_pings = true;                       // answer {"action":"ping"} with pong_frame
  std::string pong_frame = R"({"type":"pong"})";
  std::optional<std::string> subprotocol_reply = "zolt-token";  // none: select no subprotocol
  std::size_t max_incoming_bytes = std::size_t{256} << 20;     // per message
  // False: text and binary frames are recorded without their payload (for
  // long benchmark runs); pings are still recognised and answered.
  bool keep_payloads = true;
  std::vector<Step> on_accept;                     // run on every accepted connection
  // Where the CA certificate is written (ca.pem); a private temporary
  // directory, removed on stop, when not given.
  std::optional<std::filesystem::path> cert_dir;
  // The names (IP addresses and DNS names) the server certificate is issued for.
  std::vector<std::string> cert_names{"127.0.0.1", "localhost"};
  // The bound of waits and of blocking actions: generous, for a loaded machine;
  // a wait ends as soon as what it waits for is there.
  std::chrono::milliseconds default_wait{120000};
};

// A CA and a server certificate it signed, all PEM.
struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};
// Generates a fresh P-256 CA and a server certificate for `names`
// (IP addresses and DNS names), valid from an hour ago for a week.
TestPki make_test_pki(const std::vector<std::string>& names = {"127.0.0.1", "localhost"});

class Service {
 public:
  // Listening and serving on return; throws std::runtime_error when it cannot start.
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Closes every socket, ends the thread and (when it made one) removes the
  // certificate directory. Idempotent; the destructor calls it.
  void stop();

  std::uint16_t port() const;
  bool tls() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>" or "https://…"
  std::string api_url() const;   // base_url() + "/api": the node's api_url setting
  std::string ws_url() const;    // "ws://127.0.0.1:<port>/ws" or "wss://…"
  std::filesystem::path ca_pem_path() const;  // empty without TLS
  std::string ca_pem() const;                 // empty without TLS

  // Behaviour; each takes effect from the next handshake or frame.
  void set_tokens(std::vector<std::string> tokens);
  void add_token(std::string token);
  void set_unknown_token_status(int status);
  // Refuse every handshake with this status, whatever the token; none: check tokens again.
  void refuse(std::optional<int> status);
  void set_subprotocol_reply(std::optional<std::string> protocol);
  // Hold each handshake this long before answering it.
  void set_handshake_delay(std::chrono::milliseconds delay);
  void set_answer_pings(bool answer);
  void set_on_accept(std::vector<Step> steps);
  // True: every connection stops reading frames until called with false, so
  // what peers send backs up in the socket buffers as behind a slow link.
  void hold_reading(bool held);
  // Adds an HTTP route. `method` "*" matches any; `pattern` is a path whose
  // "{name}" segments match one segment each (HttpRequest::params). Later
  // routes win over earlier ones. Unrouted requests get 404.
  void route(std::string method, std::string pattern, HttpHandler handler);
  // Called on the service thread with each event as JSON (see the program).
  void set_observer(std::function<void(const reda_vovu_zira::json::Json&)> observer);
  // Called on the service thread for every recorded frame (after the ping
  // answer, if any); the steps it returns run on that frame's connection.
  // For scripted peers: answer an "mcp" request, close after a given frame, …
  void set_responder(std::function<std::vector<Step>(const Frame&)> responder);

  // Actions on an open connection, queued in order behind earlier ones.
  // From another thread they wait (up to default_wait) until done and say
  // whether it worked; from the service thread they only queue.
  bool send_text(std::uint64_t conn, std::string text);
  bool send_json(std::uint64_t conn, const reda_vovu_zira::json::Json& value);
  bool send_binary(std::uint64_t conn, std::string bytes);
  bool send_ping(std::uint64_t conn, std::string payload = {});
  bool close(std::uint64_t conn, std::uint16_t code, std::string reason = {});
  bool run_steps(std::uint64_t conn, std::vector<Step> steps);
  // Drops the TCP link at once, ahead of anything queued, without a close frame.
  bool drop(std::uint64_t conn, bool reset = false);

  // A JSON text frame {"type":"padding","data":"xx…"} of exactly `bytes` bytes (at least 28).
  static std::string padded_frame(std::size_t bytes);

  // Snapshots of the records.
  std::vector<Handshake> handshakes() const;
  std::vector<Frame> frames() const;
  std::vector<Connection> connections() const;  // accepted ones, in order
  std::optional<Connection> connection(std::uint64_t id) const;
  std::vector<HttpRequest> http_requests() const;
  // TCP connections open right now (HTTP and WebSocket alike).
  std::size_t open_connections() const;

  // Bounded waits; none when the time ran out. `from` skips earlier records
  // (pass a record's seq + 1 to wait for a later one). A zero timeout means
  // default_wait. Predicates run under the service's lock: they must not call
  // back into the service.
  using Wait = std::chrono::milliseconds;
  std::optional<Handshake> wait_handshake(std::function<bool(const Handshake&)> pred = {}, std::size_t from = 0,
                                          Wait timeout = Wait{0});
  // The index-th accepted connection (0 is the first).
  std::optional<Connection> wait_connection(std::size_t index = 0, Wait timeout = Wait{0});
  std::optional<Frame> wait_frame(std::function<bool(const Frame&)> pred = {}, std::size_t from = 0,
                                  Wait timeout = Wait{0});
  // A text frame on `conn` whose "action" is `action`.
  std::optional<Frame> wait_action(std::uint64_t conn, std::string_view action, std::size_t from = 0,
                                   Wait timeout = Wait{0});
  std::optional<Connection> wait_closed(std::uint64_t conn, Wait timeout = Wait{0});
  std::optional<HttpRequest> wait_http(std::function<bool(const HttpRequest&)> pred = {}, std::size_t from = 0,
                                       Wait timeout = Wait{0});

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The built dv-test-service program: $DEZA_VEZI_TEST_SERVICE, else under the
// build directory, else found from the running test program's location.
std::filesystem::path test_service_program();

}  // namespace testkit
