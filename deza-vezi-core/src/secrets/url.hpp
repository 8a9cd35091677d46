// Web addresses as browsers read them (the WHATWG URL Standard): the parsed,
// normalised form that grant checks compare and the origin they match on.
// Special schemes (http, https, ws, wss, ftp) get the full normalisation;
// other schemes are only recognised, since no check here looks inside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace reda_vovu_zira::secrets::url {

class Url {
 public:
  // Lower-case scheme without ":".
  const std::string& scheme() const { return scheme_; }
  bool special() const { return special_; }
  // Percent-encoded as serialised.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host: a lower-case ASCII domain, a dotted IPv4 address or
  // an IPv6 address in brackets; none for schemes without an authority.
  const std::optional<std::string>& host() const { return host_; }
  // The explicit port, none when absent or the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port that counts for the origin: the explicit one or the default.
  std::optional<std::uint16_t> effective_port() const;
  const std::string& path() const { return path_; }
  // Without "?" / "#"; none when absent (an empty one is present).
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The whole URL written back out.
  std::string href() const;
  // "scheme://host[:port]" for special schemes other than file, "null" otherwise.
  std::string origin() const;
  // Scheme, host and port equal (the ASCII origins compare equal and are not opaque).
  bool same_origin(const Url& other) const;

 private:
  friend Result<Url> parse(std::string_view);
  std::string scheme_;
  bool special_ = false;
  std::string username_, password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_, fragment_;
  std::string opaque_;  // the rest of a non-special URL, kept as written
};

// Parses an absolute URL (there is no base). The error text is short and
// fixed ("invalid URL"); callers put their own text in its place.
// Domains outside ASCII are refused rather than converted.
Result<Url> parse(std::string_view text);

}  // namespace reda_vovu_zira::secrets::url
