/*
 * Resolves and checks the addresses a URL may reach, then builds a libcurl transfer that can
 * connect only to that checked set, and runs it on a blocking worker. addresses() turns the host
 * into a literal or looked-up set; client_pinned() turns that set into both a resolve override and
 * an open-socket allow list. PinnedClient::send() uses up the client once: it sets method, body
 * and headers, then runs Transfer::run(). The header and body callbacks in run() refuse redirects
 * and oversized answers, and the body is thrown away. A shared Transfer, guarded by a mutex and a
 * condition variable, lets a caller that unwinds stop the run and wait until the handles are
 * released.
 */
#include "secrets/http_network.hpp"

#include "http/curl_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "rt/blocking.hpp"

namespace reda_vovu_zira::secrets::http_network {

// ---- addresses ----

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // Only the first four bytes carry the IPv4 address; the other bytes and the v6 flag keep their
  // default values.
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // Empty text and text over 64 characters are refused before copying; the copy gives inet_pton
  // the NUL-terminated string it needs.
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string IpAddress::text() const {
  // The buffer fits the longest IPv6 text and starts zeroed, so a failed inet_ntop yields an empty
  // string.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

namespace {

// The four bytes are read as one big-endian number and compared with net under a mask of prefix
// leading ones.
bool in_v4(const std::uint8_t* b, std::uint32_t net, int prefix) {
  const std::uint32_t a = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == (net & mask);
}

// Packs four octets in the same big-endian order in_v4 uses, so table entries compare directly
// with addresses.
constexpr std::uint32_t net(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

bool public_v4(const std::uint8_t* b) {
  struct Range {
    std::uint32_t net;
    int prefix;
  };
  static constexpr Range kNotPublic[] = {
      {net(0, 0, 0, 0), 8},      {net(10, 0, 0, 0), 8},     {net(100, 64, 0, 0), 10}, {net(127, 0, 0, 0), 8},
      {net(169, 254, 0, 0), 16}, {net(172, 16, 0, 0), 12},  {net(192, 0, 0, 0), 24},  {net(192, 0, 2, 0), 24},
      {net(192, 88, 99, 0), 24}, {net(192, 168, 0, 0), 16}, {net(198, 18, 0, 0), 15}, {net(198, 51, 100, 0), 24},
      {net(203, 0, 113, 0), 24}, {net(224, 0, 0, 0), 3},
  };
  return std::none_of(std::begin(kNotPublic), std::end(kNotPublic),
                      [&](const Range& r) { return in_v4(b, r.net, r.prefix); });
}

}  // namespace

// An IPv4-mapped IPv6 address (ten zero bytes, then two 0xff) is judged by its last four bytes, so
// a mapped private address is still refused.
bool public_address(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) return public_v4(b.data());
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMapped, sizeof kMapped) == 0) return public_v4(b.data() + 12);
  // For 2001:db8::1, g0 is 0x2001 and g1 is 0x0db8, which the documentation check below refuses.
  const unsigned g0 = (unsigned{b[0]} << 8) | b[1];
  const unsigned g1 = (unsigned{b[2]} << 8) | b[3];
  if ((b[0] & 0xE0) != 0x20) return false;            // outside 2000::/3
  if (g0 == 0x2002) return false;                     // 6to4
  if (g0 == 0x2001 && g1 < 0x0200) return false;      // protocol assignments, Teredo included
  if (g0 == 0x2001 && g1 == 0x0db8) return false;     // documentation
  if (g0 == 0x3fff && g1 < 0x1000) return false;      // documentation
  return true;
}

// Asks the system resolver for stream addresses of any family, with the port as a decimal service
// string. Entries of other families are skipped, so the list can come back empty.
Result<std::vector<IpAddress>> system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
    return fail(std::string(kUnresolved));
  std::vector<IpAddress> out;
  for (addrinfo* p = found; p != nullptr; p = p->ai_next) {
    IpAddress ip;
    if (p->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      std::memcpy(ip.bytes.data(), &sa->sin_addr, 4);
    } else if (p->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &sa->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(ip);
  }
  ::freeaddrinfo(found);
  return out;
}

