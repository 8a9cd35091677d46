/*
 * Turns one chunk's recognized tokens into timed words and sentence segments, assembles a job's
 * result record from those segments, and writes the record as pretty-printed text.
 * segments_for_span drops special tokens, builds words where a token opens one, cuts the words
 * into sentences at closing punctuation, and hands each sentence to push_segment. push_segment
 * shifts the times to recording time and builds the Segment through from_words.
 * compose_verbose_json then labels speakers or drops words and fills in duration and text, and
 * to_text and append_segment serialize the record in a fixed key order.
 */
#include "result/record.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "attribution.hpp"
#include "host/text.hpp"
#include "json_text.hpp"

namespace deza_vezi_stt::result {
namespace {

namespace jt = json_text;

constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581

// A token is special when it starts with "<|", or when it is non-empty and both starts with '<'
// and ends with '>'. So "<|en|>" and "<unk>" are dropped, while a lone "<" is kept.
bool is_special(std::string_view t) {
  if (t.size() >= 2 && t[0] == '<' && t[1] == '|') return true;
  return !t.empty() && t.front() == '<' && t.back() == '>';
}

// Whether the token opens a word: a leading space or U+2581.
bool opens_word(std::string_view t) { return !t.empty() && (t[0] == ' ' || t.substr(0, 3) == kWordMark); }

// Removes leading blanks and U+2581 marks in any mix, repeating until neither leads, so a blank
// followed by a mark is also stripped. Marks later in the token stay.
std::string_view strip_word_marks(std::string_view t) {
  while (true) {
    if (!t.empty() && t[0] == ' ') t.remove_prefix(1);
    else if (t.substr(0, 3) == kWordMark) t.remove_prefix(3);
    else return t;
  }
}

// A word that is empty or all spaces never closes a sentence; otherwise only its last non-space
// character counts.
bool closes_sentence(std::string_view text) {
  const std::string_view t = reda_vovu_zira::host::trim_space(text);
  if (t.empty()) return false;
  const char c = t.back();
  return c == '.' || c == '?' || c == '!';
}

}  // namespace

// Example: 1.23456 becomes 1234.56, which rounds to 1235 and then to 1.235. The result is the
// float nearest 1.235, not an exact decimal.
float round_ms(float v) { return std::round(v * 1000.0f) / 1000.0f; }

// The range must hold at least one word, since start is read from first and end from last - 1. The
// texts are joined before trimming, so only the outer spaces are removed.
Segment Segment::from_words(const Word* first, const Word* last) {
  std::string text;
  for (const Word* w = first; w != last; ++w) {
    if (w != first) text += ' ';
    text += w->text;
  }
  Segment s;
  s.text = std::string(reda_vovu_zira::host::trim_space(text));
  s.start = round_ms(first->start);
  s.end = round_ms((last - 1)->end);
  return s;
}

Segment Segment::from_words(const std::vector<Word>& words) {
  return from_words(words.data(), words.data() + words.size());
}

// pending is moved out and cleared so the caller can refill it for the next sentence. The offset
// turns chunk-relative times into recording times: a word at 2.0 s in a chunk starting at 30 s
// becomes 32.0 s. Only the segment bounds are rounded, not the word times.
void push_segment(std::vector<Segment>& segments, std::vector<Word>& pending, float offset) {
  if (pending.empty()) return;
  std::vector<Word> words = std::move(pending);
  pending.clear();
  for (Word& w : words) {
    w.start += offset;
    w.end += offset;
  }
  Segment s = Segment::from_words(words);
  s.words = std::move(words);
  segments.push_back(std::move(s));
}

std::vector<Segment> segments_for_span(const Recognized& r, float start, float end) {
  std::vector<Segment> out;
  // The output counts as timed only when some timestamp is above zero. With no timestamps, or all
  // of them zero, the trimmed text becomes one segment spanning the whole chunk, and empty text
  // gives no segment.
  const bool timed = std::any_of(r.timestamps.begin(), r.timestamps.end(), [](float t) { return t > 0.0f; });
  if (!timed) {
    const std::string_view text = reda_vovu_zira::host::trim_space(r.text);
    if (text.empty()) return out;
    Segment s;
    s.start = round_ms(start);
    s.end = round_ms(end);
    s.text = std::string(text);
    out.push_back(std::move(s));
    return out;
  }

  // Token lengths: the engine's own, else the gap to the next token capped at 0.5 s.
  std::vector<float> computed;
  const std::vector<float>* lengths = &r.durations;
  if (r.durations.empty()) {
    const std::size_t n = r.timestamps.size();
    computed.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
      // Timestamps are relative to the chunk, so the last token's gap runs to the chunk's length,
      // end - start. Example: timestamps 0.0, 0.2 and 1.5 in a 2 s chunk give lengths 0.2, 0.5
      // (1.3 capped) and 0.5.
      const float next = j + 1 < n ? r.timestamps[j + 1] : end - start;
      float len = next - r.timestamps[j];
      if (len < 0.0f) len = 0.0f;
      else if (len > 0.5f) len = 0.5f;
      computed[j] = len;
    }
    lengths = &computed;
  }

