/*
 * Decodes the agent's requests and notifications and routes them: permission requests to
 * decide_scoped, file reads and writes to the file methods, and session updates to the session
 * table and the turn's sink. Requests arrive either through request, answered at once, or through
 * prepare, which decodes immediately, takes the turn's scope on arrival and returns a job that
 * does the possibly blocking work later. Notifications pass through deliver with a RunScope that a
 * run of them shares, so one session look-up and a batched idle-clock restart serve the whole run.
 * Decoding is strict and reports failures as invalid params naming the field.
 */
#include "acp/client/handler.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "acp/record/reader.hpp"
#include "acp/turns/control.hpp"
#include "log.hpp"

namespace reda_vovu_zira::acp::client {

namespace reader = record::reader;

namespace {

auto handler_log() {
  static auto l = log::get("reda_vovu_zira::acp::client");
  return l;
}

// Every decoding failure becomes an invalid-params error carrying the decoder's message.
proto::ProtocolError undecodable(const std::string& message) { return proto::ProtocolError::invalid_params(message); }

// The text member `key` of `obj`; a decoding error names it like the
// protocol's own decoder would.
Result<std::string> text_field(const json::Json& obj, std::string_view key) {
  // An absent key gives "missing field `key`"; a present value that is not a string gives the
  // reader's invalid-type message.
  auto it = obj.find(key);
  if (it == obj.end()) return fail("missing field `{}`", key);
  if (!it->is_string()) return reader::invalid_type(*it, "a string");
  return it->get<std::string>();
}

Result<std::optional<std::uint32_t>> optional_u32(const json::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  // Absent and null both mean not given; any other value must decode as an unsigned 32-bit number,
  // or the reader's error passes through.
  if (it == obj.end() || it->is_null()) return std::optional<std::uint32_t>{};
  auto n = reader::u32(*it);
  if (!n.ok()) return std::move(n).take_error();
  return std::optional<std::uint32_t>(*n);
}

constexpr std::array<std::string_view, 4> kOptionKinds{"allow_once", "allow_always", "reject_once", "reject_always"};

Result<PermissionOption> option_of(const json::Json& v) {
  if (!v.is_object()) return reader::invalid_type(v, "struct PermissionOption");
  PermissionOption o;
  DV_TRY_ASSIGN(o.option_id, text_field(v, "optionId"));
  DV_TRY_ASSIGN(o.name, text_field(v, "name"));
  DV_TRY_ASSIGN(o.kind, text_field(v, "kind"));
  bool known = false;
  // Any kind outside these four fails decoding, so by_policy and ask_person only ever see the four
  // known kinds.
  for (auto k : kOptionKinds) known = known || o.kind == k;
  if (!known)
    return fail("unknown variant `{}`, expected one of `allow_once`, `allow_always`, `reject_once`, `reject_always`",
                o.kind);
  return o;
}

Result<RequestPermission> decode_permission(const json::Json& params) {
  if (!params.is_object()) return reader::invalid_type(params, "struct RequestPermissionRequest");
  RequestPermission r;
  DV_TRY_ASSIGN(r.session_id, text_field(params, "sessionId"));
  auto tool = params.find("toolCall");
  if (tool == params.end()) return fail("missing field `toolCall`");
  if (!tool->is_object()) return reader::invalid_type(*tool, "struct ToolCallUpdate");
  // The tool call must carry a string toolCallId, but only the whole object, as sent, is kept.
  DV_TRY(text_field(*tool, "toolCallId"));
  auto options = params.find("options");
  if (options == params.end()) return fail("missing field `options`");
  if (!options->is_array()) return reader::invalid_type(*options, "a sequence");
  // One bad option fails the whole request; an empty array is accepted and leaves option_list
  // empty, which by_policy answers as cancelled.
  for (const auto& o : *options) {
    DV_TRY_ASSIGN(auto option, option_of(o));
    r.option_list.push_back(std::move(option));
  }
  // The raw objects are kept for the events sent to the turn's sink.
  r.tool_call = *tool;
  r.options = *options;
  return r;
}

Result<ReadTextFile> decode_read(const json::Json& params) {
  if (!params.is_object()) return reader::invalid_type(params, "struct ReadTextFileRequest");
  ReadTextFile r;
  DV_TRY_ASSIGN(r.session_id, text_field(params, "sessionId"));
  DV_TRY_ASSIGN(r.path, text_field(params, "path"));
  DV_TRY_ASSIGN(r.line, optional_u32(params, "line"));
  DV_TRY_ASSIGN(r.limit, optional_u32(params, "limit"));
  return r;
}

Result<WriteTextFile> decode_write(const json::Json& params) {
  if (!params.is_object()) return reader::invalid_type(params, "struct WriteTextFileRequest");
  WriteTextFile r;
  DV_TRY_ASSIGN(r.session_id, text_field(params, "sessionId"));
  DV_TRY_ASSIGN(r.path, text_field(params, "path"));
  DV_TRY_ASSIGN(r.content, text_field(params, "content"));
  return r;
}

template <typename T>
Decoded<T> decoded(Result<T> r) {
  // Turns a Result into the variant the public parsers return, with the failure as invalid params.
  if (!r.ok()) return undecodable(r.error());
  return std::move(r).value();
}

// The session update kinds of the protocol this node speaks.
constexpr std::array<std::string_view, 11> kUpdateKinds{
    "user_message_chunk",        "agent_message_chunk",  "agent_thought_chunk",  "tool_call",
    "tool_call_update",          "plan",                 "available_commands_update",
    "current_mode_update",       "config_option_update", "session_info_update", "usage_update"};

// True only for an object whose string "sessionUpdate" is one of the listed kinds; deliver still
// records and forwards other updates, but they do not restart the idle clock.
bool known_update(const json::Json& update) {
  auto kind = update.find("sessionUpdate");
  if (kind == update.end() || !kind->is_string()) return false;
  const auto& k = kind->get_ref<const std::string&>();
  for (auto known : kUpdateKinds)
    if (k == known) return true;
  return false;
}

}  // namespace

Decoded<RequestPermission> parse_request_permission(const json::Json& params) {
  return decoded(decode_permission(params));
}
Decoded<ReadTextFile> parse_read_text_file(const json::Json& params) { return decoded(decode_read(params)); }
Decoded<WriteTextFile> parse_write_text_file(const json::Json& params) { return decoded(decode_write(params)); }

proto::ProtocolError denied(const std::string& text) {
  handler_log()->warn("acp: refused a filesystem request — {}", text);
  return proto::ProtocolError::invalid_params(text);
}

proto::ProtocolError io_error(const std::filesystem::path& path, std::error_code error) {
  return io_error(path, error.message());
}

proto::ProtocolError io_error(const std::filesystem::path& path, const std::string& description) {
  return proto::ProtocolError::internal_error(fmt::format("{}: {}", path.string(), description));
}

std::string slice_lines(const std::string& text, std::optional<std::uint32_t> line,
                        std::optional<std::uint32_t> limit) {
  // With neither given the text comes back byte for byte; with either, lines are rebuilt with "\n"
  // and a "\r" before each newline is dropped.
  if (!line && !limit) return text;
  const std::uint64_t skip = line && *line > 0 ? *line - 1 : 0;
  const std::uint64_t keep = limit ? *limit : UINT64_MAX;
  std::string out;
  std::uint64_t index = 0;
  std::uint64_t kept = 0;
  std::size_t at = 0;
  while (at < text.size() && kept < keep) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::size_t next = nl == std::string::npos ? text.size() : nl + 1;
    // Only a "\r" right before a found newline is dropped; the end > at test keeps an empty line
    // from looking before its own start.
    if (nl != std::string::npos && end > at && text[end - 1] == '\r') --end;
    if (index >= skip) {
      if (kept > 0) out.push_back('\n');
      out.append(text, at, end - at);
      ++kept;
    }
    ++index;
    at = next;
  }
  return out;
}

