/*
 * Handles "acp_profile" frames. The handler parses the frame's "request" member into a profile
 * Request and runs it through the host on the blocking pool. It answers with the Reply's JSON plus
 * "action" and "request_id".
 */
#include "ws/acp/profiles.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "acp/profile/request.hpp"
#include "rt/blocking.hpp"
#include "ws/acp/reply.hpp"

namespace reda_vovu_zira::ws::acp::profiles {

boost::asio::awaitable<void> handle(Ctx ctx, outbox::Sender sender, json::Json frame) {
  namespace request = reda_vovu_zira::acp::profile::request;
  constexpr std::string_view action = "acp_profile";
  auto request_id = field(frame, "request_id");
  if (!request_id) co_return;
  json::Json body = nullptr;
  // A found request_id implies the frame is an object; an absent "request" reaches read as null.
  if (auto it = frame.find("request"); it != frame.end()) body = *it;
  auto req = request::Request::read(body);
  if (!req) {
    // Any parse failure gets the fixed invalid-request text and code, not the parser's detail.
    fail(sender, action, *request_id, request::kInvalidRequest, std::string(request::kInvalidRequestCode));
    co_return;
  }
  auto job = [events = ctx.events, r = std::move(req).value()]() mutable
      -> Result<request::Reply> {
    // A missing host is reported with the same generic text as a pool failure.
    if (!events) return reda_vovu_zira::fail("profile operation failed");
    return events->acp_profile_request(std::move(r));
  };
  auto ex = co_await boost::asio::this_coro::executor;
  auto task = rt::spawn_blocking(ex, std::move(job));
  auto done = co_await task.join();
  if (!done.ok()) {
    fail(sender, action, *request_id, "profile operation failed");
    co_return;
  }
  auto& answer = done.value();
  if (!answer.ok()) {
    // The host's own error text is passed through, so code_of can still extract an acp_ or
    // auth_profile_ code from it.
    fail(sender, action, *request_id, answer.error());
    co_return;
  }
  json::Json r = answer.value().json();
  r["action"] = std::string(action);
  r["request_id"] = *request_id;
  send(sender, r);
}

}  // namespace reda_vovu_zira::ws::acp::profiles
