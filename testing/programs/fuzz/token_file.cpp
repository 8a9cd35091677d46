// The token file reader: whatever the file holds, the reader answers with a
// token, with nothing, or with its own error, never with a throw. A token
// read is a non-empty, valid UTF-8 part of the file without blanks around it,
// and a file written the way the node stores a token reads back to it.
#include "check.hpp"
#include "config/token.hpp"
#include "utf8.hpp"

namespace token = deza_vezi::config::token;
namespace utf8 = reda_vovu_zira::utf8;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const std::filesystem::path path = fuzz::scratch_dir() / "token";
  fuzz::write_file(path, text);
  auto read = token::read_file(path);
  if (!read.ok()) {
    FUZZ_CHECK(!utf8::valid(text));
    FUZZ_CHECK(read.error() == "read " + path.string() + ": stream did not contain valid UTF-8");
    return 0;
  }
  FUZZ_CHECK(utf8::valid(text));
  if (!*read) return 0;
  const std::string& value = **read;
  FUZZ_CHECK(!value.empty() && text.find(value) != std::string_view::npos);
  FUZZ_CHECK(!blank(value.front()) && !blank(value.back()));

  fuzz::write_file(path, value + "\n");
  auto again = token::read_file(path);
  FUZZ_CHECK(again.ok() && *again && **again == value);
  return 0;
}
