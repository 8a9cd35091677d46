/*
 * Tests Journal::open and Journal::write on a record directory. Opening creates the directory,
 * state file and lock file privately, or refuses links, non-regular files, and corrupt, oversized
 * or deeply nested states with exact error texts while leaving the file untouched. Older forms are
 * rewritten in the current form, entry capacities are enforced, and turns left unfinished become
 * uncertain failures on open. A second owner is refused through the lock, and writes replace the
 * state through state.tmp. Small helpers write state files by hand, reduce an open to one
 * comparable string, and list the process's open descriptors through /proc/self/fd.
 */
#include "acp/record/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "acp/record/context.hpp"
#include "fixtures.hpp"
#include "host/closer.hpp"
#include "journal_lock.hpp"

namespace journal_test {

namespace {

using namespace record_test;
namespace fs = std::filesystem;

// Writes `text` as the state file of a fresh record directory.
fs::path dir_with_state(const testkit::TempDir& tmp, const std::string& text, const std::string& lock = "ACP1") {
  // The default lock text marks the record as initialised, so a state file that is missing there
  // counts as corrupt, not new.
  fs::path dir = tmp / "acp-turns";
  fs::create_directories(dir);
  testkit::write_file(dir / "state.json", text);
  testkit::write_file(dir / "journal.lock", lock);
  return dir;
}

// ,"prompt":"ppp…" with `n` letters.
std::string prompt_member(std::size_t n) {
  // The budget test counts the JSON string form, so n letters here make n plus two bytes.
  std::string m = ",\"prompt\":\"";
  m.append(n, 'p');
  m += '"';
  return m;
}

std::string open_error(const fs::path& dir) {
  auto opened = record::journal::Journal::open(dir);
  // Success becomes "opened" so each case compares a single string.
  return opened.ok() ? std::string("opened") : opened.error();
}

// What the descriptors of this process that name a state file of `dir` point
// at (a file whose name is gone reads "... (deleted)").
std::vector<std::string> open_state_files(const fs::path& dir) {
  std::vector<std::string> out;
  // Each descriptor's target is read through its /proc link; errors are skipped, because an entry
  // can close while the directory is read.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    // The "state" prefix matches state.json, state.tmp and deleted files whose names still start
    // with it.
    if (!ec && target.starts_with((dir / "state").string())) out.push_back(target);
  }
  return out;
}

// The journal of a new record directory with its state.
std::pair<record::journal::Journal, record::State> opened_journal(const fs::path& dir) {
  auto opened = record::journal::Journal::open(dir);
  // A failed open throws so the test stops at once instead of using an empty journal.
  if (!opened.ok()) throw std::runtime_error(opened.error());
  return std::move(opened).value();
}

// Writes `state` with a new admission floor and checks the file it left.
void write_floor(record::journal::Journal& journal, record::State& state, std::uint64_t floor, const fs::path& dir) {
  // A changed floor gives each write a different text to compare.
  state.admission_floor_ms = floor;
  ASSERT_TRUE(journal.write(state).ok());
  EXPECT_EQ(testkit::read_file(dir / "state.json"), state.text());
  EXPECT_EQ(mode_of(dir / "state.json"), 0600u);
  // symlink_status makes a leftover link count as well, even when it dangles.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "state.tmp")));
}

// Every missing parent is created with mode 0700; the new state equals the golden file: version 3,
// no entries, no contexts, floor 0.
TEST(Journal, NewDirectoryIsCreatedPrivateWithANewStateAndAnInitialisedLock) {
  testkit::TempDir tmp;
  fs::path dir = tmp / "profile" / "deeper" / "acp-turns";
  auto opened = record::journal::Journal::open(dir);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp / "profile"), 0700u);
  EXPECT_EQ(mode_of(dir / "state.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "journal.lock"), 0600u);
  EXPECT_EQ(testkit::read_file(dir / "state.json"), testkit::read_file(golden("new_state.json")));
  EXPECT_EQ(testkit::read_file(dir / "journal.lock"), "ACP1");
  EXPECT_FALSE(fs::exists(dir / "state.tmp"));
  const auto& state = opened->second;
  EXPECT_EQ(state.version, 3u);
  EXPECT_TRUE(state.entries.empty());
  EXPECT_TRUE(state.contexts.empty());
  EXPECT_EQ(state.admission_floor_ms, 0u);
}

// Open restores mode 0700 on an existing directory that was open to all.
TEST(Journal, ExistingDirectoryGetsItsModeBackAndLockFileKeepsItsTail) {
  testkit::TempDir tmp;
  fs::path dir = tmp / "acp-turns";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  testkit::write_file(dir / "journal.lock", "");
  ASSERT_TRUE(record::journal::Journal::open(dir).ok());
  EXPECT_EQ(mode_of(dir), 0700u);
  // An initialised lock file keeps whatever follows the mark.
  testkit::write_file(dir / "journal.lock", "XXXXtail");
  ASSERT_TRUE(record::journal::Journal::open(dir).ok());
  EXPECT_EQ(testkit::read_file(dir / "journal.lock"), "ACP1tail");
}

// A symlinked root is refused, even when written with a trailing slash, and a regular file in its
// place fails with the system's text.
TEST(Journal, RefusesLinksAndMissingSnapshots) {
  testkit::TempDir tmp;
  fs::path real = tmp / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, tmp / "link");
  EXPECT_EQ(open_error(tmp / "link"), "acp_journal_open: the journal root must be a directory, not a symlink");
  EXPECT_EQ(open_error(tmp / "link/"), "acp_journal_open: the journal root must be a directory, not a symlink");
  testkit::write_file(tmp / "file", "x");
  EXPECT_EQ(open_error(tmp / "file"), "acp_journal_open: File exists");

  // state.json removed behind an initialised record.
  fs::path dir = tmp / "acp-turns";
  ASSERT_TRUE(record::journal::Journal::open(dir).ok());
  fs::remove(dir / "state.json");
  // An initialised lock with no state file means the snapshot was lost.
  EXPECT_EQ(open_error(dir), "acp_journal_corrupt: initialized profile is missing its snapshot");
  // The same with a lock file that was never initialised: a new record.
  testkit::write_file(dir / "journal.lock", "");
  // Emptying the lock turns the same directory into a new record.
  EXPECT_EQ(open_error(dir), "opened");

  // A link to a valid state file is not read.
  fs::rename(dir / "state.json", tmp / "elsewhere.json");
  fs::create_symlink(tmp / "elsewhere.json", dir / "state.json");
  // The state file is opened without following links, so the system reports a symlink loop.
  EXPECT_EQ(open_error(dir), "acp_journal_read: Too many levels of symbolic links");

  // Not a regular file (a directory, a FIFO that must not block the open).
  fs::remove(dir / "state.json");
  fs::create_directory(dir / "state.json");
  EXPECT_EQ(open_error(dir), "acp_journal_read: expected a regular snapshot file");
  fs::remove(dir / "state.json");
  // A FIFO is refused by the regular-file check without the open blocking on it.
  ASSERT_EQ(::mkfifo((dir / "state.json").c_str(), 0600), 0);
  EXPECT_EQ(open_error(dir), "acp_journal_read: expected a regular snapshot file");
}

