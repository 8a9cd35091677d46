// The record of the `secrets` group: curated secret aliases and the 1Password connection.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar.hpp"
#include "cli/matches.hpp"

namespace deza_vezi::secrets::commands {

// One record per sub-command of `secrets`, held in value; defaulted equality compares the active
// alternative and its fields.
struct SecretsCmd {
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Accounts {
    bool operator==(const Accounts&) const = default;
  };
  struct Vaults {
    // Empty when no account is given on the line.
    std::optional<std::string> account;
    bool operator==(const Vaults&) const = default;
  };
  struct Items {
    std::string vault;
    std::optional<std::string> account;
    bool operator==(const Items&) const = default;
  };
  struct Fields {
    std::string vault;
    std::string item;
    std::optional<std::string> account;
    bool operator==(const Fields&) const = default;
  };
  struct List {
    bool operator==(const List&) const = default;
  };
  // Filled from the store arguments; the grammar declares stdin_json in conflict with both stdin
  // and fields.
  struct Store {
    std::string alias;
    std::optional<std::string> label;
    std::vector<std::string> fields;
    bool stdin = false;
    bool stdin_json = false;
    bool operator==(const Store&) const = default;
  };
  struct Recover {
    bool operator==(const Recover&) const = default;
  };
  // alias and locator come from required options; fields holds the comma-split entries.
  struct Add {
    std::string alias;
    std::string locator;
    std::vector<std::string> fields;
    std::optional<std::string> url;
    std::optional<std::string> account;
    std::optional<std::string> label;
    bool operator==(const Add&) const = default;
  };
  struct AllowHttp {
    std::string alias;
    // Read with r.path, so the policy file is held as a path, not text.
    std::filesystem::path policy;
    bool operator==(const AllowHttp&) const = default;
  };
  struct AllowBrowser {
    std::string alias;
    std::filesystem::path policy;
    bool operator==(const AllowBrowser&) const = default;
  };
  struct ConfigureBrowser {
    std::string server;
    std::filesystem::path config;
    bool operator==(const ConfigureBrowser&) const = default;
  };
  // reference is the required positional; action is empty when none is given.
  struct Browser {
    std::string reference;
    std::optional<std::string> action;
    bool operator==(const Browser&) const = default;
  };
  struct ClearUsages {
    std::string alias;
    bool operator==(const ClearUsages&) const = default;
  };
  struct Request {
    // The JSON request file named by the required request option.
    std::filesystem::path request;
    bool operator==(const Request&) const = default;
  };
  struct Rm {
    std::string alias;
    bool operator==(const Rm&) const = default;
  };
  // A default-constructed SecretsCmd holds Status, the first alternative.
  std::variant<Status, Accounts, Vaults, Items, Fields, List, Store, Recover, Add, AllowHttp, AllowBrowser,
               ConfigureBrowser, Browser, ClearUsages, Request, Rm>
      value;

  bool operator==(const SecretsCmd&) const = default;

  // Adds the sixteen sub-commands to the `secrets` node.
  static cli::Node augment_subcommands(cli::Node secrets);
  // Reads the `secrets` level's parse result.
  static cli::Parsed<SecretsCmd> from_arg_matches_mut(cli::Matches& m);
};

}  // namespace deza_vezi::secrets::commands
