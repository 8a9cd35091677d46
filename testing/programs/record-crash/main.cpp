// record-crash MODE DIR [ARGS]
//   hold DIR                 open the record, print "ready", keep it until stdin closes
//   open DIR [STEP]          open the record (dying at STEP of its first write), print "ok"
//   save DIR MARKER [STEP]   open, then save a context whose dossier carries MARKER,
//                            dying by SIGKILL right after STEP of that write
//   turn DIR [STEP]          admit turn "t1" of agent "a", conversation "c", start it,
//                            stream three events and finish it; prints "admitted {id}"
//                            first. STEP kills it with SIGKILL: "admitted", "started",
//                            "streaming", or "finish:{write step}" inside the terminal write
// Failures print the error text on stdout and exit 1.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "acp/record/admission.hpp"
#include "acp/record/clock.hpp"
#include "acp/record/journal.hpp"
#include "acp/record/registry.hpp"

namespace record = reda_vovu_zira::acp::record;

namespace {

std::string g_step;

void die_at(std::string_view step) {
  if (step == g_step) std::raise(SIGKILL);
}

int report(const std::string& text) {
  std::cout << text << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return report("usage: record-crash MODE DIR [ARGS]");
  std::string mode = argv[1];
  std::string dir = argv[2];
  if (mode == "open" && argc > 3) {
    g_step = argv[3];
    record::journal::set_step_hook(die_at);
  }
  auto rec = record::shared(dir);
  if (!rec.ok()) return report(rec.error());
  if (mode == "hold") {
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  if (mode == "open") {
    std::cout << "ok" << std::endl;
    return 0;
  }
  if (mode == "save" && argc > 3) {
    if (argc > 4) {
      g_step = argv[4];
      record::journal::set_step_hook(die_at);
    }
    reda_vovu_zira::json::Json dossier = {{"id", "session-1"}, {"marker", argv[3]}};
    auto saved = (*rec)->save_context("agent", "conversation", std::string(64, 'a'), dossier);
    if (!saved.ok()) return report(saved.error());
    std::cout << "ok" << std::endl;
    return 0;
  }
  if (mode == "turn") {
    std::string step = argc > 3 ? argv[3] : "";
    auto kill_at = [&](std::string_view here) {
      if (step == here) std::raise(SIGKILL);
    };
    record::admission::Request request;
    request.issued_at_ms = record::now_ms();
    request.agent = "a";
    request.conversation = "c";
    request.turn = "t1";
    request.prompt = "hello";
    auto admitted = (*rec)->admit(request);
    if (!admitted.ok()) return report(admitted.error());
    auto* recording = std::get_if<record::Recording>(&*admitted);
    if (recording == nullptr) return report("already retained");
    std::cout << "admitted " << recording->result_id() << std::endl;
    kill_at("admitted");
    auto usage = reda_vovu_zira::acp::usage::SessionUsage::create("sess-1", "adapter 1.0");
    if (!usage.ok()) return report(usage.error());
    auto started = (*rec)->start_session(recording->result_id(), *usage);
    if (!started.ok()) return report(started.error());
    kill_at("started");
    for (int i = 0; i < 3; ++i) {
      (*rec)->chunk(recording->result_id(), "part ");
      if (!(*rec)->event("a", "c", "t1", reda_vovu_zira::json::Json{{"n", i}})) return report("event dropped");
    }
    kill_at("streaming");
    if (step.starts_with("finish:")) {
      g_step = step.substr(7);
      record::journal::set_step_hook(die_at);
    }
    auto done = recording->finish(record::Completed{"sess-1", "end_turn", std::nullopt});
    if (!done || done->contains("error_reason")) return report(done ? done->dump() : "not running");
    std::cout << "ok" << std::endl;
    return 0;
  }
  return report("unknown mode " + mode);
}
