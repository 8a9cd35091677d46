// The node's manual, carried by the program: what it serves and how each
// family of capabilities is configured, checked and exposed, in Markdown for
// an agent that drives the command line. `skills [topic]` prints it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/topic.hpp"

namespace deza_vezi::skills {

// One section of the manual as written (before trimming).
std::string_view section(Topic topic);
// What `skills` prints: one section, or the whole manual under its title.
std::string text(std::optional<Topic> topic);
// `skills [topic]`: text() on standard output.
void show(std::optional<Topic> topic);

}  // namespace deza_vezi::skills
