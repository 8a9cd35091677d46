// The "transcription_result" frame that answers a realtime request with an
// error: a refused commit, or a job from the socket that failed.
#pragma once

#include <string>

#include "json.hpp"

namespace deza_vezi_stt::session {

// {"action":"transcription_result","request_id":…,"error":…}, keys in that order.
reda_vovu_zira::json::Json error_frame(const std::string& request_id, const std::string& error);

}  // namespace deza_vezi_stt::session
