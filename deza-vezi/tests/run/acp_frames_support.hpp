// Shared by the tests of the conversation frames: a configured test agent,
// a link that sends frames and waits for the answer to each, and the exact
// text of a failure frame.
#pragma once

#include <string>
#include <vector>

#include "node_support.hpp"

namespace acp_frames_support {

using namespace node_test;

// One [[acp_agents]] entry running the SDK test agent with `env` (TOML
// key = value pairs, comma separated) and any further `lines`.
inline std::string sdk_agent(const std::string& id, const fs::path& cwd, const std::string& env,
                             const std::string& lines = {}) {
  return "\n[[acp_agents]]\nid = \"" + id + "\"\nname = \"Agent " + id + "\"\ncommand = \"node\"\nargs = [\"" +
         (testkit::source_dir() / "testing" / "acp-agents" / "sdk-agent.mjs").string() + "\"]\ncwd = \"" +
         cwd.string() + "\"\nenabled = true\nenv = {" + env + "}\n" + lines;
}

// Whether status.json shows the agent running.
inline bool agent_running(const Profile& profile, const std::string& id) {
  auto s = profile.status();
  if (!s || !s->contains("acp_agents") || !(*s)["acp_agents"].is_array()) return false;
  for (const auto& r : (*s)["acp_agents"])
    if (r.value("id", "") == id) return r.value("running", false);
  return false;
}

inline std::string fail_text(const std::string& action, const std::string& rid, const std::string& error,
                             const std::string& code = {}) {
  json::Json f{{"action", action}, {"request_id", rid}, {"error", error}};
  if (!code.empty()) f["error_code"] = code;
  return f.dump();
}

// The frames one connection of the service carries, and the answers to them.
class Link {
 public:
  Link(testkit::Service& service, std::uint64_t conn) : service_(service), conn_(conn) {}
  std::uint64_t conn() const { return conn_; }

  // Sends the frame and gives the text of the first answer with its action
  // and request id ("" when none came).
  std::string ask(const json::Json& frame, const std::string& action, std::chrono::milliseconds limit = kStateLimit) {
    const std::size_t from = service_.frames().size();
    EXPECT_TRUE(service_.send_text(conn_, frame.dump()));
    return answer(action, frame.value("request_id", json::Json()), from, limit);
  }
  // The first frame with this action and request id from record `from` on.
  std::string answer(const std::string& action, const json::Json& rid, std::size_t from,
                     std::chrono::milliseconds limit = kStateLimit) {
    auto f = service_.wait_frame(
        [&](const testkit::Frame& fr) {
          if (!fr.is_action(action)) return false;
          auto j = fr.json();
          return j && j->value("request_id", json::Json()) == rid;
        },
        from, limit);
    return f ? f->data : std::string();
  }
  // Sends frames that must get no answer, then an "acp_catalog" that must:
  // no ACP frame (of `action` when given) but that answer came in between.
  bool silent(const std::vector<json::Json>& frames, const std::string& action = {}) {
    const std::size_t from = service_.frames().size();
    for (const auto& f : frames) EXPECT_TRUE(service_.send_text(conn_, f.dump()));
    std::string probe = ask({{"type", "acp_catalog"}, {"request_id", "probe"}}, "acp_catalog");
    if (probe.empty()) return false;
    const auto seen = service_.frames();
    for (std::size_t i = from; i < seen.size(); ++i) {
      auto j = seen[i].json();
      if (seen[i].conn != conn_ || !j || !j->is_object()) continue;
      const std::string got = j->value("action", "");
      if (action.empty() ? got.rfind("acp_", 0) == 0 && got != "acp_catalog" : got == action) return false;
    }
    return true;
  }

 private:
  testkit::Service& service_;
  std::uint64_t conn_;
};

// The messages a test agent logged (ACP_TEST_LOG), those with `method` only
// when it is given.
inline std::vector<json::Json> agent_log(const fs::path& file, const std::string& method = {}) {
  std::vector<json::Json> out;
  std::string text;
  try {
    text = testkit::read_file(file);
  } catch (...) {
    return out;
  }
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    auto line = json::parse(std::string_view(text).substr(at, end - at));
    if (line.ok() && (method.empty() || line->value("method", "") == method)) out.push_back(*line);
    at = end + 1;
  }
  return out;
}

}  // namespace acp_frames_support
