/*
 * Runs HTTP exchanges over libcurl. start_curl must succeed before any Easy handle exists, because
 * Easy's initializer already calls curl(). prepare then sets everything shared by both paths. send
 * gathers the body into a capped Sink. stream hands pieces to a caller through StreamSink's write
 * and progress callbacks, and send_to builds on stream with its own cap and error-status check.
 */
#include "http/request.hpp"

#include "http/curl_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

namespace reda_vovu_zira::http {
namespace {

// The buffered answer for send; over records that the cap, not the network, ended the transfer.
struct Sink {
  std::string body;
  std::size_t cap = 0;
  bool over = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the body never grows past cap. With cap 16 MiB, a piece that
  // would reach 16 MiB plus one byte is refused whole.
  if (sink->body.size() + n > sink->cap) {
    sink->over = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body.append(data, n);
  return n;
}

// The presence link's trust rule: the system's default verify paths, which
// OpenSSL lets SSL_CERT_FILE and SSL_CERT_DIR replace.
// A caller's extra roots (PEM text, a PEM file) join them.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // The default paths are loaded into libcurl's context, because CAINFO and CAPATH are cleared in
  // prepare and trust comes only from here.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return CURLE_SSL_CACERT_BADFILE;
  const auto* limits = static_cast<const Limits*>(user);
  // With no Limits given, only the default roots apply.
  if (limits == nullptr) return CURLE_OK;
  if (!limits->extra_ca_file.empty() &&
      SSL_CTX_load_verify_locations(ctx, limits->extra_ca_file.c_str(), nullptr) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  const std::string& extra = limits->extra_ca_pem;
  if (extra.empty()) return CURLE_OK;
  BIO* bio = BIO_new_mem_buf(extra.data(), static_cast<int>(extra.size()));
  if (bio == nullptr) return CURLE_SSL_CACERT_BADFILE;
  bool added = false;
  // Reads certificates until the PEM text runs out, adding each one to the context's store.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    added = X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert) == 1 || added;
    X509_free(cert);
  }
  // The last failed PEM read leaves an error on OpenSSL's error queue; clearing it keeps it from
  // showing up in the next TLS error report.
  ERR_clear_error();
  BIO_free(bio);
  // PEM text that yields no certificate at all fails the handshake setup rather than passing
  // silently.
  return added ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

std::string cap_text(std::size_t cap) {
  // Whole mebibytes read as MiB: 16 << 20 gives "answer exceeds 16 MiB", while 1500000 gives
  // "answer exceeds 1500000 bytes".
  if (cap % (std::size_t{1} << 20) == 0) return fmt::format("answer exceeds {} MiB", cap >> 20);
  return fmt::format("answer exceeds {} bytes", cap);
}

// Owns one easy handle and its header list for a single request; the destructor frees both after
// curl_easy_perform has returned.
struct Easy {
  CURL* h = curl().curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl().curl_slist_free_all(headers);
    if (h != nullptr) curl().curl_easy_cleanup(h);
  }
};

}  // namespace

namespace {

// Checks that the library loaded and runs curl_global_init once per process. The global result is
// kept, so every later call reports the same failure.
bool start_curl(std::string& why) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  if (!curl_library().ok()) {
    why = fmt::format("the HTTP client could not start: {}", curl_library().error());
    return false;
  }
  std::call_once(once, [] { global = curl().curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) {
    why = fmt::format("the HTTP client could not start: {}", curl().curl_easy_strerror(global));
    return false;
  }
  return true;
}

// Everything but the body's destination: address, bounds, trust, method, body, headers.
Status prepare(Easy& easy, const Request& request, const Limits& limits, char* error) {
  // The error buffer and limits passed here must outlive curl_easy_perform, since libcurl keeps
  // pointers to them.
  CURL* h = easy.h;
  curl().curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when requests run on
  // several threads.
  curl().curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl().curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, limits.follow_redirects ? 1L : 0L);
  if (limits.follow_redirects) {
    curl().curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl().curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits.max_redirects);
  }
  curl().curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  // An empty proxy turns proxies off, including those named in the environment.
  if (!limits.proxy_from_environment) curl().curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (limits.read) {
    // No byte for this long ends the request: a bound on every read.
    const long secs = static_cast<long>((limits.read->count() + 999) / 1000);
    curl().curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl().curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, secs < 1 ? 1L : secs);
  }
  // Clearing the built-in CA locations leaves on_ssl_ctx as the only source of trust roots.
  curl().curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl().curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl().curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  curl().curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &limits);
  if (limits.total) curl().curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total->count()));
  if (limits.receive_buffer > 0) curl().curl_easy_setopt(h, CURLOPT_BUFFERSIZE, limits.receive_buffer);
  curl().curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl().curl_easy_setopt(h, CURLOPT_USERAGENT, "deza-vezi");

  if (request.method == "GET") {
    curl().curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl().curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl().curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // POST and PUT always carry a body, empty when none is given. Setting a body makes libcurl send
  // POST, so any other method is named again. COPYPOSTFIELDS copies the bytes, so the temporary
  // empty string is enough.
  if (request.body || request.method == "POST" || request.method == "PUT") {
    const std::string& body = request.body ? *request.body : std::string();
    curl().curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl().curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (request.method != "POST") curl().curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // No "Expect: 100-continue" round trip; no default content type unless given.
  easy.headers = curl().curl_slist_append(easy.headers, "Expect:");
  bool typed = false;
  for (const auto& [name, value] : request.headers) {
    // A name holding ':' or a line break, or a value holding a line break, could start another
    // header, so the request is refused. The partly built list is freed by Easy.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return fail("HTTP header '{}' holds a line break", name);
    // Comparing 13 characters includes the terminating NUL, so only a name that is exactly
    // "content-type", in any case, counts.
    typed = typed || curl().curl_strnequal(name.c_str(), "content-type", 13) != 0;
    easy.headers = curl().curl_slist_append(easy.headers, (name + ": " + value).c_str());
  }
  // Removes the form content type libcurl would otherwise add to a body-carrying request.
  if (!typed) easy.headers = curl().curl_slist_append(easy.headers, "Content-Type:");
  curl().curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  return {};
}

std::string error_text(CURLcode rc, const char* error) {
  // The error buffer's text names details such as the host or certificate; the generic code text
  // is used only when libcurl wrote nothing there.
  return error[0] != '\0' ? std::string(error) : std::string(curl().curl_easy_strerror(rc));
}

// Shared state of one streamed transfer, read and written by on_stream_data and on_stream_progress
// on the thread running curl_easy_perform.
struct StreamSink {
  CURL* h = nullptr;
  const std::function<bool(long, std::string_view)>* on_data = nullptr;
  const AfterRead* after_read = nullptr;  // none: not wanted
  bool unreported = false;                // pieces handed on since after_read last ran
  bool stopped = false;
  // The read bound, kept to the second: no byte for this long ends the transfer.
  std::optional<std::chrono::milliseconds> read;
  // Starts at construction, so the wait before the first byte also counts against the read bound.
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool idle = false;
  const std::atomic<bool>* abandon = nullptr;
};

// Whether bytes of the answer are readable on the connection right now.
bool bytes_waiting(const StreamSink& sink) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl().curl_easy_getinfo(sink.h, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) return false;
  // A zero timeout only peeks; it never blocks the transfer.
  pollfd p{fd, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & POLLIN) != 0;
}

