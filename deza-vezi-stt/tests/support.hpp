// Small builders shared by the speech-to-text tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "result/record.hpp"

namespace stt_test_support {

// Builds a result segment from its id, text and start and end times in one call; the text and
// words are moved in, and the words default to none.
inline deza_vezi_stt::result::Segment seg(std::uint64_t id, std::string text, float start, float end,
                                          std::vector<deza_vezi_stt::result::Word> words = {}) {
  deza_vezi_stt::result::Segment g;
  g.id = id;
  g.text = std::move(text);
  g.start = start;
  g.end = end;
  g.words = std::move(words);
  return g;
}

}  // namespace stt_test_support
