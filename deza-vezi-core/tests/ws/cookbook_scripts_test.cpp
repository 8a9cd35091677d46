// The kit extractor and the kit supervisor, run directly under python3 from
// their files in the source tree (the supervisor from a copy whose long
// waits are shortened), on archives and kits built for each case.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "json.hpp"
#include "testkit/testkit.hpp"
#include "testkit/python.hpp"
#include "ws/cookbook/archive.hpp"

namespace cookbook_scripts_test {

namespace fs = std::filesystem;
namespace json = reda_vovu_zira::json;
namespace archive = reda_vovu_zira::ws::cookbook::archive;
using namespace std::chrono_literals;

// The scripts are run from the source tree itself, not from a copy that the program carries.
fs::path script(const std::string& name) { return testkit::source_dir() / "deza-vezi-core/src/ws/cookbook" / name; }

// A scratch directory in memory where there is one: the scripts sync every
// file they keep, which a busy disk makes slow.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp fills in the XXXXXX in place, which is why a writable buffer (tmpl.data()) is
    // passed.
    std::string tmpl = fs::is_directory("/dev/shm") ? "/dev/shm/dv-cookbook-XXXXXX" : "/tmp/dv-cookbook-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    // Removal errors go into ec and are ignored, so the destructor never throws.
    fs::remove_all(path_, ec);
  }
  // Copying is disabled because two owners would remove the same directory. This also makes the
  // type unmovable, so tests hold it through unique_ptr.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes ZIP archives, each from a list of entries: {"name", "data" | "size",
// "mode" (Unix mode), "encrypted", "bad_crc"}. A NUL in a name is stored as
// given, in the central directory and the local header (the writer would cut
// the name there). One run makes every archive a test needs: starting Python
// is most of the cost.
constexpr const char* kZipMaker = R"(
import json, struct, sys, zipfile
def make(out, spec):
  with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for e in spec:
      info = zipfile.ZipInfo(e["name"].replace("\0", "_"))
      info.compress_type = zipfile.ZIP_DEFLATED
      info.external_attr = e.get("mode", 0) << 16
      data = b"\0" * e["size"] if "size" in e else e.get("data", "").encode()
      z.writestr(info, data)
  raw = bytearray(open(out, "rb").read())
  at = raw.find(b"PK\x01\x02")
  for e in spec:
    if e.get("encrypted"):
      raw[at + 8] |= 1
    if e.get("bad_crc"):
      raw[at + 16] ^= 0xFF
    n, m, k = struct.unpack("<HHH", raw[at + 28:at + 34])
    local = struct.unpack("<L", raw[at + 42:at + 46])[0]
    for i, c in enumerate(e["name"]):
      if c == "\0":
        raw[at + 46 + i] = 0
        raw[local + 30 + i] = 0
    at += 46 + n + m + k
  open(out, "wb").write(raw)
for job in json.load(open(sys.argv[1])):
  make(job["out"], job["entries"])
)";

// Each archive's path and entries.
using Archives = std::vector<std::pair<fs::path, json::Json>>;

// All jobs go into one JSON file that is handed to a single Python run. The spec file sits in its
// own scratch directory and is removed afterwards, while the archives are written to their own
// paths. On failure, ASSERT_EQ returns from this void function and the calling test goes on.
void make_zips(const Archives& archives) {
  ScratchDir tmp;
  json::Json jobs = json::Json::array();
  for (const auto& [out, entries] : archives) jobs.push_back({{"out", out.string()}, {"entries", entries}});
  const fs::path spec = tmp.path() / "archives.json";
  testkit::write_file(spec, jobs.dump());
  auto r = testkit::run({testkit::python3(), "-c", kZipMaker, spec.string()});
  ASSERT_EQ(r.status, 0) << r.err;
}

// A single-archive wrapper; each call still starts one Python run.
void make_zip(const fs::path& out, const json::Json& entries) { make_zips({{out, entries}}); }

// A minimal good kit: the top folder as a directory entry (mode 040755), the descriptor naming kit
// and the given version, and scripts/install.py. Passing a version other than the folder's makes
// the descriptor disagree with the folder.
json::Json kit_entries(const std::string& top = "kit-1.0", const std::string& version = "1.0") {
  return json::Json::array(
      {{{"name", top + "/"}, {"mode", 040755}},
       {{"name", top + "/native-install.json"},
        {"data", json::Json{{"protocol", 1}, {"cookbook", {{"name", "kit"}, {"version", version}}}}.dump()}},
       {{"name", top + "/scripts/install.py"}, {"data", "print('hi')\n"}, {"mode", 0100644}}});
}

