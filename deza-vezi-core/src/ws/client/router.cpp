#include "ws/client/router.hpp"

#include <array>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "log.hpp"
#include "rt/task.hpp"

namespace reda_vovu_zira::ws::client {

namespace {

struct Known {
  std::string_view type;
  Handling handling;
};

// The router's table. Positions index the installed handlers.
constexpr std::array kKnown{
    Known{"mcp", Handling::mcp},
    Known{"pong", Handling::ignored},
    Known{"init", Handling::ignored},
    Known{"inference_request", Handling::task},
    Known{"decision_request", Handling::direct},
    Known{"cookbook_request", Handling::task},
    Known{"acp_list", Handling::task},
    Known{"acp_catalog", Handling::task},
    Known{"acp_install", Handling::task},
    Known{"acp_uninstall", Handling::task},
    Known{"acp_edit", Handling::task},
    Known{"acp_enable", Handling::task},
    Known{"acp_update", Handling::task},
    Known{"acp_profile", Handling::task},
    Known{"acp_request", Handling::task},
    Known{"acp_cancel", Handling::task},
    Known{"acp_permission_response", Handling::direct},
    Known{"acp_session_open", Handling::task},
    Known{"acp_session_close", Handling::task},
    Known{"acp_config_get", Handling::task},
    Known{"acp_config_set", Handling::task},
    Known{"acp_config_options", Handling::task},
    Known{"acp_turn_state", Handling::task},
    Known{"acp_turn_ack", Handling::task},
    Known{"input_audio_buffer.append", Handling::transcription},
    Known{"input_audio_buffer.commit", Handling::transcription},
    Known{"input_audio_buffer.clear", Handling::transcription},
    Known{"transcription_session.update", Handling::transcription},
};
constexpr std::size_t kCookbook = 5;

const std::unordered_map<std::string_view, std::size_t>& index() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, std::size_t>;
    for (std::size_t i = 0; i < kKnown.size(); ++i) m->emplace(kKnown[i].type, i);
    return m;
  }();
  return *map;
}

std::optional<std::size_t> find(std::string_view type) {
  const auto& m = index();
  auto it = m.find(type);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<spdlog::logger> router_log() {
  static auto l = log::get("reda_vovu_zira::ws::client");
  return l;
}

}  // namespace

struct Routes::Table {
  std::array<std::shared_ptr<const TaskHandler>, kKnown.size()> tasks{};
  std::array<std::shared_ptr<const DirectHandler>, kKnown.size()> directs{};
  std::shared_ptr<const McpRoute> mcp;
};

namespace {

std::mutex& table_mutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const Routes::Table>& table() {
  static auto* t = new std::shared_ptr<const Routes::Table>(std::make_shared<Routes::Table>());
  return *t;
}

// Copy-on-write change of the table.
template <class F>
void change(F&& f) {
  std::lock_guard lk(table_mutex());
  auto next = std::make_shared<Routes::Table>(*table());
  f(*next);
  table() = std::move(next);
}

std::shared_ptr<const Routes::Table> snapshot() {
  std::lock_guard lk(table_mutex());
  return table();
}

}  // namespace

Handling handling_of(std::string_view type) {
  auto i = find(type);
  return i ? kKnown[*i].handling : Handling::host;
}

namespace {

// The frame and the table position of its type, if it has a known one.
struct Read {
  json::Json frame;
  std::optional<std::size_t> known;
};

std::optional<Read> read_frame(std::string_view text) {
  // Nesting past json::kMaxDepth is refused like text that does not parse:
  // the payload is copied on its way to its handler.
  std::optional<json::Json> parsed = json::read(text);
  if (!parsed) return std::nullopt;
  Read r{std::move(*parsed), std::nullopt};
  if (r.frame.is_object()) {
    auto t = r.frame.find("type");
    if (t != r.frame.end() && t->is_string()) r.known = find(t->get_ref<const std::string&>());
  }
  return r;
}

}  // namespace

