/*
 * Parses URL text into Url and renders it back. parse strips and filters the input and reads the
 * scheme. For the special schemes, those with a default port, it splits out authority, host, port,
 * path, query and fragment, percent-encoding each part with its own byte set. parse_host yields a
 * bracketed IPv6 text, a dotted IPv4 text from any numeric form, or a lowercase ASCII domain.
 * Other schemes keep the rest as opaque_ with no host, so origin gives "null" and same_origin
 * gives false for them.
 */
#include "secrets/url.hpp"
#include "hex.hpp"
#include "utf8.hpp"

#include <boost/url/ipv6_address.hpp>

#include <array>
#include <vector>

namespace reda_vovu_zira::secrets::url {

namespace {

Error invalid() { return fail("invalid URL"); }

// A known default port is what makes a scheme special in parse, and a port equal to it is never
// stored.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return hex_value(static_cast<char>(c)) >= 0; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
enum class Set { fragment, query, special_query, path, userinfo };

// The sets nest: query lies within special_query (which adds ') and within path (which adds ?, `,
// { and }), and path lies within userinfo; fragment stands apart. Every set includes the controls,
// DEL and all bytes of 0x80 and above.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c >= 0x7F) return true;  // C0 controls, DEL and every non-ASCII byte
  switch (set) {
    case Set::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::special_query: return in_set(c, Set::query) || c == '\'';
    case Set::path: return in_set(c, Set::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::userinfo:
      return in_set(c, Set::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void encode_into(std::string& out, std::string_view s, Set set) {
  // Each encoded byte becomes % and two upper-case hex digits, so a space gives %20 and byte 0xC3
  // gives %C3.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The condition needs i + 2 < size, so a '%' and its two hex digits are decoded only when
    // another byte follows them; "%41x" gives "Ax", and an unmatched '%' is copied as is.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(static_cast<unsigned char>(s[i + 1])) && is_hex(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool forbidden_domain(unsigned char c) {
  // Bytes up to and including space, DEL and the listed punctuation may not appear in a domain
  // once it has been percent-decoded.
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// One part of an IPv4 address in any of the accepted bases; none on failure.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  // A 0x prefix selects hex and a leading 0 selects octal: "0x7f" and "0177" are both 127, "08"
  // fails as octal, and a bare "0x" is 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : part) {
    auto c = static_cast<unsigned char>(ch);
    int d;
    if (base == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(static_cast<char>(c));
    } else {
      if (!is_digit(c)) return std::nullopt;
      d = c - '0';
      if (d >= base) return std::nullopt;
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // The cap stops wrapping while still staying above any valid part, so an oversized part is
    // refused later in ipv4_text.
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: too large either way
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // A final dot's empty part is dropped, so "1.2.3.4." still ends in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // The last part decides. If it is all digits, or any form ipv4_number accepts such as "0x1f",
  // the whole domain goes to ipv4_text, where it must parse or the host is invalid.
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

Result<std::string> ipv4_text(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid();
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return invalid();
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return invalid();
  std::uint64_t limit = 1;
  // Earlier parts are single bytes and the last part fills the remaining bytes. "127.1" has two
  // numbers, so the last must be below 256^3, and the result is 127.0.0.1.
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return invalid();
  std::uint64_t ip = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ip += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

std::string ipv6_text(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  // At best the run becomes "::" at the start, or ":" after the previous piece's colon, and its
  // zeros are skipped. For example, pieces 2001 db8 0 0 1 0 0 0 give [2001:db8:0:0:1::].
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

Result<std::string> parse_host(std::string_view input) {
  // A bracketed host must parse as IPv6 and is rewritten by ipv6_text in lowercase hex without
  // leading zeros.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return invalid();
    auto inner = input.substr(1, input.size() - 2);
    auto v6 = boost::urls::parse_ipv6_address(boost::core::string_view(inner.data(), inner.size()));
    if (!v6) return invalid();
    return ipv6_text(v6->to_bytes());
  }
  // Decoding comes first, so an encoded forbidden byte such as %2F is refused like a literal one,
  // and an encoded capital letter is lowered.
  std::string domain = percent_decode(input);
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) return invalid();  // would need IDNA
  for (char& c : domain) c = lower(c);
  if (domain.empty()) return invalid();
  for (char c : domain)
    if (forbidden_domain(static_cast<unsigned char>(c))) return invalid();
  // For example, "0x7F.1" is lowered to "0x7f.1", ends in a number and becomes 127.0.0.1.
  if (ends_in_number(domain)) return ipv4_text(domain);
  return domain;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  auto is_enc_dot = [](std::string_view t) { return t == "%2e" || t == "%2E"; };
  // This accepts ".%2e", "%2e." and "%2e%2e" in either hex case; path bytes arrive already
  // encoded, and '%' itself is never encoded.
  if (s.size() == 4 && s[0] == '.' && is_enc_dot(s.substr(1))) return true;
  if (s.size() == 4 && s[3] == '.' && is_enc_dot(s.substr(0, 3))) return true;
  if (s.size() == 6 && is_enc_dot(s.substr(0, 3)) && is_enc_dot(s.substr(3))) return true;
  return false;
}

}  // namespace

// port_ is set only for a non-default port, so otherwise this gives the scheme's default, 443 for
// https.
std::optional<std::uint16_t> Url::effective_port() const { return port_ ? port_ : default_port(scheme_); }

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (!special_) return out + opaque_;
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (!special_ || !host_) return "null";
  std::string out = scheme_ + "://" + *host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

bool Url::same_origin(const Url& other) const {
  return special_ && other.special_ && host_ && other.host_ && scheme_ == other.scheme_ && *host_ == *other.host_ &&
         effective_port() == other.effective_port();
}

Result<Url> parse(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and line breaks anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string in;
  in.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);
  // UTF-8 is checked after filtering, so the encoding below only ever meets well-formed input.
  if (!utf8::valid(in)) return invalid();

  Url u;
  std::size_t i = 0;
  // A scheme is a letter followed by letters, digits, '+', '-' or '.', and ends at ':'; it is
  // lowered, so "HTTPS:" becomes "https".
  if (in.empty() || !is_alpha(static_cast<unsigned char>(in[0]))) return invalid();
  while (i < in.size() && (is_alpha(static_cast<unsigned char>(in[i])) || is_digit(static_cast<unsigned char>(in[i])) ||
                           in[i] == '+' || in[i] == '-' || in[i] == '.'))
    ++i;
  if (i >= in.size() || in[i] != ':') return invalid();
  for (std::size_t k = 0; k < i; ++k) u.scheme_.push_back(lower(in[k]));
  ++i;
  u.special_ = default_port(u.scheme_).has_value();
  if (!u.special_) {
    // Other schemes (file, mailto, data, ...) are recognised only.
    u.opaque_ = in.substr(i);
    return u;
  }

  // Any run of slashes and backslashes leads to the authority.
  while (i < in.size() && (in[i] == '/' || in[i] == '\\')) ++i;
  std::size_t auth_end = i;
  while (auth_end < in.size() && in[auth_end] != '/' && in[auth_end] != '\\' && in[auth_end] != '?' &&
         in[auth_end] != '#')
    ++auth_end;
  std::string_view authority = std::string_view(in).substr(i, auth_end - i);
  i = auth_end;

  // The last '@' splits userinfo from host, so "a@b@h" has userinfo "a@b", whose '@' is then
  // encoded as %40; the first ':' in the userinfo starts the password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    encode_into(u.username_, userinfo.substr(0, colon), Set::userinfo);
    if (colon != std::string_view::npos) encode_into(u.password_, userinfo.substr(colon + 1), Set::userinfo);
    if (authority.empty()) return invalid();
  }
  // The port begins at the first ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  bool bracket = false;
  // Brackets are tracked so that the colons inside a literal such as [::1]:8080 are not taken as
  // the port separator.
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') bracket = true;
    else if (authority[k] == ']') bracket = false;
    else if (authority[k] == ':' && !bracket) {
      colon = k;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return invalid();
  DV_TRY_ASSIGN(u.host_, parse_host(host_text));
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    std::uint32_t v = 0;
    for (char c : port) {
      if (!is_digit(static_cast<unsigned char>(c))) return invalid();
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
      // The limit is checked after each digit, so a long run of digits cannot overflow v.
      if (v > 65535) return invalid();
    }
    if (!port.empty() && v != *default_port(u.scheme_)) u.port_ = static_cast<std::uint16_t>(v);
  }

  // Path: segments split at "/" or "\", dot segments resolved.
  std::vector<std::string> segments;
  if (i < in.size() && (in[i] == '/' || in[i] == '\\')) ++i;
  std::string buffer;
  for (;; ++i) {
    bool end = i >= in.size() || in[i] == '?' || in[i] == '#';
    bool slash = !end && (in[i] == '/' || in[i] == '\\');
    if (end || slash) {
      // ".." removes the previous segment but never goes past the root, and "." is dropped. At the
      // end of the path either one adds an empty segment, keeping the trailing slash, so "/a/b/.."
      // gives "/a/".
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        // The last pass always adds a segment, so path_ always starts with '/', and a URL without
        // a path gets "/".
        segments.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
      continue;
    }
    // Each byte is encoded alone, so a multi-byte character gives one %XX per byte.
    encode_into(buffer, std::string_view(&in[i], 1), Set::path);
  }
  for (const auto& s : segments) u.path_ += "/" + s;
  if (i < in.size() && in[i] == '?') {
    // The query runs from '?' to the first '#' after it and is encoded with the special-query set,
    // which also encodes the apostrophe.
    auto hash = in.find('#', i + 1);
    std::string q;
    encode_into(q, std::string_view(in).substr(i + 1, hash == std::string::npos ? std::string::npos : hash - i - 1),
                Set::special_query);
    u.query_ = std::move(q);
    i = hash == std::string::npos ? in.size() : hash;
  }
  if (i < in.size() && in[i] == '#') {
    std::string f;
    encode_into(f, std::string_view(in).substr(i + 1), Set::fragment);
    u.fragment_ = std::move(f);
  }
  return u;
}

}  // namespace reda_vovu_zira::secrets::url