// -I starts Python in isolated mode, ignoring PYTHON* environment variables and the user site
// directory. The script reads dir/archive.zip and builds dir/package. The result is the exit
// status: 0 for extracted, 1 for refused.
int extract(const fs::path& dir, const std::string& top = "kit-1.0") {
  return testkit::run({testkit::python3(), "-I", script("extract.py").string(), dir.string(), top}).status;
}

TEST(CookbookExtractor, TheProgramCarriesTheScriptFiles) {
  for (const auto& [name, carried] : {std::pair{"extract.py", archive::extractor_script()},
                                      std::pair{"runner.py", archive::supervisor_script()}}) {
    const std::string file = testkit::read_file(script(name));
    // Skips the first line of the file and stops at the last "#)PY". The text in between is what
    // the program carries. If the file has no newline, npos + 1 wraps to 0.
    const auto first = file.find('\n') + 1;
    EXPECT_EQ(std::string(carried), file.substr(first, file.rfind("#)PY") - first)) << name;
  }
  EXPECT_TRUE(archive::extractor_script().starts_with("import sys"));
}

TEST(CookbookExtractor, RefusesUnsafeArchivesAndExtractsGoodOnes) {
  struct Case {
    std::string what;
    json::Json extra;  // entries added to a good kit
    int status;
  };
  // Names unsafe on other filesystems are refused: device names, a trailing dot, and two names
  // that differ only in case. "auxiliary.py" shows that only whole device names count. The
  // per-entry size limit is 8 << 20 = 8,388,608 bytes: exactly that passes, and one byte more is
  // refused.
  const std::vector<Case> cases = {
      {"good kit", json::Json::array(), 0},
      {"escape", json::Json::array({{{"name", "kit-1.0/../../evil.txt"}, {"data", "x"}}}), 1},
      {"absolute", json::Json::array({{{"name", "/kit-1.0/b"}, {"data", "x"}}}), 1},
      {"backslash", json::Json::array({{{"name", "kit-1.0\\b"}, {"data", "x"}}}), 1},
      {"colon", json::Json::array({{{"name", "kit-1.0/c:d"}, {"data", "x"}}}), 1},
      {"empty component", json::Json::array({{{"name", "kit-1.0//b"}, {"data", "x"}}}), 1},
      {"dot", json::Json::array({{{"name", "kit-1.0/./b"}, {"data", "x"}}}), 1},
      {"dot dot", json::Json::array({{{"name", "kit-1.0/a/../b"}, {"data", "x"}}}), 1},
      {"device name", json::Json::array({{{"name", "kit-1.0/aux.py"}, {"data", "x"}}}), 1},
      {"device name lower", json::Json::array({{{"name", "kit-1.0/com1.txt"}, {"data", "x"}}}), 1},
      {"not a device", json::Json::array({{{"name", "kit-1.0/auxiliary.py"}, {"data", "x"}}}), 0},
      {"trailing dot", json::Json::array({{{"name", "kit-1.0/notes."}, {"data", "x"}}}), 1},
      {"case collision", json::Json::array({{{"name", "kit-1.0/README"}, {"data", "x"}}, {{"name", "kit-1.0/readme"}, {"data", "y"}}}), 1},
      {"symbolic link", json::Json::array({{{"name", "kit-1.0/link"}, {"data", "/etc/passwd"}, {"mode", 0120777}}}), 1},
      {"device", json::Json::array({{{"name", "kit-1.0/dev"}, {"data", ""}, {"mode", 020644}}}), 1},
      {"outside the top folder", json::Json::array({{{"name", "other/x"}, {"data", "x"}}}), 1},
      {"8 MiB", json::Json::array({{{"name", "kit-1.0/big"}, {"size", 8 << 20}}}), 0},
      {"8 MiB and one", json::Json::array({{{"name", "kit-1.0/big"}, {"size", (8 << 20) + 1}}}), 1},
      {"encrypted", json::Json::array({{{"name", "kit-1.0/secret"}, {"data", "x"}, {"encrypted", true}}}), 1},
      {"bad CRC", json::Json::array({{{"name", "kit-1.0/crc"}, {"data", "some text"}, {"bad_crc", true}}}), 1},
      // The reader cuts these names at the NUL, to names that pass.
      {"NUL in a name", json::Json::array({{{"name", std::string("kit-1.0/a\0/../../../evil.txt", 28)}, {"data", "x"}}}), 1},
      {"NUL ending a name", json::Json::array({{{"name", std::string("kit-1.0/b\0", 10)}, {"data", "x"}}}), 1},
  };
  // Every directory stays alive until all cases have been checked. unique_ptr is needed because
  // ScratchDir cannot be moved within a growing vector.
  std::vector<std::unique_ptr<ScratchDir>> dirs;
  Archives archives;
  for (const auto& c : cases) {
    json::Json entries = kit_entries();
    for (const auto& e : c.extra) entries.push_back(e);
    dirs.push_back(std::make_unique<ScratchDir>());
    archives.emplace_back(dirs.back()->path() / "archive.zip", std::move(entries));
  }
  // One Python start for every case, since starting Python is most of the cost.
  make_zips(archives);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const ScratchDir& tmp = *dirs[i];
    EXPECT_EQ(extract(tmp.path()), c.status) << c.what;
    // Whatever the outcome, no escaping entry may leave a file beside the scratch directory.
    EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "evil.txt")) << c.what;
    if (c.status == 0) {
      struct stat st {};
      ASSERT_EQ(::stat((tmp.path() / "package").c_str(), &st), 0);
      // The archive stored install.py as 0644, but the extractor grants only the owner: 0700 for
      // the package folder and 0600 for plain files.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      ASSERT_EQ(::stat((tmp.path() / "package/kit-1.0/scripts/install.py").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // A second run refuses the existing package.
      EXPECT_EQ(extract(tmp.path()), 1) << c.what;
    }
  }
}

