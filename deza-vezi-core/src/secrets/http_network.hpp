// The network side of secret-carrying HTTPS requests: which addresses count
// as public, the checked address list of a destination, and an HTTPS client
// that can reach nothing but those addresses (checked again when it
// connects), trusts only the grant's CA when one is given, never follows a
// redirect, and reads the answer's body only to count and drop it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "result.hpp"
#include "secrets/http_policy.hpp"
#include "secrets/url.hpp"

namespace reda_vovu_zira::secrets::http_network {

inline constexpr std::string_view kNoHost = "missing HTTP destination host";
inline constexpr std::string_view kNoPort = "missing HTTP destination port";
inline constexpr std::string_view kUnresolved = "could not resolve the HTTP destination";
inline constexpr std::string_view kAddressSet = "HTTP destination has no usable address set";
inline constexpr std::string_view kPrivate = "private or special HTTP destinations require an explicit local grant";
inline constexpr std::string_view kBadCa = "invalid HTTP CA certificate";
inline constexpr std::string_view kNoClient = "could not initialize the HTTP executor";
inline constexpr std::string_view kTransport = "authenticated HTTP transport failed";
inline constexpr std::string_view kRedirect = "redirect responses are not permitted for secret requests";
inline constexpr std::string_view kTooLarge = "authenticated HTTP response exceeds its size limit";
inline constexpr std::string_view kUnreadable = "could not read the authenticated HTTP response";

inline constexpr std::size_t kMaxAddresses = 32;

// An IPv4 or IPv6 address, in network byte order.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // A dotted IPv4 or an IPv6 text (without brackets); none otherwise.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string text() const;  // "1.2.3.4" or the short IPv6 form
  bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// True when the address may be reached without a grant that allows private
// destinations: not in a private, shared, loopback, link-local, documentation,
// benchmarking, multicast or reserved range. An IPv4-mapped IPv6 address is
// judged as its IPv4 address; other IPv6 addresses only inside 2000::/3.
bool public_address(const IpAddress& ip);

// A name lookup: the addresses of `host`, in the order found. It blocks; the
// caller runs it on the blocking pool. An error text when nothing was found.
using Resolver = std::function<Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;
// The system resolver (getaddrinfo).
Result<std::vector<IpAddress>> system_lookup(const std::string& host, std::uint16_t port);

// The checked address list of the URL's destination: the literal address, or
// every address the lookup gave (on the blocking pool); 1 to 32 of them, each
// public unless `allow_private`.
boost::asio::awaitable<Result<std::vector<SocketAddress>>> addresses(const url::Url& url, bool allow_private,
                                                                     Resolver resolver = {});

// Waits and sizes of one client, shortened by tests.
struct ClientLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{30000};  // the whole request, body included
  std::uint64_t max_response = 262144;     // declared and read body bytes
};

struct Header {
  std::string name;
  std::string value;
};

// One request on a pinned client. The headers go out in this order; their
// buffers are wiped once sent.
struct PinnedRequest {
  std::string method;
  std::vector<Header> headers;
  std::optional<std::string> body;
};

struct PinnedResponse {
  std::uint16_t status = 0;
  SocketAddress remote;  // the address the connection used
};

struct Transfer;

// An HTTPS client for one destination URL, able to reach only its checked
// addresses. Owns one connection for one request; nothing is pooled.
class PinnedClient {
 public:
  PinnedClient(PinnedClient&&) noexcept;
  PinnedClient& operator=(PinnedClient&&) noexcept;
  ~PinnedClient();

  const std::vector<SocketAddress>& addresses() const;

  // Sends the request and reads the answer's head, then its body to the end
  // (counted and dropped). A 3xx answer other than 304 is refused unread; a
  // body declared or read past the size limit is refused. Errors: the texts
  // above, never the transport's own. Abandoned at its await, the transfer
  // is stopped and its connection closed before the abandonment completes.
  // One request per client.
  boost::asio::awaitable<Result<PinnedResponse>> send(PinnedRequest request);

 private:
  friend Result<PinnedClient> client_pinned(const url::Url&, const http_policy::HttpGrant&,
                                            std::vector<SocketAddress>, ClientLimits);
  PinnedClient() = default;
  std::shared_ptr<Transfer> transfer_;
  std::vector<SocketAddress> addresses_;
};

// The client for `url` pinned to `checked`, trusting only the grant's
// `ca_pem` when it has one (else the system's trust store).
Result<PinnedClient> client_pinned(const url::Url& url, const http_policy::HttpGrant& grant,
                                   std::vector<SocketAddress> checked, ClientLimits limits = {});

// `addresses` with the grant's `allow_private`, then `client_pinned`.
boost::asio::awaitable<Result<PinnedClient>> client(const url::Url& url, const http_policy::HttpGrant& grant,
                                                    ClientLimits limits = {}, Resolver resolver = {});

}  // namespace reda_vovu_zira::secrets::http_network
