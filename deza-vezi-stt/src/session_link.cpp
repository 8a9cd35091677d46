// The node's session table answers on the presence link open at the time of
// the answer; kept apart so the table itself needs nothing of the link.
#include "session.hpp"
#include "ws/slot.hpp"

namespace deza_vezi_stt::session {

std::shared_ptr<Sessions> Sessions::create(store::Store store, Limits limits) {
  return std::make_shared<Sessions>(
      std::move(store), [](const reda_vovu_zira::json::Json& frame) { (void)reda_vovu_zira::ws::send(frame); }, limits);
}

}  // namespace deza_vezi_stt::session
