// The status file reader: a record that reads is written back and reads
// again to the same record and the same text; the file reader agrees with
// the text reader; anything else is refused with the reader's error.
#include "check.hpp"
#include "status/live.hpp"
#include "status/readers.hpp"

namespace status = deza_vezi::status;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto live = status::parse(text);

  const std::filesystem::path path = fuzz::scratch_dir() / "status.json";
  fuzz::write_file(path, text);
  std::optional<status::Live> from_file = status::read_file(path);
  FUZZ_CHECK(from_file.has_value() == live.ok());
  if (!live.ok()) {
    FUZZ_CHECK(!live.error().empty());
    return 0;
  }
  FUZZ_CHECK(*from_file == *live);

  const std::string back = status::to_text(*live);
  auto again = status::parse(back);
  FUZZ_CHECK(again.ok() && *again == *live);
  FUZZ_CHECK(status::to_text(*again) == back);
  (void)status::is_live(*live, 0);
  (void)status::is_live(*live, UINT64_MAX);
  return 0;
}