// run.sh has mode 0610, where only the group has execute, yet it comes out 0700. plain has no mode
// at all and comes out 0600.
TEST(CookbookExtractor, ModesSizesCountsAndTheDescriptor) {
  {
    ScratchDir tmp;
    json::Json entries = kit_entries();
    entries.push_back({{"name", "kit-1.0/run.sh"}, {"data", "x"}, {"mode", 0100610}});
    entries.push_back({{"name", "kit-1.0/plain"}, {"data", "x"}});
    make_zip(tmp.path() / "archive.zip", entries);
    ASSERT_EQ(extract(tmp.path()), 0);
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / "package/kit-1.0/run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((tmp.path() / "package/kit-1.0/plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The limit counts every entry, including the kit's three, which is why the loop starts at
  // entries.size(). 5000 entries pass and 5001 are refused.
  for (const int count : {5000, 5001}) {
    ScratchDir tmp;
    json::Json entries = kit_entries();
    for (int i = static_cast<int>(entries.size()); i < count; ++i)
      entries.push_back({{"name", "kit-1.0/f/" + std::to_string(i)}, {"data", ""}});
    make_zip(tmp.path() / "archive.zip", entries);
    EXPECT_EQ(extract(tmp.path()), count == 5000 ? 0 : 1) << count;
  }
  // Total uncompressed size: 64 MiB passes, and one byte more is refused. Each part is at most 8
  // MiB so that the per-entry limit never trips. The kit's own data counts toward the total, so
  // the last part is shorter by that many bytes.
  for (const int extra : {0, 1}) {
    ScratchDir tmp;
    json::Json entries = kit_entries();
    std::size_t total = 0;
    // The directory entry has no "data" and counts as 0.
    for (const auto& e : entries) total += e.value("data", std::string()).size();
    const std::size_t want = (std::size_t{64} << 20) + static_cast<std::size_t>(extra);
    for (int i = 0; total < want; ++i) {
      const std::size_t n = std::min<std::size_t>(std::size_t{8} << 20, want - total);
      entries.push_back({{"name", "kit-1.0/part" + std::to_string(i)}, {"size", n}});
      total += n;
    }
    make_zip(tmp.path() / "archive.zip", entries);
    EXPECT_EQ(extract(tmp.path()), extra == 0 ? 0 : 1) << extra;
  }
  struct Bad {
    std::string what;
    json::Json entries;
    std::string top;
  };
  // Index 2 is scripts/install.py.
  json::Json no_installer = kit_entries();
  no_installer.erase(2);
  json::Json protocol_2 = kit_entries();
  protocol_2[1]["data"] = json::Json{{"protocol", 2}, {"cookbook", {{"name", "kit"}, {"version", "1.0"}}}}.dump();
  // Each of these archives is itself well formed. They are refused for what they hold: a
  // descriptor version other than the requested folder's, a top folder other than the one asked
  // for, no installer, or a descriptor protocol other than 1.
  const std::vector<Bad> bad = {
      {"other version", kit_entries("kit-1.0", "2.0"), "kit-1.0"},
      {"other folder", kit_entries("kit-2.0", "2.0"), "kit-1.0"},
      {"no installer", no_installer, "kit-1.0"},
      {"protocol 2", protocol_2, "kit-1.0"},
  };
  std::vector<std::unique_ptr<ScratchDir>> dirs;
  Archives archives;
  for (const auto& b : bad) {
    dirs.push_back(std::make_unique<ScratchDir>());
    archives.emplace_back(dirs.back()->path() / "archive.zip", b.entries);
  }
  make_zips(archives);
  for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(extract(dirs[i]->path(), bad[i].top), 1) << bad[i].what;
}

// ---------------------------------------------------------------------------
// The supervisor.

constexpr const char* kDigest = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Lays out one run of the supervisor. Under root/scope/<id> it writes a staged package with the
// given installer, a receipt in "preparing", kit-request.json and archive.zip. It also writes a
// copy of runner.py with its waits shortened. Passing root lets several runs share one root,
// together with its lock and active.json.
class Supervised {
 public:
  explicit Supervised(const std::string& installer, const std::string& action = "install",
                      const std::string& id = "e1", const std::optional<fs::path>& root = std::nullopt)
      : root_(root ? *root : tmp_.path() / "cookbooks"), dir_(root_ / "scope" / id) {
    fs::create_directories(dir_ / "package/kit-1.0/scripts");
    testkit::write_file(dir_ / "package/kit-1.0/scripts/install.py", installer);
    testkit::write_file(dir_ / "receipt.json",
                        json::Json{{"protocol", 1}, {"execution_id", id}, {"state", "preparing"}, {"fingerprint", "f"},
                                   {"updated_at", 1}, {"steps", json::Json::array()}}
                            .dump());
    testkit::write_file(dir_ / "kit-request.json",
                        json::Json{{"action", action},
                                   {"answers", json::Json::object()},
                                   {"digest", action == "install" ? json::Json(kDigest) : json::Json(nullptr)},
                                   {"expected", json::Json::object()}}
                            .dump());
    // expect_clean checks that this file is gone after the run.
    testkit::write_file(dir_ / "archive.zip", "zip");
    // The long waits shortened in a copy of the script.
    std::string text = testkit::read_file(script("runner.py"));
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"PREVIEW_DEADLINE = 180", "PREVIEW_DEADLINE = 3"},
             {"INSTALL_DEADLINE = 3600", "INSTALL_DEADLINE = 3"},
             {"SAVE_EVERY = 5", "SAVE_EVERY = 1"},
             {"GATE_WAIT = 30", "GATE_WAIT = 5"},
             {"KILL_WAIT = 15", "KILL_WAIT = 5"}}) {
      const auto at = text.find(from);
      // A missed replacement fails the test instead of silently leaving a wait of minutes.
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    testkit::write_file(tmp_.path() / "runner.py", text);
  }
  const fs::path& dir() const { return dir_; }
  const fs::path& root() const { return root_; }

  // An installation deadline other than the shortened 3 s, for a kit whose
  // own work takes seconds on a busy machine.
  void install_deadline(int seconds) const {
    std::string text = testkit::read_file(tmp_.path() / "runner.py");
    const std::string from = "INSTALL_DEADLINE = 3\n";
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), "INSTALL_DEADLINE = " + std::to_string(seconds) + "\n");
    testkit::write_file(tmp_.path() / "runner.py", text);
  }

  testkit::RunResult run(int timeout_ms = 120000) const {
    // The runner gets the scope directory and the root. The last RunOptions field caps the whole
    // run at timeout_ms, 120 s by default.
    return testkit::run({testkit::python3(), "-I", (tmp_.path() / "runner.py").string(), dir_.string(), root_.string()},
                        testkit::RunOptions{{}, {}, std::nullopt, {}, timeout_ms});
  }
  json::Json receipt() const { return json::parse(testkit::read_file(dir_ / "receipt.json")).value(); }
  // active.json records the process group of the last kit run under this root. Without the file
  // there is no group to check.
  std::optional<pid_t> group() const {
    if (!fs::exists(root_ / "active.json")) return std::nullopt;
    return json::parse(testkit::read_file(root_ / "active.json")).value()["group"].get<pid_t>();
  }
  // After a run: staging gone, the kept files kept, no process of the kit's group left.
  void expect_clean() const {
    EXPECT_FALSE(fs::exists(dir_ / "package"));
    EXPECT_FALSE(fs::exists(dir_ / "archive.zip"));
    EXPECT_FALSE(fs::exists(dir_ / "kit-request.json"));
    EXPECT_TRUE(fs::exists(dir_ / "receipt.json"));
    if (auto g = group()) {
      EXPECT_TRUE(testkit::live_group_members(*g).empty()) << *g;
    }
  }

 private:
  ScratchDir tmp_;
  fs::path root_, dir_;
};

