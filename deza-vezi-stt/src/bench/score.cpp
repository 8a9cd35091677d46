/*
 * Scores a transcript against a reference as word and character error rates. normalize lowercases
 * the text, keeps letters and digits, and turns whitespace runs into single spaces. It decodes
 * UTF-8 through for_each_char, which loads the ICU character tables only when a non-ASCII
 * character appears. wer splits both normalised texts into words; cer drops their spaces and
 * compares code points. Both take a two-row Levenshtein distance and divide it by the reference
 * length.
 */
#include "bench/score.hpp"

#include <algorithm>
#include <vector>

#include "icu.hpp"
#include "utf8.hpp"

namespace deza_vezi_stt::bench {
namespace score_impl {

namespace utf8 = reda_vovu_zira::utf8;

// Decodes the well-formed character at `s[i]` of `len` bytes.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  // Only the payload bits of each byte are kept: 0x1F, 0x0F or 0x07 for the lead byte by length,
  // 0x3F for each continuation byte.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Space plus tab, line feed, vertical tab, form feed and carriage return.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Calls `each(c)` for every well-formed character of `text`; a byte that
// begins none is skipped. The character tables are opened only when a
// character beyond ASCII is met.
template <typename OnAscii, typename OnOther>
reda_vovu_zira::Result<bool> for_each_char(std::string_view text, OnAscii&& on_ascii, OnOther&& on_other) {
  const icu::Characters* tables = nullptr;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      on_ascii(c);
      ++i;
      continue;
    }
    // A length of zero marks a byte that starts no well-formed sequence; it is skipped one byte at
    // a time.
    const std::size_t len = utf8::sequence_length(text, i);
    if (len == 0) {
      ++i;
      continue;
    }
    if (tables == nullptr) {
      const auto& loaded = icu::characters();
      // A failure to load the tables becomes the whole call's error, and only text with non-ASCII
      // characters can hit it.
      if (!loaded) return reda_vovu_zira::fail(loaded.error());
      tables = &*loaded;
    }
    on_other(*tables, decode_at(text, i, len));
    i += len;
  }
  return true;
}

std::vector<std::string_view> words_of(std::string_view normalised) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < normalised.size()) {
    std::size_t end = normalised.find(' ', start);
    if (end == std::string_view::npos) end = normalised.size();
    // Empty pieces between adjacent spaces are not words.
    if (end > start) words.push_back(normalised.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

template <typename Item>
std::size_t levenshtein(std::span<const Item> reference, std::span<const Item> hypothesis) {
  const std::size_t n = hypothesis.size();
  std::vector<std::uint32_t> prev(n + 1);
  std::vector<std::uint32_t> cur(n + 1);
  for (std::size_t j = 0; j <= n; ++j) prev[j] = static_cast<std::uint32_t>(j);
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const Item& r = reference[i];
    std::uint32_t left = static_cast<std::uint32_t>(i + 1);
    cur[0] = left;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t diagonal = prev[j] + (r == hypothesis[j] ? 0U : 1U);
      // The cheapest of deletion, insertion and substitution-or-match.
      left = std::min({prev[j + 1] + 1, left + 1, diagonal});
      cur[j + 1] = left;
    }
    std::swap(prev, cur);
  }
  return prev[n];
}

float rate(std::size_t distance, std::size_t reference_len, std::size_t hypothesis_len) {
  // An empty reference scores 0 against an empty hypothesis and 1 against any other.
  if (reference_len == 0) return hypothesis_len > 0 ? 1.0F : 0.0F;
  return static_cast<float>(distance) / static_cast<float>(reference_len);
}

}  // namespace score_impl

using reda_vovu_zira::Result;

Result<std::string> normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  // A space is written only before the next word, never at either end.
  const auto word_char = [&] {
    if (space && !out.empty()) out += ' ';
    space = false;
  };
  auto done = score_impl::for_each_char(
      text,
      [&](char c) {
        if (score_impl::ascii_alnum(c)) {
          word_char();
          // ASCII letters are lowered here without the tables.
          out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        } else if (score_impl::ascii_space(c)) {
          space = true;
        }
      },
      [&](const icu::Characters& tables, char32_t c) {
        // Punctuation is neither a word character nor a space, so it is dropped without splitting:
        // "a,b" becomes "ab", while "Hello,  World!" becomes "hello world".
        if (tables.alphanumeric(c)) {
          word_char();
          tables.append_lower(out, c);
        } else if (tables.white_space(c)) {
          space = true;
        }
      });
  if (!done) return std::move(done).take_error();
  return out;
}

Result<std::u32string> chars_no_space(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  auto done = score_impl::for_each_char(
      text, [&](char c) { if (!score_impl::ascii_space(c)) out += static_cast<char32_t>(c); },
      [&](const icu::Characters& tables, char32_t c) { if (!tables.white_space(c)) out += c; });
  if (!done) return std::move(done).take_error();
  return out;
}

std::size_t edit_distance(std::span<const std::string_view> reference, std::span<const std::string_view> hypothesis) {
  return score_impl::levenshtein(reference, hypothesis);
}

std::size_t edit_distance(std::u32string_view reference, std::u32string_view hypothesis) {
  return score_impl::levenshtein(std::span<const char32_t>(reference.data(), reference.size()),
                     std::span<const char32_t>(hypothesis.data(), hypothesis.size()));
}

Result<float> wer(std::string_view reference, std::string_view hypothesis) {
  DV_TRY_ASSIGN(const std::string ref_text, normalize(reference));
  DV_TRY_ASSIGN(const std::string hyp_text, normalize(hypothesis));
  const auto ref = score_impl::words_of(ref_text);
  const auto hyp = score_impl::words_of(hyp_text);
  // With no hypothesis words every reference word is a deletion, so the distance is the reference
  // length.
  const std::size_t distance = hyp.empty() ? ref.size() : edit_distance(ref, hyp);
  return score_impl::rate(distance, ref.size(), hyp.size());
}

Result<float> cer(std::string_view reference, std::string_view hypothesis) {
  DV_TRY_ASSIGN(const std::string ref_text, normalize(reference));
  DV_TRY_ASSIGN(const std::string hyp_text, normalize(hypothesis));
  DV_TRY_ASSIGN(const std::u32string ref, chars_no_space(ref_text));
  DV_TRY_ASSIGN(const std::u32string hyp, chars_no_space(hyp_text));
  // Spaces are removed after normalising, so word breaks do not count as characters.
  const std::size_t distance = hyp.empty() ? ref.size() : edit_distance(ref, hyp);
  return score_impl::rate(distance, ref.size(), hyp.size());
}

}  // namespace deza_vezi_stt::bench
