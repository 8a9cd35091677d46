// The families of the embedded manual that `skills` can print one at a time.
#pragma once

#include <optional>
#include <string_view>

namespace deza_vezi::skills {

// In display order.
enum class Topic { overview, inference, acp, transcription, tools };

std::string_view topic_name(Topic t);
// Exact, case-sensitive.
std::optional<Topic> topic_from_name(std::string_view name);

}  // namespace deza_vezi::skills
