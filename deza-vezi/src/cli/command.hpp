// The parsed command line: one record per top-level command, and the program
// node of the grammar that produces it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/acp.hpp"
#include "cli/agent.hpp"
#include "cli/config.hpp"
#include "cli/grammar.hpp"
#include "cli/matches.hpp"
#include "cli/mcp.hpp"
#include "cli/model.hpp"
#include "cli/secrets.hpp"
#include "cli/service.hpp"
#include "cli/toggle.hpp"
#include "cli/topic.hpp"
#include "cli/transcribe.hpp"

namespace deza_vezi {

// Used as the program node's name in Cli::grammar.
inline constexpr std::string_view program_name = "deza-vezi";
// DEZA_VEZI_VERSION must be defined as a macro wherever this header is compiled. The value ends up
// on the program node only.
inline constexpr std::string_view program_version = DEZA_VEZI_VERSION;

// A default-constructed Command holds Init, the first alternative. The defaulted == holds only
// when both sides hold the same alternative with equal fields, and nested group records are
// compared by their own ==.
struct Command {
  struct Init {
    bool operator==(const Init&) const = default;
  };
  struct Pair {
    std::optional<std::string> api_url;
    std::optional<std::string> name;
    bool token = false;
    bool no_run = false;
    bool force = false;
    // Kept as free text: the keychain|file pair appears only in help, and whatever value was
    // parsed reaches the record unchanged.
    std::optional<std::string> token_store;
    bool operator==(const Pair&) const = default;
  };
  struct Unpair {
    bool operator==(const Unpair&) const = default;
  };
  struct Run {
    bool daemon = false;
    bool operator==(const Run&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct Status {
    bool json = false;
    bool operator==(const Status&) const = default;
  };
  struct Update {
    bool operator==(const Update&) const = default;
  };
  struct Version {
    bool operator==(const Version&) const = default;
  };
  struct Logs {
    // 50 matches the grammar's defaults_to("50"), so a Logs built directly agrees with one parsed
    // without -n.
    std::uint64_t lines = 50;
    bool tools = false;
    bool inference = false;
    bool transcribe = false;
    bool acp = false;
    bool follow = false;
    bool operator==(const Logs&) const = default;
  };
  // Inference and Tools wrap the same Toggle type. The distinct alternatives are what keep the two
  // commands apart in the variant.
  struct Inference {
    Toggle cmd;
    bool operator==(const Inference&) const = default;
  };
  struct Tools {
    Toggle cmd;
    bool operator==(const Tools&) const = default;
  };
  struct Config {
    ConfigCmd cmd;
    bool operator==(const Config&) const = default;
  };
  struct Model {
    ModelCmd cmd;
    bool operator==(const Model&) const = default;
  };
  struct Chat {
    std::optional<std::string> prompt;
    std::optional<std::string> model;
    bool think = false;
    bool operator==(const Chat&) const = default;
  };
  struct Decide {
    std::string file;
    std::optional<std::string> model;
    bool json = false;
    bool operator==(const Decide&) const = default;
  };
  struct Transcribe {
    TranscribeCmd cmd;
    bool operator==(const Transcribe&) const = default;
  };
  struct Mcp {
    McpCmd cmd;
    bool operator==(const Mcp&) const = default;
  };
  struct Acp {
    AcpCmd cmd;
    bool operator==(const Acp&) const = default;
  };
  struct Secrets {
    secrets::commands::SecretsCmd cmd;
    bool operator==(const Secrets&) const = default;
  };
  struct Agent {
    AgentCmd cmd;
    bool operator==(const Agent&) const = default;
  };
  struct Service {
    ServiceCmd cmd;
    bool operator==(const Service&) const = default;
  };
  struct Skills {
    // nullopt when no topic was given. A given name is converted to skills::Topic in
    // Command::from_parsed, which returns an error for a name it cannot map.
    std::optional<skills::Topic> topic;
    bool operator==(const Skills&) const = default;
  };

  // The alternatives follow the order in which add_commands registers the commands.
  std::variant<Init, Pair, Unpair, Run, Stop, Status, Update, Version, Logs, Inference, Tools, Config, Model, Chat,
               Decide, Transcribe, Mcp, Acp, Secrets, Agent, Service, Skills>
      value;

  bool operator==(const Command&) const = default;

  // Adds the twenty-two top-level commands to the program node.
  static cli::Node add_commands(cli::Node program);
  // Reads the program level's parse result.
  static cli::Parsed<Command> from_parsed(cli::Matches& m);
};

// The parsed command line: exactly one command.
struct Cli {
  Command command;

  // The program node with the whole command tree.
  static cli::Node grammar();
};

}  // namespace deza_vezi
