// One round of "mcp" requests sent by the local test service over a presence
// link and the wait for every reply, for the benchmarks that drive a node's
// socket MCP server. The position among the service's recorded frames is
// carried from round to round, so a round looks only at the frames it caused.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "json.hpp"
#include "testkit/service.hpp"

namespace bench_support {

struct ServiceRounds {
  testkit::Service& svc;
  std::uint64_t conn = 0;
  std::uint64_t next_id = 1;
  std::size_t next_frame = 0;
  bool told = false;  // the first failure is shown on stderr

  bool failed(const std::string& why) {
    if (!told) std::fprintf(stderr, "round failed: %s\n", why.c_str());
    told = true;
    return false;
  }

  // Sends `count` requests at once (echo calls, or `method` without
  // parameters) and waits for every reply.
  bool round(std::size_t count, const std::string& method = "tools/call") {
    using reda_vovu_zira::json::Json;
    const std::uint64_t first = next_id;
    std::vector<testkit::Step> steps;
    for (std::size_t i = 0; i < count; ++i) {
      Json payload{{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", method}};
      if (method == "tools/call") payload["params"] = Json{{"name", "echo"}, {"arguments", {{"message", "ping"}}}};
      steps.push_back(testkit::Step::json(Json{{"type", "mcp"}, {"payload", std::move(payload)}}));
    }
    // One action for the whole burst, so the frames leave back to back.
    if (!svc.run_steps(conn, std::move(steps))) return failed("the service could not send");
    std::size_t seen = 0;
    while (seen < count) {
      auto f = svc.wait_frame([](const testkit::Frame& fr) { return fr.is_action("mcp"); }, next_frame,
                              std::chrono::seconds(10));
      if (!f) return failed("no reply within 10 s");
      next_frame = f->seq + 1;
      auto j = f->json();
      if (!j || !(*j)["payload"].contains("result")) return failed(f->data.substr(0, 300));
      auto id = (*j)["payload"]["id"].get<std::uint64_t>();
      if (id >= first && id < next_id) ++seen;
    }
    return true;
  }
};

}  // namespace bench_support
