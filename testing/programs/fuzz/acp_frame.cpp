// The ACP frame reader against the JSON library's strict reader: the same
// texts are accepted and give the same value, nothing deeper than the cap
// gets through, and a value written back reads again to the same value.
// Then the routing of the frame: a request keeps its id, method and params,
// a response names the node's request and carries its result or error.
#include "acp/proto/frame_json.hpp"
#include "acp/proto/message.hpp"
#include "check.hpp"
#include "json.hpp"

namespace json = reda_vovu_zira::json;
using reda_vovu_zira::acp::proto::Message;
using reda_vovu_zira::acp::proto::parse_frame;

namespace {

void check_routing(const json::Json& frame) {
  json::Json taken = frame;
  Message m = reda_vovu_zira::acp::proto::classify(taken);
  const bool object = frame.is_object();
  const bool method = object && frame.contains("method") && frame["method"].is_string();
  const bool id = object && frame.contains("id") && !frame["id"].is_null();
  const json::Json params = object && frame.contains("params") ? frame["params"] : json::Json();
  switch (m.kind) {
    case Message::Kind::request:
      FUZZ_CHECK(method && id && m.id == frame["id"] && frame["method"] == m.method && m.params == params);
      break;
    case Message::Kind::notification:
      FUZZ_CHECK(method && !id && frame["method"] == m.method && m.params == params);
      break;
    case Message::Kind::response: {
      FUZZ_CHECK(!method && id && json::as_i64(frame["id"]) == m.response_to);
      if (frame.contains("error")) {
        FUZZ_CHECK(!m.reply.ok() && !m.reply.error().empty());
      } else {
        FUZZ_CHECK(m.reply.ok() && *m.reply == (frame.contains("result") ? frame["result"] : json::Json()));
      }
      break;
    }
    case Message::Kind::ignored:
      FUZZ_CHECK(!method && (!id || !json::as_i64(frame["id"])));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  std::optional<json::Json> frame = parse_frame(text);
  std::optional<json::Json> library = json::read(text);
  FUZZ_CHECK(frame.has_value() == library.has_value());
  if (!frame) return 0;
  FUZZ_CHECK(*frame == *library);
  const std::string compact = json::compact(*frame);
  FUZZ_CHECK(compact == json::compact(*library));
  FUZZ_CHECK(json::within_depth(*frame));

  std::optional<json::Json> again = parse_frame(compact);
  FUZZ_CHECK(again && *again == *frame && json::compact(*again) == compact);
  std::optional<json::Json> pretty = parse_frame(json::pretty(*frame));
  FUZZ_CHECK(pretty && *pretty == *frame);
  check_routing(*frame);
  return 0;
}
