// Helpers shared by the command-line tests: parse a line given as words.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dispatch.hpp"

namespace deza_vezi::cli_test {

inline std::vector<std::string> argv_of(const std::vector<std::string>& words) {
  std::vector<std::string> args{"deza-vezi"};
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

inline std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) {
    if (!s.empty()) s += ' ';
    s += w;
  }
  return s.empty() ? "(no arguments)" : s;
}

// The record a line parses into, or nothing (with a test failure naming the line).
inline std::optional<Command> parse_ok(const std::vector<std::string>& words) {
  auto line = parse_command_line(argv_of(words));
  if (auto* exit = std::get_if<cli::Exit>(&line)) {
    ADD_FAILURE() << "`" << joined(words) << "` did not parse (status " << exit->status << "):\n" << exit->text;
    return std::nullopt;
  }
  return std::get<Command>(std::move(line));
}

// The way the process ends for a line that does not run a command.
inline std::optional<cli::Exit> parse_exit(const std::vector<std::string>& words) {
  auto line = parse_command_line(argv_of(words));
  if (auto* exit = std::get_if<cli::Exit>(&line)) return *exit;
  ADD_FAILURE() << "`" << joined(words) << "` parsed into a command";
  return std::nullopt;
}

}  // namespace deza_vezi::cli_test