ClientHandler::ClientHandler(std::filesystem::path working_dir, std::optional<session::TurnReports> reports,
                             std::shared_ptr<approval::Approvals> approvals, Permission permission)
    : sessions_(std::move(working_dir), std::move(reports)), approvals_(std::move(approvals)),
      permission_(permission) {}

// Answers on the calling thread; the permission scope is taken here, at the moment of answering.
proto::Answer ClientHandler::request(const std::string& method, json::Json params) {
  if (method == "session/request_permission") {
    auto r = parse_request_permission(params);
    if (auto* e = std::get_if<proto::ProtocolError>(&r)) return std::move(*e);
    auto& req = std::get<RequestPermission>(r);
    auto scope = sessions_.permission_scope(req.session_id);
    return permission_response(decide_scoped(req, scope).option_id);
  }
  if (method == "fs/read_text_file") {
    auto r = parse_read_text_file(params);
    if (auto* e = std::get_if<proto::ProtocolError>(&r)) return std::move(*e);
    return read_text_file(std::get<ReadTextFile>(r));
  }
  if (method == "fs/write_text_file") {
    auto r = parse_write_text_file(params);
    if (auto* e = std::get_if<proto::ProtocolError>(&r)) return std::move(*e);
    return write_text_file(std::get<WriteTextFile>(r));
  }
  // Every method not matched above is answered method not found.
  handler_log()->debug("acp: unhandled agent request '{}'", method);
  return proto::ProtocolError::method_not_found();
}

