// Model text streamed to a terminal: every piece is shown with the controls
// a terminal would act on made visible, and a character whose bytes arrive
// in two pieces is held until it is whole. Piped output passes unchanged.
#pragma once

#include <string>
#include <string_view>

namespace deza_vezi::chat {

class TerminalText {
 public:
  // `terminal`: whether the text goes to a terminal.
  explicit TerminalText(bool terminal) : terminal_(terminal) {}

  // What to write now for `piece`.
  std::string feed(std::string_view piece);
  // What is left at the end of the stream (an unfinished character, made visible).
  std::string finish();

 private:
  bool terminal_;
  std::string held_;
};

}  // namespace deza_vezi::chat