  // Words from tokens.
  std::vector<Word> runs;
  for (std::size_t j = 0; j < r.tokens.size(); ++j) {
    const std::string_view tok = r.tokens[j];
    // A token with no timestamp or length takes 0 for the missing value. A token that does not
    // open a word is glued to the previous word and extends its end; if no word exists yet, it
    // starts one unchanged.
    const float t0 = j < r.timestamps.size() ? r.timestamps[j] : 0.0f;
    const float t1 = t0 + (j < lengths->size() ? (*lengths)[j] : 0.0f);
    if (is_special(tok)) continue;
    if (opens_word(tok)) {
      runs.push_back(Word{std::string(strip_word_marks(tok)), t0, t1});
    } else if (runs.empty()) {
      runs.push_back(Word{std::string(tok), t0, t1});
    } else {
      runs.back().text += tok;
      runs.back().end = t1;
    }
  }

  // Sentences from words.
  std::vector<Word> pending;
  // Each word joins the pending sentence, and a closing word flushes it. The final flush keeps a
  // trailing sentence that has no closing punctuation.
  for (Word& w : runs) {
    const bool close = closes_sentence(w.text);
    pending.push_back(std::move(w));
    if (close) push_segment(out, pending, start);
  }
  push_segment(out, pending, start);
  return out;
}

// With turns, the segments go through attribution and the distinct speaker labels are sorted, so
// labels B, A, B give ["A", "B"]. A given duration is rounded; otherwise the largest end that is
// not NaN is used, and there is none when there are no segments. Without a given text, the segment
// texts are joined with one blank.
VerboseJson compose_verbose_json(std::vector<Segment> segments, const std::vector<diarize::Turn>& turns,
                                 std::optional<std::string> text, std::optional<std::string> language,
                                 std::optional<float> duration) {
  VerboseJson v;
  if (!turns.empty()) {
    segments = attribution::attribute(std::move(segments), turns);
    std::vector<std::string> speakers;
    for (const Segment& s : segments)
      if (s.speaker) speakers.push_back(*s.speaker);
    std::sort(speakers.begin(), speakers.end());
    speakers.erase(std::unique(speakers.begin(), speakers.end()), speakers.end());
    v.speakers = std::move(speakers);
  } else {
    for (Segment& s : segments) s.words.clear();
  }
  if (duration) {
    v.duration = round_ms(*duration);
  } else {
    std::optional<float> longest;
    for (const Segment& s : segments) {
      if (std::isnan(s.end)) continue;
      if (!longest || s.end > *longest) longest = s.end;
    }
    if (longest) v.duration = round_ms(*longest);
  }
  if (text) {
    v.text = std::move(*text);
  } else {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i) v.text += ' ';
      v.text += segments[i].text;
    }
  }
  v.language = std::move(language);
  v.segments = std::move(segments);
  return v;
}

// The segment's keys sit at depth + 1, each word object at depth + 2 and its keys at depth + 3.
// The speaker and words keys are left out when absent or empty.
void append_segment(jt::Out& out, const Segment& s, int depth) {
  out += '{';
  jt::key(out, depth + 1, "id", true);
  jt::append_u64(out, s.id);
  jt::key(out, depth + 1, "start");
  jt::append_f32(out, s.start);
  jt::key(out, depth + 1, "end");
  jt::append_f32(out, s.end);
  jt::key(out, depth + 1, "text");
  jt::append_str(out, s.text);
  if (s.speaker) {
    jt::key(out, depth + 1, "speaker");
    jt::append_str(out, *s.speaker);
  }
  if (!s.words.empty()) {
    jt::key(out, depth + 1, "words");
    jt::append_array(out, s.words, depth + 1, [&](const Word& w) {
      out += '{';
      jt::key(out, depth + 3, "text", true);
      jt::append_str(out, w.text);
      jt::key(out, depth + 3, "start");
      jt::append_f32(out, w.start);
      jt::key(out, depth + 3, "end");
      jt::append_f32(out, w.end);
      jt::newline(out, depth + 2);
      out += '}';
    });
  }
  jt::newline(out, depth);
  out += '}';
}

// The reserve is an estimate of 256 plus twice the text plus 128 per segment, to cut down on
// regrowth. Language and duration are written as null when absent, while speakers is left out
// entirely.
std::string to_text(const VerboseJson& v) {
  std::string text;
  text.reserve(256 + v.text.size() * 2 + v.segments.size() * 128);
  jt::Out out(text);
  out += '{';
  jt::key(out, 1, "text", true);
  jt::append_str(out, v.text);
  jt::key(out, 1, "language");
  if (v.language) jt::append_str(out, *v.language);
  else out += "null";
  jt::key(out, 1, "duration");
  if (v.duration) jt::append_f32(out, *v.duration);
  else out += "null";
  jt::key(out, 1, "segments");
  jt::append_array(out, v.segments, 1, [&](const Segment& s) { append_segment(out, s, 2); });
  if (v.speakers) {
    jt::key(out, 1, "speakers");
    jt::append_array(out, *v.speakers, 1, [&](const std::string& sp) { jt::append_str(out, sp); });
  }
  jt::newline(out, 0);
  out += '}';
  out.done();
  return text;
}

}  // namespace deza_vezi_stt::result
