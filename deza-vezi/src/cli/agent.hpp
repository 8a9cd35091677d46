// The record of the `agent` group: this device's "My Agents" in the service.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/grammar.hpp"
#include "cli/matches.hpp"

namespace deza_vezi {

// Each alternative mirrors one `agent` sub-command, and its field names equal the argument ids
// declared in agent.cpp. The defaulted == holds only when both sides hold the same alternative
// with equal fields.
struct AgentCmd {
  struct Create {
    bool inference = false;
    bool transcription = false;
    std::optional<std::string> name;
    // Plain text, not optional: the grammar gives create's thinking the default "high", unlike
    // Update.thinking, which can be absent.
    std::string thinking;
    std::optional<std::string> language;
    bool operator==(const Create&) const = default;
  };
  struct Update {
    bool inference = false;
    bool transcription = false;
    std::optional<std::string> name;
    std::optional<std::string> thinking;
    std::optional<std::string> language;
    bool operator==(const Update&) const = default;
  };
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Rm {
    std::string id;
    bool operator==(const Rm&) const = default;
  };
  std::variant<Create, Update, List, Rm> value;

  bool operator==(const AgentCmd&) const = default;

  static cli::Node add_commands(cli::Node group);
  static cli::Parsed<AgentCmd> from_parsed(cli::Matches& m);
};

}  // namespace deza_vezi
