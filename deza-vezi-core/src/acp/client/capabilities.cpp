/*
 * Builds the capabilities the node declares to the agent: text file reading and writing on,
 * terminal off.
 */
#include "acp/client/capabilities.hpp"

namespace reda_vovu_zira::acp::client {

json::Json client_capabilities() {
  json::Json fs = json::Json::object();
  fs["readTextFile"] = true;
  fs["writeTextFile"] = true;
  json::Json caps = json::Json::object();
  caps["fs"] = std::move(fs);
  caps["terminal"] = false;
  return caps;
}

}  // namespace reda_vovu_zira::acp::client
