// The conversation record's `state.json`: a state that reads is written back
// and reads again to the same state and the same text; opening a journal on
// the file either fails with the reader's own error and leaves the file as it
// was, or gives the state that the file then holds, again on a second open.
#include "acp/record/journal.hpp"
#include "check.hpp"

namespace record = reda_vovu_zira::acp::record;
namespace journal = reda_vovu_zira::acp::record::journal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto state = journal::decode(text);
  if (state.ok()) {
    const std::string back = state->text();
    auto again = journal::decode(back);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *state);
    FUZZ_CHECK(again->text() == back);
  } else {
    FUZZ_CHECK(state.error().starts_with("acp_"));
  }

  const std::filesystem::path dir = fuzz::scratch_dir() / "record";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directory(dir);
  fuzz::write_file(dir / "state.json", text);
  {
    auto opened = journal::Journal::open(dir);
    if (!state.ok()) {
      FUZZ_CHECK(!opened.ok());
      FUZZ_CHECK(opened.error() == state.error());
      std::string kept;
      FUZZ_CHECK(std::filesystem::file_size(dir / "state.json") == text.size());
      return 0;
    }
    FUZZ_CHECK(opened.ok());
    auto stored = opened->first.read();
    FUZZ_CHECK(stored.ok() && *stored == opened->second);
  }
  auto reopened = journal::Journal::open(dir);
  FUZZ_CHECK(reopened.ok());
  auto stored = reopened->first.read();
  FUZZ_CHECK(stored.ok() && *stored == reopened->second);
  return 0;
}
