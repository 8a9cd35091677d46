// The node's side of the Agent Client Protocol towards one agent process: it
// answers the agent's permission requests (by the agent's policy), its text
// file reads and writes (confined to the session's project roots), and passes
// every "session/update" to the session table and the running turn. One
// handler per agent process, shared by its peer and the jobs it creates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "acp/client/capabilities.hpp"
#include "acp/client/decision.hpp"
#include "acp/client/permission.hpp"
#include "acp/proto/incoming.hpp"
#include "acp/session/sessions.hpp"
#include "json.hpp"

namespace reda_vovu_zira::acp::approval {
class Approvals;
}

namespace reda_vovu_zira::acp::client {

// The most a file read returns; one byte more is refused.
inline constexpr std::uint64_t kReadLimit = 2'097'152;

// "session/request_permission" params.
struct RequestPermission {
  std::string session_id;
  json::Json tool_call;  // the "toolCall" object as sent
  json::Json options;    // the "options" array as sent
  std::vector<PermissionOption> option_list;
};

// "fs/read_text_file" params; "line" is 1-based.
struct ReadTextFile {
  std::string session_id;
  std::string path;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> limit;
};

// "fs/write_text_file" params.
struct WriteTextFile {
  std::string session_id;
  std::string path;
  std::string content;
};

template <typename T>
using Decoded = std::variant<T, proto::ProtocolError>;

// Strict decoding of the three requests' params; a failure is -32602
// "Invalid params" with the decoder's message as "reason".
Decoded<RequestPermission> parse_request_permission(const json::Json& params);
Decoded<ReadTextFile> parse_read_text_file(const json::Json& params);
Decoded<WriteTextFile> parse_write_text_file(const json::Json& params);

// Logs "acp: refused a filesystem request — {}" (warning) and answers -32602
// with {"reason": text}.
proto::ProtocolError denied(const std::string& text);
// -32603 with {"reason": "{path}: {description}"}.
proto::ProtocolError io_error(const std::filesystem::path& path, std::error_code error);
proto::ProtocolError io_error(const std::filesystem::path& path, const std::string& description);

// The text unchanged when neither is given; otherwise lines `line` (1-based,
// 0 as 1) on, at most `limit` of them, joined by "\n" with no final newline.
std::string slice_lines(const std::string& text, std::optional<std::uint32_t> line,
                        std::optional<std::uint32_t> limit);

class ClientHandler final : public proto::Incoming {
 public:
  // The handler of an agent whose working directory is `working_dir`.
  // `reports`: the quota report store of its auth profile, when it has one.
  ClientHandler(std::filesystem::path working_dir, std::optional<session::TurnReports> reports,
                std::shared_ptr<approval::Approvals> approvals, Permission permission);

  proto::Answer request(const std::string& method, json::Json params) override;
  proto::Job prepare(std::shared_ptr<proto::Incoming> self, std::string method, json::Json params) override;
  void notify(const std::string& method, json::Json params) override;
  void notify_run(std::span<proto::Message> run) override;
  bool log_unstructured_output() override { return true; }

  [[nodiscard]] session::Sessions& sessions() noexcept { return sessions_; }
  [[nodiscard]] const session::Sessions& sessions() const noexcept { return sessions_; }
  [[nodiscard]] const std::shared_ptr<approval::Approvals>& approvals() const noexcept { return approvals_; }
  [[nodiscard]] Permission permission() const noexcept { return permission_; }

  // Decides one permission request with the scope taken when it arrived; may
  // wait (on a blocking thread) for the person behind the service.
  Decision decide_scoped(const RequestPermission& request, const session::PermissionScope& scope);

  proto::Answer read_text_file(const ReadTextFile& request) const;
  proto::Answer write_text_file(const WriteTextFile& request) const;

  // Renews the idle deadline of the turn running in the session, if any.
  void note_activity(const std::string& session_id) const;

 private:
  session::Sessions sessions_;
  std::shared_ptr<approval::Approvals> approvals_;
  Permission permission_;

  // The turn scope of one session as a run of notifications last looked it
  // up, with the bindings version it was taken at.
  struct RunScope;
  void deliver(const std::string& method, json::Json params, RunScope& run);
};

}  // namespace reda_vovu_zira::acp::client
