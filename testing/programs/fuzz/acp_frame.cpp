// The ACP frame reader against the JSON library's strict reader: the same
// texts are accepted and give the same value, nothing deeper than the cap
// gets through, and a value written back reads again to the same value.
#include "acp/proto/frame_json.hpp"
#include "check.hpp"
#include "json.hpp"

namespace json = reda_vovu_zira::json;
using reda_vovu_zira::acp::proto::parse_frame;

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
  return 0;
}
