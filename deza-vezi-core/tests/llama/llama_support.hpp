// The inference server stand-in wired into the process: the server variable
// and the stand-in's folder set through the environment override (as the
// node's reconciliation does), short start and read bounds, and a model file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "llama/discovery.hpp"
#include "llama/server.hpp"
#include "proc/env.hpp"
#include "testkit/llama_standin.hpp"
#include "testkit/testkit.hpp"

namespace llama_support {

using namespace std::chrono_literals;
namespace dv = reda_vovu_zira;

inline dv::llama::server::Limits short_limits() {
  dv::llama::server::Limits l;
  l.health_deadline = 5s;
  l.health_poll = 20ms;
  l.health_request = 1s;
  l.connect = 1s;
  l.read = 2s;
  return l;
}

class StandinEnv {
 public:
  StandinEnv() {
    dv::proc::env::set(dv::llama::discovery::kServerVar, testkit::LlamaStandin::program().string());
    dv::proc::env::set("LLAMA_STANDIN_DIR", standin.dir().string());
    dv::llama::server::set_limits(short_limits());
    dv::llama::server::allow_starts();
    testkit::write_file(model, "not a real model");
  }
  ~StandinEnv() {
    dv::proc::env::revert(dv::llama::discovery::kServerVar);
    dv::proc::env::revert("LLAMA_STANDIN_DIR");
    dv::llama::server::set_limits({});
    dv::llama::server::allow_starts();
  }
  StandinEnv(const StandinEnv&) = delete;
  StandinEnv& operator=(const StandinEnv&) = delete;

  testkit::LlamaStandin standin;
  testkit::TempDir tmp;
  std::filesystem::path model = tmp / "model.gguf";
};

// The arguments of a recorded start after "--port" and the port.
inline std::vector<std::string> args_after_port(const dv::json::Json& run) {
  std::vector<std::string> args = run["args"].get<std::vector<std::string>>();
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--port") return {args.begin() + static_cast<long>(i) + 2, args.end()};
  return {};
}

// Scripts the stand-in to stream the content pieces "a" and "b" and then
// pause for 30 s, and raises the read bound to 60 s: only the test ends
// that stream (by abandoning the servers).
inline void two_pieces_then_a_pause(StandinEnv& env) {
  env.standin.script(dv::json::Json{{"chat",
                                     {{"lines",
                                       {R"(data: {"choices":[{"delta":{"content":"a"}}]})",
                                        R"(data: {"choices":[{"delta":{"content":"b"}}]})"}},
                                      {"stall_ms", 30000}}}});
  auto lim = short_limits();
  lim.read = std::chrono::seconds(60);
  dv::llama::server::set_limits(lim);
}

}  // namespace llama_support
