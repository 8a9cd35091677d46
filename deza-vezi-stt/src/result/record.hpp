// The transcription result record (`verbose_json`): timed words and
// segments, the rules that turn one chunk's recognized tokens into sentence
// segments, and the assembly of a job's result. Two encodings share keys,
// order and omissions: the text form (floats in their shortest 32-bit form)
// and, in result_value.hpp, the value tree sent in frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diarize/turn.hpp"
#include "engine/recognized.hpp"

namespace deza_vezi_stt::json_text {
class Out;
}  // namespace deza_vezi_stt::json_text

namespace deza_vezi_stt::result {

struct Word {
  std::string text;
  float start = 0.0f;  // seconds from the start of the recording
  float end = 0.0f;
};

struct Segment {
  std::uint64_t id = 0;
  float start = 0.0f;  // seconds, rounded to the millisecond
  float end = 0.0f;
  std::string text;
  std::optional<std::string> speaker;
  std::vector<Word> words;

  // A segment made from at least one word: the texts joined by one blank and
  // trimmed, the first start and last end rounded to the millisecond; id 0,
  // no speaker, no words.
  static Segment from_words(const std::vector<Word>& words);
  static Segment from_words(const Word* first, const Word* last);
};

struct VerboseJson {
  std::string text;
  std::optional<std::string> language;
  std::optional<float> duration;
  std::vector<Segment> segments;
  std::optional<std::vector<std::string>> speakers;
};

// `v` × 1000 rounded half away from zero, ÷ 1000, all in single precision.
float round_ms(float v);

// Moves the pending words, shifted by `offset` seconds, into one new segment
// at the end of `segments`; nothing when there are none.
void push_segment(std::vector<Segment>& segments, std::vector<Word>& pending, float offset);

// The segments of one chunk running from `start` to `end` seconds of the
// recording, in time order, with times counted from the recording's start.
std::vector<Segment> segments_for_span(const Recognized& r, float start, float end);

// The result of a job: with turns, the segments labelled by speaker (no
// words) and the sorted speaker list; without, the segments without words.
VerboseJson compose_verbose_json(std::vector<Segment> segments, const std::vector<diarize::Turn>& turns,
                                 std::optional<std::string> text, std::optional<std::string> language,
                                 std::optional<float> duration);

// Text form: the segment as an object at nesting `depth` (its braces
// included, no leading line break), and the whole record pretty-printed with
// a two-space indent and no final newline.
void append_segment(json_text::Out& out, const Segment& s, int depth);
std::string to_text(const VerboseJson& v);

}  // namespace deza_vezi_stt::result