proto::Job ClientHandler::prepare(std::shared_ptr<proto::Incoming> self, std::string method, json::Json params) {
  // The job holds the handler through this shared pointer, so it stays alive however late the job
  // runs.
  auto handler = std::static_pointer_cast<ClientHandler>(std::move(self));
  if (method == "session/request_permission") {
    auto r = parse_request_permission(params);
    // A decoding error becomes a job that only returns that error.
    if (auto* e = std::get_if<proto::ProtocolError>(&r))
      return [error = std::move(*e)]() mutable -> proto::Answer { return std::move(error); };
    auto req = std::get<RequestPermission>(std::move(r));
    // The turn running now owns the request, whenever the job runs.
    auto scope = sessions_.permission_scope(req.session_id);
    return [handler, req = std::move(req), scope = std::move(scope)]() -> proto::Answer {
      return permission_response(handler->decide_scoped(req, scope).option_id);
    };
  }
  if (method == "fs/read_text_file") {
    auto r = parse_read_text_file(params);
    if (auto* e = std::get_if<proto::ProtocolError>(&r))
      return [error = std::move(*e)]() mutable -> proto::Answer { return std::move(error); };
    auto req = std::get<ReadTextFile>(std::move(r));
    // File requests renew the turn's idle deadline when they arrive, not when their job runs.
    note_activity(req.session_id);
    return [handler, req = std::move(req)]() -> proto::Answer { return handler->read_text_file(req); };
  }
  if (method == "fs/write_text_file") {
    auto r = parse_write_text_file(params);
    if (auto* e = std::get_if<proto::ProtocolError>(&r))
      return [error = std::move(*e)]() mutable -> proto::Answer { return std::move(error); };
    auto req = std::get<WriteTextFile>(std::move(r));
    note_activity(req.session_id);
    return [handler, req = std::move(req)]() -> proto::Answer { return handler->write_text_file(req); };
  }
  // Any other method is left to request, which answers method not found.
  return [handler, method = std::move(method), params = std::move(params)]() mutable -> proto::Answer {
    return handler->request(method, std::move(params));
  };
}

struct ClientHandler::RunScope {
  // False until the first update of the run has looked up a scope.
  bool valid = false;
  std::uint64_t version = 0;
  std::string session_id;
  session::PermissionScope scope;
  // Whether the turn's idle clock was restarted in this run, and the updates
  // since that restart it again, not yet counted.
  bool started = false;
  std::uint64_t touches = 0;

  // Restarts the idle clock of the turn once for all of them.
  void flush() {
    // Gives every counted update in one call, then clears the count so a second flush adds
    // nothing.
    if (touches > 0 && scope.control) scope.control->activity()->touch(touches);
    touches = 0;
  }
};

void ClientHandler::notify(const std::string& method, json::Json params) {
  // A lone notification needs no flush: its first known update restarts the clock at once and
  // nothing is left counted.
  RunScope scope;
  deliver(method, std::move(params), scope);
}

// The notifications of one read arrived together: one look-up of the turn
// bound to their session serves them all while no binding changes, and the
// turn's idle clock is restarted once for all of them (each still counts).
void ClientHandler::notify_run(std::span<proto::Message> run) {
  RunScope scope;
  for (proto::Message& msg : run) {
    // A notification that throws is reported and the rest of the run is still delivered.
    try {
      deliver(msg.method, std::move(msg.params), scope);
    } catch (const std::exception& e) {
      proto::notification_failed(msg.method, e);
    }
  }
  // Gives the counted updates of the last scope; earlier scopes were flushed when the look-up
  // changed.
  scope.flush();
}

void ClientHandler::deliver(const std::string& method, json::Json params, RunScope& run) {
  if (method != "session/update") {
    handler_log()->debug("acp: unhandled agent notification '{}'", method);
    return;
  }
  auto sid = params.is_object() ? params.find("sessionId") : params.end();
  auto upd = params.is_object() ? params.find("update") : params.end();
  if (!params.is_object() || sid == params.end() || !sid->is_string() || upd == params.end() || !upd->is_object()) {
    handler_log()->debug("acp: session/update without a session id or update payload");
    return;
  }
  const std::string& session_id = sid->get_ref<const std::string&>();
  // The update is moved out of params, which is not read again.
  json::Json update = std::move(*upd);
  // One look-up gives the turn's activity tracker and its sink, for the rest
  // of the run too. The version is read before the look-up: a binding that
  // changes after it shows as a new version.
  const std::uint64_t version = sessions_.bindings_version();
  // A new look-up happens on the run's first update, on a changed bindings version or on another
  // session; pending counts are flushed first so they reach the turn they belong to.
  if (!run.valid || run.version != version || run.session_id != session_id) {
    run.flush();
    run.scope = sessions_.permission_scope(session_id);
    run.session_id = session_id;
    run.version = version;
    run.valid = true;
    // Reset so the new scope's first known update restarts the clock at once; e.g. three updates
    // for one session give touch() and then, at the end, touch(2).
    run.started = false;
  }
  const session::PermissionScope& scope = run.scope;
  if (scope.control && known_update(update)) {
    // The first one restarts the clock at once; the rest are counted with
    // one more restart when the run ends.
    if (run.started) {
      ++run.touches;
    } else {
      scope.control->activity()->touch();
      run.started = true;
    }
  }
  // Every well-formed update is recorded, known kind or not, before it goes to the sink.
  sessions_.record(session_id, update);
  if (scope.sink && *scope.sink) (*scope.sink)(AcpEvent{AcpEvent::Update{std::move(update)}});
}

void ClientHandler::note_activity(const std::string& session_id) const {
  // A fresh look-up on each call; nothing is cached across calls.
  auto scope = sessions_.permission_scope(session_id);
  if (scope.control) scope.control->activity()->touch();
}

}  // namespace reda_vovu_zira::acp::client