// libcurl calls this after each round of reading (and while it waits), so
// the pieces of one read have all been handed on when it runs.
int on_stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<StreamSink*>(user);
  if (sink->unreported) {
    sink->unreported = false;
    (*sink->after_read)(bytes_waiting(*sink));
  }
  // A nonzero return aborts the transfer. An abandon request is checked before the idle bound and
  // is not marked idle, so it surfaces as libcurl's error.
  if (sink->abandon != nullptr && sink->abandon->load()) return 1;
  if (!sink->read) return 0;
  // last is reset by each arriving piece, so only a stretch with no data at all reaches the bound.
  if (std::chrono::steady_clock::now() - sink->last < *sink->read) return 0;
  sink->idle = true;
  return 1;
}

std::size_t on_stream_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<StreamSink*>(user);
  const std::size_t n = size * count;
  sink->last = std::chrono::steady_clock::now();
  long status = 0;
  // The status is fetched for each piece, so the callback sees it from the first piece on.
  curl().curl_easy_getinfo(sink->h, CURLINFO_RESPONSE_CODE, &status);
  const bool more = (*sink->on_data)(status, std::string_view(data, n));
  sink->unreported = sink->after_read != nullptr;
  // Returning fewer bytes than given ends the transfer. stopped lets stream tell this from a real
  // failure.
  if (!more) {
    sink->stopped = true;
    return 0;
  }
  return n;
}

}  // namespace