namespace {

// The literal address of a serialised URL host, if it is one.
std::optional<IpAddress> literal_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto ip = IpAddress::parse(host.substr(1, host.size() - 2));
    if (ip && ip->v6) return ip;
    return std::nullopt;
  }
  auto ip = IpAddress::parse(host);
  if (ip && !ip->v6) return ip;
  return std::nullopt;
}

}  // namespace

// A URL without a host or an effective port fails. A literal host is used as is; a name is
// resolved on a blocking worker. The set must hold 1 to kMaxAddresses entries, and unless
// allow_private is set, one non-public address refuses the whole set.
boost::asio::awaitable<Result<std::vector<SocketAddress>>> addresses(const url::Url& url, bool allow_private,
                                                                     Resolver resolver) {
  if (!url.host() || url.host()->empty()) co_return fail(std::string(kNoHost));
  const std::optional<std::uint16_t> port = url.effective_port();
  if (!port) co_return fail(std::string(kNoPort));
  const std::string host = *url.host();

  std::vector<IpAddress> ips;
  if (auto literal = literal_host(host)) {
    ips.push_back(*literal);
  } else {
    if (!resolver) resolver = system_lookup;
    // The lambda owns copies of the resolver, the host and the port, so the worker thread uses
    // nothing from this coroutine's frame.
    auto lookup = [resolver = std::move(resolver), host, p = *port]() { return resolver(host, p); };
    auto found = co_await rt::blocking(lookup);
    // Any resolver failure is reported as kUnresolved, whatever its own message was.
    if (!found.ok()) co_return fail(std::string(kUnresolved));
    ips = std::move(found).value();
  }
  if (ips.empty() || ips.size() > kMaxAddresses) co_return fail(std::string(kAddressSet));
  if (!allow_private)
    for (const auto& ip : ips)
      if (!public_address(ip)) co_return fail(std::string(kPrivate));
  std::vector<SocketAddress> out;
  out.reserve(ips.size());
  for (const auto& ip : ips) out.push_back(SocketAddress{ip, *port});
  co_return out;
}

// ---- the pinned client ----

namespace {

// Puts the peer libcurl is about to connect to into the same SocketAddress form as the allowed
// list, with the port taken out of network byte order, so the two compare with ==.
std::optional<SocketAddress> from_sockaddr(const sockaddr* sa) {
  SocketAddress out;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(out.ip.bytes.data(), &in->sin_addr, 4);
    out.port = ntohs(in->sin_port);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    out.ip.v6 = true;
    std::memcpy(out.ip.bytes.data(), &in->sin6_addr, 16);
    out.port = ntohs(in->sin6_port);
    return out;
  }
  return std::nullopt;
}

// Only the line is lowercased, so prefix must already be lowercase: "Content-Length: 5" matches
// "content-length:".
bool iequal_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Overwrites each header string in place so header text, credential included, does not linger; the
// list itself is then freed by curl_slist_free_all.
void wipe_list(curl_slist* list) {
  for (curl_slist* p = list; p != nullptr; p = p->next)
    if (p->data != nullptr) OPENSSL_cleanse(p->data, std::strlen(p->data));
}

