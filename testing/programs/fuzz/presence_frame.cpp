// The presence link's frame router and the MCP request table's admission.
// Each input line is one text frame: the router's choice agrees with the
// table for the frame's type, and a frame written back chooses the same; the
// "mcp" frames' payloads go through the admission rules of one table (small
// limits), which never run two requests under one key, never hold more than
// the limit, refuse with a response that names the request's id, and cancel
// only by the key of the cancelled request.
#include <set>
#include <string>

#include "check.hpp"
#include "json.hpp"
#include "ws/client/router.hpp"
#include "ws/mcp_admission.hpp"

namespace json = reda_vovu_zira::json;
namespace client = reda_vovu_zira::ws::client;
namespace admission = reda_vovu_zira::ws::mcp_requests;

namespace {

void check_routed(std::string_view text, const client::Routed& r) {
  if (r.handling == client::Handling::host) {
    FUZZ_CHECK(r.type.empty());
    if (r.frame.is_object() && r.frame.contains("type") && r.frame["type"].is_string())
      FUZZ_CHECK(client::handling_of(r.frame["type"].get<std::string>()) == client::Handling::host);
  } else {
    FUZZ_CHECK(!r.type.empty());
    FUZZ_CHECK(r.frame.is_object() && r.frame["type"] == std::string(r.type));
    FUZZ_CHECK(client::handling_of(r.type) == r.handling);
  }
  auto again = client::route_frame(json::compact(r.frame));
  FUZZ_CHECK(again && again->frame == r.frame && again->handling == r.handling && again->type == r.type);
  (void)text;
}

struct Table {
  admission::Limits limits{.max_in_flight = 4, .max_id_bytes = 16};
  std::set<std::string> held;

  void admit(const json::Json& message) {
    using Kind = admission::Admission::Kind;
    const auto a = admission::admit(
        message, [this](const std::string& key) { return held.contains(key); }, held.size(), limits);
    switch (a.kind) {
      case Kind::ignore: FUZZ_CHECK(a.key.empty()); return;
      case Kind::cancel: {
        const auto& id = message.at("params").at("requestId");
        FUZZ_CHECK(admission::request_key(id, limits) == a.key);
        held.erase(a.key);
        return;
      }
      case Kind::refuse: {
        FUZZ_CHECK(held.size() >= limits.max_in_flight && !held.contains(a.key));
        const json::Json reply = admission::too_many(message.at("id"));
        auto back = json::read(json::compact(reply));
        FUZZ_CHECK(back && (*back)["id"] == message.at("id") && (*back)["error"]["code"] == admission::kTooManyCode);
        return;
      }
      case Kind::run: {
        const json::Json& id = message.at("id");
        FUZZ_CHECK(admission::request_key(id, limits) == a.key);
        FUZZ_CHECK(id.is_number_integer() || (id.is_string() && id.get_ref<const std::string&>().size() <= 16));
        auto key_value = json::read(a.key);
        FUZZ_CHECK(key_value && *key_value == id);
        FUZZ_CHECK(held.insert(a.key).second);
        FUZZ_CHECK(held.size() <= limits.max_in_flight);
        return;
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::text_of(data, size);
  Table table;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view text = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

    auto routed = client::route_frame(text);
    FUZZ_CHECK(routed.has_value() == json::read(text).has_value());
    if (!routed) continue;
    check_routed(text, *routed);
    if (routed->handling == client::Handling::mcp) {
      auto p = routed->frame.find("payload");
      table.admit(p == routed->frame.end() ? json::Json(nullptr) : *p);
    }
  }
  return 0;
}
