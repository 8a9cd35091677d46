// The presence address: the service's base address plus "/ws" and a query of
// device facts and capability flags. There is no greeting frame; the query is
// the node's whole advertisement. The token is not part of it.
#pragma once

#include <string>
#include <string_view>

#include "run/caps.hpp"

namespace deza_vezi::run {

// Percent-encodes the UTF-8 bytes of `text`: letters, digits and "-._~" stay,
// every other byte becomes "%XX" with upper-case hexadecimal digits.
std::string urlencode(std::string_view text);

// A capability flag as the query and the log write it: "true" or "false".
constexpr std::string_view flag(bool b) { return b ? "true" : "false"; }

// The base address of `api_url`: trailing "/" and "/api" removed (repeatedly),
// and a leading "https" becomes "wss", else a leading "http" becomes "ws".
std::string ws_base(std::string_view api_url);

// The presence address for the `api_url` and `device_name` settings, the
// device id and the capabilities. Cannot fail.
std::string ws_url(std::string_view api_url, std::string_view device_name, std::string_view device_id,
                   const Caps& caps);

// The same, reading `api_url` and `device_name` from the node's settings.
template <class Config>
  requires requires(const Config& c) {
    std::string_view(c.api_url);
    std::string_view(c.device_name);
  }
std::string ws_url(const Config& config, std::string_view device_id, const Caps& caps) {
  return ws_url(std::string_view(config.api_url), std::string_view(config.device_name), device_id, caps);
}

}  // namespace deza_vezi::run
