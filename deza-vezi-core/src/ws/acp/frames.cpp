/*
 * Registers the ACP frame types with the client router, mapping each type name to a handler. Most
 * are tasks whose handler gets the context, sender and frame. The addressed ones get no context,
 * acp_request and acp_cancel take fewer arguments, and acp_permission_response goes through
 * set_direct with a handler that runs without a coroutine. The results of the registration calls
 * are discarded.
 */
#include "ws/acp/frames.hpp"

#include <utility>

#include "ws/acp/manage.hpp"
#include "ws/acp/profiles.hpp"
#include "ws/acp/session.hpp"
#include "ws/acp/turn.hpp"
#include "ws/client/router.hpp"

namespace reda_vovu_zira::ws::acp {

void install_config_frames(turn::StatusRows rows) {
  namespace handlers = client::handlers;
  using client::TaskInput;
  using Handler = boost::asio::awaitable<void> (*)(Ctx, outbox::Sender, json::Json);
  // Wraps a plain function pointer in a task callback that moves the input's context, sender and
  // frame into the call.
  auto add = [](std::string_view type, Handler h) {
    (void)handlers::set_task(type, [h](TaskInput in) { return h(std::move(in.ctx), std::move(in.sender), std::move(in.frame)); });
  };
  add("acp_catalog", &manage::catalog);
  add("acp_install", &manage::install);
  add("acp_uninstall", &manage::uninstall);
  add("acp_edit", &manage::edit);
  add("acp_enable", &manage::enable);
  add("acp_update", &manage::update);
  add("acp_profile", &profiles::handle);
  (void)handlers::set_task("acp_request", [](TaskInput in) { return turn::handle(std::move(in.ctx), std::move(in.frame)); });
  (void)handlers::set_task("acp_cancel", [](TaskInput in) { return turn::cancel(std::move(in.frame)); });
  (void)handlers::set_direct("acp_permission_response",
                             [](const Ctx&, const outbox::Sender&, json::Json& frame) { turn::permission_response(frame); });
  add("acp_turn_state", &session::turn_state);
  add("acp_turn_ack", &session::turn_ack);
  using Addressed = boost::asio::awaitable<void> (*)(outbox::Sender, json::Json);
  // Like add, but for handlers that take only the sender and the frame.
  auto add_addressed = [](std::string_view type, Addressed h) {
    (void)handlers::set_task(type, [h](TaskInput in) { return h(std::move(in.sender), std::move(in.frame)); });
  };
  add_addressed("acp_session_open", &session::open);
  add_addressed("acp_session_close", &session::close);
  add_addressed("acp_config_get", &session::config_get);
  add_addressed("acp_config_set", &session::config_set);
  add_addressed("acp_config_options", &session::config_options);
  (void)handlers::set_task("acp_list", [rows = std::move(rows)](TaskInput in) {
    return turn::list(std::move(in.ctx), std::move(in.sender), std::move(in.frame), rows);
  });
}

}  // namespace reda_vovu_zira::ws::acp
