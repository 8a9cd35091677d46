// The "cookbook_request" frame as a record, the checks that bind a request to
// the service and device this node is linked with, and the values derived
// from a valid request: the kit archive's address, the fingerprint that tells
// a repeated start from a conflicting one, and the identity's scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::ws::cookbook::request {

struct Identity {
  std::string api_url;
  std::string user_id;
  std::string tenant_id;
  std::string device_id;
};

struct Start {
  std::string name;
  std::string version;
  std::string archive_sha256;
  std::string action;
  json::Json answers;
  std::optional<std::string> digest;
};

// Either the address a valid request yields or the refusal code.
struct Validated {
  std::variant<std::string, std::string> v;  // index 0: address, 1: code
  [[nodiscard]] bool ok() const { return v.index() == 0; }
  [[nodiscard]] const std::string& address() const { return std::get<0>(v); }
  [[nodiscard]] const std::string& code() const { return std::get<1>(v); }
  static Validated good(std::string address) { return {std::variant<std::string, std::string>(std::in_place_index<0>, std::move(address))}; }
  static Validated refused(std::string code) { return {std::variant<std::string, std::string>(std::in_place_index<1>, std::move(code))}; }
};

struct Request {
  std::string type;
  std::string request_id;
  std::uint8_t protocol = 0;
  std::string operation;
  std::string execution_id;
  Identity expected;
  std::optional<Start> start;

  // Reads a frame strictly: only the declared keys, each of its JSON type;
  // "expected" and "start" may also be arrays of their values in order.
  static Result<Request> read(const json::Json& frame);

  // Checks the request against the presence URL the link connected with.
  [[nodiscard]] Validated validate(std::string_view presence_url) const;
  // 64 lower-case hexadecimal digits over the start block in canonical form.
  [[nodiscard]] std::string fingerprint() const;
  // 64 lower-case hexadecimal digits over the expected identity.
  [[nodiscard]] std::string scope() const;
  // The kit's top folder and archive base name: name "-" version.
  [[nodiscard]] std::string kit_folder() const;
};

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool identifier(std::string_view text);
// Exactly 64 characters "0"-"9", "a"-"f".
bool digest(std::string_view text);

// Compact JSON with every object's keys in byte order (the fingerprint's text).
std::string canonical(const json::Json& value);
// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);
// `bytes` as lower-case hexadecimal digits.
std::string hex_lower(std::string_view bytes);

}  // namespace reda_vovu_zira::ws::cookbook::request
