/*
 * Builds the "transcription_result" frame that carries an error back to a realtime request id.
 */
#include "session/frames.hpp"

namespace deza_vezi_stt::session {

reda_vovu_zira::json::Json error_frame(const std::string& request_id, const std::string& error) {
  reda_vovu_zira::json::Json f = reda_vovu_zira::json::Json::object();
  f["action"] = "transcription_result";
  f["request_id"] = request_id;
  f["error"] = error;
  return f;
}

}  // namespace deza_vezi_stt::session