// emit adds protocol 1 to every event and flushes each line, so the supervisor sees events while
// the kit runs.
std::string kit(const std::string& body) {
  return "import json, os, sys, time\n"
         "def emit(**e):\n"
         "    e['protocol'] = 1\n"
         "    print(json.dumps(e), flush=True)\n" +
         body;
}

TEST(CookbookSupervisor, OutcomesOfEventsAndExitStatuses) {
  struct Case {
    std::string what;
    std::string action;
    std::string body;
    std::string state;
    std::optional<std::string> error;
  };
  const std::string done = std::string("emit(event='completed', digest='") + kDigest + "', installation_id='inst-1')\n";
  // A kit's exit status other than 0 overrides a completed event. A code the supervisor does not
  // know becomes installation_failed, while plan_changed is kept. A line over 512 KiB is refused:
  // 524,288 bytes including the newline pass, and one more does not. Likewise 200 step names pass
  // and 201 do not. A receipt.tmp directory in the way of a save does not end the run once it is
  // gone.
  const std::vector<Case> cases = {
      {"completed", "install", "emit(event='step', step='a', state='running')\nemit(event='step', step='a', state='completed')\n" + done, "completed", std::nullopt},
      {"exit 3", "install", done + "sys.exit(3)\n", "failed", "installer_failed"},
      {"preview", "preview", std::string("emit(event='preview', plan={'x': 1}, digest='") + kDigest + "')\n", "completed", std::nullopt},
      {"completed in a preview", "preview", done, "failed", "invalid_installer_output"},
      {"preview in an install", "install", std::string("emit(event='preview', plan={}, digest='") + kDigest + "')\n", "failed", "invalid_installer_output"},
      {"other digest", "install", "emit(event='completed', digest='" + std::string(64, 'b') + "', installation_id='i')\n", "failed", "invalid_installer_output"},
      {"unknown error code", "install", "emit(event='error', code='whatever')\n" + done, "failed", "installation_failed"},
      {"kit error code", "install", "emit(event='error', code='plan_changed')\n", "failed", "plan_changed"},
      {"invalid, empty", "install", "emit(event='invalid', errors=[])\n", "failed", "invalid_answers"},
      {"invalid without errors", "install", "emit(event='invalid')\n", "failed", "invalid_installer_output"},
      {"blank line", "install", "print('', flush=True)\n" + done, "failed", "invalid_installer_output"},
      {"array", "install", "print('[1]', flush=True)\n" + done, "failed", "invalid_installer_output"},
      {"lone surrogate", "install", "print('{\"protocol\":1,\"event\":\"step\",\"step\":\"a\",\"state\":\"running\",\"x\":\"\\\\ud800\"}', flush=True)\n", "failed", "invalid_installer_output"},
      {"201 steps", "install", "for i in range(201): emit(event='step', step='s%d' % i, state='running')\n", "failed", "invalid_installer_output"},
      {"200 steps", "install", "for i in range(200): emit(event='step', step='s%d' % i, state='running')\n" + done, "completed", std::nullopt},
      {"line of 512 KiB", "install", "line = json.dumps({'protocol': 1, 'event': 'step', 'step': 'a', 'state': 'running'})\n"
                                      "sys.stdout.write(line + ' ' * (524288 - len(line) - 1) + '\\n'); sys.stdout.flush()\n" + done,
       "completed", std::nullopt},
      {"line of 512 KiB and one", "install", "line = json.dumps({'protocol': 1, 'event': 'step', 'step': 'a', 'state': 'running'})\n"
                                              "sys.stdout.write(line + ' ' * (524288 - len(line)) + '\\n'); sys.stdout.flush()\n" + done,
       "failed", "invalid_installer_output"},
      {"receipt write failing mid-run", "install",
       "os.mkdir(os.path.join(os.path.dirname(sys.argv[2]), 'receipt.tmp'))\n"
       "emit(event='step', step='a', state='running')\ntime.sleep(0.3)\n"
       "os.rmdir(os.path.join(os.path.dirname(sys.argv[2]), 'receipt.tmp'))\n" + done,
       "completed", std::nullopt},
  };
  // The supervisor itself exits 0 whatever the kit does. The outcome is read from the receipt.
  for (const auto& c : cases) {
    Supervised s(kit(c.body), c.action);
    auto r = s.run();
    ASSERT_EQ(r.status, 0) << c.what << r.err;
    const json::Json rec = s.receipt();
    EXPECT_EQ(rec["state"], c.state) << c.what << " " << rec.dump();
    if (c.error)
      EXPECT_EQ(rec.value("error", ""), *c.error) << c.what;
    else
      EXPECT_FALSE(rec.contains("error")) << c.what;
    s.expect_clean();
    // Two events for step "a" leave a single entry with its last state. The result keeps the
    // completed event without its protocol field.
    if (c.what == "completed") {
      EXPECT_EQ(rec["steps"], json::Json::parse(R"([{"step":"a","state":"completed"}])"));
      EXPECT_EQ(rec["result"], (json::Json{{"event", "completed"}, {"installation_id", "inst-1"}, {"digest", kDigest}}));
      EXPECT_EQ(testkit::read_file(s.dir() / "admitted"), R"({"ready": true})");
    }
    if (c.what == "invalid, empty") {
      EXPECT_EQ(rec["errors"], json::Json::array());
    }
  }
}

