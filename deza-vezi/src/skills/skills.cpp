/*
 * Serves the manual text: section maps a topic to its constant, and text either returns one
 * trimmed section or joins all five, in a fixed order, under a title line with the program's name
 * and version.
 */
#include "skills/skills.hpp"

#include "cli/command.hpp"
#include "models/output.hpp"
#include "skills/manual.hpp"

namespace deza_vezi::skills {

namespace {

constexpr Topic kManualOrder[] = {Topic::overview, Topic::inference, Topic::acp, Topic::transcription, Topic::tools};

// Strips only trailing spaces, tabs and line breaks, so each section ends exactly where text then
// adds its own newlines.
std::string_view manual_trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view section(Topic topic) {
  switch (topic) {
    case Topic::overview: return manual::kOverview;
    case Topic::inference: return manual::kInference;
    case Topic::acp: return manual::kAcp;
    case Topic::transcription: return manual::kTranscription;
    case Topic::tools: return manual::kTools;
  }
  // Reached only for a value outside the enum, which yields an empty section.
  return {};
}

std::string text(std::optional<Topic> topic) {
  if (topic) return std::string(manual_trimmed(section(*topic))) + "\n";
  std::string all = "# ";
  all += program_name;
  all += " ";
  all += program_version;
  all += " — what this node is and how to drive it\n\n";
  for (Topic t : kManualOrder) {
    all += manual_trimmed(section(t));
    all += "\n\n";
  }
  return all;
}

void show(std::optional<Topic> topic) { models::to_stdout(text(topic)); }

}  // namespace deza_vezi::skills
