// The record of the `acp` group: the ACP agents this node hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/acp_profile.hpp"
#include "cli/grammar.hpp"
#include "cli/matches.hpp"

namespace deza_vezi {

// One nested struct per subcommand of the `acp` group. `value` holds the one that was chosen.
struct AcpCmd {
  struct Profile {
    // The whole parsed profile subcommand, from `ProfileCmd::from_parsed`.
    acp::profiles::ProfileCmd cmd;
    bool operator==(const Profile&) const = default;
  };
  struct Catalog {
    bool operator==(const Catalog&) const = default;
  };
  struct Install {
    std::string catalog_id;
    std::optional<std::string> id;
    std::optional<std::string> profile;
    std::optional<std::string> cwd;
    bool allow_tools = false;
    bool ask_tools = false;
    // Empty when `--parallelism` was not given.
    std::optional<std::uint32_t> parallelism;
    bool disabled = false;
    bool no_pin = false;
    bool force = false;
    bool no_check = false;
    bool operator==(const Install&) const = default;
  };
  struct Add {
    std::string id;
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::optional<std::string> profile;
    std::optional<std::string> cwd;
    bool allow_tools = false;
    bool ask_tools = false;
    std::optional<std::uint32_t> parallelism;
    bool disabled = false;
    bool no_check = false;
    bool operator==(const Add&) const = default;
  };
  struct Edit {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> command;
    // Empty unless given. Per the help text, a given list replaces the whole stored list.
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::optional<std::string> profile;
    std::optional<std::string> cwd;
    bool allow_tools = false;
    bool deny_tools = false;
    bool ask_tools = false;
    std::optional<std::uint32_t> parallelism;
    // Names from `--clear`, one per repeat.
    std::vector<std::string> clear;
    bool no_check = false;
    bool operator==(const Edit&) const = default;
  };
  struct Update {
    std::string id;
    bool no_check = false;
    bool operator==(const Update&) const = default;
  };
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Check {
    std::string id;
    bool operator==(const Check&) const = default;
  };
  struct Options {
    std::string id;
    bool operator==(const Options&) const = default;
  };
  struct Ps {
    bool operator==(const Ps&) const = default;
  };
  struct Clean {
    bool operator==(const Clean&) const = default;
  };
  struct Rm {
    std::string id;
    bool operator==(const Rm&) const = default;
  };
  struct Enable {
    std::string id;
    bool operator==(const Enable&) const = default;
  };
  struct Disable {
    std::string id;
    bool operator==(const Disable&) const = default;
  };
  struct On {
    bool operator==(const On&) const = default;
  };
  struct Off {
    bool operator==(const Off&) const = default;
  };
  struct Chat {
    std::string id;
    std::optional<std::string> prompt;
    std::optional<std::string> instructions;
    bool json = false;
    bool operator==(const Chat&) const = default;
  };
  // Alternatives appear in the order `add_commands` declares the subcommands.
  std::variant<Profile, Catalog, Install, Add, Edit, Update, List, Check, Options, Ps, Clean, Rm, Enable, Disable, On,
               Off, Chat>
      value;

  // The defaulted comparison relies on every alternative defining its own `==`. It compares the
  // active alternative's members one by one.
  bool operator==(const AcpCmd&) const = default;

  static cli::Node add_commands(cli::Node group);
  static cli::Parsed<AcpCmd> from_parsed(cli::Matches& m);
};

}  // namespace deza_vezi