TEST(CookbookSupervisor, ItemisedListsKeepOnlyTokens) {
  // The item has ten keys. The supervisor drops "b", whose value is not a string, and "h", the
  // ninth string-valued key, keeping eight.
  Supervised s(kit("emit(event='error', code='preflight_failed', errors=[{'key': 'k', 'code': 'c', 'a': '1', 'b': 2, "
                   "'c2': '3', 'd': '4', 'e': '5', 'f': '6', 'g': '7', 'h': '8'}])\n"));
  ASSERT_EQ(s.run().status, 0);
  EXPECT_EQ(s.receipt()["errors"],
            json::Json::parse(R"([{"key":"k","code":"c","a":"1","c2":"3","d":"4","e":"5","f":"6","g":"7"}])"));
}

TEST(CookbookSupervisor, FloodsHangsAndCancellation) {
  {
    // Both streams flooded: the queue makes the kit wait, diagnostics stop at 64 KiB.
    Supervised s(kit("for i in range(3000):\n    sys.stderr.write('x' * 100 + '\\n')\n"
                     "    emit(event='step', step='s%d' % (i % 50), state='running')\n" +
                     std::string("emit(event='completed', digest='") + kDigest + "', installation_id='i')\n"));
    s.install_deadline(50);  // 3,000 steps can take longer than 3 s on loaded cores
    ASSERT_EQ(s.run(60000).status, 0);
    EXPECT_EQ(s.receipt()["state"], "completed") << s.receipt().dump();
    // 3000 stderr lines of 101 bytes make 303,000 bytes, and the log stops at exactly 65,536.
    EXPECT_EQ(fs::file_size(s.dir() / "diagnostics.log"), 65536u);
    s.expect_clean();
  }
  {
    // A background child keeps standard output open: the deadline ends it and the group dies.
    Supervised s(kit("import subprocess\nsubprocess.Popen(['sleep', '30'])\n"));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(s.run().status, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(s.receipt()["error"], "installer_timeout");
    s.expect_clean();
  }
  {
    // A cancel marker mid-run.
    Supervised s(kit("emit(event='step', step='a', state='running')\ntime.sleep(30)\n"));
    // Waits until the receipt shows the first step, or 10 s pass, so that the cancel marker lands
    // while the kit sleeps.
    std::thread cancel([&] {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < deadline &&
             json::parse(testkit::read_file(s.dir() / "receipt.json")).value()["steps"].empty())
        std::this_thread::sleep_for(20ms);
      testkit::write_file(s.dir() / "cancel", "cancel");
    });
    ASSERT_EQ(s.run().status, 0);
    cancel.join();
    const json::Json rec = s.receipt();
    EXPECT_EQ(rec["state"], "cancelled");
    // The step saved before the cancel stays in the receipt.
    EXPECT_EQ(rec["steps"].size(), 1u);
    s.expect_clean();
  }
}

