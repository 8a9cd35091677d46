// Speaker attribution: labels each segment with the speaker whose turns
// cover it and splits a segment where the speaker changes between its
// words, keeping changes shorter than half a second from splitting it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "diarize/turn.hpp"
#include "result/record.hpp"

namespace deza_vezi_stt::attribution {

inline constexpr const char* kDefaultLabel = "SPEAKER_00";
// A run of words shorter than this (seconds) takes its neighbour's speaker.
inline constexpr float kShortRun = 0.5f;

// Consecutive words of one segment with one speaker: word indexes [start, end).
struct Run {
  std::string label;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The label whose turns overlap (t0, t1) the longest; the first met wins a tie.
std::optional<std::string> covering_label(const std::vector<diarize::Turn>& turns, float t0, float t1);

// `covering_label` of each word's own span.
std::vector<std::optional<std::string>> word_labels(const std::vector<diarize::Turn>& turns,
                                                    const std::vector<result::Word>& words);

// The segments labelled and split by speaker, without words, ids from 0.
std::vector<result::Segment> attribute(std::vector<result::Segment> segments,
                                       const std::vector<diarize::Turn>& turns);

}  // namespace deza_vezi_stt::attribution
