// Transcript scoring: a recognised transcript against a reference one, by
// word error rate and character error rate. Both sides are normalised the
// same way (lower case, punctuation and symbols dropped, white space folded
// to single spaces), then compared by edit distance over the reference's
// length. The character tests follow the Unicode standard through the
// system's ICU, which is opened on the first text that is not plain ASCII;
// when it cannot be, scoring fails rather than guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace deza_vezi_stt::bench {

// Lower-case letters and digits in words separated by one ASCII space, no
// space at either end. Character by character: an alphanumeric character
// becomes its full lower-case mapping, a white-space one a space, any other
// (punctuation, symbols, combining marks that are not alphabetic, bytes that
// are not well-formed UTF-8) is dropped without leaving a space.
reda_vovu_zira::Result<std::string> normalize(std::string_view text);

// The characters of `text` without the white-space ones, as code points.
reda_vovu_zira::Result<std::u32string> chars_no_space(std::string_view text);

// Word error rate of `hypothesis` against `reference` (its word count is the
// denominator); 0 when equal after normalisation, above 1 when the
// hypothesis holds many extra words.
reda_vovu_zira::Result<float> wer(std::string_view reference, std::string_view hypothesis);

// Character error rate, white space not counted.
reda_vovu_zira::Result<float> cer(std::string_view reference, std::string_view hypothesis);

// Levenshtein distance (unit costs) in two rows of the hypothesis's length.
std::size_t edit_distance(std::span<const std::string_view> reference, std::span<const std::string_view> hypothesis);
std::size_t edit_distance(std::u32string_view reference, std::u32string_view hypothesis);

}  // namespace deza_vezi_stt::bench