// A full golden state survives open and write-back byte for byte, with its entries, contexts, tool
// calls and session.
TEST(Journal, GoldenStateIsReadAndWrittenBackByteForByte) {
  testkit::TempDir tmp;
  std::string text = testkit::read_file(golden("full_state.json"));
  fs::path dir = dir_with_state(tmp, text);
  auto opened = record::journal::Journal::open(dir);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(testkit::read_file(dir / "state.json"), text);
  EXPECT_EQ(opened->second.text(), text);
  const auto& s = opened->second;
  ASSERT_EQ(s.entries.size(), 3u);
  ASSERT_EQ(s.contexts.size(), 2u);
  EXPECT_EQ(s.entries[0]->tools->calls.size(), 2u);
  ASSERT_TRUE(s.entries[2]->session);
  EXPECT_EQ(s.entries[2]->session->adapter_info, "codex-acp 0.3.1");
  // Loaded turns have no replay window to offer.
  EXPECT_FALSE(s.entries[0]->window->available);
}

// Open reads the older form and writes back the current form at once, as the comment below lists.
TEST(Journal, OlderFormsAreReadAndWrittenInTheCurrentForm) {
  testkit::TempDir tmp;
  fs::path dir = dir_with_state(tmp, testkit::read_file(golden("legacy_input.json")));
  auto opened = record::journal::Journal::open(dir);
  ASSERT_TRUE(opened.ok()) << opened.error();
  // Positional records, "legacy_claimed", unknown keys and unsorted calls in;
  // object records, "conversation_claimed", no unknown keys, sorted calls and a
  // spent briefing (dossier without "instance") out; the version stays 1.
  EXPECT_EQ(testkit::read_file(dir / "state.json"), testkit::read_file(golden("legacy_output.json")));
}

