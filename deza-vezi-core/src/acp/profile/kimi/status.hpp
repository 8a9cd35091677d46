// The login state, account and membership level of a Kimi profile, read
// from the tool's local web server: started on a loopback port, asked once
// through its token-guarded local API, stopped again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "acp/profile/probe/probe.hpp"
#include "json.hpp"
#include "rt/mutex.hpp"

namespace reda_vovu_zira::acp::profile::kimi::status {

// Held by a check from before its server starts until after it is stopped:
// one Kimi web server at a time runs for probing.
extern const rt::Mutex CHECK_LOCK;

struct Limits {
  std::chrono::milliseconds request{8000};  // each API request, whole
  std::size_t max_body = 65536;
  std::size_t max_output = 65536;  // bytes of the server's output looked at for its ready line
};

// The local API of one running server (used on a blocking thread).
class Api {
 public:
  Api(std::string token, std::uint16_t port, Limits limits = {})
      : token_(std::move(token)), port_(port), limits_(limits) {}
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;
  ~Api();
  // The "data" object of a usable answer to GET /api/v1/<path>.
  std::optional<json::Json> get(std::string_view path) const;

 private:
  std::string token_;
  std::uint16_t port_;
  Limits limits_;
};

// The driven status form.
boost::asio::awaitable<probe::ProfileStatus> check(proc::Command command, const probe::Limits& limits);
boost::asio::awaitable<probe::ProfileStatus> check_with(proc::Command command, const probe::Limits& limits,
                                                        Limits own);

// The port and token of the first usable ready line in the output so far.
std::optional<std::pair<std::uint16_t, std::string>> server_address(std::string_view output);

// Asks the server who is signed in (blocking).
std::optional<probe::ProfileStatus> query(std::uint16_t port, const std::string& token, const Limits& limits = {});

std::optional<probe::ProfileStatus> user_info(const json::Json& data);

// A string fit to show: trimmed, 1 to 512 bytes, no control characters.
std::optional<std::string> public_text(const json::Json* value);

}  // namespace reda_vovu_zira::acp::profile::kimi::status
