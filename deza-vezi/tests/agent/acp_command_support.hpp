// Shared by the tests of the `acp` commands that launch the SDK test agent
// inside the command's own process: the test build of the program, an agent
// entry, standard error without its log lines, and the agents `acp ps` lists.
#pragma once

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/testkit.hpp"

namespace acp_command_support {

// The test build of the program (it reads the DEZA_VEZI_TEST_* settings).
inline std::string test_program() {
  return (std::filesystem::path(testkit::program_path()).parent_path() / "deza-vezi-test").string();
}

// An SDK test agent entry; `env` is the inside of its TOML inline table.
inline std::string agent_toml(const std::string& id, const std::string& env, bool enabled = true,
                              const std::string& lines = {}) {
  return "[[acp_agents]]\nid = \"" + id + "\"\nname = \"Agent " + id + "\"\ncommand = \"node\"\nargs = [\"" +
         (testkit::source_dir() / "testing" / "acp-agents" / "sdk-agent.mjs").string() + "\"]\ncwd = \"/tmp\"\n" +
         "enabled = " + (enabled ? "true" : "false") + "\nenv = { " + env + " }\n" + lines;
}

// Standard error without the log lines ("[date time LEVEL target] ..."): what
// the command itself wrote.
inline std::string messages(const std::string& err) {
  static const std::regex log_line("\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]+ [A-Z]+ [^\\]]*\\] .*");
  std::string out;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(at, end - at);
    if (!std::regex_match(line.substr(0, line.size() - (line.ends_with('\n') ? 1 : 0)), log_line)) out += line;
    at = end;
  }
  return out;
}

// The AGENT column of `acp ps` output.
inline std::vector<std::string> listed_agents(const std::string& ps_out) {
  std::vector<std::string> out;
  std::istringstream lines(ps_out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream row(line);
    std::string pid;
    std::string agent;
    row >> pid >> agent;
    if (!agent.empty()) out.push_back(agent);
  }
  return out;
}

}  // namespace acp_command_support
