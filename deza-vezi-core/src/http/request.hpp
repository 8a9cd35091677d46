// One blocking HTTP request over libcurl, for the command-line handlers that
// talk to the service's HTTP API. A fresh client per request, bounded connect
// and per-read waits, redirects only when asked, a cap on the answer's body,
// and the presence link's trust rule (the system's default verify paths, so
// SSL_CERT_FILE / SSL_CERT_DIR point it at another CA).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace reda_vovu_zira::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::optional<std::string> body;                           // sent as is when present
};

struct Limits {
  std::chrono::milliseconds connect{5000};
  // Longest wait for the next bytes of the answer; none: no bound.
  std::optional<std::chrono::milliseconds> read = std::chrono::milliseconds{10000};
  std::size_t max_body = std::size_t{16} << 20;
  bool follow_redirects = false;
  // The whole exchange (connecting, headers and body); none: no bound.
  std::optional<std::chrono::milliseconds> total;
  // A certificate (PEM) trusted besides the system's roots; empty: none.
  std::string extra_ca_pem;
  // Set from another thread to end the transfer early (an error).
  const std::atomic<bool>* abandon = nullptr;
  long max_redirects = 5;  // when following
  // A PEM file of further trust roots, beside the system's (tests use it).
  std::string extra_ca_file;
  // The client's receive buffer; 0: libcurl's default.
  long receive_buffer = 0;
  // Whether the proxy variables of the environment (http_proxy, ...) apply.
  bool proxy_from_environment = true;
};

struct Response {
  long status = 0;
  std::string body;
};

// Sends the request and reads the whole answer, whatever its status. An error
// when no answer arrived (resolution, connection, TLS, a wait past its bound)
// or the body passed `max_body` ("answer exceeds {} MiB" / "… bytes").
// Error texts never repeat the request's headers or body.
Result<Response> send(const Request& request, const Limits& limits = {});

// Takes the answer's body piece by piece as it arrives; an error ends the
// transfer and becomes the request's error.
using BodySink = std::function<Status(std::string_view bytes)>;

// The same request with the body handed to `body` instead of kept, and an
// answer with an error status (400 or above) taken for a failure before any
// of its body is handed on. The answer's status, or an error.
Result<long> send_to(const Request& request, const Limits& limits, const BodySink& body);

// A request whose answer is handed over as it arrives. `on_data` gets the
// answer's status and each piece of its body; returning false ends the
// transfer early (not an error). `status` is 0 when no answer arrived;
// `error` is set when the transfer failed (before or after the answer
// began). `max_body` does not apply.
//
// `after_read`, when given, runs once the pieces of one read from the
// connection have all been handed to `on_data` (the server may send many
// small pieces per read), told whether more of the answer is already waiting
// to be read (the last read's pieces are reported before stream returns).
// A caller that writes pieces out can hold them while more is waiting and
// write them together when it is not: nothing then waits for bytes that have
// not arrived.
struct Streamed {
  long status = 0;
  bool stopped = false;  // on_data asked to stop
  std::optional<std::string> error;
};
using AfterRead = std::function<void(bool more_waiting)>;
Streamed stream(const Request& request, const Limits& limits,
                const std::function<bool(long status, std::string_view piece)>& on_data,
                const AfterRead& after_read = {});

// `text` percent-encoded as one path segment (everything but unreserved
// characters encoded); none for an empty text, "." and "..".
std::optional<std::string> path_segment(std::string_view text);

}  // namespace reda_vovu_zira::http