std::optional<Routed> route_frame(std::string_view text) {
  auto r = read_frame(text);
  if (!r) return std::nullopt;
  if (!r->known) return Routed{std::move(r->frame), Handling::host, {}};
  const auto& entry = kKnown[*r->known];
  return Routed{std::move(r->frame), entry.handling, entry.type};
}

namespace handlers {

Status set_task(std::string_view type, TaskHandler handler) {
  auto i = find(type);
  if (!i || kKnown[*i].handling != Handling::task) return fail("'{}' is not a frame type handled in a task", type);
  auto h = std::make_shared<const TaskHandler>(std::move(handler));
  change([&](Routes::Table& t) { t.tasks[*i] = h; });
  return {};
}

Status set_direct(std::string_view type, DirectHandler handler) {
  auto i = find(type);
  if (!i || kKnown[*i].handling != Handling::direct) return fail("'{}' is not a frame type handled directly", type);
  auto h = std::make_shared<const DirectHandler>(std::move(handler));
  change([&](Routes::Table& t) { t.directs[*i] = h; });
  return {};
}

void set_mcp(McpRoute route) {
  auto r = std::make_shared<const McpRoute>(std::move(route));
  change([&](Routes::Table& t) { t.mcp = r; });
}

void clear(std::string_view type) {
  auto i = find(type);
  if (!i) return;
  change([&](Routes::Table& t) {
    t.tasks[*i].reset();
    t.directs[*i].reset();
    if (kKnown[*i].handling == Handling::mcp) t.mcp.reset();
  });
}

void clear_all() {
  change([](Routes::Table& t) { t = Routes::Table{}; });
}

}  // namespace handlers

Routes::Routes(asio::any_io_executor ex, const Ctx& ctx) : ex_(std::move(ex)), table_(snapshot()) {
  if (table_->mcp && table_->mcp->make_table && table_->mcp->dispatch) mcp_ = table_->mcp->make_table(ctx);
}

Routes::~Routes() = default;

namespace {

void to_host(const Ctx& ctx, json::Json frame) {
  if (ctx.events) ctx.events->ws_event(std::move(frame));
}

}  // namespace

void dispatch(const Ctx& ctx, const outbox::Sender& sender, std::string_view text, Routes& routes,
              const std::string& url) {
  std::optional<Read> read = read_frame(text);
  if (!read) return;
  json::Json frame = std::move(read->frame);
  const std::optional<std::size_t> known = read->known;
  if (!known) return to_host(ctx, std::move(frame));

  const auto& entry = kKnown[*known];
  const auto& table = *routes.table_;
  try {
    switch (entry.handling) {
      case Handling::ignored: return;
      case Handling::transcription:
        if (ctx.events) ctx.events->transcription_event(std::move(frame));
        return;
      case Handling::mcp: {
        if (!routes.mcp_) return to_host(ctx, std::move(frame));
        auto p = frame.find("payload");
        json::Json payload = p == frame.end() ? json::Json(nullptr) : std::move(*p);
        table.mcp->dispatch(*routes.mcp_, ctx, sender, std::move(payload));
        return;
      }
      case Handling::direct: {
        const auto& h = table.directs[*known];
        if (!h) return to_host(ctx, std::move(frame));
        (*h)(ctx, sender, frame);
        return;
      }
      case Handling::task: {
        auto h = table.tasks[*known];
        if (!h) return to_host(ctx, std::move(frame));
        const bool cookbook = *known == kCookbook;
        TaskInput in{ctx, sender, std::move(frame), cookbook ? url : std::string(),
                     cookbook ? std::string(text) : std::string()};
        rt::spawn(
            routes.ex_,
            [h = std::move(h), in = std::move(in)]() mutable { return (*h)(std::move(in)); },
            std::string(entry.type));
        return;
      }
      case Handling::host: break;
    }
  } catch (const std::exception& e) {
    router_log()->warn("zolt ws: {} handler failed: {}", entry.type, e.what());
    return;
  }
  to_host(ctx, std::move(frame));
}

}  // namespace reda_vovu_zira::ws::client
