// Which Node runtime an agent adapter runs on: the search path the agent
// process gets. A recent enough first `node` keeps the path; a recent enough
// later one is moved in front of it; with none, the path stays and a note
// explains a launch that then fails.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace reda_vovu_zira::acp::types {
struct AcpAgentConfig;
}

namespace reda_vovu_zira::acp::agent::node {

// What an adapter package needs: its name and the lowest Node major version.
struct Need {
  std::string package;
  std::uint32_t major = 0;
};

// The outcome of the choice.
struct Launch {
  std::optional<std::string> path;  // PATH for the agent; none: its configured env sets PATH
  std::optional<std::string> note;  // why, when the choice was not trivial
  bool explains = false;            // the note is appended to a failed launch's text

  static Launch kept(std::string path);
  // `error`, followed by " — it " and the note when the note explains it.
  [[nodiscard]] std::string explain(std::string error) const;
};

namespace unix {

struct Limits {
  std::chrono::milliseconds version_wait{2000};  // for one `node --version`
};

// One directory with an executable `node`.
struct Runtime {
  std::string dir;
  std::optional<std::string> version;  // "v22.11.0"

  [[nodiscard]] std::optional<std::uint32_t> major() const;
  // "Node 22.11.0 (/opt/node/bin/node)" or
  // "a Node that did not tell its version (/opt/node/bin/node)".
  [[nodiscard]] std::string describe() const;
};

// The absolute directories of `path` that hold an executable regular `node`
// (links followed), in path order.
std::vector<std::string> nodes(const std::string& path);

// What `dir/node --version` answers (its last non-blank line when that is at
// most 32 bytes and begins with "v"), run in its own process group with no
// input, `cwd` as its directory and PATH = `path`; none after the time limit
// (the group is then killed), on a failure or a non-zero exit.
boost::asio::awaitable<std::optional<std::string>> version(std::string dir, std::filesystem::path cwd, std::string path,
                                                           Limits limits = {});

// The search path with `chosen` moved in front of `first` and a note saying why.
Launch moved(const std::string& path, const Runtime& first, const Runtime& chosen, const Need& need);

// Walks the candidates of `path` in order until one settles the choice.
boost::asio::awaitable<Launch> decide(std::string path, std::filesystem::path cwd, Need need, Limits limits = {});

}  // namespace unix

// The choice for one agent launch (logs its note once as "acp[{id}]: {note}").
boost::asio::awaitable<Launch> launch(const types::AcpAgentConfig& agent, std::filesystem::path cwd,
                                      unix::Limits limits = {});

}  // namespace reda_vovu_zira::acp::agent::node
