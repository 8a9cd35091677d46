// The inference server stand-in (testing/programs/llama-standin, built as
// `llama-server`) for tests: its folder with the script it follows and the
// records it writes (how it was started, the request bodies it got).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json.hpp"
#include "testkit/testkit.hpp"

namespace testkit {

class LlamaStandin {
 public:
  LlamaStandin() { script(reda_vovu_zira::json::Json::object()); }

  // The built stand-in program.
  static std::filesystem::path program() {
    return build_dir() / "testing" / "programs" / "llama-standin" / "llama-server";
  }
  // Its folder: LLAMA_STANDIN_DIR.
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string env_entry() const { return "LLAMA_STANDIN_DIR=" + dir().string(); }

  // Replaces script.json (read at every start and every request).
  void script(const reda_vovu_zira::json::Json& s) const { write_file(dir() / "script.json", s.dump()); }

  // One JSON value per line of a record file (none when it does not exist).
  std::vector<reda_vovu_zira::json::Json> lines(const std::string& file) const {
    std::vector<reda_vovu_zira::json::Json> out;
    std::ifstream in(dir() / file);
    std::string line;
    while (std::getline(in, line))
      if (auto v = reda_vovu_zira::json::read(line)) out.push_back(std::move(*v));
    return out;
  }
  std::vector<reda_vovu_zira::json::Json> runs() const { return lines("runs.jsonl"); }
  std::vector<reda_vovu_zira::json::Json> chat_bodies() const { return lines("chat-bodies.jsonl"); }
  std::vector<reda_vovu_zira::json::Json> systemone_bodies() const { return lines("systemone-bodies.jsonl"); }

  // Whether a recorded start's process still runs (not a zombie).
  static bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  }
  // The recorded servers (not probes) still alive.
  std::size_t servers_alive() const {
    std::size_t n = 0;
    for (const auto& r : runs())
      if (alive(r.value("pid", -1))) ++n;
    return n;
  }

 private:
  TempDir dir_;
};

}  // namespace testkit
