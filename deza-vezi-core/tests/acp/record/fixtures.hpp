// Helpers shared by the conversation record tests: entries and contexts with
// valid identities, state files written by hand, and the record-crash helper.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "acp/record/clock.hpp"
#include "acp/record/journal.hpp"
#include "acp/record/records.hpp"
#include "testkit/testkit.hpp"

namespace record_test {

namespace record = reda_vovu_zira::acp::record;
using reda_vovu_zira::json::Json;

inline std::string hex64(char c = 'a') { return std::string(64, c); }

// A queued turn: valid identity, created now, nothing else.
inline record::Entry entry(std::string agent, std::string conversation, std::string turn) {
  record::Entry e;
  e.agent = std::move(agent);
  e.conversation = std::move(conversation);
  e.turn = std::move(turn);
  e.result_id = *record::new_id();
  e.generation = 1;
  e.payload_hash = hex64('b');
  e.prompt = std::make_shared<const std::string>("hello");
  e.created = record::now_ms();
  e.tools = record::Cow<record::tools::Checkpoint>(record::tools::Checkpoint::started());
  return e;
}

// A finished turn (stop reason "end_turn").
inline record::Entry finished(std::string agent, std::string conversation, std::string turn) {
  auto e = entry(std::move(agent), std::move(conversation), std::move(turn));
  e.finish(record::Completed{"sess", "end_turn", std::nullopt});
  return e;
}

inline record::State state_with(std::vector<record::Entry> entries) {
  record::State s;
  for (auto& e : entries) s.entries.emplace_back(std::move(e));
  return s;
}

// Opens the journal of `dir` outside the registry (so a test can close it again).
inline std::shared_ptr<record::Records> open_records(const std::filesystem::path& dir) {
  auto opened = record::journal::Journal::open(dir);
  if (!opened.ok()) throw std::runtime_error(opened.error());
  return std::make_shared<record::Records>(std::move(opened->first), std::move(opened->second));
}

// The helper is built beside the test program's component folder.
inline std::filesystem::path crash_helper() {
  auto tests = std::filesystem::read_symlink("/proc/self/exe");
  return tests.parent_path().parent_path() / "testing" / "programs" / "record-crash" / "record-crash";
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::filesystem::path golden(const std::string& name) {
  return testkit::source_dir() / "deza-vezi-core" / "tests" / "acp" / "record" / "golden" / name;
}

}  // namespace record_test