Result<Response> send(const Request& request, const Limits& limits) {
  std::string why;
  if (!start_curl(why)) return fail(std::move(why));
  Easy easy;
  if (easy.h == nullptr) return fail("the HTTP client could not start");
  CURL* h = easy.h;
  Sink sink;
  sink.cap = limits.max_body;
  char error[CURL_ERROR_SIZE] = {0};
  DV_TRY(prepare(easy, request, limits, error));
  curl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl().curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl().curl_easy_perform(h);
  if (sink.over) return fail("{}", cap_text(limits.max_body));
  if (rc != CURLE_OK) return fail("{}", error_text(rc, error));
  Response out;
  curl().curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(sink.body);
  return out;
}

Streamed stream(const Request& request, const Limits& limits,
                const std::function<bool(long status, std::string_view piece)>& on_piece, const AfterRead& after_read) {
  Streamed out;
  std::string why;
  if (!start_curl(why)) {
    out.error = std::move(why);
    return out;
  }
  Easy easy;
  if (easy.h == nullptr) {
    out.error = "the HTTP client could not start";
    return out;
  }
  char error[CURL_ERROR_SIZE] = {0};
  if (auto prepared = prepare(easy, request, limits, error); !prepared.ok()) {
    out.error = prepared.error();
    return out;
  }
  StreamSink sink;
  sink.h = easy.h;
  sink.on_data = &on_piece;
  if (after_read) sink.after_read = &after_read;
  // The same read bound is also set as libcurl's low-speed limit in prepare; this copy lets the
  // idle case be reported with its own message.
  sink.read = limits.read;
  sink.abandon = limits.abandon;
  curl().curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, on_stream_data);
  curl().curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &sink);
  curl().curl_easy_setopt(easy.h, CURLOPT_XFERINFOFUNCTION, on_stream_progress);
  curl().curl_easy_setopt(easy.h, CURLOPT_XFERINFODATA, &sink);
  curl().curl_easy_setopt(easy.h, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl().curl_easy_perform(easy.h);
  // The last read's pieces, when the transfer ended before libcurl's next round.
  if (sink.unreported) after_read(false);
  curl().curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &out.status);
  out.stopped = sink.stopped;
  // An idle stop outranks libcurl's abort code. A stop requested by on_piece is not an error. For
  // a 1500 ms bound the text reads "no data from the server for 1.5 s".
  if (sink.idle)
    out.error = fmt::format("no data from the server for {} s", sink.read->count() / 1000.0);
  else if (rc != CURLE_OK && !sink.stopped)
    out.error = error_text(rc, error);
  return out;
}

Result<long> send_to(const Request& request, const Limits& limits, const BodySink& body) {
  std::size_t received = 0;
  bool over = false;
  std::optional<Error> refused;
  const auto answer = stream(request, limits, [&](long status, std::string_view piece) {
    // Stopping at the first piece of a 400+ answer counts as stopped, not failed, so the status
    // check below gives the error. A 400+ answer with no body never reaches here but is caught the
    // same way.
    if (status >= 400) return false;  // a failure, reported below; none of its body is handed on
    // received never exceeds max_body, so the subtraction cannot wrap. With max_body 10 and 8
    // received, a 3-byte piece is over the cap.
    if (piece.size() > limits.max_body - received) {
      over = true;
      return false;
    }
    received += piece.size();
    if (auto taken = body(piece); !taken.ok()) {
      refused = std::move(taken).take_error();
      return false;
    }
    return true;
  });
  // The checks run in order: the cap, then the sink's own error, then the status, then transport
  // errors. This way the most specific cause is reported.
  if (over) return fail("{}", cap_text(limits.max_body));
  if (refused) return std::move(*refused);
  if (answer.status >= 400) return fail("the server answered {}", answer.status);
  if (answer.error) return fail("{}", *answer.error);
  return answer.status;
}

std::optional<std::string> path_segment(std::string_view text) {
  // These would be read as the current or parent directory instead of a name, so they are refused.
  if (text.empty() || text == "." || text == "..") return std::nullopt;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace reda_vovu_zira::http