// Used when the grant has no CA. It loads OpenSSL's default verify paths into the context, and if
// that fails the handshake is aborted.
CURLcode system_trust(CURL*, void* ssl_ctx, void*) {
  if (SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

// One transfer: the easy and multi handles, run on a blocking worker, and
// the handshake that lets an abandoning caller stop it and wait until its
// connection is closed.
struct Transfer {
  // The reason a callback aborted the transfer; run() reports it ahead of any transport result.
  enum class Refusal { none, redirect, too_large };

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* resolve = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::vector<SocketAddress> allowed;
  ClientLimits limits;
  // libcurl reads the body through CURLOPT_POSTFIELDS without copying it, so the body is kept here
  // until release() wipes it.
  std::optional<std::string> body;
  bool head_request = false;

  // Set by the callbacks on the worker.
  Refusal refusal = Refusal::none;
  // head_done marks a final, non-1xx head. chunked and declared describe the current head only.
  // received adds up body bytes across callbacks.
  bool head_done = false;
  bool chunked = false;
  std::optional<std::uint64_t> declared;
  std::uint64_t received = 0;

  // stop is atomic because the caller's thread sets it while worker callbacks read it without the
  // lock; the three flags below change only under mu.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;  // the worker took the transfer
  bool closing = false;  // the worker is releasing the handles
  bool stopped = false;  // handles released, connection closed

  // Every pointer is nulled after cleanup, so running release() again after run() finds nothing
  // left to free.
  ~Transfer() { release(); }

  void release() noexcept {
    // The easy handle is detached from the multi handle before either one is cleaned up.
    if (multi != nullptr && easy != nullptr) ::reda_vovu_zira::http::curl().curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) ::reda_vovu_zira::http::curl().curl_easy_cleanup(easy);
    if (multi != nullptr) ::reda_vovu_zira::http::curl().curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
    wipe_list(headers);
    ::reda_vovu_zira::http::curl().curl_slist_free_all(headers);
    headers = nullptr;
    ::reda_vovu_zira::http::curl().curl_slist_free_all(resolve);
    resolve = nullptr;
    if (body) {
      OPENSSL_cleanse(body->data(), body->size());
      body.reset();
    }
  }

  // The caller gave up: stop the transfer and wait until its connection is gone.
  void abandon() noexcept {
    // stop is set under mu, so run() either sees it before it starts or has already started. In
    // that case its poll is woken, unless closing shows multi is being freed, and the caller waits
    // up to 10 seconds for stopped.
    std::unique_lock lk(mu);
    stop = true;
    if (!started || stopped) return;
    if (!closing && multi != nullptr) ::reda_vovu_zira::http::curl().curl_multi_wakeup(multi);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return stopped; });
  }

  // Returns CURL_SOCKET_BAD for any peer address and port outside allowed, so no connection is
  // made outside the checked set. Sockets are created close-on-exec.
  static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(user);
    auto peer = from_sockaddr(&addr->addr);
    if (!peer || std::find(t->allowed.begin(), t->allowed.end(), *peer) == t->allowed.end()) return CURL_SOCKET_BAD;
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  // Called once per header line, status lines included. Returning anything other than n makes
  // libcurl abort, which is how stop, redirects and oversized declared bodies end the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->stop) return 0;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {  // a new head (after an interim one)
      t->chunked = false;
      t->declared.reset();
      return n;
    }
    if (iequal_prefix(line, "content-length:")) {
      // Blanks are skipped, then digits are read up to the first non-digit, saturating at the
      // largest uint64. "12\r\n" gives 12; a value with no digits leaves declared unset.
      std::string_view v = line.substr(15);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      std::uint64_t value = 0;
      bool digits = false;
      for (char c : v) {
        if (c < '0' || c > '9') break;
        digits = true;
        value = value > (~std::uint64_t{0} - 9) / 10 ? ~std::uint64_t{0} : value * 10 + static_cast<unsigned>(c - '0');
      }
      if (digits) t->declared = value;
      return n;
    }
    if (iequal_prefix(line, "transfer-encoding:")) {
      // Any Transfer-Encoding turns off the declared-length check, which leaves only the byte
      // count in on_body.
      t->chunked = true;
      return n;
    }
    // Only the blank line that ends a head gets past here.
    if (line != "\r\n" && line != "\n") return n;
    long status = 0;
    ::reda_vovu_zira::http::curl().curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;  // an interim answer; the real one follows
    t->head_done = true;
    // Every 3xx except 304 is refused before any body arrives.
    if (status >= 300 && status <= 399 && status != 304) {
      t->refusal = Refusal::redirect;
      return 0;
    }
    // HEAD, 204 and 304 answers carry no body. For a 200 with max_response 1000 and Content-Length
    // 5000, the transfer stops here.
    const bool bodiless = t->head_request || status == 204 || status == 304;
    if (!bodiless && !t->chunked && t->declared && *t->declared > t->limits.max_response) {
      t->refusal = Refusal::too_large;
      return 0;
    }
    return n;
  }

  // Body bytes are counted, never stored. With max_response 1000, a 600-byte chunk is taken and a
  // following 500-byte chunk aborts at a total of 1100.
  static std::size_t on_body(char*, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->stop) return 0;
    t->received += n;
    if (t->received > t->limits.max_response) {
      t->refusal = Refusal::too_large;
      return 0;
    }
    return n;  // counted and dropped
  }

  // A nonzero return aborts the transfer, so stop also takes effect between header and body
  // callbacks.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop ? 1 : 0;
  }

  // On a blocking worker: the whole exchange, then the handles released.
  Result<PinnedResponse> run() {
    {
      // If abandon() set stop before the worker took over, the transfer is marked stopped and
      // returns without touching the network.
      std::lock_guard lk(mu);
      if (stop) {
        stopped = true;
        return fail(std::string(kTransport));
      }
      started = true;
    }
    CURLcode code = CURLE_OK;
    bool done = false;
    if (::reda_vovu_zira::http::curl().curl_multi_add_handle(multi, easy) == CURLM_OK) {
      // Drives the one easy handle until it reports done, perform fails, or stop is set. Each poll
      // waits at most one second and ends early on a wakeup from abandon().
      while (!stop) {
        int running = 0;
        if (::reda_vovu_zira::http::curl().curl_multi_perform(multi, &running) != CURLM_OK) break;
        int left = 0;
        while (CURLMsg* m = ::reda_vovu_zira::http::curl().curl_multi_info_read(multi, &left)) {
          if (m->msg == CURLMSG_DONE) {
            code = m->data.result;
            done = true;
          }
        }
        if (done || stop) break;
        ::reda_vovu_zira::http::curl().curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
    }
    PinnedResponse response;
    long status = 0;
    ::reda_vovu_zira::http::curl().curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // A status outside 0 to 65535 becomes 0. remote records the address and port libcurl reports
    // it used.
    response.status = static_cast<std::uint16_t>(status < 0 || status > 65535 ? 0 : status);
    char* ip = nullptr;
    long port = 0;
    if (::reda_vovu_zira::http::curl().curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr)
      if (auto parsed = IpAddress::parse(ip)) response.remote.ip = *parsed;
    ::reda_vovu_zira::http::curl().curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
    response.remote.port = static_cast<std::uint16_t>(port);
    {
      // closing keeps abandon() from waking a multi handle that is being freed. stopped is set
      // only after release(), so a waiting abandon() returns only once the connection is closed.
      std::lock_guard lk(mu);
      closing = true;
    }
    release();
    {
      std::lock_guard lk(mu);
      stopped = true;
    }
    cv.notify_all();

    // A callback refusal comes first. A finished transfer with a final head is success; a failure
    // after the head is kUnreadable, and anything else is kTransport.
    if (refusal == Refusal::redirect) return fail(std::string(kRedirect));
    if (refusal == Refusal::too_large) return fail(std::string(kTooLarge));
    if (done && code == CURLE_OK && head_done) return response;
    if (head_done) return fail(std::string(kUnreadable));
    return fail(std::string(kTransport));
  }
};

