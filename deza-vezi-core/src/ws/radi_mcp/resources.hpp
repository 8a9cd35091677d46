// The MCP handshake answer and the resources of the local MCP servers as one
// flat list: listing rebuilds the process-wide uri routing table, reading goes
// to the server that listed the uri (listing once more when it is unknown).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "json.hpp"
#include "result.hpp"
#include "rt/mutex.hpp"

namespace reda_vovu_zira::ws::radi_mcp {

namespace asio = boost::asio;

inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
inline constexpr std::string_view kServerName = "zolt-desktop";
inline constexpr std::string_view kServerVersion = "0.30.1";

// Resource uri (byte-exact) to the id of the server that listed it last.
struct ResourceRouting {
  rt::Mutex mu;
  std::unordered_map<std::string, std::string> map;
};
// The process-wide table, created empty on first use; replaced whole by listings.
ResourceRouting& RESOURCE_ROUTING();

// The answer to "initialize"; keeps no state.
json::Json initialize(const std::optional<json::Json>& params);

// {"resources":[…]} of every ordinary local server; never fails.
asio::awaitable<json::Json> resources_list();

// The owning server's read result for params' "uri", or the error text.
asio::awaitable<Result<json::Json>> resources_read(std::optional<json::Json> params);

}  // namespace reda_vovu_zira::ws::radi_mcp
