/*
 * Gives the text payload of one WebSocket frame for a JSON value.
 */
#include "ws/frame.hpp"

namespace reda_vovu_zira::ws {

std::string frame(const json::Json& value) { return json::compact(value); }

}  // namespace reda_vovu_zira::ws
