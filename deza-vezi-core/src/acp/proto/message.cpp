/*
 * `classify` moves the method, id, params and result out of the frame instead of copying them, so
 * the caller's frame is partly emptied afterwards and should not be read again.
 */
#include "acp/proto/message.hpp"

#include "acp/proto/errors.hpp"

namespace reda_vovu_zira::acp::proto {

Message classify(json::Json& msg) {
  Message out;
  if (!msg.is_object()) return out;
  auto m = msg.find("method");
  const bool has_method = m != msg.end() && m->is_string();
  auto i = msg.find("id");
  const bool has_id = i != msg.end() && !i->is_null();
  auto take_params = [&msg]() -> json::Json {
    auto p = msg.find("params");
    return p == msg.end() ? json::Json() : std::move(*p);
  };

  // A textual method decides the kind before anything else, so a frame with both "method" and
  // "result" counts as a request.
  if (has_method) {
    out.kind = has_id ? Message::Kind::request : Message::Kind::notification;
    out.method = std::move(m->get_ref<std::string&>());
    if (has_id) out.id = std::move(*i);
    out.params = take_params();
    return out;
  }
  if (!has_id) return out;
  // An id that does not read as a 64-bit integer cannot match any node request, so the frame is
  // ignored.
  auto id = json::as_i64(*i);
  if (!id) return out;
  out.kind = Message::Kind::response;
  out.response_to = *id;
  // "error" wins over "result"; when neither is present the reply stays null.
  if (auto e = msg.find("error"); e != msg.end()) {
    out.reply = fail(error_message(*e));
  } else if (auto r = msg.find("result"); r != msg.end()) {
    out.reply = std::move(*r);
  }
  return out;
}

}  // namespace reda_vovu_zira::acp::proto
