/*
 * Converts Topic values to and from their names through one array indexed by the enumerator's
 * value.
 */
#include "cli/topic.hpp"

#include <array>

namespace deza_vezi::skills {
namespace {

// Kept in the enum's order, since position i holds the name of Topic i.
constexpr std::array<std::string_view, 5> names = {"overview", "inference", "acp", "transcription", "tools"};

}  // namespace

std::string_view topic_name(Topic t) { return names[static_cast<std::size_t>(t)]; }

std::optional<Topic> topic_from_name(std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<Topic>(i);
  return std::nullopt;
}

}  // namespace deza_vezi::skills