TEST(Journal, CorruptStatesAreRefusedWithTheirTexts) {
  // A minimal valid entry; extra_members are spliced in before its closing brace.
  auto entry_json = [](std::string extra_members) {
    return R"({"agent":"a","conversation":"c","turn":"t","result_id":"0123456789abcdef0123456789abcdef","generation":1,)"
           R"("payload_hash":")" + hex64('1') + R"(","created":5,"conversation_claimed":false)" + extra_members + "}";
  };
  // Builds a state of the given version with the entries and contexts spliced in.
  auto state = [](std::string entries, int version = 3, std::string contexts = "[]") {
    return "{\"version\":" + std::to_string(version) + ",\"entries\":[" + entries +
           "],\"admission_floor_ms\":0,\"contexts\":" + contexts + "}";
  };
  const std::string finished = R"(,"ended":9,"terminal":{"text":"","text_truncated":false,"stop_reason":"end_turn"})";
  const std::string session =
      R"(,"session":{"session_id":"s","session_epoch":"0123456789abcdef0123456789abcdef"})";
  const std::string capacity = "acp_journal_corrupt: unsupported version or record capacity";
  const std::string invalid = "acp_journal_corrupt: invalid retained record";
  struct Case {
    std::string name, text, expected;
  };
  // "version beyond u32" replaces character 11, the 0 after "version":, with 4294967296, one past
  // the largest u32. The replace() cases work the same way. Dropping character 10 empties the
  // agent. Dropping a char from the second "0123456789abcdef" leaves a 31-character result id. The
  // two "repeated" cases vary only the result id or only the turn.
  std::vector<Case> cases = {
      {"version 0", state("", 0), capacity},
      {"version 4", state("", 4), capacity},
      {"version beyond u32", state("", 0).replace(11, 1, "4294967296"),
       "acp_journal_corrupt: invalid value: integer `4294967296`, expected u32"},
      {"not a record", "5", "acp_journal_corrupt: invalid type: integer `5`, expected struct State"},
      {"short positional state", "[3]", "acp_journal_corrupt: invalid length 1, expected struct State with 4 elements"},
      {"long positional state", "[3,[],0,[],1]", "acp_journal_corrupt: invalid length 5, expected fewer elements in array"},
      {"trailing text", state("") + " x", ""},
      {"byte order mark", "\xEF\xBB\xBF" + state(""), ""},
      {"missing floor", R"({"version":3,"entries":[]})", "acp_journal_corrupt: missing field `admission_floor_ms`"},
      {"duplicate key", R"({"version":3,"version":3,"entries":[],"admission_floor_ms":0})",
       "acp_journal_corrupt: duplicate field `version`"},
      {"both claim keys", state(entry_json(",\"legacy_claimed\":true")),
       "acp_journal_corrupt: duplicate field `conversation_claimed`"},
      {"fractional integer", state(entry_json(",\"last_sequence\":1.0")),
       "acp_journal_corrupt: invalid type: floating point `1.0`, expected u64"},
      {"negative integer", state(entry_json(",\"started\":-1")),
       "acp_journal_corrupt: invalid value: integer `-1`, expected u64"},
      {"prompt of another type", state(entry_json(",\"prompt\":5")),
       "acp_journal_corrupt: invalid type: integer `5`, expected a string"},
      {"empty agent", state(entry_json("").replace(10, 1, "")), invalid},
      {"zero generation", state(entry_json("").replace(entry_json("").find("\"generation\":1"), 14, "\"generation\":0")),
       invalid},
      {"short result id", state(entry_json("").replace(entry_json("").find("0123456789abcdef\""), 1, "")), invalid},
      {"issued at zero", state(entry_json(",\"issued_at_ms\":0")), invalid},
      {"repeated turn", state(entry_json("") + "," + entry_json("").replace(entry_json("").find("0123"), 4, "9999")),
       invalid},
      {"repeated result id",
       state(entry_json("") + "," + entry_json("").replace(entry_json("").find("\"turn\":\"t\""), 10, "\"turn\":\"u\"")),
       invalid},
      {"released with terminal", state(entry_json(finished + ",\"released\":\"acknowledged\"")), invalid},
      {"released without end", state(entry_json(",\"released\":\"expired\"")), invalid},
      {"released for another reason", state(entry_json(",\"ended\":9,\"released\":\"gone\"")), invalid},
      {"ended without terminal", state(entry_json(",\"ended\":9")), invalid},
      {"terminal without end",
       state(entry_json(R"(,"terminal":{"text":"","text_truncated":false,"stop_reason":"end_turn"})")), invalid},
      {"terminal with an unknown member",
       state(entry_json(R"(,"ended":9,"terminal":{"text":"","text_truncated":false,"error":"x"})")), invalid},
      {"terminal with both reasons",
       state(entry_json(
           R"(,"ended":9,"terminal":{"text":"","text_truncated":false,"stop_reason":"a","error_reason":"b"})")),
       invalid},
      {"terminal without text",
       state(entry_json(R"(,"ended":9,"terminal":{"text_truncated":false,"stop_reason":"a"})")), invalid},
      {"terminal session id in version 1",
       state(entry_json(
                 R"(,"ended":9,"terminal":{"text":"","text_truncated":false,"stop_reason":"a","session_id":"s"})"),
             1),
       invalid},
      {"session in version 1", state(entry_json(session), 1), invalid},
      {"session id beside a session",
       state(entry_json(
           session + R"(,"ended":9,"terminal":{"text":"","text_truncated":false,"stop_reason":"a","session_id":"s"})")),
       invalid},
      {"invalid session", state(entry_json(R"(,"session":{"session_id":"","session_epoch":"x"})")), invalid},
      {"bad session binding", state(entry_json(",\"session_binding\":\"abc\"")), invalid},
      {"bad parent identity",
       state(entry_json(R"(,"continued_from":{"turn_id":"t","result_id":"x","generation":1,"binding":"y"})")), invalid},
      {"call that is not an object",
       state(entry_json(R"(,"tools":{"observed":true,"truncated":false,"calls":{"k":1}})")), invalid},
      {"prompt over its budget", state(entry_json(prompt_member(131071))), invalid},
      {"context with a bad binding",
       state("", 3, R"([{"agent":"a","conversation":"c","binding":"x","dossier":{}}])"), capacity},
      {"context dossier not an object",
       state("", 3, R"([{"agent":"a","conversation":"c","binding":")" + hex64() + R"(","dossier":[]}])"), capacity},
  };
  // Each case gets a fresh directory so no earlier failure can affect it.
  for (const auto& c : cases) {
    testkit::TempDir tmp;
    fs::path dir = dir_with_state(tmp, c.text);
    std::string got = open_error(dir);
    // An empty expectation checks only the corrupt prefix, for texts whose exact parser message is
    // not pinned.
    if (c.expected.empty()) {
      EXPECT_TRUE(got.starts_with("acp_journal_corrupt: ")) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    // A state file that does not load is never replaced.
    EXPECT_EQ(testkit::read_file(dir / "state.json"), c.text) << c.name;
  }

  // The same texts that are refused in version 1 load in version 2 and 3.
  for (int version : {2, 3}) {
    testkit::TempDir tmp;
    EXPECT_EQ(open_error(dir_with_state(tmp, state(entry_json(session), version))), "opened");
  }
  // The prompt budget counts the JSON string form: 131070 bytes plus two quotes fit.
  testkit::TempDir tmp;
  // 131070 letters plus two quotes make 131072 bytes and load; one more letter is refused.
  EXPECT_EQ(open_error(dir_with_state(tmp, state(entry_json(prompt_member(131070))))),
            "opened");
}

// A state file nested deeper than 128 levels is refused with its parse error,
// however small: reading, copying or writing it back would overflow the stack.
TEST(Journal, DeeplyNestedStatesAreRefusedAsCorrupt) {
  // The file has three levels above the dossier (state, contexts, context) plus the dossier object
  // and depth − 1 arrays, so depth d nests 3 + d levels in all: 126 gives 129.
  auto with_dossier = [](std::size_t dossier_depth) {
    std::string inner(dossier_depth - 1, '[');
    inner += std::string(dossier_depth - 1, ']');
    return R"({"version":3,"entries":[],"admission_floor_ms":0,"contexts":[{"agent":"a","conversation":"c","binding":")" +
           hex64() + R"(","dossier":{"d":)" + inner + "}}]}";
  };
  // Returns the one-based column of the bracket that opens level 129, the place the error must
  // name.
  auto column_of_129th = [](const std::string& text) {  // no brackets inside strings here
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((text[i] == '[' || text[i] == '{') && ++depth == 129) return i + 1;
      if (text[i] == ']' || text[i] == '}') --depth;
    }
    return std::size_t{0};
  };
  // One case just over the bound and one far over it; both are refused at the same column.
  for (std::size_t depth : {std::size_t{126}, std::size_t{65'533}}) {
    const std::string text = with_dossier(depth);
    testkit::TempDir tmp;
    fs::path dir = dir_with_state(tmp, text);
    EXPECT_EQ(open_error(dir), "acp_journal_corrupt: nesting deeper than 128 levels at line 1, column " +
                                   std::to_string(column_of_129th(text)))
        << depth;
    EXPECT_EQ(testkit::read_file(dir / "state.json"), text);
  }
  // 125 levels of dossier make 128 in the file: it opens.
  testkit::TempDir tmp;
  EXPECT_EQ(open_error(dir_with_state(tmp, with_dossier(125))), "opened");
}

// Found by fuzzing: the JSON library ends its input at a NUL byte, so a state
// file with bytes after a NUL (a torn or tampered write) read as its first
// part. Refused as corrupt instead, and left as it was.
TEST(Journal, StateWithANulByteIsRefusedAsCorrupt) {
  const std::string good = R"({"version":3,"entries":[],"admission_floor_ms":0,"contexts":[]})";
  for (const std::string& text : {good + std::string("\0garbage", 8), good + std::string(1, '\0'),
                                  std::string(R"({"version":3,)") + std::string(1, '\0') + "\n"}) {
    testkit::TempDir tmp;
    fs::path dir = dir_with_state(tmp, text);
    EXPECT_EQ(open_error(dir), "acp_journal_corrupt: a NUL byte at line 1, column " +
                                   std::to_string(text.find('\0') + 1));
    EXPECT_EQ(testkit::read_file(dir / "state.json"), text);
  }
}

TEST(Journal, EntryAndUnreleasedCapacities) {
  // The first `unreleased` entries stay unreleased and the rest are acknowledged.
  auto states = [](std::size_t total, std::size_t unreleased) {
    record::State s;
    for (std::size_t i = 0; i < total; ++i) {
      auto e = finished("a", "c", "t" + std::to_string(i));
      if (i >= unreleased) e.release("acknowledged");
      s.entries.emplace_back(std::move(e));
    }
    return s.text();
  };
  struct Case {
    std::size_t total, unreleased;
    bool loads;
  };
  // At most 1024 entries and at most 256 unreleased load; one more of either is refused.
  for (auto c : std::vector<Case>{{1024, 10, true}, {1025, 10, false}, {256, 256, true}, {257, 257, false}}) {
    testkit::TempDir tmp;
    std::string got = open_error(dir_with_state(tmp, states(c.total, c.unreleased)));
    EXPECT_EQ(got, c.loads ? "opened" : "acp_journal_corrupt: unsupported version or record capacity")
        << c.total << "/" << c.unreleased;
  }
}

// Large buffers are slow to materialise on small machines: the file is written
// in chunks and the padded states are built once each.
TEST(Journal, SnapshotSizeBoundOnRead) {
  const std::size_t limit = record::journal::kMaxSnapshotBytes;
  const std::string base = testkit::read_file(golden("new_state.json"));
  // Pads a new state with spaces, which keep it valid JSON, up to `total` bytes in 1 MiB chunks.
  auto padded_file = [&](const fs::path& dir, std::size_t total) {
    fs::create_directories(dir);
    testkit::write_file(dir / "journal.lock", "ACP1");
    std::ofstream f(dir / "state.json", std::ios::binary);
    f << base;
    const std::string chunk(1 << 20, ' ');
    for (std::size_t left = total - base.size(); left > 0;) {
      std::size_t n = std::min(left, chunk.size());
      f.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  };
  testkit::TempDir tmp;
  // Exactly the limit opens; one byte more fails on read.
  padded_file(tmp / "exact", limit);
  EXPECT_EQ(open_error(tmp / "exact"), "opened");
  padded_file(tmp / "over", limit + 1);
  EXPECT_EQ(open_error(tmp / "over"), "acp_journal_read: snapshot exceeds 40 MiB");
}

TEST(Journal, SnapshotSizeBoundOnWrite) {
  const std::size_t limit = record::journal::kMaxSnapshotBytes;
  testkit::TempDir tmp;
  fs::path dir = tmp / "acp-turns";
  auto opened = record::journal::Journal::open(dir);
  ASSERT_TRUE(opened.ok());
  auto& journal = opened->first;
  auto sized = [&](std::size_t pad) {
    Json dossier = Json::object();
    dossier["pad"] = std::string(pad, 'x');
    record::State s;
    s.contexts.emplace_back(record::context::Context("a", "c", hex64(), std::move(dossier), 0));
    return s;
  };
  // An empty pad gives the fixed overhead; each 'x' adds one byte, so limit − overhead fills the
  // file exactly.
  const std::size_t overhead = sized(0).text().size();
  ASSERT_TRUE(journal.write(sized(limit - overhead)).ok());
  EXPECT_EQ(fs::file_size(dir / "state.json"), limit);
  // One byte over fails with a capacity error and leaves the previous file at the limit.
  auto over = journal.write(sized(limit - overhead + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "acp_journal_capacity: snapshot exceeds 40 MiB");
  EXPECT_EQ(fs::file_size(dir / "state.json"), limit);
}

TEST(Journal, UnfinishedTurnsBecomeUncertainOnOpen) {
  testkit::TempDir tmp;
  fs::path dir = tmp / "acp-turns";
  std::string running_id, started_id;
  {
    // Both turns are installed unfinished: one queued and one started in a context's session.
    auto records = open_records(dir);
    record::State s;
    auto queued = entry("a", "conv", "t1");
    auto started = entry("a", "other", "t2");
    started.started = record::now_ms();
    running_id = queued.result_id;
    started_id = started.result_id;
    s.contexts.emplace_back(record::context::Context("a", "other", hex64(), Json{{"id", "s1"}}, 1));
    started.session_binding = record::context::session_binding(*s.contexts[0]);
    // A dossier that names no instance: its briefing counts as spent.
    s.contexts.emplace_back(record::context::Context("a", "third", hex64(), Json{{"briefing", "b"}}, 1));
    s.entries.emplace_back(std::move(queued));
    s.entries.emplace_back(std::move(started));
    ASSERT_TRUE(records->install(std::move(s)).ok());
  }
  // Taken before the reopen, so every end time written on open must be at or after it.
  auto before = record::now_ms();
  auto opened = record::journal::Journal::open(dir);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const auto& s = opened->second;
  for (const auto& e : s.entries) {
    ASSERT_TRUE(e->ended);
    EXPECT_GE(*e->ended, before);
    // Both the queued and the started turn end with the same uncertain terminal and empty text.
    EXPECT_EQ(*e->terminal, (Json{{"text", ""},
                                  {"text_truncated", false},
                                  {"error_reason",
                                   "acp_turn_uncertain: node restarted before recording a terminal result; work was "
                                   "not rerun"}}));
  }
  // The started turn's conversation keeps its interruption.
  const Json* interruption = s.contexts[0]->interruption();
  // contexts[0] is the started turn's conversation; the queued turn has no binding, so its
  // conversation gets nothing.
  ASSERT_NE(interruption, nullptr);
  EXPECT_EQ((*interruption)["result_id"], started_id);
  EXPECT_EQ((*interruption)["original_prompt"], "hello");
  // A dossier with no instance has its briefing spent to null on open.
  EXPECT_EQ(s.contexts[1]->dossier(), (Json{{"briefing", nullptr}}));
  // And that is what the file holds now.
  auto reread = record::journal::decode(testkit::read_file(dir / "state.json"));
  ASSERT_TRUE(reread.ok()) << reread.error();
  // Open wrote the converted state back, so rereading the file gives the same text.
  EXPECT_EQ(reread->text(), s.text());
}

TEST(Journal, SecondOwnerIsRefusedAsBusy) {
  testkit::TempDir tmp;
  fs::path dir = tmp / "acp-turns";
  auto records = open_records(dir);
  auto t0 = std::chrono::steady_clock::now();
  // A child process tries to open while this process holds the lock.
  auto child = testkit::run({crash_helper().string(), "open", dir.string()});
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.out,
            "acp_journal_busy: another node owns this profile, or locking is unavailable: lock acquisition failed "
            "because the operation would block\n");
  // The refusal comes only after at least 450 ms, so open keeps trying before it reports the
  // directory busy.
  EXPECT_GE(waited, std::chrono::milliseconds(450));
  // Dropping the records releases the lock, and the next child opens.
  records.reset();
  auto again = testkit::run({crash_helper().string(), "open", dir.string()});
  EXPECT_EQ(again.out, "ok\n");
}

TEST(Journal, LockFileThatCannotBeOpened) {
  testkit::TempDir tmp;
  fs::path dir = tmp / "acp-turns";
  fs::create_directories(dir);
  // A directory in the lock file's place fails with the system's text.
  fs::create_directory(dir / "journal.lock");
  EXPECT_EQ(open_error(dir), "acp_journal_lock: Is a directory");
}

TEST(Journal, ReplacedStateFilesAreAllReleasedAndOnlyTheCurrentOneStaysOpen) {
  testkit::TempDir tmp;
  fs::path dir = tmp / "acp-turns";
  auto [journal, state] = opened_journal(dir);
  // Five writes each replace state.json through state.tmp.
  for (std::uint64_t i = 1; i <= 5; ++i) write_floor(journal, state, i, dir);
  reda_vovu_zira::host::wait_closed();
  // After host::wait_closed, only the current state.json is still open; the files it replaced are
  // not.
  EXPECT_EQ(open_state_files(dir), std::vector<std::string>{(dir / "state.json").string()});
  // Closing the journal lets the current one go too.
  { auto closing = std::move(journal); }
  EXPECT_TRUE(open_state_files(dir).empty());
}

TEST(Journal, LeftoverTemporaryFileOrLinkIsReplacedNeverWrittenThrough) {
  testkit::TempDir tmp;
  fs::path dir = tmp / "acp-turns";
  auto [journal, state] = opened_journal(dir);

  // A half-written leftover state.tmp is replaced by the next write.
  testkit::write_file(dir / "state.tmp", "half a state");
  write_floor(journal, state, 1, dir);
  testkit::write_file(tmp / "outside", "keep");
  // A link in state.tmp's place is replaced, never written through: the file it points at keeps
  // its text.
  fs::create_symlink(tmp / "outside", dir / "state.tmp");
  write_floor(journal, state, 2, dir);
  EXPECT_EQ(testkit::read_file(tmp / "outside"), "keep");
}

}  // namespace

}  // namespace journal_test