namespace {

// Stops the transfer when the sending coroutine unwinds before it ended.
struct StopOnUnwind {
  // Shares ownership of the Transfer, so it stays alive until abandon() returns even if the
  // coroutine frame goes away.
  std::shared_ptr<Transfer> t;
  ~StopOnUnwind() {
    if (t) t->abandon();
  }
};

// curl_global_init runs at most once and its result is remembered, so a failed init is never
// retried.
bool curl_started() {
  static std::once_flag once;
  static bool ok = false;
  if (!::reda_vovu_zira::http::curl_library().ok()) return false;
  std::call_once(once, [] { ok = ::reda_vovu_zira::http::curl().curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// Checks only that the first PEM certificate in the text parses; libcurl later gets the whole PEM
// as a blob.
bool readable_certificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return false;
  X509_free(cert);
  return true;
}

// "name:port:addr,addr" for the resolve override; IPv6 addresses in brackets.
std::string resolve_entry(const std::string& host, std::uint16_t port, const std::vector<SocketAddress>& list) {
  std::string out = host + ":" + std::to_string(port) + ":";
  bool first = true;
  for (const auto& a : list) {
    if (!first) out += ",";
    first = false;
    out += a.ip.v6 ? "[" + a.ip.text() + "]" : a.ip.text();
  }
  return out;
}

}  // namespace

PinnedClient::PinnedClient(PinnedClient&&) noexcept = default;
PinnedClient& PinnedClient::operator=(PinnedClient&&) noexcept = default;
PinnedClient::~PinnedClient() = default;

const std::vector<SocketAddress>& PinnedClient::addresses() const { return addresses_; }

// Builds the transfer without sending anything. Only HTTPS is allowed, redirects are not followed,
// proxies are turned off, connections are never reused, and trust comes from the grant's CA or the
// system store. On each failure the Transfer's destructor frees what was made.
Result<PinnedClient> client_pinned(const url::Url& url, const http_policy::HttpGrant& grant,
                                   std::vector<SocketAddress> checked, ClientLimits limits) {
  if (!url.host() || url.host()->empty()) return fail(std::string(kNoHost));
  if (grant.ca_pem && !readable_certificate(*grant.ca_pem)) return fail(std::string(kBadCa));
  if (!curl_started()) return fail(std::string(kNoClient));

  auto t = std::make_shared<Transfer>();
  t->easy = ::reda_vovu_zira::http::curl().curl_easy_init();
  t->multi = ::reda_vovu_zira::http::curl().curl_multi_init();
  if (t->easy == nullptr || t->multi == nullptr) return fail(std::string(kNoClient));
  t->url = url.href();
  t->allowed = checked;
  t->limits = limits;

  const std::string& host = *url.host();
  // A literal host needs no override. For a name, every checked address is mapped under the first
  // entry's port, and addresses() gives all entries that same port.
  if (!literal_host(host) && !checked.empty()) {
    const std::uint16_t port = checked.front().port;
    t->resolve = ::reda_vovu_zira::http::curl().curl_slist_append(nullptr, resolve_entry(host, port, checked).c_str());
    if (t->resolve == nullptr) return fail(std::string(kNoClient));
  }

  CURL* h = t->easy;
  bool ok = true;
  // set folds every setopt result into ok, so one failed option fails the whole build with
  // kNoClient.
  auto set = [&](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_URL, t->url.c_str()));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_PROXY, ""));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
  if (t->resolve != nullptr) set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_RESOLVE, t->resolve));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, t.get()));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count())));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_CAINFO, nullptr));
  // The default CA path and file are cleared first, so trust anchors come only from the grant's
  // PEM or from system_trust.
  if (grant.ca_pem) {
    // CURL_BLOB_COPY makes libcurl copy the PEM, so the blob need only point into the grant during
    // this call.
    curl_blob blob{const_cast<char*>(grant.ca_pem->data()), grant.ca_pem->size(), CURL_BLOB_COPY};
    set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob));
  } else {
    set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &system_trust));
  }
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get()));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get()));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress));
  set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_XFERINFODATA, t.get()));
  set(::reda_vovu_zira::http::curl().curl_multi_setopt(t->multi, CURLMOPT_MAXCONNECTS, 1L) == CURLM_OK ? CURLE_OK : CURLE_FAILED_INIT);
  if (!ok) return fail(std::string(kNoClient));

  PinnedClient client;
  client.transfer_ = std::move(t);
  client.addresses_ = std::move(checked);
  return client;
}

