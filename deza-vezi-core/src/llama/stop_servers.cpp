/*
 * Stops the chat server and then the decision server when the guard is destroyed.
 */
#include "llama/stop_servers.hpp"

#include "llama/decision.hpp"
#include "llama/runtime.hpp"

namespace reda_vovu_zira::llama {

StopServersOnDrop::~StopServersOnDrop() {
  runtime::shutdown_server();
  decision::shutdown_decision_server();
}

}  // namespace reda_vovu_zira::llama
