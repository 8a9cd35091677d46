// The node's JSON reading and compact writing against the JSON library's
// own. The input is read as a JSON text: json::read and json::parse accept it
// exactly when the library does under the readers' rules (nesting at most
// 128 levels, no NUL byte), with the same value, numbers of the same kinds;
// the quick reader accepts nothing the library refuses. Every value read,
// and the input itself as one string, is written as the library writes it.
#include <optional>
#include <string>

#include "check.hpp"
#include "json.hpp"
#include "json_fast.hpp"
#include "json_nul.hpp"
#include "testkit/json_kinds.hpp"

namespace json = reda_vovu_zira::json;
using json::Json;

namespace {

std::string library_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  std::optional<Json> library;
  if (!json::deeper_than(text) && !json::nul_byte(text)) {
    Json v = Json::parse(text.begin(), text.end(), nullptr, false);
    if (!v.is_discarded()) library = std::move(v);
  }
  const auto quick = json::fast::read(text);
  FUZZ_CHECK(!quick || library);
  if (quick) FUZZ_CHECK(testkit::typed_text(*quick) == testkit::typed_text(*library));
  const auto read = json::read(text);
  FUZZ_CHECK(read.has_value() == library.has_value());
  const auto parsed = json::parse(text);
  FUZZ_CHECK(parsed.ok() == library.has_value());
  if (library) {
    FUZZ_CHECK(testkit::typed_text(*read) == testkit::typed_text(*library));
    FUZZ_CHECK(testkit::typed_text(*parsed) == testkit::typed_text(*library));
    FUZZ_CHECK(json::compact(*library) == library_compact(*library));
  }
  const Json whole{std::string(text)};
  FUZZ_CHECK(json::compact(whole) == library_compact(whole));
  return 0;
}
