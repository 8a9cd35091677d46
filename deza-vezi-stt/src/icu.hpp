// The character properties and case mappings of the system's ICU, opened on
// first use rather than linked: most commands never look at a character's
// properties, and the program's start loads only what every command needs.
#pragma once

#include <string>

#include "result.hpp"

namespace deza_vezi_stt::icu {

// Properties of the Unicode standard, as the opened ICU knows them.
class Characters {
 public:
  struct Api;
  explicit Characters(const Api* api) : api_(api) {}

  // Alphabetic, or numeric (general category Nd, Nl or No).
  [[nodiscard]] bool alphanumeric(char32_t c) const;
  // The White_Space property.
  [[nodiscard]] bool white_space(char32_t c) const;
  // Appends the full lower-case mapping of `c` alone (one to three
  // characters, no context, no language) to `out` as UTF-8.
  void append_lower(std::string& out, char32_t c) const;

 private:
  const Api* api_;
};

// The tables, opened on the first call; the error names the library and why
// it could not be used.
const reda_vovu_zira::Result<Characters>& characters();

}  // namespace deza_vezi_stt::icu
