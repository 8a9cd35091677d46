/*
 * JSON-RPC error objects and dispatch helpers for messages arriving from the agent. The factories
 * use codes -32601, -32602 and -32603; the last two put the reason under `data.reason`. `prepare`
 * packages one request as a deferred `Job`. `notify_run` delivers a run of notifications in order.
 * `Unhandled` refuses every request and ignores notifications.
 */
#include "acp/proto/incoming.hpp"

#include "log.hpp"

namespace reda_vovu_zira::acp::proto {

ProtocolError ProtocolError::method_not_found() { return ProtocolError{-32601, "Method not found", std::nullopt}; }

ProtocolError ProtocolError::invalid_params(std::string reason) {
  json::Json data = json::Json::object();
  data["reason"] = std::move(reason);
  return ProtocolError{-32602, "Invalid params", std::move(data)};
}

ProtocolError ProtocolError::internal_error(std::string reason) {
  json::Json data = json::Json::object();
  data["reason"] = std::move(reason);
  return ProtocolError{-32603, "Internal error", std::move(data)};
}

json::Json ProtocolError::to_json() const {
  json::Json out = json::Json::object();
  out["code"] = code;
  out["message"] = message;
  // With no data, the object carries only code and message, as for `method_not_found`.
  if (data) out["data"] = *data;
  return out;
}

Job Incoming::prepare(std::shared_ptr<Incoming> self, std::string method, json::Json params) {
  // The shared pointer keeps the handler alive until the job runs. `mutable` lets the params be
  // moved into `request`.
  return Job([self = std::move(self), method = std::move(method), params = std::move(params)]() mutable -> Answer {
    return self->request(method, std::move(params));
  });
}

void Incoming::notify_run(std::span<Message> run) {
  for (Message& msg : run) {
    // Each notification has its own try, so one that throws is logged and the rest of the run is
    // still delivered.
    try {
      notify(msg.method, std::move(msg.params));
    } catch (const std::exception& e) {
      notification_failed(msg.method, e);
    }
  }
}

void notification_failed(std::string_view method, const std::exception& e) {
  // The logger is fetched once, on the first failure.
  static auto l = log::get("reda_vovu_zira::acp::proto");
  l->error("acp: handling notification {} failed: {}", method, e.what());
}

Answer Unhandled::request(const std::string& /*method*/, json::Json /*params*/) {
  return ProtocolError::method_not_found();
}

void Unhandled::notify(const std::string& /*method*/, json::Json /*params*/) {}

}  // namespace reda_vovu_zira::acp::proto