TEST(CookbookSupervisor, OneKitAtATime) {
  {
    // The installer lock held elsewhere.
    Supervised s(kit("emit(event='completed', digest='" + std::string(kDigest) + "', installation_id='i')\n"));
    fs::create_directories(s.root());
    // O_CLOEXEC keeps this descriptor out of the runner. The lock is held only by this test
    // process until close.
    const int fd = ::open((s.root() / "installer.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ASSERT_EQ(s.run().status, 0);
    ::close(fd);
    EXPECT_EQ(s.receipt()["state"], "failed");
    EXPECT_EQ(s.receipt()["error"], "installer_busy");
    // A refused run never writes the admitted marker.
    EXPECT_FALSE(fs::exists(s.dir() / "admitted"));
    s.expect_clean();
  }
  {
    // An earlier group still alive (recorded in active.json).
    Supervised s(kit("emit(event='completed', digest='" + std::string(kDigest) + "', installation_id='i')\n"));
    // The sleeper is put in a group of its own from both sides, so it does not matter whether the
    // child or the parent runs first.
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
      ::setpgid(0, 0);
      ::execlp("sleep", "sleep", "30", nullptr);
      ::_exit(127);
    }
    ::setpgid(sleeper, sleeper);
    testkit::write_file(s.root() / "active.json", json::Json{{"group", sleeper}, {"supervisor", 1}}.dump());
    ASSERT_EQ(s.run().status, 0);
    EXPECT_EQ(s.receipt()["error"], "installer_busy");
    ::kill(sleeper, SIGKILL);
    int st = 0;
    ::waitpid(sleeper, &st, 0);
    // The group is gone (only its reaped leader was there): the next run goes ahead.
    Supervised again(kit("emit(event='completed', digest='" + std::string(kDigest) + "', installation_id='i')\n"));
    testkit::write_file(again.root() / "active.json", json::Json{{"group", sleeper}, {"supervisor", 1}}.dump());
    ASSERT_EQ(again.run().status, 0);
    EXPECT_EQ(again.receipt()["state"], "completed");
  }
  {
    // A kit process that left for a session of its own keeps the lock: later runs are refused.
    Supervised s(kit("import subprocess\n"
                     "p = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(20)'], start_new_session=True,"
                     " stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, close_fds=False)\n"
                     "open(os.path.join(os.path.dirname(sys.argv[2]), 'escaped'), 'w').write(str(p.pid))\n"
                     "emit(event='completed', digest='" + std::string(kDigest) + "', installation_id='i')\n"));
    ASSERT_EQ(s.run().status, 0);
    EXPECT_EQ(s.receipt()["state"], "completed");
    const auto leader = s.group();
    ASSERT_TRUE(leader);
    Supervised next(kit("emit(event='completed', digest='" + std::string(kDigest) + "', installation_id='i')\n"),
                    "install", "e2", s.root());
    ASSERT_EQ(next.run().status, 0);
    EXPECT_EQ(next.receipt()["error"], "installer_busy");
    // Once the escaped process ends, the lock is free again.
    const pid_t escaped = std::stoi(testkit::read_file(s.dir() / "escaped"));
    ::kill(escaped, SIGKILL);
    // Waits for the killed process's group to empty, for at most 20 s, before the last run.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // It leads a session of its own: gone once its group has no live member.
    while (!testkit::live_group_members(escaped).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    Supervised last(kit("emit(event='completed', digest='" + std::string(kDigest) + "', installation_id='i')\n"),
                    "install", "e3", s.root());
    ASSERT_EQ(last.run().status, 0);
    EXPECT_EQ(last.receipt()["state"], "completed");
  }
}

}  // namespace cookbook_scripts_test