// Checks the addresses first, then builds the client only from that checked set.
boost::asio::awaitable<Result<PinnedClient>> client(const url::Url& url, const http_policy::HttpGrant& grant,
                                                    ClientLimits limits, Resolver resolver) {
  auto checking = addresses(url, grant.allow_private, std::move(resolver));
  auto checked = co_await std::move(checking);
  if (!checked.ok()) co_return std::move(checked).take_error();
  co_return client_pinned(url, grant, std::move(checked).value(), limits);
}

// Takes the transfer out of the client, so a second send fails with kNoClient. A bodiless GET uses
// HTTPGET and HEAD uses NOBODY. Any other method sends the body, or an empty one for POST, with
// the method name as a custom request.
boost::asio::awaitable<Result<PinnedResponse>> PinnedClient::send(PinnedRequest request) {
  std::shared_ptr<Transfer> t = std::move(transfer_);
  if (!t) co_return fail(std::string(kNoClient));
  CURL* h = t->easy;
  bool ok = true;
  auto set = [&](CURLcode c) { ok = ok && c == CURLE_OK; };

  // The transfer keeps the body until release() wipes it; whatever the moved-from request body
  // still holds is wiped here.
  t->body = std::move(request.body);
  if (request.body) {
    OPENSSL_cleanse(request.body->data(), request.body->size());
  }
  const std::string& method = request.method;
  if (method == "GET" && !t->body) {
    set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else if (method == "HEAD") {
    t->head_request = true;
    set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else {
    if (t->body || method == "POST") {
      const char* data = t->body ? t->body->data() : "";
      const auto size = static_cast<curl_off_t>(t->body ? t->body->size() : 0);
      set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size));
      set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_POSTFIELDS, data));
    }
    if (method != "POST") set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }

  // libcurl copies each appended line, so the line and the value are wiped right after. A failed
  // append stops the loop and the send fails.
  bool caller_type = false, caller_expect = false;
  for (auto& header : request.headers) {
    caller_type = caller_type || iequal_prefix(header.name, "content-type");
    caller_expect = caller_expect || iequal_prefix(header.name, "expect");
    // "Name;" sends an empty value; "Name:" alone would remove the header.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* next = ::reda_vovu_zira::http::curl().curl_slist_append(t->headers, line.c_str());
    OPENSSL_cleanse(line.data(), line.size());
    OPENSSL_cleanse(header.value.data(), header.value.size());
    if (next == nullptr) {
      ok = false;
      break;
    }
    t->headers = next;
  }
  // Nothing of the client's own beyond what the request needs.
  auto append = [&](const char* line) {
    curl_slist* next = ::reda_vovu_zira::http::curl().curl_slist_append(t->headers, line);
    if (next == nullptr) return false;
    t->headers = next;
    return true;
  };
  // Blank "Content-Type:" and "Expect:" lines drop the values libcurl would add itself, unless the
  // caller named those headers.
  if (ok && !caller_type) ok = append("Content-Type:");
  if (ok && !caller_expect) ok = append("Expect:");
  if (ok) set(::reda_vovu_zira::http::curl().curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers));
  if (!ok) co_return fail(std::string(kTransport));

  // If the coroutine is destroyed while waiting, the guard calls abandon() and blocks until the
  // worker has closed the connection. The job's own copy of t keeps the Transfer alive on the
  // worker.
  StopOnUnwind guard{t};
  auto job = [t]() { return t->run(); };
  auto ran = co_await rt::blocking(job);
  // The worker has finished, so the guard is disarmed before the result is returned.
  guard.t.reset();
  co_return ran;
}

}  // namespace reda_vovu_zira::secrets::http_network
